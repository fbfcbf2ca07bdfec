// The simulated H.264 encoder behind "/dev/dvr_enc" and the apply call of
// "/dev/dvr_common" (requests and records in dvr_enc.h).
//
// Each channel's main and sub stream is encoded at its own size, rate, key
// interval, quantisers and bit rate with libx264. By default a stream replays
// a loop encoded once from the channel's picture (a few seconds, a whole
// number of key intervals) with fresh timestamps, so that all sixteen
// streams cost little; a channel whose scene a test changed (a box, the
// light, a cut cable, or "live") is encoded picture by picture as its scene
// is drawn. KIV_ENC_LIVE=1 encodes every channel live. Loops are encoded
// one at a time, the latest request first: a stream just given new
// parameters or a new scene (whose request replaces one it had waiting)
// gets its frames before the loops asked for when the channels started.
// Live channels are spread over a few threads (channel n on thread
// n % threads); a picture copies its camera's static test card and draws
// only what moves.
//
// The chip draws the channel's record overlay into its pictures before they
// are encoded (board/encoder/overlay.h): the windows of the overlay device
// wired to the capture slot (device n to slot n) in both streams, and a
// stream's record overlay bitmap (ENC_REC_OSD) in that stream. A stream
// whose pictures carry an overlay is encoded live (its time changes every
// second), and goes back to its loop when they carry none.
//
// Only the streams somebody waits for are encoded: a started stream whose
// event the last poll of its descriptor left out is idle (no frames at all,
// live or replayed) until a poll asks for it again; it then starts with a
// key frame of that time. A frame still being encoded when the last watcher
// left is thrown away, even when the stream is watched again by the time it
// is done. Before its first poll a descriptor waits for everything.
//
// Frames are paced by the system clock (kiv::clk) at the stream's rate and
// wait in a ring of 64 bitstream buffers per stream; a frame that finds no
// free buffer is lost and the stream then goes on with a key frame (the
// frames already waiting stay, so what is handed out always decodes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "board/devices.h"
#include "board/encoder/codec.h"
#include "board/encoder/overlay.h"
#include "board/encoder/scene.h"

namespace kiv::board {

struct EncStreamStats {
  bool created = false;
  bool running = false;
  bool watched = true;        // the last poll of its descriptor asked for its frames (else it is idle)
  int width = 0, height = 0, fps = 0, key_interval = 0;
  uint64_t frames = 0;        // put into a buffer
  uint64_t key_frames = 0;
  uint64_t bytes = 0;
  uint64_t taken = 0;         // handed out by a get call
  uint64_t returned = 0;      // given back by the release call
  uint64_t bad_releases = 0;  // release calls for a buffer not handed out
  uint64_t dropped = 0;       // frames lost for want of a free buffer
  int outstanding = 0;        // buffers handed out and not yet returned
  uint64_t loops_built = 0;
  bool overlays = false;      // its pictures carry an overlay device's windows or a record overlay
  bool rec_osd = false;       // a record overlay bitmap is given to it
  enc::EncParams params;      // what the stream is encoded with now
};

class EncoderModel : public Device {
 public:
  EncoderModel();
  ~EncoderModel() override;

  int open(int flags) override;
  void close(int fd) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void* mmap(int fd, size_t len, int prot, int flags, off_t off) override;
  short poll_events(int fd, short events) override;
  void reset() override;

  // The apply call of "/dev/dvr_common": started streams of the channels in
  // the mask begin to run, staged parameters take effect. 0, or -1 (EINVAL).
  int apply(uint32_t flags, uint32_t channel_mask);

  // ---- the test-facing side ----
  // Cameras are numbered by the decoder chips' inputs 0-7; capture slot p
  // (the channel of a create record) shows the camera the board wires to it.
  enc::SceneState scene(int camera);
  // A changed scene is encoded live unless it is the plain normal picture.
  void set_scene(int camera, const enc::SceneState& s);
  // Called (without the model's lock) after a camera's scene changed.
  void set_scene_observer(std::function<void(int camera)> fn);
  bool video_present(int camera);
  // The camera that reaches each capture slot (default: slot p shows camera p).
  void set_slot_cameras(const int camera_of_slot[8]);
  int slot_camera(int slot);
  // The decoder chip's adjustment of a camera's picture (default: none).
  enc::PictureAdjust picture(int camera);
  void set_picture(int camera, const enc::PictureAdjust& a);
  EncStreamStats stats(int channel, int stream);
  // Called before the capture side reads an overlay device's file, outside
  // every lock a picture needs (tests hold a slow read with it).
  void set_overlay_read_hook(std::function<void(int device)> hook);
  // Called by the thread that draws and encodes a live picture once it is
  // encoded and before it is delivered, outside the model's lock (tests
  // change the stream's watchers while a frame is being encoded with it).
  void set_encode_hook(std::function<void(int channel, int stream)> hook);
  // CPU time the threads that draw and encode live pictures have used, in
  // microseconds (benchmarks).
  int64_t live_cpu_us();
  // How many threads draw and encode live pictures (channel n on thread n % count).
  int live_threads();
  // Ends the model's threads (done by the destructor as well).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "/dev/dvr_common": the apply call, of the encoder's streams or (kinds 4
// and 5) of the display's changes (board/display.h).
class DvrCommon : public Device {
 public:
  explicit DvrCommon(std::shared_ptr<EncoderModel> enc) : enc_(std::move(enc)) {}
  int open(int flags) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;

 private:
  std::shared_ptr<EncoderModel> enc_;
};

// Board control commands "scene", "camera" and "encoder".
void encoder_register_control(std::shared_ptr<EncoderModel> enc);

}  // namespace kiv::board
