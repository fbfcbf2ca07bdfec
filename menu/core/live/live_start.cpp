// The live view in the menu program's start: WinMain's steps 8 and 12-19,
// the link's handler (the current dialog, then the command dispatch), the
// menu screens' table of entry points, and the dump.
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "menu/core/controls/controls.h"
#include "menu/core/input/keymap.h"
#include "menu/core/screen/osdfb.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/test_socket.h"
#include "menu/core/live/live.h"
#include "protocol/communi_cmd.h"
#include "protocol/main_cmd.h"
#include "winsys/dump.h"
#include "winsys/engine.h"
#include "winsys/gdi.h"
#include "winsys/window.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Bounds the call log. It limits only the kept entries; call_count goes on past it.
constexpr size_t kNoted = 64;

// One call to a menu screen that had no hook. Only numbers are kept: window handles and flags are
// turned to long, and texts are left out.
struct Noted {
  std::string name;
  std::vector<long> args;
};

// The state behind the hook accessors and the call log. live_reset replaces it whole, so the hooks
// and the log go together.
struct LiveStart {
  live_hooks_t hooks;
  screen_hooks_t screens;
  std::deque<Noted> calls;  // the last kNoted
  // Counts the dropped entries too: after 70 calls it is 70 while calls holds the last 64.
  uint64_t call_count = 0;
};

// A function-local static is built at its first use, so a hook can be set at any time, even from
// another file's static initialiser.
LiveStart& L() {
  static LiveStart s;
  return s;
}

// The alarm indicator's image sets.
button_images_t g_ind_images[3];

// Drops the oldest entry before adding the new one, so the log never holds more than kNoted.
void note(const char* name, std::initializer_list<long> args) {
  LiveStart& s = L();
  if (s.calls.size() == kNoted) s.calls.pop_front();
  s.calls.push_back({name, std::vector<long>(args)});
  ++s.call_count;
}

// Window handles as plain numbers, for the call log and the dumps; a null handle gives 0.
long h(HWND w) { return long(reinterpret_cast<uintptr_t>(w)); }

// ---- The link's handler ----------------------------------------------------------------------

// A whole message from the link reader: the current dialog first; what it
// does not take goes to the command dispatch with the whole body again.
void link_handler(const proto::net_cmd_head_t& head, LinkBody& body) {
  if (HWND d = get_cur_dialog()) {
    // The dialog reads from a LinkBody of its own, so whatever it consumes before declining is
    // still there for the dispatch below.
    LinkBody mine(body.all());
    // A result of 0 means the dialog took the message and ends the handling; a dialog must return
    // something else for a command it does not want, or the dispatch never sees it. Both pointers
    // are good only during this call, because mine is a local, so the dialog must not keep them.
    if (SendMessage(d, WM_CMD_MSG, reinterpret_cast<WPARAM>(&mine), reinterpret_cast<LPARAM>(&head)) == 0) return;
  }
  LinkBody all(body.all());
  cmd_channel_handler(head, all);
}

// ---- Steps 12-19 ---------------------------------------------------------------------------------------

void create_channel_statics(HWND main) {
  const live_cell_t* nine = live_cur_table().nine;
  for (int ch = 0; ch < 8; ++ch) {
    const live_cell_t& c = nine[ch];
    CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_TRANSPARENT, c.title.x, c.title.y, c.title.width,
                   c.title.height, main, kTitleId + ch, nullptr, nullptr);
    CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_IMAGE, c.rec.x, c.rec.y, c.rec.width, c.rec.height,
                   main, kRecIconId + ch, nullptr, nullptr);
    CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_IMAGE, c.alarm.x, c.alarm.y, c.alarm.width,
                   c.alarm.height, main, kAlarmIconId + ch, nullptr, nullptr);
    // Added with OR, so that flags the channel already has are kept.
    chn_overlay_flags[ch] |= CHN_PLACED;
  }
}

void create_clock(HWND main) {
  // Entry 0 of clock_ind is the clock's rectangle; entry 1 is the alarm indicator's, used in
  // create_indicator.
  const live_rect_t& r = live_cur_table().clock_ind[0];
  clock_static = CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_TRANSPARENT, r.x, r.y, r.width, r.height,
                                main, kClockId, nullptr, nullptr);
}

// Does not look at split_logo.loaded itself; live_create_windows tests that before calling.
void create_logo(HWND main) {
  int x, y, w, hgt;
  switch (scr_kind) {
    case ScreenKind::Vga1024: x = 684, y = 514, w = 338, hgt = 252; break;
    case ScreenKind::Vga800: x = 534, y = 402, w = 264, hgt = 196; break;
    default: {
      // Any other screen kind takes its place from the language descriptor, so without one no logo
      // window is made and logo_static stays as it was.
      if (!cur_lang_desc) return;
      const win_rect_t& r = cur_lang_desc->win_rects[4];
      // Only the origin moves, 4 left and 2 up; the width and height are the rectangle's own. A
      // rectangle at 100,50 puts the logo at 96,48.
      x = r.x - 4, y = r.y - 2, w = r.width, hgt = r.height;
      break;
    }
  }
  // WS_DISABLED keeps the logo from taking input. The image goes in as the creation parameter,
  // which is an untyped non-const pointer, hence the cast.
  logo_static = CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | WS_DISABLED | SS_IMAGE, x, y, w, hgt, main,
                               kLogoId, nullptr, const_cast<GdImage*>(&split_logo.image));
}

void create_indicator(HWND main) {
  // Relies on the three indicator images following one another in LiveImage from IMG_IND_IDLE on.
  // The sets live at namespace scope, so the pointers given to the button stay valid after this
  // function returns.
  for (int i = 0; i < 3; ++i) g_ind_images[i].normal = live_image(LiveImage(IMG_IND_IDLE + i));
  const live_rect_t& r = live_cur_table().clock_ind[1];
  alarm_indicator = CreateWindowEx(0, "BUTTON", "", WS_CHILD | WS_VISIBLE | BS_IMAGEONLY, r.x, r.y, r.width,
                                   r.height, main, kIndicatorId, nullptr, &g_ind_images[0]);
  // The button takes its image set from the creation parameter only with
  // BS_IMAGES; an image-only button gets it by message.
  if (alarm_indicator) SendMessage(alarm_indicator, BM_SETIMAGES, reinterpret_cast<WPARAM>(&g_ind_images[0]), 0);
}

// With no ptzctrl_create hook the call is only noted and ptz_popup becomes null.
void create_ptz_popup(HWND main) { ptz_popup = scr::ptzctrl_create(main); }
void create_alarm_window(HWND main) { alarm_window = scr::alarminfo_create(main); }

// Builds the live view's popup menu and its two submenus. The main popup must come first, because
// it is the parent of the other two.
void create_live_popups(HWND main) {
  const lang_desc_t* d = cur_lang_desc;
  // One id serves three ends: the index into the descriptor's rectangles, the index into its
  // captions, and the window's id. Without a descriptor the popup gets an empty rectangle and
  // title. The screen offset is added because a WS_POPUP window is placed in screen coordinates.
  auto make = [&](int id, DWORD kind, HWND parent) -> HWND {
    const win_rect_t r = d ? d->win_rects[id] : win_rect_t{};
    const char* title = d ? d->captions[id] : "";
    return CreateWindowEx(0, "POPMENU", title, WS_POPUP | WS_BORDER | kind, r.x + scr_off_x, r.y + scr_off_y, r.width,
                          r.height, parent, id, nullptr, nullptr);
  };
  live_popup = make(kPopMain, PMS_LEFTBAND, main);
  if (!live_popup) return;
  live_popup_full = make(kPopFull, PMS_SUBMENU, live_popup);
  live_popup_quad = make(kPopQuad, PMS_SUBMENU, live_popup);
  // The first two entries of the main table open the submenus. Their handles are filled in before
  // the table goes to the popup, so it receives complete items.
  live_items_main[0].submenu = live_popup_full;
  live_items_main[1].submenu = live_popup_quad;
  // The lengths 13, 9 and 2 are written again in live_json; a change to an item table has to be
  // made in both places.
  SendMessage(live_popup, PMM_SETITEMS, 13, reinterpret_cast<LPARAM>(live_items_main));
  SendMessage(live_popup_full, PMM_SETITEMS, 9, reinterpret_cast<LPARAM>(live_items_full));
  SendMessage(live_popup_quad, PMM_SETITEMS, 2, reinterpret_cast<LPARAM>(live_items_quad));
}

// Works out the rectangle of the selected channel's cell from the current split, page and window
// order into sel_cell, then passes ptz_item to the PTZ screen. The window parameter is there only
// to fit the hook's signature.
void select_cell(HWND) {
  live_calc_cell(&sel_cell, view.split_type, view.cur_page, view.sel_channel, win8_order, 1);
  scr::ptzctrl_focus_item(ptz_item);
}

void clear_clock_text() {
  // The language code can call this through its hook when there is no clock window, as after
  // live_reset.
  if (clock_static) SendMessage(clock_static, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
}

HWND dump_dialog() { return get_cur_dialog(); }

// ---- The dump ---------------------------------------------------------------------------------------------

std::string rect_json(const RECT& r) {
  // Four 32-bit numbers of at most 11 characters, with brackets, commas and the NUL, need 50
  // bytes.
  char b[64];
  std::snprintf(b, sizeof b, "[%d,%d,%d,%d]", r.left, r.top, r.right, r.bottom);
  return b;
}

// Writes text as hex digits, so quotes, backslashes and bytes of any encoding need no JSON
// escaping: "OK" becomes 4f4b. A null pointer gives an empty string.
std::string hex(const char* s) {
  std::string out;
  char b[3];
  for (; s && *s; ++s) {
    // Without the uint8_t cast a byte above 0x7f could be sign-extended and no longer fit in two
    // digits.
    std::snprintf(b, sizeof b, "%02x", unsigned(uint8_t(*s)));
    out += b;
  }
  return out;
}

std::string items_json(const popmenu_item_t* items, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    char b[96];
    // Only the numbers go through the fixed buffer; the text is appended to the string afterwards,
    // so its length does not matter.
    std::snprintf(b, sizeof b, "%s{\"id\":%d,\"kind\":%d,\"state\":%d,\"text\":\"", i ? "," : "", items[i].id,
                  items[i].kind, items[i].state);
    out += b;
    out += hex(items[i].text);
    out += "\"}";
  }
  return out + "]";
}

// Writes n values as a JSON array, such as [7,6,5]. With n of 0 it gives [] and does not touch v,
// which may then be null.
template <class T>
std::string list_json(const T* v, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  out += ']';
  return out;
}

}  // namespace

void screen_note(const char* name, std::initializer_list<long> args) { note(name, args); }

live_hooks_t& live_hooks() { return L().hooks; }
screen_hooks_t& screen_hooks() { return L().screens; }

void cmd_channel_handler(const proto::net_cmd_head_t& head, LinkBody& body) {
  // A hook takes the place of live_dispatch altogether; it does not run in front of it.
  if (L().hooks.cmd_channel_handler)
    L().hooks.cmd_channel_handler(head, body);
  else
    live_dispatch(head, body);
}

namespace scr {

// With a hook set, the enclosing function returns the hook's result; otherwise the call is noted
// and control goes on to the lines after the macro, where functions with a result return their
// default. So alarminfo_add(5) with no hook leaves alarminfo_add with args [5]. It expands to two
// statements and cannot be the body of an if without braces.
#define KIV_SCREEN_CALL(name, call, ...)   \
  if (L().screens.name) return L().screens.call; \
  note(#name, {__VA_ARGS__})

void userlogin_create(HWND owner, int word, uint32_t bit, login_cb_t then) {
  // With no hook the callback is not run, so whatever waits for the login does not go on.
  KIV_SCREEN_CALL(userlogin_create, userlogin_create(owner, word, bit, then), h(owner), word, long(bit));
}
void mainmenu_create(HWND owner) { KIV_SCREEN_CALL(mainmenu_create, mainmenu_create(owner), h(owner)); }
void msgbox_create(HWND owner, int tag, const char* text, uint32_t flags, const char* caption) {
  KIV_SCREEN_CALL(msgbox_create, msgbox_create(owner, tag, text, flags, caption), h(owner), tag, long(flags));
}
HWND msgbox_tip_create(HWND owner, const char* text) {
  KIV_SCREEN_CALL(msgbox_tip_create, msgbox_tip_create(owner, text), h(owner));
  (void)text;
  return nullptr;
}
void logownd_create(const char* text) {
  KIV_SCREEN_CALL(logownd_create, logownd_create(text));
  (void)text;
}
HWND alarminfo_create(HWND main) {
  KIV_SCREEN_CALL(alarminfo_create, alarminfo_create(main), h(main));
  return nullptr;
}
void alarminfo_show() { KIV_SCREEN_CALL(alarminfo_show, alarminfo_show()); }
void alarminfo_add(int channel) { KIV_SCREEN_CALL(alarminfo_add, alarminfo_add(channel), channel); }
void alarminfo_remove(int channel) { KIV_SCREEN_CALL(alarminfo_remove, alarminfo_remove(channel), channel); }
HWND ptzctrl_create(HWND main) {
  KIV_SCREEN_CALL(ptzctrl_create, ptzctrl_create(main), h(main));
  return nullptr;
}
void ptzctrl_focus_item(int item) { KIV_SCREEN_CALL(ptzctrl_focus_item, ptzctrl_focus_item(item), item); }
void ptzctrl_send_action(int action, int on) {
  KIV_SCREEN_CALL(ptzctrl_send_action, ptzctrl_send_action(action, on), action, on);
}
void ptzctrl_forward_key(int item, UINT msg, WPARAM key) {
  // The braced list of long refuses narrowing conversions, so the unsigned values are cast.
  KIV_SCREEN_CALL(ptzctrl_forward_key, ptzctrl_forward_key(item, msg, key), item, long(msg), long(key));
}
void ptzctrl_set_value(int item, int value) {
  KIV_SCREEN_CALL(ptzctrl_set_value, ptzctrl_set_value(item, value), item, value);
}
void avcplay_open() { KIV_SCREEN_CALL(avcplay_open, avcplay_open()); }
// A query, so it is not noted and pushes nothing out of the log. Without a hook playback counts as
// closed.
int avcplay_is_open() { return L().screens.avcplay_is_open ? L().screens.avcplay_is_open() : 0; }
void bakupwnd_create(HWND owner) { KIV_SCREEN_CALL(bakupwnd_create, bakupwnd_create(owner), h(owner)); }
void adjustbar_create(HWND owner) { KIV_SCREEN_CALL(adjustbar_create, adjustbar_create(owner), h(owner)); }
void recordctrl_open_live() { KIV_SCREEN_CALL(recordctrl_open_live, recordctrl_open_live()); }
void avcset_create(HWND owner) { KIV_SCREEN_CALL(avcset_create, avcset_create(owner), h(owner)); }
void outputwnd_create(HWND owner) { KIV_SCREEN_CALL(outputwnd_create, outputwnd_create(owner), h(owner)); }
void outputwnd_confirm_resolution() {
  KIV_SCREEN_CALL(outputwnd_confirm_resolution, outputwnd_confirm_resolution());
}
// Unlike the other screen calls, this and dlg_unblock have a real default, so windows are disabled
// and enabled again even with no hook set.
void dlg_block(HWND hwnd) {
  if (L().screens.dlg_block) return L().screens.dlg_block(hwnd);
  EnableWindow(hwnd, FALSE);
}
void dlg_unblock(HWND hwnd) {
  if (L().screens.dlg_unblock) return L().screens.dlg_unblock(hwnd);
  EnableWindow(hwnd, TRUE);
}
void dlg_set_busy(HWND hwnd, int busy) { KIV_SCREEN_CALL(dlg_set_busy, dlg_set_busy(hwnd, busy), h(hwnd), busy); }

#undef KIV_SCREEN_CALL

}  // namespace scr

// Runs in one go the window-making steps that live_install hangs on the menu's start. A new step
// belongs in both.
void live_create_windows(HWND main) {
  create_channel_statics(main);
  create_clock(main);
  if (split_logo.loaded) create_logo(main);
  create_indicator(main);
  create_ptz_popup(main);
  create_alarm_window(main);
  // Goes before create_live_popups, which hands the item tables to the popups.
  live_popup_texts();
  create_live_popups(main);
  select_cell(main);
}

// Connects the live view to the start sequence, the link, the language switch and the test dump.
// It creates no window; the steps run when the menu calls them.
void live_install() {
  MenuHooks& mh = menu_hooks();
  mh.kivwin_proc = kivwin_proc;
  mh.create_channel_statics = create_channel_statics;
  mh.create_clock = create_clock;
  mh.create_logo = create_logo;
  mh.create_indicator = create_indicator;
  mh.live_popup_texts = live_popup_texts;
  mh.create_live_popups = create_live_popups;
  mh.select_cell = select_cell;
  mh.cur_dialog = dump_dialog;
  // These two windows have no field of their own in MenuHooks and are registered by name for the
  // popups step.
  menu_register(MenuStep::Popups, "PTZCTRL", create_ptz_popup);
  menu_register(MenuStep::Popups, "ALARMINFO", create_alarm_window);
  link_set_handler(link_handler);
  lang_hooks_t lh;
  lh.clear_clock_text = clear_clock_text;
  lh.redraw_overlays = live_language_redraw;
  lh.forget_clock_day = clock_forget_day;
  lang_set_hooks(lh);
  menu_test_add_dump("live", live_json);
  menu_test_add_dump("screen_calls", screen_calls_json);
  menu_test_add_dump("dispatch", dispatch_json);
}

void live_reset() {
  // This clears the hooks as well, so a caller sets its hooks after the reset, not before.
  L() = LiveStart{};
  std::memset(chn_overlay_flags, 0, sizeof chn_overlay_flags);
  // The first order of the eight windows: window i shows channel i.
  for (int i = 0; i < 8; ++i) win8_order[i] = i;
  sel_cell = RECT{};
  ptz_arrow_zone = -1;
  live_enabled = 1;
  std::memset(cur_rights, 0, sizeof cur_rights);
  ptz_item = 0;
  ptz_hold = ptz_hold_t{};
  std::memset(ptz_autoscan, 0, sizeof ptz_autoscan);
  admin_reset = admin_reset_t{};
  alarm_in_mask = screen_out_mask = alarm_disp_mask = 0;
  std::memset(alarm_disp_masks, 0, sizeof alarm_disp_masks);
  std::memset(sysinfo, 0, sizeof sysinfo);
  sysinfo_known = 0;
  std::memset(local_display, 0, sizeof local_display);
  std::memset(chn_names, 0, sizeof chn_names);
  std::memset(sys_param, 0, sizeof sys_param);
  osd_known_mask = osd_time_mask = osd_title_mask = 0;
  switch_info = switch_info_t{};
  clock_fmt = clock_fmt_ymd;
  clock_state = clock_state_t{};
  autoseq = autoseq_t{};
  held_keys = held_keys_t{};
  switch_watch_stop();
  // The handles are only forgotten here, not destroyed; the windows' lifetime is the caller's
  // business.
  live_popup = live_popup_full = live_popup_quad = nullptr;
  clock_static = alarm_indicator = logo_static = ptz_popup = alarm_window = upgrade_tip = disk_tip = nullptr;
  set_cur_dialog(nullptr);
  set_tick_listener(nullptr);
  live_use_alternate(0);
  // The submenu handles went stale with the popups above; the tables' other fields stay as they
  // are.
  for (auto& it : live_items_main) it.submenu = nullptr;
}

std::string live_json() {
  const menu_view_t& v = view;
  char b[768];
  // The text ends at the sel_cell key, whose value is appended next. snprintf cuts off silently at
  // the buffer's size, so a new field needs its argument in the same position and enough room in
  // b.
  std::snprintf(b, sizeof b,
                "{\"split_type\":%d,\"cur_page\":%d,\"sel_channel\":%d,\"prev_split\":[%d,%d],\"audio_channel\":%d,"
                "\"live_enabled\":%d,\"osd_dc\":%s,\"alternate\":%d,\"ptz\":{\"item\":%d,\"speed\":%d,\"hold\":{"
                "\"action\":%d,\"active\":%d,\"countdown\":%d},\"arrow_zone\":%d,\"mouse\":%d,\"shown\":%s},"
                "\"admin_reset\":[%d,%d,%d],\"tick_listener\":%ld,\"sel_cell\":",
                v.split_type, v.cur_page, v.sel_channel, v.prev_split, v.prev_page, v.audio_channel, live_enabled,
                osd_dc ? "true" : "false", live_alternate(), ptz_item, v.ptz_speed, ptz_hold.action, ptz_hold.active,
                ptz_hold.countdown, ptz_arrow_zone, v.ptz_mouse, ptz_shown() ? "true" : "false", admin_reset.counter,
                admin_reset.stage_a, admin_reset.stage_b, h(get_tick_listener()));
  std::string out = b;
  out += rect_json(sel_cell);
  // The keys carry their own commas and braces, so the order matters: popup opens an object, and
  // the three item tables after it land inside.
  const std::pair<const char*, std::string> parts[] = {
      {",\"win8_order\":", list_json(win8_order, 8)},
      {",\"flags\":", list_json(chn_overlay_flags, 8)},
      {",\"cur_rights\":", list_json(cur_rights, 3)},
      {",\"autoscan\":", list_json(ptz_autoscan, 8)},
      {",\"popup\":{\"hwnd\":", std::to_string(h(live_popup))},
      {",\"main\":", items_json(live_items_main, 13)},
      {",\"full\":", items_json(live_items_full, 9)},
      {",\"quad\":", items_json(live_items_quad, 2)},
  };
  for (const auto& [key, value] : parts) {
    out += key;
    out += value;
  }
  // Closes popup; the brace on the return closes the whole object.
  out += "}";
  return out + "}";
}

std::string screen_calls_json() {
  const LiveStart& s = L();
  // count is the total since the reset while recent holds at most kNoted calls, oldest first, so a
  // count above the array's length shows that older calls were dropped.
  std::string out = "{\"count\":";
  out += std::to_string(s.call_count);
  out += ",\"recent\":[";
  bool first = true;
  for (const Noted& n : s.calls) {
    if (!first) out += ',';
    out += "{\"call\":\"";
    out += n.name;
    out += "\",\"args\":";
    out += list_json(n.args.data(), int(n.args.size()));
    out += '}';
    first = false;
  }
  return out + "]}";
}

std::string dispatch_json() {
  // Raw memory as a quoted hex string. Unlike hex() it takes a length and goes on past zero bytes,
  // as fixed-size records need.
  auto bytes = [](const void* p, size_t n) {
    std::string out = "\"";
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02x", unsigned(static_cast<const uint8_t*>(p)[i]));
      out += b;
    }
    return out + "\"";
  };
  const switch_info_t& si = switch_info;
  char b[640];
  // This part ends with a comma, so the first key of parts has none and each later one brings its
  // own.
  std::snprintf(b, sizeof b,
                "{\"hooked\":%s,\"sysinfo_known\":%d,\"lang_confirmed\":%d,\"menu_lang\":%d,"
                "\"osd_video_lines\":%d,\"osd_masks\":{\"known\":%u,\"time\":%u,\"title\":%u},"
                "\"alarm\":{\"in\":%u,\"output\":%u,\"display\":%u},\"date_sep\":%d,\"date_style\":%d,"
                "\"time_style\":%d,\"hour12\":%d,\"switch_info\":{\"kind\":%d,\"split\":%d,\"page\":%d,"
                "\"pending\":%d,\"audio_mask\":%d},\"switch_watch\":%lld,\"autoseq\":{\"on\":%d,\"full\":%u,"
                "\"quad\":%u,\"nine\":%u,\"mask\":%u,\"split\":%d,\"count\":%d,\"next\":%d,\"seconds\":%d},"
                "\"held\":{\"power\":[%d,%d],\"f2\":[%d,%d],\"admin\":[%d,%d,%d]},",
                L().hooks.cmd_channel_handler ? "true" : "false", sysinfo_known, view.lang_confirmed, menu_lang,
                osd_video_lines, osd_known_mask, osd_time_mask, osd_title_mask, alarm_in_mask, screen_out_mask,
                alarm_disp_mask, int(view.date_sep), view.date_style, view.time_style, view.hour12, si.kind, si.split,
                si.page, si.pending, si.audio_mask, static_cast<long long>(switch_watch_since()), autoseq.on,
                autoseq.full, autoseq.quad, autoseq.nine, autoseq.mask, autoseq.split, autoseq.count, autoseq.next,
                autoseq.seconds, key_power_flag, held_keys.power_seconds, key_f2_flag, key_f2_seconds,
                admin_reset.counter, admin_reset.stage_a, admin_reset.stage_b);
  std::string out = b;
  const std::pair<const char*, std::string> parts[] = {
      {"\"user\":", bytes(si.user, 8)},
      {",\"cur_rights\":", list_json(cur_rights, 3)},
      {",\"flags\":", list_json(chn_overlay_flags, 8)},
      {",\"sysinfo\":", bytes(sysinfo, sizeof sysinfo)},
      {",\"sys_param\":", bytes(sys_param, sizeof sys_param)},
      {",\"local_display\":", bytes(local_display, sizeof local_display)},
      {",\"chn_names\":", bytes(chn_names, sizeof chn_names)},
      {",\"osd_win_dev\":", list_json(osd_win_dev, 8)},
      {",\"alarm_disp_masks\":", list_json(alarm_disp_masks, 8)},
      {",\"clock\":", bytes(clock_state.text, std::strlen(clock_state.text))},
  };
  for (const auto& [key, value] : parts) {
    out += key;
    out += value;
  }
  return out + "}";
}

}  // namespace kiv::menu
