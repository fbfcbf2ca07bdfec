// The hub's entries of these screens and their test word:
//   netset open netset|localdisp   opens the screen over the main window
//                                   (the hub opens it over itself)
#include "menu/screens/netset/netset_install.h"

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/config/confighub.h"
#include "menu/screens/netset/localdisp.h"
#include "menu/screens/netset/netset.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

std::string netset_word(const std::vector<std::string>& args, std::string_view) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  const std::string what = args.size() > 2 ? args[2] : "";
  HWND owner = main_wnd ? main_wnd : GetDesktopWindow();
  if (sub != "open") return "error netset usage";
  HWND w = nullptr;
  if (what == "netset") w = netset_create(owner);
  else if (what == "localdisp") w = localdisp_create(owner);
  else return "error netset usage";
  return w ? "ok netset" : "error netset cannot-open";
}

std::string dump_json() {
  std::string out = "{\"net\":";
  out += netset_json();
  out += ",\"localdisp\":";
  out += localdisp_json();
  out += '}';
  return out;
}

}  // namespace

void netset_install() {
  sysset_set_entry("NETSET", netset_create, netset_register);
  sysset_set_entry("LOCALDISP", localdisp_create, localdisp_register);
  if (menu_test_enabled()) {
    menu_test_add_word("netset", netset_word);
    menu_test_add_dump("netset", dump_json);
  }
}

}  // namespace kiv::menu
