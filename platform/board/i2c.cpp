/*
 * Simulates an I2C bus with two kinds of chip behind it. Ordinary chips are register arrays in a
 * map keyed by even address and guarded by lock_; the clock chip is a separate object, and the bus
 * keeps only its register pointer. A transfer enters through ioctl, which checks the record, runs
 * the write hook, moves the bytes and then reports the change. set_reg takes the same hook route
 * for a single register. Hooks are copied under the lock and run outside it, so they can call back
 * into the bus.
 */
#include "board/i2c.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "board/decoder_chips.h"
#include "protocol/bytes.h"

namespace kiv::board {

I2cBus::I2cBus(std::shared_ptr<RtcChip> rtc) : rtc_(std::move(rtc)) { reset(); }

std::string I2cBus::decoder_from_env() {
  const char* d = std::getenv("KIV_BOARD_DECODER");
  return d && *d ? d : "tw2864";
}

// Chips put on the bus with add_chip are gone afterwards, while the hooks stay set and the clock
// chip's registers are not touched. The decoder kind is read from the environment again each time.
void I2cBus::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  chips_.clear();
  rtc_ptr_ = 0;
  const DecoderKind kind = decoder_kind(decoder_from_env());
  for (int chip = 0; chip < 2; ++chip) {
    Chip& c = chips_[decoder_chip_addr(kind, chip)];
    c = Chip{};
    decoder_power_on(kind, chip, c.regs);
  }
}

void I2cBus::set_change_hook(std::function<void(uint8_t addr)> hook) {
  std::lock_guard<std::mutex> lk(lock_);
  change_hook_ = std::move(hook);
}

void I2cBus::changed(uint8_t addr) {
  std::function<void(uint8_t)> hook;
  {
    std::lock_guard<std::mutex> lk(lock_);
    hook = change_hook_;
  }
  if (hook) hook(addr);
}

bool I2cBus::regs(uint8_t addr, uint8_t out[256]) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = chips_.find(uint8_t(addr & 0xFE));
  if (it == chips_.end()) return false;
  std::memcpy(out, it->second.regs, 256);
  return true;
}

int I2cBus::open(int) { return make_event_fd(); }

void I2cBus::set_write_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(lock_);
  write_hook_ = std::move(hook);
}

void I2cBus::add_chip(uint8_t addr) {
  std::lock_guard<std::mutex> lk(lock_);
  // A chip already at this address keeps its registers and pointer.
  chips_.try_emplace(uint8_t(addr & 0xFE));
}

void I2cBus::remove_chip(uint8_t addr) {
  std::lock_guard<std::mutex> lk(lock_);
  chips_.erase(uint8_t(addr & 0xFE));
}

bool I2cBus::has_chip(uint8_t addr) {
  addr &= 0xFE;
  if (addr == kDs1307Addr) return rtc_ && rtc_->present();
  std::lock_guard<std::mutex> lk(lock_);
  return chips_.count(addr) != 0;
}

int I2cBus::reg(uint8_t addr, uint8_t r) {
  addr &= 0xFE;
  if (addr == kDs1307Addr) return rtc_ && rtc_->present() ? rtc_->reg(r) : -1;
  std::lock_guard<std::mutex> lk(lock_);
  auto it = chips_.find(addr);
  return it == chips_.end() ? -1 : it->second.regs[r];
}

bool I2cBus::set_reg(uint8_t addr, uint8_t r, uint8_t v) {
  addr &= 0xFE;
  if (addr == kDs1307Addr) {
    if (!rtc_ || !rtc_->present()) return false;
    rtc_->set_reg(r, v);
    return true;
  }
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(lock_);
    hook = write_hook_;
  }
  // Runs before the register changes, so the hook still sees the old value.
  if (hook) hook();
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = chips_.find(addr);
    if (it == chips_.end()) return false;
    it->second.regs[r] = v;
  }
  changed(addr);
  return true;
}

// The first byte sets the register pointer and the rest fill the registers from there. It needs n
// of at least 1, which ioctl ensures, and leaves reporting the change to the caller.
bool I2cBus::write_msg(uint8_t addr, const uint8_t* data, size_t n) {
  if (addr == kDs1307Addr) {
    if (!rtc_ || !rtc_->present()) return false;
    uint8_t p;
    {
      std::lock_guard<std::mutex> lk(lock_);
      rtc_ptr_ = data[0];
      p = rtc_ptr_;
    }
    // Clock registers wrap at 64: four bytes starting with pointer 0x3E write 0x3E, 0x3F and 0x00
    // and leave the pointer at 0x01.
    for (size_t i = 1; i < n; ++i) rtc_->set_reg(uint8_t((p + i - 1) & 0x3F), data[i]);
    std::lock_guard<std::mutex> lk(lock_);
    rtc_ptr_ = uint8_t((p + n - 1) & 0x3F);
    return true;
  }
  std::lock_guard<std::mutex> lk(lock_);
  auto it = chips_.find(addr);
  if (it == chips_.end()) return false;
  Chip& c = it->second;
  c.ptr = data[0];
  for (size_t i = 1; i < n; ++i) c.regs[c.ptr++] = data[i];
  return true;
}

// Reads on from where the last transfer left the pointer, so a one-byte write comes first to
// choose a register: after writing 0x10, a two-byte read returns 0x10 and 0x11.
bool I2cBus::read_msg(uint8_t addr, uint8_t* data, size_t n) {
  if (addr == kDs1307Addr) {
    if (!rtc_ || !rtc_->present()) return false;
    uint8_t p;
    {
      std::lock_guard<std::mutex> lk(lock_);
      p = rtc_ptr_;
    }
    for (size_t i = 0; i < n; ++i) data[i] = rtc_->reg(uint8_t((p + i) & 0x3F));
    std::lock_guard<std::mutex> lk(lock_);
    rtc_ptr_ = uint8_t((p + n) & 0x3F);
    return true;
  }
  std::lock_guard<std::mutex> lk(lock_);
  auto it = chips_.find(addr);
  if (it == chips_.end()) return false;
  Chip& c = it->second;
  for (size_t i = 0; i < n; ++i) data[i] = c.regs[c.ptr++];
  return true;
}

int I2cBus::ioctl(int, unsigned long req, void* arg, size_t size) {
  if (req != kI2cRdwr) {
    errno = ENOTTY;
    return -1;
  }
  if (size != kI2cReqSize || arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(arg);
  // The lowest address bit is dropped, so 0x51 reaches the chip at 0x50; the direction comes from
  // the next byte, 0 to write and 1 to read.
  uint8_t addr = uint8_t(p[0] & 0xFE);
  uint8_t dir = p[1];
  uint16_t len = proto::get_le16(p + 2);
  uint64_t handle = proto::get_le64(p + 8);
  if (dir > 1 || len == 0 || len > 256) {
    errno = EINVAL;
    return -1;
  }
  if (handle == 0) {
    errno = EFAULT;
    return -1;
  }
  // The data buffer is the caller's own memory in this process, as a
  // driver's copy from and to user space would see it.
  auto* data = reinterpret_cast<uint8_t*>(uintptr_t(handle));
  if (dir == 0 && addr != kDs1307Addr) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lk(lock_);
      hook = write_hook_;
    }
    if (hook) hook();
  }
  bool ok = dir == 0 ? write_msg(addr, data, len) : read_msg(addr, data, len);
  if (!ok) {
    errno = EREMOTEIO;
    return -1;
  }
  // A one-byte write only moves the pointer, so there is no change to report.
  if (dir == 0 && len > 1 && addr != kDs1307Addr) changed(addr);
  return 0;
}

}  // namespace kiv::board
