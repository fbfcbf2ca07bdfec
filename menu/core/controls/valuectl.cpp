// The value controls IPADDRESS, DATECTRL, TIMECTRL and PLANCTRL: one design
// of numeric fields with fixed separators, edited digit by digit from the
// numeric keyboard or the panel keys and read and written as one packed
// value. The classes differ only in their fields, limits, corrections and
// layout, which the functions below look up by class.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

enum class Vc { Ip, Date, Time, Plan };

// One record per window: on_create allocates it, WM_DESTROY frees it. Four fields are the most a
// class uses, for IPADDRESS and a 12-hour TIMECTRL; entries from count up stay emptied.
struct valuectl_data_t {
  Vc cls = Vc::Ip;
  int cell_w = 1, cell_h = 0;  // the text "X" in the parent's font (width at least 1)
  int cur = 0;                 // the current field
  int count = 0;
  valuectl_field_t f[4];
};

valuectl_data_t* data(HWND hwnd) { return record<valuectl_data_t>(hwnd); }

bool twelve_hour(HWND hwnd, const valuectl_data_t* d) { return d->cls == Vc::Time && (style(hwnd) & TCS_12HOUR); }

// ---- Field texts ------------------------------------------------------------------------

// A field's text: at most its four characters.
void put(valuectl_field_t& f, const char* s) {
  // Longer text is cut to fit, leaving room for the terminator. The caret ends up behind the last
  // character, so a caller that wants it elsewhere sets it after this call.
  const size_t n = strnlen(s, sizeof f.text - 1);
  std::memcpy(f.text, s, n);
  f.text[n] = '\0';
  f.len = int(n);
  f.caret = f.len;
}

void put_num(valuectl_field_t& f, const char* fmt, int v) {
  char b[16];
  std::snprintf(b, sizeof b, fmt, v);
  put(f, b);
}

// Reads digits up to the first other character, so an empty field and "AM" or "PM" both give 0.
// Callers that must tell empty from zero test len.
int num(const valuectl_field_t& f) {
  int v = 0;
  for (int i = 0; i < f.len && f.text[i] >= '0' && f.text[i] <= '9'; ++i) v = v * 10 + (f.text[i] - '0');
  return v;
}

// Returns the first match only. IPADDRESS has four VCF_BYTE fields and TIMECTRL two VCF_MINUTE
// fields, so code that needs the later ones indexes f directly.
valuectl_field_t* find(valuectl_data_t* d, int kind) {
  for (int i = 0; i < d->count; ++i)
    if (d->f[i].kind == kind) return &d->f[i];
  return nullptr;
}

int max_digits(const valuectl_field_t& f) {
  if (f.kind == VCF_BYTE) return 3;
  if (f.kind == VCF_YEAR) return 4;
  return 2;
}

// The highest value a field takes (typing restarts above it, 107 stops).
int upper(HWND hwnd, valuectl_data_t* d, const valuectl_field_t& f) {
  switch (f.kind) {
    case VCF_BYTE: return 255;
    case VCF_YEAR: return 9999;  // the field's four digits
    case VCF_MONTH: return 12;
    // The limit follows the other two fields as they stand now: with 2023 and 2 it is 28. An empty
    // month reads as 0, for which month_days gives 31, so a day can be typed before its month.
    case VCF_DAY: {
      const valuectl_field_t* y = find(d, VCF_YEAR);
      const valuectl_field_t* m = find(d, VCF_MONTH);
      return month_days(y ? num(*y) : 0, m ? num(*m) : 0);
    }
    case VCF_HOUR: return twelve_hour(hwnd, d) ? 12 : 23;
    case VCF_PLANHOUR: return 24;
    default: return 59;
  }
}

// The lowest value 109 leaves.
int lower(HWND hwnd, const valuectl_data_t* d, const valuectl_field_t& f) {
  switch (f.kind) {
    // Stepping down stops here, but typing may pass through smaller years, since "2" has to come
    // before "2026". date_fix raises what is still too low when the field is left.
    case VCF_YEAR: return 2000;
    case VCF_MONTH:
    case VCF_DAY: return 1;
    case VCF_HOUR: return twelve_hour(hwnd, d) ? 1 : 0;
    default: return 0;
  }
}

// What a step writes into an empty field.
const char* empty_step(HWND hwnd, const valuectl_data_t* d, const valuectl_field_t& f) {
  // Either step key writes this starting value as it is; the +1 or -1 is not applied to it.
  if (d->cls == Vc::Date) return f.kind == VCF_YEAR ? "2000" : "1";
  if (f.kind == VCF_HOUR && twelve_hour(hwnd, d)) return "12";
  return "0";
}

// Hour 24 is allowed only as 24:00, so while it stands the minutes are held at "00" and on_char
// and step refuse to change them. An empty hour does not lock.
bool plan_locked(valuectl_data_t* d) {
  const valuectl_field_t* h = find(d, VCF_PLANHOUR);
  return h && h->len > 0 && num(*h) == 24;
}

void plan_lock_minutes(valuectl_data_t* d) {
  if (valuectl_field_t* m = find(d, VCF_PLANMINUTE)) put(*m, "00");
}

}  // namespace

int month_days(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 gets the longest length, so an unfinished month never restricts the
  // day and the table is not indexed out of bounds.
  if (month < 1 || month > 12) return 31;
  // Century years are leap years only when divisible by 400: 2000 has a 29 February, 2100 has not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Repairs the three fields together. Year and month come first because the day's limit is computed
// from them: 2023, 2, 31 becomes 2023, 2, 28. Does nothing if a field is missing.
void date_fix(valuectl_field_t* year, valuectl_field_t* month, valuectl_field_t* day) {
  if (!year || !month || !day) return;
  if (year->len == 0 || num(*year) < 2000) put(*year, "2000");
  if (month->len == 0 || num(*month) == 0) put(*month, "1");
  if (day->len == 0 || num(*day) == 0) put(*day, "1");
  const int limit = month_days(num(*year), num(*month));
  // No month is shorter than 28 days, so smaller days need no trimming and keep their text,
  // including a leading zero.
  if (num(*day) > 28 && num(*day) > limit) put_num(*day, "%d", limit);
}

namespace {

// Field correction when a field is left.
void correct(HWND hwnd, valuectl_data_t* d, int i) {
  if (i < 0 || i >= d->count) return;
  valuectl_field_t& f = d->f[i];
  switch (d->cls) {
    case Vc::Ip:
      if (f.len == 0) put(f, "0");
      break;
    // The whole date is corrected whichever field is left, because a new year or month can make
    // the day too high.
    case Vc::Date: date_fix(find(d, VCF_YEAR), find(d, VCF_MONTH), find(d, VCF_DAY)); break;
    case Vc::Time:
      if (f.kind == VCF_AMPM) break;
      if (f.len == 0) put(f, "00");
      // A 12-hour clock has no hour 0. This follows the filling of an empty field, so an empty
      // hour becomes "00" and then "12".
      if (f.kind == VCF_HOUR && twelve_hour(hwnd, d) && num(f) == 0) put(f, "12");
      break;
    case Vc::Plan:
      if (f.len == 0) put(f, "00");
      break;
  }
}

// ---- The packed value ------------------------------------------------------------------------

uint32_t get_value(HWND hwnd, valuectl_data_t* d) {
  auto v = [&](int kind) {
    const valuectl_field_t* f = find(d, kind);
    return f ? uint32_t(num(*f)) : 0u;
  };
  switch (d->cls) {
    case Vc::Ip:
      return (uint32_t(num(d->f[0])) & 0xFF) << 24 | (uint32_t(num(d->f[1])) & 0xFF) << 16 |
             (uint32_t(num(d->f[2])) & 0xFF) << 8 | (uint32_t(num(d->f[3])) & 0xFF);
    case Vc::Date: return v(VCF_YEAR) << 16 | (v(VCF_MONTH) & 0xFF) << 8 | (v(VCF_DAY) & 0xFF);
    case Vc::Time: {
      uint32_t h = v(VCF_HOUR);
      if (twelve_hour(hwnd, d)) {
        // 12 has to become 0 before the afternoon's 12 is added: 12 AM gives 0, 12 PM gives 12 and
        // 5 PM gives 17.
        if (h == 12) h = 0;
        const valuectl_field_t* ap = find(d, VCF_AMPM);
        if (ap && ap->text[0] == 'P') h += 12;
      }
      // The last two fields share the kind VCF_MINUTE, so they are taken by position; find would
      // return the first for both.
      return (h & 0xFF) << 16 | (uint32_t(num(d->f[1])) & 0xFF) << 8 | (uint32_t(num(d->f[2])) & 0xFF);
    }
    case Vc::Plan: return (v(VCF_PLANHOUR) & 0xFF) << 16 | (v(VCF_PLANMINUTE) & 0xFF) << 8;
  }
  return 0;
}

// Writes every field from a packed value, each clamped to its limits.
void set_value(HWND hwnd, valuectl_data_t* d, uint32_t v) {
  switch (d->cls) {
    case Vc::Ip:
      for (int i = 0; i < 4; ++i) put_num(d->f[i], "%u", int((v >> (24 - 8 * i)) & 0xFF));
      break;
    // Year and month are clamped before the day, whose limit depends on them. A packed 0 therefore
    // shows as 2000-01-01, and 31 February 2023 as the 28th.
    case Vc::Date: {
      const int y = std::clamp(int(v >> 16), 2000, 9999);
      const int m = std::clamp(int((v >> 8) & 0xFF), 1, 12);
      const int day = std::clamp(int(v & 0xFF), 1, month_days(y, m));
      put_num(*find(d, VCF_YEAR), "%04d", y);
      put_num(*find(d, VCF_MONTH), "%02d", m);
      put_num(*find(d, VCF_DAY), "%02d", day);
      break;
    }
    case Vc::Time: {
      const int h = std::min(int((v >> 16) & 0xFF), 23);
      put_num(d->f[1], "%02d", std::min(int((v >> 8) & 0xFF), 59));
      put_num(d->f[2], "%02d", std::min(int(v & 0xFF), 59));
      if (twelve_hour(hwnd, d)) {
        // The packed hour is on the 24-hour clock: 0 shows as 12 AM, 12 as 12 PM and 13 as 01 PM.
        put_num(d->f[0], "%02d", h % 12 == 0 ? 12 : h % 12);
        put(d->f[3], h < 12 ? "AM" : "PM");
      } else {
        put_num(d->f[0], "%02d", h);
      }
      break;
    }
    case Vc::Plan: {
      const int h = std::min(int((v >> 16) & 0xFF), 24);
      put_num(d->f[0], "%02d", h);
      // Hour 24 forces the minutes to 00, the same rule plan_locked keeps during editing.
      put_num(d->f[1], "%02d", h == 24 ? 0 : std::min(int((v >> 8) & 0xFF), 59));
      break;
    }
  }
}

// ---- Fields and layout --------------------------------------------------------------------------

// The fields of the class and style, emptied.
void build(HWND hwnd, valuectl_data_t* d) {
  const DWORD st = style(hwnd);
  int kinds[4] = {};
  switch (d->cls) {
    case Vc::Ip:
      d->count = 4;
      std::fill(kinds, kinds + 4, VCF_BYTE);
      break;
    case Vc::Date: {
      d->count = 3;
      const int ymd[3] = {VCF_YEAR, VCF_MONTH, VCF_DAY}, mdy[3] = {VCF_MONTH, VCF_DAY, VCF_YEAR},
                dmy[3] = {VCF_DAY, VCF_MONTH, VCF_YEAR};
      const int* order = (st & DCS_MDY) ? mdy : (st & DCS_DMY) ? dmy : ymd;
      std::copy(order, order + 3, kinds);
      break;
    }
    case Vc::Time:
      d->count = (st & TCS_12HOUR) ? 4 : 3;
      kinds[0] = VCF_HOUR;
      // The third field has the same 0 to 59 range as the minutes and so uses the same kind.
      kinds[1] = kinds[2] = VCF_MINUTE;
      kinds[3] = VCF_AMPM;
      break;
    case Vc::Plan:
      d->count = 2;
      kinds[0] = VCF_PLANHOUR;
      kinds[1] = VCF_PLANMINUTE;
      break;
  }
  for (int i = 0; i < 4; ++i) d->f[i] = valuectl_field_t{};
  for (int i = 0; i < d->count; ++i) d->f[i].kind = kinds[i];
  // This field must hold a text from the start: the digit keys toggle it by its first letter and
  // get_value looks there for the 'P'.
  if (d->cls == Vc::Time && d->count == 4) put(d->f[3], "AM");
  // The count can shrink from 4 to 3 when a TIMECTRL drops its 12-hour style, which would leave
  // cur past the end.
  d->cur = std::clamp(d->cur, 0, d->count - 1);
}

// Gives the text drawn ahead of field i: none before the first field, and none before AM/PM.
const char* separator(HWND hwnd, const valuectl_data_t* d, int i) {
  if (i <= 0) return nullptr;
  switch (d->cls) {
    case Vc::Ip: return ".";
    case Vc::Date: {
      const DWORD st = style(hwnd);
      return (st & DCS_SLASH) ? "/" : (st & DCS_DOT) ? "." : "-";
    }
    case Vc::Time: return d->f[i].kind == VCF_AMPM ? nullptr : ":";
    case Vc::Plan: return ":";
  }
  return nullptr;
}

// The date as one run, centred: each separator one cell with the same gap
// on both sides of it, so "2026 - 12 - 16" reads evenly whichever field
// holds the year (equal parts would leave the year's wide part a wider
// gap beside it than the others get). A separator's x is its cell's middle.
void layout_date(valuectl_data_t* d, int w) {
  const int cw = d->cell_w;
  int cells = d->count - 1;
  for (int i = 0; i < d->count; ++i) cells += max_digits(d->f[i]);
  const int spare = std::max(0, w - cells * cw);
  const int gap = spare / (2 * d->count);  // a margin each side, a gap each side of each separator
  int x = (spare - 2 * gap * (d->count - 1)) / 2;
  for (int i = 0; i < d->count; ++i) {
    valuectl_field_t& f = d->f[i];
    if (i == 0) {
      f.sep_x = 0;
    } else {
      f.sep_x = x + cw / 2;
      x += cw + gap;
    }
    f.text_x = x;
    x += max_digits(f) * cw + gap;
  }
}

// Spreads the fields over the client width: IPADDRESS and TIMECTRL each
// field in an equal part of the width, its text centred there for its
// digit count; DATECTRL as one evenly spaced run; PLANCTRL puts the colon
// in the middle and the minutes just right of it.
void layout(HWND hwnd, valuectl_data_t* d) {
  const int w = int(client_size(hwnd).cx), cw = d->cell_w;
  if (d->cls == Vc::Plan) {
    d->f[0].sep_x = 0;
    // The two hour digits are centred in the left half: with width 100 and 8-pixel cells they
    // start at 17, the colon is centred on 50 and the minutes start at 58.
    d->f[0].text_x = std::max(0, (w / 2 - 2 * cw) / 2);
    d->f[1].sep_x = w / 2;
    d->f[1].text_x = w / 2 + cw;
    return;
  }
  if (d->cls == Vc::Date) return layout_date(d, w);
  for (int i = 0; i < d->count; ++i) {
    valuectl_field_t& f = d->f[i];
    // Multiplying before dividing keeps rounding from adding up: width 100 in three parts gives
    // edges 0, 33, 66 and 100, so the parts meet and fill the width.
    const int x = w * i / d->count, next = w * (i + 1) / d->count;
    f.sep_x = x;
    const int digits = f.kind == VCF_AMPM ? 2 : max_digits(f);
    f.text_x = x + std::max(0, (next - x - digits * cw) / 2);
  }
}

// Each separator's x is the left edge of its field's click area, so a point left of the first
// separator falls to field 0. This relies on sep_x rising from field to field, as layout leaves
// it.
int field_at(const valuectl_data_t* d, int x) {
  int i = 0;
  for (int k = 1; k < d->count; ++k)
    if (d->f[k].sep_x <= x) i = k;
  return i;
}

// ---- Caret ---------------------------------------------------------------------------------

void move_caret(HWND hwnd, const valuectl_data_t* d) {
  // SetCaretPos acts on whichever caret exists, so without this test a value change here could
  // move another window's caret.
  if (MwGetCaretWindow() != hwnd) return;
  const valuectl_field_t& f = d->f[d->cur];
  SetCaretPos(f.text_x + f.caret * d->cell_w, 1);
}

void caret_on(HWND hwnd, valuectl_data_t* d) {
  // The flag alone is not enough: another window may have created its own caret since, and then
  // this one has to be created again.
  if (!(has(hwnd, VCST_CARET) && MwGetCaretWindow() == hwnd)) {
    CreateCaret(hwnd, nullptr, 4, std::max(1, int(client_size(hwnd).cy) - 2));
    ShowCaret(hwnd);
    add(hwnd, VCST_CARET);
  }
  move_caret(hwnd, d);
}

void caret_off(HWND hwnd) {
  if (!has(hwnd, VCST_CARET)) return;
  // The flag is cleared in any case, but the caret is destroyed only while this window still owns
  // it.
  drop(hwnd, VCST_CARET);
  if (MwGetCaretWindow() == hwnd) DestroyCaret();
}

void changed(HWND hwnd, const valuectl_data_t* d) {
  repaint(hwnd);
  move_caret(hwnd, d);
}

// ---- Editing --------------------------------------------------------------------------------

void start_edit(HWND hwnd, valuectl_data_t* d) {
  if (has(hwnd, VCST_EDITING)) return;
  notify(hwnd, EN_WANTNUMKBD);
  // The notification runs the parent's code, which may destroy this window and with it the record
  // d points to. Nothing in d may be touched before this check.
  if (!IsWindow(hwnd)) return;
  // With the field selected, the first digit typed replaces its old text instead of being added to
  // it.
  add(hwnd, VCST_EDITING | VCST_FIELDSEL);
  d->f[d->cur].caret = d->f[d->cur].len;
  caret_on(hwnd, d);
  repaint(hwnd);
}

void on_char(HWND hwnd, valuectl_data_t* d, unsigned c) {
  if (c < '0' || c > '9') return;
  valuectl_field_t& f = d->f[d->cur];
  if (f.kind == VCF_AMPM) {
    // On the AM/PM field any digit key switches between the two texts.
    put(f, f.text[0] == 'A' ? "PM" : "AM");
    return changed(hwnd, d);
  }
  if (f.kind == VCF_PLANMINUTE && plan_locked(d)) return;
  const char digit[2] = {char(c), 0};
  // The digit starts the field afresh when it is selected, already full or begins with 0, so "0"
  // followed by 5 gives "5", not "05".
  if (has(hwnd, VCST_FIELDSEL) || f.len >= max_digits(f) || (f.len > 0 && f.text[0] == '0')) {
    put(f, digit);
    drop(hwnd, VCST_FIELDSEL);
  } else {
    char b[8];
    const int at = std::clamp(f.caret, 0, f.len);
    // Inserts at the caret: "15" with the caret at 1 and digit 2 becomes "125". put moves the
    // caret to the end, so it is set to 2 afterwards.
    std::snprintf(b, sizeof b, "%.*s%c%s", at, f.text, char(c), f.text + at);
    put(f, b);
    f.caret = at + 1;
    // Too high a number restarts with the new digit: "25" followed by 6 in an IPADDRESS field
    // would be 256, so the field becomes "6".
    if (num(f) > upper(hwnd, d, f)) put(f, digit);
  }
  if (f.kind == VCF_PLANHOUR && num(f) == 24) plan_lock_minutes(d);
  changed(hwnd, d);
}

// Keys 107 (+1) and 109 (-1).
void step(HWND hwnd, valuectl_data_t* d, int delta) {
  valuectl_field_t& f = d->f[d->cur];
  if (f.kind == VCF_AMPM) return;
  if (d->cls == Vc::Plan && f.kind == VCF_PLANMINUTE && plan_locked(d)) return;
  if (f.len == 0) {
    put(f, empty_step(hwnd, d, f));
  } else {
    const int v = num(f) + delta;
    // Steps stop at the limits without wrapping and without carrying into the neighbouring field.
    if (v > upper(hwnd, d, f) || v < lower(hwnd, d, f)) return;
    put_num(f, "%d", v);
    if (f.kind == VCF_PLANHOUR && v == 24) plan_lock_minutes(d);
  }
  drop(hwnd, VCST_FIELDSEL);
  changed(hwnd, d);
}

void on_key(HWND hwnd, valuectl_data_t* d, int key) {
  valuectl_field_t& f = d->f[d->cur];
  switch (key) {
    case VK_BACK:
      if (f.kind == VCF_AMPM) return;
      if (has(hwnd, VCST_FIELDSEL)) {
        drop(hwnd, VCST_FIELDSEL);
        put(f, "");
      } else if (f.caret > 0) {
        // The count includes the terminator: with "125" and the caret at 2, "5" and its end mark
        // move down one place, giving "15" with the caret at 1.
        std::memmove(f.text + f.caret - 1, f.text + f.caret, size_t(f.len - f.caret + 1));
        f.len--;
        f.caret--;
      }
      break;
    case VK_CLEAR:
      if (f.kind == VCF_AMPM) return;
      drop(hwnd, VCST_FIELDSEL);
      put(f, "");
      break;
    case VK_RETURN:
      // Return corrects the field being left before moving on; from the last field it goes back to
      // the first.
      correct(hwnd, d, d->cur);
      d->cur = (d->cur + 1) % d->count;
      add(hwnd, VCST_FIELDSEL);
      d->f[d->cur].caret = d->f[d->cur].len;
      break;
    // These three return directly because start_edit and step do their own repainting.
    case VK_EDIT: return start_edit(hwnd, d);
    case VK_ADD: return step(hwnd, d, 1);
    case VK_SUBTRACT: return step(hwnd, d, -1);
    default: return;
  }
  changed(hwnd, d);
}

void on_click(HWND hwnd, valuectl_data_t* d, int x) {
  const int k = field_at(d, x);
  // Correction has to come while cur still names the field being left.
  if (k != d->cur) correct(hwnd, d, d->cur);
  if (!has(hwnd, VCST_EDITING)) {
    // start_edit places the caret in the current field, so cur is set first.
    d->cur = k;
    return start_edit(hwnd, d);
  }
  if (k == d->cur) {
    drop(hwnd, VCST_FIELDSEL);
    valuectl_field_t& f = d->f[k];
    // Adding half a cell rounds to the nearest gap between characters: with text_x 17 and 8-pixel
    // cells, x 20 gives caret 0 and x 30 gives 2. The clamp keeps clicks beside the text within
    // it.
    f.caret = std::clamp((x - f.text_x + d->cell_w / 2) / d->cell_w, 0, f.len);
  } else {
    d->cur = k;
    add(hwnd, VCST_FIELDSEL);
    d->f[k].caret = d->f[k].len;
  }
  changed(hwnd, d);
}

void on_setfocus(HWND hwnd, valuectl_data_t* d) {
  add(hwnd, VCST_FOCUSED);
  repaint_frame(hwnd);
  // A selection already set, as start_edit leaves it, keeps its field. Otherwise focus begins at
  // the first field, since on_killfocus drops the selection.
  if (!has(hwnd, VCST_FIELDSEL)) {
    d->cur = 0;
    add(hwnd, VCST_FIELDSEL);
  }
  d->f[d->cur].caret = d->f[d->cur].len;
  caret_on(hwnd, d);
  repaint(hwnd);
}

// Losing focus corrects the current field but leaves VCST_EDITING set; end_edit is what clears it.
void on_killfocus(HWND hwnd, valuectl_data_t* d) {
  caret_off(hwnd);
  drop(hwnd, VCST_FOCUSED);
  repaint_frame(hwnd);
  correct(hwnd, d, d->cur);
  drop(hwnd, VCST_FIELDSEL);
  repaint(hwnd);
}

void end_edit(HWND hwnd, valuectl_data_t* d) {
  drop(hwnd, VCST_EDITING);
  correct(hwnd, d, d->cur);
  drop(hwnd, VCST_FIELDSEL);
  caret_off(hwnd);
  repaint(hwnd);
}

// ---- Drawing ---------------------------------------------------------------------------------

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  const valuectl_data_t* d = data(hwnd);
  if (!pdc || !d) return;
  HDC dc = pdc.get();
  const SIZE c = client_size(hwnd);
  fill(dc, RECT{0, 0, c.cx, c.cy}, 4);
  const COLORREF fg = sys(has(hwnd, VCST_DISABLED) ? 17 : 9);
  const int y = std::max(0, int(c.cy - d->cell_h) / 2);
  for (int i = 0; i < d->count; ++i) {
    const valuectl_field_t& f = d->f[i];
    if (const char* sep = separator(hwnd, d, i)) draw_text(dc, f.sep_x - d->cell_w / 2, y, sep, 1, fg, sys(1));
    const bool selected = i == d->cur && has(hwnd, VCST_FIELDSEL);
    if (f.len) draw_text(dc, f.text_x, y, f.text, f.len, fg, sys(selected ? 2 : 1));
  }
}

// The order of the tests is the precedence: disabled hides focus, and focus hides hover.
int frame_brush(uint32_t s) {
  if (s & VCST_DISABLED) return 1;
  if (s & VCST_FOCUSED) return 6;
  if (s & VCST_HOVER) return 5;
  return 3;
}

LRESULT on_create(HWND hwnd, Vc cls) {
  auto* d = new (std::nothrow) valuectl_data_t;
  // Returning -1 from WM_CREATE makes the window creation fail.
  if (!d) return -1;
  MwSetWindowData(hwnd, d);
  d->cls = cls;
  const SIZE cell = text_size(hwnd, "X");
  d->cell_w = std::max(1, int(cell.cx));
  d->cell_h = int(cell.cy);
  // build needs the class, and layout needs both the fields and the cell width, so the order of
  // these steps matters.
  build(hwnd, d);
  layout(hwnd, d);
  set_state(hwnd, (style(hwnd) & WS_DISABLED) ? VCST_DISABLED : 0);
  return 0;
}

LRESULT valuectl_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, Vc cls) {
  // WM_CREATE is handled before the lookup because the record does not exist yet. Messages that
  // arrive without a record get the default handling.
  if (msg == WM_CREATE) return on_create(hwnd, cls);
  valuectl_data_t* d = data(hwnd);
  if (!d) return DefWindowProc(hwnd, msg, wParam, lParam);
  // An IPADDRESS ignores keys, digits and clicks while disabled; the others
  // only look disabled.
  const bool deaf = cls == Vc::Ip && has(hwnd, VCST_DISABLED);
  switch (msg) {
    case WM_DESTROY:
      caret_off(hwnd);
      // The pointer is cleared before the record is freed, so a later message finds no record
      // rather than a dangling one.
      MwSetWindowData(hwnd, nullptr);
      delete d;
      return 0;
    case WM_SIZE: layout(hwnd, d); return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_NCCALCSIZE: border_calcsize(hwnd, lParam); return 0;
    case WM_NCPAINT: paint_border(hwnd, frame_brush(state(hwnd)), false); return 0;
    case WM_SETFOCUS: on_setfocus(hwnd, d); return 0;
    case WM_KILLFOCUS: on_killfocus(hwnd, d); return 0;
    case WM_KEYDOWN:
      if (!deaf) on_key(hwnd, d, int(wParam));
      return 0;
    case WM_CHAR:
      if (!deaf) on_char(hwnd, d, unsigned(wParam));
      return 0;
    case WM_LBUTTONDOWN:
      if (!deaf) on_click(hwnd, d, GET_X_LPARAM(lParam));
      return 0;
    case WM_MOUSEMOVE:
      if (!has(hwnd, VCST_HOVER) && take_hover(hwnd, VCST_HOVER)) repaint_frame(hwnd);
      return 0;
    case WM_CAPTURECHANGED:  // lost without the pointer leaving: no hover shown
      if (hover_lost(hwnd, VCST_HOVER)) repaint_frame(hwnd);
      return 0;
    case WM_NCMOUSEMOVE:
      if (wParam == HTNOWHERE && has(hwnd, VCST_HOVER)) {
        end_hover(hwnd, VCST_HOVER);
        repaint_frame(hwnd);
      }
      return 0;
    case WM_ENABLE:
      if (wParam)
        drop(hwnd, VCST_DISABLED);
      else
        add(hwnd, VCST_DISABLED);
      end_hover(hwnd, VCST_HOVER);
      repaint_frame(hwnd);
      repaint(hwnd);
      return 0;
    case WM_SHOWWINDOW:
      if (!wParam) end_hover(hwnd, VCST_HOVER);
      return 0;
    case WM_GETDLGCODE: return 0x89;
    case VCM_SETVALUE:
      // Writing a value sends the parent no notification. Out-of-range parts are clamped by
      // set_value.
      set_value(hwnd, d, uint32_t(lParam));
      changed(hwnd, d);
      return 0;
    case VCM_GETVALUE: return LRESULT(get_value(hwnd, d));
    case VCM_SETFORMAT: {
      if (cls != Vc::Date && cls != Vc::Time) return 0;
      // A half-typed date is completed first, so that the packed value carried over to the new
      // field order is a real date.
      if (cls == Vc::Date) date_fix(find(d, VCF_YEAR), find(d, VCF_MONTH), find(d, VCF_DAY));
      // The value must be read while the old style and fields still stand, since build empties
      // them. 05 PM is read as hour 17 and written back as "17" once the 12-hour style is gone.
      const uint32_t v = get_value(hwnd, d);
      const DWORD mask = cls == Vc::Date ? DCS_FORMAT : TCS_FORMAT;
      SetWindowLong(hwnd, GWL_STYLE, LONG((style(hwnd) & ~mask) | (DWORD(lParam) & mask)));
      build(hwnd, d);
      layout(hwnd, d);
      set_value(hwnd, d, v);
      changed(hwnd, d);
      return 0;
    }
    case EM_ENDEDIT: end_edit(hwnd, d); return 0;
    case WM_SETTEXT:
    case WM_ERASEBKGND:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_KEYUP:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM register_class(const char* name, WNDPROC proc) { return register_control(name, proc, BLACK_BRUSH); }

}  // namespace

// The class name is tested before the record is fetched, because another class's window data would
// be read as the wrong type. For other windows the result is null, with count 0 and current -1.
// The returned fields belong to the window and are gone after its WM_DESTROY.
const valuectl_field_t* valuectl_fields(HWND hwnd, int* count, int* current) {
  char cls[16];
  const valuectl_data_t* d = nullptr;
  if (GetClassName(hwnd, cls, sizeof cls) > 0) {
    const std::string_view k = cls;
    if (k == "IPADDRESS" || k == "DATECTRL" || k == "TIMECTRL" || k == "PLANCTRL") d = data(hwnd);
  }
  if (count) *count = d ? d->count : 0;
  if (current) *current = d ? d->cur : -1;
  return d ? d->f : nullptr;
}

// A window procedure has no parameter for the class, so each class has its own entry that passes
// its Vc on to the shared one.
LRESULT ipaddress_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return valuectl_proc(hwnd, msg, wParam, lParam, Vc::Ip);
}
LRESULT datectrl_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return valuectl_proc(hwnd, msg, wParam, lParam, Vc::Date);
}
LRESULT timectrl_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return valuectl_proc(hwnd, msg, wParam, lParam, Vc::Time);
}
LRESULT planctrl_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return valuectl_proc(hwnd, msg, wParam, lParam, Vc::Plan);
}

// The names registered here must stay the same as those valuectl_fields compares with.
ATOM MwRegisterIpaddressControl() { return register_class("IPADDRESS", ipaddress_proc); }
ATOM MwRegisterDatectrlControl() { return register_class("DATECTRL", datectrl_proc); }
ATOM MwRegisterTimectrlControl() { return register_class("TIMECTRL", timectrl_proc); }
ATOM MwRegisterPlanctrlControl() { return register_class("PLANCTRL", planctrl_proc); }

}  // namespace kiv::menu
