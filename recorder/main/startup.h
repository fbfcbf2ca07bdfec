// Start-up of the recorder's main program.
#pragma once

#include <cstdint>
#include <span>

namespace kiv::core {

struct StartArgs {
  int decoder_type = -1;  // -1: probe the chips
  int hw_batch = 2;
  int out_vga = 1;
  int alarmin_use_hc165 = 1;
};

// Prints every argument as "arg[%d][%s] " on one line (start-up's first step).
void print_args(int argc, char** argv);
// Decodes the command line, printing the lines start-up prints for its
// values.
StartArgs decode_args(int argc, char** argv);

// Prints the module's message, pauses 2 x (code + 1) seconds.
void startup_fail_pause(const char* message, int code);

// One step of the module start-up: its create call and the failure rule's
// message (null: none) and code. A create call that returns a negative
// result fails the step, unless its code is kStepUnchecked; a step with the
// code kStepWatchdogReset prints its message and has the watchdog reset the
// board instead (the encoder).
constexpr int kStepUnchecked = -1;
constexpr int kStepWatchdogReset = -2;
struct ModuleStep {
  const char* name;
  int (*create)();
  const char* fail_message;
  int fail_code;
  uint16_t module = 0;  // the router id the step's module registers (0: none)
};
// Runs the steps in order. At the first failing step: the failure rule
// (startup_fail_pause), later steps are not run, -1 (main then ends).
// Else 0. A step whose module is played from outside is left out.
int startup_run_modules(std::span<const ModuleStep> steps);

// Tests play some modules from outside over the router; start-up then does
// not create them, so the outside client gets their id. The ids come from
// the start option KIV_PLAYED_MODULES ("7,8"). True for such an id.
bool startup_module_played(uint16_t id);

// Installs the chip colour and VGA defaults the configuration takes (before
// the configuration's own steps, core/config_startup.h).
void startup_config_sources();

// The program: brings the recorder up in its fixed order, then feeds the
// watchdog for ever. Returns only when start-up fails.
int recorder_main(int argc, char** argv);

}  // namespace kiv::core
