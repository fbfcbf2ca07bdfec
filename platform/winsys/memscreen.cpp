/*
 * Keeps an 8-bit palette screen in memory and presents it to the engine as a device driver. The
 * constructor fills the driver table with static callbacks, which find their object again through
 * the PSD. Drawing stores palette indices only; colours are kept apart and the two meet when a
 * picture is asked for, so a palette change recolours what is already drawn. Lines, single pixels
 * and fills obey the current drawing mode, while image copies replace pixels whatever the mode.
 */
#include "winsys/memscreen.h"

#include <cstring>

#include "board/screen.h"

namespace kiv::winsys {

// A size of zero or less becomes 1, so there is at least one pixel. The table holds this object's
// address and that of its pixels, so the object must stay in place while the PSD is in use.
MemScreen::MemScreen(int width, int height)
    : w_(width > 0 ? width : 1), h_(height > 0 ? height : 1), pixels_(size_t(w_) * size_t(h_), 0), rgb_(256 * 3, 0) {
  dev_.xres = dev_.xvirtres = w_;
  dev_.yres = dev_.yvirtres = h_;
  dev_.planes = 1;
  dev_.bpp = 8;
  dev_.linelen = w_;
  dev_.size = w_ * h_;
  dev_.ncolors = 256;
  dev_.pixtype = GD_PF_PALETTE;
  dev_.flags = GD_PSF_SCREEN;
  dev_.addr = pixels_.data();
  dev_.Open = open;
  dev_.Close = close;
  dev_.GetScreenInfo = info;
  dev_.SetPalette = set_palette;
  dev_.DrawPixel = draw_pixel;
  dev_.ReadPixel = read_pixel;
  dev_.DrawHorzLine = hline;
  dev_.DrawVertLine = vline;
  dev_.FillRect = fill;
  dev_.builtin_fonts = gd_builtin_system_fonts;
  dev_.DrawArea = area;
  dev_.driver_data = this;
}

void MemScreen::clear(uint8_t index) { std::memset(pixels_.data(), index, pixels_.size()); }

PSD MemScreen::open(PSD psd) {
  self(psd)->opens_++;
  return psd;
}

void MemScreen::close(PSD psd) { self(psd)->closes_++; }

void MemScreen::info(PSD psd, GdScreenInfo* in) {
  *in = GdScreenInfo{};
  GdScreenInfoOf(psd, in);
}

void MemScreen::set_palette(PSD psd, int first, int count, const GdPalEntry* pal) {
  MemScreen* s = self(psd);
  // The r, g and b fields carry YCbCr here and are stored as RGB. Entries that would land past 255
  // are dropped.
  for (int k = 0; k < count && first + k < 256; ++k)
    gd_ycbcr_to_rgb(pal[k].r, pal[k].g, pal[k].b, &s->rgb_[size_t(first + k) * 3]);
  // A load from entry 0 that reaches entry 8 gets a fixed colour there, set after the loop so that
  // the converted one does not replace it. A load starting at a later entry keeps its own colour.
  if (first == 0 && count > 8) {
    s->rgb_[8 * 3] = 248;
    s->rgb_[8 * 3 + 1] = 0;
    s->rgb_[8 * 3 + 2] = 248;
  }
}

// Both ends are included and clipped: x from -3 to 2 writes the three pixels 0 to 2.
void MemScreen::put_span(int x1, int x2, int y, uint8_t v) {
  if (y < 0 || y >= h_) return;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, w_ - 1);
  if (x1 > x2) return;
  uint8_t* row = &pixels_[size_t(y) * size_t(w_)];
  // Drawing the same span twice in this mode restores the old pixels.
  if (GdGetMode() == GD_MODE_XOR) {
    for (int x = x1; x <= x2; ++x) row[x] ^= v;
  } else {
    std::memset(row + x1, v, size_t(x2 - x1 + 1));
  }
}

void MemScreen::draw_pixel(PSD psd, int x, int y, GdPixel c) { self(psd)->put_span(x, x, y, uint8_t(c)); }

GdPixel MemScreen::read_pixel(PSD psd, int x, int y) {
  MemScreen* s = self(psd);
  if (x < 0 || y < 0 || x >= s->w_ || y >= s->h_) return 0;
  return s->at(x, y);
}

void MemScreen::hline(PSD psd, int x1, int x2, int y, GdPixel c) { self(psd)->put_span(x1, x2, y, uint8_t(c)); }

void MemScreen::vline(PSD psd, int x, int y1, int y2, GdPixel c) {
  for (int y = y1; y <= y2; ++y) self(psd)->put_span(x, x, y, uint8_t(c));
}

void MemScreen::fill(PSD psd, int x1, int y1, int x2, int y2, GdPixel c) {
  MemScreen* s = self(psd);
  // Clipping comes first because fill_rows checks no bounds.
  x1 = std::max(x1, 0);
  x2 = std::min(x2, s->w_ - 1);
  y1 = std::max(y1, 0);
  y2 = std::min(y2, s->h_ - 1);
  if (x1 > x2 || y1 > y2) return;
  // XOR needs the old pixels, which fill_rows never reads.
  if (GdGetMode() == GD_MODE_XOR) {
    for (int y = y1; y <= y2; ++y) s->put_span(x1, x2, y, uint8_t(c));
    return;
  }
  fill_rows(&s->pixels_[size_t(y1) * size_t(s->w_) + size_t(x1)], size_t(s->w_), y2 - y1 + 1,
            size_t(x2 - x1 + 1), uint8_t(c));
}

void MemScreen::fill_rows(uint8_t* row, size_t pitch, int rows, size_t n, uint8_t v) {
  // A call to memset costs more than a narrow row itself (a grid line is
  // two pixels wide, a cell a few dozen): rows narrower than 64 are stored
  // here, as at most two overlapping stores of 2, 4, 8 or 16 bytes, or as
  // 16-byte stores and one more for the end.
  uint8_t v16[16];
  std::memset(v16, v, sizeof v16);
  const auto put = [&](uint8_t* p, size_t k) { std::memcpy(p, v16, k); };
  if (n >= 64) {
    for (int y = 0; y < rows; ++y, row += pitch) std::memset(row, v, n);
  } else if (n > 32) {
    for (int y = 0; y < rows; ++y, row += pitch) {
      put(row, 16), put(row + 16, 16);
      // Stops with at most 16 bytes left for the closing store. For n = 50 it writes 32 to 47,
      // then the last store covers 34 to 49.
      for (size_t i = 32; i + 16 < n; i += 16) put(row + i, 16);
      put(row + n - 16, 16);
    }
  } else if (n >= 16) {
    for (int y = 0; y < rows; ++y, row += pitch) put(row, 16), put(row + n - 16, 16);
  } else if (n >= 8) {
    for (int y = 0; y < rows; ++y, row += pitch) put(row, 8), put(row + n - 8, 8);
  } else if (n >= 4) {
    for (int y = 0; y < rows; ++y, row += pitch) put(row, 4), put(row + n - 4, 4);
  } else if (n == 2) {
    for (int y = 0; y < rows; ++y, row += pitch) put(row, 2);
  } else if (n == 3) {
    for (int y = 0; y < rows; ++y, row += pitch) put(row, 2), row[2] = v;
  } else {
    // Here n is 1, as the caller has already returned for an empty span.
    for (int y = 0; y < rows; ++y, row += pitch) *row = v;
  }
}

void MemScreen::area(PSD psd, const GdDrawArea* a) {
  MemScreen* s = self(psd);
  // With no value left undrawn, a row is copied as a whole (what of it is
  // on the screen).
  const bool every = a->transparent < 0 || a->transparent > 255;
  // x1 is one past the last column.
  const int x0 = std::max(a->dstx, 0), x1 = int(std::min<long>(long(a->dstx) + a->w, s->w_));
  for (int j = 0; j < a->h; ++j) {
    const int y = a->dsty + j;
    if (y < 0 || y >= s->h_) continue;
    // Only the destination is clipped; the caller keeps the source rectangle within its pixels.
    const uint8_t* src = a->pixels + size_t(a->srcy + j) * size_t(a->pitch) + size_t(a->srcx);
    uint8_t* dst = &s->pixels_[size_t(y) * size_t(s->w_)];
    if (every) {
      // Columns cut off at the left are skipped in the source too: with dstx -5 the copy starts at
      // src + 5.
      if (x0 < x1) std::memcpy(dst + x0, src + (x0 - a->dstx), size_t(x1 - x0));
      continue;
    }
    for (int i = 0; i < a->w; ++i) {
      const int x = a->dstx + i;
      if (x < 0 || x >= s->w_ || int(src[i]) == a->transparent) continue;
      dst[x] = src[i];
    }
  }
}

std::vector<uint8_t> MemScreen::to_rgb() const {
  std::vector<uint8_t> out(pixels_.size() * 3);
  for (size_t i = 0; i < pixels_.size(); ++i) std::memcpy(&out[i * 3], &rgb_[size_t(pixels_[i]) * 3], 3);
  return out;
}

int MemScreen::write_png(const std::string& host_path, std::string& error) const {
  board::screen::Image img;
  img.w = w_;
  img.h = h_;
  img.rgb = to_rgb();
  return board::screen::write_png(img, host_path, error);
}

}  // namespace kiv::winsys
