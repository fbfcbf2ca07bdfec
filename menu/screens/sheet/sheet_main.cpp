// kiv_menu_sheet LANG PAL|NTSC OUT.png [FONTS_DIR]: the review sheet of one
// language and standard. Every window of the text tables is made at its
// size, with its caption in its frame and its controls' labels at their
// rectangles (each rectangle outlined), in the language's font, and the
// windows are laid out side by side on one picture; above each window a
// line names its id, class and rectangle. The top line shows the language's
// own name in its own font and, where the language has them, the pictures
// of its name the system setup's list shows. Prints the descriptor it drew,
// where the name and its pictures stand, and the picture's size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_root.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/fonts.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/screen/osdfb.h"
#include "menu/screens/pictures/pictures.h"
#include "menu/screens/sheet/layout.h"
#include "winsys/memscreen.h"
#include "winsys/winsys.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

constexpr int kSheetWidth = 1480;
constexpr int kGap = 10;
constexpr int kHead = 20;                // the line above a window
constexpr int kTitle = 30;               // the language's line at the top
constexpr int kCaptionBar = 20, kBorder = 2;  // the window system's metrics
constexpr int kOutline = 250;            // the palette's grey ramp: light grey
constexpr int kFace = 12;                // menu blue
constexpr int kText = 18, kBack = 14;    // white on black
constexpr const char* kClass = "SHEETWIN";

struct Slot {
  int id, x, y;
  win_rect_t r;
};

// A 1-pixel frame along the inside of `rc`.
void outline(HDC dc, const RECT& rc, HBRUSH brush) {
  const RECT sides[] = {{rc.left, rc.top, rc.right, rc.top + 1},
                        {rc.left, rc.bottom - 1, rc.right, rc.bottom},
                        {rc.left, rc.top, rc.left + 1, rc.bottom},
                        {rc.right - 1, rc.top, rc.right, rc.bottom}};
  for (const RECT& side : sides) FillRect(dc, &side, brush);
}

LRESULT sheet_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_PAINT) return DefWindowProc(hwnd, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT c;
  GetClientRect(hwnd, &c);
  HBRUSH face = CreateSolidBrush(kFace);
  FillRect(dc, &c, face);
  DeleteObject(face);
  // Every control rectangle of the window, outlined, so that a label can be
  // seen against the room it has.
  const int id = GetDlgCtrlID(hwnd);
  const sheet_window_t& w = sheet_windows[id];
  HBRUSH brush = CreateSolidBrush(kOutline);
  for (int c_id = w.first; c_id <= w.last; ++c_id) {
    const win_rect_t& r = cur_lang_desc->ctrl_rects[c_id];
    if (r.width <= 0 || r.height <= 0) continue;
    const RECT rc{r.x - 1, r.y - 1, r.x + r.width + 1, r.y + r.height + 1};
    outline(dc, rc, brush);
  }
  DeleteObject(brush);
  EndPaint(hwnd, &ps);
  return 0;
}

// The control of kind `kind` with id `c` and its label, as the screens make
// it; kinds whose label is not drawn get only their outline.
void make_control(HWND parent, int c) {
  const std::string kind = sheet_kinds[c];
  const char* label = cur_lang_desc->labels[c];
  const win_rect_t& r = cur_lang_desc->ctrl_rects[c];
  auto make = [&](const char* cls, DWORD style, const char* text) {
    CreateWindowEx(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.x, r.y, r.width, r.height, parent, c, nullptr,
                   nullptr);
  };
  if (kind == "label") {
    if (*label) make("STATIC", SS_TEXT, label);
  } else if (kind == "centred") {
    if (*label) make("STATIC", SS_TEXT | SS_CENTER, label);
  } else if (kind == "button") {
    make("BUTTON", WS_BORDER | BS_TEXTCENTER, label);
  } else if (kind == "toggle") {
    make("BUTTON", WS_BORDER | BS_TOGGLE, label);
  } else if (kind == "check") {
    make("BUTTON", BS_CHECKBOX, label);
  } else if (kind == "list") {
    make("LISTBOX", WS_BORDER, "");
    if (*label)
      CreateWindowEx(0, "STATIC", label, WS_CHILD | WS_VISIBLE | SS_TEXT, r.x + 2, r.y + 2, r.width - 4, 16, parent,
                     c, nullptr, nullptr);
  } else if (kind == "edit") {
    make("EDIT", WS_BORDER | ES_READONLY, "");
  } else if (kind == "combo") {
    CreateWindowEx(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE, r.x, r.y, r.width, 22, parent, c, nullptr, nullptr);
  }
}

int parse_lang(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  return end && *end == '\0' && v >= 0 && v < LANG_COUNT ? int(v) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int code = argc >= 4 ? parse_lang(argv[1]) : -1;
  const std::string standard = argc >= 4 ? argv[2] : "";
  if (argc < 4 || argc > 5 || code < 0 || (standard != "PAL" && standard != "NTSC")) {
    std::fprintf(stderr, "usage: kiv_menu_sheet LANG(0-20) PAL|NTSC OUT.png [FONTS_DIR]\n");
    return 2;
  }
  const std::string fonts = argc == 5 ? argv[4] : KIV_FONTS_DIR;
  const std::string out = std::filesystem::absolute(argv[3]).string();
  TempRoot root;
  std::error_code ec;
  if (!root.ok() || (std::filesystem::create_directory_symlink(std::filesystem::absolute(fonts),
                                                               root.dir() + "/fonts", ec),
                     ec)) {
    std::fprintf(stderr, "kiv_menu_sheet: no root for the fonts %s\n", fonts.c_str());
    return 1;
  }
  pal_vga_flag = standard == "PAL" ? 1 : 0;
  const lang_desc_t* d = lang_descriptor(code, pal_vga_flag);

  // The windows side by side, in id order, rows as high as their highest.
  std::vector<Slot> slots;
  int x = kGap, y = kGap + kTitle, row = 0;
  for (int id = 0; id < LANG_CAPTIONS; ++id) {
    const win_rect_t& r = d->win_rects[id];
    if (x + r.width + kGap > kSheetWidth && x > kGap) {
      x = kGap;
      y += row + kGap;
      row = 0;
    }
    slots.push_back(Slot{id, x, y + kHead, r});
    x += r.width + kGap;
    row = std::max(row, kHead + r.height);
  }
  const int height = y + row + kGap;

  MemScreen screen(kSheetWidth, height);
  MwDrivers drivers;
  drivers.screen = screen.device();
  MwSetDrivers(drivers);
  GdClearFontClasses();
  font_classes_register();
  if (MwOpen() != 0) {
    std::fprintf(stderr, "kiv_menu_sheet: the engine did not open\n");
    return 1;
  }
  HDC screen_dc = GetDC(nullptr);
  // The board's system colours and menu palette 0, as the menu program loads them.
  GdSetPalette(MwGetDCDevice(screen_dc), 0, MENU_PALETTE_FIRST, osd_system_palette);
  GdSetPalette(MwGetDCDevice(screen_dc), MENU_PALETTE_FIRST, MENU_PALETTE_SIZE, menu_palette(0));
  if (select_language(code) != 0) {
    std::fprintf(stderr, "kiv_menu_sheet: no font %s\n", lang_table[code].face);
    return 1;
  }
  MwRegisterButtonControl();
  MwRegisterStaticControl();
  MwRegisterEditControl();
  MwRegisterListboxControl();
  MwRegisterComboboxControl();
  WNDCLASS wc{};
  wc.lpfnWndProc = sheet_proc;
  wc.lpszClassName = kClass;
  wc.hbrBackground = GetStockObject(BLACK_BRUSH);
  RegisterClass(&wc);

  for (const Slot& s : slots) {
    const sheet_window_t& w = sheet_windows[s.id];
    const std::string frame = w.frame;
    const DWORD style = WS_POPUP | WS_VISIBLE | (frame == "dialog" ? WS_CAPTION | WS_BORDER
                                                 : frame == "border" ? WS_BORDER
                                                                     : 0);
    HWND hwnd = CreateWindowEx(0, kClass, d->captions[s.id], style, s.x, s.y, s.r.width, s.r.height, nullptr, s.id,
                               nullptr, nullptr);
    if (!hwnd) continue;
    SetWindowFont(hwnd, menu_font, FALSE);
    for (int c = w.first; c <= w.last; ++c) make_control(hwnd, c);
  }
  MSG m;
  for (int n = 0; n < 100000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++n) {
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  // The line above each window, in English's font (ids and numbers).
  HFONT latin = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "LATINFONT");
  SelectObject(screen_dc, latin);
  SetTextColor(screen_dc, kText);
  SetBkColor(screen_dc, kBack);
  SetBkMode(screen_dc, OPAQUE);
  // The language's line: its code and face, its own name in its own font,
  // then the pictures of the name (normal, highlighted).
  char title[64];
  std::snprintf(title, sizeof title, "LANGUAGE %d %s: ", code, lang_table[code].face);
  TextOut(screen_dc, kGap, kGap, title, int(std::strlen(title)));
  SIZE used{};
  GetTextExtentPoint(screen_dc, title, int(std::strlen(title)), &used);
  int tx = kGap + used.cx;
  const char* own = lang_table[code].own_name;
  SelectObject(screen_dc, menu_font);
  TextOut(screen_dc, tx, kGap, own, int(std::strlen(own)));
  GetTextExtentPoint(screen_dc, own, int(std::strlen(own)), &used);
  std::printf("own name at %d,%d %dx%d\n", tx, kGap, int(used.cx), int(used.cy));
  tx += int(used.cx) + 2 * kGap;
  if (const lb_item_images_t* pair = lang_name_pictures(code)) {
    for (const winsys::GdImage* img : {pair->normal, pair->selected}) {
      if (!img) continue;
      DrawDIB(screen_dc, tx, kGap, img);
      std::printf("name picture at %d,%d %dx%d\n", tx, kGap, img->width, img->height);
      tx += img->width + kGap;
    }
  }
  SelectObject(screen_dc, latin);
  for (const Slot& s : slots) {
    char head[96];
    std::snprintf(head, sizeof head, "%d %s (%d,%d,%d,%d)", s.id, sheet_windows[s.id].cls, s.r.x, s.r.y, s.r.width,
                  s.r.height);
    TextOut(screen_dc, s.x, s.y - kHead + 2, head, int(std::strlen(head)));
  }
  ReleaseDC(nullptr, screen_dc);
  std::string error;
  if (screen.write_png(out, error) != 0) {
    std::fprintf(stderr, "kiv_menu_sheet: %s\n", error.c_str());
    return 1;
  }
  std::printf("sheet lang %d %s descriptor lang_descs[%d][%d] %dx%d %s\n", code, standard.c_str(), code,
              pal_vga_flag, kSheetWidth, height, out.c_str());
  MwClose();
  return 0;
}
