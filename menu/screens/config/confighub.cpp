// The configuration hub SYSSET: nine icon buttons (eight screens and
// RETURN) in a 3 x 3 grid, the tip line following the mouse and the arrow
// keys, each screen behind one right of rights word 1.
#include "menu/screens/config/confighub.h"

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

// The rows must stay in button order, since a click finds its row by subtracting kSyssetFirst from
// the control id: button 165 gives 3, UARTSET. The two null pointers are filled by
// sysset_set_entry.
sysset_entry_t entries[kSyssetEntries] = {
    {162, 171, "NORMALSET", 0x002, 316, nullptr, nullptr}, {163, 172, "PICTURESET", 0x004, 317, nullptr, nullptr},
    {164, 173, "RECORDSET", 0x008, 318, nullptr, nullptr}, {165, 174, "UARTSET", 0x010, 319, nullptr, nullptr},
    {166, 175, "NETSET", 0x020, 320, nullptr, nullptr},    {167, 176, "ALARMSET", 0x040, 321, nullptr, nullptr},
    {168, 177, "MOTIONDCT", 0x080, 322, nullptr, nullptr}, {169, 178, "LOCALDISP", 0x100, 323, nullptr, nullptr},
};
// Matched to the buttons by position, 162 first; the ninth belongs to RETURN, which has no row in
// the table.
const char* const kIcons[9] = {"hub_system", "hub_encoding", "hub_recording", "hub_ptz",   "hub_network",
                               "hub_alarm",  "hub_detection", "hub_display",  "hub_return"};

// The arrows over the 3 x 3 grid from the focused button b.
int moved(int b, int key) {
  switch (key) {
    case 37: return b > 162 ? b - 1 : b;
    // The top row has nothing above it, so Up steps back by one there: 165 goes to 162, but 164
    // goes to 163, and 162 stays.
    case 38: return b > 164 ? b - 3 : (b > 162 ? b - 1 : b);
    case 39: return b < 170 ? b + 1 : b;
    // From 168 and 169 a step of three would pass RETURN, so Down advances by one: 167 goes to
    // 170, 168 to 169.
    case 40: return b < 168 ? b + 3 : (b < 170 ? b + 1 : b);
    default: return b;
  }
}

// The hub's single state, reached through a function so that hub_after_login can take it as a
// template argument and a login callback needs no pointer to it.
icon_hub_t& H() {
  static icon_hub_t h{entries, kSyssetEntries, kSyssetFirst, kSyssetReturn, 171,           kSyssetTip,
                      1,       316,            "sysset_open", moved,         nullptr, nullptr, kSyssetFirst};
  return h;
}

// The login's callbacks, one per entry: called with the window the login
// served (the hub).
constexpr login_cb_t kAfterLogin[kSyssetEntries] = {
    hub_after_login<H, 0>, hub_after_login<H, 1>, hub_after_login<H, 2>, hub_after_login<H, 3>,
    hub_after_login<H, 4>, hub_after_login<H, 5>, hub_after_login<H, 6>, hub_after_login<H, 7>};

// Moves and rewrites the labels from the new descriptor. The middle label is only moved here, as
// sysset_refresh_labels sets its text. Focusing the kept button again sends BN_HOVER, which
// rewrites the tip line, and the opener is then told in turn.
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
  if (hub_message(H(), hwnd, msg, wp, lp, kAfterLogin)) return 0;
  switch (msg) {
    case WM_LANG_CHANGED: lang_changed(hwnd); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

}  // namespace

sysset_entry_t* sysset_entries() { return entries; }

bool sysset_set_entry(const char* cls, HWND (*create)(HWND), void (*reg)()) {
  return hub_set_entry(H(), cls, create, reg);
}

// Runs just the register functions present at this moment, so a screen has to be plugged in with
// sysset_set_entry beforehand.
void sysset_register() { hub_register(H(), "SYSSET", sysset_proc); }

HWND sysset_create(HWND opener) {
  icon_hub_t& h = H();
  if (h.wnd) return h.wnd;
  HWND w = hub_start(h, opener, "SYSSET", kWindowId, kIcons);
  if (!w) return nullptr;
  // Message 316 is also the tip of button 162, so the line already fits the button focused below.
  hub_tip(w, kSyssetIcon, kSyssetTip, message_text(316));
  ShowWindow(w, SW_SHOW);
  SetFocus(GetDlgItem(w, kSyssetFirst));
  return w;
}

HWND sysset_window() { return H().wnd; }

void sysset_refresh_labels() {
  icon_hub_t& h = H();
  // Done even with the hub closed, because this label belongs to the main menu.
  mainmenu_update_disk_label();
  if (h.wnd)
    if (HWND l = GetDlgItem(h.wnd, kMiddleLabel)) SetWindowText(l, label_text(kMiddleLabel));
}

std::string sysset_json() { return hub_json(H()); }

}  // namespace kiv::menu
