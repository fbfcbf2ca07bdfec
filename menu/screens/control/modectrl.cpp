// RECORDCTRL and ALARMCTRL: three rows of eight channel buttons (one mode a
// row, one button on per column, the choice kept by the window) each headed
// by its label and an ALL button, ALARMCTRL's row of the two alarm outputs,
// and CONFIRM / EXIT. Both get their record when they open and send it back
// whole on CONFIRM.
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
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kMsgGetFailure = 84, kMsgSuccess = 85, kMsgFailure = 86, kMsgNoDisk = 83;
// Gets its own message, kMsgNoDisk, but only as the answer to RECORDCTRL's set.
constexpr uint32_t kReturnNotReady = 0x90009;

// What tells the two windows apart.
struct ModeSpec {
  const char* cls;
  int window_id;
  uint32_t tag;
  uint32_t size;        // the record's bytes
  // Eight bytes, one per channel: 0 to 7 of RECORDCTRL's record, 28 to 35 of ALARMCTRL's.
  int mode_at;          // the channels' mode bytes start here
  int label[3];         // the rows' labels; ALL is label + 1, channel c label + 2 + c
  int mode[3];          // the rows' modes
  int confirm, exit;
  const uint16_t* grid;
  // Has to equal the number of kGridEnd marks in grid.
  uint16_t grid_rows;
  bool stop_for_unknown;  // RECORDCTRL: any other value is stop; ALARMCTRL ignores it
};

// Each mode row starts with its ALL button, then channels 0 to 7: 503 is ALL, 504 to 511 the
// channels.
constexpr uint16_t kRecordGrid[] = {503, 504, 505, 506, 507, 508, 509, 510, 511, kGridEnd,
                                    513, 514, 515, 516, 517, 518, 519, 520, 521, kGridEnd,
                                    523, 524, 525, 526, 527, 528, 529, 530, 531, kGridEnd,
                                    532, 533, kGridEnd};
constexpr uint16_t kAlarmGrid[] = {545, 546, 547, 548, 549, 550, 551, 552, 553, kGridEnd,
                                   555, 556, 557, 558, 559, 560, 561, 562, 563, kGridEnd,
                                   565, 566, 567, 568, 569, 570, 571, 572, 573, kGridEnd,
                                   575, 576, 577, kGridEnd, 578, 579, kGridEnd};

constexpr ModeSpec kRecord{"RECORDCTRL", 38, proto::REC_CMD_RECORD_MODE, 8, 0, {502, 512, 522}, {1, 2, 0}, 532, 533,
                           kRecordGrid, 4, true};
// The first four bytes of the 36 hold the output mask, the last eight the channel modes; what lies
// between is sent back as received.
constexpr ModeSpec kAlarm{"ALARMCTRL", 40, proto::ALARM_CMD_OUTPUT_CTRL, 36, 28, {544, 554, 564}, {1, 2, 0}, 578, 579,
                          kAlarmGrid, 5, false};
constexpr int kOutputLabel = 574, kOutputAll = 575, kOutput1 = 576, kOutput2 = 577;

// How the opener was treated on opening, and so what WM_DESTROY must undo: Menu shows it again,
// Live unblocks it, Plain leaves it alone.
enum class Opened { Live, Menu, Plain };

struct ModeWin {
  // Also serves as identity: the code compares it with &kAlarm to pick the output handling, so it
  // must point at kRecord or kAlarm, not at a copy.
  const ModeSpec* spec;
  HWND wnd = nullptr, opener = nullptr;
  Opened how = Opened::Plain;
  // Set by the first good reply; until then clicked lets only EXIT through.
  bool loaded = false;
  // Sized for ALARMCTRL, the larger record; RECORDCTRL uses the first eight bytes.
  uint8_t rec[36] = {};
  focus_grid_t grid;
  int sets = 0, results = 0, last_result = -1;
};
ModeWin& R() {
  static ModeWin w{&kRecord};
  return w;
}
ModeWin& A() {
  static ModeWin w{&kAlarm};
  return w;
}
// Every window that is not A().wnd counts as R(), also an ALARMCTRL window whose handle create has
// not stored yet.
ModeWin& of(HWND hwnd) { return hwnd == A().wnd ? A() : R(); }

// The row of a mode, -1 for none.
int row_of(const ModeSpec& s, int mode) {
  for (int r = 0; r < 3; ++r)
    if (s.mode[r] == mode) return r;
  // For RECORDCTRL row 2 is stop, so a mode of 7 lands there; for ALARMCTRL it gives -1 and
  // set_mode drops it.
  return s.stop_for_unknown ? 2 : -1;
}
// Row 1, channel 3 of RECORDCTRL is 512 + 2 + 3 = 517.
int button_of(const ModeSpec& s, int row, int channel) { return s.label[row] + 2 + channel; }

bool is_on(HWND w, int id) { return SendMessage(GetDlgItem(w, id), BM_GETCHECK, 0, 0) == 1; }
void set_on(HWND w, int id, bool on) { SendMessage(GetDlgItem(w, id), BM_SETCHECK, on ? 1 : 0, 0); }

// Keeps record byte and buttons in step: writes the row's mode to rec, turns that button on and
// the column's other two off. Without a window, or with a bad channel or unknown mode, nothing
// changes.
void set_mode(ModeWin& m, int channel, int mode) {
  if (!m.wnd || channel < 0 || channel > 7) return;
  const ModeSpec& s = *m.spec;
  const int row = row_of(s, mode);
  if (row < 0) return;
  const int id = button_of(s, row, channel);
  // Leaves before rec is written, so a caller that has just replaced rec must make sure the byte
  // already agrees with the button.
  if (is_on(m.wnd, id)) return;
  m.rec[s.mode_at + channel] = uint8_t(s.mode[row]);
  set_on(m.wnd, id, true);
  for (int r = 0; r < 3; ++r)
    if (r != row) set_on(m.wnd, button_of(s, r, channel), false);
}

// Bit 0 of the mask is the first output, bit 1 the second.
void show_outputs(ModeWin& m) {
  const uint32_t mask = proto::get_le32(m.rec);
  set_on(m.wnd, kOutput1, mask & 1);
  set_on(m.wnd, kOutput2, mask & 2);
}

void confirm(ModeWin& m) {
  if (!m.loaded) return;
  if (m.spec == &kAlarm) {
    // Only the two output bits are rebuilt from the buttons; the others go back as they came. A
    // mask of 7 with only the first output on becomes 4, then 5.
    uint32_t mask = proto::get_le32(m.rec) & ~3u;
    if (is_on(m.wnd, kOutput1)) mask |= 1;
    if (is_on(m.wnd, kOutput2)) mask |= 2;
    proto::put_le32(m.rec, mask);
  }
  // The channel modes need no collecting here, since set_mode has kept rec current.
  if (req_send(m.spec->tag, 2, 0, m.rec, m.spec->size, 1) != 0) return;
  ++m.sets;
  dlg_set_busy_for(m.wnd, kMsgFailure, nullptr);
}

void clicked(ModeWin& m, int id) {
  const ModeSpec& s = *m.spec;
  // Tested before loaded, so the window can be closed even if the record never comes.
  if (id == s.exit) {
    DestroyWindow(m.wnd);
    return;
  }
  if (!m.loaded) return;
  if (id == s.confirm) return confirm(m);
  // Only switches the buttons on; the mask in rec follows at CONFIRM. A click on a single output
  // has no branch here, as confirm reads those buttons' state.
  if (&s == &kAlarm && id == kOutputAll) {
    set_on(m.wnd, kOutput1, true);
    set_on(m.wnd, kOutput2, true);
    return;
  }
  for (int r = 0; r < 3; ++r) {
    // The row's ALL button: 513 is 512 + 1, so all eight channels become mode 2.
    if (id == s.label[r] + 1) {
      for (int c = 0; c < 8; ++c) set_mode(m, c, s.mode[r]);
      return;
    }
    for (int c = 0; c < 8; ++c)
      if (id == button_of(s, r, c)) {
        // The window keeps the choice: a click on the button that is on
        // changes nothing, a column is never empty.
        if (!is_on(m.wnd, id)) set_mode(m, c, s.mode[r]);
        return;
      }
  }
}

void result(ModeWin& m, int msg) {
  m.last_result = msg;
  ++m.results;
  msgbox_message(m.wnd, msg);
}

LRESULT on_reply(ModeWin& m, const proto::net_cmd_head_t& head, LinkBody& body) {
  const ModeSpec& s = *m.spec;
  if (head.cmdTag != s.tag) return -1;
  if (head.param == 0) {
    uint8_t b[36] = {};
    const size_t n = head.cmdReturnCode == 0 ? body.read(b, s.size) : 0;
    // A short or oversized record is refused whole. As create sends the only get, a failed first
    // reply leaves just EXIT working until the window is opened again.
    if (head.cmdReturnCode != 0 || n != s.size || head.cbSize != n) {
      result(m, kMsgGetFailure);
      return 0;
    }
    std::memcpy(m.rec, b, s.size);
    // Needed before set_mode: with the stop button already on, it returns early and a byte of 5
    // would stay in rec.
    if (s.stop_for_unknown)
      // A byte other than automatic or manual is stop, and goes back as stop.
      for (int c = 0; c < 8; ++c)
        if (m.rec[s.mode_at + c] != 1 && m.rec[s.mode_at + c] != 2) m.rec[s.mode_at + c] = 0;
    m.loaded = true;
    // For ALARMCTRL a byte that is none of the three modes leaves its column's buttons as they are
    // and stays in rec.
    for (int c = 0; c < 8; ++c) set_mode(m, c, b[s.mode_at + c]);
    if (&s == &kAlarm) show_outputs(m);
    return 0;
  }
  dlg_clear_busy(m.wnd);
  if (head.cmdReturnCode == 0)
    result(m, kMsgSuccess);
  else
    result(m, s.stop_for_unknown && head.cmdReturnCode == kReturnNotReady ? kMsgNoDisk : kMsgFailure);
  return 0;
}

LRESULT mode_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (screen_swallows(msg)) return 0;
  switch (msg) {
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY: {
      // Looked up before wnd is cleared, because of() finds ALARMCTRL by that handle.
      ModeWin& m = of(hwnd);
      screen_dialog_gone(hwnd);
      // A window that create never stored has nothing to undo here; create shows the hidden opener
      // itself when the open fails.
      if (m.wnd != hwnd) return 0;
      m.wnd = nullptr;
      HWND opener = m.opener;
      m.opener = nullptr;
      if (m.how == Opened::Menu) {
        // The menu may have been destroyed while it was hidden.
        if (opener && IsWindow(opener)) {
          ShowWindow(opener, SW_SHOW);
          SetFocus(opener);
        }
      } else if (m.how == Opened::Live) {
        dlg_unblock(opener);
      }
      return 0;
    }
    case WM_CMD_MSG:
      return on_reply(of(hwnd), *reinterpret_cast<const proto::net_cmd_head_t*>(lp),
                      *reinterpret_cast<LinkBody*>(wp));
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED) clicked(of(hwnd), int(LOWORD(wp)));
      else dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    default: return dlg_default_proc(hwnd, msg, wp, lp, &of(hwnd).grid, nullptr);
  }
}

HWND add(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  return hub_child(w, cls, id, WS_CHILD | WS_VISIBLE | style, text);
}

HWND create(ModeWin& m, HWND opener, Opened how) {
  if (m.wnd) return m.wnd;
  const ModeSpec& s = *m.spec;
  // Clears everything left from the last opening, keeping only the spec.
  m = ModeWin{&s};
  m.opener = opener;
  m.how = how;
  if (how == Opened::Menu && opener) ShowWindow(opener, SW_HIDE);
  // Only the live view is passed on as opener; for Menu and Plain the handle is just kept in m.
  HWND w = screen_open(how == Opened::Live ? opener : nullptr, s.cls, s.window_id);
  if (!w) {
    if (how == Opened::Menu && opener) ShowWindow(opener, SW_SHOW);
    m.opener = nullptr;
    return nullptr;
  }
  m.wnd = w;
  for (int r = 0; r < 3; ++r) {
    add(w, "STATIC", s.label[r], SS_TEXT);
    add(w, "BUTTON", s.label[r] + 1, WS_BORDER | BS_TEXTCENTER);
    for (int c = 0; c < 8; ++c) add(w, "BUTTON", button_of(s, r, c), WS_BORDER | BS_TOGGLE | BS_TEXTCENTER);
  }
  if (&s == &kAlarm) {
    add(w, "STATIC", kOutputLabel, SS_TEXT);
    add(w, "BUTTON", kOutputAll, WS_BORDER | BS_TEXTCENTER);
    // These two flip by themselves on a click, unlike the channel buttons, whose state set_mode
    // sets.
    add(w, "BUTTON", kOutput1, WS_BORDER | BS_AUTOTOGGLE | BS_TEXTCENTER);
    add(w, "BUTTON", kOutput2, WS_BORDER | BS_AUTOTOGGLE | BS_TEXTCENTER);
  }
  add(w, "BUTTON", s.confirm, WS_BORDER | BS_TEXTCENTER, message_text(0));
  add(w, "BUTTON", s.exit, WS_BORDER | BS_TEXTCENTER, message_text(7));
  screen_set_grid(w, &m.grid, GetDlgItem(w, s.confirm), s.grid_rows, s.grid);
  req_send(s.tag, 1, 0);
  return w;
}

// Dumps rec as hex, 8 or 36 bytes by the spec. Output buttons changed but not yet confirmed do not
// show in it.
std::string json(const ModeWin& m) {
  char b[256];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"loaded\":%d,\"opened\":\"%s\",\"sets\":%d,\"results\":%d,"
                "\"last_result\":%d,\"record\":\"",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m.wnd)), m.loaded ? 1 : 0,
                m.how == Opened::Live ? "live" : m.how == Opened::Menu ? "menu" : "plain", m.sets, m.results,
                m.last_result);
  std::string out = b;
  out += common_hex(m.rec, m.spec->size);
  return out + "\"}";
}

}  // namespace

void recordctrl_register() { screen_register_class("RECORDCTRL", mode_proc); }
HWND recordctrl_open_live(HWND live) { return create(R(), live, Opened::Live); }
HWND recordctrl_open_menu(HWND main_menu) { return create(R(), main_menu, Opened::Menu); }
HWND recordctrl_create(HWND opener) { return create(R(), opener, Opened::Plain); }
// A choice made before the record arrives is overwritten by the reply.
void recordctrl_set_mode(int channel, int mode) { set_mode(R(), channel, mode == 1 || mode == 2 ? mode : 0); }
HWND recordctrl_window() { return R().wnd; }

void alarmctrl_register() { screen_register_class("ALARMCTRL", mode_proc); }
// Opened as Menu whoever the opener is, so it is hidden now and shown and focused again when the
// window goes.
HWND alarmctrl_create(HWND opener) { return create(A(), opener, Opened::Menu); }
void alarmctrl_set_mode(int channel, int mode) { set_mode(A(), channel, mode); }
HWND alarmctrl_window() { return A().wnd; }

std::string recordctrl_json() { return json(R()); }
std::string alarmctrl_json() { return json(A()); }

}  // namespace kiv::menu
