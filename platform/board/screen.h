// The monitor as files under the root, and their composition into one
// picture (docs/display.md):
//
// - the video plane "/board/screen/video": a 32-byte header ("KIVVIDEO",
//   u32 width, u32 height, u32 format 1 = RGB24, u32 stride in bytes,
//   u32 pictures painted, u32 0; little-endian) and the rows. The board's
//   display model paints the camera pictures of the live windows into it;
//   writers hold an exclusive flock() on the file while they paint, readers
//   a shared one.
// - the framebuffer plane "/dev/fb1": the menu program's framebuffer, RGB565
//   little-endian, rows of the screen's width, the screen's height; pixels
//   of the colour key 0xF81F show the video plane.
// - the overlay text windows "/board/screen/fosd<n>" (n 0-7): a text file,
//   first line "X Y FG BG" (screen position of the window's top-left
//   corner, foreground and background colours as RRGGBB, background "-" for
//   none), then the window's rows of text, drawn 8 x 16 pixels a character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::board::screen {

constexpr const char* kVideoPlane = "/board/screen/video";
constexpr const char* kFramebuffer = "/dev/fb1";
constexpr const char* kOverlayPrefix = "/board/screen/fosd";
constexpr int kOverlayWindows = 8;
constexpr size_t kVideoHeaderSize = 32;
constexpr uint32_t kFormatRgb24 = 1;
constexpr uint16_t kColourKey = 0xF81F;

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // w * h * 3
};

// The video plane as a writer holds it: mapped shared, resized as the
// output changes.
class VideoPlane {
 public:
  ~VideoPlane();
  // Makes the file (w x h, black) unless it has that size already; the
  // header is kept up to date. 0 or -1.
  int ensure(int w, int h);
  // Paints under an exclusive lock of the file.
  void lock();
  void unlock();
  uint8_t* row(int y) { return pixels_ + size_t(y) * stride_; }
  int width() const { return w_; }
  int height() const { return h_; }
  int stride() const { return int(stride_); }
  void clear();
  // Counts one picture painted (in the header).
  void painted();
  void close();

 private:
  int fd_ = -1;
  uint8_t* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* pixels_ = nullptr;
  size_t stride_ = 0;
  int w_ = 0, h_ = 0;
  uint32_t count_ = 0;
};

// Reads the video plane. false when there is none (or it is damaged).
bool read_video_plane(Image& out, uint32_t* pictures = nullptr);
// Composes the monitor: the video plane (black at the framebuffer's or the
// default 1024 x 768 size without one), the framebuffer over it where it
// is not the colour key, the overlay windows on top.
Image compose();
// Writes an RGB PNG. 0, or -1 with `error` set.
int write_png(const Image& img, const std::string& host_path, std::string& error);

}  // namespace kiv::board::screen
