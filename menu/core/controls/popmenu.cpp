// POPMENU: a popup menu of fixed rows opened at a point, driven by the mouse
// and the panel keys, whose submenus are POPMENUs themselves. A choice goes
// to the parent as WM_COMMAND (item id, PMN_SELECT); a submenu's parent is
// its menu, which hides and passes the choice on.
#include <new>

#include "menu/core/controls/ctrl_common.h"

namespace kiv::menu {

using namespace ctrl;

namespace {

struct popmenu_data_t {
  int32_t count = 0;        // 0 until PMM_SETITEMS
  int32_t selected = -1;    // -1 none
  int32_t item_height = 0;  // height of "X" + 2
  int32_t text_height = 0;
  RECT screen;  // the screen, read on creation
  const popmenu_item_t* items = nullptr;
};

constexpr int kBand = 17;  // the left band's width (style PMS_LEFTBAND)

popmenu_data_t* data(HWND hwnd) { return record<popmenu_data_t>(hwnd); }

// The menu's record when `hwnd` is a live POPMENU, else null: submenu
// handles come from the caller's arrays and may be gone.
popmenu_data_t* menu_data(HWND hwnd) {
  if (!IsWindow(hwnd)) return nullptr;
  char cls[16];
  if (GetClassName(hwnd, cls, sizeof cls) <= 0 || std::string_view(cls) != "POPMENU") return nullptr;
  return data(hwnd);
}

const popmenu_item_t* item_at(const popmenu_data_t* d, int i) {
  return d && d->items && i >= 0 && i < d->count ? &d->items[i] : nullptr;
}

// The submenu a (submenu) item opens, when it is a live POPMENU other than
// the menu itself.
HWND submenu_of(HWND hwnd, const popmenu_item_t* it) {
  if (!it || it->kind != PMI_SUBMENU || it->submenu == hwnd || !menu_data(it->submenu)) return nullptr;
  return it->submenu;
}

bool choosable(const popmenu_item_t* it) { return it && it->kind == PMI_COMMAND && it->state == PMI_ENABLED; }

// Row i in client coordinates.
RECT row_rect(HWND hwnd, const popmenu_data_t* d, int i) {
  const SIZE c = client_size(hwnd);
  const int left = (style(hwnd) & PMS_LEFTBAND) ? 18 : 2;
  const int top = i * d->item_height + 1;
  return RECT{left, top, c.cx - 1, top + d->item_height};
}

// The row under a client point, -1 for none (the top line, the left band).
int row_at(HWND hwnd, const popmenu_data_t* d, int x, int y) {
  if (y <= 0 || d->item_height <= 0) return -2;
  if ((style(hwnd) & PMS_LEFTBAND) && x < kBand) return -2;
  return (y - 1) / d->item_height;
}

void draw_item(HDC dc, HWND hwnd, const popmenu_data_t* d, int i, bool selected) {
  const popmenu_item_t* it = item_at(d, i);
  if (!it) return;
  const RECT row = row_rect(hwnd, d, i);
  if (it->kind == PMI_SEPARATOR) {
    const int y = row.top + d->item_height / 2;
    fill(dc, RECT{row.left, y, row.right, y + 2}, 1);
    return;
  }
  fill(dc, row, selected ? 3 : 4);
  if (!it->text) return;
  draw_text(dc, row.left, row.top + 1, it->text, -1, sys(it->state == PMI_GRAYED ? 17 : 9), sys(selected ? 3 : 1));
  if (it->kind == PMI_SUBMENU) DrawDIB(dc, row.right - 8, row.top + 6, popmenu_arrow_image(selected));
}

void paint(HWND hwnd) {
  PaintDC pdc(hwnd);
  const popmenu_data_t* d = data(hwnd);
  if (!pdc || !d) return;
  HDC dc = pdc.get();
  const SIZE c = client_size(hwnd);
  fill(dc, RECT{0, 0, c.cx, c.cy}, 4);
  if (style(hwnd) & PMS_LEFTBAND) fill(dc, RECT{1, 1, kBand, c.cy - 1}, 3);
  for (int i = 0; i < d->count; ++i) draw_item(dc, hwnd, d, i, i == d->selected);
}

void repaint_row(HWND hwnd, const popmenu_data_t* d, int i) {
  if (!item_at(d, i)) return;
  const RECT r = row_rect(hwnd, d, i);
  InvalidateRect(hwnd, &r, FALSE);
}

void hide(HWND hwnd, int depth) {
  popmenu_data_t* d = menu_data(hwnd);
  if (!d || depth > POPMENU_MAX_DEPTH || !IsWindowVisible(hwnd)) return;
  if (HWND sub = submenu_of(hwnd, item_at(d, d->selected))) hide(sub, depth + 1);
  if (!IsWindow(hwnd)) return;
  ShowWindow(hwnd, SW_HIDE);
  if (IsWindow(hwnd)) drop(hwnd, PMST_SUBACTIVE);
}

// Places a submenu beside row `row` of the menu and shows it (unfocused).
void open_submenu(HWND hwnd, const popmenu_data_t* d, int row, HWND sub) {
  popmenu_data_t* sd = menu_data(sub);
  if (!sd) return;
  repaint_row(sub, sd, sd->selected);
  sd->selected = -1;
  RECT mr, sr;
  GetWindowRect(hwnd, &mr);
  GetWindowRect(sub, &sr);
  const int mw = mr.right - mr.left, sw = sr.right - sr.left, sh = sr.bottom - sr.top;
  int x = mr.right;
  if (mr.right + mw > d->screen.right) x = mr.left - sw;
  int y = mr.top + row_rect(hwnd, d, row).top;
  if (y + sh > d->screen.bottom) y -= sh;
  if (y < d->screen.top) y = (d->screen.bottom - d->screen.top - sh) / 2;
  SetWindowPos(sub, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
}

void select(HWND hwnd, int a) {
  popmenu_data_t* d = data(hwnd);
  if (!d) return;
  if (const popmenu_item_t* old = item_at(d, d->selected); old && old->kind != PMI_SEPARATOR) {
    repaint_row(hwnd, d, d->selected);
    if (HWND sub = submenu_of(hwnd, old); sub && IsWindowVisible(sub)) {
      hide(sub, 1);
      if (!IsWindow(hwnd)) return;
      // The keys come back to this menu: the submenu that had them is gone.
      drop(hwnd, PMST_SUBACTIVE);
    }
  }
  const popmenu_item_t* it = item_at(d, a);
  if (!it) {
    d->selected = -1;
    return;
  }
  d->selected = a;
  if (it->kind == PMI_SEPARATOR) return;
  repaint_row(hwnd, d, a);
  if (it->state != PMI_ENABLED) return;
  if (HWND sub = submenu_of(hwnd, it); sub && !IsWindowVisible(sub)) open_submenu(hwnd, d, a, sub);
}

// The next (or previous) item that is no separator from `from`, wrapping
// round; -1 when none other qualifies.
int next_row(const popmenu_data_t* d, int from, int dir) {
  const int n = d->count;
  if (n <= 0 || !d->items) return -1;
  int i = from;
  for (int k = 0; k < n; ++k) {
    if (i < 0)
      i = dir > 0 ? 0 : n - 1;
    else
      i = (i + dir + n) % n;
    if (i == from) return -1;
    if (d->items[i].kind != PMI_SEPARATOR) return i;
  }
  return -1;
}

// Hides the menu's chain and tells the parent of the choice.
void choose(HWND hwnd, int id) {
  const HWND parent = GetParent(hwnd);
  hide(hwnd, 0);
  if (!parent) return;
  SendMessage(parent, WM_COMMAND, MAKEWPARAM(unsigned(id), PMN_SELECT), reinterpret_cast<LPARAM>(hwnd));
}

// Keys handed to the active submenu: the chain is followed at most this far.
int g_key_depth = 0;

void on_key(HWND hwnd, popmenu_data_t* d, int key) {
  const popmenu_item_t* sel = item_at(d, d->selected);
  if (has(hwnd, PMST_SUBACTIVE) && key != VK_CANCEL) {
    HWND sub = submenu_of(hwnd, sel);
    if (sub && g_key_depth < POPMENU_MAX_DEPTH) {
      ++g_key_depth;
      SendMessage(sub, WM_KEYDOWN, WPARAM(key), 0);
      --g_key_depth;
    }
    return;
  }
  switch (key) {
    case VK_CANCEL: hide(hwnd, 0); return;
    case VK_RETURN:
      if (choosable(sel)) choose(hwnd, sel->id);
      return;
    case VK_UP:
    case VK_DOWN: {
      const int n = next_row(d, d->selected, key == VK_DOWN ? 1 : -1);
      if (n >= 0) select(hwnd, n);
      return;
    }
    case VK_RIGHT: {
      if (!sel || sel->state != PMI_ENABLED) return;
      HWND sub = submenu_of(hwnd, sel);
      if (!sub) return;
      add(hwnd, PMST_SUBACTIVE);
      if (!IsWindowVisible(sub)) open_submenu(hwnd, d, d->selected, sub);
      if (popmenu_data_t* sd = menu_data(sub)) {
        const int first = next_row(sd, -1, 1);
        if (first >= 0) select(sub, first);
      }
      return;
    }
    case VK_LEFT:
      if (style(hwnd) & PMS_SUBMENU) {
        if (HWND parent = GetParent(hwnd); menu_data(parent)) drop(parent, PMST_SUBACTIVE);
        hide(hwnd, 0);
      } else if (HWND sub = submenu_of(hwnd, sel); sub && IsWindowVisible(sub)) {
        hide(sub, 1);
        if (IsWindow(hwnd)) drop(hwnd, PMST_SUBACTIVE);
      }
      return;
    default: return;
  }
}

// Is `from` the submenu of one of the menu's items?
bool is_submenu(HWND hwnd, const popmenu_data_t* d, HWND from) {
  for (int i = 0; i < d->count && d->items; ++i)
    if (d->items[i].kind == PMI_SUBMENU && d->items[i].submenu == from && from != hwnd) return true;
  return false;
}

LRESULT on_create(HWND hwnd) {
  auto* d = new (std::nothrow) popmenu_data_t;
  if (!d) return -1;
  MwSetWindowData(hwnd, d);
  d->text_height = int(text_size(hwnd, "X").cy);
  d->item_height = d->text_height + 2;
  d->screen = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  set_state(hwnd, 0);
  return 0;
}

LRESULT show_at(HWND hwnd, popmenu_data_t* d, int x, int y) {
  hide(hwnd, 0);
  if (!IsWindow(hwnd)) return 0;
  d->selected = -1;
  RECT r;
  GetWindowRect(hwnd, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (x + w > d->screen.right) x -= w;
  if (y + h > d->screen.bottom) y -= h;
  SetWindowPos(hwnd, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  InvalidateRect(hwnd, nullptr, FALSE);
  SetFocus(hwnd);
  return 0;
}

// The arrow pointing right as displayed: palette index 5 (the text colour)
// on a normal row, 4 on the selected row's background; the rest undrawn.
constexpr uint8_t kArrowRows[7][4] = {
    {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 1}, {1, 1, 1, 0}, {1, 1, 0, 0}, {1, 0, 0, 0},
};

struct Arrow {
  uint8_t bits[7 * 4];
  GdImage image;
  explicit Arrow(bool selected) {
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 4; ++c) bits[r * 4 + c] = kArrowRows[r][c] ? (selected ? 4 : 5) : 0xFF;
    image.width = 4;
    image.height = 7;
    image.pitch = 4;
    image.transcolor = 0xFF;
    image.imagebits = bits;
  }
};

}  // namespace

const GdImage* popmenu_arrow_image(bool selected) {
  static const Arrow normal(false), chosen(true);
  return selected ? &chosen.image : &normal.image;
}

int popmenu_selected(HWND menu) {
  const popmenu_data_t* d = menu_data(menu);
  return d ? d->selected : -1;
}

void popmenu_hide(HWND menu) { hide(menu, 0); }

void popmenu_select(HWND menu, int a) {
  if (menu_data(menu)) select(menu, a);
}

LRESULT popmenu_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) return on_create(hwnd);
  popmenu_data_t* d = data(hwnd);
  if (!d) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:
      MwSetWindowData(hwnd, nullptr);
      delete d;
      return 0;
    case WM_KILLFOCUS: hide(hwnd, 0); return 0;
    case WM_PAINT: paint(hwnd); return 0;
    case WM_NCCALCSIZE: border_calcsize(hwnd, lParam); return 0;
    case WM_NCPAINT: paint_border(hwnd, 1, false); return 0;
    case WM_GETDLGCODE: return 0x81;
    case WM_KEYDOWN: on_key(hwnd, d, int(wParam)); return 0;
    case WM_MOUSEMOVE: {
      const int row = row_at(hwnd, d, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      if (row == -2) return 0;
      const int a = item_at(d, row) ? row : -1;
      if (a != d->selected) select(hwnd, a);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      const int row = row_at(hwnd, d, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      const popmenu_item_t* it = item_at(d, row);
      if (choosable(it)) choose(hwnd, it->id);
      return 0;
    }
    case WM_COMMAND: {
      const HWND from = reinterpret_cast<HWND>(lParam);
      if (HIWORD(wParam) != PMN_SELECT || !is_submenu(hwnd, d, from)) return 0;
      const HWND parent = GetParent(hwnd);
      hide(hwnd, 0);
      if (parent) SendMessage(parent, WM_COMMAND, wParam, reinterpret_cast<LPARAM>(hwnd));
      return 0;
    }
    case PMM_SETITEMS: {
      const auto* items = reinterpret_cast<const popmenu_item_t*>(lParam);
      const long count = long(wParam);
      if (count < 0 || count > 0x7FFF || (!items && count > 0)) return -1;
      hide(hwnd, 0);
      if (!IsWindow(hwnd)) return 0;
      d->items = items;
      d->count = int32_t(count);
      d->selected = -1;
      repaint(hwnd);
      return 0;
    }
    case PMM_GETITEMS:
      if (auto* n = reinterpret_cast<int32_t*>(wParam)) *n = d->count;
      if (auto* p = reinterpret_cast<const popmenu_item_t**>(lParam)) *p = d->items;
      return 0;
    case PMM_GETCOUNT: return d->count;
    case PMM_SHOWAT: return show_at(hwnd, d, int(int32_t(wParam)), int(int32_t(lParam)));
    case WM_MOVE:
    case WM_SIZE:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP: return 0;
    default: return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

ATOM MwRegisterPopmenuControl() { return register_control("POPMENU", popmenu_proc, WHITE_BRUSH); }

}  // namespace kiv::menu
