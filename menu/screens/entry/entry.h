// The windows through which a user enters and leaves the menus, and the
// notices of the live view (docs/menu_entry.md):
//   USERLOGIN (id 10)  the login dialog and the login gate every guarded
//                      action passes;
//   MAINMENU  (id 11)  the main menu: nine picture buttons with a tip line,
//                      each opening a screen through the main menu's
//                      registration table;
//   EXITSYS   (id 52)  log out, shut down or reboot;
//   LOGOWND   (id 0)   the full-screen notice of a reboot or shut-down;
//   ALARMINFO (id 5)   the list of active alarm inputs with CLEAR;
//   PTZCTRL   (id 8)   the PTZ strip over the live view;
//   ADJUSTBAR (id 9)   the picture colour of the selected channel.
// Everything runs on the menu program's one thread.
#pragma once

#include <cstdint>
#include <string>

#include "menu/core/live/live.h"
#include "menu/screens/kit/kit.h"

namespace kiv::menu {

// Posted to the gate's opener after a successful login when no callback was
// given: wParam the rights word tested, lParam the right bit.
constexpr UINT WM_LOGIN_RESULT = 0x437;

// Messages of the login's answer.
constexpr int kMsgPasswordError = 196, kMsgAccountLocked = 197, kMsgNoPermission = 198;
// A user list carries at most this many entries of 12 bytes.
constexpr uint32_t kUserListMax = 12;

// ---- The login gate --------------------------------------------------------------------

void userlogin_register();
// Opens the login dialog over `opener` (blocked until the dialog goes) and
// arms the gate with rights word `word` (1 or 2), the right `bit` and the
// action `then` (null: WM_LOGIN_RESULT to the opener). While the dialog is
// open a second call only empties the password, resets the message line
// and replaces word, bit and action; the opener stays the first one. The
// dialog, or null when it could not be made.
HWND userlogin_create(HWND opener, int word, uint32_t bit, login_cb_t then);
// Runs `then` (with `opener`) at once when the logged-in user holds `bit`
// in rights word `word`, else opens the gate for it.
void login_gate(HWND opener, int word, uint32_t bit, login_cb_t then);
HWND userlogin_window();

// ---- The main menu and its registration table -------------------------------------------

constexpr int kMainMenuFirst = 83, kMainMenuLast = 91;  // buttons 83-91, labels 92-100
constexpr int kMainMenuImage = 101, kMainMenuTip = 102;

// What a main-menu button opens. A screen plugs in by one call before the
// program starts (its install function):
//   mainmenu_add_screen(87, "diskwnd_create", diskwnd_register, diskwnd_create);
// `register_class` runs at start-up from mainmenu_register (button order);
// `open` runs with the main menu window once the button's right is there
// (the main menu's own table holds the rights, see docs/menu_entry.md). A
// button without an `open` notes its call ("screen_calls" of the dump).
struct mainmenu_screen_t {
  const char* name = nullptr;            // the screen's entry, for the dump
  void (*register_class)() = nullptr;    // may be null
  void (*open)(HWND menu) = nullptr;
};
// Fills or replaces the entry of button 83-91; false for another id.
bool mainmenu_add_screen(int button, const char* name, void (*register_class)(), void (*open)(HWND menu));
const mainmenu_screen_t& mainmenu_screen(int button);
// The right (rights word 2) a button needs; 0 for none.
uint32_t mainmenu_right(int button);

// Registers MAINMENU and calls the entries' registrations in button order.
void mainmenu_register();
// Opens the main menu over `parent` (blocked while it is open). The menu,
// or the open one.
HWND mainmenu_create(HWND parent);
HWND mainmenu_window();
// Label 96 ("HARD DISK") gets the current language's text.
void mainmenu_update_disk_label();
// The button a key moves to from `current` (37, 38, 39, 40); `current`
// itself when the key does not move.
int mainmenu_next_button(int current, int key);

// ---- Exit --------------------------------------------------------------------------------

void exitsys_register();
// Hides the main menu and opens the exit dialog.
HWND exitsys_create(HWND menu);
int exitsys_close(HWND dialog);
HWND exitsys_window();

// ---- Notices and the alarm window ------------------------------------------------------------

void logownd_register();
// The full-screen notice with one centred line at two thirds of the height.
HWND logownd_create(const char* text);
HWND logownd_window();

void alarminfo_register();
HWND alarminfo_create(HWND live);
void alarminfo_add(int input);
void alarminfo_remove(int input);
void alarminfo_show(HWND wnd);
int alarminfo_close(HWND wnd);
// The line of an alarm input (0-7) with the clock text: 32 characters.
std::string alarminfo_line(int input, const char* clock_text);

// ---- Live-view popups -------------------------------------------------------------------------

void ptzctrl_register();
// The PTZ strip, hidden, as a child of the live view (made once at start-up).
HWND ptzctrl_create(HWND live);
HWND ptzctrl_window();
int ptzctrl_mode();
// Item 0-9 selected (flag 1) or deselected (flag 0).
void ptzctrl_focus_item(int item, int flag);
// A key (or, for the mode list, Enter) on to the control of an item.
void ptzctrl_forward_key(int item, UINT msg, WPARAM wp, LPARAM lp);
// Item 1: the speed slider shows the live view's PTZ speed.
void ptzctrl_set_value(int item);
// PTZ_CMD_CONTROL for the selected channel by action code (1, 2, 4, 8, 10,
// 20 the lens with operation 4 / 8; 100 preset set, 200 preset call);
// another code sends nothing. What the write returned (0 for nothing).
int ptzctrl_send_action(int action, int start);

void adjustbar_register();
// Blocks the owner, opens the window and asks for the selected channel's
// colour record.
HWND adjustbar_create(HWND owner);
int adjustbar_close(HWND wnd);
HWND adjustbar_window();

// ---- Start -------------------------------------------------------------------------------------

// Registers the classes at WinMain's step 9, fills the live view's hooks
// (login, main menu, notice, alarm window) and adds the dump's "entry".
void entry_install();
// Forgets the windows and the table's entries back to the defaults (tests).
void entry_reset();
std::string entry_json();

}  // namespace kiv::menu
