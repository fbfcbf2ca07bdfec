// Windows: the tree, classes, creation and destruction, visibility, position,
// focus and capture, texts, invalidation and exposure, the default window
// procedure with the non-client area and the scroll bars.
#include "winsys/window.h"

#include <cctype>
#include <cstring>

#include "winsys/gdi.h"
#include "winsys/internal.h"

namespace kiv::winsys {

using namespace detail;

namespace {

// The default frame layout and its painting share these sizes: WM_NCCALCSIZE takes them off the
// window rectangle and default_ncpaint() fills exactly that margin, so both must go on using the
// same constants.
constexpr int kBorder = 2;      // WS_BORDER or WS_DLGFRAME
constexpr int kCaption = 20;    // WS_CAPTION
constexpr int kScrollBar = 16;  // width of a vertical, height of a horizontal scroll bar
// Shortest thumb along the bar, so that a huge range still leaves something to grab. thumb_of()
// cuts it down again when the track itself is shorter.
constexpr int kMinThumb = 8;

// Gives the key under which classes are stored and looked up, which makes class names
// case-insensitive. Null gives an empty key. The cast matters because toupper() is undefined for
// negative char values.
std::string upper(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r) c = char(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// The buffer grows when needed but is not shrunk here, so its size says nothing about the text's
// length. If s points into the buffer, its terminator already fits, no resize happens and s stays
// valid for the memmove.
void set_text(Window* w, const char* s) {
  const size_t n = s ? std::strlen(s) : 0;
  if (w->text.size() < n + 1) w->text.resize(n + 1);
  if (n) std::memmove(w->text.data(), s, n);  // s may be the buffer itself
  w->text[n] = '\0';
}

// Without a display the rectangle is empty, so add_exposed() then cuts every area down to nothing.
RECT screen_rect() {
  PSD psd = E().psd;
  return psd ? RECT{0, 0, psd->xres, psd->yres} : RECT{};
}

void mark_subtree(Window* w, const RECT& rc);

bool transparent(const Window* w) { return w->exstyle & WS_EX_TRANSPARENT; }

// Whether any child of `p` is transparent (kept until the layout changes:
// a mark asks it of every window it reaches).
bool has_transparent_child(Window* p) {
  // The cached answer holds as long as the epoch stands still. Code that changes a child list or
  // WS_EX_TRANSPARENT therefore has to call changed(), or marks would go on using the old answer.
  const uint64_t epoch = E().epoch;
  if (p->kids_epoch != epoch) {
    p->transparent_kids = std::any_of(p->children.begin(), p->children.end(), transparent);
    p->kids_epoch = epoch;
  }
  return p->transparent_kids;
}

// A window paints its whole update rectangle `u` (the bounds of every area
// marked since its last paint, its background fill included): what it
// paints over must be drawn again after it there. That is every child
// without WS_CLIPCHILDREN, else its transparent children, and for an
// opaque window its transparent siblings above it.
void mark_painted_over(Window* w, const RECT& u) {
  // The recursion ends because mark_subtree() goes down the tree, and sideways only from an opaque
  // window to transparent siblings; a transparent window returns before the sibling loop.
  const bool over_all = !(w->style & WS_CLIPCHILDREN);
  if (over_all || has_transparent_child(w))
    for (Window* k : w->children)
      if ((k->style & WS_VISIBLE) && (over_all || transparent(k))) mark_subtree(k, u);
  if (transparent(w) || !w->parent || !has_transparent_child(w->parent)) return;
  // Children are stored from bottom to top, so the siblings that come after w in the list are the
  // ones above it.
  bool above = false;
  for (Window* s : w->parent->children) {
    if (s == w) {
      above = true;
      continue;
    }
    if (above && (s->style & WS_VISIBLE) && transparent(s)) mark_subtree(s, u);
  }
}

// A window got painting to do: the search for the next one starts again.
void now_pending() {
  // The walk has to be emptied because the newly marked window may lie before the point where the
  // last search stopped, and would be passed over.
  Engine& e = E();
  e.dirty++;
  e.paint_walk.clear();
}

// Pending painting of one window for a screen area.
void mark(Window* w, const RECT& rc, bool erase, bool frame) {
  // Areas are in screen coordinates. The client part is joined to what was already waiting:
  // {0,0,10,10} and then {50,50,60,60} leave an update of {0,0,60,60}. That is why the whole
  // update, not just the new area, is handed to mark_painted_over().
  const RECT c = intersect(w->client, rc);
  if (!empty(c)) {
    w->update = bounds(w->update, c);
    w->paint_pending = true;
    if (erase) w->erase = true;
    now_pending();
    mark_painted_over(w, w->update);
  }
  if (frame) {
    const RECT i = intersect(w->rect, rc);
    // The frame needs painting only if the area reaches outside the client area. With a window of
    // {0,0,100,100} and a client of {2,2,98,98}, the area {10,10,20,20} leaves the frame alone,
    // while {0,0,10,10} marks it.
    if (!empty(i) && !(i.left >= w->client.left && i.top >= w->client.top && i.right <= w->client.right &&
                       i.bottom <= w->client.bottom)) {
      w->ncpaint = true;
      now_pending();
    }
  }
}

// The window and every visible window inside it.
void mark_subtree(Window* w, const RECT& rc) {
  // Only the area's overlap with this window counts, so whole branches that lie elsewhere on the
  // screen are dropped here.
  if (empty(intersect(w->rect, rc))) return;
  mark(w, rc, true, true);
  // mark() took the children the window paints over; the others here.
  if (w->style & WS_CLIPCHILDREN)
    for (Window* c : w->children)
      if ((c->style & WS_VISIBLE) && !transparent(c)) mark_subtree(c, rc);
}

// Moves a window and everything inside it.
void shift(Window* w, int dx, int dy) {
  // All rectangles are kept in screen coordinates, so moving a window means moving those of every
  // descendant too. An empty update stays as it is, since it marks no place.
  w->rect = offset(w->rect, dx, dy);
  w->client = offset(w->client, dx, dy);
  if (!empty(w->update)) w->update = offset(w->update, dx, dy);
  for (Window* c : w->children) shift(c, dx, dy);
}

// The capture goes to window handle `to` (0: none). The window that held it
// is told with a posted WM_CAPTURECHANGED (lParam the new holder), so that a
// control that shows the pointer over it (hover) stops showing it even
// when it lost the capture by being disabled or hidden with its dialog.
void move_capture(uintptr_t to) {
  Engine& e = E();
  const uintptr_t from = e.capture;
  // The new holder is stored before the message goes out. The message is posted, not sent, so the
  // old holder's procedure does not run in the middle of the caller's change.
  e.capture = to;
  if (from && from != to)
    if (Window* old = by_handle(from))
      PostMessage(H(old), WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(H(by_handle(to))));
}

// The window leaves the screen: the focus, the capture and the caret leave
// it too.
void leave_screen(Window* w) {
  Engine& e = E();
  // Whatever sits on a descendant is dropped as well, since the whole branch disappears with w. A
  // scroll bar drag also ends when its window no longer exists. SetFocus(nullptr) hands the focus
  // to the root window.
  if (Window* c = by_handle(e.capture); c && in_subtree(c, w)) move_capture(0);
  if (e.drag_handle)
    if (Window* d = by_handle(e.drag_handle); !d || in_subtree(d, w)) e.drag_handle = 0;
  if (Window* f = by_handle(e.focus); f && in_subtree(f, w)) SetFocus(nullptr);
}

Class* find_class(const char* name) {
  auto it = E().classes.find(upper(name));
  return it == E().classes.end() ? nullptr : it->second.get();
}

// Geometry of a scroll bar's thumb. travel is how many pixels the thumb can move and top_max the
// highest position it can stand for; scroll_drag_move() uses both to turn pixels back into a
// position.
struct Thumb {
  int start = 0, len = 0;  // along the bar, from its start
  bool shown = false;
  int travel = 0, top_max = 0;
};

// Example: a bar 132 long has a track of 100 between its arrows. With range 0 to 99 and page 20
// the thumb is 20 long, top_max is 80 and travel is 80, so position 40 puts its start at 16 + 40 =
// 56. The result stays not shown when the bar is disabled, has no track, or the page covers the
// range.
Thumb thumb_of(const Window* w, int bar) {
  const ScrollBar& sb = bar == SB_VERT ? w->vscroll : w->hscroll;
  const RECT r = scrollbar_rect(w, bar);
  const int length = bar == SB_VERT ? r.bottom - r.top : r.right - r.left;
  Thumb t;
  const int track = length - 2 * kScrollBar;
  const int range = sb.max - sb.min + 1;
  if (!sb.enabled || track <= 0 || range <= 1 || sb.page >= range) return t;
  const int page = std::max(sb.page, 1);
  // The 64-bit product keeps a large range from overflowing; the start below is computed the same
  // way.
  t.len = std::max(kMinThumb, int(int64_t(track) * page / range));
  if (t.len > track) t.len = track;
  t.top_max = std::max(sb.min, sb.max - page + 1);
  t.travel = track - t.len;
  const int pos = std::clamp(sb.pos, sb.min, t.top_max);
  t.start = kScrollBar + (t.top_max > sb.min ? int(int64_t(t.travel) * (pos - sb.min) / (t.top_max - sb.min)) : 0);
  t.shown = true;
  return t;
}

// Packs the scroll code into the low word and the position into the high word, as Win32 does. The
// bar itself does not move here: the window's procedure decides and answers with SetScrollInfo().
void send_scroll(Window* w, int bar, int code, int pos) {
  call_proc(w, bar == SB_VERT ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(unsigned(code), unsigned(pos)), 0);
}

// x and y are screen coordinates. With the thumb at 56 to 76 on a bar 132 long, a press at 10 is
// line up, 40 page up, 80 page down and 120 line down. A press at 60 starts a drag and remembers
// the 4 pixels between the thumb's start and the pointer.
void scroll_click(Window* w, int bar, int x, int y) {
  const ScrollBar& sb = bar == SB_VERT ? w->vscroll : w->hscroll;
  if (!sb.enabled) return;
  const RECT r = scrollbar_rect(w, bar);
  const int along = bar == SB_VERT ? y - r.top : x - r.left;
  const int length = bar == SB_VERT ? r.bottom - r.top : r.right - r.left;
  if (along < 0 || along >= length) return;
  if (along < kScrollBar) return send_scroll(w, bar, SB_LINEUP, 0);
  if (along >= length - kScrollBar) return send_scroll(w, bar, SB_LINEDOWN, 0);
  const Thumb t = thumb_of(w, bar);
  // Without a thumb the arrows above still work, but the track has no page to jump to and nothing
  // to drag.
  if (!t.shown) return;
  if (along < t.start) return send_scroll(w, bar, SB_PAGEUP, 0);
  if (along >= t.start + t.len) return send_scroll(w, bar, SB_PAGEDOWN, 0);
  Engine& e = E();
  e.drag_handle = w->handle;
  e.drag_bar = bar;
  e.drag_grab = along - t.start;
}

void default_ncpaint(Window* w) {
  const bool border = w->style & (WS_BORDER | WS_DLGFRAME);
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so a caption needs both bits. Testing for a
  // nonzero result would give every bordered window a caption.
  const bool caption = (w->style & WS_CAPTION) == WS_CAPTION;
  if (!border && !caption) return;
  const int ww = w->rect.right - w->rect.left, wh = w->rect.bottom - w->rect.top;
  // Coordinates from here on are relative to the window's corner. The side strips leave out the
  // top and bottom rows, so no corner is filled twice.
  const RECT strips[4] = {{0, 0, ww, kBorder},
                          {0, wh - kBorder, ww, wh},
                          {0, kBorder, kBorder, wh - kBorder},
                          {ww - kBorder, kBorder, ww, wh - kBorder}};
  window_fill(w, strips, 4, int(GetSysColor(COLOR_ACTIVEBORDER)));
  if (!caption) return;
  HDC dc = GetWindowDC(H(w));
  if (!dc) return;
  const RECT bar{kBorder, kBorder, ww - kBorder, kBorder + kCaption};
  dc_fill(dc, bar, int(GetSysColor(COLOR_ACTIVECAPTION)));
  const char* title = w->text.data();
  if (*title) {
    SIZE sz;
    GetTextExtentPoint(dc, title, -1, &sz);
    // Opaque on the caption's own colour: a font leaves pixels of the
    // background index undrawn when the background is not in use, so a
    // transparent text in the default background colour could vanish.
    SetTextColor(dc, GetSysColor(COLOR_CAPTIONTEXT));
    SetBkColor(dc, GetSysColor(COLOR_ACTIVECAPTION));
    // The title is centred in the caption: a text 12 high starts at 2 + (20 - 12) / 2 = 6.
    TextOut(dc, kBorder + 4, kBorder + (kCaption - sz.cy) / 2, title, -1);
  }
  ReleaseDC(H(w), dc);
}

// The order settles what a point belongs to: first the client area, then the bars the window has.
// What remains, the caption and the corner between two bars included, counts as border.
int default_hittest(const Window* w, int x, int y) {
  if (!contains(w->rect, x, y)) return HTNOWHERE;
  if (contains(w->client, x, y)) return HTCLIENT;
  if ((w->style & WS_VSCROLL) && contains(scrollbar_rect(w, SB_VERT), x, y)) return HTVSCROLL;
  if ((w->style & WS_HSCROLL) && contains(scrollbar_rect(w, SB_HORZ), x, y)) return HTHSCROLL;
  return HTBORDER;
}

void paint_bar(Window* w, int bar) {
  const RECT r = scrollbar_rect(w, bar);
  if (empty(r)) return;
  HDC dc = GetWindowDC(H(w));
  if (!dc) return;
  // scrollbar_rect() gives screen coordinates, while the window's context counts from the window's
  // own corner.
  const RECT lr = offset(r, -w->rect.left, -w->rect.top);
  const bool vert = bar == SB_VERT;
  const ScrollBar& sb = vert ? w->vscroll : w->hscroll;
  const int track = int(GetSysColor(COLOR_SCROLLBAR));
  const int face = int(GetSysColor(COLOR_BTNFACE));
  const int mark_colour = int(GetSysColor(sb.enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  dc_fill(dc, lr, track);
  const int length = vert ? lr.bottom - lr.top : lr.right - lr.left;
  // On a bar shorter than both arrows each gets half: a length of 20 gives two arrows of 10.
  // thumb_of() shows no thumb at such lengths, so nothing overlaps them.
  const int arrow = std::min(kScrollBar, length / 2);
  for (int end = 0; end < 2; ++end) {
    const int a0 = end == 0 ? 0 : length - arrow;
    RECT box = vert ? RECT{lr.left, lr.top + a0, lr.right, lr.top + a0 + arrow}
                    : RECT{lr.left + a0, lr.top, lr.left + a0 + arrow, lr.bottom};
    dc_fill(dc, box, face);
    // A small triangle pointing out of the bar.
    const int cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
    for (int k = 0; k < 4; ++k) {
      // The four lines are 1, 3, 5 and 7 pixels wide at the start of the bar and 7, 5, 3 and 1 at
      // its end, so the tips point away from each other.
      const int half = end == 0 ? k : 3 - k;
      RECT line = vert ? RECT{cx - half, cy - 2 + k, cx + half + 1, cy - 1 + k}
                       : RECT{cx - 2 + k, cy - half, cx - 1 + k, cy + half + 1};
      dc_fill(dc, line, mark_colour);
    }
  }
  const Thumb t = thumb_of(w, bar);
  if (t.shown) {
    RECT th = vert ? RECT{lr.left + 1, lr.top + t.start, lr.right - 1, lr.top + t.start + t.len}
                   : RECT{lr.left + t.start, lr.top + 1, lr.left + t.start + t.len, lr.bottom - 1};
    dc_fill(dc, th, face);
  }
  ReleaseDC(H(w), dc);
}

}  // namespace

// ---- Shared with the other parts of the engine ------------------------------------

namespace detail {

// Finds a window by handle and notes it in a small table of recent ones. Handles that share a slot
// simply replace each other. DestroyWindow() and destroy_all() must clear the slot, or it would
// keep pointing to a window that is gone.
Window* by_handle_lookup(uintptr_t h) {
  if (h == 0) return nullptr;
  Engine& e = E();
  auto it = e.windows.find(h);
  if (it == e.windows.end()) return nullptr;
  Engine::RecentWindow& r = e.recent[h % Engine::kRecentWindows];
  r.handle = h;
  r.w = it->second.get();
  return r.w;
}

Window* W(HWND hwnd) { return by_handle(reinterpret_cast<uintptr_t>(hwnd)); }

// A window is on the screen only if it and every ancestor below the root have WS_VISIBLE. The
// root's own style is not asked, and an owner's state plays no part, since owners are not parents.
bool visible(const Window* w) {
  for (; w; w = w->parent)
    if (w->parent && !(w->style & WS_VISIBLE)) return false;
  return true;
}

// Unlike IsWindowEnabled(), which looks at the window's own bit, this also asks every ancestor: a
// control in a disabled dialog is not enabled here although its own style says so.
bool enabled_chain(const Window* w) {
  for (; w; w = w->parent)
    if (w->style & WS_DISABLED) return false;
  return true;
}

bool in_subtree(const Window* w, const Window* top) {
  for (; w; w = w->parent)
    if (w == top) return true;
  return false;
}

// Climbs until the parent is the root window. The root and null come back unchanged.
Window* top_level(Window* w) {
  while (w && w->parent && w->parent->parent) w = w->parent;
  return w;
}

// To be called after every change of the tree, its order or the styles that painting depends on.
// The new epoch retires the cached transparency answers, and the paint walk is dropped because it
// holds window pointers and child indexes.
void changed() {
  Engine& e = E();
  e.epoch++;
  e.paint_walk.clear();
}

// The window's procedure takes its frame off first, then the scroll bars are cut from what is
// left. Example: with the default procedure, a bordered window {0,0,100,100} with WS_VSCROLL gets
// {2,2,98,98} and then {2,2,82,98}.
void compute_client(Window* w) {
  const uintptr_t h = w->handle;
  RECT r = w->rect;
  call_proc(w, WM_NCCALCSIZE, 0, reinterpret_cast<LPARAM>(&r));
  // The procedure may have destroyed the window. Callers need the same check after this call
  // before they touch their pointer again.
  if (by_handle(h) != w) return;
  // The answer may not reach outside the window. An empty one collapses to the top left corner, so
  // the width and height never become negative.
  r = intersect(r, w->rect);
  if (empty(r)) r = RECT{w->rect.left, w->rect.top, w->rect.left, w->rect.top};
  if (w->style & WS_VSCROLL) r.right = std::max(r.left, r.right - kScrollBar);
  if (w->style & WS_HSCROLL) r.bottom = std::max(r.top, r.bottom - kScrollBar);
  w->client = r;
}

void invalidate_area(Window* w, const RECT& rc, bool erase, bool with_frame) { mark(w, rc, erase, with_frame); }

void add_exposed(const RECT& rc) {
  Engine& e = E();
  e.exposed = bounds(e.exposed, intersect(rc, screen_rect()));
}

// Everything drawn before `w` (its ancestors and what lies below it) gets
// the area to paint again; `w` and what lies above it do not need it.
void expose_below(Window* w, const RECT& rc) {
  struct Walk {
    Window* target;
    Window* root;
    const RECT& rc;
    bool stop = false;
    void go(Window* x) {
      if (stop) return;
      // This test has to come before the visibility test below: ShowWindow() has already cleared
      // WS_VISIBLE when it hides a window, and the walk must still stop at it.
      if (x == target) {
        stop = true;
        return;
      }
      if (x != root && (!(x->style & WS_VISIBLE) || empty(intersect(x->rect, rc)))) return;
      mark(x, rc, true, true);
      for (Window* c : x->children) go(c);
    }
  };
  Walk{w, E().root, rc}.go(E().root);
}

// The bars lie just outside the client area and are cut to the window. Each is only as long as the
// client's side, so the corner between two bars belongs to neither. A window without the style
// gets an empty rectangle, which paint_bar() skips.
RECT scrollbar_rect(const Window* w, int bar) {
  if (bar == SB_VERT && (w->style & WS_VSCROLL))
    return RECT{w->client.right, w->client.top, std::min(w->client.right + kScrollBar, w->rect.right),
                w->client.bottom};
  if (bar == SB_HORZ && (w->style & WS_HSCROLL))
    return RECT{w->client.left, w->client.bottom, w->client.right,
                std::min(w->client.bottom + kScrollBar, w->rect.bottom)};
  return RECT{};
}

void paint_scrollbars(Window* w) {
  if (!(w->style & (WS_VSCROLL | WS_HSCROLL)) || !visible(w)) return;
  const uintptr_t h = w->handle;
  if (w->style & WS_VSCROLL) paint_bar(w, SB_VERT);
  if (by_handle(h) == w && (w->style & WS_HSCROLL)) paint_bar(w, SB_HORZ);
}

namespace {

// Drops the waiting work of a whole hidden branch, so that its windows do not bring stale update
// rectangles along when ShowWindow() marks them afresh.
void forget_painting(Window* x) {
  x->paint_pending = x->ncpaint = x->erase = false;
  x->update = RECT{};
  for (Window* c : x->children) forget_painting(c);
}

// The next window in painting order (parents before children, lower
// windows before higher ones) that waits for painting, searched from where
// the last search stopped: nothing before it got painting to do since
// (that empties the walk).
Window* next_pending(Engine& e) {
  auto& walk = e.paint_walk;
  if (walk.empty()) {
    walk.push_back(Engine::PaintLevel{e.root, 0});
    if (e.root->paint_pending || e.root->ncpaint) return e.root;
  }
  while (!walk.empty()) {
    Engine::PaintLevel& at = walk.back();
    if (at.next >= at.w->children.size()) {
      walk.pop_back();
      continue;
    }
    // The index moves on before the push below, which may reallocate the walk and leave `at`
    // dangling. Moving on also makes the next call continue behind this child.
    Window* c = at.w->children[at.next++];
    if (!(c->style & WS_VISIBLE)) {
      // Hidden: whatever was pending is painted whole when it shows again.
      forget_painting(c);
      continue;
    }
    walk.push_back(Engine::PaintLevel{c, 0});
    if (c->paint_pending || c->ncpaint) return c;
  }
  return nullptr;
}

}  // namespace

// Paints frames directly but hands client painting to the caller as a WM_PAINT message, one window
// per call. FALSE means that nothing waits any more. The count in dirty serves as a flag: a search
// that reaches the end resets it, so idle calls return at once.
bool paint_next(MSG* msg, int64_t now) {
  Engine& e = E();
  if (e.dirty == 0) return false;
  for (;;) {
    Window* w = next_pending(e);
    if (!w) {
      e.dirty = 0;
      return false;
    }
    const uintptr_t h = w->handle;
    if (w->ncpaint) {
      // The flag is cleared before the call, so a mark made by the procedure while it paints is
      // kept for another round. paint_pending below works the same way.
      w->ncpaint = false;
      call_proc(w, WM_NCPAINT, 1, 0);
      if ((w = by_handle(h)) == nullptr) continue;
      paint_scrollbars(w);
      if ((w = by_handle(h)) == nullptr) continue;
    }
    if (w->paint_pending) {
      w->paint_pending = false;
      // Field by field: a whole MSG built aside and copied costs more
      // than the rest of this search.
      msg->hwnd = H(w);
      msg->message = WM_PAINT;
      msg->wParam = 0;
      msg->lParam = 0;
      // now counts microseconds, while messages carry milliseconds.
      msg->time = DWORD(now / 1000);
      msg->pt = POINT{e.mouse_x, e.mouse_y};
      return true;
    }
  }
}

void destroy_all() {
  Engine& e = E();
  if (!e.root) return;
  // The list is read afresh each round, because destroying one window can take owned windows with
  // it. A refusal ends the loop, which would otherwise meet the same window forever.
  while (!e.root->children.empty()) {
    Window* w = e.root->children.back();
    if (!DestroyWindow(H(w))) break;
  }
  Window* r = e.root;
  // DestroyWindow() refuses the root, so it is taken down by hand here. Its handle is read for
  // both tables before the erase, and the graveyard is emptied last.
  call_proc(r, WM_DESTROY, 0, 0);
  e.recent[r->handle % Engine::kRecentWindows] = Engine::RecentWindow{};
  e.windows.erase(r->handle);
  e.root = nullptr;
  e.graveyard.clear();
}

void scroll_drag_move(int x, int y) {
  Engine& e = E();
  Window* w = by_handle(e.drag_handle);
  if (!w || !visible(w)) {
    e.drag_handle = 0;
    return;
  }
  const int bar = e.drag_bar;
  const RECT r = scrollbar_rect(w, bar);
  const Thumb t = thumb_of(w, bar);
  ScrollBar& sb = bar == SB_VERT ? w->vscroll : w->hscroll;
  if (!t.shown || t.travel <= 0) return;
  // Turns the pointer back into a thumb offset inside the track. On a bar 132 long with range 0 to
  // 99 and page 20, a pointer at 70 with a grab of 4 gives 70 - 4 - 16 = 50, and with a travel and
  // top_max of 80 position 50. Half of travel is added to round to the nearest position.
  const int along = (bar == SB_VERT ? y - r.top : x - r.left) - e.drag_grab - kScrollBar;
  const int clamped = std::clamp(along, 0, t.travel);
  const int pos = sb.min + int((int64_t(clamped) * (t.top_max - sb.min) + t.travel / 2) / t.travel);
  // sb.pos is not changed here; it follows once the window answers the message with
  // SetScrollInfo(). Until then each move to a position other than sb.pos sends another message.
  if (pos == sb.pos) return;
  send_scroll(w, bar, SB_THUMBTRACK, pos);
}

void scroll_drag_end() { E().drag_handle = 0; }

}  // namespace detail

// ---- Classes and windows ------------------------------------------------------------

ATOM RegisterClass(const WNDCLASS* wc) {
  Engine& e = E();
  // Fails with 0 for a missing name or procedure, and below for a name already taken in whatever
  // case. The atom is the number of classes after the insertion, so a success is never 0 for the
  // first class.
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) return 0;
  const std::string key = upper(wc->lpszClassName);
  if (e.classes.count(key)) return 0;
  auto c = std::make_unique<Class>();
  c->name = wc->lpszClassName;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->background = wc->hbrBackground;
  e.classes[key] = std::move(c);
  return ATOM(e.classes.size());
}

HWND CreateWindowEx(DWORD exstyle, const char* cls, const char* name, DWORD style, int x, int y, int w, int h,
                    HWND parent, int id, void* instance, void* param) {
  Engine& e = E();
  if (!e.open) return nullptr;
  Class* c = find_class(cls);
  if (!c) return nullptr;
  Window* pw = nullptr;
  if (parent) {
    pw = W(parent);
    if (!pw) return nullptr;
  }
  // A child needs a parent for its coordinates and its place in the tree; other windows may do
  // without one.
  if ((style & WS_CHILD) && !pw) return nullptr;

  auto owned = std::make_unique<Window>();
  Window* wnd = owned.get();
  wnd->handle = e.next_handle++;
  wnd->cls = c;
  wnd->style = style;
  wnd->exstyle = exstyle;
  wnd->id = id;
  wnd->text.assign(MW_TEXT_BYTES, '\0');
  set_text(wnd, name);
  // Only child windows hang below the given parent. All others become children of the root and
  // keep the given window as owner, which does not clip or move them but takes them along when it
  // is destroyed.
  if (style & WS_CHILD) {
    wnd->parent = pw;
  } else {
    wnd->parent = e.root;
    wnd->owner = pw;
  }
  wnd->font = pw ? pw->font : GetStockObject(SYSTEM_FONT);
  // Child coordinates count from the parent's client area: x = 10 in a parent whose client starts
  // at 100 gives a left edge of 110. Negative sizes become 0.
  const int ox = (style & WS_CHILD) ? pw->client.left : 0;
  const int oy = (style & WS_CHILD) ? pw->client.top : 0;
  wnd->rect = RECT{ox + x, oy + y, ox + x + std::max(w, 0), oy + y + std::max(h, 0)};
  wnd->client = wnd->rect;
  const uintptr_t handle = wnd->handle;
  caret_off();
  // The window has to be in the table and the tree before the first message, since its procedure
  // looks it up by handle and may create children in WM_CREATE.
  e.windows[handle] = std::move(owned);
  wnd->parent->children.push_back(wnd);
  changed();

  compute_client(wnd);
  if (by_handle(handle) != wnd) return nullptr;
  CREATESTRUCT cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.id = id;
  cs.hwndParent = parent;
  cs.cx = w;
  cs.cy = h;
  cs.x = x;
  cs.y = y;
  cs.style = style;
  cs.lpszName = name;
  cs.lpszClass = cls;
  cs.dwExStyle = exstyle;
  // A procedure refuses creation by returning -1. From the first message on the window may also
  // destroy itself, so it is looked up again by handle after every call.
  if (call_proc(wnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(reinterpret_cast<HWND>(handle));
    return nullptr;
  }
  if ((wnd = by_handle(handle)) == nullptr) return nullptr;
  call_proc(wnd, WM_SIZE, 0, MAKELPARAM(wnd->client.right - wnd->client.left, wnd->client.bottom - wnd->client.top));
  if ((wnd = by_handle(handle)) == nullptr) return nullptr;
  // Marked only now, so that children made during WM_CREATE and the layout done in WM_SIZE are
  // covered by one pass.
  if (visible(wnd)) {
    mark_subtree(wnd, wnd->rect);
    add_exposed(wnd->rect);
  }
  return reinterpret_cast<HWND>(handle);
}

BOOL DestroyWindow(HWND hwnd) {
  Engine& e = E();
  Window* w = W(hwnd);
  // A second call for a window already on its way out returns FALSE, which keeps a WM_DESTROY
  // handler that calls this again from recursing.
  if (!w || w->destroying || w == e.root) return FALSE;
  const uintptr_t h = w->handle;
  w->destroying = true;
  caret_off();
  // The area is exposed while the window still counts as visible. Once the style bit is cleared
  // below, visible() would say no and what lies underneath would not be painted again.
  if (visible(w)) {
    expose_below(w, w->rect);
    add_exposed(w->rect);
  }
  w->style &= ~WS_VISIBLE;
  changed();
  leave_screen(w);
  caret_forget(w);
  // The timer and the watched descriptors of the whole branch go before WM_DESTROY is sent,
  // together with entries whose window no longer exists.
  if (Window* t = by_handle(e.timer.handle); e.timer.active && (!t || in_subtree(t, w))) e.timer.active = false;
  for (auto it = e.fds.begin(); it != e.fds.end();) {
    Window* f = by_handle(it->handle);
    it = (!f || in_subtree(f, w)) ? e.fds.erase(it) : it + 1;
  }
  call_proc(w, WM_DESTROY, 0, 0);
  if ((w = by_handle(h)) == nullptr) return TRUE;
  // A copy, because each call removes its window from w->children. WM_DESTROY thus reaches a
  // parent before its children, and owned windows follow after those.
  const std::vector<Window*> kids = w->children;
  for (Window* c : kids) DestroyWindow(H(c));
  std::vector<Window*> owned;
  for (Window* t : e.root->children)
    if (t->owner == w) owned.push_back(t);
  for (Window* t : owned) DestroyWindow(H(t));
  if ((w = by_handle(h)) == nullptr) return TRUE;
  auto& sib = w->parent->children;
  sib.erase(std::remove(sib.begin(), sib.end(), w), sib.end());
  // An owned window can still be here if its own destruction is already under way further up the
  // call chain, since the nested call refuses it. It must not keep a pointer to w.
  for (Window* t : e.root->children)
    if (t->owner == w) t->owner = nullptr;
  w->alive = false;
  if (Engine::RecentWindow& r = e.recent[h % Engine::kRecentWindows]; r.handle == h) r = Engine::RecentWindow{};
  auto it = e.windows.find(h);
  // The object is moved aside, not freed: callers further up, such as the loops over copied lists
  // above, may still hold its pointer. The table entry goes, so the handle finds nothing from now
  // on.
  e.graveyard.push_back(std::move(it->second));
  e.windows.erase(it);
  changed();
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return W(hwnd) ? TRUE : FALSE; }

// ---- The tree -------------------------------------------------------------------------

HWND GetDesktopWindow() { return H(E().root); }

// For a child this is the parent, for any other window the owner. The root is not reported as the
// parent of a top-level window.
HWND GetParent(HWND hwnd) {
  Window* w = W(hwnd);
  if (!w || !w->parent) return nullptr;
  if (w->style & WS_CHILD) return H(w->parent);
  return H(w->owner);
}

HWND GetFirstVisibleWindow() {
  Engine& e = E();
  if (!e.root) return nullptr;
  // The children are stored from bottom to top, so the search from the end finds the topmost one.
  for (auto it = e.root->children.rbegin(); it != e.root->children.rend(); ++it)
    if ((*it)->style & WS_VISIBLE) return H(*it);
  return nullptr;
}

// Searches direct children only. If several share an id, the lowest in the stacking order is
// returned.
HWND GetDlgItem(HWND hwnd, int id) {
  Window* w = W(hwnd);
  if (!w) return nullptr;
  for (Window* c : w->children)
    if (c->id == id) return H(c);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  Window* w = W(hwnd);
  return w ? w->id : 0;
}

// Goes down from the root and takes the topmost visible child that holds the point at each level.
// A point on a window's frame or scroll bar yields that window, since children only count inside
// the client area. Disabled and transparent windows are found too, and the root is the answer when
// nothing else is.
HWND WindowFromPoint(POINT pt) {
  Engine& e = E();
  if (!e.root) return nullptr;
  struct Find {
    Window* root;
    POINT pt;
    Window* go(Window* w) const {
      if (w != root && !contains(w->client, pt.x, pt.y)) return w;
      for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        Window* c = *it;
        if ((c->style & WS_VISIBLE) && contains(c->rect, pt.x, pt.y)) return go(c);
      }
      return w;
    }
  };
  const Find find{e.root, pt};
  return H(find.go(e.root));
}

int GetClassName(HWND hwnd, char* buf, int size) {
  Window* w = W(hwnd);
  if (!w || !buf || size <= 0) return 0;
  // Copies at most size - 1 characters and always terminates: "button" with a size of 4 gives
  // "but" and returns 3.
  const int n = std::min(int(w->cls->name.size()), size - 1);
  std::memcpy(buf, w->cls->name.data(), size_t(n));
  buf[n] = '\0';
  return n;
}

// ---- State ------------------------------------------------------------------------------

BOOL ShowWindow(HWND hwnd, int cmd) {
  Engine& e = E();
  Window* w = W(hwnd);
  if (!w || w == e.root) return FALSE;
  const uintptr_t h = w->handle;
  const bool was = w->style & WS_VISIBLE;
  const bool show = cmd != SW_HIDE;
  // Returns the former visibility. Nothing is sent or painted when the state already fits, and
  // every cmd except SW_HIDE means show.
  if (show == was) return was ? TRUE : FALSE;
  call_proc(w, WM_SHOWWINDOW, show ? 1 : 0, 0);
  // The WM_SHOWWINDOW handler may have destroyed the window or already made the same change; then
  // nothing is left to do.
  if ((w = by_handle(h)) == nullptr || bool(w->style & WS_VISIBLE) == show) return was ? TRUE : FALSE;
  caret_off();
  if (show) {
    w->style |= WS_VISIBLE;
    changed();
    if (visible(w)) {
      mark_subtree(w, w->rect);
      add_exposed(w->rect);
    }
  } else {
    // Asked before the bit is cleared, because a window under a hidden parent uncovers nothing.
    // The bit goes before expose_below(), so that marking the ancestors no longer reaches this
    // window.
    const bool on_screen = visible(w);
    w->style &= ~WS_VISIBLE;
    changed();
    if (on_screen) {
      expose_below(w, w->rect);
      add_exposed(w->rect);
    }
    leave_screen(w);
  }
  if ((w = by_handle(h)) != nullptr) {
    WINDOWPOS wp;
    wp.hwnd = hwnd;
    wp.flags = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW);
    call_proc(w, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
  }
  return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  Window* w = W(hwnd);
  return w && visible(w) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  Engine& e = E();
  Window* w = W(hwnd);
  if (!w) return FALSE;
  const bool was_disabled = w->style & WS_DISABLED;
  // Unequal here means no change: enabling with enable = TRUE while was_disabled is false finds
  // the window enabled already. The result tells whether it was disabled before.
  if (bool(enable) != was_disabled) return was_disabled ? TRUE : FALSE;
  if (enable) {
    w->style &= ~WS_DISABLED;
  } else {
    w->style |= WS_DISABLED;
    // Disabling takes the capture from the whole branch but does not move the focus.
    if (Window* c = by_handle(e.capture); c && in_subtree(c, w)) move_capture(0);
  }
  call_proc(w, WM_ENABLE, enable ? 1 : 0, 0);
  return was_disabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  Window* w = W(hwnd);
  return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  Engine& e = E();
  Window* w = W(hwnd);
  if (!w || w == e.root) return FALSE;
  const uintptr_t h = w->handle;
  const RECT old = w->rect;
  // Positions of child windows count from the parent's client area, all others from the screen.
  // The same offset is taken off again for WM_MOVE and WM_WINDOWPOSCHANGED below.
  const int ox = (w->style & WS_CHILD) ? w->parent->client.left : 0;
  const int oy = (w->style & WS_CHILD) ? w->parent->client.top : 0;
  const int nx = (flags & SWP_NOMOVE) ? old.left : ox + x;
  const int ny = (flags & SWP_NOMOVE) ? old.top : oy + y;
  const int nw = (flags & SWP_NOSIZE) ? old.right - old.left : std::max(cx, 0);
  const int nh = (flags & SWP_NOSIZE) ? old.bottom - old.top : std::max(cy, 0);
  const bool moved = nx != old.left || ny != old.top;
  const bool sized = nw != old.right - old.left || nh != old.bottom - old.top;

  bool restacked = false;
  if (!(flags & SWP_NOZORDER)) {
    auto& sib = w->parent->children;
    // The new order is built aside and compared, so a call that changes nothing causes no
    // repainting. The list runs from bottom to top: the front is HWND_BOTTOM and the end is the
    // top, which is also where HWND_TOP and an unknown or foreign `after` lead.
    std::vector<Window*> order = sib;
    order.erase(std::remove(order.begin(), order.end(), w), order.end());
    if (after == HWND_BOTTOM) {
      order.insert(order.begin(), w);
    } else if (Window* a = W(after); a && a != w && a->parent == w->parent) {
      // Below `a`.
      order.insert(std::find(order.begin(), order.end(), a), w);
    } else {
      order.push_back(w);
    }
    restacked = order != sib;
    if (restacked) {
      caret_off();
      sib = order;
    }
  }
  if (moved || sized) {
    caret_off();
    // Moving takes all descendants along; resizing then moves only the right and bottom edges, so
    // children keep their distance from the top left corner.
    shift(w, nx - old.left, ny - old.top);
    if (sized) {
      w->rect.right = w->rect.left + nw;
      w->rect.bottom = w->rect.top + nh;
      compute_client(w);
      if ((w = by_handle(h)) == nullptr) return FALSE;
    }
  }
  if (restacked || moved || sized) changed();
  if (visible(w) && !(flags & SWP_NOREDRAW) && (restacked || moved || sized)) {
    if (moved || sized) {
      // The old place has to be painted by whatever lies beneath. The window itself is marked at
      // its new place below, for a mere change of order too.
      expose_below(w, old);
      add_exposed(old);
    }
    mark_subtree(w, w->rect);
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  if ((w = by_handle(h)) == nullptr) return TRUE;
  if (sized) {
    call_proc(w, WM_SIZE, 0, MAKELPARAM(w->client.right - w->client.left, w->client.bottom - w->client.top));
    if ((w = by_handle(h)) == nullptr) return TRUE;
  }
  if (moved) {
    call_proc(w, WM_MOVE, 0, MAKELPARAM(w->client.left - ox, w->client.top - oy));
    if ((w = by_handle(h)) == nullptr) return TRUE;
  }
  // Sent last and with the final rectangle, even if nothing changed. Because the handlers before
  // it may have moved the window again, the values are read from the window and not from the
  // arguments.
  WINDOWPOS wp;
  wp.hwnd = hwnd;
  wp.hwndInsertAfter = after;
  wp.x = w->rect.left - ox;
  wp.y = w->rect.top - oy;
  wp.cx = w->rect.right - w->rect.left;
  wp.cy = w->rect.bottom - w->rect.top;
  wp.flags = flags;
  call_proc(w, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint) {
  return SetWindowPos(hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetWindowRect(HWND hwnd, RECT* rc) {
  Window* w = W(hwnd);
  if (!w || !rc) return FALSE;
  *rc = w->rect;
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rc) {
  Window* w = W(hwnd);
  if (!w || !rc) return FALSE;
  *rc = RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* pt) {
  Window* w = W(hwnd);
  if (!w || !pt) return FALSE;
  pt->x += w->client.left;
  pt->y += w->client.top;
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* pt) {
  Window* w = W(hwnd);
  if (!w || !pt) return FALSE;
  pt->x -= w->client.left;
  pt->y -= w->client.top;
  return TRUE;
}

LONG GetWindowLong(HWND hwnd, int index) {
  Window* w = W(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWL_STYLE: return LONG(w->style);
    case GWL_EXSTYLE: return LONG(w->exstyle);
    case GWL_ID: return LONG(w->id);
    default: return 0;
  }
}

LONG SetWindowLong(HWND hwnd, int index, LONG value) {
  Window* w = W(hwnd);
  if (!w) return 0;
  LONG old = 0;
  switch (index) {
    case GWL_STYLE: {
      // Visibility changes only through ShowWindow.
      old = LONG(w->style);
      // WS_VISIBLE is carried over from the old style, whatever the caller passes.
      w->style = (DWORD(value) & ~WS_VISIBLE) | (w->style & WS_VISIBLE);
      changed();  // WS_CLIPCHILDREN may have changed
      constexpr DWORD frame_bits = WS_CAPTION | WS_DLGFRAME | WS_VSCROLL | WS_HSCROLL;
      // Only a change of caption, frame or scroll bar bits alters the client area. Adding
      // WS_VSCROLL to a client 200 wide leaves 184, and the window hears of it through WM_SIZE;
      // without a change in size no message is sent.
      if ((DWORD(old) ^ w->style) & frame_bits) {
        const uintptr_t h = w->handle;
        const RECT before = w->client;
        caret_off();
        compute_client(w);
        if ((w = by_handle(h)) == nullptr) break;
        if (visible(w)) mark_subtree(w, w->rect);
        const int cw = w->client.right - w->client.left, ch = w->client.bottom - w->client.top;
        if (cw != before.right - before.left || ch != before.bottom - before.top)
          call_proc(w, WM_SIZE, 0, MAKELPARAM(cw, ch));
      }
      break;
    }
    case GWL_EXSTYLE:
      old = LONG(w->exstyle);
      w->exstyle = DWORD(value);
      changed();  // WS_EX_TRANSPARENT may have changed
      break;
    case GWL_ID:
      old = w->id;
      w->id = value;
      break;
    default: break;
  }
  return old;
}

void* MwGetWindowData(HWND hwnd) {
  Window* w = W(hwnd);
  return w ? w->data : nullptr;
}

void MwSetWindowData(HWND hwnd, void* data) {
  if (Window* w = W(hwnd)) w->data = data;
}

uint32_t MwGetWindowFlags(HWND hwnd) {
  Window* w = W(hwnd);
  return w ? w->flags : 0;
}

void MwSetWindowFlags(HWND hwnd, uint32_t flags) {
  if (Window* w = W(hwnd)) w->flags = flags;
}

// ---- Focus and capture ----------------------------------------------------------------

HWND SetFocus(HWND hwnd) {
  Engine& e = E();
  if (!e.root) return nullptr;
  // Null gives the focus to the root window, while an unknown handle changes nothing.
  Window* n = hwnd ? W(hwnd) : e.root;
  if (!n) return nullptr;
  Window* o = by_handle(e.focus);
  const HWND old = H(o);
  if (o == n) return old;
  // The new focus is stored before the old window is told, so GetFocus() in a WM_KILLFOCUS handler
  // already names the new one. If that handler moves the focus on or destroys the new window, the
  // WM_SETFOCUS below is left out.
  e.focus = n->handle;
  const uintptr_t nh = n->handle;
  if (o) call_proc(o, WM_KILLFOCUS, reinterpret_cast<WPARAM>(H(n)), 0);
  if (Window* now = by_handle(nh); now && e.focus == nh) call_proc(now, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() {
  Engine& e = E();
  Window* f = by_handle(e.focus);
  return H(f ? f : e.root);
}

HWND SetCapture(HWND hwnd) {
  const HWND old = H(by_handle(E().capture));
  Window* w = W(hwnd);
  // Null or an unknown handle releases the capture. The window that loses it is told by
  // move_capture().
  move_capture(w ? w->handle : 0);
  return old;
}

BOOL ReleaseCapture() {
  move_capture(0);
  return TRUE;
}

HWND GetCapture() { return H(by_handle(E().capture)); }

// ---- Texts and fonts ----------------------------------------------------------------------

char* MwGetTextBuffer(HWND hwnd, size_t* size) {
  Window* w = W(hwnd);
  if (!w) {
    if (size) *size = 0;
    return nullptr;
  }
  // The size is that of the whole buffer, not the length of the text. The pointer leads into the
  // window's own storage and becomes invalid when a longer text makes the buffer grow.
  if (size) *size = w->text.size();
  return w->text.data();
}

BOOL SetWindowText(HWND hwnd, const char* text) {
  // Goes through the window's procedure, so a control can store or show its text in its own way.
  // Null is passed on as an empty string.
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowText(HWND hwnd, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  // Leaves an empty string behind if the window does not exist or its procedure does not answer
  // WM_GETTEXT.
  buf[0] = '\0';
  return int(SendMessage(hwnd, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(buf)));
}

int GetWindowTextLength(HWND hwnd) { return int(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

void SetWindowFont(HWND hwnd, HFONT font, BOOL redraw) {
  Window* w = W(hwnd);
  if (!w) return;
  w->font = font;
  if (redraw) InvalidateRect(hwnd, nullptr, TRUE);
}

HFONT GetWindowFont(HWND hwnd) {
  Window* w = W(hwnd);
  return w ? w->font : nullptr;
}

// Swaps the font in every living window that uses it and returns how many there were. Nothing is
// marked for painting here; that is left to the caller.
int MwReplaceWindowFont(HFONT from, HFONT to) {
  int n = 0;
  for (auto& [handle, w] : E().windows)
    if (w->alive && w->font == from) {
      w->font = to;
      ++n;
    }
  return n;
}

// ---- Painting -----------------------------------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rc, BOOL erase) {
  Window* w = W(hwnd);
  if (!w) return FALSE;
  // A hidden window needs no mark, because ShowWindow() marks it whole when it appears.
  if (!visible(w)) return TRUE;
  RECT area = w->client;
  // rc is in client coordinates: {0,0,10,10} in a client that starts at (100,50) becomes
  // {100,50,110,60} on the screen. Parts outside the client area are cut off.
  if (rc) area = intersect(offset(*rc, w->client.left, w->client.top), w->client);
  if (empty(area)) return TRUE;
  // (Without WS_CLIPCHILDREN the window paints over its children: mark()
  // marks them too.)
  mark(w, area, erase != FALSE, false);
  // A transparent window draws over what lies under it: that is painted
  // again first.
  if (transparent(w)) expose_below(w, area);
  add_exposed(area);
  return TRUE;
}

BOOL MwInvalidateFrame(HWND hwnd) {
  Window* w = W(hwnd);
  if (!w) return FALSE;
  if (!visible(w)) return TRUE;
  if (!w->ncpaint) {
    w->ncpaint = true;
    now_pending();
  }
  add_exposed(w->rect);
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  Window* w = W(hwnd);
  if (!w || !visible(w)) return FALSE;
  const uintptr_t h = w->handle;
  // Paints this one window at once, in the same order as paint_next(): frame, scroll bars, client
  // area. Its children keep waiting for their turn. The flags are cleared before the calls, so
  // marks made while painting survive.
  if (w->ncpaint) {
    w->ncpaint = false;
    call_proc(w, WM_NCPAINT, 1, 0);
    if ((w = by_handle(h)) == nullptr) return TRUE;
    paint_scrollbars(w);
    if ((w = by_handle(h)) == nullptr) return TRUE;
  }
  if (w->paint_pending) {
    w->paint_pending = false;
    call_proc(w, WM_PAINT, 0, 0);
  }
  return TRUE;
}

// ---- The default procedure ---------------------------------------------------------------

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = W(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_NCCALCSIZE: {
      RECT* r = reinterpret_cast<RECT*>(lParam);
      if (!r) return 0;
      if (w->style & (WS_BORDER | WS_DLGFRAME))
        *r = RECT{r->left + kBorder, r->top + kBorder, r->right - kBorder, r->bottom - kBorder};
      // The caption comes on top of the border: {0,0,200,100} becomes {2,2,198,98} and then starts
      // at 22. Scroll bars are not handled here, since compute_client() takes them off afterwards.
      if ((w->style & WS_CAPTION) == WS_CAPTION) r->top += kCaption;
      return 0;
    }
    case WM_NCPAINT: default_ncpaint(w); return 0;
    case WM_NCHITTEST: return default_hittest(w, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    case WM_NCLBUTTONDOWN:
      if (wParam == WPARAM(HTVSCROLL)) scroll_click(w, SB_VERT, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      if (wParam == WPARAM(HTHSCROLL)) scroll_click(w, SB_HORZ, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_ERASEBKGND: {
      HBRUSH bg = w->cls->background;
      HDC dc = reinterpret_cast<HDC>(wParam);
      // 0 tells the sender that no background was drawn, so that the painter has to do it.
      if (!bg || !dc) return 0;
      RECT rc;
      GetClientRect(hwnd, &rc);
      return FillRect(dc, &rc, bg) ? 1 : 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Even a window that draws nothing goes through BeginPaint() and EndPaint(), which is how
      // Win32 painting erases the background and settles the update area.
      if (BeginPaint(hwnd, &ps)) EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SETTEXT: {
      set_text(w, reinterpret_cast<const char*>(lParam));
      // The title is part of the frame, so it is redrawn right away instead of waiting for the
      // next paint.
      if ((w->style & WS_CAPTION) == WS_CAPTION && visible(w)) call_proc(w, WM_NCPAINT, 1, 0);
      return TRUE;
    }
    case WM_GETTEXT: {
      char* buf = reinterpret_cast<char*>(lParam);
      if (!buf || wParam == 0) return 0;
      // wParam counts the terminator too: "Hello" with a wParam of 4 gives "Hel" and returns 3.
      const size_t n = std::min(std::strlen(w->text.data()), size_t(wParam) - 1);
      std::memcpy(buf, w->text.data(), n);
      buf[n] = '\0';
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH: return LRESULT(std::strlen(w->text.data()));
    case WM_SETFONT:
      w->font = reinterpret_cast<HFONT>(wParam);
      if (lParam) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(w->font);
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    default: return 0;
  }
}

// ---- Non-client area and scroll bars ----------------------------------------------------

int GetSystemMetrics(int index) {
  const RECT s = screen_rect();
  switch (index) {
    // The screen starts at 0, so its right and bottom edges are its width and height; both are 0
    // without a display.
    case SM_CXSCREEN: return s.right;
    case SM_CYSCREEN: return s.bottom;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return kScrollBar;
    case SM_CYCAPTION: return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER: return kBorder;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 8;
    default: return 0;
  }
}

int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* si, BOOL redraw) {
  Window* w = W(hwnd);
  if (!w || !si || (bar != SB_VERT && bar != SB_HORZ)) return 0;
  ScrollBar& sb = bar == SB_VERT ? w->vscroll : w->hscroll;
  if (si->fMask & SIF_RANGE) {
    sb.min = si->nMin;
    // max is kept from falling below min, which the clamp below and thumb_of() rely on.
    sb.max = std::max(si->nMin, si->nMax);
  }
  // Cut to the largest int, so a huge unsigned page does not turn negative.
  if (si->fMask & SIF_PAGE) sb.page = int(std::min<UINT>(si->nPage, 0x7FFFFFFF));
  if (si->fMask & SIF_POS) sb.pos = si->nPos;
  // The position is fitted again on every call, also when only the range or the page changed. With
  // range 0 to 99 and page 20 the last position is 80, so 95 becomes 80. The return value is the
  // position actually kept.
  const int top_max = std::max(sb.min, sb.max - std::max(sb.page, 1) + 1);
  sb.pos = std::clamp(sb.pos, sb.min, top_max);
  if (redraw && visible(w)) {
    caret_off();
    paint_bar(w, bar);
  }
  return sb.pos;
}

BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* si) {
  Window* w = W(hwnd);
  if (!w || !si || (bar != SB_VERT && bar != SB_HORZ)) return FALSE;
  const ScrollBar& sb = bar == SB_VERT ? w->vscroll : w->hscroll;
  if (si->fMask & SIF_RANGE) {
    si->nMin = sb.min;
    si->nMax = sb.max;
  }
  if (si->fMask & SIF_PAGE) si->nPage = UINT(sb.page);
  if (si->fMask & SIF_POS) si->nPos = sb.pos;
  // The bar keeps no separate track position, so a drag reports the current one here; the position
  // under the pointer travels in SB_THUMBTRACK.
  if (si->fMask & SIF_TRACKPOS) si->nTrackPos = sb.pos;
  return TRUE;
}

BOOL EnableScrollBar(HWND hwnd, int bar, UINT arrows) {
  Window* w = W(hwnd);
  if (!w || (bar != SB_VERT && bar != SB_HORZ)) return FALSE;
  ScrollBar& sb = bar == SB_VERT ? w->vscroll : w->hscroll;
  // Arrows are not switched one by one: any value except ESB_DISABLE_BOTH enables the whole bar.
  // FALSE is also returned when the state already fits.
  const bool en = arrows != ESB_DISABLE_BOTH;
  if (sb.enabled == en) return FALSE;
  sb.enabled = en;
  if (visible(w)) {
    caret_off();
    paint_bar(w, bar);
  }
  return TRUE;
}

// ---- Rectangles ------------------------------------------------------------------------------

BOOL SetRect(RECT* rc, int left, int top, int right, int bottom) {
  if (!rc) return FALSE;
  *rc = RECT{left, top, right, bottom};
  return TRUE;
}
BOOL SetRectEmpty(RECT* rc) { return SetRect(rc, 0, 0, 0, 0); }
BOOL CopyRect(RECT* dst, const RECT* src) {
  if (!dst || !src) return FALSE;
  *dst = *src;
  return TRUE;
}
// A missing rectangle counts as empty.
BOOL IsRectEmpty(const RECT* rc) { return !rc || empty(*rc) ? TRUE : FALSE; }
BOOL PtInRect(const RECT* rc, POINT pt) { return rc && contains(*rc, pt.x, pt.y) ? TRUE : FALSE; }
// dst is written even if the rectangles do not meet; the result then is FALSE. It may be the same
// rectangle as a or b.
BOOL IntersectRect(RECT* dst, const RECT* a, const RECT* b) {
  if (!dst || !a || !b) return FALSE;
  *dst = intersect(*a, *b);
  return empty(*dst) ? FALSE : TRUE;
}
BOOL UnionRect(RECT* dst, const RECT* a, const RECT* b) {
  if (!dst || !a || !b) return FALSE;
  *dst = bounds(*a, *b);
  return empty(*dst) ? FALSE : TRUE;
}
BOOL OffsetRect(RECT* rc, int dx, int dy) {
  if (!rc) return FALSE;
  *rc = offset(*rc, dx, dy);
  return TRUE;
}
// Moves each edge outwards, or inwards for negative values: {10,10,20,20} with 2 and 2 becomes
// {8,8,22,22}. Shrinking too far is not stopped and gives crossed edges.
BOOL InflateRect(RECT* rc, int dx, int dy) {
  if (!rc) return FALSE;
  *rc = RECT{rc->left - dx, rc->top - dy, rc->right + dx, rc->bottom + dy};
  return TRUE;
}
// Compares the numbers, so two empty rectangles at different places are not equal. A null pointer
// never equals anything, not even another null.
BOOL EqualRect(const RECT* a, const RECT* b) {
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

}  // namespace kiv::winsys
