// The menu's text descriptors: for every language and video standard the
// captions, labels and messages in the language's code page and the window
// and control rectangles. The tables are generated at build time from
// menu/core/lang/texts/ (gen/make_texts.py); an entry a language leaves out
// is English's, one English leaves out the empty string.
#pragma once

#include <cstdint>

namespace kiv::menu {

constexpr int LANG_COUNT = 21;
constexpr int LANG_ENGLISH = 1;
constexpr int LANG_CAPTIONS = 53;  // by window id
constexpr int LANG_LABELS = 726;   // by control id
constexpr int LANG_MESSAGES = 329;

// Window rectangles are screen coordinates of a 720 x 576 (PAL/VGA) or
// 720 x 480 (NTSC) screen; control rectangles are relative to the client
// area of the control's window.
struct win_rect_t {
  int32_t x, y, width, height;
};

// One language on one video standard. The two descriptors of a language
// share everything but the window rectangles.
struct lang_desc_t {
  const char* const* captions;   // [LANG_CAPTIONS]
  const char* const* labels;     // [LANG_LABELS]
  const char* const* messages;   // [LANG_MESSAGES]
  const win_rect_t* win_rects;   // [LANG_CAPTIONS]
  const win_rect_t* ctrl_rects;  // [LANG_LABELS]
};

struct lang_info_t {
  const char* face;      // the font face of the language
  const char* own_name;  // the language's name in its own script and code page
};

// [code][0]: the NTSC descriptor, [code][1]: the PAL/VGA one.
extern const lang_desc_t lang_descs[LANG_COUNT][2];
extern const lang_info_t lang_table[LANG_COUNT];

// The descriptor of a language (0-20) for `pal_vga_flag` (1: PAL or VGA, 0:
// NTSC); null for any other code.
inline const lang_desc_t* lang_descriptor(int code, int pal_vga_flag) {
  if (code < 0 || code >= LANG_COUNT) return nullptr;
  return &lang_descs[code][pal_vga_flag ? 1 : 0];
}

}  // namespace kiv::menu
