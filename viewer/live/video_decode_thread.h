// The video decoder thread: takes the received H.264 frames out of the
// StreamManager one by one, decodes them with libavcodec, scales each
// picture with libswscale into the YV12 picture of the video window's
// surface and shows it. It also switches between the normal picture (the
// video window's rectangle in the main dialog) and full screen (the display
// turned to landscape, the task bar hidden, the picture over the whole
// screen), and saves snapshots of the surface as BMP files.
//
// Threads: the decoder thread runs Run (and everything it calls); any
// thread may call SetFullScreen, SetNormalRect, Snapshot and Reset. The
// surface is replaced, drawn into and saved only under the display lock; nothing under that lock waits for the user-interface thread
// (window calls happen outside it), so the user-interface thread may take a
// snapshot while the decoder is busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mobile/types.h"
#include "mobile/ui/video.h"
#include "net/thread_base.h"
#include "util/critical_section.h"

struct AVCodecContext;
struct AVCodec;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kiv::viewer {

// The frame buffer the decoder copies each frame into (frames are at most
// 65535 bytes: their item length is a u16).
constexpr int kDecodeBufferSize = 102400;
// How long the thread waits for a frame at most before it looks again
// whether it is to stop (a queued frame or a stop wakes it at once).
constexpr int kIdleWaitMs = 200;
// The format text is sent again at most this often (tick count).
constexpr uint32_t kFormatTextEveryMs = 5000;
// Sizes a format record may give the decoder; others leave the decoder to
// take the size from the stream.
constexpr int kMinCodedSide = 16, kMaxCodedSide = 4096;
// Where snapshots go.
constexpr const char16_t* kSnapshotFolder = u"\\my documents";
constexpr const char* kSnapshotPattern = "\\my documents\\image-%d.bmp";

// The settings value (DWORD) with the byte limit of the frame queue.
constexpr const char16_t* kFrameQueueBytesValue = u"framequeuebytes";

// Fields of the 40-byte stream format record.
struct StreamFormatView {
  uint8_t video_sync = 0;  // byte 2
  uint32_t bit_rate = 0;   // bytes 8-11
  uint16_t width = 0;      // bytes 12-13
  uint16_t height = 0;     // bytes 14-15
  uint8_t fps = 0;         // byte 16
};
StreamFormatView ReadStreamFormat(const uint8_t record[40]);
// " fps=%d,size=%dx%d,bitrate=%dkb" of a record.
std::u16string FormatStatusText(const uint8_t record[40]);
// A status text for a line `width` pixels wide: as it stands where it fits;
// a stream format text that does not fit loses its "bitrate=" label
// (" fps=5,size=352x288,64kb" on a 240-pixel screen), and what still does
// not fit is cut by the line. Other texts stand as they are.
std::u16string FitStatusText(std::u16string text, int width);

class VideoDecodeThread : public ThreadBase {
 public:
  VideoDecodeThread(mobile::HWND video_window, mobile::HWND main_window);
  // Stops the thread when it still runs, then frees the decoder and the
  // surface.
  ~VideoDecodeThread() override;

  int Start() override;
  DWORD Run() override;
  // Asks the thread to stop and waits for its end. On the user-interface
  // thread the wait keeps serving that thread's messages, since the decoder
  // may be waiting for one of its window calls.
  void Stop();

  // Clears the frame timing, the StreamManager (queue, format, flags) and
  // the decoder's own flags. Any thread.
  void Reset();
  // Full screen on or off; the surface is made again with the next frame.
  void SetFullScreen(int on);
  int IsFullScreen() const { return full_screen_.load(); }
  // The video window's rectangle in the dialog (normal picture).
  void SetNormalRect(const mobile::RECT& r);
  // Saves the surface as "\my documents\image-N.bmp" with the lowest N from
  // the process's counter on whose name no file exists yet (the folder is
  // made when missing). The N used, or -1 when no picture has been drawn
  // into the surface since it was made, or the file could not be written.
  int Snapshot();

  // One frame as the thread handles it: format text, optional sync wait,
  // decode and display.
  void ProcessFrame();
  // Opens a decoder for a new format and makes the surface again when asked
  // to. 1 when a decoder is ready, 0 when none is (the frame is dropped).
  int InitDecoder();
  // Decodes one frame; every picture that comes out is shown when
  // `display`. 0, or -1 when there is no decoder.
  int DecodeFrame(const uint8_t* data, int size, bool display);
  // Scales a decoded picture into the surface and shows it.
  void DisplayFrame(const AVFrame* picture, int width, int height);
  // Places the video window and makes its surface anew.
  void CreateVideoSurface();
  // Turns the display and places `window` (the dialog) for the mode.
  void SetScreenMode(mobile::HWND window, int full_screen);

  // Counters for tests and the benchmark.
  uint64_t DecoderOpens() const { return decoder_opens_.load(); }
  uint64_t SurfacesMade() const { return surfaces_made_.load(); }
  uint64_t PicturesShown() const { return pictures_shown_.load(); }
  uint64_t FramesDropped() const { return frames_dropped_.load(); }
  // Frames taken from the queue, and those whose handling has ended.
  uint64_t FramesTaken() const { return frames_taken_.load(); }
  uint64_t FramesDone() const { return frames_done_.load(); }
  bool HasDecoder() const { return has_decoder_.load(); }
  // Set by each attempt to open a decoder, cleared by Reset.
  int DecoderOpened() const { return decoder_opened_.load(); }
  // Size of the pictures drawn into the surface (0 x 0 before the first
  // surface).
  void PictureSize(int* w, int* h);
  // A picture has been drawn into the current surface (a snapshot would
  // save it).
  bool HasPicture() const { return has_picture_.load(); }

 private:
  void SendStatus(std::u16string_view text);
  void FreeDecoder();

  mobile::HWND video_window_;
  mobile::HWND main_window_;

  // Decoder thread only.
  std::unique_ptr<uint8_t[]> frame_buffer_;  // kDecodeBufferSize + padding
  int frame_size_ = 0;
  uint32_t frame_timestamp_ = 0;
  uint8_t stream_format_[40] = {};
  bool have_format_ = false;
  AVCodecContext* context_ = nullptr;
  const AVCodec* codec_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint32_t status_tick_ = 0;
  bool status_tick_started_ = false;

  // Shared.
  std::atomic<int> decoder_opened_{0};
  std::atomic<int> full_screen_{0};
  std::atomic<int> recreate_{0};
  std::atomic<int> reset_seen_{0};
  std::atomic<bool> run_ended_{false};

  // Under the display lock.
  CriticalSection display_lock_;
  mobile::RECT normal_rect_{};
  mobile::VideoSurface* surface_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::atomic<bool> has_picture_{false};

  std::atomic<bool> has_decoder_{false};
  std::atomic<uint64_t> decoder_opens_{0};
  std::atomic<uint64_t> surfaces_made_{0};
  std::atomic<uint64_t> pictures_shown_{0};
  std::atomic<uint64_t> frames_dropped_{0};
  std::atomic<uint64_t> frames_taken_{0};
  std::atomic<uint64_t> frames_done_{0};
};

}  // namespace kiv::viewer
