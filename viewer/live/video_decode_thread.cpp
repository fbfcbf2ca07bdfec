#include "live/video_decode_thread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/stream_manager.h"
#include "live/frame_sync.h"
#include "live/viewer_status.h"
#include "mobile/phone.h"
#include "mobile/ui/font.h"
#include "mobile/ui/window.h"
#include "protocol/bytes.h"
#include "util/logger.h"
#include "util/registry.h"

namespace kiv::viewer {

using mobile::HWND;
using mobile::RECT;

namespace {

constexpr int kPadding = AV_INPUT_BUFFER_PADDING_SIZE;

// Snapshot numbers of this process: the next one to try.
std::atomic<int> g_snapshot_counter{0};

void Trace(int level, const char* text) { Logger::Instance().Log(level, text); }

// The label a format text loses where it does not fit.
constexpr std::u16string_view kBitRateLabel = u"bitrate=";

std::u16string Widen(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(char16_t(uint8_t(*s)));
  return out;
}

}  // namespace

StreamFormatView ReadStreamFormat(const uint8_t record[40]) {
  StreamFormatView v;
  v.video_sync = record[2];
  v.bit_rate = proto::get_le32(record + 8);
  v.width = proto::get_le16(record + 12);
  v.height = proto::get_le16(record + 14);
  v.fps = record[16];
  return v;
}

std::u16string FormatStatusText(const uint8_t record[40]) {
  StreamFormatView v = ReadStreamFormat(record);
  char text[96];
  std::snprintf(text, sizeof text, " fps=%d,size=%dx%d,bitrate=%dkb", int(v.fps), int(v.width), int(v.height),
                int(v.bit_rate >> 10));
  return Widen(text);
}

std::u16string FitStatusText(std::u16string text, int width) {
  if (mobile::TextWidth(text) <= width || text.rfind(u" fps=", 0) != 0) return text;
  const size_t at = text.rfind(kBitRateLabel);
  if (at != std::u16string::npos) text.erase(at, kBitRateLabel.size());
  return text;
}

VideoDecodeThread::VideoDecodeThread(HWND video_window, HWND main_window)
    : video_window_(video_window),
      main_window_(main_window),
      frame_buffer_(new uint8_t[kDecodeBufferSize + kPadding]()) {
  // Damaged frames are expected on a phone's link; the decoder's own
  // complaints would only flood the console.
  av_log_set_level(AV_LOG_FATAL);
  // How many bytes of frames may wait for the decoder (a setting).
  DWORD limit = DWORD(StreamManager::kDefaultQueueLimitBytes);
  ReadRegDword(kSettingsKey, kFrameQueueBytesValue, &limit);
  StreamManager::Instance().SetQueueLimitBytes(limit);
}

VideoDecodeThread::~VideoDecodeThread() {
  Stop();
  FreeDecoder();
  ScopedLock lk(display_lock_);
  sws_freeContext(sws_);
  sws_ = nullptr;
  mobile::FreeVideoSurface(surface_);
  surface_ = nullptr;
}

void VideoDecodeThread::Stop() {
  RequestStop();
  StreamManager::Instance().Wake();  // a thread waiting for a frame
  if (mobile::OnUiThread()) {
    // The thread posts a wake-up when its body ends (Run); the loop serves
    // it also after the program's quit message.
    mobile::ServeUntil([this] { return run_ended_.load() || !IsRunning(); });
  }
  Wait(mobile::INFINITE);
}

void VideoDecodeThread::FreeDecoder() {
  if (context_ != nullptr) avcodec_free_context(&context_);
  context_ = nullptr;
  av_frame_free(&picture_);
  av_packet_free(&packet_);
  has_decoder_.store(false);
}

int VideoDecodeThread::Start() {
  run_ended_.store(false);
  return ThreadBase::Start();
}

DWORD VideoDecodeThread::Run() {
  StreamManager& sm = StreamManager::Instance();
  while (m_bThreadEnd.load() == 0) {
    int size = 0;
    uint32_t stamp = 0;
    const uint64_t seen = sm.Arrivals();
    if (sm.PopFrame(frame_buffer_.get(), kDecodeBufferSize, &size, &stamp) != 0) {
      // Nothing queued: the thread sleeps until a frame comes (or a stop),
      // instead of waking up to look. The wait runs on the host's time, not
      // the phone's scaled clock.
      sm.WaitForArrival(seen, kIdleWaitMs);
      continue;
    }
    frames_taken_.fetch_add(1);
    frame_size_ = size;
    frame_timestamp_ = stamp;
    ProcessFrame();
    frames_done_.fetch_add(1);
  }
  Reset();
  run_ended_.store(true);
  // A user-interface thread waiting for this end (Stop) wakes up.
  mobile::PostUiCall([] {});
  return 0;
}

void VideoDecodeThread::SendStatus(std::u16string_view text) { PostViewerStatus(main_window_, text); }

void VideoDecodeThread::ProcessFrame() {
  StreamManager& sm = StreamManager::Instance();
  if (reset_seen_.exchange(0) != 0) status_tick_started_ = false;
  if (sm.IsFormatChanged()) {
    uint8_t record[40];
    if (!sm.GetStreamFormat(record)) {
      Trace(Logger::kError, "get system packet fail!!");
      frames_dropped_.fetch_add(1);
      return;
    }
    std::memcpy(stream_format_, record, sizeof record);
    have_format_ = true;
    SendStatus(FormatStatusText(stream_format_));
  } else if (have_format_) {
    uint32_t now = mobile::GetTickCount();
    if (!status_tick_started_) {
      status_tick_started_ = true;
      status_tick_ = now;
    } else if (now - status_tick_ >= kFormatTextEveryMs) {
      status_tick_ = now;
      SendStatus(FormatStatusText(stream_format_));
    }
  }
  if (have_format_ && stream_format_[2] != 0) FrameSync::Instance().WaitVideoSync(kVideoSyncWaitMs);
  if (DecodeFrame(frame_buffer_.get(), frame_size_, true) != 0) frames_dropped_.fetch_add(1);
}

int VideoDecodeThread::InitDecoder() {
  StreamManager& sm = StreamManager::Instance();
  bool changed = sm.IsFormatChanged();
  // A request for a new surface (full screen or back) is taken once; one
  // that comes while the decoder opens waits for the next frame.
  bool recreate = recreate_.exchange(0) != 0;
  if (!changed && !recreate) return context_ != nullptr ? 1 : 0;
  Trace(Logger::kInfo, "system pack has change!!");
  CreateVideoSurface();
  if (!changed) return context_ != nullptr ? 1 : 0;

  FreeDecoder();
  StreamFormatView f = ReadStreamFormat(stream_format_);
  codec_ = avcodec_find_decoder(AV_CODEC_ID_H264);
  context_ = codec_ ? avcodec_alloc_context3(codec_) : nullptr;
  picture_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  decoder_opened_.store(1);
  if (context_ == nullptr || picture_ == nullptr || packet_ == nullptr) {
    FreeDecoder();
    return 0;
  }
  context_->codec_type = AVMEDIA_TYPE_VIDEO;
  // A size outside what a picture can have is left to the stream's own
  // parameter sets.
  if (f.width >= kMinCodedSide && f.width <= kMaxCodedSide && f.height >= kMinCodedSide &&
      f.height <= kMaxCodedSide) {
    context_->width = context_->coded_width = f.width;
    context_->height = context_->coded_height = f.height;
  }
  // One thread, no frame delay: a picture comes out of the frame that
  // carries it.
  context_->thread_count = 1;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(context_, codec_, nullptr) < 0) {
    FreeDecoder();
    return 0;  // the changed flag stays: the next frame tries again
  }
  has_decoder_.store(true);
  decoder_opens_.fetch_add(1);
  sm.ClearFormatChanged();
  return 1;
}

int VideoDecodeThread::DecodeFrame(const uint8_t* data, int size, bool display) {
  if (InitDecoder() == 0) return -1;
  if (size <= 0 || size > kDecodeBufferSize) return -1;
  // The parser may read a little past the end: the frame is followed by
  // zeroed padding.
  if (data != frame_buffer_.get()) std::memcpy(frame_buffer_.get(), data, size_t(size));
  std::memset(frame_buffer_.get() + size, 0, kPadding);
  packet_->data = frame_buffer_.get();
  packet_->size = size;
  int r = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (r < 0 && r != AVERROR(EAGAIN)) return 0;  // dropped; the next frame goes on
  while (avcodec_receive_frame(context_, picture_) == 0) {
    if (display) DisplayFrame(picture_, context_->width, context_->height);
    av_frame_unref(picture_);
  }
  return 0;
}

// The filter that scales a picture into the video window: bilinear. The
// window is small (a phone's screen): a sharper filter shows no difference
// there and costs a third more.
constexpr int kScaleFilter = SWS_BILINEAR;

void VideoDecodeThread::DisplayFrame(const AVFrame* picture, int, int) {
  ScopedLock lk(display_lock_);
  if (surface_ == nullptr) return;
  // The picture's own size and layout, whatever the format record said.
  int w = picture->width, h = picture->height;
  if (w <= 0 || h <= 0 || picture->data[0] == nullptr) return;
  mobile::VideoPlanes target;
  if (mobile::LockVideoSurface(surface_, &target) != 0) return;
  sws_ = sws_getCachedContext(sws_, w, h, AVPixelFormat(picture->format), target.width, target.height,
                              AV_PIX_FMT_YUV420P, kScaleFilter, nullptr, nullptr, nullptr);
  if (sws_ == nullptr) {
    std::fputs("Cannot initialize the conversion context\n", stderr);
    mobile::UnlockVideoSurface(surface_);
    return;
  }
  // The surface keeps V before U.
  uint8_t* planes[4] = {target.planes[0], target.planes[2], target.planes[1], nullptr};
  int pitches[4] = {target.pitches[0], target.pitches[2], target.pitches[1], 0};
  sws_scale(sws_, picture->data, picture->linesize, 0, h, planes, pitches);
  mobile::UnlockVideoSurface(surface_);
  mobile::UpdateVideoSurface(surface_);
  has_picture_.store(true);
  FrameSync::Instance().NoteFrame(frame_timestamp_, mobile::GetTickCount());
  pictures_shown_.fetch_add(1);
}

void VideoDecodeThread::SetScreenMode(HWND window, int full_screen) {
  mobile::DEVMODE mode;
  mode.dmFields = mobile::DM_DISPLAYORIENTATION;
  if (full_screen) {
    mode.dmDisplayOrientation = mobile::DMDO_90;
    mobile::ChangeDisplaySettingsEx(nullptr, &mode, nullptr, 0, nullptr);
    mobile::SHFullScreen(window, mobile::SHFS_HIDETASKBAR | mobile::SHFS_HIDESIPBUTTON | mobile::SHFS_HIDESTARTICON);
    mobile::MoveWindow(window, 0, 0, mobile::GetSystemMetrics(mobile::SM_CXSCREEN),
                       mobile::GetSystemMetrics(mobile::SM_CYSCREEN), mobile::TRUE);
  } else {
    mode.dmDisplayOrientation = mobile::DMDO_0;
    mobile::ChangeDisplaySettingsEx(nullptr, &mode, nullptr, 0, nullptr);
    mobile::SHFullScreen(window, mobile::SHFS_SHOWTASKBAR | mobile::SHFS_HIDESIPBUTTON | mobile::SHFS_HIDESTARTICON);
    int bar = 0;
    if (HWND task_bar = mobile::FindWindow(u"HHTaskBar", u"")) {
      RECT r;
      if (mobile::GetWindowRect(task_bar, &r)) bar = r.height();
    }
    mobile::MoveWindow(window, 0, bar, mobile::GetSystemMetrics(mobile::SM_CXSCREEN),
                       mobile::GetSystemMetrics(mobile::SM_CYSCREEN) - bar, mobile::TRUE);
  }
}

void VideoDecodeThread::CreateVideoSurface() {
  // Window calls first, outside the display lock: they run on the
  // user-interface thread, which may itself be waiting for that lock.
  int full = full_screen_.load();
  SetScreenMode(mobile::GetParent(video_window_), full);
  int w, h;
  if (full) {
    w = mobile::GetSystemMetrics(mobile::SM_CXSCREEN);
    h = mobile::GetSystemMetrics(mobile::SM_CYSCREEN);
    mobile::MoveWindow(video_window_, 0, 0, w, h, mobile::TRUE);
    mobile::BringWindowToTop(video_window_);
  } else {
    RECT r;
    {
      ScopedLock lk(display_lock_);
      r = normal_rect_;
    }
    w = r.width();
    h = r.height();
    mobile::MoveWindow(video_window_, r.left, r.top, w, h, mobile::TRUE);
  }
  {
    // The surface is made anew (black): no snapshot takes it from now on.
    ScopedLock lk(display_lock_);
    has_picture_.store(false);
  }
  mobile::VideoSurface* surface = mobile::SetVideoMode(video_window_, w, h);
  if (surface == nullptr) std::fputs("SDL: could not set video mode - exiting\n", stderr);
  ScopedLock lk(display_lock_);
  surface_ = surface;
  surfaces_made_.fetch_add(1);
}

void VideoDecodeThread::Reset() {
  FrameSync::Instance().Reset();
  StreamManager::Instance().Reset();
  decoder_opened_.store(0);
  reset_seen_.store(1);
}

void VideoDecodeThread::SetFullScreen(int on) {
  full_screen_.store(on ? 1 : 0);
  recreate_.store(1);
}

void VideoDecodeThread::SetNormalRect(const RECT& r) {
  ScopedLock lk(display_lock_);
  normal_rect_ = r;
}

void VideoDecodeThread::PictureSize(int* w, int* h) {
  ScopedLock lk(display_lock_);
  mobile::VideoPlanes p;
  *w = *h = 0;
  if (mobile::LockVideoSurface(surface_, &p) != 0) return;
  *w = p.width;
  *h = p.height;
  mobile::UnlockVideoSurface(surface_);
}

int VideoDecodeThread::Snapshot() {
  ScopedLock lk(display_lock_);
  // Nothing to save before a picture was drawn into the surface.
  if (surface_ == nullptr || !has_picture_.load()) return -1;
  std::string folder = mobile::HostPath(std::u16string_view(kSnapshotFolder));
  if (folder.empty() || (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)) return -1;
  // The first free name from the counter on: a name is claimed by creating
  // its file exclusively, so an earlier run's snapshots are never
  // overwritten.
  for (int tries = 0; tries < 100000; ++tries) {
    int n = g_snapshot_counter.fetch_add(1);
    if (n < 0) return -1;
    char name[64];
    std::snprintf(name, sizeof name, kSnapshotPattern, n);
    std::string path = mobile::HostPath(std::string_view(name));
    if (path.empty()) return -1;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    ::close(fd);
    if (mobile::SaveSurfaceBMP(surface_, path) != 0) {
      ::unlink(path.c_str());
      return -1;
    }
    return n;
  }
  return -1;
}

}  // namespace kiv::viewer
