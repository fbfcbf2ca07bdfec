#include "mobile/ui/frontend.h"

#include <SDL/SDL.h>
#include <SDL/SDL_syswm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "mobile/codepage.h"
#include "mobile/phone.h"
#include "mobile/sync.h"
#include "mobile/ui/font.h"
#include "mobile/ui/video.h"
#include "mobile/ui/window_internal.h"

namespace kiv::mobile {

namespace {

std::mutex g_out;
std::atomic<bool> g_trace{false};

// How long the SDL front end waits for a display that does not accept yet.
constexpr int kDisplayWaitMs = 10000;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// SDL side: the window, events pushed by the script, and acknowledgements.
struct Sdl {
  std::atomic<bool> on{false};
  std::atomic<bool> stop{false};
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;    // started, or given up
  std::string failure;   // why it could not start
  uint64_t acked = 0;
  uint64_t next = 0;
};
Sdl g_sdl;

// Wakes the SDL thread when it waits (events pushed, the screen changed).
int g_wake_fd = -1;
void WakeSdl() {
  if (g_wake_fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(g_wake_fd, &one, sizeof one);
  (void)n;  // a full counter wakes it as well
}

void PushMouse(Uint8 type, int x, int y) {
  SDL_Event ev{};
  if (type == SDL_MOUSEMOTION) {
    ev.motion.type = SDL_MOUSEMOTION;
    ev.motion.state = SDL_BUTTON(1);
    ev.motion.x = Uint16(x);
    ev.motion.y = Uint16(y);
  } else {
    ev.button.type = type;
    ev.button.button = SDL_BUTTON_LEFT;
    ev.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    ev.button.x = Uint16(x);
    ev.button.y = Uint16(y);
  }
  SDL_PushEvent(&ev);
  WakeSdl();
}

// Waits until the SDL thread has handled every event pushed so far.
void SdlFlush() {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lk(g_sdl.m);
    seq = ++g_sdl.next;
  }
  SDL_Event ev{};
  ev.user.type = SDL_USEREVENT;
  ev.user.code = int(seq);
  SDL_PushEvent(&ev);
  WakeSdl();
  std::unique_lock<std::mutex> lk(g_sdl.m);
  g_sdl.cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_sdl.acked >= seq || g_sdl.stop.load(); });
}

void Pen(const char* what, int x, int y) {
  bool down = std::string(what) == "down", up = std::string(what) == "up", move = std::string(what) == "move";
  if (g_sdl.on) {
    if (down) PushMouse(SDL_MOUSEBUTTONDOWN, x, y);
    if (move) PushMouse(SDL_MOUSEMOTION, x, y);
    if (up) PushMouse(SDL_MOUSEBUTTONUP, x, y);
    SdlFlush();
  } else {
    if (down) PenDown(x, y);
    if (move) PenMove(x, y);
    if (up) PenUp(x, y);
  }
  SyncUi();
}

void Tap(int x, int y) {
  Pen("down", x, y);
  Pen("up", x, y);
}

// Finds control `id` below the top dialog.
HWND FindControl(int id) {
  HWND found = nullptr;
  RunOnUiThread([&] {
    std::function<Wnd*(Wnd*)> find = [&](Wnd* w) -> Wnd* {
      for (Wnd* k : w->children) {
        if (k->id == id && Visible(k)) return k;
        if (Wnd* d = find(k)) return d;
      }
      return nullptr;
    };
    Wnd* top = FromHandle(TopDialog());
    if (top != nullptr) found = H(find(top));
  });
  return found;
}

bool Center(HWND h, int* x, int* y) {
  RECT r;
  if (h == nullptr || !GetWindowRect(h, &r)) return false;
  *x = (r.left + r.right) / 2;
  *y = (r.top + r.bottom) / 2;
  return true;
}

bool WaitFor(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    bool ok = false;
    if (!RunOnUiThread([&] { ok = cond(); })) return false;
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool IsBox(HWND h) {
  Wnd* w = FromHandle(h);
  return w != nullptr && w->dialog && GetDlgItem(h, 0xFFFF) != nullptr && w->id == 0;
}

std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return "";
  if (cmd == "pen" || cmd == "down" || cmd == "move" || cmd == "up") {
    int x, y;
    if (!(in >> x >> y)) return "error " + cmd + " needs X Y";
    if (cmd == "pen") Tap(x, y);
    else Pen(cmd.c_str(), x, y);
    return "ok " + cmd;
  }
  if (cmd == "press") {
    int id, x, y;
    if (!(in >> id)) return "error press needs ID";
    if (!Center(FindControl(id), &x, &y)) return "error press no control " + std::to_string(id);
    Tap(x, y);
    return "ok press";
  }
  if (cmd == "choose") {
    int id, index;
    if (!(in >> id >> index)) return "error choose needs ID INDEX";
    HWND combo = FindControl(id);
    RECT r;
    if (combo == nullptr || !GetWindowRect(combo, &r)) return "error choose no control " + std::to_string(id);
    // The arrow at the right end of the field opens the list.
    Tap(r.right - 4, (r.top + r.bottom) / 2);
    // An item the list does not show is scrolled to with the list's arrows,
    // as a user would.
    RECT item;
    const int count = int(SendMessage(combo, CB_GETCOUNT, 0, 0));
    for (bool down : {true, false}) {
      for (int k = 0; k < count && !ComboListItemRect(combo, index, &item); ++k) {
        RECT arrow;
        if (!ComboListArrow(combo, down, &arrow)) break;
        Tap((arrow.left + arrow.right) / 2, (arrow.top + arrow.bottom) / 2);
      }
    }
    if (!ComboListItemRect(combo, index, &item)) return "error choose no item " + std::to_string(index);
    Tap((item.left + item.right) / 2, (item.top + item.bottom) / 2);
    return "ok choose";
  }
  if (cmd == "type") {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    std::u16string text = ToUtf16(CP_UTF8, rest);
    for (char16_t c : text) {
      if (g_sdl.on) {
        SDL_Event ev{};
        ev.key.type = SDL_KEYDOWN;
        ev.key.keysym.unicode = c;
        ev.key.keysym.sym = SDLK_UNKNOWN;
        SDL_PushEvent(&ev);
        WakeSdl();
      } else {
        KeyChar(c);
      }
    }
    if (g_sdl.on) SdlFlush();
    SyncUi();
    return "ok type";
  }
  if (cmd == "answer") {
    std::string which;
    in >> which;
    int id = which == "ok" ? IDOK : which == "cancel" ? IDCANCEL : which == "yes" ? IDYES : which == "no" ? IDNO : 0;
    HWND box = TopDialog();
    int x, y;
    if (id == 0 || !Center(GetDlgItem(box, id), &x, &y)) return "error answer no such button";
    Tap(x, y);
    return "ok answer";
  }
  if (cmd == "shot") {
    std::string file;
    if (!(in >> file)) return "error shot needs FILE";
    SyncUi();
    DumpWindowTree();  // paints what is pending
    return WritePng(ScreenCopy(), file) == 0 ? "ok shot" : "error shot cannot write " + file;
  }
  if (cmd == "dump") {
    std::string file;
    in >> file;
    SyncUi();
    std::string json = DumpWindowTree();
    if (file.empty()) return "dump " + json;
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) return "error dump cannot write " + file;
    std::fwrite(json.data(), 1, json.size(), f);
    std::fclose(f);
    return "ok dump";
  }
  if (cmd == "wait") {
    std::string what;
    in >> what;
    int id = 0;
    std::string text;
    if (what == "dialog" || what == "gone" || what == "text") in >> id;
    if (what == "text") {
      in >> std::ws;
      std::getline(in, text);
    }
    int ms = 10000;
    size_t within = text.rfind(" within ");
    if (within != std::string::npos) {
      ms = std::atoi(text.c_str() + within + 8);
      text.resize(within);
    } else {
      std::string w;
      if (in >> w && w == "within") in >> ms;
    }
    std::u16string want = ToUtf16(CP_UTF8, text);
    std::function<bool()> cond;
    if (what == "dialog")
      cond = [id] { Wnd* w = FromHandle(TopDialog()); return w != nullptr && w->id == id; };
    else if (what == "box")
      cond = [] { return IsBox(TopDialog()); };
    else if (what == "gone")
      cond = [id] { Wnd* w = FromHandle(TopDialog()); return w == nullptr || w->id != id; };
    else if (what == "text")
      cond = [id, want] {
        HWND h = FindControl(id);
        return h != nullptr && FromHandle(h)->text == want;
      };
    else
      return "error wait what";
    return WaitFor(cond, int(ms)) ? "ok wait" : "error wait timed out: " + line;
  }
  if (cmd == "trace") {
    std::string v;
    in >> v;
    g_trace = v == "on";
    return "ok trace";
  }
  if (cmd == "quit") {
    PostQuitMessage(0);
    return "ok quit";
  }
  return "error " + cmd + " unknown";
}

// Commands from standard input, or from the file (a FIFO) named by
// KIV_PHONE_SCRIPT.
void ScriptThread(std::string source) {
  std::ifstream file;
  if (source != "stdin") file.open(source);
  std::istream& in = source == "stdin" ? std::cin : file;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply = Command(line);
    if (!reply.empty()) Say(reply);
    if (line == "quit") return;
  }
  // The end of the script ends the program.
  PostQuitMessage(0);
}

// The SDL window shows the screen as it is: the part changed since the
// last time is copied into it (on the user-interface thread, which alone
// paints the screen). `all` asks for all of it.
RECT g_pending;  // changed, not yet shown (SDL thread)

void ShowScreen(SDL_Surface*& screen, bool& all) {
  int w = 0, h = 0;
  TakeScreenChange([&](const Canvas& c, const RECT& changed) {
    w = c.width;
    h = c.height;
    g_pending = Union(g_pending, changed);
  });
  if (w <= 0 || h <= 0) return;
  if (screen == nullptr || screen->w != w || screen->h != h) {
    // The window follows the screen (turned for full screen).
    screen = SDL_SetVideoMode(w, h, 32, SDL_SWSURFACE);
    all = true;
    if (screen == nullptr) return;
  }
  if (SDL_LockSurface(screen) != 0) return;
  const SDL_PixelFormat* f = screen->format;
  const bool same = f->BytesPerPixel == 4 && f->Rmask == 0xFF0000 && f->Gmask == 0xFF00 && f->Bmask == 0xFF;
  RECT part{};
  TakeScreenChange([&](const Canvas& c, const RECT& changed) {
    g_pending = Union(g_pending, changed);
    if (c.width != screen->w || c.height != screen->h) return;  // turned meanwhile: the next turn
    part = all ? RECT{0, 0, c.width, c.height} : Intersect(g_pending, RECT{0, 0, c.width, c.height});
    for (int y = part.top; y < part.bottom; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(screen->pixels) + y * screen->pitch);
      const uint32_t* from = c.px.data() + size_t(y) * size_t(c.width);
      if (same) {
        std::copy(from + part.left, from + part.right, row + part.left);
      } else {
        for (int x = part.left; x < part.right; ++x)
          row[x] = SDL_MapRGB(screen->format, uint8_t(from[x] >> 16), uint8_t(from[x] >> 8), uint8_t(from[x]));
      }
    }
  });
  SDL_UnlockSurface(screen);
  if (part.right > part.left && part.bottom > part.top) {
    SDL_UpdateRect(screen, part.left, part.top, Uint32(part.width()), Uint32(part.height()));
    g_pending = RECT{};
    all = false;
  }
}

// Starts SDL with its window; a display that does not accept yet (one just
// started) is waited for a while. False with the reason when it cannot.
bool StartSdl(SDL_Surface** screen, std::string* why) {
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  const char* display = std::getenv("DISPLAY");
  if ((driver == nullptr || std::string(driver) == "x11") && (display == nullptr || *display == '\0')) {
    *why = "no X display (DISPLAY is not set)";
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDisplayWaitMs);
  bool said = false;
  while (true) {
    if (SDL_Init(SDL_INIT_VIDEO) == 0) {
      SDL_EnableUNICODE(1);
      bool all = true;
      ShowScreen(*screen, all);
      if (*screen != nullptr) return true;
      *why = SDL_GetError();
      SDL_Quit();
    } else {
      *why = SDL_GetError();
    }
    if (display != nullptr && *display != '\0')
      *why = "the X display \"" + std::string(display) + "\" does not answer (" + *why + ")";
    if (std::chrono::steady_clock::now() >= give_up) return false;
    if (!said) {
      Say("sdl waiting: " + *why);
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void SdlThread() {
  SDL_Surface* screen = nullptr;
  std::string why;
  bool started = StartSdl(&screen, &why);
  {
    std::lock_guard<std::mutex> lk(g_sdl.m);
    g_sdl.failure = started ? "" : why;
    g_sdl.ready = true;
  }
  PostUiCall([] {});  // wakes the user-interface thread waiting for this
  if (!started) return;
  uint64_t shown = ScreenVersion();
  bool all = false;
  bool down = false;
  // On X the thread sleeps until the display has something for it, events
  // are pushed or the screen changes; other drivers are looked at every
  // 10 ms.
  int x_fd = -1;
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWMInfo(&wm) == 1 && wm.subsystem == SDL_SYSWM_X11) x_fd = ConnectionNumber(wm.info.x11.display);
  while (!g_sdl.stop) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      switch (ev.type) {
        case SDL_MOUSEBUTTONDOWN:
          if (ev.button.button == SDL_BUTTON_LEFT) {
            down = true;
            PenDown(ev.button.x, ev.button.y);
          }
          break;
        case SDL_MOUSEMOTION:
          if (down) PenMove(ev.motion.x, ev.motion.y);
          break;
        case SDL_MOUSEBUTTONUP:
          if (ev.button.button == SDL_BUTTON_LEFT) {
            down = false;
            PenUp(ev.button.x, ev.button.y);
          }
          break;
        case SDL_KEYDOWN:
          if (ev.key.keysym.unicode != 0) KeyChar(char16_t(ev.key.keysym.unicode));
          else if (ev.key.keysym.sym == SDLK_BACKSPACE) KeyChar(8);
          break;
        case SDL_QUIT:
          PostQuitMessage(0);
          break;
        case SDL_VIDEOEXPOSE:
          all = true;
          break;
        case SDL_USEREVENT: {
          std::lock_guard<std::mutex> lk(g_sdl.m);
          g_sdl.acked = std::max<uint64_t>(g_sdl.acked, uint64_t(ev.user.code));
          g_sdl.cv.notify_all();
          break;
        }
      }
    }
    uint64_t v = ScreenVersion();
    if (v != shown || all) {
      shown = v;
      ShowScreen(screen, all);
      continue;
    }
    pollfd fds[2] = {{g_wake_fd, POLLIN, 0}, {x_fd, POLLIN, 0}};
    if (::poll(fds, x_fd >= 0 ? 2 : 1, x_fd >= 0 ? 1000 : 10) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      ssize_t n = ::read(g_wake_fd, &count, sizeof count);
      (void)n;
    }
  }
  SDL_Quit();
}

}  // namespace

int RunWithFrontEnd(const std::function<int()>& ui_main) {
  std::string fe = "script";
  if (const char* e = std::getenv("KIV_PHONE_FRONTEND"); e && *e) fe = e;
  if (auto s = PhoneSetting("frontend"); s && !s->empty()) fe = *s;
  // Commands come from standard input on the script front end; the SDL one
  // reads them only when asked (tests), so that it runs without a terminal:
  // KIV_PHONE_SCRIPT is "stdin" or the path of a file (a FIFO) to read.
  std::string script = fe != "sdl" ? "stdin" : "";
  if (const char* e = std::getenv("KIV_PHONE_SCRIPT"); e && *e) script = e;
  // On a PC the SDL window needs X: without this SDL falls back to drivers
  // that draw on the text terminal when the display does not answer.
  if (fe == "sdl" && std::getenv("SDL_VIDEODRIVER") == nullptr) setenv("SDL_VIDEODRIVER", "x11", 1);
  UiInit();
  SetUiNoteHook([](std::string_view kind, std::u16string_view text) {
    Say(std::string(kind) + " " + FromUtf16(CP_UTF8, text));
  });
  SetPhoneTraceHook([](int level, std::string_view text) {
    if (g_trace) Say("trace " + std::to_string(level) + " " + std::string(text));
  });
  std::thread sdl;
  int code = 0;
  bool run = true;
  if (fe == "sdl") {
    g_sdl.on = true;
    g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    SetScreenChangeHook(WakeSdl);
    sdl = std::thread(SdlThread);
    // Served meanwhile: the window shows the screen from the start.
    PumpUntil([] {
      std::lock_guard<std::mutex> lk(g_sdl.m);
      return g_sdl.ready;
    });
    std::lock_guard<std::mutex> lk(g_sdl.m);
    if (!g_sdl.failure.empty()) {
      Say("sdl cannot start: " + g_sdl.failure);
      code = 1;
      run = false;
    }
  }
  if (run) {
    if (!script.empty()) {
      std::thread commands(ScriptThread, script);
      commands.detach();  // blocked on standard input; ends with the process
    }
    code = ui_main();
  }
  g_sdl.stop = true;
  {
    std::lock_guard<std::mutex> lk(g_sdl.m);
    g_sdl.cv.notify_all();
  }
  WakeSdl();
  if (sdl.joinable()) sdl.join();
  SetScreenChangeHook(nullptr);
  if (g_wake_fd >= 0) ::close(std::exchange(g_wake_fd, -1));
  QuitVideoEvents();
  UiShutdown();
  SetUiNoteHook(nullptr);
  SetPhoneTraceHook(nullptr);
  JoinAllThreads();
  return code;
}

}  // namespace kiv::mobile
