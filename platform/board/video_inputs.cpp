/*
 * Joins the decoder chips' registers and the cameras' scenes to the encoder and to the two input
 * devices. A register write or a camera change runs a hook, which recomputes the picture
 * adjustments from the registers and scenes; a camera change also gives the detector new loss and
 * PAL bits. One shared, locked record holds the models and the board's settings, and the hooks
 * copy what they need from it before calling a model. video_inputs_start() fills that record
 * before it installs the hooks, and video_inputs_stop() empties it before it removes them.
 */
#include "board/video_inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "base/words.h"
#include "board/control.h"
#include "board/encoder/encoder.h"
#include "board/i2c.h"
#include "protocol/bytes.h"
#include "protocol/channels.h"
#include "shell/interp.h"

namespace kiv::board {

using proto::get_le32;
using proto::put_le32;

namespace {

constexpr int kCameras = proto::kChannelCount;
// Only this many bytes from the start of the boot script are searched; a TV word further on has no
// effect.
constexpr size_t kScriptHead = 1024;

// The TV word of the boot script as the board reads it at power-on.
int read_boot_standard() {
  UniqueFd fd(::open(root_path("/mnt/mtd/boot.sh").c_str(), O_RDONLY | O_CLOEXEC));
  // A script that can't be opened means PAL, as does one that is empty or names neither system.
  if (!fd) return 0;
  char buf[kScriptHead];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  const std::string text(buf, n > 0 ? size_t(n) : 0);
  // PAL is looked for first, so a script holding both words gives PAL.
  if (has_word(text, "PAL")) return 0;
  if (has_word(text, "NTSC")) return 1;
  return 0;
}

// The lock guards every other field. The hooks take it too, and it is not recursive, so code here
// copies the shared pointers out and releases it before calling into a model. A copied pointer
// also keeps its model alive if the board stops meanwhile.
struct Inputs {
  std::mutex lock;
  DecoderKind kind = DecoderKind::Tw2864;
  int video_system = 0;
  // -1 until the tool has run since the last start.
  int det_mode = -1;  // last decoder_det_set argument
  // Kept between calls so that a cut camera can go on reporting the system it last delivered.
  uint32_t pal_bits = 0;
  std::shared_ptr<I2cBus> bus;
  std::shared_ptr<EncoderModel> enc;
  std::shared_ptr<NovidModel> novid;
  std::shared_ptr<CaptureInput> fcap;
};

Inputs& I() {
  static Inputs in;
  return in;
}

// A negative tv means the camera was not told a system and follows the board: tv -1 on an NTSC
// board gives true, tv 0 on the same board gives false.
bool camera_ntsc(const enc::SceneState& s, int board_system) { return (s.tv < 0 ? board_system : s.tv) == 1; }

// The picture adjustment of the four cameras of the chip at `addr`.
void follow_chip(uint8_t addr) {
  std::shared_ptr<I2cBus> bus;
  std::shared_ptr<EncoderModel> enc;
  DecoderKind kind;
  int system;
  {
    std::lock_guard<std::mutex> lk(I().lock);
    bus = I().bus;
    enc = I().enc;
    kind = I().kind;
    system = I().video_system;
  }
  const int chip = decoder_chip_of_addr(kind, addr);
  // A camera's change and a register write can both call this at once: the
  // reading and the setting go together, so a picture from an earlier read
  // never lands after one from a later read.
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> serial(one_at_a_time);
  uint8_t regs[256];
  // The pointers are empty before the start and after the stop, and chip is negative for an
  // address that belongs to no decoder; nothing is to be followed then.
  if (!bus || !enc || chip < 0 || !bus->regs(addr, regs)) return;
  for (int i = 0; i < 4; ++i) {
    const int cam = chip * 4 + i;
    // The scene is read here, inside the serialised part, because the TV system changes how the
    // registers are decoded; read earlier, it could pair an old system with new registers.
    enc->set_picture(cam, decoder_picture(kind, regs, i, camera_ntsc(enc->scene(cam), system)));
  }
}

// What the detector sees after a camera changed.
void follow_cameras() {
  std::shared_ptr<EncoderModel> enc;
  std::shared_ptr<NovidModel> nv;
  int system;
  {
    std::lock_guard<std::mutex> lk(I().lock);
    enc = I().enc;
    nv = I().novid;
    system = I().video_system;
  }
  if (!enc || !nv) return;
  static std::mutex one_at_a_time;
  // Covers the whole step from reading pal_bits to set_signals(). The record's lock is released in
  // between, so without this two camera changes could overwrite each other's bits or reach the
  // detector in the wrong order.
  std::lock_guard<std::mutex> serial(one_at_a_time);
  uint32_t loss = 0, pal;
  {
    std::lock_guard<std::mutex> lk(I().lock);
    pal = I().pal_bits;
  }
  // Example on a PAL board: with camera 3 cut and camera 0 on NTSC, loss becomes 0x08 and pal goes
  // from 0xFF to 0xFE, bit 3 staying set.
  for (int c = 0; c < kCameras; ++c) {
    const enc::SceneState s = enc->scene(c);
    if (s.cut) {
      loss |= 1u << c;  // no signal: the last detected system stays
    } else if (camera_ntsc(s, system)) {
      pal &= ~(1u << c);
    } else {
      pal |= 1u << c;
    }
  }
  {
    std::lock_guard<std::mutex> lk(I().lock);
    I().pal_bits = pal;
  }
  nv->set_signals(loss, pal);
}

// Text beyond 255 characters is cut off, so the report is joined from short pieces.
std::string fmt(const char* f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

void register_decoder_control() {
  ctl_register("decoder", "- the video decoder chips, the cameras, the detector and the capture windows",
               [](const CtlArgs&) {
                 Inputs& in = I();
                 std::shared_ptr<EncoderModel> enc;
                 std::shared_ptr<NovidModel> nv;
                 std::shared_ptr<CaptureInput> fcap;
                 std::string out;
                 {
                   std::lock_guard<std::mutex> lk(in.lock);
                   enc = in.enc;
                   nv = in.novid;
                   fcap = in.fcap;
                   out = fmt("kind=%s system=%s det_set=%d", decoder_kind_name(in.kind),
                             in.video_system ? "NTSC" : "PAL", in.det_mode);
                 }
                 // The command stays registered after video_inputs_stop(), so it has to answer
                 // without the models.
                 if (!enc || !nv || !fcap) return ctl_error("no decoder chips");
                 const NovidState ns = nv->state();
                 const CaptureInputState cs = fcap->state();
                 out += fmt(" novid_loss=0x%02x novid_pal=0x%02x novid_polling=%d", ns.loss, ns.pal, ns.polling);
                 for (int c = 0; c < kCameras; ++c) {
                   const enc::SceneState s = enc->scene(c);
                   const enc::PictureAdjust a = enc->picture(c);
                   out += fmt("\n  cam%d video=%s tv=%s picture=%d/%d/%d/%d/%d window=", c, s.cut ? "cut" : "on",
                              (ns.pal >> c) & 1 ? "PAL" : "NTSC", a.brightness, a.contrast, a.sat_u, a.sat_v, a.hue);
                   const CaptureWindow& w = cs.window[c];
                   out += w.set ? fmt("%d,%d", w.x, w.y) : std::string("-");
                 }
                 return ctl_ok(out);
               });
}

}  // namespace

// ---- /dev/novid ----

void NovidModel::opened_locked(NovidSeen&) { ++st_.opens; }

// Only a descriptor that had started polling was counted there, so only such a one is taken off.
void NovidModel::closed_locked(NovidSeen& s) {
  --st_.opens;
  if (s.polling) --st_.polling;
}

// The first TV word is due even if it equals the initial 0; a loss word is due only when it
// differs from the last one read.
bool NovidModel::pending_locked(const NovidSeen& s) const {
  return s.polling && (!s.tv_sent || s.tv != st_.pal || s.loss != st_.loss);
}

// The TV-system word first, then the video-loss word, as far as they changed
// and fit.
size_t NovidModel::take_locked(NovidSeen& s, uint8_t* buf, size_t n) {
  // The caller must offer at least 4 bytes, since the first word is stored without a look at n.
  // With both words changed and n = 4, the TV word is taken and 4 + 4 <= 4 fails, so the loss word
  // stays pending.
  size_t got = 0;
  if (!s.tv_sent || s.tv != st_.pal) {
    put_le32(buf, kNovidTvWordTag | st_.pal);
    s.tv = st_.pal;
    s.tv_sent = true;
    got += 4;
  }
  if (got + 4 <= n && s.loss != st_.loss) {
    put_le32(buf + got, st_.loss);
    s.loss = st_.loss;
    got += 4;
  }
  st_.words_read += got / 4;
  return got;
}

int NovidModel::ioctl(int fd, unsigned long req, void* arg, size_t size) {
  if (req != kNovidSetPolling) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr || size != kNovidPollingSize) {
    errno = EINVAL;
    return -1;
  }
  const auto* r = static_cast<const uint8_t*>(arg);
  // The intervals are only checked for being non-zero; their values are not kept.
  if (get_le32(r) != uint32_t(kind_) || get_le32(r + 4) == 0 || get_le32(r + 8) == 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lk(lock_);
  NovidSeen* s = seen_locked(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  // A repeated request neither counts the descriptor twice nor makes it forget what it has read.
  if (!s->polling) {
    s->polling = true;
    ++st_.polling;
  }
  // Starting the polling makes a word pending although no signal changed, so readiness has to be
  // brought up to date here too.
  changed_locked();
  return 0;
}

// Both words change under one lock, so a reader can't see a new loss beside an old system.
// Unchanged values make nothing pending, as each descriptor compares them with what it last read.
void NovidModel::set_signals(uint32_t loss, uint32_t pal) {
  std::lock_guard<std::mutex> lk(lock_);
  st_.loss = loss;
  st_.pal = pal;
  changed_locked();
}

NovidState NovidModel::state() {
  std::lock_guard<std::mutex> lk(lock_);
  return st_;
}

// ---- /dev/fcap_input ----

int CaptureInput::open(int) {
  const int fd = make_event_fd();
  if (fd >= 0) {
    std::lock_guard<std::mutex> lk(lock_);
    ++st_.opens;
  }
  return fd;
}

int CaptureInput::ioctl(int, unsigned long req, void* arg, size_t size) {
  const auto* r = static_cast<const uint8_t*>(arg);
  if (req == kFinputSetChannel) {
    if (r == nullptr || size != 4) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> lk(lock_);
    st_.group = int(get_le32(r));
    return 0;
  }
  if (req == kFinputSetWinOffset) {
    if (r == nullptr || size != kFinputWinOffsetSize) {
      errno = EINVAL;
      return -1;
    }
    // Taken as signed, so 0xFFFFFFFF is channel -1 and is refused before it can index the window
    // array.
    const int ch = int(get_le32(r));
    if (ch < 0 || ch >= kCameras) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> lk(lock_);
    st_.window[ch] = {true, int(get_le32(r + 4)), int(get_le32(r + 8))};
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

void CaptureInput::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  // The group and the windows go back to unset, but the count of opens is carried over.
  const int opens = st_.opens;
  st_ = CaptureInputState{};
  st_.opens = opens;
}

CaptureInputState CaptureInput::state() {
  std::lock_guard<std::mutex> lk(lock_);
  return st_;
}

// ---- wiring ----

void video_inputs_start(std::shared_ptr<I2cBus> bus, std::shared_ptr<EncoderModel> enc) {
  Inputs& in = I();
  const DecoderKind kind = decoder_kind_from_env();
  auto nv = std::make_shared<NovidModel>(kind);
  auto fcap = std::make_shared<CaptureInput>();
  {
    // The record must be complete before the devices and hooks below exist, as the hooks work from
    // it.
    std::lock_guard<std::mutex> lk(in.lock);
    in.kind = kind;
    in.video_system = read_boot_standard();
    // A camera already cut at power-on thus reports the board's own system.
    in.pal_bits = in.video_system == 0 ? 0xFF : 0;
    in.det_mode = -1;
    in.bus = bus;
    in.enc = enc;
    in.novid = nv;
    in.fcap = fcap;
  }
  add_device("/dev/novid", nv);
  add_device("/dev/fcap_input", fcap);
  int slots[kCameras];
  for (int p = 0; p < kCameras; ++p) slots[p] = decoder_slot_camera(kind, p);
  enc->set_slot_cameras(slots);
  bus->set_change_hook(follow_chip);
  enc->set_scene_observer([kind](int cam) {
    follow_cameras();
    // A camera number out of range still refreshes the detector, but has no chip to follow.
    if (cam >= 0 && cam < kCameras) follow_chip(decoder_chip_addr(kind, cam / 4));
  });
  // The hooks run only on a change, so the power-on registers and scenes are carried over once by
  // hand.
  follow_chip(decoder_chip_addr(kind, 0));
  follow_chip(decoder_chip_addr(kind, 1));
  follow_cameras();
  register_decoder_control();
  // The board's decoder set-up tool: "decoder_det_set MODE" sets the chips'
  // detection clock mode.
  shell::register_command("decoder_det_set", [](const shell::Argv& a, shell::Io& io) {
    // Exactly one character from 0 to 2 is taken; "9", "01" or a missing argument gives the usage
    // text and leaves the mode alone.
    if (a.size() != 2 || a[1].size() != 1 || a[1][0] < '0' || a[1][0] > '2') {
      io.err += "usage: decoder_det_set 0|1|2\n";
      return shell::kExitUsage;
    }
    std::lock_guard<std::mutex> lk(I().lock);
    I().det_mode = a[1][0] - '0';
    return 0;
  });
}

void video_inputs_stop() {
  Inputs& in = I();
  std::shared_ptr<NovidModel> nv;
  std::shared_ptr<I2cBus> bus;
  std::shared_ptr<EncoderModel> enc;
  {
    // Emptying the record first makes a hook that starts now return early. The models are called
    // after the lock is released, because the hooks take it as well.
    std::lock_guard<std::mutex> lk(in.lock);
    nv = std::move(in.novid);
    bus = std::move(in.bus);
    enc = std::move(in.enc);
    in.fcap.reset();
  }
  if (nv) nv->stop();
  if (bus) bus->set_change_hook(nullptr);
  if (enc) enc->set_scene_observer(nullptr);
}

std::shared_ptr<NovidModel> novid() {
  std::lock_guard<std::mutex> lk(I().lock);
  return I().novid;
}

// Empty before the start and after the stop, so a caller has to check it.
std::shared_ptr<CaptureInput> capture_input() {
  std::lock_guard<std::mutex> lk(I().lock);
  return I().fcap;
}

int board_video_system() {
  std::lock_guard<std::mutex> lk(I().lock);
  return I().video_system;
}

}  // namespace kiv::board
