// The flash data block `rom_extra`: 1152 bytes at 0xFFB80 of "/dev/mtd2"
// (the last 1152 bytes of the partition's first megabyte). The recorder
// and the menu program both read it; the board writes it at manufacture.
//
//   0 magic[16]  16 u32 hw  20 u32 ch  24 u32 fac  28 u32 tv
//   32 u32 upgrade flags (bit 0 video system, bit 1 default language,
//      bit 2 language set of an update image are taken)
//   36 u32 default language  40 u32 language set[16] (code n: bit n % 32
//      of word n / 32)  104 u32 rom length  108 u32 entry count (<= 20)
//   112 entries[20] of 52 bytes: char name[40], u32 unpacked size,
//      u32 packed size, u32 offset of the zlib data in "/dev/mtd2"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "protocol/bytes.h"

namespace kiv::proto {

constexpr size_t kRomExtraSize = 1152;
constexpr uint32_t kRomExtraOffset = 0xFFB80;
constexpr size_t kRomExtraMaxEntries = 20;
constexpr size_t kRomExtraEntrySize = 52;
constexpr size_t kRomExtraEntriesAt = 112;
constexpr size_t kRomExtraNameLen = 40;
constexpr size_t kRomExtraLangWords = 16;
static_assert(kRomExtraEntriesAt + kRomExtraMaxEntries * kRomExtraEntrySize == kRomExtraSize);
static_assert(kRomExtraOffset + kRomExtraSize == 0x100000);

// Upgrade flags of an update image's block.
constexpr uint32_t kRomUpgradeTv = 1u << 0;
constexpr uint32_t kRomUpgradeLang = 1u << 1;
constexpr uint32_t kRomUpgradeLangSet = 1u << 2;

// The 16 bytes that mark a valid block; every writer and reader of the
// block uses this one value.
inline constexpr std::array<uint8_t, 16> kRomExtraMagic = {0x6b, 0x69, 0x76, 0x2d, 0x72, 0x6f, 0x6d, 0x78,
                                                          0xa5, 0x5a, 0x18, 0x81, 0x06, 0x41, 0xc3, 0x3c};

namespace rom_off {
constexpr size_t magic = 0;
constexpr size_t hw = 16;
constexpr size_t ch = 20;
constexpr size_t fac = 24;
constexpr size_t tv = 28;
constexpr size_t upgrade = 32;
constexpr size_t lang = 36;
constexpr size_t lang_set = 40;
constexpr size_t rom_len = 104;
constexpr size_t count = 108;
constexpr size_t entries = kRomExtraEntriesAt;
}  // namespace rom_off

struct rom_extra_entry_t {
  std::array<char, kRomExtraNameLen> name{};
  uint32_t unpackedSize = 0;
  uint32_t packedSize = 0;
  uint32_t offset = 0;
  // The name when it ends within its 40 bytes; empty otherwise.
  bool name_terminated() const {
    for (char c : name)
      if (c == 0) return true;
    return false;
  }
  std::string_view name_view() const { return name_terminated() ? std::string_view(name.data()) : std::string_view(); }
};

struct rom_extra_t {
  std::array<uint8_t, 16> magic{};
  uint32_t hw = 0;
  uint32_t ch = 0;
  uint32_t fac = 0;
  uint32_t tv = 0;
  uint32_t upgradeFlags = 0;
  uint32_t defaultLang = 0;
  std::array<uint32_t, kRomExtraLangWords> langSet{};
  uint32_t romLen = 0;
  uint32_t entryCount = 0;  // as stored; users clamp it to kRomExtraMaxEntries
  std::array<rom_extra_entry_t, kRomExtraMaxEntries> entries{};

  bool magic_ok() const { return magic == kRomExtraMagic; }
  bool lang_enabled(uint32_t code) const {
    return code / 32 < kRomExtraLangWords && (langSet[code / 32] >> (code % 32)) & 1u;
  }
  void enable_lang(uint32_t code) {
    if (code / 32 < kRomExtraLangWords) langSet[code / 32] |= 1u << (code % 32);
  }
  // Entries that fit the block.
  uint32_t usable_count() const { return entryCount < kRomExtraMaxEntries ? entryCount : uint32_t(kRomExtraMaxEntries); }
};

inline void rom_extra_encode(const rom_extra_t& r, std::span<uint8_t, kRomExtraSize> out) {
  ByteWriter w(out.data(), out.size());
  w.bytes(r.magic.data(), r.magic.size());
  w.le32(r.hw);
  w.le32(r.ch);
  w.le32(r.fac);
  w.le32(r.tv);
  w.le32(r.upgradeFlags);
  w.le32(r.defaultLang);
  for (uint32_t v : r.langSet) w.le32(v);
  w.le32(r.romLen);
  w.le32(r.entryCount);
  for (const auto& e : r.entries) {
    w.bytes(e.name.data(), e.name.size());
    w.le32(e.unpackedSize);
    w.le32(e.packedSize);
    w.le32(e.offset);
  }
}

inline rom_extra_t rom_extra_decode(std::span<const uint8_t, kRomExtraSize> in) {
  rom_extra_t r;
  ByteReader rd(in.data(), in.size());
  rd.bytes(r.magic.data(), r.magic.size());
  rd.le32(r.hw);
  rd.le32(r.ch);
  rd.le32(r.fac);
  rd.le32(r.tv);
  rd.le32(r.upgradeFlags);
  rd.le32(r.defaultLang);
  for (uint32_t& v : r.langSet) rd.le32(v);
  rd.le32(r.romLen);
  rd.le32(r.entryCount);
  for (auto& e : r.entries) {
    rd.bytes(e.name.data(), e.name.size());
    rd.le32(e.unpackedSize);
    rd.le32(e.packedSize);
    rd.le32(e.offset);
  }
  return r;
}

// Largest packed or unpacked size of one entry (the partition's first
// megabyte holds them all).
constexpr uint32_t kRomEntryMaxBytes = 0x100000;

// An entry is one only when its name ends within its 40 bytes and both its
// sizes lie in 1 .. kRomEntryMaxBytes; with a known device size, its packed
// data must also lie within the device.
inline bool rom_extra_entry_usable(const rom_extra_entry_t& e,
                                   uint64_t device_size = std::numeric_limits<uint64_t>::max()) {
  if (!e.name_terminated() || e.unpackedSize == 0 || e.unpackedSize > kRomEntryMaxBytes || e.packedSize == 0 ||
      e.packedSize > kRomEntryMaxBytes)
    return false;
  return uint64_t(e.offset) + e.packedSize <= device_size;
}

// Index of the first usable entry (of the entries that fit the block) whose
// name contains `pattern`; -1 when none does.
inline int rom_extra_find(const rom_extra_t& b, std::string_view pattern,
                          uint64_t device_size = std::numeric_limits<uint64_t>::max()) {
  for (uint32_t i = 0; i < b.usable_count(); ++i) {
    const rom_extra_entry_t& e = b.entries[i];
    if (rom_extra_entry_usable(e, device_size) && e.name_view().find(pattern) != std::string_view::npos)
      return int(i);
  }
  return -1;
}

}  // namespace kiv::proto
