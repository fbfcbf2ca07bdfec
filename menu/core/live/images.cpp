// The live view's built-in images, in the screen driver's fixed palette
// entries 0-11 so that they show before any menu palette is loaded: the
// alarm indicator's three images and the four channel icons (24 x 20), and
// the eight PTZ arrows (20 x 20). Index 8 is the colour key: those pixels
// let the video show.
#include <array>
#include <cstdlib>

#include "menu/core/live/live.h"

namespace kiv::menu {

using winsys::GdImage;

namespace {

// Fixed palette entries (the screen driver's system palette).
enum : uint8_t {
  P_BLUE = 0,
  P_BLACK = 4,
  P_WHITE = 5,
  P_GREY = 6,
  P_GREEN = 7,
  P_KEY = 8,
  P_RED = 10,
  P_YELLOW = 11
};

constexpr int kIconW = 24, kIconH = 20, kArrow = 20;

struct Pixels {
  std::array<uint8_t, kIconW * kIconH> px{};
  GdImage img;
  void init(int w, int h) {
    px.fill(P_KEY);
    img.width = uint32_t(w);
    img.height = uint32_t(h);
    img.pitch = uint32_t(w);
    img.imagebits = px.data();
  }
  void set(int x, int y, uint8_t v) {
    if (x >= 0 && y >= 0 && x < int(img.width) && y < int(img.height)) px[size_t(y) * img.width + size_t(x)] = v;
  }
  void box(int l, int t, int r, int b, uint8_t v) {
    for (int y = t; y < b; ++y)
      for (int x = l; x < r; ++x) set(x, y, v);
  }
  void frame(int l, int t, int r, int b, uint8_t v) {
    box(l, t, r, t + 1, v);
    box(l, b - 1, r, b, v);
    box(l, t, l + 1, b, v);
    box(r - 1, t, r, b, v);
  }
  // A disc of radius r around (cx, cy) in half pixels.
  void disc(int cx2, int cy2, int r2, uint8_t v) {
    for (int y = 0; y < int(img.height); ++y)
      for (int x = 0; x < int(img.width); ++x) {
        const int dx = 2 * x + 1 - cx2, dy = 2 * y + 1 - cy2;
        if (dx * dx + dy * dy <= r2 * r2) set(x, y, v);
      }
  }
};

struct Images {
  Pixels icon[IMG_COUNT];
  Pixels arrow[9];

  Images() {
    for (Pixels& p : icon) p.init(kIconW, kIconH);
    // The alarm indicator: a bell-like disc in a frame; grey idle, red for
    // an alarm input, yellow for a screen output.
    const uint8_t ind[3] = {P_GREY, P_RED, P_YELLOW};
    for (int i = 0; i < 3; ++i) {
      Pixels& p = icon[IMG_IND_IDLE + i];
      p.box(0, 0, kIconW, kIconH, P_BLACK);
      p.frame(0, 0, kIconW, kIconH, P_WHITE);
      p.disc(24, 18, 14, ind[i]);
      p.box(10, 14, 14, 17, ind[i]);
    }
    // Recording: a red disc with a white rim.
    icon[IMG_RECORDING].disc(24, 20, 18, P_WHITE);
    icon[IMG_RECORDING].disc(24, 20, 14, P_RED);
    // Cover alarm: a blue square with a white frame.
    icon[IMG_COVER].box(2, 1, 22, 19, P_BLUE);
    icon[IMG_COVER].frame(2, 1, 22, 19, P_WHITE);
    // Motion: a green frame with a green diagonal streak.
    icon[IMG_MOTION].frame(2, 1, 22, 19, P_GREEN);
    for (int k = 0; k < 16; ++k) icon[IMG_MOTION].box(4 + k, 3 + k * 14 / 16, 6 + k, 5 + k * 14 / 16, P_GREEN);
    // Video loss: a black box with a white cross.
    Pixels& vl = icon[IMG_VIDEOLOSS];
    vl.box(2, 1, 22, 19, P_BLACK);
    vl.frame(2, 1, 22, 19, P_WHITE);
    for (int k = 0; k < 16; ++k) {
      vl.box(4 + k, 2 + k, 5 + k, 3 + k, P_WHITE);
      vl.box(19 - k, 2 + k, 20 - k, 3 + k, P_WHITE);
    }
    // Arrows: a white triangle with a black edge pointing away from the
    // centre zone.
    for (int zone = 0; zone < 9; ++zone) {
      if (zone == 4) continue;
      Pixels& p = arrow[zone];
      p.init(kArrow, kArrow);
      const int dx = zone % 3 - 1, dy = zone / 3 - 1;
      for (int y = 0; y < kArrow; ++y)
        for (int x = 0; x < kArrow; ++x) {
          // Coordinates along the arrow's direction (u) and across it (v).
          const int cx = 2 * x + 1 - kArrow, cy = 2 * y + 1 - kArrow;
          int u, v;
          if (dx != 0 && dy != 0) {
            u = (cx * dx + cy * dy) * 7 / 10;
            v = (cx * dy - cy * dx) * 7 / 10;
          } else {
            u = cx * dx + cy * dy;
            v = cx * dy - cy * dx;
          }
          // Tip at u = 18, base at u = -14 (half pixels).
          const int half = (18 - u) * 2 / 3;
          if (u > 18 || u < -14 || std::abs(v) > half) continue;
          const bool edge = u > 15 || u < -11 || std::abs(v) > half - 3;
          p.set(x, y, edge ? P_BLACK : P_WHITE);
        }
    }
  }
};

const Images& images() {
  static const Images im;
  return im;
}

}  // namespace

const GdImage* live_image(LiveImage which) {
  if (which < 0 || which >= IMG_COUNT) return nullptr;
  return &images().icon[which].img;
}

const GdImage* live_arrow_image(int zone) {
  if (zone < 0 || zone > 8 || zone == 4) return nullptr;
  return &images().arrow[zone].img;
}

}  // namespace kiv::menu
