// Motion detection on the macroblock information the H.264 encoder driver
// hands out with every frame; no picture is decoded.
//
// For each channel one stream is the motion stream. Every interval-th frame
// of it updates a per-macroblock model; the channel moves when at least the
// alarm threshold of macroblocks inside the user's area move. The encoder
// thread (enc_capture.h) owns one md_state_t per channel and collects the
// moving channels into the bit mask it sends to the front-chip server.
//
// Macroblock information: one 64-byte record per macroblock in raster
// order; bytes 40-47 are two little-endian words w0, w1. In each word bits
// 0-6 and 8-14 are 7-bit signed components (w0: a, b; w1: p, q), bits 20-27
// a level byte (w0 the low, w1 the high byte of the macroblock's level) and
// bits 28-31 of w0 the macroblock type (5 and 6: skipped).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::media {

constexpr int kMdSensitivities = 5;
// Per-macroblock motion threshold by sensitivity 0-4.
constexpr std::array<uint8_t, kMdSensitivities> kMdCellThreshold = {7, 12, 17, 22, 27};
constexpr int kMdAreaRows = 16;
constexpr int kMdAreaColumns = 32;
constexpr int kMdLevelMargin = 50;  // a macroblock counts only above the scene level by this

struct md_param_t {
  int brightness_check = 1;
  int static_th = 2;  // analysed frames a skipped macroblock needs to count as static
  int bright_jump_th = 200;
  int weight = 2;              // of the old average against the new component
  std::vector<uint8_t> area;   // per macroblock: 1 inside the motion area
  std::vector<uint8_t> mb_th;  // per macroblock: motion threshold
};

struct md_model_t {
  int mbw = 0, mbh = 0;
  std::vector<int32_t> avg;  // per macroblock the running averages of a, b, p, q
  std::vector<uint8_t> motion;
  std::vector<uint32_t> static_cnt;
  std::vector<uint8_t> static_flag;
  int32_t scene_level = 0;  // average level of still macroblocks
  int32_t prev_level = 0;
  int32_t level_th = 0;
  int skip = 0;
};

struct md_result_t {
  int count = 0;  // moving macroblocks inside the area
  std::vector<uint8_t> flag;
};

// What the motion set-up needs of one stream of the channel.
struct md_stream_info {
  int resolution = 0;  // index 0-7 (1: 352 x 240 or 352 x 288)
  int frame_rate = 0;
  int width = 0;
  int height = 0;
};

// A channel's motion state, kept in the encoder thread's channel record.
struct md_state_t {
  int stream = -1;  // motion stream; -1 when released
  int frame_count = 0;
  int interval = 1;  // frames between analyses
  int alarm_th = 1;  // macroblocks
  int sensitivity = 0;
  std::array<uint32_t, kMdAreaRows> area{};  // bit c of row r: cell (r, c)
  int cells_inside = 0;
  md_param_t param;
  md_model_t model;
  md_result_t result;
};

// The motion stream: of the streams of resolution index 1, the one with the
// higher frame rate (the main stream on a tie); stream 0 when neither is.
int try_select_md_stream(const md_stream_info streams[2]);
// Set-up from the channel's streams, sensitivity and area; the model starts
// from zero. 0, or -1 ("favc_motion_info_init error") when the buffers
// cannot be had.
int do_md_init(md_state_t* md, const md_stream_info streams[2]);
// Frees the model and sets the motion stream to -1.
void md_release(md_state_t* md);

// Allocate (zeroed) and free the per-macroblock arrays. 0 / -1.
int md_alloc(md_param_t* param, md_result_t* result, md_model_t* model, int mbw, int mbh);
void md_free(md_param_t* param, md_result_t* result, md_model_t* model);

// One analysis of `size` bytes of macroblock information (mbw x mbh records
// of 64 bytes). The result's count is the number of moving macroblocks
// inside the area; 0 while a change of the scene level is suppressed. -1
// (nothing changes) when the information is too short for the model.
int md_analyse(const uint8_t* mb_info, size_t size, const md_param_t* param, md_result_t* result, md_model_t* model);

// Decodes a 64-byte cfg_motion_area_t (16 little-endian u32 row masks).
std::array<uint32_t, kMdAreaRows> md_area_rows(const uint8_t area[64]);

}  // namespace kiv::media
