/*
 * Plays the front panel's side of the serial line. Bytes from the recorder enter through feed(),
 * which cuts them into checked frames and passes them to handle(); that updates the LEDs, the
 * remote id and the reset count, or cuts the board's power. In the other direction key(),
 * command(), mouse() and the jig's thread all go out through send(). The mutex lock_ guards the
 * state shared with the jig thread, and it is held neither while the line is called nor while that
 * thread is joined. Whatever is sent before set_line() has attached a line is lost.
 */
#include "board/panel.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "base/root.h"
#include "base/thread_name.h"
#include "board/board.h"
#include "board/control.h"
#include "board/mice.h"
#include "board/models.h"

namespace kiv::board {

namespace {
// A number without a name gives null, which a std::string must not be built from, so led_report()
// may list only numbers named here.
const char* item_name(int item) {
  switch (item) {
    case 1: return "record";
    case 2: return "alarm";
    case 4: return "network";
    case 16: return "playback";
    case 0x20: return "disk0";
    case 0x21: return "disk1";
    case 0x22: return "disk2";
    case 0x23: return "disk3";
    case 0x24: return "backup";
    case 0x25: return "ready";
    default: return nullptr;
  }
}

// The jig's setting for the next power-on: the file exists.
constexpr const char* kJigSetting = "/board/panel_jig";
// The jig sends 8 bytes of 0xA5 every 5 ms, until the recorder's answer of
// 80 bytes has come or the recorder has not answered for 30 s.
constexpr uint8_t kJigByte = 0xA5;
constexpr int kJigBurst = 8;
constexpr int kJigAnswer = 80;
constexpr auto kJigPeriod = std::chrono::milliseconds(5);
constexpr auto kJigGiveUp = std::chrono::seconds(30);

// Largest panel mouse move one command may ask for.
constexpr int kMoveLimit = 4096;

}  // namespace

// The jig thread uses this object, and destroying a std::thread that is still joinable ends the
// program.
PanelController::~PanelController() { jig_stop(); }

// Input may be cut anywhere: up to three bytes that do not yet make a frame stay in pending_ for
// the next call.
void PanelController::feed(const uint8_t* data, size_t n) {
  std::vector<std::pair<uint8_t, uint8_t>> frames;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // The answer is counted in the raw bytes; the same bytes then go through the frame search,
    // which skips 0xA5 as no frame start.
    if (jig_playing_)
      for (size_t i = 0; i < n; ++i)
        if (data[i] == kJigByte) ++jig_answer_;
    pending_.insert(pending_.end(), data, data + n);
    size_t i = 0;
    while (pending_.size() - i >= 4) {
      const uint8_t* f = pending_.data() + i;
      // The check byte is 0x66 ^ action ^ item: {0x66, 3, 1, 0x64} passes and lights item 1. A
      // mismatch moves the search on by one byte only, so a true frame starting inside a false one
      // is still found.
      if (f[0] != 0x66 || uint8_t(f[1] ^ f[2] ^ 0x66) != f[3]) {
        ++i;  // not a frame start: resynchronise
        continue;
      }
      frames.emplace_back(f[1], f[2]);
      i += 4;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(i));
  }
  // handle() takes lock_ itself, so the frames are worked through after its release, in order of
  // arrival.
  for (auto [action, item] : frames) handle(action, item);
}

void PanelController::handle(uint8_t action, uint8_t item) {
  switch (action) {
    case 1: {
      std::lock_guard<std::mutex> lk(lock_);
      ++resets_;
      leds_.clear();
      break;
    }
    case 2:
      board_power_event(Power::PowerOff, "panel cut the power");
      break;
    case 3:
    case 4: {
      std::lock_guard<std::mutex> lk(lock_);
      // Action 3 lights and action 4 darkens. Any item number is stored, even one that
      // led_report() does not list.
      leds_[item] = action == 3;
      break;
    }
    case 5: {
      std::lock_guard<std::mutex> lk(lock_);
      remote_id_ = item;
      break;
    }
    default:
      break;
  }
}

std::string PanelController::led_report() {
  std::lock_guard<std::mutex> lk(lock_);
  std::string out;
  // An LED that no frame has named yet counts as off, so the text has the same ten entries each
  // time: "record=1 alarm=0 network=0" and so on.
  for (int item : {1, 2, 4, 16, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25}) {
    auto it = leds_.find(item);
    bool on = it != leds_.end() && it->second;
    if (!out.empty()) out += ' ';
    out += std::string(item_name(item)) + "=" + (on ? "1" : "0");
  }
  return out;
}

int PanelController::remote_id() {
  std::lock_guard<std::mutex> lk(lock_);
  return remote_id_;
}

int PanelController::resets() {
  std::lock_guard<std::mutex> lk(lock_);
  return resets_;
}

void PanelController::reset() {
  // Must come before lock_ is taken: the jig thread needs that lock to finish, so joining it under
  // the lock could wait for ever.
  jig_stop();
  std::lock_guard<std::mutex> lk(lock_);
  pending_.clear();
  leds_.clear();
  remote_id_ = 0;
  resets_ = 0;
  line_ = nullptr;
  jig_answer_ = 0;
}

void PanelController::set_line(Send send) {
  std::lock_guard<std::mutex> lk(lock_);
  line_ = std::move(send);
}

int PanelController::send(const std::vector<uint8_t>& bytes) {
  Send line;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // The copy lets the line be called without lock_, so a line that leads back into feed() does
    // not deadlock.
    line = line_;
  }
  return line ? line(bytes.data(), bytes.size()) : -1;
}

// A tap puts the press frame and the release frame, 14 bytes, into one call of the line.
int PanelController::key(uint8_t code, uint8_t value, KeyAction what) {
  std::vector<uint8_t> out;
  if (what != KeyAction::Release) out = frame(0x08, code, value);
  if (what != KeyAction::Press) {
    std::vector<uint8_t> up = frame(0x09, code, value);
    out.insert(out.end(), up.begin(), up.end());
  }
  return send(out);
}

int PanelController::command(uint8_t b0, uint8_t b1) { return send(frame(0x10, b0, b1)); }

int PanelController::mouse(int dx, int dy, int buttons) {
  const std::vector<uint8_t> packets = ps2_packets(dx, dy, 0, uint8_t(buttons), false);
  std::vector<uint8_t> out;
  // Each three-byte packet fills d0 to d2 of its own frame and d3 stays 0; two packets make 14
  // bytes.
  for (size_t i = 0; i + 3 <= packets.size(); i += 3) {
    std::vector<uint8_t> f = frame(0x80, packets[i], packets[i + 1], packets[i + 2]);
    out.insert(out.end(), f.begin(), f.end());
  }
  return send(out);
}

bool PanelController::jig_enabled() { return ::access(root_path(kJigSetting).c_str(), F_OK) == 0; }

int PanelController::jig_set(bool on) {
  const std::string path = root_path(kJigSetting);
  // Switching off what is already off succeeds. Neither setting touches a jig that is playing now.
  if (!on) return (::unlink(path.c_str()) == 0 || errno == ENOENT) ? 0 : -1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

void PanelController::jig_power_on() {
  // An earlier run must be joined first, as assigning to a std::thread that is still joinable ends
  // the program.
  jig_stop();
  if (!jig_enabled()) return;
  {
    std::lock_guard<std::mutex> lk(lock_);
    jig_answer_ = 0;
    // Set before the thread starts, so that feed() counts the answer from the first burst on.
    jig_playing_ = true;
  }
  jig_run_ = true;
  jig_thread_ = std::thread([this] { jig_play(); });
}

void PanelController::jig_play() {
  set_thread_name("board_panel_jig");
  const std::vector<uint8_t> burst(kJigBurst, kJigByte);
  const auto give_up = std::chrono::steady_clock::now() + kJigGiveUp;
  while (jig_run_ && std::chrono::steady_clock::now() < give_up) {
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (jig_answer_ >= kJigAnswer) break;
    }
    // send() takes lock_ too, so the check above has to release it first. The result is ignored:
    // without a line the jig keeps trying until its time is up.
    send(burst);
    std::this_thread::sleep_for(kJigPeriod);
  }
  std::lock_guard<std::mutex> lk(lock_);
  // From here feed() counts no more, and jig_answer_ keeps the total for jig().
  jig_playing_ = false;
}

// The wait is short, as jig_play() looks at the flag once per round: the burst under way and one
// pause. A jig that ended by itself still has to be joined here.
void PanelController::jig_stop() {
  jig_run_ = false;
  if (jig_thread_.joinable()) jig_thread_.join();
}

JigState PanelController::jig() {
  JigState s;
  s.enabled = jig_enabled();
  std::lock_guard<std::mutex> lk(lock_);
  s.playing = jig_playing_;
  s.answer = jig_answer_;
  return s;
}

std::vector<uint8_t> PanelController::frame(uint8_t type, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3) {
  std::vector<uint8_t> f = {0x88, type, d0, d1, d2, d3, 0};
  // The seventh byte is the XOR of the six before it. Pressing key 5 with value 1 gives {0x88,
  // 0x08, 5, 1, 0, 0, 0x84}.
  for (int i = 0; i < 6; ++i) f[6] ^= f[size_t(i)];
  return f;
}

void panel_register_control() {
  ctl_register("key", "<CODE> <VALUE> [press|release|tap] - a key on the front panel (default tap)",
               [](const CtlArgs& a) {
                 long code, value;
                 PanelController::KeyAction what = PanelController::KeyAction::Tap;
                 // a[0] is not an argument, so CODE and VALUE alone make a size of 3. The range
                 // 0-255 keeps the casts to uint8_t from losing bits.
                 if (a.size() < 3 || a.size() > 4 || !ctl_number(a[1], 0, 255, code) || !ctl_number(a[2], 0, 255, value))
                   return ctl_error("usage: key CODE VALUE [press|release|tap]");
                 if (a.size() == 4) {
                   if (a[3] == "press") what = PanelController::KeyAction::Press;
                   else if (a[3] == "release") what = PanelController::KeyAction::Release;
                   else if (a[3] != "tap") return ctl_error("usage: key CODE VALUE [press|release|tap]");
                 }
                 if (panel().key(uint8_t(code), uint8_t(value), what) != 0) return ctl_error("no panel line");
                 return ctl_ok();
               });
  ctl_register("panel-cmd", "<B0> <B1> - a command frame from the front panel", [](const CtlArgs& a) {
    long b0, b1;
    if (a.size() != 3 || !ctl_number(a[1], 0, 255, b0) || !ctl_number(a[2], 0, 255, b1))
      return ctl_error("usage: panel-cmd B0 B1");
    if (panel().command(uint8_t(b0), uint8_t(b1)) != 0) return ctl_error("no panel line");
    return ctl_ok();
  });
  ctl_register("panel-mouse", "<DX> <DY> [left|right] - move the front panel's mouse (DY down)",
               [](const CtlArgs& a) {
                 const std::string usage = "usage: panel-mouse DX DY [left|right]";
                 long dx, dy;
                 int buttons = 0;
                 if (a.size() < 3 || a.size() > 4 || !ctl_number(a[1], -kMoveLimit, kMoveLimit, dx) ||
                     !ctl_number(a[2], -kMoveLimit, kMoveLimit, dy))
                   return ctl_error(usage);
                 if (a.size() == 4) {
                   if (a[3] == "left") buttons = kPs2ButtonLeft;
                   else if (a[3] == "right") buttons = kPs2ButtonRight;
                   else return ctl_error(usage);
                 }
                 if (panel().mouse(int(dx), int(dy), buttons) != 0) return ctl_error("no panel line");
                 return ctl_ok();
               });
  ctl_register("panel-jig", "[on|off] - the factory test jig on the panel line from the next power-on",
               [](const CtlArgs& a) {
                 if (a.size() > 2 || (a.size() == 2 && a[1] != "on" && a[1] != "off"))
                   return ctl_error("usage: panel-jig [on|off]");
                 // The setting is changed before the state is read, so the answer shows the new
                 // value, while playing and answer still tell of the current or last run.
                 if (a.size() == 2 && PanelController::jig_set(a[1] == "on") != 0)
                   return ctl_error("cannot keep the setting");
                 const JigState s = panel().jig();
                 char text[64];
                 std::snprintf(text, sizeof text, "jig=%s playing=%d answer=%d", s.enabled ? "on" : "off",
                               s.playing ? 1 : 0, s.answer);
                 return ctl_ok(text);
               });
}

}  // namespace kiv::board
