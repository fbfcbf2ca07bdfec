// Installs time playback's view of the record index and of the audio
// output thread (local/sync_source.h).
#pragma once

namespace kiv {

void sync_source_install();

}  // namespace kiv
