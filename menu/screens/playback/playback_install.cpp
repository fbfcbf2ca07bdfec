// The playback screens in the start: the classes registered with the
// screens' step, the live view's hooks (its popup menu and play keys open
// the window), the test socket's word "playback" and the dump's "playback".
#include <cstdio>
#include <utility>

#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/playback/playback.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

unsigned long hw(HWND h) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)); }

}  // namespace

void playback_install() {
  menu_register(MenuStep::ScreenClasses, "playsearch_register", [](HWND) { playsearch_register(); });
  menu_register(MenuStep::ScreenClasses, "avcplay_register", [](HWND) { avcplay_register(); });
  // The main menu's PLAY BACK button (its rights gate in front) opens the
  // window over the menu.
  mainmenu_add_screen(83, "avcplay_open", nullptr, [](HWND menu) { avcplay_open(menu); });
  screen_hooks_t& h = screen_hooks();
  h.avcplay_open = [] { avcplay_open(main_wnd); };
  h.avcplay_is_open = [] { return playback_open; };
  if (menu_test_enabled()) {
    menu_test_add_word("playback", playback_word);
    menu_test_add_dump("playback", playback_json);
  }
}

std::string playback_word(const std::vector<std::string>& args, std::string_view) {
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "open") {
    avcplay_open(main_wnd);
    return playback_open ? "ok playback" : "error playback cannot-open";
  }
  if (!playback_open) return "error playback not-open";
  if (sub == "close") {
    avcplay_close();
    return "ok playback";
  }
  if (sub == "turn") {
    // The search pages in a few bytes, answered at once: what a benchmark
    // reads while a page turn runs without the whole tree's dump in its way.
    const playsearch_state_t& s = playsearch_state();
    HWND list = avcplay().search ? GetDlgItem(avcplay().search, PS_LIST) : nullptr;
    char b[96];
    std::snprintf(b, sizeof b, "ok playback turn %d %d %d %lld", s.cur_page, s.outstanding,
                  list ? int(SendMessage(list, LB_GETCOUNT, 0, 0)) : 0, static_cast<long long>(s.turn_us));
    return b;
  }
  // The search dialog's play type or list row chosen as a user's choice.
  HWND dlg = avcplay().search;
  // The start and end times (seconds of the day) as a user sets them.
  uint32_t from = 0, to = 0;
  if (sub == "range" && args.size() > 3 && menu_test_u32(args[2], &from) && menu_test_u32(args[3], &to) && dlg) {
    if (from >= 86400 || to >= 86400) return "error playback bad-number";
    for (const auto& [id, v] : {std::pair{PS_START, from}, std::pair{PS_END, to}})
      SendMessage(GetDlgItem(dlg, id), VCM_SETVALUE, 0, LPARAM((v / 3600) << 16 | (v / 60 % 60) << 8 | v % 60));
    return "ok playback";
  }
  uint32_t n = 0;
  if ((sub == "playtype" || sub == "row") && args.size() > 2 && menu_test_u32(args[2], &n) && dlg) {
    if (sub == "playtype") {
      HWND combo = GetDlgItem(dlg, PS_PLAYTYPE);
      if (n > 1) return "error playback bad-number";
      SendMessage(combo, CB_SETCURSEL, WPARAM(n), 0);
      SendMessage(dlg, WM_COMMAND, MAKEWPARAM(PS_PLAYTYPE, CBN_SELCHANGE), LPARAM(combo));
    } else if (SendMessage(GetDlgItem(dlg, PS_LIST), LB_SETCURSEL, WPARAM(n), 0) < 0) {
      return "error playback bad-row";
    }
    return "ok playback";
  }
  return "error playback usage";
}

std::string playback_json() {
  const avcplay_t& a = avcplay();
  const playsearch_state_t& s = playsearch_state();
  char b[512];
  std::snprintf(b, sizeof b,
                "{\"open\":%d,\"wnd\":%lu,\"bar\":%lu,\"search\":%lu,\"flags\":%u,\"sel\":%d,\"split\":%d,"
                "\"page\":%d,\"volume\":%d,\"time_speed\":%u,\"live_audio\":%d,\"boxes\":%zu,"
                "\"ps\":{\"play_type\":%d,\"mask\":%u,\"pages\":%d,\"page\":%d,\"outstanding\":%d,"
                "\"records\":%d,\"replies\":%d,\"not_found\":%d,\"read_away\":%d,\"turn_us\":%lld},\"ch\":[",
                playback_open, hw(a.wnd), hw(a.bar), hw(a.search), a.flags, a.sel, a.split, a.page, a.volume,
                a.time_speed, a.live_audio, a.boxes.size(), s.play_type, s.mask, s.page_count, s.cur_page,
                s.outstanding, s.record_count, s.replies, s.not_found, s.read_away, static_cast<long long>(s.turn_us));
  std::string out = b;
  for (int c = 0; c < 8; ++c) {
    std::snprintf(b, sizeof b, "%s{\"slot\":%u,\"speed\":%u,\"flags\":%u,\"samples\":%u}", c ? "," : "",
                  a.ch[c].slot_id, a.ch[c].speed, a.ch[c].flags, a.ch[c].samples);
    out += b;
  }
  out += "],\"play_picture\":\"" + std::string(a.play_picture) + "\",\"voice_picture\":\"" + a.voice_picture;
  out += "\",\"pos\":" + std::to_string(a.pos ? SendMessage(a.pos, SLM_GETPOS, 0, 0) : 0);
  int32_t lo = 0, hi = 0;
  if (a.pos) SendMessage(a.pos, SLM_GETRANGE, WPARAM(&lo), LPARAM(&hi));
  out += ",\"pos_range\":[" + std::to_string(lo) + "," + std::to_string(hi) + "]";
  out += ",\"status\":\"";
  char text[64] = {};
  if (a.status) GetWindowText(a.status, text, sizeof text);
  out += text;
  out += "\",\"rows\":[";
  HWND list = a.search ? GetDlgItem(a.search, PS_LIST) : nullptr;
  const int count = list ? int(SendMessage(list, LB_GETCOUNT, 0, 0)) : 0;
  for (int i = 0; i < count; ++i) {
    char row[LB_TEXT_BYTES] = {};
    SendMessage(list, LB_GETTEXT, WPARAM(i), LPARAM(row));
    if (i) out += ',';
    out += '"';
    out += row;
    out += '"';
  }
  return out + "]}";
}

void playback_reset() {
  if (playback_open) avcplay_close();
  avcplay() = avcplay_t{};
  playback_open = 0;
}

}  // namespace kiv::menu
