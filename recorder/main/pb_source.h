// Installs playback's view of the recordings and of the audio output
// thread (local/pb_source.h), built on the recording library and the
// record index.
#pragma once

namespace kiv {

void pb_source_install();

}  // namespace kiv
