#include "board/encoder/overlay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/root.h"
#include "base/thread_name.h"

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

// ---- The watch ----

namespace {

// The device whose file has this name in the folder; -1: none of them.
int device_named(const char* name) {
  for (int n = 0; n < screen::kOverlayDevices; ++n) {
    const std::string path = screen::overlay_state_path(n);
    if (path.compare(path.rfind('/') + 1, std::string::npos, name) == 0) return n;
  }
  return -1;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The kernel's reports of changes in the overlay files' folder. While the
// folder is not there, the nearest folder above it that is is watched for
// new entries, and the watch goes down a level whenever one comes.
class FolderWatch {
 public:
  explicit FolderWatch(std::function<void(const std::string&)> missed)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), missed_(std::move(missed)) {
    const std::string path = screen::overlay_state_path(0);
    folder_ = parent_of(root_path(path));
  }
  int fd() const { return fd_.get(); }
  bool watching() const { return fd_ && (folder_wd_ >= 0 || above_wd_ >= 0); }
  // Sets the watch on the folder, or on the nearest folder above it. True
  // when the folder's own watch is new (its files are to be read again).
  bool establish() {
    if (!fd_ || folder_wd_ >= 0) return false;
    if (watch_folder()) return true;
    std::string p = parent_of(folder_);
    for (;; p = parent_of(p)) {
      const int wd = ::inotify_add_watch(fd_.get(), p.c_str(), kAbove);
      if (wd >= 0) {
        watch_above(wd);
        break;
      }
      if (p == "/") return false;
      if (missed_) missed_(p);
    }
    // A level below the folder now watched may have been made between the
    // failed watch on it and this one (a `mkdir -p` makes them one after
    // the other): no report of it comes, so it is looked for now, and the
    // watch goes down while the levels are there.
    while (p != folder_) {
      const std::string below = level_below(p);
      if (below.empty()) return false;
      if (below == folder_) return watch_folder();
      const int wd = ::inotify_add_watch(fd_.get(), below.c_str(), kAbove);
      if (wd < 0) return false;  // not there: its coming is reported
      watch_above(wd);
      p = below;
    }
    return false;
  }
  // Reads what the kernel reported: the devices whose files changed go into
  // `changed`; `all` when every file is to be read again (a report lost, the
  // folder gone or watched anew).
  void take(std::bitset<screen::kOverlayDevices>& changed, bool& all) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char* p = buf;
      const char* end = buf + n;
      while (end - p >= ssize_t(sizeof(inotify_event))) {
        inotify_event ev;
        std::memcpy(&ev, p, sizeof ev);
        if (size_t(end - p) - sizeof ev < ev.len) break;
        const char* name = p + sizeof ev;
        p += sizeof ev + ev.len;
        if (ev.mask & IN_Q_OVERFLOW) {
          all = true;
        } else if (ev.wd == folder_wd_ && folder_wd_ >= 0) {
          if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            // The folder went (or moved away): its files show nothing, and
            // the folder is waited for again.
            if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd_.get(), folder_wd_);
            folder_wd_ = -1;
            all = true;
          } else if (ev.len > 0 && ::strnlen(name, ev.len) < ev.len) {
            const int d = device_named(name);
            if (d >= 0) changed.set(size_t(d));
          }
        } else if (ev.wd == above_wd_ && above_wd_ >= 0) {
          // Something came (or the watched folder went): the watch is set
          // again from the folder up.
          if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd_.get(), above_wd_);
            above_wd_ = -1;
          }
          all = true;
        }
      }
    }
  }

 private:
  static constexpr uint32_t kFiles = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  static constexpr uint32_t kAbove = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  // The folder's own watch; the one above it goes. False when the folder is
  // not there (the test hook learns of it).
  bool watch_folder() {
    folder_wd_ = ::inotify_add_watch(fd_.get(), folder_.c_str(), kFiles);
    if (folder_wd_ >= 0) {
      forget_above();
      return true;
    }
    if (missed_) missed_(folder_);
    return false;
  }
  // `wd` becomes the watch above the folder, in place of the one before.
  void watch_above(int wd) {
    if (above_wd_ >= 0 && above_wd_ != wd) ::inotify_rm_watch(fd_.get(), above_wd_);
    above_wd_ = wd;
  }
  void forget_above() {
    if (above_wd_ >= 0) ::inotify_rm_watch(fd_.get(), above_wd_);
    above_wd_ = -1;
  }
  // The folder one level below `p` on the way to the overlay folder; empty
  // when `p` is not above it.
  std::string level_below(const std::string& p) const {
    const std::string head = p == "/" ? p : p + "/";
    if (folder_.size() <= head.size() || folder_.compare(0, head.size(), head) != 0) return {};
    const size_t end = folder_.find('/', head.size());
    return end == std::string::npos ? folder_ : folder_.substr(0, end);
  }
  UniqueFd fd_;
  std::function<void(const std::string&)> missed_;
  std::string folder_;
  int folder_wd_ = -1, above_wd_ = -1;
};

}  // namespace

void OverlayWatch::start() {
  if (thread_.joinable()) return;
  stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_) return;  // no thread that could not be stopped; refresh() still reads
  thread_ = std::thread([this] {
    set_thread_name("board_osd_watch");
    run();
  });
}

void OverlayWatch::stop() {
  if (!thread_.joinable()) return;
  if (stop_fd_) eventfd_write(stop_fd_.get(), 1);
  thread_.join();
  stop_fd_.reset();
  notified_ = false;
}

// Every file is read at the start and whenever the folder is watched anew;
// afterwards only the files the kernel names. Without the kernel's reports
// the files are looked at every kOverlayPollMs.
void OverlayWatch::run() {
  FolderWatch folder(watch_hook_);
  std::bitset<screen::kOverlayDevices> changed;
  bool all = true;
  for (;;) {
    if (folder.establish()) all = true;
    notified_ = folder.watching();
    {
      std::lock_guard<std::mutex> lk(read_lock_);
      const int64_t now = clk::monotonic_ms();
      for (int n = 0; n < screen::kOverlayDevices; ++n)
        if (all || changed.test(size_t(n)) || !notified_) look(n, now, notified_);
    }
    all = false;
    changed.reset();
    pollfd p[2] = {{stop_fd_.get(), POLLIN, 0}, {folder.fd(), POLLIN, 0}};
    const int r = ::poll(p, notified_ ? 2 : 1, notified_ ? -1 : kOverlayPollMs);
    if (r < 0 && errno != EINTR) return;
    if (p[0].revents) return;
    ++wakes_;
    if (notified_ && p[1].revents) folder.take(changed, all);
  }
}

std::shared_ptr<const OverlayText> OverlayWatch::get(int device) const {
  if (device < 0 || device >= screen::kOverlayDevices) return nullptr;
  std::lock_guard<std::mutex> lk(lock_);
  return shown_[device];
}

void OverlayWatch::refresh(int device) {
  if (device < 0 || device >= screen::kOverlayDevices) return;
  std::lock_guard<std::mutex> lk(read_lock_);
  look(device, clk::monotonic_ms(), false);
}

void OverlayWatch::publish(int device, std::shared_ptr<const OverlayText> text) {
  std::lock_guard<std::mutex> lk(lock_);
  std::shared_ptr<const OverlayText>& d = shown_[device];
  if (text && d && *text == *d) return;  // the same windows: the same object
  d = std::move(text);
}

// A stat() tells whether the file may have changed (its identity: inode,
// size, times); only then, or once in kRereadMs, or `always`, is it read.
void OverlayWatch::look(int device, int64_t now_ms, bool always) {
  Seen& d = seen_[device];
  const std::string path = root_path(screen::overlay_state_path(device));
  auto id_of = [](const struct stat& st) {
    return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                  int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    d = Seen{};
    publish(device, nullptr);
    return;
  }
  if (!always && d.there && id_of(st) == d.id && now_ms - d.read_ms < kRereadMs) return;
  d.there = true;
  d.read_ms = now_ms;
  if (read_hook_) read_hook_(device);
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
  publish(device, std::move(text));
}

}  // namespace kiv::board::enc
