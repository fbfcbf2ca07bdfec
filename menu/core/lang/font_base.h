// What the font classes share: reading glyph files, the FT glyph table with
// its checks, drawing glyphs into font_pixbuf, and the drawing frame of the
// proportional classes.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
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

// How the canvas turns bits into pixels: the fastest way the processor
// has; the portable one (eight pixels at a time from a table); 32 or 64
// pixels at a time with AVX2 or AVX-512 (BW and BITALG); or (tests) the
// plain way whose pixels the others must give: every pixel one by one
// straight into font_pixbuf.
enum class Drawing { best, portable, avx2, avx512, plain };
bool drawing_available(Drawing way);
void set_drawing(Drawing way);

// The canvas's bits, a column of 8 pixels by 16 rows to 16 bytes (a glyph
// 8 wide on a byte boundary is one copy). Column c + 1 holds the pixels 8c
// to 8c + 7; column 0 those left of the picture and the last ones those
// right of the widest (a glyph 16 wide that starts at pixel 719 reaches two
// of them, and the widest way of making pixels reads eight columns at
// once), which are never shown.
constexpr int CANVAS_COLUMNS = FONT_PIXBUF_WIDTH / 8 + 8;
extern uint8_t canvas_bits[CANVAS_COLUMNS][FONT_HEIGHT];
extern Drawing canvas_way;

// Sixteen rows of a column at once (the compiler's vector operations).
using V16 = uint8_t __attribute__((vector_size(16)));
inline V16 load16(const uint8_t* p) {
  V16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store16(uint8_t* p, V16 v) { std::memcpy(p, &v, sizeof v); }
// Bytes of a and b (0-15 a's, 16-31 b's) picked into one vector.
#if defined(__clang__)
#define KIV_SHUFFLE16(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define KIV_SHUFFLE16(a, b, ...) __builtin_shuffle(a, b, V16{__VA_ARGS__})
#endif
// Bytes 0, 2, 4, ... and 1, 3, 5, ... of a and b one after the other: the
// left and right halves of eight rows each of a 16 x 16 glyph.
inline V16 evens(V16 a, V16 b) { return KIV_SHUFFLE16(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30); }
inline V16 odds(V16 a, V16 b) { return KIV_SHUFFLE16(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31); }

// A bitmap at most 16 x 16 (rows starting on a byte boundary) as its two
// columns: the pixels 0-7 and 8-15 of its rows, zero below its `h` rows.
inline void bitmap_columns(const uint8_t* rows, int w, int h, V16& left, V16& right) {
  if (h == FONT_HEIGHT && w <= 8) {
    left = load16(rows);
    right = V16{};
  } else if (h == FONT_HEIGHT) {
    left = evens(load16(rows), load16(rows + 16));
    right = odds(load16(rows), load16(rows + 16));
  } else {
    const int bpr = (w + 7) / 8;
    left = right = V16{};
    for (int k = 0; k < h && k < FONT_HEIGHT; ++k) {
      left[k] = rows[k * bpr];
      if (bpr == 2) right[k] = rows[k * bpr + 1];
    }
  }
}

// font_pixbuf as a picture `stride` pixels wide and 16 high (stride at most
// 720); glyph pixels beyond it are dropped. The glyphs are laid as bits
// first, eight pixels of a row to a byte as the files hold them, and
// `finish` turns the bits into palette indices in font_pixbuf at once; a
// drawing is clear, glyphs, finish.
struct Canvas {
  int stride;
  uint8_t fg, bg;
  // The columns of canvas_bits below this one hold this drawing's bits;
  // those from it on are cleared as a glyph first reaches them (a column a
  // glyph fills whole needs none).
  int fresh = 0;
  // Every pixel the background.
  void clear();
  // A bitmap of `h` rows, each starting on a byte boundary (ceil(w / 8)
  // bytes), the most significant bit leftmost; null draws nothing. Its `w`
  // pixels of each row replace what lay there.
  void bits(int x, int w, int h, const uint8_t* rows);
  // Column k of the bits, to be written whole.
  uint8_t* column(int k) {
    if (k > fresh) clear_columns(k);
    if (k >= fresh) fresh = k + 1;
    return canvas_bits[k];
  }
  // Columns up to k cleared where no glyph reached them yet (eight more
  // at once: glyphs come from the left).
  void ready(int k) {
    if (k >= fresh) clear_columns(k + 8);
  }
  void clear_columns(int end);  // clears fresh .. end - 1, the new fresh
  // 8 x 16, one byte a row.
  void glyph8(int x, const uint8_t* rows) {
    if (canvas_way == Drawing::plain || !rows || x < 0 || (x & 7) || x >= stride) return bits(x, 8, 16, rows);
    std::memcpy(column((x >> 3) + 1), rows, FONT_HEIGHT);
  }
  // 16 x 16, two bytes a row.
  void glyph16(int x, const uint8_t* rows) {
    if (canvas_way == Drawing::plain || !rows || x < 0 || (x & 7) || x >= stride) return bits(x, 16, 16, rows);
    const V16 a = load16(rows), b = load16(rows + 16);
    store16(column((x >> 3) + 1), evens(a, b));
    store16(column((x >> 3) + 2), odds(a, b));
  }
  // A glyph at most 16 x 16 (`w` by `h`) as its two columns: the pixels
  // 0-7 and 8-15 of its rows, one byte a row; what lies beyond its width
  // and rows is not drawn.
  void cell(int x, int w, int h, V16 left, V16 right);
  // font_pixbuf holds the picture.
  void finish();
};

// The glyph each byte draws in a single-byte script of an FT file whose
// entry n is the code first + n: ASCII from asc16 (8 pixels), codes from
// `first` from the table, the others nothing (no width). Looked up by the
// byte, made when the font is made.
struct ByteGlyphs {
  const uint8_t* rows[256] = {};  // null: blank in its width
  uint8_t width[256] = {}, height[256] = {};
  bool whole8[256] = {};  // a glyph 8 x 16 with its rows
  void load(const Bytes& asc16, int first, const std::vector<FtGlyph>& glyphs);
  // The width of a text, or once it is `limit` or more, a width from there.
  int measure(const uint8_t* text, int count, int limit = INT_MAX) const {
    int w = 0, i = 0;
    for (; i + 16 <= count && w < limit; i += 16)  // the limit looked at every 16 bytes
      for (int k = 0; k < 16; ++k) w += width[text[i + k]];
    for (; i < count && w < limit; ++i) w += width[text[i]];
    return w;
  }
  // The glyph of byte c at x; its width.
  int draw(Canvas& canvas, int x, uint8_t c) const {
    if (whole8[c])
      canvas.glyph8(x, rows[c]);
    else
      canvas.bits(x, width[c], height[c], rows[c]);
    return width[c];
  }
  // The text in the stored order, up to the canvas's width; the width drawn
  // (once it reaches the canvas's width, a width from there).
  int draw(Canvas& canvas, const uint8_t* text, int count) const;
};

// Glyphs one after another from pixel 0 up to the canvas's width: glyph i
// of n is byte b of the table t, where at(i, t, b) sets them. The width
// drawn, as ByteGlyphs::draw gives it.
template <typename At>
int draw_run(Canvas& canvas, int n, At at) {
  int x = 0;
  const ByteGlyphs* t = nullptr;
  uint8_t c = 0;
  if (canvas_way == Drawing::plain) {
    for (int i = 0; i < n && x < canvas.stride; ++i) {
      at(i, t, c);
      x += t->draw(canvas, x, c);
    }
    return x;
  }
  // From the left, so x is never below 0. The canvas's fresh column kept
  // here meanwhile (the bits' stores could be its own, for the compiler).
  const int stride = canvas.stride;
  int fresh = canvas.fresh;
  for (int i = 0; i < n && x < stride; ++i) {
    at(i, t, c);
    const int k = (x >> 3) + 1;
    if (t->whole8[c] && !(x & 7) && k <= fresh) {
      std::memcpy(canvas_bits[k], t->rows[c], FONT_HEIGHT);
      fresh += k == fresh;
    } else {
      canvas.fresh = fresh;
      if (t->whole8[c] && !(x & 7))
        std::memcpy(canvas.column(k), t->rows[c], FONT_HEIGHT);
      else
        canvas.bits(x, t->width[c], t->height[c], t->rows[c]);
      fresh = canvas.fresh;
    }
    x += t->width[c];
  }
  canvas.fresh = fresh;
  return x;
}

// ---- Right to left ------------------------------------------------------------------------

// The bidirectional classes of a code page's bytes, as the Unicode
// bidirectional algorithm names them (one paragraph, no embeddings).
enum class Bidi : uint8_t { L, R, AL, EN, ES, ET, CS, AN, WS, ON };
struct BidiClasses {
  Bidi of[256];
};
// ASCII as Unicode classes it (letters L, digits EN, "+-" ES, "#$%" ET,
// ",./:" CS, the space WS, the rest ON); the bytes from `first_letter` the
// script's letters (`letters`: R, or AL for an Arabic script); the other
// bytes, which draw nothing, ON.
constexpr BidiClasses bidi_classes(int first_letter, Bidi letters) {
  BidiClasses t{};
  for (int b = 0; b < 256; ++b) {
    Bidi c = Bidi::ON;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
      c = Bidi::L;
    else if (b >= '0' && b <= '9')
      c = Bidi::EN;
    else if (b == '+' || b == '-')
      c = Bidi::ES;
    else if (b == '#' || b == '$' || b == '%')
      c = Bidi::ET;
    else if (b == ',' || b == '.' || b == '/' || b == ':')
      c = Bidi::CS;
    else if (b == ' ')
      c = Bidi::WS;
    else if (b >= first_letter)
      c = letters;
    t.of[b] = c;
  }
  return t;
}

// One byte of a visual text: where it stands in the stored text, and the
// byte drawn (a bracket in a right-to-left stretch mirrored).
struct RtlItem {
  int at;
  uint8_t code;
};

// The visual (left-to-right) order of a text of a right-to-left script. A
// text without a right-to-left letter reads as written. Otherwise the line
// runs right to left and every byte gets its direction as the Unicode
// bidirectional algorithm resolves it (rules W1-W7, N0-N2, I2, L2, L4):
// digits after a Latin letter and the neutrals (spaces, punctuation,
// bracket pairs) between two left-to-right stretches join them, so a Latin
// phrase stays whole; digits keep their order; the rest is reversed byte
// by byte. Scanning from the last byte, a right-to-left byte is placed
// alone and a left-to-right stretch whole; items are placed while fewer
// than 63 are, a stretch cut so that at most RTL_WORK_BYTES are. A text
// longer than 256 bytes is looked at from its last 256. The count placed.
int rtl_order(const uint8_t* text, int count, const BidiClasses& classes, RtlItem out[RTL_WORK_BYTES]);

// The font-info answer every class gives: fixed, 256 widths of 8.
bool fixed_info(int maxwidth, int height, winsys::GdFontInfo* info);

// A proportional class: its measure and its drawing into a canvas.
using MeasureFn = int (*)(GdFont* font, const uint8_t* text, int count);
using RenderFn = void (*)(GdFont* font, const uint8_t* text, int count, Canvas& canvas);
// A drawing that measures as it goes (a class's fast way): the text
// rendered into a canvas as wide as font_pixbuf, and its width as the
// line's measure gives it (the canvas is then cut to that width).
using RenderLineFn = int (*)(GdFont* font, const uint8_t* text, int count, Canvas& canvas);
// DrawText of RUSFONT, THAIFONT, HEBRFONT and PSFONT: overlay text as it is
// (y not 0), overlay cells packed from the rendering (y 0), else the
// rendering on the screen. With `line`, the ways other than the plain one
// draw through it in place of measure and render.
void draw_proportional(GdFont* font, PSD psd, int x, int y, const void* text, int count, int flags, MeasureFn measure,
                       RenderFn render, RenderLineFn line = nullptr);
// GetTextSize of the same classes.
void size_proportional(GdFont* font, const void* text, int count, int* width, int* height, int* baseline,
                       MeasureFn measure);

// The procedure table of a proportional class whose record is `Font`:
// fixed font info (maxwidth 8, height 16), its measure, its drawing. A
// drawing measures with `Line`, which may stop counting once the text is
// 720 pixels wide (it is cut there); `Fast`, when given, draws in the ways
// other than the plain one.
template <typename Font, MeasureFn Measure, RenderFn Render, MeasureFn Line = Measure, RenderLineFn Fast = nullptr>
constexpr GdFontProcs proportional_procs() {
  return GdFontProcs{0,
                     [](GdFont*, winsys::GdFontInfo* info) { return fixed_info(8, FONT_HEIGHT, info); },
                     [](GdFont* f, const void* text, int count, int, int* w, int* h, int* b) {
                       size_proportional(f, text, count, w, h, b, Measure);
                     },
                     nullptr,
                     [](GdFont* f) { delete static_cast<Font*>(f); },
                     [](GdFont* f, PSD psd, int x, int y, const void* text, int count, int flags) {
                       draw_proportional(f, psd, x, y, text, count, flags, Line, Render, Fast);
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
