// What the schedule screens (recording, alarm input, motion setup) share:
// the weekday list (Monday first) and its map onto the week record (Sunday
// first), the time ranges between their PLANCTRLs and kind check boxes and
// the day's entry, one day copied over the whole week, the channel list,
// the copy toggles, a save batch sent in the screen's own order on the
// kit's bookkeeping, and the window's opening, closing and procedure. See
// docs/menu_recset.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "menu/screens/common_screen.h"
#include "menu/screens/kit/screen.h"
#include "winsys/types.h"

namespace kiv::menu {

constexpr int kDays = 7;
constexpr int kEntryBytes = 36;
constexpr int kWeekBytes = kDays * kEntryBytes;  // 252
constexpr int kRangeBytes = 8;
constexpr int kMaxRanges = 4;
constexpr int kMsgIllegal = 93;

// The week record's entry of list day `day` (0 Monday ... 6 Sunday):
// Monday-Saturday are entries 1-6, Sunday entry 0.
constexpr int week_entry_of(int day) { return day >= 0 && day < 6 ? day + 1 : 0; }

// One range's controls: the two PLANCTRLs and the kind check boxes (bit i
// of the kinds byte is kinds[i]; 0 ends the list).
struct week_range_ctl_t {
  int start, end;
  int kinds[3];
};

// A PLANCTRL's value of a range's start (hour, minute, second at `t`).
constexpr uint32_t week_plan_value(const uint8_t* t) { return uint32_t(t[0]) << 16 | uint32_t(t[1]) << 8 | t[2]; }

// The ranges of entry `week_entry_of(day)` into the controls.
void week_fill(winsys::HWND w, const uint8_t* week, int day, const week_range_ctl_t* ranges, int n);
// The controls into the day's entry, range by range: a range whose start is
// not strictly below its end stops the collection (that range and those
// after it unchanged) and gives false. The bytes without a control (each
// range's eighth, the kinds bits beyond the boxes, the ranges after `n`)
// keep what they held. With `all_days` the day's whole entry is then
// copied over the six others.
bool week_collect(winsys::HWND w, uint8_t* week, int day, const week_range_ctl_t* ranges, int n, bool all_days);
// The same on plain values (the controls read): start/end packed values
// and kinds per range; what the controls give.
struct week_range_value_t {
  uint32_t start, end;
  uint8_t kinds, kind_mask;
};
bool week_store(uint8_t* week, int day, const week_range_value_t* values, int n, bool all_days);

// The weekday list: "ALL", "MON" ... "SAT", "SUN" (item = day + 1).
void week_fill_day_list(winsys::HWND list);
// A channel or input list: "ALL" and messages first ... first + 7.
void week_fill_channel_list(winsys::HWND list, int first_message);
// The toggle buttons first ... first + 7 as a mask (bit n: button first + n on).
uint8_t week_toggle_mask(winsys::HWND w, int first, int count = 8);
// Sets toggles first ... first + count - 1 from bits of `mask`.
void week_set_toggles(winsys::HWND w, int first, int count, uint32_t mask);
// `mask` with bits 0 ... count - 1 replaced by the toggles' states; the
// other bits kept.
uint32_t week_toggles_into(winsys::HWND w, int first, int count, uint32_t mask);

// The weekday list moved to `item`: the shown day collected, then the new
// day shown; on a bad range the list goes back and message 93 shows.
// Item 0 ("ALL") and the shown day's item change nothing. The day shown.
int week_day_change(winsys::HWND w, int list_id, uint8_t* week, int day, const week_range_ctl_t* ranges, int n);

// Every record of the screen read whole for the channel shown (its
// per-channel ones asked for `channel`).
bool week_all_loaded(const screen_t* s, int channel);
// The same for the records listed.
bool week_records_loaded(const screen_t* s, const int* records, int n, int channel);

// A child at its control place (visible; the label text of the tables
// unless `text`).
winsys::HWND week_add(winsys::HWND w, const char* cls, int id, winsys::DWORD style, const char* text = nullptr);
// A range's controls: start PLANCTRL, "TO" (the id after it), end PLANCTRL,
// the kind check boxes.
void week_add_range(winsys::HWND w, const week_range_ctl_t& r);
// Toggle buttons first ... first + count - 1.
void week_add_toggles(winsys::HWND w, int first, int count);
// SAVE and EXIT (messages 6 and 7).
void week_add_save_exit(winsys::HWND w, int save, int exit);

// What each schedule screen keeps beside its own values: its window, the
// window that opened it, the focus grid, the kit's screen of its records
// and the saves sent (counted over the openings).
struct week_window_t {
  winsys::HWND wnd = nullptr, opener = nullptr;
  focus_grid_t grid;
  screen_t screen;
  int saves = 0;
};
// Opening: the kit's screen made anew on `records` (their count, the
// function that shows a record read whole), then the window of class `cls`
// over `opener`. The window, or null (the opener forgotten).
winsys::HWND week_open(week_window_t* s, winsys::HWND opener, const char* cls, int window_id, screen_record_t* records,
                       int count, void (*on_loaded)(screen_t*, int));
// WM_DESTROY: the batch no longer followed, the opener forgotten (and the
// window when it is the one remembered), the kit's screen detached.
void week_window_gone(week_window_t* s, winsys::HWND hwnd);
// The window procedure of a schedule screen: WM_CREATE attaches the kit's
// screen, WM_DESTROY as week_window_gone, the recorder's replies to the
// kit; WM_COMMAND goes to `command` first (true: taken), then EXIT closes
// the window and the rest goes to the dialog's notifications; every other
// message to the dialog procedure with the screen's grid.
winsys::LRESULT week_window_proc(week_window_t* s, winsys::HWND hwnd, winsys::UINT msg, winsys::WPARAM wp,
                                 winsys::LPARAM lp, bool (*command)(winsys::HWND hwnd, int id, unsigned code),
                                 int exit_id);

}  // namespace kiv::menu
