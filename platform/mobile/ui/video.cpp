/*
 * Keeps a YV12 picture for each video window and brings it onto the screen. A decoder thread locks
 * a surface, fills its planes, unlocks it and calls UpdateVideoSurface, which converts straight to
 * the screen where that is allowed and otherwise queues one composition for the user-interface
 * thread. Pen taps go the other way, through one event queue shared by the surfaces. Where locks
 * nest, the order is the screen's lock, then the surface map's, then the surface's own.
 */
#include "mobile/ui/video.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "mobile/file.h"
#include "mobile/ui/window_internal.h"

namespace kiv::mobile {

struct VideoSurface {
  HWND window = nullptr;

  // Three pictures: the decoder draws into one that nobody reads, while the
  // window system converts (or a snapshot saves) the latest one; neither
  // waits for the other.
  struct Picture {
    std::vector<uint8_t> yuv;  // Y, then V, then U
    uint8_t* planes[3] = {};
    int pitches[3] = {};
    // Conversions now reading this picture. BeginDrawing passes it over and Resize waits while the
    // count is not 0.
    int readers = 0;
  };
  std::mutex m;  // what follows (the pictures' bytes belong to their user)
  std::condition_variable freed;
  int w = 0, h = 0;
  Picture pics[3];
  int latest = 0;    // the picture to show
  int drawing = -1;  // the one being drawn into

  // YV12 -> screen pixels (0x00RRGGBB) at the same size; cached
  // (user-interface thread).
  SwsContext* to_screen = nullptr;
  // Where the picture may go straight onto the screen (under ScreenLock()),
  // and the conversion for it.
  Canvas* direct = nullptr;
  RECT direct_at;
  SwsContext* to_direct = nullptr;
  // A composition is queued for the user-interface thread and not yet done.
  std::shared_ptr<std::atomic<bool>> compose_queued = std::make_shared<std::atomic<bool>>(false);

  ~VideoSurface() {
    sws_freeContext(to_screen);
    sws_freeContext(to_direct);
  }

  // A new size, all pictures black; waits until nobody uses them.
  void Resize(int width, int height) {
    std::unique_lock<std::mutex> lk(m);
    // The bytes may move below, so plane pointers handed out earlier must be out of use by then.
    freed.wait(lk, [&] { return drawing < 0 && pics[0].readers + pics[1].readers + pics[2].readers == 0; });
    w = width;
    h = height;
    // Chroma is half the size rounded up: 5 x 3 has 15 luma bytes and two chroma planes of 3 x 2,
    // 27 bytes in all.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const size_t luma = size_t(width) * size_t(height), chroma = size_t(cw) * size_t(ch);
    for (Picture& p : pics) {
      p.yuv.assign(luma + 2 * chroma, 128);  // black: Y 16, chroma 128
      std::fill_n(p.yuv.begin(), luma, uint8_t(16));
      p.planes[0] = p.yuv.data();
      p.planes[1] = p.planes[0] + luma;
      p.planes[2] = p.planes[1] + chroma;
      p.pitches[0] = width;
      p.pitches[1] = p.pitches[2] = cw;
    }
    latest = 0;
  }

  // The picture to draw into: one that is not the latest and not read.
  Picture& BeginDrawing() {
    std::unique_lock<std::mutex> lk(m);
    auto free_one = [&] {
      for (int i = 0; i < 3; ++i)
        if (i != latest && pics[i].readers == 0) return i;
      return -1;
    };
    // Blocks only while both pictures besides the latest are being read; ToPixels notifies when a
    // reader leaves. There is one drawing index, so each BeginDrawing needs its EndDrawing before
    // the next.
    freed.wait(lk, [&] { return free_one() >= 0; });
    // The chosen picture still holds older content, which shows wherever the caller does not draw.
    drawing = free_one();
    return pics[drawing];
  }
  void EndDrawing() {
    std::lock_guard<std::mutex> lk(m);
    if (drawing >= 0) latest = drawing;
    drawing = -1;
    freed.notify_all();
  }

  // Converts the latest picture into `out` (pixels 0x00RRGGBB, `stride`
  // pixels a row, w x h).
  bool ToPixels(SwsContext** ctx, uint32_t* out, int stride) {
    int i, width, height;
    {
      // The reader count pins the picture, so the slow conversion runs without the lock while the
      // decoder draws into another one. The size is taken in the same step so that it belongs to
      // the pinned bytes.
      std::lock_guard<std::mutex> lk(m);
      i = latest;
      ++pics[i].readers;
      width = w;
      height = h;
    }
    const Picture& p = pics[i];
    *ctx = sws_getCachedContext(*ctx, width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGR0, SWS_POINT,
                                nullptr, nullptr, nullptr);
    // Without a context the code still goes on to the release below; a count left behind would
    // keep Resize waiting for good.
    if (*ctx != nullptr) {
      // The planes lie in the order Y, V, U while YUV420P wants Y, U, V, hence the indexes 0, 2,
      // 1. Passed in storage order, blue and red would trade places.
      const uint8_t* src[4] = {p.planes[0], p.planes[2], p.planes[1], nullptr};  // Y, U, V
      const int src_pitch[4] = {p.pitches[0], p.pitches[2], p.pitches[1], 0};
      uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(out), nullptr, nullptr, nullptr};
      const int dst_pitch[4] = {stride * 4, 0, 0, 0};
      sws_scale(*ctx, src, src_pitch, 0, height, dst, dst_pitch);
    }
    std::lock_guard<std::mutex> lk(m);
    --pics[i].readers;
    freed.notify_all();
    return *ctx != nullptr;
  }

  void Size(int* width, int* height) {
    std::lock_guard<std::mutex> lk(m);
    *width = w;
    *height = h;
  }
};

namespace {

struct Video {
  std::mutex m;  // the surfaces of the windows (not their pixels)
  std::map<HWND, VideoSurface*> by_window;
  std::mutex ev_m;
  std::condition_variable ev_cv;
  std::deque<VideoEvent> events;
};

Video& V() {
  // Not deleted, so the locks stay valid for threads still running while the program ends.
  static Video* v = new Video;
  return *v;
}

}  // namespace

VideoSurface* SetVideoMode(HWND window, int width, int height) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return nullptr;
  VideoSurface* s = nullptr;
  // Runs on the user-interface thread because the window records have no lock of their own. The
  // result stays null when the window is gone.
  RunOnUiThread([&] {
    Wnd* w = FromHandle(window);
    if (w == nullptr) return;
    Video& v = V();
    std::lock_guard<std::mutex> lk(v.m);
    auto it = v.by_window.find(window);
    if (it != v.by_window.end()) {
      // A new mode keeps the same surface object, so the pointer the caller already has remains
      // good.
      s = it->second;
    } else {
      s = new VideoSurface;
      s->window = window;
      v.by_window[window] = s;
    }
    // Resize waits for a drawing in progress, so the calling thread must not have this surface
    // locked itself.
    s->Resize(width, height);
    w->video = true;
    Invalidate(ClientScreenRect(w));
  });
  return s;
}

void FreeVideoSurface(VideoSurface* s) {
  if (s == nullptr) return;
  HWND window = s->window;
  RunOnUiThread([&] {
    Video& v = V();
    {
      // Painters and SetVideoDirect find the surface through the map under its lock, so they have
      // either finished or no longer see it when it is deleted. Threads that hold the pointer
      // itself must have stopped using it before this call.
      std::lock_guard<std::mutex> sk(ScreenLock());
      std::lock_guard<std::mutex> lk(v.m);
      v.by_window.erase(window);
      s->direct = nullptr;
    }
    if (Wnd* w = FromHandle(window)) {
      w->video = false;
      Invalidate(ClientScreenRect(w));
    }
  });
  delete s;
}

int LockVideoSurface(VideoSurface* s, VideoPlanes* out) {
  if (s == nullptr || out == nullptr) return -1;
  VideoSurface::Picture& p = s->BeginDrawing();
  for (int i = 0; i < 3; ++i) {
    out->planes[i] = p.planes[i];
    out->pitches[i] = p.pitches[i];
  }
  // Resize waits while a drawing is open, so the size read here still belongs to the planes copied
  // above.
  s->Size(&out->width, &out->height);
  return 0;
}

void UnlockVideoSurface(VideoSurface* s) {
  if (s != nullptr) s->EndDrawing();
}

int UpdateVideoSurface(VideoSurface* s) {
  if (s == nullptr) return -1;
  {
    // Permission for direct showing is changed under this same lock, so the canvas stays valid
    // through the whole conversion.
    std::lock_guard<std::mutex> lk(ScreenLock());
    if (s->direct != nullptr) {
      Canvas& c = *s->direct;
      const RECT at = s->direct_at;
      int w, h;
      s->Size(&w, &h);
      // Checked again at each picture, since the surface may have a new size since the rectangle
      // was granted.
      if (at.left >= 0 && at.top >= 0 && at.right <= c.width && at.bottom <= c.height && at.width() == w &&
          at.height() == h &&
          s->ToPixels(&s->to_direct, c.px.data() + size_t(at.top) * size_t(c.width) + size_t(at.left), c.width)) {
        ScreenChanged(at, true);
        return 0;
      }
    }
  }
  // The composition is queued, not waited for: the caller (a decoder
  // thread) never waits for the user-interface thread, and pictures that
  // come faster than it composes share one turn.
  std::shared_ptr<std::atomic<bool>> queued = s->compose_queued;
  // exchange returns the old flag, so of several quick updates only the first posts a call.
  if (!queued->exchange(true)) {
    HWND window = s->window;
    // The call carries the window handle and a share of the flag, not the surface, so it can still
    // run after the surface is freed.
    PostUiCall([window, queued] {
      // Cleared before composing: a picture finished during the composition then queues another
      // turn instead of being missed.
      queued->store(false);
      ComposeVideo(window);
    });
  }
  return 0;
}

int SaveSurfaceBMP(VideoSurface* s, const std::string& host_path) {
  if (s == nullptr) return -1;
  std::vector<uint32_t> px;
  int w, h;
  {
    s->Size(&w, &h);
    px.resize(size_t(w) * size_t(h));
    // A context of its own, because to_screen belongs to the user-interface thread and to_direct
    // is used under the screen's lock.
    SwsContext* ctx = nullptr;
    bool ok = s->ToPixels(&ctx, px.data(), w);
    sws_freeContext(ctx);
    if (!ok) return -1;
  }
  const int fd = OpenRegularFile(host_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    return -1;
  }
  // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15 and takes 16.
  int row = (w * 3 + 3) & ~3;
  uint32_t data = uint32_t(row) * uint32_t(h);
  uint8_t hdr[54] = {'B', 'M'};
  auto le32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) hdr[at + i] = uint8_t(v >> (8 * i));
  };
  // In turn the file size, the offset of the pixels, the info header's size, the width and the
  // height. A positive height means rows stored bottom up, which is why the loop below starts at
  // the last one.
  le32(2, 54 + data);
  le32(10, 54);
  le32(14, 40);
  le32(18, uint32_t(w));
  le32(22, uint32_t(h));
  // Low bytes of two 16-bit fields: one plane, 24 bits a pixel.
  hdr[26] = 1;
  hdr[28] = 24;
  le32(34, data);
  bool ok = std::fwrite(hdr, 1, 54, f) == 54;
  std::vector<uint8_t> line(size_t(row), 0);
  for (int y = h - 1; y >= 0 && ok; --y) {
    for (int x = 0; x < w; ++x) {
      uint32_t p = px[size_t(y) * size_t(w) + size_t(x)];
      line[size_t(x) * 3] = uint8_t(p);
      line[size_t(x) * 3 + 1] = uint8_t(p >> 8);
      line[size_t(x) * 3 + 2] = uint8_t(p >> 16);
    }
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  // fclose writes out what is still buffered, so a full disk may show only here. It stands first
  // in the expression so that the file is closed after a failed write too.
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : -1;
}

bool WaitVideoEvent(VideoEvent* ev, int timeout_ms) {
  Video& v = V();
  std::unique_lock<std::mutex> lk(v.ev_m);
  auto ready = [&] { return !v.events.empty(); };
  if (timeout_ms < 0) v.ev_cv.wait(lk, ready);
  else if (!v.ev_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready)) return false;
  *ev = v.events.front();
  // The quit event stays at the front, so every later wait returns it as well; events queued
  // before it are delivered first.
  if (ev->kind != VideoEvent::kQuit) v.events.pop_front();
  return true;
}

void QuitVideoEvents() {
  Video& v = V();
  {
    std::lock_guard<std::mutex> lk(v.ev_m);
    v.events.push_back(VideoEvent{VideoEvent::kQuit, 0, 0});
  }
  v.ev_cv.notify_all();
}

void PaintVideoSurface(HWND window, Canvas& screen, const RECT& client, const RECT& clip) {
  Video& v = V();
  std::lock_guard<std::mutex> lk(v.m);
  auto it = v.by_window.find(window);
  if (it == v.by_window.end()) return;
  VideoSurface* s = it->second;
  int w, h;
  s->Size(&w, &h);
  const RECT whole{client.left, client.top, client.left + w, client.top + h};
  RECT d = Intersect(Intersect(whole, clip), RECT{0, 0, screen.width, screen.height});
  if (IsEmpty(d)) return;
  if (d == whole) {
    // All of it shows: converted straight onto the screen.
    s->ToPixels(&s->to_screen, screen.px.data() + size_t(d.top) * size_t(screen.width) + size_t(d.left),
                screen.width);
    return;
  }
  // A partly shown picture is converted whole and then cut: with the client at x 10 and the
  // visible part from x 30, each row is copied from column 20 on.
  std::vector<uint32_t> px(size_t(w) * size_t(h));
  if (!s->ToPixels(&s->to_screen, px.data(), w)) return;
  for (int y = d.top; y < d.bottom; ++y) {
    const uint32_t* from = px.data() + size_t(y - client.top) * size_t(w) + size_t(d.left - client.left);
    std::copy_n(from, d.width(), screen.px.data() + size_t(y) * size_t(screen.width) + size_t(d.left));
  }
}

void SetVideoDirect(HWND window, Canvas* screen, const RECT& at) {
  Video& v = V();
  std::lock_guard<std::mutex> lk(v.m);
  if (window == nullptr) {
    for (auto& [w, s] : v.by_window) s->direct = nullptr;
    return;
  }
  auto it = v.by_window.find(window);
  if (it == v.by_window.end()) return;
  VideoSurface* s = it->second;
  int w, h;
  s->Size(&w, &h);
  // Only a surface of the rectangle's size: it never draws beside it.
  if (at.width() == w && at.height() == h) {
    s->direct = screen;
    s->direct_at = at;
  } else {
    s->direct = nullptr;
  }
}

bool VideoSurfaceCovers(HWND window, const RECT& client) {
  Video& v = V();
  std::lock_guard<std::mutex> lk(v.m);
  auto it = v.by_window.find(window);
  if (it == v.by_window.end()) return false;
  int w, h;
  it->second->Size(&w, &h);
  // A larger surface covers as well. A smaller one leaves a margin where the window's own painting
  // shows.
  return w >= client.width() && h >= client.height();
}

bool VideoSurfaceTakesPen(HWND window, unsigned msg, int x, int y) {
  Video& v = V();
  {
    std::lock_guard<std::mutex> lk(v.m);
    if (v.by_window.find(window) == v.by_window.end()) return false;
  }
  Wnd* w = FromHandle(window);
  RECT c = w ? ClientScreenRect(w) : RECT{};
  {
    std::lock_guard<std::mutex> lk(v.ev_m);
    // Screen coordinates become surface coordinates: x 50 with the client at 10 is stored as 40.
    // Any message but WM_LBUTTONDOWN counts as pen up.
    v.events.push_back(VideoEvent{msg == WM_LBUTTONDOWN ? VideoEvent::kPenDown : VideoEvent::kPenUp, x - c.left,
                                  y - c.top});
  }
  v.ev_cv.notify_all();
  return true;
}

}  // namespace kiv::mobile
