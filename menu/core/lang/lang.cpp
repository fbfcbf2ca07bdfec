// Language, font and palette selection.
#include "menu/core/lang/lang.h"

#include "base/console.h"
#include "winsys/gdi.h"
#include "winsys/window.h"

namespace kiv::menu {

// Switches the menu's font and text descriptor together, loads palettes and turns list positions
// into control style words. apply_language runs the installed hooks only after select_language
// succeeds, so they already see the new font and descriptor. Neither stores the code in menu_lang;
// that is left to the caller.
HDC osd_dc = nullptr;
const lang_desc_t* cur_lang_desc = nullptr;

static_assert(LANG_COUNT == kLanguages && LANG_ENGLISH == kLangEnglish);

namespace {
lang_hooks_t g_hooks;
}

int select_language(int code) {
  if (code < 0 || code >= LANG_COUNT) return -1;
  const char* face = lang_table[code].face;
  // The new font first: a language whose font cannot be made keeps the
  // menu as it is rather than leaving it without a font.
  HFONT font = winsys::CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, face);
  if (!font) {
    con_printf("select_language: no font %s for language %d, the language stays %d\n", face, code, menu_lang);
    return -1;
  }
  HFONT old = menu_font;
  menu_font = font;
  // Selecting the new font here and moving the windows to it below must come before DeleteObject,
  // so that neither still uses the old font when it goes.
  if (osd_dc) winsys::SelectObject(osd_dc, font);
  if (old) {
    winsys::MwReplaceWindowFont(old, font);
    winsys::DeleteObject(old);
  }
  cur_lang_desc = lang_descriptor(code, pal_vga_flag);
  return 0;
}

void lang_set_hooks(const lang_hooks_t& hooks) { g_hooks = hooks; }

int apply_language(int code) {
  if (select_language(code) != 0) return -1;
  if (g_hooks.redraw_overlays) g_hooks.redraw_overlays();
  if (g_hooks.forget_clock_day) g_hooks.forget_clock_day();
  if (g_hooks.clear_clock_text) g_hooks.clear_clock_text();
  return 0;
}

void set_menu_palette(int n) {
  // A call made before osd_dc exists is dropped, not remembered.
  if (!osd_dc) return;
  winsys::GdSetPalette(winsys::MwGetDCDevice(osd_dc), MENU_PALETTE_FIRST, MENU_PALETTE_SIZE, menu_palette(n));
}

// Order 2 with separator 1 gives 4 | 0x20 = 0x24; positions 0 and 0 give 0x11.
int date_format_code(int order, int separator) {
  const int o = order == 1 ? 2 : order == 2 ? 4 : 1;
  const int s = separator == 1 ? 0x20 : separator == 2 ? 0x40 : 0x10;
  return o | s;
}

int time_format_code(int index) { return index == 0 ? 2 : 1; }

}  // namespace kiv::menu
