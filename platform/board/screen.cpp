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
#include <fstream>
#include <map>
#include <sstream>

#include "base/root.h"
#include "base/unique_fd.h"
#include "protocol/bytes.h"

namespace kiv::board::screen {

using proto::get_le32;
using proto::put_le32;

namespace {

constexpr char kMagic[8] = {'K', 'I', 'V', 'V', 'I', 'D', 'E', 'O'};

struct Size {
  int w, h;
};
constexpr Size kScreenSizes[] = {{1024, 768}, {800, 600}, {720, 576}, {720, 480}};

bool read_file(const std::string& host_path, std::string& out, size_t max_bytes) {
  std::ifstream f(host_path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (out.size() > max_bytes) out.resize(max_bytes);
  return true;
}

// GNU Unifont's 8 x 16 glyphs for the overlay text, read once.
class Font {
 public:
  // 16 rows of 8 pixels (bit 7 = leftmost); a box for a missing glyph.
  const uint8_t* glyph(uint32_t cp) {
    load();
    auto it = glyphs_.find(cp);
    return it == glyphs_.end() ? kBox : it->second.data();
  }

 private:
  static constexpr uint8_t kBox[16] = {0, 0, 0x7E, 0x42, 0x42, 0x42, 0x42, 0x42,
                                       0x42, 0x42, 0x42, 0x42, 0x7E, 0, 0, 0};
  void load() {
    if (loaded_) return;
    loaded_ = true;
    std::ifstream f("/usr/share/unifont/unifont.hex");
    std::string line;
    while (std::getline(f, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || line.size() != colon + 33) continue;  // 8-pixel glyphs only
      const uint32_t cp = uint32_t(std::strtoul(line.substr(0, colon).c_str(), nullptr, 16));
      if (cp > 0x24F) continue;  // Latin is all the overlay shows
      std::array<uint8_t, 16> g{};
      for (int i = 0; i < 16; ++i)
        g[size_t(i)] = uint8_t(std::strtoul(line.substr(colon + 1 + 2 * size_t(i), 2).c_str(), nullptr, 16));
      glyphs_[cp] = g;
    }
  }
  bool loaded_ = false;
  std::map<uint32_t, std::array<uint8_t, 16>> glyphs_;
};

bool parse_colour(const std::string& s, uint8_t rgb[3]) {
  if (s.size() != 6 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  const unsigned long v = std::strtoul(s.c_str(), nullptr, 16);
  rgb[0] = uint8_t(v >> 16);
  rgb[1] = uint8_t(v >> 8);
  rgb[2] = uint8_t(v);
  return true;
}

void put_pixel(Image& img, int x, int y, const uint8_t rgb[3]) {
  if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
  std::memcpy(&img.rgb[(size_t(y) * size_t(img.w) + size_t(x)) * 3], rgb, 3);
}

void draw_overlay(Image& img, const std::string& text, Font& font) {
  std::istringstream in(text);
  std::string head;
  if (!std::getline(in, head)) return;
  std::istringstream hs(head);
  int x = 0, y = 0;
  std::string fg_s, bg_s;
  if (!(hs >> x >> y >> fg_s >> bg_s)) return;
  uint8_t fg[3], bg[3];
  if (!parse_colour(fg_s, fg)) return;
  const bool has_bg = bg_s != "-" && parse_colour(bg_s, bg);
  std::string row;
  for (int r = 0; std::getline(in, row) && r < 64; ++r) {
    for (size_t i = 0; i < row.size() && i < 160; ++i) {
      const uint8_t* g = font.glyph(uint8_t(row[i]));
      for (int gy = 0; gy < 16; ++gy) {
        for (int gx = 0; gx < 8; ++gx) {
          const int px = x + int(i) * 8 + gx, py = y + r * 16 + gy;
          if (g[gy] & (0x80 >> gx))
            put_pixel(img, px, py, fg);
          else if (has_bg)
            put_pixel(img, px, py, bg);
        }
      }
    }
  }
}

}  // namespace

VideoPlane::~VideoPlane() { close(); }

void VideoPlane::close() {
  if (map_) ::munmap(map_, map_size_);
  if (fd_ >= 0) ::close(fd_);
  map_ = pixels_ = nullptr;
  fd_ = -1;
  w_ = h_ = 0;
}

int VideoPlane::ensure(int w, int h) {
  if (map_ && w == w_ && h == h_) return 0;
  close();
  const std::string path = root_path(kVideoPlane);
  make_dirs(path.substr(0, path.rfind('/')));
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return -1;
  stride_ = size_t(w) * 3;
  map_size_ = kVideoHeaderSize + stride_ * size_t(h);
  ::flock(fd_, LOCK_EX);
  const bool ok = ::ftruncate(fd_, 0) == 0 && ::ftruncate(fd_, off_t(map_size_)) == 0;
  void* m = ok ? ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0) : MAP_FAILED;
  if (m == MAP_FAILED) {
    ::flock(fd_, LOCK_UN);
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
  uint8_t head[kVideoHeaderSize];
  bool ok = ::pread(fd.get(), head, sizeof head, 0) == ssize_t(sizeof head) &&
            std::memcmp(head, kMagic, sizeof kMagic) == 0;
  const uint32_t w = ok ? get_le32(head + 8) : 0, h = ok ? get_le32(head + 12) : 0;
  const uint32_t stride = ok ? get_le32(head + 20) : 0;
  ok = ok && w > 0 && h > 0 && w <= 4096 && h <= 4096 && get_le32(head + 16) == kFormatRgb24 && stride == w * 3;
  if (ok) {
    out.w = int(w);
    out.h = int(h);
    out.rgb.resize(size_t(stride) * h);
    ok = ::pread(fd.get(), out.rgb.data(), out.rgb.size(), kVideoHeaderSize) == ssize_t(out.rgb.size());
    if (pictures) *pictures = get_le32(head + 24);
  }
  ::flock(fd.get(), LOCK_UN);
  return ok;
}

Image compose() {
  Image img;
  std::string fb;
  const bool have_fb = read_file(root_path(kFramebuffer), fb, size_t(4096) * 4096 * 2);
  if (!read_video_plane(img)) {
    img = Image{};
    img.w = 1024;
    img.h = 768;
    for (const Size& s : kScreenSizes) {
      if (have_fb && fb.size() == size_t(s.w) * size_t(s.h) * 2) {
        img.w = s.w;
        img.h = s.h;
        break;
      }
    }
    img.rgb.assign(size_t(img.w) * size_t(img.h) * 3, 0);
  }
  // The framebuffer covers the video except where it holds the colour key.
  const size_t pixels = size_t(img.w) * size_t(img.h);
  if (have_fb && fb.size() >= pixels * 2) {
    const auto* p = reinterpret_cast<const uint8_t*>(fb.data());
    for (size_t i = 0; i < pixels; ++i) {
      const uint16_t v = uint16_t(p[2 * i] | (p[2 * i + 1] << 8));
      if (v == kColourKey) continue;
      const int r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
      img.rgb[3 * i] = uint8_t(r << 3 | r >> 2);
      img.rgb[3 * i + 1] = uint8_t(g << 2 | g >> 4);
      img.rgb[3 * i + 2] = uint8_t(b << 3 | b >> 2);
    }
  }
  Font font;
  for (int n = 0; n < kOverlayWindows; ++n) {
    std::string text;
    if (read_file(root_path(std::string(kOverlayPrefix) + std::to_string(n)), text, 64 * 1024))
      draw_overlay(img, text, font);
  }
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
  if (std::fclose(f) != 0) {
    error = host_path + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace kiv::board::screen
