// What the language part gives the menu program's start: step 6 of WinMain
// (the flash block's default language) and the main window's caption (step
// 11), the test socket's words `text`, `lang`, `desc`, `msg` and `cut`, and
// the dump's "lang_desc".
#include <cstdio>
#include <string>
#include <vector>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/fonts.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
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

// A text as one word of an answer: its hex bytes, "-" when empty.
std::string hex_word(const char* s) {
  const std::string h = hex(s);
  return h.empty() ? "-" : h;
}

std::string rect_words(const win_rect_t& r) {
  return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
         std::to_string(r.height);
}

// desc KIND ID: an entry of the current descriptor. Texts answer in hex
// bytes of the code page ("-" for the empty string); `window` answers the
// place the window is created at (its rectangle moved by the screen's
// offsets), `control` the control rectangle.
std::string word_desc(const std::vector<std::string>& a, std::string_view) {
  const std::string usage = "error desc usage: desc caption|window|label|control|message|extra ID";
  uint32_t id = 0;
  if (a.size() != 3 || !menu_test_u32(a[2], &id)) return usage;
  const lang_desc_t* d = cur_lang_desc;
  if (!d) return "error desc no descriptor";
  const std::string& k = a[1];
  const std::string head = "ok desc " + k + " " + std::to_string(id) + " ";
  const uint32_t limit = k == "caption" || k == "window"   ? uint32_t(LANG_CAPTIONS)
                         : k == "label" || k == "control" ? uint32_t(LANG_LABELS)
                         : k == "message"                 ? uint32_t(LANG_MESSAGES)
                         : k == "extra"                   ? uint32_t(LANG_EXTRA_COUNT)
                                                          : 0;
  if (id >= limit) return usage;
  if (k == "caption") return head + hex_word(d->captions[id]);
  if (k == "label") return head + hex_word(d->labels[id]);
  if (k == "message") return head + hex_word(d->messages[id]);
  if (k == "extra") return head + hex_word(lang_extra(int(id)));
  if (k == "control") return head + rect_words(d->ctrl_rects[id]);
  win_rect_t r{};
  lang_window_place(d, int(id), &r);
  return head + rect_words(r);
}

// cut LIMIT HEX: what a fixed field of LIMIT bytes keeps of the text in the
// current language's code page: the kept length and bytes.
std::string word_cut(const std::vector<std::string>& a, std::string_view) {
  std::vector<uint8_t> bytes;
  uint32_t limit = 0;
  if (a.size() != 3 || !menu_test_u32(a[1], &limit) || limit == 0 || limit > 4096 || !menu_test_hex(a[2], &bytes) ||
      bytes.empty() || bytes.size() > 4096)
    return "error cut usage: cut LIMIT HEX";
  const std::string text(bytes.begin(), bytes.end());
  std::vector<char> field(limit + 1);
  const int n = lang_cut_copy(text.c_str(), lang_code_of(cur_lang_desc), field.data(), field.size());
  return "ok cut " + std::to_string(n) + " " + hex_word(field.data());
}

// msg N ARG: message N of the current descriptor formatted with the number
// ARG, in hex bytes; refused for a message that does not take one number.
std::string word_msg(const std::vector<std::string>& a, std::string_view) {
  uint32_t index = 0, value = 0;
  if (a.size() != 3 || !menu_test_u32(a[1], &index) || index >= uint32_t(LANG_MESSAGES) ||
      !menu_test_u32(a[2], &value))
    return "error msg usage: msg N (0-328) NUMBER";
  char out[256];
  if (lang_message_number(cur_lang_desc, int(index), int(value), out, sizeof out) < 0)
    return "error msg " + std::to_string(index) + " takes no single number";
  return "ok msg " + std::to_string(index) + " " + hex_word(out);
}

// {"lang", "standard", "off": the screen's offsets, "wins": the window
// rectangles, "placed": where the windows are created, "popup": messages
// 14-26 and "days": 156-162 as hex bytes of the language's code page}.
std::string desc_json() {
  const lang_desc_t* d = cur_lang_desc;
  if (!d) return "null";
  int code = -1, standard = 0;
  for (int c = 0; c < LANG_COUNT; ++c)
    for (int s = 0; s < 2; ++s)
      if (d == &lang_descs[c][s]) code = c, standard = s;
  // "name": the language's own name, in hex bytes as the texts below.
  std::string out = "{\"lang\":" + std::to_string(code) + ",\"standard\":\"" + (standard ? "pal_vga" : "ntsc") +
                    "\",\"name\":\"" + (code >= 0 ? hex(lang_table[code].own_name) : "") + "\",\"off\":[" +
                    std::to_string(scr_off_x) + "," + std::to_string(scr_off_y) + "],\"wins\":[";
  for (int w = 0; w < LANG_CAPTIONS; ++w) {
    const win_rect_t& r = d->win_rects[w];
    char b[64];
    std::snprintf(b, sizeof b, "%s[%d,%d,%d,%d]", w ? "," : "", r.x, r.y, r.width, r.height);
    out += b;
  }
  // Where each window is created: its rectangle moved by the offsets.
  out += "],\"placed\":[";
  for (int w = 0; w < LANG_CAPTIONS; ++w) {
    win_rect_t r{};
    lang_window_place(d, w, &r);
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
  menu_test_add_word("desc", word_desc);
  menu_test_add_word("msg", word_msg);
  menu_test_add_word("cut", word_cut);
  menu_test_add_dump("lang_desc", desc_json);
}

}  // namespace kiv::menu
