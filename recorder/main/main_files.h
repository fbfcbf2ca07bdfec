// The main module's copy of the network section on flash,
// "/mnt/mtd/net_param.txt" (240 bytes), written with mode 0600 as it holds
// passwords. The DDNS account files are the network links'
// (net/ddns_files.h).
#pragma once

namespace kiv::core {

// 0 / -1 ("Cannot open net param file.", "Cannot create file.",
// "=3= net param : fwrite").
int net_param_save();

}  // namespace kiv::core
