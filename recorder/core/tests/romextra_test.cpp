/*
 * Flash partition images are built in memory, stored as /dev/mtd2 under the test root and read
 * back through the romextra calls. romextra_read fills a copy of the block that the getters, the
 * entry lookups, the extraction and the merge then work from, so a test reads again after it
 * changes the partition. Results are checked in three places: return codes, files under the root
 * and captured console lines. The last tests take their partition from board::flash_first_start
 * instead of the builder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <zlib.h>

#include "base/console.h"
#include "board/flash.h"
#include "config_fixture.h"
#include "core/romextra.h"
#include "protocol/rom_extra.h"

using namespace kiv;
using namespace kiv::core;
using kiv::test::Buf;
using kiv::test::le;
using kiv::test::put;
using kiv::test::read_target;
using kiv::test::write_target;

namespace {

// The block fills the last 1152 (0x480) bytes of the 1 MB partition: 0x100000 - 0x480 = 0xFFB80.
constexpr size_t kBlockAt = 0xFFB80;

// One directory entry for partition(), which can describe wrong names, sizes and data as well as
// good ones.
struct Entry {
  std::string name;  // written as is; a name of 40 characters has no terminator
  Buf data;          // packed with zlib unless `packed` is given
  Buf packed;
  // 64 bits wide, so that -1 can mean "use the size of `data`" while 0xFFFFFFF0 is still a size
  // that can be written.
  int64_t unpacked_size = -1;  // the size written, when it differs
};

// A partition of 1 MB with the block at its end, written byte by byte from
// the block's layout (not with the programs' encoder).
Buf partition(uint32_t tv, uint32_t lang, std::vector<Entry> entries, uint32_t count = ~0u,
              bool good_magic = true) {
  Buf p(0x100000, 0xFF);
  uint8_t* b = &p[kBlockAt];
  std::memset(b, 0, 1152);
  std::memcpy(b, proto::kRomExtraMagic.data(), 16);
  if (!good_magic) b[5] ^= 0x40;
  // The fields are set in a copy of the block, at offsets from the block's own start; the copy
  // goes back into the partition at the end.
  Buf blk(b, b + 1152);
  put(blk, 16, 4, 0x8181);
  put(blk, 20, 4, 8);
  put(blk, 24, 4, 3);
  put(blk, 28, 4, tv);
  put(blk, 36, 4, lang);
  put(blk, 40, 4, 0x3);  // languages 0 and 1
  put(blk, 104, 4, 0x20000);
  // ~0u stands for the true number of entries; another value is written as it is, so the block can
  // claim more entries than it holds.
  put(blk, 108, 4, count == ~0u ? uint32_t(entries.size()) : count);
  uint32_t at = 0x1000;
  // The directory has room for 20 entries: 112 + 20 * 52 = 1152, the end of the block.
  for (size_t i = 0; i < entries.size() && i < 20; ++i) {
    Entry& e = entries[i];
    if (e.packed.empty()) {
      // compressBound gives the largest size the packed data can need; compress then sets n to the
      // real length, and the second resize cuts the buffer to it.
      uLongf n = compressBound(uLong(e.data.size()));
      e.packed.resize(n);
      compress(e.packed.data(), &n, e.data.data(), uLong(e.data.size()));
      e.packed.resize(n);
    }
    std::memcpy(&p[at], e.packed.data(), e.packed.size());
    // An entry is 52 bytes: the name (40), the unpacked size, the packed size and the data's
    // offset in the partition. Entry 1 starts at 112 + 52 = 164.
    const size_t ent = 112 + 52 * i;
    // A shorter name is ended by the zeros the block was cleared with; one of 40 characters runs
    // right up to the size field.
    std::memcpy(&blk[ent], e.name.data(), std::min<size_t>(e.name.size(), 40));
    put(blk, ent + 40, 4, e.unpacked_size >= 0 ? uint32_t(e.unpacked_size) : uint32_t(e.data.size()));
    put(blk, ent + 44, 4, uint32_t(e.packed.size()));
    put(blk, ent + 48, 4, at);
    at += uint32_t(e.packed.size() + 16);
  }
  std::memcpy(b, blk.data(), 1152);
  return p;
}

// A stand-alone logo body: width and height in the first 8 bytes, then `extra` filler bytes.
Buf logo(uint32_t w, uint32_t h, size_t extra) {
  Buf d(8 + extra, 0x42);
  put(d, 0, 4, w);
  put(d, 4, 4, h);
  return d;
}

class RomExtra : public kiv::test::ConfigTest {};

TEST_F(RomExtra, ReadsTheBlockAndUnpacksTheFilesOfTheTable) {
  const Buf p_logo = logo(200, 150, 4000), vga = logo(800, 600, 100);
  write_target("/dev/mtd2", partition(1, 7, {{"logo_split_P", p_logo}, {"logo_vga_800", vga}}));
  // A line of the table is a pattern, a space or a tab, and a target path. The pattern need only
  // be part of an entry's name: "vga" finds "logo_vga_800".
  write_target("/bin/config/file_table",
               Buf{'s', 'p', 'l', 'i', 't', '_', 'P', ' ', '/', 't', 'm', 'p', '/', 'a', '\n',
                   'n', 'o', 'n', 'e', ' ', '/', 't', 'm', 'p', '/', 'b', '\n',
                   'v', 'g', 'a', '\t', '/', 't', 'm', 'p', '/', 'c', '\n'});
  ConsoleCapture cap;
  ASSERT_EQ(romextra_read(), 0);
  // hw is printed in hex, rom_len in decimal: 0x20000 gives 131072.
  EXPECT_TRUE(cap.contains("hw: 8181 ch: 8 fac: 3 tv: 1 upgrade_flag: 0 rom_len: 131072 logo cnt: 2 default lang: 7\n"));
  EXPECT_EQ(romextra_valid(), 1);
  EXPECT_EQ(romextra_get_tv(), 1u);
  EXPECT_EQ(romextra_get_tv_std(), 1u);
  EXPECT_EQ(romextra_get_lang(), 7u);
  EXPECT_EQ(romextra_entry_size("split"), p_logo.size());
  EXPECT_EQ(romextra_entry_size("logo"), p_logo.size());  // the first entry that matches
  // A size of 0 means that no entry matches.
  EXPECT_EQ(romextra_entry_size("logo_no_signal"), 0u);

  ASSERT_EQ(romextra_extract_files(), 0);
  EXPECT_TRUE(cap.contains("split_P /tmp/a\n"));
  // Width and height are printed in hex: 200 is c8, 150 is 96.
  EXPECT_TRUE(cap.contains("logo w = c8, h = 96\n"));
  EXPECT_EQ(read_target("/tmp/a"), p_logo);
  EXPECT_FALSE(std::filesystem::exists(root_path("/tmp/b")));  // no such entry: skipped
  EXPECT_EQ(read_target("/tmp/c"), vga);
}

TEST_F(RomExtra, VideoSystemOutsideZeroAndOneCountsAsZero) {
  for (uint32_t tv : {0u, 1u, 2u, 5u}) {
    write_target("/dev/mtd2", partition(tv, 1, {}));
    ASSERT_EQ(romextra_read(), 0);
    EXPECT_EQ(romextra_get_tv(), tv);
    // romextra_get_tv hands out the stored value, so 5 stays 5; the _std getter turns it into 0.
    EXPECT_EQ(romextra_get_tv_std(), tv <= 1 ? tv : 0u);
  }
}

TEST_F(RomExtra, ABadMagicGivesAZeroCopy) {
  write_target("/dev/mtd2", partition(1, 7, {{"logo_split_P", logo(2, 2, 8)}}, ~0u, false));
  write_target("/bin/config/file_table", Buf{'s', 'p', 'l', 'i', 't', ' ', '/', 't', 'm', 'p', '/', 'a', '\n'});
  ConsoleCapture cap;
  // The return code is 0 even for a bad block, so a caller has to ask romextra_valid whether there
  // is anything to use.
  EXPECT_EQ(romextra_read(), 0);
  EXPECT_TRUE(cap.contains("error magic"));
  EXPECT_EQ(romextra_valid(), 0);
  EXPECT_EQ(romextra_get_tv(), 0u);
  EXPECT_EQ(romextra_get_lang(), 0u);
  EXPECT_EQ(romextra_entry_size("split"), 0u);
  EXPECT_EQ(romextra_extract_files(), 0);
  EXPECT_TRUE(cap.contains("split /tmp/a"));  // the table is still worked through
  EXPECT_FALSE(std::filesystem::exists(root_path("/tmp/a")));

  // A short partition and a missing one.
  write_target("/dev/mtd2", Buf(0x1000, 0));
  // The file ends long before 0xFFB80, so there is no block to read. That still returns 0; the
  // missing device below gives -1.
  EXPECT_EQ(romextra_read(), 0);
  EXPECT_TRUE(cap.contains("read rom_extra"));
  EXPECT_EQ(romextra_valid(), 0);
  std::filesystem::remove(root_path("/dev/mtd2"));
  EXPECT_EQ(romextra_read(), -1);
  EXPECT_TRUE(cap.contains("open mtd2"));
}

TEST_F(RomExtra, MalformedEntriesAreNoEntries) {
  const Buf good = logo(4, 4, 64);
  // 78 9c is a valid zlib header, but the low bits of the next byte, 0xde, name the reserved block
  // type, so unpacking fails with a data error (-3) and not at the header.
  Buf broken = {0x78, 0x9c, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  std::vector<Entry> entries = {
      {std::string(40, 'n'), good},                   // name without terminator
      {"huge", good, {}, 0xFFFFFFF0},                   // unpacked size beyond any flash file
      {"broken", good, broken},                         // not a zlib stream
      {"overstated", good, {}, int64_t(good.size() + 10)},  // unpacks short of its size
      {"understated", good, {}, int64_t(good.size() - 10)}, // more data than its size
  };
  // Five malformed entries and 14 fillers (5 to 18) make 19, which puts "last" at index 19.
  for (int i = 5; i < 19; ++i) entries.push_back({"filler" + std::to_string(i), good});
  entries.push_back({"last", good});  // entry 19, the last that fits
  write_target("/dev/mtd2", partition(0, 1, entries, 1000));  // a count beyond the 20 that fit
  ConsoleCapture cap;
  ASSERT_EQ(romextra_read(), 0);
  // The pattern is part of the first entry's name, yet the missing terminator rules the entry out.
  EXPECT_EQ(romextra_entry_size("nnnn"), 0u);
  EXPECT_EQ(romextra_entry_size("huge"), 0u);
  EXPECT_EQ(romextra_entry_size("last"), good.size());

  struct Case {
    const char* pattern;
    int rc;
    // The good logo is 72 bytes. Overstated as 82, its stream ends 10 bytes early; understated as
    // 62, the output is full before the stream ends, which is zlib's buffer error (-5).
    const char* line;
  } cases[] = {{"broken", -1, "uncompress fail: -3"},
               {"overstated", -1, "uncompress short"},
               {"understated", -1, "uncompress fail: -5"},
               {"last", 0, "logo w = 4, h = 4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const uint32_t size = romextra_entry_size(c.pattern);
    // The size comes from the directory without unpacking, so these entries report one although
    // their data cannot be loaded.
    ASSERT_GT(size, 0u);
    // The logo contains no 0xAB, so equality after a load shows that the whole buffer was written.
    Buf out(size, 0xAB);
    EXPECT_EQ(romextra_load_entry(c.pattern, out), c.rc);
    EXPECT_TRUE(cap.contains(c.line));
    if (c.rc == 0) {
      EXPECT_EQ(out, good);
    }
  }

  // Packed data that runs past the end of the partition.
  Buf tail = partition(0, 1, {{"tail", good}});
  // Offset 48 of entry 0 is where its data starts. Moved to 4 bytes before the partition's end, it
  // leaves 4 bytes to read, and the load returns that positive count: success is 0, not merely
  // "not negative".
  put(tail, kBlockAt + 112 + 48, 4, 0x100000 - 4);
  write_target("/dev/mtd2", tail);
  ASSERT_EQ(romextra_read(), 0);
  Buf out(good.size());
  EXPECT_EQ(romextra_load_entry("tail", out), 4);  // the count that could be read
  EXPECT_TRUE(cap.contains("read logo data"));
}

TEST_F(RomExtra, FileTablePathsStayInTheRoot) {
  write_target("/dev/mtd2", partition(0, 1, {{"logo_a", logo(1, 1, 4)}}));
  const std::string table = "logo_a /../escape\nlogo_a /tmp/ok\n";
  write_target("/bin/config/file_table", Buf(table.begin(), table.end()));
  ConsoleCapture cap;
  ASSERT_EQ(romextra_read(), 0);
  // A refused path skips its own line: the next line is still extracted and the result stays 0, as
  // it does below when the table is missing.
  ASSERT_EQ(romextra_extract_files(), 0);
  EXPECT_TRUE(cap.contains("error file table path /../escape"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_dir()).parent_path() / "escape"));
  EXPECT_TRUE(std::filesystem::exists(root_path("/tmp/ok")));
  std::filesystem::remove(root_path("/bin/config/file_table"));
  EXPECT_EQ(romextra_extract_files(), 0);
  EXPECT_TRUE(cap.contains("error file table"));
}

TEST_F(RomExtra, MergeKeepsOrTakesWhatTheFlagsSay) {
  write_target("/dev/mtd2", partition(1, 7, {}));
  ASSERT_EQ(romextra_read(), 0);
  // A set bit takes the image's value, a clear one keeps that of the copy read from flash: bit 0
  // for the video system, bit 1 for the default language, bit 2 for the language set. With 4, the
  // result has 1 and 7 from flash and 0x10 from the image.
  for (uint32_t flags : {0u, 7u, 4u}) {
    SCOPED_TRACE(flags);
    Buf image = partition(0, 2, {{"logo_new", logo(3, 3, 3)}});
    put(image, kBlockAt + 32, 4, flags);
    put(image, kBlockAt + 40, 4, 0x10);  // the image's language set
    uint8_t out[1152];
    ASSERT_EQ(romextra_merge(image, 0, out), 0);
    Buf o(out, out + 1152);
    EXPECT_EQ(le(o, 28, 4), (flags & 1) ? 0u : 1u);
    EXPECT_EQ(le(o, 36, 4), (flags & 2) ? 2u : 7u);
    EXPECT_EQ(le(o, 40, 4), (flags & 4) ? 0x10u : 0x3u);
    EXPECT_EQ(le(o, 108, 4), 1u);  // the directory comes from the image
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 112)), "logo_new");
  }
  ConsoleCapture cap;
  uint8_t out[1152];
  Buf bad = partition(0, 2, {}, ~0u, false);
  EXPECT_EQ(romextra_merge(bad, 0, out), -1);
  EXPECT_TRUE(cap.contains("error new magic"));
  EXPECT_EQ(Buf(out, out + 1152), Buf(bad.begin() + kBlockAt, bad.end()));  // left as in the image
  EXPECT_EQ(romextra_merge(Buf(0x1000, 0), 0, out), -1);
  // With the copy cleared there is nothing to keep values from, so even a good image fails.
  romextra_clear();
  EXPECT_EQ(romextra_merge(partition(0, 2, {}), 0, out), -1);
  EXPECT_TRUE(cap.contains("error magic9999999999"));
}

TEST_F(RomExtra, SetTvWritesThroughTheBlockDevice) {
  board::flash_first_start();
  ASSERT_EQ(romextra_read(), 0);
  ASSERT_EQ(romextra_get_tv(), 5u);
  EXPECT_EQ(romextra_set_tv(1), 0);
  EXPECT_EQ(romextra_get_tv(), 1u);
  EXPECT_EQ(le(read_target("/dev/mtd2"), kBlockAt + 28, 4), 1u);
  // A block without its magic is never written back.
  Buf p = read_target("/dev/mtd2");
  p[kBlockAt] ^= 1;
  write_target("/dev/mtd2", p);
  ConsoleCapture cap;
  // No romextra_read comes in between, so the magic has to be checked in flash and not in the
  // earlier copy. The result is 0 although nothing is written.
  EXPECT_EQ(romextra_set_tv(0), 0);
  EXPECT_TRUE(cap.contains("error magic"));
  EXPECT_EQ(read_target("/dev/mtd2"), p);
  std::filesystem::remove(root_path("/dev/mtdblock2"));
  EXPECT_EQ(romextra_set_tv(0), -1);
}

TEST_F(RomExtra, FirstStartFlashHoldsAValidBlockTheLogosAndTheBootScript) {
  ASSERT_EQ(board::flash_first_start(), 0);
  ASSERT_EQ(romextra_read(), 0);
  EXPECT_EQ(romextra_valid(), 1);
  EXPECT_EQ(romextra_get_lang(), 1u);
  const auto files = board::flash_factory_files();
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // A lookup takes the first entry whose name contains the pattern, so a factory name must not
    // be part of an earlier entry's name.
    ASSERT_EQ(romextra_entry_size(f.name.c_str()), f.data.size());
    Buf out(f.data.size());
    ASSERT_EQ(romextra_load_entry(f.name.c_str(), out), 0);
    EXPECT_EQ(out, f.data);
    EXPECT_EQ(le(out, 8, 4), 1u);   // planes
    EXPECT_EQ(le(out, 12, 4), 8u);  // bits per pixel
    // The header ends at 44, after the count at offset 40; that count and one byte per pixel (one
    // plane of 8 bits) make up the rest.
    EXPECT_EQ(out.size(), 44 + le(out, 40, 4) + le(out, 0, 4) * le(out, 4, 4));
  }
  proto::rom_extra_t b = romextra_block();
  for (uint32_t code = 0; code <= 20; ++code) EXPECT_TRUE(b.lang_enabled(code));
  Buf script = read_target("/mnt/mtd/boot.sh");
  std::string s(script.begin(), script.end());
  // The script's words are found by substring search: "cv" before "vga" before "auto".
  EXPECT_EQ(s.find("cv"), std::string::npos);
  EXPECT_EQ(s.find("vga"), std::string::npos);
  EXPECT_NE(s.find("auto"), std::string::npos);
  EXPECT_NE(s.find("PAL"), std::string::npos);
  ASSERT_EQ(romextra_extract_files(), 0);
  EXPECT_EQ(read_target("/tmp/boot_logo"), files[0].data);

  // What exists is left alone.
  write_target("/mnt/mtd/boot.sh", Buf{'v', 'g', 'a'});
  Buf p = read_target("/dev/mtd2");
  // The first start wrote 5 here. A second one that rebuilt the block would bring the 5 back, and
  // the comparison below would fail.
  p[kBlockAt + 28] = 0;
  write_target("/dev/mtd2", p);
  ASSERT_EQ(board::flash_first_start(), 0);
  EXPECT_EQ(read_target("/mnt/mtd/boot.sh"), (Buf{'v', 'g', 'a'}));
  EXPECT_EQ(read_target("/dev/mtd2"), p);
}

}  // namespace
