// The backup screens in the start: the main menu's FILE BACKUP button
// (90, its rights gate in front; the classes registered with the main
// menu's), the live view's hook for its popup menu, the test socket's word
// "backup" and the dump's "backup".
#include <cstdio>
#include <utility>

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/backup/backup.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/kit/kit.h"
#include "winsys/dump.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// The handle as a plain number for the dump's %lu; a null window prints as 0.
unsigned long hw(HWND h) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)); }

// A null window leaves the buffer empty, so the dump then holds an empty text and keeps the same
// keys whether the window is open or not.
std::string text_json(HWND w) {
  char b[128] = {};
  if (w) GetWindowText(w, b, sizeof b);
  return MwJsonText(b);
}

}  // namespace

void backup_install() {
  // One registration serves both windows: bakupwnd_register goes on to register the search
  // dialog's class too.
  mainmenu_add_screen(90, "bakupwnd_create", [] { bakupwnd_register(); },
                      [](HWND menu) { bakupwnd_create(menu); });
  screen_hooks().bakupwnd_create = [](HWND owner) { bakupwnd_create(owner); };
  if (menu_test_enabled()) {
    menu_test_add_word("backup", backup_word);
    menu_test_add_dump("backup", backup_json);
  }
}

// args[1] is the subcommand and the numbers follow it. They are all parsed before the subcommand
// is looked at, so a bad number is reported even with an unknown subcommand. A missing search
// dialog makes "mode" and "sel" end in the usage error.
std::string backup_word(const std::vector<std::string>& args, std::string_view) {
  const bakup_state_t& s = bakup_state();
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "open") {
    // The answer is taken from the state, not from the call, so a window that was already open
    // also counts as ok.
    bakupwnd_create(main_wnd ? main_wnd : GetDesktopWindow());
    return bakup_state().wnd ? "ok backup" : "error backup cannot-open";
  }
  if (!s.wnd) return "error backup not-open";
  HWND dlg = s.search;
  std::vector<uint32_t> n;
  for (size_t i = 2; i < args.size(); ++i) {
    uint32_t v = 0;
    if (!menu_test_u32(args[i], &v)) return "error backup bad-number";
    n.push_back(v);
  }
  if (sub == "mode" && n.size() == 1 && n[0] <= 1 && dlg) {
    // The search dialog's mode chosen as a user would.
    HWND combo = GetDlgItem(dlg, BS_MODE);
    // The selection has to be set before the notification: the dialog's CBN_SELCHANGE handler
    // reads it back from the combo box to learn its mode.
    SendMessage(combo, CB_SETCURSEL, WPARAM(n[0]), 0);
    SendMessage(dlg, WM_COMMAND, MAKEWPARAM(BS_MODE, CBN_SELCHANGE), LPARAM(combo));
    return "ok backup";
  }
  if (sub == "sel" && dlg) {
    // Exactly these rows of the found files selected.
    HWND list = GetDlgItem(dlg, BS_LIST);
    const int count = int(SendMessage(list, LB_GETCOUNT, 0, 0));
    // Rows are checked before the first one is touched, so a bad row leaves the selection as it
    // was. With 3 rows found, "sel 0 3" fails because 3 >= 3.
    for (uint32_t r : n)
      if (int(r) >= count) return "error backup bad-row";
    // Everything is deselected first; "sel" without rows therefore just clears the selection.
    for (int i = 0; i < count; ++i) SendMessage(list, LB_SETSEL, WPARAM(i), 0);
    for (uint32_t r : n) SendMessage(list, LB_SETSEL, WPARAM(r), 1);
    return "ok backup";
  }
  if (sub == "row" && n.size() == 1) {
    // A row of the backup list selected.
    if (SendMessage(GetDlgItem(s.wnd, BK_LIST), LB_SETCURSEL, WPARAM(n[0]), 0) < 0) return "error backup bad-row";
    return "ok backup";
  }
  return "error backup usage";
}

// The fixed buffer takes only the numeric parts; texts and lists, whose length varies, are
// appended to the string directly.
std::string backup_json() {
  const bakup_state_t& s = bakup_state();
  const baksearch_state_t& q = baksearch_state();
  char b[512];
  std::snprintf(b, sizeof b,
                "{\"wnd\":%lu,\"search\":%lu,\"search_shown\":%d,\"devices\":%d,\"files\":%zu,\"ranges\":%zu,"
                "\"waiting\":%zu,\"total_files\":%u,\"total_kb\":%llu,\"percent\":%d,\"result\":%d,"
                "\"read_away\":%d,\"progress_box\":%d,\"backup_enabled\":%d,\"boxes\":[",
                hw(s.wnd), hw(s.search), s.search && IsWindowVisible(s.search) ? 1 : 0, s.devices, s.files.size(),
                s.ranges.size(), s.waits.size(), s.total_files, static_cast<unsigned long long>(s.total_kb),
                s.percent, s.result_msg, s.read_away, s.progress_box && IsWindow(s.progress_box) ? 1 : 0,
                s.wnd && IsWindowEnabled(GetDlgItem(s.wnd, BK_BACKUP)) ? 1 : 0);
  std::string out = b;
  for (size_t i = 0; i < s.boxes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(s.boxes[i]);
  }
  out += "],\"entries\":[";
  // Free entries are skipped, so the loop position cannot tell where a comma belongs; this flag
  // does.
  bool first = true;
  for (const backup_entry_t& e : s.entries) {
    if (e.kind == BK_ENTRY_FREE) continue;
    // Written as kind, index, files, size: a first file of 2048 bytes gives [1,0,1,2048].
    std::snprintf(b, sizeof b, "%s[%u,%u,%u,%u]", first ? "" : ",", e.kind, e.index, e.files, e.size);
    out += b;
    first = false;
  }
  HWND w = s.wnd;
  // The first key also closes the "entries" array, so this part must directly follow the loop
  // above.
  const std::pair<const char*, std::string> parts[] = {
      {"],\"device_rows\":", screen_list_json(w ? GetDlgItem(w, BK_DEVICES) : nullptr)},
      {",\"rows\":", screen_list_json(w ? GetDlgItem(w, BK_LIST) : nullptr)},
      {",\"files_text\":", text_json(w ? GetDlgItem(w, BK_FILES) : nullptr)},
      {",\"space_text\":", text_json(w ? GetDlgItem(w, BK_SPACE) : nullptr)},
      {",\"progress_text\":", text_json(w ? GetDlgItem(w, BK_PROGRESS) : nullptr)},
  };
  for (const auto& [key, value] : parts) {
    out += key;
    out += value;
  }
  std::snprintf(b, sizeof b,
                ",\"bs\":{\"mode\":%d,\"mask\":%u,\"pages\":%d,\"page\":%d,\"outstanding\":%d,\"replies\":%d,"
                "\"not_found\":%d,\"list_enabled\":%d,\"rows\":",
                q.mode, q.mask, q.page_count, q.cur_page, q.outstanding, q.replies, q.not_found,
                q.wnd && IsWindowEnabled(GetDlgItem(q.wnd, BS_LIST)) ? 1 : 0);
  out += b;
  out += screen_list_json(q.wnd ? GetDlgItem(q.wnd, BS_LIST) : nullptr);
  // Closes the "bs" object opened above and then the whole dump.
  return out + "}}";
}

// The window's WM_DESTROY does the work: it destroys the search dialog and the progress box and
// clears the handles. The lists and counters stay readable until bakupwnd_create starts from a
// fresh state.
void backup_reset() {
  if (bakup_state().wnd) DestroyWindow(bakup_state().wnd);
}

}  // namespace kiv::menu
