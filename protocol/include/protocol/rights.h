// Which commands a client of the network server may send, in one place:
// the tags only modules exchange, the tags only the menu program's own link
// (connection 0) may send, and the right each command needs. The network
// server applies them to every command of the menu program and of PC
// clients; the network data module applies the rights to the commands of
// data connections; the menu program reads the same table for its screens.
#pragma once

#include <cstdint>

namespace kiv::proto {

// Tags that modules send one another and that no client may send: taking
// one from a client would let it hand out descriptors (0x30005), fake a
// module's answer or event (acknowledgements, log entries, disk events,
// alarms, the playback timers) or drive a module's internal steps (alarm
// outputs, the buzzer, protection periods, an output reset).
bool cmd_module_only(uint32_t cmdTag);

// Tags the menu program alone sends: the network switch, the output switch
// of the local monitor and the menu program's own saved view state. Any
// other connection is refused.
bool cmd_local_only(uint32_t cmdTag);

struct RightBit {
  int word = 0;  // 1 or 2; 0: the command needs no right
  int bit = 0;
};

// The right a command needs (word 0 when it needs none). Words 1 and 2 of
// an account's three rights words are checked; word 0 is the menu
// program's own.
RightBit communi_right_of(uint32_t cmdTag);

// 1 allowed, 0 refused. rights: the user's three rights words.
int communi_check_right(uint32_t cmdTag, uint16_t operateType, const uint32_t rights[3]);

}  // namespace kiv::proto
