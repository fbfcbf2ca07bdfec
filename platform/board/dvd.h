// The simulated DVD writer "sr0" and the board's burning tools.
//
// The drive lives in files under "/board/dvd/sr0" in the root, because the
// recorder (board control, sysfs) and the tools server (the burning tools)
// both use it:
//   state      present, disc inserted, fault, write speed, vendor, model, host
//   disc.iso   what is on the disc (a real ISO 9660 image after a burn)
//   image.iso  the image llburn stages before it streams it
// While present it shows as "/sys/block/sr0" (vendor, model, SCSI host).
//
// The tools, as the tools server runs them:
//   dvd+rw-format -force /dev/sr0
//       blanks the disc (fails without a disc or with the fault "format")
//   llburn <value> <list> <fifo>
//       reads the list (" <size> <path>" a line, target paths inside the
//       root only), makes an ISO 9660 image of the files with the host's
//       xorriso as its engine (arguments built here, files given one by one
//       as name=path, never through a shell) and streams it into the fifo
//   growisofs -use-the-force-luke=tty -Z /dev/sr0=<input>
//       writes the image from the input to the disc at the drive's speed and
//       reports "  <done>/<total> ( <p>.<d>%) @<x>x, remaining m:ss ..." lines
//       on standard output as it goes (the size comes from the image's
//       primary volume descriptor); the fault "burn" makes the write fail
//       half-way ("write failed", exit 5)
// Board control: dvd-add [usb] [speed=KB/s] [vendor=..] [model=..] [nodisc],
// dvd-remove, dvd-disc insert|eject, dvd-fault none|burn|format.
#pragma once

#include <string>

namespace kiv::board {

struct DvdSpec {
  bool usb = false;          // behind USB (SCSI host 6) or on the board (host 1)
  int speed_kbps = 5540;     // 4x
  bool disc = true;
  std::string vendor = "KIV";
  std::string model = "DVD+-RW DW-16";
};

int dvd_add(const DvdSpec& spec);
int dvd_remove();
// "insert" / "eject". 0 / -1.
int dvd_disc(const std::string& what);
// "none", "burn", "format". 0 / -1.
int dvd_fault(const std::string& fault);
// Host path of what is on the disc.
std::string dvd_disc_path();

// Board control's DVD commands (board start).
void dvd_register_control();
// dvd+rw-format, llburn and growisofs as shell commands (tools server).
void install_dvd_commands();

}  // namespace kiv::board
