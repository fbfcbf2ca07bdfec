/*
 * Models the framebuffer device and the overlay devices: it answers their ioctl requests and keeps
 * the results in the state files of board/screen.h. FbModel backs the framebuffer with a real file
 * that callers map, and holds the cursor and colour key in memory beside their state file.
 * FosdModel applies a request to its state in take() and writes the file when something changed.
 * Both do their ioctl work under a lock and report failure as -1 with errno set. screen_power_on()
 * removes old state and should run before screen_devices_add(), because a FosdModel loads its file
 * when it is built.
 */
#include "board/screen_devices.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root.h"
#include "board/fbdev.h"
#include "protocol/bytes.h"

namespace kiv::board {

using namespace fbdev;
using proto::get_le16;
using proto::get_le32;
using proto::put_le32;

namespace {

constexpr const char* kFbPath = "/dev/fb1";

int fail_with(int err) {
  errno = err;
  return -1;
}

// The screen's size: the recorder's output, else the test setting.
bool screen_size(int& w, int& h) {
  screen::DisplayFile d;
  // Asked again at each open, so a change of the recorder's output reaches framebuffers opened
  // later, not those already open.
  if (screen::read_display_file(d)) {
    w = d.w;
    h = d.h;
    return true;
  }
  const char* s = std::getenv("KIV_BOARD_FB_SIZE");
  // Expects a form such as "1024x768". Both sides must lie in 1..4096, the range the display file
  // allows too.
  return s && std::sscanf(s, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 4096 && h <= 4096;
}

// The device number comes before a fixed 1: device 0 is "/dev/fosd01" and device 3 is
// "/dev/fosd31".
std::string fosd_path(int n) { return "/dev/fosd" + std::to_string(n) + "1"; }

}  // namespace

// ---- The framebuffer --------------------------------------------------------------

int FbModel::open(int) {
  int w = 0, h = 0;
  if (!screen_size(w, h)) return fail_with(ENODEV);
  const std::string path = root_path(kFbPath);
  make_dirs(path.substr(0, path.rfind('/')));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const off_t bytes = off_t(w) * h * 2;
  struct stat st {};
  // A file that already has the right size keeps its pixels, so opening the device a second time
  // does not wipe the screen. For 1024 x 768 that size is 1572864 bytes.
  if (::fstat(fd, &st) != 0 || st.st_size != bytes) {
    // A new screen starts black.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, bytes) != 0) {
      // Saved first because close() may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail_with(e);
    }
  }
  std::lock_guard<std::mutex> lk(lock_);
  // The size is stored per descriptor; ioctl() and mmap() answer from it and refuse a descriptor
  // that is not listed.
  fds_[fd] = Open{w, h};
  return fd;
}

// Forgets the descriptor but does not close it. From here on ioctl() on it fails with EBADF and
// mmap() with EINVAL.
void FbModel::close(int fd) {
  std::lock_guard<std::mutex> lk(lock_);
  fds_.erase(fd);
}

int FbModel::ioctl(int fd, unsigned long req, void* arg, size_t size) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = fds_.find(fd);
  if (it == fds_.end()) return fail_with(EBADF);
  const Open o = it->second;
  auto* rec = static_cast<uint8_t*>(arg);
  switch (req) {
    case FBIOGET_VSCREENINFO: {
      if (!rec || size != kVarInfoSize) return fail_with(EINVAL);
      log(req, nullptr, 0);
      std::memset(rec, 0, kVarInfoSize);
      put_le32(rec + VAR_XRES, uint32_t(o.w));
      put_le32(rec + VAR_YRES, uint32_t(o.h));
      put_le32(rec + VAR_XRES_VIRTUAL, uint32_t(o.w));
      put_le32(rec + VAR_YRES_VIRTUAL, uint32_t(o.h));
      put_le32(rec + VAR_BPP, 16);
      // A colour is described by its lowest bit and then its number of bits: red 5 bits from bit
      // 11, green 6 from bit 5, blue 5 from bit 0. This is the RGB565 layout that compose()
      // unpacks, so the two must agree.
      put_le32(rec + VAR_RED, 11);
      put_le32(rec + VAR_RED + 4, 5);
      put_le32(rec + VAR_GREEN, 5);
      put_le32(rec + VAR_GREEN + 4, 6);
      put_le32(rec + VAR_BLUE, 0);
      put_le32(rec + VAR_BLUE + 4, 5);
      return 0;
    }
    case FBIOGET_FSCREENINFO: {
      if (!rec || size != kFixInfoSize) return fail_with(EINVAL);
      log(req, nullptr, 0);
      std::memset(rec, 0, kFixInfoSize);
      // Copies the seven letters without a terminator; the memset above has left zeros after them.
      std::memcpy(rec + FIX_ID, "kiv fb1", 7);
      put_le32(rec + FIX_SMEM_LEN, uint32_t(o.w) * uint32_t(o.h) * 2);
      put_le32(rec + FIX_VISUAL, kVisualTrueColour);
      put_le32(rec + FIX_LINE_LENGTH, uint32_t(o.w) * 2);
      return 0;
    }
    case FBIO_OSD_CURSOR:
      if (!rec || size != kCursorSize) return fail_with(EINVAL);
      log(req, rec, size);
      return cursor(rec);
    case FBIO_COLOUR_KEY:
    case FBIO_COLOUR_KEY_ON: {
      if (!rec || size != request_size(req)) return fail_with(EINVAL);
      log(req, rec, size);
      const uint32_t v = get_le32(rec);
      if (req == FBIO_COLOUR_KEY) {
        if (v > 0xFFFFFF) return fail_with(EINVAL);
        st_.key = v;
        st_.key_set = true;
      } else {
        if (v > 1) return fail_with(EINVAL);
        st_.key_on = v == 1;
      }
      return screen::write_fb_state(st_) == 0 ? 0 : fail_with(EIO);
    }
    default:
      return fail_with(ENOTTY);
  }
}

// The cursor record: 0xFF defines the cursor (shape, colours, position),
// 2 moves it. The image, the mask and the colour arrays are read through
// their handles.
int FbModel::cursor(const uint8_t* rec) {
  const uint16_t set = get_le16(rec + CUR_SET);
  const int enable = get_le16(rec + CUR_ENABLE);
  const int x = int(int32_t(get_le32(rec + CUR_DX))), y = int(int32_t(get_le32(rec + CUR_DY)));
  if (x < -65536 || x > 65536 || y < -65536 || y > 65536) return fail_with(EINVAL);
  // Works on a copy that replaces st_ only after the file is written, so a refused record or a
  // failed write leaves the cursor as it was.
  screen::FbState s = st_;
  if (set == kCursorSetAll) {
    const uint32_t w = get_le32(rec + CUR_WIDTH), h = get_le32(rec + CUR_HEIGHT), depth = rec[CUR_DEPTH];
    const uint32_t cmap_start = get_le32(rec + CUR_CMAP_START), cmap_len = get_le32(rec + CUR_CMAP_LEN);
    if (w == 0 || h == 0 || w > uint32_t(kCursorMaxSide) || h > uint32_t(kCursorMaxSide) || depth < 1 || depth > 2 ||
        cmap_start != 0 || cmap_len > 3)
      return fail_with(EINVAL);
    // Rows are padded to whole bytes. A cursor 12 wide with depth 2 takes (24 + 7) / 8 = 3 bytes a
    // row, and its mask (12 + 7) / 8 = 2.
    const size_t row_bytes = (w * depth + 7) / 8, mask_row = (w + 7) / 8;
    std::vector<uint8_t> image(row_bytes * h), mask(mask_row * h);
    // Room for three 16-bit values each, which is why cmap_len above 3 is refused before anything
    // is read.
    uint8_t red[6], green[6], blue[6];
    if (!dev_user_read(get_le32(rec + CUR_DATA), image.data(), image.size()) ||
        !dev_user_read(get_le32(rec + CUR_MASK), mask.data(), mask.size()) ||
        (cmap_len && (!dev_user_read(get_le32(rec + CUR_CMAP_RED), red, cmap_len * 2) ||
                      !dev_user_read(get_le32(rec + CUR_CMAP_GREEN), green, cmap_len * 2) ||
                      !dev_user_read(get_le32(rec + CUR_CMAP_BLUE), blue, cmap_len * 2))))
      return fail_with(EFAULT);
    s.cursor_defined = true;
    s.w = int(w);
    s.h = int(h);
    s.depth = int(depth);
    s.hot_x = get_le16(rec + CUR_HOT_X);
    s.hot_y = get_le16(rec + CUR_HOT_Y);
    s.image.assign(size_t(w) * h, 0);
    for (uint32_t j = 0; j < h; ++j)
      for (uint32_t i = 0; i < w; ++i) {
        const size_t bit = size_t(i) * depth;
        // Pixels are packed from the high bits down. With depth 2, pixel 5 starts at bit 10: byte
        // 1, shifted right by 8 - 2 - 2 = 4 and masked with 3. Its mask bit is bit 2 of byte 0,
        // and a clear mask bit makes the pixel 0, which is transparent.
        const int v = (image[j * row_bytes + bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1);
        const bool shown = (mask[j * mask_row + i / 8] >> (7 - i % 8)) & 1;
        s.image[size_t(j) * w + i] = uint8_t(shown ? v : 0);
      }
    // Colour values of 8 bits, or of 16 bits (their high byte).
    auto c8 = [](const uint8_t* a, uint32_t k) {
      const unsigned v = get_le16(a + 2 * k);
      // The size of the value decides: 0xFFFF becomes 0xFF, while 0x0080 stays 0x80.
      return uint8_t(v > 255 ? v >> 8 : v);
    };
    s.ncolours = int(cmap_len);
    for (uint32_t k = 0; k < cmap_len; ++k) {
      s.colours[k][0] = c8(red, k);
      s.colours[k][1] = c8(green, k);
      s.colours[k][2] = c8(blue, k);
    }
    ++s.defines;
  } else if (set != kCursorSetPosition) {
    return fail_with(EINVAL);
  }
  s.enable = enable;
  // Counts real changes of position, whether they come from a move or from a new definition. A
  // record that repeats the old position is still written but does not count.
  if (s.x != x || s.y != y) ++s.moves;
  s.x = x;
  s.y = y;
  if (screen::write_fb_state(s) != 0) return fail_with(EIO);
  st_ = std::move(s);
  return 0;
}

void* FbModel::mmap(int fd, size_t len, int prot, int flags, off_t off) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = fds_.find(fd);
    // The length may not exceed the screen's bytes, since touching mapped pages beyond the end of
    // the file would raise SIGBUS. Shorter mappings are allowed, but they must start at offset 0.
    if (it == fds_.end() || off != 0 || len == 0 || len > size_t(it->second.w) * size_t(it->second.h) * 2) {
      errno = EINVAL;
      return MAP_FAILED;
    }
  }
  // Maps the real file, so with MAP_SHARED what the program draws is what compose() reads. The
  // lock is already released here.
  return ::mmap(nullptr, len, prot, flags, fd, 0);
}

// ---- An overlay device ------------------------------------------------------------

FosdModel::FosdModel(int device) : device_(device) { screen::read_overlay_state(device_, st_); }

int FosdModel::open(int) { return make_event_fd(); }

// The descriptor is ignored, so all handles of one device work on the same state.
int FosdModel::ioctl(int, unsigned long req, void* arg, size_t size) {
  std::lock_guard<std::mutex> lk(lock_);
  const size_t want = request_size(req);
  if (want == 0) return fail_with(ENOTTY);
  if (!arg || size != want) return fail_with(EINVAL);
  log(req, arg, size);
  // take() changes st_ directly, so this copy serves both to undo a refused request and to tell
  // whether an accepted one changed anything.
  screen::OverlayState before = st_;
  if (take(req, static_cast<const uint8_t*>(arg)) != 0) {
    const int e = errno;
    st_ = std::move(before);
    return fail_with(e);
  }
  // The same time written again, a window switched on that is on: the
  // file and its readers are left alone.
  if (st_ == before) return 0;
  // Raised after the comparison, as a count raised earlier would make every request look like a
  // change.
  ++st_.changes;
  if (screen::write_overlay_state(device_, st_) != 0) return fail_with(EIO);
  return 0;
}

int FosdModel::take(unsigned long req, const uint8_t* rec) {
  auto window = [](uint32_t w) { return w < uint32_t(kOverlayWindows); };
  switch (req) {
    case OSD_SELECT_CODE:
    case OSD_ENABLE:
      return 0;  // accepted; nothing shows of them
    case OSD_GLYPH: {
      const uint8_t code = rec[GLYPH_CODE];
      // A row takes two bytes in the record and the second one is kept: row 3 comes from
      // GLYPH_ROWS + 7.
      for (int r = 0; r < kGlyphRows; ++r) st_.glyphs[code][size_t(r)] = rec[GLYPH_ROWS + size_t(r) * 2 + 1];
      st_.loaded[code] = true;
      return 0;
    }
    case OSD_WIN_SETUP:
      if (!window(rec[SETUP_WINDOW])) return fail_with(EINVAL);
      st_.win[rec[SETUP_WINDOW]].set_up = true;
      return 0;
    case OSD_COLOUR:
      if (rec[0] >= kOverlayColours) return fail_with(EINVAL);
      st_.colour[rec[0]] = screen::OverlayColour{true, rec[1], rec[2], rec[3]};
      return 0;
    case OSD_WIN_PLACE: {
      const uint16_t x = get_le16(rec + PLACE_X), y = get_le16(rec + PLACE_Y), cells = get_le16(rec + PLACE_CELLS);
      // Checked before anything is stored. Positions are in ten-thousandths, so 5000 is the
      // middle, and the limit is the one overlay_state_decode() applies when the file is read
      // back.
      if (!window(rec[PLACE_WINDOW]) || x > 10000 || y > 10000 || cells > kTextField - 1) return fail_with(EINVAL);
      screen::OverlayWindowState& w = st_.win[rec[PLACE_WINDOW]];
      w.x = x;
      w.y = y;
      w.cells = cells;
      return 0;
    }
    case OSD_WIN_TEXT: {
      const size_t len = ::strnlen(reinterpret_cast<const char*>(rec + TEXT_CHARS), kTextField);
      const size_t first = rec[TEXT_FIRST];
      // A length equal to the field means there was no terminating zero, and such a text is
      // refused. So is one that would run past the last cell.
      if (!window(rec[TEXT_WINDOW]) || len == kTextField || first + len > kOverlayCells) return fail_with(EINVAL);
      // Copies the characters without the terminator; cells after them keep their old codes. How
      // many cells show is set by OSD_WIN_PLACE, so a shorter text does not shorten the window.
      std::memcpy(&st_.cells[first], rec + TEXT_CHARS, len);
      st_.win[rec[TEXT_WINDOW]].first = uint16_t(first);
      return 0;
    }
    case OSD_WIN_ON:
    case OSD_WIN_OFF: {
      const uint32_t w = get_le32(rec);
      if (!window(w)) return fail_with(EINVAL);
      st_.win[w].on = req == OSD_WIN_ON;
      return 0;
    }
    default:
      return fail_with(ENOTTY);
  }
}

// ---- Registration and power-on ---------------------------------------------------------

ScreenDevices screen_devices_add() {
  // The models go both to the device table, under their paths, and to the caller, who can reach
  // them directly. screen_devices_remove() must go through the same paths.
  ScreenDevices d;
  d.fb = std::make_shared<FbModel>();
  add_device(kFbPath, d.fb);
  for (int n = 0; n < kOverlayDevices; ++n) {
    d.osd[n] = std::make_shared<FosdModel>(n);
    add_device(fosd_path(n), d.osd[n]);
  }
  return d;
}

void screen_devices_remove() {
  remove_device(kFbPath);
  for (int n = 0; n < kOverlayDevices; ++n) remove_device(fosd_path(n));
}

void screen_power_on() {
  ::unlink(root_path(kFbPath).c_str());
  ::unlink(root_path(screen::kFramebufferState).c_str());
  // A file that is not there is no error, so the results are ignored. Models already built keep
  // their state in memory and would write it out again at the next change.
  for (int n = 0; n < kOverlayDevices; ++n) ::unlink(root_path(screen::overlay_state_path(n)).c_str());
  const std::string num = root_path(kFbNumberPath);
  make_dirs(num.substr(0, num.rfind('/')));
  const int fd = ::open(num.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const int32_t one = 1;  // native order, as the menu program reads it
    (void)!::write(fd, &one, sizeof one);
    ::close(fd);
  }
}

}  // namespace kiv::board
