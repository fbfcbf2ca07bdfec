// HEBRFONT: ISO 8859-8 Hebrew, drawn right to left (hebr_reorder), from an
// FT file of set 28598 with one entry for each code from 0xE0. ASCII from
// asc16; 0x80-0xDF draw nothing and take no width.
#include <strings.h>

#include "menu/core/lang/font_base.h"

namespace kiv::menu {

namespace {

using font::Bytes;

constexpr int kFirst = 0xE0;

struct HebrFont : GdFont {
  Bytes file;  // "fonts/hebrew/hebr16"
  Bytes asc;   // "fonts/asc16"
  std::vector<font::FtGlyph> glyphs;
  font::ByteGlyphs bytes;
};

HebrFont* F(GdFont* f) { return static_cast<HebrFont*>(f); }

constexpr font::BidiClasses kBidi = font::bidi_classes(kFirst, font::Bidi::R);

int hebr_measure(GdFont* f, const uint8_t* t, int count) {
  return F(f)->bytes.measure(t, count);
}
int hebr_measure_line(GdFont* f, const uint8_t* t, int count) {
  return F(f)->bytes.measure(t, count, FONT_PIXBUF_WIDTH);
}

void hebr_render(GdFont* f, const uint8_t* t, int count, font::Canvas& canvas) {
  uint8_t visual[RTL_WORK_BYTES];
  const int n = hebr_reorder(t, count, visual);
  F(f)->bytes.draw(canvas, visual, n);
}
// A text placed whole is measured as it is drawn; a longer one's measure
// counts the bytes left out too.
int hebr_line(GdFont* f, const uint8_t* t, int count, font::Canvas& canvas) {
  uint8_t visual[RTL_WORK_BYTES];
  const int n = hebr_reorder(t, count, visual);
  const int x = F(f)->bytes.draw(canvas, visual, n);
  return n == count ? x : hebr_measure_line(f, t, count);
}

}  // namespace

int hebr_reorder(const uint8_t* text, int count, uint8_t out[RTL_WORK_BYTES]) {
  font::RtlItem order[RTL_WORK_BYTES];
  const int n = font::rtl_order(text, count, kBidi, order);
  for (int i = 0; i < n; ++i) out[i] = order[i].code;
  return n;
}

const GdFontProcs hebr_procs =
    font::proportional_procs<HebrFont, hebr_measure, hebr_render, hebr_measure_line, hebr_line>();

GdFont* hebr_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "HEBRFONT") != 0) return nullptr;
  auto* f = font::new_font<HebrFont>(&hebr_procs, "HEBRFONT", height, attr);
  if (!f) return nullptr;
  if (font::read_ft("fonts/hebrew/hebr16", 28598, 0x100 - kFirst, f->file, f->glyphs) != 0 ||
      font::read_file("fonts/asc16", f->asc) != 0) {
    delete f;
    return nullptr;
  }
  f->bytes.load(f->asc, kFirst, f->glyphs);
  return f;
}

}  // namespace kiv::menu
