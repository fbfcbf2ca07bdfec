// The DVD writer: finding the drive, formatting the disc and burning a file
// list through the board's burning tools, run by the tools server:
//   "dvd+rw-format -force <drive>"                 blanks the disc
//   "llburn <value> /tmp/burn_index /tmp/isoff"     makes the disc image from
//                                                   the list and streams it
//                                                   into the fifo
//   "growisofs -use-the-force-luke=tty -Z <drive>=/tmp/isoff > /tmp/mkiso_out_msg"
//                                                   writes the stream to the
//                                                   disc, its progress into
//                                                   the output file
// The output thread mkisofs_output follows "/tmp/mkiso_out_msg" while a burn
// runs (switched on and off by 4-byte messages on "/tmp/mkiso_ctrl_fifo")
// and hands every "NN.N%)" it finds to the burn's progress callback.
#pragma once

#include <cstddef>

namespace kiv::media {

constexpr const char* kDvdCtrlFifo = "/tmp/mkiso_ctrl_fifo";
constexpr const char* kDvdIsoFifo = "/tmp/isoff";
constexpr const char* kDvdOutMsg = "/tmp/mkiso_out_msg";
constexpr const char* kDvdBurnList = "/tmp/burn_index";
constexpr int kDvdToolTimeoutMs = 360000000;
constexpr int kDvdMaxDrives = 1;
// The output is read when this long passed without a control message.
constexpr int kDvdOutPollMs = 5000;
// How long the start waits for the output thread to open the control fifo
// (real time); a burn later tries again.
constexpr int kDvdCtrlOpenWaitMs = 30000;
constexpr int kDvdMbPerDisc = 3900;

struct dvd_drive_t {
  char dev_path[32] = {};  // "/dev/sr0"
  char vendor[50] = {};
  char model[50] = {};
  int host = -1;
  int on_usb = 0;  // the drive sits behind USB (SCSI host 2 or above)
};

using dvd_progress_fn = void (*)(int percent);

// Finds the drives ("sr0" under "/sys/block"), records them and refreshes
// the device nodes: at once when the drives found differ from those of the
// last refresh, else at most every few seconds (a scan asked for again and
// again runs no tool each time). The number of drives (0 or 1).
int dvd_drive_scan();
// A copy of drive n's record. 0 / -1.
int dvd_drive_get(int n, dvd_drive_t* out);
// "dvd+rw-format -force <device>". The tools server's result.
int dvd_format(const char* device);
// Formats and burns "/tmp/burn_index" to the drive; the progress goes to
// `cb`. The result of growisofs (0 success, > 0 its failure, < 0 it did not
// run).
int dvd_burn_start(const dvd_drive_t& drive, int value, dvd_progress_fn cb);
// Record manager start: makes the fifos, starts mkisofs_output and opens the
// control fifo. 0; -1 the thread could not start; -2 the fifo stayed closed.
int dvd_ctrl_init();
// Ends the output thread and closes the fifos (tests).
void dvd_ctrl_shutdown();

// The progress in a piece of burn output: the number before the last "%)"
// (its integer part), or -1 when there is none.
int dvd_progress_parse(const char* text, size_t len);

}  // namespace kiv::media
