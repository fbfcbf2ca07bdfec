// The network data module's look-up thread. What a download or a network
// playback needs before its answer (the rec.log slot, its partition made
// ready, the recording held for playback, its file opened and, for a file
// still being closed, what of it is whole) takes the record index's lock
// and reads the disks: it is done here, never on the module's thread, so
// that a slow or failing disk holds up that one request and not every
// client's live video. The module posts a request and takes its result on
// a later pass (the descriptor becomes readable when results wait). The
// in-playback marks are given back through this thread too, in the order
// they were taken.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/unique_fd.h"
#include "net/avcodec_trans.h"

namespace kiv::net::avc {

// A recording held for playback: its slot's in-playback mark
// (`rec_index_mark_playing`), which the deletion run passes over. Taken by
// the look-up thread; let go when the hold is reset or destroyed, from
// whichever end of the session (stopped, closed by the client, failed,
// dropped with its slot).
class RecordingHold {
 public:
  RecordingHold() = default;
  RecordingHold(int disk, uint32_t slot_id) : disk_(disk), slot_id_(slot_id), held_(true) {}
  ~RecordingHold() { reset(); }
  RecordingHold(RecordingHold&& o) noexcept;
  RecordingHold& operator=(RecordingHold&& o) noexcept;
  RecordingHold(const RecordingHold&) = delete;
  RecordingHold& operator=(const RecordingHold&) = delete;
  void reset();
  bool held() const { return held_; }

 private:
  int disk_ = 0;
  uint32_t slot_id_ = 0;
  bool held_ = false;
};

enum class LookupKind { download, playback };

struct LookupRequest {
  LookupKind kind = LookupKind::download;
  int user = 0;
  int slot = 0;
  uint64_t ticket = 0;  // given by lookup_post
  uint8_t disk_byte = 0;
  uint32_t slot_id = 0;
  // A download whose wait for the close of its file is over: what the file
  // holds whole goes.
  bool last = false;
};

struct LookupResult {
  LookupRequest req;
  // 0, or the answer's status (AVCODEC_ERROR_DISK, AVCODEC_ERROR_FILE).
  uint32_t status = 0;
  NetRecording rec;
  // With status 0 (a download not waiting for a close): the recording held,
  // and its file opened (a download's descriptor, a playback's file).
  RecordingHold hold;
  UniqueFd file;
  std::unique_ptr<NetPbFile> pb_file;
};

// Starts the thread with the services it uses (find_recording,
// open_recording, mark_playing). 0, or -1 when the thread cannot start
// (requests are then served on the caller's thread).
int lookup_start(const AvcodecServices& services);
// Serves what was posted, ends the thread and lets go of what results
// nobody took held.
void lookup_stop();
// Posts a request; its ticket (never 0).
uint64_t lookup_post(LookupRequest req);
// The results that came in since the last call.
std::vector<LookupResult> lookup_take();
// Readable while results wait; -1 before the first start.
int lookup_fd();

}  // namespace kiv::net::avc
