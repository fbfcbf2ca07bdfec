// Devices and windows for the window-system tests: a recording screen, a
// keyboard and a mouse fed through pipes, a clock the test moves, windows
// that log what they get and paint their client area in one colour, a font
// class with box glyphs, and a fixture that opens the engine on them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "winsys/winsys.h"

namespace kiv::winsys::test {

// ---- The screen -------------------------------------------------------------------

struct AreaCall {
  GdDrawArea area;
  std::vector<uint8_t> pixels;  // the w x h values drawn (transparent ones included)
};
struct OsdCall {
  osd_text_req_t req;
  std::string data;
};

// A MemScreen whose slots log what reaches them before drawing.
class RecordingScreen {
 public:
  RecordingScreen(int w, int h);
  PSD device() { return &dev_; }
  MemScreen& mem() { return mem_; }
  std::vector<AreaCall> areas;
  std::vector<OsdCall> osd;
  std::vector<int> osd_clears;
  std::vector<std::pair<int, int>> cursor;
  int fills = 0;
  int outside = 0;  // drawings that reached past the screen
  int palette_loads = 0;
  bool fail_open = false;
  void clear_log();

 private:
  static RecordingScreen* self(PSD psd) { return static_cast<RecordingScreen*>(psd->driver_data); }
  MemScreen mem_;
  ScreenDevice dev_;
};

// ---- Input --------------------------------------------------------------------------

// Keyboard and mouse drivers reading records from pipes, as the board's
// drivers read their socket.
struct TestInput {
  static KbdDevice* keyboard();
  static MouseDevice* mouse();
  static void key(int key, bool pressed);
  static void mouse_rel(int dx, int dy, int dz, int buttons);
  static void reset();         // closes the pipes
  static int kbd_open_result;  // what Open answers besides a descriptor (0: the pipe)
  static int mouse_open_result;
  static int kbd_closes, mouse_closes;
};

// ---- The clock and the wait -------------------------------------------------------------

struct ManualClock {
  static int64_t now;  // microseconds of system time
  static int64_t read() { return now; }
};

// A wait that never sleeps: it records the time-out, moves the clock by
// it (host time back to system time through the scale) and reports what
// the descriptors hold now.
struct RecordingWait {
  static std::vector<int64_t> timeouts;
  static bool advance;
  static int wait(int nfds, fd_set* readable, int64_t timeout_us);
};

// ---- Windows ----------------------------------------------------------------------

struct Logged {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// The behaviour of test windows: every message is logged; a handler may
// answer it; WM_PAINT fills the client area with the window's colour.
struct Behaviour {
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM, bool* handled)> handler;
  int colour = -1;  // -1: default painting
};

class Harness {
 public:
  static Harness& get();
  std::vector<Logged> log;
  std::map<HWND, Behaviour> behaviour;
  std::map<HWND, int> paints;
  std::vector<HWND> paint_order;
  // Messages of one window (of one message when given).
  std::vector<Logged> of(HWND hwnd, UINT msg = 0) const;
  // Messages of the pointer (moves, buttons, wheel; client and non-client).
  std::vector<Logged> pointer_of(HWND hwnd) const;
  void clear() {
    log.clear();
    paints.clear();
    paint_order.clear();
  }
};

LRESULT test_proc(HWND, UINT, WPARAM, LPARAM);
// Classes: "TESTWIN" (background stock 4), "DBLWIN" (CS_DBLCLKS), "NOHIT"
// (WM_NCHITTEST answers 0), "PAINTER" (no background brush).
void register_test_classes();
HWND make_window(const char* cls, DWORD style, RECT r, HWND parent, int colour = -1, int id = 0);

// ---- The font class ----------------------------------------------------------------------

// "TESTFONT" (and "OTHERFONT" as class 6): 8 x 16 cells whose glyph is a
// filled box for every byte except space, which is empty.
struct BoxFont {
  static void register_classes();
  static int draws;
  static int last_flags, last_x, last_y;
  static PSD last_psd;
};

// ---- The fixture ----------------------------------------------------------------------------

class WinsysTest : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 240;
  // The screen's size; a derived fixture may set another before SetUp.
  int screen_w_ = kW, screen_h_ = kH;
  void SetUp() override;
  void TearDown() override;
  // Runs the loop until nothing is left to do.
  int pump(int limit = 10000);
  MemScreen& mem() { return screen_->mem(); }
  RecordingScreen& rec() { return *screen_; }
  uint8_t px(int x, int y) { return mem().at(x, y); }
  Harness& H() { return Harness::get(); }
  std::unique_ptr<RecordingScreen> screen_;
  bool with_input_ = false;
};

// The folder the tests leave their pictures in, ending in '/': the build's
// own "test_output" (made if missing), so that a test of another build
// running at the same time never writes over it.
std::string output_dir();

// Writes the screen to "winsys_<name>.png" in output_dir(), compares it
// with the reference "<dir>/<name>.png" (by default the window system's
// tests/references) and writes a difference image on a mismatch.
// KIV_UPDATE_REFERENCES=1 writes the reference instead.
::testing::AssertionResult matches_reference(const MemScreen& mem, const std::string& name);
::testing::AssertionResult matches_reference(const MemScreen& mem, const std::string& name, const std::string& dir);

}  // namespace kiv::winsys::test
