// The recording, PTZ, alarm input and motion setups in the start: the
// hub's entries RECORDSET, UARTSET, ALARMSET and MOTIONDCT (their classes registered by the
// hub at step 9), the test socket's word `recset` and the dump's "recset".
//   recset open recordset|uartset|alarmset|motiondct  opens the window over the
//       main window (the hub opens them over itself)
//   recset set recordset|uartset|alarmset|motiondct ID VALUE   a control of the open
//       window as a user leaves it: a COMBOBOX item (its window told of
//       the change), a BUTTON's check 0 or 1, an EDIT's text, a PLANCTRL's
//       HH:MM
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/config/confighub.h"
#include "menu/screens/recset/motion.h"
#include "menu/screens/recset/recset.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

HWND window_named(const std::string& what) {
  if (what == "recordset") return recordset_window();
  if (what == "uartset") return uartset_window();
  if (what == "alarmset") return alarmset_window();
  if (what == "motiondct") return motiondct_window();
  return nullptr;
}

std::string set_control(HWND w, int id, const std::string& value) {
  HWND c = w ? GetDlgItem(w, id) : nullptr;
  if (!c) return "error recset no-such-control";
  char cls[32] = {};
  GetClassName(c, cls, sizeof cls);
  if (std::strcmp(cls, "COMBOBOX") == 0) {
    SendMessage(c, CB_SETCURSEL, WPARAM(std::atoi(value.c_str())), 0);
    SendMessage(w, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(c));
  } else if (std::strcmp(cls, "BUTTON") == 0) {
    SendMessage(c, BM_SETCHECK, WPARAM(std::atoi(value.c_str()) ? 1 : 0), 0);
  } else if (std::strcmp(cls, "EDIT") == 0) {
    SetWindowText(c, value.c_str());
  } else if (std::strcmp(cls, "PLANCTRL") == 0) {
    int h = 0, m = 0;
    if (std::sscanf(value.c_str(), "%d:%d", &h, &m) != 2) return "error recset bad-time";
    SendMessage(c, VCM_SETVALUE, 0, LPARAM(uint32_t(h) << 16 | uint32_t(m) << 8));
  } else {
    return "error recset not-settable";
  }
  return "ok recset";
}

std::string recset_word(const std::vector<std::string>& args, std::string_view) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  const std::string what = args.size() > 2 ? args[2] : "";
  HWND owner = main_wnd ? main_wnd : GetDesktopWindow();
  if (sub == "set" && args.size() == 5) return set_control(window_named(what), std::atoi(args[3].c_str()), args[4]);
  if (sub != "open") return "error recset usage";
  HWND w = nullptr;
  if (what == "recordset")
    w = recordset_create(owner);
  else if (what == "uartset")
    w = uartset_create(owner);
  else if (what == "alarmset")
    w = alarmset_create(owner);
  else if (what == "motiondct")
    w = motiondct_create(owner);
  else
    return "error recset usage";
  return w ? "ok recset" : "error recset cannot-open";
}

std::string recset_json() {
  return "{\"recordset\":" + recordset_json() + ",\"uartset\":" + uartset_json() +
         ",\"alarmset\":" + alarmset_json() +
         ",\"motiondct\":" + motiondct_json() + "}";
}

}  // namespace

void recset_install() {
  sysset_set_entry("RECORDSET", recordset_create, recordset_register);
  sysset_set_entry("UARTSET", uartset_create, uartset_register);
  sysset_set_entry("ALARMSET", alarmset_create, alarmset_register);
  sysset_set_entry("MOTIONDCT", motiondct_create, [] { motiondct_register(); });
  if (menu_test_enabled()) {
    menu_test_add_word("recset", recset_word);
    menu_test_add_dump("recset", recset_json);
  }
}

}  // namespace kiv::menu
