// The kit's test dialog, opened by the test socket's word "kit": EDITs in a
// grid (numeric and text, so both keyboards), the channel list with "ALL",
// a browse LISTBOX, eight copy boxes, SAVE, a box button, a movable popup
// and EXIT; the per-channel alarm-input record (0x40006) got on opening and
// on a channel change and saved by the batch rule with the result box.
#include "menu/screens/kit/kit_test.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "menu/core/lang/lang.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/kit/kit_internal.h"
#include "menu/screens/kit/screen.h"
#include "menu/core/link/test_socket.h"
#include "protocol/config_records.h"
#include "protocol/main_cmd.h"
#include "winsys/dump.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 33;  // the alarm setup's place
// Each row ends with kGridEnd, the last one too, and the four rows must match the count 4 that
// kit_test_open passes to screen_set_grid. A control added to the dialog is reached by the grid
// only if its id is listed here.
constexpr uint16_t kIds[] = {KT_NUMBER, KT_TEXT,  KT_TEXT2, kGridEnd, KT_CHANNEL, KT_LIST,  kGridEnd,
                             KT_COPY,   KT_COPY + 1, KT_COPY + 2, KT_COPY + 3, KT_COPY + 4, KT_COPY + 5,
                             KT_COPY + 6, KT_COPY + 7, kGridEnd, KT_SAVE, KT_BOX, KT_POPUP, KT_EXIT, kGridEnd};

// One static instance holds all state, so there is one dialog at a time. A non-null wnd means it
// is open. rec points at alarm and screen at rec, so these must stay in place while the screen is
// in use.
struct KitTest {
  HWND wnd = nullptr;
  HWND parent = nullptr;
  HWND popup = nullptr;
  focus_grid_t grid;
  uint8_t alarm[proto::cfg_alarm_t::kSize] = {};
  screen_record_t rec[1];
  screen_t screen;
  int shown = 0;  // the shown channel
  std::vector<std::pair<int, int>> results;  // WM_MSGBOX_RESULT (button, tag)
  std::vector<std::string> notes;            // notifications other than the kit's
};

KitTest& T() {
  static KitTest t;
  return t;
}

// Finds controls through T().wnd, so it works only between the dialog's WM_CREATE and its
// WM_DESTROY.
HWND item(int id) { return GetDlgItem(T().wnd, id); }

// The record's hold time (byte 1) in the numeric field.
void show_values(screen_t*, int) { SendMessage(item(KT_NUMBER), EM_SETVALUE, 0, LPARAM(T().alarm[1])); }

int kt_close(HWND dialog) {
  DestroyWindow(dialog);
  return 0;
}

// Only byte 1 is taken from the dialog; the other bytes of alarm go back as they were loaded. The
// check boxes become a bit mask, bit c for channel c: boxes 1 and 3 checked give 0x05.
void save() {
  KitTest& t = T();
  t.alarm[1] = uint8_t(SendMessage(item(KT_NUMBER), EM_GETVALUE, 0, 0));
  uint8_t copy = 0;
  for (int c = 0; c < 8; ++c)
    if (SendMessage(item(KT_COPY + c), BM_GETCHECK, 0, 0) == 1) copy |= uint8_t(1u << c);
  // Entry 0 is ALL and entry n is channel n - 1. The shown channel is passed as well, because
  // choosing ALL leaves it at the channel loaded last.
  const int entry = int(SendMessage(item(KT_CHANNEL), CB_GETCURSEL, 0, 0));
  screen_save(&t.screen, screen_copy_channels(entry, t.shown, copy));
}

LRESULT popup_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(dc, &rc, GetStockObject(3));
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    case WM_DESTROY: {
      // This case returns without reaching the default branch, so the drag procedure has to be
      // given the message here.
      popup_drag_proc(hwnd, msg, wp, lp);
      // Clearing the handle lets open_popup create a new popup.
      if (T().popup == hwnd) T().popup = nullptr;
      // The dialog talks to the recorder again.
      if (T().wnd) set_cur_dialog(T().wnd);
      return 0;
    }
    case WM_RBUTTONDOWN: DestroyWindow(hwnd); return 0;
    default: return popup_drag_proc(hwnd, msg, wp, lp);
  }
}

void open_popup() {
  if (T().popup) return;
  // The popup is created without a parent or owner, so the dialog's WM_DESTROY has to destroy it
  // explicitly.
  T().popup = CreateWindowEx(0, "KITPOPUP", "", WS_POPUP | WS_BORDER, 300, 200, 120, 60, nullptr, KT_POPUP_WND,
                             nullptr, nullptr);
  if (T().popup) ShowWindow(T().popup, SW_SHOW);
}

LRESULT kittest_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  KitTest& t = T();
  switch (msg) {
    case WM_CREATE:
      // Set here rather than from screen_open's return value, since item() and add() read it.
      t.wnd = hwnd;
      screen_attach(&t.screen, hwnd);
      return 0;
    case WM_DESTROY:
      // The popup goes first, while wnd is still set: its own WM_DESTROY makes this dialog current
      // again, which must not happen after screen_detach.
      if (t.popup) DestroyWindow(t.popup);
      screen_detach(&t.screen, t.parent);
      t.wnd = nullptr;
      return 0;
    case WM_CMD_MSG: {
      const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      auto* body = reinterpret_cast<LinkBody*>(wp);
      return screen_on_reply(&t.screen, *head, *body);
    }
    // Kept in order of arrival for the dump; YES in the box of KT_BOX adds the pair 4, 7.
    case WM_MSGBOX_RESULT: t.results.push_back({int(wp), int(lp)}); return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (code == BN_CLICKED && id == KT_SAVE) {
        save();
      } else if (code == BN_CLICKED && id == KT_BOX) {
        msgbox_create(hwnd, 7, "KEEP THE CHANGES?", nullptr, 8);
      } else if (code == BN_CLICKED && id == KT_POPUP) {
        open_popup();
      } else if (code == BN_CLICKED && id == KT_EXIT) {
        DestroyWindow(hwnd);
      } else if (id == KT_CHANNEL && code == CBN_SELCHANGE) {
        const int entry = int(SendMessage(item(KT_CHANNEL), CB_GETCURSEL, 0, 0));
        // ALL names no single channel to load, so the shown values stay. Entry 3 sets shown to 2
        // and requests channel 2.
        if (entry > 0) {
          t.shown = entry - 1;
          screen_get(&t.screen, 0, uint16_t(t.shown));
        }
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &t.grid, kt_close);
  }
}

HWND add(const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id) {
  return CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, T().wnd, id, nullptr, nullptr);
}

// The words from `first` on, joined by single blanks.
std::string words_from(const std::vector<std::string>& args, size_t first) {
  // Returns an empty text when there are no words from `first` on.
  std::string text;
  for (size_t i = first; i < args.size(); ++i) {
    if (i > first) text += ' ';
    text += args[i];
  }
  return text;
}

// Gives for example [[4,7],[8,7]], or [] when no box has answered.
std::string results_json() {
  std::string out = "[";
  for (size_t i = 0; i < T().results.size(); ++i) {
    if (i) out += ',';
    out += '[';
    out += std::to_string(T().results[i].first);
    out += ',';
    out += std::to_string(T().results[i].second);
    out += ']';
  }
  return out + "]";
}

}  // namespace

void kit_test_register() {
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hbrBackground = GetStockObject(4);
  wc.lpfnWndProc = kittest_proc;
  wc.lpszClassName = "KITTEST";
  RegisterClass(&wc);
  wc.lpfnWndProc = popup_proc;
  wc.lpszClassName = "KITPOPUP";
  RegisterClass(&wc);
}

// Returns the open window unchanged if there is one. Otherwise the state is reset and the screen
// record filled before screen_open, because WM_CREATE already attaches t.screen.
HWND kit_test_open(HWND parent) {
  KitTest& t = T();
  if (t.wnd) return t.wnd;
  kit_test_register();
  t.results.clear();
  t.shown = 0;
  std::memset(t.alarm, 0, sizeof t.alarm);
  t.rec[0] = screen_record_t{proto::ALARM_CMD_ALARMIN_SET, uint32_t(sizeof t.alarm), true, t.alarm};
  t.screen = screen_t{};
  t.screen.records = t.rec;
  t.screen.count = 1;
  t.screen.on_loaded = show_values;
  t.parent = parent;
  t.grid = focus_grid_t{};
  HWND w = screen_open(parent, "KITTEST", kWindowId, "KIT TEST");
  if (!w) return nullptr;
  HWND number = add("EDIT", "", WS_BORDER | ES_NUMBER, 20, 10, 60, 22, KT_NUMBER);
  SendMessage(number, EM_SETRANGE, 0, 255);
  add("EDIT", "", WS_BORDER, 100, 10, 120, 22, KT_TEXT);
  add("EDIT", "", WS_BORDER, 240, 10, 120, 22, KT_TEXT2);
  HWND combo = add("COMBOBOX", "", CBS_NOTIFY, 20, 50, 140, 120, KT_CHANNEL);
  // Without a language descriptor the list gets plain fallback texts; the number of entries stays
  // nine, so the entry numbers keep their meaning.
  const lang_desc_t* d = cur_lang_desc;
  SendMessage(combo, CB_ADDSTRING, 0, LPARAM(d ? d->messages[29] : "ALL"));
  for (int c = 0; c < 8; ++c) SendMessage(combo, CB_ADDSTRING, 0, LPARAM(d ? d->messages[44 + c] : "CHANNEL"));
  // Entry 1 is channel 0, matching the shown = 0 set above. Setting the selection by message sends
  // no CBN_SELCHANGE, so the first load is requested at the end of this function.
  SendMessage(combo, CB_SETCURSEL, 1, 0);
  HWND list = add("LISTBOX", "", WS_BORDER | LBS_BROWSE | LBS_NOTIFY, 200, 50, 120, 80, KT_LIST);
  for (const char* s : {"ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX"}) SendMessage(list, LB_ADDSTRING, 0, LPARAM(s));
  for (int c = 0; c < 8; ++c) {
    const char label[2] = {char('1' + c), 0};
    add("BUTTON", label, BS_AUTOCHECKBOX | BS_TEXTLEFT, 20 + 50 * c, 150, 40, 20, KT_COPY + c);
  }
  add("BUTTON", "SAVE", WS_BORDER | BS_TEXTCENTER, 20, 200, 80, 24, KT_SAVE);
  add("BUTTON", "BOX", WS_BORDER | BS_TEXTCENTER, 120, 200, 80, 24, KT_BOX);
  add("BUTTON", "POPUP", WS_BORDER | BS_TEXTCENTER, 220, 200, 80, 24, KT_POPUP);
  add("BUTTON", "EXIT", WS_BORDER | BS_TEXTCENTER, 320, 200, 80, 24, KT_EXIT);
  screen_set_grid(w, &t.grid, number, 4, kIds);
  // Comes last because show_values writes into the number field, which must exist by the time the
  // record is shown.
  screen_get_all(&t.screen, 0);
  return w;
}

HWND kit_test_window() { return T().wnd; }

// Gives the word null while the dialog is closed. The alarm record is written as two hex digits
// per byte, so a byte of 10 appears as 0a.
std::string kit_test_json() {
  KitTest& t = T();
  if (!t.wnd) return "null";
  char b[160];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"shown\":%d,\"popup\":%lu,\"alarm\":\"",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t.wnd)), t.shown,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t.popup)));
  std::string out = b;
  for (uint8_t v : t.alarm) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  out += "\",\"results\":" + results_json() + "}";
  return out;
}

// args[1] picks the action. Every action but open needs the dialog, and one with too few arguments
// falls through to the usage error.
std::string kit_test_word(const std::vector<std::string>& args, std::string_view line) {
  (void)line;
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "open") {
    HWND w = kit_test_open(main_wnd ? main_wnd : GetDesktopWindow());
    return w ? "ok kit" : "error kit cannot-open";
  }
  if (!T().wnd) return "error kit not-open";
  if (sub == "close") {
    // WM_DESTROY runs inside this call and clears wnd, so a following word other than open gets
    // not-open.
    DestroyWindow(T().wnd);
    return "ok kit";
  }
  if (sub == "box" && args.size() >= 4) {
    uint32_t flags = 0, tag = 0;
    if (!menu_test_u32(args[2], &flags) || !menu_test_u32(args[3], &tag)) return "error kit bad-number";
    // The text: the rest of the line after the tag.
    const std::string text = words_from(args, 4);
    return msgbox_create(T().wnd, int32_t(tag), text.c_str(), nullptr, flags) ? "ok kit" : "error kit no-box";
  }
  if (sub == "tip") {
    const std::string text = words_from(args, 2);
    return msgbox_tip_create(T().wnd, text.c_str()) ? "ok kit" : "error kit no-box";
  }
  if (sub == "settext" && args.size() >= 3) {
    // settext ID null | settext ID TEXT...: WM_MSGBOX_SETTEXT to the box of that id.
    uint32_t id = 0;
    if (!menu_test_u32(args[2], &id)) return "error kit bad-number";
    HWND box = kit_find_box(int(id));
    if (!box) return "error kit no-box";
    const std::string text = words_from(args, 3);
    // SendMessage returns only after the box has handled the text, so the local string lives long
    // enough. The word null, or no text at all, sends a null pointer, which the box ignores; the
    // answer is still ok.
    SendMessage(box, WM_MSGBOX_SETTEXT, 0, args.size() > 3 && text != "null" ? LPARAM(text.c_str()) : 0);
    return "ok kit";
  }
  if (sub == "channel" && args.size() >= 3) {
    // The channel list's entry chosen as a user's choice would be.
    uint32_t entry = 0;
    if (!menu_test_u32(args[2], &entry) || entry > 8) return "error kit bad-number";
    SendMessage(GetDlgItem(T().wnd, KT_CHANNEL), CB_SETCURSEL, WPARAM(entry), 0);
    // CB_SETCURSEL does not notify the parent, so the notification a user's choice would cause is
    // sent by hand.
    SendMessage(T().wnd, WM_COMMAND, MAKEWPARAM(KT_CHANNEL, CBN_SELCHANGE), LPARAM(GetDlgItem(T().wnd, KT_CHANNEL)));
    return "ok kit";
  }
  if (sub == "destroy" && args.size() >= 3) {
    uint32_t id = 0;
    if (!menu_test_u32(args[2], &id)) return "error kit bad-number";
    HWND box = kit_find_box(int(id));
    if (!box) return "error kit no-box";
    // Destroys the window directly instead of through msgbox_close, which would post the default
    // result first.
    DestroyWindow(box);
    return "ok kit";
  }
  return "error kit usage";
}

}  // namespace kiv::menu
