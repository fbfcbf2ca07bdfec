// UARTSET: the shown channel's PTZ line (protocol, device address, serial
// settings); SAVE sends it to the chosen other channels first and to the
// shown channel last.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/recset/recset.h"
#include "menu/screens/recset/week.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 29;
// Up to the copy toggles, each control's label has the id one below it, so 280 labels the address
// field 281. kCopyFirst begins a run of eight toggles, 295 to 302, whose offset is the channel
// number.
constexpr int kChannelList = 279, kAddress = 281, kProtocol = 283, kBaud = 285, kDataBits = 287, kStopBits = 289;
constexpr int kParity = 291, kFlow = 293, kCopyFirst = 295, kSave = 303, kExit = 304;
constexpr int kPtzBytes = 12;

// Eight rows of control ids, each closed by kGridEnd. uartset_create passes the same 8 to
// screen_set_grid, so a row added here changes that number too.
constexpr uint16_t kGrid[] = {279, kGridEnd, 281, kGridEnd, 283, kGridEnd, 285, 287, kGridEnd, 289, 291, kGridEnd,
                              293, kGridEnd, 295, 296, 297, 298, 299, 300, 301, 302, kGridEnd, 303, 304, kGridEnd};

// The codes have a gap, so a list index cannot stand for one: Pelco_P1 is item 3 but code 16. The
// code therefore travels as item data.
struct Protocol {
  const char* name;
  int code;
};
constexpr Protocol kProtocols[] = {{"Pelco_D1", 1},  {"Pelco_D2", 2},  {"Pelco_D3", 3},
                                   {"Pelco_P1", 16}, {"Pelco_P2", 17}, {"Pelco_P3", 18}};

struct UartSet : week_window_t {
  int channel = 0;
  // Bytes 0-1 hold the baud index (little-endian), 2 the data bits, 4 the stop bits, 5 the parity,
  // 6 the flow control, 8 the protocol code and 9 the device address. The list bytes are item
  // indexes, not the numbers shown.
  uint8_t ptz[kPtzBytes] = {};
  screen_record_t record;
};
// The one instance outlives the window, so saves keeps counting over openings while uartset_create
// resets the channel and the bytes.
UartSet& U() {
  static UartSet u;
  return u;
}

HWND item(int id) { return GetDlgItem(U().wnd, id); }
int sel(int id) { return int(SendMessage(item(id), CB_GETCURSEL, 0, 0)); }

void on_loaded(screen_t*, int) { uartset_exchange(U().wnd, false); }

void save() {
  UartSet& p = U();
  // Until the record is loaded for this channel, ptz may hold zeros or another channel's settings,
  // which a save would write to the recorder.
  if (!week_all_loaded(&p.screen, p.channel)) return;
  // Every command built below points at this one buffer, so the controls must be collected before
  // the batch is sent.
  uartset_exchange(p.wnd, true);
  const int entry = sel(kChannelList);
  const uint8_t channels = screen_copy_channels(entry, p.channel, week_toggle_mask(p.wnd, kCopyFirst));
  std::vector<batch_cmd_t> cmds;
  for (uint16_t c = 0; c < 8; ++c)
    if ((channels & (1u << c)) && c != p.channel) cmds.push_back({proto::PTZ_CMD_PARAM, c, p.ptz, kPtzBytes});
  // The loop skips the shown channel, so it is sent once even when its own toggle is on. With
  // channel 2 shown and channels 0, 2 and 5 in the mask, the order is 0, 5, 2.
  cmds.push_back({proto::PTZ_CMD_PARAM, uint16_t(p.channel), p.ptz, kPtzBytes});
  if (screen_send_batch(&p.screen, cmds) > 0) ++p.saves;
}

bool command(HWND, int id, unsigned code) {
  UartSet& p = U();
  if (id == kChannelList && code == CBN_SELCHANGE) {
    const int entry = sel(kChannelList);
    // Item 0 names no single channel and leaves the shown one in place; picking the shown channel
    // again does not ask for its record anew.
    if (entry > 0 && entry - 1 != p.channel) {
      // The channel moves before the reply arrives; save() compares it with the channel the record
      // was loaded for, and refuses while they differ.
      p.channel = entry - 1;
      screen_get(&p.screen, 0, uint16_t(p.channel));
    }
  } else if (id == kSave && code == BN_CLICKED) {
    save();
  } else {
    // False passes EXIT and the focus notifications on to week_window_proc.
    return false;
  }
  return true;
}

LRESULT uartset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return week_window_proc(&U(), hwnd, msg, wp, lp, command, kExit);
}

void add_items(HWND list, std::initializer_list<const char*> texts) {
  for (const char* t : texts) SendMessage(list, CB_ADDSTRING, 0, LPARAM(t));
}

}  // namespace

// With collect false the bytes go into the controls, with true the controls go into the bytes.
// Both directions use the shared ptz buffer, and w serves only to find the controls.
void uartset_exchange(HWND w, bool collect) {
  UartSet& p = U();
  uint8_t* b = p.ptz;
  const auto list = [&](int id) { return GetDlgItem(w, id); };
  constexpr struct {
    int id, byte;
  } kLists[] = {{kDataBits, 2}, {kStopBits, 4}, {kParity, 5}, {kFlow, 6}};
  if (!collect) {
    SendMessage(list(kAddress), EM_SETVALUE, 0, LPARAM(b[9]));
    // Searches by item data: code 17 is found at item 4. A code that no item carries leaves -1 to
    // be set as the selection.
    int found = -1;
    const int n = int(SendMessage(list(kProtocol), CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n && found < 0; ++i)
      if (SendMessage(list(kProtocol), CB_GETITEMDATA, WPARAM(i), 0) == LRESULT(b[8])) found = i;
    SendMessage(list(kProtocol), CB_SETCURSEL, WPARAM(found), 0);
    SendMessage(list(kBaud), CB_SETCURSEL, WPARAM(proto::get_le16(b)), 0);
    for (const auto& l : kLists) SendMessage(list(l.id), CB_SETCURSEL, WPARAM(b[l.byte]), 0);
    return;
  }
  // A list left without a selection keeps the byte it was given; bytes 3,
  // 7, 10 and 11 have no control and go back as they came.
  b[9] = uint8_t(std::clamp(int(SendMessage(list(kAddress), EM_GETVALUE, 0, 0)), 0, 255));
  const int proto_item = int(SendMessage(list(kProtocol), CB_GETCURSEL, 0, 0));
  if (proto_item >= 0) b[8] = uint8_t(SendMessage(list(kProtocol), CB_GETITEMDATA, WPARAM(proto_item), 0));
  const int baud = int(SendMessage(list(kBaud), CB_GETCURSEL, 0, 0));
  if (baud >= 0) proto::put_le16(b, uint16_t(baud));
  for (const auto& l : kLists) {
    const int i = int(SendMessage(list(l.id), CB_GETCURSEL, 0, 0));
    if (i >= 0) b[l.byte] = uint8_t(i);
  }
}

void uartset_register() { screen_register_class("UARTSET", uartset_proc, 4); }

HWND uartset_create(HWND hub) {
  UartSet& p = U();
  // A second call while the window is open returns it before the resets below, so edits in
  // progress are kept.
  if (p.wnd) return p.wnd;
  p.channel = 0;
  std::memset(p.ptz, 0, sizeof p.ptz);
  // Must be filled before week_open, which hands its address to the kit's screen; record and
  // buffer live in the static instance and so stay valid.
  p.record = {proto::PTZ_CMD_PARAM, kPtzBytes, true, p.ptz};
  HWND w = week_open(&p, hub, "UARTSET", kWindowId, &p.record, 1, on_loaded);
  if (!w) return nullptr;
  week_add(w, "STATIC", 278, SS_TEXT, message_text(43));
  // The fill selects item 1, which agrees with channel 0 set above.
  week_fill_channel_list(week_add(w, "COMBOBOX", kChannelList, CBS_NOTIFY | WS_VSCROLL), 44);
  week_add(w, "STATIC", 280, SS_TEXT);
  SendMessage(week_add(w, "EDIT", kAddress, WS_BORDER | ES_NUMBER), EM_SETRANGE, 0, 255);
  week_add(w, "STATIC", 282, SS_TEXT);
  HWND protocols = week_add(w, "COMBOBOX", kProtocol, WS_VSCROLL);
  for (const Protocol& pr : kProtocols) {
    const LRESULT i = SendMessage(protocols, CB_ADDSTRING, 0, LPARAM(pr.name));
    SendMessage(protocols, CB_SETITEMDATA, WPARAM(i), LPARAM(pr.code));
  }
  week_add(w, "STATIC", 284, SS_TEXT);
  // The order of the texts is the stored value: 9600bps is item 3, so bytes 0 and 1 become 3 and
  // 0. Inserting or reordering items changes what is sent.
  add_items(week_add(w, "COMBOBOX", kBaud, WS_VSCROLL),
            {"1200bps", "2400bps", "4800bps", "9600bps", "19200bps", "38400bps", "57600bps", "115200bps"});
  week_add(w, "STATIC", 286, SS_TEXT);
  // Listed downwards, so 8 data bits are stored as 0 and 5 as 3.
  add_items(week_add(w, "COMBOBOX", kDataBits, 0), {"8", "7", "6", "5"});
  week_add(w, "STATIC", 288, SS_TEXT);
  add_items(week_add(w, "COMBOBOX", kStopBits, 0), {"1", "2"});
  week_add(w, "STATIC", 290, SS_TEXT);
  add_items(week_add(w, "COMBOBOX", kParity, 0), {message_text(125), message_text(126), message_text(127)});
  week_add(w, "STATIC", 292, SS_TEXT);
  add_items(week_add(w, "COMBOBOX", kFlow, 0), {message_text(125), "Xon/Xoff", message_text(128)});
  week_add(w, "STATIC", 294, SS_TEXT, message_text(100));
  week_add_toggles(w, kCopyFirst, 8);
  week_add_save_exit(w, kSave, kExit);
  screen_set_grid(w, &p.grid, item(kSave), 8, kGrid);
  // Asked for last, so that the controls on_loaded fills exist when a reply comes.
  screen_get_all(&p.screen, 0);
  return w;
}

HWND uartset_window() { return U().wnd; }

std::string uartset_json() {
  UartSet& p = U();
  char b[160];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"channel\":%d,\"loaded\":%d,\"saves\":%d,\"protocol_item\":%d,",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.wnd)), p.channel,
                p.wnd && week_all_loaded(&p.screen, p.channel) ? 1 : 0, p.saves,
                p.wnd ? sel(kProtocol) : -1);
  return b + ("\"ptz\":\"" + common_hex(p.ptz, kPtzBytes) + "\"}");
}

}  // namespace kiv::menu
