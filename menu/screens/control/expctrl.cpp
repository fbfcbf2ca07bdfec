// EXPCTRL: for the exception kind chosen in the list, how long the speaker
// beeps. Each choice of a kind gets that kind's record; only the reply to
// the newest get is shown (the reply does not name its kind), so CONFIRM
// never stores one kind's beep under another.
#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/control/control.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "protocol/alarm_cmd.h"
#include "protocol/bytes.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 39;
constexpr int kKindList = 535, kBeepList = 537, kConfirm = 542, kExit = 543;
// One tag serves both the get (1) and the set (2); on_reply tells their answers apart by
// head.param, which is 0 for a get.
constexpr uint32_t kTag = proto::ALARM_CMD_EXCEPTION_SET;
// The list's first item plus the five durations that expctrl_create adds; change it together with
// them.
constexpr int kBeepItems = 6;

constexpr uint16_t kGrid[] = {kKindList, kGridEnd, kBeepList, kGridEnd, kConfirm, kExit, kGridEnd};
// List entry -> kind number and its text (kinds 2 and 4 are not offered).
constexpr int kKinds[5] = {0, 1, 3, 5, 6};
// In the order of kKinds: text and kind number share the list index.
constexpr int kKindTexts[5] = {169, 170, 280, 279, 278};

struct ExpCtrl {
  HWND wnd = nullptr, opener = nullptr;
  bool loaded = false;
  // An index into kKinds, not a kind number; confirm and the dump index with it unchecked, so it
  // has to stay within 0 to 4.
  int shown = 0;      // the kind list's entry shown
  int gets_owed = 0;  // gets sent whose reply has not come
  uint8_t rec[8] = {};
  focus_grid_t grid;
  int sets = 0, results = 0, last_result = -1, stale = 0;
  uint8_t last_sent[12] = {};
};
ExpCtrl& E() {
  static ExpCtrl e;
  return e;
}

HWND item(int id) { return GetDlgItem(E().wnd, id); }

// Clearing loaded makes CONFIRM do nothing until this kind's record has come. The kind number goes
// out as four little-endian bytes: entry 2 is kind 3, sent as 03 00 00 00.
void get_kind(int entry) {
  ExpCtrl& e = E();
  e.shown = entry;
  e.loaded = false;
  uint8_t body[4];
  proto::put_le32(body, uint32_t(kKinds[entry]));
  if (req_send(kTag, 1, 0, body, sizeof body) == 0) ++e.gets_owed;
}

// Sends the kind shown with the beep list's position as the value. Kind entry 3 (kind 5) with beep
// item 2 gives 05 00 00 00 02 and seven zero bytes.
void confirm() {
  ExpCtrl& e = E();
  if (!e.loaded) return;
  const int beep = int(SendMessage(item(kBeepList), CB_GETCURSEL, 0, 0));
  uint8_t body[12] = {};
  proto::put_le32(body, uint32_t(kKinds[e.shown]));
  // CB_GETCURSEL is negative when nothing is selected; that is sent as item 0.
  body[4] = uint8_t(beep < 0 ? 0 : beep);
  if (req_send(kTag, 2, 0, body, sizeof body, 1) != 0) return;
  std::memcpy(e.last_sent, body, sizeof body);
  ++e.sets;
  // Set only after a successful send, because it is the set's reply in on_reply that clears it
  // again.
  dlg_set_busy_for(e.wnd, kMsgSaveFailure, nullptr);
}

void result(int msg) {
  ExpCtrl& e = E();
  e.last_result = msg;
  ++e.results;
  msgbox_message(e.wnd, msg);
}

// Returns -1 for another tag, 0 once the reply is dealt with. Gets are matched by counting alone:
// after quick choices of entries 1 and 3 two are owed, the first reply leaves one and is dropped,
// the second leaves none and is shown.
LRESULT on_reply(const proto::net_cmd_head_t& head, LinkBody& body) {
  ExpCtrl& e = E();
  if (head.cmdTag != kTag) return -1;
  if (head.param == 0) {
    // The guard keeps the count from going negative when a reply comes that is not owed.
    if (e.gets_owed > 0) --e.gets_owed;
    // A reply to a get a later kind choice replaced is read away.
    if (e.gets_owed > 0) {
      ++e.stale;
      return 0;
    }
    uint8_t b[8] = {};
    const size_t n = head.cmdReturnCode == 0 ? body.read(b, sizeof b) : 0;
    // Accepts exactly eight bytes, both read and announced in the header. On failure loaded stays
    // false, so CONFIRM does nothing for this kind.
    if (head.cmdReturnCode != 0 || n != sizeof b || head.cbSize != n) {
      result(kMsgGainFailure);
      return 0;
    }
    std::memcpy(e.rec, b, sizeof b);
    e.loaded = true;
    // A value outside the list shows item 0: a byte of 9 selects the first item, and CONFIRM would
    // then send 0, since it reads the list and not rec.
    SendMessage(item(kBeepList), CB_SETCURSEL, WPARAM(b[0] < kBeepItems ? b[0] : 0), 0);
    return 0;
  }
  // Any param other than 0 is taken as the answer to CONFIRM's set.
  dlg_clear_busy(e.wnd);
  result(head.cmdReturnCode == 0 ? kMsgSaveSuccess : kMsgSaveFailure);
  return 0;
}

LRESULT expctrl_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  ExpCtrl& e = E();
  if (screen_swallows(msg)) return 0;
  switch (msg) {
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY: {
      screen_dialog_gone(hwnd);
      screen_forget(hwnd, e.wnd, e.opener);
      return 0;
    }
    case WM_CMD_MSG:
      // The head travels in lp and the body reader in wp; the -1 for a foreign tag goes back to
      // the sender as the message's result.
      return on_reply(*reinterpret_cast<const proto::net_cmd_head_t*>(lp), *reinterpret_cast<LinkBody*>(wp));
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kKindList && code == CBN_SELCHANGE) {
        const int entry = int(SendMessage(item(kKindList), CB_GETCURSEL, 0, 0));
        // CB_GETCURSEL can give -1, which must not index kKinds. Picking the entry already shown
        // sends no new get, so an unsaved beep choice stays.
        if (entry >= 0 && entry < 5 && entry != e.shown) get_kind(entry);
      } else if (id == kConfirm && code == BN_CLICKED) {
        confirm();
      } else if (id == kExit && code == BN_CLICKED) {
        DestroyWindow(hwnd);
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &e.grid, nullptr);
  }
}

HWND add(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  return hub_child(w, cls, id, WS_CHILD | WS_VISIBLE | style, text);
}

}  // namespace

int expctrl_kind_of(int entry) { return entry >= 0 && entry < 5 ? kKinds[entry] : -1; }

void expctrl_register() {
  screen_register_class("EXPCTRL", expctrl_proc);
}

// While the window is open a second call returns it and ignores the new opener.
HWND expctrl_create(HWND opener) {
  ExpCtrl& e = E();
  if (e.wnd) return e.wnd;
  // Reset before the open, since common_screen_open fills wnd and opener through the pointers it
  // is given and item() needs wnd right after.
  e = ExpCtrl{};
  HWND w = common_screen_open(opener, "EXPCTRL", kWindowId, &e.wnd, &e.opener);
  if (!w) return nullptr;
  add(w, "STATIC", 534, SS_TEXT);
  HWND kinds = add(w, "COMBOBOX", kKindList, CBS_NOTIFY);
  for (int t : kKindTexts) SendMessage(kinds, CB_ADDSTRING, 0, LPARAM(message_text(t)));
  // Matches the get_kind(0) at the end, so list and requested record start on the same kind.
  SendMessage(kinds, CB_SETCURSEL, 0, 0);
  add(w, "STATIC", 536, SS_TEXT);
  HWND beeps = add(w, "COMBOBOX", kBeepList, WS_VSCROLL);
  // Item 0 of the beep list. The item's position is the value stored, so reordering this or the
  // durations below changes what existing records mean.
  SendMessage(beeps, CB_ADDSTRING, 0, LPARAM(message_text(11)));
  const struct {
    int n, unit;
  } beep[5] = {{5, 12}, {15, 12}, {30, 12}, {1, 13}, {5, 13}};
  for (const auto& b : beep) {
    char t[40];
    std::snprintf(t, sizeof t, "%2d %s", b.n, message_text(b.unit));
    SendMessage(beeps, CB_ADDSTRING, 0, LPARAM(t));
  }
  add(w, "BUTTON", kConfirm, WS_BORDER | BS_TEXTCENTER, message_text(0));
  add(w, "BUTTON", kExit, WS_BORDER | BS_TEXTCENTER, message_text(7));
  // 3 is the number of kGridEnd rows in kGrid.
  screen_set_grid(w, &e.grid, item(kConfirm), 3, kGrid);
  get_kind(0);
  return w;
}

HWND expctrl_window() { return E().wnd; }

// The beep shown is byte 0 of the last record accepted, not the list's selection: it changes
// neither on CONFIRM nor on a new kind until the reply comes.
std::string expctrl_json() {
  ExpCtrl& e = E();
  char b[320];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"loaded\":%d,\"shown\":%d,\"kind\":%d,\"gets_owed\":%d,\"stale\":%d,\"beep\":%d,"
                "\"sets\":%d,\"results\":%d,\"last_result\":%d}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(e.wnd)), e.loaded ? 1 : 0, e.shown,
                kKinds[e.shown], e.gets_owed, e.stale, int(e.rec[0]), e.sets, e.results, e.last_result);
  return b;
}

}  // namespace kiv::menu
