// The tables of looks: for each class and state, probe pixels (window
// coordinates; negative from the right or bottom edge) and colours that a
// text must show within where it stands. The checks run on whatever font
// the parent has, so the same tables serve the box font and the menu's own.
#pragma once

#include <functional>
#include <vector>

#include "controls_fixture.h"

namespace kiv::menu::test {

struct TextColour {
  const char* what;
  RECT in;  // window coordinates
  int index;
};

struct Look {
  const char* state;
  std::function<void(HWND)> setup;  // null: as created
  std::function<void(HWND)> undo;   // null: nothing to undo
  std::vector<Probe> probes;
  std::vector<TextColour> texts;
};

class Looks : public ControlsTest {
 protected:
  // Each look starts with the pointer away and no focus.
  void check(HWND h, const std::vector<Look>& looks);
  int pixel(HWND h, int x, int y);
  bool has_colour(HWND h, RECT in, int index);
  // Where a text stands at (x, y) of a window, in its parent's font.
  RECT text_rect(HWND h, const char* text, int x, int y);

  std::function<void(HWND)> hover = [this](HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    move(r.left + 3, r.top + 3);
    move(r.left + 4, r.top + 4);
  };
  std::function<void(HWND)> hold = [this](HWND h) {
    hover(h);
    RECT r;
    GetWindowRect(h, &r);
    press(r.left + 4, r.top + 4);
  };
  std::function<void(HWND)> focus = [](HWND h) { SetFocus(h); };
  std::function<void(HWND)> disable = [](HWND h) { EnableWindow(h, FALSE); };
  std::function<void(HWND)> enable = [](HWND h) { EnableWindow(h, TRUE); };

  void button_looks();
  void toggle_and_check_looks();
  void edit_looks();
  void list_looks();
  void combo_looks();
  void static_looks();
  void slider_looks();
  void presskey_looks();
  void value_looks();
};

}  // namespace kiv::menu::test
