/*
 * Moves one day of a weekly schedule between its byte record and a window's controls, and runs the
 * life of the windows that do so. week_fill shows a day's entry; week_collect reads the controls
 * into plain values, which week_store checks and writes. week_day_change joins the two, storing
 * the day being left before showing the next. week_open prepares the screen state before the
 * window exists, week_window_proc then routes its messages, and week_window_gone undoes the links
 * at the end. The record and the week_window_t belong to the caller; nothing is kept here between
 * calls.
 */
#include "menu/screens/recset/week.h"

#include <algorithm>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Monday, day 0, starts at byte 36 and Sunday, day 6, at byte 0.
uint8_t* entry_of(uint8_t* week, int day) { return week + kEntryBytes * week_entry_of(day); }

// The range's bytes inside its entry: 4 + 8 r.
uint8_t* range_of(uint8_t* entry, int r) { return entry + 4 + kRangeBytes * r; }

// Only a state of exactly 1 counts as on, so the result can be shifted straight into a mask.
int checked(HWND w, int id) { return SendMessage(GetDlgItem(w, id), BM_GETCHECK, 0, 0) == 1 ? 1 : 0; }

}  // namespace

// n is not limited here and must not exceed kMaxRanges: 4 + 4 * 8 = 36 already reaches the end of
// the entry.
void week_fill(HWND w, const uint8_t* week, int day, const week_range_ctl_t* ranges, int n) {
  const uint8_t* e = week + kEntryBytes * week_entry_of(day);
  for (int r = 0; r < n; ++r) {
    // Range 1 begins at entry byte 12: start in 12-14, kinds in 15, end in 16-18.
    const uint8_t* t = e + 4 + kRangeBytes * r;
    SendMessage(GetDlgItem(w, ranges[r].start), VCM_SETVALUE, 0, LPARAM(week_plan_value(t)));
    SendMessage(GetDlgItem(w, ranges[r].end), VCM_SETVALUE, 0, LPARAM(week_plan_value(t + 4)));
    for (int k = 0; k < 3 && ranges[r].kinds[k]; ++k)
      SendMessage(GetDlgItem(w, ranges[r].kinds[k]), BM_SETCHECK, (t[3] >> k) & 1, 0);
  }
}

bool week_store(uint8_t* week, int day, const week_range_value_t* v, int n, bool all_days) {
  uint8_t* e = entry_of(week, day);
  for (int r = 0; r < n; ++r) {
    // Equal times are refused too, so a range left at 00:00:00 to 00:00:00 fails. Ranges before
    // the bad one are already written, but the copy to other days is not reached.
    if (!(v[r].start < v[r].end)) return false;
    uint8_t* t = range_of(e, r);
    // The hour sits in the highest byte, which lets packed times be compared as numbers: 08:30:00
    // is 0x081E00 and is stored as 8, 30, 0.
    t[0] = uint8_t(v[r].start >> 16), t[1] = uint8_t(v[r].start >> 8), t[2] = uint8_t(v[r].start);
    // Only bits that have a check box change: 0x85 with mask 3 and kinds 2 becomes 0x86.
    t[3] = uint8_t((t[3] & ~v[r].kind_mask) | (v[r].kinds & v[r].kind_mask));
    t[4] = uint8_t(v[r].end >> 16), t[5] = uint8_t(v[r].end >> 8), t[6] = uint8_t(v[r].end);
  }
  // d counts record entries, not list days, hence the mapping in the test; it also keeps memcpy
  // from copying an entry onto itself. The first four bytes of each entry stay as they were.
  if (all_days)
    for (int d = 0; d < kDays; ++d)
      if (d != week_entry_of(day)) std::memcpy(week + kEntryBytes * d + 4, e + 4, kEntryBytes - 4);
  return true;
}

bool week_collect(HWND w, uint8_t* week, int day, const week_range_ctl_t* ranges, int n, bool all_days) {
  week_range_value_t v[kMaxRanges] = {};
  // v has room for kMaxRanges, so a larger n would write past it.
  n = std::min(n, kMaxRanges);
  for (int r = 0; r < n; ++r) {
    v[r].start = uint32_t(SendMessage(GetDlgItem(w, ranges[r].start), VCM_GETVALUE, 0, 0));
    v[r].end = uint32_t(SendMessage(GetDlgItem(w, ranges[r].end), VCM_GETVALUE, 0, 0));
    for (int k = 0; k < 3 && ranges[r].kinds[k]; ++k) {
      v[r].kind_mask |= uint8_t(1u << k);
      v[r].kinds |= uint8_t(checked(w, ranges[r].kinds[k]) << k);
    }
  }
  return week_store(week, day, v, n, all_days);
}

void week_fill_day_list(HWND list) {
  SendMessage(list, CB_ADDSTRING, 0, LPARAM(message_text(29)));
  // The messages run Sunday first, 156 to 162, while the list starts on Monday, so 156 is added
  // last.
  for (int m = 157; m <= 162; ++m) SendMessage(list, CB_ADDSTRING, 0, LPARAM(message_text(m)));
  SendMessage(list, CB_ADDSTRING, 0, LPARAM(message_text(156)));
  SendMessage(list, CB_SETCURSEL, 1, 0);
}

void week_fill_channel_list(HWND list, int first_message) {
  SendMessage(list, CB_ADDSTRING, 0, LPARAM(message_text(29)));
  for (int c = 0; c < 8; ++c) SendMessage(list, CB_ADDSTRING, 0, LPARAM(message_text(first_message + c)));
  SendMessage(list, CB_SETCURSEL, 1, 0);
}

uint8_t week_toggle_mask(HWND w, int first, int count) {
  uint8_t m = 0;
  // The limit of 8 matches the width of the returned mask.
  for (int i = 0; i < count && i < 8; ++i) m |= uint8_t(checked(w, first + i) << i);
  return m;
}

// count must stay within 32, as a shift by the mask's full width is undefined; the same holds for
// week_toggles_into.
void week_set_toggles(HWND w, int first, int count, uint32_t mask) {
  for (int i = 0; i < count; ++i) SendMessage(GetDlgItem(w, first + i), BM_SETCHECK, (mask >> i) & 1, 0);
}

uint32_t week_toggles_into(HWND w, int first, int count, uint32_t mask) {
  for (int i = 0; i < count; ++i) {
    const uint32_t bit = 1u << i;
    mask = checked(w, first + i) ? (mask | bit) : (mask & ~bit);
  }
  return mask;
}

int week_day_change(HWND w, int list_id, uint8_t* week, int day, const week_range_ctl_t* ranges, int n) {
  HWND list = GetDlgItem(w, list_id);
  const int item = int(SendMessage(list, CB_GETCURSEL, 0, 0));
  // Covers a list with no selection (-1) as well as item 0.
  if (item <= 0 || item - 1 == day) return day;
  // Passes false for all_days, so changing the day never spreads the edits over the week.
  if (!week_collect(w, week, day, ranges, n, false)) {
    SendMessage(list, CB_SETCURSEL, WPARAM(day + 1), 0);
    msgbox_message(w, kMsgIllegal);
    return day;
  }
  week_fill(w, week, item - 1, ranges, n);
  // The caller must keep the returned day, since the next change collects the controls into it.
  return item - 1;
}

HWND week_add(HWND w, const char* cls, int id, DWORD style, const char* text) {
  return hub_child(w, cls, id, WS_CHILD | WS_VISIBLE | style, text);
}

void week_add_range(HWND w, const week_range_ctl_t& r) {
  week_add(w, "PLANCTRL", r.start, WS_BORDER);
  week_add(w, "STATIC", r.start + 1, SS_TEXT);
  week_add(w, "PLANCTRL", r.end, WS_BORDER);
  for (int k = 0; k < 3 && r.kinds[k]; ++k) week_add(w, "BUTTON", r.kinds[k], BS_AUTOCHECKBOX | BS_TEXTLEFT);
}

void week_add_toggles(HWND w, int first, int count) {
  for (int i = 0; i < count; ++i) week_add(w, "BUTTON", first + i, WS_BORDER | BS_AUTOTOGGLE | BS_TEXTCENTER);
}

void week_add_save_exit(HWND w, int save, int exit) {
  week_add(w, "BUTTON", save, WS_BORDER | BS_TEXTCENTER, message_text(6));
  week_add(w, "BUTTON", exit, WS_BORDER | BS_TEXTCENTER, message_text(7));
}

bool week_records_loaded(const screen_t* s, const int* records, int n, int channel) {
  for (int i = 0; i < n; ++i) {
    const int r = records[i];
    // The index is checked against both limits before load[r] is read.
    if (r < 0 || r >= s->count || r >= kScreenMaxRecords || !s->load[r].loaded) return false;
    if (s->records[r].per_channel && s->load[r].channel != channel) return false;
  }
  // An empty list counts as not loaded, so a screen without records cannot pass the check.
  return n > 0;
}

bool week_all_loaded(const screen_t* s, int channel) {
  int all[kScreenMaxRecords];
  const int n = std::min(s->count, kScreenMaxRecords);
  for (int r = 0; r < n; ++r) all[r] = r;
  return week_records_loaded(s, all, n, channel);
}

HWND week_open(week_window_t* s, HWND opener, const char* cls, int window_id, screen_record_t* records, int count,
               void (*on_loaded)(screen_t*, int)) {
  // Reset before the window is made, because WM_CREATE attaches this screen during creation and a
  // later reset would wipe that. The grid and the save count are left alone.
  s->screen = screen_t{};
  s->screen.records = records;
  s->screen.count = count;
  s->screen.on_loaded = on_loaded;
  return common_screen_open(opener, cls, window_id, &s->wnd, &s->opener);
}

void week_window_gone(week_window_t* s, HWND hwnd) {
  // Kept in a local because the field is cleared before screen_detach needs it.
  HWND opener = s->opener;
  s->opener = nullptr;
  if (s->wnd == hwnd) s->wnd = nullptr;
  screen_detach(&s->screen, opener);
}

LRESULT week_window_proc(week_window_t* s, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp,
                         bool (*command)(HWND hwnd, int id, unsigned code), int exit_id) {
  switch (msg) {
    case WM_CREATE:
      screen_attach(&s->screen, hwnd);
      return 0;
    case WM_DESTROY:
      week_window_gone(s, hwnd);
      return 0;
    case WM_CMD_MSG:
      // lp carries the reply's head and wp its body, both as pointers used without a null check,
      // so the sender must supply both.
      return screen_on_reply(&s->screen, *reinterpret_cast<const proto::net_cmd_head_t*>(lp),
                             *reinterpret_cast<LinkBody*>(wp));
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      // Asked first, so a screen can handle even the exit id itself by returning true.
      if (command(hwnd, id, code)) return 0;
      if (id == exit_id && code == BN_CLICKED)
        DestroyWindow(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &s->grid, nullptr);
  }
}

}  // namespace kiv::menu
