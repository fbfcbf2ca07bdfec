// The main window's 200 ms timer: the live view's clock and the channels'
// overlay time, the tick listener's second, the wheel's PTZ countdown, the
// auto-sequence of live pages, and the keys that act only when held (the
// power key's shut-down question, F2's restart of the menu program, the
// administrator's password reset). Time is the root's one clock, so the
// clock shows the recorder's time.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "menu/core/input/keymap.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/live/live.h"
#include "protocol/communi_cmd.h"
#include "winsys/engine.h"
#include "winsys/gdi.h"
#include "winsys/window.h"

namespace kiv::menu {

using namespace winsys;

// Selects the text layout for the overlay and the clock window alike; clock_choose_format changes
// it.
clock_fmt_t clock_fmt = clock_fmt_ymd;
clock_state_t clock_state;
autoseq_t autoseq;
held_keys_t held_keys;

namespace {

constexpr int kMsgShutdown = 38;

// Takes tm_wday, where 0 is Sunday. Day 3 reads messages[159] and falls back to "WED" when there
// is no language table or no text; a value outside 0 to 6 gives an empty string.
const char* weekday(int wday) {
  static const char* const kEnglish[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  if (wday < 0 || wday > 6) return "";
  const lang_desc_t* d = cur_lang_desc;
  return d && d->messages[156 + wday] ? d->messages[156 + wday] : kEnglish[wday];
}

enum class Order { Ymd, Mdy, Dmy };

// The text by order and clock; the separator replaces the blanks inside the
// date (positions 4 and 7 after a leading year, else 2 and 5).
int format(const struct tm& t, char* out, size_t n, Order order, bool hour12) {
  if (!out || n == 0) return 0;
  const int year = t.tm_year + 1900, mon = t.tm_mon + 1, day = t.tm_mday;
  int a = year, b = mon, c = day;
  const char* date = "%d %02d %02d";
  if (order == Order::Mdy) a = mon, b = day, c = year, date = "%02d %02d %d";
  if (order == Order::Dmy) a = day, b = mon, c = year, date = "%02d %02d %d";
  char d[40];
  std::snprintf(d, sizeof d, date, a, b, c);
  int len;
  if (hour12) {
    // Hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 01 PM.
    const int h = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    len = std::snprintf(out, n, "%s %02d:%02d:%02d %s %s", d, h, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM",
                        weekday(t.tm_wday));
  } else {
    len = std::snprintf(out, n, "%s %02d:%02d:%02d %s", d, t.tm_hour, t.tm_min, t.tm_sec, weekday(t.tm_wday));
  }
  if (len < 0) {
    out[0] = 0;
    return 0;
  }
  // snprintf returns the length the full text would have had, so a cut text is brought back to n -
  // 1.
  len = len < int(n) ? len : int(n) - 1;
  const int p1 = order == Order::Ymd ? 4 : 2;
  // For 9 March 2024, "2024 03 09" has its blanks at 4 and 7, "03 09 2024" at 2 and 5. The length
  // test keeps a cut text from being written past its end.
  for (int p : {p1, p1 + 3})
    if (p < len && out[p] == ' ') out[p] = view.date_sep;
  return len;
}

// ---- The clock -------------------------------------------------------------------------------------------

bool any_known() { return osd_known_mask != 0; }

}  // namespace

// Length of date and time without the weekday: 10 + 1 + 8 = 19, plus 3 for " AM" or " PM". It
// reads view.hour12 and not clock_fmt, so the two must be changed together or the overlay text is
// cut in the wrong place.
int clock_overlay_chars() { return view.hour12 ? 22 : 19; }

namespace {

// Within one day only the time is drawn again. On a new day, or after clock_forget_day, the known
// overlays are redrawn first and the time is drawn after them. The overlay gets time_len
// characters, while the clock window gets the whole text with its weekday.
void clock_second(time_t now) {
  struct tm t;
  if (!localtime_r(&now, &t)) return;
  clock_fmt(t, clock_state.text, sizeof clock_state.text);
  clock_state.ran = 1;
  const int time_len = clock_overlay_chars();
  if (t.tm_mday == clock_state.last_mday) {
    if (osd_dc && osd_time_mask) TextOut(osd_dc, int(osd_time_mask), 0x1050, clock_state.text, time_len);
    if (clock_static) SendMessage(clock_static, STM_SETTEXTNOW, 0, reinterpret_cast<LPARAM>(clock_state.text));
    return;
  }
  clock_state.last_mday = t.tm_mday;
  if (osd_dc && any_known()) {
    osd_redraw_known();
    if (osd_time_mask) TextOut(osd_dc, int(osd_time_mask), 0x1000, clock_state.text, time_len);
  }
  if (clock_static) SendMessage(clock_static, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(clock_state.text));
}

// ---- Held keys ---------------------------------------------------------------------------------------------

void power_key() {
  if (!key_power_flag) {
    held_keys.power_seconds = 0;
    return;
  }
  if (++held_keys.power_seconds > 2) {
    key_power_flag = 0;
    held_keys.power_seconds = 0;
    scr::msgbox_create(main_wnd, kMsgShutdown, cur_lang_desc ? cur_lang_desc->messages[kMsgShutdown] : "", 0x1008);
  }
}

void f2_key() {
  // sysinfo_known is tested before sysinfo is read. Leaving here keeps key_f2_seconds as it
  // stands; the fourth counted second asks for the restart.
  if (!sysinfo_known || sysinfo[29] != 0 || !key_f2_flag || scr::avcplay_is_open()) return;
  if (++key_f2_seconds > 3) {
    key_f2_seconds = 0;
    key_f2_flag = 0;
    live_request_reinit();
  }
}

// Two stages share one counter. Stage a counts to 5 and then jumps to 8, where it stays. Stage b
// adds 10 a second, 18, 28, 38, 48, 58, and sends the reset once past 50. Between the stages the
// counter falls by one a second, so after four seconds 8 has become 4 and stage b no longer
// advances.
void admin_reset_second() {
  admin_reset_t& a = admin_reset;
  if (a.stage_a) {
    if (a.counter < 5 && ++a.counter == 5) a.counter = 8;
  } else if (a.stage_b) {
    if (a.counter > 4) a.counter += 10;
    if (a.counter > 50) {
      // Cleared before sending, so one completed sequence sends one request.
      a = admin_reset_t{};
      req_send(proto::COMMUNI_CMD_RESET_ADMIN, 4, 0);
    }
  } else if (a.counter > 0) {
    --a.counter;
  }
}

}  // namespace

int clock_fmt_ymd(const struct tm& t, char* out, size_t n) { return format(t, out, n, Order::Ymd, false); }
int clock_fmt_mdy(const struct tm& t, char* out, size_t n) { return format(t, out, n, Order::Mdy, false); }
int clock_fmt_dmy(const struct tm& t, char* out, size_t n) { return format(t, out, n, Order::Dmy, false); }
int clock_fmt_ymd_ampm(const struct tm& t, char* out, size_t n) { return format(t, out, n, Order::Ymd, true); }
int clock_fmt_mdy_ampm(const struct tm& t, char* out, size_t n) { return format(t, out, n, Order::Mdy, true); }
int clock_fmt_dmy_ampm(const struct tm& t, char* out, size_t n) { return format(t, out, n, Order::Dmy, true); }

void clock_choose_format(int order, int hour12) {
  static constexpr clock_fmt_t k24[3] = {clock_fmt_ymd, clock_fmt_mdy, clock_fmt_dmy};
  static constexpr clock_fmt_t k12[3] = {clock_fmt_ymd_ampm, clock_fmt_mdy_ampm, clock_fmt_dmy_ampm};
  // An order outside 0 to 2 leaves the current format in place.
  if (order < 0 || order > 2) return;
  clock_fmt = hour12 ? k12[order] : k24[order];
}

// Updates the clock window at once, for instance after a format change. last_mday and the overlay
// are untouched, so a pending full redraw still happens at the next second.
void clock_refresh_text() {
  const time_t now = clk::now();
  struct tm t;
  if (!localtime_r(&now, &t)) return;
  clock_fmt(t, clock_state.text, sizeof clock_state.text);
  if (clock_static) SendMessage(clock_static, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(clock_state.text));
}

// No day of the month is -1, so the next second takes the new-day path and redraws the overlays.
void clock_forget_day() { clock_state.last_mday = -1; }

// ---- The auto-sequence ----------------------------------------------------------------------------------------

void autoseq_restart() {
  autoseq_t& a = autoseq;
  uint32_t full = 0, quad = 0, nine = 0;
  // Alarm display goes before the local settings and uses full-screen pages only. A mask of 0x05
  // joins the page masks of channels 0 and 2; if those are empty the sequence is switched off,
  // without falling back to local_display.
  if (alarm_disp_mask) {
    for (int ch = 0; ch < 8; ++ch)
      if (alarm_disp_mask >> ch & 1) full |= alarm_disp_masks[ch];
  } else if (local_display[2]) {
    full = proto::get_le32(local_display + 4);
    quad = proto::get_le32(local_display + 8);
    nine = proto::get_le32(local_display + 12);
  }
  if (full == 0 && quad == 0 && nine == 0) {
    a = autoseq_t{};
    return;
  }
  a.on = 1;
  a.full = full, a.quad = quad, a.nine = nine;
  a.mask = full;
  // Starts with the full-screen phase even when its mask is 0; autoseq_second then moves on to a
  // phase that has pages.
  a.split = 0;
  a.count = 8;
  a.next = 0;
  // Starting at the full dwell time makes the next counted second show the first page without
  // waiting.
  a.seconds = local_display[3];
}

namespace {

int find_page(const autoseq_t& a, int from) {
  // The limit of 32 keeps the shift within the mask's width, and bits at or above count are
  // ignored.
  for (int i = from; i < a.count && i < 32; ++i)
    if (a.mask >> i & 1) return i;
  return -1;
}

// The phase after the current one: its split, page count and mask, or false
// when no other phase has a mask.
bool next_phase(autoseq_t& a) {
  struct Phase {
    int split, count;
    uint32_t mask;
  };
  const Phase full{0, 8, a.full}, quad{1, 2, a.quad}, nine{3, 1, a.nine};
  // The cycle is full, quad, nine and back to full. order holds the other two phases, nearest
  // first, so an empty one is skipped: from full with quad 0 and nine 1 the result is split 3, one
  // page, mask 1. On false the state is unchanged.
  Phase order[2];
  switch (a.split) {
    case 0: order[0] = quad, order[1] = nine; break;
    case 1: order[0] = nine, order[1] = full; break;
    default: order[0] = full, order[1] = quad; break;
  }
  for (const Phase& p : order)
    if (p.mask) {
      a.split = p.split, a.count = p.count, a.mask = p.mask;
      return true;
    }
  return false;
}

}  // namespace

void autoseq_second() {
  autoseq_t& a = autoseq;
  // Returning before the count pauses the dwell time while live view is off or PTZ is shown.
  if (!a.on || !live_enabled || ptz_shown()) return;
  if (++a.seconds < local_display[3]) return;
  int page = find_page(a, a.next);
  // At most the three phases, then the current one again from its start.
  for (int tries = 0; page < 0 && tries < 3; ++tries) {
    // A failure on the first try is accepted, so a lone phase starts over from page 0. With full
    // 0x05 and the other masks empty, the pages go 0, 2, 0, 2.
    if (!next_phase(a) && tries > 0) break;
    page = find_page(a, 0);
  }
  // Possible when the set bits lie beyond the page count, as with nine equal to 2 and one page.
  // seconds is not reset, so the search repeats at the next second.
  if (page < 0) return;  // no phase has a page: the view stays
  view.split_type = a.split;
  view.cur_page = page;
  live_set_split(a.split, page);
  // May equal count after the last page; find_page then returns -1 and the next phase is tried.
  a.next = page + 1;
  a.seconds = 0;
}

// ---- The timer ----------------------------------------------------------------------------------------------------

void clock_timer_proc(HWND hwnd, UINT, UINT_PTR id, DWORD time) {
  const int64_t now = clk::now();
  // These two run on every timer call; what follows the comparison runs once per changed second.
  ptz_hold_tick();
  switch_watch_tick();
  // Tests for a difference, not for a later time, so setting the clock back does not stop the
  // ticks. A jump of several seconds counts as one for the held keys and the page dwell.
  if (now == clock_state.last_second) return;
  clock_second(time_t(now));
  if (HWND l = get_tick_listener()) SendMessage(l, WM_TIMER, WPARAM(id), LPARAM(time));
  autoseq_second();
  power_key();
  f2_key();
  admin_reset_second();
  clock_state.last_second = now;
  (void)hwnd;
}

}  // namespace kiv::menu
