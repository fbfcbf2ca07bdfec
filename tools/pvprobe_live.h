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
//   --wait-end          waits until the recorder ends the connection
//
// Standard output: "video L T R B" (the video window on the screen),
// "record ..." after the login, "status TEXT" for each status text in
// order, "shot FILE", "snapshot N FILE", and at the end
// "pictures N dropped D overflows O queue-peak B".
#pragma once

#include <string>
#include <vector>

namespace kiv::tools {

// True when `arg` is one of the live picture's options.
bool IsLiveOption(const std::string& arg);

struct LiveProbeLogin {
  std::string server = "127.0.0.1";
  int port = 8888;
  std::string user = "admin";
  std::string password;
  int channel = 0;
  bool vga = false;
};

// Runs the steps of `args` (the live options with their values, in order).
// 0 on success; 1 login refused or no device record; 2 bad arguments; 3 a
// step timed out.
int RunLiveProbe(const LiveProbeLogin& login, const std::vector<std::string>& args);

}  // namespace kiv::tools
