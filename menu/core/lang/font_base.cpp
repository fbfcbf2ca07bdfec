// Glyph files, the FT table, the pixel buffer and the proportional frame.
#include "menu/core/lang/font_base.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "board/devices.h"

namespace kiv::menu {

uint8_t font_pixbuf[FONT_PIXBUF_WIDTH * FONT_HEIGHT];

int osd_pack_cells(int width, int height) {
  constexpr int kWorkBytes = 1024;
  static uint8_t work[kWorkBytes];
  if (width <= 0 || height <= 0 || height > FONT_HEIGHT) return 0;
  width = std::min(width, FONT_PIXBUF_WIDTH);
  const int cells = std::min((width + 7) / 8, kWorkBytes / height);
  for (int k = 0; k < cells; ++k)
    for (int r = 0; r < height; ++r) {
      uint8_t b = 0;
      for (int i = 0; i < 8; ++i) {
        const int px = 8 * k + i;
        if (px < width && font_pixbuf[r * width + px]) b |= uint8_t(0x80 >> i);
      }
      work[k * height + r] = b;
    }
  std::memcpy(font_pixbuf, work, size_t(cells * height));
  return cells;
}

}  // namespace kiv::menu

namespace kiv::menu::font {

alignas(64) uint8_t canvas_bits[CANVAS_COLUMNS][FONT_HEIGHT];
Drawing canvas_way = Drawing::best;

namespace {
constexpr size_t kMaxFileBytes = 4u << 20;  // the largest of ours is under 0.5 MB

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

int read_file(const char* path, Bytes& out) {
  out.clear();
  board::DevFd fd(board::dev_open(path, O_RDONLY));
  if (!fd) return -1;
  uint8_t buf[16384];
  for (;;) {
    const ssize_t n = board::dev_read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return -1;
    }
    if (n == 0) return 0;
    if (out.size() + size_t(n) > kMaxFileBytes) {
      out.clear();
      return -1;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

int read_ft(const char* path, uint16_t set_id, int count, Bytes& file, std::vector<FtGlyph>& out) {
  return read_file(path, file) == 0 ? ft_load(file, set_id, count, out) : -1;
}

int ft_load(const Bytes& file, uint16_t set_id, int count, std::vector<FtGlyph>& out) {
  out.clear();
  if (file.size() < size_t(FT_HEADER_BYTES) || le16(file.data()) != FT_MAGIC || le16(file.data() + 4) != set_id)
    return -1;
  out.resize(size_t(count));
  for (int n = 0; n < count; ++n) {
    const size_t at = size_t(FT_HEADER_BYTES) + size_t(n) * FT_ENTRY_BYTES;
    if (at + FT_ENTRY_BYTES > file.size()) break;  // the rest stay empty
    const uint8_t* e = file.data() + at;
    const int w = e[0], h = e[1];
    const uint16_t nbytes = le16(e + 2);
    const uint32_t off = le32(e + 4);
    if (w == 0 || w > 16 || h == 0 || h > FONT_HEIGHT) continue;  // no width to trust
    const size_t size = size_t(h) * size_t((w + 7) / 8);
    const bool bits_ok = nbytes == size && off <= file.size() && size <= file.size() - off;
    // A bitmap that does not lie within the file draws blank in its width.
    out[size_t(n)] = FtGlyph{uint8_t(w), uint8_t(h), uint16_t(size), bits_ok ? file.data() + off : nullptr};
  }
  return 0;
}

namespace {

int columns(int stride) { return (stride + 7) / 8; }

// The eight pixels of every glyph byte in the colours of the drawing.
struct Expansion {
  int fg = -1, bg = -1;
  alignas(8) uint8_t px[256][8];
};

const Expansion& expansion(uint8_t fg, uint8_t bg) {
  static Expansion e;
  if (e.fg != fg || e.bg != bg) {
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i) e.px[b][i] = (b & (0x80 >> i)) ? fg : bg;
    e.fg = fg;
    e.bg = bg;
  }
  return e;
}

// The plain way: pixel by pixel.
void plain_bits(const Canvas& c, int x, int w, int h, const uint8_t* rows) {
  const int bpr = (w + 7) / 8;
  for (int r = 0; r < h; ++r)
    for (int i = 0; i < w; ++i)
      if (x + i >= 0 && x + i < c.stride)
        font_pixbuf[r * c.stride + x + i] = (rows[r * bpr + i / 8] & (0x80 >> (i % 8))) ? c.fg : c.bg;
}

}  // namespace

void set_drawing(Drawing way) { canvas_way = way; }

void Canvas::clear_columns(int end) {
  end = std::min(end, CANVAS_COLUMNS);
  if (end <= fresh) return;
  std::memset(canvas_bits[fresh], 0, size_t(end - fresh) * FONT_HEIGHT);
  fresh = end;
}

void Canvas::clear() {
  if (canvas_way == Drawing::plain) {
    std::memset(font_pixbuf, bg, size_t(stride) * FONT_HEIGHT);
    return;
  }
  fresh = 0;
}

namespace {

V16 splat(int b) {
  V16 v;
  for (int i = 0; i < 16; ++i) v[i] = uint8_t(b);
  return v;
}
// The pixels of `m` in a column take those of `v`.
void put16(uint8_t* col, V16 v, V16 m) { store16(col, (load16(col) & ~m) | (v & m)); }

// Rows as 16-bit words, the left column in the high byte: rows 0-7 and 8-15.
using W8 = uint16_t __attribute__((vector_size(16)));
W8 words_lo(V16 left, V16 right) { return W8(KIV_SHUFFLE16(right, left, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23)); }
W8 words_hi(V16 left, V16 right) {
  return W8(KIV_SHUFFLE16(right, left, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
}

// Lays a glyph's two columns, `s` pixels (1-7) right of the column `col`:
// each row's 16 bits shifted right by s fill col and col + 1, the bits
// shifted out col + 2.
void put_shifted(uint8_t* col, int s, V16 c0, V16 c1, V16 m0, V16 m1, bool third) {
  const W8 lo = words_lo(c0, c1), hi = words_hi(c0, c1);
  const W8 mlo = words_lo(m0, m1), mhi = words_hi(m0, m1);
  const W8 r0 = lo >> s, r1 = hi >> s, q0 = mlo >> s, q1 = mhi >> s;
  put16(col, odds(V16(r0), V16(r1)), odds(V16(q0), V16(q1)));
  put16(col + FONT_HEIGHT, evens(V16(r0), V16(r1)), evens(V16(q0), V16(q1)));
  if (!third) return;
  const int t = 8 - s;
  put16(col + 2 * FONT_HEIGHT, evens(V16(lo << t), V16(hi << t)), evens(V16(mlo << t), V16(mhi << t)));
}

}  // namespace

namespace {

// A cell the vector placement does not take: its rows laid out as a bitmap
// for the plain way or the general one.
[[gnu::noinline]] void cell_as_bits(Canvas& c, int x, int w, int h, V16 left, V16 right) {
  alignas(16) uint8_t l[FONT_HEIGHT], r[FONT_HEIGHT], rows[2 * FONT_HEIGHT];
  store16(l, left);
  store16(r, right);
  const int bpr = (w + 7) / 8;
  for (int k = 0; k < h; ++k) {
    rows[k * bpr] = l[k];
    if (bpr == 2) rows[k * bpr + 1] = r[k];
  }
  c.bits(x, w, h, rows);
}

// The rows of a cell of fewer than 16.
[[gnu::noinline]] V16 rows_mask(int h) {
  V16 rm = ~V16{};
  for (int k = h; k < FONT_HEIGHT; ++k) rm[k] = 0;
  return rm;
}

}  // namespace

void Canvas::cell(int x, int w, int h, V16 left, V16 right) {
  if (w <= 0 || x >= stride || x + w <= 0) return;
  h = std::min(h, FONT_HEIGHT);
  if (canvas_way == Drawing::plain || x < -8 || w > 16) return cell_as_bits(*this, x, w, h, left, right);
  V16 m0 = splat(w >= 8 ? 0xFF : 0xFF00 >> w), m1 = splat(w > 8 ? 0xFF00 >> (w - 8) : 0);
  if (h < FONT_HEIGHT) {
    const V16 rm = rows_mask(h);
    m0 &= rm;
    m1 &= rm;
  }
  const int at = x + 8, s = at & 7;
  ready((at >> 3) + 2);  // the most a glyph 16 wide reaches
  uint8_t* col = canvas_bits[at >> 3];
  if (s == 0) {
    put16(col, left, m0);
    if (w > 8) put16(col + FONT_HEIGHT, right, m1);
    return;
  }
  put_shifted(col, s, left, right, m0, m1, s + w > 16);
}

void Canvas::bits(int x, int w, int h, const uint8_t* rows) {
  if (!rows || x >= stride || x + w <= 0) return;
  h = std::min(h, FONT_HEIGHT);
  if (canvas_way == Drawing::plain) {
    plain_bits(*this, x, w, h, rows);
    return;
  }
  if (w <= 16 && x >= -8) {
    V16 left, right;
    bitmap_columns(rows, w, h, left, right);
    return cell(x, w, h, left, right);
  }
  const int bpr = (w + 7) / 8;
  for (int k = 0; k < bpr; ++k) {
    const int px = x + 8 * k;  // the byte's first pixel
    if (px >= stride) break;
    if (px + 8 <= 0) continue;
    const int n = std::min(8, w - 8 * k);
    const auto mask = uint8_t(0xFF00 >> n);  // its pixels of the glyph
    const int col = (px + 8) >> 3, s = (px + 8) & 7;
    ready(col + 1);
    uint8_t* a = canvas_bits[col];
    if (s == 0) {
      for (int r = 0; r < h; ++r) a[r] = uint8_t((a[r] & ~mask) | (rows[r * bpr + k] & mask));
      continue;
    }
    // Across two columns.
    uint8_t* b = canvas_bits[col + 1];
    const auto ma = uint8_t(mask >> s), mb = uint8_t(mask << (8 - s));
    for (int r = 0; r < h; ++r) {
      const uint8_t v = rows[r * bpr + k];
      a[r] = uint8_t((a[r] & ~ma) | ((v >> s) & ma));
      b[r] = uint8_t((b[r] & ~mb) | ((v << (8 - s)) & mb));
    }
  }
}

namespace {

// The columns from `first` on, eight pixels at a time from the table.
void finish_columns(int first, int stride, const Expansion& e) {
  const int full = stride / 8, rest = stride % 8;
  for (int k = first; k < full; ++k) {
    const uint8_t* col = canvas_bits[k + 1];
    uint8_t* dst = font_pixbuf + 8 * k;
    for (int r = 0; r < FONT_HEIGHT; ++r) std::memcpy(dst + r * stride, e.px[col[r]], 8);
  }
  if (rest) {
    const uint8_t* col = canvas_bits[full + 1];
    uint8_t* dst = font_pixbuf + 8 * full;
    for (int r = 0; r < FONT_HEIGHT; ++r) std::memcpy(dst + r * stride, e.px[col[r]], size_t(rest));
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KIV_FONT_SIMD 1
// Four columns at a time: their 16 rows of 4 bytes side by side (two
// interleaving steps), then each row's 32 pixels in one register: every
// byte spread over its 8 pixels, each pixel's bit tested, the colours
// chosen. The columns of a last part narrower than 32 pixels from the table.
__attribute__((target("avx2"))) void finish_avx2(int stride, uint8_t fg, uint8_t bg, const Expansion& e) {
  const __m256i vfg = _mm256_set1_epi8(char(fg)), vbg = _mm256_set1_epi8(char(bg));
  const __m256i bit = _mm256_set1_epi64x(0x0102040810204080);  // pixel i: bit 0x80 >> i
  __m256i spread[4];
  for (int j = 0; j < 4; ++j) {
    alignas(32) int8_t idx[32];
    for (int i = 0; i < 32; ++i) idx[i] = int8_t(4 * j + (i / 16) * 2 + (i / 8) % 2);
    spread[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(idx));
  }
  int g = 0;
  for (; 32 * (g + 1) <= stride; ++g) {
    const auto* p = reinterpret_cast<const __m128i*>(canvas_bits[4 * g + 1]);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2),
                  d = _mm_loadu_si128(p + 3);
    const __m128i ab0 = _mm_unpacklo_epi8(a, b), ab1 = _mm_unpackhi_epi8(a, b);
    const __m128i cd0 = _mm_unpacklo_epi8(c, d), cd1 = _mm_unpackhi_epi8(c, d);
    const __m128i rows4[4] = {_mm_unpacklo_epi16(ab0, cd0), _mm_unpackhi_epi16(ab0, cd0),
                              _mm_unpacklo_epi16(ab1, cd1), _mm_unpackhi_epi16(ab1, cd1)};
    uint8_t* dst = font_pixbuf + 32 * g;
    for (int q = 0; q < 4; ++q) {
      const __m256i y = _mm256_broadcastsi128_si256(rows4[q]);
      for (int j = 0; j < 4; ++j) {
        const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(y, spread[j]), bit);
        const __m256i px = _mm256_blendv_epi8(vbg, vfg, _mm256_cmpeq_epi8(v, bit));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + (4 * q + j) * stride), px);
      }
    }
  }
  finish_columns(4 * g, stride, e);
}

// Eight columns (64 pixels) at a time: their rows 0-7 and 8-15 gathered
// into two registers (a column's eight rows in each 64-bit lane), then a
// row's 64 pixels in one step: each pixel's bit picked out of its column's
// lane into a mask that chooses the colour. A last part narrower than 64
// pixels is stored through the mask of its width.
__attribute__((target("avx512f,avx512bw,avx512bitalg"))) void finish_avx512(int stride, uint8_t fg, uint8_t bg) {
  const __m512i vfg = _mm512_set1_epi8(char(fg)), vbg = _mm512_set1_epi8(char(bg));
  // Pixel j of row r (of eight): bit 8 r + 7 - j % 8 of its lane.
  __m512i pick[8];
  for (int r = 0; r < 8; ++r) {
    alignas(64) int8_t idx[64];
    for (int j = 0; j < 64; ++j) idx[j] = int8_t(8 * r + 7 - j % 8);
    pick[r] = _mm512_load_si512(idx);
  }
  const __m512i top = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), bottom = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  for (int g = 0; 64 * g < stride; ++g) {
    const uint8_t* p = canvas_bits[8 * g + 1];
    const __m512i lo = _mm512_loadu_si512(p), hi = _mm512_loadu_si512(p + 64);
    const __m512i half[2] = {_mm512_permutex2var_epi64(lo, top, hi), _mm512_permutex2var_epi64(lo, bottom, hi)};
    const int n = std::min(64, stride - 64 * g);
    const __mmask64 keep = n == 64 ? ~__mmask64(0) : (__mmask64(1) << n) - 1;  // a last part's width
    uint8_t* dst = font_pixbuf + 64 * g;
    if (n == 64) {
      for (int r = 0; r < FONT_HEIGHT; ++r) {
        const __mmask64 set = _mm512_bitshuffle_epi64_mask(half[r / 8], pick[r % 8]);
        _mm512_storeu_si512(dst + r * stride, _mm512_mask_blend_epi8(set, vbg, vfg));
      }
      continue;
    }
    for (int r = 0; r < FONT_HEIGHT; ++r) {
      const __mmask64 set = _mm512_bitshuffle_epi64_mask(half[r / 8], pick[r % 8]);
      _mm512_mask_storeu_epi8(dst + r * stride, keep, _mm512_mask_blend_epi8(set, vbg, vfg));
    }
  }
}
#endif

}  // namespace

bool drawing_available(Drawing way) {
  switch (way) {
    case Drawing::portable:
    case Drawing::plain:
    case Drawing::best: return true;
#ifdef KIV_FONT_SIMD
    case Drawing::avx2: return __builtin_cpu_supports("avx2");
    case Drawing::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512bitalg");
#else
    case Drawing::avx2:
    case Drawing::avx512: return false;
#endif
  }
  return false;
}

void Canvas::finish() {
  static const Drawing best = drawing_available(Drawing::avx512) ? Drawing::avx512
                              : drawing_available(Drawing::avx2) ? Drawing::avx2
                                                                 : Drawing::portable;
  const Drawing way = canvas_way == Drawing::best ? best : canvas_way;
  if (way == Drawing::plain) return;
  ready(columns(stride));  // the columns no glyph reached: the background
#ifdef KIV_FONT_SIMD
  if (way == Drawing::avx512) return finish_avx512(stride, fg, bg);
  if (way == Drawing::avx2) return finish_avx2(stride, fg, bg, expansion(fg, bg));
#endif
  finish_columns(0, stride, expansion(fg, bg));
}

void ByteGlyphs::load(const Bytes& asc16, int first, const std::vector<FtGlyph>& glyphs) {
  for (int c = 0; c < 256; ++c) {
    if (c < 0x80) {
      rows[c] = cell8(asc16, c);
      width[c] = 8;
      height[c] = FONT_HEIGHT;
    } else if (c >= first) {
      const FtGlyph& g = ft_at(glyphs, c - first);
      rows[c] = g.bits;
      width[c] = g.width;
      height[c] = g.height;
    }
    whole8[c] = rows[c] && width[c] == 8 && height[c] == FONT_HEIGHT;
  }
}

int ByteGlyphs::draw(Canvas& canvas, const uint8_t* text, int count) const {
  return draw_run(canvas, count, [&](int i, const ByteGlyphs*& t, uint8_t& c) {
    t = this;
    c = text[i];
  });
}

// ---- Right to left ------------------------------------------------------------------------

namespace {

constexpr int kBidiWindow = 256;  // the bytes of a text looked at
constexpr int kBracketDepth = 63;  // open brackets followed at once

constexpr uint32_t bit(Bidi c) { return 1u << int(c); }

// The direction a resolved class gives its neighbours: L, R (R, AL, EN,
// AN), or ON for a neutral. By the class's number.
constexpr Bidi kStrong[] = {Bidi::L,  Bidi::R,  Bidi::R, Bidi::R,  Bidi::ON,
                            Bidi::ON, Bidi::ON, Bidi::R, Bidi::ON, Bidi::ON};
static_assert(std::size(kStrong) == size_t(Bidi::ON) + 1);
Bidi strong_of(Bidi c) { return kStrong[int(c)]; }

int bracket_pair(uint8_t b) {  // +n an opening bracket, -n its closing one
  switch (b) {
    case '(': return 1;
    case ')': return -1;
    case '[': return 2;
    case ']': return -2;
    case '{': return 3;
    case '}': return -3;
    default: return 0;
  }
}

uint8_t mirrored(uint8_t b) {
  switch (b) {
    case '(': return ')';
    case ')': return '(';
    case '[': return ']';
    case ']': return '[';
    case '{': return '}';
    case '}': return '{';
    case '<': return '>';
    case '>': return '<';
    default: return b;
  }
}

// A byte at the line's level (right to left): a letter, or a neutral or
// bracket resolved so.
bool at_line_level(Bidi c) { return c == Bidi::R || c == Bidi::AL; }

// N0: a bracket pair takes the line's direction when it holds a
// right-to-left byte; when it holds only Latin, Latin if Latin stands
// before it, else the line's. Pairs in the order they open.
void bidi_brackets(const uint8_t* t, int n, Bidi* c) {
  int open[kBracketDepth], open_kind[kBracketDepth], depth = 0;
  struct Pair {
    int open, close;
  } pairs[kBidiWindow / 2];
  int npairs = 0;
  for (int i = 0; i < n; ++i) {
    const int k = c[i] == Bidi::ON ? bracket_pair(t[i]) : 0;
    if (k > 0) {
      if (depth == kBracketDepth) break;  // too deep: no more pairs
      open[depth] = i;
      open_kind[depth++] = k;
    } else if (k < 0) {
      for (int d = depth - 1; d >= 0; --d)
        if (open_kind[d] == -k) {
          pairs[npairs++] = {open[d], i};
          depth = d;
          break;
        }
    }
  }
  std::sort(pairs, pairs + npairs, [](const Pair& a, const Pair& b) { return a.open < b.open; });
  for (int p = 0; p < npairs; ++p) {
    const int o = pairs[p].open, e = pairs[p].close;
    bool rtl = false, ltr = false;
    for (int i = o + 1; i < e; ++i) {
      const Bidi s = strong_of(c[i]);
      rtl |= s == Bidi::R;
      ltr |= s == Bidi::L;
    }
    if (!rtl && !ltr) continue;
    Bidi before = Bidi::R;
    for (int i = o - 1; i >= 0; --i)
      if (strong_of(c[i]) != Bidi::ON) {
        before = strong_of(c[i]);
        break;
      }
    c[o] = c[e] = !rtl && before == Bidi::L ? Bidi::L : Bidi::R;
  }
}

// The classes of a text in a right-to-left line (paragraph level 1; the
// start and the end of the text count as right to left) resolved from its
// classes `c`, among which are `found` (bit()), but for the neutrals: the
// weak rules W2, W4-W7 and the bracket pairs (N0). Each rule runs only
// when the classes it changes are there; AL is taken as R throughout (W3).
void bidi_resolve(const uint8_t* t, int n, uint32_t found, Bidi* c) {
  const uint32_t numbers = bit(Bidi::EN) | bit(Bidi::AN);
  // W2: digits after an Arabic letter are Arabic numbers.
  if ((found & bit(Bidi::AL)) && (found & bit(Bidi::EN))) {
    bool arabic = false;
    for (int i = 0; i < n; ++i) {
      if (c[i] == Bidi::L || c[i] == Bidi::R || c[i] == Bidi::AL) arabic = c[i] == Bidi::AL;
      if (c[i] == Bidi::EN && arabic) c[i] = Bidi::AN;
    }
    found |= bit(Bidi::AN);
  }
  // W4: one separator between two numbers of a kind joins them.
  if ((found & (bit(Bidi::ES) | bit(Bidi::CS))) && (found & numbers))
    for (int i = 1; i + 1 < n; ++i) {
      if (c[i] == Bidi::ES && c[i - 1] == Bidi::EN && c[i + 1] == Bidi::EN) c[i] = Bidi::EN;
      if (c[i] == Bidi::CS && c[i - 1] == c[i + 1] && (c[i - 1] == Bidi::EN || c[i - 1] == Bidi::AN))
        c[i] = c[i - 1];
    }
  // W5: terminators beside a European number belong to it. W6: what
  // separators and terminators are left is neutral.
  if (found & bit(Bidi::ET))
    for (int i = 0; i < n;) {
      if (c[i] != Bidi::ET) {
        ++i;
        continue;
      }
      int end = i;
      while (end < n && c[end] == Bidi::ET) ++end;
      const bool number = (i > 0 && c[i - 1] == Bidi::EN) || (end < n && c[end] == Bidi::EN);
      for (; i < end; ++i) c[i] = number ? Bidi::EN : Bidi::ON;
    }
  if (found & (bit(Bidi::ES) | bit(Bidi::CS)))
    for (int i = 0; i < n; ++i)
      if (c[i] == Bidi::ES || c[i] == Bidi::CS) c[i] = Bidi::ON;
  // W7: a European number in Latin text is Latin.
  if ((found & bit(Bidi::L)) && (found & (bit(Bidi::EN) | bit(Bidi::ET) | bit(Bidi::ES) | bit(Bidi::CS)))) {
    bool latin = false;
    for (int i = 0; i < n; ++i) {
      if (c[i] == Bidi::L || c[i] == Bidi::R || c[i] == Bidi::AL) latin = c[i] == Bidi::L;
      if (c[i] == Bidi::EN && latin) c[i] = Bidi::L;
    }
  }
  if (found & bit(Bidi::ON)) bidi_brackets(t, n, c);
}

// The visual order of a text of n bytes (at `from` in the stored text)
// whose classes cls(k) are resolved up to the neutrals. I2: right-to-left
// bytes stay at the line's level 1, Latin and numbers go to level 2. N1,
// N2 as the scan meets the neutrals: a stretch of them between two Latin
// bytes is Latin, any other is at the line's level (numbers count as right
// to left). L2: the line reversed, the level-2 stretches back in their
// order. L4: a bracket at level 1 mirrored.
template <typename ClassAt>
int rtl_place(const uint8_t* t, int n, int from, ClassAt cls, RtlItem out[RTL_WORK_BYTES]) {
  auto dir = [&](int k) { return strong_of(cls(k)); };
  int placed = 0;
  for (int i = n - 1; i >= 0 && placed < RTL_WORK_BYTES - 1;) {
    // Outside a level-2 stretch a neutral is at the line's level: what
    // stands after it is not Latin, or the stretch would have taken it.
    if (dir(i) == Bidi::ON || at_line_level(cls(i))) {
      out[placed++] = {from + i, mirrored(t[i])};
      --i;
      continue;
    }
    int j = i;
    while (j > 0) {
      if (dir(j - 1) == Bidi::ON) {
        int s = j - 1;
        while (s > 0 && dir(s - 1) == Bidi::ON) --s;
        if (dir(j) != Bidi::L || s == 0 || dir(s - 1) != Bidi::L) break;
        j = s;
      } else if (at_line_level(cls(j - 1))) {
        break;
      } else {
        --j;
      }
    }
    for (int k = j; k <= i && placed < RTL_WORK_BYTES; ++k) out[placed++] = {from + k, t[k]};  // cut to the work area
    i = j - 1;
  }
  return placed;
}

}  // namespace

int rtl_order(const uint8_t* text, int count, const BidiClasses& classes, RtlItem out[RTL_WORK_BYTES]) {
  if (count <= 0) return 0;
  const int from = std::max(0, count - kBidiWindow), n = count - from;
  const uint8_t* t = text + from;
  uint32_t found = 0;
  for (int i = 0; i < n; ++i) found |= bit(classes.of[t[i]]);
  bool rtl = found & (bit(Bidi::R) | bit(Bidi::AL));
  for (int i = 0; i < from && !rtl; ++i) rtl = classes.of[text[i]] == Bidi::R || classes.of[text[i]] == Bidi::AL;
  if (!rtl) {
    const int m = std::min(count, RTL_WORK_BYTES);
    for (int i = 0; i < m; ++i) out[i] = {i, text[i]};
    return m;
  }
  // Letters, spaces and numbers, with no number after a Latin letter: no
  // weak rule nor bracket pair changes a class.
  const uint32_t weak = bit(Bidi::ES) | bit(Bidi::ET) | bit(Bidi::CS) | bit(Bidi::ON);
  if (!(found & weak) && !((found & bit(Bidi::L)) && (found & bit(Bidi::EN))))
    return rtl_place(t, n, from, [&](int k) { return classes.of[t[k]]; }, out);
  Bidi c[kBidiWindow];
  for (int i = 0; i < n; ++i) c[i] = classes.of[t[i]];
  bidi_resolve(t, n, found, c);
  return rtl_place(t, n, from, [&](int k) { return c[k]; }, out);
}

bool fixed_info(int maxwidth, int height, winsys::GdFontInfo* info) {
  info->maxwidth = maxwidth;
  info->height = height;
  info->baseline = height - 2;
  info->descent = 2;
  info->maxascent = height - 2;
  info->maxdescent = 2;
  info->linespacing = height;
  info->firstchar = 0;
  info->lastchar = 0;
  info->fixed = 1;
  std::fill(std::begin(info->widths), std::end(info->widths), uint8_t(8));
  return true;
}

void size_proportional(GdFont* font, const void* text, int count, int* width, int* height, int* baseline,
                       MeasureFn measure) {
  *width = text && count > 0 ? measure(font, static_cast<const uint8_t*>(text), count) : 0;
  *height = FONT_HEIGHT;
  *baseline = FONT_HEIGHT - 2;
}

void draw_proportional(GdFont* font, PSD psd, int x, int y, const void* text, int count, int flags, MeasureFn measure,
                       RenderFn render, RenderLineFn line) {
  if (!text || count <= 0) return;
  const auto* t = static_cast<const uint8_t*>(text);
  const bool overlay = flags & winsys::GD_TF_OVERLAY;
  if (overlay && y != 0) {
    winsys::GdOsdDrawText(psd, x, y, count, FONT_HEIGHT, text);
    return;
  }
  // The picture in font_pixbuf; the text's width (at least 720 for any
  // wider text), 0 when it draws nothing.
  auto draw = [&](uint8_t fg, uint8_t bg) {
    Canvas c{FONT_PIXBUF_WIDTH, fg, bg};
    int w;
    if (line && canvas_way != Drawing::plain) {
      c.clear();
      w = line(font, t, count, c);
      if (w <= 0) return 0;
      c.stride = std::min(w, FONT_PIXBUF_WIDTH);  // what lies right of it is not shown
    } else {
      w = measure(font, t, count);
      if (w <= 0) return 0;
      c.stride = std::min(w, FONT_PIXBUF_WIDTH);
      c.clear();
      render(font, t, count, c);
    }
    c.finish();
    return w;
  };
  if (overlay) {
    const int w = draw(1, 0);
    if (w <= 0) return;
    const int cells = osd_pack_cells(std::min(w, FONT_PIXBUF_WIDTH), FONT_HEIGHT);
    // Only what was packed is sent: a wider text is cut at its last cell.
    winsys::GdOsdDrawText(psd, x, 0, std::min(w, cells * 8), FONT_HEIGHT, font_pixbuf);
    return;
  }
  const int w = draw(uint8_t(winsys::GdGetForeground()), uint8_t(winsys::GdGetBackground()));
  if (w <= 0) return;
  const int stride = std::min(w, FONT_PIXBUF_WIDTH);
  winsys::GdArea(psd, x, y, stride, FONT_HEIGHT, font_pixbuf, stride);
}

}  // namespace kiv::menu::font
