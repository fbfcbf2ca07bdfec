// WinMain of the menu program: reads the flash block and the screen, sets
// the start state, registers the classes, creates the windows that live for
// the whole run and runs the message loop.
//
// The steps that belong to the live view, the languages, the controls and
// the menu screens are hooks (MenuHooks) and registrations (menu_register)
// that those parts install before WinMain runs; a step without its hook is
// passed over and shows so in the dump ("hooks"). Steps, in order:
//   1 read rom_extra                      12 hook: the channels' STATICs
//   2 screen rectangle and kind           13 hook: the clock STATIC
//   3 split type 3 (nine windows)         14 hook: the split logo STATIC
//   4 the split and no-signal logos       15 hook: the alarm indicator
//   5 the start view state                16 registrations: popups
//   6 hook: select_language               17 hook: the live popup texts
//   7 hook: the control classes           18 hook: the live popup menus
//   8 KIVWIN (its procedure a hook)       19 hook: the selected cell
//   9 registrations: screen classes       20 the message loop
//  10 registrations: on-screen keyboards  21 close the link, delete the font
//  11 the main window KIVWIN, hidden, id 3, registering the link
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/config_records.h"
#include "winsys/device.h"
#include "winsys/types.h"

namespace kiv::menu {

using winsys::HWND;

constexpr int kMainWindowId = 3;
constexpr int kLanguages = 21;
constexpr int kLangEnglish = 1;

struct MenuHooks {
  void (*select_language)(int code) = nullptr;          // 6: makes menu_font
  void (*register_controls)() = nullptr;                // 7
  winsys::WNDPROC kivwin_proc = nullptr;                // 8: null gives kivwin_base_proc
  const char* (*caption)(int window_id) = nullptr;      // 11: the title of KIVWIN
  void (*create_channel_statics)(HWND main) = nullptr;  // 12
  void (*create_clock)(HWND main) = nullptr;            // 13
  void (*create_logo)(HWND main) = nullptr;             // 14 (when a split logo loaded)
  void (*create_indicator)(HWND main) = nullptr;        // 15
  void (*live_popup_texts)() = nullptr;                 // 17
  void (*create_live_popups)(HWND main) = nullptr;      // 18
  void (*select_cell)(HWND main) = nullptr;             // 19
  HWND (*cur_dialog)() = nullptr;                       // the dump's "dialog"
  // The message loop shows it every message before dispatching it (the
  // on-screen keyboards close on a press outside them and their field).
  void (*before_dispatch)(const winsys::MSG& msg) = nullptr;
};
MenuHooks& menu_hooks();

// Steps served by a table: each entry runs in the order it was registered
// (the screens register in the order their classes, keyboards and popups
// are created); `main` is null for steps 9 and 10.
enum class MenuStep { ScreenClasses = 9, Keyboards = 10, Popups = 16 };
void menu_register(MenuStep step, const char* name, void (*fn)(HWND main));
// Forgets the hooks and registrations (tests).
void menu_start_reset();

// The start state (step 5) that the live view works from.
struct menu_view_t {
  int split_type = 3;  // 0 full screen, 1 quad, 2 eight windows, 3 nine windows
  int cur_page = 0;
  int sel_channel = 0;
  int prev_split = 3;  // what full screen returns to
  int prev_page = 0;
  int audio_channel = -1;
  int ptz_speed = 31;
  int auto_seq = 0;
  int logo_cell = 1;  // the logo cell is allowed
  int ptz_mouse = 0;  // PTZ by mouse active
  char date_sep = '-';
  int date_order = 0;     // year-month-day
  int hour12 = 0;         // 24-hour clock
  int date_style = 0x11;  // the date control: year-month-day with '-'
  int time_style = 2;     // the time control: 24 hours
  int lang_confirmed = 0;
};
extern menu_view_t view;
// The channels' overlay records that place the overlay texts; the screen
// driver is given their address at step 5, the dispatch fills them.
extern proto::cfg_osd_overlay_t osd_overlay[8];

// A logo from the flash block: its bytes as unpacked and the picture over
// them (no addresses in the header's words).
struct menu_logo_t {
  bool loaded = false;
  std::vector<uint8_t> bytes;
  winsys::GdImage image;
};
extern menu_logo_t split_logo;
extern menu_logo_t nosignal_logo;

extern winsys::HFONT menu_font;
extern int menu_lang;  // the code step 6 chose
extern HWND main_wnd;

// The procedure of KIVWIN until the main window's own is installed: it
// registers the link for input at WM_CREATE and hands WM_FDINPUT of the
// link to the link reader.
winsys::LRESULT kivwin_base_proc(HWND hwnd, winsys::UINT msg, winsys::WPARAM wp, winsys::LPARAM lp);

// Runs steps 1-21. 0 after the loop ended; -1 when the main window could not
// be created.
int WinMain(void* instance, void* prev, char* cmdline, int show);

// The start state as JSON parts of the dump, and the screen palette as a
// word (the test socket adds them).
void winmain_add_dump_parts();

}  // namespace kiv::menu
