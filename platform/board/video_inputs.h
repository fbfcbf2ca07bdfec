// The camera inputs as the recorder's drivers see them, beside the encoder:
//
// "/dev/novid", the video-loss and TV-system detector. Opened read-only.
// ioctl 0xc00c6828 takes {u32 chip type, u32 2, u32 2} (12 bytes) and starts
// the detector's polling; the chip type must be the fitted chips' (0 NVP1104,
// 1 TW2864 ... 4 TW2867) and the two intervals non-zero. From then on each
// read returns the words that changed since that descriptor last read them,
// up to two u32 words (4 or 8 bytes): first a TV-system word 0x0001xxxx
// (bit c set: camera c delivers PAL; a cut camera keeps its last bit), then
// a video-loss word (bit c set: camera c has no video). Right after the
// polling starts both words count as changed (the video-loss word only when
// some camera is cut). A read blocks until a word changes (EAGAIN with
// O_NONBLOCK); the descriptor is readable exactly while one has.
//
// "/dev/fcap_input", the capture input. FINPUT_IOSCHANNEL 0x40044101 takes a
// u32 (the input group, 0); FINPUT_IOSWINOFFSET 0x400C4103 takes
// {i32 channel 0-7, i32 x, i32 y} and keeps that channel's capture window
// offset.
//
// The cameras are the encoder model's (EncoderModel::scene): `camera CH
// cut|on` cuts a cable, `camera CH pal|ntsc` fits a camera of that TV
// system. A camera not told otherwise delivers the board's own system, the
// TV word ("PAL" or "NTSC") its boot script "/mnt/mtd/boot.sh" held at
// power-on, as the drivers are loaded with it.
//
// The decoder chips' picture registers (board/decoder_chips.h) are followed
// as they are written: each camera's adjustment goes to the encoder model,
// which draws the camera's picture with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "board/change_device.h"
#include "board/decoder_chips.h"
#include "board/devices.h"
#include "protocol/channels.h"

namespace kiv::board {

class I2cBus;
class EncoderModel;

constexpr unsigned long kNovidSetPolling = 0xc00c6828;
constexpr size_t kNovidPollingSize = 12;
constexpr uint32_t kNovidTvWordTag = 0x10000;

constexpr unsigned long kFinputSetChannel = 0x40044101;
constexpr unsigned long kFinputSetWinOffset = 0x400C4103;
constexpr size_t kFinputWinOffsetSize = 12;

struct NovidState {
  uint32_t loss = 0;      // bit c: camera c has no video
  uint32_t pal = 0;       // bit c: camera c delivers PAL
  int opens = 0;
  int polling = 0;        // descriptors whose polling was started
  uint64_t words_read = 0;
};

// What one descriptor of "/dev/novid" has read.
struct NovidSeen {
  bool polling = false;
  bool tv_sent = false;       // a TV-system word was read
  uint32_t tv = 0, loss = 0;  // as last read
};

class NovidModel : public ChangeDevice<NovidSeen> {
 public:
  explicit NovidModel(DecoderKind kind) : kind_(kind) {}
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;

  // The board's face: what the cameras deliver now.
  void set_signals(uint32_t loss, uint32_t pal);
  NovidState state();

 protected:
  void opened_locked(NovidSeen& s) override;
  void closed_locked(NovidSeen& s) override;
  bool pending_locked(const NovidSeen& s) const override;
  size_t take_locked(NovidSeen& s, uint8_t* buf, size_t n) override;

 private:
  const DecoderKind kind_;
  NovidState st_;
};

struct CaptureWindow {
  bool set = false;
  int x = 0, y = 0;
};
struct CaptureInputState {
  int opens = 0;
  int group = -1;  // last FINPUT_IOSCHANNEL argument
  CaptureWindow window[proto::kChannelCount];
};

class CaptureInput : public Device {
 public:
  int open(int flags) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void reset() override;
  CaptureInputState state();

 private:
  std::mutex lock_;
  CaptureInputState st_;
};

// Adds "/dev/novid" and "/dev/fcap_input", joins the decoder chips'
// registers and the cameras to them and to the encoder, and registers the
// board control command "decoder" and the board's decoder set-up tool
// "decoder_det_set".
void video_inputs_start(std::shared_ptr<I2cBus> bus, std::shared_ptr<EncoderModel> enc);
void video_inputs_stop();

std::shared_ptr<NovidModel> novid();
std::shared_ptr<CaptureInput> capture_input();
// The TV system the board came up in: 0 PAL, 1 NTSC.
int board_video_system();

}  // namespace kiv::board
