// ALARMSET: the shown input's alarm record (contact, hold time, sequence
// display, recording channels, outputs) and its armed week of two ranges a
// day; SAVE sends both to the chosen other inputs first and to the shown
// input last.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/recset/recset.h"
#include "menu/screens/recset/week.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/sched_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 33;
constexpr int kInputList = 368, kContact = 370, kHold = 372, kSeq = 374, kRecFirst = 376, kOutFirst = 385;
constexpr int kDayList = 388, kCopyFirst = 400, kSave = 408, kExit = 409;
// The record's bytes: 0 contact, 1 hold time, 2 sequence display, 3 kept as received, 4 to 7 the
// recording channel mask, 8 to 11 the output mask, both little-endian.
constexpr int kAlarmBytes = 12;
// Positions in records; on_loaded gets the same number to tell which record has arrived.
constexpr int kAlarm = 0, kSched = 1;

// The ids of the two ranges' controls. They stand in kGrid too, so a changed id has to be changed
// in both.
constexpr week_range_ctl_t kRanges[2] = {{389, 391, {392, 393, 0}}, {394, 396, {397, 398, 0}}};

// The rows of controls, each closed by kGridEnd. Label ids such as 367 and 369 are left out.
constexpr uint16_t kGrid[] = {368, kGridEnd, 370, kGridEnd, 372, 374, kGridEnd,
                              376, 377, 378, 379, 380, 381, 382, 383, kGridEnd, 385, 386, kGridEnd,
                              388, kGridEnd, 389, 391, 392, 393, kGridEnd, 394, 396, 397, 398, kGridEnd,
                              400, 401, 402, 403, 404, 405, 406, 407, kGridEnd, 408, 409, kGridEnd};

// The window's whole state. Replies are read into alarm and week, the controls are filled from
// them, and SAVE collects the controls back into the same bytes before sending them. The records
// point into this object, which is why it is one static instance.
struct AlarmSet : week_window_t {
  int input = 0, day = 0;
  uint8_t alarm[kAlarmBytes] = {}, week[kWeekBytes] = {};
  screen_record_t records[2];
};
AlarmSet& A() {
  static AlarmSet a;
  return a;
}

HWND item(int id) { return GetDlgItem(A().wnd, id); }
int sel(int id) { return int(SendMessage(item(id), CB_GETCURSEL, 0, 0)); }

// The record into the controls (fill) or back (collect): only the bits the
// toggles cover change in the two masks, byte 3 goes back as received.
void record_exchange(bool collect) {
  AlarmSet& p = A();
  uint8_t* b = p.alarm;
  if (!collect) {
    SendMessage(item(kContact), CB_SETCURSEL, WPARAM(b[0]), 0);
    SendMessage(item(kHold), EM_SETVALUE, 0, LPARAM(b[1]));
    SendMessage(item(kSeq), BM_SETCHECK, b[2] ? 1 : 0, 0);
    week_set_toggles(p.wnd, kRecFirst, 8, proto::get_le32(b + 4));
    week_set_toggles(p.wnd, kOutFirst, 2, proto::get_le32(b + 8));
    return;
  }
  const int contact = sel(kContact);
  // With no entry selected the index is -1, and the byte keeps its received value.
  if (contact >= 0) b[0] = uint8_t(contact);
  // The clamp keeps the value in one byte and in the field's range: 3 goes back as 5, 300 as 255.
  b[1] = uint8_t(std::clamp(int(SendMessage(item(kHold), EM_GETVALUE, 0, 0)), 5, 255));
  b[2] = SendMessage(item(kSeq), BM_GETCHECK, 0, 0) == 1 ? 1 : 0;
  proto::put_le32(b + 4, week_toggles_into(p.wnd, kRecFirst, 8, proto::get_le32(b + 4)));
  proto::put_le32(b + 8, week_toggles_into(p.wnd, kOutFirst, 2, proto::get_le32(b + 8)));
}

// The two records arrive separately, so each fills just its own controls.
void on_loaded(screen_t*, int r) {
  AlarmSet& p = A();
  if (r == kAlarm)
    record_exchange(false);
  else
    week_fill(p.wnd, p.week, p.day, kRanges, 2);
}

void change_input() {
  AlarmSet& p = A();
  const int entry = sel(kInputList);
  // Entry 0 and no selection (-1) name no single input and change nothing; entry 3 is input 2.
  if (entry <= 0 || entry - 1 == p.input) return;
  p.input = entry - 1;
  // The day goes back to the first one before the new week is asked for, because on_loaded fills
  // the range controls for p.day. Day 0 is entry 1 of the list, as entry 0 means all days.
  if (p.day != 0) {
    p.day = 0;
    SendMessage(item(kDayList), CB_SETCURSEL, 1, 0);
  }
  screen_get_all(&p.screen, uint16_t(p.input));
}

void save() {
  AlarmSet& p = A();
  // Until both records of this input are read, the buffers may hold zeros or another input's
  // settings, and saving would write those.
  if (!week_all_loaded(&p.screen, p.input)) return;
  // The week is collected first: a range that is refused ends the save before the alarm record is
  // touched or anything is sent.
  if (!week_collect(p.wnd, p.week, p.day, kRanges, 2, sel(kDayList) == 0)) {
    msgbox_message(p.wnd, kMsgIllegal);
    return;
  }
  record_exchange(true);
  // Bit n of the mask stands for input n.
  const uint8_t inputs = screen_copy_channels(sel(kInputList), p.input, week_toggle_mask(p.wnd, kCopyFirst));
  std::vector<batch_cmd_t> cmds;
  const auto both = [&](uint16_t n) {
    cmds.push_back({proto::ALARM_CMD_ALARMIN_SET, n, p.alarm, kAlarmBytes});
    cmds.push_back({proto::SCHED_CMD_ALARMIN, n, p.week, kWeekBytes});
  };
  // The shown input is skipped here because it is sent after the loop, whether or not its bit is
  // set. With input 0 shown and input 2 chosen, the order is alarm 2, week 2, alarm 0, week 0.
  for (uint16_t n = 0; n < 8; ++n)
    if ((inputs & (1u << n)) && n != p.input) both(n);
  both(uint16_t(p.input));
  if (screen_send_batch(&p.screen, cmds) > 0) ++p.saves;
}

// Returns false for what it does not handle.
bool command(HWND hwnd, int id, unsigned code) {
  AlarmSet& p = A();
  if (id == kInputList && code == CBN_SELCHANGE)
    change_input();
  else if (id == kDayList && code == CBN_SELCHANGE)
    p.day = week_day_change(hwnd, kDayList, p.week, p.day, kRanges, 2);
  else if (id == kSave && code == BN_CLICKED)
    save();
  else
    return false;
  return true;
}

LRESULT alarmset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return week_window_proc(&A(), hwnd, msg, wp, lp, command, kExit);
}

}  // namespace

void alarmset_register() { screen_register_class("ALARMSET", alarmset_proc, 4); }

HWND alarmset_create(HWND hub) {
  AlarmSet& p = A();
  // There is one window at a time; a second call gets the one already open.
  if (p.wnd) return p.wnd;
  // The state outlives the window, so the values of the last visit are cleared before it opens
  // again.
  p.input = p.day = 0;
  std::memset(p.alarm, 0, sizeof p.alarm);
  std::memset(p.week, 0, sizeof p.week);
  p.records[kAlarm] = {proto::ALARM_CMD_ALARMIN_SET, kAlarmBytes, true, p.alarm};
  p.records[kSched] = {proto::SCHED_CMD_ALARMIN, kWeekBytes, true, p.week};
  HWND w = week_open(&p, hub, "ALARMSET", kWindowId, p.records, 2, on_loaded);
  if (!w) return nullptr;
  week_add(w, "STATIC", 367, SS_TEXT);
  week_fill_channel_list(week_add(w, "COMBOBOX", kInputList, CBS_NOTIFY | WS_VSCROLL), 130);
  week_add(w, "STATIC", 369, SS_TEXT);
  HWND contact = week_add(w, "COMBOBOX", kContact, 0);
  SendMessage(contact, CB_ADDSTRING, 0, LPARAM(message_text(146)));
  SendMessage(contact, CB_ADDSTRING, 0, LPARAM(message_text(147)));
  week_add(w, "STATIC", 371, SS_TEXT);
  // The same limits as the clamp in record_exchange; change both together.
  SendMessage(week_add(w, "EDIT", kHold, WS_BORDER | ES_NUMBER), EM_SETRANGE, 5, 255);
  week_add(w, "STATIC", 373, SS_TEXT, message_text(12));
  week_add(w, "BUTTON", kSeq, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  week_add(w, "STATIC", 375, SS_TEXT);
  week_add_toggles(w, kRecFirst, 8);
  week_add(w, "STATIC", 384, SS_TEXT);
  week_add_toggles(w, kOutFirst, 2);
  week_add(w, "STATIC", 387, SS_TEXT);
  week_fill_day_list(week_add(w, "COMBOBOX", kDayList, CBS_NOTIFY | WS_VSCROLL));
  for (const week_range_ctl_t& r : kRanges) week_add_range(w, r);
  week_add(w, "STATIC", 399, SS_TEXT, message_text(100));
  week_add_toggles(w, kCopyFirst, 8);
  week_add_save_exit(w, kSave, kExit);
  screen_set_grid(w, &p.grid, item(kSave), 10, kGrid);
  // The gets for input 0 go out last, when the controls that on_loaded fills have been made.
  screen_get_all(&p.screen, 0);
  return w;
}

HWND alarmset_window() { return A().wnd; }

std::string alarmset_json() {
  AlarmSet& p = A();
  char b[160];
  // Without a window the loaded state is given as 0 and is not looked up.
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"input\":%d,\"day\":%d,\"loaded\":%d,\"saves\":%d,",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.wnd)), p.input, p.day,
                p.wnd && week_all_loaded(&p.screen, p.input) ? 1 : 0, p.saves);
  return b + ("\"alarm\":\"" + common_hex(p.alarm, kAlarmBytes) + "\",\"week\":\"" + common_hex(p.week, kWeekBytes) +
              "\"}");
}

}  // namespace kiv::menu
