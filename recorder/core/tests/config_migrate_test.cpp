/*
 * Tests the conversion of the configuration file between its layouts, first through config_migrate
 * alone and then through startup_load_config. Each test writes a made-up file in which every
 * region has its own byte pattern, runs the code and compares the resulting bytes by absolute
 * offset. A region that was moved wrongly, cleared or left behind thus shows up as a mismatch. The
 * failure tests check that the original file survives a refused or broken conversion, and that
 * start-up then makes a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include "base/console.h"
#include "config_fixture.h"
#include "core/config_migrate.h"
#include "core/config_startup.h"
#include "core/config_store.h"

using namespace kiv;
using namespace kiv::core;
using kiv::test::Buf;
using kiv::test::le;
using kiv::test::put;
using kiv::test::read_target;
using kiv::test::text;
using kiv::test::write_target;

namespace {

constexpr const char* kCfg = "/mnt/mtd/config8.txt";

// The layouts as the migration table gives them: every band shares the
// first 12,000 bytes; then the overlay table (8 x 20 bytes in band A, else
// 8 x 36), the 380-byte tail, and in band D the 580-byte e-mail section.
struct Layout {
  size_t overlay_entry;
  size_t tail_at;
  size_t length;
};
// The sizes add up from 12,000: 8 x 20 puts the tail at 12,160 and the end at 12,540; 8 x 36 puts
// them at 12,288 and 12,668, and 580 more bytes give 13,248.
Layout layout_of(char band) {
  switch (band) {
    case 'A': return {20, 12160, 12540};
    case 'B':
    case 'C': return {36, 12288, 12668};
    default: return {36, 12288, 13248};
  }
}
// Has no lower bound: 287 counts as band A here, although config_migrate refuses it.
char band_of(uint16_t v) { return v <= 320 ? 'A' : v <= 322 ? 'B' : v <= 329 ? 'C' : 'D'; }

// The factors 7 and 13 are odd, so these patterns repeat only after 256 bytes, and a block copied
// a few bytes off fails the comparison.
uint8_t shared_byte(size_t i) { return uint8_t(i * 7 + 3); }
uint8_t overlay_byte(size_t i) { return uint8_t(0xA0 + i % 16); }
uint8_t tail_byte(size_t i) { return uint8_t(i * 13 + 5); }
// Differs from 0, which tells a kept e-mail section from one that was added empty.
constexpr uint8_t kMailByte = 0xC5;

// A file of an older layout, with distinct bytes in every region.
Buf old_file(uint16_t version) {
  const Layout l = layout_of(band_of(version));
  Buf b(l.length, 0);
  for (size_t i = 0; i < 12000; ++i) b[i] = shared_byte(i);
  // Written after the fill, which would otherwise overwrite the version in bytes 8 and 9.
  put(b, 8, 2, version);
  for (size_t i = 0; i < 8 * l.overlay_entry; ++i) b[12000 + i] = overlay_byte(i);
  for (size_t i = 0; i < 380; ++i) b[l.tail_at + i] = tail_byte(i);
  // Runs only for band D; the other layouts end at or before 12,668.
  for (size_t i = 12668; i < l.length; ++i) b[i] = kMailByte;
  return b;
}

// Checks a migrated file against the layout of `band`.
void expect_layout(const Buf& f, char band, bool overlays_reset, uint8_t mail) {
  const Layout l = layout_of(band);
  // Checked first, as the loops below index the buffer without a bounds check. A failed ASSERT
  // leaves only this helper, not the calling test.
  ASSERT_EQ(f.size(), l.length);
  for (size_t i = 0; i < 12000; ++i) {
    // The version field, which holds a number in place of the pattern.
    if (i == 8 || i == 9) continue;
    ASSERT_EQ(f[i], shared_byte(i)) << i;
  }
  for (size_t e = 0; e < 8; ++e) {
    const size_t at = 12000 + e * l.overlay_entry;
    if (overlays_reset) {
      // A reset entry is 480 in the first four bytes, 0x0101 in the last four and zeros between:
      // bytes 4 to 31 of a 36-byte entry, 4 to 15 of a 20-byte one.
      EXPECT_EQ(le(f, at, 4), 480u);
      for (size_t k = 4; k < l.overlay_entry - 4; ++k) ASSERT_EQ(f[at + k], 0) << at + k;
      EXPECT_EQ(le(f, at + l.overlay_entry - 4, 4), 0x0101u);
    } else {
      for (size_t k = 0; k < l.overlay_entry; ++k) ASSERT_EQ(f[at + k], overlay_byte(e * l.overlay_entry + k));
    }
  }
  for (size_t i = 0; i < 380; ++i) ASSERT_EQ(f[l.tail_at + i], tail_byte(i)) << i;
  for (size_t i = 12668; i < l.length; ++i) ASSERT_EQ(f[i], mail) << i;
}

class Migration : public kiv::test::ConfigTest {};

// Overlays are expected to be reset whenever the way crosses from A to B or from B to C, in either
// direction, since they cannot be carried over. Between C and D the file keeps its length: 325 to
// 1601 stays at 12,668 bytes and 1601 to 325 at 13,248. For a refused pair only the result code
// counts, and the file must stay byte for byte the same.
TEST_F(Migration, ConvertsBandToBandStepByStep) {
  const struct Case {
    uint16_t from, to;
    int rc;
    char band;           // layout of the result
    bool overlays_reset;
    uint8_t mail;        // e-mail bytes of the result
  } cases[] = {
      {300, 1601, 0, 'D', true, 0},         {320, 322, 0, 'B', true, 0},
      {321, 1601, 0, 'D', true, 0},         {325, 1601, 0, 'C', false, 0},
      {346, 1601, 0, 'D', false, kMailByte}, {1600, 1601, 0, 'D', false, kMailByte},
      {1601, 321, 0, 'B', true, 0},         {1601, 325, 0, 'D', false, kMailByte},
      {1601, 300, 0, 'A', true, 0},         {322, 288, 0, 'A', true, 0},
      {287, 1601, -1, 'A', false, 0},       {1601, 100, -1, 'D', false, kMailByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    write_target(kCfg, old_file(c.from));
    EXPECT_EQ(config_migrate(c.from, c.to), c.rc);
    const Buf f = read_target(kCfg);
    if (c.rc != 0) {
      EXPECT_EQ(f, old_file(c.from));
      continue;
    }
    expect_layout(f, c.band, c.overlays_reset, c.mail);
    EXPECT_EQ(le(f, 8, 2), c.from);  // the header's version is start-up's to write
    struct stat st;
    ASSERT_EQ(::stat(root_path(kCfg).c_str(), &st), 0);
    if (c.overlays_reset) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(root_path("/mnt/mtd/config8_to.txt")));
  }
}

TEST_F(Migration, AFailedStepKeepsTheOriginal) {
  ConsoleCapture cap;
  // Too short for its layout: the tail cannot be read.
  Buf cut = old_file(300);
  // The band A tail runs from 12,160 to 12,540, so 240 of its 380 bytes remain: the shared part
  // and the overlays can be read, the tail cannot.
  cut.resize(12400);
  write_target(kCfg, cut);
  EXPECT_EQ(config_migrate(300, 1601), -1);
  EXPECT_TRUE(cap.contains("config fread error"));
  EXPECT_EQ(read_target(kCfg), cut);
  EXPECT_FALSE(std::filesystem::exists(root_path("/mnt/mtd/config8_to.txt")));

  // The temporary file cannot be made.
  write_target(kCfg, old_file(321));
  // A directory under the temporary file's name makes creating that file fail.
  std::filesystem::create_directory(root_path("/mnt/mtd/config8_to.txt"));
  EXPECT_EQ(config_migrate(321, 1601), -1);
  EXPECT_TRUE(cap.contains("Cannot create file."));
  EXPECT_EQ(read_target(kCfg), old_file(321));
}

TEST_F(Migration, ReadsTheOldHeader) {
  uint8_t h[56];
  // A filler that shows whether a failed read wrote to the buffer.
  std::fill(h, h + 56, 0xEE);
  ConsoleCapture cap;
  EXPECT_EQ(config_read_old_header(h), -1);
  EXPECT_TRUE(cap.contains("Cannot read1 config file."));
  EXPECT_EQ(h[0], 0xEE);  // untouched
  // Shorter than the 56-byte header: the 20 bytes present must arrive and the other 36 must be
  // zeroed, not left at 0xEE.
  Buf shortf(20, 0x11);
  put(shortf, 8, 2, 346);
  write_target(kCfg, shortf);
  ASSERT_EQ(config_read_old_header(h), 0);
  EXPECT_EQ(le(Buf(h, h + 56), 8, 2), 346u);
  EXPECT_EQ(h[19], 0x11);
  EXPECT_TRUE(std::all_of(h + 20, h + 56, [](uint8_t b) { return b == 0; }));
}

// Start-up around the migration: old header, migration, load, then the
// header, PTZ and output fix-ups.
TEST_F(Migration, StartUpBringsEveryLayoutTo1601) {
  const struct Case {
    uint16_t version;
    bool header_rewritten;
    bool output_default;
  } cases[] = {{300, true, true}, {322, true, true}, {346, true, true},
               {1600, true, false}, {1601, false, false}, {2000, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Buf old = old_file(c.version);
    // Channel 2's 12-byte entry starts at 284, so its byte 8 lies at 292. The zero has to be
    // planted, because the pattern yields none between 260 and 355.
    put(old, 260 + 12 * 2 + 8, 1, 0);  // channel 2 without a PTZ protocol
    write_target(kCfg, old);
    write_target("/mnt/mtd/log.txt", Buf(64, 1));
    ConsoleCapture cap;
    startup_load_config();
    const Buf f = read_target(kCfg);
    ASSERT_EQ(f.size(), 13248u);
    // Hexadecimal: 0x641 is 1601.
    EXPECT_TRUE(cap.contains("new kivVersion=641"));
    EXPECT_EQ(le(f, 8, 2), 1601u);
    if (!c.header_rewritten) {
      EXPECT_EQ(f, old);
      continue;
    }
    EXPECT_EQ(f[36], 25);  // the default header
    EXPECT_EQ(text(f, 16, 8), "20110113");
    EXPECT_EQ(f[260 + 12 * 2 + 8], 1);                              // protocol 0 became 1
    EXPECT_EQ(f[260 + 12 * 3 + 8], shared_byte(260 + 12 * 3 + 8));  // others kept
    // The PTZ entries from 260 to 355 are left out of both comparisons, because start-up may
    // change them; the two checks above cover them.
    EXPECT_TRUE(std::equal(f.begin() + 56, f.begin() + 260, old.begin() + 56));
    EXPECT_TRUE(std::equal(f.begin() + 356, f.begin() + 12000, old.begin() + 356));
    const Layout l = layout_of(band_of(c.version));
    // The tail's place in the final layout, whatever place it had in the old file.
    const uint8_t* out = &f[12288];
    if (c.output_default) {
      EXPECT_EQ(out[0], 4);
      // The fixture's VGA source gives 42 as the contrast, while the old pattern holds 18 here, so
      // the value must come from the defaults.
      EXPECT_EQ(out[1], 42);
      EXPECT_EQ(out[12], tail_byte(12));  // resolution kept
    } else {
      EXPECT_TRUE(std::equal(out, out + 20, old.begin() + long(l.tail_at)));
    }
    // The 360 bytes after the 20-byte output record only move: for version 300 they come from
    // 12,180.
    EXPECT_TRUE(std::equal(f.begin() + 12308, f.begin() + 12668, old.begin() + long(l.tail_at) + 20));
    // The log outlives a conversion; the next test expects it gone when the file has to be made
    // afresh.
    EXPECT_TRUE(std::filesystem::exists(root_path("/mnt/mtd/log.txt")));
  }
}

TEST_F(Migration, StartUpRecreatesAFileThatCannotBeConverted) {
  write_target(kCfg, old_file(287));
  write_target("/mnt/mtd/log.txt", Buf(64, 1));
  ConsoleCapture cap;
  startup_load_config();
  // Hexadecimal again: 0x11f is 287.
  EXPECT_TRUE(cap.contains("old kivVersion=11f"));
  EXPECT_FALSE(std::filesystem::exists(root_path("/mnt/mtd/log.txt")));
  const Buf f = read_target(kCfg);
  ASSERT_EQ(f.size(), 12668u);  // made afresh
  EXPECT_EQ(le(f, 8, 2), 1601u);
  EXPECT_EQ(text(f, 11616, 8), "admin");
  EXPECT_EQ(text(f, 12316, 16), "CH 01");
}

}  // namespace
