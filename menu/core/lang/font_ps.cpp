// PSFONT: Persian in cp1256, drawn right to left (ps_shape). Each letter
// (a byte above 0x80) takes its isolated, medial, final or initial form from
// its stored neighbours, each form from its own FT file of set 9363 with one
// entry for each code 0x81-0xFF. ASCII from asc16; 0x80 draws nothing.
#include <strings.h>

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
};

PsFont* F(GdFont* f) { return static_cast<PsFont*>(f); }

bool ps_single(uint8_t b) { return b > 0x80 || b == ' '; }

const font::FtGlyph& letter(PsFont* f, int code, int form) {
  static const font::FtGlyph none;
  if (form < 0 || form > 3 || code <= 0x80) return none;
  return font::ft_at(f->glyphs[form], code - 0x81);
}

int ps_measure(GdFont* gf, const uint8_t* t, int count) {
  int w = 0;
  for (int i = 0; i < count; ++i) {
    const int c = t[i];
    if (c < 0x80)
      w += 8;
    else if (c > 0x80)
      w += letter(F(gf), c, ps_form(i > 0 ? t[i - 1] : -1, i + 1 < count ? t[i + 1] : -1)).width;
  }
  return w;
}

void ps_render(GdFont* gf, const uint8_t* t, int count, font::Canvas& canvas) {
  PsFont* f = F(gf);
  ps_glyph_t visual[RTL_WORK_BYTES];
  const int n = ps_shape(t, count, visual);
  int x = 0;
  for (int i = 0; i < n && x < canvas.stride; ++i) {
    if (visual[i].code < 0x80) {
      canvas.glyph8(x, font::cell8(f->asc, visual[i].code));
      x += 8;
      continue;
    }
    x += canvas.glyph(x, letter(f, visual[i].code, visual[i].form));
  }
}

}  // namespace

int ps_form(int p, int q) {
  if (p >= 0 && q >= 0 && (p == 0x80 || q == 0x80)) return PS_NONE;
  const bool p_letter = p > 0x80, q_letter = q > 0x80;
  if (p < 0) return q_letter ? PS_INITIAL : PS_ISOLATED;
  if (q < 0) return p_letter ? PS_FINAL : PS_ISOLATED;
  if (p_letter && q_letter) return PS_MEDIAL;
  if (p_letter) return PS_FINAL;
  if (q_letter) return PS_INITIAL;
  return PS_ISOLATED;
}

int ps_shape(const uint8_t* text, int count, ps_glyph_t out[RTL_WORK_BYTES]) {
  int order[RTL_WORK_BYTES];
  const int n = font::rtl_order(text, count, ps_single, order);
  for (int i = 0; i < n; ++i) {
    const int at = order[i];
    out[i].code = text[at];
    out[i].form = text[at] > 0x80 ? ps_form(at > 0 ? text[at - 1] : -1, at + 1 < count ? text[at + 1] : -1) : PS_NONE;
  }
  return n;
}

const GdFontProcs ps_procs = font::proportional_procs<PsFont, ps_measure, ps_render>();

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
  return f;
}

}  // namespace kiv::menu
