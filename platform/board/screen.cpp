/*
 * Stores the parts of the monitor in files under the root and merges them into one RGB picture. A
 * painter keeps a VideoPlane: ensure() for the size, then lock(), the rows, painted() and
 * unlock(); read_video_plane() copies that file out under a shared lock. The display, overlay and
 * cursor states go through pairs of encode and decode functions, with write_whole() and
 * read_file() doing the file work. The decoders fill a local object and hand it over at the end,
 * so a bad file leaves the caller's object unchanged. compose() reads its inputs afresh on each
 * call, and write_png() saves a picture.
 */
#include "board/screen.h"

#include <fcntl.h>
#include <png.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/root.h"
#include "base/unique_fd.h"
#include "protocol/bytes.h"

namespace kiv::board::screen {

using proto::get_le16;
using proto::get_le32;
using proto::put_le16;
using proto::put_le32;

namespace {

// Spelled out as single characters so that there is no terminating zero and sizeof gives exactly
// the 8 bytes compared and copied.
constexpr char kMagic[8] = {'K', 'I', 'V', 'V', 'I', 'D', 'E', 'O'};

struct Size {
  int w, h;
};
// compose() looks a framebuffer's byte count up here when nothing else tells the size. It works
// because the four counts differ: 1572864, 960000, 829440 and 691200 at two bytes a pixel.
constexpr Size kScreenSizes[] = {{1024, 768}, {800, 600}, {720, 576}, {720, 480}};

bool read_file(const std::string& host_path, std::string& out, size_t max_bytes) {
  std::ifstream f(host_path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  // A longer file is cut, not refused. A caller that must notice an oversized file passes one byte
  // more than the largest valid size, so that the cut text still has a wrong length.
  if (out.size() > max_bytes) out.resize(max_bytes);
  return true;
}

void put_pixel(Image& img, int x, int y, const uint8_t rgb[3]) {
  // Drops what hangs over the picture's edge. Without the test, x = -1 on row 1 would land on the
  // last pixel of row 0, and other positions would fall outside the vector.
  if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
  std::memcpy(&img.rgb[(size_t(y) * size_t(img.w) + size_t(x)) * 3], rgb, 3);
}

// Writes a state file whole: a new file renamed over the old one, so that a
// reader sees the old state or the new one. The folder is made only when it
// is not there.
int write_whole(const std::string& target, const void* data, size_t n) {
  const std::string path = root_path(target);
  // The new file lies in the target's own folder because rename() replaces a file in one step only
  // within one filesystem.
  const std::string tmp = path + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd && errno == ENOENT && make_dirs(path.substr(0, path.rfind('/'))) == 0)
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
  // spinning.
  while (done < n) {
    const ssize_t w = ::write(fd.get(), p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += size_t(w);
  }
  fd.reset();
  return ::rename(tmp.c_str(), path.c_str());
}

// The framebuffer is hidden while the picture-in-picture blend is 0.
bool framebuffer_blended() {
  std::string text;
  // Without a blend file the framebuffer counts as shown. A text that does not start with a number
  // gives 0 from atoi() and hides it.
  if (!read_file(root_path(kPipBlend), text, 256)) return true;
  return std::atoi(text.c_str()) != 0;
}

void draw_cursor(Image& img, const FbState& s) {
  if (!s.cursor_defined || !s.enable) return;
  for (int j = 0; j < s.h; ++j)
    for (int i = 0; i < s.w; ++i) {
      // Value 0 is transparent and value v takes colours[v - 1], so 2 takes the second colour; a
      // value beyond the colours given is skipped. The hot spot, not the corner, sits at x, y:
      // with x = 512 and hot_x = 3 the leftmost column is drawn at 509.
      const int v = s.image[size_t(j) * size_t(s.w) + size_t(i)];
      if (v > 0 && v <= s.ncolours) put_pixel(img, s.x - s.hot_x + i, s.y - s.hot_y + j, s.colours[v - 1]);
    }
}

// Takes the next blank-separated token and returns what follows the key, so "w=12" with the key
// "w=" gives "12". The token is used up even when the key does not match, so calls must follow the
// order of the line.
bool word(std::istringstream& in, const char* key, std::string& value) {
  std::string w;
  if (!(in >> w) || w.compare(0, std::strlen(key), key) != 0) return false;
  value = w.substr(std::strlen(key));
  return true;
}

// Base 0 lets strtol() accept "0x10" as 16 and "010" as 8. The whole string must be a number
// within lo..hi; otherwise out keeps its value.
bool int_of(const std::string& s, long lo, long hi, int& out) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || v < lo || v > hi) return false;
  out = int(v);
  return true;
}

}  // namespace

VideoPlane::~VideoPlane() { close(); }

// May be called repeatedly, since the members go back to their unopened values. count_ is left
// alone, so the picture count goes on over a change of size.
void VideoPlane::close() {
  if (map_) ::munmap(map_, map_size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = pixels_ = nullptr;
  fd_ = -1;
  w_ = h_ = 0;
}

// Call this before lock(): a new size closes the old descriptor, and its flock() goes with it.
// Pointers from row() also end there, as the old mapping is removed. The size compared is that of
// this object's own mapping, so the first call blanks a file that is already on disk, even one of
// the same size.
int VideoPlane::ensure(int w, int h) {
  if (map_ && w == w_ && h == h_) return 0;
  close();
  const std::string path = root_path(kVideoPlane);
  make_dirs(path.substr(0, path.rfind('/')));
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return -1;
  stride_ = size_t(w) * 3;
  // For 1024 x 768 the stride is 3072 and the file takes 32 + 3072 * 768 = 2359328 bytes.
  map_size_ = kVideoHeaderSize + stride_ * size_t(h);
  ::flock(fd_, LOCK_EX);
  // Cutting to 0 first discards the old pixels, and growing the file again fills it with zeros,
  // which is black. The exclusive lock stays until the header is written, so a reader that takes
  // its shared lock does not meet a half-made header.
  const bool ok = ::ftruncate(fd_, 0) == 0 && ::ftruncate(fd_, off_t(map_size_)) == 0;
  void* m = ok ? ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0) : MAP_FAILED;
  if (m == MAP_FAILED) {
    ::flock(fd_, LOCK_UN);
    // Puts the size back to 0 x 0 and the mapping to null, so the next ensure() tries again from
    // the start.
    close();
    return -1;
  }
  map_ = static_cast<uint8_t*>(m);
  pixels_ = map_ + kVideoHeaderSize;
  w_ = w;
  h_ = h;
  std::memcpy(map_, kMagic, sizeof kMagic);
  put_le32(map_ + 8, uint32_t(w));
  put_le32(map_ + 12, uint32_t(h));
  put_le32(map_ + 16, kFormatRgb24);
  put_le32(map_ + 20, uint32_t(stride_));
  put_le32(map_ + 24, count_);
  put_le32(map_ + 28, 0);
  ::flock(fd_, LOCK_UN);
  return 0;
}

void VideoPlane::lock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}
void VideoPlane::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}
// Takes no lock itself; the caller holds it, as for painting rows. Without a mapping it does
// nothing.
void VideoPlane::clear() {
  if (pixels_) std::memset(pixels_, 0, stride_ * size_t(h_));
}
void VideoPlane::painted() {
  if (map_) put_le32(map_ + 24, ++count_);
}

bool read_video_plane(Image& out, uint32_t* pictures) {
  UniqueFd fd(::open(root_path(kVideoPlane).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  ::flock(fd.get(), LOCK_SH);
  // The header is copied out and checked before its sizes are used. A short read, as from a file
  // just created and still empty, ends in false.
  uint8_t head[kVideoHeaderSize];
  bool ok = ::pread(fd.get(), head, sizeof head, 0) == ssize_t(sizeof head) &&
            std::memcmp(head, kMagic, sizeof kMagic) == 0;
  const uint32_t w = ok ? get_le32(head + 8) : 0, h = ok ? get_le32(head + 12) : 0;
  const uint32_t stride = ok ? get_le32(head + 20) : 0;
  // The limit of 4096 is tested before stride is compared, so w * 3 cannot overflow and the buffer
  // below stays at 48 MiB or less.
  ok = ok && w > 0 && h > 0 && w <= 4096 && h <= 4096 && get_le32(head + 16) == kFormatRgb24 && stride == w * 3;
  if (ok) {
    out.w = int(w);
    out.h = int(h);
    out.rgb.resize(size_t(stride) * h);
    // A file shorter than its header promises gives false, but by now out already has the new
    // size. Callers must not use out after false.
    ok = ::pread(fd.get(), out.rgb.data(), out.rgb.size(), kVideoHeaderSize) == ssize_t(out.rgb.size());
    if (pictures) *pictures = get_le32(head + 24);
  }
  ::flock(fd.get(), LOCK_UN);
  return ok;
}

// Integer arithmetic with shifts in place of fractions: 21/128 on top of 1 scales luma, 153/256 on
// top of 1 is red's share of Cr. Y = 235 with Cb = Cr = 128 gives a = 219, l = 219 + 35 = 254 and
// so the grey 254, 254, 254; Y = 16 gives 0. Values outside 0..255 are clamped, so Y below 16 is
// black.
void ycbcr_to_rgb(int y, int cb, int cr, uint8_t rgb[3]) {
  const int a = y - 16, u = cb - 128, v = cr - 128;
  const int l = a + ((a * 21) >> 7);
  const int c[3] = {l + v + ((v * 153) >> 8), l - (((v * 13) >> 4) + ((u * 25) >> 6)), l + 2 * u + ((4 * u) >> 8)};
  for (int i = 0; i < 3; ++i) {
    const int s16 = int(int16_t(uint16_t(c[i] & 0xFFFF)));
    rgb[i] = uint8_t(std::clamp(s16, 0, 255));
  }
}

// ---- The display state ----

std::string display_file_text(const DisplayFile& d) {
  std::string out = "screen " + std::to_string(d.w) + " " + std::to_string(d.h) + "\n";
  for (const LiveWindowState& l : d.live) {
    // Large enough for any values: eight ints of up to 11 characters, seven spaces, "live " and
    // the newline come to 101.
    char line[128];
    std::snprintf(line, sizeof line, "live %d %d %d %d %d %d %d %d\n", l.ch, l.x, l.y, l.w, l.h, l.src_w, l.src_h,
                  l.osd);
    out += line;
  }
  return out;
}

bool parse_display_file(const std::string& text, DisplayFile& out) {
  std::istringstream in(text);
  std::string line, kind;
  DisplayFile d;
  if (!std::getline(in, line)) return false;
  std::istringstream head(line);
  if (!(head >> kind >> d.w >> d.h) || kind != "screen" || d.w < 1 || d.h < 1 || d.w > 4096 || d.h > 4096)
    return false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    LiveWindowState l;
    // x and y have no range check, so a window may lie partly or wholly off the screen. The first
    // bad line rejects the whole file, as does a 33rd window.
    if (!(ls >> kind >> l.ch >> l.x >> l.y >> l.w >> l.h >> l.src_w >> l.src_h >> l.osd) || kind != "live" ||
        l.ch < 0 || l.ch > 7 || l.w < 0 || l.h < 0 || l.w > 4096 || l.h > 4096 || l.src_w < 0 || l.src_h < 0 ||
        l.src_w > 4096 || l.src_h > 4096 || l.osd < -1 || l.osd >= kOverlayDevices || d.live.size() >= 32)
      return false;
    d.live.push_back(l);
  }
  out = std::move(d);
  return true;
}

bool read_display_file(DisplayFile& out) {
  std::string text;
  return read_file(root_path(kDisplayState), text, 64 * 1024) && parse_display_file(text, out);
}

int write_display_file(const DisplayFile& d) {
  const std::string text = display_file_text(d);
  return write_whole(kDisplayState, text.data(), text.size());
}

// ---- An overlay device's state ----

namespace {
constexpr char kOverlayMagic[8] = {'K', 'I', 'V', 'F', 'O', 'S', 'D', '1'};
// Each block starts where the one before ends: 16 + 2 * 16 = 48, 48 + 4 * 4 = 64, 64 + 256 / 8 =
// 96, 96 + 256 = 352, and 352 + 256 * 16 = 4448, which is kOverlayStateSize. Changing one offset
// means changing those after it, the size and both functions below.
constexpr size_t kOffWindows = 16, kOffColours = 48, kOffLoaded = 64, kOffCells = 96, kOffGlyphs = 352;
}  // namespace

std::vector<uint8_t> overlay_state_encode(const OverlayState& s) {
  // Starting from zeros fills the reserved bytes, and lets the glyph bits below be set with |=
  // alone.
  std::vector<uint8_t> b(kOverlayStateSize, 0);
  std::memcpy(b.data(), kOverlayMagic, sizeof kOverlayMagic);
  put_le32(&b[8], s.changes);
  for (int w = 0; w < 2; ++w) {
    uint8_t* p = &b[kOffWindows + size_t(w) * 16];
    p[0] = s.win[w].set_up ? 1 : 0;
    p[1] = s.win[w].on ? 1 : 0;
    put_le16(p + 2, s.win[w].x);
    put_le16(p + 4, s.win[w].y);
    put_le16(p + 6, s.win[w].cells);
    put_le16(p + 8, s.win[w].first);
  }
  for (int c = 0; c < 4; ++c) {
    uint8_t* p = &b[kOffColours + size_t(c) * 4];
    p[0] = s.colour[c].set ? 1 : 0;
    p[1] = s.colour[c].y;
    p[2] = s.colour[c].cb;
    p[3] = s.colour[c].cr;
  }
  // Glyph 65 sets bit 1 of byte 64 + 8 = 72, and its rows begin at 352 + 65 * 16 = 1392.
  for (size_t c = 0; c < 256; ++c)
    if (s.loaded[c]) b[kOffLoaded + c / 8] |= uint8_t(1u << (c % 8));
  std::memcpy(&b[kOffCells], s.cells.data(), s.cells.size());
  for (size_t c = 0; c < 256; ++c) std::memcpy(&b[kOffGlyphs + c * 16], s.glyphs[c].data(), 16);
  return b;
}

bool overlay_state_decode(const uint8_t* p, size_t n, OverlayState& out) {
  // The exact length is tested first, which keeps the comparison and each fixed offset below
  // inside the buffer.
  if (n != kOverlayStateSize || std::memcmp(p, kOverlayMagic, sizeof kOverlayMagic) != 0) return false;
  OverlayState s;
  s.changes = get_le32(p + 8);
  for (int w = 0; w < 2; ++w) {
    const uint8_t* q = p + kOffWindows + size_t(w) * 16;
    s.win[w].set_up = q[0] != 0;
    s.win[w].on = q[1] != 0;
    s.win[w].x = get_le16(q + 2);
    s.win[w].y = get_le16(q + 4);
    s.win[w].cells = get_le16(q + 6);
    s.win[w].first = get_le16(q + 8);
    // first = 256 passes, and first + cells may exceed 256, so code that walks a window's cells
    // must also stop at cell 256, as overlay_report() does.
    if (s.win[w].x > 10000 || s.win[w].y > 10000 || s.win[w].cells > 256 || s.win[w].first > 256) return false;
  }
  for (int c = 0; c < 4; ++c) {
    const uint8_t* q = p + kOffColours + size_t(c) * 4;
    s.colour[c] = OverlayColour{q[0] != 0, q[1], q[2], q[3]};
  }
  for (size_t c = 0; c < 256; ++c) s.loaded[c] = (p[kOffLoaded + c / 8] >> (c % 8)) & 1;
  std::memcpy(s.cells.data(), p + kOffCells, s.cells.size());
  for (size_t c = 0; c < 256; ++c) std::memcpy(s.glyphs[c].data(), p + kOffGlyphs + c * 16, 16);
  out = s;
  return true;
}

std::string overlay_state_path(int device) { return std::string(kOverlayPrefix) + std::to_string(device); }

bool read_overlay_state(int device, OverlayState& out) {
  std::string b;
  return device >= 0 && device < kOverlayDevices &&
         read_file(root_path(overlay_state_path(device)), b, kOverlayStateSize + 1) &&
         overlay_state_decode(reinterpret_cast<const uint8_t*>(b.data()), b.size(), out);
}

int write_overlay_state(int device, const OverlayState& s) {
  if (device < 0 || device >= kOverlayDevices) return -1;
  const std::vector<uint8_t> b = overlay_state_encode(s);
  return write_whole(overlay_state_path(device), b.data(), b.size());
}

std::string overlay_report(int device, const OverlayState& s) {
  char line[256];
  std::snprintf(line, sizeof line, "fosd%d changes=%u glyphs=%zu", device, s.changes, s.loaded.count());
  std::string out = line;
  for (int c = 0; c < 4; ++c) {
    if (!s.colour[c].set) continue;
    std::snprintf(line, sizeof line, " colour%d=%u,%u,%u", c, s.colour[c].y, s.colour[c].cb, s.colour[c].cr);
    out += line;
  }
  for (int w = 0; w < 2; ++w) {
    const OverlayWindowState& win = s.win[w];
    std::string text;
    for (int k = 0; k < win.cells && win.first + k < 256; ++k) {
      const uint8_t c = s.cells[size_t(win.first + k)];
      // Quotes, backslashes and codes outside printable ASCII become '.', which keeps the quoted
      // text on one line and easy to split.
      text += c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? char(c) : '.';
    }
    std::snprintf(line, sizeof line, "\n  window%d %s%s x=%u y=%u cells=%u first=%u text=\"%s\"", w,
                  win.on ? "on" : "off", win.set_up ? "" : " not-set-up", win.x, win.y, win.cells, win.first,
                  text.c_str());
    out += line;
  }
  // The glyphs as they show: the time's, then the title's (the last rows).
  for (int w : {1, 0}) {
    const OverlayWindowState& t = s.win[w];
    for (int row = 0; t.cells > 0 && row < 16; ++row) {
      out += "\n    ";
      for (int k = 0; k < t.cells && t.first + k < 256; ++k) {
        const uint8_t c = s.cells[size_t(t.first + k)];
        // A code whose glyph was never loaded prints as an empty 8 x 16 box. Bit 7 is the leftmost
        // pixel, so a row of 0xC0 prints as "##......".
        const uint8_t bits = s.loaded[c] ? s.glyphs[c][size_t(row)] : 0;
        for (int x = 0; x < 8; ++x) out += (bits & (0x80 >> x)) ? '#' : '.';
      }
    }
  }
  return out;
}

// ---- The framebuffer's cursor and colour key ----

std::string fb_state_text(const FbState& s) {
  char line[256];
  std::snprintf(line, sizeof line, "key=0x%08x on=%d\n", s.key_set ? s.key : 0, s.key_on ? 1 : 0);
  std::string out = line;
  std::snprintf(line, sizeof line,
                "cursor defined=%d enable=%d x=%d y=%d w=%d h=%d depth=%d hot=%d,%d defines=%llu moves=%llu\n",
                s.cursor_defined ? 1 : 0, s.enable, s.x, s.y, s.w, s.h, s.depth, s.hot_x, s.hot_y,
                (unsigned long long)s.defines, (unsigned long long)s.moves);
  out += line;
  out += "colours=";
  for (int c = 0; c < s.ncolours; ++c) {
    std::snprintf(line, sizeof line, "%s%02x%02x%02x", c ? "," : "", s.colours[c][0], s.colours[c][1],
                  s.colours[c][2]);
    out += line;
  }
  out += "\n";
  for (int j = 0; j < s.h; ++j) {
    for (int i = 0; i < s.w; ++i) out += char('0' + s.image[size_t(j) * size_t(s.w) + size_t(i)]);
    out += "\n";
  }
  return out;
}

// Reads the layout fb_state_text() writes, line by line and in the same order, so a change to one
// needs the same change to the other.
bool parse_fb_state(const std::string& text, FbState& out) {
  std::istringstream in(text);
  std::string line, v;
  FbState s;
  int on = 0, defined = 0;
  if (!std::getline(in, line)) return false;
  {
    std::istringstream ls(line);
    if (!word(ls, "key=", v)) return false;
    s.key = uint32_t(std::strtoul(v.c_str(), nullptr, 16));
    s.key_set = s.key != 0;
    if (!word(ls, "on=", v) || !int_of(v, 0, 1, on)) return false;
    s.key_on = on != 0;
  }
  if (!std::getline(in, line)) return false;
  {
    std::istringstream ls(line);
    std::string head;
    if (!(ls >> head) || head != "cursor") return false;
    int hx = 0, hy = 0;
    // The limit of 64 on w and h keeps the image at 4096 values or less. The position range is the
    // one FbModel::cursor() accepts, so what it writes can be read back.
    if (!word(ls, "defined=", v) || !int_of(v, 0, 1, defined) || !word(ls, "enable=", v) ||
        !int_of(v, 0, 65535, s.enable) || !word(ls, "x=", v) || !int_of(v, -65536, 65536, s.x) ||
        !word(ls, "y=", v) || !int_of(v, -65536, 65536, s.y) || !word(ls, "w=", v) || !int_of(v, 0, 64, s.w) ||
        !word(ls, "h=", v) || !int_of(v, 0, 64, s.h) || !word(ls, "depth=", v) || !int_of(v, 0, 2, s.depth) ||
        !word(ls, "hot=", v) || std::sscanf(v.c_str(), "%d,%d", &hx, &hy) != 2)
      return false;
    s.hot_x = hx;
    s.hot_y = hy;
    s.cursor_defined = defined != 0;
    // These two counters may be missing and then stay 0; the fields before them must be there.
    if (word(ls, "defines=", v)) s.defines = std::strtoull(v.c_str(), nullptr, 10);
    if (word(ls, "moves=", v)) s.moves = std::strtoull(v.c_str(), nullptr, 10);
  }
  if (!std::getline(in, line) || line.compare(0, 8, "colours=") != 0) return false;
  // An entry is six hex digits and a comma, hence the step of 7. Three colours make a line of 28
  // characters and are read at 8, 15 and 22; anything after the third is ignored.
  for (size_t at = 8; at + 6 <= line.size() && s.ncolours < 3; at += 7) {
    const unsigned long c = std::strtoul(line.substr(at, 6).c_str(), nullptr, 16);
    s.colours[s.ncolours][0] = uint8_t(c >> 16);
    s.colours[s.ncolours][1] = uint8_t(c >> 8);
    s.colours[s.ncolours][2] = uint8_t(c);
    ++s.ncolours;
  }
  s.image.assign(size_t(s.w) * size_t(s.h), 0);
  for (int j = 0; j < s.h; ++j) {
    // A row must have exactly w digits, and a missing row fails the whole text. With h = 0 no rows
    // are expected.
    if (!std::getline(in, line) || line.size() != size_t(s.w)) return false;
    for (int i = 0; i < s.w; ++i) {
      if (line[size_t(i)] < '0' || line[size_t(i)] > '3') return false;
      s.image[size_t(j) * size_t(s.w) + size_t(i)] = uint8_t(line[size_t(i)] - '0');
    }
  }
  out = std::move(s);
  return true;
}

bool read_fb_state(FbState& out) {
  std::string text;
  return read_file(root_path(kFramebufferState), text, 64 * 1024) && parse_fb_state(text, out);
}

int write_fb_state(const FbState& s) {
  const std::string text = fb_state_text(s);
  return write_whole(kFramebufferState, text.data(), text.size());
}

// ---- Composition ----

Image compose(bool cursor) {
  Image img;
  std::string fb;
  // The limit is one byte above the largest screen, so a bigger file is cut to an odd length that
  // matches no screen size and is not drawn.
  const bool have_fb = read_file(root_path(kFramebuffer), fb, size_t(4096) * 4096 * 2 + 1);
  DisplayFile disp;
  const bool have_disp = read_display_file(disp);
  if (!read_video_plane(img)) {
    // A failed read may have left a size and pixels behind, so the picture starts again from
    // empty.
    img = Image{};
    img.w = 1024;
    img.h = 768;
    if (have_disp) {
      img.w = disp.w;
      img.h = disp.h;
    } else {
      for (const Size& s : kScreenSizes) {
        if (have_fb && fb.size() == size_t(s.w) * size_t(s.h) * 2) {
          img.w = s.w;
          img.h = s.h;
          break;
        }
      }
    }
    img.rgb.assign(size_t(img.w) * size_t(img.h) * 3, 0);
  }
  // The framebuffer covers the video except where it holds the colour key.
  // Only a framebuffer of exactly the screen's size is drawn: any other
  // would be read with the wrong stride.
  const size_t pixels = size_t(img.w) * size_t(img.h);
  if (have_fb && fb.size() == pixels * 2 && framebuffer_blended()) {
    const auto* p = reinterpret_cast<const uint8_t*>(fb.data());
    for (size_t i = 0; i < pixels; ++i) {
      // Built from single bytes, low byte first, so the result does not depend on the host's byte
      // order.
      const uint16_t v = uint16_t(p[2 * i] | (p[2 * i + 1] << 8));
      if (v == kColourKey) continue;
      const int r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
      // The top bits are repeated in the low ones so that full intensity reaches 255: red 31 gives
      // 248 | 7 = 255, where a plain shift would stop at 248.
      img.rgb[3 * i] = uint8_t(r << 3 | r >> 2);
      img.rgb[3 * i + 1] = uint8_t(g << 2 | g >> 4);
      img.rgb[3 * i + 2] = uint8_t(b << 3 | b >> 2);
    }
  }
  FbState fs;
  // Drawn last, so the cursor also covers pixels where the colour key lets the video through.
  if (cursor && read_fb_state(fs)) draw_cursor(img, fs);
  return img;
}

int write_png(const Image& img, const std::string& host_path, std::string& error) {
  FILE* f = std::fopen(host_path.c_str(), "wb");
  if (!f) {
    error = host_path + ": " + std::strerror(errno);
    return -1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back to this setjmp(), so a failure in a png_ call below
  // ends in this branch, which frees both structs and closes the file. It is reached only when
  // both structs exist; png and info are not changed afterwards, so they are still valid after the
  // jump.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    error = "cannot write PNG";
    return -1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(img.w), png_uint_32(img.h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  for (int y = 0; y < img.h; ++y)
    png_write_row(png, const_cast<png_bytep>(&img.rgb[size_t(y) * size_t(img.w) * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only at fclose(), so a full disk can first show up here.
  if (std::fclose(f) != 0) {
    error = host_path + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace kiv::board::screen
