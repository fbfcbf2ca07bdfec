// The phone's screen memory: an RGB canvas (0x00RRGGBB per pixel) that the
// window system paints and both front ends show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mobile/types.h"

namespace kiv::mobile {

struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> px;  // row after row, 0x00RRGGBB

  void Resize(int w, int h, uint32_t fill = 0) {
    width = w;
    height = h;
    px.assign(size_t(w) * size_t(h), fill);
  }
  uint32_t At(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
  // Fills the part of `r` inside `clip` and the canvas.
  void Fill(const RECT& r, const RECT& clip, uint32_t rgb);
  void Put(int x, int y, const RECT& clip, uint32_t rgb) {
    if (x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom && x >= 0 && y >= 0 && x < width &&
        y < height)
      px[size_t(y) * size_t(width) + size_t(x)] = rgb;
  }
};

// COLORREF (0x00BBGGRR) <-> canvas pixel (0x00RRGGBB).
constexpr uint32_t PixelOf(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }

// Writes the canvas as an 8-bit RGB PNG. 0 or -1.
int WritePng(const Canvas& c, const std::string& path);

}  // namespace kiv::mobile
