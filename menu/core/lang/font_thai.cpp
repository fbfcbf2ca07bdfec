// THAIFONT: TIS-620 Thai from an FT file of set 874. Vowel and tone marks
// are stacked onto their consonant in one cell (thai_cluster, thai_compose).
//
// Entries: c - 0xA1 the standard glyph std(c) of every code from 0xA1;
// 6 v + t - 1395 the vowel v (0xD1, 0xD4-0xD7) with the tone t (0xE8-0xED)
// above it, P(v, t); c - 28 the alternate consonant A(c), 0xA1-0xCE.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "menu/core/lang/font_base.h"

namespace kiv::menu {

namespace {

using font::Bytes;
using font::FtGlyph;

constexpr int kThaiEntries = thai_alt(0xCE) + 1;  // 179
constexpr int kCellBytes = 64;                    // the work area of one cell

bool is_upper_vowel(int c) { return c == 0xD1 || (c >= 0xD4 && c <= 0xD7); }
bool is_tone(int c) { return c >= 0xE8 && c <= 0xED; }
bool is_upper_mark(int c) { return is_upper_vowel(c) || (c >= 0xE7 && c <= 0xEE); }
bool is_tall(int c) { return c == 0xBB || c == 0xBD || c == 0xBF; }

struct ThaiFont : GdFont {
  Bytes file;  // "fonts/thai/thai16"
  Bytes asc;   // "fonts/asc16"
  std::vector<FtGlyph> glyphs;
  uint8_t widths[256] = {};  // of each byte alone: 8 ASCII, std(c) from 0xA1
};

ThaiFont* F(GdFont* f) { return static_cast<ThaiFont*>(f); }

// ORs one mark (one byte a row) into a cell of width w, over the cell's
// `nbytes` only.
void put_mark(uint8_t* cell, int nbytes, int w, const FtGlyph& m, bool left) {
  if (!m.bits) return;
  const int bpr = (w + 7) / 8, s = w % 8;
  auto put = [&](int at, uint8_t b) {
    if (at < nbytes) cell[at] |= b;
  };
  for (int r = 0; r < m.height; ++r) {
    const uint8_t b = m.bits[r];
    const int row = r * bpr;
    if (row + bpr > kCellBytes) break;
    if (left) {
      put(row, b);
    } else if (s == 0 || bpr == 1) {
      put(row + bpr - 1, b);
    } else {
      put(row + bpr - 2, uint8_t(b >> s));
      put(row + bpr - 1, uint8_t(b << (8 - s)));
    }
  }
}

// What thai_can_combine gives, as tables: the kind of the byte before
// (0 none, 1 consonant, 2 0xD4 0xD8, 3 0xD1 0xD6 0xD9, 4 0xD5 0xD7) and, per
// kind, the bytes that combine with it.
struct Combine {
  uint8_t kind[256] = {};
  bool with[5][256] = {};
  constexpr Combine() {
    for (int c = 0xA1; c <= 0xCE; ++c) kind[c] = 1;
    kind[0xD4] = kind[0xD8] = 2;
    kind[0xD1] = kind[0xD6] = kind[0xD9] = 3;
    kind[0xD5] = kind[0xD7] = 4;
    for (int c = 0; c < 256; ++c) {
      with[1][c] = c == 0xD1 || (c >= 0xD4 && c <= 0xDA) || (c >= 0xE7 && c <= 0xEE);
      with[2][c] = c >= 0xE8 && c <= 0xED;
      with[3][c] = c >= 0xE8 && c <= 0xEB;
      with[4][c] = c >= 0xE7 && c <= 0xEB;
    }
  }
  bool operator()(int prev, int cur) const {
    return prev >= 0 && prev < 256 && cur >= 0 && cur < 256 && with[kind[prev]][cur];
  }
};
constexpr Combine kCombine;

// The measure: 8 for ASCII, the width of std(c) for a byte from 0xA1 that
// does not combine with the byte before it (a byte that does is drawn in
// the cell of the one before, which was counted or combined in its turn),
// 0 for the others; stops once `limit` is reached.
int thai_width(GdFont* gf, const uint8_t* t, int count, int limit) {
  const ThaiFont* f = F(gf);
  int w = 0;
  for (int i = 0; i < count && w < limit; ++i) {
    const int c = t[i];
    if (i == 0 || !kCombine(t[i - 1], c)) w += f->widths[c];
  }
  return w;
}

int thai_measure(GdFont* gf, const uint8_t* t, int count) { return thai_width(gf, t, count, INT_MAX); }
int thai_measure_line(GdFont* gf, const uint8_t* t, int count) {
  return thai_width(gf, t, count, FONT_PIXBUF_WIDTH);
}

// Thai rendering: cell by cell from the start of the text, each cell's
// base glyph with its marks drawn by `draw(x, cell, base)`.
template <typename Draw>
void thai_cells(ThaiFont* f, const uint8_t* t, int count, font::Canvas& canvas, Draw draw) {
  int x = 0;
  for (int i = 0; i < count && x < canvas.stride;) {
    const thai_cell_t cell = thai_cluster(t, count, i);
    i += cell.consumed;
    if (cell.ascii) {
      canvas.glyph8(x, font::cell8(f->asc, cell.base));
      x += 8;
      continue;
    }
    const FtGlyph& base = font::ft_at(f->glyphs, cell.base);
    if (!base.width) continue;
    draw(x, cell, base);
    x += base.width;
  }
}

// The plain way builds each cell's bitmap in a work area as it is
// specified; the others stack the marks onto the base's two columns of 16
// rows at once.
void thai_compose(GdFont* gf, const uint8_t* t, int count, font::Canvas& canvas) {
  ThaiFont* f = F(gf);
  if (font::canvas_way == font::Drawing::plain) {
    thai_cells(f, t, count, canvas, [&](int x, const thai_cell_t& cell, const FtGlyph& base) {
      uint8_t work[kCellBytes] = {};
      if (base.bits) std::memcpy(work, base.bits, base.nbytes);
      for (int k = 0; k < 2; ++k)
        if (cell.marks[k] >= 0)
          put_mark(work, base.nbytes, base.width, font::ft_at(f->glyphs, cell.marks[k]), cell.left[k]);
      canvas.bits(x, base.width, base.height, work);
    });
    return;
  }
  using font::V16;
  thai_cells(f, t, count, canvas, [&](int x, const thai_cell_t& cell, const FtGlyph& base) {
    V16 left = V16{}, right = V16{};
    if (base.bits) font::bitmap_columns(base.bits, base.width, base.height, left, right);
    const int bpr = (base.width + 7) / 8, s = base.width % 8;
    for (int k = 0; k < 2; ++k) {
      if (cell.marks[k] < 0) continue;
      const FtGlyph& m = font::ft_at(f->glyphs, cell.marks[k]);
      if (!m.bits) continue;
      V16 mark, none;
      font::bitmap_columns(m.bits, 8, m.height, mark, none);  // one byte a row
      if (cell.left[k] || bpr == 1) {
        left |= mark;
      } else if (s == 0) {
        right |= mark;
      } else {  // over the last 8 columns
        left |= mark >> s;
        right |= mark << (8 - s);
      }
    }
    // The marks' rows below the base's are cut with the base's.
    canvas.cell(x, base.width, base.height, left, right);
  });
}

}  // namespace

bool thai_can_combine(int prev, int cur) { return kCombine(prev, cur); }

thai_cell_t thai_cluster(const uint8_t* t, int count, int i) {
  thai_cell_t c;
  const int h = t[i];
  if (h < 0x80) {
    c.ascii = true;
    c.base = h;
    return c;
  }
  if (h <= 0xA0) return c;  // draws nothing
  const int n = i + 1 < count ? t[i + 1] : -1;
  if (!thai_can_combine(h, n)) {
    c.base = thai_std(h);
    return c;
  }
  if (is_upper_vowel(h) && is_tone(n)) {
    c.base = thai_pair(h, n);
    c.consumed = 2;
    return c;
  }
  const int m = n, fb = i + 2 < count ? t[i + 2] : -1;
  bool first_upper;
  if (thai_can_combine(m, fb) && is_upper_vowel(m) && is_tone(fb)) {
    c.base = thai_alt(h);
    c.marks[0] = thai_pair(m, fb);
    c.consumed = 3;
    first_upper = true;
  } else if (thai_can_combine(m, fb)) {
    c.base = thai_std(h);
    c.marks[0] = thai_std(m);
    c.marks[1] = thai_std(fb);
    c.consumed = 3;
    first_upper = is_upper_mark(m);
  } else {
    c.base = thai_std(h);
    c.marks[0] = thai_std(m);
    c.consumed = 2;
    first_upper = is_upper_mark(m);
  }
  c.left[0] = is_tall(h) && first_upper;
  return c;
}

const GdFontProcs thai_procs = font::proportional_procs<ThaiFont, thai_measure, thai_compose, thai_measure_line>();

GdFont* thai_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "THAIFONT") != 0) return nullptr;
  auto* f = font::new_font<ThaiFont>(&thai_procs, "THAIFONT", height, attr);
  if (!f) return nullptr;
  if (font::read_ft("fonts/thai/thai16", 874, kThaiEntries, f->file, f->glyphs) != 0 ||
      font::read_file("fonts/asc16", f->asc) != 0) {
    delete f;
    return nullptr;
  }
  // A mark is laid one byte a row over its base: a wider one is refused
  // (drawn blank). Bases fit the cell's work area already (at most 16 x 16).
  auto refuse_wide = [&](int entry) {
    if (f->glyphs[size_t(entry)].width > 8) f->glyphs[size_t(entry)].bits = nullptr;
  };
  for (int c = 0xD1; c <= 0xEE; ++c)
    if (c == 0xD1 || (c >= 0xD4 && c <= 0xDA) || c >= 0xE7) refuse_wide(thai_std(c));
  for (int v : {0xD1, 0xD4, 0xD5, 0xD6, 0xD7})
    for (int tone = 0xE8; tone <= 0xED; ++tone) refuse_wide(thai_pair(v, tone));
  for (int c = 0; c < 256; ++c)
    f->widths[c] = uint8_t(c < 0x80 ? 8 : c >= 0xA1 ? font::ft_at(f->glyphs, thai_std(c)).width : 0);
  return f;
}

}  // namespace kiv::menu
