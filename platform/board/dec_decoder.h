// The decoding side of one decoder slot of "/dev/dvr_dec": input buffers in
// the slot's bitstream window (handed out by DEC_GET_INPUT_BUFFER, handed
// back filled by DEC_PUT_INPUT_BUFFER), the decoder (H.264 through
// libavcodec), which frees each buffer once decoded, and the latest
// picture, which the monitor's painter scales into the slot's window while
// its display is started and visible. A sample is decoded by the thread
// that puts it, before the put returns, so that nothing wakes up for a
// picture; a slow decoder's samples (tests), and those put while another
// thread decodes, are queued to the slot's worker, in their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiv::board {

struct SlotDecodeStats {
  uint64_t queued = 0;     // buffers handed to the decoder
  uint64_t decoded = 0;    // pictures out of the decoder
  uint64_t errors = 0;     // buffers the decoder refused
  uint64_t empty = 0;      // buffers given back without bytes
  uint64_t refused = 0;    // requests for a buffer while none was free
  int free_buffers = 0;
  int width = 0, height = 0;  // of the latest picture
  uint32_t delay_ms = 0;      // the injected slowness per picture
};

class SlotDecoder {
 public:
  // `window_fd`: the slot's bitstream window (kDecWindowBytes).
  SlotDecoder(int slot, int window_fd);
  ~SlotDecoder();
  SlotDecoder(const SlotDecoder&) = delete;
  SlotDecoder& operator=(const SlotDecoder&) = delete;

  // The 52-byte input buffer records. 0, or -1 with errno.
  int get_buffer(uint8_t* rec);
  int put_buffer(const uint8_t* rec);
  // Scales the latest picture into an RGB24 area. false when there is none.
  bool paint(uint8_t* dst, int stride, int w, int h);
  // Forgets the pictures (the slot's display stopped).
  void clear();
  SlotDecodeStats stats();
  // A slow decoder (tests): every picture takes at least this long.
  void set_delay_ms(uint32_t ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::board
