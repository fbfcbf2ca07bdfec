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
//   little-endian, rows of the screen's width, the screen's height, nothing
//   else; pixels of the colour key 0xF81F show the video plane. It is shown
//   only while the picture-in-picture blend ("/proc/flcd200/pip/blend") is
//   not 0.
// - the display state "/board/screen/display" (text), written by the
//   recorder's display model at each output commit and apply: the output's
//   size and the live windows (with the overlay device each one carries: none).
// - the overlay devices' state "/board/screen/fosd<n>" (n 0-7, binary,
//   OverlayState below) and the framebuffer's cursor and colour key
//   "/board/screen/fb" (text, FbState below), written by the models in the
//   menu program's process. The encoder, in the recorder's process, reads
//   the overlay files and draws their windows into the channels' encoded
//   pictures (board/encoder/overlay.h); the monitor's live windows show the
//   camera's picture without them.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::board::screen {

constexpr const char* kVideoPlane = "/board/screen/video";
constexpr const char* kFramebuffer = "/dev/fb1";
constexpr const char* kDisplayState = "/board/screen/display";
constexpr const char* kOverlayPrefix = "/board/screen/fosd";
constexpr const char* kFramebufferState = "/board/screen/fb";
constexpr const char* kPipBlend = "/proc/flcd200/pip/blend";
constexpr int kOverlayDevices = 8;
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

// ---- The display state (the recorder's display model writes it) -----------------

// A live window on the screen: the capture channel it shows, its rectangle,
// the size of the picture scaled into it (0: the window's own) and the
// overlay device whose windows the picture carries (-1: none).
struct LiveWindowState {
  int ch = 0, x = 0, y = 0, w = 0, h = 0, src_w = 0, src_h = 0, osd = -1;
};
// "screen W H" then one line "live CH X Y W H SRC_W SRC_H OSD" a window.
struct DisplayFile {
  int w = 0, h = 0;
  std::vector<LiveWindowState> live;
};
std::string display_file_text(const DisplayFile& d);
// False for a text that is not such a file (sizes outside 1..4096, more
// than 32 windows, a damaged line).
bool parse_display_file(const std::string& text, DisplayFile& out);
bool read_display_file(DisplayFile& out);
// Written whole (a new file renamed over the old one). 0 or -1.
int write_display_file(const DisplayFile& d);

// ---- An overlay device's state (its model writes it) ---------------------------

struct OverlayWindowState {
  bool set_up = false, on = false;
  uint16_t x = 0, y = 0;  // ten-thousandths of the picture's width and height
  uint16_t cells = 0;     // characters shown
  uint16_t first = 0;     // the device cell of the first one
  bool operator==(const OverlayWindowState&) const = default;
};
struct OverlayColour {
  bool set = false;
  uint8_t y = 0, cb = 0, cr = 0;
  bool operator==(const OverlayColour&) const = default;
};
// The file, little-endian (kOverlayStateSize bytes):
//    0  8  "KIVFOSD1"
//    8  4  u32 changes (counts the requests that changed something)
//   12  4  0
//   16 32  two windows of 16 bytes: u8 set up, u8 on, u16 x, u16 y,
//          u16 cells, u16 first cell, 6 bytes 0
//   48 16  four colours: u8 set, u8 Y, u8 Cb, u8 Cr (entry 0 the glyphs',
//          entry 1 their edge)
//   64 32  glyphs loaded: bit c % 8 of byte c / 8
//   96 256 the device's character cells (codes)
//  352 4096 the glyph table: 256 x 16 rows, bit 7 the leftmost pixel
struct OverlayState {
  uint32_t changes = 0;
  OverlayWindowState win[2];
  OverlayColour colour[4];
  std::bitset<256> loaded;
  std::array<uint8_t, 256> cells{};
  std::array<std::array<uint8_t, 16>, 256> glyphs{};
  bool operator==(const OverlayState&) const = default;
};
constexpr size_t kOverlayStateSize = 4448;
std::vector<uint8_t> overlay_state_encode(const OverlayState& s);
bool overlay_state_decode(const uint8_t* p, size_t n, OverlayState& out);
// "/board/screen/fosd<n>"
std::string overlay_state_path(int device);
bool read_overlay_state(int device, OverlayState& out);
int write_overlay_state(int device, const OverlayState& s);
// What "kiv_board osd N" prints: the windows, their characters, and the
// title window's glyphs as rows of '#' and '.'.
std::string overlay_report(int device, const OverlayState& s);

// ---- The framebuffer's cursor and colour key (its model writes them) -----------

struct FbState {
  bool key_set = false, key_on = false;
  uint32_t key = 0;  // 0x00RRGGBB
  bool cursor_defined = false;
  int enable = 0, x = 0, y = 0, w = 0, h = 0, depth = 0, hot_x = 0, hot_y = 0;
  uint64_t defines = 0, moves = 0;
  int ncolours = 0;
  uint8_t colours[3][3] = {};  // the map's colours; pixel value v shows colour v - 1
  std::vector<uint8_t> image;  // w x h pixel values, 0 transparent
};
//   key=0x00f800f8 on=1
//   cursor defined=1 enable=1 x=512 y=384 w=12 h=16 depth=2 hot=0,0 defines=1 moves=4
//   colours=ffffff,000000,404040
//   then h rows of w digits (the pixel values)
std::string fb_state_text(const FbState& s);
bool parse_fb_state(const std::string& text, FbState& out);
bool read_fb_state(FbState& out);
int write_fb_state(const FbState& s);

// ---- Composition ------------------------------------------------------------

// Composes the monitor: the video plane (black, without one, at the
// display state's size, else the framebuffer's, else 1024 x 768), whose
// live pictures carry no overlay; the framebuffer over it where it is not
// the colour key, when its
// size is exactly the screen's and the blend shows it; with `cursor`, the
// hardware cursor on top.
Image compose(bool cursor = false);
// The board's YCbCr to RGB conversion (BT.601 in fixed point), as its
// framebuffer driver and its overlay devices take their colours.
void ycbcr_to_rgb(int y, int cb, int cr, uint8_t rgb[3]);
// Writes an RGB PNG. 0, or -1 with `error` set.
int write_png(const Image& img, const std::string& host_path, std::string& error);

}  // namespace kiv::board::screen
