/*
 * Keeps one decoded copy of the flash block in memory and answers the language and logo questions
 * from it. romextra_read has to run first, because the getters look at that copy and it starts out
 * zeroed. The packed logo bytes are not part of the copy: romextra_load_logo looks the entry up,
 * opens the partition again and unpacks the bytes straight into the caller's buffer.
 */
#include "menu/core/link/romextra.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/console.h"
#include "base/file_io.h"
#include "board/devices.h"
#include "protocol/bytes.h"

namespace kiv::menu {

using namespace kiv::proto;

namespace {

struct Rom {
  rom_extra_t block;  // all zero unless valid
  int valid = 0;
  uint64_t device_size = 0;  // of "/dev/mtd2" when the block was read
};

Rom& R() {
  static Rom r;
  return r;
}

const rom_extra_entry_t* find(const char* pattern) {
  const Rom& r = R();
  if (!r.valid || pattern == nullptr) return nullptr;
  const int i = rom_extra_find(r.block, pattern, r.device_size);
  return i < 0 ? nullptr : &r.block.entries[size_t(i)];
}

}  // namespace

int romextra_read() {
  Rom& r = R();
  // Cleared before anything can fail, so an unsuccessful reread leaves zeros and valid 0 instead
  // of the earlier block.
  r = Rom{};
  board::DevFd fd(board::dev_open(kMtdPath, O_RDONLY));
  if (fd.get() < 1) {
    con_perror("open mtd2");
    return -1;
  }
  struct stat st;
  r.device_size = ::fstat(fd.get(), &st) == 0 ? uint64_t(st.st_size) : 0;
  uint8_t raw[kRomExtraSize];
  if (pread_full(fd.get(), raw, sizeof raw, kRomExtraOffset) != ssize_t(sizeof raw)) {
    con_perror("read rom_extra");
    return -1;
  }
  const rom_extra_t b = rom_extra_decode(std::span<const uint8_t, kRomExtraSize>(raw));
  if (!b.magic_ok()) {
    con_printf("error magic\n");
    return -1;
  }
  r.block = b;
  r.valid = 1;
  return 0;
}

int romextra_valid() { return R().valid; }

uint32_t romextra_get_lang() { return R().block.defaultLang; }

int romextra_list_langs(int* codes, int max) {
  int n = 0;
  // A code is one bit of the block's language words, 32 to a word. With 0, 1, 5, 15 and 20
  // enabled, a max of 3 stops after code 5 and returns 3.
  for (uint32_t code = 0; code < kRomExtraLangWords * 32 && n < max; ++code) {
    if (!R().block.lang_enabled(code)) continue;
    con_printf("lang code = %d\n", int(code));
    if (codes != nullptr) codes[n] = int(code);
    ++n;
  }
  return n;
}

uint32_t romextra_logo_size(const char* pattern) {
  const rom_extra_entry_t* e = find(pattern);
  return e ? e->unpackedSize : 0;
}

int romextra_load_logo(const char* pattern, std::span<uint8_t> out) {
  const rom_extra_entry_t* e = find(pattern);
  if (e == nullptr || out.size() < e->unpackedSize) return -1;
  board::DevFd fd(board::dev_open(kMtdPath, O_RDONLY));
  if (fd.get() < 1) {
    con_perror("open mtd2");
    return -1;
  }
  std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[e->packedSize]);
  if (!packed) {
    con_perror("malloc buf");
    return -1;
  }
  const ssize_t got = pread_full(fd.get(), packed.get(), e->packedSize, off_t(e->offset));
  fd.reset();
  if (got != ssize_t(e->packedSize)) {
    con_perror("read logo data");
    // A caller has to compare the result with 0: a read that got 200 of 500 bytes returns 200,
    // which is a failure too.
    return got > 0 ? int(got) : -1;
  }
  std::memset(out.data(), 0, e->unpackedSize);
  // uncompress takes the room in out_len and leaves the bytes written there, so the value can be
  // compared with the entry's size below.
  uLongf out_len = e->unpackedSize;
  const int z = ::uncompress(out.data(), &out_len, packed.get(), e->packedSize);
  if (z != Z_OK) con_printf("uncompress fail: %d\n", z);
  const bool words = out.size() >= 8;
  con_printf("logo w = %d, h = %d\n", words ? int(get_le32(out.data())) : 0, words ? int(get_le32(out.data() + 4)) : 0);
  if (z != Z_OK) return -1;
  if (out_len != e->unpackedSize) {
    con_printf("uncompress short: %lu of %u bytes\n", static_cast<unsigned long>(out_len), e->unpackedSize);
    return -1;
  }
  return 0;
}

const rom_extra_t& romextra_block() { return R().block; }

}  // namespace kiv::menu
