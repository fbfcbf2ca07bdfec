// What screens of several folders (network, schedules, maintenance) share
// beside the kit: a screen whose window and opener a folder keeps in two
// slots, opened and forgotten the same way, and the hex of a record for the
// dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "winsys/types.h"

namespace kiv::menu {

// Opens a screen of class `cls` over `opener` (blocked while it is open)
// and remembers both in `wnd` and `opener_slot`; null when it cannot be
// made (the opener then forgotten).
inline winsys::HWND common_screen_open(winsys::HWND opener, const char* cls, int window_id, winsys::HWND* wnd,
                                       winsys::HWND* opener_slot) {
  *opener_slot = opener;
  *wnd = screen_open(opener, cls, window_id);
  if (!*wnd) *opener_slot = nullptr;
  return *wnd;
}

// WM_DESTROY's last step: when `hwnd` is the window remembered in `wnd`,
// that and the opener are forgotten and the opener unblocked. Whether it
// was.
inline bool common_screen_forget(winsys::HWND hwnd, winsys::HWND* wnd, winsys::HWND* opener_slot) {
  return screen_forget(hwnd, *wnd, *opener_slot);
}

// The hex of n bytes (for the dumps).
inline std::string common_hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

}  // namespace kiv::menu
