// OUTPUTWND: the VGA picture (brightness, contrast, saturation applied at
// once), the VGA resolution and the display device (applied by a restart
// of the menu program and confirmed against a countdown afterwards), and
// the output volume. The record is saved when the window closes.
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/lang_desc.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/maint/maint.h"
#include "menu/screens/maint/maint_internal.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/playback_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 48;
constexpr int kBright = 655, kContrast = 658, kSaturation = 661, kResolution = 664, kResName = 665;
constexpr int kVolume = 667, kDevice = 677, kConfirm = 669;
constexpr size_t kRecSize = 20;
constexpr int kCountdown = 10;
constexpr int kQuestionTag = 300;
constexpr int kItemContrast = 0, kItemBright = 1, kItemSaturation = 2, kItemResolution = 7, kItemDevice = 9;
const char* const kResNames[3] = {"800*600", "1024*768", "1280*1024"};

struct OutputWnd {
  HWND wnd = nullptr, opener = nullptr, box = nullptr;
  focus_grid_t grid;
  uint16_t grid_ids[9] = {};
  uint8_t rec[kRecSize] = {};
  bool loaded = false;
  bool devices = false;  // the device list was made
  bool switching = false;  // a change went out and the restart is awaited
  int countdown = 0;
  // What went out, for the dump.
  int adjusts = 0, volumes = 0, saves = 0, reverts = 0, confirmed = 0, expired = 0;
  int last_item = -1, last_value = 0;
  std::string question;
  std::string asked;  // the numbers the question showed, in order ("10,9,...")
};
OutputWnd& O() {
  static OutputWnd o;
  return o;
}

HWND item(int id) { return GetDlgItem(O().wnd, id); }
bool tv_output() { return scr_rect.right - scr_rect.left == 720; }
int pos(int id) { return int(SendMessage(item(id), SLM_GETPOS, 0, 0)); }

void set_slider(int id, int value) {
  SendMessage(item(id), SLM_SETPOS, 0, LPARAM(value));
  if (id != kResolution) SetWindowText(item(id + 1), std::to_string(pos(id)).c_str());
}

void show_res_name(int index) {
  if (index >= 0 && index < 3) SetWindowText(item(kResName), kResNames[index]);
}

void adjust(int it, int value) {
  OutputWnd& o = O();
  uint8_t b[4] = {uint8_t(it), 0, 0, 0};
  proto::put_le16(b + 2, uint16_t(int16_t(value)));
  req_send(proto::MAIN_CMD_OUTPUT_ADJUST, 4, 0, b, sizeof b);
  ++o.adjusts;
  o.last_item = it, o.last_value = value;
}

void save_record() {
  OutputWnd& o = O();
  if (req_send(proto::MAIN_CMD_OUTPUT, 2, 0, o.rec, sizeof o.rec, 1) == 0) ++o.saves;
}

// Stores the pending change for the restarted menu program; kind 0 none.
// `old` is what the change is reverted to: the device before a device
// change, the resolution shown before a resolution change (the restarted
// program may have to revert before its get of the record has answered).
void store_pending(int kind, int new_res, int old, int save_kind) {
  switch_info.pending = uint8_t(kind);
  switch_info.new_res = uint8_t(new_res);
  switch_info.old_dev = uint8_t(old);
  save_switch_info(save_kind);
}

// The resolution the monitor shows now: the record's, or before the record
// came the screen's own (0 800 x 600, 1 1024 x 768).
int shown_resolution() {
  const OutputWnd& o = O();
  if (o.loaded) return o.rec[12];
  return scr_rect.right - scr_rect.left >= 1024 ? 1 : 0;
}

void stop_listening() {
  OutputWnd& o = O();
  if (get_tick_listener() == o.wnd) clear_tick_listener(0);
}

// Back to the resolution or the device shown before the change.
void revert(int kind, int old) {
  OutputWnd& o = O();
  ++o.reverts;
  if (kind == 2) {
    adjust(kItemResolution, old);
    set_slider(kResolution, old);
    show_res_name(old);
  } else if (kind == 1) {
    adjust(kItemDevice, old);
    if (o.devices) SendMessage(item(kDevice), CB_SETCURSEL, WPARAM(old), 0);
  }
}

// The change is dropped: the countdown ran out, NO, or the box closed.
void drop_change() {
  OutputWnd& o = O();
  stop_listening();
  const int kind = switch_info.pending, old = switch_info.old_dev;
  store_pending(0, 0, 0, 2);
  revert(kind, old);
  o.countdown = 0;
}

void question(int value) {
  OutputWnd& o = O();
  char text[kMsgboxTextBytes] = {};
  if (switch_info.pending == 2) {
    if (lang_message_number(cur_lang_desc, 300, value, text, sizeof text) < 0) text[0] = 0;
    o.question = text;
  } else {
    o.question = maint_fill_number(lang_extra(LANG_EXTRA_OUTPUT_DEVICE_QUESTION), value);
  }
  maint_note_number(o.asked, value, 100);
  if (!o.box)
    o.box = msgbox_create(o.wnd, kQuestionTag, o.question.c_str(), nullptr, 16);
  else
    SendMessage(o.box, WM_MSGBOX_SETTEXT, 0, LPARAM(o.question.c_str()));
}

void close_box() {
  OutputWnd& o = O();
  if (o.box && IsWindow(o.box)) DestroyWindow(o.box);
  o.box = nullptr;
}

void tick() {
  OutputWnd& o = O();
  if (!o.box) return;
  if (o.countdown != 0) {
    --o.countdown;
    question(o.countdown);
    return;
  }
  stop_listening();
  close_box();
  drop_change();
}

void answer(int button) {
  OutputWnd& o = O();
  o.box = nullptr;  // the box is gone once it answered
  if (switch_info.pending == 0) return;
  if (button != IDYES) {
    drop_change();
    return;
  }
  stop_listening();
  const int kind = switch_info.pending;
  const int new_dev = o.devices ? int(SendMessage(item(kDevice), CB_GETCURSEL, 0, 0)) : o.rec[6];
  store_pending(0, 0, 0, 0);
  ++o.confirmed;
  if (kind == 2) {
    o.rec[12] = uint8_t(pos(kResolution));
    if (o.loaded) save_record();
  } else if (kind == 1 && new_dev >= 0) {
    // The record keeps the device confirmed, so that saving it on closing
    // does not put the old one back.
    o.rec[6] = uint8_t(new_dev);
  }
}

void confirm(HWND hwnd) {
  OutputWnd& o = O();
  const int dev = o.devices ? int(SendMessage(item(kDevice), CB_GETCURSEL, 0, 0)) : -1;
  if (o.devices && dev >= 0 && dev != o.rec[6]) {
    // The change is stored before it is asked for: the menu program may be
    // restarted as soon as the adjustment arrives.
    store_pending(1, 0, o.rec[6], 2);
    adjust(kItemDevice, dev);
  } else {
    const int res = pos(kResolution);
    if (res == o.rec[12]) {
      DestroyWindow(hwnd);
      return;
    }
    store_pending(2, res, shown_resolution(), 2);
    adjust(kItemResolution, res);
  }
  o.switching = true;
  dlg_mark_busy(hwnd);
  dlg_block(hwnd);
}

// The restart never came: the change is given up and the window usable again.
void give_up(HWND hwnd) {
  OutputWnd& o = O();
  if (!o.switching) return;
  o.switching = false;
  ++o.expired;
  store_pending(0, 0, 0, 2);
  switch_watch_stop();
  dlg_clear_busy(hwnd);
  dlg_unblock(hwnd);
  msgbox_message(hwnd, kMsgSaveFailure);
}

void on_slider(HWND slider) {
  OutputWnd& o = O();
  const int id = GetDlgCtrlID(slider);
  const int v = int(SendMessage(slider, SLM_GETPOS, 0, 0));
  switch (id) {
    case kBright:
      proto::put_le16(o.rec + 2, uint16_t(int16_t(v)));
      adjust(kItemBright, v);
      break;
    case kContrast:
      o.rec[1] = uint8_t(v);
      adjust(kItemContrast, v);
      break;
    case kSaturation:
      proto::put_le16(o.rec + 4, uint16_t(int16_t(v)));
      adjust(kItemSaturation, v);
      break;
    case kResolution: show_res_name(v); break;
    case kVolume: {
      o.rec[0] = uint8_t(v);
      uint8_t b[4];
      proto::put_le32(b, uint32_t(v));
      req_send(proto::DEC_PLAYBACK_VOLUME, 2, 0, b, sizeof b);
      ++o.volumes;
      break;
    }
    default: break;
  }
}

void on_record(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  OutputWnd& o = O();
  uint8_t b[kRecSize];
  if (head.cmdReturnCode != 0 || head.cbSize != kRecSize || body.read(b, kRecSize) != kRecSize) {
    msgbox_message(hwnd, kMsgGainFailure);
    return;
  }
  std::memcpy(o.rec, b, kRecSize);
  o.loaded = true;
  set_slider(kBright, int16_t(proto::get_le16(b + 2)));
  set_slider(kContrast, b[1]);
  set_slider(kSaturation, int16_t(proto::get_le16(b + 4)));
  set_slider(kVolume, b[0]);
  if (o.devices) SendMessage(item(kDevice), CB_SETCURSEL, WPARAM(b[6]), 0);
  const int res = switch_info.pending == 2 ? switch_info.new_res : b[12];
  set_slider(kResolution, res);
  show_res_name(res);
}

LRESULT outputwnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  OutputWnd& o = O();
  if (maint_ignored(msg)) return 0;
  switch (msg) {
    case WM_CHAR: return 0;
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY:
      if (get_cur_dialog() == hwnd) clear_cur_dialog(0);
      stop_listening();
      close_box();
      dlg_close_popups(hwnd, 0);
      dlg_clear_busy(hwnd);
      kit_untrack_dialog(hwnd);
      // The picture and volume changes stay: the record is saved (not
      // before it was read, or it would overwrite the recorder's).
      if (o.wnd == hwnd && o.loaded) save_record();
      common_screen_forget(hwnd, &o.wnd, &o.opener);
      return 0;
    case WM_CMD_MSG: {
      const auto& head = *reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      LinkBody& body = *reinterpret_cast<LinkBody*>(wp);
      if (head.cmdTag == proto::MAIN_CMD_OUTPUT) {
        if (head.param == 0) on_record(hwnd, head, body);
        return 0;
      }
      if (head.cmdTag == proto::MAIN_CMD_OUTPUT_ADJUST || head.cmdTag == proto::DEC_PLAYBACK_VOLUME) return 0;
      return -1;
    }
    case WM_HSCROLL: on_slider(reinterpret_cast<HWND>(lp)); return 0;
    case WM_TIMER: tick(); return 0;
    case WM_MSGBOX_RESULT:
      if (lp == kQuestionTag) answer(int(wp));
      return 0;
    case WM_SWITCH_EXPIRED:
      if (wp == 2) give_up(hwnd);
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP: {
      if (wp == 37 || wp == 39) {
        HWND f = GetFocus();
        if (f && f != hwnd && f != GetDesktopWindow()) SendMessage(f, msg, wp, lp);
        return 0;
      }
      if (msg == WM_KEYDOWN) dlg_on_key(hwnd, int(wp), lp, &o.grid, nullptr);
      return 0;
    }
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      if (id == kConfirm && HIWORD(wp) == BN_CLICKED)
        confirm(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &o.grid, nullptr);
  }
}

HWND slider(HWND w, int id, int lo, int hi, bool disabled, bool buddy) {
  maint_child(w, "STATIC", id - 1, SS_TEXT);
  HWND value = maint_child(w, "STATIC", id + 1, SS_TEXT);
  HWND s = maint_child(w, "SLIDER", id, disabled ? WS_DISABLED : 0, "");
  SendMessage(s, SLM_SETRANGE, WPARAM(lo), LPARAM(hi));
  if (buddy) SendMessage(s, SLM_SETBUDDY, 0, LPARAM(value));
  return s;
}

}  // namespace

void outputwnd_register_class() { maint_register_class("OUTPUTWND", outputwnd_proc); }

HWND outputwnd_create(HWND opener) {
  OutputWnd& o = O();
  if (o.wnd) return o.wnd;
  o = OutputWnd{};
  HWND w = common_screen_open(opener, "OUTPUTWND", kWindowId, &o.wnd, &o.opener);
  if (!w) return nullptr;
  const bool tv = tv_output();
  slider(w, kBright, -128, 127, tv, true);
  slider(w, kContrast, 0, 255, tv, true);
  slider(w, kSaturation, -128, 127, tv, true);
  slider(w, kResolution, 0, 1, tv, false);
  slider(w, kVolume, 0, 15, false, true);
  o.devices = sysinfo[29] != 0;
  if (o.devices) {
    const RECT r = control_place(kVolume);
    HWND list = CreateWindowEx(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE | CBS_NOTIFY, r.left, r.top + 30,
                               r.right - r.left, 60, w, kDevice, nullptr, nullptr);
    if (list && menu_font) SetWindowFont(list, menu_font, FALSE);
    SendMessage(list, CB_ADDSTRING, 0, LPARAM(lang_extra(LANG_EXTRA_OUTPUT_TV)));
    SendMessage(list, CB_ADDSTRING, 0, LPARAM(lang_extra(LANG_EXTRA_OUTPUT_VGA)));
  }
  maint_button(w, kConfirm, 0);
  int n = 0;
  if (!tv)
    for (uint16_t id : {kBright, kContrast, kSaturation, kResolution}) o.grid_ids[n++] = id;
  o.grid_ids[n++] = kVolume;
  if (o.devices) o.grid_ids[n++] = kDevice;
  o.grid_ids[n++] = kConfirm;
  o.grid_ids[n] = kGridEnd;
  screen_set_grid(w, &o.grid, item(kConfirm), 1, o.grid_ids);
  req_send(proto::MAIN_CMD_OUTPUT, 1, 0);
  return w;
}

void outputwnd_confirm_resolution(HWND window) {
  OutputWnd& o = O();
  if (!window || window != o.wnd || switch_info.pending == 0) return;
  o.countdown = kCountdown;
  o.asked.clear();
  set_tick_listener(window);
  question(kCountdown);
}

HWND outputwnd_window() { return O().wnd; }

std::string outputwnd_json() {
  const OutputWnd& o = O();
  const std::string rec = common_hex(o.rec, kRecSize);
  char b[800];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"loaded\":%d,\"devices\":%d,\"switching\":%d,\"countdown\":%d,\"box\":%lu,"
                "\"adjusts\":%d,\"volumes\":%d,\"saves\":%d,\"reverts\":%d,\"confirmed\":%d,\"expired\":%d,"
                "\"last_item\":%d,\"last_value\":%d,\"record\":\"%s\",\"pending\":[%d,%d,%d],\"asked\":[%s]}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(o.wnd)), o.loaded ? 1 : 0, o.devices ? 1 : 0,
                o.switching ? 1 : 0, o.countdown, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(o.box)),
                o.adjusts, o.volumes, o.saves, o.reverts, o.confirmed, o.expired, o.last_item, o.last_value,
                rec.c_str(), switch_info.pending, switch_info.new_res, switch_info.old_dev, o.asked.c_str());
  return b;
}

}  // namespace kiv::menu
