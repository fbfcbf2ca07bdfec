/*
 * Reads and writes single decoder-chip registers as one-item I2C lists, and hands out the chip
 * locks and the checks a setter makes first. The register calls take no lock themselves, so the
 * caller holds it across its whole sequence.
 */
#include "local/fchip_regs.h"

#include "base/console.h"
#include "core/sys_utils.h"
#include "local/fchip_type.h"
#include "protocol/channels.h"

namespace kiv::local {

std::mutex& fchip_chip_lock(int chip) {
  static std::mutex locks[2];
  return locks[chip ? 1 : 0];
}

bool fchip_read_reg(uint8_t addr, uint8_t reg, uint8_t& v) {
  core::i2c_item_t it{reg, 0};
  if (core::i2c_read_reg_list(addr, &it, 1) != 1) return false;
  v = it.value;
  return true;
}

void fchip_write_reg(uint8_t addr, uint8_t reg, uint8_t v) {
  core::i2c_item_t it{reg, v};
  core::i2c_write_reg_list(addr, &it, 1);
}

// With bits 3, v 5 and an old value of 0xF8 the mask is 0x07 and 0xFD is written. A failed read
// writes nothing, since the upper bits to keep are unknown.
void fchip_write_low(uint8_t addr, uint8_t reg, int bits, int v) {
  uint8_t old = 0;
  if (!fchip_read_reg(addr, reg, old)) return;
  const uint8_t mask = uint8_t((1 << bits) - 1);
  fchip_write_reg(addr, reg, uint8_t((old & ~mask) | (v & mask)));
}

bool fchip_usable(const char* who) {
  if (fchip_type() >= 0) return true;
  con_printf("%s: decoder chip type unknown, nothing done\n", who);
  return false;
}

bool fchip_usable(const char* who, int channel) {
  if (!fchip_usable(who)) return false;
  if (channel >= 0 && channel < proto::kChannelCount) return true;
  con_printf("%s: channel %d out of range, nothing done\n", who, channel);
  return false;
}

}  // namespace kiv::local
