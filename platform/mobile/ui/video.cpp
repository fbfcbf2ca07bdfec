#include "mobile/ui/video.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "mobile/ui/window_internal.h"

namespace kiv::mobile {

struct VideoSurface {
  HWND window = nullptr;
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  SwsContext* to_rgb = nullptr;  // overlay -> pixels at the same size, cached
  // A repaint is queued for the user-interface thread and not yet done.
  std::shared_ptr<std::atomic<bool>> repaint_queued = std::make_shared<std::atomic<bool>>(false);
};

namespace {

struct Video {
  std::mutex m;  // surfaces and their pixels
  std::map<HWND, VideoSurface*> by_window;
  std::mutex ev_m;
  std::condition_variable ev_cv;
  std::deque<VideoEvent> events;
};

Video& V() {
  static Video* v = new Video;
  return *v;
}

uint8_t Clamp(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

VideoSurface* SetVideoMode(HWND window, int width, int height) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return nullptr;
  VideoSurface* s = nullptr;
  RunOnUiThread([&] {
    Wnd* w = FromHandle(window);
    if (w == nullptr) return;
    Video& v = V();
    std::lock_guard<std::mutex> lk(v.m);
    auto it = v.by_window.find(window);
    if (it != v.by_window.end()) {
      s = it->second;
    } else {
      s = new VideoSurface;
      s->window = window;
      v.by_window[window] = s;
    }
    s->w = width;
    s->h = height;
    s->px.assign(size_t(width) * size_t(height), 0);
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
      std::lock_guard<std::mutex> lk(v.m);
      v.by_window.erase(window);
    }
    if (Wnd* w = FromHandle(window)) {
      w->video = false;
      Invalidate(ClientScreenRect(w));
    }
  });
  sws_freeContext(s->to_rgb);
  delete s;
}

VideoOverlay* CreateYUVOverlay(int width, int height, VideoSurface* s) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096 || s == nullptr) return nullptr;
  auto* o = new VideoOverlay;
  o->w = width;
  o->h = height;
  o->surface = s;
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  o->data.assign(size_t(width) * size_t(height) + 2 * size_t(cw) * size_t(ch), 0);
  o->pixels[0] = o->data.data();
  o->pixels[1] = o->pixels[0] + size_t(width) * size_t(height);
  o->pixels[2] = o->pixels[1] + size_t(cw) * size_t(ch);
  o->pitches[0] = width;
  o->pitches[1] = cw;
  o->pitches[2] = cw;
  return o;
}

void FreeYUVOverlay(VideoOverlay* o) { delete o; }
int LockYUVOverlay(VideoOverlay* o) { return o ? 0 : -1; }
void UnlockYUVOverlay(VideoOverlay*) {}

int DisplayYUVOverlay(VideoOverlay* o, const RECT& dest) {
  if (o == nullptr || o->surface == nullptr) return -1;
  Video& v = V();
  HWND window;
  std::shared_ptr<std::atomic<bool>> queued;
  {
    std::lock_guard<std::mutex> lk(v.m);
    VideoSurface* s = o->surface;
    window = s->window;
    queued = s->repaint_queued;
    RECT d = Intersect(dest, RECT{0, 0, s->w, s->h});
    if (IsEmpty(d) || IsEmpty(dest)) return -1;
    if (dest == RECT{0, 0, o->w, o->h} && o->w == s->w && o->h == s->h) {
      // The overlay fills the surface: one conversion of the planes.
      s->to_rgb = sws_getCachedContext(s->to_rgb, o->w, o->h, AV_PIX_FMT_YUV420P, s->w, s->h, AV_PIX_FMT_BGRA,
                                       SWS_POINT, nullptr, nullptr, nullptr);
      if (s->to_rgb == nullptr) return -1;
      const uint8_t* src[4] = {o->pixels[0], o->pixels[2], o->pixels[1], nullptr};  // Y, U, V
      int src_pitch[4] = {o->pitches[0], o->pitches[2], o->pitches[1], 0};
      uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(s->px.data()), nullptr, nullptr, nullptr};
      int dst_pitch[4] = {s->w * 4, 0, 0, 0};
      // (The fourth byte of each pixel holds the opacity; painting drops it.)
      sws_scale(s->to_rgb, src, src_pitch, 0, o->h, dst, dst_pitch);
    } else {
      for (int y = d.top; y < d.bottom; ++y) {
        int sy = int(int64_t(y - dest.top) * o->h / dest.height());
        for (int x = d.left; x < d.right; ++x) {
          int sx = int(int64_t(x - dest.left) * o->w / dest.width());
          int Y = o->pixels[0][sy * o->pitches[0] + sx];
          int V_ = o->pixels[1][(sy / 2) * o->pitches[1] + sx / 2] - 128;
          int U_ = o->pixels[2][(sy / 2) * o->pitches[2] + sx / 2] - 128;
          int c = (Y - 16) * 298;
          uint8_t r = Clamp((c + 409 * V_ + 128) >> 8);
          uint8_t g = Clamp((c - 100 * U_ - 208 * V_ + 128) >> 8);
          uint8_t b = Clamp((c + 516 * U_ + 128) >> 8);
          s->px[size_t(y) * size_t(s->w) + size_t(x)] = (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
        }
      }
    }
  }
  // The repaint is queued, not waited for: the caller (a decoder thread)
  // never waits for the user-interface thread, and pictures that come
  // faster than it paints share one repaint.
  if (!queued->exchange(true)) {
    PostUiCall([window, queued] {
      queued->store(false);
      InvalidateRect(window, nullptr, FALSE);
    });
  }
  return 0;
}

int SaveSurfaceBMP(VideoSurface* s, const std::string& host_path) {
  if (s == nullptr) return -1;
  std::vector<uint32_t> px;
  int w, h;
  {
    std::lock_guard<std::mutex> lk(V().m);
    px = s->px;
    w = s->w;
    h = s->h;
  }
  FILE* f = std::fopen(host_path.c_str(), "wb");
  if (f == nullptr) return -1;
  int row = (w * 3 + 3) & ~3;
  uint32_t data = uint32_t(row) * uint32_t(h);
  uint8_t hdr[54] = {'B', 'M'};
  auto le32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) hdr[at + i] = uint8_t(v >> (8 * i));
  };
  le32(2, 54 + data);
  le32(10, 54);
  le32(14, 40);
  le32(18, uint32_t(w));
  le32(22, uint32_t(h));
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
  RECT d = Intersect(Intersect(RECT{client.left, client.top, client.left + s->w, client.top + s->h}, clip),
                     RECT{0, 0, screen.width, screen.height});
  if (IsEmpty(d)) return;
  for (int y = d.top; y < d.bottom; ++y) {
    const uint32_t* from = s->px.data() + size_t(y - client.top) * size_t(s->w) + size_t(d.left - client.left);
    uint32_t* to = screen.px.data() + size_t(y) * size_t(screen.width) + size_t(d.left);
    for (int x = 0; x < d.width(); ++x) to[x] = from[x] & 0x00FFFFFFu;
  }
}

bool VideoSurfaceCovers(HWND window, const RECT& client) {
  Video& v = V();
  std::lock_guard<std::mutex> lk(v.m);
  auto it = v.by_window.find(window);
  return it != v.by_window.end() && it->second->w >= client.width() && it->second->h >= client.height();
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
    v.events.push_back(VideoEvent{msg == WM_LBUTTONDOWN ? VideoEvent::kPenDown : VideoEvent::kPenUp, x - c.left,
                                  y - c.top});
  }
  v.ev_cv.notify_all();
  return true;
}

}  // namespace kiv::mobile
