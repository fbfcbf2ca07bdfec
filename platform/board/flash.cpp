#include "board/flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "board/screen.h"
#include "protocol/bytes.h"
#include "protocol/rom_extra.h"

namespace kiv::board {

using namespace kiv::proto;

namespace {

constexpr const char* kBootScript =
    "#!/bin/sh\n"
    "# Boot settings of this board, kept in step by the recorder.\n"
    "OUTPUT=auto\n"
    "STANDARD=PAL\n";

constexpr const char* kFileTable = "logo_split_P /tmp/boot_logo\n";

constexpr uint32_t kHwCode = 0x8181;
constexpr uint32_t kChannelCode = 8;
constexpr uint32_t kFactoryCode = 1;
// The output detection sets the block's video-system word to 5; a board
// leaves the factory with it so.
constexpr uint32_t kTvWord = 5;
constexpr uint32_t kLangEnglish = 1;
constexpr uint32_t kLanguages = 21;

// A logo's three colours {r, g, b} and the pixel values it stores them at.
struct LogoColour {
  uint8_t value;
  uint8_t rgb[3];
};
struct LogoColours {
  LogoColour field, frame, band;
};

// The split logos are drawn with their palette, each colour as the nearest
// the screen shows: a dark field, a grey frame and a red band.
constexpr LogoColours kSplitColours = {{1, {16, 32, 64}}, {2, {224, 224, 224}}, {3, {200, 40, 40}}};

// The no-signal logo is drawn without its palette: its pixel values are
// screen palette indices, those of the screen driver's fixed entries (given
// in YCbCr) 4 black, 6 grey and 10 red, and its palette holds their colours
// on the screen.
LogoColours nosignal_colours() {
  LogoColours c{{4, {}}, {6, {}}, {10, {}}};
  screen::ycbcr_to_rgb(16, 128, 128, c.field.rgb);
  screen::ycbcr_to_rgb(159, 120, 130, c.frame.rgb);
  screen::ycbcr_to_rgb(121, 66, 191, c.band.rgb);
  return c;
}

// An 8-bit palette image: the 44-byte header (width, height, planes, bits
// per pixel, pitch, bytes per pixel, compression, palette size, transparent
// colour, palette, offset of the bits after the header), the palette of
// {r, g, b, 0} entries (up to the highest value used; the others black),
// then the pixels: a frame, a field and a band.
std::vector<uint8_t> make_logo(uint32_t w, uint32_t h, const LogoColours& c) {
  const uint32_t palette = uint32_t(std::max({c.field.value, c.frame.value, c.band.value})) + 1;
  std::vector<uint8_t> out(44 + palette * 4 + size_t(w) * h, 0);
  const uint32_t head[11] = {w, h, 1, 8, w, 1, 0, palette, 0xFFFFFFFFu, 0, palette * 4};
  for (int i = 0; i < 11; ++i) put_le32(out.data() + 4 * i, head[i]);
  for (const LogoColour* e : {&c.field, &c.frame, &c.band}) std::memcpy(out.data() + 44 + 4 * e->value, e->rgb, 3);
  uint8_t* px = out.data() + 44 + palette * 4;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t v = c.field.value;
      if (x < 2 || y < 2 || x + 2 >= w || y + 2 >= h) v = c.frame.value;
      else if (y > h / 3 && y < h / 3 + h / 8) v = c.band.value;
      px[size_t(y) * w + x] = v;
    }
  }
  return out;
}

bool exists(const std::string& host) {
  struct stat st;
  return ::lstat(host.c_str(), &st) == 0;
}

int write_file(const char* target, const void* data, size_t n, mode_t mode) {
  const std::string host = root_path(target);
  if (make_dirs(host.substr(0, host.rfind('/'))) != 0) return -1;
  UniqueFd fd(::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd.get(), p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += size_t(w);
  }
  return ::fsync(fd.get());
}

// The partition with its packed files and the block.
int make_mtd2() {
  std::vector<uint8_t> part(kMtd2Size, 0xFF);  // erased flash reads 0xFF
  rom_extra_t b;
  b.magic = kRomExtraMagic;
  b.hw = kHwCode;
  b.ch = kChannelCode;
  b.fac = kFactoryCode;
  b.tv = kTvWord;
  b.upgradeFlags = 0;
  b.defaultLang = kLangEnglish;
  for (uint32_t code = 0; code < kLanguages; ++code) b.enable_lang(code);
  uint32_t at = kFlashFilesAt;
  const auto files = flash_factory_files();
  if (files.size() > kRomExtraMaxEntries) return -1;
  for (size_t i = 0; i < files.size(); ++i) {
    const FlashFile& f = files[i];
    uLongf packed_len = compressBound(uLong(f.data.size()));
    std::vector<uint8_t> packed(packed_len);
    if (compress2(packed.data(), &packed_len, f.data.data(), uLong(f.data.size()), Z_BEST_COMPRESSION) != Z_OK)
      return -1;
    if (at + packed_len > kRomExtraOffset) return -1;
    std::memcpy(part.data() + at, packed.data(), packed_len);
    rom_extra_entry_t& e = b.entries[i];
    std::strncpy(e.name.data(), f.name.c_str(), e.name.size() - 1);
    e.unpackedSize = uint32_t(f.data.size());
    e.packedSize = uint32_t(packed_len);
    e.offset = at;
    at = (at + uint32_t(packed_len) + 15) & ~15u;
  }
  b.entryCount = uint32_t(files.size());
  b.romLen = at;
  rom_extra_encode(b, std::span<uint8_t, kRomExtraSize>(part.data() + kRomExtraOffset, kRomExtraSize));
  return write_file("/dev/mtd2", part.data(), part.size(), 0644);
}

// A flash partition through the block driver: an ordinary file below the
// root whose writes end at the partition's size.
class FlashPartition : public Device {
 public:
  FlashPartition(std::string target, size_t size) : target_(std::move(target)), size_(size) {}
  int open(int flags) override { return ::open(root_path(target_).c_str(), flags | O_CLOEXEC); }
  ssize_t write(int fd, const void* buf, size_t n) override {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    if (size_t(at) >= size_) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, buf, std::min(n, size_ - size_t(at)));
  }

 private:
  std::string target_;
  size_t size_;
};

}  // namespace

void flash_add_devices() {
  add_device("/dev/mtdblock0", std::make_shared<FlashPartition>("/dev/mtdblock0", kMtdBlock0Size));
  add_device("/dev/mtdblock2", std::make_shared<FlashPartition>("/dev/mtdblock2", kMtdBlock2Size));
}

std::vector<FlashFile> flash_factory_files() {
  return {
      {"logo_split_P", make_logo(200, 150, kSplitColours)},
      {"logo_split_N", make_logo(200, 125, kSplitColours)},
      {"logo_vga_800", make_logo(264, 196, kSplitColours)},
      {"logo_vga_1024", make_logo(338, 252, kSplitColours)},
      {"logo_no_signal", make_logo(176, 40, nosignal_colours())},
  };
}

int flash_first_start() {
  int rc = 0;
  if (!exists(root_path("/dev/mtd2")) && make_mtd2() != 0) {
    con_printf("board: cannot create the flash partition /dev/mtd2\n");
    rc = -1;
  }
  if (!exists(root_path("/dev/mtdblock2")) &&
      ::symlink("mtd2", root_path("/dev/mtdblock2").c_str()) != 0) {
    con_perror("board: /dev/mtdblock2");
    rc = -1;
  }
  // The kernel and root file system's partition, of its full size.
  if (!exists(root_path("/dev/mtdblock0"))) {
    UniqueFd fd(::open(root_path("/dev/mtdblock0").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || ::ftruncate(fd.get(), off_t(kMtdBlock0Size)) != 0) {
      con_printf("board: cannot create the flash partition /dev/mtdblock0\n");
      rc = -1;
    }
  }
  if (!exists(root_path("/mnt/mtd/boot.sh")) &&
      write_file("/mnt/mtd/boot.sh", kBootScript, std::strlen(kBootScript), 0755) != 0) {
    con_printf("board: cannot create /mnt/mtd/boot.sh\n");
    rc = -1;
  }
  if (!exists(root_path("/bin/config/file_table")) &&
      write_file("/bin/config/file_table", kFileTable, std::strlen(kFileTable), 0644) != 0) {
    con_printf("board: cannot create /bin/config/file_table\n");
    rc = -1;
  }
  return rc;
}

}  // namespace kiv::board
