// pvprobe's live picture: the viewer's live data source and decoder thread
// on a QVGA or VGA phone screen, driven by steps given in order on the
// command line:
//
//   --screenshot FILE   waits for the picture (N new pictures of the current
//                       channel) and saves the phone's screen as PNG
//   --switch CH         asks for channel CH, as the channel list does
//   --fullscreen        full screen (landscape) from the next frame on
//   --normal            back to the normal picture
//   --snapshot          saves a snapshot (BMP) once a picture is shown
//   --pictures N        pictures to wait for before each later screenshot
//                       (default 3)
//   --wait-end          waits until the recorder ends the connection and
//                       every frame received is handled
//   --vga               a VGA phone (480 x 640) instead of QVGA
//
// Standard output: "video L T R B" (the video window on the screen),
// "record ..." after the login, "status TEXT" for each status text in
// order, "shot FILE", "snapshot N FILE", and at the end
// "pictures N dropped D overflows O queue-peak B".
#pragma once

#include <string>
#include <vector>

namespace kiv::tools {

// True when the command line asks for the live picture (any of its
// options but --switch, which the plain probe has too).
bool WantsLivePicture(int argc, char** argv);
// True for the live picture's options; those that take a value.
bool IsLiveOption(const std::string& arg);
bool LiveOptionTakesValue(const std::string& arg);

struct LiveProbeLogin {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  int channel = 0;
};

// Runs the steps of `args` (the live options with their values, in order)
// in the program folder already set up (KIV_ROOT). 0 on success; 2 login
// refused; 3 no connection or no device record; 4 a step timed out; 1 bad
// arguments.
int RunLiveProbe(const LiveProbeLogin& login, const std::vector<std::string>& args);

}  // namespace kiv::tools
