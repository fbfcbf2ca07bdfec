// The recorder's channel count. Every per-channel table, record and loop of
// the programs and the board is sized by this one constant.
#pragma once

namespace kiv::proto {

constexpr int kChannelCount = 8;

}  // namespace kiv::proto
