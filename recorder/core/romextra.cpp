/*
 * Keeps a decoded copy of the block found at a fixed offset of an MTD partition and answers
 * questions about it from memory. romextra_read() has to run before the getters, the merge or the
 * entry functions find anything; until then, and after a failed read, the copy is all zero.
 * Entries describe zlib-packed data elsewhere in the partition, which is read from flash on
 * demand. One lock guards the copy, and it is held only to look at or replace it, not during
 * device access.
 */
#include "core/romextra.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/file_io.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "board/devices.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

constexpr const char* kMtd = "/dev/mtd2";
// Writes go through the block device, whose driver erases and rewrites flash behind an ordinary
// pwrite; the raw device used for reading does not do that.
constexpr const char* kMtdBlock = "/dev/mtdblock2";
constexpr const char* kFileTable = "/bin/config/file_table";
constexpr size_t kFileTableLines = 10;

struct Rom {
  std::mutex lock;
  rom_extra_t block;  // all zero unless valid
  bool read = false;  // romextra_read has run (since the last clear)
};

Rom& R() {
  static Rom r;
  return r;
}

// Carries on after partial writes and interrupts. A failure midway returns the bytes written so
// far, and one at the start returns -1, so callers compare the result with the full length.
ssize_t write_at(int fd, const void* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, static_cast<const uint8_t*>(buf) + done, n - done, offset + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return done > 0 ? ssize_t(done) : -1;
    done += size_t(r);
  }
  return ssize_t(done);
}

// The first usable entry whose name contains `pattern`.
bool find_entry(const char* pattern, rom_extra_entry_t* out) {
  if (pattern == nullptr) return false;
  // The entry is copied out under the lock, so the caller can do slow flash reads and unpacking
  // without holding it.
  std::lock_guard<std::mutex> lk(R().lock);
  const int i = rom_extra_find(R().block, pattern);
  if (i < 0) return false;
  *out = R().block.entries[size_t(i)];
  return true;
}

}  // namespace

namespace {
// A block that cannot be read (or is not one) reads as all zero.
void forget_block() {
  std::lock_guard<std::mutex> lk(R().lock);
  R().block = rom_extra_t{};
}
}  // namespace

void romextra_clear() {
  std::lock_guard<std::mutex> lk(R().lock);
  R().block = rom_extra_t{};
  R().read = false;
}

int romextra_read_once() {
  {
    std::lock_guard<std::mutex> lk(R().lock);
    // The flag says that a read was tried, not that it worked: after a failed one this still
    // returns 0. The lock is dropped before romextra_read(), which takes it itself.
    if (R().read) return 0;
  }
  return romextra_read();
}

// Returns -1 when the device cannot be opened. A short read or a wrong magic gives 0 with an
// all-zero block, so callers that need to know ask romextra_valid().
int romextra_read() {
  {
    std::lock_guard<std::mutex> lk(R().lock);
    R().read = true;
  }
  UniqueFd fd(board::dev_open(kMtd, O_RDONLY));
  if (!fd) {
    con_perror("open mtd2");
    forget_block();
    return -1;
  }
  uint8_t raw[kRomExtraSize];
  if (pread_full(fd.get(), raw, sizeof raw, kRomExtraOffset) != ssize_t(sizeof raw)) {
    con_perror("read rom_extra");
    forget_block();
    return 0;
  }
  rom_extra_t b = rom_extra_decode(std::span<const uint8_t, kRomExtraSize>(raw));
  if (!b.magic_ok()) {
    con_printf("error magic\n");
    forget_block();
    return 0;
  }
  con_printf("hw: %x ch: %x fac: %x tv: %x upgrade_flag: %x rom_len: %d logo cnt: %x default lang: %x\n", b.hw, b.ch,
             b.fac, b.tv, b.upgradeFlags, int(b.romLen), b.entryCount, b.defaultLang);
  if (b.entryCount > kRomExtraMaxEntries)
    con_printf("rom_extra: %u file entries, only %zu fit the block\n", b.entryCount, kRomExtraMaxEntries);
  std::lock_guard<std::mutex> lk(R().lock);
  R().block = b;
  return 0;
}

int romextra_valid() {
  std::lock_guard<std::mutex> lk(R().lock);
  return R().block.magic_ok() ? 1 : 0;
}

uint32_t romextra_get_tv() {
  std::lock_guard<std::mutex> lk(R().lock);
  return R().block.tv;
}

uint32_t romextra_get_tv_std() {
  const uint32_t tv = romextra_get_tv();
  // Only 0 and 1 pass through; a stored 2 comes back as 0.
  return tv <= 1 ? tv : 0;
}

uint32_t romextra_get_lang() {
  std::lock_guard<std::mutex> lk(R().lock);
  return R().block.defaultLang;
}

rom_extra_t romextra_block() {
  std::lock_guard<std::mutex> lk(R().lock);
  return R().block;
}

// Patches one field in the raw bytes instead of encoding a decoded block, so the rest of the block
// goes back exactly as it was read.
int romextra_set_tv(uint32_t value) {
  board::DevFd fd(board::dev_open(kMtdBlock, O_RDWR));
  if (!fd) {
    con_perror("open mtd2");
    return -1;
  }
  uint8_t raw[kRomExtraSize];
  if (pread_full(fd.get(), raw, sizeof raw, kRomExtraOffset) != ssize_t(sizeof raw)) {
    con_perror("read rom_extra");
  } else if (rom_extra_decode(std::span<const uint8_t, kRomExtraSize>(raw)).magic_ok() == false) {
    // The magic guards every write of a block: a block that is not one is
    // never written back.
    con_printf("error magic\n");
  } else {
    put_le32(raw + rom_off::tv, value);
    // The sync is part of the test, since a finished pwrite may still sit in a cache. The memory
    // copy follows only after both succeeded, so it does not run ahead of the flash.
    if (write_at(fd.get(), raw, sizeof raw, kRomExtraOffset) != ssize_t(sizeof raw) || fs_fsync(fd.get()) != 0) {
      con_perror("write rom_extra");
    } else {
      std::lock_guard<std::mutex> lk(R().lock);
      R().block = rom_extra_decode(std::span<const uint8_t, kRomExtraSize>(raw));
    }
  }
  // Closed before the pause, so the device is not held open for those two seconds.
  fd.reset();
  clk::sleep_ms(2000);
  return 0;
}

// Starts from the block in the new image and puts the running settings back wherever its upgrade
// flags do not claim the field. The running block must have been read before. On a magic error
// `out` already holds the image's bytes, so its contents count only when 0 is returned.
int romextra_merge(std::span<const uint8_t> partition_image, int flag, std::span<uint8_t, kRomExtraSize> out) {
  (void)flag;
  if (partition_image.size() < size_t(kRomExtraOffset) + kRomExtraSize) {
    con_printf("error image too short for rom_extra: %zu bytes\n", partition_image.size());
    return -1;
  }
  std::memcpy(out.data(), partition_image.data() + kRomExtraOffset, kRomExtraSize);
  const rom_extra_t cur = romextra_block();
  if (!cur.magic_ok()) {
    con_printf("error magic9999999999\n");
    return -1;
  }
  rom_extra_t next = rom_extra_decode(std::span<const uint8_t, kRomExtraSize>(out.data(), kRomExtraSize));
  if (!next.magic_ok()) {
    con_printf("error new magic\n");
    return -1;
  }
  con_printf("update_flag = %x, old_tv = %d, new_tv = %d\n", next.upgradeFlags, int(cur.tv), int(next.tv));
  // With a current value of 1, a new value of 0 and the flag clear, `out` ends up with 1; with the
  // flag set it keeps 0.
  if (!(next.upgradeFlags & kRomUpgradeTv)) put_le32(out.data() + rom_off::tv, cur.tv);
  if (!(next.upgradeFlags & kRomUpgradeLang)) put_le32(out.data() + rom_off::lang, cur.defaultLang);
  if (next.upgradeFlags & kRomUpgradeLangSet) return 0;
  // The words lie back to back, four bytes each, so word 2 goes to lang_set + 8.
  for (size_t w = 0; w < kRomExtraLangWords; ++w) put_le32(out.data() + rom_off::lang_set + 4 * w, cur.langSet[w]);
  return 0;
}

uint32_t romextra_entry_size(const char* pattern) {
  rom_extra_entry_t e;
  return find_entry(pattern, &e) ? e.unpackedSize : 0;
}

// Success is 0 alone: a flash read that stops early returns its positive byte count, so a test for
// negative values would miss it.
int romextra_load_entry(const char* pattern, std::span<uint8_t> buffer) {
  rom_extra_entry_t e;
  if (!find_entry(pattern, &e)) return -1;
  if (buffer.size() < e.unpackedSize) {
    con_printf("rom_extra: buffer of %zu bytes for %u\n", buffer.size(), e.unpackedSize);
    return -1;
  }
  UniqueFd fd(board::dev_open(kMtd, O_RDONLY));
  if (!fd) {
    con_perror("open mtd2");
    return -1;
  }
  // The size comes from flash, so a failed allocation is reported as an error instead of being
  // thrown.
  std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[e.packedSize]);
  if (!packed) {
    con_perror("malloc buf");
    return -1;
  }
  ssize_t got = pread_full(fd.get(), packed.get(), e.packedSize, off_t(e.offset));
  if (got != ssize_t(e.packedSize)) {
    con_perror("read logo data");
    return got > 0 ? int(got) : -1;
  }
  uLongf out_len = e.unpackedSize;
  int z = ::uncompress(buffer.data(), &out_len, packed.get(), e.packedSize);
  if (z != Z_OK) {
    con_printf("uncompress fail: %d\n", z);
    return -1;
  }
  // zlib also reports success when the data unpacks to less than the buffer holds, so the length
  // is compared with the entry's.
  if (out_len != e.unpackedSize) {
    con_printf("uncompress short: %lu of %u bytes\n", static_cast<unsigned long>(out_len), e.unpackedSize);
    return -1;
  }
  if (out_len >= 8) con_printf("logo w = %x, h = %x\n", get_le32(buffer.data()), get_le32(buffer.data() + 4));
  return 0;
}

// Works in two passes: the table is read and closed first, then each line kept is unpacked and
// written. A bad entry is skipped and the rest still go on; only a failed allocation ends the
// second pass early.
int romextra_extract_files() {
  FILE* f = std::fopen(root_path(kFileTable).c_str(), "r");
  if (f == nullptr) {
    con_printf("error file table\n");
    return 0;
  }
  struct Line {
    std::string pattern, path;
  };
  std::vector<Line> lines;
  char text[257];
  int seen = 0;
  while (std::fgets(text, sizeof text, f) != nullptr) {
    // The buffer takes 256 characters including the newline. A last line that merely lacks its
    // newline is still accepted, which is why the end of the file is tested too.
    if (std::strchr(text, '\n') == nullptr && !std::feof(f)) {
      // Longer than a line may be: skip the rest of it.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    char pattern[32];
    char path[256];
    if (std::sscanf(text, "%31s %255s", pattern, path) != 2) continue;
    // Counts lines that held both words, not lines of the file. With 12 such lines, numbers 11 and
    // 12 are reported and left out.
    ++seen;
    con_printf("%s %s\n", pattern, path);
    if (lines.size() < kFileTableLines)
      lines.push_back({pattern, path});
    else
      con_printf("file table: line %d ignored, at most %zu are used\n", seen, kFileTableLines);
  }
  std::fclose(f);

  for (const Line& l : lines) {
    const uint32_t size = romextra_entry_size(l.pattern.c_str());
    // Zero means no matching entry or one with nothing in it; either way no file is touched.
    if (size == 0) continue;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
    if (!buf) {
      con_perror("malloc for file gen");
      break;
    }
    if (romextra_load_entry(l.pattern.c_str(), std::span<uint8_t>(buf.get(), size)) != 0) continue;
    const std::string host = root_path_checked(l.path);
    if (host.empty()) {
      con_printf("error file table path %s\n", l.path.c_str());
      continue;
    }
    // Opening empties an existing file, so it comes after unpacking and the path check; if either
    // fails, the old contents stay.
    UniqueFd out(::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) {
      con_perror("error write");
      continue;
    }
    if (write_at(out.get(), buf.get(), size, 0) != ssize_t(size)) con_perror("error write");
  }
  return 0;
}

}  // namespace kiv::core
