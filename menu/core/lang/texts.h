// Reading the text descriptors as every menu window does: a window's place
// on this screen, the texts screens keep beside the tables, messages
// formatted with a number, and cuts of texts into fixed-width fields that
// keep double-byte characters whole.
#pragma once

#include <cstddef>

#include "menu/core/lang/lang_desc.h"

namespace kiv::menu {

// The language code (0-20) of one of the tables' descriptors; -1 for any
// other pointer (null included).
int lang_code_of(const lang_desc_t* d);

// Window rectangle `window_id` of `d` moved by the screen's offsets
// (`scr_off_x`, `scr_off_y`): where the window is created. false for an id
// outside 0-52 or a null descriptor.
bool lang_window_place(const lang_desc_t* d, int window_id, win_rect_t* out);

// A text screens keep beside the tables, in the language of the current
// descriptor (English's when there is none); "" for an id out of range.
const char* lang_extra(int id);

// Formats `fmt` with one number when `args` (the conversions the build
// proved `fmt` to have, as lang_msg_args gives them) is one "d" or "u",
// with any number of "%" (a "%%" in the text, which takes no argument);
// anything else is refused, so that a format never reads an argument of
// another type. The length written (cut to `size` - 1), or -1.
int lang_format_number(const char* fmt, const char* args, int value, char* out, size_t size);
// The same for message `index` of `d`.
int lang_message_number(const lang_desc_t* d, int index, int value, char* out, size_t size);

// How many bytes of `text` (at most `limit`, and at most its length) a
// fixed field of `limit` bytes keeps so that it ends on a character
// boundary as language `code`'s font reads the bytes: GB2312 (0) and
// EUC-KR (13) pair a byte from 0xA1 with a following byte from 0xA1, Big5
// (11) a byte from 0xA1 with any following byte, Shift-JIS (6) a byte above
// 0x80 with any following byte. Single-byte pages cut at the limit.
int lang_cut(const char* text, int limit, int code);
// Copies the kept bytes of `text` into `out` (`size` bytes, the limit being
// size - 1) with a terminating NUL; the bytes kept.
int lang_cut_copy(const char* text, int code, char* out, size_t size);

}  // namespace kiv::menu
