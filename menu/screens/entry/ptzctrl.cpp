// PTZCTRL: the strip over the live view that steers the selected channel's
// PTZ camera: lens buttons while held, the PTZ speed, four scan and menu
// modes with two mode buttons, and presets by number.
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/entry/entry_internal.h"
#include "menu/screens/pictures/pictures.h"
#include "protocol/panel_ptz.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Turns the PTZ strip's buttons, lists and fields into control requests for the selected channel.
// Clicks on the strip arrive in ptzctrl_proc, while the live view's keys come in through the
// exported functions, which address controls by item number; both paths end in send_body. The
// strip is a child of the live view and is hidden on closing, not destroyed, so its mode and
// fields last until it is created again or reset. The mode in the static state must agree with the
// list's selection and the texts of the two mode buttons.
constexpr int kWindowId = 8;
constexpr int kClose = 43, kSlider = 54, kMode1 = 55, kModeList = 61, kMode2 = 62;
constexpr int kPresetLabel = 63, kSetup = 64, kPreset = 65, kCall = 66;
constexpr uint16_t kOpSet = 2, kOpStart = 4, kOpStop = 8;

struct Ptz {
  HWND wnd = nullptr;
  int mode = 0;
  int focused = -1;  // the item selected last
};

Ptz& P() {
  static Ptz p;
  return p;
}

const char* message(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }
// Needs a loaded language. ptzctrl_create and WM_LANG_CHANGED check for one before anything here
// or in preset_rect and lay_out is reached.
const win_rect_t& rect(int id) { return cur_lang_desc->ctrl_rects[id]; }

// The item's control: 0-2 the labels 50-52, then 54, 55, 64, 61, 62, 65, 66.
int item_control(int item) {
  static constexpr int kIds[10] = {50, 51, 52, kSlider, kMode1, kSetup, kModeList, kMode2, kPreset, kCall};
  // An item outside 0-9 gives 0, an id that no control made by ptzctrl_create has.
  return item >= 0 && item <= 9 ? kIds[item] : 0;
}

// The preset block takes the column of the auxiliary controls.
win_rect_t preset_rect(int id) {
  // Mixes the control's own size with positions borrowed from controls 56, 57 and 59. With control
  // 57 at x 100 and 40 wide, the setup and call buttons start at x 120.
  const win_rect_t &r57 = rect(57), &r = rect(id);
  switch (id) {
    case kPresetLabel: return {r.x + r57.width / 4, rect(56).y, r.width, r.height};
    case kSetup: return {r57.x + r57.width / 2, r57.y, r.width, r.height};
    case kPreset: return {rect(63).x + r57.width / 4, r.y, rect(63).width, r.height};
    case kCall: return {r57.x + r57.width / 2, r.y, r.width, r.height};
    default: return {rect(59).x, r.y, r.width, r.height};  // the close button
  }
}

void mode_texts(HWND w, int mode) {
  // Messages 8 and 9 serve modes 1 and 2; modes 0 and 3 replace them with their own pairs.
  int a = 8, b = 9;
  if (mode == 0) a = 167, b = 168;
  if (mode == 3) a = 10, b = 11;
  SetWindowText(GetDlgItem(w, kMode1), message(a));
  SetWindowText(GetDlgItem(w, kMode2), message(b));
}

// Every request of the strip goes out here. The channel travels in the request's parameter and the
// four bytes describe the action; without a channel from 0 to 7 nothing is sent and the result is
// -1.
int send_body(uint8_t kind, uint8_t action, uint8_t value, uint16_t op) {
  const int ch = view.sel_channel;
  if (ch < 0 || ch > 7) return -1;  // never a channel the recorder does not have
  const uint8_t body[4] = {kind, action, value, 0};
  return req_send(proto::PTZ_CMD_CONTROL, op, uint16_t(ch), body, sizeof body);
}

uint8_t preset_value() {
  // The field's range is set to 0-255 on creation, so the cast to one byte loses nothing.
  return uint8_t(SendMessage(GetDlgItem(P().wnd, kPreset), EM_GETVALUE, 0, 0));
}

// In mode 0 the two buttons start different actions; in the other modes the first starts and the
// second stops the same one. So the second button sends kind 5, action 1, start in mode 0, but
// kind 5, action 2, stop in mode 1. The mode indexes kKinds and must stay within 0-3.
void mode_button(int id) {
  static constexpr uint8_t kKinds[4] = {5, 5, 14, 15};
  const int m = P().mode;
  const uint8_t kind = kKinds[m];
  uint8_t action = 0;
  uint16_t op = kOpStart;
  if (m == 0) action = id == kMode1 ? 0 : 1;
  if (m == 1) action = 2;
  if (m != 0 && id == kMode2) op = kOpStop;
  send_body(kind, action, 0, op);
}

// The lens buttons: 44 iris open, 45 iris close, 46 focus near, 47 focus
// far, 48 zoom tele, 49 zoom wide.
uint8_t lens_action(int id) {
  // Indexed by id - 44, so the caller must have checked for 44-49: button 44 sends action 1 and
  // button 48 sends action 5.
  static constexpr uint8_t kActions[6] = {1, 0, 2, 3, 5, 4};
  return kActions[id - 44];
}

void close_popup(HWND hwnd) {
  // A strip already hidden is left alone, so closing twice does not clear the current dialog
  // again.
  if (!IsWindowVisible(hwnd)) return;
  clear_cur_dialog(0);
  dlg_close_popups(hwnd, 1);
  ShowWindow(hwnd, SW_HIDE);
  live_hide_ptz_arrow();
}

// Applies a changed language to the existing controls: positions, texts and the mode list are
// renewed, while the speed, the mode and the preset number are kept.
void lay_out(HWND w) {
  for (int id : {50, 51, 52, 53, 60, kSlider}) {
    const win_rect_t& r = rect(id);
    MoveWindow(GetDlgItem(w, id), r.x, r.y, r.width, r.height, TRUE);
    if (id != kSlider) SetWindowText(GetDlgItem(w, id), cur_lang_desc->labels[id]);
  }
  SendMessage(GetDlgItem(w, kSlider), SLM_SETPOS, 0, view.ptz_speed);
  HWND list = GetDlgItem(w, kModeList);
  SendMessage(list, CB_RESETCONTENT, 0, 0);
  for (int m = 163; m <= 166; ++m) SendMessage(list, CB_ADDSTRING, 0, LPARAM(message(m)));
  // Emptying the list dropped its selection, so it is set again from the stored mode.
  SendMessage(list, CB_SETCURSEL, WPARAM(P().mode), 0);
  for (int id : {kMode1, kMode2}) {
    const win_rect_t& r = rect(id);
    MoveWindow(GetDlgItem(w, id), r.x, r.y, r.width, r.height, TRUE);
  }
  for (int id : {kPresetLabel, kSetup, kPreset, kCall}) {
    const win_rect_t r = preset_rect(id);
    MoveWindow(GetDlgItem(w, id), r.x, r.y, r.width, r.height, TRUE);
    // The preset field holds the user's number, which a label would overwrite.
    if (id != kPreset) SetWindowText(GetDlgItem(w, id), cur_lang_desc->labels[id]);
  }
  mode_texts(w, P().mode);
}

LRESULT ptzctrl_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      // Lens buttons act while held: the push starts the movement, and either of the other two
      // codes stops it. This must come before the general click branch, which does not handle
      // these ids.
      if (id >= 44 && id <= 49 && (code == BN_PUSHED || code == BN_CLICKED || code == BN_UNPUSHED)) {
        send_body(2, lens_action(id), 0, code == BN_PUSHED ? kOpStart : kOpStop);
        return 0;
      }
      if (code == BN_CLICKED) {
        if (id == kClose) close_popup(hwnd);
        if (id == kMode1 || id == kMode2) mode_button(id);
        if (id == kSetup) send_body(3, 0, preset_value(), kOpSet);
        if (id == kCall) send_body(3, 2, preset_value(), kOpStart);
        return 0;
      }
      if (id == kModeList && code == 1) {
        const int m = int(SendMessage(GetDlgItem(hwnd, kModeList), CB_GETCURSEL, 0, 0));
        // A negative index, meaning no selection, is dropped, and the bound keeps the mode valid
        // as an index in mode_button.
        if (m != P().mode && m >= 0 && m < 4) {
          mode_texts(hwnd, m);
          P().mode = m;
        }
        return 0;
      }
      dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    case WM_HSCROLL:
      // Other senders are ignored. The slider's range of 0-63 fits in the low byte, and the value
      // is kept in the shared view state.
      if (reinterpret_cast<HWND>(lp) == GetDlgItem(hwnd, kSlider)) view.ptz_speed = int(wp & 0xFF);
      return 0;
    case WM_RBUTTONDOWN:
    case WM_CLOSE:  // the live view's exit key
      close_popup(hwnd);
      return 0;
    case WM_CMD_MSG: {
      const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      // Claims only messages whose command is the PTZ control one; the rest get -1.
      return head->cmdTag == proto::PTZ_CMD_CONTROL ? 0 : -1;
    }
    case WM_LANG_CHANGED:
      if (cur_lang_desc) lay_out(hwnd);
      return 0;
    case WM_WINDOWPOSCHANGED:
      set_menu_palette(0);
      return 0;
    case WM_PAINT:
      // The strip is a child of the live view: nothing fills it but its
      // own paint, and the video must not show between its controls.
      entry_paint_background(hwnd);
      return 0;
    case WM_MOVE: case WM_SIZE: case WM_SETFOCUS: case WM_KILLFOCUS: case 12: case 13: case 14:
    case WM_ERASEBKGND: case WM_SHOWWINDOW: case WM_NCCALCSIZE: case WM_NCPAINT: case WM_NCMOUSEMOVE:
    case WM_MOUSEMOVE: case WM_LBUTTONUP:
      return 0;
    case WM_DESTROY:
      // From here on the exported functions see no window and do nothing with it; the message
      // still goes on to the popup code.
      P().wnd = nullptr;
      return popup_drag_proc(hwnd, msg, wp, lp);
    default: return popup_drag_proc(hwnd, msg, wp, lp);
  }
}

}  // namespace

void ptzctrl_register() { entry_register_class("PTZCTRL", ptzctrl_proc); }

HWND ptzctrl_window() { return P().wnd; }
int ptzctrl_mode() { return P().mode; }

// Builds the strip hidden, as neither the style nor a later call shows it. It needs both a
// language and a live view to be the parent.
HWND ptzctrl_create(HWND live) {
  if (!cur_lang_desc || !live) return nullptr;
  const win_rect_t& r8 = cur_lang_desc->win_rects[kWindowId];
  int y = scr_off_y + r8.y;
  // Extra offset when the picture does not start at the left edge: 108 on a screen 1024 wide,
  // otherwise 32. Without a horizontal offset nothing is added.
  if (scr_off_x > 0) y += (scr_rect.right - scr_rect.left) == 1024 ? 108 : 32;
  HWND w = CreateWindowEx(0, "PTZCTRL", cur_lang_desc->captions[kWindowId], WS_CHILD | WS_CLIPCHILDREN,
                          scr_off_x + r8.x + 24, y, r8.width - 32, r8.height, live, kWindowId, nullptr, nullptr);
  if (!w) return nullptr;
  Ptz& p = P();
  p.wnd = w;
  // Back to mode 0, matching the list selection and button texts set further down.
  p.mode = 0;
  p.focused = -1;
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  const win_rect_t close = preset_rect(kClose);
  ctrl_create_rect(cur_lang_desc, w, "BUTTON", kClose, 0x50000080 | BS_IMAGES,
                   const_cast<button_images_t*>(menu_button_set("close")), close);
  for (int id = 44; id <= 49; ++id)
    ctrl_create(w, "BUTTON", id, 0x50004080 | BS_IMAGES,
                const_cast<button_images_t*>(menu_button_set((id - 44) % 2 == 0 ? "lens_more" : "lens_less")));
  for (int id : {50, 51, 52}) ctrl_create(w, "STATIC", id, 0x50008000, nullptr);
  ctrl_create(w, "STATIC", 53, 0x50002000, nullptr);
  HWND slider = ctrl_create(w, "SLIDER", kSlider, 0x50000008, nullptr);
  SendMessage(slider, SLM_SETRANGE, 0, 63);
  SendMessage(slider, SLM_SETPOS, 0, view.ptz_speed);
  ctrl_create(w, "BUTTON", kMode1, 0x50800400, nullptr);
  ctrl_create(w, "STATIC", 60, 0x50002000, nullptr);
  HWND list = ctrl_create(w, "COMBOBOX", kModeList, 0x50801000, nullptr);
  for (int m = 163; m <= 166; ++m) SendMessage(list, CB_ADDSTRING, 0, LPARAM(message(m)));
  SendMessage(list, CB_SETCURSEL, 0, 0);
  ctrl_create(w, "BUTTON", kMode2, 0x50800400, nullptr);
  ctrl_create_rect(cur_lang_desc, w, "STATIC", kPresetLabel, 0x50002000, nullptr, preset_rect(kPresetLabel));
  ctrl_create_rect(cur_lang_desc, w, "BUTTON", kSetup, 0x50800400, nullptr, preset_rect(kSetup));
  HWND preset = ctrl_create_rect(cur_lang_desc, w, "EDIT", kPreset, 0x50802000, nullptr, preset_rect(kPreset));
  SendMessage(preset, EM_SETRANGE, 0, 255);
  ctrl_create_rect(cur_lang_desc, w, "BUTTON", kCall, 0x50800400, nullptr, preset_rect(kCall));
  mode_texts(w, 0);
  return w;
}

void ptzctrl_focus_item(int item, int flag) {
  HWND w = P().wnd;
  if (!w) return;
  HWND c = GetDlgItem(w, item_control(item));
  if (!c) return;
  // Items 0-2 are static labels, so they are highlighted by a message instead of taking the focus.
  // For the others, flag 0 hands the focus back to the strip itself.
  if (item <= 2)
    SendMessage(c, WM_COMMAND, MAKEWPARAM(unsigned(item_control(item)), flag ? BLN_FOCUS : BLN_NORMAL), 0);
  else
    SetFocus(flag ? c : w);
  if (flag) P().focused = item;
}

void ptzctrl_forward_key(int item, UINT msg, WPARAM wp, LPARAM lp) {
  HWND w = P().wnd;
  if (!w) return;
  // The mode list gets no raw keys: only a key-down of 13 reaches it, turned into a command, and
  // the rest are dropped. The labels and the slider, items 0-3, receive nothing from here.
  if (item == 6) {
    if (msg == WM_KEYDOWN && wp == 13)
      SendMessage(GetDlgItem(w, kModeList), WM_COMMAND, MAKEWPARAM(0, 0x0501), 0);
    return;
  }
  if (item == 4 || item == 5 || item == 7 || item == 8 || item == 9)
    SendMessage(GetDlgItem(w, item_control(item)), msg, wp, lp);
}

void ptzctrl_set_value(int item) {
  // Only item 1 has a value to refresh. It is read from view.ptz_speed, so the caller must store
  // the new speed there first.
  if (P().wnd && item == 1) SendMessage(GetDlgItem(P().wnd, kSlider), SLM_SETPOS, 0, view.ptz_speed);
}

int ptzctrl_send_action(int action, int start) {
  const uint16_t op = start ? kOpStart : kOpStop;
  // Lens actions need no open strip. They send the same codes as the buttons: action 1 sends 0, as
  // button 45 does, and action 20 sends 5, as button 48 does.
  switch (action) {
    case 1: return send_body(2, 0, 0, op);
    case 2: return send_body(2, 1, 0, op);
    case 4: return send_body(2, 2, 0, op);
    case 8: return send_body(2, 3, 0, op);
    case 10: return send_body(2, 4, 0, op);
    case 20: return send_body(2, 5, 0, op);
    // Presets read their number from the strip's field, so without the window they give -1. They
    // ignore the start flag, having fixed operations.
    case 100: return P().wnd ? send_body(3, 0, preset_value(), kOpSet) : -1;
    case 200: return P().wnd ? send_body(3, 2, preset_value(), kOpStart) : -1;
    default: return 0;
  }
}

void ptzctrl_reset() {
  // Destroying first lets WM_DESTROY run against the old state; the assignment then restores mode
  // 0 and no focused item.
  if (P().wnd && IsWindow(P().wnd)) DestroyWindow(P().wnd);
  P() = Ptz{};
}

}  // namespace kiv::menu
