/*
 * Keeps the chip's time as a distance from the host's clock and offers it in two ways: as BCD
 * registers through reg() and set_reg(), and as the driver's nine-number record through
 * Rtc::ioctl(). Both go through RtcChip::now() and set(), so a time set on one side is seen on the
 * other. The offset is read from its file each time and not cached, while the control byte and the
 * RAM live only in the object.
 */
#include "board/rtc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/root.h"
#include "protocol/bytes.h"

namespace kiv::board {

namespace {

time_t host_now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Holds for 0-99, one decimal digit in each half: 59 becomes 0x59.
uint8_t to_bcd(int v) { return uint8_t(((v / 10) << 4) | (v % 10)); }
int from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

}  // namespace

RtcChip::RtcChip(bool present) : present_(present) {}

// Callers hold lock_. A file that is missing or does not start with a number counts as the first
// power-on.
int64_t RtcChip::load_offset() {
  std::string path = root_path("/board/rtc.offset");
  std::ifstream f(path);
  long long off;
  if (f >> off) return off;
  // First power-on of this board: the clock was set at the factory.
  off = (long long)(clk::now() - host_now());
  std::ofstream(path) << off << "\n";
  return off;
}

time_t RtcChip::now() {
  std::lock_guard<std::mutex> lk(lock_);
  return time_t(host_now() + load_offset());
}

void RtcChip::set(time_t t) {
  std::lock_guard<std::mutex> lk(lock_);
  std::string path = root_path("/board/rtc.offset");
  std::string tmp = path + ".new";
  {
    std::ofstream f(tmp);
    // With the host at 1000, setting 1600 stores 600; 50 seconds later now() gives 1650.
    f << (long long)(t - host_now()) << "\n";
  }
  // The rename puts the finished file in place in one step, so a reader finds the old offset or
  // the new one.
  std::rename(tmp.c_str(), path.c_str());
}

uint8_t RtcChip::reg(uint8_t r) {
  if (r >= 8) {
    std::lock_guard<std::mutex> lk(lock_);
    // RAM answers at 8 to 63; registers above it read as 0xFF.
    return r < 8 + sizeof ram_ ? ram_[r - 8] : 0xFF;
  }
  if (r == 7) {
    std::lock_guard<std::mutex> lk(lock_);
    return control_;
  }
  // now() locks lock_ itself, so it must not be held here.
  time_t t = now();
  tm c;
  gmtime_r(&t, &c);
  switch (r) {
    case 0: return to_bcd(c.tm_sec);
    case 1: return to_bcd(c.tm_min);
    case 2: return to_bcd(c.tm_hour);
    // The register counts Sunday as 1, struct tm as 0.
    case 3: return uint8_t(c.tm_wday + 1);
    case 4: return to_bcd(c.tm_mday);
    case 5: return to_bcd(c.tm_mon + 1);
    default: return to_bcd((c.tm_year + 1900) % 100);
  }
}

void RtcChip::set_reg(uint8_t r, uint8_t v) {
  if (r >= 7) {
    std::lock_guard<std::mutex> lk(lock_);
    if (r == 7) control_ = v;
    else if (r < 8 + sizeof ram_) ram_[r - 8] = v;
    return;
  }
  if (r == 3) return;  // the weekday follows from the date
  time_t t = now();
  tm c;
  gmtime_r(&t, &c);
  // One field is replaced in the current time, which is then set as a whole. The masks keep only
  // the bits that hold the BCD digits.
  switch (r) {
    case 0: c.tm_sec = from_bcd(v & 0x7F); break;
    case 1: c.tm_min = from_bcd(v & 0x7F); break;
    case 2: c.tm_hour = from_bcd(v & 0x3F); break;
    case 4: c.tm_mday = from_bcd(v & 0x3F); break;
    case 5: c.tm_mon = from_bcd(v & 0x1F) - 1; break;
    default: c.tm_year = 100 + from_bcd(v); break;
  }
  set(timegm(&c));
}

bool module_loaded(const char* name) {
  std::ifstream f(root_path("/proc/modules"));
  // The space ends the name, so "ds1307" does not match a longer module name that begins the same
  // way.
  std::string line, want = std::string(name) + " ";
  while (std::getline(f, line))
    if (line.compare(0, want.size(), want) == 0) return true;
  return false;
}

int Rtc::open(int) {
  if (!chip_->present() || !module_loaded("ds1307")) {
    errno = ENODEV;
    return -1;
  }
  return make_event_fd();
}

int Rtc::ioctl(int, unsigned long req, void* arg, size_t size) {
  if (req != kRtcRdTime && req != kRtcSetTime) {
    errno = ENOTTY;
    return -1;
  }
  if (size != kRtcRecordSize || arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* p = static_cast<uint8_t*>(arg);
  if (req == kRtcRdTime) {
    time_t t = chip_->now();
    tm c;
    gmtime_r(&t, &c);
    // 5 March 2024 is reported as month 3 and year 24; to set the same date the caller passes
    // month 2.
    int32_t f[9] = {c.tm_sec, c.tm_min, c.tm_hour, c.tm_mday, c.tm_mon + 1, c.tm_year - 100, c.tm_wday, c.tm_yday, 0};
    for (int i = 0; i < 9; ++i) proto::put_le32(p + 4 * i, uint32_t(f[i]));
    return 0;
  }
  int32_t f[9];
  for (int i = 0; i < 9; ++i) f[i] = int32_t(proto::get_le32(p + 4 * i));
  // The chip holds 2000-2099; anything it cannot hold is refused.
  if (f[0] < 0 || f[0] > 59 || f[1] < 0 || f[1] > 59 || f[2] < 0 || f[2] > 23 || f[3] < 1 || f[3] > 31 || f[4] < 0 ||
      f[4] > 11 || f[5] < 0 || f[5] > 99) {
    errno = EINVAL;
    return -1;
  }
  tm c{};
  c.tm_sec = f[0];
  c.tm_min = f[1];
  c.tm_hour = f[2];
  c.tm_mday = f[3];
  c.tm_mon = f[4];
  c.tm_year = f[5] + 100;
  time_t t = timegm(&c);
  // timegm() has normalised the fields by now: 31 April became 1 May, so the day no longer matches
  // and the chip keeps its time.
  if (c.tm_mday != f[3] || c.tm_mon != f[4]) {  // 31 April and the like
    errno = EINVAL;
    return -1;
  }
  chip_->set(t);
  return 0;
}

}  // namespace kiv::board
