// What the icon hubs (SYSSET, AVCSET and SYSINFOWND) share: image buttons
// linked to the labels under them, the tip icon and tip line, the focused
// button kept across sub-screens, and a hub window at its place. The hubs
// whose buttons open screens from an entry table (SYSSET, AVCSET) share
// their whole handling through icon_hub_t.
#pragma once

#include <cstdint>
#include <string>

#include "menu/core/controls/controls.h"
#include "menu/core/live/live.h"
#include "winsys/types.h"
#include "winsys/window.h"

namespace kiv::menu {

// One button of an icon hub that opens a screen.
struct hub_entry_t {
  int button;       // its control id
  int label;        // the label linked to it
  const char* cls;  // the class of the screen it opens
  uint32_t right;   // the bit of the hub's rights word it asks for (0: none)
  int tip;          // message of the tip line
  winsys::HWND (*create)(winsys::HWND hub);  // null: not there yet (noted)
  void (*reg)();    // the screen's class registration, run with the hub's
};

// An icon hub over an entry table: buttons first .. first + count - 1 open
// the entries' screens, button `ret` (first + count) closes the hub.
struct icon_hub_t {
  hub_entry_t* entries;
  int count;
  int first, ret;
  int first_label;   // the label of button `first`; the others follow it
  int tip_line;      // the tip line's control id
  int rights_word;   // the word of cur_rights the entries' bits are in
  int default_tip;   // the tip message of a button without an entry
  const char* note;  // the dump's screen call of an entry without a screen
  int (*moved)(int button, int key);  // the arrows over the grid
  // What the hub keeps while it lives.
  winsys::HWND wnd = nullptr;
  winsys::HWND opener = nullptr;
  int focused = 0;
  int opened = 0;  // screens opened from the hub (the dump)
};

// The arrows (keys 37-40) move the focus from `focused` by `moved` (the tip
// follows); any other key goes to the dialog key handling.
void hub_keydown(winsys::HWND hub, int focused, int key, winsys::LPARAM lp, int (*moved)(int button, int key));
// The messages every entry-table hub handles alike: keys, the buttons'
// notifications (focus, hover, click: the entry's screen, a login for its
// right first when the user lacks it, `after_login[n]` then opening entry
// n), WM_ENABLE, closing on WM_CLOSE and the right button, WM_DESTROY.
// True when `msg` was one of them (its result 0).
bool hub_message(icon_hub_t& h, winsys::HWND hwnd, winsys::UINT msg, winsys::WPARAM wp, winsys::LPARAM lp,
                 const login_cb_t* after_login);
// Entry n's screen over the hub; without its create function the call is
// noted for the dump.
void hub_open_entry(icon_hub_t& h, int n, winsys::HWND hub);
// The login's callback for entry N of the hub `Hub()` returns: opens the
// entry over the hub when it is still there.
template <icon_hub_t& (*Hub)(), int N>
intptr_t hub_after_login(intptr_t owner) {
  icon_hub_t& h = Hub();
  if (h.wnd && winsys::IsWindow(h.wnd)) hub_open_entry(h, N, h.wnd);
  return owner;
}
// Puts a screen's create and register functions into the entry of class
// `cls`; false for an unknown class.
bool hub_set_entry(icon_hub_t& h, const char* cls, winsys::HWND (*create)(winsys::HWND hub), void (*reg)());
// Registers the hub's class `cls` and, in button order, its entries' screens.
void hub_register(const icon_hub_t& h, const char* cls, winsys::WNDPROC proc);
// The hub of class `cls` at window place `window_id` over `opener`, its
// buttons (pictures `icons`, one per button and RETURN) made and `first`
// focused in the state; null (nothing kept) when it cannot be made.
winsys::HWND hub_start(icon_hub_t& h, winsys::HWND opener, const char* cls, int window_id,
                       const char* const* icons);
// The dump of the hub: window, focused button, screens opened, entries.
std::string hub_json(const icon_hub_t& h);

// A window of style `style` at window place `window_id` with the caption of
// the tables and the menu font; `opener` blocked until the window goes. Null
// (the opener unblocked) when it cannot be made.
winsys::HWND hub_window(winsys::HWND opener, const char* cls, int window_id, winsys::DWORD style);
// A hub: hub_window with style clip children.
winsys::HWND hub_open(winsys::HWND opener, const char* cls, int window_id);
// Button `id` with the picture set `icon` (style 0x50008080) and its label
// `label` (style 0x50008002) linked to it; both at their control places.
winsys::HWND hub_button(winsys::HWND hub, int id, int label, const char* icon);
// The tip icon (style 0x50004000) and the tip line (0x50002000) with `text`.
void hub_tip(winsys::HWND hub, int icon_id, int line_id, const char* text);
// A child at its control place with the label text of the tables.
winsys::HWND hub_child(winsys::HWND parent, const char* cls, int id, winsys::DWORD style, const char* text = nullptr,
                       void* param = nullptr);
// Focuses button `id` and sends the hub BN_HOVER for it (the tip follows).
void hub_focus(winsys::HWND hub, int id);
// The label text of control `id` in the current descriptor ("" when none).
const char* label_text(int id);
// Message `index` of the current descriptor ("" when none).
const char* message_text(int index);
// Control `id`'s place in the current descriptor.
winsys::RECT control_place(int id);

}  // namespace kiv::menu
