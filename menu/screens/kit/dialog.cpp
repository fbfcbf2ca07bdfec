// The shared dialog handling: notifications, keys over the focus grid, the
// default procedure, the busy flag with its deadline and the kit's clock,
// the movable popups.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "base/clock.h"
#include "menu/core/controls/ctrl_common.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "winsys/dump.h"

namespace kiv::menu {

using namespace winsys;

namespace {

uint32_t flags(HWND w) { return MwGetWindowFlags(w); }
// Read-modify-write: the bits are merged into the window's present flags, so the other flags kept
// in the same word survive. clear() does the same with a mask.
void set(HWND w, uint32_t bits) { MwSetWindowFlags(w, flags(w) | bits); }
void clear(HWND w, uint32_t bits) { MwSetWindowFlags(w, flags(w) & ~bits); }

// A null window or a failed GetClassName counts as no match, so callers can pass GetFocus() or
// GetParent() unchecked.
bool class_is(HWND w, const char* cls) {
  char b[32];
  return w && GetClassName(w, b, sizeof b) > 0 && std::strcmp(b, cls) == 0;
}

// A given callback replaces DestroyWindow entirely: destroying the window is then up to the
// callback.
void close_dialog(HWND dialog, dlg_close_fn close) {
  if (close)
    close(dialog);
  else
    DestroyWindow(dialog);
}

// Start of the row that ends just before index `end` (the row's 0xFFFF at end).
int row_start(const uint16_t* ids, int end) {
  // With ids {5, end, 7, 8, end} and end = 4, the walk stops at index 2, just past the first row's
  // end mark.
  int s = end;
  while (s > 0 && ids[s - 1] != kGridEnd) --s;
  return s;
}
// Has no bound of its own, so the row must be closed by kGridEnd.
int row_len(const uint16_t* ids, int start) {
  int n = 0;
  while (ids[start + n] != kGridEnd) ++n;
  return n;
}

// Moves the position only; the caller sets the focus. pos indexes the flat id list, where each row
// ends in kGridEnd, and must stay equal to the row's start plus col. Rows need at least one id,
// because the last column is taken as row_len - 1.
void grid_move(focus_grid_t* g, int key) {
  const uint16_t* ids = g->ids;
  const int pos = g->pos, col = g->col, row = g->row;
  const bool last_row = row + 1 >= g->rows;
  auto step_right = [&] {
    if (ids[pos + 1] != kGridEnd) {
      g->col = uint16_t(col + 1);
      g->pos = uint16_t(pos + 1);
      return true;
    }
    return false;
  };
  auto step_left = [&] {
    if (col > 0) {
      g->col = uint16_t(col - 1);
      g->pos = uint16_t(pos - 1);
      return true;
    }
    return false;
  };
  switch (key) {
    case 37:
      // In column 0, pos - 1 is the end mark of the row above and pos - 2 its last id. With {5, 6,
      // end, 7, end} at 7 (pos 3), the move lands on 6: pos 1, col 1, row 0.
      if (!step_left() && row > 0) {
        const int start = row_start(ids, pos - 1);
        g->row = uint16_t(row - 1);
        g->pos = uint16_t(pos - 2);
        g->col = uint16_t(row_len(ids, start) - 1);
      }
      break;
    case 39:
      if (!step_right() && !last_row) {
        g->row = uint16_t(row + 1);
        g->col = 0;
        // pos + 1 holds this row's end mark, so the next row starts at pos + 2.
        g->pos = uint16_t(pos + 2);
      }
      break;
    case 38:
      // In the first row, up acts as left, but without going to another row; down in the last row
      // likewise acts as right.
      if (row == 0) {
        step_left();
      } else {
        const int start = row_start(ids, pos - col - 1);
        // The column is kept where the target row is long enough, else cut to its last one: from
        // column 2 into a row of one id gives column 0.
        const int c = std::min(col, row_len(ids, start) - 1);
        g->row = uint16_t(row - 1);
        g->col = uint16_t(c);
        g->pos = uint16_t(start + c);
      }
      break;
    case 40:
      if (last_row) {
        step_right();
      } else {
        // Start of this row, plus its length, plus one for the end mark. With {5, 6, end, 7, end}
        // at 6, that is 1 - 1 + 2 + 1 = 3, the index of 7.
        const int start = pos - col + row_len(ids, pos - col) + 1;
        const int c = std::min(col, row_len(ids, start) - 1);
        g->row = uint16_t(row + 1);
        g->col = uint16_t(c);
        g->pos = uint16_t(start + c);
      }
      break;
    default: break;
  }
}

void focus_home(focus_grid_t* grid) {
  // The grid is moved to the home control along with the focus; otherwise the next arrow key would
  // start from the old position.
  focus_grid_sync(grid);
  if (grid && grid->home) SetFocus(grid->home);
}

// The focused window when it is one a key may go to.
HWND key_target(HWND dialog) {
  HWND f = GetFocus();
  // The dialog itself is ruled out because a key sent back to it would come through
  // dlg_default_proc again without end.
  if (!f || f == GetDesktopWindow() || f == dialog) return nullptr;
  return f;
}

// ---- Busy ----

int64_t (*g_time_source)() = nullptr;
// A set time source counts in microseconds, hence the division; every deadline is on this one
// scale.
int64_t now_ms() { return g_time_source ? g_time_source() / 1000 : clk::monotonic_ms(); }

// One running deadline. fail_msg is used only when on_timeout is null.
struct Busy {
  int64_t deadline_ms = 0;
  int fail_msg = 91;
  void (*on_timeout)(HWND) = nullptr;
};

// busy holds only dialogs with a deadline; one marked by dlg_mark_busy has the flag but no entry.
// The grid pointers in dialogs are borrowed and are read by kit_dialogs_json, so a grid must
// outlive its entry.
struct KitState {
  std::map<HWND, Busy> busy;
  std::vector<std::pair<HWND, const focus_grid_t*>> dialogs;
  int timer_fd = -1;
  HWND clock_wnd = nullptr;
};
KitState& K() {
  static KitState k;
  return k;
}

// The kit's clock: a timer descriptor on a hidden window of its own that
// ticks once a second of system time while a dialog is busy (the window
// system has one application timer, and it is the live view's).
LRESULT kitclock_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_FDINPUT && int(wParam) == K().timer_fd) {
    uint64_t n = 0;
    // Reading takes the expiry count off the descriptor; left unread, it would stay readable and
    // be reported again and again.
    [[maybe_unused]] ssize_t r = ::read(K().timer_fd, &n, sizeof n);
    dlg_busy_check();
    return 0;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// timer_fd tells the state: -1 is stopped. Arming a running clock or stopping a stopped one does
// nothing, so callers need not check first. The hidden window is kept between runs, while the
// descriptor is made anew each time.
void clock_arm(bool on) {
  KitState& k = K();
  if (on && k.timer_fd < 0) {
    if (!k.clock_wnd) {
      WNDCLASS wc;
      wc.lpfnWndProc = kitclock_proc;
      wc.lpszClassName = "KITCLOCK";
      RegisterClass(&wc);
      k.clock_wnd = CreateWindowEx(0, "KITCLOCK", "", 0, 0, 0, 0, 0, nullptr, 0, nullptr, nullptr);
    }
    // On a failure here or in timerfd_create, timer_fd stays negative, so the next clock_arm(true)
    // tries again.
    if (!k.clock_wnd) return;
    k.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (k.timer_fd < 0) return;
    // The floor of 1000 us keeps the interval above zero, since a zero it_value would disarm the
    // timer. A span of 1500000 us becomes 1 s and 500000000 ns.
    const int64_t us = std::max<int64_t>(clk::host_span_us(1000000), 1000);
    itimerspec its{};
    its.it_interval.tv_sec = time_t(us / 1000000);
    its.it_interval.tv_nsec = long(us % 1000000) * 1000;
    its.it_value = its.it_interval;
    ::timerfd_settime(k.timer_fd, 0, &its, nullptr);
    MwRegisterFdInput(k.clock_wnd, k.timer_fd);
  } else if (!on && k.timer_fd >= 0) {
    // Unregistered before the close, so that the window system never watches a descriptor number
    // that is closed or already reused.
    if (k.clock_wnd) MwUnregisterFdInput(k.clock_wnd, k.timer_fd);
    ::close(k.timer_fd);
    k.timer_fd = -1;
  }
}

}  // namespace

// ---- Notifications ----

void dlg_on_notify(HWND dialog, WPARAM wParam, HWND control) {
  // The high word is the notification code. The flags set here steer later calls: dlg_on_key reads
  // DLGF_LIST_BROWSE, and dlg_close_popups undoes the keyboard and tick ones.
  switch (HIWORD(wParam)) {
    case 6: set(dialog, DLGF_LIST_BROWSE); break;
    case 7: clear(dialog, DLGF_LIST_BROWSE); break;
    case CN_TICKS_ON:
      set_tick_listener(control);
      set(dialog, DLGF_TICKS);
      break;
    case CN_TICKS_OFF:
      clear_tick_listener(0);
      clear(dialog, DLGF_TICKS);
      break;
    case EN_WANTNUMKBD:
    case EN_WANTCHARKBD:
      // kbd_show first closes a keyboard still shown, and the KBN_LOSTFOCUS it sends can lead back
      // here and clear DLGF_KBD_OPEN. The flag is therefore set after the call.
      kbd_show(dialog, control, HIWORD(wParam) == EN_WANTNUMKBD ? 1 : 0);
      set(dialog, DLGF_KBD_OPEN);
      break;
    case KBN_CLOSED:
      // Only KBN_CLOSED gives the focus back to the EDIT; after KBN_LOSTFOCUS it is left where it
      // went.
      if (control && IsWindow(control)) SetFocus(control);
      clear(dialog, DLGF_KBD_OPEN);
      break;
    case KBN_LOSTFOCUS: clear(dialog, DLGF_KBD_OPEN); break;
    default: break;
  }
}

// notify goes on to kbd_hide, where nonzero also ends the EDIT's editing. kbd_hide sends the owner
// no KBN_ code, so the flag is cleared here.
void dlg_close_popups(HWND dialog, int notify) {
  if (flags(dialog) & DLGF_KBD_OPEN) {
    kbd_hide(notify);
    clear(dialog, DLGF_KBD_OPEN);
  }
  if (flags(dialog) & DLGF_TICKS) {
    clear_tick_listener(0);
    clear(dialog, DLGF_TICKS);
  }
}

// ---- The grid and keys ----

void focus_grid_sync(focus_grid_t* g) {
  // Walks the list from the start until the home control's id turns up, with rows as the bound.
  // For {5, end, 7, 8, end}, two rows and home 8, it stops at pos 3, row 1, col 1. An id that is
  // not in the list gives 0, 0, 0.
  if (!g || !g->home || !g->ids) return;
  const int home = GetDlgCtrlID(g->home);
  g->col = g->row = g->pos = 0;
  while (g->ids[g->pos] != home) {
    if (g->ids[g->pos] == kGridEnd) {
      if (g->row + 1 < g->rows) {
        ++g->pos;
        ++g->row;
        g->col = 0;
        continue;
      }
      g->col = g->row = g->pos = 0;
      return;
    }
    ++g->pos;
    ++g->col;
  }
}

// The order of the tests matters: a busy dialog drops every key, the closing key 3 included, and a
// list being browsed gets key 3 and the arrows before the dialog can act on them.
void dlg_on_key(HWND dialog, int key, LPARAM lParam, focus_grid_t* grid, dlg_close_fn close) {
  if (flags(dialog) & DLGF_BUSY) return;
  if (flags(dialog) & DLGF_LIST_BROWSE) {
    HWND f = GetFocus();
    if (class_is(f, "LISTBOX")) {
      SendMessage(f, WM_KEYDOWN, WPARAM(key), lParam);
      return;
    }
    // The focus has left the list without code 7 having cleared the flag, so browsing is over and
    // the key is handled as usual.
    clear(dialog, DLGF_LIST_BROWSE);
  }
  if (key == 3) {
    close_dialog(dialog, close);
    return;
  }
  if (key >= 37 && key <= 40) {
    if (!grid || !grid->ids) return;
    grid_move(grid, key);
    // grid_move has already stored the new position. If that id has no control, the focus stays
    // put and the next arrow goes on from there.
    if (HWND c = GetDlgItem(dialog, grid->ids[grid->pos])) SetFocus(c);
    return;
  }
  HWND f = key_target(dialog);
  if (!f) return;
  // Key 13 in a plain EDIT leads back to the home control instead of reaching the EDIT. The EDIT
  // inside a COMBOBOX still gets the key.
  if (key == 13 && grid && class_is(f, "EDIT") && !class_is(GetParent(f), "COMBOBOX")) {
    focus_home(grid);
    return;
  }
  SendMessage(f, WM_KEYDOWN, WPARAM(key), lParam);
}

LRESULT dlg_default_proc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam, focus_grid_t* grid,
                         dlg_close_fn close) {
  switch (msg) {
    case WM_KEYDOWN: dlg_on_key(dialog, int(wParam), lParam, grid, close); return 0;
    case WM_ENABLE:
      // A dialog enabled again, as when a window that blocked it closes, takes the focus back to
      // its home control.
      if (wParam && grid) focus_home(grid);
      return 0;
    case WM_CLOSE:
    case WM_RBUTTONDOWN: close_dialog(dialog, close); return 0;
    case WM_KEYUP: {
      // The dialog acts on these keys itself on the way down, so the focused control is not sent a
      // release without its press.
      if ((flags(dialog) & DLGF_LIST_BROWSE) || wParam == 3 || (wParam >= 37 && wParam <= 40)) return 0;
      if (HWND f = key_target(dialog)) SendMessage(f, WM_KEYUP, wParam, lParam);
      return 0;
    }
    case WM_CHAR:
      if (HWND f = key_target(dialog)) SendMessage(f, WM_CHAR, wParam, lParam);
      return 0;
    default: return DefWindowProc(dialog, msg, wParam, lParam);
  }
}

// ---- Busy ----

void dlg_set_busy_for(HWND dialog, int fail_msg, void (*on_timeout)(HWND)) {
  if (!dialog) return;
  set(dialog, DLGF_BUSY);
  // A second call replaces the entry, so the deadline starts again from now.
  K().busy[dialog] = Busy{now_ms() + kBusyTimeoutMs, fail_msg, on_timeout};
  clock_arm(true);
}

void dlg_set_busy(HWND dialog) { dlg_set_busy_for(dialog, 91, nullptr); }

// Busy without a deadline: an earlier entry is dropped, so dlg_busy_check will not end this state
// and dlg_clear_busy has to.
void dlg_mark_busy(HWND dialog) {
  if (!dialog) return;
  set(dialog, DLGF_BUSY);
  K().busy.erase(dialog);
  if (K().busy.empty()) clock_arm(false);
}

void dlg_clear_busy(HWND dialog) {
  if (!dialog) return;
  // The flag is touched only on a living window, but the entry goes in either case, so this can
  // also be called after the window is gone.
  if (IsWindow(dialog)) clear(dialog, DLGF_BUSY);
  K().busy.erase(dialog);
  if (K().busy.empty()) clock_arm(false);
}

// Works in two passes. Due entries are first moved out of the map, then their callbacks run, since
// a callback may call dlg_set_busy_for and change the map. An entry it adds is kept, and the clock
// is armed again.
void dlg_busy_check() {
  const int64_t now = now_ms();
  std::vector<std::pair<HWND, Busy>> due;
  for (auto it = K().busy.begin(); it != K().busy.end();) {
    // A window that was destroyed while busy is dropped without any timeout report.
    if (!IsWindow(it->first)) {
      it = K().busy.erase(it);
    } else if (now >= it->second.deadline_ms) {
      due.push_back(*it);
      it = K().busy.erase(it);
    } else {
      ++it;
    }
  }
  if (K().busy.empty()) clock_arm(false);
  for (auto& [dialog, b] : due) {
    clear(dialog, DLGF_BUSY);
    if (b.on_timeout)
      b.on_timeout(dialog);
    else
      msgbox_message(dialog, b.fail_msg);
  }
}

// Returns -1 without a deadline and 0 for one that has passed but not yet been collected by
// dlg_busy_check.
int64_t dlg_busy_left(HWND dialog) {
  auto it = K().busy.find(dialog);
  if (it == K().busy.end()) return -1;
  return std::max<int64_t>(0, it->second.deadline_ms - now_ms());
}

// ---- Movable popups ----

LRESULT popup_drag_proc(HWND popup, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE: {
      auto* d = new (std::nothrow) popup_drag_t();
      if (!d) return -1;
      const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
      // The size at creation is what the drop later uses to keep the popup on the screen.
      d->width = cs->cx;
      d->height = cs->cy;
      MwSetWindowData(popup, d);
      MwSetWindowFlags(popup, 0);
      // Only a top-level popup becomes the current dialog; a child leaves the present one in
      // place.
      if (!(cs->style & WS_CHILD)) set_cur_dialog(popup);
      kit_track_dialog(popup, nullptr);
      return 0;
    }
    case WM_DESTROY: {
      if (get_cur_dialog() == popup) clear_cur_dialog(0);
      if (flags(popup) & DLGF_KBD_OPEN) {
        kbd_hide(0);
        clear(popup, DLGF_KBD_OPEN);
      }
      if (flags(popup) & DLGF_TICKS) {
        clear_tick_listener(0);
        clear(popup, DLGF_TICKS);
      }
      delete static_cast<popup_drag_t*>(MwGetWindowData(popup));
      // Cleared after the delete, so a late mouse message finds null and is turned away by the !d
      // tests.
      MwSetWindowData(popup, nullptr);
      kit_untrack_dialog(popup);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      auto* d = static_cast<popup_drag_t*>(MwGetWindowData(popup));
      if (!d || (flags(popup) & DLGF_GRABBED)) return 0;
      SetCapture(popup);
      set(popup, DLGF_GRABBED);
      // The casts through int16_t keep negative coordinates negative.
      d->grab_x = int16_t(LOWORD(uintptr_t(lParam)));
      d->grab_y = int16_t(HIWORD(uintptr_t(lParam)));
      return 0;
    }
    // The popup does not follow the pointer: it jumps once, when the button is released.
    case WM_NCLBUTTONUP: {
      auto* d = static_cast<popup_drag_t*>(MwGetWindowData(popup));
      if (!d || !(flags(popup) & DLGF_GRABBED)) return DefWindowProc(popup, msg, wParam, lParam);
      POINT pt{int16_t(LOWORD(uintptr_t(lParam))), int16_t(HIWORD(uintptr_t(lParam)))};
      // Example: window left 100, client origin 102, grabbed at 10, released at screen 162. The
      // point becomes 60, and x = 60 - 10 + 102 - 2 = 150, the 50 pixels the pointer travelled.
      ScreenToClient(popup, &pt);
      POINT origin{0, 0};
      ClientToScreen(popup, &origin);
      RECT wr;
      GetWindowRect(popup, &wr);
      // The client origin's offset inside the window (a frame).
      int x = pt.x - d->grab_x + origin.x - (origin.x - wr.left);
      int y = pt.y - d->grab_y + origin.y - (origin.y - wr.top);
      const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
      // The inner max keeps the upper bound from falling below 0, which std::clamp requires; a
      // popup wider than the screen goes to 0.
      x = std::clamp(x, 0, std::max(0, sw - d->width));
      y = std::clamp(y, 0, std::max(0, sh - d->height));
      SetWindowPos(popup, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      ReleaseCapture();
      clear(popup, DLGF_GRABBED);
      return 0;
    }
    default: return DefWindowProc(popup, msg, wParam, lParam);
  }
}

// ---- Tracking for the dump ----

void kit_track_dialog(HWND dialog, const focus_grid_t* grid) {
  // Tracking the same window again only swaps its grid, so it has one entry at most.
  for (auto& d : K().dialogs)
    if (d.first == dialog) {
      d.second = grid;
      return;
    }
  K().dialogs.push_back({dialog, grid});
}

void kit_untrack_dialog(HWND dialog) {
  auto& v = K().dialogs;
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& d) { return d.first == dialog; }), v.end());
}

std::string kit_dialogs_json() {
  std::string out = "[";
  // The comma depends on what was written, not on the index, because dead windows are skipped.
  bool first = true;
  for (auto& [w, g] : K().dialogs) {
    if (!IsWindow(w)) continue;
    char b[256];
    std::snprintf(b, sizeof b, "%s{\"hwnd\":%lu,\"id\":%d,\"flags\":%u,\"busy_left_ms\":%lld", first ? "" : ",",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w)), GetDlgCtrlID(w), flags(w),
                  static_cast<long long>(dlg_busy_left(w)));
    out += b;
    if (g) {
      std::snprintf(b, sizeof b, ",\"grid\":{\"col\":%d,\"row\":%d,\"pos\":%d,\"id\":%d,\"home\":%d}", g->col, g->row,
                    g->pos, g->ids ? g->ids[g->pos] : -1, g->home ? GetDlgCtrlID(g->home) : -1);
      out += b;
    }
    out += ",\"blocks\":" + std::to_string(dlg_block_count(w)) + "}";
    first = false;
  }
  return out + "]";
}

// Null goes back to the monotonic clock. kit_dialog_reset leaves this setting alone.
void kit_set_time_source(int64_t (*now_us)()) { g_time_source = now_us; }

void kit_dialog_reset() {
  // Stopped first: clock_arm needs the window to unregister from, and resetting the state would
  // lose the open descriptor.
  clock_arm(false);
  if (K().clock_wnd && IsWindow(K().clock_wnd)) DestroyWindow(K().clock_wnd);
  K() = KitState{};
}

std::string screen_mb_text(uint32_t mb) {
  char b[32];
  // 1024 is still written as "   1024MB", while 1536 gives "   1.50GB"; both forms have the same
  // width.
  if (mb <= 1024)
    std::snprintf(b, sizeof b, "%7uMB", unsigned(mb));
  else
    std::snprintf(b, sizeof b, "%7.2fGB", double(mb) / 1024.0);
  return b;
}

void screen_register_class(const char* name, WNDPROC proc, int brush) {
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hbrBackground = GetStockObject(brush);
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  RegisterClass(&wc);
}

// Reads and clears the dialog's window flags, so it belongs where the window still exists, as in
// its WM_DESTROY.
void screen_dialog_gone(HWND dialog) {
  if (get_cur_dialog() == dialog) clear_cur_dialog(0);
  dlg_close_popups(dialog, 0);
  dlg_clear_busy(dialog);
  kit_untrack_dialog(dialog);
}

bool screen_forget(HWND gone, HWND& wnd, HWND& opener) {
  if (wnd != gone) return false;
  // Both of the caller's variables are cleared before dlg_unblock, so code that runs when the
  // opener is enabled already sees the screen as gone.
  wnd = nullptr;
  HWND o = opener;
  opener = nullptr;
  dlg_unblock(o);
  return true;
}

std::string screen_list_json(HWND list) {
  std::string out = "[";
  // A null list gives "[]".
  const int n = list ? int(SendMessage(list, LB_GETCOUNT, 0, 0)) : 0;
  for (int i = 0; i < n; ++i) {
    char b[LB_TEXT_BYTES] = {};
    SendMessage(list, LB_GETTEXT, WPARAM(i), LPARAM(b));
    if (i) out += ',';
    out += MwJsonText(b);
  }
  return out + "]";
}

// WM_KEYUP and WM_CHAR are on the list, though dlg_default_proc would pass them to the focused
// control; a procedure that asks here first keeps them from it.
bool screen_swallows(UINT msg) {
  switch (msg) {
    case WM_SIZE:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case 0xA2:
    case 0xA4:
    case 0xA5: return true;
    default: return false;
  }
}

}  // namespace kiv::menu
