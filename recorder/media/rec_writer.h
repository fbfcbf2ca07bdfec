// The record writer thread `record_process`: it follows the record cursors
// of the video and audio frame stores and appends every main-stream video
// frame and every audio block of a channel with an open file to that
// channel's kif recording, without copying the payload. It decides nothing:
// the record manager (rec_manage.h) allocates every recording's slot and
// name and drives the writer over "/tmp/rec_svr" with rec_proc_cmd_t
// commands (open, close, switch). For channels with prerecording switched
// on the writer keeps a rolling prerecord file (rotated every 30 s, at most
// two kept) that a recording adopts when it starts.
//
// A switch loses no frame: the writer opens the new file, asks the encoder
// for a key frame, and the old file takes every frame until that key
// frame, the new file's first, comes (at most kRecSwitchWaitMs); the new
// file takes the channel's sound from that round on. An old file that holds
// less than a second of video is not ended at once: the key frame is asked
// for once it does (at most kRecSwitchWaitMs later), so that two changes in
// a row leave no recording of a frame or two. The prerecord file's rotation
// changes files the same way. The writer's finisher
// thread is the one place where a recording is finished: the old file of a
// switch, and the file of a close, are closed, synced and entered into
// their slots there, in the order they came, so that the rounds never wait
// for a sync; such a command counts as taken once its file is finished.
//
// rec_proc_cmd_t, manager to writer (little-endian, 8-byte head + 112):
//   0 u16 command (3 open, 4 close, 5 switch)   2 u16 channel 0-7
//   4 u32 body length (112)
//   8 u32 location (disk << 4 | partition) of the file the command is about
//   12 u32 rec.log slot id of that file   16 u32 record type 0-4
//   20 char[96] path of the file to create (open, switch), terminated
//   116 u32 close: 1 when the close is part of a restart
// The writer's registration on "/tmp/rec_svr": u16 2, u16 0, u32 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/kif.h"
#include "protocol/config_records.h"

namespace kiv::media {

enum RecProcCmd : uint16_t {
  REC_PROC_OPEN = 3,
  REC_PROC_CLOSE = 4,
  REC_PROC_SWITCH = 5,
};

constexpr size_t kRecProcHeadSize = 8;
constexpr size_t kRecProcBodySize = 112;
constexpr size_t kRecProcCmdSize = kRecProcHeadSize + kRecProcBodySize;
constexpr size_t kRecProcPathSize = 96;
static_assert(20 + kRecProcPathSize + 4 == kRecProcCmdSize);

constexpr const char* kRecSvrPath = "/tmp/rec_svr";
constexpr const char* kRecProcClientPath = "/tmp/rec_proc";
// Client types of "/tmp/rec_svr" (the first u16 of the 8-byte registration).
constexpr uint16_t REC_CLIENT_BACKUP = 1;
constexpr uint16_t REC_CLIENT_WRITER = 2;
constexpr size_t kRecClientRegSize = 8;

// A file whose payload passes this asks the manager for a new file.
constexpr uint64_t kRecFileSizeLimit = 1900000000;
// A file smaller than this loses its slot (and is removed) when closed.
constexpr uint32_t kRecFileMinSize = 4000;
constexpr int kPrerecPeriodMs = 30000;
// One round writes at most this many video frames and audio blocks.
constexpr int kRecRoundFrames = 3000;
// Idle rounds wait this long for a command; a round that passed at least
// kRecBacklogFrames frames of a store waits only kRecBacklogWaitMs.
constexpr int kRecIdleWaitMs = 120;
constexpr int kRecBacklogFrames = 1000;
constexpr int kRecBacklogWaitMs = 2;
// A switch waits this long (system time) for the new file's first key
// frame, the old file taking the frames meanwhile; then it goes on without.
// A switch of a file younger than a second of video waits at most as long
// again before it asks for that key frame.
constexpr int kRecSwitchWaitMs = 2000;
// Every 15th audio block after audio started is a key sample.
constexpr int kRecAudioKeyEvery = 15;
// Recordings that may wait for the finisher (some four minutes of file
// changes of eight channels). One more, when the disk's syncs hang, is
// closed on the writer's thread without a sync and left to the next start
// as a failed sync is (its slot keeps the manager's entry), reported as a
// disk error: frames never wait for the disk, and no recording is lost.
constexpr size_t kRecFinishJobsMax = 32;

// One field list gives the encoder and the decoder (protocol's record codec).
struct rec_proc_cmd_t {
  static constexpr size_t kSize = kRecProcCmdSize;
  uint16_t cmd = 0;
  uint16_t channel = 0;
  uint32_t length = kRecProcBodySize;  // the body's length, set by the encoder
  uint32_t location = 0;
  uint32_t slot_id = 0;
  uint32_t type = 0;
  char path[kRecProcPathSize] = {};
  uint32_t restart = 0;
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.cmd);
    f(s.channel);
    f(s.length);
    f(s.location);
    f(s.slot_id);
    f(s.type);
    f(s.path);
    f(s.restart);
  }
};
static_assert(proto::cfg_wire_size<rec_proc_cmd_t>() == kRecProcCmdSize);
static_assert(proto::cfg_offset_of(&rec_proc_cmd_t::length) == 4);
static_assert(proto::cfg_offset_of(&rec_proc_cmd_t::path) == 20);
static_assert(proto::cfg_offset_of(&rec_proc_cmd_t::restart) == 116);

void rec_proc_cmd_encode(const rec_proc_cmd_t& c, uint8_t out[kRecProcCmdSize]);
// The announced body length of a command head.
uint32_t rec_proc_cmd_length(const uint8_t head[kRecProcHeadSize]);
// Decodes a whole command (head and `body_len` body bytes). False, and
// nothing to act on, when the body is not exactly 112 bytes, the channel is
// above 7, the command unknown, the record type above 4 or the path not
// terminated within its field.
bool rec_proc_cmd_decode(const uint8_t head[kRecProcHeadSize], const uint8_t* body, size_t body_len,
                         rec_proc_cmd_t* out);

// What a channel's open recording holds.
struct rec_file_ctx {
  kif_file* file = nullptr;
  kif_stream* video = nullptr;
  kif_stream* audio = nullptr;
  uint32_t prerec_start = 0;  // start time of the current prerecord file
  uint32_t prerec_prev = 0;   // start time of the previous prerecord file (0: none)
  int res = -1;               // resolution index the open file was made for
};

// Creates the recording `path` (a target path) with its video stream, and
// its audio stream when the channel records audio. 0 or -1 (the context then
// holds no handles).
int rec_kif_open(int channel, const char* path, rec_file_ctx* ctx);
// Closes what is open and clears the handles. 0.
int rec_kif_close(int channel, rec_file_ctx* ctx);
// 1 when `data` (`len` bytes) begins with an H.264 sequence parameter set
// (00 00 00 01 67), else 0. With mode 1 `count` receives the bytes before
// the first IDR slice (00 00 00 01 65), or `len` when there is none.
int rec_sps_check(const uint8_t* data, uint32_t len, unsigned* count, int mode);

// Starts `record_process`. 0 / -1.
int record_process_start();
// Ends the thread and closes every open file (tests; the program never does).
void record_process_stop();

// True while no channel has a file open and the finisher has none left to
// finish (starts set): the power-off waits for it.
bool rec_writer_idle();
// Whole commands the writer has read on its present connection to the
// manager (each one done before it is counted), from 0 at the connection's
// registration.
uint64_t rec_writer_commands_taken();
// The writer's connections to the manager so far: one more each time it
// connects, where its count of taken commands starts again.
uint64_t rec_writer_connection();
// Writes one command on the writer's own "/tmp/cap_enc" connection (the
// record manager pauses and resumes the encoder through it). 0 / -1.
int rec_writer_enc_cmd(uint16_t cmd, uint16_t chn);

// What the writer has done (tests, benchmarks).
struct RecWriterStats {
  uint64_t video_frames = 0;  // samples written
  uint64_t audio_blocks = 0;
  uint64_t bytes = 0;
  uint64_t rounds = 0;
  int64_t cpu_us = 0;  // the writer thread's own CPU time
  int64_t busy_us = 0;  // time spent in the rounds that wrote something
};
RecWriterStats rec_writer_stats();

// Timer callbacks (timer thread): each only sends a message or a command.
int rec_prerec_timeout(intptr_t channel);
int restart_rec(intptr_t arg);      // arg: channel << 16 | record type
int stop_alarm_rec(intptr_t arg);   // arg: channel << 16 | record type

}  // namespace kiv::media
