/*
 * Drives the display and decoder devices by filling zeroed byte records with little-endian words
 * at fixed offsets and passing them to ioctls. disp_lcd_setup opens the display device and learns
 * the id of plane 0; both stay in file-level state that the live and resolution calls use, so it
 * has to run first. Decoder channels have their own descriptors, which the caller holds and passes
 * back in, but their display control records also carry the shared plane id. Failures come back as
 * negative values, and nothing here takes a lock.
 */
#include "local/disp_dev.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/console.h"
#include "board/devices.h"
#include "board/dvr_disp.h"
#include "core/dvr_common.h"
#include "protocol/bytes.h"

namespace kiv::local {

using namespace board::disp;
using proto::get_le32;
using proto::put_le32;

namespace {

// Empty until disp_lcd_setup opens it and again after disp_close. The lcd helpers use it
// unchecked, so their callers make sure it is open.
board::DevFd g_disp;
// Zero until disp_lcd_setup has read plane 0; live and decoder records built before then carry
// plane 0 as their id.
uint32_t g_plane_id = 0;

// Capture rows by output, standard and split type 0-5 (row 5 all zero).
constexpr CaptureRow kRows[2][2][6] = {
    // composite
    {
        // NTSC
        {{{1, 2, 0, 720, 480, 0, 0, 0}},
         {{1, 2, 0, 352, 240, 0, 0, 0}},
         {{1, 3, 0, 720, 480, 1, 1, 2}},
         {{1, 2, 0, 240, 160, 0, 0, 0}},
         {{1, 2, 0, 180, 120, 0, 0, 0}},
         {{0, 0, 0, 0, 0, 0, 0, 0}}},
        // PAL
        {{{1, 2, 0, 704, 576, 0, 0, 0}},
         {{1, 2, 0, 352, 288, 0, 0, 0}},
         {{1, 3, 0, 704, 576, 1, 1, 2}},
         {{1, 2, 0, 240, 192, 0, 0, 0}},
         {{1, 2, 0, 160, 144, 0, 0, 0}},
         {{0, 0, 0, 0, 0, 0, 0, 0}}},
    },
    // VGA
    {
        {{{1, 3, 0, 720, 480, 1, 1, 2}},
         {{1, 0, 1, 352, 240, 0, 0, 0}},
         {{1, 3, 0, 720, 480, 1, 1, 2}},
         {{1, 0, 1, 352, 240, 0, 0, 0}},
         {{1, 0, 1, 352, 240, 0, 0, 0}},
         {{0, 0, 0, 0, 0, 0, 0, 0}}},
        {{{1, 3, 0, 704, 576, 1, 1, 2}},
         {{1, 0, 1, 352, 288, 0, 0, 0}},
         {{1, 3, 0, 704, 576, 1, 1, 2}},
         {{1, 0, 1, 352, 288, 0, 0, 0}},
         {{1, 0, 1, 352, 288, 0, 0, 0}},
         {{0, 0, 0, 0, 0, 0, 0, 0}}},
    },
};

// There is no bounds check: off is a byte offset, and off + 4 must stay within the record.
void put(uint8_t* rec, size_t off, uint32_t v) { put_le32(rec + off, v); }

// The caller's buffer must hold kLcdRecordSize bytes; it is cleared first so that the request
// carries only the index.
int lcd_get(uint8_t rec[kLcdRecordSize]) {
  std::memset(rec, 0, kLcdRecordSize);
  put(rec, LCD_INDEX, 0);
  return board::dev_ioctl(g_disp.get(), DISP_GET_LCD, rec, kLcdRecordSize);
}

// Sends one selector with just the words that belong to it; the rest of the record stays zero. An
// empty list is valid and is how a commit is sent.
int lcd_set(uint32_t selector, std::initializer_list<std::pair<size_t, uint32_t>> words) {
  uint8_t rec[kLcdRecordSize] = {};
  put(rec, LCD_INDEX, 0);
  put(rec, LCD_SELECTOR, selector);
  for (auto [off, v] : words) put(rec, off, v);
  return board::dev_ioctl(g_disp.get(), DISP_SET_LCD, rec, sizeof rec);
}

uint32_t rate_of(bool pal) { return pal ? 25 : 30; }

// Results below -1 are folded into -1 and others pass unchanged: -5 becomes -1, while 3 stays 3.
int apply(uint32_t kind, uint32_t capture_mask, uint32_t decoder_mask) {
  uint8_t rec[16] = {};
  put(rec, DA_KIND, kind);
  put(rec, DA_CAPTURE_MASK, capture_mask);
  put(rec, DA_DECODER_MASK, decoder_mask);
  const int r = core::dvr_common_ioctl_apply(rec);
  return r < -1 ? -1 : r;
}

}  // namespace

// Out-of-range splits are clamped rather than rejected: -1 gives row 0, and 9 gives row 5, which
// is all zero. PAL composite with split 1 gives 352 by 288. The reference points into a constant
// table, so it stays valid.
const CaptureRow& disp_capture_row(bool vga, bool pal, int split) {
  return kRows[vga ? 1 : 0][pal ? 1 : 0][std::clamp(split, 0, 5)];
}

int disp_apply_all() { return apply(kApplyAll, 0xffff, 0xffff); }

// The range check comes before the shift. Slot 3 gives decoder mask 8, and the zero capture mask
// selects no capture channel.
int disp_apply_slot(int slot) {
  if (slot < 0 || slot >= int(kDecSlots)) return -1;
  return apply(kApplyOneSlot, 0, 1u << slot);
}

// Runs in a fixed order: open, init, read and print the current state, enable, choose the output,
// commit, then planes. The first failing step returns -1 and skips the rest, but leaves the device
// open until disp_close or another setup.
int disp_lcd_setup(bool vga, bool pal) {
  g_disp.reset(board::dev_open("/dev/dvr_disp", O_RDWR));
  if (!g_disp) {
    con_perror("Open failed:");
    return -1;
  }
  if (board::dev_ioctl(g_disp.get(), DISP_INIT, nullptr, 0) < 0) return -1;
  uint8_t rec[kLcdRecordSize];
  if (lcd_get(rec) < 0) return -1;
  auto w = [&](size_t off) { return int(get_le32(rec + off)); };
  con_printf("LCD(%d): target(%d) dim(%d-%d) plane_comb(%d) system(%d) mode(%d)\n", 1, w(4), w(0x90), w(0x94), w(8),
             w(0xc), w(0x10));
  con_printf("       : color attrib.: br(%d)sa(%d)co(%d)-hus(%d)huc(%d)sh0(%d)sh1-(%d)shth0(%d)shth1(%d)\n", w(0x14),
             w(0x18), w(0x1c), w(0x20), w(0x24), w(0x28), w(0x2c), w(0x30), w(0x34));
  con_printf("       : transparent: color1(%d,%d) color2(%d,%d)\n", w(0x40), w(0x44), w(0x50), w(0x54));
  con_printf("       : vbi info: lineno(%d) lineheight(%d) fb_offset(%d) fb_size(%d)\n", w(0x64), w(0x68), w(0x6c),
             w(0x70));
  con_printf("       : lcd scaler: enable(%d) WH(%d-%d)\n", w(0x7c), w(0x80), w(0x84));
  clk::sleep_ms(100);
  // VGA takes precedence over the standard here, yet pal still sets the rate below: VGA with pal
  // true runs at 25.
  const uint32_t output = vga ? kOutputVga : pal ? kOutputPal : kOutputNtsc;
  if (lcd_set(LCD_SEL_ENABLE, {{LCD_ENABLE, 1}}) < 0) return -1;
  if (lcd_set(LCD_SEL_OUTPUT, {{LCD_OUTPUT, output}, {LCD_RATE, rate_of(pal)}}) < 0) return -1;
  if (lcd_set(LCD_SEL_COMMIT, {}) < 0) return -1;
  // Every plane is queried and any failure aborts the setup, but only plane 0's id is kept. This
  // must precede the next loop, which addresses its records by that id.
  for (uint32_t plane = 0; plane < uint32_t(kPlanes); ++plane) {
    uint8_t p[kPlaneRecordSize] = {};
    put(p, 0, 0);
    put(p, 4, plane);
    if (board::dev_ioctl(g_disp.get(), DISP_GET_PLANE, p, sizeof p) < 0) return -1;
    if (plane == 0) g_plane_id = get_le32(p + kPlaneIdWord);
    clk::sleep_ms(50);
  }
  for (uint32_t selector : {0u, 2u, 3u}) {
    uint8_t p[kPlaneSetRecordSize] = {};
    put(p, 0, g_plane_id);
    put(p, 4, selector);
    put(p, kPlaneSetZeroWord, 0);
    if (board::dev_ioctl(g_disp.get(), DISP_SET_PLANE, p, sizeof p) < 0) return -1;
  }
  return 0;
}

uint32_t disp_plane_id() { return g_plane_id; }

// Without vga the code is 0 and vga_res is ignored; with it, the code is 1, or 2 when vga_res is
// set. Composite output then needs its standard and rate sent again, with a second commit.
int disp_resolution_set(bool vga, bool pal, bool vga_res) {
  uint8_t rec[kLcdRecordSize];
  // The record read here serves only as a check that the device answers; its contents are not
  // used.
  if (!g_disp || lcd_get(rec) < 0) return -1;
  const uint32_t code = !vga ? 0 : vga_res ? 2 : 1;
  con_printf("in_res = %d, out_res = %d\n", int(code), int(code));
  if (lcd_set(LCD_SEL_RESOLUTION, {{LCD_IN_RES, code}, {LCD_OUT_RES, code}}) < 0) return -1;
  if (lcd_set(LCD_SEL_COMMIT, {}) < 0) return -1;
  if (!vga) {
    if (lcd_set(LCD_SEL_OUTPUT, {{LCD_OUTPUT, pal ? 1u : 0u}, {LCD_RATE, rate_of(pal)}}) < 0) return -1;
    if (lcd_set(LCD_SEL_COMMIT, {}) < 0) return -1;
  }
  return 0;
}

// Turning a channel off sends just the channel and the mode, so row, one_window, r and pal matter
// only when show is true.
int disp_live_set(int ch, bool show, const CaptureRow& row, bool one_window, const WinRect& r, bool pal) {
  if (!g_disp) return -1;
  uint8_t rec[kLiveRecordSize] = {};
  put(rec, LV_ZERO, 0);
  put(rec, LV_CHANNEL, uint32_t(ch));
  put(rec, LV_MODE, show ? kLiveShow : kLiveOff);
  if (show) {
    const uint32_t* w = row.w;
    put(rec, LV_W1, w[1]);
    put(rec, LV_W2, w[2]);
    put(rec, LV_38, 0);
    put(rec, LV_3C, 1);
    put(rec, LV_PAL, pal ? 1 : 0);
    put(rec, LV_RATE, rate_of(pal));
    put(rec, LV_48, 2);
    put(rec, LV_SCALER, w[0]);
    // A row whose first word is 0, such as the all-zero row 5, leaves the source size and the
    // words after it at zero.
    if (w[0] != 0) {
      put(rec, LV_SRC_WIDTH, w[3]);
      put(rec, LV_SRC_HEIGHT, w[4]);
      const uint32_t tail[7] = {5, 5, 0, 0, 0, 1, 0};
      for (size_t i = 0; i < 7; ++i) put(rec, LV_7C + 4 * i, tail[i]);
    }
    put(rec, LV_W5, w[5]);
    put(rec, LV_W6, w[6]);
    put(rec, LV_W7, w[7]);
    put(rec, LV_KIND, one_window ? kLiveOne : kLiveSplit);
    // Signed values are stored as their 32-bit pattern, so an x of -8 goes out as 0xfffffff8.
    put(rec, LV_X, uint32_t(r.x));
    put(rec, LV_Y, uint32_t(r.y));
    put(rec, LV_WIDTH, uint32_t(r.w));
    put(rec, LV_HEIGHT, uint32_t(r.h));
    put(rec, LV_PLANE, g_plane_id);
  }
  return board::dev_ioctl(g_disp.get(), DISP_LIVE_SET, rec, sizeof rec) < 0 ? -1 : 0;
}

// On success the caller owns out.fd and must close it. On failure out is left untouched, and the
// local holder closes the descriptor.
int disp_dec_channel_setup(int slot, DecSlotDev& out) {
  board::DevFd fd(board::dev_open("/dev/dvr_dec", O_RDWR));
  if (!fd) {
    con_perror("Open [/dev/dvr_dec] failed:");
    return -1;
  }
  uint8_t p[kDecParamSize] = {};
  // Pairs of byte offset and value. Only the word at 8 varies, carrying the slot; offsets not
  // listed, such as 0x18, stay zero.
  const std::pair<size_t, uint32_t> words[] = {{0, 0},    {4, 0},    {8, uint32_t(slot)}, {0xc, 0}, {0x10, 1},
                                               {0x14, 5}, {0x20, 5}, {0x24, 5},           {0x28, 0}, {0x2c, 0},
                                               {0x30, 0}, {0x34, 1}, {0x38, 0}};
  for (auto [off, v] : words) put(p, off, v);
  int r = board::dev_ioctl(fd.get(), DEC_SET_CHANNEL_PARAM, p, sizeof p);
  if (r < 0) {
    con_perror("Decoder DVR_DEC_SET_CHANNEL_PARAM failed:");
    return r;
  }
  uint8_t size[4] = {};
  r = board::dev_ioctl(fd.get(), DEC_QUERY_OUTPUT_BUFFER_SIZE, size, sizeof size);
  if (r < 0) {
    con_perror("Decoder DVR_DEC_QUERY_OUTPUT_BUFFER_SIZE failed:");
    return r;
  }
  out.window_bytes = get_le32(size);
  // Ownership moves out only after both ioctls have succeeded; without the release, the descriptor
  // would be closed on return.
  out.fd = fd.release();
  return 0;
}

// A stop sends the command word alone, so the remaining arguments are ignored. Any non-negative
// ioctl result is reported as 0.
int disp_dec_control(int fd, uint32_t command, int src_w, int src_h, int fps, const WinRect& r, bool visible,
                     bool pal) {
  uint8_t rec[kDispControlSize] = {};
  put(rec, DC_COMMAND, command);
  if (command != kDispStop) {
    put(rec, DC_SRC_WIDTH, uint32_t(src_w));
    put(rec, DC_SRC_HEIGHT, uint32_t(src_h));
    put(rec, DC_SRC_WIDTH2, uint32_t(src_w));
    put(rec, DC_SRC_HEIGHT2, uint32_t(src_h));
    put(rec, DC_FPS, uint32_t(fps));
    put(rec, DC_PLANE, g_plane_id);
    put(rec, DC_X, uint32_t(r.x));
    put(rec, DC_Y, uint32_t(r.y));
    put(rec, DC_WIDTH, uint32_t(r.w));
    put(rec, DC_HEIGHT, uint32_t(r.h));
    put(rec, DC_VISIBLE, visible ? 1 : 0);
    put(rec, DC_RATE, rate_of(pal));
  }
  return board::dev_ioctl(fd, DEC_DISP_CONTROL, rec, sizeof rec) < 0 ? -1 : 0;
}

// Changes only the rectangle, without resending the source size, rate or plane that
// disp_dec_control carries.
int disp_dec_rect(int fd, const WinRect& r) {
  uint8_t rec[kPictureRectSize] = {};
  put(rec, PR_X, uint32_t(r.x));
  put(rec, PR_Y, uint32_t(r.y));
  put(rec, PR_WIDTH, uint32_t(r.w));
  put(rec, PR_HEIGHT, uint32_t(r.h));
  put(rec, PR_TAG, kPictureRectTag);
  return board::dev_ioctl(fd, DEC_PICTURE_RECT, rec, sizeof rec) < 0 ? -1 : 0;
}

// Clearing the plane id along with the device keeps a stale id out of later records. Until the
// next setup, disp_live_set and disp_resolution_set return -1; decoder descriptors handed out
// earlier are not closed here.
void disp_close() {
  g_disp.reset();
  g_plane_id = 0;
}

}  // namespace kiv::local
