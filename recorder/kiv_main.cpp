// kiv_8181: the recorder's main program on the simulated board.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "board/board.h"
#include "main/startup.h"
#include "shell/interp.h"

int main(int argc, char** argv) {
  if (kiv::root_init_from_env() != 0) return 2;
  // The board has no time zone: its clock chip and its local time are UTC.
  setenv("TZ", "UTC0", 1);
  tzset();
  // Power-on: the root's clock starts here, before start-up reads the clock chip.
  kiv::clk::power_on_from_env();
  kiv::shell::install_builtins();
  if (kiv::board::board_start() != 0) {
    kiv::con_printf("board: cannot start in %s\n", kiv::root_dir().c_str());
    return 2;
  }
  return kiv::core::recorder_main(argc, argv);
}
