// Reading the text descriptors (see texts.h).
#include "menu/core/lang/texts.h"

#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"

namespace kiv::menu {

// Matches by address, not content, so a copy of a descriptor gives -1. Each language owns two
// descriptors, and both map to the same code.
int lang_code_of(const lang_desc_t* d) {
  for (int c = 0; c < LANG_COUNT; ++c)
    if (d == &lang_descs[c][0] || d == &lang_descs[c][1]) return c;
  return -1;
}

bool lang_window_place(const lang_desc_t* d, int window_id, win_rect_t* out) {
  if (!d || window_id < 0 || window_id >= LANG_CAPTIONS) return false;
  *out = d->win_rects[window_id];
  out->x += scr_off_x;
  out->y += scr_off_y;
  return true;
}

const char* lang_extra(int id) {
  if (id < 0 || id >= LANG_EXTRA_COUNT) return "";
  const int code = lang_code_of(cur_lang_desc);
  return lang_extras[code < 0 ? LANG_ENGLISH : code][id];
}

// `fmt` itself is never inspected: the check rests on `args` describing it truthfully.
int lang_format_number(const char* fmt, const char* args, int value, char* out, size_t size) {
  if (!fmt || !args || !out || size == 0) return -1;
  // One number conversion; "%%" (a percent sign, which takes no argument)
  // may stand around it.
  int numbers = 0;
  for (const char* a = args; *a; ++a) {
    if (*a == '%') continue;
    // The count rises only for "d" or "u", since the first test short-circuits. "u%" passes, "uu"
    // fails on its second letter.
    if ((*a != 'd' && *a != 'u') || ++numbers > 1) return -1;
  }
  if (numbers != 1) return -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(out, size, fmt, value);
#pragma GCC diagnostic pop
  if (n < 0) return -1;
  // snprintf returns the untruncated length: 22 for "PPPoE DIALING, TIMES 7", which a 6-byte
  // buffer turns into 5.
  return n < int(size) ? n : int(size) - 1;
}

int lang_message_number(const lang_desc_t* d, int index, int value, char* out, size_t size) {
  if (!d || index < 0 || index >= LANG_MESSAGES) return -1;
  // `lang_msg_args` has no language index, so a message needs the same conversions in every
  // descriptor.
  return lang_format_number(d->messages[index], lang_msg_args[index], value, out, size);
}

int lang_cut(const char* text, int limit, int code) {
  if (!text || limit <= 0) return 0;
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  // Looks one byte past the limit, so a lead byte in the last place can still be seen to have a
  // partner.
  const int n = int(strnlen(text, size_t(limit) + 1));
  const int end = n < limit ? n : limit;
  if (code != 0 && code != 13 && code != 11 && code != 6) return end;
  int i = 0;
  while (i < end) {
    const int hi = t[i];
    const bool lead = code == 6 ? hi > 0x80 : hi >= 0xA1;
    // The second byte is read from the whole text: the font pairs the lead
    // with whatever follows it.
    const bool pair = lead && i + 1 < n && (code == 0 || code == 13 ? t[i + 1] >= 0xA1 : true);
    const int step = pair ? 2 : 1;
    // With seven ASCII bytes, five GB2312 pairs and limit 16, i reaches 15; the next pair would
    // end at 17, so 15 is returned.
    if (i + step > end) break;
    i += step;
  }
  return i;
}

int lang_cut_copy(const char* text, int code, char* out, size_t size) {
  if (!out || size == 0) return 0;
  // A size of 1 gives limit 0, so just the NUL is written.
  const int n = lang_cut(text, int(size) - 1, code);
  if (n > 0) std::memcpy(out, text, size_t(n));
  out[n] = '\0';
  return n;
}

}  // namespace kiv::menu
