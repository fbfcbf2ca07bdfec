// The fixed-width classes: HZKFONT, the Latin class (LATINFONT, TRFONT,
// PLFONT, LVFONT), BIG5FONT, JPSFONT and KRFONT. Every byte is 8 pixels
// wide; a double-byte character is one 16 x 16 glyph of two bytes.
#include <strings.h>

#include <algorithm>

#include "menu/core/lang/font_base.h"

namespace kiv::menu {

namespace {

using font::Bytes;
using font::Canvas;

enum class Pairs { None, Gb, Big5, Jis };

struct FixedFont : GdFont {
  Bytes wide;  // the 16 x 16 file (none for the Latin class)
  Bytes asc;   // "fonts/asc16"; the Latin class: joined with its page file
  int height = 16;
  Pairs pairs = Pairs::None;
  const uint8_t* single[256] = {};  // each byte's 8 x 16 glyph in `asc` (null: blank)
};

FixedFont* F(GdFont* f) { return static_cast<FixedFont*>(f); }

// The glyph of a pair starting at text[i] in the 16 x 16 file; -1 when the
// byte draws alone (not a lead byte, or the last byte of the text). `pair`
// tells whether two bytes are taken (Big5 and JIS take any second byte,
// even one whose glyph index is not in the file).
inline int pair_glyph(Pairs p, const uint8_t* t, int count, int i, bool* pair) {
  *pair = false;
  if (i + 1 >= count) return -1;
  const int hi = t[i], lo = t[i + 1];
  switch (p) {
    case Pairs::None: return -1;
    case Pairs::Gb:
      if (hi < 0xA1 || lo < 0xA1) return -1;
      *pair = true;
      return (hi - 0xA1) * 94 + (lo - 0xA1);
    case Pairs::Big5: {
      if (hi < 0xA1) return -1;
      *pair = true;
      const int k = lo >= 0x41 && lo <= 0x7E ? lo - 0x40 : lo >= 0xA1 ? lo - 0x62 : 0;
      return (hi - 0xA1) * 157 + k;
    }
    case Pairs::Jis: {
      if (hi <= 0x80) return -1;
      *pair = true;
      // Rows 0-30 for lead bytes 0x81-0x9F, 31-46 for 0xE0-0xEF (and up),
      // so that no two lead bytes share a row.
      const int row = hi <= 0x9F ? hi - 0x81 : hi <= 0xDF ? 0 : hi - 0xE0 + 31;
      return row * 189 + (lo - 0x40);
    }
  }
  return -1;
}

// Calls glyph(x, single, rows) for every glyph of the text that starts
// left of `limit`.
template <Pairs P, typename Fn>
void walk_as(FixedFont* f, const uint8_t* t, int count, int limit, Fn glyph) {
  int x = 0;
  for (int i = 0; i < count && x < limit;) {
    bool pair;
    const int g = pair_glyph(P, t, count, i, &pair);
    if (pair) {
      glyph(x, false, font::cell16(f->wide, g));
      x += 16;
      i += 2;
    } else {
      glyph(x, true, f->single[t[i]]);
      x += 8;
      i += 1;
    }
  }
}

template <typename Fn>
void walk(FixedFont* f, const uint8_t* t, int count, int limit, Fn glyph) {
  switch (f->pairs) {
    case Pairs::None: return walk_as<Pairs::None>(f, t, count, limit, glyph);
    case Pairs::Gb: return walk_as<Pairs::Gb>(f, t, count, limit, glyph);
    case Pairs::Big5: return walk_as<Pairs::Big5>(f, t, count, limit, glyph);
    case Pairs::Jis: return walk_as<Pairs::Jis>(f, t, count, limit, glyph);
  }
}

bool fixed_getfontinfo(GdFont* f, winsys::GdFontInfo* info) {
  return font::fixed_info(F(f)->pairs == Pairs::None ? 8 : 16, F(f)->height, info);
}

void fixed_gettextsize(GdFont* f, const void*, int count, int, int* w, int* h, int* b) {
  *w = std::max(count, 0) * 8;
  *h = F(f)->height;
  *b = F(f)->height - 2;
}

void fixed_destroyfont(GdFont* f) { delete F(f); }

void fixed_drawtext(GdFont* gf, PSD psd, int x, int y, const void* text, int count, int flags) {
  FixedFont* f = F(gf);
  if (!text || count <= 0) return;
  const auto* t = static_cast<const uint8_t*>(text);
  if (flags & winsys::GD_TF_OVERLAY) {
    if (y != 0) {
      winsys::GdOsdDrawText(psd, x, y, count, f->height, text);
      return;
    }
    // One 16-byte cell per byte: a 16 x 16 glyph gives its left column,
    // then its right one.
    constexpr int kMaxCells = FONT_PIXBUF_WIDTH;
    const int cells = std::min(count, kMaxCells);
    std::fill_n(font_pixbuf, size_t(cells) * 16, uint8_t(0));
    walk(f, t, count, cells * 8, [&](int px, bool single, const uint8_t* rows) {
      const int k = px / 8;
      if (!rows) return;
      for (int r = 0; r < 16; ++r) {
        if (single) {
          if (k < cells) font_pixbuf[k * 16 + r] = rows[r];
        } else {
          if (k < cells) font_pixbuf[k * 16 + r] = rows[2 * r];
          if (k + 1 < cells) font_pixbuf[(k + 1) * 16 + r] = rows[2 * r + 1];
        }
      }
    });
    winsys::GdOsdDrawText(psd, x, 0, cells * 8, f->height, font_pixbuf);
    return;
  }
  const int w = count * 8;
  const int stride = std::min(w, FONT_PIXBUF_WIDTH);
  Canvas c{stride, uint8_t(winsys::GdGetForeground()), uint8_t(winsys::GdGetBackground())};
  c.clear();
  walk(f, t, count, stride, [&](int px, bool single, const uint8_t* rows) {
    if (single)
      c.glyph8(px, rows);
    else
      c.glyph16(px, rows);
  });
  c.finish();
  winsys::GdArea(psd, x, y, stride, FONT_HEIGHT, font_pixbuf, stride);
}

// A font of the class: the files read in order and appended (the Latin
// class joins asc16 and its page in one buffer).
GdFont* create(const GdFontProcs* procs, const char* face, Pairs pairs, const char* wide_file, const char* page_file,
               int size, int glyph_height, int attr) {
  auto* f = font::new_font<FixedFont>(procs, face, size, attr);
  if (!f) return nullptr;
  f->height = glyph_height;
  f->pairs = pairs;
  bool ok = true;
  if (wide_file) ok = font::read_file(wide_file, f->wide) == 0;
  ok = ok && font::read_file("fonts/asc16", f->asc) == 0;
  if (ok && page_file) {
    Bytes page;
    ok = font::read_file(page_file, page) == 0;
    f->asc.insert(f->asc.end(), page.begin(), page.end());
  }
  if (!ok) {
    delete f;
    return nullptr;
  }
  for (int c = 0; c < 256; ++c) f->single[c] = font::cell8(f->asc, c);
  return f;
}

GdFont* hzk_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "HZKFONT") != 0) return nullptr;
  return create(&hzk_procs, "HZKFONT", Pairs::Gb, "fonts/chinese/hzk16", nullptr, height, 16, attr);
}

GdFont* latin_create(const char* face, int height, int attr) {
  static const struct {
    const char* face;
    const char* page;
  } kFaces[] = {{"LATINFONT", "fonts/latin/lt16"},
                {"TRFONT", "fonts/turkish/tr16"},
                {"PLFONT", "fonts/polish/pl16"},
                {"LVFONT", "fonts/latvian/lv16"}};
  for (const auto& k : kFaces)
    if (strcasecmp(face, k.face) == 0)
      return create(&latin_procs, k.face, Pairs::None, nullptr, k.page, height, height, attr);
  return nullptr;
}

GdFont* big5_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "BIG5FONT") != 0) return nullptr;
  return create(&big5_procs, "BIG5FONT", Pairs::Big5, "fonts/chinese/big5", nullptr, height, 16, attr);
}

GdFont* jp_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "JPSFONT") != 0) return nullptr;
  return create(&jp_procs, "JPSFONT", Pairs::Jis, "fonts/japanese/jp16", nullptr, height, height, attr);
}

GdFont* kr_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "KRFONT") != 0) return nullptr;
  return create(&kr_procs, "KRFONT", Pairs::Gb, "fonts/korean/kr16", nullptr, height, 16, attr);
}

}  // namespace

// Each class keeps its own table (its name in the dump and the tests); the
// fixed-width classes share the functions.
#define KIV_FIXED_PROCS \
  { 0, fixed_getfontinfo, fixed_gettextsize, nullptr, fixed_destroyfont, fixed_drawtext }
const GdFontProcs hzk_procs = KIV_FIXED_PROCS;
const GdFontProcs latin_procs = KIV_FIXED_PROCS;
const GdFontProcs big5_procs = KIV_FIXED_PROCS;
const GdFontProcs jp_procs = KIV_FIXED_PROCS;
const GdFontProcs kr_procs = KIV_FIXED_PROCS;
#undef KIV_FIXED_PROCS

GdFont* thai_create(const char* face, int height, int attr);
GdFont* hebr_create(const char* face, int height, int attr);
GdFont* ps_create(const char* face, int height, int attr);
GdFont* rus_create(const char* face, int height, int attr);

void font_classes_register() {
  winsys::GdRegisterFontClass(8, latin_create);
  winsys::GdRegisterFontClass(7, hzk_create);
  winsys::GdRegisterFontClass(0, thai_create);
  winsys::GdRegisterFontClass(0, hebr_create);
  winsys::GdRegisterFontClass(0, ps_create);
  winsys::GdRegisterFontClass(0, rus_create);
  winsys::GdRegisterFontClass(0, big5_create);
  winsys::GdRegisterFontClass(6, jp_create);
  winsys::GdRegisterFontClass(6, kr_create);
}

}  // namespace kiv::menu
