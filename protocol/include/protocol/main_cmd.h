// Command tags served by the main module (module 1).
#pragma once

#include <cstdint>

namespace kiv::proto {

enum MainCmd : uint32_t {
  MAIN_CMD_SYS_INFO = 0x10001,
  MAIN_CMD_NET_PARAM = 0x10003,
  MAIN_CMD_REBOOT = 0x10004,
  MAIN_CMD_SYS_UPDATE = 0x10005,
  MAIN_CMD_REGISTER = 0x10006,
  MAIN_CMD_SYS_PARAM = 0x10007,
  MAIN_CMD_LOCAL_DISPLAY = 0x10008,
  HD_SYSTEM_POWEROFF_ACK = 0x1000a,
  MAIN_CMD_SHUTDOWN = 0x1000b,
  MAIN_CMD_LOG_POWEROFF_ACK = 0x1000c,
};

// Log-event message to the logger: param = event code, no body, no answer.
constexpr uint32_t LOG_CMD_EVENT = 0x70007;
// Panel: the system is ready (operateType 4, no body).
constexpr uint32_t PANEL_SYSTEM_READY = 0xf0009;

}  // namespace kiv::proto
