// What time playback needs of the record index and of the audio output
// thread, beyond playback's view of the recordings (pb_source.h). The
// program installs it at start-up (`sync_source_set`).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kiv::local {

// An entry of the record index sorted by start time.
struct SyncEntry {
  uint32_t id = 0;
  uint32_t start = 0, end = 0;
  uint8_t location = 0;  // disk << 4 | partition
};

// A rec.log slot, with whether disk.log lists it as the file being written
// for its channel.
struct SyncSlot {
  uint32_t size = 0, start = 0, end = 0, name_time = 0;
  uint8_t channel = 0, type = 0, flags = 0, location = 0;
  bool writing = false;
};

struct SyncSource {
  // A copy of the sorted record index, taken under the record index's lock.
  std::function<std::vector<SyncEntry>()> index;
  // A rec.log slot of a disk, read under the record index's lock. 0 or -1.
  std::function<int(int disk, uint32_t id, SyncSlot* out)> slot;
  // The time-playback clock (ms) the audio output thread reads; 0 stops it.
  std::function<void(uint32_t ms)> set_clock;
};

void sync_source_set(const SyncSource& s);
const SyncSource& sync_source();

}  // namespace kiv::local
