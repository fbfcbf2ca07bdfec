// The board's "/proc" and "/sys" inside the root, as the recorder's
// utilities and the tools server read and write them.
#pragma once

#include <string>

namespace kiv::board {

// Power-on state: nothing mounted ("/proc/mounts" emptied, every mount point
// given its folder back), no driver module loaded ("/proc/modules" empty), an
// empty routing table ("/proc/net/route"), the kernel's write-back settings
// under "/proc/sys/vm", and the root file system's driver modules
// ("/lib/modules/ds1307.ko"). 0 or -1.
int procfs_power_on();

// A block device as sysfs shows it: "/sys/block/<name>/device/" with the
// entry "scsi_device:<host>:0:0:0" and the "vendor" and "model" files
// (space-padded to 8 and 16 characters, as SCSI reports them), plus one
// folder "<name><n>" for each of `partitions` partitions. 0 or -1.
int sysfs_add_block_device(const std::string& name, int scsi_host, const std::string& vendor,
                           const std::string& model, int partitions = 0);
void sysfs_remove_block_device(const std::string& name);

}  // namespace kiv::board
