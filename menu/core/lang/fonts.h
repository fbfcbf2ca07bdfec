// The menu's bitmap font classes on the window system's font interface.
//
// Every class serves one or more face names, reads its glyph files whole
// ("fonts/..." below the root, through the device seam) when a font is
// created, and draws in two ways: on the screen as one block of palette
// indices (GdArea), or, with GD_TF_OVERLAY in the draw flags, into the
// channels' overlay windows (GdOsdDrawText): y not 0 hands the text on as
// it is, y 0 sends 8 x 16 glyph cells. See docs/menu_fonts.md.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winsys/device.h"

namespace kiv::menu {

using winsys::GdFont;
using winsys::GdFontProcs;
using winsys::PSD;

// Appends the classes to the window system's chain in the order GdCreateFont
// tries them: the Latin class (class 8), HZKFONT (7), THAIFONT, HEBRFONT,
// PSFONT, RUSFONT, BIG5FONT (class 0 only), JPSFONT, KRFONT (6).
void font_classes_register();

// The class tables.
extern const GdFontProcs hzk_procs, latin_procs, rus_procs, big5_procs, jp_procs, kr_procs;
extern const GdFontProcs thai_procs, hebr_procs, ps_procs;

// The pixel buffer every drawing builds its block in: 720 pixels by 16 rows
// on the screen, or up to 720 overlay cells of 16 bytes.
constexpr int FONT_PIXBUF_WIDTH = 720;
constexpr int FONT_HEIGHT = 16;
extern uint8_t font_pixbuf[FONT_PIXBUF_WIDTH * FONT_HEIGHT];

// Packs `width` x `height` pixels of font_pixbuf (row stride `width`) into
// 8-pixel cells (one byte a row, the most significant bit leftmost, set for
// a non-zero pixel), written back to font_pixbuf one after another. At most
// 1024 bytes of cells are made (64 cells of 16 rows). The number of cells.
int osd_pack_cells(int width, int height);

// ---- Thai (TIS-620) --------------------------------------------------------------

// Whether `cur` is drawn in the same cell as the byte before it.
bool thai_can_combine(int prev, int cur);

// One cell of Thai text: the entries of the FT file it draws (-1: none).
struct thai_cell_t {
  int consumed = 1;    // bytes of the text
  int base = -1;       // entry of the base glyph; for ASCII the code itself
  bool ascii = false;  // an 8 x 16 glyph of asc16
  int marks[2] = {-1, -1};
  bool left[2] = {false, false};  // mark aligned to the left of the base
};
// The cell that starts at text[i] (i < count); a byte 0x80-0xA0 gives
// base -1 and consumes itself.
thai_cell_t thai_cluster(const uint8_t* text, int count, int i);

// FT entries of the Thai file.
constexpr int thai_std(int c) { return c - 0xA1; }
constexpr int thai_pair(int v, int t) { return 6 * v + t - 1395; }  // P(v, t)
constexpr int thai_alt(int c) { return c - 28; }                    // A(c)

// ---- Right-to-left scripts ------------------------------------------------------------

constexpr int RTL_WORK_BYTES = 64;

// The visual (left-to-right) order of an ISO 8859-8 text: right to left
// when it holds a Hebrew letter (0xE0 and above), the letters reversed one
// by one, each Latin phrase (its words, digits and the spaces and
// punctuation between them) and each number kept in its order, brackets
// in the right-to-left stretches mirrored; a text without a Hebrew letter
// as written. At most 64 bytes; the length.
int hebr_reorder(const uint8_t* text, int count, uint8_t out[RTL_WORK_BYTES]);

// Persian letter forms, one file each.
enum ps_form_t { PS_ISOLATED = 0, PS_MEDIAL = 1, PS_FINAL = 2, PS_INITIAL = 3, PS_NONE = -1 };
struct ps_glyph_t {
  uint8_t code = 0;
  int form = PS_NONE;  // for a letter (above 0x80): its form, PS_NONE when not drawn
};
// The visual order of a cp1256 text as hebr_reorder makes it (every byte
// above 0x80 a letter; digits after a letter are Arabic numbers, which
// keep their order too), each letter with the form its stored neighbours
// give it. At most 64 items; the count.
int ps_shape(const uint8_t* text, int count, ps_glyph_t out[RTL_WORK_BYTES]);
// The form of a letter between `prev` and `next` in the stored text (-1:
// absent).
int ps_form(int prev, int next);

}  // namespace kiv::menu
