// What the maintenance windows share, their registration and the dump.
#include "menu/screens/maint/maint.h"

#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/maint/maint_internal.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

HWND maint_child(HWND w, const char* cls, int id, DWORD style, const char* text, void* param) {
  return hub_child(w, cls, id, WS_CHILD | WS_VISIBLE | style, text, param);
}

HWND maint_button(HWND w, int id, int msg) {
  return maint_child(w, "BUTTON", id, WS_BORDER | BS_TEXTCENTER, message_text(msg));
}

// outputwnd_proc asks this before its own switch, so a message listed here reaches neither its
// cases nor dlg_default_proc.
bool maint_ignored(UINT msg) {
  switch (msg) {
    case WM_SIZE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case 0xA2:
    case 0xA4:
    case 0xA5:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: return true;
    default: return false;
  }
}

void maint_register_class(const char* name, WNDPROC proc) {
  screen_register_class(name, proc);
}

// Copies the text in one pass, so "%d%% left" with 10 gives "10% left"; a null text gives an empty
// string.
std::string maint_fill_number(const char* fmt, int value) {
  std::string out;
  if (!fmt) return out;
  bool filled = false;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // Looking one character ahead stays in bounds: after a final '%' it reads the terminating
    // zero, which falls through to the last branch.
    if (p[1] == '%') {
      out += '%';
      ++p;
    } else if ((p[1] == 'd' || p[1] == 'u') && !filled) {
      out += std::to_string(value);
      filled = true;
      ++p;
    } else {
      // A second "%d" lands here too, since `filled` is set; the part built so far is dropped.
      return fmt;  // a conversion the text may not have: shown as it stands
    }
  }
  return out;
}

void maint_note_number(std::string& list, int value, size_t limit) {
  // Tested before appending, so a number is never cut: with limit 100, 99 characters still take
  // ",10" and become 102.
  if (list.size() >= limit) return;
  // No leading comma, so outputwnd_json can set the list between brackets as an array.
  if (!list.empty()) list += ',';
  list += std::to_string(value);
}

int maint_register() {
  diskwnd_register_class();
  sysconfig_register_class();
  outputwnd_register_class();
  restorewnd_register_class();
  return 1;
}

std::string maint_json() {
  // The parts go in unquoted and unescaped, so each must be a complete JSON value.
  return "{\"diskwnd\":" + diskwnd_json() + ",\"sysconfig\":" + sysconfig_json() + ",\"outputwnd\":" +
         outputwnd_json() + ",\"restorewnd\":" + restorewnd_json() + "}";
}

}  // namespace kiv::menu
