// The encoder thread `cap0_enc_proc` and its apply thread `enc_apply_proc`:
// they drive the board's H.264 encoder ("/dev/dvr_enc", requests and
// records in board/encoder/dvr_enc.h) for the eight channels of encoder
// group 0.
//
// At start every channel is created with a main and a sub stream and both
// are started; they are never closed. From then on the thread polls the
// driver, takes each encoded bitstream buffer and, when a consumer has
// started that channel and stream through the broker (cap_enc.h), adds it to
// the video frame store without copying; other buffers go straight back to
// the driver. Parameter changes, forced key frames and applies are queued
// as 160-byte `enc_apply_t` records on a pipe and executed in order by the
// apply thread, never from the poll loop. A stream started from nothing is
// waited on (and its frames taken in) only once the apply thread has
// carried out its start, so that it begins with one key frame of its new
// parameters. Motion detection (motion.h) runs
// on the driver's macroblock information; moving channels go to the
// front-chip server "/tmp/front_chip" as a bit mask.
//
// Channel numbers: commands and frames carry the logical channel 0-7; the
// driver's channel records are indexed by the physical input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "media/enc_msg.h"
#include "media/motion.h"

namespace kiv::media {

constexpr int kCreateWords = 79;  // 316-byte create record
constexpr int kBlockFirstWord = 23;
constexpr int kUpdateWords = 38;  // 152-byte update block
constexpr int kRateWords = 5;     // 20-byte rate-control record
constexpr size_t kEncApplySize = 160;

// Size table by resolution index 0-7.
struct EncSize {
  int width, height;
};
EncSize enc_size(bool ntsc, int resolution);
// Initial quantiser of quality index 0-20 (20 for any other index).
int enc_quality_q(int quality);
// Bits per second of bit-rate byte 6 (bit 7 set: (byte & 0x7F) x 8192).
uint32_t enc_bit_rate(uint8_t b);

// Per logical channel and stream.
struct enc_stream_state_t {
  bool running = false;
  int start_count = 0;
  uint16_t seq = 0;
  uint32_t video_system = 0;  // 0 PAL, 1 NTSC
  int encode_format = 1;      // resolution index of the frames now coming
  uint32_t ref_count = 3;
  uint8_t audio_flag = 0;
  // Frame-rate report.
  uint32_t frames = 0;
  uint32_t acc_ms = 0;
  bool just_started = false;
  uint32_t prev_ms = 0;
  // A forced key frame not yet seen, and the other frames seen since.
  bool force_key = false;
  uint32_t since_force = 0;
};

// Per physical channel: what the driver knows of it.
struct enc_chn_t {
  bool enabled = false;
  int fd = -1;  // the channel's own "/dev/dvr_enc" descriptor
  int poll_index = -1;
  uint8_t* area = nullptr;  // mapped bitstream area
  size_t area_len = 0;
  uint8_t* base[3] = {};  // main, sub, snapshot buffers inside it
  int res[2] = {1, 1};    // resolution index per stream
  std::array<uint32_t, kRateWords> rc[2]{};
  // The rate-control records as the driver reads them, through a handle.
  uint8_t rc_bytes[2][kRateWords * 4] = {};
  uint32_t rc_handle[2] = {};
  std::array<uint32_t, kCreateWords> create[2]{};
  md_state_t md;
  int snap_state = 0;  // 0 idle, 1 requested, 2 armed
};

// Word n of a stream's parameter block.
inline uint32_t& enc_block_word(enc_chn_t& c, int stream, int n) {
  return c.create[stream][size_t(kBlockFirstWord + n)];
}
// The streams as the motion set-up sees them.
void enc_md_streams(const enc_chn_t& c, md_stream_info out[2]);

// Fills physical channel `phys`'s create records from the templates of the
// video system: the main stream at the system encode format with the frame
// rate and key interval of `main_param`, the sub stream from its template;
// rate-control records at their initial values.
void enc_chn_init(enc_chn_t* c, int phys, bool pal, int encode_format, const uint8_t main_param[8]);
// Turns a parameter record into the stream's create-record words, its
// rate-control record and the stream state; re-runs the motion set-up
// when the motion stream changes. 0.
int enc_param_calc(int stream, enc_stream_state_t* st, enc_chn_t* c, const enc_param_msg_t& m);
// The update block that stages new parameters (command 3) for a stream.
std::array<uint32_t, kUpdateWords> enc_update_params(const enc_chn_t& c, int stream);

// Starts the encoder thread with the start record; it writes frame-rate
// records to `stat_fd` (a pipe's write end, which it then owns). 0 / -1.
int enc_capture_start(const enc_start_t& start, int stat_fd);
// Ends the encoder and apply threads and closes the channels (tests).
void enc_capture_stop();
// Called by the apply thread before it carries out a record of the given
// type (0 forced key frame, 1 parameters, 2 apply); tests hold it there.
void enc_capture_set_apply_hook(std::function<void(uint32_t type)> hook);
// Installs the map from logical channel to physical input (identity until
// start-up installs the decoder chips' map).
void enc_set_channel_map(int (*map)(int));

// What the encoder thread has done (benchmarks, tests).
struct EncCaptureStats {
  uint64_t frames_added = 0;
  uint64_t add_failed = 0;
  uint64_t returned_unrequested = 0;  // buffers of streams nobody started
  uint64_t motion_reports = 0;
  int64_t cpu_us = 0;  // the encoder thread's own CPU time
};
EncCaptureStats enc_capture_stats();

}  // namespace kiv::media
