// Finding a sample of a recording's stream by its timestamp (time playback
// and the audio output thread).
#pragma once

#include <cstdint>

namespace kiv::media {

struct kif_stream;

// The sample number whose timestamp equals `t_ms`, found by binary search
// over the sample headers between `low` and `high`; without an exact hit,
// the first sample from there on whose timestamp is not below `t_ms` (the
// walk stops at a sample that cannot be read). An exact hit prints
// "Find it! ts_index[%d] \n"; a probe that cannot be read prints
// "Find error! " and gives `low`.
int ts_index_search(kif_stream* stream, uint32_t t_ms, int low, int high);

}  // namespace kiv::media
