/*
 * Gives time playback access to the recorder's record index through three callbacks in a
 * local::SyncSource, handed over once all are set. They convert media types to local ones, so the
 * playback side needs no media headers.
 */
#include "main/sync_source.h"

#include "local/sync_source.h"
#include "media/audio_dec.h"
#include "media/rec_index.h"

namespace kiv {

void sync_source_install() {
  local::SyncSource s;
  s.index = [] {
    std::vector<local::SyncEntry> out;
    const std::vector<media::rec_index_t> copy = media::rec_index_snapshot();
    out.reserve(copy.size());
    for (const media::rec_index_t& e : copy) out.push_back({e.id, e.start, e.end, e.location});
    return out;
  };
  s.slot = [](int disk, uint32_t id, local::SyncSlot* out) {
    media::rec_slot_t r;
    // An unknown record returns before *out is touched, so the caller must not read it after -1.
    if (media::rec_index_get(disk, id, &r) != 0) return -1;
    out->size = r.size;
    out->start = r.start;
    out->end = r.end;
    out->name_time = r.name_time;
    out->channel = r.channel;
    out->type = r.type;
    out->flags = r.flags;
    out->location = r.location;
    out->writing = media::rec_index_is_open_file(disk, id, r.channel);
    return 0;
  };
  s.set_clock = [](uint32_t ms) { media::audio_pb_links().timepb_clock_ms = ms; };
  local::sync_source_set(s);
}

}  // namespace kiv
