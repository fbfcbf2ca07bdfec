// The main window's procedure: the recorder's headers to the current
// dialog or the command dispatch, the live overlay's painting, the mouse
// and the keys on the live view, the live popup menus and the alarm
// indicator, and the answers of two message boxes.
#include <algorithm>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/live/live.h"
#include "protocol/main_cmd.h"
#include "protocol/panel_ptz.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"
#include "winsys/engine.h"
#include "winsys/gdi.h"
#include "winsys/window.h"

namespace kiv::menu {

using namespace winsys;

int live_enabled = 1;  // the main window is created enabled
// Filled from the three little-endian words of a login answer or a rights push, and zeroed by
// user_logout. login() picks one word and tests one bit of it.
uint32_t cur_rights[3];
// Focused item of the PTZ popup, 0 to 9. The plus and minus keys act by it: 0 to 2 start a held
// action, 3 changes the speed, 8 gets the key forwarded.
int ptz_item = 0;
// One held PTZ action at a time. A countdown of 0 means a key holds it until key up; above 0 the
// wheel started it and ptz_hold_tick ends it.
ptz_hold_t ptz_hold;
uint8_t ptz_autoscan[8];
admin_reset_t admin_reset;
// One bit per channel. For the indicator an alarm input outranks a screen output, so the output
// image shows only while alarm_in_mask is 0.
uint32_t alarm_in_mask, screen_out_mask, alarm_disp_mask;
uint32_t alarm_disp_masks[8];
// Replaced as a whole when an answer of exactly 56 bytes arrives. Until then it is all zero, which
// popup_items takes as no word on audio.
uint8_t sysinfo[56];
int sysinfo_known = 0;
// The recorder's settings, overwritten by each valid settings message. Byte 17 picks the alternate
// cell layout.
uint8_t local_display[20];
// A name may fill all 16 bytes with no terminator, so osd_redraw_channel copies it into 17 bytes
// before using it as a string.
char chn_names[8][16];

HWND live_popup, live_popup_full, live_popup_quad;
HWND clock_static, alarm_indicator, logo_static, ptz_popup, alarm_window, upgrade_tip, disk_tip;

namespace {

HWND g_cur_dialog = nullptr;
HWND g_tick_listener = nullptr;

constexpr int kPanelExit = 0xF816;   // the exit key: PTZ popup
constexpr int kPanelMenu = 0xF83A;   // the menu key's Enter opens the main menu
constexpr int kMsgShutdown = 38, kMsgUnformatted = 177;

HBRUSH stock(int i) { return static_cast<HBRUSH>(GetStockObject(i)); }

// Each half is read as a signed 16-bit number, so a point left of or above the window stays
// negative: 0x0010FFFE gives x = -2, y = 16.
POINT point_of(LPARAM lp) { return POINT{int16_t(lp & 0xFFFF), int16_t((lp >> 16) & 0xFFFF)}; }

bool in_sel(POINT pt) { return PtInRect(&sel_cell, pt) != FALSE; }

// ---- Login gate and what it opens -----------------------------------------------------------

intptr_t open_mainmenu(intptr_t v) {
  // The openers pass their value through so that they fit login_cb_t: login() can call one
  // directly or hand it to the login window.
  scr::mainmenu_create(main_wnd);
  return v;
}
intptr_t open_avcplay(intptr_t v) {
  scr::avcplay_open();
  return v;
}
intptr_t open_bakup(intptr_t v) {
  scr::bakupwnd_create(main_wnd);
  return v;
}
intptr_t open_adjustbar(intptr_t v) {
  scr::adjustbar_create(main_wnd);
  return v;
}
intptr_t open_recordctrl(intptr_t v) {
  scr::recordctrl_open_live();
  return v;
}

// Runs `then` at once when rights word `word` holds `bit`, else asks the
// login window for a user who has it.
void login(int word, uint32_t bit, login_cb_t then, HWND owner = nullptr) {
  // On a miss `then` is only handed on, to run after a login, so code following a login() call
  // must not count on the window being open.
  if (cur_rights[word] & bit)
    then(reinterpret_cast<intptr_t>(main_wnd));
  else
    scr::userlogin_create(owner ? owner : main_wnd, word, bit, then);
}

// ---- View changes ------------------------------------------------------------------------------

void go(int split, int page) {
  // The view is stored before the layout is applied, since paint() reads the layout and page from
  // it. In split 0 the page is the channel shown, 0 to 7; split 1 has pages 0 and 1, and splits 2
  // and 3 only page 0.
  view.split_type = split;
  view.cur_page = page;
  live_set_split(split, page);
}

// Must run before go(), which overwrites both values. Callers skip it when one channel already
// fills the screen, so what is remembered is a split layout.
void remember_prev() {
  view.prev_split = view.split_type;
  view.prev_page = view.cur_page;
}

// The key turns off whatever channel is heard, even one that is not selected. With audio on 2 and
// channel 5 selected it sends 8 for channel 2 and ends silent, where audio_toggle_item would
// switch to 5.
void audio_toggle_key() {
  if (view.audio_channel < 0 && view.sel_channel < 8) {
    view.audio_channel = view.sel_channel;
    req_send(proto::AUDIO_PREVIEW_CONTRL, 4, uint16_t(view.sel_channel));
  } else if (view.audio_channel >= 0 && view.audio_channel < 8) {
    req_send(proto::AUDIO_PREVIEW_CONTRL, 8, uint16_t(view.audio_channel));
    view.audio_channel = -1;
  }
}

void audio_toggle_item() {
  const int ch = view.sel_channel;
  // Cell 8 of the nine-way layout holds the logo, not a channel, so there is nothing to listen to.
  if (ch >= 8) return;
  if (ch == view.audio_channel) {
    view.audio_channel = -1;
    req_send(proto::AUDIO_PREVIEW_CONTRL, 8, uint16_t(ch));
  } else {
    view.audio_channel = ch;
    req_send(proto::AUDIO_PREVIEW_CONTRL, 4, uint16_t(ch));
  }
}

// Items 6-10 of the live popup, and the audio item's text and state.
void popup_items(bool enabled) {
  // These are array positions, not command ids: entries 6 to 10 carry ids 7 to 11. The audio entry
  // is at position 8 and has id 9.
  for (int i = 6; i <= 10; ++i) live_items_main[i].state = enabled ? PMI_ENABLED : PMI_GRAYED;
  if (cur_lang_desc) live_items_main[8].text = cur_lang_desc->messages[view.audio_channel == view.sel_channel ? 23 : 22];
  // A bit per channel that has audio, low byte first. Bytes 5 and 0 give mask 5: the item is
  // enabled on channels 0 and 2 and grayed on the others. A mask of 0 leaves the item as the loop
  // set it.
  const uint16_t audio_mask = uint16_t(sysinfo[34] | sysinfo[35] << 8);
  if (enabled && audio_mask != 0)
    live_items_main[8].state = (audio_mask >> view.sel_channel) & 1 ? PMI_ENABLED : PMI_GRAYED;
}

void popup_open(POINT client) {
  ClientToScreen(main_wnd, &client);
  if (live_popup) SendMessage(live_popup, PMM_SHOWAT, WPARAM(client.x), LPARAM(client.y));
}

void next_ptz_item() {
  ptz_item = ptz_item >= 9 ? 0 : ptz_item + 1;
  scr::ptzctrl_focus_item(ptz_item);
}

void hold_with_focus(int action, int item) {
  // Starting the hold first ends any other one, so two of these keys pressed together never leave
  // an action running without its stop.
  ptz_start_hold(action);
  ptz_item = item;
  scr::ptzctrl_focus_item(item);
}

// PTZ by the arrow keys: a direction while the key is down.
void ptz_keys(int zone) {
  // Zones count 0 to 8 row by row with 4 in the centre, so 3 is left, 5 right, 1 up and 7 down.
  // The flag is shared with the mouse and set only when the move was taken; key_up sends the stop
  // only if it is set.
  if (ptz_mouse_ctrl(nullptr, zone, 1)) view.ptz_mouse = 1;
}

// ---- Keys ---------------------------------------------------------------------------------------

void key_down(HWND hwnd, int vk, int panel) {
  menu_view_t& v = view;
  // Read once on entry, so one key press is handled under a single state even when it closes the
  // popup itself.
  const bool ptz = ptz_shown();
  switch (vk) {
    case 3:
      if (ptz) {
        // Closed as the popup closes itself: no longer the current dialog,
        // its keyboard gone, the arrow erased and the split logo back.
        SendMessage(ptz_popup, WM_CLOSE, 0, 0);
      } else if (panel == kPanelExit) {
        login(2, 0x2, ptzctrl_show);
      } else {
        // Stage a lasts while this key is down and stage b while key 0x72 is down. Each press
        // starts the count again from 0.
        admin_reset.counter = 0;
        admin_reset.stage_a = 1;
      }
      break;
    case 8:
      if (ptz && ptz_item == 8) scr::ptzctrl_forward_key(8, WM_KEYDOWN, WPARAM(vk));
      break;
    case 10: login(2, 0x200, open_bakup); break;
    case 11:
      if (ptz) next_ptz_item();
      break;
    case 13:
      if (ptz) {
        // Items 0 to 3 are worked with plus and minus, so Enter has no use there and is not
        // forwarded.
        if (ptz_item > 3) scr::ptzctrl_forward_key(ptz_item, WM_KEYDOWN, WPARAM(vk));
      } else if (panel == kPanelMenu) {
        login(1, 0x1, open_mainmenu);
      } else {
        live_toggle_full();
      }
      break;
    case 0x12:
      if (!ptz) login(1, 0x1, open_mainmenu);
      break;
    case 0x16:
      if (ptz) {
        next_ptz_item();
      } else {
        popup_items(true);
        // A key has no pointer position, so the menu opens at the middle of the selected cell, in
        // client coordinates that popup_open converts.
        popup_open(POINT{(sel_cell.left + sel_cell.right) / 2, (sel_cell.top + sel_cell.bottom) / 2});
      }
      break;
    case 0x18:
      // Steps through layouts 0, 1, 2, 3 and back to 0. On the last step the page becomes the
      // channel, and as layout 3 has only page 0 that is channel 0.
      switch (v.split_type) {
        case 0: go(1, 0); break;
        case 1: go(2, 0); break;
        case 2: go(3, 0); break;
        default:
          remember_prev();
          go(0, v.cur_page);
          break;
      }
      break;
    case 0x1A:
      // Changes the menu's own copy only: nothing is sent, and the next settings message from the
      // recorder replaces it.
      local_display[2] = local_display[2] == 0 ? 1 : 0;
      autoseq_restart();
      break;
    case 0x25:
    case 0x27: {
      const bool left = vk == 0x25;
      if (ptz) {
        ptz_keys(left ? 3 : 5);
      } else if (v.split_type == 0) {
        // Adding 7 is a step back that never goes negative: channel 0 gives 7. To the right,
        // channel 7 wraps to 0.
        const int ch = left ? (v.sel_channel + 7) % 8 : (v.sel_channel + 1) % 8;
        go(0, ch);
      } else {
        live_select_channel(live_move_cell(left ? 4 : 8, v.split_type, v.cur_page, v.sel_channel, win8_order));
      }
      break;
    }
    case 0x26:
    case 0x28: {
      const bool up = vk == 0x26;
      if (ptz)
        ptz_keys(up ? 1 : 7);
      else
        live_select_channel(live_move_cell(up ? 1 : 2, v.split_type, v.cur_page, v.sel_channel, win8_order));
      break;
    }
    case 0x6B:
    case 0x6D: {
      const bool plus = vk == 0x6B;
      if (!ptz) {
        go(v.split_type, plus ? live_next_page(v.split_type, v.cur_page) : live_prev_page(v.split_type, v.cur_page));
      } else if (ptz_item == 8) {
        scr::ptzctrl_forward_key(8, WM_KEYDOWN, WPARAM(vk));
      } else if (ptz_item == 3) {
        // Steps of 3 held within 0 to 63: 62 goes up to 63, not 65, and 1 goes down to 0.
        v.ptz_speed = plus ? std::min(v.ptz_speed + 3, 63) : std::max(v.ptz_speed - 3, 0);
        scr::ptzctrl_set_value(1, v.ptz_speed);
      } else if (ptz_item <= 2) {
        // Indexed by the focused item. The pairs match the dedicated keys 0xB4 to 0xB9 below, so a
        // change to one must be made in the other.
        static constexpr int kPlus[3] = {2, 4, 20}, kMinus[3] = {1, 8, 10};
        ptz_start_hold(plus ? kPlus[ptz_item] : kMinus[ptz_item]);
      }
      break;
    }
    case 0x70:
    case 0xFA:
      if (!ptz) login(2, 0x1, open_avcplay);
      break;
    case 0x72: admin_reset.stage_b = 1; break;
    case 0x73: login(2, 0x2, ptzctrl_show); break;
    case 0x75:
      if (alarm_window) scr::alarminfo_show();
      break;
    case 0x78:
      if (v.split_type == 0) {
        go(0, (v.sel_channel + 1) % 8);
      } else {
        remember_prev();
        go(0, v.cur_page);
      }
      break;
    // In layout 1 this flips between its two pages, 0 to 1 and 1 to 0; from another layout it
    // enters page 0.
    case 0x79: go(1, v.split_type == 1 ? 1 - std::clamp(v.cur_page, 0, 1) : 0); break;
    case 0x7A:
      if (v.split_type != 2) go(2, 0);
      break;
    case 0x7B:
      if (v.split_type != 3) go(3, 0);
      break;
    case 0x7D: login(2, 0x20, open_adjustbar); break;
    case 0xA6: audio_toggle_key(); break;
    case 0xB4:
    case 0xB5:
      if (ptz) hold_with_focus(vk == 0xB4 ? 4 : 8, 1);
      break;
    case 0xB6:
    case 0xB7:
      if (ptz) hold_with_focus(vk == 0xB6 ? 20 : 10, 2);
      break;
    case 0xB8:
    case 0xB9:
      if (ptz) hold_with_focus(vk == 0xB8 ? 2 : 1, 0);
      break;
    case 0xBA:
      if (ptz && v.sel_channel >= 0 && v.sel_channel < 8) {
        uint8_t& s = ptz_autoscan[v.sel_channel];
        // Flipped before the send, so the header follows the new state: the first press on a
        // channel sends 4, the second 8. The flag is kept per channel and survives a change of
        // selection.
        s = s == 0 ? 1 : 0;
        const uint8_t body[4] = {14, 0, 0, 0};
        req_send(proto::PTZ_CMD_CONTROL, s ? 4 : 8, uint16_t(v.sel_channel), body, sizeof body);
      }
      break;
    case 0xFD:
      if (!ptz) login(2, 0x10, open_recordctrl);
      break;
    default: break;
  }
  (void)hwnd;
  // Once neither reset key is held, the count is dropped, so a later attempt cannot build on an
  // earlier one.
  if (!admin_reset.stage_a && !admin_reset.stage_b && admin_reset.counter >= 1) admin_reset.counter = 0;
}

void key_up(HWND hwnd, int vk, int panel) {
  switch (vk) {
    case 3:
      if (panel != kPanelExit) admin_reset.stage_a = 0;
      break;
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x28:
      if (view.ptz_mouse) {
        view.ptz_mouse = 0;
        ptz_mouse_ctrl(nullptr, 0, 0);
        // The arrow keys never take the capture, but a mouse drag does. As both share the flag,
        // releasing an arrow key during a drag ends the drag too.
        if (GetCapture() == hwnd) ReleaseCapture();
      }
      break;
    case 0x72:
      admin_reset.counter = 0;
      admin_reset.stage_b = 0;
      break;
    case 0x6B:
    case 0x6D:
    case 0xB4:
    case 0xB5:
    case 0xB6:
    case 0xB7:
    case 0xB8:
    case 0xB9:
      // The check matters because ptz_stop_hold sends a stop without looking at `active`; with
      // nothing held it would send one for action 0.
      if (ptz_hold.active) ptz_stop_hold();
      break;
    default: break;
  }
}

void on_char(WPARAM ch) {
  // Item 8 takes typed characters, so digits must reach it before they are read as channel
  // numbers.
  if (ptz_shown() && ptz_item == 8) {
    scr::ptzctrl_forward_key(8, WM_CHAR, ch);
    return;
  }
  if (ch < '1' || ch > '8') return;
  const int channel = int(ch - '1');
  // The channel already fills the screen, so the page is brought in line without laying out the
  // view again.
  if (view.split_type == 0 && channel == view.sel_channel) {
    view.cur_page = channel;
    return;
  }
  go(0, channel);
}

// ---- Popup menu and indicator ---------------------------------------------------------------------

void on_command(WPARAM wp) {
  const unsigned code = HIWORD(wp), id = LOWORD(wp);
  if (code == 0 && id == unsigned(kIndicatorId)) {
    scr::alarminfo_show();
    return;
  }
  if (code != PMN_SELECT) return;
  // Ids of the single-channel submenu: 0x13 opens channel 3.
  if (id >= 0x10 && id <= 0x17) {
    if (view.split_type != 0) remember_prev();
    go(0, int(id - 0x10));
    return;
  }
  switch (id) {
    case 0x20:
    case 0x21: go(1, int(id - 0x20)); break;
    case 3:
      if (view.split_type != 2) go(2, 0);
      break;
    case 4:
      if (view.split_type != 3) go(3, 0);
      break;
    case 6: login(2, 0x1, open_avcplay); break;
    case 7: login(2, 0x2, ptzctrl_show); break;
    case 8: scr::alarminfo_show(); break;
    case 9: audio_toggle_item(); break;
    case 10: login(2, 0x20, open_adjustbar); break;
    case 11: login(2, 0x10, open_recordctrl); break;
    case 13: login(1, 0x1, open_mainmenu); break;
    default: break;
  }
}

void on_msgbox_result(WPARAM button, LPARAM tag) {
  // Only button 4 goes on to act; after any other answer nothing is sent.
  if (button != 4) return;
  if (tag == kMsgShutdown) {
    // The same gate as login(), but the login window is placed over the front window instead of
    // the main one.
    if (cur_rights[2] & 0x80)
      sys_shutdown(0);
    else
      scr::userlogin_create(GetFirstVisibleWindow(), 2, 0x80, sys_shutdown);
  } else if (tag == kMsgUnformatted) {
    // "SYSTEM INITIALIZING......", in GBK for Chinese.
    static const char kGbk[] = "\xcf\xb5\xcd\xb3\xd5\xfd\xd4\xda\xb3\xf5\xca\xbc\xbb\xaf......";
    // Kept in disk_tip because live_dispatch closes the tip when the answer to this request
    // arrives.
    disk_tip = scr::msgbox_tip_create(GetFirstVisibleWindow(), menu_lang == 0 ? kGbk : "SYSTEM INITIALIZING......");
    req_send(proto::REC_CMD_HD_INIT, 4, 0);
  }
}

// ---- Mouse ------------------------------------------------------------------------------------------

void mouse(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  menu_view_t& v = view;
  POINT pt = point_of(lp);
  switch (msg) {
    case WM_LBUTTONDOWN:
      // A press outside the selected cell only moves the selection; steering takes a further press
      // inside it.
      if (!in_sel(pt)) {
        live_select_channel(live_hit_cell(pt, v.split_type, v.cur_page, v.sel_channel, win8_order));
        return;
      }
      if (ptz_shown() && ptz_mouse_ctrl(&pt, 0, 1)) {
        v.ptz_mouse = 1;
        // With the capture the button's release reaches this window even when the pointer has left
        // it. Without it the camera could go on moving.
        SetCapture(hwnd);
        if (ptz_arrow_zone >= 0) live_draw_ptz_arrow(ptz_arrow_zone, 0);
        ptz_arrow_zone = -1;
      }
      return;
    case WM_LBUTTONUP:
      if (v.ptz_mouse) {
        v.ptz_mouse = 0;
        ptz_mouse_ctrl(nullptr, 0, 0);
        ReleaseCapture();
      }
      return;
    case WM_LBUTTONDBLCLK: {
      if (v.split_type == 3 && !in_sel(pt)) return;
      // While PTZ is shown the outer zones steer, so only a double click in the centre zone
      // toggles the full view.
      if (ptz_shown() && (!in_sel(pt) || live_ptz_zone(pt) != 4)) return;
      live_toggle_full();
      return;
    }
    case WM_MOUSEMOVE: {
      if (!ptz_shown() || v.ptz_mouse) return;
      if (in_sel(pt)) {
        const int zone = live_ptz_zone(pt);
        if (zone < 0 || zone == ptz_arrow_zone) return;
        if (ptz_arrow_zone >= 0) live_draw_ptz_arrow(ptz_arrow_zone, 0);
        // The centre zone has no arrow, so a draw can fail; -1 is stored then and nothing is
        // erased later.
        ptz_arrow_zone = live_draw_ptz_arrow(zone, 1) ? zone : -1;
      } else if (ptz_arrow_zone >= 0) {
        live_draw_ptz_arrow(ptz_arrow_zone, 0);
        ptz_arrow_zone = -1;
      }
      return;
    }
    case WM_RBUTTONDOWN:
      if (ptz_shown()) return;
      if (!in_sel(pt)) live_select_channel(live_hit_cell(pt, v.split_type, v.cur_page, v.sel_channel, win8_order));
      // in_sel is asked again because the selection may just have moved. In the nine-way layout a
      // point still outside it, as on the logo cell, grays the channel items.
      popup_items(v.split_type != 3 || in_sel(pt));
      popup_open(pt);
      return;
    case WM_MOUSEWHEEL: {
      // Wheel messages carry screen coordinates, unlike the other mouse messages here.
      ScreenToClient(hwnd, &pt);
      if (!ptz_shown() || !in_sel(pt)) return;
      const int action = GET_WHEEL_DELTA(wp) > 0 ? 10 : 20;
      if (ptz_hold.active && ptz_hold.action != action) ptz_stop_hold();
      // Each notch lengthens the hold by one tick, up to 8. A count of 1 after this line can only
      // mean a fresh start, so the start is sent once however many notches follow.
      if (ptz_hold.countdown < 8) ++ptz_hold.countdown;
      if (ptz_hold.countdown == 1) {
        ptz_hold.action = action;
        ptz_hold.active = 1;
        scr::ptzctrl_send_action(action, 1);
        // The next tick comes too soon to count as a whole step.
        const int left = MwGetNextTimeoutValue();
        if (left >= 0 && left < 50 && ptz_hold.countdown < 8) ++ptz_hold.countdown;
      }
      return;
    }
    default: return;
  }
}

// ---- Painting ---------------------------------------------------------------------------------------

void paint(HWND hwnd) {
  RECT ex;
  MwGetExposedRect(&ex);
  if (ex.left == 0 && ex.top == 0 && ex.right == 0 && ex.bottom == 0) return;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT win;
  GetClientRect(hwnd, &win);
  // The exposed rectangle is in screen coordinates with its last pixel included, hence the added
  // 1: a right edge of 99 becomes an exclusive 100. repaint_logo subtracts the same 1 when it sets
  // the rectangle.
  POINT tl{ex.left, ex.top}, br{ex.right + 1, ex.bottom + 1};
  ScreenToClient(hwnd, &tl);
  ScreenToClient(hwnd, &br);
  const RECT p{std::max<int>(tl.x, win.left), std::max<int>(tl.y, win.top), std::min<int>(br.x, win.right),
               std::min<int>(br.y, win.bottom)};
  if (p.right > p.left && p.bottom > p.top) {
    RECT logo{}, cut{};
    // When the logo window is visible it covers the cell itself, so the cell is painted here only
    // without it.
    const bool logo_cell = view.split_type == 3 && !(logo_static && IsWindowVisible(logo_static));
    if (logo_cell) live_calc_cell(&logo, 3, 0, 8, win8_order, 0);
    if (logo_cell && IntersectRect(&cut, &logo, &p)) {
      FillRect(dc, &cut, stock(2));
      // Only the strips left of and above the logo cell are filled, which relies on that cell
      // reaching the window's right and bottom edges. The strips overlap at the top left, which
      // does no harm.
      const RECT left{p.left, p.top, std::min<int>(cut.left, p.right), p.bottom};
      const RECT above{p.left, p.top, p.right, std::min<int>(cut.top, p.bottom)};
      if (left.right > left.left) FillRect(dc, &left, stock(12));
      if (above.bottom > above.top) FillRect(dc, &above, stock(12));
    } else {
      FillRect(dc, &p, stock(12));
    }
    live_draw_grid(dc, view.split_type, p);
    // Drawn after the grid so that the selection frame lies over the grid lines.
    FrameRect2(dc, &sel_cell, stock(13));
    if (nosignal_logo.loaded) {
      const GdImage& img = nosignal_logo.image;
      for (int ch = 0; ch < 8; ++ch) {
        // Both flags are needed: the channel has lost its video and has a cell in the current
        // layout.
        if ((chn_overlay_flags[ch] & (CHN_PLACED | CHN_VIDEOLOSS)) != (CHN_PLACED | CHN_VIDEOLOSS)) continue;
        RECT c;
        live_calc_cell(&c, view.split_type, view.cur_page, ch, win8_order, 0);
        // Centred in the cell: an 80-wide logo in a 240-wide cell starts 80 from its left.
        // repaint_logo works out the same place to erase the logo, so the two formulas must stay
        // alike.
        const int x = c.left + (int(c.right - c.left) - int(img.width)) / 2;
        const int y = c.top + (int(c.bottom - c.top) - int(img.height)) / 2;
        const RECT at{x, y, x + int(img.width), y + int(img.height)};
        RECT hit;
        if (IntersectRect(&hit, &at, &p)) DrawDIB(dc, x, y, &img);
      }
    }
  }
  EndPaint(hwnd, &ps);
}

}  // namespace

// ---- Items of the live popups -------------------------------------------------------------------------

popmenu_item_t live_items_main[13] = {
    {1, PMI_SUBMENU, PMI_ENABLED, nullptr, nullptr}, {2, PMI_SUBMENU, PMI_ENABLED, nullptr, nullptr},
    {3, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},    {4, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {0, PMI_SEPARATOR, PMI_ENABLED, nullptr, nullptr}, {6, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {7, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},    {8, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {9, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},    {10, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {11, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},   {0, PMI_SEPARATOR, PMI_ENABLED, nullptr, nullptr},
    {13, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr}};
popmenu_item_t live_items_full[9] = {
    {0x10, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr}, {0x11, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {0x12, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr}, {0x13, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {0, PMI_SEPARATOR, PMI_ENABLED, nullptr, nullptr}, {0x14, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {0x15, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr}, {0x16, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
    {0x17, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr}};
popmenu_item_t live_items_quad[2] = {{0x20, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr},
                                     {0x21, PMI_COMMAND, PMI_ENABLED, nullptr, nullptr}};

void live_popup_texts() {
  const lang_desc_t* d = cur_lang_desc;
  if (!d) return;
  if (live_popup) {
    const HWND pops[3] = {live_popup, live_popup_full, live_popup_quad};
    for (int i = 0; i < 3; ++i) {
      // The three rectangles follow each other in the language table in the order of `pops`.
      const win_rect_t& r = d->win_rects[kPopMain + i];
      if (pops[i])
        SetWindowPos(pops[i], nullptr, r.x + scr_off_x, r.y + scr_off_y, r.width, r.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  // One message index per entry of live_items_main, with -1 for the separators; the order of both
  // tables must agree.
  static constexpr int kMainText[13] = {14, 15, 16, 17, -1, 19, 20, 21, 22, 24, 25, -1, 26};
  for (int i = 0; i < 13; ++i) live_items_main[i].text = kMainText[i] < 0 ? nullptr : d->messages[kMainText[i]];
  if (view.audio_channel >= 0 && view.audio_channel == view.sel_channel) live_items_main[8].text = d->messages[23];
  // Position 4 is the separator, so the later entries shift by one: position 3 takes message 47
  // and position 5 message 48.
  for (int i = 0; i < 9; ++i) live_items_full[i].text = i == 4 ? nullptr : d->messages[i < 4 ? 44 + i : 43 + i];
  for (int i = 0; i < 2; ++i) live_items_quad[i].text = d->messages[60 + i];
}

// ---- Current dialog, tick listener ---------------------------------------------------------------------

void set_cur_dialog(HWND hwnd) { g_cur_dialog = hwnd; }
HWND get_cur_dialog() { return g_cur_dialog; }
intptr_t clear_cur_dialog(intptr_t value) {
  g_cur_dialog = nullptr;
  return value;
}
void set_tick_listener(HWND hwnd) { g_tick_listener = hwnd; }
HWND get_tick_listener() { return g_tick_listener; }
intptr_t clear_tick_listener(intptr_t value) {
  g_tick_listener = nullptr;
  return value;
}
intptr_t empty_hook(intptr_t value) { return value; }

// ---- PTZ ------------------------------------------------------------------------------------------------

bool ptz_shown() { return ptz_popup && (GetWindowLong(ptz_popup, GWL_STYLE) & WS_VISIBLE); }

intptr_t ptzctrl_show(intptr_t value) {
  if (!ptz_popup) {
    // Without the PTZ window there is nothing to show: noted.
    screen_note("ptzctrl_show", {});
    return value;
  }
  if (ptz_shown()) return value;
  if (logo_static && IsWindowVisible(logo_static)) ShowWindow(logo_static, SW_HIDE);
  if (osd_dc) set_menu_palette(0);
  // Made current before it is shown, so that the recorder's headers are offered to the popup from
  // then on.
  set_cur_dialog(ptz_popup);
  ShowWindow(ptz_popup, SW_SHOW);
  if (ptz_item > 2) scr::ptzctrl_focus_item(ptz_item);
  return value;
}

void ptz_stop_hold() {
  // Saved first because the next line wipes it. Clearing the whole record also drops the
  // countdown, so a later tick cannot send a second stop.
  const int action = ptz_hold.action;
  ptz_hold = ptz_hold_t{};
  scr::ptzctrl_send_action(action, 0);
}

void ptz_start_hold(int action) {
  // Each start is paired with a stop: going from action 4 to 8 sends 4 off, then 8 on.
  if (ptz_hold.active) ptz_stop_hold();
  ptz_hold.action = action;
  ptz_hold.active = 1;
  scr::ptzctrl_send_action(action, 1);
}

void ptz_hold_tick() {
  // A hold started by a key has no countdown and is left alone. One wheel notch counted as 2 runs
  // to 1 on the first tick and is stopped on the second.
  if (ptz_hold.countdown <= 0) return;
  if (--ptz_hold.countdown == 0) ptz_stop_hold();
}

// ---- The procedure ----------------------------------------------------------------------------------------

LRESULT kivwin_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: MwRegisterFdInput(hwnd, link_fd()); return 0;
    case WM_DESTROY:
      KillTimer(hwnd, 0);
      // Undoes the registration made in WM_CREATE, so link_fd() must still give the same
      // descriptor here.
      MwUnregisterFdInput(hwnd, link_fd());
      return 0;
    case 5:
    case 6: return 0;
    case WM_ENABLE:
      // The logo window is hidden while the main window is disabled. It comes back only in the
      // nine-way layout with the PTZ popup closed, the state ptzctrl_show also hides it for.
      live_enabled = wp != 0;
      if (logo_static) {
        const bool shown = GetWindowLong(logo_static, GWL_STYLE) & WS_VISIBLE;
        if (!live_enabled && shown)
          ShowWindow(logo_static, SW_HIDE);
        else if (live_enabled && view.split_type == 3 && !ptz_shown() && !shown)
          ShowWindow(logo_static, SW_SHOW);
      }
      return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case 0x14:
    case 0x83:
    case 0xA0:
    case 0xA2:
    case 0xA4: return 0;
    case WM_KEYDOWN: key_down(hwnd, int(wp), int(lp & 0xFFFF)); return 0;
    case WM_KEYUP: key_up(hwnd, int(wp), int(lp & 0xFFFF)); return 0;
    case WM_CHAR: on_char(wp); return 0;
    case WM_COMMAND: on_command(wp); return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_MOUSEWHEEL: mouse(hwnd, msg, wp, lp); return 0;
    case 0x205:
    case 0x206: return 0;
    case WM_FDINPUT:
      // wp holds the descriptor that has data; input on one other than the link's is ignored.
      if (int(wp) == link_fd()) link_input(hwnd);
      return 0;
    case WM_MSGBOX_RESULT: on_msgbox_result(wp, lp); return 0;
    case WM_LANG_CHANGED:
      // The item texts point into the language's message table, so they must be set again after a
      // change of language before the menus are next shown.
      live_popup_texts();
      if (alarm_window) SendMessage(alarm_window, WM_LANG_CHANGED, 0, 0);
      if (ptz_popup) SendMessage(ptz_popup, WM_LANG_CHANGED, 0, 0);
      return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

}  // namespace kiv::menu
