// PSFONT: Persian in cp1256, drawn right to left (ps_shape). Each letter
// (a byte above 0x80) takes its isolated, medial, final or initial form from
// its stored neighbours, each form from its own FT file of set 9363 with one
// entry for each code 0x81-0xFF. ASCII from asc16; 0x80 draws nothing.
#include <strings.h>

#include <algorithm>
#include <climits>

#include "menu/core/lang/font_base.h"

namespace kiv::menu {

namespace {

using font::Bytes;

constexpr int kEntries = 0x100 - 0x81;
// The form files in the order of ps_form_t.
constexpr const char* kFormFiles[4] = {"fonts/persian/psi16", "fonts/persian/psm16", "fonts/persian/pse16",
                                       "fonts/persian/psb16"};

struct PsFont : GdFont {
  Bytes files[4];  // isolated, medial, final, initial
  Bytes asc;       // "fonts/asc16"
  std::vector<font::FtGlyph> glyphs[4];
  font::ByteGlyphs forms[4];  // each form's letters, ASCII beside them
  // Each byte's width by the kinds of its neighbours (Forms::kind, 0 absent).
  uint8_t width_by[4][4][256] = {};
};

PsFont* F(GdFont* f) { return static_cast<PsFont*>(f); }

// Every byte above 0x80 is a letter of the Arabic script.
constexpr font::BidiClasses kBidi = font::bidi_classes(0x81, font::Bidi::AL);


// The form table by the kinds of the neighbours: absent, below 0x80, 0x80,
// a letter.
struct Forms {
  int8_t form[4][4] = {};
  uint8_t kind[256] = {};
  constexpr Forms() {
    for (int b = 0; b < 256; ++b) kind[b] = b < 0x80 ? 1 : b == 0x80 ? 2 : 3;
    for (int p = 0; p < 4; ++p)
      for (int q = 0; q < 4; ++q) {
        const int sample[4] = {-1, 0x41, 0x80, 0x81};
        form[p][q] = int8_t(ps_form_of(sample[p], sample[q]));
      }
  }
  // The form of the letter at text[i].
  int at(const uint8_t* text, int count, int i) const {
    return form[i > 0 ? kind[text[i - 1]] : 0][i + 1 < count ? kind[text[i + 1]] : 0];
  }
  static constexpr int ps_form_of(int p, int q) {
    if (p >= 0 && q >= 0 && (p == 0x80 || q == 0x80)) return PS_NONE;
    const bool p_letter = p > 0x80, q_letter = q > 0x80;
    if (p < 0) return q_letter ? PS_INITIAL : PS_ISOLATED;
    if (q < 0) return p_letter ? PS_FINAL : PS_ISOLATED;
    if (p_letter && q_letter) return PS_MEDIAL;
    if (p_letter) return PS_FINAL;
    if (q_letter) return PS_INITIAL;
    return PS_ISOLATED;
  }
};
constexpr Forms kForms;

// The width of a text in the stored order, or once it is `limit` or more, a
// width from there (the limit looked at every 16 bytes).
int ps_width(GdFont* gf, const uint8_t* t, int count, int limit) {
  const PsFont* f = F(gf);
  int w = 0;
  for (int i = 0; i < count && w < limit;)
    for (const int end = std::min(count, i + 16); i < end; ++i)
      w += f->width_by[i > 0 ? kForms.kind[t[i - 1]] : 0][i + 1 < count ? kForms.kind[t[i + 1]] : 0][t[i]];
  return w;
}
int ps_measure(GdFont* gf, const uint8_t* t, int count) { return ps_width(gf, t, count, INT_MAX); }
int ps_measure_line(GdFont* gf, const uint8_t* t, int count) { return ps_width(gf, t, count, FONT_PIXBUF_WIDTH); }

// The fast way: the letters in the visual order, each from its form's
// table (no glyph for a letter without a form, nor for 0x80). A text
// placed whole is measured as it is drawn; a longer one's measure counts
// the bytes left out too.
int ps_line(GdFont* gf, const uint8_t* t, int count, font::Canvas& canvas) {
  static const font::ByteGlyphs none;
  PsFont* f = F(gf);
  font::RtlItem order[RTL_WORK_BYTES];
  const int n = font::rtl_order(t, count, kBidi, order);
  const font::ByteGlyphs* tables[5] = {&f->forms[0], &f->forms[1], &f->forms[2], &f->forms[3], &none};
  const int x = font::draw_run(canvas, n, [&](int i, const font::ByteGlyphs*& table, uint8_t& c) {
    const int at = order[i].at;
    c = order[i].code;
    const int form = kForms.at(t, count, at);
    // ASCII in every form's table
    table = tables[c < 0x80 ? 0 : c > 0x80 && form >= 0 ? form : 4];
  });
  return n == count ? x : ps_measure_line(gf, t, count);
}

void ps_render(GdFont* gf, const uint8_t* t, int count, font::Canvas& canvas) {
  PsFont* f = F(gf);
  ps_glyph_t visual[RTL_WORK_BYTES];
  const int n = ps_shape(t, count, visual);
  int x = 0;
  for (int i = 0; i < n && x < canvas.stride; ++i) {
    const int c = visual[i].code;
    if (c < 0x80)
      x += f->forms[0].draw(canvas, x, uint8_t(c));  // ASCII in every form's table
    else if (visual[i].form >= 0)
      x += f->forms[visual[i].form].draw(canvas, x, uint8_t(c));
  }
}

}  // namespace

int ps_form(int p, int q) { return Forms::ps_form_of(p, q); }

int ps_shape(const uint8_t* text, int count, ps_glyph_t out[RTL_WORK_BYTES]) {
  font::RtlItem order[RTL_WORK_BYTES];
  const int n = font::rtl_order(text, count, kBidi, order);
  for (int i = 0; i < n; ++i) {
    const int at = order[i].at;
    out[i].code = order[i].code;
    out[i].form = PS_NONE;
    if (text[at] > 0x80) out[i].form = kForms.at(text, count, at);
  }
  return n;
}

const GdFontProcs ps_procs =
    font::proportional_procs<PsFont, ps_measure, ps_render, ps_measure_line, ps_line>();

GdFont* ps_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "PSFONT") != 0) return nullptr;
  auto* f = font::new_font<PsFont>(&ps_procs, "PSFONT", height, attr);
  if (!f) return nullptr;
  bool ok = true;
  for (int k = 0; k < 4 && ok; ++k) ok = font::read_ft(kFormFiles[k], 9363, kEntries, f->files[k], f->glyphs[k]) == 0;
  if (!ok || font::read_file("fonts/asc16", f->asc) != 0) {
    delete f;
    return nullptr;
  }
  for (int k = 0; k < 4; ++k) f->forms[k].load(f->asc, 0x81, f->glyphs[k]);
  // 8 for ASCII, nothing for 0x80, a letter its form's width (none without
  // a form).
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < 4; ++q)
      for (int c = 0; c < 256; ++c) {
        const int form = kForms.form[p][q];
        f->width_by[p][q][c] = c < 0x80 ? 8 : c > 0x80 && form >= 0 ? f->forms[form].width[c] : 0;
      }
  return f;
}

}  // namespace kiv::menu
