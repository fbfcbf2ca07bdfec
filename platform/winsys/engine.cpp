// The engine: opening and closing, the message queue and loop, descriptor
// input, the application timer and the delivery of keys and pointer events.
#include "winsys/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/clock.h"
#include "winsys/gdi.h"
#include "winsys/internal.h"
#include "winsys/window.h"

namespace kiv::winsys {

using namespace detail;

namespace detail {

volatile sig_atomic_t g_terminated = 0;

Engine g_engine;

int64_t now_us() {
  Engine& e = E();
  return e.now_us ? e.now_us() : clk::monotonic_us();
}

LRESULT call_proc(Window* w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!w || !w->alive || !w->cls || !w->cls->proc) return 0;
  Engine& e = E();
  ++e.depth;
  const LRESULT r = w->cls->proc(H(w), msg, wParam, lParam);
  --e.depth;
  return r;
}

}  // namespace detail

namespace {

int g_wake_write = -1;  // the write end of the wake pipe, for the signal handler

void on_term(int) {
  g_terminated = 1;
  if (g_wake_write >= 0) {
    const char c = 1;
    ssize_t r = ::write(g_wake_write, &c, 1);
    (void)r;
  }
}

constexpr int64_t kDoubleClickUs = 500000;
constexpr int kDoubleClickDist = 4;

LRESULT root_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// Back to a closed engine; the drivers, hooks and seams set stay.
void reset_engine() {
  Engine& e = E();
  Engine fresh;
  fresh.drivers = e.drivers;
  fresh.hooks = e.hooks;
  fresh.now_us = e.now_us;
  fresh.wait = e.wait;
  e = std::move(fresh);
}

PSD plain_open_screen(PSD psd) {
  if (!psd || !psd->Open || !psd->Open(psd)) return nullptr;
  return psd;
}

// The plain mouse layer: deltas added, the position kept in the
// restriction rectangle.
int plain_read_mouse(int* x, int* y, int* buttons, int* wheel) {
  Engine& e = E();
  MouseDevice* m = e.drivers.mouse;
  *x = e.mouse_x;
  *y = e.mouse_y;
  *buttons = e.buttons;
  *wheel = 0;
  if (!m || !m->Read) return 0;
  int dx = 0, dy = 0, dz = 0, b = 0;
  const int r = m->Read(&dx, &dy, &dz, &b);
  if (r < 0) return -1;
  if (r == 0) return 0;
  int nx = r == 1 ? e.mouse_x + dx : dx;
  int ny = r == 1 ? e.mouse_y + dy : dy;
  nx = std::clamp(nx, e.restrict_rc.left, e.restrict_rc.right);
  ny = std::clamp(ny, e.restrict_rc.top, e.restrict_rc.bottom);
  *x = nx;
  *y = ny;
  *buttons = b;
  *wheel = dz;
  if (nx != e.mouse_x || ny != e.mouse_y || b != e.buttons) return 1;
  return dz ? 2 : 0;
}

void restrict_mouse(int l, int t, int r, int b) {
  Engine& e = E();
  if (e.hooks.restrict_mouse) return e.hooks.restrict_mouse(l, t, r, b);
  e.restrict_rc = RECT{l, t, r, b};
}

void move_mouse(int x, int y) {
  Engine& e = E();
  if (e.hooks.move_mouse) e.hooks.move_mouse(x, y);
  e.mouse_x = std::clamp(x, e.restrict_rc.left, e.restrict_rc.right);
  e.mouse_y = std::clamp(y, e.restrict_rc.top, e.restrict_rc.bottom);
}

void move_cursor(int x, int y) {
  Engine& e = E();
  if (e.hooks.move_cursor) return e.hooks.move_cursor(x, y);
  if (e.psd && e.psd->MoveCursor) e.psd->MoveCursor(x, y);
}

void post(Window* w, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (w) PostMessage(H(w), msg, wParam, lParam);
}

void read_keyboard() {
  KbdDevice* k = E().drivers.kbd;
  if (!k || !k->Read) return;
  int key = 0, mods = 0, scan = 0;
  const int r = k->Read(&key, &mods, &scan);
  if (r == 1 || r == 2) MwDeliverKeyboardEvent(key, mods, scan, r == 1);
}

void read_mouse() {
  Engine& e = E();
  int x = 0, y = 0, b = 0, wheel = 0;
  const int r = e.hooks.read_mouse ? e.hooks.read_mouse(&x, &y, &b, &wheel) : plain_read_mouse(&x, &y, &b, &wheel);
  if (r != 1 && r != 2) return;
  if (x != e.mouse_x || y != e.mouse_y) move_cursor(x, y);
  MwDeliverMouseEvent(x, y, b, wheel);
}

// A driver without its descriptor (MwSetKeyboardFd/MwSetMouseFd -1) is
// read every kLostRetryUs of system time: it reconnects there. True when it
// was read now.
constexpr int64_t kLostRetryUs = 10000;

bool retry_lost(int64_t now) {
  Engine& e = E();
  if ((!e.kbd_lost && !e.mouse_lost) || now < e.lost_retry_us) return false;
  e.lost_retry_us = now + kLostRetryUs;
  if (e.kbd_lost) read_keyboard();
  if (e.mouse_lost) read_mouse();
  return true;
}

// Waits (or only looks, with `timeout_us` 0) for input and takes what came:
// one event from each ready device and a WM_FDINPUT for each ready
// descriptor. True when anything came.
bool take_input(int64_t timeout_us) {
  Engine& e = E();
  fd_set rd;
  FD_ZERO(&rd);
  int maxfd = -1;
  auto add = [&](int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, &rd);
    maxfd = std::max(maxfd, fd);
  };
  add(e.wake[0]);
  add(e.kbd_fd);
  add(e.mouse_fd);
  for (auto it = e.fds.begin(); it != e.fds.end();) {
    if (!by_handle(it->handle)) {
      it = e.fds.erase(it);
      continue;
    }
    if (!it->pending) add(it->fd);
    ++it;
  }
  int n;
  if (e.wait) {
    n = e.wait(maxfd + 1, &rd, timeout_us);
  } else {
    timeval tv{};
    timeval* ptv = nullptr;
    if (timeout_us >= 0) {
      tv.tv_sec = time_t(timeout_us / 1000000);
      tv.tv_usec = suseconds_t(timeout_us % 1000000);
      ptv = &tv;
    }
    n = ::select(maxfd + 1, &rd, nullptr, nullptr, ptv);
  }
  if (n <= 0) return false;
  bool got = false;
  if (e.wake[0] >= 0 && FD_ISSET(e.wake[0], &rd)) {
    char buf[16];
    while (::read(e.wake[0], buf, sizeof buf) > 0) {
    }
    got = true;
  }
  if (e.kbd_fd >= 0 && FD_ISSET(e.kbd_fd, &rd)) {
    read_keyboard();
    got = true;
  }
  if (e.mouse_fd >= 0 && FD_ISSET(e.mouse_fd, &rd)) {
    read_mouse();
    got = true;
  }
  // Copies: a procedure may register or unregister while we post.
  const std::vector<FdInput> fds = e.fds;
  for (const FdInput& f : fds) {
    if (f.pending || f.fd < 0 || f.fd >= FD_SETSIZE || !FD_ISSET(f.fd, &rd)) continue;
    Window* w = by_handle(f.handle);
    if (!w) continue;
    for (FdInput& g : e.fds)
      if (g.handle == f.handle && g.fd == f.fd) g.pending = true;
    PostMessage(H(w), WM_FDINPUT, WPARAM(f.fd), 0);
    got = true;
  }
  return got;
}

bool pop_queue(MSG* msg) {
  Engine& e = E();
  while (!e.queue.empty()) {
    MSG m = e.queue.front();
    e.queue.pop_front();
    if (m.hwnd && !W(m.hwnd)) continue;  // its window is gone
    if (m.message == WM_FDINPUT) {
      const uintptr_t h = reinterpret_cast<uintptr_t>(m.hwnd);
      for (FdInput& f : e.fds)
        if (f.handle == h && f.fd == int(m.wParam)) f.pending = false;
    }
    *msg = m;
    return true;
  }
  return false;
}

// When the next of a timer's tick, a blink or a lost device's retry falls
// due; -1 when none is pending.
int64_t next_due_us() {
  const Engine& e = E();
  int64_t until = -1;
  if (e.timer.active) until = e.timer.next_us;
  const int64_t blink = caret_next_us();
  if (blink >= 0 && (until < 0 || blink < until)) until = blink;
  if ((e.kbd_lost || e.mouse_lost) && (until < 0 || e.lost_retry_us < until)) until = e.lost_retry_us;
  return until;
}

bool timer_due(MSG* msg, int64_t now) {
  Engine& e = E();
  Timer& t = e.timer;
  if (!t.active || now < t.next_us) return false;
  Window* w = by_handle(t.handle);
  if (!w) {
    t.active = false;
    return false;
  }
  t.next_us += t.period_us;
  if (t.next_us <= now) t.next_us = now + t.period_us;
  *msg = MSG{H(w), WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), DWORD(now / 1000), MwGetPointer()};
  return true;
}

// The next message, waiting when `block`. False only without `block`.
//
// Input is looked at before every message, except within a burst of
// painting: once input was found missing and WM_PAINT returned, up to
// kBurstPaints windows still waiting for painting get theirs without a
// look at the devices in between. A burst is a few hundred microseconds of
// drawing; a key or click that comes meanwhile waits that long. The clock
// is read when input is looked at: a burst's WM_PAINTs carry its start.
//
// After a burst the input comes before a timer's tick, a blink or a lost
// device's retry that fell due meanwhile; with nothing due the pass ends
// without another look (a wait looks at the input anyway, and a pass that
// returns nothing leaves it to the next one); nor does the pass after a
// wait that found no input.
constexpr int kBurstPaints = 64;

bool next_message(MSG* msg, bool block) {
  Engine& e = E();
  bool waited = false;  // the wait just looked and found nothing
  for (;;) {
    if (e.depth == 0) e.graveyard.clear();
    if (g_terminated) {
      *msg = MSG{nullptr, WM_QUIT, 0, 0, 0, {}};
      return true;
    }
    if (pop_queue(msg)) return true;
    if (e.burst == 0 || e.burst >= kBurstPaints) {
      e.burst = 0;
      if (!waited && take_input(0)) continue;
      waited = false;
      e.loop_us = now_us();
    }
    int64_t now = e.loop_us;
    if (retry_lost(now)) continue;
    caret_tick(now);
    if (paint_next(msg, now)) {
      e.burst++;
      return true;
    }
    if (e.burst) {
      e.burst = 0;
      now = e.loop_us = now_us();
      if (const int64_t due = next_due_us(); due >= 0 && now >= due) continue;  // the input first
    }
    if (e.dirty == 0) e.exposed = RECT{};
    if (timer_due(msg, now)) return true;
    if (!block) return false;
    const int64_t until = next_due_us();
    int64_t timeout = -1;
    if (until >= 0) {
      // Rounded up to a microsecond, so that a short wait under a large
      // time scale does not turn into a busy loop.
      timeout = until > now ? std::max<int64_t>(clk::host_span_us(until - now), 1) : 0;
    }
    waited = !take_input(timeout);
  }
}

// The window that gets a pointer event: the capture holder, or the deepest
// window under the pointer. A disabled window passes it to its parent; in a
// disabled top-level window it goes nowhere.
Window* mouse_target(int x, int y) {
  Engine& e = E();
  if (Window* c = by_handle(e.capture)) return enabled_chain(c) ? c : nullptr;
  Window* d = W(WindowFromPoint(POINT{x, y}));
  if (!d) return nullptr;
  Window* highest = nullptr;
  for (Window* a = d; a; a = a->parent)
    if (a->style & WS_DISABLED) highest = a;
  if (!highest) return d;
  if (!highest->parent || highest->parent == e.root) return nullptr;
  return highest->parent;
}

int hit_code(Window* w, int x, int y) {
  if (!contains(w->rect, x, y)) return HTNOWHERE;
  return int(call_proc(w, WM_NCHITTEST, 0, MAKELPARAM(x, y)));
}

WPARAM key_state(int buttons) {
  WPARAM k = 0;
  if (buttons & GD_BUTTON_L) k |= MK_LBUTTON;
  if (buttons & GD_BUTTON_R) k |= MK_RBUTTON;
  if (buttons & GD_BUTTON_M) k |= MK_MBUTTON;
  return k;
}

}  // namespace

// ---- Opening and closing ---------------------------------------------------------------------

void MwSetDrivers(const MwDrivers& drivers) { E().drivers = drivers; }
void MwSetBoardHooks(const MwBoardHooks& hooks) { E().hooks = hooks; }
void MwSetTimeSource(int64_t (*now)()) { E().now_us = now; }
void MwSetWaitHook(MwWaitFn wait) { E().wait = wait; }

int MwOpen() {
  Engine& e = E();
  if (e.open) return -1;
  g_terminated = 0;
  if (::pipe2(e.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    e.wake[0] = e.wake[1] = -1;
    return -1;
  }
  g_wake_write = e.wake[1];
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &e.old_term);

  auto fail = [&]() {
    if (e.mouse_open) {
      if (e.hooks.close_mouse)
        e.hooks.close_mouse();
      else if (e.drivers.mouse && e.drivers.mouse->Close)
        e.drivers.mouse->Close();
    }
    if (e.psd && e.psd->Close) e.psd->Close(e.psd);
    if (e.kbd_open && e.drivers.kbd->Close) e.drivers.kbd->Close();
    sigaction(SIGTERM, &e.old_term, nullptr);
    g_wake_write = -1;
    ::close(e.wake[0]);
    ::close(e.wake[1]);
    reset_engine();
    return -1;
  };

  // The keyboard.
  if (KbdDevice* k = e.drivers.kbd; k && k->Open) {
    const int fd = k->Open(k);
    if (fd == -1) return fail();
    e.kbd_open = true;
    e.kbd_fd = fd >= 0 ? fd : -1;
  }
  // The screen.
  PSD scr = e.drivers.screen;
  if (!scr) {
    e.own_screen = std::make_unique<MemScreen>(1024, 768);
    scr = e.own_screen->device();
  }
  reset_palette();  // the board's screen open may load its system palette
  e.psd = e.hooks.open_screen ? e.hooks.open_screen(scr) : plain_open_screen(scr);
  if (!e.psd) return fail();
  if (e.psd->GetScreenInfo) e.psd->GetScreenInfo(e.psd, &e.info);
  e.restrict_rc = RECT{-32768, -32768, 32767, 32767};
  // The mouse.
  bool pointer_shown = false;
  if (e.hooks.open_mouse || (e.drivers.mouse && e.drivers.mouse->Open)) {
    const int fd = e.hooks.open_mouse ? e.hooks.open_mouse(e.drivers.mouse) : e.drivers.mouse->Open(e.drivers.mouse);
    if (fd == -1) return fail();
    e.mouse_open = true;
    e.mouse_fd = fd >= 0 ? fd : -1;
    if (fd == -2 && e.psd->HideCursor) e.psd->HideCursor(e.psd);
    pointer_shown = fd != -2;
  }
  restrict_mouse(0, 0, e.psd->xres - 1, e.psd->yres - 1);
  e.restrict_rc = RECT{0, 0, e.psd->xres - 1, e.psd->yres - 1};
  move_mouse(e.psd->xres / 2, e.psd->yres / 2);
  // The cursor drawn where the pointer starts, not where the screen's
  // cursor happened to be: a click before any move acts there. Not with no
  // mouse: its cursor stays hidden.
  if (pointer_shown) move_cursor(e.mouse_x, e.mouse_y);
  // The root window.
  init_stock_objects(e.psd);
  auto root_class = std::make_unique<Class>();
  root_class->name = "DESKTOP";
  root_class->proc = root_proc;
  root_class->background = GetStockObject(12);  // palette index 8: the video shows
  Class* rc = root_class.get();
  e.classes["DESKTOP"] = std::move(root_class);
  auto root = std::make_unique<Window>();
  root->handle = e.next_handle++;
  root->cls = rc;
  root->style = WS_VISIBLE | WS_CLIPCHILDREN;
  root->text.assign(MW_TEXT_BYTES, '\0');
  root->rect = root->client = RECT{0, 0, e.psd->xres, e.psd->yres};
  root->font = GetStockObject(SYSTEM_FONT);
  e.root = root.get();
  e.focus = root->handle;
  e.windows[root->handle] = std::move(root);
  e.open = true;
  invalidate_area(e.root, e.root->rect, true, false);
  add_exposed(e.root->rect);
  return 0;
}

void MwClose() {
  Engine& e = E();
  if (!e.open) return;
  destroy_all();
  delete_objects();
  if (e.psd && e.psd->Close) e.psd->Close(e.psd);
  if (e.mouse_open) {
    if (e.hooks.close_mouse)
      e.hooks.close_mouse();
    else if (e.drivers.mouse && e.drivers.mouse->Close)
      e.drivers.mouse->Close();
  }
  if (e.kbd_open && e.drivers.kbd->Close) e.drivers.kbd->Close();
  sigaction(SIGTERM, &e.old_term, nullptr);
  g_wake_write = -1;
  ::close(e.wake[0]);
  ::close(e.wake[1]);
  reset_engine();
  g_terminated = 0;
}

bool MwIsOpen() { return E().open; }
PSD MwScreen() { return E().psd; }
bool MwTerminated() { return g_terminated != 0; }
void MwSetMouseFd(int fd) {
  Engine& e = E();
  e.mouse_fd = fd;
  e.mouse_lost = fd < 0 && e.mouse_open;
}

void MwSetKeyboardFd(int fd) {
  Engine& e = E();
  e.kbd_fd = fd;
  e.kbd_lost = fd < 0 && e.kbd_open;
}

// ---- The loop -----------------------------------------------------------------------------------

BOOL GetMessage(MSG* msg, HWND, UINT, UINT) {
  if (!msg || !E().open) return FALSE;
  next_message(msg, true);
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* msg, HWND, UINT, UINT, UINT remove) {
  if (!msg || !E().open || !(remove & PM_REMOVE)) return FALSE;
  return next_message(msg, false) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || msg->message != WM_KEYDOWN) return FALSE;
  const unsigned key = unsigned(msg->lParam) & 0xFFFF;
  if (key < 0x20 || key > 0x7E) return FALSE;
  return PostMessage(msg->hwnd, WM_CHAR, msg->wParam, 0);
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  Window* w = W(msg->hwnd);
  if (!w) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    Engine& e = E();
    ++e.depth;
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    --e.depth;
    return 0;
  }
  return call_proc(w, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Engine& e = E();
  if (!e.open || (hwnd && !W(hwnd))) return FALSE;
  e.queue.push_back(MSG{hwnd, msg, wParam, lParam, DWORD(now_us() / 1000), MwGetPointer()});
  return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return call_proc(W(hwnd), msg, wParam, lParam);
}

void PostQuitMessage(int code) {
  Engine& e = E();
  if (!e.open) return;
  e.queue.push_back(MSG{nullptr, WM_QUIT, WPARAM(code), 0, DWORD(now_us() / 1000), MwGetPointer()});
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
  Engine& e = E();
  Window* w = W(hwnd);
  if (!w) return 0;
  Timer& t = e.timer;
  t.active = true;
  t.handle = w->handle;
  t.id = id;
  t.proc = proc;
  t.period_us = int64_t(std::max<UINT>(elapse_ms, 1)) * 1000;
  t.next_us = now_us() + t.period_us;
  return 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Timer& t = E().timer;
  Window* w = W(hwnd);
  if (!t.active || !w || t.handle != w->handle || t.id != id) return FALSE;
  t.active = false;
  return TRUE;
}

int MwGetNextTimeoutValue() {
  const Timer& t = E().timer;
  if (!t.active) return -1;
  const int64_t left = t.next_us - now_us();
  return left <= 0 ? 0 : int((left + 999) / 1000);
}

void MwRegisterFdInput(HWND hwnd, int fd) {
  Engine& e = E();
  Window* w = W(hwnd);
  if (!w || fd < 0 || fd >= FD_SETSIZE) return;
  for (const FdInput& f : e.fds)
    if (f.handle == w->handle && f.fd == fd) return;
  e.fds.push_back(FdInput{w->handle, fd, false});
}

void MwUnregisterFdInput(HWND hwnd, int fd) {
  Engine& e = E();
  const uintptr_t h = reinterpret_cast<uintptr_t>(hwnd);
  for (auto it = e.fds.begin(); it != e.fds.end();) it = (it->handle == h && it->fd == fd) ? e.fds.erase(it) : it + 1;
}

// ---- Input --------------------------------------------------------------------------------------

void MwDeliverKeyboardEvent(int key, int, int, bool pressed) {
  Engine& e = E();
  if (!e.open) return;
  const int vk = e.hooks.key_map ? e.hooks.key_map(key, pressed) : key;
  Window* f = by_handle(e.focus);
  Window* t = (!f || f == e.root) ? W(GetFirstVisibleWindow()) : top_level(f);
  if (!t || t == e.root || !enabled_chain(t)) return;
  post(t, pressed ? WM_KEYDOWN : WM_KEYUP, WPARAM(vk), LPARAM(key & 0xFFFF));
}

void MwDeliverMouseEvent(int x, int y, int buttons, int wheel) {
  Engine& e = E();
  if (!e.open) return;
  const bool moved = x != e.mouse_x || y != e.mouse_y;
  const int old_buttons = e.buttons;
  e.mouse_x = x;
  e.mouse_y = y;
  e.buttons = buttons;
  const LPARAM screen = MAKELPARAM(x, y);

  // A scroll-bar thumb being dragged takes the moves until the button comes up.
  if (e.drag_handle) {
    if (moved) scroll_drag_move(x, y);
    if (buttons & GD_BUTTON_L) return;
    scroll_drag_end();
  }

  auto client_point = [&](Window* w) { return MAKELPARAM(x - w->client.left, y - w->client.top); };
  if (moved) {
    if (Window* t = mouse_target(x, y)) {
      const uintptr_t h = t->handle;
      const int hit = hit_code(t, x, y);
      if ((t = by_handle(h)) != nullptr) {
        if (hit == HTCLIENT) post(t, WM_MOUSEMOVE, key_state(buttons), client_point(t));
        post(t, WM_NCMOUSEMOVE, WPARAM(hit), screen);
      }
    }
  }
  const int changed_buttons = old_buttons ^ buttons;
  for (int bit : {GD_BUTTON_L, GD_BUTTON_R}) {
    if (!(changed_buttons & bit)) continue;
    const bool down = buttons & bit;
    const bool left = bit == GD_BUTTON_L;
    Window* t = mouse_target(x, y);
    if (!t) continue;
    const uintptr_t h = t->handle;
    const int hit = hit_code(t, x, y);
    if ((t = by_handle(h)) == nullptr) continue;
    if (down) {
      if (hit == HTCLIENT) {
        UINT msg = left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
        if (left) {
          const int64_t now = now_us();
          if ((t->cls->style & CS_DBLCLKS) && e.click_handle == h && now - e.click_us <= kDoubleClickUs &&
              std::abs(x - e.click_pt.x) <= kDoubleClickDist && std::abs(y - e.click_pt.y) <= kDoubleClickDist) {
            msg = WM_LBUTTONDBLCLK;
            e.click_handle = 0;
          } else {
            e.click_handle = h;
            e.click_us = now;
            e.click_pt = POINT{x, y};
          }
        }
        post(t, msg, key_state(buttons), client_point(t));
      } else {
        post(t, left ? WM_NCLBUTTONDOWN : WM_NCRBUTTONDOWN, WPARAM(hit), screen);
      }
    } else {
      if (hit == HTCLIENT) post(t, left ? WM_LBUTTONUP : WM_RBUTTONUP, key_state(buttons), client_point(t));
      if (left)
        post(t, WM_NCLBUTTONUP, WPARAM(hit), screen);
      else if (hit != HTCLIENT)
        post(t, WM_NCRBUTTONUP, WPARAM(hit), screen);
    }
  }
  if (wheel)
    if (Window* t = mouse_target(x, y)) post(t, WM_MOUSEWHEEL, WHEEL_WPARAM(wheel), screen);
}

POINT MwGetPointer() { return POINT{E().mouse_x, E().mouse_y}; }

// ---- The exposed rectangle ---------------------------------------------------------------------

void MwGetExposedRect(RECT* rc) {
  if (!rc) return;
  const RECT& x = E().exposed;
  *rc = empty(x) ? RECT{} : RECT{x.left, x.top, x.right - 1, x.bottom - 1};
}

void MwSetExposedRect(const RECT* rc) {
  Engine& e = E();
  if (!rc || (rc->left == 0 && rc->top == 0 && rc->right == 0 && rc->bottom == 0)) {
    e.exposed = RECT{};
    return;
  }
  e.exposed = RECT{rc->left, rc->top, rc->right + 1, rc->bottom + 1};
}

}  // namespace kiv::winsys
