// NORMALSET: shows the kept system section and the current local time, sets
// the recorder's clock (SET TIME) and saves the section (SAVE). A language
// chosen in the list becomes the menu's language at once as a preview; EXIT
// puts the saved one back. SAVE makes the chosen language the menu's current
// one and tells the hub; when the recorder refuses the section, the current
// code and the kept byte 3 go back to the stored language, so the chosen
// one stays a preview that EXIT undoes.
#include "menu/screens/config/normalset.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/romextra.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/confighub.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/pictures/pictures.h"
#include "menu/screens/playback/playback.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/return_codes.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 26;
constexpr uint32_t kSysParam = proto::MAIN_CMD_SYS_PARAM, kSysTime = proto::MAIN_CMD_SYS_TIME;
constexpr int kDate = 183, kTime = 184, kOrder = 186, kSetTime = 187, kSeparator = 189, kHours = 191;
constexpr int kLanguage = 193, kDvrId = 195, kVideo = 197, kSave = 198, kExit = 199;
constexpr int kMsgTimeWrong = 36, kMsgStopRecording = 82;
// Drop-down heights as the layout tables give them: rows of the font's line
// (17), the edit and the frame (26); the list shows that many rows whole.
constexpr int kRowHeight = 17, kListExtra = 26, kMaxRows = 5, kSeparatorHeight = 43;
constexpr DWORD kChild = 0x50000000, kList = kChild | WS_BORDER | CBS_NOTIFY;
constexpr UINT kRebuild = 0x461;  // posted to itself after a language preview

constexpr uint16_t kGrid[] = {kDate, kTime, kGridEnd, kOrder, kSetTime, kGridEnd, kSeparator, kGridEnd,
                              kHours, kGridEnd, kLanguage, kGridEnd, kDvrId, kGridEnd, kVideo, kGridEnd,
                              kSave, kExit, kGridEnd};

struct NormalSet {
  HWND wnd = nullptr, hub = nullptr;
  focus_grid_t grid;
  int chosen = kLangEnglish;  // the language chosen in the list
  int before_save = -1;       // the current language a SAVE replaced; -1 none
  int hub_lang = -1;          // the language SAVE last told the hub; -1 none
  int saves_owed = 0, times_owed = 0;
  uint32_t pictured = 0;  // the language codes whose list item shows pictures
  uint8_t sent[8] = {};
  uint32_t time_sent = 0;
  int saves = 0, time_sets = 0, results = 0, last_result = -1, previews = 0;
};
NormalSet& N() {
  static NormalSet n;
  return n;
}

HWND item(HWND w, int id) { return GetDlgItem(w, id); }
int sel(HWND w, int id) { return int(SendMessage(item(w, id), CB_GETCURSEL, 0, 0)); }

// A control at its place; `height` (when given) replaces the place's
// height at creation (a list box sizes its drop-down list from it).
HWND add(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr, int height = 0) {
  if (height <= 0) return hub_child(w, cls, id, style, text);
  const RECT r = control_place(id);
  HWND c = CreateWindowEx(0, cls, text ? text : label_text(id), style, r.left, r.top, r.right - r.left, height, w, id,
                          nullptr, nullptr);
  if (c && menu_font) SetWindowFont(c, menu_font, FALSE);
  return c;
}

void show_result(HWND w, int msg) {
  NormalSet& n = N();
  n.last_result = msg;
  ++n.results;
  msgbox_message(w, msg);
}

// The recorder did not take a SAVE that changed the language: the current
// code and the kept byte 3 return to what they were; what is shown stays as
// a preview.
void language_not_taken() {
  NormalSet& n = N();
  if (n.before_save < 0) return;
  menu_lang = n.before_save;
  sys_param[3] = uint8_t(n.before_save);
  n.before_save = -1;
}

void save_timed_out(HWND w) {
  NormalSet& n = N();
  n.saves_owed = 0;
  language_not_taken();
  show_result(w, kMsgSaveFailure);
}

void make_controls(HWND w);

// The window as it would open in the language just made current: its place
// and caption from the new descriptor, every control made anew (each
// measures the new font) with what the user had chosen or typed, the focus
// and the grid's position where they were.
void rebuild(HWND w) {
  NormalSet& n = N();
  dlg_close_popups(w, 1);
  const uint32_t date = uint32_t(SendMessage(item(w, kDate), VCM_GETVALUE, 0, 0));
  const uint32_t time = uint32_t(SendMessage(item(w, kTime), VCM_GETVALUE, 0, 0));
  const int lists[] = {kOrder, kSeparator, kHours, kLanguage, kVideo};
  int chosen[std::size(lists)];
  for (size_t i = 0; i < std::size(lists); ++i) chosen[i] = sel(w, lists[i]);
  char dvr_id[16] = {};
  GetWindowText(item(w, kDvrId), dvr_id, int(sizeof dvr_id));
  int focus_id = -1;
  for (HWND f = GetFocus(); f; f = GetParent(f))
    if (GetParent(f) == w) {
      focus_id = GetDlgCtrlID(f);
      break;
    }
  const focus_grid_t grid = n.grid;

  for (int id = 182; id <= kExit; ++id)
    if (HWND c = item(w, id)) DestroyWindow(c);
  win_rect_t rc{};
  if (lang_window_place(cur_lang_desc, kWindowId, &rc)) MoveWindow(w, rc.x, rc.y, rc.width, rc.height, TRUE);
  SetWindowText(w, cur_lang_desc->captions[kWindowId] ? cur_lang_desc->captions[kWindowId] : "");
  make_controls(w);
  normalset_fill_lists(w, true);
  for (size_t i = 0; i < std::size(lists); ++i) SendMessage(item(w, lists[i]), CB_SETCURSEL, WPARAM(chosen[i]), 0);
  SendMessage(item(w, kDate), VCM_SETFORMAT, 0, LPARAM(date_format_code(chosen[0], chosen[1])));
  SendMessage(item(w, kTime), VCM_SETFORMAT, 0, LPARAM(time_format_code(chosen[2])));
  SendMessage(item(w, kDate), VCM_SETVALUE, 0, LPARAM(date));
  SendMessage(item(w, kTime), VCM_SETVALUE, 0, LPARAM(time));
  SetWindowText(item(w, kDvrId), dvr_id);
  screen_set_grid(w, &n.grid, item(w, kSave), 8, kGrid);
  n.grid.col = grid.col;
  n.grid.row = grid.row;
  n.grid.pos = grid.pos;
  if (HWND f = focus_id >= 0 ? item(w, focus_id) : nullptr) SetFocus(f);
  MwInvalidateFrame(w);
  InvalidateRect(w, nullptr, TRUE);
  sysset_refresh_labels();
}

void preview(HWND w) {
  NormalSet& n = N();
  const int s = sel(w, kLanguage);
  if (s < 0) return;
  const int code = int(SendMessage(item(w, kLanguage), CB_GETITEMDATA, WPARAM(s), 0));
  if (code == n.chosen) return;
  if (apply_language(code) != 0) {
    // The language cannot be shown (no font): the list keeps the chosen one.
    const int count = int(SendMessage(item(w, kLanguage), CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i)
      if (SendMessage(item(w, kLanguage), CB_GETITEMDATA, WPARAM(i), 0) == LRESULT(n.chosen)) {
        SendMessage(item(w, kLanguage), CB_SETCURSEL, WPARAM(i), 0);
        break;
      }
    return;
  }
  n.chosen = code;
  ++n.previews;
  // Made anew once the list that told of the choice has finished with it.
  PostMessage(w, kRebuild, 0, 0);
}

void set_time(HWND w) {
  NormalSet& n = N();
  const int64_t t = playsearch_time(uint32_t(SendMessage(item(w, kDate), VCM_GETVALUE, 0, 0)),
                                    uint32_t(SendMessage(item(w, kTime), VCM_GETVALUE, 0, 0)));
  // The body holds four bytes: a time that does not fit is refused as one
  // that cannot be converted.
  if (t < 0 || t > int64_t(UINT32_MAX)) {
    msgbox_message(w, kMsgTimeWrong);
    return;
  }
  uint8_t b[4];
  proto::put_le32(b, uint32_t(t));
  if (req_send(kSysTime, 2, 0, b, sizeof b, 0) != 0) return;
  n.time_sent = uint32_t(t);
  ++n.times_owed;
  ++n.time_sets;
}

void save(HWND w) {
  NormalSet& n = N();
  if (n.saves_owed > 0) return;
  if (n.chosen != menu_lang) {
    n.before_save = menu_lang;
    sys_param[3] = uint8_t(n.chosen);
    menu_lang = n.chosen;
    n.hub_lang = n.chosen;
    if (n.hub) SendMessage(n.hub, WM_LANG_CHANGED, 0, 0);
  }
  uint8_t b[8];
  normalset_exchange(w, b, false);
  if (req_send(kSysParam, 2, 0, b, sizeof b, 1) != 0) {
    language_not_taken();
    show_result(w, kMsgSaveFailure);
    return;
  }
  std::memcpy(n.sent, b, sizeof b);
  ++n.saves_owed;
  ++n.saves;
  dlg_set_busy_for(w, kMsgSaveFailure, save_timed_out);
}

int close_window(HWND w) {
  NormalSet& n = N();
  // Whether the recorder takes a language being saved decides which one
  // comes back: the window stays until the answer or the busy deadline.
  if (n.saves_owed > 0) return 0;
  if (n.chosen != menu_lang) {
    // A preview not saved (or not taken): the saved language comes back.
    apply_language(menu_lang);
    n.chosen = menu_lang;
    sysset_refresh_labels();
  }
  // The hub was told a language the menu no longer shows.
  if (n.hub_lang >= 0 && n.hub_lang != menu_lang && n.hub) SendMessage(n.hub, WM_LANG_CHANGED, 0, 0);
  n.hub_lang = -1;
  DestroyWindow(w);
  return 0;
}

LRESULT on_reply(HWND w, const proto::net_cmd_head_t& head) {
  NormalSet& n = N();
  if (head.cmdTag == kSysParam && n.saves_owed > 0) {
    n.saves_owed = 0;
    dlg_clear_busy(w);
    int msg = kMsgSaveFailure;
    if (head.cmdReturnCode == 0)
      msg = kMsgSaveSuccess;
    else if (head.cmdReturnCode == kReturnNeedReboot)
      msg = kMsgSaveReboot;
    if (msg == kMsgSaveFailure)
      language_not_taken();
    else
      n.before_save = -1;
    show_result(w, msg);
    return 0;
  }
  if (head.cmdTag == kSysTime && n.times_owed > 0) {
    --n.times_owed;
    // The main program answers 0 or "recording"; anything else is no success.
    int msg = kMsgSaveFailure;
    if (head.cmdReturnCode == 0)
      msg = kMsgSaveSuccess;
    else if (head.cmdReturnCode == proto::MAIN_ERROR_RECORDING)
      msg = kMsgStopRecording;
    show_result(w, msg);
    return 0;
  }
  return -1;
}

LRESULT normalset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  NormalSet& n = N();
  switch (msg) {
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY: {
      clear_cur_dialog(0);
      dlg_close_popups(hwnd, 0);
      dlg_clear_busy(hwnd);
      kit_untrack_dialog(hwnd);
      if (screen_forget(hwnd, n.wnd, n.hub)) {
        n.saves_owed = n.times_owed = 0;
        n.before_save = -1;
      }
      return 0;
    }
    case WM_CMD_MSG: return on_reply(hwnd, *reinterpret_cast<const proto::net_cmd_head_t*>(lp));
    case kRebuild: rebuild(hwnd); return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if ((id == kOrder || id == kSeparator) && code == CBN_SELCHANGE) {
        SendMessage(item(hwnd, kDate), VCM_SETFORMAT, 0,
                    LPARAM(date_format_code(sel(hwnd, kOrder), sel(hwnd, kSeparator))));
      } else if (id == kHours && code == CBN_SELCHANGE) {
        SendMessage(item(hwnd, kTime), VCM_SETFORMAT, 0, LPARAM(time_format_code(sel(hwnd, kHours))));
      } else if (id == kLanguage && code == CBN_SELCHANGE) {
        preview(hwnd);
      } else if (code == BN_CLICKED && id == kSetTime) {
        set_time(hwnd);
      } else if (code == BN_CLICKED && id == kSave) {
        save(hwnd);
      } else if (code == BN_CLICKED && id == kExit) {
        close_window(hwnd);
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &n.grid, close_window);
  }
}

// The languages the list offers: the flash block's enabled codes 0-20, or
// English alone without the block.
int listed_languages(int* codes, int max) {
  if (!romextra_valid()) {
    codes[0] = kLangEnglish;
    return 1;
  }
  int all[32];
  const int found = romextra_list_langs(all, 32);
  int n = 0;
  for (int i = 0; i < found && n < max; ++i)
    if (all[i] >= 0 && all[i] < LANG_COUNT) codes[n++] = all[i];
  return n;
}

void make_controls(HWND w) {
  int codes[32];
  const int langs = listed_languages(codes, 32);
  bool scrolls = false;
  const RECT lr = control_place(kLanguage);
  const int lang_h = normalset_lang_list_height(romextra_valid() != 0, langs, int(lr.bottom - lr.top), &scrolls);
  add(w, "STATIC", 182, kChild | SS_TEXT);
  add(w, "DATECTRL", kDate, kChild | WS_BORDER | DWORD(date_format_code(sys_param[0], sys_param[1])));
  add(w, "TIMECTRL", kTime, kChild | WS_BORDER | DWORD(sys_param[2] == 0 ? 2 : 1));
  add(w, "STATIC", 185, kChild | SS_TEXT);
  add(w, "COMBOBOX", kOrder, kList);
  add(w, "BUTTON", kSetTime, kChild | WS_BORDER | BS_TEXTCENTER);
  add(w, "STATIC", 188, kChild | SS_TEXT);
  add(w, "COMBOBOX", kSeparator, kList, nullptr, kSeparatorHeight);
  add(w, "STATIC", 190, kChild | SS_TEXT);
  add(w, "COMBOBOX", kHours, kList);
  add(w, "STATIC", 192, kChild | SS_TEXT);
  add(w, "COMBOBOX", kLanguage, kList | (scrolls ? WS_VSCROLL : 0), nullptr, lang_h);
  add(w, "STATIC", 194, kChild | SS_TEXT);
  add(w, "EDIT", kDvrId, kChild | WS_BORDER | ES_NUMBER);
  add(w, "STATIC", 196, kChild | SS_TEXT);
  add(w, "COMBOBOX", kVideo, kList);
  add(w, "BUTTON", kSave, kChild | WS_BORDER | BS_TEXTCENTER, message_text(6));
  add(w, "BUTTON", kExit, kChild | WS_BORDER | BS_TEXTCENTER, message_text(7));
}

void fill_combo(HWND c, std::initializer_list<int> messages) {
  for (int m : messages) SendMessage(c, CB_ADDSTRING, 0, LPARAM(message_text(m)));
}

}  // namespace

int normalset_lang_list_height(bool valid, int count, int table, bool* scrolls) {
  *scrolls = valid && count > kMaxRows;
  if (!valid || count < 2) return table;
  return std::min(count, kMaxRows) * kRowHeight + kListExtra;
}

void normalset_fill_lists(HWND w, bool creating) {
  if (creating) {
    SendMessage(item(w, kSeparator), CB_ADDSTRING, 0, LPARAM(" -"));
    HWND langs = item(w, kLanguage);
    if (romextra_valid()) {
      int codes[32];
      const int n = listed_languages(codes, 32);
      for (int i = 0; i < n; ++i) {
        const LRESULT at = SendMessage(langs, CB_ADDSTRING, 0, LPARAM(lang_table[codes[i]].own_name));
        if (at < 0) continue;
        const lb_item_images_t* pair = lang_name_pictures(codes[i]);
        if (pair && pair->normal && pair->selected &&
            SendMessage(langs, CB_SETITEMIMAGES, WPARAM(at), LPARAM(pair)) == 0)
          N().pictured |= 1u << codes[i];
        SendMessage(langs, CB_SETITEMDATA, WPARAM(at), LPARAM(codes[i]));
      }
    } else {
      const LRESULT at = SendMessage(langs, CB_ADDSTRING, 0, LPARAM("ENGLISH"));
      SendMessage(langs, CB_SETITEMDATA, WPARAM(at), LPARAM(kLangEnglish));
    }
    SendMessage(item(w, kDvrId), EM_SETRANGE, 0, 255);
    SendMessage(item(w, kVideo), CB_ADDSTRING, 0, LPARAM("PAL"));
    SendMessage(item(w, kVideo), CB_ADDSTRING, 0, LPARAM("NTSC"));
  }
  const int order = sel(w, kOrder), hours = sel(w, kHours);
  if (!creating) {
    SendMessage(item(w, kOrder), CB_RESETCONTENT, 0, 0);
    SendMessage(item(w, kHours), CB_RESETCONTENT, 0, 0);
  }
  fill_combo(item(w, kOrder), {101, 102, 103});
  fill_combo(item(w, kHours), {105, 104});
  if (!creating) {
    SendMessage(item(w, kOrder), CB_SETCURSEL, WPARAM(order), 0);
    SendMessage(item(w, kHours), CB_SETCURSEL, WPARAM(hours), 0);
  }
}

void normalset_exchange(HWND w, uint8_t b[8], bool fill) {
  const int lists[4][2] = {{kOrder, 0}, {kSeparator, 1}, {kHours, 2}, {kVideo, 5}};
  if (fill) {
    const time_t now = clk::now();
    struct tm t{};
    localtime_r(&now, &t);
    SendMessage(item(w, kDate), VCM_SETVALUE, 0, LPARAM((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday));
    SendMessage(item(w, kTime), VCM_SETVALUE, 0, LPARAM(t.tm_hour << 16 | t.tm_min << 8 | t.tm_sec));
    for (const auto& l : lists) SendMessage(item(w, l[0]), CB_SETCURSEL, WPARAM(b[l[1]]), 0);
    HWND langs = item(w, kLanguage);
    const int count = int(SendMessage(langs, CB_GETCOUNT, 0, 0));
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i)
      if (SendMessage(langs, CB_GETITEMDATA, WPARAM(i), 0) == LRESULT(menu_lang)) found = i;
    SendMessage(langs, CB_SETCURSEL, WPARAM(found), 0);
    SendMessage(item(w, kDvrId), EM_SETVALUE, 0, LPARAM(b[4]));
    return;
  }
  // A list without a selection (a stored byte outside it) keeps the kept byte.
  for (const auto& l : lists) {
    const int s = sel(w, l[0]);
    b[l[1]] = s >= 0 ? uint8_t(s) : sys_param[l[1]];
  }
  b[3] = uint8_t(menu_lang);
  b[4] = uint8_t(std::clamp(int(SendMessage(item(w, kDvrId), EM_GETVALUE, 0, 0)), 0, 255));
  b[6] = b[7] = 0;
}

void normalset_register() {
  screen_register_class("NORMALSET", normalset_proc);
}

HWND normalset_create(HWND hub) {
  NormalSet& n = N();
  if (n.wnd) return n.wnd;
  n = NormalSet{};
  n.hub = hub;
  HWND w = screen_open(hub, "NORMALSET", kWindowId);
  if (!w) {
    n.hub = nullptr;
    return nullptr;
  }
  n.wnd = w;
  make_controls(w);
  normalset_fill_lists(w, true);
  screen_set_grid(w, &n.grid, item(w, kSave), 8, kGrid);
  n.chosen = menu_lang;
  uint8_t b[8];
  std::memcpy(b, sys_param, sizeof b);
  normalset_exchange(w, b, true);
  return w;
}

HWND normalset_window() { return N().wnd; }

namespace {

// A value control's fields as a JSON list of texts.
std::string fields_json(HWND c) {
  int count = 0;
  const valuectl_field_t* f = c ? valuectl_fields(c, &count) : nullptr;
  std::string out = "[";
  for (int i = 0; f && i < count; ++i) {
    out += i ? ",\"" : "\"";
    out += f[i].text;
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::string normalset_json() {
  NormalSet& n = N();
  char b[480];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"chosen\":%d,\"menu_lang\":%d,\"hub_lang\":%d,\"saves\":%d,"
                "\"sent\":\"%02x%02x%02x%02x%02x%02x%02x%02x\",\"time_sets\":%d,\"time_sent\":%u,\"results\":%d,"
                "\"last_result\":%d,\"previews\":%d,\"pictured\":%u,"
                "\"sys_param\":\"%02x%02x%02x%02x%02x%02x%02x%02x\"",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(n.wnd)), n.chosen, menu_lang, n.hub_lang,
                n.saves, n.sent[0], n.sent[1], n.sent[2], n.sent[3], n.sent[4], n.sent[5], n.sent[6], n.sent[7],
                n.time_sets, unsigned(n.time_sent), n.results, n.last_result, n.previews, unsigned(n.pictured),
                sys_param[0], sys_param[1], sys_param[2], sys_param[3], sys_param[4], sys_param[5], sys_param[6],
                sys_param[7]);
  std::string out = b;
  out += ",\"date_fields\":" + fields_json(n.wnd ? item(n.wnd, kDate) : nullptr);
  out += ",\"time_fields\":" + fields_json(n.wnd ? item(n.wnd, kTime) : nullptr);
  return out + "}";
}

}  // namespace kiv::menu
