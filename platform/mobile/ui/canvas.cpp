/*
 * Fills rectangles in the pixel memory and saves the whole canvas as a PNG file. Both work on rows
 * of 0x00RRGGBB pixels. WritePng unpacks each row into bytes in red, green, blue order before
 * handing it to libpng.
 */
#include "mobile/ui/canvas.h"

#include <algorithm>
#include <cstdio>
#include <png.h>

namespace kiv::mobile {

void Canvas::Fill(const RECT& r, const RECT& clip, uint32_t rgb) {
  int l = std::max({r.left, clip.left, 0});
  int t = std::max({r.top, clip.top, 0});
  int rr = std::min({r.right, clip.right, width});
  int b = std::min({r.bottom, clip.bottom, height});
  // max(l, rr) makes the range empty when the rectangle lies outside the clip, instead of running
  // backwards.
  for (int y = t; y < b; ++y) std::fill(px.begin() + y * width + l, px.begin() + y * width + std::max(l, rr), rgb);
}

int WritePng(const Canvas& c, const std::string& path) {
  if (c.width <= 0 || c.height <= 0) return -1;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return -1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back to this setjmp, so a failure during writing also lands
  // here and removes the partial file.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::remove(path.c_str());
    return -1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(c.width), png_uint_32(c.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(size_t(c.width) * 3);
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      uint32_t p = c.At(x, y);
      row[size_t(x) * 3] = png_byte(p >> 16);
      row[size_t(x) * 3 + 1] = png_byte(p >> 8);
      row[size_t(x) * 3 + 2] = png_byte(p);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may fail to reach the disk only at the close.
  return std::fclose(f) == 0 ? 0 : -1;
}

}  // namespace kiv::mobile
