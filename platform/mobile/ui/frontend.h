// The two front ends of the phone's screen, over one canvas:
// - script: commands on standard input drive the pen and keys and read the
//   screen; notes (dialogs, boxes, status texts, traces on request) go to
//   standard output. Used by the tests.
// - sdl: an SDL 1.2 window on the X display shows the screen, the mouse is
//   the pen and the keyboard types. It does not read standard input (it runs
//   without a terminal) unless KIV_PHONE_SCRIPT asks for commands ("stdin",
//   or the path of a file such as a FIFO), which are then delivered as SDL
//   mouse events (so
//   SDL_VIDEODRIVER=dummy runs headless in CI). A display that does not
//   accept yet is waited for up to 10 s; when SDL cannot start, the program
//   ends with status 1 and the line "sdl cannot start: <why>".
// Chosen by the phone setting "frontend" or KIV_PHONE_FRONTEND ("script",
// the default, or "sdl"). The end of the commands ends the program.
//
// Commands (one per line; each answers "ok <command>" or "error <command>
// <why>" when done):
//   pen X Y | down X Y | move X Y | up X Y   the pen, screen coordinates
//   press ID                                  a tap on control ID of the top dialog
//   choose ID INDEX                           opens combo ID, scrolls its list by
//                                             its arrows to item INDEX, taps it
//   type TEXT                                 keys into the focused control (UTF-8)
//   answer ok|cancel|yes|no                   taps the button of the open box
//   shot FILE                                 the screen as PNG
//   dump [FILE]                               the window tree as JSON ("dump {...}")
//   wait dialog ID | wait box | wait gone ID | wait text ID TEXT  [within MS]
//   trace on|off                              trace lines to standard output
//   quit                                      ends the program
#pragma once

#include <functional>

namespace kiv::mobile {

// Runs `ui_main` on the calling thread (which becomes the user-interface
// thread) with the chosen front end; returns its result. Every phone
// thread is joined before it returns.
int RunWithFrontEnd(const std::function<int()>& ui_main);

}  // namespace kiv::mobile
