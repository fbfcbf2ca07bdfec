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

// Message 36 also answers a search without a channel and an append without a selected row.
constexpr int kMsgTimeWrong = 36, kMsgNotFound = 37;

// Static storage, so the pointer handed to search_form_create stays valid as long as the program
// runs.
constexpr auto kGridIds = search_form_grid(BS_DATE);

// There is one search dialog at a time; baksearch_create resets this state and its focus grid.
baksearch_state_t g_bs;
focus_grid_t g_grid;

HWND item(int id) { return GetDlgItem(g_bs.wnd, id); }

void show_box(int index) {
  if (index == kMsgNotFound) ++g_bs.not_found;
  msgbox_message(g_bs.wnd, index);
}

// Start and end of the dialog's range; false when invalid or no channel
// is chosen.
bool read_range(int64_t* start, int64_t* end) {
  // Read before the mask is tested, so the form's range is fetched even when no channel is chosen.
  const bool valid = search_form_range(g_bs.wnd, BS_DATE, start, end);
  return g_bs.mask != 0 && valid;
}

uint8_t record_type() { return search_form_type(g_bs.wnd, BS_DATE); }

// Starts a new search from the form. Old results are dropped before the range is checked, so a
// refused range leaves an empty list too.
void search() {
  if (g_bs.page_count > 0) {
    g_bs.page_count = g_bs.cur_page = 0;
    SetWindowText(item(BS_PAGE), cur_lang_desc->labels[BS_PAGE]);
    SendMessage(item(BS_LIST), LB_RESETCONTENT, 0, 0);
  }
  // A new search starts from a zeroed head, not from the one on_result kept of the last reply.
  std::memset(g_bs.head, 0, sizeof g_bs.head);
  int64_t start = 0, end = 0;
  if (!read_range(&start, &end)) {
    show_box(kMsgTimeWrong);
    return;
  }
  search_form_send(g_bs.wnd, proto::REC_CMD_BACKUP_SEARCH, g_bs.head, start, end, g_bs.mask, record_type());
}

void turn_page(int next) {
  // One turn at a time: cur_page moves on before the reply is here, so a second turn would start
  // from a page that is not shown yet.
  if (g_bs.outstanding) return;
  // With 3 pages, forward stops at page 3 and back stops at page 1. Before a search has found
  // anything both numbers are 0 and neither direction does anything.
  if (next ? g_bs.cur_page >= g_bs.page_count : g_bs.cur_page <= 1) return;
  SendMessage(item(BS_LIST), LB_RESETCONTENT, 0, 0);
  search_form_turn(proto::REC_CMD_BACKUP_SEARCH, g_bs.head, next);
  // Moved now because on_result numbers the rows it adds by cur_page.
  g_bs.cur_page += next ? 1 : -1;
  g_bs.outstanding = 1;
}

// A reply the backup window handed on: the head, then its records; what
// comes beyond the 16 the buffer holds is read away.
void on_result(const proto::net_cmd_head_t& h, LinkBody* body) {
  // Cleared before the reply is judged, so a failed page does not block later turns.
  g_bs.outstanding = 0;
  dlg_clear_busy(g_bs.wnd);
  ++g_bs.replies;
  uint8_t head[kSearchHeadSize];
  bool ok = h.cmdReturnCode == 0 && body && body->read(head, sizeof head) == sizeof head;
  // The record count stands at byte 16. As a signed value, a count above 0x7FFFFFFF turns negative
  // and fails the test for > 0 below.
  const int32_t announced = ok ? int32_t(proto::get_le32(head + 16)) : 0;
  const int count = announced > kSearchPageRows ? kSearchPageRows : announced;
  ok = ok && announced > 0 &&
       body->read(g_bs.records, size_t(count) * kSearchRecordSize) == size_t(count) * kSearchRecordSize;
  if (!ok) {
    show_box(kMsgNotFound);
    return;
  }
  // Kept only from a good reply; page turns are asked for with this head.
  std::memcpy(g_bs.head, head, sizeof head);
  // A reply with param 0 answers a new search and sets the page count from the total at byte 28,
  // rounded up: 33 records give (33 + 15) / 16 = 3 pages. Replies to page turns leave the count
  // alone.
  if (h.param == 0) {
    g_bs.page_count = int((proto::get_le32(head + 28) + kSearchPageRows - 1) / kSearchPageRows);
    g_bs.cur_page = 1;
  }
  // Row numbers run on across pages: page 3 starts at 2 * 16 + 1 = 33.
  playsearch_add_rows(item(BS_LIST), (g_bs.cur_page - 1) * kSearchPageRows + 1, g_bs.records, count);
  search_form_page_text(g_bs.wnd, BS_DATE, g_bs.cur_page, g_bs.page_count);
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
    // Sent, not posted: r lives on this stack and the backup window reads it during the call.
    SendMessage(g_bs.owner, WM_BACKUP_ADD_TIME, 0, LPARAM(&r));
    return;
  }
  const LRESULT first = SendMessage(item(BS_LIST), LB_GETNEXTSEL, 0, LPARAM(-1));
  if (first < 0) {
    show_box(kMsgTimeWrong);
    return;
  }
  // Only the first selected row is passed on; add_files walks down from it and finds the other
  // selected rows in the list itself.
  SendMessage(g_bs.owner, WM_BACKUP_ADD_FILES, WPARAM(first), LPARAM(item(BS_LIST)));
}

void on_command(HWND hwnd, WPARAM wp, LPARAM lp) {
  const int id = int(LOWORD(wp));
  const unsigned code = HIWORD(wp);
  if (code == BN_CLICKED) {
    // The eight channel buttons have consecutive ids; a click flips the channel in g_bs.mask.
    if (id >= BS_CHANNEL && id < BS_CHANNEL + 8) {
      search_form_toggle(g_bs.wnd, BS_DATE, id, &g_bs.mask);
      return;
    }
    switch (id) {
      case BS_SEARCH: search(); return;
      case BS_PREV: turn_page(0); return;
      case BS_NEXT: turn_page(1); return;
      case BS_APPEND: append(); return;
      // Posted, so this handler has returned before the backup window hides the dialog.
      case BS_EXIT: PostMessage(g_bs.owner, WM_SEARCH_CLOSED, 0, 0); return;
      default: return;
    }
  }
  if (id == BS_LIST && (code == LBN_LEFT || code == LBN_RIGHT)) return turn_page(code == LBN_RIGHT);
  if (id == BS_MODE && code == CBN_SELCHANGE) {
    const int m = int(SendMessage(item(BS_MODE), CB_GETCURSEL, 0, 0));
    // A combo box without a selection keeps the old mode.
    if (m >= 0) g_bs.mode = m;
    // In TIME LIMIT mode the found rows play no part in the append, so the list is disabled.
    EnableWindow(item(BS_LIST), g_bs.mode == 0);
    return;
  }
  if (code == 1 || code == 8 || code == 9) return;
  // In FILE SELECT mode the list is disabled while the number keyboard is up. In TIME LIMIT mode
  // it is disabled already and must stay so when the keyboard closes, hence the test.
  if (g_bs.mode == 0) {
    if (code == EN_WANTNUMKBD) EnableWindow(item(BS_LIST), FALSE);
    if (code == KBN_CLOSED || code == KBN_LOSTFOCUS) EnableWindow(item(BS_LIST), TRUE);
  }
  dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
}

LRESULT baksearch_proc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_SEARCH_RESULT:
      // The head and the body belong to the sender and are used only within this call.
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

}  // namespace

const baksearch_state_t& baksearch_state() { return g_bs; }

int baksearch_register() {
  screen_register_class("BAKSEARCH", baksearch_proc);
  return 1;
}

// Returns null without a language or when the window cannot be made. g_bs.wnd is set after the
// window exists, so item() finds controls only from then on.
HWND baksearch_create(HWND owner) {
  if (!cur_lang_desc) return nullptr;
  g_bs = baksearch_state_t{};
  g_bs.owner = owner;
  g_grid = focus_grid_t{};
  set_menu_palette(0);
  HWND w = search_form_window("BAKSEARCH", kBaksearchWindowId);
  if (!w) return nullptr;
  g_bs.wnd = w;
  // The channels preset by the form become the mask that the channel buttons toggle. LBS_MULTISEL
  // is what lets one append take several files.
  g_bs.mask = search_form_create(w, {BS_DATE, 0, 0x50C00001 | LBS_MULTISEL, "page_prev", "page_next"}, true,
                                 &g_grid, kGridIds.data());
  return w;
}

void baksearch_show(HWND dialog, int show) {
  // A null handle or one that is not the current dialog is ignored.
  if (!dialog || dialog != g_bs.wnd) return;
  if (show) {
    SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, 0x1B);
    ShowWindow(dialog, SW_SHOW);
    focus_grid_sync(&g_grid);
    if (g_grid.home) SetFocus(g_grid.home);
  } else {
    // Popups go before the dialog they belong to is hidden.
    dlg_close_popups(dialog, 1);
    ShowWindow(dialog, SW_HIDE);
  }
}

// Does not hide the dialog itself: the backup window does that in search_closed, where it also
// enables itself again.
int baksearch_close(HWND dialog) {
  dlg_close_popups(dialog, 1);
  PostMessage(g_bs.owner, WM_SEARCH_CLOSED, 0, 0);
  return 0;
}

}  // namespace kiv::menu
