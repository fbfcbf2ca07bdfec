// The encoder chip's codecs, done with libavcodec: H.264 through libx264 in
// the board's bitstream form, and JPEG for snapshots.
#pragma once

#include <cstdint>
#include <vector>

#include "board/encoder/scene.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kiv::board::enc {

struct EncParams {
  int width = 352;
  int height = 288;
  int fps = 25;
  int key_interval = 20;  // frames
  int init_q = 24;
  int max_q = 44;
  int min_q = 24;
  uint32_t bit_rate = 0;  // bits per second; 0: variable bit rate at the initial quantiser
  uint32_t max_rate = 0;  // cap of the rate-control record (0: none)
  bool operator==(const EncParams&) const = default;
};

// One H.264 stream. Every access unit comes out with 4-byte start codes, a
// key frame as exactly SPS, PPS, IDR slice, another frame as one slice; no
// access unit delimiter and no SEI.
class H264Encoder {
 public:
  H264Encoder() = default;
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  int open(const EncParams& p);  // 0 or -1
  void close();
  bool is_open() const { return ctx_ != nullptr; }
  const EncParams& params() const { return params_; }
  // Encodes one picture of the open size. 0 with the access unit in `out`, or -1.
  int encode(const Picture& pic, bool force_key, std::vector<uint8_t>& out, bool& key);

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int64_t pts_ = 0;
  EncParams params_;
  std::vector<uint8_t> sps_, pps_;
};

// A libx264 encoder with the board's settings for `p`, opened; null when
// it cannot be. The caller frees it (avcodec_free_context).
AVCodecContext* open_x264(const EncParams& p);

// Encodes one picture as a baseline JPEG file image. 0 or -1.
int encode_jpeg(const Picture& pic, std::vector<uint8_t>& out);

// Quiets the codec library's console output (once per process).
void codec_quiet();

}  // namespace kiv::board::enc
