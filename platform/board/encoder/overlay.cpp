#include "board/encoder/overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"

namespace kiv::board::enc {

namespace {

constexpr int64_t kRereadMs = 1000;  // a file that looks the same is read again this often
constexpr int kGlyphW = 8, kGlyphH = 16;

// What a picture pixel shows of a window: its own sample, the edge, the glyph.
enum Px : uint8_t { kKeep = 0, kEdge = 1, kGlyph = 2 };

uint8_t clamp_luma(int v) { return uint8_t(std::clamp(v, 16, 235)); }

// The even-aligned rectangle of [x0, x1) x [y0, y1) inside a w x h picture.
Rect even_rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int w, int h) {
  Rect r;
  r.x0 = int(std::clamp<int64_t>(x0, 0, w)) & ~1;
  r.y0 = int(std::clamp<int64_t>(y0, 0, h)) & ~1;
  r.x1 = std::min(w, (int(std::clamp<int64_t>(x1, 0, w)) + 1) & ~1);
  r.y1 = std::min(h, (int(std::clamp<int64_t>(y1, 0, h)) + 1) & ~1);
  return r;
}

}  // namespace

std::shared_ptr<const OverlayText> overlay_text(const screen::OverlayState& s) {
  auto t = std::make_shared<OverlayText>();
  for (const screen::OverlayWindowState& w : s.win) {
    if (!w.on || w.cells == 0) continue;
    OverlayText::Window win;
    win.x = std::min<int>(w.x, 10000);
    win.y = std::min<int>(w.y, 10000);
    for (size_t k = 0; k < w.cells && w.first + k < s.cells.size(); ++k) {
      const uint8_t code = s.cells[w.first + k];
      win.cells.push_back(s.loaded[code] ? s.glyphs[code] : std::array<uint8_t, 16>{});
    }
    if (!win.cells.empty()) t->windows.push_back(std::move(win));
  }
  if (t->windows.empty()) return nullptr;
  if (s.colour[0].set) t->fg = {s.colour[0].y, s.colour[0].cb, s.colour[0].cr};
  if (s.colour[1].set) t->edge = {s.colour[1].y, s.colour[1].cb, s.colour[1].cr};
  return t;
}

// ---- The stamp ----

void OverlayStamp::update(const std::shared_ptr<const OverlayText>& text,
                          const std::shared_ptr<const OverlayBitmap>& bitmap, int w, int h, int ref_w, int ref_h) {
  if (ref_w <= 0 || ref_h <= 0) ref_w = w, ref_h = h;
  if (text == text_ && bitmap == bitmap_ && w == w_ && h == h_ && ref_w == ref_w_ && ref_h == ref_h_) return;
  text_ = text;
  bitmap_ = bitmap;
  w_ = w;
  h_ = h;
  ref_w_ = ref_w;
  ref_h_ = ref_h;
  blocks_.clear();
  ++makes_;
  if (w <= 0 || h <= 0) return;
  if (text)
    for (const OverlayText::Window& win : text->windows) add_window(*text, win, w, h, ref_w, ref_h);
  if (bitmap) add_bitmap(*bitmap, w, h);
}

// The window's glyph pixels are looked up in the main-stream picture: each
// picture pixel covers the reference pixels it overlaps once scaled, and
// shows the glyph when any of them is a glyph pixel, else the edge when any
// is.
void OverlayStamp::add_window(const OverlayText& t, const OverlayText::Window& win, int w, int h, int ref_w,
                              int ref_h) {
  const int64_t px0 = (int64_t(win.x) * ref_w + 5000) / 10000, py0 = (int64_t(win.y) * ref_h + 5000) / 10000;
  const int64_t gw = int64_t(win.cells.size()) * kGlyphW;
  auto bit = [&](int64_t gx, int64_t gy) {
    return gx >= 0 && gy >= 0 && gx < gw && gy < kGlyphH &&
           (win.cells[size_t(gx / kGlyphW)][size_t(gy)] & (0x80 >> (gx % kGlyphW)));
  };
  auto kind = [&](int64_t gx, int64_t gy) -> Px {
    if (bit(gx, gy)) return kGlyph;
    return bit(gx - 1, gy) || bit(gx, gy - 1) ? kEdge : kKeep;
  };
  // The window with its edge, in reference pixels, then in the picture's.
  const Rect r = even_rect(px0 * w / ref_w, py0 * h / ref_h, ((px0 + gw + 1) * w + ref_w - 1) / ref_w,
                           ((py0 + kGlyphH + 1) * h + ref_h - 1) / ref_h, w, h);
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
  const int bw = r.x1 - r.x0, bh = r.y1 - r.y0;
  std::vector<uint8_t> px(size_t(bw) * size_t(bh), kKeep);
  for (int y = r.y0; y < r.y1; ++y) {
    const int64_t ry0 = int64_t(y) * ref_h / h, ry1 = (int64_t(y + 1) * ref_h + h - 1) / h;
    for (int x = r.x0; x < r.x1; ++x) {
      const int64_t rx0 = int64_t(x) * ref_w / w, rx1 = (int64_t(x + 1) * ref_w + w - 1) / w;
      uint8_t k = kKeep;
      for (int64_t ry = ry0; ry < ry1 && k != kGlyph; ++ry)
        for (int64_t rx = rx0; rx < rx1 && k != kGlyph; ++rx) k = std::max<uint8_t>(k, kind(rx - px0, ry - py0));
      px[size_t(y - r.y0) * size_t(bw) + size_t(x - r.x0)] = k;
    }
  }
  Block b;
  b.r = r;
  b.y.resize(px.size());
  for (size_t i = 0; i < px.size(); ++i) b.y[i] = px[i] == kGlyph ? t.fg[0] : px[i] == kEdge ? t.edge[0] : -1;
  // A chroma sample takes the glyph's colour when one of its four luma
  // pixels is a glyph pixel, else the edge's when one is an edge.
  const int cw = bw / 2, ch = bh / 2;
  b.cb.assign(size_t(cw) * size_t(ch), -1);
  b.cr.assign(b.cb.size(), -1);
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      uint8_t k = kKeep;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) k = std::max(k, px[size_t(2 * cy + dy) * size_t(bw) + size_t(2 * cx + dx)]);
      if (k == kKeep) continue;
      const std::array<uint8_t, 3>& c = k == kGlyph ? t.fg : t.edge;
      b.cb[size_t(cy) * size_t(cw) + size_t(cx)] = c[1];
      b.cr[size_t(cy) * size_t(cw) + size_t(cx)] = c[2];
    }
  blocks_.push_back(std::move(b));
}

void OverlayStamp::add_bitmap(const OverlayBitmap& bm, int w, int h) {
  if (bm.w <= 0 || bm.h <= 0 || bm.pixels.size() != size_t(bm.w) * size_t(bm.h)) return;
  const Rect r = even_rect(bm.x, bm.y, int64_t(bm.x) + bm.w, int64_t(bm.y) + bm.h, w, h);
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
  const int bw = r.x1 - r.x0, bh = r.y1 - r.y0;
  Block b;
  b.r = r;
  b.y.assign(size_t(bw) * size_t(bh), -1);
  auto at = [&](int x, int y) -> int {  // the bitmap's byte at picture pixel (x, y), 0 outside it
    const int64_t bx = int64_t(x) - bm.x, by = int64_t(y) - bm.y;
    return bx < 0 || by < 0 || bx >= bm.w || by >= bm.h ? 0 : bm.pixels[size_t(by) * size_t(bm.w) + size_t(bx)];
  };
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x)
      if (const int v = at(x, y)) b.y[size_t(y - r.y0) * size_t(bw) + size_t(x - r.x0)] = clamp_luma(v);
  // Grey where the bitmap covers a chroma sample's pixels.
  const int cw = bw / 2, ch = bh / 2;
  b.cb.assign(size_t(cw) * size_t(ch), -1);
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      const size_t o = size_t(2 * cy) * size_t(bw) + size_t(2 * cx);
      if (b.y[o] >= 0 || b.y[o + 1] >= 0 || b.y[o + size_t(bw)] >= 0 || b.y[o + size_t(bw) + 1] >= 0)
        b.cb[size_t(cy) * size_t(cw) + size_t(cx)] = 128;
    }
  b.cr = b.cb;
  blocks_.push_back(std::move(b));
}

void OverlayStamp::draw(Picture& pic, Drawn* drawn) const {
  if (pic.w != w_ || pic.h != h_) return;
  const int pcw = (pic.w + 1) / 2;
  for (const Block& b : blocks_) {
    const int bw = b.r.x1 - b.r.x0, cw = bw / 2;
    for (int y = b.r.y0; y < b.r.y1; ++y) {
      const int16_t* s = &b.y[size_t(y - b.r.y0) * size_t(bw)];
      uint8_t* d = &pic.y[size_t(y) * size_t(pic.w) + size_t(b.r.x0)];
      for (int i = 0; i < bw; ++i)
        if (s[i] >= 0) d[i] = uint8_t(s[i]);
    }
    for (int cy = b.r.y0 / 2; cy < b.r.y1 / 2; ++cy) {
      const size_t so = size_t(cy - b.r.y0 / 2) * size_t(cw);
      const size_t dof = size_t(cy) * size_t(pcw) + size_t(b.r.x0 / 2);
      for (int i = 0; i < cw; ++i) {
        if (b.cb[so + size_t(i)] >= 0) pic.u[dof + size_t(i)] = uint8_t(b.cb[so + size_t(i)]);
        if (b.cr[so + size_t(i)] >= 0) pic.v[dof + size_t(i)] = uint8_t(b.cr[so + size_t(i)]);
      }
    }
    if (drawn) drawn->rects.push_back(b.r);
  }
}

void OverlayStamp::draw_rgb(uint8_t* rows, int stride) const {
  for (const Block& b : blocks_) {
    const int bw = b.r.x1 - b.r.x0, bh = b.r.y1 - b.r.y0, cw = bw / 2, ch = bh / 2;
    for (int y = 0; y < bh; ++y) {
      const int16_t* s = &b.y[size_t(y) * size_t(bw)];
      uint8_t* d = rows + size_t(b.r.y0 + y) * size_t(stride) + size_t(b.r.x0) * 3;
      for (int i = 0; i < bw; ++i) {
        if (s[i] < 0) continue;
        // (An odd picture's last row or column has no chroma sample of its own.)
        const bool sample = i / 2 < cw && y / 2 < ch;
        const size_t c = sample ? size_t(y / 2) * size_t(cw) + size_t(i / 2) : 0;
        const int cb = sample && b.cb[c] >= 0 ? b.cb[c] : 128, cr = sample && b.cr[c] >= 0 ? b.cr[c] : 128;
        screen::ycbcr_to_rgb(s[i], cb, cr, d + size_t(i) * 3);
      }
    }
  }
}

// ---- The watch ----

void OverlayWatch::start() {
  std::lock_guard<std::mutex> lk(lock_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] {
    set_thread_name("board_osd_watch");
    std::unique_lock<std::mutex> lk(lock_);
    while (!stopping_) {
      const int64_t now = clk::monotonic_ms();
      for (int n = 0; n < screen::kOverlayDevices; ++n) refresh_locked(n, now);
      wake_.wait_for(lk, std::chrono::milliseconds(kOverlayPollMs));
    }
  });
}

void OverlayWatch::stop() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const OverlayText> OverlayWatch::get(int device) const {
  if (device < 0 || device >= screen::kOverlayDevices) return nullptr;
  std::lock_guard<std::mutex> lk(lock_);
  return dev_[device].text;
}

void OverlayWatch::refresh(int device) {
  if (device < 0 || device >= screen::kOverlayDevices) return;
  std::lock_guard<std::mutex> lk(lock_);
  refresh_locked(device, clk::monotonic_ms());
}

uint64_t OverlayWatch::reads() const {
  std::lock_guard<std::mutex> lk(lock_);
  return reads_;
}

// A stat() tells whether the file may have changed (its identity: inode,
// size, times); only then, or once in kRereadMs, is it read. What it shows
// is kept as the same object while it stays the same.
void OverlayWatch::refresh_locked(int device, int64_t now_ms) {
  Device& d = dev_[device];
  const std::string path = root_path(screen::overlay_state_path(device));
  auto id_of = [](const struct stat& st) {
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    d = Device{};
    return;
  }
  if (d.seen && id_of(st) == d.id && now_ms - d.read_ms < kRereadMs) return;
  d.seen = true;
  d.read_ms = now_ms;
  // Only a regular file of the state's size is read (a pipe or a device put
  // there would block or never end); its identity is the opened file's.
  std::shared_ptr<const OverlayText> text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd && ::fstat(fd.get(), &st) == 0) {
    d.id = id_of(st);
    std::vector<uint8_t> b(screen::kOverlayStateSize + 1);
    screen::OverlayState s;
    if (S_ISREG(st.st_mode) && st.st_size == off_t(screen::kOverlayStateSize) &&
        ::pread(fd.get(), b.data(), b.size(), 0) == ssize_t(screen::kOverlayStateSize) &&
        screen::overlay_state_decode(b.data(), screen::kOverlayStateSize, s)) {
      text = overlay_text(s);
      ++reads_;
    }
  } else {
    d.id = id_of(st);
  }
  if (text && d.text && *text == *d.text) return;  // the same windows: the same object
  d.text = std::move(text);
}

}  // namespace kiv::board::enc
