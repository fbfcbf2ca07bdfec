// The fixture of the control tests: the window system opened on a recording
// in-memory screen (720 x 576) with a clock the test moves, the controls
// registered, and a dialog-like parent window that logs what its controls
// tell it. The parent's font is the test font class's box font: 8 x 16
// cells, a filled box inside each cell but for the space.
#pragma once

#include <string>
#include <vector>

#include "menu/core/controls/controls.h"
#include "winsys/tests/test_devices.h"

namespace kiv::menu::test {

using namespace winsys;
using winsys::test::Harness;
using winsys::test::Logged;

// A WM_COMMAND a window received: the code and the sender's id.
struct Note {
  unsigned code;
  int id;
  bool operator==(const Note& o) const { return code == o.code && id == o.id; }
};
std::ostream& operator<<(std::ostream& os, const Note& n);

class ControlsTest : public winsys::test::WinsysTest {
 protected:
  static constexpr int kScreenW = 720, kScreenH = 576;
  // Where the parent's client area starts on the screen.
  static constexpr int kParentX = 20, kParentY = 30;

  ControlsTest() {
    screen_w_ = kScreenW;
    screen_h_ = kScreenH;
  }
  void SetUp() override;
  void TearDown() override;

  // A control as a child of the parent window.
  HWND make(const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id = 7,
            void* param = nullptr);
  // What a window received as WM_COMMAND since the last clear (the parent's
  // when none is given).
  std::vector<Note> notes(HWND of = nullptr) const;
  void clear_notes() { H().clear(); }
  // The parent answers every WM_COMMAND with this (a dialog's answer to
  // EN_ENTER decides whether the field takes the focus).
  LRESULT command_answer = 0;

 public:
  // Pointer events at screen points, each taken up by the loop before the next.
  // A press comes a second after what came before (no double click) unless
  // it is `quick`.
  void move(int x, int y);
  void press(int x, int y, bool quick = false);
  void release(int x, int y);
  void click(int x, int y);
  // A point of a window's client area on the screen.
  POINT at(HWND hwnd, int x, int y) const;
  void key(HWND hwnd, int vk);
  void chars(HWND hwnd, const std::string& s);

 protected:
  HWND parent_ = nullptr;
  HFONT font_ = nullptr;
  int buttons_ = 0;
};

// Paints the screen and reads back one pixel.
struct Probe {
  const char* what;
  int x, y;  // client coordinates of the probed window (negative: from the right or bottom edge of its window)
  int index;
};

}  // namespace kiv::menu::test
