// RUSFONT: ISO 8859-5 Cyrillic (Russian and Macedonian) from an FT file of
// set 866, one entry for each code 0xA1-0xFF; ASCII from asc16; 0x80-0xA0
// draw nothing and take no width.
#include <strings.h>

#include "menu/core/lang/font_base.h"

namespace kiv::menu {

namespace {

using font::Bytes;

constexpr int kFirst = 0xA1;

struct RusFont : GdFont {
  Bytes file;  // "fonts/russian/rus16"
  Bytes asc;   // "fonts/asc16"
  std::vector<font::FtGlyph> glyphs;
  font::ByteGlyphs bytes;
};

RusFont* F(GdFont* f) { return static_cast<RusFont*>(f); }

int rus_measure(GdFont* f, const uint8_t* t, int count) {
  return F(f)->bytes.measure(t, count);
}
int rus_measure_line(GdFont* f, const uint8_t* t, int count) {
  return F(f)->bytes.measure(t, count, FONT_PIXBUF_WIDTH);
}

void rus_render(GdFont* f, const uint8_t* t, int count, font::Canvas& canvas) {
  F(f)->bytes.draw(canvas, t, count);
}

}  // namespace

const GdFontProcs rus_procs = font::proportional_procs<RusFont, rus_measure, rus_render, rus_measure_line>();

GdFont* rus_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "RUSFONT") != 0) return nullptr;
  auto* f = font::new_font<RusFont>(&rus_procs, "RUSFONT", height, attr);
  if (!f) return nullptr;
  if (font::read_ft("fonts/russian/rus16", 866, 0x100 - kFirst, f->file, f->glyphs) != 0 ||
      font::read_file("fonts/asc16", f->asc) != 0) {
    delete f;
    return nullptr;
  }
  f->bytes.load(f->asc, kFirst, f->glyphs);
  return f;
}

}  // namespace kiv::menu
