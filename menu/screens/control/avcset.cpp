// The advanced setup hub AVCSET: six icon buttons in a 3 x 2 grid, the tip
// line following the mouse and the arrow keys, each screen behind one
// right of rights word 2.
#include "menu/screens/control/avcset.h"

#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/kit/kit.h"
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

struct Hub {
  HWND wnd = nullptr;
  HWND opener = nullptr;
  int focused = kAvcsetFirst;
  int opened = 0;  // screens opened from the hub (the dump)
};
Hub& H() {
  static Hub h;
  return h;
}

int tip_of(int button) {
  if (button == kAvcsetReturn) return 315;
  for (const avcset_entry_t& e : entries)
    if (e.button == button) return e.tip;
  return 324;
}

// Opens entry `n`'s screen over the hub; without its create function the
// call is noted for the dump.
void open_entry(int n, HWND hub) {
  const avcset_entry_t& e = entries[n];
  if (e.create) {
    if (e.create(hub)) ++H().opened;
    return;
  }
  screen_note("avcset_open", {long(e.button), long(e.right)});
}

// The login's callbacks, one per entry (the login served the hub).
template <int N>
intptr_t after_login(intptr_t owner) {
  HWND hub = H().wnd;
  if (hub && IsWindow(hub)) open_entry(N, hub);
  return owner;
}
constexpr login_cb_t kAfterLogin[kAvcsetEntries] = {after_login<0>, after_login<1>, after_login<2>, after_login<3>,
                                                     after_login<4>};

void clicked(HWND hub, int id) {
  if (id == kAvcsetReturn) {
    DestroyWindow(hub);
    return;
  }
  const int n = id - kAvcsetFirst;
  if (n < 0 || n >= kAvcsetEntries) return;
  const uint32_t right = entries[n].right;
  if (!right || (cur_rights[2] & right))
    open_entry(n, hub);
  else
    scr::userlogin_create(hub, 2, right, kAfterLogin[n]);
}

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

LRESULT avcset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Hub& h = H();
  switch (msg) {
    case WM_KEYDOWN: {
      const int key = int(wp);
      if (key >= 37 && key <= 40) {
        const int to = moved(h.focused, key);
        if (to != h.focused) hub_focus(hwnd, to);
        return 0;
      }
      dlg_on_key(hwnd, key, lp, nullptr, nullptr);
      return 0;
    }
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id < kAvcsetFirst || id > kAvcsetReturn) return 0;
      if (code == BN_SETFOCUS) {
        h.focused = id;
      } else if (code == BN_HOVER) {
        if (HWND tip = GetDlgItem(hwnd, kAvcsetTip)) SetWindowText(tip, message_text(tip_of(id)));
      } else if (code == BN_CLICKED) {
        clicked(hwnd, id);
      }
      return 0;
    }
    case WM_ENABLE:
      if (wp) hub_focus(hwnd, h.focused);
      return 0;
    case WM_RBUTTONDOWN:
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_DESTROY:
      if (h.wnd == hwnd) {
        h.wnd = nullptr;
        HWND opener = h.opener;
        h.opener = nullptr;
        dlg_unblock(opener);
      }
      return 0;
    case WM_LANG_CHANGED:
      if (h.opener) SendMessage(h.opener, WM_LANG_CHANGED, 0, 0);
      return 0;
    case WM_CREATE:
    case WM_SIZE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case 0xA0:
    case 0xA2:
    case 0xA4:
    case 0xA5: return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

}  // namespace

avcset_entry_t* avcset_entries() { return entries; }

bool avcset_set_entry(const char* cls, HWND (*create)(HWND), void (*reg)()) {
  for (avcset_entry_t& e : entries)
    if (std::strcmp(e.cls, cls) == 0) {
      e.create = create;
      e.reg = reg;
      return true;
    }
  return false;
}

void avcset_register() {
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hbrBackground = GetStockObject(4);
  wc.lpfnWndProc = avcset_proc;
  wc.lpszClassName = "AVCSET";
  RegisterClass(&wc);
  for (const avcset_entry_t& e : entries)
    if (e.reg) e.reg();
}

HWND avcset_create(HWND opener) {
  Hub& h = H();
  if (h.wnd) return h.wnd;
  h.opener = opener;
  h.focused = kAvcsetFirst;
  HWND w = hub_open(opener, "AVCSET", kWindowId);
  if (!w) {
    h.opener = nullptr;
    return nullptr;
  }
  h.wnd = w;
  for (int i = 0; i < 6; ++i) hub_button(w, kAvcsetFirst + i, 586 + i, kIcons[i]);
  hub_tip(w, kAvcsetIcon, kAvcsetTip, message_text(324));
  ShowWindow(w, SW_SHOW);
  hub_focus(w, kAvcsetFirst);
  return w;
}

HWND avcset_window() { return H().wnd; }

std::string avcset_json() {
  Hub& h = H();
  char b[160];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"focused\":%d,\"opened\":%d,\"entries\":[",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h.wnd)), h.focused, h.opened);
  std::string out = b;
  for (int i = 0; i < kAvcsetEntries; ++i) {
    std::snprintf(b, sizeof b, "%s{\"button\":%d,\"class\":\"%s\",\"right\":%u,\"screen\":%d}", i ? "," : "",
                  entries[i].button, entries[i].cls, unsigned(entries[i].right), entries[i].create ? 1 : 0);
    out += b;
  }
  return out + "]}";
}

}  // namespace kiv::menu
