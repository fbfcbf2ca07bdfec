// Mounts of the board. The sandbox "/proc/mounts" is the one record of what
// is mounted, in the usual format ("<device> <dir> <type> <options> 0 0"),
// shared by the tools server (which mounts) and the recorder (which reads
// it). A mounted partition appears at its mount point: the mount point
// becomes a symbolic link to the folder that holds the partition's files
// (from the block-device resolver); a mount point that held files keeps them
// aside, hidden, until the unmount puts the folder back.
#pragma once

#include <string>
#include <vector>

namespace kiv::shell {

struct MountEntry {
  std::string device;   // "/dev/sda1"
  std::string dir;      // target path, "/mnt/sda1"
  std::string type;     // "ext3"
  std::string options;  // "rw,noatime"
};

// The entries of "/proc/mounts" (empty when it is missing). Lines that
// mount_add did not write (names with "." or "..", blanks, repeated
// slashes, paths leaving the root) are left out: nothing ever acts on them.
std::vector<MountEntry> mounts_read();

// Mounts the folder `host_folder` (the partition's files) at e.dir. 0, or
// an errno value: ENOENT mount point missing, ENOTDIR not a folder, EBUSY
// the device or the mount point is already mounted, EINVAL a name the
// table cannot hold (a blank, line break or other control character, a
// "." or ".." component, the root itself) or a path that leaves the root,
// or what the file system reported. Repeated and trailing slashes are
// dropped from the names kept.
int mount_add(const MountEntry& e, const std::string& host_folder);
// Unmounts by mount point or device. 0, or EINVAL when nothing is mounted
// there, or what the file system reported.
int mount_remove(const std::string& dir_or_device);
// Power-on: every mount point gets its folder back, the record is emptied.
void mounts_clear();

}  // namespace kiv::shell
