// What the language part gives the menu program's start: step 6 of WinMain
// (the flash block's default language) and the main window's caption (step
// 11), the test socket's words `text` and `lang`, and the dump's
// "lang_desc".
#include <cstdio>
#include <string>
#include <vector>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/fonts.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/test_socket.h"
#include "winsys/gdi.h"

namespace kiv::menu {

namespace {

using namespace winsys;

void start_language(int code) { select_language(code); }

const char* caption(int window_id) {
  return cur_lang_desc && window_id >= 0 && window_id < LANG_CAPTIONS ? cur_lang_desc->captions[window_id] : nullptr;
}

// text X Y HEX: the bytes at (X, Y) of the screen in the menu's font.
// text osd CH HEX: into channel CH's overlay, as a title's glyph cells.
// Answers the text's width.
std::string word_text(const std::vector<std::string>& a, std::string_view) {
  const std::string usage = "error text usage: text X Y HEX | text osd CH HEX";
  std::vector<uint8_t> bytes;
  uint32_t x = 0, y = 0;
  const bool osd = a.size() == 4 && a[1] == "osd";
  if (a.size() != 4 || !menu_test_hex(a[3], &bytes) || bytes.empty() || bytes.size() > 4096) return usage;
  if (osd ? !menu_test_u32(a[2], &x) || x > 7
          : !menu_test_u32(a[1], &x) || !menu_test_u32(a[2], &y) || x > 4096 || y > 4096)
    return usage;
  if (!menu_font) return "error text no font";
  const char* text = reinterpret_cast<const char*>(bytes.data());
  const int n = int(bytes.size());
  HDC dc = GetDC(nullptr);
  SelectObject(dc, menu_font);
  SIZE size{};
  GetTextExtentPoint(dc, text, n, &size);
  if (osd) {
    SetTextAlign(dc, TA_OVERLAY);
    TextOut(dc, 1 << x, 0, text, n);
  } else {
    TextOut(dc, int(x), int(y), text, n);
  }
  ReleaseDC(nullptr, dc);
  return "ok text " + std::to_string(size.cx);
}

// lang N: apply_language(N); the language becomes the menu's.
std::string word_lang(const std::vector<std::string>& a, std::string_view) {
  uint32_t code = 0;
  if (a.size() != 2 || !menu_test_u32(a[1], &code) || code >= uint32_t(LANG_COUNT))
    return "error lang usage: lang N (0-20)";
  if (apply_language(int(code)) != 0) return "error lang no font " + std::string(lang_table[code].face);
  menu_lang = int(code);
  return "ok lang " + std::to_string(code) + " " + lang_table[code].face;
}

std::string hex(const char* s) {
  std::string out;
  char b[3];
  for (; *s; ++s) {
    std::snprintf(b, sizeof b, "%02x", unsigned(uint8_t(*s)));
    out += b;
  }
  return out;
}

// {"lang", "standard", "wins": the window rectangles, "popup": messages
// 14-26 and "days": 156-162 as hex bytes of the language's code page}.
std::string desc_json() {
  const lang_desc_t* d = cur_lang_desc;
  if (!d) return "null";
  int code = -1, standard = 0;
  for (int c = 0; c < LANG_COUNT; ++c)
    for (int s = 0; s < 2; ++s)
      if (d == &lang_descs[c][s]) code = c, standard = s;
  std::string out =
      "{\"lang\":" + std::to_string(code) + ",\"standard\":\"" + (standard ? "pal_vga" : "ntsc") + "\",\"wins\":[";
  for (int w = 0; w < LANG_CAPTIONS; ++w) {
    const win_rect_t& r = d->win_rects[w];
    char b[64];
    std::snprintf(b, sizeof b, "%s[%d,%d,%d,%d]", w ? "," : "", r.x, r.y, r.width, r.height);
    out += b;
  }
  auto list = [&](const char* key, int first, int last) {
    out += std::string("],\"") + key + "\":[";
    for (int m = first; m <= last; ++m) out += std::string(m > first ? "," : "") + "\"" + hex(d->messages[m]) + "\"";
  };
  list("popup", 14, 26);
  list("days", 156, 162);
  return out + "]}";
}

}  // namespace

void lang_install() {
  font_classes_register();
  ctrl_use_descriptor(&cur_lang_desc);  // the controls made by their ids
  menu_hooks().select_language = start_language;
  menu_hooks().caption = caption;
  menu_test_add_word("text", word_text);
  menu_test_add_word("lang", word_lang);
  menu_test_add_dump("lang_desc", desc_json);
}

}  // namespace kiv::menu
