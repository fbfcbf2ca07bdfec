// Register access of the video decoder chips, shared by the picture and the
// audio setters. Every read-modify-write sequence on a chip runs under that
// chip's lock, so two setters called from different module threads never
// interleave on one chip; a sequence that touches both chips takes both
// locks, chip 0's first.
#pragma once

#include <cstdint>
#include <mutex>

namespace kiv::local {

// I2C write addresses: TW286x chips, NVP1104 chips (channels 0-3 / 4-7).
constexpr uint8_t kTwChip0 = 0x50, kTwChip1 = 0x52;
constexpr uint8_t kNvpChip0 = 0x70, kNvpChip1 = 0x72;

// Chip types.
constexpr int kTypeNvp1104 = 0, kTypeTw2864 = 1, kTypeTw2865 = 2, kTypeTw2866 = 3, kTypeTw2867 = 4;
constexpr int kChipTypes = 5;

// The lock of chip 0 (channels 0-3) or chip 1 (channels 4-7).
std::mutex& fchip_chip_lock(int chip);

// Both chips' locks for one sequence.
class FchipBothLocked {
 public:
  FchipBothLocked() : l_(fchip_chip_lock(0), fchip_chip_lock(1)) {}

 private:
  std::scoped_lock<std::mutex, std::mutex> l_;
};

bool fchip_read_reg(uint8_t addr, uint8_t reg, uint8_t& v);
void fchip_write_reg(uint8_t addr, uint8_t reg, uint8_t v);
// Sets the low `bits` bits of a register, keeping the others.
void fchip_write_low(uint8_t addr, uint8_t reg, int bits, int v);

// The kept chip type without a probe: -1 while unknown. A setter that finds
// it unknown, or a channel outside 0-7, prints "<who>: ..." and returns
// false.
int fchip_type();
bool fchip_usable(const char* who);
bool fchip_usable(const char* who, int channel);

}  // namespace kiv::local
