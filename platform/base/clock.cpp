#include "base/clock.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"

namespace kiv::clk {

// The record is mapped as it lies in the file: its words are read and
// written in place, so the host must be little-endian like the file.
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free);

namespace {

using namespace clock_file;

// Host time between two looks for the root's clock file.
constexpr int64_t kLookEveryUs = 1'000'000;
// A sequence word that stays odd this long (host time) belongs to a writer
// that died inside a change: the record is taken as damaged.
constexpr int64_t kStuckWriterUs = 1'000'000;
// Tries before a reader starts yielding to a writer inside a change.
constexpr int kSpins = 64;

int64_t host_mono_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t host_real_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// False for NaN as well.
bool scale_ok(double s) { return s > 0 && s <= 1000; }

// One base of a clock: at host monotonic time `host` the system time was
// `real` and the monotonic time `mono`; both run at `scale` from there.
struct Base {
  int64_t host = 0;
  int64_t real = 0;
  int64_t mono = 0;
  double scale = 1.0;

  int64_t since(int64_t h) const { return int64_t(double(h - host) * scale); }
  int64_t real_at(int64_t h) const { return real + since(h); }
  int64_t mono_at(int64_t h) const { return mono + since(h); }
  // The same monotonic time (a set moves the system time only).
  bool same_pace(const Base& o) const { return host == o.host && mono == o.mono && scale == o.scale; }
};

// The base from KIV_CLOCK_START and KIV_TIME_SCALE, starting at host time h.
Base env_base(int64_t h) {
  Base b{h, host_real_us(), h, 1.0};
  const char* start = std::getenv("KIV_CLOCK_START");
  const char* scale = std::getenv("KIV_TIME_SCALE");
  if (start && *start) {
    char* end = nullptr;
    long long v = std::strtoll(start, &end, 10);
    if (end && *end == '\0' && v > 0) b.real = int64_t(v) * 1000000;
  }
  if (scale && *scale) {
    char* end = nullptr;
    double v = std::strtod(scale, &end);
    if (end && *end == '\0' && scale_ok(v)) b.scale = v;
  }
  return b;
}

// ---- the record of the clock file, in a shared mapping --------------------------------------

template <class T>
std::atomic_ref<T> word(unsigned char* p, size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(p + off));
}

// A sequence-locked read: the values count only when the same even
// sequence word was read before and after them. False when the record is
// damaged (magic, version or scale), or when no whole read succeeded: at
// once when `wait` is false, else after a writer stayed inside a change
// for kStuckWriterUs.
bool read_record(unsigned char* p, Base* out, bool wait) {
  int64_t give_up = 0;
  for (int tries = 1;; ++tries) {
    const uint64_t seq = word<uint64_t>(p, kOffSequence).load(std::memory_order_acquire);
    if ((seq & 1) == 0) {
      const uint32_t magic = word<uint32_t>(p, kOffMagic).load(std::memory_order_relaxed);
      const uint32_t version = word<uint32_t>(p, kOffVersion).load(std::memory_order_relaxed);
      Base b;
      b.host = int64_t(word<uint64_t>(p, kOffHostBase).load(std::memory_order_relaxed));
      b.real = int64_t(word<uint64_t>(p, kOffRealBase).load(std::memory_order_relaxed));
      b.mono = int64_t(word<uint64_t>(p, kOffMonoBase).load(std::memory_order_relaxed));
      b.scale = std::bit_cast<double>(word<uint64_t>(p, kOffScale).load(std::memory_order_relaxed));
      std::atomic_thread_fence(std::memory_order_acquire);
      if (word<uint64_t>(p, kOffSequence).load(std::memory_order_relaxed) == seq) {
        if (magic != kMagic || version != kVersion || !scale_ok(b.scale)) return false;
        *out = b;
        return true;
      }
    }
    if (tries < kSpins) continue;
    if (!wait) return false;
    const int64_t h = host_mono_us();
    if (give_up == 0) give_up = h + kStuckWriterUs;
    if (h > give_up) return false;
    sched_yield();
  }
}

// The writer's change: the sequence word is odd while the words change.
void write_record(unsigned char* p, const Base& b) {
  auto seq = word<uint64_t>(p, kOffSequence);
  const uint64_t begin = (seq.load(std::memory_order_relaxed) + 1) | 1;  // odd, also after a torn change
  seq.store(begin, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  word<uint32_t>(p, kOffMagic).store(kMagic, std::memory_order_relaxed);
  word<uint32_t>(p, kOffVersion).store(kVersion, std::memory_order_relaxed);
  word<uint64_t>(p, kOffHostBase).store(uint64_t(b.host), std::memory_order_relaxed);
  word<uint64_t>(p, kOffRealBase).store(uint64_t(b.real), std::memory_order_relaxed);
  word<uint64_t>(p, kOffMonoBase).store(uint64_t(b.mono), std::memory_order_relaxed);
  word<uint64_t>(p, kOffScale).store(std::bit_cast<uint64_t>(b.scale), std::memory_order_relaxed);
  for (size_t off = kOffScale + 8; off < kSize; off += 8) word<uint64_t>(p, off).store(0, std::memory_order_relaxed);
  seq.store(begin + 1, std::memory_order_release);
}

// ---- this process's clock ----------------------------------------------------------------------

// What this process's reads use: its own clock, the record it follows (null:
// none), the base of that record it took last, and the offset that keeps its
// monotonic time running on across a change of base.
struct View {
  Base own;
  unsigned char* file = nullptr;
  Base seen;
  int64_t mono_offset = 0;

  const Base& pace() const { return file != nullptr ? seen : own; }
};

// A View under a sequence word of the process's own, so that a read takes
// no lock; changed only under State::lock.
class SharedView {
 public:
  View load() const {
    for (int tries = 1;; ++tries) {
      const uint64_t seq = seq_.load(std::memory_order_acquire);
      if ((seq & 1) == 0) {
        View v;
        v.own = {own_host_.load(std::memory_order_relaxed), own_real_.load(std::memory_order_relaxed),
                 own_mono_.load(std::memory_order_relaxed), own_scale_.load(std::memory_order_relaxed)};
        v.file = file_.load(std::memory_order_relaxed);
        v.seen = {seen_host_.load(std::memory_order_relaxed), 0, seen_mono_.load(std::memory_order_relaxed),
                  seen_scale_.load(std::memory_order_relaxed)};
        v.mono_offset = offset_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == seq) return v;
      }
      if (tries >= kSpins) sched_yield();
    }
  }

  void store(const View& v) {
    const uint64_t begin = seq_.load(std::memory_order_relaxed) + 1;
    seq_.store(begin, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    own_host_.store(v.own.host, std::memory_order_relaxed);
    own_real_.store(v.own.real, std::memory_order_relaxed);
    own_mono_.store(v.own.mono, std::memory_order_relaxed);
    own_scale_.store(v.own.scale, std::memory_order_relaxed);
    file_.store(v.file, std::memory_order_relaxed);
    seen_host_.store(v.seen.host, std::memory_order_relaxed);
    seen_mono_.store(v.seen.mono, std::memory_order_relaxed);
    seen_scale_.store(v.seen.scale, std::memory_order_relaxed);
    offset_.store(v.mono_offset, std::memory_order_relaxed);
    seq_.store(begin + 1, std::memory_order_release);
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> own_host_{0}, own_real_{0}, own_mono_{0};
  std::atomic<double> own_scale_{1.0};
  std::atomic<unsigned char*> file_{nullptr};
  std::atomic<int64_t> seen_host_{0}, seen_mono_{0};
  std::atomic<double> seen_scale_{1.0};
  std::atomic<int64_t> offset_{0};
};

// A mapping of a clock file. Never unmapped: another thread may still be
// reading through it. One is made per file the process met (the recorder
// rebuilds its file in place, so in practice one).
struct Mapping {
  dev_t dev;
  ino_t ino;
  bool writable;
  unsigned char* p;
};

struct State {
  SharedView view;
  std::atomic<bool> init{false};
  std::atomic<bool> look{false};      // follow the root's clock file once it appears
  std::atomic<int64_t> next_look{0};  // host monotonic time of the next look
  std::atomic<unsigned char*> writer{nullptr};  // the recorder's own mapping of its file
  std::mutex lock;                    // every change of the state
  std::vector<Mapping> maps;          // under lock
};

State& st() {
  static State* s = new State;  // never destroyed: threads may read the clock while the program exits
  return *s;
}

void ensure_init() {
  State& s = st();
  if (s.init.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lk(s.lock);
  if (s.init.load(std::memory_order_relaxed)) return;
  const int64_t h = host_mono_us();
  View v;
  v.own = {h, host_real_us(), h, 1.0};
  v.seen = v.own;
  s.view.store(v);
  s.init.store(true, std::memory_order_release);
}

// Makes `next` the view, its monotonic time continuing from the current
// one's at this moment (under the lock).
void change_view(State& s, View next) {
  const View cur = s.view.load();
  const int64_t h = host_mono_us();
  next.mono_offset = cur.mono_offset + cur.pace().mono_at(h) - next.pace().mono_at(h);
  s.view.store(next);
}

// The mapping of the file open on `fd` (made or found again), or null.
unsigned char* map_file(State& s, int fd, bool writable) {
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size < off_t(kSize)) return nullptr;
  for (const Mapping& m : s.maps)
    if (m.dev == sb.st_dev && m.ino == sb.st_ino && (m.writable || !writable)) return m.p;
  void* p = ::mmap(nullptr, kSize, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  s.maps.push_back({sb.st_dev, sb.st_ino, writable, static_cast<unsigned char*>(p)});
  return s.maps.back().p;
}

// A reader's look for the root's clock file: mapped read-only, and only
// when it holds a whole record. True when the process follows it now.
bool look_for_file(State& s) {
  std::unique_lock<std::mutex> lk(s.lock, std::try_to_lock);
  if (!lk.owns_lock()) return false;  // another thread looks: this read uses the own clock
  const int64_t h = host_mono_us();
  if (!s.look.load(std::memory_order_relaxed) || h < s.next_look.load(std::memory_order_relaxed))
    return s.view.load().file != nullptr;
  s.next_look.store(h + kLookEveryUs, std::memory_order_relaxed);
  UniqueFd fd(::open(root_path(kPath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return false;
  unsigned char* p = map_file(s, fd.get(), false);
  Base f;
  if (p == nullptr || !read_record(p, &f, false)) return false;
  View v = s.view.load();
  v.file = p;
  v.seen = f;
  change_view(s, v);
  return true;
}

// The followed record no longer reads as it did: take its new base, or,
// when it is damaged, go back to the own clock (and look again later).
// `wait`: false when the read that found it so has waited for a writer
// already.
void resync(State& s, bool wait) {
  std::lock_guard<std::mutex> lk(s.lock);
  View v = s.view.load();
  if (v.file == nullptr) return;
  Base f;
  if (read_record(v.file, &f, wait)) {
    if (!f.same_pace(v.seen)) {
      v.seen = f;
      change_view(s, v);
    }
    return;
  }
  v.file = nullptr;
  change_view(s, v);
  s.next_look.store(host_mono_us() + kLookEveryUs, std::memory_order_relaxed);
  con_printf("clock: %s is damaged: this program keeps its own time\n", kPath);
}

struct Now {
  int64_t host;
  Base base;
  int64_t mono_offset;

  int64_t real() const { return base.real_at(host); }
  int64_t mono() const { return base.mono_at(host) + mono_offset; }
};

// The clock as this process reads it now: the followed record's base, else
// its own. No lock and no system call while the record reads whole.
Now read_now() {
  ensure_init();
  State& s = st();
  for (;;) {
    const View v = s.view.load();
    if (v.file != nullptr) {
      Base f;
      const bool whole = read_record(v.file, &f, true);
      if (whole && f.same_pace(v.seen)) return {host_mono_us(), f, v.mono_offset};
      resync(s, whole);
      continue;
    }
    const int64_t h = host_mono_us();
    if (s.look.load(std::memory_order_relaxed) && h >= s.next_look.load(std::memory_order_relaxed) &&
        look_for_file(s))
      continue;
    return {h, v.own, v.mono_offset};
  }
}

// The recorder's clock file, made at full size (a short one grown, never
// shrunk) and mapped for writing; null (and why on the console) when it
// cannot be.
unsigned char* open_for_writing(State& s) {
  const std::string path = root_path(kPath);
  const char* why = nullptr;
  UniqueFd fd;
  struct stat sb;
  if (make_dirs(path.substr(0, path.rfind('/'))) != 0) {
    why = std::strerror(errno);
  } else if (fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644)); !fd) {
    why = std::strerror(errno);
  } else if (::fstat(fd.get(), &sb) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(sb.st_mode)) {
    why = "not a file";
  } else if (sb.st_size < off_t(kSize) && ::ftruncate(fd.get(), off_t(kSize)) != 0) {
    why = std::strerror(errno);
  } else if (unsigned char* p = map_file(s, fd.get(), true)) {
    return p;
  } else {
    why = std::strerror(errno);
  }
  con_printf("clock: cannot keep %s (%s): the other programs of the root keep their own time\n", path.c_str(),
             why);
  return nullptr;
}

}  // namespace

void configure(int64_t start_s, double scale) {
  ensure_init();
  State& s = st();
  std::lock_guard<std::mutex> lk(s.lock);
  s.look.store(false, std::memory_order_relaxed);
  s.writer.store(nullptr, std::memory_order_relaxed);
  const int64_t h = host_mono_us();
  View v = s.view.load();
  v.own = {h, start_s * 1000000, h, (scale > 0 && std::isfinite(scale)) ? scale : 1.0};
  v.file = nullptr;
  change_view(s, v);
}

void init_from_env() {
  ensure_init();
  State& s = st();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.writer.store(nullptr, std::memory_order_relaxed);
    View v = s.view.load();
    v.own = env_base(host_mono_us());
    v.file = nullptr;
    change_view(s, v);
    s.next_look.store(0, std::memory_order_relaxed);
    s.look.store(true, std::memory_order_relaxed);
  }
  look_for_file(s);
}

void power_on_from_env() {
  ensure_init();
  State& s = st();
  std::lock_guard<std::mutex> lk(s.lock);
  s.look.store(false, std::memory_order_relaxed);
  View v = s.view.load();
  v.own = env_base(host_mono_us());
  v.file = nullptr;
  change_view(s, v);
  unsigned char* p = open_for_writing(s);
  if (p != nullptr) write_record(p, v.own);
  s.writer.store(p, std::memory_order_relaxed);
}

bool on_root_clock() {
  read_now();
  const State& s = st();
  return s.writer.load(std::memory_order_relaxed) != nullptr || s.view.load().file != nullptr;
}

double time_scale() { return read_now().base.scale; }

int64_t realtime_us() { return read_now().real(); }

void gettime(timeval* tv) {
  int64_t us = realtime_us();
  tv->tv_sec = time_t(us / 1000000);
  tv->tv_usec = suseconds_t(us % 1000000);
}

int settime_us(int64_t us) {
  ensure_init();
  State& s = st();
  std::lock_guard<std::mutex> lk(s.lock);
  View v = s.view.load();
  if (v.file != nullptr) {
    errno = EPERM;  // the root's clock is the recorder's
    return -1;
  }
  v.own.real = us - v.own.since(host_mono_us());
  s.view.store(v);  // the same pace: monotonic time runs on
  if (unsigned char* p = s.writer.load(std::memory_order_relaxed)) write_record(p, v.own);
  return 0;
}

int settime(time_t t) { return settime_us(int64_t(t) * 1000000); }

int64_t monotonic_us() { return read_now().mono(); }

int64_t thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t host_span_us(int64_t us) {
  if (us <= 0) return 0;
  double sc = time_scale();
  return int64_t(double(us) / sc);
}

void sleep_us(int64_t us) {
  int64_t host = host_span_us(us);
  if (host <= 0) return;
  timespec ts{time_t(host / 1000000), long((host % 1000000) * 1000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace kiv::clk
