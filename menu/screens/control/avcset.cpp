// The advanced setup hub AVCSET: six icon buttons in a 3 x 2 grid, the tip
// line following the mouse and the arrow keys, each screen behind one
// right of rights word 2.
#include "menu/screens/control/avcset.h"

#include "menu/core/lang/lang.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/pictures/pictures.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 41;

avcset_entry_t entries[kAvcsetEntries] = {
    {580, 586, "USERMANAGE", 0x0000, 324, nullptr, nullptr},
    {581, 587, "EXPCTRL", 0x0800, 305, nullptr, nullptr},
    {582, 588, "SYSCONFIG", 0x2000, 326, nullptr, nullptr},
    {583, 589, "OUTPUTWND", 0x0020, 327, nullptr, nullptr},
    {584, 590, "RESTOREWND", 0x1000, 328, nullptr, nullptr},
};
const char* const kIcons[6] = {"hub_users", "hub_exception", "hub_upgrade", "hub_output", "hub_restore",
                               "hub_return"};

// The arrows over the 3 x 2 grid from the focused button b: up on the upper
// row acts as left, down on the lower row as right.
int moved(int b, int key) {
  switch (key) {
    case 37: return b > kAvcsetFirst ? b - 1 : b;
    case 38: return b >= 583 ? b - 3 : (b > kAvcsetFirst ? b - 1 : b);
    case 39: return b < kAvcsetReturn ? b + 1 : b;
    case 40: return b <= 582 ? b + 3 : (b < kAvcsetReturn ? b + 1 : b);
    default: return b;
  }
}

icon_hub_t& H() {
  static icon_hub_t h{entries, kAvcsetEntries, kAvcsetFirst, kAvcsetReturn, 586,           kAvcsetTip,
                      2,       324,            "avcset_open", moved,        nullptr, nullptr, kAvcsetFirst};
  return h;
}

// The login's callbacks, one per entry (the login served the hub).
constexpr login_cb_t kAfterLogin[kAvcsetEntries] = {hub_after_login<H, 0>, hub_after_login<H, 1>,
                                                     hub_after_login<H, 2>, hub_after_login<H, 3>,
                                                     hub_after_login<H, 4>};

LRESULT avcset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  icon_hub_t& h = H();
  if (hub_message(h, hwnd, msg, wp, lp, kAfterLogin) || screen_swallows(msg)) return 0;
  if (msg == WM_LANG_CHANGED) {
    if (h.opener) SendMessage(h.opener, WM_LANG_CHANGED, 0, 0);
    return 0;
  }
  // WM_CREATE and 0xA0 among the rest: the default procedure answers 0.
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace

avcset_entry_t* avcset_entries() { return entries; }

bool avcset_set_entry(const char* cls, HWND (*create)(HWND), void (*reg)()) {
  return hub_set_entry(H(), cls, create, reg);
}

void avcset_register() { hub_register(H(), "AVCSET", avcset_proc); }

HWND avcset_create(HWND opener) {
  icon_hub_t& h = H();
  if (h.wnd) return h.wnd;
  HWND w = hub_start(h, opener, "AVCSET", kWindowId, kIcons);
  if (!w) return nullptr;
  hub_child(w, "STATIC", kAvcsetIcon, 0x50004000, "", const_cast<GdImage*>(menu_picture("advance")));
  hub_child(w, "STATIC", kAvcsetTip, 0x50002000, message_text(324));
  ShowWindow(w, SW_SHOW);
  hub_focus(w, kAvcsetFirst);
  return w;
}

HWND avcset_window() { return H().wnd; }

std::string avcset_json() { return hub_json(H()); }

}  // namespace kiv::menu
