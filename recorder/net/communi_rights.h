// The rights check of the communication manager: which bit of which rights
// word a command needs. Words 1 and 2 of an account's three rights words
// are checked; word 0 is the menu program's own.
#pragma once

#include <cstdint>

namespace kiv::net {

struct RightBit {
  int word = 0;  // 1 or 2; 0: the command needs no right
  int bit = 0;
};

// The right a command needs (word 0 when it needs none).
RightBit communi_right_of(uint32_t cmdTag);

// 1 allowed, 0 refused. rights: the user's three rights words.
int communi_check_right(uint32_t cmdTag, uint16_t operateType, const uint32_t rights[3]);

}  // namespace kiv::net
