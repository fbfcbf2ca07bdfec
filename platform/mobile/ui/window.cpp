/*
 * Runs a phone's window system inside the program: a window tree, a message queue and a software
 * screen, owned by the thread that called UiInit. Other threads reach the tree through
 * RunOnUiThread, which queues their work and waits. Changes only grow a dirty rectangle; once the
 * queue is empty the pump repaints it from the bottom window to the top and reports it to the
 * front ends. Modal dialogs run a nested pump on the same thread. The record of screen changes is
 * shared with decoder threads and front ends under shot_m.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "mobile/phone.h"
#include "mobile/ui/font.h"
#include "mobile/ui/video.h"
#include "mobile/ui/window_internal.h"

namespace kiv::mobile {

namespace {

// A function queued for the user-interface thread. done is set by Dispatch after the run, but also
// by UiShutdown without one, so a waiter has to note for itself whether the function ran.
struct Call {
  std::function<void()> fn;
  bool done = false;
};

// One queue entry. With call set the other fields are ignored; a WM_QUIT without a window ends the
// loop.
struct Item {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wp = 0;
  LPARAM lp = 0;
  std::shared_ptr<Call> call;  // a function to run instead of a message
};

// The state behind all calls here, under three locks: m for the queue, shot_m for the record of
// screen changes, note_m for the note hook. The window tree, focus, capture and dirty area have
// none and belong to the user-interface thread.
struct Ui {
  std::mutex m;
  std::condition_variable cv;  // queue and call completion
  std::deque<Item> queue;
  std::thread::id thread;
  bool alive = false;
  bool quit = false;

  // Owns the window records. An HWND is a key into this map and not a pointer, so a handle of a
  // destroyed window is looked up and not found.
  std::map<uintptr_t, Wnd*> windows;
  std::vector<Wnd*> top;  // bottom to top
  uintptr_t next_handle = 0x10000;
  Wnd* focus = nullptr;
  Wnd* capture = nullptr;
  Wnd* foreground = nullptr;

  int base_w = 240, base_h = 320;
  DWORD orientation = DMDO_0;
  Canvas screen;
  // The area waiting for a repaint, in screen coordinates: grown by Invalidate, taken and emptied
  // by PaintDirty.
  RECT dirty;
  RECT paint_clip;  // during WM_PAINT
  // Tells BeginPaint whether paint_clip holds; outside WM_PAINT it hands out an empty clip.
  bool painting = false;

  // The screen's version and changed part, and writes into the screen from
  // other threads (a video surface shown directly).
  std::mutex shot_m;
  std::condition_variable shot_cv;
  uint64_t version = 0;  // grows with every change of the screen
  // The part of the screen changed since the front end last took it (the
  // whole screen after a turn); under shot_m.
  RECT changed;

  std::function<void()> screen_hook;  // under shot_m
  // Paints of the window tree, and compositions of a video surface alone.
  std::atomic<uint64_t> paints{0};
  std::atomic<uint64_t> video_paints{0};

  UiNoteHook note;
  std::mutex note_m;
};

Ui& U() {
  static Ui* ui = new Ui;  // lives to the end: threads may still ask it
  return *ui;
}

// Goes by the upright width, so turning the screen does not change the factor.
int Scale() { return U().base_w >= 480 ? 2 : 1; }

bool Obscured(const Wnd* w, const RECT& r);

// Tells the front ends that the screen changed: `changed` (when given) is
// the only part painted since the last time. The screen is read on the
// user-interface thread only, so nothing is copied here.
void Publish(const RECT* changed = nullptr) {
  Ui& u = U();
  std::lock_guard<std::mutex> lk(u.shot_m);
  const RECT all{0, 0, u.screen.width, u.screen.height};
  ScreenChanged(changed != nullptr ? Intersect(*changed, all) : all);
}

// Lets the decoder threads show their video surfaces straight onto the
// screen where nothing else shows: a visible window with a surface of its
// client's size, wholly on the screen and with nothing painted over it.
// Every change of the tree is painted (PaintDirty), which ends this first
// and starts it again after.
void AllowDirectVideo() {
  Ui& u = U();
  std::vector<std::pair<HWND, RECT>> direct;
  for (const auto& [handle, w] : u.windows) {
    if (!w->video || !Visible(w)) continue;
    const RECT client = ClientScreenRect(w);
    RECT shown = Intersect(client, RECT{0, 0, u.screen.width, u.screen.height});
    // Each ancestor's client area may cut the window. Direct showing cannot clip, so any
    // difference from the full client rectangle rules it out.
    for (const Wnd* p = w->parent; p != nullptr; p = p->parent) shown = Intersect(shown, ClientScreenRect(p));
    if (shown == client && !IsEmpty(client) && !Obscured(w, client)) direct.emplace_back(H(w), client);
  }
  // Taken only after the tree has been examined, so decoder threads are held up just for the
  // grants; SetVideoDirect needs this lock held.
  std::lock_guard<std::mutex> lk(u.shot_m);
  for (const auto& [window, at] : direct) SetVideoDirect(window, &u.screen, at);
}

void StopDirectVideo() {
  std::lock_guard<std::mutex> lk(U().shot_m);
  SetVideoDirect(nullptr, nullptr, RECT{});
}

void PaintTree(Wnd* w, const RECT& clip);

void PaintDirty() {
  Ui& u = U();
  if (IsEmpty(u.dirty)) return;
  RECT clip = Intersect(u.dirty, RECT{0, 0, u.screen.width, u.screen.height});
  // Emptied before painting, so an Invalidate made by a paint handler stays for the next round
  // instead of being wiped out.
  u.dirty = RECT{};
  ++u.paints;
  // From here to AllowDirectVideo the decoder threads queue their pictures instead. The windows
  // paint without shot_m, so a direct conversion would write into the screen beside them.
  StopDirectVideo();
  u.screen.Fill(clip, clip, 0x000000);
  // A copy, because a handler may reorder the list during the loop, for example through
  // BringWindowToTop.
  std::vector<Wnd*> top = u.top;
  for (Wnd* w : top)
    if (u.windows.count(w->handle) && (w->style & WS_VISIBLE)) PaintTree(w, clip);
  Publish(&clip);
  AllowDirectVideo();
}

// Draws border and caption under the same conditions by which ClientScreenRect insets the client
// area. The two must be changed together, or the content would overlap the frame.
void DrawNonClient(Wnd* w, const RECT& clip) {
  RECT s = ScreenRect(w);
  int b = (w->style & (WS_BORDER | WS_DLGFRAME)) ? GetSystemMetrics(SM_CXBORDER) : 0;
  Canvas& c = U().screen;
  if (b > 0) {
    uint32_t p = PixelOf(kFrameColor);
    c.Fill(RECT{s.left, s.top, s.right, s.top + b}, clip, p);
    c.Fill(RECT{s.left, s.bottom - b, s.right, s.bottom}, clip, p);
    c.Fill(RECT{s.left, s.top, s.left + b, s.bottom}, clip, p);
    c.Fill(RECT{s.right - b, s.top, s.right, s.bottom}, clip, p);
  }
  // The mask is compared whole, so a window with only some of its bits gets a border but no
  // caption. Child windows get none either way.
  if ((w->style & WS_CAPTION) == WS_CAPTION && w->parent == nullptr) {
    int ch = GetSystemMetrics(SM_CYCAPTION);
    RECT bar{s.left + b, s.top + b, s.right - b, s.top + b + ch};
    c.Fill(bar, clip, PixelOf(kCaptionColor));
    DrawTextAt(c, bar.left + 4, bar.top + (ch - kFontHeight) / 2, w->text, 0xFFFFFF, Intersect(bar, clip));
  }
}

// Paints one window and then its visible children, each clipped to the parent's client area, so
// later siblings cover earlier ones. The order inside is frame, background, WM_PAINT, video,
// children. A window outside the clip is skipped with its whole subtree.
void PaintTree(Wnd* w, const RECT& clip) {
  Ui& u = U();
  RECT wr = Intersect(ScreenRect(w), clip);
  if (IsEmpty(wr)) return;
  // Kept apart because a handler may destroy the window: after each message the handle is looked
  // up before w is used again.
  uintptr_t handle = w->handle;
  DrawNonClient(w, wr);
  RECT cr = Intersect(ClientScreenRect(w), wr);
  if (!IsEmpty(cr)) {
    RECT client = ClientScreenRect(w);
    if (w->video && VideoSurfaceCovers(H(w), client)) {
      // Only the picture shows: no background or painting of its own.
      PaintVideoSurface(H(w), u.screen, client, cr);
      std::vector<Wnd*> kids = w->children;
      for (Wnd* k : kids)
        if (u.windows.count(k->handle) && (k->style & WS_VISIBLE)) PaintTree(k, cr);
      return;
    }
    HDC dc = MakeDc(&u.screen, client.left, client.top, cr);
    LRESULT erased = SendMessage(H(w), WM_ERASEBKGND, WPARAM(dc), 0);
    FreeDc(dc);
    if (!u.windows.count(handle)) return;
    (void)erased;
    // Saved and put back because paints can nest: UpdateWindow or a modal loop inside a handler
    // paints other windows with clips of their own.
    RECT saved = u.paint_clip;
    bool was = u.painting;
    u.paint_clip = cr;
    u.painting = true;
    SendMessage(H(w), WM_PAINT, 0, 0);
    u.paint_clip = saved;
    u.painting = was;
    if (!u.windows.count(handle)) return;
    // A surface smaller than the client area lies over the window's own painting and under its
    // children.
    if (w->video) PaintVideoSurface(H(w), u.screen, client, cr);
    std::vector<Wnd*> kids = w->children;
    for (Wnd* k : kids)
      if (u.windows.count(k->handle) && (k->style & WS_VISIBLE)) PaintTree(k, cr);
  }
}

// True when something painted after `w` (its children, later siblings of it
// or of a parent, top-level windows above its own) covers part of `r`.
bool Obscured(const Wnd* w, const RECT& r) {
  Ui& u = U();
  for (const Wnd* k : w->children)
    if ((k->style & WS_VISIBLE) && !IsEmpty(Intersect(ScreenRect(k), r))) return true;
  // Climbs from the window to its top-level ancestor. At each level the siblings further on in the
  // list are painted later, so only those can lie over it.
  for (const Wnd* c = w; c != nullptr; c = c->parent) {
    const std::vector<Wnd*>& level = c->parent != nullptr ? c->parent->children : u.top;
    auto it = std::find(level.begin(), level.end(), c);
    // A window missing from its own level counts as covered, which keeps direct showing off.
    if (it == level.end()) return true;
    for (++it; it != level.end(); ++it)
      if (((*it)->style & WS_VISIBLE) && !IsEmpty(Intersect(ScreenRect(*it), r))) return true;
  }
  return false;
}

void Dispatch(const Item& it) {
  if (it.call) {
    // Runs without the queue's lock, so the function may itself post and send.
    it.call->fn();
    // done changes under the lock; otherwise a waiter could test it, miss the notification and
    // then sleep on.
    std::lock_guard<std::mutex> lk(U().m);
    it.call->done = true;
    U().cv.notify_all();
    return;
  }
  // A message whose window has gone since it was posted is dropped here.
  if (FromHandle(it.hwnd) != nullptr) SendMessage(it.hwnd, it.msg, it.wp, it.lp);
}

// One queued item; false on WM_QUIT, and at once once it has come. With
// `past_quit` the quit is only noted (for the loops outside) and the next
// item is waited for all the same.
bool PumpOne(bool past_quit = false) {
  Ui& u = U();
  Item it;
  {
    std::unique_lock<std::mutex> lk(u.m);
    while (u.queue.empty() && (past_quit || !u.quit)) {
      // Painting waits until the queue is empty, so a burst of changes shares one paint. The lock
      // is released for it because handlers may post messages; afterwards the queue is tested
      // again.
      if (!IsEmpty(u.dirty)) {
        lk.unlock();
        PaintDirty();
        lk.lock();
        continue;
      }
      u.cv.wait(lk);
    }
    // The queue is empty here only when a quit has come and past_quit is not set.
    if (u.queue.empty()) return false;
    it = std::move(u.queue.front());
    u.queue.pop_front();
  }
  if (!it.call && it.hwnd == nullptr && it.msg == WM_QUIT) {
    // The flag stays set after the item is gone, so nested loops end one after the other and not
    // just the innermost.
    u.quit = true;
    return past_quit;
  }
  Dispatch(it);
  return true;
}

void Push(Item it) {
  Ui& u = U();
  {
    // Does not ask whether the interface is alive, as PostMessage does: what is pushed before
    // UiInit waits for the first pump.
    std::lock_guard<std::mutex> lk(u.m);
    u.queue.push_back(std::move(it));
  }
  u.cv.notify_all();
}

// Only takes the window out of its parent's list or the top-level list; the handle, the focus
// pointers and the record itself are left to DestroyWindow.
void RemoveFromTree(Wnd* w) {
  Ui& u = U();
  if (w->parent) {
    auto& k = w->parent->children;
    k.erase(std::remove(k.begin(), k.end(), w), k.end());
  } else {
    u.top.erase(std::remove(u.top.begin(), u.top.end(), w), u.top.end());
  }
}

// A disabled ancestor disables the window, whatever its own style says.
bool Enabled(const Wnd* w) {
  for (; w; w = w->parent)
    if (w->style & WS_DISABLED) return false;
  return true;
}

// Finds the deepest window under a screen point, trying the last painted sibling first. A disabled
// child leaves the point to its parent. A STATIC without SS_NOTIFY is looked through, so a sibling
// under it can take the pen, unless it shows video.
Wnd* HitChild(Wnd* w, int x, int y) {
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    Wnd* k = *it;
    if (!(k->style & WS_VISIBLE) || !ScreenRect(k).contains(x, y)) continue;
    if (k->style & WS_DISABLED) return w;
    if (k->cls == u"STATIC" && !(k->style & SS_NOTIFY) && !k->video) continue;
    return HitChild(k, x, y);
  }
  return w;
}

std::string Hex32(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", unsigned(v));
  return b;
}

// Appends the window and, by recursion, its children as one JSON object. The comma before the
// control's own members is added here, so ControlJson must give them without one.
void DumpWnd(const Wnd* w, std::string& out) {
  RECT r = ScreenRect(w);
  out += "{\"hwnd\":" + std::to_string(w->handle) + ",\"class\":" + JsonText(w->cls) +
         ",\"id\":" + std::to_string(w->id) + ",\"text\":" + JsonText(w->text) + ",\"rect\":[" +
         std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "],\"style\":\"" + Hex32(w->style) + "\",\"visible\":" +
         (Visible(w) ? "true" : "false") + ",\"enabled\":" + (Enabled(w) ? "true" : "false") +
         ",\"focus\":" + (U().focus == w ? "true" : "false");
  if (w->dialog) out += ",\"dialog\":true";
  if (w->video) out += ",\"video\":true";
  std::string extra = ControlJson(w);
  if (!extra.empty()) out += "," + extra;
  out += ",\"children\":[";
  for (size_t i = 0; i < w->children.size(); ++i) {
    if (i) out += ",";
    DumpWnd(w->children[i], out);
  }
  out += "]}";
}

}  // namespace

// ---- Records --------------------------------------------------------------

Wnd* FromHandle(HWND h) {
  Ui& u = U();
  auto it = u.windows.find(reinterpret_cast<uintptr_t>(h));
  return it == u.windows.end() ? nullptr : it->second;
}

RECT ScreenRect(const Wnd* w) {
  if (w->parent == nullptr) return w->rect;
  // A child's rectangle is relative to its parent's client area: 10,20 inside a client that starts
  // at 5,31 lies at 15,51. The recursion ends at a top-level window, whose rectangle is in screen
  // coordinates already.
  RECT p = ClientScreenRect(w->parent);
  return RECT{p.left + w->rect.left, p.top + w->rect.top, p.left + w->rect.right, p.top + w->rect.bottom};
}

RECT ClientScreenRect(const Wnd* w) {
  RECT s = ScreenRect(w);
  int b = (w->style & (WS_BORDER | WS_DLGFRAME)) ? GetSystemMetrics(SM_CXBORDER) : 0;
  int c = ((w->style & WS_CAPTION) == WS_CAPTION && w->parent == nullptr) ? GetSystemMetrics(SM_CYCAPTION) : 0;
  // At scale 1 the border is 1 and the caption 26, so a framed, captioned top-level window from
  // 0,0 to 100,80 has its client area from 1,27 to 99,79.
  RECT r{s.left + b, s.top + b + c, s.right - b, s.bottom - b};
  // A window smaller than its frame gets an empty client area instead of one with a negative size.
  if (r.bottom < r.top) r.bottom = r.top;
  if (r.right < r.left) r.right = r.left;
  return r;
}

// One hidden ancestor hides the window even though its own WS_VISIBLE bit stays set.
bool Visible(const Wnd* w) {
  for (; w; w = w->parent)
    if (!(w->style & WS_VISIBLE)) return false;
  return true;
}

void ComposeVideo(HWND window) {
  Ui& u = U();
  Wnd* w = FromHandle(window);
  // This runs a turn after it was queued, and by then the window may be destroyed, hidden or
  // without its surface.
  if (w == nullptr || !w->video || !Visible(w)) return;
  const RECT client = ClientScreenRect(w);
  RECT shown = Intersect(client, RECT{0, 0, u.screen.width, u.screen.height});
  for (const Wnd* p = w->parent; p != nullptr; p = p->parent) shown = Intersect(shown, ClientScreenRect(p));
  if (IsEmpty(shown)) return;
  if (!VideoSurfaceCovers(window, client) || Obscured(w, shown)) {
    // Something else shows in the rectangle: the whole tree paints it.
    Invalidate(shown);
    return;
  }
  // Only the picture changed, and nothing lies over it: the surface alone
  // is converted onto the screen (under the screen's lock: the decoder may
  // be showing the next picture there directly by now).
  {
    std::lock_guard<std::mutex> lk(u.shot_m);
    PaintVideoSurface(window, u.screen, client, shown);
    ScreenChanged(shown, true);
  }
  // Outside the block above, since it takes shot_m itself and a std::mutex cannot be locked twice
  // by one thread. With the grant in place the next picture can bypass this thread.
  AllowDirectVideo();
}

std::mutex& ScreenLock() { return U().shot_m; }

// The caller must hold ScreenLock(). The hook runs under that lock too, so it must not call
// anything that takes it again, such as ScreenVersion.
void ScreenChanged(const RECT& r, bool video) {
  Ui& u = U();
  u.changed = Union(u.changed, r);
  ++u.version;
  if (video) ++u.video_paints;
  u.shot_cv.notify_all();
  if (u.screen_hook) u.screen_hook();
}

void SetScreenChangeHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(U().shot_m);
  U().screen_hook = std::move(hook);
}

void Invalidate(const RECT& r) {
  Ui& u = U();
  // There is just one dirty rectangle, so two distant areas merge into one that spans both. It has
  // no lock, so this belongs on the user-interface thread.
  u.dirty = Union(u.dirty, r);
  u.cv.notify_all();
}

void Notify(Wnd* control, UINT code) {
  if (control->parent == nullptr) return;
  // Sent and not posted: the parent's handler has finished when this returns and may have
  // destroyed the control.
  SendMessage(H(control->parent), WM_COMMAND, MAKEWPARAM(unsigned(control->id), code), LPARAM(H(control)));
}

std::string JsonText(std::u16string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Half a pair has no UTF-8 form, so U+FFFD takes its place.
      c = 0xFFFD;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", unsigned(c));
      out += b;
    } else if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // From here on the code point is split into groups of 6 bits: 0xE9 becomes the bytes C3 A9.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out + "\"";
}

// ---- Start-up and loop ----------------------------------------------------

void UiInit() {
  Ui& u = U();
  if (u.alive && u.thread == std::this_thread::get_id()) return;
  // The calling thread becomes the user-interface thread and has to pump afterwards. This is set
  // first because calls made on this thread run in place only once OnUiThread knows it; before
  // that they would wait for a queue nobody serves.
  u.thread = std::this_thread::get_id();
  u.alive = true;
  u.quit = false;
  auto s = PhoneSetting("screen");
  // Any other value, or no setting at all, gives the 240 x 320 screen.
  if (s && *s == "480x640") {
    u.base_w = 480;
    u.base_h = 640;
  } else {
    u.base_w = 240;
    u.base_h = 320;
  }
  u.orientation = DMDO_0;
  u.screen.Resize(u.base_w, u.base_h);
  u.dirty = RECT{0, 0, u.base_w, u.base_h};
  ShellCreate();
  PaintDirty();
}

bool OnUiThread() { return std::this_thread::get_id() == U().thread; }

void UiShutdown() {
  Ui& u = U();
  std::deque<Item> rest;
  {
    std::lock_guard<std::mutex> lk(u.m);
    // From here RunOnUiThread refuses other threads and PostMessage drops its messages. Calls
    // already queued are marked done without running, so their callers wake up and get false. The
    // destruction below needs this to run on the user-interface thread.
    u.alive = false;
    rest.swap(u.queue);
    for (Item& it : rest)
      if (it.call) it.call->done = true;  // the caller gives up
  }
  u.cv.notify_all();
  // Windows go with the user interface.
  std::vector<Wnd*> top = u.top;
  for (auto it = top.rbegin(); it != top.rend(); ++it) DestroyWindow(H(*it));
}

bool RunOnUiThread(const std::function<void()>& fn) {
  Ui& u = U();
  // A call from the user-interface thread itself runs in place; queued, it would wait for the very
  // thread that is waiting.
  if (OnUiThread()) {
    fn();
    return true;
  }
  auto call = std::make_shared<Call>();
  bool ran = false;
  // Capturing by reference holds because this function stays here until the call is done or given
  // up.
  call->fn = [&] {
    fn();
    ran = true;
  };
  {
    std::unique_lock<std::mutex> lk(u.m);
    if (!u.alive) return false;
    u.queue.push_back(Item{nullptr, 0, 0, 0, call});
    u.cv.notify_all();
    // The caller must not hold a lock that the user-interface thread may want, or the two wait for
    // each other.
    u.cv.wait(lk, [&] { return call->done; });
  }
  // False when UiShutdown gave the call up before its turn.
  return ran;
}

bool PumpUntil(const std::function<bool()>& done) {
  while (!done()) {
    // PumpOne returns only after an item, so a condition that turns true by itself is not noticed
    // until one arrives. That is why EndDialog also posts a WM_NULL. False here means the program
    // is quitting.
    if (!PumpOne()) return false;
  }
  return true;
}

// Unlike PumpUntil this does not stop at WM_QUIT; it returns only when the condition holds.
void ServeUntil(const std::function<bool()>& done) {
  while (!done()) PumpOne(true);
}

// Returns at once. Even on the user-interface thread the function waits for its turn in the queue.
void PostUiCall(std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  Push(Item{nullptr, 0, 0, 0, call});
}

// Goes to the end of the queue, so what was posted earlier is handled first. The exit code is
// ignored.
void PostQuitMessage(int) { Push(Item{nullptr, WM_QUIT, 0, 0, nullptr}); }

// ---- Windows --------------------------------------------------------------

HWND CreateWindowEx(DWORD ex_style, std::u16string_view cls, std::u16string_view text, DWORD style, int x, int y,
                    int w, int h, HWND parent, int id, WNDPROC proc) {
  HWND result = nullptr;
  std::u16string c(cls), t(text);
  RunOnUiThread([&] {
    Ui& u = U();
    Wnd* p = parent ? FromHandle(parent) : nullptr;
    if (parent != nullptr && p == nullptr) return;
    auto* wnd = new Wnd;
    wnd->handle = u.next_handle;
    u.next_handle += 4;  // the low bits stay free (SetForegroundWindow takes h | 1)
    wnd->cls = c;
    wnd->text = t;
    wnd->style = style;
    wnd->ex_style = ex_style;
    wnd->id = id;
    wnd->rect = RECT{x, y, x + std::max(0, w), y + std::max(0, h)};
    // One argument plays two parts: with WS_CHILD it is the parent whose client area holds the
    // window, without it the owner whose destruction takes this window along.
    if (style & WS_CHILD) {
      wnd->parent = p;
    } else {
      wnd->owner = parent;
    }
    if (proc) wnd->proc = std::move(proc);
    else if (c == u"STATIC") wnd->proc = StaticProc;
    else if (c == u"BUTTON") wnd->proc = ButtonProc;
    else if (c == u"EDIT") wnd->proc = EditProc;
    else if (c == u"COMBOBOX") wnd->proc = ComboProc;
    else if (c == u"ComboLBox") wnd->proc = ComboListProc;
    else wnd->proc = DefWindowProc;
    wnd->dialog = c == u"#32770";
    // Registered and linked before WM_CREATE goes out, so the handler can already use its handle
    // and create children.
    u.windows[wnd->handle] = wnd;
    if (wnd->parent) wnd->parent->children.push_back(wnd);
    else {
      // New top-level windows go below the shell's windows.
      auto pos = std::find_if(u.top.begin(), u.top.end(), [](Wnd* q) {
        return q->cls == u"HHTaskBar" || q->cls == u"MS_SIPBUTTON" || q->cls == u"SipWndClass";
      });
      // The shell's own windows and a combo's open list go to the very top instead.
      if (c == u"HHTaskBar" || c == u"MS_SIPBUTTON" || c == u"SipWndClass" || c == u"ComboLBox") pos = u.top.end();
      u.top.insert(pos, wnd);
    }
    result = H(wnd);
    // A handler refuses the window by returning -1; DestroyWindow then undoes the registration and
    // the caller gets null.
    if (SendMessage(result, WM_CREATE, 0, 0) == -1) {
      DestroyWindow(result);
      result = nullptr;
      return;
    }
    if (style & WS_VISIBLE) Invalidate(ScreenRect(wnd));
  });
  return result;
}

BOOL DestroyWindow(HWND h) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr || w->destroyed) return;
    Ui& u = U();
    // Set before any message goes out, so a handler that destroys the same window again returns at
    // the check above.
    w->destroyed = true;
    // Done while the window is still linked, because its place on the screen is worked out through
    // its parents.
    if (Visible(w)) Invalidate(ScreenRect(w));
    // The handler still finds all children in place; they go after it, each with a WM_DESTROY of
    // its own.
    SendMessage(h, WM_DESTROY, 0, 0);
    // A copy, because each destroyed child removes itself from w->children.
    std::vector<Wnd*> kids = w->children;
    for (Wnd* k : kids) DestroyWindow(H(k));
    // Owned top-level windows (a combo's list) go too.
    std::vector<Wnd*> top = u.top;
    for (Wnd* t : top)
      if (t->owner == h) DestroyWindow(H(t));
    RemoveFromTree(w);
    u.windows.erase(w->handle);
    // These three pointers must not outlive the record deleted below.
    if (u.focus == w) u.focus = nullptr;
    if (u.capture == w) u.capture = nullptr;
    if (u.foreground == w) u.foreground = nullptr;
    delete w;
    ok = TRUE;
  });
  return ok;
}

BOOL IsWindow(HWND h) {
  BOOL r = FALSE;
  RunOnUiThread([&] { r = FromHandle(h) != nullptr; });
  return r;
}

LRESULT DefWindowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = FromHandle(h);
  if (w == nullptr) return 0;
  switch (msg) {
    case WM_SETTEXT: {
      const auto* s = reinterpret_cast<const char16_t*>(lp);
      w->text = s ? std::u16string(s) : std::u16string();
      if (Visible(w)) Invalidate(ScreenRect(w));
      return TRUE;
    }
    case WM_GETTEXT: {
      auto* out = reinterpret_cast<char16_t*>(lp);
      size_t cap = size_t(wp);
      if (out == nullptr || cap == 0) return 0;
      size_t n = std::min(w->text.size(), cap - 1);
      w->text.copy(out, n);
      out[n] = 0;
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH:
      return LRESULT(w->text.size());
    case WM_ERASEBKGND: {
      // A child control leaves what its parent painted under it; top-level windows and dialogs are
      // filled with the face colour.
      if (w->parent != nullptr && !w->dialog) return 1;
      HDC dc = reinterpret_cast<HDC>(wp);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH b = CreateSolidBrush(kFaceColor);
      FillRect(dc, &r, b);
      DeleteObject(b);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_CLOSE:
      // A dialog is only marked as ended here. RunModalDialog reads the result and destroys the
      // window after its loop.
      if (w->dialog) EndDialog(h, IDCANCEL);
      else DestroyWindow(h);
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORDLG:
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      // A pen event no control took goes up to the parent, as a tap on
      // the dialog itself would.
      (void)lp;
      return 0;
    default:
      return 0;
  }
}

WNDPROC SubclassWindow(HWND h, WNDPROC proc) {
  WNDPROC old;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    // The old procedure goes back to the caller, so that the new one can pass on what it does not
    // handle.
    old = std::exchange(w->proc, std::move(proc));
  });
  return old;
}

LRESULT SendMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // Stays 0 when the window is gone or the interface has ended. From another thread the call
  // returns only after the handler has.
  LRESULT r = 0;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    WNDPROC proc = w->proc;  // the window may go while its procedure runs
    r = proc ? proc(h, msg, wp, lp) : DefWindowProc(h, msg, wp, lp);
  });
  return r;
}

BOOL PostMessage(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Ui& u = U();
  {
    std::lock_guard<std::mutex> lk(u.m);
    // Only the interface is checked, not the window; Dispatch sorts out handles that have gone by
    // then.
    if (!u.alive) return FALSE;
    u.queue.push_back(Item{h, msg, wp, lp, nullptr});
  }
  u.cv.notify_all();
  return TRUE;
}

HWND GetParent(HWND h) {
  HWND r = nullptr;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    // For a top-level window this is the owner, which may be null.
    if (w) r = w->parent ? H(w->parent) : w->owner;
  });
  return r;
}

HWND GetDlgItem(HWND dlg, int id) {
  HWND r = nullptr;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(dlg);
    if (w == nullptr) return;
    // Looks at direct children only; of equal ids the first created or lowest one wins.
    for (Wnd* k : w->children)
      if (k->id == id) {
        r = H(k);
        return;
      }
  });
  return r;
}

int GetDlgCtrlID(HWND h) {
  int r = 0;
  RunOnUiThread([&] {
    if (Wnd* w = FromHandle(h)) r = w->id;
  });
  return r;
}

HWND FindWindow(std::u16string_view cls, std::u16string_view title) {
  HWND r = nullptr;
  RunOnUiThread([&] {
    // The loop runs on after a match, so the topmost fitting window wins. An empty class or title
    // fits any.
    for (Wnd* w : U().top)
      if ((cls.empty() || w->cls == cls) && (title.empty() || w->text == title)) r = H(w);
  });
  return r;
}

std::u16string GetClassName(HWND h) {
  std::u16string r;
  RunOnUiThread([&] {
    if (Wnd* w = FromHandle(h)) r = w->cls;
  });
  return r;
}

BOOL SetWindowText(HWND h, std::u16string_view text) {
  std::u16string t(text);
  return BOOL(SendMessage(h, WM_SETTEXT, 0, LPARAM(t.c_str())));
}

std::u16string GetWindowText(HWND h) {
  size_t n = size_t(SendMessage(h, WM_GETTEXTLENGTH, 0, 0));
  // One unit more for the terminator that WM_GETTEXT writes; the resize below cuts it off again. A
  // window that has gone gives an empty string.
  std::u16string s(n + 1, u'\0');
  LRESULT got = SendMessage(h, WM_GETTEXT, WPARAM(s.size()), LPARAM(s.data()));
  s.resize(size_t(got));
  return s;
}

LONG GetWindowLong(HWND h, int index) {
  LONG r = 0;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    if (index == GWL_STYLE) r = LONG(w->style);
    if (index == GWL_ID) r = w->id;
  });
  return r;
}

LONG SetWindowLong(HWND h, int index, LONG value) {
  LONG r = 0;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    // Invalidated before and after the change, because a new style can hide the window or show it,
    // and each call covers one of the cases.
    if (Visible(w)) Invalidate(ScreenRect(w));
    if (index == GWL_STYLE) r = LONG(std::exchange(w->style, DWORD(value)));
    if (index == GWL_ID) r = std::exchange(w->id, value);
    if (Visible(w)) Invalidate(ScreenRect(w));
  });
  return r;
}

BOOL ShowWindow(HWND h, int cmd) {
  BOOL was = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    was = (w->style & WS_VISIBLE) != 0;
    if (Visible(w)) Invalidate(ScreenRect(w));
    if (cmd == SW_HIDE) w->style &= ~WS_VISIBLE;
    else w->style |= WS_VISIBLE;
    if (Visible(w)) Invalidate(ScreenRect(w));
    // Sent only when the window's own bit changed. The return value is the earlier state of that
    // bit, even if a parent is hidden.
    if (bool(was) != ((w->style & WS_VISIBLE) != 0)) SendMessage(h, WM_SHOWWINDOW, cmd != SW_HIDE, 0);
  });
  return was;
}

BOOL IsWindowVisible(HWND h) {
  BOOL r = FALSE;
  RunOnUiThread([&] {
    if (Wnd* w = FromHandle(h)) r = Visible(w);
  });
  return r;
}

BOOL EnableWindow(HWND h, BOOL enable) {
  BOOL was_disabled = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    was_disabled = (w->style & WS_DISABLED) != 0;
    if (enable) w->style &= ~WS_DISABLED;
    else w->style |= WS_DISABLED;
    // Disabling an enabled window compares 0 with 1 and sends WM_ENABLE; disabling it again
    // compares 1 with 1 and does nothing.
    if (bool(was_disabled) != !enable) {
      SendMessage(h, WM_ENABLE, enable, 0);
      if (Visible(w)) Invalidate(ScreenRect(w));
    }
  });
  return was_disabled;
}

BOOL IsWindowEnabled(HWND h) {
  BOOL r = FALSE;
  RunOnUiThread([&] {
    if (Wnd* w = FromHandle(h)) r = Enabled(w);
  });
  return r;
}

BOOL MoveWindow(HWND h, int x, int y, int width, int height, BOOL) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    // The old place is invalidated here and the new one after the change, so what lay under the
    // window comes back.
    if (Visible(w)) Invalidate(ScreenRect(w));
    w->rect = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
    if (Visible(w)) Invalidate(ScreenRect(w));
    // WM_SIZE carries the client size, without frame and caption, and goes out even when only the
    // position changed.
    RECT c = ClientScreenRect(w);
    SendMessage(h, WM_SIZE, 0, MAKELPARAM(c.width(), c.height()));
    ok = TRUE;
  });
  return ok;
}

BOOL GetWindowRect(HWND h, RECT* r) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr || r == nullptr) return;
    *r = ScreenRect(w);
    ok = TRUE;
  });
  return ok;
}

BOOL GetClientRect(HWND h, RECT* r) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr || r == nullptr) return;
    RECT c = ClientScreenRect(w);
    *r = RECT{0, 0, c.width(), c.height()};
    ok = TRUE;
  });
  return ok;
}

BOOL SetForegroundWindow(HWND h) {
  // The low bit asks that owned windows come along; they always do here.
  HWND plain = reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(h) & ~uintptr_t(1));
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(plain);
    if (w == nullptr) return;
    while (w->parent) w = w->parent;
    Ui& u = U();
    Wnd* old = u.foreground;
    // Set before the messages below, so a handler that asks for the foreground window gets the new
    // one. A child passed in has been replaced by its top-level window.
    u.foreground = w;
    BringWindowToTop(H(w));
    // The window that loses activation hears of it first. Asking again for the same window raises
    // it but sends nothing.
    if (old != w) {
      if (old) SendMessage(H(old), WM_ACTIVATE, 0, LPARAM(H(w)));
      SendMessage(H(w), WM_ACTIVATE, 1, LPARAM(H(old)));
      ShellLayout();
    }
    ok = TRUE;
  });
  return ok;
}

HWND GetForegroundWindow() {
  HWND r = nullptr;
  RunOnUiThread([&] { r = H(U().foreground); });
  return r;
}

HWND GetActiveWindow() { return GetForegroundWindow(); }

HWND SetFocus(HWND h) {
  HWND old = nullptr;
  RunOnUiThread([&] {
    Ui& u = U();
    Wnd* w = FromHandle(h);
    old = H(u.focus);
    // A handle that no longer resolves gives null here and so takes the focus away from everyone.
    if (w == u.focus) return;
    Wnd* prev = u.focus;
    // Changed before the messages, so GetFocus inside a handler already gives the new window.
    u.focus = w;
    if (prev) {
      SendMessage(H(prev), WM_KILLFOCUS, WPARAM(h), 0);
      if (FromHandle(H(prev)) && Visible(prev)) Invalidate(ScreenRect(prev));
    }
    if (w) {
      SendMessage(h, WM_SETFOCUS, WPARAM(old), 0);
      if (Visible(w)) Invalidate(ScreenRect(w));
    }
  });
  return old;
}

HWND GetFocus() {
  HWND r = nullptr;
  RunOnUiThread([&] { r = H(U().focus); });
  return r;
}

BOOL BringWindowToTop(HWND h) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    Ui& u = U();
    ok = TRUE;
    std::vector<Wnd*>& level = w->parent ? w->parent->children : u.top;
    const std::vector<Wnd*> before = level;
    // A child moves to the end of its siblings. A top-level window rises only to just below the
    // first shell window or open combo list, and the shell's windows keep their place.
    if (w->parent) {
      level.erase(std::remove(level.begin(), level.end(), w), level.end());
      level.push_back(w);
    } else if (w->cls != u"HHTaskBar" && w->cls != u"MS_SIPBUTTON" && w->cls != u"SipWndClass") {
      level.erase(std::remove(level.begin(), level.end(), w), level.end());
      auto pos = std::find_if(level.begin(), level.end(), [](Wnd* q) {
        return q->cls == u"HHTaskBar" || q->cls == u"MS_SIPBUTTON" || q->cls == u"SipWndClass" ||
               q->cls == u"ComboLBox";
      });
      level.insert(pos, w);
    }
    // A window already on top stays as it is painted: nothing to repaint
    // (a paint may keep a window on top this way without painting again).
    if (level != before && Visible(w)) Invalidate(ScreenRect(w));
  });
  return ok;
}

// ---- Painting -------------------------------------------------------------

BOOL InvalidateRect(HWND h, const RECT* r, BOOL) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    if (!Visible(w)) {
      ok = TRUE;
      return;
    }
    RECT s = ScreenRect(w);
    // The rectangle is in client coordinates and is cut to the window. Without one the whole
    // window is repainted, its frame included.
    if (r != nullptr) {
      RECT c = ClientScreenRect(w);
      s = Intersect(s, RECT{c.left + r->left, c.top + r->top, c.left + r->right, c.top + r->bottom});
    }
    Invalidate(s);
    ok = TRUE;
  });
  return ok;
}

BOOL UpdateWindow(HWND) {
  // Paints the whole dirty area at once, not only the part of the window asked for.
  RunOnUiThread([] { PaintDirty(); });
  return TRUE;
}

HDC BeginPaint(HWND h, PAINTSTRUCT* ps) {
  Wnd* w = FromHandle(h);
  Ui& u = U();
  if (w == nullptr || ps == nullptr || !OnUiThread()) return nullptr;
  RECT c = ClientScreenRect(w);
  RECT clip = u.painting ? Intersect(u.paint_clip, c) : RECT{};
  ps->hdc = MakeDc(&u.screen, c.left, c.top, clip);
  ps->fErase = FALSE;
  // Given in client coordinates: a clip from x 30 in a client area that starts at 10 is reported
  // as 20.
  ps->rcPaint = RECT{clip.left - c.left, clip.top - c.top, clip.right - c.left, clip.bottom - c.top};
  return ps->hdc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (ps != nullptr) FreeDc(ps->hdc);
  return TRUE;
}

HDC GetDC(HWND h) {
  HDC dc = nullptr;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    RECT c = ClientScreenRect(w);
    // A hidden window still gets a context, but with an empty clip.
    RECT clip = Visible(w) ? Intersect(c, RECT{0, 0, U().screen.width, U().screen.height}) : RECT{};
    dc = MakeDc(&U().screen, c.left, c.top, clip);
  });
  return dc;
}

int ReleaseDC(HWND, HDC dc) {
  if (dc == nullptr) return 0;
  RunOnUiThread([&] {
    FreeDc(dc);
    // Nothing records where a GetDC context was drawn on, so the whole screen is reported as
    // changed.
    Publish();
  });
  return 1;
}

// ---- Dialogs and boxes ----------------------------------------------------

int RunModalDialog(HWND dlg, HWND owner) {
  int result = -1;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(dlg);
    if (w == nullptr) return;
    w->dialog = true;
    w->dialog_ended = false;
    // Remembered so that an owner which was disabled before, for example by an outer dialog, is
    // not enabled at the end.
    bool owner_was_enabled = owner != nullptr && IsWindowEnabled(owner);
    if (owner_was_enabled) EnableWindow(owner, FALSE);
    HWND prev_fg = GetForegroundWindow();
    SendMessage(dlg, WM_INITDIALOG, 0, 0);
    ShowWindow(dlg, SW_SHOW);
    SetForegroundWindow(dlg);
    char idbuf[32];
    std::snprintf(idbuf, sizeof idbuf, "open %d ", w->id);
    std::u16string note;
    for (const char* p = idbuf; *p; ++p) note += char16_t(*p);
    UiNote("dialog", note + GetWindowText(dlg));
    // A nested loop: other windows, posted calls and paints go on while the caller waits. It ends
    // when the dialog has ended or is gone, or when the program quits.
    PumpUntil([&] {
      Wnd* d = FromHandle(dlg);
      return d == nullptr || d->dialog_ended;
    });
    // Looked up again because a handler may have destroyed the dialog; the result then stays -1.
    if (Wnd* d = FromHandle(dlg)) {
      result = d->dialog_result;
      std::snprintf(idbuf, sizeof idbuf, "end %d %d", d->id, result);
      note.clear();
      for (const char* p = idbuf; *p; ++p) note += char16_t(*p);
      UiNote("dialog", note);
      DestroyWindow(dlg);
    }
    if (owner_was_enabled) EnableWindow(owner, TRUE);
    if (prev_fg != nullptr && FromHandle(prev_fg)) SetForegroundWindow(prev_fg);
  });
  return result;
}

BOOL EndDialog(HWND dlg, int result) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(dlg);
    if (w == nullptr) return;
    w->dialog_ended = true;
    w->dialog_result = result;
    // Only hides the window. Its record stays until RunModalDialog has read the result, so the
    // handler that called this can still use it.
    ShowWindow(dlg, SW_HIDE);
    ok = TRUE;
    U().cv.notify_all();
  });
  // Wake the modal loop if it waits for a message.
  PostMessage(dlg, WM_NULL, 0, 0);
  return ok;
}

int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) {
  // Stays the answer when the box cannot be created or the interface has ended.
  int result = IDCANCEL;
  std::u16string t(text), c(caption);
  RunOnUiThread([&] {
    int W = GetSystemMetrics(SM_CXSCREEN), Hs = GetSystemMetrics(SM_CYSCREEN), f = Scale();
    int bw = 60 * f, bh = 22 * f, pad = 6 * f;
    int w = W - 20 * f;
    int ch = GetSystemMetrics(SM_CYCAPTION), b = GetSystemMetrics(SM_CXBORDER);
    // The text is measured at the width of the static that shows it (the
    // box's client, less the padding), so it wraps there as it was measured.
    const int text_w = w - 2 * b - 2 * pad;
    RECT calc{0, 0, text_w, 0};
    Canvas scratch;
    HDC dc = MakeDc(&scratch, 0, 0, RECT{});
    DrawText(dc, t, &calc, DT_WORDBREAK | DT_CALCRECT);
    FreeDc(dc);
    // At scale 1 with a text 24 high this is 26 + 2 + 6 + 24 + 6 + 22 + 6 = 92; a longer text is
    // limited by the screen's height.
    int h = ch + 2 * b + pad + calc.height() + pad + bh + pad;
    if (h > Hs) h = Hs;
    HWND box = CreateWindowEx(0, u"#32770", c.empty() ? u"Error" : c, WS_POPUP | WS_CAPTION | WS_BORDER,
                              (W - w) / 2, (Hs - h) / 2, w, h, owner, 0, [](HWND hw, UINT m, WPARAM wp, LPARAM lp) {
                                // The low word is the button's id, so the ids given to the buttons
                                // below are what MessageBox returns.
                                if (m == WM_COMMAND && HIWORD(wp) == BN_CLICKED) {
                                  EndDialog(hw, int(LOWORD(wp)));
                                  return LRESULT(0);
                                }
                                return DefWindowProc(hw, m, wp, lp);
                              });
    if (box == nullptr) return;
    CreateWindowEx(0, u"STATIC", t, WS_CHILD | WS_VISIBLE | SS_CENTER, pad, pad, text_w, calc.height(), box, 0xFFFF);
    std::vector<std::pair<int, const char16_t*>> buttons;
    // The low four bits choose the buttons; a set not listed gets a single OK.
    switch (type & 0xF) {
      case MB_OKCANCEL: buttons = {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}}; break;
      case MB_YESNO: buttons = {{IDYES, u"Yes"}, {IDNO, u"No"}}; break;
      default: buttons = {{IDOK, u"OK"}}; break;
    }
    int client_w = w - 2 * b;
    // The row is centred: at scale 1 two buttons take 2 * 60 + 6 = 126 of 218, so they start at 46
    // and 112.
    int total = int(buttons.size()) * bw + (int(buttons.size()) - 1) * pad;
    int x = (client_w - total) / 2;
    int y = pad + calc.height() + pad;
    for (auto& [id, label] : buttons) {
      CreateWindowEx(0, u"BUTTON", label, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, x, y, bw, bh, box, id);
      x += bw + pad;
    }
    UiNote("box", t);
    result = RunModalDialog(box, owner);
  });
  return result;
}

// ---- Input ----------------------------------------------------------------

HWND WindowFromPoint(int x, int y) {
  HWND r = nullptr;
  RunOnUiThread([&] {
    Ui& u = U();
    for (auto it = u.top.rbegin(); it != u.top.rend(); ++it) {
      Wnd* w = *it;
      if (!(w->style & WS_VISIBLE) || !w->rect.contains(x, y)) continue;
      // A disabled window ends the search with null and lets nothing through to the windows below
      // it. This makes the owner of a modal dialog deaf to the pen.
      if (w->style & WS_DISABLED) return;
      r = H(HitChild(w, x, y));
      return;
    }
  });
  return r;
}

static void SendPen(Wnd* w, UINT msg, int x, int y) {
  RECT c = ClientScreenRect(w);
  // While the pen is captured it may be left of or above the client area, so the coordinates can
  // be negative.
  SendMessage(H(w), msg, 0, MAKELPARAM(x - c.left, y - c.top));
}

void PenDown(int x, int y) {
  PostUiCall([x, y] {
    Ui& u = U();
    // The window is looked up when the call runs, not when it is posted, so it is found among the
    // windows as earlier events left them.
    HWND h = WindowFromPoint(x, y);
    Wnd* w = FromHandle(h);
    // An open combo list closes at a tap anywhere else (its own field too),
    // and that tap does nothing more.
    bool closed = false;
    for (Wnd* t : std::vector<Wnd*>(u.top))
      if (t->cls == u"ComboLBox" && t != w && u.windows.count(t->handle)) {
        SendMessage(H(t), WM_CLOSE, 0, 0);
        closed = true;
      }
    if (closed) return;
    if (w == nullptr) return;
    if (w->video && VideoSurfaceTakesPen(H(w), WM_LBUTTONDOWN, x, y)) return;
    // Kept until PenUp, so moves and the release reach this window even when the pen leaves it. A
    // tap on a video surface returns before this line and sets no capture.
    u.capture = w;
    SendPen(w, WM_LBUTTONDOWN, x, y);
  });
}

void PenMove(int x, int y) {
  PostUiCall([x, y] {
    Wnd* w = U().capture;
    if (w != nullptr) SendPen(w, WM_MOUSEMOVE, x, y);
  });
}

void PenUp(int x, int y) {
  PostUiCall([x, y] {
    Ui& u = U();
    Wnd* w = u.capture;
    // Cleared before the message, so a handler that opens a modal loop starts it without an old
    // capture.
    u.capture = nullptr;
    // Nothing was captured: the press went to a video surface, closed a combo list or hit nothing.
    // Only a video surface still gets its release.
    if (w == nullptr) {
      Wnd* t = FromHandle(WindowFromPoint(x, y));
      if (t != nullptr && t->video) VideoSurfaceTakesPen(H(t), WM_LBUTTONUP, x, y);
      return;
    }
    SendPen(w, WM_LBUTTONUP, x, y);
  });
}

void KeyChar(char16_t c) {
  PostUiCall([c] {
    // Escape is the top dialog's cancel command, as the dialog manager
    // makes it; the dialog decides what cancel does.
    if (c == 27) {
      if (HWND top = TopDialog()) SendMessage(top, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return;
    }
    // Other characters go to the focused window and are lost when there is none.
    if (Wnd* w = U().focus) SendMessage(H(w), WM_CHAR, WPARAM(c), 0);
  });
}

bool SyncUi() {
  // From another thread the empty call waits its turn, so what was queued before it has been
  // handled on return. On the user-interface thread it returns at once without handling the queue.
  return RunOnUiThread([] {});
}

// ---- Screen and shell -----------------------------------------------------

int GetSystemMetrics(int index) {
  int r = 0;
  RunOnUiThread([&] {
    Ui& u = U();
    int f = Scale();
    // A quarter turn swaps the two screen sizes, so 240 x 320 reports a width of 320; the other
    // metrics depend on the scale alone.
    bool turned = u.orientation == DMDO_90 || u.orientation == DMDO_270;
    switch (index) {
      case SM_CXSCREEN: r = turned ? u.base_h : u.base_w; break;
      case SM_CYSCREEN: r = turned ? u.base_w : u.base_h; break;
      case SM_CXVSCROLL: case SM_CYHSCROLL: r = 13 * f; break;
      case SM_CYCAPTION: r = 26 * f; break;
      case SM_CXBORDER: case SM_CYBORDER: r = f; break;
      case SM_CXDLGFRAME: case SM_CYDLGFRAME: r = 2 * f; break;
      case SM_CXICON: case SM_CYICON: r = 32 * f; break;
      case SM_CXSMICON: case SM_CYSMICON: r = 16 * f; break;
      default: r = 0;
    }
  });
  return r;
}

int TaskBarHeight() { return 26 * Scale(); }

int DialogScale() { return Scale(); }

BOOL SHInitDialog(SHINITDLGINFO* info) {
  if (info == nullptr) return FALSE;
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(info->hDlg);
    if (w == nullptr) return;
    if (info->dwFlags & SHIDIF_DONEBUTTON) w->done_button = true;
    if (info->dwFlags & (SHIDIF_FULLSCREENNOMENUBAR | SHIDIF_SIZEDLGFULLSCREEN | SHIDIF_SIZEDLG)) {
      int tb = TaskBarHeight();
      // Fills the screen below the task bar: on a 240 x 320 phone at 0,26 with a size of 240 x
      // 294.
      MoveWindow(info->hDlg, 0, tb, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN) - tb, TRUE);
    }
    ShellLayout();
    ok = TRUE;
  });
  return ok;
}

BOOL SHDoneButton(HWND h, DWORD state) {
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(h);
    if (w == nullptr) return;
    w->done_button = state == SHDB_SHOW;
    ShellLayout();
    ok = TRUE;
  });
  return ok;
}

BOOL SHInitExtraControls() { return TRUE; }

BOOL SHSipInfo(UINT action, UINT, SIPINFO* info, UINT) {
  if (info == nullptr || info->cbSize != sizeof(SIPINFO)) return FALSE;
  BOOL ok = FALSE;
  RunOnUiThread([&] {
    int W = GetSystemMetrics(SM_CXSCREEN), Hs = GetSystemMetrics(SM_CYSCREEN), tb = TaskBarHeight();
    int panel = 80 * Scale();
    if (action == SPI_GETSIPINFO) {
      info->fdwFlags = SipOn() ? SIPF_ON : SIPF_OFF;
      // The panel stands above a strip as high as the task bar: on a screen 320 high it runs from
      // 320 - 26 - 80 = 214 to 294. The visible desktop ends at 214 with the panel on and at 294
      // without.
      info->rcSipRect = RECT{0, Hs - tb - panel, W, Hs - tb};
      info->rcVisibleDesktop = RECT{0, tb, W, SipOn() ? Hs - tb - panel : Hs - tb};
      ok = TRUE;
    } else if (action == SPI_SETSIPINFO) {
      SetSipOn((info->fdwFlags & SIPF_ON) != 0);
      ok = TRUE;
    }
  });
  return ok;
}

LONG ChangeDisplaySettingsEx(const char16_t*, DEVMODE* mode, HWND, DWORD, void*) {
  if (mode == nullptr || !(mode->dmFields & DM_DISPLAYORIENTATION)) return DISP_CHANGE_BADMODE;
  DWORD o = mode->dmDisplayOrientation;
  if (o != DMDO_0 && o != DMDO_90 && o != DMDO_180 && o != DMDO_270) return DISP_CHANGE_BADMODE;
  RunOnUiThread([&] {
    Ui& u = U();
    if (u.orientation == o) return;
    u.orientation = o;
    bool turned = o == DMDO_90 || o == DMDO_270;
    {
      // Called before the lock is taken because it takes the same one. No decoder thread may keep
      // a grant for a canvas whose size and pixels are about to change.
      StopDirectVideo();
      std::lock_guard<std::mutex> lk(u.shot_m);
      u.screen.Resize(turned ? u.base_h : u.base_w, turned ? u.base_w : u.base_h);
    }
    // The shell is laid out for the new size before the windows hear of the change, so their
    // handlers find it in place.
    ShellLayout();
    Invalidate(RECT{0, 0, u.screen.width, u.screen.height});
    for (Wnd* w : std::vector<Wnd*>(u.top)) SendMessage(H(w), WM_SETTINGCHANGE, 0, 0);
  });
  return DISP_CHANGE_SUCCESSFUL;
}

// ---- For the front ends ---------------------------------------------------

Canvas ScreenCopy() {
  Canvas c;
  auto copy = [&] {
    // Being on the user-interface thread keeps the copy from running beside a paint; the lock
    // keeps out decoder threads that show a picture directly.
    std::lock_guard<std::mutex> lk(U().shot_m);
    c = U().screen;
  };
  if (!RunOnUiThread(copy)) copy();  // the user interface has ended
  return c;
}

uint64_t ScreenVersion() {
  Ui& u = U();
  std::lock_guard<std::mutex> lk(u.shot_m);
  return u.version;
}

uint64_t WaitScreenChange(uint64_t seen, int timeout_ms) {
  Ui& u = U();
  std::unique_lock<std::mutex> lk(u.shot_m);
  // Tests for a difference, so a change made between the caller's last look and this call returns
  // at once. After a time-out the result equals seen.
  u.shot_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return u.version != seen; });
  return u.version;
}

bool TakeScreenChange(const std::function<void(const Canvas& screen, const RECT& changed)>& fn) {
  return RunOnUiThread([&] {
    Ui& u = U();
    std::lock_guard<std::mutex> lk(u.shot_m);
    // fn runs under shot_m: it must not call anything that takes that lock, and direct video waits
    // while it works. The area is emptied under the same lock, so no change slips in between
    // unseen.
    fn(u.screen, u.changed);
    u.changed = RECT{};
  });
}

void PaintCounts(uint64_t* paints, uint64_t* video_paints) {
  *paints = U().paints.load();
  *video_paints = U().video_paints.load();
}

std::string DumpWindowTree() {
  std::string out;
  RunOnUiThread([&] {
    // Pending paints are done first, so the counts and the screen fit the tree that follows.
    PaintDirty();
    Ui& u = U();
    out = "{\"screen\":[" + std::to_string(u.screen.width) + "," + std::to_string(u.screen.height) +
          "],\"orientation\":" + std::to_string(u.orientation) + ",\"sip\":" + (SipOn() ? "true" : "false") +
          ",\"paints\":" + std::to_string(u.paints.load()) + ",\"video_paints\":" + std::to_string(u.video_paints.load()) +
          ",\"foreground\":" + std::to_string(u.foreground ? u.foreground->handle : 0) + ",\"windows\":[";
    for (size_t i = 0; i < u.top.size(); ++i) {
      if (i) out += ",";
      DumpWnd(u.top[i], out);
    }
    out += "]}";
  });
  return out;
}

void SetUiNoteHook(UiNoteHook hook) {
  std::lock_guard<std::mutex> lk(U().note_m);
  U().note = std::move(hook);
}

void UiNote(std::string_view kind, std::u16string_view text) {
  UiNoteHook h;
  {
    std::lock_guard<std::mutex> lk(U().note_m);
    // Called on a copy after the lock is released, so the hook may set another hook or send a note
    // itself.
    h = U().note;
  }
  if (h) h(kind, text);
}

HWND TopDialog() {
  HWND r = nullptr;
  RunOnUiThread([&] {
    // From the top down, so the first hit is the dialog the user sees in front; hidden ones, such
    // as one just ended, are passed over.
    for (auto it = U().top.rbegin(); it != U().top.rend(); ++it)
      if ((*it)->dialog && ((*it)->style & WS_VISIBLE)) {
        r = H(*it);
        return;
      }
  });
  return r;
}

}  // namespace kiv::mobile
