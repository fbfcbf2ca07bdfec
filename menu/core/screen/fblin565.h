// The 16-bit linear subdriver of the framebuffer record (fb_psd): RGB565
// pixels, little-endian, `linelen` pixels a line, at `addr`.
//
// In copy mode every pixel value drawn is a palette index (0-255):
// DrawPixel, DrawHorzLine, DrawVertLine, FillRect and DrawArea store the
// index's RGB565 colour from the table below. In XOR mode the index is
// combined with the stored 16-bit value as it is. ReadPixel answers the low
// 8 bits of the stored value. Everything is clipped to xres x yres.
//
// DrawArea without a transparent value looks up two indices at once in a
// table of pairs (256 KiB, made again after a palette change), 16 pixels a
// step with AVX2 where the processor has it.
#pragma once

#include <cstdint>

#include "winsys/device.h"

namespace kiv::menu {

// The stored pixel of each palette index, as it lies in memory
// (little-endian RGB565).
extern uint16_t fblin565_pixel[256];
// ((R & 0xF8) << 8) | ((G & 0xFC) << 3) | (B >> 3)
uint16_t fblin565_rgb(uint8_t r, uint8_t g, uint8_t b);
// To be called after fblin565_pixel changed.
void fblin565_changed();

// Puts the subdriver's slots into `psd` and initialises it: `linelen`,
// given in bytes, becomes pixels.
void fblin565_attach(winsys::ScreenDevice* psd);

void fblin565_drawpixel(winsys::PSD psd, int x, int y, winsys::GdPixel c);
winsys::GdPixel fblin565_readpixel(winsys::PSD psd, int x, int y);
void fblin565_drawhorzline(winsys::PSD psd, int x1, int x2, int y, winsys::GdPixel c);
void fblin565_drawvertline(winsys::PSD psd, int x, int y1, int y2, winsys::GdPixel c);
void fblin565_fillrect(winsys::PSD psd, int x1, int y1, int x2, int y2, winsys::GdPixel c);
void fblin565_drawarea(winsys::PSD psd, const winsys::GdDrawArea* area);

}  // namespace kiv::menu
