/*
 * Brings the program from the stored flash block to a running message loop and takes it down
 * again. WinMain works through numbered steps whose order matters: the screen size picks the logo,
 * the language is chosen before the caption is asked for, and the classes exist before the main
 * window is created. Hooks, registrations and the log of executed steps share one Start object,
 * which other code fills through menu_hooks and menu_register before WinMain runs. hooked and
 * registered call those functions and log them. The json functions turn that log and the global
 * start state into parts of the test dump.
 */
#include "menu/core/link/winmain.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/romextra.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/test_socket.h"
#include "menu/core/screen/osdfb.h"
#include "winsys/dump.h"
#include "winsys/engine.h"
#include "winsys/gdi.h"
#include "winsys/window.h"

namespace kiv::menu {

using namespace kiv::winsys;

menu_view_t view;
proto::cfg_osd_overlay_t osd_overlay[8];
menu_logo_t split_logo;
menu_logo_t nosignal_logo;
// Can stay null for the whole run when no hook makes a font, so its users here test it first.
HFONT menu_font = nullptr;
int menu_lang = kLangEnglish;
// Still null while WM_CREATE is handled, because CreateWindowEx sends that message before it
// returns; code there must use its own hwnd.
HWND main_wnd = nullptr;

namespace {

struct Registration {
  MenuStep step;
  std::string name;
  void (*fn)(HWND main);
};

// What ran of the hooked steps, for the dump.
struct StepRecord {
  int step;
  std::string name;
  // False only for a hook that was null; table entries are logged as true because menu_register
  // refuses null functions.
  bool set;
};

// hooks and regs are filled before the run and kept, while steps is cleared when WinMain starts,
// so a second run does not double the log.
struct Start {
  MenuHooks hooks;
  std::vector<Registration> regs;
  std::vector<StepRecord> steps;
};

// A function-local static is built on the first call, so hooks and registrations can be installed
// even from static initialisers in other source files.
Start& S() {
  static Start s;
  return s;
}

// Runs a hooked step (when its hook is set) and notes it.
template <class Fn, class... Args>
void hooked(int step, const char* name, Fn fn, Args... args) {
  // Logged before the call and also for a null hook, so the dump shows the skipped step with "ran"
  // false.
  S().steps.push_back({step, name, fn != nullptr});
  if (fn != nullptr) fn(args...);
}

// Runs the entries of one step in registration order. A called function must not call
// menu_register: growing regs would invalidate the running loop.
void registered(MenuStep step, HWND main) {
  for (const Registration& r : S().regs) {
    if (r.step != step) continue;
    S().steps.push_back({int(step), r.name, true});
    r.fn(main);
  }
}

// Step 4: a logo is taken only when it unpacked whole and its header, its
// palette and its rows fit the unpacked bytes.
void load_logo(menu_logo_t& logo, const char* name, bool with_palette) {
  // Clearing first means that the early returns below leave an unloaded logo, not the previous
  // one.
  logo = menu_logo_t{};
  const uint32_t size = romextra_logo_size(name);
  // A size no larger than the header leaves no bytes for a picture.
  if (size <= GD_IMAGE_HEADER_BYTES) return;
  logo.bytes.assign(size, 0);
  if (romextra_load_logo(name, logo.bytes) != 0) {
    logo.bytes.clear();
    return;
  }
  // The picture lies over logo.bytes, so the two are dropped together on failure, and the bytes
  // must not be resized while the image is in use.
  if (GdImageFromBytes(logo.bytes.data(), logo.bytes.size(), with_palette, &logo.image) != 0) {
    con_printf("logo %s: its picture does not fit its %u bytes; not shown\n", name, size);
    logo.bytes.clear();
    logo.image = GdImage{};
    return;
  }
  logo.loaded = true;
}

std::string logo_json(const menu_logo_t& l) {
  if (!l.loaded) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "[%u,%u]", l.image.width, l.image.height);
  return b;
}

std::string hooks_json() {
  std::string out = "[";
  for (size_t i = 0; i < S().steps.size(); ++i) {
    const StepRecord& r = S().steps[i];
    char b[32];
    // Only the step number passes through the small buffer; the name is appended separately, so
    // its length does not matter. A clock step without its hook gives
    // {"step":13,"name":"create_clock","ran":false}.
    std::snprintf(b, sizeof b, "%s{\"step\":%d,\"name\":", i ? "," : "", r.step);
    out += b;
    out += MwJsonText(r.name);
    out += r.set ? ",\"ran\":true}" : ",\"ran\":false}";
  }
  return out + "]";
}

std::string screen_json() {
  const screen_kind_row_t& row = screen_kind_of(scr_rect.right - scr_rect.left, scr_rect.bottom - scr_rect.top);
  char b[256];
  std::snprintf(
      b, sizeof b,
      "{\"kind\":\"%s\",\"rect\":[%d,%d,%d,%d],\"pal_vga_flag\":%d,\"scr_off\":[%d,%d],\"split_logo\":\"%s\"}",
      row.name, scr_rect.left, scr_rect.top, scr_rect.right, scr_rect.bottom, pal_vga_flag, scr_off_x, scr_off_y,
      row.split_logo);
  return b;
}

std::string rom_json() {
  const proto::rom_extra_t& b = romextra_block();
  char head[96];
  std::snprintf(head, sizeof head, "{\"valid\":%d,\"lang\":%u,\"langs\":[", romextra_valid(), b.defaultLang);
  std::string out = head;
  // Disabled codes are skipped, so the loop index cannot tell whether a comma is due. Codes 1 and
  // 4 enabled give [1,4].
  bool first = true;
  for (uint32_t code = 0; code < proto::kRomExtraLangWords * 32; ++code) {
    if (!b.lang_enabled(code)) continue;
    if (!first) out += ',';
    out += std::to_string(code);
    first = false;
  }
  out += "],\"logos\":{\"split\":" + logo_json(split_logo) + ",\"no_signal\":" + logo_json(nosignal_logo) + "}}";
  return out;
}

// palette: the screen's 256 colours as its driver shows them, RGB in hex
// (what a test holds a picture's pixels against).
std::string word_palette(const std::vector<std::string>&, std::string_view) {
  std::string out = "ok palette ";
  for (const osd_rgb_t& e : osd_rgb_table) {
    char b[8];
    // Six digits and the terminating zero fit in b; red 255, green 128, blue 0 gives ff8000.
    std::snprintf(b, sizeof b, "%02x%02x%02x", e.r, e.g, e.b);
    out += b;
  }
  return out;
}

// prev_split in the output is a pair, the split type and then its page. date_sep is written
// unescaped, so a quote or backslash there would break the JSON.
std::string view_json() {
  const menu_view_t& v = view;
  char b[512];
  std::snprintf(b, sizeof b,
                "{\"split_type\":%d,\"cur_page\":%d,\"sel_channel\":%d,\"prev_split\":[%d,%d],\"audio_channel\":%d,"
                "\"ptz_speed\":%d,\"auto_seq\":%d,\"logo_cell\":%d,\"ptz_mouse\":%d,\"date_sep\":\"%c\","
                "\"date_order\":%d,\"hour12\":%d,\"date_style\":%d,\"time_style\":%d,\"lang_confirmed\":%d}",
                v.split_type, v.cur_page, v.sel_channel, v.prev_split, v.prev_page, v.audio_channel, v.ptz_speed,
                v.auto_seq, v.logo_cell, v.ptz_mouse, v.date_sep, v.date_order, v.hour12, v.date_style, v.time_style,
                v.lang_confirmed);
  return b;
}

std::string lang_json() { return std::to_string(menu_lang); }

std::string font_json() {
  if (menu_font == nullptr) return "null";
  const GdFont* f = MwGetFont(menu_font);
  return f && f->name ? MwJsonText(f->name) : std::string("\"\"");
}

// A missing hook and a hook that returns no window both print null. A window prints as its handle
// in decimal, as in main_json, so the two can be compared.
std::string dialog_json() {
  const HWND d = S().hooks.cur_dialog ? S().hooks.cur_dialog() : nullptr;
  return d ? std::to_string(reinterpret_cast<uintptr_t>(d)) : "null";
}

std::string main_json() { return main_wnd ? std::to_string(reinterpret_cast<uintptr_t>(main_wnd)) : "null"; }

}  // namespace

MenuHooks& menu_hooks() { return S().hooks; }

void menu_register(MenuStep step, const char* name, void (*fn)(HWND main)) {
  if (fn != nullptr) S().regs.push_back({step, name, fn});
}

// Assigns into the same object, so a reference obtained earlier from menu_hooks stays valid and
// then sees empty hooks.
void menu_start_reset() { S() = Start{}; }

// A kivwin_proc hook replaces this procedure entirely, so it has to do the link's registration and
// input itself or pass those messages here.
LRESULT kivwin_base_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      MwRegisterFdInput(hwnd, link_fd());
      return 0;
    case WM_FDINPUT:
      if (int(wp) == link_fd()) link_input(hwnd);
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wp, lp);
  }
}

void winmain_add_dump_parts() {
  menu_test_add_dump("main", main_json);
  menu_test_add_dump("dialog", dialog_json);
  menu_test_add_dump("screen_kind", screen_json);
  menu_test_add_dump("rom_extra", rom_json);
  menu_test_add_dump("lang", lang_json);
  menu_test_add_dump("menu_font", font_json);
  menu_test_add_dump("view", view_json);
  menu_test_add_dump("hooks", hooks_json);
  menu_test_add_dump("link", link_stats_json);
  menu_test_add_word("palette", word_palette);
}

int WinMain(void*, void*, char*, int) {
  Start& s = S();
  // A reference, not a copy: a hook installed during an early step is seen by the later ones.
  const MenuHooks& h = s.hooks;
  s.steps.clear();
  // 1.
  const bool rom_valid = romextra_read() == 0;
  // 2.
  RECT screen;
  GetWindowRect(GetDesktopWindow(), &screen);
  screen_kind_set(screen);
  // 3.
  view = menu_view_t{};
  view.split_type = 3;
  // 4.
  split_logo = menu_logo_t{};
  // Both logos are emptied even when the flash block is invalid, which leaves loaded false and
  // passes over step 14.
  nosignal_logo = menu_logo_t{};
  if (rom_valid) {
    load_logo(split_logo, screen_kind_of(screen.right - screen.left, screen.bottom - screen.top).split_logo, true);
    load_logo(nosignal_logo, "logo_no_signal", false);
  }
  // 5. (menu_view_t's start values; the overlay records for the screen driver)
  for (auto& o : osd_overlay) o = proto::cfg_osd_overlay_t{};
  osdfb_set_overlay_records(osd_overlay);
  // 6. A default language outside the table means English.
  const uint32_t stored = romextra_get_lang();
  // Compared unsigned before the cast, so 0xFFFFFFFF fails the test instead of becoming -1. With
  // 21 languages, 20 is kept and 21 gives English.
  menu_lang = rom_valid && stored < uint32_t(kLanguages) ? int(stored) : kLangEnglish;
  hooked(6, "select_language", h.select_language, menu_lang);
  // 7.
  hooked(7, "register_controls", h.register_controls);
  // 8.
  WNDCLASS wc;
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = h.kivwin_proc ? h.kivwin_proc : kivwin_base_proc;
  wc.hbrBackground = GetStockObject(12);
  wc.lpszClassName = "KIVWIN";
  s.steps.push_back({8, h.kivwin_proc ? "kivwin_proc" : "kivwin_base_proc", true});
  RegisterClass(&wc);
  // 9, 10.
  registered(MenuStep::ScreenClasses, nullptr);
  registered(MenuStep::Keyboards, nullptr);
  // 11. Hidden until the recorder reports ready; its WM_CREATE registers
  // the link.
  const char* title = h.caption ? h.caption(kMainWindowId) : nullptr;
  main_wnd =
      CreateWindowEx(0, "KIVWIN", title ? title : "", WS_CLIPCHILDREN, screen.left, screen.top,
                     screen.right - screen.left, screen.bottom - screen.top, nullptr, kMainWindowId, nullptr, nullptr);
  if (main_wnd == nullptr) {
    con_printf("kivosd: the main window cannot be created\n");
    return -1;
  }
  // No redraw is asked for, as the window is still hidden.
  if (menu_font != nullptr) SetWindowFont(main_wnd, menu_font, FALSE);
  // 12-19.
  hooked(12, "create_channel_statics", h.create_channel_statics, main_wnd);
  hooked(13, "create_clock", h.create_clock, main_wnd);
  // Without a loaded logo the step is not even logged, unlike a step whose hook is null.
  if (split_logo.loaded) hooked(14, "create_logo", h.create_logo, main_wnd);
  hooked(15, "create_indicator", h.create_indicator, main_wnd);
  registered(MenuStep::Popups, main_wnd);
  hooked(17, "live_popup_texts", h.live_popup_texts);
  hooked(18, "create_live_popups", h.create_live_popups, main_wnd);
  hooked(19, "select_cell", h.select_cell, main_wnd);
  // 20.
  if (menu_test_enabled()) {
    winmain_add_dump_parts();
    menu_test_open(main_wnd);
  }
  MSG msg;
  for (;;) {
    // While a test waits, the queue is polled instead of blocking, so that its running empty can
    // be reported through menu_test_settled. PeekMessage returns WM_QUIT like any other message,
    // so it needs its own check; GetMessage reports it by returning 0.
    if (menu_test_waiting()) {
      if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        menu_test_settled();
        continue;
      }
      if (msg.message == WM_QUIT) break;
    } else if (!GetMessage(&msg, nullptr, 0, 0)) {
      break;
    }
    // A message taken by the test side reaches neither the before_dispatch hook nor a window
    // procedure.
    if (menu_test_take(msg)) continue;
    if (S().hooks.before_dispatch) S().hooks.before_dispatch(msg);
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  // 21.
  menu_test_close();
  link_close();
  if (menu_font != nullptr) DeleteObject(menu_font);
  menu_font = nullptr;
  return 0;
}

}  // namespace kiv::menu
