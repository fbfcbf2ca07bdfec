/*
 * Models two devices that watch the same eight contacts: a word of their levels, and a report of
 * the pins that changed. Each descriptor has its own record of what it last saw, and every change
 * of word, level or record is announced with changed_locked while the lock is held. The alarm-in
 * command sets the word directly and the GPIO pin beside it; the pin's listener then carries the
 * new level to the interrupt model.
 */
#include "board/alarm_inputs.h"

#include <cstdio>
#include <cstdlib>

#include "board/control.h"
#include "board/gpio.h"
#include "protocol/bytes.h"

namespace kiv::board {

using proto::get_le32;
using proto::put_le32;

namespace {

// Null until alarm_inputs_add_devices has run; a later run replaces the model.
std::shared_ptr<Hc165Model>& H() {
  static std::shared_ptr<Hc165Model> h;
  return h;
}

}  // namespace

int Hc165Model::ioctl(int fd, unsigned long req, void* arg, size_t size) {
  if (req != kHc165GetValue && req != kHc165StartPolling) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr || size != 4) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lk(lock_);
  Hc165Seen* s = seen_locked(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  auto* p = static_cast<uint8_t*>(arg);
  if (req == kHc165GetValue) {
    put_le32(p, word_);
    s->last = word_;
  } else {
    if (get_le32(p) == 0) {
      errno = EINVAL;  // a polling interval of 0
      return -1;
    }
    s->polling = true;
  }
  // Both requests can alter whether this descriptor has something to read: a get clears the
  // difference, the start of polling brings one to light.
  changed_locked();
  return 0;
}

void Hc165Model::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  word_ = 0xFF;
  changed_locked();
}

void Hc165Model::set_contact(int n, bool closed) {
  std::lock_guard<std::mutex> lk(lock_);
  const uint32_t bit = 1u << n;
  // From 0xFF, closing contact 2 clears bit 2 and gives 0xFB; opening it sets the bit again.
  word_ = closed ? (word_ & ~bit) : (word_ | bit);
  changed_locked();
}

uint32_t Hc165Model::word() {
  std::lock_guard<std::mutex> lk(lock_);
  return word_;
}

size_t Hc165Model::take_locked(Hc165Seen& s, uint8_t* buf, size_t) {
  put_le32(buf, word_);
  s.last = word_;
  return 4;
}

int FgpioIntModel::ioctl(int fd, unsigned long req, void* arg, size_t size) {
  if (req != kFgpioIntEnable) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr || size != kFgpioIntReqSize) {
    errno = EINVAL;
    return -1;
  }
  auto* p = static_cast<uint8_t*>(arg);
  std::lock_guard<std::mutex> lk(lock_);
  FgpioSeen* s = seen_locked(fd);
  if (s == nullptr) {
    errno = EBADF;
    return -1;
  }
  s->mask = get_le32(p + 8) ? get_le32(p) : 0;
  // Counts from the present level, so a change before the enabling is not reported.
  s->last = level_;
  changed_locked();
  return 0;
}

void FgpioIntModel::inputs_changed(uint32_t level) {
  std::lock_guard<std::mutex> lk(lock_);
  level_ = level;
  changed_locked();
}

size_t FgpioIntModel::take_locked(FgpioSeen& s, uint8_t* buf, size_t) {
  // With every pin enabled, a level going from 0xFF to 0xFB reads as 0x04. A pin that moved and
  // came back between two reads leaves no trace.
  put_le32(buf, (s.last ^ level_) & s.mask);
  s.last = level_;
  return 4;
}

void alarm_inputs_add_devices(const std::shared_ptr<Gpio>& gpio) {
  auto h = std::make_shared<Hc165Model>();
  auto f = std::make_shared<FgpioIntModel>(gpio);
  // Every contact starts open: its GPIO pin reads high.
  gpio->set_input(kPinAlarmInMask, true);
  f->inputs_changed(gpio->state().input);
  // The model owns the GPIO block, so a shared pointer here would make a cycle that keeps both
  // alive.
  gpio->set_input_listener([w = std::weak_ptr<FgpioIntModel>(f)](uint32_t level) {
    if (auto m = w.lock()) m->inputs_changed(level);
  });
  H() = h;
  add_device("/dev/hc165", h);
  add_device("/dev/fgpio_int", f);
  ctl_register("alarm-in", "[N close|open] - close or open alarm input N (0-7), or show the inputs",
               [wh = std::weak_ptr<Hc165Model>(h), wg = std::weak_ptr<Gpio>(gpio)](const CtlArgs& a) {
                 auto hm = wh.lock();
                 auto g = wg.lock();
                 if (!hm || !g) return ctl_error("no alarm inputs");
                 if (a.size() == 3) {
                   char* end = nullptr;
                   const long n = std::strtol(a[1].c_str(), &end, 10);
                   if (end == a[1].c_str() || *end != '\0' || n < 0 || n >= kAlarmInputs ||
                       (a[2] != "close" && a[2] != "open"))
                     return ctl_error("usage: alarm-in N close|open (N 0-7)");
                   const bool closed = a[2] == "close";
                   hm->set_contact(int(n), closed);
                   g->set_input(kPinAlarmIn0 << n, !closed);
                 } else if (a.size() != 1) {
                   return ctl_error("usage: alarm-in [N close|open]");
                 }
                 char text[64];
                 std::snprintf(text, sizeof text, "hc165=0x%02x gpio=0x%02x", hm->word(),
                               (g->state().input & kPinAlarmInMask) >> 24);
                 return ctl_ok(text);
               });
}

std::shared_ptr<Hc165Model> hc165() { return H(); }

}  // namespace kiv::board
