// MOTIONDCT: per channel and alarm kind (motion, video loss) the alarm
// record and the armed week of two ranges a day, for motion also the
// sensitivity; the channel's motion area, edited in REGIONSET. SAVE sends
// the record and the week to each chosen channel, then the shown channel's
// area last.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/recset/motion.h"
#include "menu/screens/recset/week.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/sched_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 34;
constexpr int kChannelList = 411, kKind = 413, kRegion = 415, kHold = 417, kRecFirst = 420, kOutFirst = 429;
constexpr int kDayList = 432, kSensitivity = 434, kCopyFirst = 446, kSave = 454, kExit = 455;
// An alarm record has the hold time in byte 1, the sensitivity in byte 3 and the recording and
// output masks at 4 and 8. The area is 16 rows of 4 bytes.
constexpr int kAlarmBytes = 12, kAreaBytes = 64;
// Records: the alarm record and the week of each kind, and the area.
constexpr int kMotionAlarm = 0, kMotionWeek = 1, kLossAlarm = 2, kLossWeek = 3, kArea = 4;

// These ids are repeated in kGrid, so the two tables have to be changed together.
constexpr week_range_ctl_t kRanges[2] = {{435, 437, {438, 439, 0}}, {440, 442, {443, 444, 0}}};

constexpr uint16_t kGrid[] = {411, kGridEnd, 413, 415, kGridEnd, 417, kGridEnd,
                              420, 421, 422, 423, 424, 425, 426, 427, kGridEnd, 429, 430, kGridEnd,
                              432, 434, kGridEnd, 435, 437, 438, 439, kGridEnd, 440, 442, 443, 444, kGridEnd,
                              446, 447, 448, 449, 450, 451, 452, 453, kGridEnd, 454, 455, kGridEnd};

// Both kinds' records are kept side by side, index 0 for motion and 1 for video loss, so record 2
// * kind is the shown alarm record and 2 * kind + 1 its week. The area exists twice: area_bytes as
// it travels on the link, and area as numbers, which REGIONSET edits in place.
struct MotionDct : week_window_t {
  int channel = 0, day = 0, kind = 0;
  uint8_t alarm[2][kAlarmBytes] = {}, week[2][kWeekBytes] = {};
  uint32_t area[16] = {};
  uint8_t area_bytes[kAreaBytes] = {};
  screen_record_t records[5];
};
// One static instance: the records and the region editor hold pointers into it.
MotionDct& M() {
  static MotionDct m;
  return m;
}

HWND item(int id) { return GetDlgItem(M().wnd, id); }
int sel(int id) { return int(SendMessage(item(id), CB_GETCURSEL, 0, 0)); }

// Row r is the little-endian word at byte 4 * r, so row 3 comes from bytes 12 to 15. Bit c of a
// row is column c.
void area_from_bytes() {
  MotionDct& p = M();
  for (int r = 0; r < 16; ++r) p.area[r] = proto::get_le32(p.area_bytes + 4 * r);
}
// The way back, needed before a save: edits go into area alone, and without this step the bytes
// received would be sent again.
void area_to_bytes() {
  MotionDct& p = M();
  for (int r = 0; r < 16; ++r) proto::put_le32(p.area_bytes + 4 * r, p.area[r]);
}

void on_loaded(screen_t*, int r) {
  MotionDct& p = M();
  // The area has no control in this window, so it is just unpacked for the editor.
  if (r == kArea) {
    area_from_bytes();
    return;
  }
  // A late reply of the other kind's records only fills its copy.
  if (r / 2 != p.kind) return;
  // Even records are alarm records, odd ones weeks: r = 3 is the week of kind 1.
  if (r % 2 == 0)
    motiondct_alarm_exchange(p.wnd, false);
  else
    motiondct_sched_exchange(p.wnd, false);
}

// The area is required for video loss as well, because save() sends it whichever kind is shown.
bool shown_loaded() {
  const MotionDct& p = M();
  const int need[] = {2 * p.kind, 2 * p.kind + 1, kArea};
  return week_records_loaded(&p.screen, need, 3, p.channel);
}

// Day 0 is entry 1 of the list, since entry 0 stands for all days. Setting the selection by
// message sends no change notice, so p.day is set here directly.
void back_to_monday() {
  MotionDct& p = M();
  if (p.day == 0) return;
  p.day = 0;
  SendMessage(item(kDayList), CB_SETCURSEL, 1, 0);
}

void save() {
  MotionDct& p = M();
  // Only with the shown channel's records of the shown kind and its area read whole.
  if (!shown_loaded()) return;
  // The week is checked before anything else is collected, so a refused range leaves the alarm
  // record as it was and sends nothing.
  if (!motiondct_sched_exchange(p.wnd, true)) {
    msgbox_message(p.wnd, kMsgIllegal);
    return;
  }
  motiondct_alarm_exchange(p.wnd, true);
  area_to_bytes();
  const uint8_t channels = screen_copy_channels(sel(kChannelList), p.channel, week_toggle_mask(p.wnd, kCopyFirst));
  // The record table supplies tag, buffer and size, so one loop serves both kinds. The kind that
  // is not shown is not sent.
  const screen_record_t& alarm = p.records[2 * p.kind];
  const screen_record_t& week = p.records[2 * p.kind + 1];
  std::vector<batch_cmd_t> cmds;
  // Channels go in rising order, record before week. A mask of 0x05 gives alarm 0, week 0, alarm
  // 2, week 2.
  for (uint16_t c = 0; c < 8; ++c) {
    if (!(channels & (1u << c))) continue;
    cmds.push_back({alarm.tag, c, alarm.buf, alarm.size});
    cmds.push_back({week.tag, c, week.buf, week.size});
  }
  // The area goes to the shown channel alone; copying to other channels does not include it.
  cmds.push_back({proto::ALARM_CMD_MOTION_AREA, uint16_t(p.channel), p.area_bytes, kAreaBytes});
  // Counts the saves for which the batch call gave a result above 0; motiondct_json reports the
  // number.
  if (screen_send_batch(&p.screen, cmds) > 0) ++p.saves;
}

// The replies this window takes: its records' and the other alarm and
// schedule kinds' (read away), so that the main window does not see them.
bool taken_tag(uint32_t tag) { return (tag >= 0x40007 && tag <= 0x4000a) || (tag >= 0x80001 && tag <= 0x80003); }

LRESULT motiondct_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  MotionDct& p = M();
  switch (msg) {
    case WM_CREATE:
      screen_attach(&p.screen, hwnd);
      return 0;
    case WM_DESTROY: {
      // The region editor was opened from this window and works on its area, so it is closed
      // first.
      if (HWND region = regionset_window()) DestroyWindow(region);
      week_window_gone(&p, hwnd);
      return 0;
    }
    // These messages end here and do not reach the dialog's default handling.
    case WM_SIZE:
    case 0x06:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case 0xA2:
    case 0xA4:
    case 0xA5:
    case WM_KEYUP:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: return 0;
    case WM_CMD_MSG: {
      // For a link message lp points to the head and wp to the reader of the body.
      const auto& head = *reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      const LRESULT r = screen_on_reply(&p.screen, head, *reinterpret_cast<LinkBody*>(wp));
      // A reply that screen_on_reply does not take gives -1. For the tags in taken_tag this is
      // turned into 0, meaning handled; other tags keep the -1.
      return r == -1 && taken_tag(head.cmdTag) ? 0 : r;
    }
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (code == CBN_SELCHANGE && id == kChannelList) {
        const int entry = sel(kChannelList);
        // Entry 0 and no selection name no single channel; choosing the shown channel again asks
        // for nothing.
        if (entry > 0 && entry - 1 != p.channel) {
          p.channel = entry - 1;
          // The channel and the day are set before the request, because the request reads
          // p.channel and the replies are shown for p.day.
          back_to_monday();
          motiondct_request(true);
        }
      } else if (code == CBN_SELCHANGE && id == kKind) {
        const int k = sel(kKind);
        if (k >= 0 && k <= 1 && k != p.kind) {
          p.kind = k;
          back_to_monday();
          // The motion area has no meaning for video loss, so its button works for kind 0 alone.
          EnableWindow(item(kRegion), p.kind == 0);
          // The area belongs to the channel and not to the kind, so changing the kind does not
          // fetch it again, and edits not yet saved stay.
          motiondct_request(false);
        }
      } else if (code == CBN_SELCHANGE && id == kDayList) {
        p.day = week_day_change(hwnd, kDayList, p.week[p.kind], p.day, kRanges, 2);
      } else if (code == BN_CLICKED && id == kRegion) {
        // Only over the shown channel's own area.
        const int need[] = {kArea};
        if (p.kind == 0 && week_records_loaded(&p.screen, need, 1, p.channel))
          regionset_create(hwnd, p.channel, p.area);
      } else if (code == BN_CLICKED && id == kSave) {
        save();
      } else if (code == BN_CLICKED && id == kExit) {
        DestroyWindow(hwnd);
      } else if (code != 1) {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &p.grid, nullptr);
  }
}

}  // namespace

// Asks for the two records of the shown kind, numbers 2 and 3 for video loss, so channel and kind
// must already be set by the caller.
void motiondct_request(bool with_area) {
  MotionDct& p = M();
  const uint16_t ch = uint16_t(p.channel);
  screen_get(&p.screen, 2 * p.kind, ch);
  screen_get(&p.screen, 2 * p.kind + 1, ch);
  if (with_area) screen_get(&p.screen, kArea, ch);
}

// Moves the shown kind's alarm record into the controls, or back when collect is true. Byte 0 is
// not touched on the way back, so it is saved as it was received.
void motiondct_alarm_exchange(HWND w, bool collect) {
  MotionDct& p = M();
  uint8_t* b = p.alarm[p.kind];
  HWND hold = GetDlgItem(w, kHold), sens = GetDlgItem(w, kSensitivity);
  if (!collect) {
    SendMessage(hold, EM_SETVALUE, 0, LPARAM(b[1]));
    // The list has entries 0 to 4. A larger value selects nothing, so the window shows no false
    // setting.
    SendMessage(sens, CB_SETCURSEL, WPARAM(b[3] <= 4 ? int(b[3]) : -1), 0);
    week_set_toggles(w, kRecFirst, 8, proto::get_le32(b + 4));
    week_set_toggles(w, kOutFirst, 2, proto::get_le32(b + 8));
    return;
  }
  // Keeps the hold time between 5 and 255, which also fits its byte: 2 is saved as 5.
  b[1] = uint8_t(std::clamp(int(SendMessage(hold, EM_GETVALUE, 0, 0)), 5, 255));
  // Written as 0 on every collect, whatever was received.
  b[2] = 0;
  const int s = int(SendMessage(sens, CB_GETCURSEL, 0, 0));
  // With no selection the index is -1 and the byte stays, so a value the list could not show is
  // sent back unchanged.
  if (s >= 0) b[3] = uint8_t(s);
  proto::put_le32(b + 4, week_toggles_into(w, kRecFirst, 8, proto::get_le32(b + 4)));
  proto::put_le32(b + 8, week_toggles_into(w, kOutFirst, 2, proto::get_le32(b + 8)));
}

// Works on the shown kind's week. Filling cannot fail and returns true; collecting passes on
// whether the ranges were accepted.
bool motiondct_sched_exchange(HWND w, bool collect) {
  MotionDct& p = M();
  if (!collect) {
    week_fill(w, p.week[p.kind], p.day, kRanges, 2);
    return true;
  }
  // Entry 0 of the day list stands for all days, so the ranges are then collected for the whole
  // week and not for p.day alone.
  const bool all = SendMessage(GetDlgItem(w, kDayList), CB_GETCURSEL, 0, 0) == 0;
  return week_collect(w, p.week[p.kind], p.day, kRanges, 2, all);
}

// Registers the region editor's class as well, since this window opens it.
int motiondct_register() {
  screen_register_class("MOTIONDCT", motiondct_proc, 4);
  regionset_register();
  return 1;
}

HWND motiondct_create(HWND opener) {
  MotionDct& p = M();
  if (p.wnd) return p.wnd;
  // The state outlives the window. Channel, day and kind start at 0 and the buffers at zero, so
  // nothing of the last visit is shown or saved.
  p.channel = p.day = p.kind = 0;
  std::memset(p.alarm, 0, sizeof p.alarm);
  std::memset(p.week, 0, sizeof p.week);
  std::memset(p.area, 0, sizeof p.area);
  std::memset(p.area_bytes, 0, sizeof p.area_bytes);
  // The positions must keep to alarm, week, alarm, week, area: on_loaded and shown_loaded work out
  // kind and record from the index.
  p.records[kMotionAlarm] = {proto::ALARM_CMD_MOTION_SET, kAlarmBytes, true, p.alarm[0]};
  p.records[kMotionWeek] = {proto::SCHED_CMD_MOTION, kWeekBytes, true, p.week[0]};
  p.records[kLossAlarm] = {proto::ALARM_CMD_VIDEOLOSS_SET, kAlarmBytes, true, p.alarm[1]};
  p.records[kLossWeek] = {proto::SCHED_CMD_VIDEOLOSS, kWeekBytes, true, p.week[1]};
  p.records[kArea] = {proto::ALARM_CMD_MOTION_AREA, kAreaBytes, true, p.area_bytes};
  HWND w = week_open(&p, opener, "MOTIONDCT", kWindowId, p.records, 5, on_loaded);
  if (!w) return nullptr;
  // Channel and kind were set to 0 above, so this asks for the motion records and the area of the
  // first channel.
  motiondct_request(true);
  week_add(w, "STATIC", 410, SS_TEXT, message_text(43));
  week_fill_channel_list(week_add(w, "COMBOBOX", kChannelList, CBS_NOTIFY | WS_VSCROLL), 44);
  week_add(w, "STATIC", 412, SS_TEXT);
  // The kind list's rectangle is 60 high whatever the table says.
  const RECT kr = control_place(kKind);
  HWND kinds = CreateWindowEx(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE | CBS_NOTIFY, kr.left, kr.top,
                              kr.right - kr.left, 60, w, kKind, nullptr, nullptr);
  // This list is made without week_add, so the menu font is given to it here.
  if (kinds && menu_font) SetWindowFont(kinds, menu_font, FALSE);
  SendMessage(kinds, CB_ADDSTRING, 0, LPARAM(message_text(279)));
  SendMessage(kinds, CB_ADDSTRING, 0, LPARAM(message_text(280)));
  // The first entry matches p.kind = 0. The selection is set by message, so no change notice
  // follows and nothing is requested twice.
  SendMessage(kinds, CB_SETCURSEL, 0, 0);
  week_add(w, "STATIC", 414, SS_TEXT);
  week_add(w, "BUTTON", kRegion, WS_BORDER | BS_TEXTCENTER, message_text(4));
  week_add(w, "STATIC", 416, SS_TEXT);
  // The same limits as the clamp in motiondct_alarm_exchange.
  SendMessage(week_add(w, "EDIT", kHold, WS_BORDER | ES_NUMBER), EM_SETRANGE, 5, 255);
  week_add(w, "STATIC", 418, SS_TEXT, message_text(12));
  week_add(w, "STATIC", 419, SS_TEXT);
  week_add_toggles(w, kRecFirst, 8);
  week_add(w, "STATIC", 428, SS_TEXT);
  week_add_toggles(w, kOutFirst, 2);
  week_add(w, "STATIC", 431, SS_TEXT);
  week_fill_day_list(week_add(w, "COMBOBOX", kDayList, CBS_NOTIFY | WS_VSCROLL));
  week_add(w, "STATIC", 433, SS_TEXT);
  HWND sens = week_add(w, "COMBOBOX", kSensitivity, 0);
  // Five texts, 148 to 152, become entries 0 to 4, the values byte 3 may take. A longer list also
  // needs the limit of 4 in motiondct_alarm_exchange raised.
  for (int m = 148; m <= 152; ++m) SendMessage(sens, CB_ADDSTRING, 0, LPARAM(message_text(m)));
  for (const week_range_ctl_t& r : kRanges) week_add_range(w, r);
  week_add(w, "STATIC", 445, SS_TEXT, message_text(100));
  week_add_toggles(w, kCopyFirst, 8);
  week_add_save_exit(w, kSave, kExit);
  // Set after the controls exist, because item(kSave) has to find the SAVE button.
  screen_set_grid(w, &p.grid, item(kSave), 10, kGrid);
  return w;
}

HWND motiondct_window() { return M().wnd; }

std::string motiondct_json() {
  MotionDct& p = M();
  char b[200];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"channel\":%d,\"kind\":%d,\"day\":%d,\"loaded\":%d,\"saves\":%d,",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.wnd)), p.channel, p.kind, p.day,
                p.wnd && shown_loaded() ? 1 : 0, p.saves);
  std::string out = b;
  // Reports the record and week buffers of the shown kind. They hold what was last received or
  // collected, so an edit still in the controls may not appear.
  out += "\"alarm\":\"" + common_hex(p.alarm[p.kind], kAlarmBytes) + "\",\"week\":\"" +
         common_hex(p.week[p.kind], kWeekBytes) + "\",\"area\":[";
  for (int r = 0; r < 16; ++r) {
    if (r) out += ',';
    // The rows come from the working copy, so changes made in the region editor appear before they
    // are saved.
    out += std::to_string(p.area[r]);
  }
  return out + "],\"region\":" + regionset_json() + "}";
}

}  // namespace kiv::menu
