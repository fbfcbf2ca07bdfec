// kiv_menu_demo: a program on the menu's window system and drivers that
// draws over the live video on command (end-to-end tests, by hand).
//
//   KIV_ROOT=DIR kiv_menu_demo
//
// It registers the board's screen devices in its own process, opens the
// engine with the menu's drivers (it waits for "/tmp/mksvr" as the menu
// program does), shows one transparent window over the whole screen and
// prints "demo ready WxH". Commands, one a line on standard input; each is
// answered "ok <command>" once done (painted, sent) or "error <why>":
//   fill X Y W H INDEX      a rectangle in a palette index (8 shows the video)
//   clearfills              the window transparent again
//   overlay CH TX TY X Y CODE   channel CH's overlay record (time x, y;
//                           title x, y; picture-size code)
//   lines N                 the video's lines (560 PAL, 460 NTSC)
//   title CH TEXT           TEXT in "fonts/asc16" as glyph cells in CH's title
//   time CH TEXT            TEXT as CH's time
//   clear CH                CH's overlay windows off
//   quit
// Input is printed as it reaches the window: "keydown vk=0x.. key=0x....",
// "keyup ...", "char vk=0x..", "move X Y", "button left|right down|up X Y",
// "wheel D".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "board/screen_devices.h"
#include "menu/core/drivers.h"
#include "menu/core/screen/osdfb.h"
#include "winsys/winsys.h"

namespace {

using namespace kiv;
using namespace kiv::winsys;

struct Fill {
  RECT rc;
  int index;
};

std::vector<Fill> g_fills;
std::string g_input;
std::string g_font;
proto::cfg_osd_overlay_t g_records[8];

void say(const char* fmt, auto... args) {
  std::printf(fmt, args...);
  std::printf("\n");
  std::fflush(stdout);
}

bool channel(const std::string& s, int& ch) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < 0 || v > 7) return false;
  ch = int(v);
  return true;
}

// The rest of the line after `n` words.
std::string rest(const std::string& line, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = line.find_first_not_of(' ', at);
    at = at == std::string::npos ? line.size() : line.find(' ', at);
    if (at == std::string::npos) return "";
  }
  return at < line.size() ? line.substr(at + 1) : "";
}

void command(HWND hwnd, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  PSD psd = MwScreen();
  if (cmd == "fill") {
    int x, y, w, h, index;
    if (!(in >> x >> y >> w >> h >> index) || w <= 0 || h <= 0 || index < 0 || index > 255)
      return say("error usage: fill X Y W H INDEX");
    g_fills.push_back(Fill{RECT{x, y, x + w, y + h}, index});
    InvalidateRect(hwnd, &g_fills.back().rc, TRUE);
    UpdateWindow(hwnd);
  } else if (cmd == "clearfills") {
    g_fills.clear();
    InvalidateRect(hwnd, nullptr, TRUE);
    UpdateWindow(hwnd);
  } else if (cmd == "overlay") {
    std::string c;
    int ch, v[5];
    if (!(in >> c >> v[0] >> v[1] >> v[2] >> v[3] >> v[4]) || !channel(c, ch))
      return say("error usage: overlay CH TX TY X Y CODE");
    g_records[ch].timeX = uint32_t(v[0]);
    g_records[ch].timeY = uint32_t(v[1]);
    g_records[ch].titleX = uint32_t(v[2]);
    g_records[ch].titleY = uint32_t(v[3]);
    g_records[ch].pad34[1] = uint8_t(v[4]);
  } else if (cmd == "lines") {
    if (!(in >> menu::osd_video_lines)) return say("error usage: lines N");
  } else if (cmd == "title" || cmd == "time") {
    std::string c;
    int ch;
    if (!(in >> c) || !channel(c, ch)) return say("error usage: %s CH TEXT", cmd.c_str());
    const std::string text = rest(line, 2);
    int r;
    if (cmd == "time") {
      r = GdOsdDrawText(psd, 1 << ch, 1, int(text.size()), 16, text.data());
    } else {
      std::vector<uint8_t> cells(text.size() * 16, 0);
      for (size_t k = 0; k < text.size(); ++k) {
        const size_t at = size_t(uint8_t(text[k])) * 16;
        if (at + 16 <= g_font.size()) std::memcpy(&cells[k * 16], g_font.data() + at, 16);
      }
      r = GdOsdDrawText(psd, 1 << ch, 0, int(text.size()) * 8, 16, cells.data());
    }
    if (r != 0) return say("error %s refused", cmd.c_str());
  } else if (cmd == "clear") {
    std::string c;
    int ch;
    if (!(in >> c) || !channel(c, ch)) return say("error usage: clear CH");
    if (GdOsdClear(psd, ch) != 0) return say("error clear refused");
  } else if (cmd == "quit") {
    PostQuitMessage(0);
  } else {
    return say("error unknown command %s", cmd.c_str());
  }
  say("ok %s", cmd.c_str());
}

void read_commands(HWND hwnd) {
  char buf[4096];
  const ssize_t n = ::read(0, buf, sizeof buf);
  if (n == 0) {
    PostQuitMessage(0);
    return;
  }
  if (n < 0) return;
  g_input.append(buf, size_t(n));
  size_t nl;
  while ((nl = g_input.find('\n')) != std::string::npos) {
    const std::string line = g_input.substr(0, nl);
    g_input.erase(0, nl + 1);
    if (!line.empty()) command(hwnd, line);
  }
}

LRESULT demo_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      for (const Fill& f : g_fills) {
        HBRUSH b = CreateSolidBrush(COLORREF(f.index));
        FillRect(dc, &f.rc, b);
        DeleteObject(b);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_FDINPUT:
      read_commands(hwnd);
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
      say("%s vk=0x%02x key=0x%04x", msg == WM_KEYDOWN ? "keydown" : "keyup", unsigned(wParam), unsigned(lParam));
      return 0;
    case WM_CHAR:
      say("char vk=0x%02x", unsigned(wParam));
      return 0;
    case WM_MOUSEMOVE:
      say("move %d %d", GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      say("button %s %s %d %d", msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP ? "left" : "right",
          msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN ? "down" : "up", GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_MOUSEWHEEL:
      say("wheel %d", int(GET_WHEEL_DELTA(wParam)));
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

int main() {
  if (root_init_from_env() != 0) return 2;
  clk::init_from_env();
  {
    std::ifstream f(root_path("fonts/asc16"), std::ios::binary);
    g_font.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  board::screen_devices_add();
  menu::menu_set_drivers();
  menu::osdfb_set_overlay_records(g_records);
  if (MwOpen() != 0) {
    say("demo: the engine did not open");
    return 1;
  }
  WNDCLASS wc{};
  wc.lpszClassName = "MENUDEMO";
  wc.lpfnWndProc = demo_proc;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(12));  // palette index 8: the video shows
  RegisterClass(&wc);
  PSD psd = MwScreen();
  HWND hwnd =
      CreateWindowEx(0, "MENUDEMO", "demo", WS_VISIBLE, 0, 0, psd->xres, psd->yres, nullptr, 0, nullptr, nullptr);
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  MwRegisterFdInput(hwnd, 0);
  UpdateWindow(hwnd);
  say("demo ready %dx%d", psd->xres, psd->yres);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  MwClose();
  return 0;
}
