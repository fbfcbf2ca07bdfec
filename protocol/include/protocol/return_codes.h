// Return codes carried in cmdReturnCode. A module's codes share its command
// tag space, so several values are also command tags of the same module;
// they are kept here, apart from the tags, so the two are never confused.
#pragma once

#include <cstdint>

namespace kiv::proto {

enum ReturnCode : uint32_t {
  RET_OK = 0,
  // Main module (1).
  MAIN_ERROR_NO_MODULE = 0x10001,  // the router found no module with the destination id
};

}  // namespace kiv::proto
