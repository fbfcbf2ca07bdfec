// The configuration hub SYSSET: nine icon buttons (eight screens and
// RETURN) in a 3 x 3 grid, the tip line following the mouse and the arrow
// keys, each screen behind one right of rights word 1.
#include "menu/screens/config/confighub.h"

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

constexpr int kWindowId = 25;
constexpr int kMiddleLabel = 175;

sysset_entry_t entries[kSyssetEntries] = {
    {162, 171, "NORMALSET", 0x002, 316, nullptr, nullptr}, {163, 172, "PICTURESET", 0x004, 317, nullptr, nullptr},
    {164, 173, "RECORDSET", 0x008, 318, nullptr, nullptr}, {165, 174, "UARTSET", 0x010, 319, nullptr, nullptr},
    {166, 175, "NETSET", 0x020, 320, nullptr, nullptr},    {167, 176, "ALARMSET", 0x040, 321, nullptr, nullptr},
    {168, 177, "MOTIONDCT", 0x080, 322, nullptr, nullptr}, {169, 178, "LOCALDISP", 0x100, 323, nullptr, nullptr},
};
const char* const kIcons[9] = {"hub_system", "hub_encoding", "hub_recording", "hub_ptz",   "hub_network",
                               "hub_alarm",  "hub_detection", "hub_display",  "hub_return"};

struct Hub {
  HWND wnd = nullptr;
  HWND opener = nullptr;
  int focused = kSyssetFirst;
  int opened = 0;  // screens opened from the hub (the dump)
};
Hub& H() {
  static Hub h;
  return h;
}

int tip_of(int button) {
  if (button == kSyssetReturn) return 315;
  for (const sysset_entry_t& e : entries)
    if (e.button == button) return e.tip;
  return 316;
}

// Opens entry `n`'s screen over the hub; without its create function the
// call is noted for the dump.
void open_entry(int n, HWND hub) {
  const sysset_entry_t& e = entries[n];
  if (e.create) {
    if (e.create(hub)) ++H().opened;
    return;
  }
  screen_note("sysset_open", {long(e.button), long(e.right)});
}

// The login's callbacks, one per entry: called with the window the login
// served (the hub).
template <int N>
intptr_t after_login(intptr_t owner) {
  HWND hub = H().wnd;
  if (hub && IsWindow(hub)) open_entry(N, hub);
  return owner;
}
constexpr login_cb_t kAfterLogin[kSyssetEntries] = {after_login<0>, after_login<1>, after_login<2>, after_login<3>,
                                                     after_login<4>, after_login<5>, after_login<6>, after_login<7>};

void clicked(HWND hub, int id) {
  if (id == kSyssetReturn) {
    DestroyWindow(hub);
    return;
  }
  const int n = id - kSyssetFirst;
  if (n < 0 || n >= kSyssetEntries) return;
  if (cur_rights[1] & entries[n].right)
    open_entry(n, hub);
  else
    scr::userlogin_create(hub, 1, entries[n].right, kAfterLogin[n]);
}

// The arrows over the 3 x 3 grid from the focused button b.
int moved(int b, int key) {
  switch (key) {
    case 37: return b > 162 ? b - 1 : b;
    case 38: return b > 164 ? b - 3 : (b > 162 ? b - 1 : b);
    case 39: return b < 170 ? b + 1 : b;
    case 40: return b < 168 ? b + 3 : (b < 170 ? b + 1 : b);
    default: return b;
  }
}

void lang_changed(HWND hub) {
  for (int label = 171; label <= 179; ++label) {
    HWND l = GetDlgItem(hub, label);
    if (!l) continue;
    const RECT r = control_place(label);
    MoveWindow(l, r.left, r.top, r.right - r.left, r.bottom - r.top, label == kMiddleLabel);
    if (label != kMiddleLabel) SetWindowText(l, label_text(label));
  }
  sysset_refresh_labels();
  hub_focus(hub, H().focused);
  if (H().opener) SendMessage(H().opener, WM_LANG_CHANGED, 0, 0);
}

LRESULT sysset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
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
      if (id < kSyssetFirst || id > kSyssetReturn) return 0;
      if (code == BN_SETFOCUS) {
        h.focused = id;
      } else if (code == BN_HOVER) {
        if (HWND tip = GetDlgItem(hwnd, kSyssetTip)) SetWindowText(tip, message_text(tip_of(id)));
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
    case WM_LANG_CHANGED: lang_changed(hwnd); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

}  // namespace

sysset_entry_t* sysset_entries() { return entries; }

bool sysset_set_entry(const char* cls, HWND (*create)(HWND), void (*reg)()) {
  for (sysset_entry_t& e : entries)
    if (std::strcmp(e.cls, cls) == 0) {
      e.create = create;
      e.reg = reg;
      return true;
    }
  return false;
}

void sysset_register() {
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hbrBackground = GetStockObject(4);
  wc.lpfnWndProc = sysset_proc;
  wc.lpszClassName = "SYSSET";
  RegisterClass(&wc);
  for (const sysset_entry_t& e : entries)
    if (e.reg) e.reg();
}

HWND sysset_create(HWND opener) {
  Hub& h = H();
  if (h.wnd) return h.wnd;
  h.opener = opener;
  h.focused = kSyssetFirst;
  HWND w = hub_open(opener, "SYSSET", kWindowId);
  if (!w) {
    h.opener = nullptr;
    return nullptr;
  }
  h.wnd = w;
  for (int i = 0; i < 9; ++i) hub_button(w, kSyssetFirst + i, 171 + i, kIcons[i]);
  hub_tip(w, kSyssetIcon, kSyssetTip, message_text(316));
  ShowWindow(w, SW_SHOW);
  SetFocus(GetDlgItem(w, kSyssetFirst));
  return w;
}

HWND sysset_window() { return H().wnd; }

void sysset_refresh_labels() {
  Hub& h = H();
  mainmenu_update_disk_label();
  if (h.wnd)
    if (HWND l = GetDlgItem(h.wnd, kMiddleLabel)) SetWindowText(l, label_text(kMiddleLabel));
}

std::string sysset_json() {
  Hub& h = H();
  char b[160];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"focused\":%d,\"opened\":%d,\"entries\":[",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h.wnd)), h.focused, h.opened);
  std::string out = b;
  for (int i = 0; i < kSyssetEntries; ++i) {
    std::snprintf(b, sizeof b, "%s{\"button\":%d,\"class\":\"%s\",\"right\":%u,\"screen\":%d}", i ? "," : "",
                  entries[i].button, entries[i].cls, unsigned(entries[i].right), entries[i].create ? 1 : 0);
    out += b;
  }
  return out + "]}";
}

}  // namespace kiv::menu
