// What the font classes share: reading glyph files, the FT glyph table with
// its checks, drawing glyphs into font_pixbuf, and the drawing frame of the
// proportional classes.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "menu/core/lang/fonts.h"

namespace kiv::menu::font {

using Bytes = std::vector<uint8_t>;

// Reads a glyph file ("fonts/...", below the root) whole. 0, or -1 when it
// is missing, unreadable or larger than any of ours.
int read_file(const char* path, Bytes& out);

constexpr uint16_t FT_MAGIC = 0x5446;
constexpr int FT_HEADER_BYTES = 16, FT_ENTRY_BYTES = 8;

// One checked glyph of an FT file. Width 0: no glyph (none, or a size
// beyond 16 x 16); bits null: a bitmap that failed its check, drawn blank.
struct FtGlyph {
  uint8_t width = 0, height = 0;
  uint16_t nbytes = 0;  // height rows of ceil(width / 8) bytes
  const uint8_t* bits = nullptr;
};

// Reads an FT file and loads its table (ft_load). 0, or -1 when it is
// missing, unreadable, short or has a wrong header.
int read_ft(const char* path, uint16_t set_id, int count, Bytes& file, std::vector<FtGlyph>& out);

// The first `count` entries of an FT file whose header holds the magic and
// `set_id`. Every entry is checked: a size beyond 16 x 16 gives no glyph; a
// byte count other than that of its rows, or a bitmap not within the file,
// a blank glyph of its width. An entry the file does not hold gives no
// glyph. -1 for a short file or a wrong header.
int ft_load(const Bytes& file, uint16_t set_id, int count, std::vector<FtGlyph>& out);
// The entry, or an empty glyph outside the table.
inline const FtGlyph& ft_at(const std::vector<FtGlyph>& t, int n) {
  static const FtGlyph none;
  return n >= 0 && size_t(n) < t.size() ? t[size_t(n)] : none;
}

// The glyph of code c in an 8 x 16 file (16 bytes), null outside the file.
inline const uint8_t* cell8(const Bytes& file, int c) {
  return c >= 0 && (size_t(c) + 1) * 16 <= file.size() ? file.data() + size_t(c) * 16 : nullptr;
}
// Glyph n of a 16 x 16 file (32 bytes), null outside the file.
inline const uint8_t* cell16(const Bytes& file, int n) {
  return n >= 0 && (size_t(n) + 1) * 32 <= file.size() ? file.data() + size_t(n) * 32 : nullptr;
}

// font_pixbuf as a picture `stride` pixels wide and 16 high (stride at most
// 720); glyph pixels beyond it are dropped.
struct Canvas {
  int stride;
  uint8_t fg, bg;
  void clear();
  // A bitmap of `h` rows, each starting on a byte boundary (ceil(w / 8)
  // bytes), the most significant bit leftmost; null draws nothing.
  void bits(int x, int w, int h, const uint8_t* rows);
  void glyph8(int x, const uint8_t* rows) { bits(x, 8, 16, rows); }
  void glyph16(int x, const uint8_t* rows) { bits(x, 16, 16, rows); }
  // An FT glyph at x; its width.
  int glyph(int x, const FtGlyph& g) {
    bits(x, g.width, g.height, g.bits);
    return g.width;
  }
};

// A single-byte script of an FT file whose entry n is the code first + n:
// ASCII from asc16 (8 pixels), codes from `first` from the table, the
// others nothing. Its width, and its drawing in the stored order.
int ft_script_width(const uint8_t* text, int count, int first, const std::vector<FtGlyph>& glyphs);
void ft_script_draw(const uint8_t* text, int count, int first, const Bytes& asc16, const std::vector<FtGlyph>& glyphs,
                    Canvas& canvas);

// The visual (left-to-right) order of a right-to-left text, as indices into
// `text`: scanning from its last byte, a byte for which `single` holds is
// placed alone; a stretch of other bytes (digits, Latin words) keeps its
// stored order. Items are placed while fewer than 63 are; a stretch is cut
// so that at most RTL_WORK_BYTES are. The count placed.
int rtl_order(const uint8_t* text, int count, bool (*single)(uint8_t), int out[RTL_WORK_BYTES]);

// The font-info answer every class gives: fixed, 256 widths of 8.
bool fixed_info(int maxwidth, int height, winsys::GdFontInfo* info);

// A proportional class: its measure and its drawing into a canvas.
using MeasureFn = int (*)(GdFont* font, const uint8_t* text, int count);
using RenderFn = void (*)(GdFont* font, const uint8_t* text, int count, Canvas& canvas);
// DrawText of RUSFONT, THAIFONT, HEBRFONT and PSFONT: overlay text as it is
// (y not 0), overlay cells packed from the rendering (y 0), else the
// rendering on the screen.
void draw_proportional(GdFont* font, PSD psd, int x, int y, const void* text, int count, int flags, MeasureFn measure,
                       RenderFn render);
// GetTextSize of the same classes.
void size_proportional(GdFont* font, const void* text, int count, int* width, int* height, int* baseline,
                       MeasureFn measure);

// The procedure table of a proportional class whose record is `Font`:
// fixed font info (maxwidth 8, height 16), its measure, its drawing.
template <typename Font, MeasureFn Measure, RenderFn Render>
constexpr GdFontProcs proportional_procs() {
  return GdFontProcs{0,
                     [](GdFont*, winsys::GdFontInfo* info) { return fixed_info(8, FONT_HEIGHT, info); },
                     [](GdFont* f, const void* text, int count, int, int* w, int* h, int* b) {
                       size_proportional(f, text, count, w, h, b, Measure);
                     },
                     nullptr,
                     [](GdFont* f) { delete static_cast<Font*>(f); },
                     [](GdFont* f, PSD psd, int x, int y, const void* text, int count, int flags) {
                       draw_proportional(f, psd, x, y, text, count, flags, Measure, Render);
                     }};
}

// A new font record of a class with its common head filled in, named by
// the face it serves (null when memory is short).
template <typename Font>
Font* new_font(const GdFontProcs* procs, const char* face, int height, int attr) {
  auto* f = new (std::nothrow) Font;
  if (f) {
    f->fontprocs = procs;
    f->name = face;
    f->fontsize = height;
    f->fontattr = attr;
  }
  return f;
}

}  // namespace kiv::menu::font
