// The live view: the main window KIVWIN over the whole screen, its overlay
// (cell grid, selection frame, logos, the channels' titles and icons), the
// split layouts and the selection, the mouse and the keys on the live view,
// the live popup menus, the command dispatch of the recorder's headers
// with the menu's copies of the recorder's state, the clock, the
// auto-sequence and the held keys, and the seams the menu screens fill.
// See docs/menu_live.md.
//
// Split types: 0 full screen (8 pages, the page is the channel), 1 quad
// (2 pages of 4 channels), 2 eight windows (one big picture and seven small
// ones, in the order `win8_order`), 3 nine windows (channels 0-7 in cells
// 0-7, cell 8 the logo cell). The start state (split type, page, selected
// channel, what full screen returns to, audio channel, PTZ speed) is the
// start's `view` (menu/core/link/winmain.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>

#include "menu/core/controls/controls.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "protocol/module_msg.h"
#include "protocol/wm_cmd.h"
#include "winsys/device.h"
#include "winsys/types.h"

namespace kiv::menu {

using winsys::HDC;
using winsys::HWND;
using winsys::LPARAM;
using winsys::LRESULT;
using winsys::POINT;
using winsys::RECT;
using winsys::UINT;
using winsys::WPARAM;

// ---- Messages and ids ---------------------------------------------------------------

// To the current dialog: a header from the recorder. wParam the body reader
// (a LinkBody*, the whole body as it came), lParam the header
// (const net_cmd_head_t*). 0: the dialog took it (and read what it needs of
// the body); anything else hands it to the command dispatch.
constexpr UINT WM_CMD_MSG = 0x40A;
constexpr UINT WM_MSGBOX_RESULT = 0x40F;  // wParam the button (4 YES), lParam the box's tag
constexpr UINT WM_LANG_CHANGED = 0x441;

constexpr int kTitleId = 256, kRecIconId = 512, kAlarmIconId = 768;  // + channel
constexpr int kClockId = 1280, kLogoId = 4, kIndicatorId = 2048;
constexpr int kPopMain = 12, kPopFull = 13, kPopQuad = 14;

// ---- Layout tables ---------------------------------------------------------------------

struct live_rect_t {
  int32_t x, y, width, height;
};
struct live_geom_t {
  int32_t cell_w, cell_h, cols, rows;
};
// A cell's overlay: the title STATIC, the record icon, the alarm icon.
struct live_cell_t {
  live_rect_t title, rec, alarm;
};
// Seven entries: geometry (full, quad, nine, sixteen), the clock STATIC and
// the alarm indicator, then the cells of full screen (1), quad (4), eight
// windows (8), nine windows (9) and sixteen windows (16, not read).
struct live_layout_t {
  const live_geom_t* geom;
  const live_rect_t* clock_ind;
  const live_cell_t* full;
  const live_cell_t* quad;
  const live_cell_t* eight;
  const live_cell_t* nine;
  const live_cell_t* sixteen;
};
enum { GEOM_FULL = 0, GEOM_QUAD = 1, GEOM_NINE = 2, GEOM_SIXTEEN = 3 };

// The normal (alt 0) and centred-display (alt 1) table of a screen kind.
const live_layout_t& live_layout_table(ScreenKind kind, int alt);
// The table in force: by the screen kind, the normal one until the local
// display settings ask for the centred display.
const live_layout_t& live_cur_table();
// The command dispatch switches between the normal and the alternate table
// of the screen kind (byte 17 of the local display settings): true when the
// table changed.
bool live_use_alternate(int alt);
int live_alternate();

// Eight-window grid map: 4 x 4 grid index (row * 4 + column) to cell.
extern const int live_win8_grid[16];

// ---- View state --------------------------------------------------------------------------

// Per channel: 0x80 its STATICs are placed in the current layout, 0x40 its
// overlay is hidden, 0x01 recording, 0x02 cover alarm, 0x04 video loss,
// 0x08 motion.
enum : uint8_t {
  CHN_RECORDING = 0x01,
  CHN_COVER = 0x02,
  CHN_VIDEOLOSS = 0x04,
  CHN_MOTION = 0x08,
  CHN_HIDDEN = 0x40,
  CHN_PLACED = 0x80
};
extern uint8_t chn_overlay_flags[8];
extern int win8_order[8];
extern RECT sel_cell;
// The thirds of sel_cell for the PTZ zones.
extern int ptz_x1, ptz_x2, ptz_y1, ptz_y2;
extern int ptz_arrow_zone;  // -1 or 0-8
// 1 while the main window is enabled.
extern int live_enabled;
// Rights words 0, 1, 2 of the logged-in user (the dispatch fills them).
extern uint32_t cur_rights[3];

// PTZ state.
struct ptz_hold_t {
  int action = 0;
  int active = 0;
  int countdown = 0;  // 200 ms ticks left of a wheel action (at most 8)
};
extern int ptz_item;  // 0-9
extern ptz_hold_t ptz_hold;
extern uint8_t ptz_autoscan[8];
// Administrator reset: the panel key 0xF847 sets stage A, F3 stage B; the
// clock counts.
struct admin_reset_t {
  int counter = 0;
  int stage_a = 0;
  int stage_b = 0;
};
extern admin_reset_t admin_reset;

// Alarm masks: alarm inputs (0x20010), screen outputs (0x20015), alarm
// display channels (0x40019) with one display mask per channel.
extern uint32_t alarm_in_mask, screen_out_mask, alarm_disp_mask;
extern uint32_t alarm_disp_masks[8];

// Copies of the recorder's settings that the live view reads; the command
// dispatch fills them. sysinfo: byte 29 and the u16 at 34
// (channels with audio); local_display: byte 2 auto-sequence switch, byte 17
// centred display; chn_names: 16 bytes each, not always NUL-terminated.
extern uint8_t sysinfo[56];
extern int sysinfo_known;
extern uint8_t local_display[20];
extern char chn_names[8][16];

// ---- Windows -----------------------------------------------------------------------------

extern HWND live_popup;                     // POPMENU 12
extern HWND live_popup_full, live_popup_quad;  // 13, 14
extern HWND clock_static;                   // 1280
extern HWND alarm_indicator;                // BUTTON 2048
extern HWND logo_static;                    // 4 (when a split logo loaded)
extern HWND ptz_popup;                      // PTZCTRL (the screens make it)
extern HWND alarm_window;                   // ALARMINFO (the screens make it)
extern HWND upgrade_tip, disk_tip;

// The items of the live popup menus (POPMENU's records, controls.h).
extern popmenu_item_t live_items_main[13];
extern popmenu_item_t live_items_full[9];
extern popmenu_item_t live_items_quad[2];

// ---- The current dialog and the tick listener --------------------------------------------

void set_cur_dialog(HWND hwnd);
HWND get_cur_dialog();
intptr_t clear_cur_dialog(intptr_t value);
void set_tick_listener(HWND hwnd);
HWND get_tick_listener();
intptr_t clear_tick_listener(intptr_t value);
intptr_t empty_hook(intptr_t value);

// ---- The layout --------------------------------------------------------------------------

// The cell of a channel; with flag 1 also the PTZ thirds and
// ptz_arrow_zone = -1. The page is not used.
void live_calc_cell(RECT* out, int split, int page, int channel, const int* order, int flag);
// The channel under a screen point, `def` when none.
int live_hit_cell(POINT pt, int split, int page, int def, const int* order);
// The channel after a direction key (1 up, 2 down, 4 left, 8 right).
int live_move_cell(int direction, int split, int page, int current, const int* order);
int live_prev_page(int split, int page);
int live_next_page(int split, int page);
void live_set_split(int split, int page);
void live_toggle_full();
void live_place_channel(int channel, const live_cell_t& cell, int show);
void live_place_title(int channel, const live_rect_t& rect, int show, int right_align, int set_text);
// A channel's title label given its stored name anew: sized by the current
// font and repainted (and, in the centred display, placed again, right
// aligned by the text's new width).
void live_title_label(int channel);
void live_hide_channel(int channel, int hide);
void live_draw_grid(HDC dc, int split, const RECT& paint);
// The title rectangle and right alignment of a channel in the current view.
void live_title_rect(int channel, live_rect_t* rect, int* right_align);
int live_draw_ptz_arrow(int zone, int draw);
void live_hide_ptz_arrow();
// The PTZ zone (row * 3 + column of the thirds) of a point in `sel_cell`;
// -1 for a cell too small to have thirds.
int live_ptz_zone(POINT pt);
// point null: by the keys, with `zone`.
int ptz_mouse_ctrl(const POINT* point, int zone, int on);
void preview_save_layout();
void preview_show_full(int channel);
void preview_restore_layout();
// The multi-window command in its static record: the first three words
// written, the rest as the last command left them.
void live_send_multiwin(uint32_t command, uint32_t p1, uint32_t p2);
// Sends one multi-window command; every one the menu program sends goes
// through here, so that it knows what it laid on the monitor.
void multiwin_send(const proto::wm_cmd_t& cmd);
// Puts the menu's screen rectangle (x, y, width, height) in the command's
// words p[at] ... p[at + 3]: the mode switch carries it from p3, the screen
// rectangle command from p1.
void multiwin_put_screen(proto::wm_cmd_t& cmd, int at);
// A layout a network client gave the monitor (the recorder passes each on):
// the live view follows a split and page it draws, and a swap in the
// eight-window split; anything else, or while an editor or the playback
// window holds the monitor, gets the menu's own layout back. A screen
// rectangle or a mode switch is never followed: the overlays are drawn for
// the menu's own screen and mode, which go back.
void live_follow_layout(const proto::wm_cmd_t& cmd);
// The PTZ popup exists and is shown.
bool ptz_shown();
// Selection change: reframes the old and new cells on osd_dc.
void live_select_channel(int channel);

// ---- The main window -----------------------------------------------------------------------

LRESULT kivwin_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
intptr_t ptzctrl_show(intptr_t value);
void live_popup_texts();
// The audio toggle of the selected channel (key 0xA6, popup item 9).
intptr_t sys_shutdown(intptr_t value);
// Called every 200 ms by the clock: counts a wheel action down and stops it
// at 0.
void ptz_hold_tick();
// Starts a held PTZ action n (stopping the one held).
void ptz_start_hold(int action);
void ptz_stop_hold();

// ---- Built-in images (palette indices 0-11) ------------------------------------------------

enum LiveImage {
  IMG_IND_IDLE,
  IMG_IND_ALARM,
  IMG_IND_OUTPUT,
  IMG_RECORDING,
  IMG_COVER,
  IMG_MOTION,
  IMG_VIDEOLOSS,
  IMG_COUNT
};
const winsys::GdImage* live_image(LiveImage which);
// The alarm icon of a channel's flags: video loss before cover before
// motion; null for none.
const winsys::GdImage* live_alarm_icon(uint8_t flags);
// The 20 x 20 arrow of a PTZ zone (0-8 but 4), or null.
const winsys::GdImage* live_arrow_image(int zone);

// ---- The command dispatch (dispatch.cpp) --------------------------------------------------------

// To the current dialog when an output switch it started never ended: no
// REINITIALIZE_OSD came within kSwitchTimeoutMs of the request. The busy
// marks are cleared and the windows enabled again before it is sent, so the
// dialog can drop its pending change. wParam the kind of the request (1 a
// restart, 2 a pending output change), lParam 0.
constexpr UINT WM_SWITCH_EXPIRED = 0x460;
constexpr int kSwitchTimeoutMs = 30000;

// The view carried across a restart of the menu program (body of 0x10034,
// 24 bytes; the recorder keeps it in memory only).
struct switch_info_t {
  static constexpr size_t kSize = 24;
  char user[8] = {'d', 'e', 'f', 'a', 'u', 'l', 't', 0};  // not NUL-terminated when 8 long
  char password[8] = {};
  uint8_t kind = 0;     // 0 nothing to restore, 1 the view, 2 the view and a VGA resolution change
  uint8_t split = 0;
  uint8_t page = 0;
  uint8_t pending = 0;  // output change: 0 none, 1 display device, 2 VGA resolution (the output window's)
  uint8_t new_res = 0;
  uint8_t old_dev = 0;  // what the change reverts to: the device (1), the resolution shown before it (2)
  uint16_t audio_mask = 0;  // 1 << audio channel, 0 for none
};
void switch_info_encode(const switch_info_t& s, uint8_t out[switch_info_t::kSize]);
switch_info_t switch_info_decode(const uint8_t in[switch_info_t::kSize]);
// A restored view is taken only when it is one the live view can show:
// kind 0-2, split 0-3, the page within the split, audio bits 0-7 only.
bool switch_info_valid(const switch_info_t& s);
extern switch_info_t switch_info;

// Kept copies besides the ones above: the system parameters (byte 0 date
// order, 1 separator, 2 time format, 3 language, 5 video system), and the
// overlay records' masks: record known, time shown, title shown.
extern uint8_t sys_param[8];
extern uint32_t osd_known_mask, osd_time_mask, osd_title_mask;

// The real dispatch of every header no dialog took (docs/menu_live.md).
void live_dispatch(const proto::net_cmd_head_t& head, LinkBody& body);
// The small senders of the core.
intptr_t user_logout(intptr_t value = 0);
intptr_t sys_reboot(intptr_t value);
intptr_t alarm_clear_all(intptr_t value);
void live_audio_switch(int channel, int on);
// Fills kind, split, page and audio mask and sends the record (0x10034 op
// 2). Kind 2 (the output window, before a VGA resolution change) starts the
// watch for the switch's end.
void save_switch_info(int kind);
// The restart of the menu program (F2, 0x20022): the view saved with kind
// 1, 0x20021 sent, the main window and the first visible top-level window
// marked busy and disabled, and the watch started.
void live_request_reinit();
// The watch: pending since (monotonic ms, 0 none) and its kind; the clock
// checks it every tick.
void switch_watch_start(int kind);
void switch_watch_tick();
void switch_watch_stop();
int64_t switch_watch_since();
// Redraws a channel's overlay from its record (the title into the
// picture); every known one.
void osd_redraw_channel(int channel);
void osd_redraw_known();
// After a language change: every title label and every known overlay
// drawn anew in the new font.
void live_language_redraw();

// ---- The clock, the auto-sequence and held keys (clock.cpp) --------------------------------------

// The six clock formats: the text for `t` into out (at most n - 1 bytes and
// a NUL), the date separator put in; the length.
using clock_fmt_t = int (*)(const struct tm& t, char* out, size_t n);
int clock_fmt_ymd(const struct tm& t, char* out, size_t n);
int clock_fmt_mdy(const struct tm& t, char* out, size_t n);
int clock_fmt_dmy(const struct tm& t, char* out, size_t n);
int clock_fmt_ymd_ampm(const struct tm& t, char* out, size_t n);
int clock_fmt_mdy_ampm(const struct tm& t, char* out, size_t n);
int clock_fmt_dmy_ampm(const struct tm& t, char* out, size_t n);
extern clock_fmt_t clock_fmt;
// The format by date order (0 ymd, 1 mdy, 2 dmy; others keep the current)
// and time format (0 24 hours).
void clock_choose_format(int order, int hour12);
struct clock_state_t {
  int64_t last_second = -1;
  int last_mday = -1;
  int ran = 0;  // formatted at least once
  char text[40] = {};
};
extern clock_state_t clock_state;
// The characters of the clock text that the channels' overlay time shows
// (the date and the time, without the weekday).
int clock_overlay_chars();
// The clock text for the current time in the current format (0x10019).
void clock_refresh_text();
void clock_forget_day();

struct autoseq_t {
  int on = 0;
  uint32_t full = 0, quad = 0, nine = 0;  // page masks of the three phases
  uint32_t mask = 0;                      // of the current phase
  int split = 0, count = 8, next = 0, seconds = 0;
};
extern autoseq_t autoseq;
// (Re)starts the auto-sequence from the alarm display or the local display
// settings, or stops it.
void autoseq_restart();
// One second of the auto-sequence.
void autoseq_second();

struct held_keys_t {
  int power_seconds = 0;
};
extern held_keys_t held_keys;

// Timer 0 of the main window, every 200 ms.
void clock_timer_proc(HWND hwnd, UINT msg, winsys::UINT_PTR id, winsys::DWORD time);

// ---- Seams ----------------------------------------------------------------------------------

// Tests may put their own dispatch in front of the real one.
struct live_hooks_t {
  void (*cmd_channel_handler)(const proto::net_cmd_head_t& head, LinkBody& body) = nullptr;
};
live_hooks_t& live_hooks();
// The dispatch in force: the hook when set, else live_dispatch.
void cmd_channel_handler(const proto::net_cmd_head_t& head, LinkBody& body);

// Login callbacks: called with the main window; return their argument.
using login_cb_t = intptr_t (*)(intptr_t);

// The menu screens' entry points (subsystem 6). The screens fill the table;
// a call without its entry is noted for the dump ("screen_calls").
struct screen_hooks_t {
  void (*userlogin_create)(HWND owner, int word, uint32_t bit, login_cb_t then) = nullptr;
  void (*mainmenu_create)(HWND owner) = nullptr;
  // caption: the box's title (null: the language's own, "INFORMATION").
  void (*msgbox_create)(HWND owner, int tag, const char* text, uint32_t flags, const char* caption) = nullptr;
  HWND (*msgbox_tip_create)(HWND owner, const char* text) = nullptr;
  void (*logownd_create)(const char* text) = nullptr;
  HWND (*alarminfo_create)(HWND main) = nullptr;
  void (*alarminfo_show)() = nullptr;
  void (*alarminfo_add)(int channel) = nullptr;
  void (*alarminfo_remove)(int channel) = nullptr;
  HWND (*ptzctrl_create)(HWND main) = nullptr;
  void (*ptzctrl_focus_item)(int item) = nullptr;
  void (*ptzctrl_send_action)(int action, int on) = nullptr;
  void (*ptzctrl_forward_key)(int item, UINT msg, WPARAM key) = nullptr;
  void (*ptzctrl_set_value)(int item, int value) = nullptr;
  void (*avcplay_open)() = nullptr;
  void (*bakupwnd_create)(HWND owner) = nullptr;
  void (*adjustbar_create)(HWND owner) = nullptr;
  void (*recordctrl_open_live)() = nullptr;
  void (*avcset_create)(HWND owner) = nullptr;
  void (*outputwnd_create)(HWND owner) = nullptr;
  void (*outputwnd_confirm_resolution)() = nullptr;
  void (*dlg_set_busy)(HWND hwnd, int busy) = nullptr;  // busy 0 clears the mark
  // Counted disabling, shared with the boxes over the same window; without
  // an entry the window is disabled and enabled directly.
  void (*dlg_block)(HWND hwnd) = nullptr;
  void (*dlg_unblock)(HWND hwnd) = nullptr;
  // 1 while the playback window is open (F2 does nothing then).
  int (*avcplay_is_open)() = nullptr;
};
screen_hooks_t& screen_hooks();
// Notes a call that found no screen to take it (the dump's "screen_calls").
void screen_note(const char* name, std::initializer_list<long> args);
// The calls, through the table or noted.
namespace scr {
void userlogin_create(HWND owner, int word, uint32_t bit, login_cb_t then);
void mainmenu_create(HWND owner);
void msgbox_create(HWND owner, int tag, const char* text, uint32_t flags, const char* caption = nullptr);
HWND msgbox_tip_create(HWND owner, const char* text);
void logownd_create(const char* text);
HWND alarminfo_create(HWND main);
void alarminfo_show();
void alarminfo_add(int channel);
void alarminfo_remove(int channel);
HWND ptzctrl_create(HWND main);
void ptzctrl_focus_item(int item);
void ptzctrl_send_action(int action, int on);
void ptzctrl_forward_key(int item, UINT msg, WPARAM key);
void ptzctrl_set_value(int item, int value);
void avcplay_open();
void bakupwnd_create(HWND owner);
void adjustbar_create(HWND owner);
void recordctrl_open_live();
void avcset_create(HWND owner);
void dlg_block(HWND hwnd);
void dlg_unblock(HWND hwnd);
void outputwnd_create(HWND owner);
void outputwnd_confirm_resolution();
void dlg_set_busy(HWND hwnd, int busy);
int avcplay_is_open();
}  // namespace scr

// ---- Start ------------------------------------------------------------------------------------

// WinMain's steps 12-15 and 17-19 for the main window `main` (tests call it
// after creating KIVWIN themselves).
void live_create_windows(HWND main);
// Installs the live view in the start: KIVWIN's procedure, steps 12-19,
// the PTZ popup and alarm window registrations, the link's handler, the
// language hooks, and the dump's "live", "screen_calls" and "dispatch".
void live_install();
// Forgets the state (tests): the start's view, flags, windows, hooks and
// the noted calls.
void live_reset();
// The dump parts.
std::string live_json();
std::string screen_calls_json();
std::string dispatch_json();

}  // namespace kiv::menu
