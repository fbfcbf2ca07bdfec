// Update images: the trailer, quick and full checks and the flash write.
// The images are laid out here byte by byte from the trailer's layout (not
// with the programs' encoder), so an offset fault cannot hide behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs_sync.h"
#include "board/devices.h"
#include "board/flash.h"
#include "core/tests/config_fixture.h"
#include "main/fw_update.h"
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

constexpr size_t kTrailer = 124;
constexpr size_t kStride = 0x1E000;
// The block starts 1152 (0x480) bytes before the 1 MB mark, so it ends exactly where a type-2
// sub-image ends.
constexpr size_t kBlockAt = 0xFFB80;
constexpr const char* kImage = "/tmp/mbootpImage";

// The first n bytes of a file below the root, and its size.
Buf read_prefix(const char* target, size_t n, size_t* size) {
  // A failed open returns an empty buffer and leaves *size unset, so the caller initialises it. A
  // file shorter than n gives a shorter buffer, which then fails the comparison with the expected
  // bytes.
  Buf b(n);
  FILE* f = std::fopen(root_path(target).c_str(), "rb");
  if (f == nullptr) return {};
  b.resize(std::fread(b.data(), 1, n, f));
  std::fseek(f, 0, SEEK_END);
  *size = size_t(std::ftell(f));
  std::fclose(f);
  return b;
}

// Seeded, so each run works on the same bytes and a failure can be repeated.
Buf random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Buf b(n);
  for (auto& x : b) x = uint8_t(gen());
  return b;
}

struct Sub {
  uint32_t type;
  Buf data;
};

// The defaults give an image whose fields agree with each other; a case overrides just what it
// wants wrong. An empty magic or a negative count lets build derive the value.
struct ImageSpec {
  std::vector<Sub> subs;
  uint16_t version = 1601;
  std::string magic;  // default: the version's
  uint32_t model = 0x1E010005;
  int count = -1;  // default: the number of sub-images
  uint32_t selector = 2;
};

// Combines little-endian words and leaves out a tail shorter than four bytes. The sub-images used
// here are multiples of four long, so the sum covers them whole.
uint32_t xor_words(const Buf& b, size_t off, size_t len) {
  const uint8_t* p = b.data() + off;
  uint32_t s = 0;
  for (size_t i = 0; i + 4 <= len; i += 4)
    s ^= uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
  return s;
}

// Lays the sub-images end to end, then fills a zeroed trailer behind them. Both checksums cover
// sub-image data and not the trailer, so a test can patch a trailer field afterwards without
// making either one stale.
Buf build(const ImageSpec& spec) {
  Buf file;
  for (const Sub& s : spec.subs) file.insert(file.end(), s.data.begin(), s.data.end());
  const size_t at = file.size();
  file.resize(at + kTrailer, 0);
  const std::string magic = spec.magic.empty() ? (spec.version > 316 ? "mirkmirk" : "MirkMirk") : spec.magic;
  std::memcpy(&file[at], magic.data(), 8);
  put(file, at + 32, 4, spec.count < 0 ? uint32_t(spec.subs.size()) : uint32_t(spec.count));
  put(file, at + 36, 4, spec.model);
  // The version is split over two separate bytes: 1601 is 0x641, so 6 goes to offset 40 and 0x41
  // to offset 42.
  file[at + 40] = uint8_t(spec.version >> 8);
  file[at + 42] = uint8_t(spec.version);
  uint32_t off = 0, full = 0;
  // Each table entry takes 12 bytes: type, offset, size. Five fit between offset 48 and the
  // selector at 108; a sixth would overwrite the selector.
  for (size_t i = 0; i < spec.subs.size(); ++i) {
    const Sub& s = spec.subs[i];
    put(file, at + 48 + 12 * i, 4, s.type);
    put(file, at + 52 + 12 * i, 4, off);
    put(file, at + 56 + 12 * i, 4, uint32_t(s.data.size()));
    // Type 256 stays out of the full checksum, but its size still advances the offset of the next
    // entry.
    if (s.type != 256) full ^= xor_words(file, off, s.data.size());
    off += uint32_t(s.data.size());
  }
  put(file, at + 108, 4, spec.selector);
  put(file, at + 112, 4, full);
  // One word is sampled per whole stride of sub-image data. The standard image has 0x480000 bytes,
  // which gives 38 samples, at 0 to 37 x 0x1E000; the part stride at the end is not sampled.
  uint32_t quick = 0;
  for (size_t k = 0; k < (file.size() - kTrailer) / kStride; ++k) quick ^= le(file, k * kStride, 4);
  put(file, at + 44, 4, quick);
  return file;
}

// A type-2 sub-image of 1 MB whose flash data block carries these values.
Buf mtd2_part(uint32_t flags, uint32_t tv, uint32_t lang, uint32_t langs, uint32_t hw, uint32_t seed) {
  Buf p = random_bytes(0x100000, seed);
  std::memset(&p[kBlockAt], 0, 1152);
  std::memcpy(&p[kBlockAt], proto::kRomExtraMagic.data(), 16);
  // Works on a copy that begins at the block, so the offsets passed to put are those within the
  // block.
  Buf blk(p.begin() + kBlockAt, p.end());
  put(blk, 16, 4, hw);
  put(blk, 28, 4, tv);
  put(blk, 32, 4, flags);
  put(blk, 36, 4, lang);
  put(blk, 40, 4, langs);
  std::memcpy(&p[kBlockAt], blk.data(), blk.size());
  return p;
}

ImageSpec standard_image() {
  // The 4.5 MB of random data is made once; callers get a copy, so a case can change its own
  // freely.
  static const ImageSpec s = [] {
    ImageSpec i;
    i.subs = {{1, random_bytes(3 * 0x100000 + 0x80000, 11)}, {2, mtd2_part(0, 1, 7, 0x3, 0x99, 12)}};
    return i;
  }();
  return s;
}

// Makes the image file exactly `size` bytes long (sparse), its trailer kept at the end.
void stretch_image(size_t size) {
  const std::string host = root_path(kImage);
  Buf f = read_target(kImage);
  // Growing the file leaves the old trailer where it was, followed by zeros, so the trailer has to
  // be written again at the new end.
  ASSERT_EQ(::truncate(host.c_str(), off_t(size)), 0);
  FILE* out = std::fopen(host.c_str(), "r+b");
  ASSERT_NE(out, nullptr);
  std::fseek(out, long(size - kTrailer), SEEK_SET);
  std::fwrite(&f[f.size() - kTrailer], 1, kTrailer, out);
  std::fclose(out);
}

class FwUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    clk::configure(clk::now(), 1000.0);  // the write's pauses pass quickly
    img_update_clear();
    romextra_clear();
  }
  // The update state, faults, devices and clock speed outlive a test object, so they are put back
  // here for the next test.
  void TearDown() override {
    img_update_clear();
    board::fault_clear();
    board::clear_devices();
    romextra_clear();
    clk::configure(clk::now(), 1.0);
  }
  // The board's flash and this recorder's flash data block.
  void with_board_flash() {
    // The flash contents must exist before the data block is read; the write test then uses that
    // block as the values to keep.
    ASSERT_EQ(board::flash_first_start(), 0);
    board::flash_add_devices();
    ASSERT_EQ(romextra_read(), 0);
    ASSERT_EQ(romextra_valid(), 1);
  }
  TempRoot root_;
};

}  // namespace

TEST_F(FwUpdateTest, TrailerAndQuickChecksTable) {
  // The hooks act at different stages: spec before build, so the checksums match the change; bytes
  // after it, so they may not; after_write on the stored file.
  struct Case {
    const char* what;
    std::function<void(ImageSpec&)> spec;
    std::function<void(Buf&)> bytes;
    int trailer, quick;
    std::function<void()> after_write = {};
  };
  // Trailer faults mostly leave the quick result at 0, as no trailer byte is sampled. Stretching
  // the file fails both: by build's rule the samples grow from 38 to 255, and sample 38 at
  // 0x474000 hits old data that was not counted.
  const Case cases[] = {
      {"a valid image", {}, {}, 0, 0},
      {"the old magic on version 1601", [](ImageSpec& s) { s.magic = "MirkMirk"; }, {}, 9, 0},
      {"the old magic on version 300", [](ImageSpec& s) { s.version = 300; }, {}, 0, 0},
      {"the new magic on version 300", [](ImageSpec& s) { s.version = 300, s.magic = "mirkmirk"; }, {}, 9, 0},
      {"a second entry of type 8", [](ImageSpec& s) { s.subs[1].type = 8; }, {}, 9, 0},
      {"six sub-images claimed", [](ImageSpec& s) { s.count = 6; }, {}, 9, 0},
      {"an entry that ends beyond the file", {},
       [](Buf& f) { put(f, f.size() - kTrailer + 56, 4, 0x1000000); }, 9, 0},
      {"a sampled word damaged", {}, [](Buf& f) { f[2 * kStride + 1] ^= 0x10; }, 0, 3},
      {"exactly 0x1E00000 bytes", {}, {}, 9, 3, [] { stretch_image(0x1E00000); }},
      {"shorter than a trailer", {}, [](Buf& f) { f.resize(100); }, 9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageSpec s = standard_image();
    if (c.spec) c.spec(s);
    Buf f = build(s);
    if (c.bytes) c.bytes(f);
    write_target(kImage, f);
    if (c.after_write) c.after_write();
    img_update_clear();
    ASSERT_EQ(img_quick_check(kImage), c.quick);  // records the path
    EXPECT_EQ(img_check_trailer(nullptr), c.trailer);
    EXPECT_EQ(img_ready(), c.trailer == 0 && c.quick == 0 ? 1 : 0);
    if (c.trailer == 0 && c.quick == 0) {
      EXPECT_EQ(img_full_check(), 0);
    }
  }
}

TEST_F(FwUpdateTest, FullCheckCatchesDamageTheQuickCheckMisses) {
  ImageSpec s = standard_image();
  s.subs.push_back({256, random_bytes(4096, 13)});
  const Buf good = build(s);
  struct Case {
    const char* what;
    size_t offset;
    uint32_t selector;
    int full;
  };
  // Sampled words start at multiples of 0x1E000, so byte 5 lies just past sample 0 (bytes 0 to 3)
  // and the quick check still passes. Damage to type 256, or with selector 1, is expected to go
  // unreported.
  const Case cases[] = {
      {"a word of sub-image 0 between the samples", 5, 2, 4},
      {"a word of the type-2 sub-image", 3 * 0x100000 + 0x80000 + 77, 2, 4},
      {"a word of the type-256 sub-image", good.size() - kTrailer - 100, 2, 0},
      {"damage with the selector below 2", 5, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buf f = good;
    put(f, f.size() - kTrailer + 108, 4, c.selector);
    f[c.offset] ^= 0x5a;
    write_target(kImage, f);
    img_update_clear();
    ASSERT_EQ(img_quick_check(kImage), 0);
    ASSERT_EQ(img_check_trailer(nullptr), 0);
    EXPECT_EQ(img_full_check(), c.full);
  }
}

TEST_F(FwUpdateTest, WritesTheFlashWithProgressAndTheMergedBlock) {
  with_board_flash();
  // Copied before the loop, because each pass rewrites the block in flash.
  const proto::rom_extra_t mine = romextra_block();
  // Upgrade flags 0 keep this recorder's video system and languages; 7 take
  // the image's.
  for (uint32_t flags : {0u, 7u}) {
    SCOPED_TRACE(flags);
    ImageSpec s = standard_image();
    // The seed changes with the flags (12, then 19), so data left in flash by the first pass
    // cannot satisfy the comparisons of the second.
    s.subs[1].data = mtd2_part(flags, 1, 7, 0x3, 0x99, 12 + flags);
    const Buf f = build(s);
    write_target(kImage, f);
    img_update_clear();
    ASSERT_EQ(img_quick_check(kImage), 0);
    ASSERT_EQ(img_check_trailer(nullptr), 0);
    ASSERT_EQ(img_full_check(), 0);
    std::vector<int> steps;
    ASSERT_EQ(img_write_flash([&](int p, uint32_t, uint32_t) { steps.push_back(p); }, 0x10002, 9), 0);
    EXPECT_EQ(steps, (std::vector<int>{10, 50, 60, 70, 80, 90}));

    size_t size = 0;
    // The partition is larger than the sub-image, so just its first bytes are compared, while its
    // total size must stay the same.
    const Buf mtd0 = read_prefix("/dev/mtdblock0", s.subs[0].data.size(), &size);
    EXPECT_EQ(size, board::kMtdBlock0Size);
    EXPECT_EQ(mtd0, s.subs[0].data);
    const Buf mtd2 = read_target("/dev/mtd2");
    ASSERT_EQ(mtd2.size(), 0x100000u);
    // Compared up to the data block only, since the block is merged and may differ from the image.
    EXPECT_TRUE(std::equal(s.subs[1].data.begin(), s.subs[1].data.begin() + kBlockAt, mtd2.begin()));
    EXPECT_EQ(le(mtd2, kBlockAt + 16, 4), 0x99u);  // the image's hardware code
    EXPECT_EQ(le(mtd2, kBlockAt + 28, 4), flags ? 1u : mine.tv);
    EXPECT_EQ(le(mtd2, kBlockAt + 36, 4), flags ? 7u : mine.defaultLang);
    EXPECT_EQ(le(mtd2, kBlockAt + 40, 4), flags ? 0x3u : mine.langSet[0]);
  }
}

TEST_F(FwUpdateTest, FlashWriteFailures) {
  with_board_flash();
  struct Case {
    const char* what;
    std::vector<Sub> subs;
    bool open_fault;
    bool sync_fault;
    int result;
  };
  const Case cases[] = {
      {"the partition cannot be opened", {{1, random_bytes(0x100000, 3)}}, true, false, 7},
      {"a sub-image larger than its partition", {{2, random_bytes(0x180000, 4)}}, false, false, 8},
      // A flash that does not keep what it is given: the update fails, it
      // does not end as written.
      {"a piece the flash does not keep", {{1, random_bytes(0x100000, 5)}}, false, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageSpec s;
    s.subs = c.subs;
    write_target(kImage, build(s));
    img_update_clear();
    ASSERT_EQ(img_quick_check(kImage), 0);
    ASSERT_EQ(img_check_trailer(nullptr), 0);
    ASSERT_EQ(img_full_check(), 0);
    // Faults are set after the three checks have passed, so the result comes from the flash write
    // and not from a rejected image.
    if (c.open_fault) board::fault_inject("/dev/mtdblock0", board::Op::Open, EIO);
    if (c.sync_fault) fs_sync_set_fault([](int) { return EIO; });
    EXPECT_EQ(img_write_flash([](int, uint32_t, uint32_t) {}, 0, 0), c.result);
    // TearDown does not reset this hook. The check above is an EXPECT, so a mismatch still reaches
    // this line.
    fs_sync_set_fault(nullptr);
  }
}
