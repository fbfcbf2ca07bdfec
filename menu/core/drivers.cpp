/*
 * Fills one structure with the keyboard, screen and mouse drivers and another with the board's
 * screen, mouse, cursor and key map functions, and passes both to the window engine. Nothing is
 * opened here.
 */
#include "menu/core/drivers.h"

#include "menu/core/input/keymap.h"
#include "menu/core/input/mou_kbd.h"
#include "menu/core/input/mouse.h"
#include "menu/core/screen/osdfb.h"
#include "winsys/engine.h"

namespace kiv::menu {

void menu_set_drivers() {
  winsys::MwDrivers d;
  d.kbd = &kbddev;
  d.screen = &scrdev;
  d.mouse = &mousedev;
  winsys::MwSetDrivers(d);
  winsys::MwBoardHooks h;
  h.open_screen = GdOpenScreen;
  h.open_mouse = GdOpenMouse;
  h.close_mouse = GdCloseMouse;
  h.read_mouse = GdReadMouse;
  h.restrict_mouse = GdRestrictMouse;
  h.move_mouse = GdMoveMouse;
  h.move_cursor = GdMoveCursor;
  h.key_map = menu_key_map;
  winsys::MwSetBoardHooks(h);
}

}  // namespace kiv::menu
