/*
 * Sets up the two video decoder chips over I2C at start and later changes single picture registers
 * per channel. A setter checks chip type and channel first, then the adjust function picked by the
 * chip type writes the register under the lock of chip c / 4. The last saturation of each channel
 * is kept beside the registers, so that the front-chip server can blank a picture and bring its
 * colour back. Window offsets take another path, an ioctl on the capture descriptor, which has its
 * own lock and must be opened first. fchip_decoder_config has to run before the setters, since it
 * stores the TV system they depend on.
 */
#include "local/fchip.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "board/devices.h"
#include "core/sys_utils.h"
#include "local/fchip_regs.h"
#include "local/fchip_type.h"
#include "protocol/bytes.h"
#include "protocol/channels.h"
#include "shell/interp.h"

namespace kiv::local {

namespace {

constexpr int kChannels = proto::kChannelCount;
using Regs = std::vector<uint8_t>;

// ---- register images and tables --------------------------------------------------

// Bytes from rows of hexadecimal text ("BD 00 7E ...").
Regs hex_bytes(std::initializer_list<std::string_view> rows) {
  Regs out;
  // Takes digits and upper-case letters only: 'B' gives 11, but a lower-case 'a' would give 42 and
  // spoil the byte.
  auto nib = [](char ch) { return ch <= '9' ? ch - '0' : ch - 'A' + 10; };
  for (std::string_view row : rows) {
    // The step of 3 skips the blank after each pair, so "BD 00" is read at i = 0 and i = 3 and
    // gives 0xBD, 0x00. Rows must keep exactly one blank between bytes.
    for (size_t i = 0; i + 1 < row.size(); i += 3) out.push_back(uint8_t(nib(row[i]) << 4 | nib(row[i + 1])));
  }
  return out;
}

// NVP1104 register images from register 0 on: PAL (256 bytes, both chips),
// NTSC of chip 0x70 (255 bytes: none for register 0xFF).
const Regs& nvp_image_pal() {
  // The position in the image is the register number: sixteen bytes a row, so the third row begins
  // at register 0x20. A byte added or dropped would shift every register behind it.
  static const Regs r = hex_bytes({
      "00 00 00 00 00 10 32 10 32 10 32 10 32 00 00 00", "00 EF FF FF FF FF FF FF FF 00 00 00 00 00 00 00",
      "BD 00 00 00 7E 00 00 00 07 10 AC 01 00 10 04 00", "BD 00 00 00 7E 00 00 00 07 10 AC 01 00 10 04 11",
      "BD 00 00 00 7E 00 00 00 07 10 AC 01 00 10 04 22", "BD 00 00 00 7E 00 00 00 07 10 AC 01 00 10 04 33",
      "D0 80 40 7C 9F 00 20 40 80 50 38 0F 0C 01 15 0A", "89 23 88 04 2A CC F0 2F 57 43 10 88 01 63 01 00",
      "80 00 00 E1 01 00 00 00 00 20 04 2E 00 30 D8 01", "06 06 11 B9 B2 05 00 28 50 01 A8 13 03 22 00 00",
      "00 00 22 88 88 84 33 01 23 45 67 89 AB CD EF 04", "00 88 88 88 14 0F AA AA 02 00 80 00 00 C9 0F 18",
      "13 13 13 13 00 00 71 71 71 71 1C 1C 1C 1C 87 87", "87 87 00 00 00 00 00 00 00 00 80 10 80 10 00 00",
      "00 00 00 00 00 00 08 00 10 24 01 4B 00 00 00 00", "00 00 A0 04 00 00 80 00 7B 20 0F 80 80 49 37 00",
  });
  return r;
}

const Regs& nvp_image_ntsc0() {
  static const Regs r = hex_bytes({
      "00 00 00 00 00 10 32 10 32 10 32 10 32 00 00 00", "00 EF FF FF FF FF FF FF FF 00 00 00 00 00 00 00",
      "60 00 00 02 9F 00 00 00 06 0F A0 00 00 90 10 00", "60 00 00 02 9F 00 00 00 06 0F A0 00 00 90 10 11",
      "60 00 00 02 9F 00 00 00 06 0F A0 00 00 90 10 22", "60 00 00 02 9F 00 00 00 06 0F A0 00 00 90 10 33",
      "D0 80 40 7C 9F 00 20 40 80 50 38 0F 0C 01 15 0A", "80 23 88 04 2A DC F0 2F 57 43 10 80 82 63 01 00",
      "80 00 00 E1 01 00 99 99 00 20 04 2E 00 30 B8 01", "06 06 11 B9 B2 05 00 1F 50 51 B5 13 03 22 FF 00",
      "00 00 22 99 99 82 23 01 23 01 23 45 67 45 67 84", "00 88 88 88 11 0F AA AA 02 00 00 00 00 01 07 10",
      "13 13 13 13 00 00 71 71 71 71 1C 1C 1C 1C 87 87", "87 87 00 00 00 00 00 00 00 00 80 10 80 10 00 00",
      "00 00 00 00 00 00 00 00 10 11 01 40 00 00 00 00", "00 00 A0 04 00 00 80 00 69 20 0F 80 80 54 37",
  });
  return r;
}

// The NTSC image of chip 0x72: chip 0x70's with fourteen registers changed.
const Regs& nvp_image_ntsc1() {
  static const Regs r = [] {
    // A copy, so the image of the first chip stays as it is.
    Regs img = nvp_image_ntsc0();
    const Regs diff = hex_bytes({"A5 04 A6 13 A9 45 AA 67 AB 89 AC AB AD CD AE EF AF 02 B4 10 BA 80 BD C9 BE 0F BF 18"});
    // The first pair sets register 0xA5 to 0x04. The highest register named is 0xBF, which lies
    // inside the 255-byte image.
    for (size_t i = 0; i + 1 < diff.size(); i += 2) img[diff[i]] = diff[i + 1];
    return img;
  }();
  return r;
}

// Audio tables, {register, value} pairs.
const Regs& nvp_audio(int chip) {
  // The two chips' tables differ only in registers 0xA5 and 0xA6.
  static const Regs r0 = hex_bytes({"A1 00 A2 22 A3 44 A4 44 A5 82 A6 22 A7 01 A8 23 A9 45 AA 67 AB 45 AC 67 AD CD AE EF AF 02 B3 08"});
  static const Regs r1 = hex_bytes({"A1 00 A2 22 A3 44 A4 44 A5 02 A6 12 A7 01 A8 23 A9 45 AA 67 AB 45 AC 67 AD CD AE EF AF 02 B3 08"});
  return chip ? r1 : r0;
}

const Regs& tw_audio(int chip) {
  // The chips differ in 0xDB, 0xD7 and 0xD8; the other pairs are the same.
  static const Regs r0 = hex_bytes({"DB E5 CF 80 D0 CC D1 CC D2 02 D3 10 D4 32 D7 54 D8 76 F8 64 E0 16"});
  static const Regs r1 = hex_bytes({"DB D5 CF 80 D0 CC D1 CC D2 02 D3 10 D4 32 D7 45 D8 67 F8 64 E0 16"});
  return chip ? r1 : r0;
}

void write_pairs(uint8_t addr, const Regs& pairs) {
  // The length counts bytes, two for each pair. The fourth argument is 0 for pairs, while the full
  // register images are sent with 1.
  core::I2C_write_default(addr, pairs.data(), int(pairs.size()), 0, 0);
}

void write_pairs(uint8_t addr, std::initializer_list<std::string_view> rows) { write_pairs(addr, hex_bytes(rows)); }

// Parses the rows once and sends the same pairs to both chips, the first chip first.
void both_tw(std::initializer_list<std::string_view> rows) {
  const Regs p = hex_bytes(rows);
  write_pairs(kTwChip0, p);
  write_pairs(kTwChip1, p);
}

// The TV list: per input registers 0x_8 and 0x_A for the TV system, then 96=E6.
void tw_tv_list(int video_system) {
  // Builds 18 bytes: two pairs for each of four inputs and the closing pair. For input 2 on NTSC
  // they are 28=15 and 2A=0F, on PAL 28=17 and 2A=08.
  Regs p;
  for (uint8_t i = 0; i < 4; ++i) {
    p.push_back(uint8_t(0x08 + 0x10 * i));
    p.push_back(video_system ? 0x15 : 0x17);
    p.push_back(uint8_t(0x0A + 0x10 * i));
    p.push_back(video_system ? 0x0F : 0x08);
  }
  p.push_back(0x96);
  p.push_back(0xE6);
  write_pairs(kTwChip0, p);
  write_pairs(kTwChip1, p);
}

// ---- patches of each chip type ------------------------------------------------------

void nvp1104_patch(int batch) {
  con_printf("\t\t\t\t fchip_1104_patch =%x\n", batch);
  // These pairs replace values of the register image, for example 0x3F from 0x11 to 0x16, so they
  // must be written after it.
  const Regs p = hex_bytes({"2F 06 3F 16 4F 26 5F 36 2E 00 3E 00 4E 6C 5E 00 28 02 38 02 48 02 58 02"});
  write_pairs(kNvpChip0, p);
  write_pairs(kNvpChip1, p);
  // fchip_decoder_config holds both chip locks during this pause, so picture and audio calls from
  // other threads wait it out.
  clk::sleep_ms(1000);
}

void tw2864_patch(int batch, int video_system) {
  con_printf("fchip_2864_patch =%x\n", batch);
  // Clock delay and the clock register of each chip by hardware batch.
  const int delay = batch == 1 || batch == 2 ? 1 : 0;
  // Only the first chip depends on the batch: batch 1 gives delay 1 and 0xCA = 8, batch 2 delay 1
  // and 2, any other batch delay 0 and 2.
  const uint8_t ca0 = batch == 1 ? 8 : 2, ca1 = 2;
  con_printf("DECODER_2864 set clk_dalay = %d ca = %x\n", delay, ca0);
  const uint8_t d = uint8_t(delay);
  write_pairs(kTwChip0, Regs{0x9F, d, 0xCA, ca0, 0x80, 0x3F});
  write_pairs(kTwChip1, Regs{0x9F, d, 0xCA, ca1, 0x80, 0x3F});
  con_printf(video_system ? "==============NTSC\n" : "==============PAL\n");
  tw_tv_list(video_system);
  both_tw({"FB 6F"});
}

void tw2865_patch(int batch, int video_system) {
  con_printf("fchip_2865_patch =%x\n", batch);
  tw_tv_list(video_system);
  both_tw({"FB 6F 9F 01 80 3F"});
}

void tw2866_patch(int batch, int video_system) {
  con_printf("fchip_2866_patch =%x\n", batch);
  // The chips differ in 0x9F and 0xFB, so the rows are sent one by one instead of through both_tw.
  write_pairs(kTwChip0, {"9F 00 FB 2F 80 3F"});
  write_pairs(kTwChip1, {"9F 07 FB 6F 80 3F"});
  tw_tv_list(video_system);
}

void tw2867_patch(int batch) {
  con_printf("fchip_2867_patch =%x\n", batch);
  // The command and the pause come before the register writes; both chip locks stay held
  // meanwhile. This patch takes no TV system and writes the same values for PAL and NTSC.
  shell::sh_system("/bin/decoder_det_set 1");
  con_printf("set 108M mode 2\n");
  clk::sleep_ms(1000);
  write_pairs(kTwChip0, {"60 45 61 02 9F 00 FB 2F 80 3F 96 E6 5B 11 CA 02 6A 0A 6B 0A 6C 0A FA 4A"});
  write_pairs(kTwChip1, {"60 45 61 02 9F 07 FB 6F 80 3F 96 E6 5B 11 CA 02 6A 0A 6B 0A 6C 0A FA 4A"});
}

// ---- picture adjustment ---------------------------------------------------------------

// Registers of the six TW286x and seven NVP1104 adjustment types, per input.
constexpr uint8_t kTwRegs[6][4] = {{0x01, 0x11, 0x21, 0x31}, {0x02, 0x12, 0x22, 0x32}, {0x03, 0x13, 0x23, 0x33},
                                   {0x04, 0x14, 0x24, 0x34}, {0x05, 0x15, 0x25, 0x35}, {0x06, 0x16, 0x26, 0x36}};
// Rows follow the FchipAdj numbers. The zero row is sharpness, for which no register is listed,
// and nvp1104_video_para_adj turns such a call away.
constexpr uint8_t kNvpRegs[7][4] = {{0x21, 0x31, 0x41, 0x51}, {0x22, 0x32, 0x42, 0x52}, {0, 0, 0, 0},
                                    {0x25, 0x35, 0x45, 0x55}, {0x26, 0x36, 0x46, 0x56}, {0x23, 0x33, 0x43, 0x53},
                                    {0x24, 0x34, 0x44, 0x54}};

// "Value minus 128" is written as a signed byte.
uint8_t minus128(int v) { return uint8_t(v - 128); }

// The TV system is atomic because fchip_decoder_config stores it before it takes the chip locks,
// while adjust functions may read it in another thread.
struct ChipState {
  std::atomic<uint32_t> video_system{0};
  // Per channel, under the lock of the channel's chip.
  uint32_t saturation[kChannels] = {};
  // Filled from saturation by fchip_saturation_save, and not changed by the setters.
  uint32_t saved[kChannels] = {};
};

ChipState& S() {
  static ChipState s;
  return s;
}

void tw_video_para_adj(const char* name, int type, int c, int value) {
  // The table has six rows, so FCHIP_ADJ_SATURATION (6) must be refused before it is used as an
  // index.
  if (type < FCHIP_ADJ_BRIGHTNESS || type > FCHIP_ADJ_HUE) {
    con_printf("error %s = %x\n", name, type);
    return;
  }
  if (c < 0 || c >= kChannels) return;
  const uint8_t addr = c < 4 ? kTwChip0 : kTwChip1;
  // Channel 6 is input 2 of the second chip, so its hue goes to register 0x26 there.
  const uint8_t reg = kTwRegs[type][c & 3];
  switch (type) {
    case FCHIP_ADJ_BRIGHTNESS:
    // Centred on 128: a value of 128 writes 0x00, 0 writes 0x80 and 255 writes 0x7F.
    case FCHIP_ADJ_HUE: fchip_write_reg(addr, reg, minus128(value)); break;
    // Sharpness is a field of four bits; a value of 20 would be written as 4.
    case FCHIP_ADJ_SHARPNESS: fchip_write_low(addr, reg, 4, value & 0x0F); break;
    default: fchip_write_reg(addr, reg, uint8_t(value)); break;
  }
}

using AdjFn = void (*)(int, int, int);

// Null for a type without an adjust function; adjust checks for that before it takes a lock.
AdjFn adj_fn(int type) {
  switch (type) {
    case kTypeNvp1104: return nvp1104_video_para_adj;
    case kTypeTw2864: return tw2864_video_para_adj;
    case kTypeTw2865:
    case kTypeTw2866:
    case kTypeTw2867: return tw2865_video_para_adj;
    default: return nullptr;
  }
}

// One adjustment under the lock of the channel's chip.
void adjust(int type, int c, int v) {
  AdjFn fn = adj_fn(fchip_type());
  if (fn == nullptr) return;
  // The adjust functions take no lock themselves. The mutex is not recursive, so adjust must not
  // be called with this chip's lock held, and c must already be checked, since c / 4 picks the
  // lock.
  std::lock_guard<std::mutex> lk(fchip_chip_lock(c / 4));
  fn(type, c, v);
}

// ---- capture input ---------------------------------------------------------------------

constexpr unsigned long kFinputSetChannel = 0x40044101;
// Takes a 12-byte record: channel, x and y as little-endian words.
constexpr unsigned long kFinputSetWinOffset = 0x400C4103;

// The descriptor is used only under this lock. It is apart from the chip locks, so an offset call
// need not wait for a long register set-up.
struct CaptureInput {
  std::mutex lock;
  board::DevFd fd;
};

CaptureInput& CI() {
  static CaptureInput c;
  return c;
}

struct Offset {
  int x, y;
};

}  // namespace

void nvp1104_video_para_adj(int type, int c, int value) {
  if (type < FCHIP_ADJ_BRIGHTNESS || type > FCHIP_ADJ_SATURATION) {
    con_printf("error nvp1104_video_para_adj\n");
    return;
  }
  if (c < 0 || c >= kChannels) return;
  const uint8_t reg = kNvpRegs[type][c & 3];
  // Sharpness ends here. The closing call of fchip_decoder_config therefore prints this line for
  // each channel on an NVP1104 and writes nothing.
  if (reg == 0) {
    con_printf("error type = %x val = %d but reg addr = 0\n", type, value);
    return;
  }
  const uint8_t addr = c < 4 ? kNvpChip0 : kNvpChip1;
  uint8_t v;
  switch (type) {
    // Hue goes out unshifted here, whereas the TW286x function subtracts 128 from it.
    case FCHIP_ADJ_HUE: v = uint8_t(value); break;
    // On NTSC 100 is written as 130, 240 is held at 255 so that the byte cannot wrap, and 2
    // becomes 0. On PAL 100 stays 100.
    case FCHIP_ADJ_SATURATION:
      // NTSC pictures need 30 more; a value below 3 stays colourless.
      if (S().video_system == 1) v = value < 3 ? 0 : uint8_t(std::min(value + 30, 255));
      else v = uint8_t(value);
      break;
    // Brightness, contrast and the two colour gains get here; 128 is written as 0.
    default: v = minus128(value); break;
  }
  fchip_write_reg(addr, reg, v);
}

// Both TW286x functions share one body; the name passed in appears only in its error line.
void tw2864_video_para_adj(int type, int c, int value) { tw_video_para_adj("tw2864_video_para_adj", type, c, value); }
void tw2865_video_para_adj(int type, int c, int value) { tw_video_para_adj("tw2865_video_para_adj", type, c, value); }

void fchip_decoder_config(int video_system, int batch, int vga) {
  const int type = fchip_type();
  con_printf("front chip = %d is pal = %d \n", type, video_system);
  if (type < 0 || type >= kChipTypes) {
    con_printf("error  fchip_decoder_config \n");
    return;
  }
  // Read later by the NVP1104 saturation writes, and by the front-chip server as the TV system
  // that inputs should have.
  S().video_system = uint32_t(video_system);
  {
    // Both locks are held over the whole register set-up, so no setter can write between an image
    // and its patch.
    FchipBothLocked lk;
    // Until a saturation is set, the kept value is the chip type's default
    // colour (a channel whose TV system comes back right gets it back).
    if (const uint8_t* def = fchip_default_color_get())
      std::fill(std::begin(S().saturation), std::end(S().saturation), uint32_t(def[2]));
    if (type == kTypeNvp1104) {
      const bool ntsc = video_system == 1;
      const Regs& img0 = ntsc ? nvp_image_ntsc0() : nvp_image_pal();
      const Regs& img1 = ntsc ? nvp_image_ntsc1() : nvp_image_pal();
      // Lengths come from the images, as the NTSC one of the first chip is a byte shorter than the
      // PAL one.
      core::I2C_write_default(kNvpChip0, img0.data(), int(img0.size()), 1, 0);
      core::I2C_write_default(kNvpChip1, img1.data(), int(img1.size()), 1, 0);
      // The audio pairs overwrite registers the image has just set, such as 0xA5, so they must
      // follow it.
      write_pairs(kNvpChip0, nvp_audio(0));
      write_pairs(kNvpChip1, nvp_audio(1));
      nvp1104_patch(batch);
    } else {
      write_pairs(kTwChip0, tw_audio(0));
      write_pairs(kTwChip1, tw_audio(1));
      switch (type) {
        case kTypeTw2864: tw2864_patch(batch, video_system); break;
        case kTypeTw2865: tw2865_patch(batch, video_system); break;
        case kTypeTw2866: tw2866_patch(batch, video_system); break;
        default: tw2867_patch(batch); break;
      }
    }
  }
  // Runs after the block has released both locks, because adjust takes the chip lock again and
  // would deadlock. VGA output gets sharpness 1, other output 15.
  fchip_sharpness_adj(-1, vga ? 1 : 15);
}

void fchip_brightness_set(int c, int v) {
  if (fchip_usable("fchip_brightness_set", c)) adjust(FCHIP_ADJ_BRIGHTNESS, c, v);
}

void fchip_contrast_set(int c, int v) {
  if (fchip_usable("fchip_contrast_set", c)) adjust(FCHIP_ADJ_CONTRAST, c, v);
}

void fchip_hue_set(int c, int v) {
  if (fchip_usable("fchip_hue_set", c)) adjust(FCHIP_ADJ_HUE, c, v);
}

void fchip_saturation_set(int c, int v) {
  if (!fchip_usable("fchip_saturation_set", c)) return;
  AdjFn fn = adj_fn(fchip_type());
  // One lock covers the register writes and the kept value, so fchip_state cannot see one without
  // the other.
  std::lock_guard<std::mutex> lk(fchip_chip_lock(c / 4));
  if (fchip_type() == kTypeNvp1104) {
    fn(FCHIP_ADJ_SATURATION, c, v);
  } else {
    // TW286x chips have two colour gains, and both get the same value.
    fn(FCHIP_ADJ_SAT_U, c, v);
    fn(FCHIP_ADJ_SAT_V, c, v);
  }
  // Keeps the value as given, not as written: on an NTSC NVP1104 100 is kept although 130 went
  // out. Setting the kept value again thus does not add 30 twice.
  S().saturation[c] = uint32_t(v);
}

void fchip_sharpness_adj(int c, int v) {
  if (c == -1) {
    // Checked without a channel, since -1 is not a channel number.
    if (!fchip_usable("fchip_sharpness_adj")) return;
    con_printf("adj sharpness of all ch val = %d\n", v);
    // The lock is taken anew for each channel, so other setters can run in between.
    for (int ch = 0; ch < kChannels; ++ch) adjust(FCHIP_ADJ_SHARPNESS, ch, v);
    return;
  }
  if (!fchip_usable("fchip_sharpness_adj", c)) return;
  con_printf("adj sharpness of  ch = %d val = %d\n", c, v);
  adjust(FCHIP_ADJ_SHARPNESS, c, v);
}

void fchip_input_open() {
  CaptureInput& ci = CI();
  std::lock_guard<std::mutex> lk(ci.lock);
  // The new descriptor is opened before the old one is given up. If that fails, none is left and
  // later offset calls print an error and return.
  ci.fd.reset(board::dev_open("/dev/fcap_input", O_RDWR));
  if (!ci.fd) {
    con_perror("Open /dev/fcap_input failed:");
    return;
  }
  // Four zero bytes select channel 0. A failure is only printed and the descriptor stays open.
  uint8_t zero[4] = {};
  if (board::dev_ioctl(ci.fd.get(), kFinputSetChannel, zero, sizeof zero) < 0) con_perror("ioctl(FINPUT_IOSCHANNEL");
}

void fchip_position_default(int type, int video_system, int c) {
  if (!fchip_usable("fchip_position_default")) return;
  if (c != -1 && (c < 0 || c >= kChannels)) {
    con_printf("fchip_position_default: channel %d out of range, nothing done\n", c);
    return;
  }
  // Leaves before the type check, so an NVP1104 gets no offsets and no error line.
  if (type == kTypeNvp1104) return;
  if (type < 0 || type >= kChipTypes) {
    con_printf("same error\n");
    return;
  }
  Offset o;
  // NTSC gives (0, -2) on a TW2866 and (-1, -2) on the other TW types; PAL gives (-9, 0) on all of
  // them.
  if (video_system == 1) o = type == kTypeTw2866 ? Offset{0, -2} : Offset{-1, -2};
  else o = Offset{-9, 0};
  // With c = -1 the loop runs from 0 to 7, with c = 3 from 3 to 3. The lock is taken inside each
  // call, so it must not be held here.
  for (int ch = c == -1 ? 0 : c; ch <= (c == -1 ? kChannels - 1 : c); ++ch) fchip_position_adjdefault(ch, o.x, o.y);
}

void fchip_position_adjdefault(int c, int x, int y) {
  if (!fchip_usable("fchip_position_adjdefault", c)) return;
  con_printf("fchip_position_adjdefault ch = %d, x=%d, y=%d \n", c, x, y);
  CaptureInput& ci = CI();
  std::lock_guard<std::mutex> lk(ci.lock);
  if (!ci.fd) {
    con_printf("error the fchip_fd not init\n");
    return;
  }
  uint8_t rec[12];
  proto::put_le32(rec, uint32_t(c));
  // Negative offsets travel in two's complement: -9 becomes the bytes F7 FF FF FF.
  proto::put_le32(rec + 4, uint32_t(x));
  proto::put_le32(rec + 8, uint32_t(y));
  if (board::dev_ioctl(ci.fd.get(), kFinputSetWinOffset, rec, sizeof rec) < 0) con_perror("ioctl(FINPUT_IOSWINOFFSET 0");
  con_printf("----\n");
}

fchip_state_t fchip_state() {
  // Both locks, so that the arrays are copied without a channel changing halfway.
  FchipBothLocked lk;
  fchip_state_t s;
  s.video_system = S().video_system;
  std::copy(std::begin(S().saturation), std::end(S().saturation), s.saturation);
  std::copy(std::begin(S().saved), std::end(S().saved), s.saved_saturation);
  return s;
}

void fchip_saturation_keep(int c, uint32_t v) {
  if (c < 0 || c >= kChannels) return;
  std::lock_guard<std::mutex> lk(fchip_chip_lock(c / 4));
  // Changes the kept value alone. After fchip_saturation_set(c, 0) this leaves the picture
  // colourless while the user's value is remembered.
  S().saturation[c] = v;
}

void fchip_saturation_save(int c) {
  if (c < 0 || c >= kChannels) return;
  std::lock_guard<std::mutex> lk(fchip_chip_lock(c / 4));
  // Overwrites an earlier saved value, so it must run before the kept one is set to 0.
  S().saved[c] = S().saturation[c];
}

uint32_t fchip_saved_saturation(int c) {
  // An impossible channel gives 0, the same as a channel with nothing saved.
  if (c < 0 || c >= kChannels) return 0;
  std::lock_guard<std::mutex> lk(fchip_chip_lock(c / 4));
  return S().saved[c];
}

void fchip_reset() {
  {
    // Clears the kept values only; no chip register is written.
    FchipBothLocked lk;
    S().video_system = 0;
    std::fill(std::begin(S().saturation), std::end(S().saturation), 0u);
    std::fill(std::begin(S().saved), std::end(S().saved), 0u);
  }
  // The chip locks are released by now, so the two kinds of lock are not held together.
  CaptureInput& ci = CI();
  std::lock_guard<std::mutex> lk(ci.lock);
  ci.fd.reset();
}

}  // namespace kiv::local
