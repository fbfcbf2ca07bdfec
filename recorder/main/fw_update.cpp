/*
 * Checks a firmware image and writes its sub-images to the flash partitions, with all steps
 * sharing one mutex-guarded record. The path enters the record through the quick check or the USB
 * search; the trailer check then accepts either a trailer handed in or the one at the end of that
 * file. The full check maps the image and fills the table of sub-images that the flash write
 * walks, so it has to pass first. The lock is not recursive: the public functions take it
 * themselves, and none may be called while it is held.
 */
#include "main/fw_update.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/file_io.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "core/romextra.h"
#include "media/hd.h"
#include "protocol/bytes.h"
#include "protocol/rom_extra.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

constexpr const char* kImageName = "mbootpImage";
constexpr size_t kPathMax = 256;

// Points into the record's mapping and owns nothing, so it is valid only until unmap.
struct SubImage {
  uint32_t type = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;  // 0: not written
};

struct Record {
  std::mutex lock;
  std::string path;
  img_trailer_t trailer;
  bool trailer_ok = false;
  bool quick_ok = false;
  // After the full check.
  void* map = nullptr;
  size_t map_len = 0;
  uint32_t count = 0;
  std::array<SubImage, kImgMaxSubImages> subs{};
  std::array<uint8_t, kRomExtraSize> rom{};
  bool rom_ready = false;

  // The caller holds the lock. Mapping, count, sub-images and the prepared block are dropped
  // together because the pointers in subs would otherwise dangle. The path, the trailer and both
  // check flags stay, and calling it with nothing mapped is harmless.
  void unmap() {
    if (map != nullptr) ::munmap(map, map_len);
    map = nullptr;
    map_len = 0;
    count = 0;
    subs.fill(SubImage{});
    rom_ready = false;
  }
};

Record& R() {
  static Record r;
  return r;
}

// Writes through the device seam; the bytes written (short on an error).
size_t dev_write_all(int fd, const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = board::dev_write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that accepts zero bytes also ends the loop, which would otherwise spin forever; the
    // caller sees the short count.
    if (w <= 0) break;
    done += size_t(w);
  }
  return done;
}

// The checks every trailer passes before anything of it is used. `file_size`
// 0: the file is not known (a trailer handed in by the network upload).
bool trailer_valid(const img_trailer_t& t, uint64_t file_size) {
  const std::string_view want = img_magic_for(t.version());
  // The byte after the magic must be zero, so a longer string that merely starts with the expected
  // magic is refused.
  if (std::memcmp(t.magic.data(), want.data(), want.size()) != 0 || t.magic[want.size()] != 0) return false;
  if (t.count > kImgMaxSubImages) return false;
  for (uint32_t i = 0; i < t.count; ++i) {
    const img_sub_t& s = t.subs[i];
    if ((s.type & kImgTypeBits) == 0) return false;
    // The sum is taken in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and
    // appear to lie inside the file.
    if (file_size != 0 && uint64_t(s.offset) + s.length > file_size) return false;
  }
  return true;
}

// Opens a target path of an image (refusing one that leaves the root).
UniqueFd open_image(const std::string& path) {
  const std::string host = root_path_checked(path);
  if (host.empty()) return UniqueFd();
  return UniqueFd(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
}

bool file_size_of(int fd, uint64_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = uint64_t(st.st_size);
  return true;
}

}  // namespace

// A trailer handed in must point to kImgTrailerSize readable bytes. Its size stays 0, so the
// sub-image ranges go unchecked here and are tested later by img_full_check against the real file.
int img_check_trailer(const uint8_t* trailer) {
  Record& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  r.trailer_ok = false;
  img_trailer_t t;
  uint64_t size = 0;
  if (trailer != nullptr) {
    t = img_trailer_decode(std::span<const uint8_t, kImgTrailerSize>(trailer, kImgTrailerSize));
  } else {
    if (r.path.empty()) return IMGUP_ERR_TRAILER;
    UniqueFd fd = open_image(r.path);
    uint8_t raw[kImgTrailerSize];
    if (!fd || !file_size_of(fd.get(), size) || size >= kImgSizeLimit || size < kImgTrailerSize ||
        pread_full(fd.get(), raw, sizeof raw, off_t(size - kImgTrailerSize)) != ssize_t(sizeof raw))
      return IMGUP_ERR_TRAILER;
    t = img_trailer_decode(std::span<const uint8_t, kImgTrailerSize>(raw));
  }
  // Stored before validation, so a refused trailer can still be read through img_trailer;
  // trailer_ok tells whether it was accepted.
  r.trailer = t;
  if (!trailer_valid(t, size)) return IMGUP_ERR_TRAILER;
  r.trailer_ok = true;
  return IMGUP_OK;
}

int img_quick_check(const char* path) {
  Record& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  r.quick_ok = false;
  if (path == nullptr || std::strlen(path) >= kPathMax) return IMGUP_ERR_QUICK_CHECK;
  // A different path invalidates the mapping of the previous image. The new path stays recorded
  // even when the checks below fail.
  if (r.path != path) {
    r.path = path;
    r.unmap();
  }
  UniqueFd fd = open_image(r.path);
  uint64_t size = 0;
  if (!fd || !file_size_of(fd.get(), size) || size >= kImgSizeLimit || size < kImgTrailerSize)
    return IMGUP_ERR_QUICK_CHECK;
  uint8_t raw[kImgTrailerSize];
  if (pread_full(fd.get(), raw, sizeof raw, off_t(size - kImgTrailerSize)) != ssize_t(sizeof raw))
    return IMGUP_ERR_QUICK_CHECK;
  const img_trailer_t t = img_trailer_decode(std::span<const uint8_t, kImgTrailerSize>(raw));
  // A trailer accepted before stays accepted only when the file carries it.
  uint8_t kept[kImgTrailerSize];
  // The kept trailer is encoded again to compare it byte for byte with the file's. This can
  // withdraw an earlier acceptance but never grants one, so img_check_trailer is still needed
  // before img_ready returns 1.
  img_trailer_encode(r.trailer, std::span<uint8_t, kImgTrailerSize>(kept));
  if (std::memcmp(kept, raw, sizeof raw) != 0) r.trailer_ok = false;
  r.trailer = t;
  // Counts whole strides ahead of the trailer, one four-byte word being read at the start of each.
  // Data 2.5 strides long gives samples at 0 and at one stride; data shorter than a stride gives
  // none, and the quick sum must then be 0.
  const uint64_t samples = (size - kImgTrailerSize) / kImgQuickStride;
  uint32_t sum = 0;
  for (uint64_t k = 0; k < samples; ++k) {
    uint8_t w[4];
    if (pread_full(fd.get(), w, 4, off_t(k * kImgQuickStride)) != 4) return IMGUP_ERR_QUICK_CHECK;
    sum ^= get_le32(w);
  }
  if (sum != t.quickSum) return IMGUP_ERR_QUICK_CHECK;
  r.quick_ok = true;
  return IMGUP_OK;
}

// Starts by dropping any earlier mapping, and each failure leaves count at 0, so img_write_flash
// finds no sub-images from a failed check. The mapping stays valid after the descriptor closes on
// return.
int img_full_check() {
  Record& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  r.unmap();
  UniqueFd fd = open_image(r.path);
  uint64_t size = 0;
  if (!fd || !file_size_of(fd.get(), size)) return IMGUP_ERR_FULL_CHECK;
  con_printf("file len = %d\n", int(size));
  if (size >= kImgSizeLimit || size < kImgTrailerSize) return IMGUP_ERR_FULL_CHECK;
  void* map = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return IMGUP_ERR_FULL_CHECK;
  r.map = map;
  r.map_len = size_t(size);
  const auto* file = static_cast<const uint8_t*>(map);
  con_printf("file_data = %x\n", unsigned(reinterpret_cast<uintptr_t>(map)));
  // The trailer as the file holds it now, checked against the file.
  const img_trailer_t t =
      img_trailer_decode(std::span<const uint8_t, kImgTrailerSize>(file + size - kImgTrailerSize, kImgTrailerSize));
  if (!trailer_valid(t, size)) {
    r.unmap();
    return IMGUP_ERR_FULL_CHECK;
  }
  r.trailer = t;
  r.count = t.count;
  int mtd2 = -1;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < t.count; ++i) {
    const img_sub_t& s = t.subs[i];
    // The skipped entry keeps length 0, which makes img_write_flash pass over it, and its bytes do
    // not enter the sum.
    if (s.type == IMG_TYPE_UNCHECKED) continue;
    con_printf("sub%d, len = %d, offset = %d\n", int(i), int(s.length), int(s.offset));
    r.subs[i] = {s.type, file + s.offset, s.length};
    // The running sum is fed back in as the start value, so one result covers the checked
    // sub-images in trailer order.
    sum = img_xor_words(std::span<const uint8_t>(file + s.offset, s.length), sum);
    if (s.type == IMG_TYPE_MTD2 && mtd2 < 0) mtd2 = int(i);
  }
  // With a selector below 2 the sum is computed but not compared.
  if (t.selector >= 2 && sum != t.fullSum) {
    r.unmap();
    return IMGUP_ERR_FULL_CHECK;
  }
  if (mtd2 >= 0) {
    const SubImage& s = r.subs[size_t(mtd2)];
    const std::span<const uint8_t> part(s.data, s.length);
    romextra_merge(part, 0, std::span<uint8_t, kRomExtraSize>(r.rom));
    // A failed merge leaves the image's own block; a sub-image too short to
    // hold one has none to write.
    r.rom_ready = part.size() >= size_t(kRomExtraOffset) + kRomExtraSize;
  }
  return IMGUP_OK;
}

int img_find_on_usb(int wait, int seconds) {
  // Must run before the lock is taken below, as it locks the same mutex.
  img_update_clear();
  if (wait == 0) return IMG_FOUND;
  int mask = 0;
  for (int i = 0; i < seconds; ++i) {
    media::usb_hd_scan(&mask);
    if (mask != 0) break;
    clk::sleep_ms(1000);
    con_printf("zzzzz\n");
  }
  if (mask == 0) return IMG_NO_USB_DISK;
  for (int slot = 0; slot < media::kUsbMaxDisks; ++slot) {
    // Bit n of the mask stands for slot n: a mask of 5 visits slots 0 and 2.
    if (!(mask & (1u << slot))) continue;
    media::usb_hd_info_t e;
    if (media::usb_hd_info_get(slot, &e) != 0) continue;
    for (int p = 0; p < e.part_count; ++p) {
      const media::usb_part_t& part = e.part[p];
      if (!part.mounted || part.mount_dir[0] == '\0') continue;
      const std::string path = std::string(part.mount_dir) + "/" + kImageName;
      // Opening serves only to test that the file is there; the temporary descriptor closes at
      // once, and the content is left to the checks.
      if (!open_image(path)) continue;
      std::lock_guard<std::mutex> lk(R().lock);
      R().path = path;
      return IMG_FOUND;
    }
  }
  return IMG_NOT_ON_USB;
}

// Needs a passed img_full_check; without one count is 0 and the loop writes nothing, yet the
// result is still IMGUP_OK. The lock is held to the end, pauses included, so the progress callback
// must not call functions here that take it, such as img_path or img_ready: it would deadlock.
int img_write_flash(const ImgProgress& progress, uint32_t seq, uint32_t param) {
  Record& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  progress(10, seq, param);
  std::vector<uint8_t> patched;
  for (uint32_t i = 0; i < r.count; ++i) {
    const SubImage& s = r.subs[i];
    if (s.length == 0) continue;
    const char* target = s.type == IMG_TYPE_MTD0 ? "/dev/mtdblock0" : s.type == IMG_TYPE_MTD2 ? "/dev/mtdblock2" : nullptr;
    if (target == nullptr) continue;
    if (i == 1) progress(90, seq, param);
    board::DevFd fd(board::dev_open(target, O_WRONLY));
    if (!fd) {
      con_perror("open mtd dev");
      return IMGUP_ERR_OPEN_FLASH_DEV;
    }
    const uint32_t pieces = s.length / kImgPieceSize;
    // Integer division keeps the piece reports below 80: four pieces give a step of 7 and report
    // 50, 57, 64 and 71.
    const int step = pieces > 0 ? int(30 / pieces) : 0;
    int p = 50;
    for (uint32_t k = 0; k < pieces; ++k) {
      if (i == 0) {
        progress(p, seq, param);
        p += step;
      }
      const uint8_t* data = s.data + size_t(k) * kImgPieceSize;
      // The first megabyte of the type-2 sub-image ends in the flash data
      // block: the prepared one goes there.
      if (k == 0 && s.type == IMG_TYPE_MTD2 && r.rom_ready) {
        // The mapping is read-only, so the block is replaced in a copy of this one piece.
        patched.assign(data, data + kImgPieceSize);
        std::memcpy(patched.data() + kRomExtraOffset, r.rom.data(), kRomExtraSize);
        data = patched.data();
      }
      if (dev_write_all(fd.get(), data, kImgPieceSize) != kImgPieceSize) {
        con_printf("IMGUP_ERR_WRITE_FLASH_DEV\n");
        return IMGUP_ERR_WRITE_FLASH_DEV;
      }
      // A piece the flash did not keep is a failed write, not an update.
      if (fs_fsync(fd.get()) != 0) {
        con_perror("flash sync");
        return IMGUP_ERR_WRITE_FLASH_DEV;
      }
    }
    // The tail shorter than a piece is written and synced separately, without a progress report of
    // its own.
    const uint32_t rest = s.length - pieces * kImgPieceSize;
    if (rest > 0) {
      if (dev_write_all(fd.get(), s.data + size_t(pieces) * kImgPieceSize, rest) != rest) {
        con_printf("IMGUP_ERR_WRITE_FLASH_DEV2\n");
        return IMGUP_ERR_WRITE_FLASH_DEV;
      }
      if (fs_fsync(fd.get()) != 0) {
        con_perror("flash sync");
        return IMGUP_ERR_WRITE_FLASH_DEV;
      }
    }
    // Closes the device before the pause, and before the next sub-image opens its target.
    fd.reset();
    clk::sleep_ms(1000);
    if (i == 0) progress(80, seq, param);
  }
  clk::sleep_ms(4000);
  return IMGUP_OK;
}

std::string img_path() {
  std::lock_guard<std::mutex> lk(R().lock);
  return R().path;
}

img_trailer_t img_trailer() {
  std::lock_guard<std::mutex> lk(R().lock);
  return R().trailer;
}

// Both flags are needed because the quick check compares sampled words and does not validate the
// magic, types or ranges.
int img_ready() {
  Record& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  return r.trailer_ok && r.quick_ok && !r.path.empty() && r.trailer.model == kImgModel ? 1 : 0;
}

void img_update_clear() {
  Record& r = R();
  std::lock_guard<std::mutex> lk(r.lock);
  r.unmap();
  r.path.clear();
  r.trailer = img_trailer_t{};
  r.trailer_ok = r.quick_ok = false;
}

}  // namespace kiv::core
