// MAINMENU: the main menu hub, nine picture buttons in a 3 x 3 grid, each
// linked to its label, an image and the tip line; the screens its buttons
// open come from the registration table, guarded by the login gate.
#include <cstdio>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/entry/entry_internal.h"
#include "menu/screens/pictures/pictures.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 11;
constexpr int kButtons = kMainMenuLast - kMainMenuFirst + 1;
constexpr int kLabelFirst = 92;

// By button 83-91: the tip message and the right of rights word 2.
constexpr int kTips[kButtons] = {301, 302, 303, 304, 325, 306, 307, 309, 310};
constexpr uint32_t kRights[kButtons] = {0x0001, 0, 0, 0x0010, 0x0100, 0x0004, 0, 0x0200, 0};
// The pictures of the buttons (button sets of the generated pictures).
constexpr const char* kPictures[kButtons] = {"mm_playback", "mm_sysinfo", "mm_setup",  "mm_record", "mm_disk",
                                             "mm_alarm",    "mm_advance", "mm_backup", "mm_exit"};

struct MainMenu {
  HWND wnd = nullptr;
  HWND parent = nullptr;
  int current = kMainMenuFirst;
  mainmenu_screen_t screens[kButtons];
};

MainMenu& M() {
  static MainMenu m;
  return m;
}

const char* message(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }
const char* label(int i) { return cur_lang_desc ? cur_lang_desc->labels[i] : ""; }

// The entries before any screen plugs in: playback, advanced setup and
// backup go through the live view's entries (which a screen fills for both
// places), exit is the exit dialog; the rest wait for their screens.
void default_screens(mainmenu_screen_t* s) {
  s[0] = {"avcplay_open", nullptr, [](HWND) { scr::avcplay_open(); }};
  s[1] = {"sysinfownd_create", nullptr, nullptr};
  s[2] = {"sysset_create", nullptr, nullptr};
  s[3] = {"recordctrl_open_menu", nullptr, nullptr};
  s[4] = {"diskwnd_create", nullptr, nullptr};
  s[5] = {"alarmctrl_create", nullptr, nullptr};
  s[6] = {"avcset_create", nullptr, [](HWND menu) { scr::avcset_create(menu); }};
  s[7] = {"bakupwnd_create", nullptr, [](HWND menu) { scr::bakupwnd_create(menu); }};
  s[8] = {"exitsys_create", exitsys_register, [](HWND menu) { exitsys_create(menu); }};
}

struct TableInit {
  TableInit() { default_screens(M().screens); }
};
const TableInit table_init;

void open_screen(int button, HWND menu) {
  const mainmenu_screen_t& s = M().screens[button - kMainMenuFirst];
  if (s.open)
    s.open(menu);
  else
    screen_note(s.name, {long(reinterpret_cast<uintptr_t>(menu))});
}

// The gate's callbacks: one per button, called with the main menu.
template <int B>
intptr_t run_button(intptr_t v) {
  open_screen(B, reinterpret_cast<HWND>(v));
  return v;
}
constexpr login_cb_t kRun[kButtons] = {run_button<83>, run_button<84>, run_button<85>, run_button<86>, run_button<87>,
                                       run_button<88>, run_button<89>, run_button<90>, run_button<91>};

void clicked(HWND menu, int button) {
  const uint32_t right = kRights[button - kMainMenuFirst];
  if (!right)
    open_screen(button, menu);
  else
    login_gate(menu, 2, right, kRun[button - kMainMenuFirst]);
}

void show_tip(HWND menu, int button) {
  SetWindowText(GetDlgItem(menu, kMainMenuTip), message(kTips[button - kMainMenuFirst]));
}

void move_to(HWND menu, int button) {
  M().current = button;
  HWND b = GetDlgItem(menu, button);
  SendMessage(menu, WM_COMMAND, MAKEWPARAM(unsigned(button), BN_HOVER), LPARAM(b));
  SetFocus(b);
}

void lang_changed(HWND menu) {
  for (int l = kLabelFirst; l < kLabelFirst + kButtons; ++l) {
    HWND w = GetDlgItem(menu, l);
    if (!w || !cur_lang_desc) continue;
    const win_rect_t& r = cur_lang_desc->ctrl_rects[l];
    MoveWindow(w, r.x, r.y, r.width, r.height, TRUE);
    if (l != 96) SetWindowText(w, label(l));
  }
  show_tip(menu, M().current);
  if (M().parent) SendMessage(M().parent, WM_LANG_CHANGED, 0, 0);
}

LRESULT mainmenu_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  MainMenu& m = M();
  switch (msg) {
    case WM_DESTROY: {
      m.wnd = nullptr;
      HWND parent = m.parent;
      m.parent = nullptr;
      if (parent && IsWindow(parent)) dlg_unblock(parent);
      return 0;
    }
    case WM_ENABLE:
      // Back from a window it opened: the current button focused and its
      // tip shown (the tip line may hold a button the pointer passed).
      if (wp) move_to(hwnd, m.current);
      return 0;
    case WM_SETFOCUS:
      // The menu itself given the focus (a screen that hid it shows it
      // again and focuses it): the focus goes on to its current button.
      if (GetDlgItem(hwnd, m.current)) move_to(hwnd, m.current);
      return 0;
    case WM_CLOSE:
    case WM_RBUTTONDOWN: DestroyWindow(hwnd); return 0;
    case WM_LANG_CHANGED: lang_changed(hwnd); return 0;
    case WM_PAINT:
      // The background (what lay under the menu, a closed login dialog
      // among it, must not stay on the screen).
      entry_paint_background(hwnd);
      return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id < kMainMenuFirst || id > kMainMenuLast) return 0;
      if (code == BN_HOVER)
        show_tip(hwnd, id);
      else if (code == BN_SETFOCUS)
        m.current = id;
      else if (code == BN_CLICKED)
        clicked(hwnd, id);
      return 0;
    }
    case WM_KEYDOWN: {
      const int key = int(wp);
      if (key >= 37 && key <= 40) {
        const int next = mainmenu_next_button(m.current, key);
        if (next != m.current) move_to(hwnd, next);
        return 0;
      }
      dlg_on_key(hwnd, key, lp, nullptr, nullptr);
      return 0;
    }
    case WM_CREATE: case WM_SIZE: case WM_ACTIVATE: case WM_KILLFOCUS: case WM_ERASEBKGND:
    case WM_SHOWWINDOW: case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONUP:
    case WM_KEYUP: case WM_CHAR:
      return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

}  // namespace

int mainmenu_next_button(int current, int key) {
  if (current < kMainMenuFirst || current > kMainMenuLast) return current;
  const int row = (current - kMainMenuFirst) / 3;
  if (key == 38 && row == 0) key = 37;
  if (key == 40 && row == 2) key = 39;
  switch (key) {
    case 37: return current == kMainMenuFirst ? current : current - 1;
    case 39: return current == kMainMenuLast ? current : current + 1;
    case 38: return current - 3;
    case 40: return current + 3;
    default: return current;
  }
}

bool mainmenu_add_screen(int button, const char* name, void (*register_class)(), void (*open)(HWND menu)) {
  if (button < kMainMenuFirst || button > kMainMenuLast) return false;
  M().screens[button - kMainMenuFirst] = {name, register_class, open};
  return true;
}

const mainmenu_screen_t& mainmenu_screen(int button) {
  static const mainmenu_screen_t none{};
  if (button < kMainMenuFirst || button > kMainMenuLast) return none;
  return M().screens[button - kMainMenuFirst];
}

uint32_t mainmenu_right(int button) {
  return button < kMainMenuFirst || button > kMainMenuLast ? 0 : kRights[button - kMainMenuFirst];
}

void mainmenu_register() {
  entry_register_class("MAINMENU", mainmenu_proc);
  for (const mainmenu_screen_t& s : M().screens)
    if (s.register_class) s.register_class();
}

HWND mainmenu_window() { return M().wnd; }

HWND mainmenu_create(HWND parent) {
  MainMenu& m = M();
  if (m.wnd) return m.wnd;
  if (!cur_lang_desc) return nullptr;
  win_rect_t rc{};
  if (!lang_window_place(cur_lang_desc, kWindowId, &rc)) return nullptr;
  m.parent = parent;
  if (parent) dlg_block(parent);
  HWND w = CreateWindowEx(0, "MAINMENU", cur_lang_desc->captions[kWindowId], 0x02000000, rc.x, rc.y, rc.width,
                          rc.height, nullptr, kWindowId, nullptr, nullptr);
  if (!w) {
    if (parent) dlg_unblock(parent);
    m.parent = nullptr;
    return nullptr;
  }
  m.wnd = w;
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  for (int i = 0; i < kButtons; ++i) {
    HWND b = ctrl_create(w, "BUTTON", kMainMenuFirst + i, 0x50008080, nullptr);
    if (const button_images_t* set = menu_button_set(kPictures[i])) SendMessage(b, BM_SETIMAGES, WPARAM(set), 0);
    HWND l = ctrl_create(w, "STATIC", kLabelFirst + i, 0x50008002, nullptr);
    if (b && l) SendMessage(b, BM_SETLINK, 0, LPARAM(l));
  }
  ctrl_create(w, "STATIC", kMainMenuImage, 0x50004000, const_cast<GdImage*>(menu_picture("mm_image")));
  SetWindowText(ctrl_create(w, "STATIC", kMainMenuTip, 0x50002000, nullptr), message(kTips[0]));
  ShowWindow(w, SW_SHOW);
  m.current = kMainMenuFirst;
  SetFocus(GetDlgItem(w, kMainMenuFirst));
  return w;
}

void mainmenu_update_disk_label() {
  if (M().wnd) SetWindowText(GetDlgItem(M().wnd, 96), label(96));
}

std::string mainmenu_json() {
  const MainMenu& m = M();
  std::string out = "{\"hwnd\":";
  out += std::to_string(reinterpret_cast<uintptr_t>(m.wnd));
  out += ",\"current\":";
  out += std::to_string(m.current);
  out += ",\"screens\":[";
  for (int i = 0; i < kButtons; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s{\"button\":%d,\"name\":\"%s\",\"open\":%d,\"right\":%u}", i ? "," : "",
                  kMainMenuFirst + i, m.screens[i].name ? m.screens[i].name : "", m.screens[i].open ? 1 : 0,
                  kRights[i]);
    out += buf;
  }
  return out + "]}";
}

void mainmenu_reset() {
  if (M().wnd && IsWindow(M().wnd)) DestroyWindow(M().wnd);
  M().wnd = nullptr;
  M().parent = nullptr;
  M().current = kMainMenuFirst;
  default_screens(M().screens);
}

}  // namespace kiv::menu
