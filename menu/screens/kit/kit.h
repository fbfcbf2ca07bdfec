// The dialog kit every menu screen is built on (docs/menu_kit.md): the
// message box MSGBOX with its button-less tip box, the on-screen keyboards
// NUMKBD and CHARKBD that type into the EDIT that asked for them, focus
// navigation over a per-dialog grid of control ids, the shared handling of
// notifications, keys and the default dialog procedure, the busy flag, the
// movable popups, and the load and save rules of the settings screens
// (screen_t, kit_screen.cpp).
//
// Everything runs on the menu program's one thread.
#pragma once

#include <cstdint>
#include <string>

#include "menu/core/controls/controls.h"
#include "menu/core/live/live.h"
#include "winsys/types.h"

namespace kiv::menu {

// ---- Messages, codes and flags -------------------------------------------------------

// WM_MSGBOX_RESULT (0x40F, live.h): wParam the button, lParam the box's tag.
constexpr UINT WM_MSGBOX_SETTEXT = 0x414;  // lParam the new text (null: ignored)
constexpr unsigned KBN_CLOSED = 0x1013;    // keyboard to its dialog: closed by the user
constexpr unsigned KBN_LOSTFOCUS = 0x1014; // keyboard to its dialog: hid itself on losing the focus

// Buttons and results.
constexpr int IDCONFIRM = 1, IDCANCEL = 2, IDYES = 4, IDNO = 8;
// msgbox_create's flags: the low byte picks the buttons (1 CONFIRM, 2
// CANCEL, 4 CONFIRM/CANCEL, 8 YES/NO, 16 YES/NO with NO focused); 0x1000
// blocks the first visible top-level window instead of the owner.
constexpr uint32_t MB_BLOCKTOP = 0x1000;
// MSGBOX styles.
constexpr DWORD MBS_INTERACTIVE = 0x0001;  // keys, closing and right clicks answer
constexpr DWORD MBS_FRAMED = 0x0002;       // a 2-pixel frame inside the client area
constexpr DWORD kMsgboxStyle = 0x00CF0001, kTipStyle = 0x02800002;
constexpr int kMsgboxTextBytes = 64;

// The flag word of a dialog and of a movable popup.
constexpr uint32_t DLGF_GRABBED = 0x01;
constexpr uint32_t DLGF_KBD_OPEN = 0x02;
constexpr uint32_t DLGF_TICKS = 0x04;
constexpr uint32_t DLGF_LIST_BROWSE = 0x08;
constexpr uint32_t DLGF_BUSY = 0x10;
// The keyboards' own flag word.
constexpr uint32_t KBDF_SHOWN = 0x01;

constexpr int kNumkbdId = 768, kCharkbdId = 769;
constexpr int kKeyBase = 1024;
constexpr int kNumkbdKeys = 12, kCharkbdKeys = 40;

// ---- Records -----------------------------------------------------------------------------

// The private record of a MSGBOX window.
struct msgbox_data_t {
  int32_t result = 0;  // default result: 0 (posts nothing), 2 (CANCEL) or 8 (NO)
  int32_t tag = 0;
  HWND blocked = nullptr;  // disabled while the box is open
  HWND owner = nullptr;    // receives WM_MSGBOX_RESULT
  int home = 0;            // the button focused at first (0: none, the tip box)
  char text[kMsgboxTextBytes] = {};
};

// Keyboard focus navigation: the control ids row by row, each row (the last
// included) ending with 0xFFFF; the position is the grid's, independent of
// the real focus.
struct focus_grid_t {
  HWND home = nullptr;
  uint16_t col = 0, row = 0, pos = 0, rows = 0;
  const uint16_t* ids = nullptr;
};
constexpr uint16_t kGridEnd = 0xFFFF;

// A keyboard's binding.
struct kbd_binding_t {
  int32_t width = 0, height = 0;
  int32_t key = kKeyBase;  // the highlighted key's id
  HWND owner = nullptr;    // the dialog
  HWND edit = nullptr;     // the EDIT typed into
};
extern kbd_binding_t numkbd_binding, charkbd_binding;
extern int32_t charkbd_page;  // 0 lower case, 1 upper case, 2 symbols
extern HWND numkbd_wnd, charkbd_wnd;

// The private record of a movable popup.
struct popup_drag_t {
  int32_t grab_x = 0, grab_y = 0;
  int32_t width = 0, height = 0;
};

// The close callback of a dialog: null closes by DestroyWindow.
using dlg_close_fn = int (*)(HWND dialog);

// ---- Message boxes --------------------------------------------------------------------

void msgbox_register();
// The box, or null when it cannot be created (the blocked window enabled again).
HWND msgbox_create(HWND owner, int32_t tag, const char* text, const char* caption, uint32_t flags);
HWND msgbox_tip_create(HWND owner, const char* text);
LRESULT msgbox_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts the default result (when not 0) with the tag and destroys the box.
int msgbox_close(HWND box);
// A CONFIRM-only box with message `index` of the current descriptor.
HWND msgbox_message(HWND owner, int index);

// Disabling is counted: every blocker (box, tip box, login, sub-screen)
// disables its window through dlg_block and enables it through
// dlg_unblock; the window is enabled when its last blocker is gone.
void dlg_block(HWND hwnd);
void dlg_unblock(HWND hwnd);
int dlg_block_count(HWND hwnd);

// ---- On-screen keyboards ---------------------------------------------------------------

void numkbd_register();
void numkbd_create();
// 1 when shown; 0 for a null dialog or EDIT (after closing what was shown).
int kbd_show(HWND dialog, HWND edit, int numeric);
void kbd_hide(int notify);
// A mouse press at screen point `pt` outside a shown keyboard and outside
// the field it types into ends the editing: the keyboard closes as when it
// loses the focus (`EM_ENDEDIT`, `KBN_LOSTFOCUS`) before the press reaches
// what it was aimed at. Other messages change nothing.
void kbd_watch_press(UINT msg, POINT pt);
void charkbd_key(int key);
LRESULT numkbd_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT charkbd_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The CHARKBD label of key index 10-35 on a page.
char charkbd_char(int page, int index);

// ---- Dialogs -----------------------------------------------------------------------------

void dlg_on_notify(HWND dialog, WPARAM wParam, HWND control);
void dlg_close_popups(HWND dialog, int notify);
void focus_grid_sync(focus_grid_t* grid);
void dlg_set_busy(HWND dialog);
void dlg_clear_busy(HWND dialog);
void dlg_on_key(HWND dialog, int key, LPARAM lParam, focus_grid_t* grid, dlg_close_fn close);
LRESULT dlg_default_proc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam, focus_grid_t* grid,
                         dlg_close_fn close);
LRESULT popup_drag_proc(HWND popup, UINT msg, WPARAM wParam, LPARAM lParam);

// Registers window class `name` as the screens' classes are: CS_HREDRAW |
// CS_VREDRAW, the procedure `proc`, stock object `brush` as background.
void screen_register_class(const char* name, winsys::WNDPROC proc, int brush = 4);
// The messages a screen's procedure swallows (answers 0 without passing
// them on): WM_SIZE, WM_ACTIVATE, WM_SETFOCUS, WM_KILLFOCUS,
// WM_ERASEBKGND, WM_SHOWWINDOW, WM_KEYUP, WM_CHAR, WM_MOUSEMOVE, the left
// button's down and up, the right button's up, 0xA2, 0xA4 and 0xA5.
bool screen_swallows(UINT msg);
// A disk or device size in MB as the disk and backup windows print it:
// "%7uMB" up to 1024 MB, else "%7.2fGB".
std::string screen_mb_text(uint32_t mb);
// A list box's rows as a JSON array of strings (the dumps); "[]" for null.
std::string screen_list_json(HWND list);
// WM_DESTROY of a dialog screen: no longer the current dialog (when it
// was), its popups closed without notice, its busy flag cleared and the
// dump's tracking of it dropped.
void screen_dialog_gone(HWND dialog);
// When `wnd` holds `gone`, clears `wnd` and `opener` and unblocks the
// opener; false (nothing touched) otherwise.
bool screen_forget(HWND gone, HWND& wnd, HWND& opener);

// A busy dialog gives up after this much system time without its reply.
constexpr int64_t kBusyTimeoutMs = 10000;
// dlg_set_busy with what happens when the reply does not come: `on_timeout`
// runs once the deadline passed (busy already cleared); null shows message
// `fail_msg` in a CONFIRM box over the dialog.
void dlg_set_busy_for(HWND dialog, int fail_msg, void (*on_timeout)(HWND dialog));
// The busy flag alone, without a deadline (a wait another part ends).
void dlg_mark_busy(HWND dialog);
// Checks the busy deadlines (once a second from the kit's clock); tests
// call it after moving their clock.
void dlg_busy_check();
// Milliseconds of system time left until a busy dialog gives up; -1 when
// not busy.
int64_t dlg_busy_left(HWND dialog);
// The clock the deadlines read (microseconds of system time), default
// clk::monotonic_us; null restores it (tests).
void kit_set_time_source(int64_t (*now_us)());

// ---- Start and dump --------------------------------------------------------------------------

// Registers the kit in the start (WinMain's steps 9 and 10: MSGBOX, the
// keyboards) and fills the live view's hooks for boxes and busy.
void kit_install();
// Forgets everything (tests).
void kit_reset();
// The dump's "kit": the dialogs' flag words and grid positions, the
// keyboards' bindings and page, the open boxes, busy deadlines and the
// screens' records.
std::string kit_json();
// Dialog state the dump shows: a screen registers its window and grid.
void kit_track_dialog(HWND dialog, const focus_grid_t* grid);
void kit_untrack_dialog(HWND dialog);

}  // namespace kiv::menu
