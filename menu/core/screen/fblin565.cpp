/*
 * Draws 8-bit palette indices on a 16-bit 5-6-5 linear screen. fblin565_attach() hooks the drawing
 * functions into a screen device, and points, lines and rectangles are clipped and then go through
 * span(), which looks the colour up in fblin565_pixel. Opaque blocks use a second table of pixel
 * pairs derived from the first, so fblin565_changed() must follow a change of fblin565_pixel, or
 * blocks keep the old colours while lines show the new ones.
 */
#include "menu/core/screen/fblin565.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kiv::menu {

using winsys::GD_MODE_XOR;
using winsys::GdDrawArea;
using winsys::GdGetMode;
using winsys::GdPixel;
using winsys::PSD;

// Entries go to the screen unchanged, so they must already be in the byte order that
// fblin565_rgb() returns.
uint16_t fblin565_pixel[256] = {};

namespace {

// Two pixels at once: for the two indices as they lie in memory, the two
// stored pixels as they lie in memory. Made again from fblin565_pixel when
// it changed (fblin565_changed()).
uint32_t g_pair[65536];
// Starts true so that the first opaque block builds the table.
bool g_pair_stale = true;

// As many pixels as the wide loop takes, 16 at a time: the pairs of a
// 16-byte load looked up at once (AVX2 where the processor has it).
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t pairs_avx2(const uint8_t* src, uint16_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i idx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // The sixteen index bytes make eight 16-bit pair numbers, widened to 32 bits for the gather;
    // the scale 4 is the size of a g_pair entry in bytes.
    const __m256i px = _mm256_i32gather_epi32(reinterpret_cast<const int*>(g_pair), _mm256_cvtepu16_epi32(idx), 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), px);
  }
  // A multiple of 16; the caller must draw the remaining pixels itself.
  return i;
}
const bool g_avx2 = __builtin_cpu_supports("avx2");
size_t pairs_wide(const uint8_t* src, uint16_t* dst, size_t n) { return g_avx2 ? pairs_avx2(src, dst, n) : 0; }
#else
size_t pairs_wide(const uint8_t*, uint16_t*, size_t) { return 0; }
#endif

void make_pairs() {
  for (uint32_t p = 0; p < 65536; ++p) {
    const uint16_t idx = uint16_t(p);
    uint8_t b[2];
    std::memcpy(b, &idx, 2);
    // Going through memory keeps the left pixel first in either byte order: on a little-endian
    // machine p = 0x0201 gives entry 1, then entry 2.
    const uint16_t px[2] = {fblin565_pixel[b[0]], fblin565_pixel[b[1]]};
    std::memcpy(&g_pair[p], px, 4);
  }
  g_pair_stale = false;
}

// A 16-bit value as it lies in memory, little-endian.
constexpr uint16_t le16(uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) return v;
  return uint16_t((v >> 8) | (v << 8));
}

uint16_t* row(PSD psd, int y) { return static_cast<uint16_t*>(psd->addr) + size_t(y) * size_t(psd->linelen); }

bool inside(PSD psd, int x, int y) { return psd->addr && x >= 0 && y >= 0 && x < psd->xres && y < psd->yres; }

// A span of one line, clipped; false when nothing of it is on the screen.
bool clip_span(PSD psd, int& x1, int& x2, int y) {
  if (!psd->addr || y < 0 || y >= psd->yres) return false;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, psd->xres - 1);
  return x1 <= x2;
}

void span(PSD psd, int x1, int x2, int y, GdPixel c) {
  uint16_t* p = row(psd, y) + x1;
  const size_t n = size_t(x2 - x1 + 1);
  // XOR mixes in the index itself, not its colour, so drawing the same span twice restores the
  // screen.
  if (GdGetMode() == GD_MODE_XOR) {
    const uint16_t v = le16(uint16_t(c));
    for (size_t i = 0; i < n; ++i) p[i] ^= v;
  } else {
    // The mask keeps the lookup within the 256 entries: 0x107 uses entry 7.
    std::fill_n(p, n, fblin565_pixel[c & 0xFF]);
  }
}

}  // namespace

uint16_t fblin565_rgb(uint8_t r, uint8_t g, uint8_t b) {
  // For example 255, 128, 8 gives 0xF800 | 0x0400 | 0x0001 = 0xFC01, stored as bytes 01 FC.
  return le16(uint16_t(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3)));
}

// Only marks the pairs, so several palette changes in a row cost one rebuild, at the next opaque
// block.
void fblin565_changed() { g_pair_stale = true; }

void fblin565_attach(winsys::ScreenDevice* psd) {
  psd->DrawPixel = fblin565_drawpixel;
  psd->ReadPixel = fblin565_readpixel;
  psd->DrawHorzLine = fblin565_drawhorzline;
  psd->DrawVertLine = fblin565_drawvertline;
  psd->FillRect = fblin565_fillrect;
  psd->DrawArea = fblin565_drawarea;
  // row() steps in uint16_t units. Attaching again without resetting linelen would halve it twice.
  psd->linelen /= 2;  // bytes to pixels
}

void fblin565_drawpixel(PSD psd, int x, int y, GdPixel c) {
  if (!inside(psd, x, y)) return;
  span(psd, x, x, y, c);
}

GdPixel fblin565_readpixel(PSD psd, int x, int y) {
  if (!inside(psd, x, y)) return 0;
  return le16(row(psd, y)[x]) & 0xFF;
}

void fblin565_drawhorzline(PSD psd, int x1, int x2, int y, GdPixel c) {
  if (clip_span(psd, x1, x2, y)) span(psd, x1, x2, y, c);
}

void fblin565_drawvertline(PSD psd, int x, int y1, int y2, GdPixel c) {
  y1 = std::max(y1, 0);
  y2 = std::min(y2, psd->yres - 1);
  for (int y = y1; y <= y2; ++y)
    if (inside(psd, x, y)) span(psd, x, x, y, c);
}

void fblin565_fillrect(PSD psd, int x1, int y1, int x2, int y2, GdPixel c) {
  y1 = std::max(y1, 0);
  y2 = std::min(y2, psd->yres - 1);
  for (int y = y1; y <= y2; ++y) {
    int a = x1, b = x2;
    // The x range is the same for each row and y is already clipped, so one failure means that no
    // row is visible.
    if (!clip_span(psd, a, b, y)) return;
    span(psd, a, b, y, c);
  }
}

void fblin565_drawarea(PSD psd, const GdDrawArea* a) {
  if (!psd->addr || !a || !a->pixels) return;
  // The part of the block on the screen.
  const int x0 = std::max(a->dstx, 0), x1 = std::min(a->dstx + a->w, psd->xres);
  const int y0 = std::max(a->dsty, 0), y1 = std::min(a->dsty + a->h, psd->yres);
  if (x0 >= x1 || y0 >= y1) return;
  const size_t n = size_t(x1 - x0);
  const bool xor_mode = GdGetMode() == GD_MODE_XOR;
  for (int y = y0; y < y1; ++y) {
    // Skips what was clipped off the left and top: with dstx = -3 and w = 10, x0 is 0, x1 is 7 and
    // reading starts at srcx + 3.
    const uint8_t* src = a->pixels + size_t(a->srcy + y - a->dsty) * size_t(a->pitch) + size_t(a->srcx + x0 - a->dstx);
    uint16_t* dst = row(psd, y) + x0;
    if (xor_mode) {
      for (size_t i = 0; i < n; ++i)
        if (int(src[i]) != a->transparent) dst[i] ^= le16(src[i]);
    } else if (a->transparent < 0 || a->transparent > 255) {
      // A transparent value outside 0..255 matches no byte, so whole rows can be copied without a
      // test per pixel.
      if (g_pair_stale) make_pairs();
      size_t i = pairs_wide(src, dst, n);
      for (; i + 2 <= n; i += 2) {
        uint16_t idx;
        std::memcpy(&idx, src + i, 2);
        std::memcpy(dst + i, &g_pair[idx], 4);
      }
      // An odd width leaves one pixel: with n = 21 and AVX2, 16 go wide, 4 as pairs and the last
      // here.
      if (i < n) dst[i] = fblin565_pixel[src[i]];
    } else {
      const uint8_t t = uint8_t(a->transparent);
      for (size_t i = 0; i < n; ++i)
        if (src[i] != t) dst[i] = fblin565_pixel[src[i]];
    }
  }
}

}  // namespace kiv::menu
