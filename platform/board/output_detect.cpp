/*
 * Holds which monitor is plugged in and tells the device's readers when that changes. set_output
 * stores the new value and calls changed_locked; a descriptor is pending while the output it last
 * saw differs from the stored one, and take_locked hands over the new value and marks it seen. The
 * ioctl requests, the control command and reset work on the same state under the same lock.
 */
#include "board/output_detect.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "board/control.h"
#include "protocol/bytes.h"

namespace kiv::board {

namespace {

// The monitor a board powers on with: KIV_BOARD_OUTPUT "cvbs", else VGA.
uint32_t power_on_output() {
  const char* o = std::getenv("KIV_BOARD_OUTPUT");
  return o && std::strcmp(o, "cvbs") == 0 ? kOutputCvbs : kOutputVga;
}

const char* output_name(uint32_t o) { return o == kOutputCvbs ? "cvbs" : "vga"; }

}  // namespace

// A new descriptor counts the present output as seen, so it has nothing to read until the output
// changes.
void OutputDetector::opened_locked(OutputSeen& s) {
  s.output = st_.output;
  ++st_.opens;
}

void OutputDetector::closed_locked(OutputSeen&) { --st_.opens; }

// The size is not looked at, so buf must have room for four bytes. Only the latest output is
// delivered: a switch from VGA to CVBS and back before a read leaves nothing pending.
size_t OutputDetector::take_locked(OutputSeen& s, uint8_t* buf, size_t) {
  s.output = st_.output;
  proto::put_le32(buf, s.output);
  return 4;
}

int OutputDetector::ioctl(int fd, unsigned long req, void* arg, size_t size) {
  std::lock_guard<std::mutex> lk(lock_);
  if (seen_locked(fd) == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (req == kVtdGetOutput) {
    if (arg == nullptr || size != 4) {
      errno = EINVAL;
      return -1;
    }
    // Asking this way does not mark the output as seen, so a pending change can still be read.
    proto::put_le32(static_cast<uint8_t*>(arg), st_.output);
    return 0;
  }
  if (req == kVtdSwitchDone) {
    if (size != 0) {
      errno = EINVAL;
      return -1;
    }
    ++st_.completions;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

// Reads the environment again and clears the counters, but keeps opens, as descriptors may still
// be open.
void OutputDetector::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  st_.output = power_on_output();
  st_.completions = 0;
  st_.changes = 0;
  changed_locked();
}

void OutputDetector::set_output(uint32_t output) {
  std::lock_guard<std::mutex> lk(lock_);
  // Any value other than CVBS counts as VGA. Plugging the same monitor again is neither counted
  // nor announced.
  output = output == kOutputCvbs ? kOutputCvbs : kOutputVga;
  if (output == st_.output) return;
  st_.output = output;
  ++st_.changes;
  changed_locked();
}

OutputDetectState OutputDetector::state() {
  std::lock_guard<std::mutex> lk(lock_);
  return st_;
}

std::shared_ptr<OutputDetector> output_detect_add_device() {
  auto d = std::make_shared<OutputDetector>();
  // Sets the power-on output before the device can be opened.
  d->reset();
  add_device("/dev/vtd_gpio", d);
  ctl_register("output", "[vga|cvbs] - plug a VGA monitor or a composite television (or show the output)",
               [w = std::weak_ptr<OutputDetector>(d)](const CtlArgs& a) {
                 auto d = w.lock();
                 if (!d) return ctl_error("no output detector");
                 if (a.size() > 1) {
                   if (a[1] != "vga" && a[1] != "cvbs") return ctl_error("usage: output [vga|cvbs]");
                   d->set_output(a[1] == "vga" ? kOutputVga : kOutputCvbs);
                 }
                 const OutputDetectState s = d->state();
                 return ctl_ok(std::string("output=") + output_name(s.output) +
                               " completions=" + std::to_string(s.completions) +
                               " changes=" + std::to_string(s.changes));
               });
  return d;
}

}  // namespace kiv::board
