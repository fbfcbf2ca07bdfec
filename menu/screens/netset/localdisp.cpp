// LOCALDISP: the local display section from the dispatch's copy, SAVE
// sending a record built from zero; CHNAMEWND: the eight names from the
// dispatch's copy, SAVE sending all of them, the result shown over it when
// LOCALDISP gets the reply.
#include "menu/screens/netset/localdisp.h"

#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/netset/netset_internal.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Two menu windows turn small fixed-size records into controls and back. Each keeps its state in
// one static SetWindow, so creating a window that is already open just returns its handle. Opening
// fills the controls from the global copies local_display and chn_names. SAVE collects the
// controls into a local record and send_set sends it; the reply arrives at LOCALDISP's WM_CMD_MSG,
// where on_reply picks the window by command tag. CHNAMEWND is opened from LOCALDISP and is
// destroyed along with it.
constexpr int kWindowId = 36, kNamesId = 37;
constexpr uint32_t kLocalDisplay = proto::MAIN_CMD_LOCAL_DISPLAY, kChnNames = proto::MAIN_CMD_CHN_NAME_ALL;
constexpr int kSetup = 458, kCenter = 459, kSeq = 464, kDwell = 466, kFullFirst = 469, kQuadFirst = 478,
              kNineWin = 481, kSave = 482, kExit = 483;
constexpr int kNameLabelFirst = 484, kNameEditFirst = 485, kNamesSave = 500, kNamesExit = 501;
constexpr size_t kNameBytes = 16;

// Each kGridEnd closes one row. The six rows here match the 6 that localdisp_create passes to
// screen_set_grid, and kNamesGrid's five rows match the 5 in chnamewnd_create.
constexpr uint16_t kGrid[] = {kSetup, kCenter, kGridEnd, kSeq, kDwell, kGridEnd, 469, 470, 471, 472, 473, 474,
                              475, 476, kGridEnd, kQuadFirst, kQuadFirst + 1, kGridEnd, kNineWin, kGridEnd,
                              kSave, kExit, kGridEnd};
constexpr uint16_t kNamesGrid[] = {485, 487, kGridEnd, 489, 491, kGridEnd, 493, 495, kGridEnd, 497, 499, kGridEnd,
                                   kNamesSave, kNamesExit, kGridEnd};

// A window that sends one record and shows the result of its reply in a
// box; for the dump, the record sent last, the sets sent and the last box.
template <size_t N>
struct SetWindow {
  HWND wnd = nullptr, opener = nullptr;
  focus_grid_t grid;
  // Holds the bytes of the last request that req_send accepted; a failed send leaves both this and
  // `sets` unchanged.
  uint8_t sent[N] = {};
  // last_result is a message index, not a return code; -1 means no reply has been shown since the
  // window was opened.
  int sets = 0, last_result = -1;
};
using LocalDisp = SetWindow<kLocalDisplaySize>;
using ChName = SetWindow<kChnNamesSize>;
LocalDisp& L() {
  static LocalDisp l;
  return l;
}
ChName& C() {
  static ChName c;
  return c;
}

// SAVE: the record sent (set, `param`); once written it is kept for the
// dump and the window is busy until the reply.
template <size_t N>
void send_set(SetWindow<N>& s, HWND w, uint32_t tag, const uint8_t (&rec)[N], uint32_t param) {
  // A request that was not sent ends here, before the busy state is set, since no reply would come
  // to clear it.
  if (req_send(tag, proto::OP_SET, 0, rec, N, param) != 0) return;
  std::memcpy(s.sent, rec, N);
  ++s.sets;
  dlg_set_busy_for(w, kMsgSaveFailure, nullptr);
}

// The set's reply: busy cleared and its result shown.
template <size_t N>
void show_result(SetWindow<N>& s, HWND w, uint32_t return_code) {
  dlg_clear_busy(w);
  s.last_result = return_code == 0 ? kMsgSaveSuccess : kMsgSaveFailure;
  msgbox_message(w, s.last_result);
}

template <size_t N>
std::string json_fields(const SetWindow<N>& s) {
  // The fields come without surrounding braces so that localdisp_json can nest CHNAMEWND's set as
  // an object inside LOCALDISP's.
  return "\"hwnd\":" + std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.wnd))) +
         ",\"sets\":" + std::to_string(s.sets) + ",\"sent\":\"" + common_hex(s.sent, N) +
         "\",\"last_result\":" + std::to_string(s.last_result);
}

HWND ctl(HWND w, int id) { return GetDlgItem(w, id); }
bool checked(HWND w, int id) { return SendMessage(ctl(w, id), BM_GETCHECK, 0, 0) == 1; }
void check(HWND w, int id, bool on) { SendMessage(ctl(w, id), BM_SETCHECK, on ? 1 : 0, 0); }

void save(HWND w) {
  // Left uninitialised on purpose of the call below: collecting zeroes the whole record before it
  // writes any byte.
  uint8_t rec[kLocalDisplaySize];
  localdisp_exchange(w, rec, false);
  send_set(L(), w, kLocalDisplay, rec, 1);
}

void names_save(HWND w) {
  uint8_t names[kChnNamesSize];
  chnamewnd_collect(w, names);
  send_set(C(), w, kChnNames, names, 0);
}

LRESULT on_reply(HWND w, const proto::net_cmd_head_t& h) {
  if (h.cmdTag == kLocalDisplay) {
    show_result(L(), w, h.cmdReturnCode);
    return 0;
  }
  if (h.cmdTag == kChnNames) {
    ChName& c = C();
    // The reply is delivered to LOCALDISP, so the box has to be put over c.wnd and not over `w`.
    // If CHNAMEWND was closed in the meantime, no box is shown.
    if (c.wnd) show_result(c, c.wnd, h.cmdReturnCode);
    // The dispatch takes the reply as well.
    return -1;
  }
  return -1;
}

LRESULT localdisp_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  LocalDisp& l = L();
  switch (msg) {
    case WM_CREATE:
      set_cur_dialog(hwnd);
      return 0;
    case WM_DESTROY:
      // CHNAMEWND goes first, while its opener still exists, because its own WM_DESTROY hands that
      // opener to netset_screen_gone.
      if (C().wnd) DestroyWindow(C().wnd);
      netset_screen_gone(hwnd, true, &l.wnd, &l.opener);
      return 0;
    case WM_CMD_MSG: return on_reply(hwnd, *reinterpret_cast<const proto::net_cmd_head_t*>(lp));
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (code == BN_CLICKED && id == kSetup) {
        chnamewnd_create(hwnd);
      } else if (code == BN_CLICKED && id == kSave) {
        save(hwnd);
      } else if (code == BN_CLICKED && id == kExit) {
        DestroyWindow(hwnd);
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &l.grid, nullptr);
  }
}

LRESULT chnamewnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  ChName& c = C();
  switch (msg) {
    case WM_DESTROY: netset_screen_gone(hwnd, false, &c.wnd, &c.opener); return 0;
    // Key releases and right clicks stop here and do not reach dlg_default_proc, unlike in
    // LOCALDISP.
    case WM_KEYUP:
    case WM_RBUTTONUP: return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      // Any click other than SAVE closes the window, so a further button added here would need its
      // own branch before the general one.
      if (code == BN_CLICKED && id == kNamesSave)
        names_save(hwnd);
      else if (code == BN_CLICKED)
        DestroyWindow(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &c.grid, nullptr);
  }
}

}  // namespace

void localdisp_register() {
  screen_register_class("LOCALDISP", localdisp_proc);
  screen_register_class("CHNAMEWND", chnamewnd_proc);
}

HWND localdisp_create(HWND hub) {
  LocalDisp& l = L();
  if (l.wnd) return l.wnd;
  // Clears the grid, counters and last record of the previous opening. It has to come before
  // common_screen_open, which is given the addresses of l.wnd and l.opener.
  l = LocalDisp{};
  HWND w = common_screen_open(hub, "LOCALDISP", kWindowId, &l.wnd, &l.opener);
  if (!w) return nullptr;
  netset_add(w, "STATIC", 457, SS_TEXT);
  netset_add(w, "BUTTON", kSetup, WS_BORDER | BS_TEXTCENTER, message_text(4));
  netset_add(w, "BUTTON", kCenter, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  netset_add(w, "BUTTON", kSeq, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  netset_add(w, "STATIC", 465, SS_TEXT);
  HWND dwell = netset_add(w, "EDIT", kDwell, WS_BORDER | ES_NUMBER, "");
  // The range of 1 to 255 lets the dwell value fit the single byte rec[3].
  SendMessage(dwell, EM_SETRANGE, 1, 255);
  netset_add(w, "STATIC", 467, SS_TEXT, message_text(12));
  netset_add(w, "STATIC", 468, SS_TEXT);
  for (int id = kFullFirst; id <= 476; ++id) netset_add(w, "BUTTON", id, WS_BORDER | BS_AUTOTOGGLE | BS_TEXTCENTER);
  netset_add(w, "STATIC", 477, SS_TEXT);
  for (int id = kQuadFirst; id <= kQuadFirst + 1; ++id)
    netset_add(w, "BUTTON", id, WS_BORDER | BS_AUTOTOGGLE | BS_TEXTCENTER);
  netset_add(w, "STATIC", 480, SS_TEXT);
  netset_add(w, "BUTTON", kNineWin, WS_BORDER | BS_AUTOTOGGLE | BS_TEXTCENTER);
  netset_add(w, "BUTTON", kSave, WS_BORDER | BS_TEXTCENTER, message_text(6));
  netset_add(w, "BUTTON", kExit, WS_BORDER | BS_TEXTCENTER, message_text(7));
  screen_set_grid(w, &l.grid, ctl(w, kSave), 6, kGrid);
  uint8_t rec[kLocalDisplaySize];
  // localdisp_exchange takes a writable record, so it gets a local copy of the dispatch's data.
  std::memcpy(rec, local_display, sizeof rec);
  localdisp_exchange(w, rec, true);
  return w;
}

HWND localdisp_window() { return L().wnd; }

// Record layout used in both directions: byte 2 sequence on, byte 3 dwell, bytes 4, 8 and 12
// little-endian 32-bit masks for full-screen channels, quad pages and the 9-window page, byte 17
// centring. Filling reads `rec` without changing it; collecting overwrites all of it.
void localdisp_exchange(HWND w, uint8_t rec[kLocalDisplaySize], bool fill) {
  if (fill) {
    check(w, kCenter, rec[17] != 0);
    check(w, kSeq, rec[2] != 0);
    SendMessage(ctl(w, kDwell), EM_SETVALUE, 0, LPARAM(rec[3]));
    const uint32_t full = proto::get_le32(rec + 4), quad = proto::get_le32(rec + 8), nine = proto::get_le32(rec + 12);
    for (int c = 0; c < 8; ++c) check(w, kFullFirst + c, (full >> c) & 1);
    for (int q = 0; q < 2; ++q) check(w, kQuadFirst + q, (quad >> q) & 1);
    check(w, kNineWin, nine & 1);
    return;
  }
  // Built from zero: bytes and bits without a control go out as 0.
  std::memset(rec, 0, kLocalDisplaySize);
  rec[2] = checked(w, kSeq) ? 1 : 0;
  rec[3] = uint8_t(SendMessage(ctl(w, kDwell), EM_GETVALUE, 0, 0));
  uint32_t full = 0, quad = 0;
  // Bit c belongs to button kFullFirst + c. With the first and fourth buttons pressed, full is 1 |
  // 8 = 9, which goes out as the bytes 09 00 00 00.
  for (int c = 0; c < 8; ++c)
    if (checked(w, kFullFirst + c)) full |= 1u << c;
  for (int q = 0; q < 2; ++q)
    if (checked(w, kQuadFirst + q)) quad |= 1u << q;
  proto::put_le32(rec + 4, full);
  proto::put_le32(rec + 8, quad);
  proto::put_le32(rec + 12, checked(w, kNineWin) ? 1 : 0);
  rec[17] = checked(w, kCenter) ? 1 : 0;
}

HWND chnamewnd_create(HWND localdisp) {
  ChName& c = C();
  if (c.wnd) return c.wnd;
  c = ChName{};
  HWND w = common_screen_open(localdisp, "CHNAMEWND", kNamesId, &c.wnd, &c.opener);
  if (!w) return nullptr;
  // Labels and edits alternate in the id range: name i has label 484 + 2i and edit 485 + 2i, so
  // the last pair is 498 and 499.
  for (int i = 0; i < 8; ++i) {
    netset_add(w, "STATIC", kNameLabelFirst + 2 * i, SS_TEXT);
    HWND e = netset_text_edit(w, kNameEditFirst + 2 * i, int(kNameBytes), 0);
    // A stored name may fill its 16 bytes without a zero, so netset_field bounds the read before
    // the text is handed on as a C string.
    SetWindowText(e, netset_field(reinterpret_cast<const uint8_t*>(chn_names[i]), kNameBytes).c_str());
  }
  netset_add(w, "BUTTON", kNamesSave, WS_BORDER | BS_TEXTCENTER, message_text(6));
  netset_add(w, "BUTTON", kNamesExit, WS_BORDER | BS_TEXTCENTER, message_text(7));
  screen_set_grid(w, &c.grid, ctl(w, kNamesSave), 5, kNamesGrid);
  return w;
}

HWND chnamewnd_window() { return C().wnd; }

void chnamewnd_collect(HWND w, uint8_t names[kChnNamesSize]) {
  std::memset(names, 0, kChnNamesSize);
  // The cut depends on the current language's code, because that decides where a character of
  // several bytes ends.
  const int code = lang_code_of(cur_lang_desc);
  for (int i = 0; i < 8; ++i) {
    char t[EDIT_CAPACITY + 1] = {};
    GetWindowText(ctl(w, kNameEditFirst + 2 * i), t, sizeof t);
    // A name of 16 bytes fills its field without a zero.
    const int keep = lang_cut(t, int(kNameBytes), code);
    // Name i starts at byte 16i, so the third one fills bytes 32 to 47. The test keeps a zero or
    // negative length away from the conversion to size_t; such a name stays all zeros.
    if (keep > 0) std::memcpy(names + size_t(i) * kNameBytes, t, size_t(keep));
  }
}

std::string localdisp_json() {
  // Appended piece by piece: GCC 12's release build misreads a chain of
  // operator+ on temporaries (-Wrestrict).
  std::string out = "{";
  out += json_fields(L());
  out += ",\"chname\":{";
  out += json_fields(C());
  out += "}}";
  return out;
}

}  // namespace kiv::menu
