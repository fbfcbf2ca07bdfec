// The kit in the start: WinMain's steps 9 (MSGBOX) and 10 (NUMKBD and
// CHARKBD made hidden), the live view's hooks for boxes and busy, and the
// dump's "kit".
#include <cstdio>

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

std::string binding_json(const char* name, HWND kbd, const kbd_binding_t& b) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "\"%s\":{\"hwnd\":%lu,\"shown\":%d,\"visible\":%d,\"key\":%d,\"size\":[%d,%d],\"owner\":%lu,"
                "\"edit\":%lu,\"edit_id\":%d}",
                name, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(kbd)),
                kbd && (MwGetWindowFlags(kbd) & KBDF_SHOWN) ? 1 : 0, kbd && IsWindowVisible(kbd) ? 1 : 0, b.key,
                b.width, b.height, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b.owner)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(b.edit)),
                b.edit && IsWindow(b.edit) ? GetDlgCtrlID(b.edit) : -1);
  return buf;
}

}  // namespace

std::string kit_json() {
  std::string out = "{";
  out += binding_json("numkbd", numkbd_wnd, numkbd_binding) + ",";
  out += binding_json("charkbd", charkbd_wnd, charkbd_binding) + ",";
  out += "\"page\":" + std::to_string(charkbd_page) + ",";
  out += "\"boxes\":" + kit_boxes_json() + ",";
  out += "\"dialogs\":" + kit_dialogs_json() + ",";
  out += "\"screens\":" + kit_screens_json() + "}";
  return out;
}

void kit_install() {
  menu_register(MenuStep::ScreenClasses, "msgbox_register", [](HWND) { msgbox_register(); });
  menu_register(MenuStep::Keyboards, "numkbd_register", [](HWND) { numkbd_register(); });
  menu_register(MenuStep::Keyboards, "numkbd_create", [](HWND) { numkbd_create(); });
  screen_hooks_t& h = screen_hooks();
  h.msgbox_create = [](HWND owner, int tag, const char* text, uint32_t flags, const char* caption) {
    msgbox_create(owner, tag, text, caption, flags);
  };
  h.msgbox_tip_create = [](HWND owner, const char* text) { return msgbox_tip_create(owner, text); };
  // The live view marks windows busy while a restart is pending; its own
  // 30 s watch ends that wait, so no deadline of the kit's runs for it.
  h.dlg_set_busy = [](HWND hwnd, int busy) {
    if (busy)
      dlg_mark_busy(hwnd);
    else
      dlg_clear_busy(hwnd);
  };
  // Its restart waits disable windows through the same count as the boxes,
  // so a box closing meanwhile does not enable a window the wait holds.
  h.dlg_block = dlg_block;
  h.dlg_unblock = dlg_unblock;
  menu_hooks().before_dispatch = [](const MSG& m) { kbd_watch_press(m.message, m.pt); };
  if (menu_test_enabled()) menu_test_add_dump("kit", kit_json);
}

void kit_reset() {
  kit_dialog_reset();
  kit_forget_blocks();
  kit_screens_reset();
  numkbd_binding = kbd_binding_t{};
  charkbd_binding = kbd_binding_t{};
  charkbd_page = 0;
  numkbd_wnd = charkbd_wnd = nullptr;
}

}  // namespace kiv::menu
