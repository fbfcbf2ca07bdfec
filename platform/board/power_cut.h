// A power cut at a chosen moment, armed through board control:
//   power-cut-at sync NAME    as the recorder asks the disk to keep a file
//                             or folder named NAME ("disk.log", "rec.log", a
//                             recording's name), or whose path in the root's
//                             disks ends in NAME ("sda/part2": the folder of
//                             that partition), before the request is made
//   power-cut-at sync-all     as the recorder asks for a whole-system sync
//   power-cut-at mkfs DISK N  as a disk tool starts to make the file system
//                             of partition N of DISK (the partition is left
//                             as it was; those made before are empty)
//   power-cut-at none         disarms; without an argument: what is armed
// A cut fires once. It is kept in the root ("/board/power-cut") as well, as
// the disk tools run in the tools server, another process of the root: it
// asks the board for the power-off and answers only once the board is down.
//
// A disk that does not keep what it is given:
//   sync-fail NAME | none     the recorder's syncs of a file or folder named
//                             NAME (as above) fail with EIO until "none" (or
//                             the next power-on)
// A slow disk:
//   sync-slow NAME MS         each sync of a file or folder named NAME takes
//                             MS ms longer (several names at once) until
//   sync-slow NAME none       "NAME none", "none" or the next power-on
//   sync-slow none
#pragma once

#include <string>

namespace kiv::board {

// The control commands and the board's hook and fault rule on the seam of
// disk syncs (board_start); power_cut_stop removes them (board_stop).
void power_cut_start();
void power_cut_stop();

// In a disk tool, before it makes the file system of partition `n` of
// `disk`: when the cut was armed for it, the power goes now. True when it
// went (the tool then does nothing, and its answer reaches no one).
bool power_cut_before_mkfs(const std::string& disk, int n);

}  // namespace kiv::board
