// Start-up of the recorder's main program.
#pragma once

namespace kiv::core {

struct StartArgs {
  int decoder_type = -1;  // -1: probe the chips
  int hw_batch = 2;
  int out_vga = 1;
  int alarmin_use_hc165 = 1;
};

// Decodes the command line, printing the lines start-up prints for it.
StartArgs decode_args(int argc, char** argv);

// Prints the module's message, pauses 2 x (code + 1) seconds.
void startup_fail_pause(const char* message, int code);

// The program: brings the recorder up in its fixed order, then feeds the
// watchdog for ever. Returns only when start-up fails.
int recorder_main(int argc, char** argv);

}  // namespace kiv::core
