// MAIN_MANAGE_MODULE (module 1): its router link, receive thread and the
// sender used by all of the main program's own messages.
#pragma once

#include <cstdint>

#include "core/module.h"

namespace kiv::core {

// Clears the switch information, connects and registers, starts
// main_msg_recv. 0 / -1.
int main_module_create();
Module* main_module();

// Fills the header in front of a body and writes both in one write on the
// main module's router socket. 0 / -1.
int main_send_msg(uint16_t srcModule, uint16_t tagModule, uint32_t seq, uint32_t cmdTag, uint32_t param,
                  uint16_t operateType, uint16_t channel, uint32_t cmdReturnCode, const void* body = nullptr,
                  uint32_t cbSize = 0);

}  // namespace kiv::core
