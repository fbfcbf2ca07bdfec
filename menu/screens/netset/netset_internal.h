// What the screens of this folder share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// A visible child at its control place of the tables, in the menu font.
winsys::HWND netset_add(winsys::HWND parent, const char* cls, int id, winsys::DWORD style,
                        const char* text = nullptr);
// A text EDIT of at most `limit` characters at its control place.
winsys::HWND netset_text_edit(winsys::HWND parent, int id, int limit, winsys::DWORD style);
// WM_DESTROY of a screen of this folder (opened by common_screen_open):
// its popups closed, busy cleared, no longer tracked (the current dialog
// cleared first when it was one); when it is the window remembered in
// `wnd`, that and `opener` are forgotten and the opener unblocked.
void netset_screen_gone(winsys::HWND hwnd, bool current_dialog, winsys::HWND* wnd, winsys::HWND* opener);
// A record's text field as a bounded string (the field need not end in a
// zero).
std::string netset_field(const uint8_t* p, size_t n);

}  // namespace kiv::menu
