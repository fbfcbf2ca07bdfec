// Block devices as the board's commands see them. The simulated disks
// register a resolver that maps a device name ("/dev/sda1") to the host
// folder holding that partition's files; mount and the disk tools ask it.
#pragma once

#include <functional>
#include <string>

namespace kiv::shell {

// true and the host folder when the device exists; false otherwise.
using BlockResolver = std::function<bool(const std::string& device, std::string& host_folder)>;

void set_block_resolver(BlockResolver resolver);
bool resolve_block_device(const std::string& device, std::string& host_folder);

}  // namespace kiv::shell
