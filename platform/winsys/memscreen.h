// An in-memory 8-bit palette screen: a screen device whose pixels are
// palette indices in memory. The engine uses one when no screen driver is
// given; tests and benchmarks draw on it and read it back. Its palette takes
// entries in the board's YCbCr form and converts them as the board does; a
// load from 0 of more than 8 entries makes index 8 the colour key
// (248, 0, 248), through which the board shows the video.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsys/device.h"

namespace kiv::winsys {

class MemScreen {
 public:
  MemScreen(int width, int height);
  MemScreen(const MemScreen&) = delete;
  MemScreen& operator=(const MemScreen&) = delete;

  // The screen device to hand to the engine (MwDrivers::screen).
  PSD device() { return &dev_; }
  int width() const { return w_; }
  int height() const { return h_; }
  uint8_t at(int x, int y) const { return pixels_[size_t(y) * size_t(w_) + size_t(x)]; }
  const std::vector<uint8_t>& pixels() const { return pixels_; }
  void clear(uint8_t index);
  // The palette in RGB (256 entries of 3 bytes).
  const uint8_t* rgb(int index) const { return &rgb_[size_t(index) * 3]; }
  // The screen through the palette as RGB rows (w * h * 3 bytes).
  std::vector<uint8_t> to_rgb() const;
  // Writes the screen as an RGB PNG. 0, or -1 with `error` set.
  int write_png(const std::string& host_path, std::string& error) const;
  int opens() const { return opens_; }
  int closes() const { return closes_; }

 private:
  static MemScreen* self(PSD psd) { return static_cast<MemScreen*>(psd->driver_data); }
  static PSD open(PSD psd);
  static void close(PSD psd);
  static void info(PSD psd, GdScreenInfo* info);
  static void set_palette(PSD psd, int first, int count, const GdPalEntry* pal);
  static void draw_pixel(PSD psd, int x, int y, GdPixel c);
  static GdPixel read_pixel(PSD psd, int x, int y);
  static void hline(PSD psd, int x1, int x2, int y, GdPixel c);
  static void vline(PSD psd, int x, int y1, int y2, GdPixel c);
  static void fill(PSD psd, int x1, int y1, int x2, int y2, GdPixel c);
  static void area(PSD psd, const GdDrawArea* a);
  void put_span(int x1, int x2, int y, uint8_t v);
  // `rows` rows of `n` > 0 bytes of `v` from `row` on, `pitch` apart.
  static void fill_rows(uint8_t* row, size_t pitch, int rows, size_t n, uint8_t v);

  ScreenDevice dev_;
  int w_, h_;
  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> rgb_;
  int opens_ = 0, closes_ = 0;
};

}  // namespace kiv::winsys
