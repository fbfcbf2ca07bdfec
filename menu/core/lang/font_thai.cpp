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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Sixteen rows of 16 pixels, the leftmost in the top bit: rows 0-7 and
// 8-15.
using W8 = uint16_t __attribute__((vector_size(16)));

// A cell as the fast way draws it: its bytes, its composed rows (cut to the
// base's width and rows) and the pixels it advances.
struct alignas(64) Kept {
  W8 top{}, bottom{};
  uint32_t tag = 0;  // the cell's bytes and their count (above bit 24); 0: none kept
  int advance = 0;
};
constexpr int kKeptBits = 8;  // the cells kept, by a hash of their bytes

struct ThaiFont : GdFont {
  Bytes file;  // "fonts/thai/thai16"
  Bytes asc;   // "fonts/asc16"
  std::vector<FtGlyph> glyphs;
  uint8_t widths[256] = {};  // of each byte alone: 8 ASCII, std(c) from 0xA1
  Kept kept[1 << kKeptBits];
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

// The plain way: cell by cell from the start of the text, each cell's
// bitmap built in a work area as it is specified.
void thai_compose(GdFont* gf, const uint8_t* t, int count, font::Canvas& canvas) {
  ThaiFont* f = F(gf);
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
    uint8_t work[kCellBytes] = {};
    if (base.bits) std::memcpy(work, base.bits, base.nbytes);
    for (int k = 0; k < 2; ++k)
      if (cell.marks[k] >= 0)
        put_mark(work, base.nbytes, base.width, font::ft_at(f->glyphs, cell.marks[k]), cell.left[k]);
    canvas.bits(x, base.width, base.height, work);
    x += base.width;
  }
}

// ---- The fast way ----
//
// A cell begins at every byte that does not combine with the one before it
// (thai_cluster takes the byte, and the one or two after it that combine in
// turn), so the cells' places come from the bytes side by side and each
// cell from its own bytes alone. Each is composed once (its marks stacked
// onto the base's two columns of 16 rows, as the plain way lays them) and
// kept; the line lays the kept rows one after another.

// A cell's rows composed from its bytes.
void compose(ThaiFont* f, const uint8_t* bytes, int n, Kept& out) {
  using font::V16;
  const thai_cell_t cell = thai_cluster(bytes, n, 0);
  V16 left = V16{}, right = V16{};
  int w = 0, h = 0;
  if (cell.ascii) {
    if (const uint8_t* rows = font::cell8(f->asc, cell.base)) left = font::load16(rows);
    w = 8;
    h = FONT_HEIGHT;
  } else if (const FtGlyph& base = font::ft_at(f->glyphs, cell.base); base.width) {
    w = base.width;
    h = std::min(int(base.height), FONT_HEIGHT);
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
  }
  // The marks' rows below the base's, and pixels right of its width, are cut.
  alignas(16) uint16_t rows[FONT_HEIGHT] = {};
  const auto keep = w ? uint16_t(0xFFFF << (16 - w)) : uint16_t(0);
  for (int k = 0; k < h; ++k) rows[k] = uint16_t((left[k] << 8 | right[k]) & keep);
  std::memcpy(&out.top, rows, sizeof out.top);
  std::memcpy(&out.bottom, rows + 8, sizeof out.bottom);
  out.advance = w;
}

// Lays rows of 16 pixels one after another into the canvas's columns from
// pixel 0, each column written whole once (the pixels waiting for a
// column pair are kept in registers).
struct Pen {
  W8 top{}, bottom{};  // the waiting pixels, the first in the top bit
  int fill = 0;        // how many (0-15)
  int col = 1;         // the next column of canvas_bits to write
  void put(const W8& t, const W8& b, int w) {
    const int at = fill;
    top |= t >> at;
    bottom |= b >> at;
    fill = at + w;
    if (fill < 16) return;
    flush();
    fill -= 16;
    top = (t << 1) << (15 - at);  // the pixels past the pair
    bottom = (b << 1) << (15 - at);
  }
  // The waiting pixels as the next two columns.
  void flush() {
    const font::V16 lo = font::V16(top), hi = font::V16(bottom);
    font::store16(font::canvas_bits[col], font::odds(lo, hi));  // the high bytes: the left column
    font::store16(font::canvas_bits[col + 1], font::evens(lo, hi));
    col += 2;
  }
};

// The bytes of a stretch (16 of them) that combine with the one before:
// bit k for byte k, `prev` pointing at the byte before the first. The
// ranges of Combine.
[[gnu::always_inline]] inline uint32_t combining(const uint8_t* prev) {
  using U = font::V16;
  const U p = font::load16(prev), c = font::load16(prev + 1);
  auto in = [](U v, int lo, int hi) { return U((v - uint8_t(lo)) <= uint8_t(hi - lo)); };
  auto is = [](U v, int a) { return U(v == uint8_t(a)); };
  const U consonant = in(p, 0xA1, 0xCE);
  const U kind2 = is(p, 0xD4) | is(p, 0xD8), kind3 = is(p, 0xD1) | is(p, 0xD6) | is(p, 0xD9),
          kind4 = is(p, 0xD5) | is(p, 0xD7);
  const U tones = in(c, 0xE8, 0xEB);
  const U m = (consonant & (is(c, 0xD1) | in(c, 0xD4, 0xDA) | in(c, 0xE7, 0xEE))) |
              (kind2 & (tones | in(c, 0xEC, 0xED))) | (kind3 & tones) | (kind4 & (tones | is(c, 0xE7)));
#if defined(__SSE2__)
  return uint32_t(_mm_movemask_epi8(__m128i(m)));
#else
  uint32_t bits = 0;
  for (int k = 0; k < 16; ++k) bits |= uint32_t(m[k] >> 7) << k;
  return bits;
#endif
}

// The fast way: the line's cells laid, and the text's width as
// thai_measure_line gives it.
int thai_line(GdFont* gf, const uint8_t* t, int count, font::Canvas& canvas) {
  ThaiFont* f = F(gf);
  constexpr int kLimit = FONT_PIXBUF_WIDTH, kStep = 64;
  // A stretch of the text: the byte before it, its 64 bytes, the 16 after
  // them (a cell's bytes reach 2 on), zeros past the text (a zero combines
  // with nothing, as no byte does).
  alignas(16) uint8_t buf[1 + kStep + 16 + 15];
  Pen pen;
  canvas.column(0);  // the pen writes from column 1 on
  int x = 0, w = 0;
  uint8_t before = 0;
  for (int at = 0; at < count; at += kStep) {
    const int n = std::min(count - at, kStep + 16);
    buf[0] = before;
    std::memcpy(buf + 1, t + at, size_t(n));
    std::memset(buf + 1 + n, 0, sizeof buf - 1 - size_t(n));
    // Bit k: byte k of the stretch combines with the one before (those
    // after the stretch above).
    uint64_t joins = 0;
    for (int g = 0; g < 4; ++g) joins |= uint64_t(combining(buf + 16 * g)) << (16 * g);
    const uint64_t joins_after = combining(buf + 16 * 4);
    uint64_t starts = ~joins;
    if (count - at < kStep) starts &= (uint64_t(1) << (count - at)) - 1;
    for (; starts; starts &= starts - 1) {
      const int i = __builtin_ctzll(starts);
      const uint64_t after = ((joins >> i) >> 1) | joins_after << (63 - i);  // from byte i + 1 on
      // The cell's bytes by whether the next one and the one after join:
      // one, one, two, three (its size comes with them).
      static constexpr uint32_t kTake[4] = {0x010000FF, 0x0200FFFF, 0x010000FF, 0x03FFFFFF};
      const uint32_t take = kTake[after & 3];
      uint32_t key;
      std::memcpy(&key, buf + 1 + i, sizeof key);
      key = (key & take & 0xFFFFFF) | (take & 0xFF000000);
      const int size = int(take >> 24);
      w += f->widths[buf[1 + i]];
      if (x < kLimit) {
        Kept& k = f->kept[(key * 0x9E3779B1u) >> (32 - kKeptBits)];
        if (k.tag != key) {
          compose(f, buf + 1 + i, size, k);
          k.tag = key;
        }
        pen.put(k.top, k.bottom, k.advance);
        x += k.advance;
      } else if (w >= kLimit) {
        break;
      }
    }
    if (x >= kLimit && w >= kLimit) break;
    before = buf[kStep];
  }
  pen.flush();
  canvas.fresh = std::max(canvas.fresh, pen.col);
  return w;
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

const GdFontProcs thai_procs =
    font::proportional_procs<ThaiFont, thai_measure, thai_compose, thai_measure_line, thai_line>();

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
