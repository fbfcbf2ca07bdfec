// The two menu palettes, entries 12-255 of the screen, as {Y, Cb, Cr, 0}.
//
// Palette 0 (the menus): the menu colours first (12 the menu blue, 14
// black, 18 white), then a 6 x 6 x 6 colour cube (28-243) and a grey ramp
// (244-255), which the menu pictures are drawn with. The entries behind the
// window system's system colours (192, 213, 253, 252, 128, 255, 162, 234,
// 225, 184, 16) hold the menu's own colours for those parts: window frames
// and scroll bars then look like the menu's controls, not like the cube's
// tan and magenta.
// Palette 1 (the disk pictures): grey levels, 69 black and 74 white, with
// the three colours of the disk states (70 red, 72 green, 73 yellow).
#include <array>

#include "menu/core/lang/lang.h"

namespace kiv::menu {

namespace {

using winsys::GdPalEntry;

constexpr GdPalEntry yuv(int y, int cb, int cr) { return GdPalEntry{uint8_t(y), uint8_t(cb), uint8_t(cr), 0}; }

// BT.601 studio range, rounded.
constexpr int round_div(int n, int d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }
constexpr GdPalEntry rgb(int r, int g, int b) {
  return yuv(16 + round_div(16829 * r + 33039 * g + 6416 * b, 65536),
             128 + round_div(-9714 * r - 19070 * g + 28784 * b, 65536),
             128 + round_div(28784 * r - 24103 * g - 4681 * b, 65536));
}

constexpr int at(int index) { return index - MENU_PALETTE_FIRST; }

constexpr std::array<GdPalEntry, MENU_PALETTE_SIZE> make_menu() {
  std::array<GdPalEntry, MENU_PALETTE_SIZE> p{};
  const GdPalEntry named[16] = {
      yuv(100, 170, 97),   // 12 menu blue
      rgb(24, 56, 112),    // 13 dark blue
      yuv(16, 128, 128),   // 14 black
      rgb(64, 64, 64),     // 15 dark grey
      rgb(128, 128, 128),  // 16 grey
      rgb(192, 192, 192),  // 17 light grey
      yuv(235, 128, 128),  // 18 white
      rgb(0, 255, 0),      // 19 green
      rgb(255, 0, 0),      // 20 red
      rgb(255, 255, 0),    // 21 yellow
      rgb(0, 255, 255),    // 22 cyan
      rgb(255, 0, 255),    // 23 magenta
      rgb(255, 128, 0),    // 24 orange
      rgb(100, 160, 230),  // 25 light blue
      rgb(0, 100, 0),      // 26 dark green
      rgb(128, 0, 0),      // 27 dark red
  };
  for (int i = 0; i < 16; ++i) p[size_t(i)] = named[i];
  int n = at(28);
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) p[size_t(n++)] = rgb(51 * r, 51 * g, 51 * b);
  for (int k = 0; k < 12; ++k) p[size_t(n++)] = rgb(8 + 22 * k, 8 + 22 * k, 8 + 22 * k);
  // The system colours' entries, in the screen driver's fixed colours that
  // the menu's controls draw with (its entries 0 caption blue, 1 frame
  // light blue, 4 black, 5 white, 6 grey). No picture of the menu draws
  // with them but 16, the pictures' grey, which stays.
  const GdPalEntry caption = yuv(37, 226, 112), frame = yuv(143, 165, 95), black = yuv(16, 128, 128),
                   white = yuv(232, 128, 128), grey = yuv(159, 120, 130);
  p[size_t(at(192))] = caption;  // scroll bar track, window border, menu
  p[size_t(at(213))] = frame;    // scroll bar arrows and thumb (button face)
  p[size_t(at(253))] = black;    // window background
  p[size_t(at(252))] = white;    // menu text
  p[size_t(at(128))] = black;    // application workspace
  p[size_t(at(255))] = white;    // highlighted text
  p[size_t(at(162))] = named[1];  // button shadow: the pictures' dark blue edge
  p[size_t(at(234))] = white;    // button highlight
  p[size_t(at(225))] = white;    // tip background, as the menu's TOOLTIP
  p[size_t(at(184))] = grey;     // inactive caption
  return p;
}

constexpr std::array<GdPalEntry, MENU_PALETTE_SIZE> make_disk() {
  std::array<GdPalEntry, MENU_PALETTE_SIZE> p{};
  for (int i = 0; i < MENU_PALETTE_SIZE; ++i) p[size_t(i)] = yuv(16 + i * 219 / (MENU_PALETTE_SIZE - 1), 128, 128);
  p[size_t(at(12))] = yuv(159, 130, 127);
  p[size_t(at(69))] = yuv(16, 128, 128);
  p[size_t(at(70))] = yuv(81, 90, 239);
  p[size_t(at(72))] = yuv(144, 53, 34);
  p[size_t(at(73))] = yuv(210, 16, 146);
  p[size_t(at(74))] = yuv(235, 128, 128);
  return p;
}

constexpr auto kMenu = make_menu();
constexpr auto kDisk = make_disk();
static_assert(kMenu[at(12)].r == 100 && kMenu[at(12)].g == 170 && kMenu[at(12)].b == 97);
static_assert(kMenu[at(255)].r != 0, "the cube and the ramp fill the palette");
static_assert(kMenu[at(192)].r == 37 && kMenu[at(213)].r == 143, "the scroll bar in the menu's blues");

}  // namespace

const GdPalEntry* menu_palette(int n) { return n == 1 ? kDisk.data() : kMenu.data(); }

}  // namespace kiv::menu
