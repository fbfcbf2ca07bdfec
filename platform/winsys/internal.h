// The engine's records, shared by its source files only.
#pragma once

#include <algorithm>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "winsys/device.h"
#include "winsys/engine.h"
#include "winsys/memscreen.h"
#include "winsys/types.h"

namespace kiv::winsys::detail {

// ---- Rectangles and regions (screen coordinates) --------------------------------

inline bool empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
inline RECT intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (empty(r)) r = RECT{};
  return r;
}
inline RECT bounds(const RECT& a, const RECT& b) {
  if (empty(a)) return b;
  if (empty(b)) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}
inline bool contains(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }
inline RECT offset(RECT r, int dx, int dy) { return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// A set of disjoint rectangles.
using Region = std::vector<RECT>;
void region_intersect(Region& rg, const RECT& r);
void region_subtract(Region& rg, const RECT& r);

struct Window;

// ---- Objects ------------------------------------------------------------------

}  // namespace kiv::winsys::detail

namespace kiv::winsys {

enum class ObjKind { Brush, Pen, Font };

struct GdiObject {
  ObjKind kind = ObjKind::Brush;
  bool stock = false;
  bool null_object = false;  // the null brush and pen
  bool deleted = false;
  uint32_t colour = 0;
  GdFont* font = nullptr;
};

struct DeviceContext {
  bool live = false;              // handed out and not released
  detail::Window* wnd = nullptr;  // null: the whole screen
  uintptr_t handle = 0;           // the window's handle, to notice its end
  bool whole_window = false;
  bool paint = false;  // from BeginPaint: clipped to `paint_rect`
  RECT paint_rect;     // screen coordinates
  HFONT font = nullptr;
  HBRUSH brush = nullptr;
  HPEN pen = nullptr;
  COLORREF text = 4, bk = 5;
  int bk_mode = OPAQUE;
  UINT align = 0;
  // The clip, recomputed when the windows changed since.
  uint64_t epoch = 0;
  std::vector<RECT> clip;
};

}  // namespace kiv::winsys

namespace kiv::winsys::detail {

struct Class {
  std::string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  HBRUSH background = nullptr;
};

struct ScrollBar {
  int min = 0, max = 0, page = 0, pos = 0;
  bool enabled = true;
};

struct Window {
  uintptr_t handle = 0;
  Class* cls = nullptr;
  Window* parent = nullptr;       // in the tree; null for the root
  Window* owner = nullptr;        // what GetParent answers for a top-level window
  std::vector<Window*> children;  // bottom first
  DWORD style = 0, exstyle = 0;
  int id = 0;
  std::vector<char> text;  // NUL-terminated, at least MW_TEXT_BYTES
  RECT rect;               // window, screen coordinates
  RECT client;             // client area, screen coordinates
  void* data = nullptr;
  uint32_t flags = 0;
  HFONT font = nullptr;
  // Painting.
  RECT update;  // screen coordinates, within the client area
  bool paint_pending = false;
  bool erase = false;
  bool ncpaint = false;
  ScrollBar vscroll, hscroll;
  // What of the window shows, as of the layout epoch noted (0: not known).
  Region vis[2];  // [0] client area, [1] whole window
  uint64_t vis_epoch[2] = {0, 0};
  // Whether any child is transparent, as of the layout epoch noted.
  bool transparent_kids = false;
  uint64_t kids_epoch = 0;
  bool alive = true;
  bool destroying = false;
};

struct Caret {
  uintptr_t handle = 0;            // the caret's window; 0: no caret
  int x = 0, y = 0, w = 4, h = 0;  // client coordinates
  bool shown = false;              // ShowCaret
  Region on_screen;                // the pixels XOR-drawn now (empty: not drawn)
  RECT bounds;                     // their bounding rectangle
  int64_t next_us = 0;
};

struct Timer {
  bool active = false;
  uintptr_t handle = 0;
  UINT_PTR id = 0;
  TIMERPROC proc = nullptr;
  int64_t period_us = 0, next_us = 0;
};

struct FdInput {
  uintptr_t handle = 0;
  int fd = -1;
  bool pending = false;  // a WM_FDINPUT waits in the queue
};

struct Engine {
  bool open = false;
  MwDrivers drivers;
  MwBoardHooks hooks;
  PSD psd = nullptr;
  std::unique_ptr<MemScreen> own_screen;
  GdScreenInfo info;
  int kbd_fd = -1, mouse_fd = -1;
  bool kbd_open = false, mouse_open = false;
  // A driver that lost its descriptor is read again every so often (it
  // reconnects there) until it hands the engine a new one.
  bool kbd_lost = false, mouse_lost = false;
  int64_t lost_retry_us = 0;
  int wake[2] = {-1, -1};
  struct sigaction old_term {};
  // The pointer.
  int mouse_x = 0, mouse_y = 0, buttons = 0;
  RECT restrict_rc;
  // Windows.
  std::unordered_map<uintptr_t, std::unique_ptr<Window>> windows;
  std::vector<std::unique_ptr<Window>> graveyard;
  uintptr_t next_handle = 0x100;
  // Windows looked up lately, by the low bits of their handles (handles
  // are given out in turn, so the windows in use lately rarely share one).
  struct RecentWindow {
    uintptr_t handle = 0;
    Window* w = nullptr;
  };
  static constexpr size_t kRecentWindows = 64;
  RecentWindow recent[kRecentWindows];
  Window* root = nullptr;
  std::map<std::string, std::unique_ptr<Class>> classes;  // by upper-case name
  uintptr_t focus = 0, capture = 0;
  uint64_t epoch = 1;  // changes whenever a window appears, goes, moves or changes its place
  int dirty = 0;       // windows with pending painting (a hint; 0 means none)
  // Where the search for the next window to paint goes on: each level of
  // the painting order from the root down, with the index of the next
  // child to look at. Emptied (the search starts again at the root)
  // whenever a window gets painting to do or the windows change.
  struct PaintLevel {
    Window* w;
    size_t next;
  };
  std::vector<PaintLevel> paint_walk;
  // Messages.
  std::deque<MSG> queue;
  bool quit = false;
  Timer timer;
  std::vector<FdInput> fds;
  Caret caret;
  RECT exposed;  // screen, right and bottom outside (converted at the API)
  // Double clicks.
  uintptr_t click_handle = 0;
  int64_t click_us = 0;
  POINT click_pt;
  // A scroll-bar thumb being dragged.
  uintptr_t drag_handle = 0;
  int drag_bar = SB_VERT;
  int drag_grab = 0;
  int depth = 0;  // nesting of procedures being called
  int burst = 0;  // WM_PAINTs returned since input was last looked at
  int64_t loop_us = 0;  // the clock as the loop last read it
  // Objects.
  // Created objects. A deleted font keeps its record until MwClose, so that
  // a window or context still holding it finds it deleted.
  std::unordered_map<const GdiObject*, std::unique_ptr<GdiObject>> objects;
  // Contexts live until MwClose; a released one waits for reuse.
  std::vector<std::unique_ptr<DeviceContext>> dcs;
  std::vector<DeviceContext*> spare_dcs;
  // Seams.
  int64_t (*now_us)() = nullptr;
  MwWaitFn wait = nullptr;
};

extern Engine g_engine;
inline Engine& E() { return g_engine; }
extern volatile sig_atomic_t g_terminated;

int64_t now_us();
Window* W(HWND hwnd);  // null unless alive
inline HWND H(const Window* w) { return w ? reinterpret_cast<HWND>(w->handle) : nullptr; }
// The window of a handle, null unless alive. The ones looked up lately are
// kept (every call of a procedure and every drawing call looks its window
// up).
Window* by_handle_lookup(uintptr_t h);
inline Window* by_handle(uintptr_t h) {
  const Engine::RecentWindow& r = E().recent[h % Engine::kRecentWindows];
  return h != 0 && h == r.handle ? r.w : by_handle_lookup(h);
}
bool visible(const Window* w);        // with its ancestors
bool enabled_chain(const Window* w);  // it and its ancestors enabled
bool in_subtree(const Window* w, const Window* top);
Window* top_level(Window* w);  // the ancestor that is a child of the root
void changed();                // the layout changed: contexts recompute their clip
LRESULT call_proc(Window* w, UINT msg, WPARAM wParam, LPARAM lParam);

// Windows (window.cpp).
void compute_client(Window* w);
void invalidate_area(Window* w, const RECT& screen_rc, bool erase, bool with_frame);
void expose_below(Window* w, const RECT& screen_rc);
void add_exposed(const RECT& screen_rc);
void paint_scrollbars(Window* w);
RECT scrollbar_rect(const Window* w, int bar);
bool paint_next(MSG* msg, int64_t now);  // WM_NCPAINT sent, WM_PAINT returned
void destroy_all();
void scroll_drag_move(int x, int y);
void scroll_drag_end();

// Drawing (gdi.cpp, gd.cpp).
Region visible_region(const Window* w, bool whole_window, bool clip_children);
// The same, kept with the window until the layout changes (every drawing
// call asks for it: the kept one is handed out inline).
const Region& visible_region_refresh(Window* w, bool whole_window);
inline const Region& visible_region_cached(Window* w, bool whole_window) {
  const int k = whole_window ? 1 : 0;
  return w->vis_epoch[k] == E().epoch ? w->vis[k] : visible_region_refresh(w, whole_window);
}
void set_draw_clip(const Region* clip);  // null: the whole screen
void set_draw_colours(GdPixel fg, GdPixel bg, bool use_bg);
void set_draw_mode(int mode);
// The caret's pixels are taken off the screen before the windows change
// (it is drawn again at its next blink) and around drawings that meet it.
void caret_off();
void caret_tick(int64_t now);
int64_t caret_next_us();                   // -1: no blink pending
void caret_forget(const Window* subtree);  // the caret's window goes
void delete_objects();
void reset_palette();
// Fills a rectangle of the screen within `clip` (null: the whole screen).
// Every rectangle a window fills comes here, so it stays inline: the clip
// is walked as it is, the drawing state is left alone.
inline void screen_fill(const RECT& rc, GdPixel colour, const Region* clip) {
  PSD psd = E().psd;
  if (!psd || !psd->FillRect) return;
  const RECT r = intersect(rc, RECT{0, 0, psd->xres, psd->yres});
  if (empty(r)) return;
  const GdPixel c = colour & 0xFF;
  if (!clip) {
    psd->FillRect(psd, r.left, r.top, r.right - 1, r.bottom - 1, c);
    return;
  }
  for (const RECT& piece : *clip) {
    const RECT i = intersect(r, piece);
    if (!empty(i)) psd->FillRect(psd, i.left, i.top, i.right - 1, i.bottom - 1, c);
  }
}
void draw_area(int x, int y, int w, int h, const uint8_t* pixels, int pitch, int transparent, const Region* clip);
void init_stock_objects(PSD psd);
// Fills a rectangle of a context's coordinates with a palette index.
void dc_fill(HDC hdc, const RECT& rc, int index);
// Fills rectangles of a window's own coordinates (its whole window, frame
// included) with a palette index, clipped to what of it shows.
void window_fill(Window* w, const RECT* rects, size_t n, int index);

}  // namespace kiv::winsys::detail
