// RECORDSET: the recorder-wide recording record (disk-full policy, file
// duration), the shown channel's pre-recording switch and its week of four
// ranges a day; SAVE sends the switch and the week to each chosen channel
// in turn, then the recorder-wide record last.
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

// Moves records between the recorder's byte layout and the window's controls, through one static
// state that every function here reaches by R(). Opening the window or choosing another channel
// requests records into the state's buffers, and on_loaded shows each one as it arrives. Saving
// goes the other way: controls are read back into the same buffers, which are then queued as one
// batch of commands. The shown day's ranges are edited in the controls, so they have to be
// collected into the week before it is sent.
constexpr int kWindowId = 28;
constexpr int kPolicy = 234, kDuration = 236, kChannelList = 239, kDayList = 241, kPreRecord = 242;
constexpr int kCopyFirst = 268, kSave = 276, kExit = 277;
// Indexes into records, and the values on_loaded receives, so the assignments in recordset_create
// must keep this order.
constexpr int kGlobal = 0, kChn = 1, kSched = 2;

constexpr week_range_ctl_t kRanges[4] = {{243, 245, {246, 247, 248}},
                                         {249, 251, {252, 253, 254}},
                                         {255, 257, {258, 259, 260}},
                                         {261, 263, {264, 265, 266}}};

// The literals repeat the ids above and in kRanges, with 268 to 275 the eight toggles from
// kCopyFirst; an id changed there must change here too.
constexpr uint16_t kGrid[] = {234, kGridEnd, 236, kGridEnd, 239, kGridEnd, 241, 242, kGridEnd,
                              243, 245, 246, 247, 248, kGridEnd, 249, 251, 252, 253, 254, kGridEnd,
                              255, 257, 258, 259, 260, kGridEnd, 261, 263, 264, 265, 266, kGridEnd,
                              268, 269, 270, 271, 272, 273, 274, 275, kGridEnd, 276, 277, kGridEnd};

// channel and day count from 0, but both lists have an entry ahead of them, so list entry 3 is
// channel 2. The byte arrays stay in the recorder's little-endian form.
struct RecordSet : week_window_t {
  int channel = 0, day = 0;
  uint8_t global[4] = {}, chn[4] = {}, week[kWeekBytes] = {};
  screen_record_t records[3];
};
RecordSet& R() {
  static RecordSet r;
  return r;
}

HWND item(int id) { return GetDlgItem(R().wnd, id); }
int sel(int id) { return int(SendMessage(item(id), CB_GETCURSEL, 0, 0)); }

// Global bytes 01 00 1E 00 select policy item 1 and show a duration of 30.
void on_loaded(screen_t*, int r) {
  RecordSet& p = R();
  if (r == kGlobal) {
    SendMessage(item(kPolicy), CB_SETCURSEL, WPARAM(proto::get_le16(p.global)), 0);
    SendMessage(item(kDuration), EM_SETVALUE, 0, LPARAM(proto::get_le16(p.global + 2)));
  } else if (r == kChn) {
    SendMessage(item(kPreRecord), BM_SETCHECK, proto::get_le32(p.chn) ? 1 : 0, 0);
  } else if (r == kSched) {
    week_fill(p.wnd, p.week, p.day, kRanges, 4);
  }
}

void change_channel() {
  RecordSet& p = R();
  const int entry = sel(kChannelList);
  // No selection (-1) and the entry ahead of the channels (0) leave the shown channel as it is;
  // save still reads that entry.
  if (entry <= 0 || entry - 1 == p.channel) return;
  p.channel = entry - 1;
  // The day goes back to 0 before the requests, because on_loaded fills the ranges for p.day.
  if (p.day != 0) {
    p.day = 0;
    SendMessage(item(kDayList), CB_SETCURSEL, 1, 0);
  }
  // The global record is not requested again, as it does not depend on the channel.
  screen_get(&p.screen, kChn, uint16_t(p.channel));
  screen_get(&p.screen, kSched, uint16_t(p.channel));
}

void save() {
  RecordSet& p = R();
  // Only with every record of the shown channel read whole: a record still
  // holding the previous channel's values would be written to this one.
  if (!week_all_loaded(&p.screen, p.channel)) return;
  // Collected before any other buffer is touched, so a refused range ends the save with nothing
  // sent.
  if (!recordset_day_exchange(p.wnd, true)) {
    msgbox_message(p.wnd, kMsgIllegal);
    return;
  }
  const int policy = sel(kPolicy);
  // With nothing selected the policy stays as it was received.
  if (policy >= 0) proto::put_le16(p.global, uint16_t(policy));
  // A value of 3 is stored as 5, and 200 as 120.
  const int minutes = std::clamp(int(SendMessage(item(kDuration), EM_GETVALUE, 0, 0)), 5, 120);
  proto::put_le16(p.global + 2, uint16_t(minutes));
  proto::put_le32(p.chn, SendMessage(item(kPreRecord), BM_GETCHECK, 0, 0) == 1 ? 1 : 0);
  // Bit c chooses channel c: a mask of 0x05 sends to channels 0 and 2, five commands in all with
  // the global one.
  const uint8_t channels = screen_copy_channels(sel(kChannelList), p.channel, week_toggle_mask(p.wnd, kCopyFirst));
  std::vector<batch_cmd_t> cmds;
  for (uint16_t c = 0; c < 8; ++c) {
    if (!(channels & (1u << c))) continue;
    cmds.push_back({proto::REC_CMD_CHN_PARAM, c, p.chn, sizeof p.chn});
    cmds.push_back({proto::SCHED_CMD_RECORD, c, p.week, sizeof p.week});
  }
  cmds.push_back({proto::REC_CMD_GLOBAL_PARAM, 0, p.global, sizeof p.global});
  if (screen_send_batch(&p.screen, cmds) > 0) ++p.saves;
}

// The checkbox, the edit and the copy toggles need no case, since save reads them when it runs.
bool command(HWND hwnd, int id, unsigned code) {
  RecordSet& p = R();
  if (id == kChannelList && code == CBN_SELCHANGE)
    change_channel();
  else if (id == kDayList && code == CBN_SELCHANGE)
    p.day = week_day_change(hwnd, kDayList, p.week, p.day, kRanges, 4);
  else if (id == kSave && code == BN_CLICKED)
    save();
  else
    return false;
  return true;
}

LRESULT recordset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return week_window_proc(&R(), hwnd, msg, wp, lp, command, kExit);
}

}  // namespace

bool recordset_day_exchange(HWND w, bool collect) {
  RecordSet& p = R();
  if (!collect) {
    week_fill(w, p.week, p.day, kRanges, 4);
    return true;
  }
  // Entry 0 precedes the days and sets the flag for all of them; day 0 is entry 1.
  const bool all = SendMessage(GetDlgItem(w, kDayList), CB_GETCURSEL, 0, 0) == 0;
  return week_collect(w, p.week, p.day, kRanges, 4, all);
}

void recordset_register() { screen_register_class("RECORDSET", recordset_proc, 4); }

HWND recordset_create(HWND hub) {
  RecordSet& p = R();
  // A second call returns the open window with its edits untouched.
  if (p.wnd) return p.wnd;
  p.channel = p.day = 0;
  // The state outlives the window, so values from an earlier opening are cleared first.
  std::memset(p.global, 0, sizeof p.global);
  std::memset(p.chn, 0, sizeof p.chn);
  std::memset(p.week, 0, sizeof p.week);
  p.records[kGlobal] = {proto::REC_CMD_GLOBAL_PARAM, 4, false, p.global};
  p.records[kChn] = {proto::REC_CMD_CHN_PARAM, 4, true, p.chn};
  p.records[kSched] = {proto::SCHED_CMD_RECORD, kWeekBytes, true, p.week};
  HWND w = week_open(&p, hub, "RECORDSET", kWindowId, p.records, 3, on_loaded);
  if (!w) return nullptr;
  week_add(w, "STATIC", 233, SS_TEXT);
  HWND policy = week_add(w, "COMBOBOX", kPolicy, 0);
  // The order of adding is the stored value: the first text is policy 0, the second policy 1.
  SendMessage(policy, CB_ADDSTRING, 0, LPARAM(message_text(123)));
  SendMessage(policy, CB_ADDSTRING, 0, LPARAM(message_text(124)));
  week_add(w, "STATIC", 235, SS_TEXT);
  HWND minutes = week_add(w, "EDIT", kDuration, WS_BORDER | ES_NUMBER);
  SendMessage(minutes, EM_SETRANGE, 5, 120);
  week_add(w, "STATIC", 237, SS_TEXT, message_text(13));
  week_add(w, "STATIC", 238, SS_TEXT, message_text(43));
  week_fill_channel_list(week_add(w, "COMBOBOX", kChannelList, CBS_NOTIFY | WS_VSCROLL), 44);
  week_add(w, "STATIC", 240, SS_TEXT);
  week_fill_day_list(week_add(w, "COMBOBOX", kDayList, CBS_NOTIFY | WS_VSCROLL));
  week_add(w, "BUTTON", kPreRecord, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  for (const week_range_ctl_t& r : kRanges) week_add_range(w, r);
  week_add(w, "STATIC", 267, SS_TEXT, message_text(100));
  week_add_toggles(w, kCopyFirst, 8);
  week_add_save_exit(w, kSave, kExit);
  screen_set_grid(w, &p.grid, item(kSave), 10, kGrid);
  // Requested last, when the controls on_loaded writes to exist.
  screen_get_all(&p.screen, 0);
  return w;
}

HWND recordset_window() { return R().wnd; }

std::string recordset_json() {
  RecordSet& p = R();
  char b[160];
  // Only the numbers go through the fixed buffer; the hex strings are appended as std::string, so
  // the week's length cannot overrun it.
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"channel\":%d,\"day\":%d,\"loaded\":%d,\"saves\":%d,",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.wnd)), p.channel, p.day,
                p.wnd && week_all_loaded(&p.screen, p.channel) ? 1 : 0, p.saves);
  return b + ("\"global\":\"" + common_hex(p.global, 4) + "\",\"chn\":\"" + common_hex(p.chn, 4) + "\",\"week\":\"" +
              common_hex(p.week, kWeekBytes) + "\"}");
}

}  // namespace kiv::menu
