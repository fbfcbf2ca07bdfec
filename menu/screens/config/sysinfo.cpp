// SYSINFOWND and its windows DISKINFO, LOGINFO, VERSIONWND and CONNECTWND.
#include "menu/screens/config/sysinfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/playback/playback.h"
#include "menu/screens/pictures/pictures.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/log_cmd.h"
#include "protocol/rec_cmd.h"
#include "winsys/dump.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Window numbers for hub_open and leaf_open; they are a separate set from the control ids, which
// start at 117.
constexpr int kHubId = 20, kDiskId = 21, kLogId = 22, kVersionId = 23, kConnectId = 24;
// Disk records and online-user records share this length, so both reply readers check their body
// sizes against it.
constexpr size_t kRecSize = 12;
// A users reply that counts more than this is refused whole, whereas a disk reply that is too long
// for the list is cut to the rows that fit.
constexpr int kMaxUsers = 10;

// One instance holds the state of all five windows. A handle that is not null means that window is
// open, and its create function then returns it instead of building a second one. WM_DESTROY
// passes the handle and its opener to screen_forget.
struct Windows {
  HWND hub = nullptr, hub_opener = nullptr;
  // The button that last reported BN_SETFOCUS. Arrow keys move from it, and the focus goes back to
  // it when the hub is enabled again.
  int focused = 117;
  HWND disk = nullptr, disk_opener = nullptr;
  HWND version = nullptr, version_opener = nullptr;
  HWND connect = nullptr, connect_opener = nullptr;
  focus_grid_t disk_grid, connect_grid;
  int disks = -1, users = -1;  // rows the last reply gave (-1: none came)
  // The event log: the last head sent or received, the pages of the
  // result on show and the page request in flight.
  HWND log = nullptr, log_opener = nullptr;
  focus_grid_t log_grid;
  // Both the request to send and the cursor into the result: a good reply overwrites it, and
  // log_turn sends it back with just the count and the flag bytes changed.
  uint8_t head[proto::kLogSearchSize] = {};
  // `page` counts from 0 and the text shows page + 1; `pages` is 0 while no result is on show.
  int page = 0, pages = 0;
  // `outstanding` holds back page turns until a log reply comes; `shown` tells log_search that
  // there is a result to clear.
  bool outstanding = false, shown = false;
  // Counters since the log window was opened, for sysinfo_json.
  int not_found = 0, replies = 0;
};
Windows& W() {
  static Windows w;
  return w;
}

// In the order of the button ids 117 to 121, since sysinfownd_create indexes this with id - 117.
const char* const kHubIcons[5] = {"hub_disk", "hub_log", "hub_version", "hub_users", "hub_return"};

// A 64-column row of spaces with `text` written at `col`.
void put(char* row, int col, const char* text) {
  // Text past column 63 is dropped, which keeps the row's closing NUL at index 64. The text's own
  // NUL is not copied, so the spaces behind it stay and later fields can still be placed.
  for (int i = 0; text[i] && col + i < 64; ++i) row[col + i] = text[i];
}

// The sizes of a disk row: the number is padded to seven characters, so with its unit the field is
// normally nine wide and columns line up on the right. 1024 gives three spaces and "1024MB".
void size7(char* out, size_t n, uint32_t mb) {
  if (mb <= 1024)
    std::snprintf(out, n, "%7uMB", unsigned(mb));
  else
    std::snprintf(out, n, "%7.2fGB", double(float(mb) / 1024.0f));
}

HWND child(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  return hub_child(w, cls, id, style, text);
}

// ---- SYSINFOWND ----

int hub_moved(int b, int key) {
  // Keys 37 to 40 are left, up, right and down. The ids are treated as a row of three, 117 to 119,
  // over a row of two, 120 and 121. Left and right follow the id order across the row end, so
  // right from 119 gives 120. Returning b means the focus stays.
  switch (key) {
    case 37: return b > 117 ? b - 1 : b;
    case 39: return b < 121 ? b + 1 : b;
    // From the lower row up goes to the button three ids before, 121 to 118; in the upper row it
    // steps back by one and stops at 117.
    case 38: return b >= 120 ? b - 3 : (b > 117 ? b - 1 : b);
    case 40:
      // Two buttons lie under three, so 118 and 119 both lead to 121, and 120 steps sideways to
      // 121.
      if (b == 117) return 120;
      if (b == 118 || b == 119) return 121;
      return b < 121 ? b + 1 : b;
    default: return b;
  }
}

// Has the shape of the login's callback and hands its value back unchanged. The callback is not
// given a window, so the hub is taken from the shared state.
intptr_t open_log_after_login(intptr_t v) {
  loginfo_create(W().hub);
  return v;
}

// Opens a leaf for each button and keeps the tip line and the remembered focus in step with the
// keyboard and the mouse.
LRESULT hub_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  switch (msg) {
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      // Other ids stop here, so id - 117 below stays within 0 to 4.
      if (id < 117 || id > 121) return 0;
      if (code == BN_CLICKED) {
        if (id == 117) diskinfo_create(hwnd);
        if (id == 118) {
          // The log needs bit 0x400 of rights word 2. Without it the login gets the same word and
          // bit, and opens the log through the callback.
          if (cur_rights[2] & 0x400)
            open_log_after_login(0);
          else
            scr::userlogin_create(hwnd, 2, 0x400, open_log_after_login);
        }
        if (id == 119) versionwnd_create(hwnd);
        if (id == 120) connectwnd_create(hwnd);
        if (id == 121) DestroyWindow(hwnd);
      } else if (code == BN_SETFOCUS) {
        // Remembered here because WM_KEYDOWN passes this id to hub_keydown as the place to move
        // from.
        w.focused = id;
      } else if (code == BN_HOVER) {
        // Messages 311 to 315 follow the button order; for button 118 the tip is message 312.
        if (HWND tip = GetDlgItem(hwnd, 128)) SetWindowText(tip, message_text(311 + (id - 117)));
      }
      return 0;
    }
    case WM_KEYDOWN: hub_keydown(hwnd, w.focused, int(wp), lp, hub_moved); return 0;
    // A leaf keeps its opener disabled while open, so this arrives when the leaf goes and returns
    // the focus to the button that was last used.
    case WM_ENABLE:
      if (wp) hub_focus(hwnd, w.focused);
      return 0;
    case WM_CLOSE:
    case WM_RBUTTONDOWN: DestroyWindow(hwnd); return 0;
    case WM_DESTROY: screen_forget(hwnd, w.hub, w.hub_opener); return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

// ---- Leaf windows ----

// A leaf at its place with its caption (style 0xCF0000), the opener
// blocked until it goes.
HWND leaf_open(HWND opener, const char* cls, int window_id) {
  return hub_window(opener, cls, window_id, 0x00CF0000);
}

// Call it after the child controls are made, since the home control is looked up by id. `ids` is
// one grid row ended by kGridEnd, and the grid keeps the pointer, so the table has to outlive the
// window.
void leaf_grid(HWND w, focus_grid_t* grid, const uint16_t* ids, int home) {
  *grid = focus_grid_t{};
  grid->home = GetDlgItem(w, home);
  grid->rows = 1;
  grid->ids = ids;
  kit_track_dialog(w, grid);
  focus_grid_sync(grid);
  SetFocus(grid->home);
}

// The disks' reply: a u32 count, then count records of 12 bytes; the
// first kDiskRows are shown, the rest read away.
void disk_reply(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  Windows& w = W();
  uint8_t b4[4];
  // On a failure code or a body without a count the list stays empty, the totals keep their first
  // text and `disks` stays -1.
  if (head.cmdReturnCode != 0 || body.read(b4, 4) != 4) return;
  const uint32_t count = proto::get_le32(b4);
  // The body has to match the count exactly, with no bytes over. The product is taken in 64 bits
  // because count comes from the reply: 0x15555556 records of 12 bytes would wrap to 8 in 32 bits.
  if (count == 0 || uint64_t(body.left()) != uint64_t(count) * kRecSize || head.cbSize != body.size()) return;
  HWND list = GetDlgItem(hwnd, 129);
  uint64_t cap = 0, free_mb = 0;
  int shown = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[kRecSize];
    if (body.read(rec, kRecSize) != kRecSize) break;
    // Disks past the limit also stay out of the totals: seventeen disks of 100 MB show 1600 MB,
    // written 1.56GB.
    if (shown >= kDiskRows) continue;  // read away
    ++shown;
    SendMessage(list, LB_ADDSTRING, 0, LPARAM(diskinfo_row(rec).c_str()));
    // Summed in 64 bits, as sixteen 32-bit sizes can pass the 32-bit range.
    cap += proto::get_le32(rec + 4);
    free_mb += proto::get_le32(rec + 8);
  }
  w.disks = shown;
  // diskinfo_size takes 32 bits, so a larger sum is shown as the largest value instead of wrapping
  // round.
  const auto total = [](uint64_t mb) { return diskinfo_size(mb > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(mb)); };
  SetWindowText(GetDlgItem(hwnd, 131), total(cap).c_str());
  SetWindowText(GetDlgItem(hwnd, 133), total(free_mb).c_str());
}

// Fills the users list. Unlike disk_reply it accepts bytes left over after the last record, and a
// refused reply leaves `users` at -1.
void connect_reply(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  uint8_t b4[4];
  if (head.cmdReturnCode != 0 || body.read(b4, 4) != 4) return;
  const uint32_t count = proto::get_le32(b4);
  // The range of count is tested first, so the product on the right is at most 120 and cannot
  // overflow.
  if (count < 1 || count > uint32_t(kMaxUsers) || body.left() < count * kRecSize) return;
  HWND list = GetDlgItem(hwnd, 160);
  int rows = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[kRecSize];
    if (body.read(rec, kRecSize) != kRecSize) break;
    SendMessage(list, LB_ADDSTRING, 0, LPARAM(connect_row(rec).c_str()));
    ++rows;
  }
  W().users = rows;
}

// What the three leaf windows share: CONFIRM closes; their opener comes
// back on WM_DESTROY; keys, closing and the rest through the kit.
LRESULT leaf_common(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, focus_grid_t* grid, HWND* self, HWND* opener,
                    bool current) {
  // `self` and `opener` point at the fields of Windows, so what screen_forget does on WM_DESTROY
  // acts on the shared state. The three windows that send requests pass true for `current`; the
  // version window passes false.
  switch (msg) {
    case WM_CREATE:
      if (current) set_cur_dialog(hwnd);
      return 0;
    case WM_DESTROY:
      if (current) clear_cur_dialog(0);
      kit_untrack_dialog(hwnd);
      screen_forget(hwnd, *self, *opener);
      return 0;
    case WM_COMMAND:
      // The button id is not looked at, because the leaves that come here have a single button.
      // LOGINFO has several and handles WM_COMMAND itself.
      if (HIWORD(wp) == BN_CLICKED) {
        DestroyWindow(hwnd);
        return 0;
      }
      dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    default: return dlg_default_proc(hwnd, msg, wp, lp, grid, nullptr);
  }
}

// A reply arrives as WM_CMD_MSG with the body reader in wp and the head in lp. Returning -1 for
// another tag leaves that reply to the dispatcher.
LRESULT disk_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  if (msg == WM_CMD_MSG) {
    const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
    if (head->cmdTag != proto::REC_CMD_HD_INFO) return -1;
    disk_reply(hwnd, *head, *reinterpret_cast<LinkBody*>(wp));
    return 0;
  }
  return leaf_common(hwnd, msg, wp, lp, &w.disk_grid, &w.disk, &w.disk_opener, true);
}

// Has one button and no list, so it passes no focus grid.
LRESULT version_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  return leaf_common(hwnd, msg, wp, lp, nullptr, &w.version, &w.version_opener, false);
}

LRESULT connect_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  if (msg == WM_CMD_MSG) {
    const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
    if (head->cmdTag != proto::COMMUNI_CMD_ONLINE_USERS) return -1;
    connect_reply(hwnd, *head, *reinterpret_cast<LinkBody*>(wp));
    return 0;
  }
  return leaf_common(hwnd, msg, wp, lp, &w.connect_grid, &w.connect, &w.connect_opener, true);
}

// ---- LOGINFO ----

constexpr int kLogPage = 9;
constexpr int kMsgTimeWrong = 36, kMsgNotFound = 37;
// Indexed by the selection of the type list: 0 takes in all the types, 1 to 6 have one bit each,
// so the last item sends 0x20.
constexpr uint16_t kLogMasks[7] = {0xFF, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20};

// Without a result the control gets its table label back; otherwise the first of two pages reads
// 001/002.
void log_page_text(HWND hwnd) {
  Windows& w = W();
  HWND s = GetDlgItem(hwnd, 145);
  if (w.pages <= 0) {
    SetWindowText(s, label_text(145));
    return;
  }
  char b[32];
  std::snprintf(b, sizeof b, "%03d/%03d", w.page + 1, w.pages);
  SetWindowText(s, b);
}

// A date and a time control's values as local time; -1 when they do not
// convert.
int64_t log_time(HWND hwnd, int date_id, int time_id) {
  return playsearch_time(uint32_t(SendMessage(GetDlgItem(hwnd, date_id), VCM_GETVALUE, 0, 0)),
                         uint32_t(SendMessage(GetDlgItem(hwnd, time_id), VCM_GETVALUE, 0, 0)));
}

// Starts a new search from the fields. The head is built from zero, so nothing of an earlier
// reply's cursor goes out with it.
void log_search(HWND hwnd) {
  Windows& w = W();
  std::memset(w.head, 0, sizeof w.head);
  // Done before the times are checked, so a refused span also leaves the list empty and no pages
  // to turn.
  if (w.shown) {
    w.shown = false;
    w.pages = 0;
    w.page = 0;
    log_page_text(hwnd);
    SendMessage(GetDlgItem(hwnd, 143), LB_RESETCONTENT, 0, 0);
  }
  const int64_t start = log_time(hwnd, 138, 139);
  const int64_t end = log_time(hwnd, 141, 142);
  // Equal times are refused too: the start has to lie before the end.
  if (start == -1 || start >= end) {
    msgbox_message(hwnd, kMsgTimeWrong);
    return;
  }
  int type = int(SendMessage(GetDlgItem(hwnd, 136), CB_GETCURSEL, 0, 0));
  // No selection gives a negative index; it falls back to the mask for all types and keeps the
  // lookup inside the table.
  if (type < 0 || type > 6) type = 0;
  // Start and end are at offsets 8 and 12, the number of entries wanted at 16, the type mask at
  // 28; the 1 at byte 30 marks a new search.
  proto::put_le32(w.head + 8, uint32_t(start));
  proto::put_le32(w.head + 12, uint32_t(end));
  proto::put_le32(w.head + 16, uint32_t(kLogPage));
  proto::put_le16(w.head + 28, kLogMasks[type]);
  w.head[30] = 1;
  // A search left without an answer says so as one that found nothing.
  dlg_set_busy_for(hwnd, kMsgNotFound, nullptr);
  // The last argument becomes the reply's param: 0 for a new search, 1 for a page turn. log_reply
  // uses it to decide whether to count the pages anew.
  req_send(proto::LOG_CMD_SEARCH, 4, 0, w.head, sizeof w.head, 0);
}

// Asks for the page after or before the one on show by returning the head of the last reply. The
// page text changes and the list empties at once, and log_reply fills the list when the entries
// come.
void log_turn(HWND hwnd, bool next) {
  Windows& w = W();
  if (w.outstanding) return;
  // With no result, page and pages are both 0, and either direction ends here.
  if (next ? w.page + 1 >= w.pages : w.page <= 0) return;
  // The count carries the direction as its sign: 9 for the next page, -9 in two's complement for
  // the previous one.
  proto::put_le32(w.head + 16, uint32_t(next ? kLogPage : -kLogPage));
  w.head[30] = 0;
  w.head[31] = 0;
  req_send(proto::LOG_CMD_SEARCH, 4, 0, w.head, sizeof w.head, 1);
  w.page += next ? 1 : -1;
  log_page_text(hwnd);
  SendMessage(GetDlgItem(hwnd, 143), LB_RESETCONTENT, 0, 0);
  w.outstanding = true;
}

void log_reply(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  Windows& w = W();
  // Cleared before any return below, so a refused or short reply does not block the next page
  // turn.
  dlg_clear_busy(hwnd);
  w.outstanding = false;
  ++w.replies;
  // Whatever the failure code, it is shown as a search that found nothing.
  if (head.cmdReturnCode != 0) {
    ++w.not_found;
    msgbox_message(hwnd, kMsgNotFound);
    return;
  }
  uint8_t h[proto::kLogSearchSize];
  if (body.read(h, sizeof h) != sizeof h) return;
  // Kept for log_turn, which sends this head back as the place to go on from.
  std::memcpy(w.head, h, sizeof h);
  HWND list = GetDlgItem(hwnd, 143);
  // A new search sets the page count from the total at offset 20; the reply to a page turn leaves
  // page and pages as log_turn set them.
  if (head.param == 0) {
    if (w.shown) SendMessage(list, LB_RESETCONTENT, 0, 0);
    const uint32_t total = proto::get_le32(h + 20);
    // Rounded up: 10 entries give 18 / 9 = 2 pages and 9 give 17 / 9 = 1. In 64 bits the added 8
    // cannot wrap a total near the 32-bit limit.
    w.pages = int((uint64_t(total) + kLogPage - 1) / kLogPage);
    w.page = 0;
    w.shown = true;
    log_page_text(hwnd);
  }
  const int32_t count = int32_t(proto::get_le32(h + 16));
  // The body has to hold all the entries it counts, or none is shown: a count of nine with eight
  // entries leaves the list empty.
  if (count < 1 || count > kLogPage || body.left() < size_t(count) * proto::kLogEntrySize) return;
  for (int i = 0; i < count; ++i) {
    uint8_t rec[proto::kLogEntrySize];
    if (body.read(rec, sizeof rec) != sizeof rec) break;
    const std::string row = loginfo_row(rec);
    // An entry whose time does not convert gives an empty row and is left out, so a page can show
    // fewer rows than its count.
    if (!row.empty()) SendMessage(list, LB_ADDSTRING, 0, LPARAM(row.c_str()));
  }
}

LRESULT log_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  switch (msg) {
    case WM_CMD_MSG: {
      const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      if (head->cmdTag != proto::LOG_CMD_SEARCH) return -1;
      log_reply(hwnd, *head, *reinterpret_cast<LinkBody*>(wp));
      return 0;
    }
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (code == BN_CLICKED) {
        // The handlers return nothing; the comma form calls one and then returns 0 as the
        // message's result.
        if (id == 147) return log_search(hwnd), 0;
        if (id == 146) return log_turn(hwnd, true), 0;
        if (id == 144) return log_turn(hwnd, false), 0;
        if (id == 148) return DestroyWindow(hwnd), 0;
      }
      // The list reports its left and right keys with these codes, so they turn pages as the two
      // buttons do.
      if (id == 143 && code == LBN_RIGHT) return log_turn(hwnd, true), 0;
      if (id == 143 && code == LBN_LEFT) return log_turn(hwnd, false), 0;
      // The date and time fields, without the label 140 between them. The list is disabled while a
      // field's number keyboard is wanted and enabled when the keyboard closes or loses the focus.
      if (id >= 138 && id <= 142 && id != 140) {
        if (code == EN_WANTNUMKBD) EnableWindow(GetDlgItem(hwnd, 143), FALSE);
        if (code == KBN_CLOSED || code == KBN_LOSTFOCUS) EnableWindow(GetDlgItem(hwnd, 143), TRUE);
      }
      dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    case WM_DESTROY:
      // The busy state and the popups end first, while the window is still tracked and its opener
      // still known.
      dlg_clear_busy(hwnd);
      dlg_close_popups(hwnd, 0);
      return leaf_common(hwnd, msg, wp, lp, &w.log_grid, &w.log, &w.log_opener, true);
    // These stop here and do not reach the kit's default handling in leaf_common.
    case WM_SIZE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND: case WM_SHOWWINDOW:
    case 0xA2: case 0xA4: case 0xA5: case WM_KEYUP: case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      return 0;
    default: return leaf_common(hwnd, msg, wp, lp, &w.log_grid, &w.log, &w.log_opener, true);
  }
}

constexpr uint16_t kDiskGrid[] = {129, 134, kGridEnd};
constexpr uint16_t kConnectGrid[] = {160, 161, kGridEnd};
// Five rows, each ended by kGridEnd; loginfo_create sets rows to 5, and the two have to change
// together.
constexpr uint16_t kLogGrid[] = {136, kGridEnd, 138, 139, kGridEnd, 141, 142, kGridEnd, 143, kGridEnd,
                                 144, 146, 147, 148, kGridEnd};

}  // namespace

// The unpadded form for the totals. 1024 still reads "1024MB", and 1025 is the first value in GB,
// "1.00GB".
std::string diskinfo_size(uint32_t mb) {
  char b[32];
  if (mb <= 1024)
    std::snprintf(b, sizeof b, "%dMB", int(mb));
  else
    std::snprintf(b, sizeof b, "%.2fGB", double(float(mb) / 1024.0f));
  return b;
}

std::string diskinfo_row(const uint8_t rec[12]) {
  char row[65];
  // The fields are written over a row of spaces, and the row is cut behind the last one.
  std::memset(row, ' ', 64);
  row[64] = 0;
  // The columns are 0, 13, 20 and 32; a kind's word longer than its
  // column (French "LECTURE-ECRITURE", Italian, Portuguese, ...) moves the
  // rest of its row along rather than being written over.
  const char* kind = message_text(rec[0] == 1 ? 189 : 188);
  put(row, 0, kind);
  // At least one space follows the word: 12 letters still leave the number in column 13, while a
  // word of 16 moves it to 17.
  const int port_col = std::max(13, int(std::strlen(kind)) + 1);
  // Byte 3 counts from 0, so 2 is shown as disk 3.
  const char port[2] = {char('1' + rec[3]), 0};
  put(row, port_col, port);
  char size[24];
  size7(size, sizeof size, proto::get_le32(rec + 4));
  // Two columns on from the number leave room for its one character and a space. A number at 17
  // still lets the size stay in column 20.
  const int total_col = std::max(20, port_col + 2);
  put(row, total_col, size);
  const int free_col = std::max(32, total_col + int(std::strlen(size)) + 1);
  size7(size, sizeof size, proto::get_le32(rec + 8));
  put(row, free_col, size);
  // The row ends after the free space.
  int end = free_col + int(std::strlen(size));
  // put drops what lies past column 63, so the end is held to 64 to keep the NUL inside the array.
  if (end > 64) end = 64;
  row[end] = 0;
  return row;
}

std::string connect_row(const uint8_t rec[12]) {
  char row[65];
  std::memset(row, ' ', 64);
  row[64] = 0;
  // The name: at most eight bytes, up to its first NUL; an argument only.
  char name[9] = {};
  // A name of eight bytes has no NUL of its own; the ninth, zeroed byte ends it.
  for (int i = 0; i < 8 && rec[i]; ++i) name[i] = char(rec[i]);
  put(row, 0, name);
  // The address is a little-endian number whose highest byte is printed first: 0x7F000001 gives
  // 127.0.0.1.
  const uint32_t a = proto::get_le32(rec + 8);
  char ip[20];
  std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  // Column 10 leaves two spaces after the longest name. The longest address has 15 characters, so
  // the row ends by column 25.
  put(row, 10, ip);
  int end = 10 + int(std::strlen(ip));
  row[end] = 0;
  return row;
}

// Has to run before the create functions, which open their windows by these class names.
int sysinfownd_register() {
  screen_register_class("SYSINFOWND", hub_proc);
  screen_register_class("DISKINFO", disk_proc);
  screen_register_class("LOGINFO", log_proc);
  screen_register_class("VERSIONWND", version_proc);
  screen_register_class("CONNECTWND", connect_proc);
  return 1;
}

// A second call returns the open hub and does not look at the new opener.
HWND sysinfownd_create(HWND opener) {
  Windows& w = W();
  if (w.hub) return w.hub;
  // Stored before the window is made and taken back on failure, so a failed open leaves the state
  // as closed.
  w.hub_opener = opener;
  w.focused = 117;
  HWND h = hub_open(opener, "SYSINFOWND", kHubId);
  if (!h) {
    w.hub_opener = nullptr;
    return nullptr;
  }
  w.hub = h;
  // Each button has a second control id five higher, 122 to 126, beside its own.
  for (int i = 0; i < 5; ++i) hub_button(h, 117 + i, 122 + i, kHubIcons[i]);
  hub_tip(h, 127, 128, message_text(311));
  ShowWindow(h, SW_SHOW);
  SetFocus(GetDlgItem(h, 117));
  return h;
}

// Builds an empty window and asks for the disks; the rows and totals are filled later, when the
// reply reaches disk_proc.
HWND diskinfo_create(HWND opener) {
  Windows& w = W();
  if (w.disk) return w.disk;
  w.disk_opener = opener;
  w.disks = -1;
  HWND d = leaf_open(opener, "DISKINFO", kDiskId);
  if (!d) {
    w.disk_opener = nullptr;
    return nullptr;
  }
  w.disk = d;
  child(d, "LISTBOX", 129, 0x50C00000);
  for (int id = 130; id <= 133; ++id) child(d, "STATIC", id, 0x50002000);
  child(d, "BUTTON", 134, 0x50800400, message_text(0));
  ShowWindow(d, SW_SHOW);
  leaf_grid(d, &w.disk_grid, kDiskGrid, 134);
  // Sent last, so the list and the total fields exist by the time the answer is handled.
  req_send(proto::REC_CMD_HD_INFO, 4, 0);
  return d;
}

HWND loginfo_create(HWND opener) {
  Windows& w = W();
  if (w.log) return w.log;
  w.log_opener = opener;
  // Nothing of an earlier opening is kept, or its pages could be turned without a new search.
  std::memset(w.head, 0, sizeof w.head);
  w.page = w.pages = 0;
  w.outstanding = w.shown = false;
  w.not_found = w.replies = 0;
  set_menu_palette(0);
  HWND g = leaf_open(opener, "LOGINFO", kLogId);
  if (!g) {
    w.log_opener = nullptr;
    return nullptr;
  }
  w.log = g;
  child(g, "STATIC", 135, 0x50002000);
  HWND types = child(g, "COMBOBOX", 136, 0x50A00000);
  SendMessage(types, CB_ADDSTRING, 0, LPARAM(message_text(29)));
  // Item 0 is message 29 and the next six are messages 244 to 249; this order has to match
  // kLogMasks.
  for (int i = 0; i < 6; ++i) SendMessage(types, CB_ADDSTRING, 0, LPARAM(message_text(244 + i)));
  SendMessage(types, CB_SETCURSEL, 0, 0);
  const time_t now = clk::now();
  struct tm t{};
  localtime_r(&now, &t);
  // The date control's value packs the year above bit 16, the month in bits 8 to 15 and the day
  // below; tm_mon counts from 0.
  const LPARAM today = LPARAM((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday);
  child(g, "STATIC", 137, 0x50002000);
  SendMessage(child(g, "DATECTRL", 138, 0x50800000 | DWORD(view.date_style)), VCM_SETVALUE, 0, today);
  SendMessage(child(g, "TIMECTRL", 139, 0x50800000 | DWORD(view.time_style)), VCM_SETVALUE, 0, 0);
  child(g, "STATIC", 140, 0x50002000);
  SendMessage(child(g, "DATECTRL", 141, 0x50800000 | DWORD(view.date_style)), VCM_SETVALUE, 0, today);
  // 23:59:59 packed as hour, minute and second bytes. With the start at 0 the first span offered
  // is the whole of today.
  SendMessage(child(g, "TIMECTRL", 142, 0x50800000 | DWORD(view.time_style)), VCM_SETVALUE, 0, 0x173B3B);
  child(g, "LISTBOX", 143, 0x50C00001);
  HWND prev = child(g, "BUTTON", 144, 0x50000080, "");
  // Without a picture set the button still exists and works.
  if (const button_images_t* set = menu_button_set("page_prev")) SendMessage(prev, BM_SETIMAGES, WPARAM(set), 0);
  child(g, "STATIC", 145, 0x50002000);
  HWND next = child(g, "BUTTON", 146, 0x50000080, "");
  if (const button_images_t* set = menu_button_set("page_next")) SendMessage(next, BM_SETIMAGES, WPARAM(set), 0);
  child(g, "BUTTON", 147, 0x50800400, message_text(5));
  child(g, "BUTTON", 148, 0x50800400, message_text(7));
  ShowWindow(g, SW_SHOW);
  // Filled in here because leaf_grid makes grids of one row. No request is sent on opening; the
  // focus starts on the search button.
  w.log_grid = focus_grid_t{};
  w.log_grid.home = GetDlgItem(g, 147);
  w.log_grid.rows = 5;
  w.log_grid.ids = kLogGrid;
  kit_track_dialog(g, &w.log_grid);
  focus_grid_sync(&w.log_grid);
  SetFocus(w.log_grid.home);
  return g;
}

// Gives the local time and the event's text in the current language. The switch chooses either one
// event text or two parts, and whether the entry's own text follows after a colon.
std::string loginfo_row(const uint8_t rec[52]) {
  const proto::log_entry_t e = proto::log_entry_decode(rec);
  const time_t at = time_t(e.time);
  struct tm t{};
  if (!localtime_r(&at, &t)) return {};
  // The entry's text: at most its 32 bytes, up to the first NUL; only ever
  // an argument.
  const std::string text(e.text_view());
  // Type 4 picks the start word, any other value the stop word; it matters to the codes that use
  // two parts.
  const char* start_stop = message_text(e.operateType == 4 ? 8 : 9);
  const char* event = nullptr;  // E alone or E : T
  bool with_text = true;
  const char* first = nullptr;  // two parts before the colon
  const char* second = nullptr;
  // Where with_text is cleared the entry's text is left out: code 0x10007 gives "SYSTEM SETUP"
  // whatever text it carries.
  switch (e.code) {
    case 0x10003: event = message_text(261), with_text = false; break;
    case 0x10004: event = message_text(265); break;
    case 0x10005: event = message_text(266); break;
    case 0x10007: event = message_text(257), with_text = false; break;
    case 0x10008: event = message_text(264), with_text = false; break;
    case 0x1000B: event = message_text(268); break;
    case 0x10011: event = message_text(256), with_text = false; break;
    case 0x10026: event = message_text(267), with_text = false; break;
    case 0x10027: event = message_text(269), with_text = false; break;
    case 0x20001: event = message_text(253); break;
    case 0x20003: event = message_text(250); break;
    case 0x20004: event = message_text(251); break;
    case 0x20008: event = message_text(252); break;
    case 0x20009: event = message_text(254); break;
    case 0x2000A: event = message_text(255); break;
    case 0x30002: event = message_text(258); break;
    case 0x40001: first = message_text(271), second = start_stop; break;
    case 0x40002: first = message_text(272), second = start_stop; break;
    case 0x40004: first = message_text(273), second = start_stop; break;
    case 0x40006: event = message_text(262); break;
    case 0x40009: event = message_text(263); break;
    case 0x50002: event = message_text(260); break;
    // The start or stop word comes first here, as in "START RECORD", while the alarm codes above
    // put it last, as in "SENSOR ALARM START".
    case 0x9000B: first = start_stop, second = message_text(274); break;
    case 0x9000C: event = message_text(259), with_text = false; break;
    case 0x90017: event = message_text(275), with_text = false; break;
    case 0x90018: event = message_text(276), with_text = false; break;
    case 0x9001A: event = message_text(270); break;
    // A backup's stop has a row of its own too: STOP, BACKUP and the text.
    case 0x90022: first = start_stop, second = label_text(720); break;
    case 0x90028: event = message_text(277); break;
    // An unknown code still gives a row with its time and text, so the entry is not lost from the
    // page.
    default: event = "SYSTEM ERROR"; break;
  }
  char b[256];
  const int n = std::snprintf(b, sizeof b, "%d-%02d-%02d  %02d:%02d:%02d  ", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string row(b, size_t(n));
  if (first) {
    // The parts are joined without a space, so a gap shows just where the texts carry one.
    row += first;
    row += second;
    row += ':';
    row += text;
  } else {
    row += event;
    if (with_text) {
      row += ':';
      row += text;
    }
  }
  return row;
}

// Shows fields of the system header already held in memory, so no request is sent and no reply is
// awaited.
HWND versionwnd_create(HWND opener) {
  Windows& w = W();
  if (w.version) return w.version;
  w.version_opener = opener;
  HWND v = leaf_open(opener, "VERSIONWND", kVersionId);
  if (!v) {
    w.version_opener = nullptr;
    return nullptr;
  }
  w.version = v;
  const uint8_t* s = sysinfo;
  char t[5][40];
  // The second number has two digits at least: 2 and 7 give "2.07".
  std::snprintf(t[0], sizeof t[0], "%u.%02u", unsigned(s[9]), unsigned(s[8]));
  std::snprintf(t[1], sizeof t[1], "%u", unsigned(proto::get_le16(s + 12)));
  std::snprintf(t[2], sizeof t[2], "%u", unsigned(proto::get_le16(s + 14)));
  // The date is eight digits without a NUL, so the precisions bound what is read: "20261215"
  // becomes 2026.12.15.
  std::snprintf(t[3], sizeof t[3], "%.4s.%.2s.%.2s", reinterpret_cast<const char*>(s + 16),
                reinterpret_cast<const char*>(s + 20), reinterpret_cast<const char*>(s + 22));
  // Each pair is printed with its higher byte first: 01 02 AB CD in memory reads "02-01 : CD-AB".
  std::snprintf(t[4], sizeof t[4], "%02X-%02X : %02X-%02X", s[25], s[24], s[27], s[26]);
  for (int i = 0; i < 5; ++i) {
    // Labels take the odd ids 149 to 157 and values the even ones 150 to 158, which leaves 159 for
    // the button.
    child(v, "STATIC", 149 + 2 * i, 0x50002000);
    child(v, "STATIC", 150 + 2 * i, 0x50002000, t[i]);
  }
  child(v, "BUTTON", 159, 0x50800400, message_text(0));
  ShowWindow(v, SW_SHOW);
  SetFocus(GetDlgItem(v, 159));
  return v;
}

// Works as diskinfo_create does: the list starts empty and connect_proc fills it from the reply to
// the request sent last.
HWND connectwnd_create(HWND opener) {
  Windows& w = W();
  if (w.connect) return w.connect;
  w.connect_opener = opener;
  w.users = -1;
  HWND c = leaf_open(opener, "CONNECTWND", kConnectId);
  if (!c) {
    w.connect_opener = nullptr;
    return nullptr;
  }
  w.connect = c;
  child(c, "LISTBOX", 160, 0x50C00000);
  child(c, "BUTTON", 161, 0x50800400, message_text(0));
  ShowWindow(c, SW_SHOW);
  leaf_grid(c, &w.connect_grid, kConnectGrid, 161);
  req_send(proto::COMMUNI_CMD_ONLINE_USERS, 4, 0);
  return c;
}

// The state of the windows as JSON. A closed window has handle 0 and passes a null list for its
// rows, while the counts keep their last values. `b` is used twice, each time copied to `out`
// before it is written again.
std::string sysinfo_json() {
  Windows& w = W();
  char b[256];
  std::snprintf(b, sizeof b, "{\"hub\":%lu,\"focused\":%d,\"disk\":%lu,\"disks\":%d,\"version\":%lu,\"connect\":%lu,\"users\":%d",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.hub)), w.focused,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.disk)), w.disks,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.version)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.connect)), w.users);
  std::string out = b;
  out += ",\"disk_rows\":";
  out += screen_list_json(w.disk ? GetDlgItem(w.disk, 129) : nullptr);
  std::snprintf(b, sizeof b,
                ",\"log\":%lu,\"log_page\":%d,\"log_pages\":%d,\"log_not_found\":%d,\"log_replies\":%d,"
                "\"log_rows\":",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.log)), w.page, w.pages, w.not_found,
                w.replies);
  out += b;
  out += screen_list_json(w.log ? GetDlgItem(w.log, 143) : nullptr);
  out += ",\"user_rows\":";
  out += screen_list_json(w.connect ? GetDlgItem(w.connect, 160) : nullptr);
  out += '}';
  return out;
}

}  // namespace kiv::menu
