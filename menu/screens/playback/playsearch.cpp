// PLAYSEARCH: the recording search of the playback window. The day, the
// start and end time, the play type, the record type and the channels
// make a search of the recorder's record index (REC_CMD_SEARCH), listed
// sixteen rows a page; PLAY hands the chosen row, or the time range, to
// the dialog's owner (the control bar). The dialog never talks to the
// playback module itself.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/pictures/pictures.h"
#include "menu/screens/playback/playback.h"
#include "protocol/bytes.h"
#include "protocol/rec_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Message 36 answers both an empty channel mask and a bad time range. Message 37 answers a failed
// or empty reply and is also what search_form_send gives to the busy state.
constexpr int kMsgTimeWrong = 36, kMsgNotFound = 37;

constexpr auto kGridIds = search_form_grid(PS_DATE);
// Ties the 0xFFFF written inside search_form_grid to the focus grid's own end mark: the date field
// must stand alone in the first row and the last row must be closed.
static_assert(kGridIds[1] == kGridEnd && kGridIds.back() == kGridEnd);

// Shared by every function of the dialog. The list rows' item data point into its records buffer,
// so a page turn empties the list before the reply is read over that buffer.
playsearch_state_t g_ps;
focus_grid_t g_grid;

HWND item(int id) { return GetDlgItem(g_ps.wnd, id); }
const char* msg(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }

void show_box(int index) {
  if (g_ps.wnd && index == kMsgNotFound) ++g_ps.not_found;
  msgbox_message(g_ps.wnd, index);
}

// Start and end of the dialog's range; false when invalid.
bool read_range(int64_t* start, int64_t* end) { return search_form_range(g_ps.wnd, PS_DATE, start, end); }

uint8_t record_type() { return search_form_type(g_ps.wnd, PS_DATE); }

void show_page_text() { search_form_page_text(g_ps.wnd, PS_DATE, g_ps.cur_page, g_ps.page_count); }

// The old result goes before the new range is checked, so a refused search leaves an empty list.
// With page_count at 0 turn_page refuses both directions, which also blocks turning until the new
// search is answered.
void search() {
  if (g_ps.page_count > 0) {
    g_ps.page_count = g_ps.cur_page = 0;
    SetWindowText(item(PS_PAGE), cur_lang_desc ? cur_lang_desc->labels[PS_PAGE] : "000 / 000");
    SendMessage(item(PS_LIST), LB_RESETCONTENT, 0, 0);
  }
  std::memset(g_ps.head, 0, sizeof g_ps.head);
  int64_t start = 0, end = 0;
  if (g_ps.mask == 0 || !read_range(&start, &end)) {
    show_box(kMsgTimeWrong);
    return;
  }
  search_form_send(g_ps.wnd, proto::REC_CMD_SEARCH, g_ps.head, start, end, g_ps.mask, record_type());
}

// Sends g_ps.head back with a step in it. cur_page moves at once, before the reply, because
// on_result numbers the rows from it: going on from page 1 makes it 2, and the rows then start at
// 17.
void turn_page(int next) {
  // One turn at a time: the next one must start from the head that the reply to this one stores.
  if (g_ps.outstanding) return;
  // At page 3 of 3 the next page is refused, at page 1 the previous one.
  if (next ? g_ps.cur_page >= g_ps.page_count : g_ps.cur_page <= 1) return;
  g_ps.turn_start_us = clk::monotonic_us();
  SendMessage(item(PS_LIST), LB_RESETCONTENT, 0, 0);
  search_form_turn(proto::REC_CMD_SEARCH, g_ps.head, next);
  g_ps.cur_page += next ? 1 : -1;
  g_ps.outstanding = 1;
}

// A reply the owner handed on: the head and records from its body.
void on_result(const proto::net_cmd_head_t& h, LinkBody* body) {
  // Done before the reply is judged, so that a failed reply also releases the dialog for another
  // try.
  g_ps.outstanding = 0;
  dlg_clear_busy(g_ps.wnd);
  ++g_ps.replies;
  g_ps.read_away = 0;
  uint8_t head[kSearchHeadSize];
  // The body is read in order, head first and records after it. A missing body, an error code or a
  // short read all end as "not found".
  bool ok = h.cmdReturnCode == 0 && body && body->read(head, sizeof head) == sizeof head;
  int count = 0;
  if (ok) {
    // Taken as signed, so a count with its top bit set fails the test below instead of passing as
    // a huge number.
    const int32_t announced = int32_t(proto::get_le32(head + 16));
    ok = announced > 0;
    // The buffer holds one page; what the recorder sent beyond it is read
    // away (the reply may carry up to 57 records).
    count = announced > kSearchPageRows ? kSearchPageRows : announced;
    // At most 16 * 24 = 384 bytes, exactly the size of the records buffer.
    if (ok && body->read(g_ps.records, size_t(count) * kSearchRecordSize) != size_t(count) * kSearchRecordSize)
      ok = false;
    // With 57 records announced, 16 are kept and 41 are read into a scratch record one by one; the
    // loop stops early at a short read. read_away is the announced excess, not the number really
    // read.
    if (ok && announced > count) {
      g_ps.read_away = announced - count;
      uint8_t skip[kSearchRecordSize];
      for (int i = count; i < announced && body->read(skip, sizeof skip) == sizeof skip; ++i) {
      }
    }
  }
  if (!ok) {
    show_box(kMsgNotFound);
    return;
  }
  // Stored only after a complete reply, since the next page turn is built on this head.
  std::memcpy(g_ps.head, head, sizeof head);
  g_ps.record_count = count;
  // Param 0 marks the answer to a new search; only that one sets the page count, rounded up: 33
  // records give (33 + 15) / 16 = 3 pages, 32 give 2. A turn keeps the count and the page that
  // turn_page chose.
  if (h.param == 0) {
    const uint32_t total = proto::get_le32(head + 28);
    g_ps.page_count = int((total + kSearchPageRows - 1) / kSearchPageRows);
    g_ps.cur_page = 1;
  }
  playsearch_add_rows(item(PS_LIST), (g_ps.cur_page - 1) * kSearchPageRows + 1, g_ps.records, count);
  show_page_text();
  if (h.param != 0 && g_ps.turn_start_us) {
    // A page turn: the rows painted now, its time kept for the dump.
    UpdateWindow(item(PS_LIST));
    // Measured after the list has been painted, so the time covers request, reply and drawing.
    // Clearing the start keeps a later reply without a click from being timed.
    g_ps.turn_us = clk::monotonic_us() - g_ps.turn_start_us;
    g_ps.turn_start_us = 0;
  }
}

// Channel boxes come first, then buttons, list and play type. What none of them returns from,
// unknown clicks included, goes on to dlg_on_notify at the end.
void on_command(HWND hwnd, WPARAM wp, LPARAM lp) {
  const int id = int(LOWORD(wp));
  const unsigned code = HIWORD(wp);
  if (id >= PS_CHANNEL && id < PS_CHANNEL + 8 && code == BN_CLICKED) {
    search_form_toggle(g_ps.wnd, PS_DATE, id, &g_ps.mask);
    return;
  }
  if (code == BN_CLICKED) {
    switch (id) {
      case PS_SEARCH: search(); return;
      case PS_PREV: turn_page(0); return;
      case PS_NEXT: turn_page(1); return;
      case PS_PLAY: playsearch_play(hwnd); return;
      // Posted and not sent, so the owner acts on it only after this handler has returned.
      case PS_EXIT: PostMessage(g_ps.owner, WM_SEARCH_CLOSED, 0, 0); return;
      default: break;
    }
  }
  if (id == PS_LIST) {
    if (code == LBN_LEFT) return turn_page(0);
    if (code == LBN_RIGHT) return turn_page(1);
    if (code == LBN_DBLCLK) return playsearch_play(hwnd);
  }
  if (id == PS_PLAYTYPE && code == CBN_SELCHANGE) {
    // No selection (-1) and choosing the same type again change nothing. Only FILE SELECT needs a
    // row, so only it enables the list.
    const int t = int(SendMessage(item(PS_PLAYTYPE), CB_GETCURSEL, 0, 0));
    if (t >= 0 && t != g_ps.play_type) {
      g_ps.play_type = t;
      EnableWindow(item(PS_LIST), t == 0);
    }
    return;
  }
  // The list is disabled while the number keyboard of a date or time field is wanted, and enabled
  // when it closes or loses focus. TIME LIMIT must stay out of this, or closing the keyboard would
  // enable a list that mode keeps disabled. The notice still reaches dlg_on_notify below.
  if (g_ps.play_type == 0 && (id == PS_DATE || id == PS_START || id == PS_END)) {
    if (code == EN_WANTNUMKBD) EnableWindow(item(PS_LIST), FALSE);
    if (code == KBN_CLOSED || code == KBN_LOSTFOCUS) EnableWindow(item(PS_LIST), TRUE);
  }
  dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
}

LRESULT playsearch_proc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_SEARCH_RESULT:
      // lParam must point at a valid header, which is used unchecked; the body in wParam may be
      // null.
      on_result(*reinterpret_cast<const proto::net_cmd_head_t*>(lp), reinterpret_cast<LinkBody*>(wp));
      return 0;
    case WM_COMMAND: on_command(hwnd, wp, lp); return 0;
    case WM_KEYDOWN:
      // These two keys act as the PLAY button and never reach the focus grid.
      if (wp == 250 || wp == 112) {
        playsearch_play(hwnd);
        return 0;
      }
      dlg_on_key(hwnd, int(wp), lp, &g_grid, playsearch_close);
      return 0;
    case WM_DESTROY:
      kit_untrack_dialog(hwnd);
      dlg_clear_busy(hwnd);
      // Only the current dialog clears the handle, so the end of an older window cannot wipe that
      // of a newer one.
      if (g_ps.wnd == hwnd) g_ps.wnd = nullptr;
      return 0;
    // These end here and are not passed to dlg_default_proc.
    case WM_CREATE: case WM_SIZE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND: case WM_SHOWWINDOW:
    case 0xA2: case 0xA4: case 0xA5: case WM_KEYUP: case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      return 0;
    default: return dlg_default_proc(hwnd, m, wp, lp, &g_grid, playsearch_close);
  }
}

}  // namespace

const playsearch_state_t& playsearch_state() { return g_ps; }

// For 2024-03-05 the date is 0x07E80305, giving tm_year 124, tm_mon 2 and tm_mday 5. mktime
// normalises fields out of range, so a day past the month's end becomes a day of the next month
// and not an error.
int64_t playsearch_time(uint32_t date, uint32_t time) {
  struct tm t{};
  t.tm_year = int(date >> 16) - 1900;
  t.tm_mon = int((date >> 8) & 0xFF) - 1;
  t.tm_mday = int(date & 0xFF);
  t.tm_hour = int((time >> 16) & 0xFF);
  t.tm_min = int((time >> 8) & 0xFF);
  t.tm_sec = int(time & 0xFF);
  // Lets mktime find out whether daylight saving time applies on that day.
  t.tm_isdst = -1;
  const time_t v = mktime(&t);
  return v == time_t(-1) ? -1 : int64_t(v);
}

// The unit changes at each step of 1024, which keeps the text within 8 characters. Use or copy the
// result before calling again.
const char* format_file_size(uint32_t value, uint32_t unit) {
  static char out[9];
  char text[64];
  if (unit == 0) {
    // Up to 2048 bytes count as nothing: 1536 shows 0, while 3072 shows "   3.00K" after the
    // padding at the end.
    if (value <= 2048)
      std::snprintf(text, sizeof text, "    0   ");
    else if (value < 0x100000)
      std::snprintf(text, sizeof text, "%6.2fK", double(float(value) / 1024.0f));
    else if (value <= 0x3FFFFFFF)
      std::snprintf(text, sizeof text, "%6.2fM", double(float(value) / 1048576.0f));
    else
      std::snprintf(text, sizeof text, "%6.2fG", double(float(value) / 1073741824.0f));
  } else {
    // Here the value is already in kilobytes: 500 gives "    500K" and 2048 gives "   2.00M".
    if (value < 1024)
      std::snprintf(text, sizeof text, "%7luK", static_cast<unsigned long>(value));
    else if (value < 0x100000)
      std::snprintf(text, sizeof text, "%6.2fM", double(float(value) / 1024.0f));
    else
      std::snprintf(text, sizeof text, "%6.2fG", double(float(value) / 1048576.0f));
  }
  // Pads on the left and cuts at 8, so every branch above yields the same width and the list's
  // columns stay in line.
  std::snprintf(out, sizeof out, "%8.8s", text);
  return out;
}

// Reads from each record the size at byte 4, start at 8, end at 12, the channel counted from 0 at
// 16 and the type in the low four bits of byte 17.
void playsearch_add_rows(HWND list, int first, const uint8_t* records, int count) {
  if (!list || !records) return;
  for (int i = 0; i < count; ++i) {
    const uint8_t* r = records + size_t(i) * kSearchRecordSize;
    const time_t start = time_t(proto::get_le32(r + 8)), end = time_t(proto::get_le32(r + 12));
    struct tm s{}, e{};
    // Skipping leaves a gap in the shown numbers, and from there a row's index no longer equals
    // its record's index. The item data is the reliable way from row to record.
    if (!localtime_r(&start, &s) || !localtime_r(&end, &e)) continue;
    const unsigned type = r[17] & 0xF;
    // An unknown type, or no language, shows four blanks.
    const char* type_text = cur_lang_desc && type <= 2 ? cur_lang_desc->messages[33 + type] : "    ";
    char row[96];
    std::snprintf(row, sizeof row, "%-4d  %02u  %s %s %02d:%02d:%02d %02d:%02d:%02d", first + i,
                  unsigned(r[16]) + 1, type_text, format_file_size(proto::get_le32(r + 4), 0), s.tm_hour,
                  s.tm_min, s.tm_sec, e.tm_hour, e.tm_min, e.tm_sec);
    const LRESULT at = SendMessage(list, LB_ADDSTRING, 0, LPARAM(row));
    // The pointer is stored, not the record, so the caller's buffer must stay in place and
    // unchanged as long as the rows exist.
    if (at >= 0) SendMessage(list, LB_SETITEMDATA, WPARAM(at), LPARAM(r));
  }
}

HWND search_form_window(const char* cls, int window_id) {
  win_rect_t rc{0, 0, 0, 0};
  if (!lang_window_place(cur_lang_desc, window_id, &rc)) return nullptr;
  HWND w = CreateWindowEx(0, cls, cur_lang_desc->captions[window_id], 0x00CF0000, rc.x, rc.y, rc.width, rc.height,
                          nullptr, window_id, nullptr, nullptr);
  if (w && menu_font) SetWindowFont(w, menu_font, FALSE);
  return w;
}

uint32_t search_form_create(HWND dialog, const search_form_t& f, bool all_channels, focus_grid_t* grid,
                            const uint16_t* grid_ids) {
  // One id serves for both the control and its entry in the language tables, so the offsets must
  // match those tables.
  auto add = [&](const char* cls, int offset, DWORD style) {
    return ctrl_create_desc(cur_lang_desc, dialog, cls, f.date + offset, style, nullptr);
  };
  // Offsets -1, 1, 3, 5, 7 and 9: for PLAYSEARCH, with its date field at 7, the labels are 6 to 16
  // in steps of two.
  for (int label = -1; label <= 9; label += 2) add("STATIC", label, 0x50002000);
  HWND date = add("DATECTRL", 0, 0x50800000 | DWORD(view.date_style));
  const time_t now = clk::now();
  struct tm t{};
  localtime_r(&now, &t);
  // Packed the way playsearch_time unpacks it, with the full year and the month counted from 1.
  SendMessage(date, VCM_SETVALUE, 0, LPARAM((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday));
  SendMessage(add("TIMECTRL", SF_START, 0x50800000 | DWORD(view.time_style)), VCM_SETVALUE, 0, 0);
  // 0x17, 0x3B, 0x3B is 23:59:59, so the form opens on the whole day.
  SendMessage(add("TIMECTRL", SF_END, 0x50800000 | DWORD(view.time_style)), VCM_SETVALUE, 0, 0x173B3B);
  HWND mode = add("COMBOBOX", SF_MODE, 0x50801000);
  SendMessage(mode, CB_ADDSTRING, 0, LPARAM(msg(27)));
  SendMessage(mode, CB_ADDSTRING, 0, LPARAM(msg(28)));
  SendMessage(mode, CB_SETCURSEL, WPARAM(f.mode), 0);
  HWND type = add("COMBOBOX", SF_RECTYPE, 0x50800000);
  // Entry 0 carries 255 for every type, entries 1 to 3 carry types 0 to 2; search_form_type reads
  // this data and not the entry's index.
  const uint8_t data[4] = {255, 0, 1, 2};
  for (int i = 0; i < 4; ++i) {
    SendMessage(type, CB_ADDSTRING, 0, LPARAM(msg(29 + i)));
    SendMessage(type, CB_SETITEMDATA, WPARAM(i), LPARAM(data[i]));
  }
  SendMessage(type, CB_SETCURSEL, 0, 0);
  // Mask and check marks are set together and must agree. Without all_channels the mask is 0, and
  // PLAYSEARCH refuses to search until a box is checked.
  uint32_t mask = 0;
  for (int c = 0; c < 8; ++c) {
    HWND b = add("BUTTON", SF_CHANNEL + c, 0x50800002);
    if (all_channels) {
      mask |= 1u << c;
      SendMessage(b, BM_SETCHECK, 1, 0);
    }
  }
  add("BUTTON", SF_SEARCH, 0x50800400);
  // A page holds kSearchPageRows rows, more than the list shows: its scroll
  // bar brings every one to the mouse.
  HWND list = add("LISTBOX", SF_LIST, f.list_style | WS_VSCROLL);
  if (f.mode != 0) EnableWindow(list, FALSE);  // TIME LIMIT: no row to choose
  // The page buttons show their pictures only.
  HWND prev = add("BUTTON", SF_PREV, 0x50000080);
  if (const button_images_t* set = menu_button_set(f.prev_set)) SendMessage(prev, BM_SETIMAGES, WPARAM(set), 0);
  add("STATIC", SF_PAGE, 0x50002000);
  HWND next = add("BUTTON", SF_NEXT, 0x50000080);
  if (const button_images_t* set = menu_button_set(f.next_set)) SendMessage(next, BM_SETIMAGES, WPARAM(set), 0);
  add("BUTTON", SF_ACTION, 0x50800400);
  HWND exitb = add("BUTTON", SF_EXIT, 0x50800400);
  if (exitb) SetWindowText(exitb, msg(7));
  // Needs the SEARCH button to exist already. The ten rows must match search_form_grid, and
  // grid_ids is kept as a pointer, so the array must outlive the dialog.
  grid->home = GetDlgItem(dialog, f.date + SF_SEARCH);
  grid->rows = 10;
  grid->ids = grid_ids;
  kit_track_dialog(dialog, grid);
  return mask;
}

bool search_form_range(HWND dialog, int date, int64_t* start, int64_t* end) {
  const uint32_t day = uint32_t(SendMessage(GetDlgItem(dialog, date), VCM_GETVALUE, 0, 0));
  *start = playsearch_time(day, uint32_t(SendMessage(GetDlgItem(dialog, date + SF_START), VCM_GETVALUE, 0, 0)));
  *end = playsearch_time(day, uint32_t(SendMessage(GetDlgItem(dialog, date + SF_END), VCM_GETVALUE, 0, 0)));
  // Both times belong to one day, so 22:00 to 02:00 is refused, as are equal times. start and end
  // are written even when the result is false.
  return *start != -1 && *start < *end;
}

uint8_t search_form_type(HWND dialog, int date) {
  HWND type = GetDlgItem(dialog, date + SF_RECTYPE);
  const LRESULT sel = SendMessage(type, CB_GETCURSEL, 0, 0);
  // With nothing selected entry 0 is read, which means all types.
  return uint8_t(SendMessage(type, CB_GETITEMDATA, WPARAM(sel < 0 ? 0 : sel), 0));
}

void search_form_toggle(HWND dialog, int date, int id, uint32_t* mask) {
  // The id must be one of the eight boxes: in PLAYSEARCH id 19 is 19 - 17 = bit 2. The box is then
  // drawn from the mask, so the two cannot drift apart.
  const uint32_t bit = 1u << (id - (date + SF_CHANNEL));
  *mask ^= bit;
  SendMessage(GetDlgItem(dialog, id), BM_SETCHECK, (*mask & bit) ? 1 : 0, 0);
}

void search_form_page_text(HWND dialog, int date, int cur, int count) {
  char text[32];
  std::snprintf(text, sizeof text, "%03d / %03d", cur, count);
  SetWindowText(GetDlgItem(dialog, date + SF_PAGE), text);
}

// `head` must hold kSearchHeadSize bytes and belongs to the caller, who keeps it for later turns.
void search_form_send(HWND dialog, uint32_t tag, uint8_t* head, int64_t start, int64_t end, uint32_t mask,
                      uint8_t type) {
  proto::rec_search_head_t h;
  h.start = uint32_t(start);
  h.end = uint32_t(end);
  h.channel_mask = mask;
  h.page = kSearchPageRows;
  h.type = type;
  h.new_search = 1;
  proto::rec_search_req_encode(h, head);
  // Set before the request goes out; on_result clears it again.
  dlg_set_busy_for(dialog, kMsgNotFound, nullptr);
  req_send(tag, 4, 0, head, kSearchHeadSize, 0);
}

// Works on the head of a search already answered, overwriting the record count at byte 16 with a
// signed step: 16 forward, or -16 (0xFFFFFFF0) back. The last argument of req_send is 2 or 1 here
// and 0 for a new search, the value on_result tests in the reply.
void search_form_turn(uint32_t tag, uint8_t* head, int next) {
  proto::put_le32(head + 16, uint32_t(next ? kSearchPageRows : -kSearchPageRows));
  head[40] = 0;
  req_send(tag, 4, 0, head, kSearchHeadSize, next ? 2 : 1);
}

int playsearch_register() {
  screen_register_class("PLAYSEARCH", playsearch_proc);
  return 1;
}

HWND playsearch_create(HWND owner, int all_channels) {
  if (!cur_lang_desc) return nullptr;
  // A fresh state forgets the last search and its counters. Its play_type of 1 must equal the mode
  // passed to the form below, or the list would be enabled for the wrong type.
  g_ps = playsearch_state_t{};
  g_ps.owner = owner;
  g_grid = focus_grid_t{};
  HWND w = search_form_window("PLAYSEARCH", kSearchWindowId);
  if (!w) return nullptr;
  g_ps.wnd = w;
  g_ps.mask = search_form_create(w, {PS_DATE, 1, 0x50C00001, "search_prev", "search_next"}, all_channels, &g_grid,
                                 kGridIds.data());
  return w;
}

// Acts only on a real change: showing a visible dialog, hiding a hidden one or any other `show`
// value does nothing, so the focus is not moved needlessly.
void playsearch_show(HWND dialog, int show, int raise) {
  if (!dialog) return;
  const bool visible = IsWindowVisible(dialog);
  if (show == 1 && !visible) {
    // Raised before it is shown, so that it appears in its final place in the window order.
    if (raise) SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, 0x1B);
    ShowWindow(dialog, SW_SHOW);
    focus_grid_sync(&g_grid);
    if (g_grid.home) SetFocus(g_grid.home);
  } else if (show == 0 && visible) {
    ShowWindow(dialog, SW_HIDE);
  }
}

void playsearch_play(HWND dialog) {
  // Refuses a null handle and any window but the current dialog.
  if (dialog != g_ps.wnd || !dialog) return;
  if (g_ps.play_type == 1) {
    int64_t start = 0, end = 0;
    if (g_ps.mask == 0 || !read_range(&start, &end)) {
      show_box(kMsgTimeWrong);
      return;
    }
    search_time_range_t r;
    r.start = uint32_t(start);
    r.end = uint32_t(end);
    r.mask = g_ps.mask;
    r.type = record_type();
    // The range lives on this stack, so it must be sent and not posted, and the owner has to copy
    // what it wants to keep.
    SendMessage(g_ps.owner, WM_SEARCH_PLAYTIME, 0, LPARAM(&r));
    return;
  }
  const LRESULT row = SendMessage(item(PS_LIST), LB_GETCURSEL, 0, 0);
  // Without a chosen row nothing happens. The list goes along so that the owner can reach the
  // record through the row's item data.
  if (row != -1) SendMessage(g_ps.owner, WM_SEARCH_PLAYFILE, WPARAM(row), LPARAM(item(PS_LIST)));
}

// Also the close callback of the key and default handling. It closes the popups and tells the
// owner, but does not destroy the dialog itself.
int playsearch_close(HWND dialog) {
  dlg_close_popups(dialog, 1);
  PostMessage(g_ps.owner, WM_SEARCH_CLOSED, 0, 0);
  return 0;
}

}  // namespace kiv::menu
