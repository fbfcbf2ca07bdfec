// BAKSEARCH: the backup window's search dialog. Like the playback's
// recording search it finds a day's recordings in the record index, 16
// rows a page (REC_CMD_BACKUP_SEARCH); in FILE SELECT mode the rows chosen
// (several at once) are appended to the backup list, in TIME LIMIT mode
// the day's time range for each chosen channel. It lives hidden beside the
// backup window, which hands it its search replies.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/backup/backup.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/pictures/pictures.h"
#include "protocol/bytes.h"
#include "protocol/rec_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kMsgTimeWrong = 36, kMsgNotFound = 37;

constexpr uint16_t kGridIds[] = {BS_DATE, kGridEnd, BS_START, kGridEnd, BS_END, kGridEnd, BS_MODE, kGridEnd,
                                 BS_RECTYPE, kGridEnd, 692, 693, 694, 695, kGridEnd, 696, 697, 698, 699, kGridEnd,
                                 BS_SEARCH, kGridEnd, BS_LIST, kGridEnd, BS_PREV, BS_NEXT, BS_APPEND, BS_EXIT,
                                 kGridEnd};

baksearch_state_t g_bs;
focus_grid_t g_grid;

HWND item(int id) { return GetDlgItem(g_bs.wnd, id); }
const char* msg(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }

void show_box(int index) {
  if (index == kMsgNotFound) ++g_bs.not_found;
  msgbox_message(g_bs.wnd, index);
}

bool read_range(int64_t* start, int64_t* end) {
  const uint32_t day = uint32_t(SendMessage(item(BS_DATE), VCM_GETVALUE, 0, 0));
  *start = playsearch_time(day, uint32_t(SendMessage(item(BS_START), VCM_GETVALUE, 0, 0)));
  *end = playsearch_time(day, uint32_t(SendMessage(item(BS_END), VCM_GETVALUE, 0, 0)));
  return g_bs.mask != 0 && *start != -1 && *start < *end;
}

uint8_t record_type() {
  const LRESULT sel = SendMessage(item(BS_RECTYPE), CB_GETCURSEL, 0, 0);
  return uint8_t(SendMessage(item(BS_RECTYPE), CB_GETITEMDATA, WPARAM(sel < 0 ? 0 : sel), 0));
}

void search() {
  if (g_bs.page_count > 0) {
    g_bs.page_count = g_bs.cur_page = 0;
    SetWindowText(item(BS_PAGE), cur_lang_desc->labels[BS_PAGE]);
    SendMessage(item(BS_LIST), LB_RESETCONTENT, 0, 0);
  }
  std::memset(g_bs.head, 0, sizeof g_bs.head);
  int64_t start = 0, end = 0;
  if (!read_range(&start, &end)) {
    show_box(kMsgTimeWrong);
    return;
  }
  proto::rec_search_head_t h;
  h.start = uint32_t(start);
  h.end = uint32_t(end);
  h.channel_mask = g_bs.mask;
  h.page = kSearchPageRows;
  h.type = record_type();
  h.new_search = 1;
  proto::rec_search_req_encode(h, g_bs.head);
  dlg_set_busy_for(g_bs.wnd, kMsgNotFound, nullptr);
  req_send(proto::REC_CMD_BACKUP_SEARCH, 4, 0, g_bs.head, sizeof g_bs.head, 0);
}

void turn_page(int next) {
  if (g_bs.outstanding) return;
  if (next ? g_bs.cur_page >= g_bs.page_count : g_bs.cur_page <= 1) return;
  SendMessage(item(BS_LIST), LB_RESETCONTENT, 0, 0);
  proto::put_le32(g_bs.head + 16, uint32_t(next ? kSearchPageRows : -kSearchPageRows));
  g_bs.head[40] = 0;
  req_send(proto::REC_CMD_BACKUP_SEARCH, 4, 0, g_bs.head, sizeof g_bs.head, next ? 2 : 1);
  g_bs.cur_page += next ? 1 : -1;
  g_bs.outstanding = 1;
}

// A reply the backup window handed on: the head, then its records; what
// comes beyond the 16 the buffer holds is read away.
void on_result(const proto::net_cmd_head_t& h, LinkBody* body) {
  g_bs.outstanding = 0;
  dlg_clear_busy(g_bs.wnd);
  ++g_bs.replies;
  uint8_t head[kSearchHeadSize];
  bool ok = h.cmdReturnCode == 0 && body && body->read(head, sizeof head) == sizeof head;
  const int32_t announced = ok ? int32_t(proto::get_le32(head + 16)) : 0;
  const int count = announced > kSearchPageRows ? kSearchPageRows : announced;
  ok = ok && announced > 0 &&
       body->read(g_bs.records, size_t(count) * kSearchRecordSize) == size_t(count) * kSearchRecordSize;
  if (!ok) {
    show_box(kMsgNotFound);
    return;
  }
  std::memcpy(g_bs.head, head, sizeof head);
  if (h.param == 0) {
    g_bs.page_count = int((proto::get_le32(head + 28) + kSearchPageRows - 1) / kSearchPageRows);
    g_bs.cur_page = 1;
  }
  playsearch_add_rows(item(BS_LIST), (g_bs.cur_page - 1) * kSearchPageRows + 1, g_bs.records, count);
  char text[32];
  std::snprintf(text, sizeof text, "%03d / %03d", g_bs.cur_page, g_bs.page_count);
  SetWindowText(item(BS_PAGE), text);
}

void append() {
  if (g_bs.mode == 1) {
    int64_t start = 0, end = 0;
    if (!read_range(&start, &end)) {
      show_box(kMsgTimeWrong);
      return;
    }
    search_time_range_t r;
    r.start = uint32_t(start);
    r.end = uint32_t(end);
    r.mask = g_bs.mask;
    r.type = record_type();
    SendMessage(g_bs.owner, WM_BACKUP_ADD_TIME, 0, LPARAM(&r));
    return;
  }
  const LRESULT first = SendMessage(item(BS_LIST), LB_GETNEXTSEL, 0, LPARAM(-1));
  if (first < 0) {
    show_box(kMsgTimeWrong);
    return;
  }
  SendMessage(g_bs.owner, WM_BACKUP_ADD_FILES, WPARAM(first), LPARAM(item(BS_LIST)));
}

void on_command(HWND hwnd, WPARAM wp, LPARAM lp) {
  const int id = int(LOWORD(wp));
  const unsigned code = HIWORD(wp);
  if (code == BN_CLICKED) {
    if (id >= BS_CHANNEL && id < BS_CHANNEL + 8) {
      const uint32_t bit = 1u << (id - BS_CHANNEL);
      g_bs.mask ^= bit;
      SendMessage(item(id), BM_SETCHECK, (g_bs.mask & bit) ? 1 : 0, 0);
      return;
    }
    switch (id) {
      case BS_SEARCH: search(); return;
      case BS_PREV: turn_page(0); return;
      case BS_NEXT: turn_page(1); return;
      case BS_APPEND: append(); return;
      case BS_EXIT: PostMessage(g_bs.owner, WM_SEARCH_CLOSED, 0, 0); return;
      default: return;
    }
  }
  if (id == BS_LIST && (code == LBN_LEFT || code == LBN_RIGHT)) return turn_page(code == LBN_RIGHT);
  if (id == BS_MODE && code == CBN_SELCHANGE) {
    const int m = int(SendMessage(item(BS_MODE), CB_GETCURSEL, 0, 0));
    if (m >= 0) g_bs.mode = m;
    EnableWindow(item(BS_LIST), g_bs.mode == 0);
    return;
  }
  if (code == 1 || code == 8 || code == 9) return;
  if (g_bs.mode == 0) {
    if (code == EN_WANTNUMKBD) EnableWindow(item(BS_LIST), FALSE);
    if (code == KBN_CLOSED || code == KBN_LOSTFOCUS) EnableWindow(item(BS_LIST), TRUE);
  }
  dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
}

LRESULT baksearch_proc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_SEARCH_RESULT:
      on_result(*reinterpret_cast<const proto::net_cmd_head_t*>(lp), reinterpret_cast<LinkBody*>(wp));
      return 0;
    case WM_COMMAND: on_command(hwnd, wp, lp); return 0;
    case WM_DESTROY:
      kit_untrack_dialog(hwnd);
      dlg_clear_busy(hwnd);
      if (g_bs.wnd == hwnd) g_bs.wnd = nullptr;
      return 0;
    case WM_CREATE: case WM_SIZE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND:
    case WM_SHOWWINDOW: case 0xA2: case 0xA4: case 0xA5: case WM_KEYUP: case WM_MOUSEMOVE: case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: case WM_RBUTTONUP:
      return 0;
    default: return dlg_default_proc(hwnd, m, wp, lp, &g_grid, baksearch_close);
  }
}

HWND child(const char* cls, int id, DWORD style, const char* text = nullptr) {
  HWND c = ctrl_create_desc(cur_lang_desc, g_bs.wnd, cls, id, style, nullptr);
  if (c && text) SetWindowText(c, text);
  return c;
}

HWND page_button(int id, const char* set) {
  HWND b = child("BUTTON", id, 0x50000080, "");
  if (const button_images_t* s = menu_button_set(set)) SendMessage(b, BM_SETIMAGES, WPARAM(s), 0);
  return b;
}

}  // namespace

const baksearch_state_t& baksearch_state() { return g_bs; }

int baksearch_register() {
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hbrBackground = GetStockObject(4);
  wc.lpfnWndProc = baksearch_proc;
  wc.lpszClassName = "BAKSEARCH";
  RegisterClass(&wc);
  return 1;
}

HWND baksearch_create(HWND owner) {
  if (!cur_lang_desc) return nullptr;
  g_bs = baksearch_state_t{};
  g_bs.owner = owner;
  g_grid = focus_grid_t{};
  set_menu_palette(0);
  win_rect_t rc{0, 0, 0, 0};
  if (!lang_window_place(cur_lang_desc, kBaksearchWindowId, &rc)) return nullptr;
  HWND w = CreateWindowEx(0, "BAKSEARCH", cur_lang_desc->captions[kBaksearchWindowId], 0x00CF0000, rc.x, rc.y,
                          rc.width, rc.height, nullptr, kBaksearchWindowId, nullptr, nullptr);
  if (!w) return nullptr;
  g_bs.wnd = w;
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  for (int id : {681, 683, 685, 687, 689, 691}) child("STATIC", id, 0x50002000);
  const time_t now = clk::now();
  struct tm t{};
  localtime_r(&now, &t);
  SendMessage(child("DATECTRL", BS_DATE, 0x50800000 | DWORD(view.date_style)), VCM_SETVALUE, 0,
              LPARAM((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday));
  SendMessage(child("TIMECTRL", BS_START, 0x50800000 | DWORD(view.time_style)), VCM_SETVALUE, 0, 0);
  SendMessage(child("TIMECTRL", BS_END, 0x50800000 | DWORD(view.time_style)), VCM_SETVALUE, 0, 0x173B3B);
  HWND mode = child("COMBOBOX", BS_MODE, 0x50801000);
  SendMessage(mode, CB_ADDSTRING, 0, LPARAM(msg(27)));
  SendMessage(mode, CB_ADDSTRING, 0, LPARAM(msg(28)));
  SendMessage(mode, CB_SETCURSEL, 0, 0);
  HWND type = child("COMBOBOX", BS_RECTYPE, 0x50800000);
  const uint8_t data[4] = {255, 0, 1, 2};
  for (int i = 0; i < 4; ++i) {
    SendMessage(type, CB_ADDSTRING, 0, LPARAM(msg(29 + i)));
    SendMessage(type, CB_SETITEMDATA, WPARAM(i), LPARAM(data[i]));
  }
  SendMessage(type, CB_SETCURSEL, 0, 0);
  for (int c = 0; c < 8; ++c) {
    SendMessage(child("BUTTON", BS_CHANNEL + c, 0x50800002), BM_SETCHECK, 1, 0);
    g_bs.mask |= 1u << c;
  }
  child("BUTTON", BS_SEARCH, 0x50800400);
  child("LISTBOX", BS_LIST, 0x50C00001 | LBS_MULTISEL);
  page_button(BS_PREV, "page_prev");
  child("STATIC", BS_PAGE, 0x50002000);
  page_button(BS_NEXT, "page_next");
  child("BUTTON", BS_APPEND, 0x50800400);
  child("BUTTON", BS_EXIT, 0x50800400, msg(7));
  g_grid.home = item(BS_SEARCH);
  g_grid.rows = 10;
  g_grid.ids = kGridIds;
  kit_track_dialog(w, &g_grid);
  return w;
}

void baksearch_show(HWND dialog, int show) {
  if (!dialog || dialog != g_bs.wnd) return;
  if (show) {
    SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, 0x1B);
    ShowWindow(dialog, SW_SHOW);
    focus_grid_sync(&g_grid);
    if (g_grid.home) SetFocus(g_grid.home);
  } else {
    dlg_close_popups(dialog, 1);
    ShowWindow(dialog, SW_HIDE);
  }
}

int baksearch_close(HWND dialog) {
  dlg_close_popups(dialog, 1);
  PostMessage(g_bs.owner, WM_SEARCH_CLOSED, 0, 0);
  return 0;
}

}  // namespace kiv::menu
