/*
 * Routes open, read, write, ioctl, mmap and poll calls either to a device model or to the host's
 * own system call. dev_open finds a model by target path and records the descriptor it hands out;
 * later calls look that descriptor up and fall through to the host when it is not recorded.
 * Injected faults are tried before the model is called. Models, open descriptors, faults and user
 * records share one mutex, which is released before a model's method runs. A model's descriptor
 * has to be closed through dev_close, or its entry outlives it.
 */
#include "board/devices.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "base/root.h"

namespace kiv::board {

namespace {

// A positive `count` is the number of failures left and the fault is erased when it reaches 0; a
// negative one stays until cleared.
struct Fault {
  std::string path;
  Op op;
  int err;
  int count;
  std::optional<unsigned long> req;  // ioctls of this request number only
};

// Only the address is kept, so the record must stay alive until its handle is dropped.
struct UserRecord {
  const void* p;
  size_t size;
};

// `open_fds` shares ownership of the model, so a device removed from `devices` lives on until its
// descriptors are closed.
struct Seam {
  std::mutex lock;
  std::map<uint32_t, UserRecord> user_records;
  uint32_t next_handle = 0x1000;
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::map<int, std::pair<std::string, std::shared_ptr<Device>>> open_fds;
  std::vector<Fault> faults;
};

Seam& seam() {
  static Seam s;
  return s;
}

// True when an injected fault fires for this call (errno is then set, and
// `err` when given).
bool fault_fires(const std::string& path, Op op, std::optional<unsigned long> req = std::nullopt,
                 int* err = nullptr) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    // Faults are tried in the order of injection: EIO with count 2 followed by EBUSY gives EIO,
    // EIO, EBUSY. A fault without a request number matches any request; one with a number needs
    // that very number.
    if (it->path == path && it->op == op && it->count != 0 && (!it->req || it->req == req)) {
      errno = it->err;
      if (err) *err = it->err;
      // The erase invalidates `it`, which the return right after makes harmless. A count of -1
      // skips the decrement.
      if (it->count > 0 && --it->count == 0) s.faults.erase(it);
      return true;
    }
  }
  return false;
}

// Copies the path and the shared pointer under the lock, so the caller can use the model unlocked
// even while another thread closes the descriptor.
bool lookup(int fd, std::string& path, std::shared_ptr<Device>& dev) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.open_fds.find(fd);
  if (it == s.open_fds.end()) return false;
  path = it->second.first;
  dev = it->second.second;
  return true;
}

}  // namespace

// The defaults work on the descriptor itself, which suits models built on a pipe, socketpair or
// pty.
ssize_t Device::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t Device::write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int Device::ioctl(int, unsigned long, void*, size_t) {
  errno = ENOTTY;
  return -1;
}
void* Device::mmap(int, size_t, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}
short Device::poll_events(int, short) { return -1; }

void add_device(const std::string& target_path, std::shared_ptr<Device> dev) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.devices[target_path] = std::move(dev);
}

void remove_device(const std::string& target_path) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.devices.erase(target_path);
}

std::shared_ptr<Device> find_device(const std::string& target_path) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.devices.find(target_path);
  return it == s.devices.end() ? nullptr : it->second;
}

// Open descriptors keep their entries, so they still reach their model and can be closed normally.
// User records stay too.
void clear_devices() {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.devices.clear();
  s.faults.clear();
}

int dev_open(const char* target_path, int flags, mode_t mode) {
  std::string path(target_path);
  // Checked before the model is looked up, so an open fault also hits a path that is an ordinary
  // file.
  if (fault_fires(path, Op::Open)) return -1;
  auto dev = find_device(path);
  if (!dev) return ::open(root_path(path).c_str(), flags | O_CLOEXEC, mode);
  int fd = dev->open(flags);
  if (fd < 0) return -1;
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.open_fds[fd] = {path, dev};
  return fd;
}

int dev_socket(int domain, int type, int protocol) {
  auto dev = find_device(kInetSocketDevice);
  // The two flag bits are masked off first: SOCK_DGRAM | SOCK_CLOEXEC passes, SOCK_STREAM does
  // not.
  if (domain != AF_INET || (type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) != SOCK_DGRAM || protocol != 0 || !dev) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (fault_fires(kInetSocketDevice, Op::Open)) return -1;
  const int fd = dev->open(O_RDWR);
  if (fd < 0) return -1;
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.open_fds[fd] = {kInetSocketDevice, dev};
  return fd;
}

int dev_read_text(const char* target_path, std::string& out, size_t max_bytes) {
  out.clear();
  const int fd = dev_open(target_path, O_RDONLY);
  if (fd < 0) return -1;
  char buf[4096];
  int r = 0;
  while (out.size() < max_bytes) {
    // The last read is capped to what is left, so a longer file is cut at max_bytes without an
    // error.
    const ssize_t n = dev_read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // After a failed read `out` still holds what came before it.
    if (n < 0) r = -1;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  // dev_close may change errno, so the read's value is kept across it.
  const int e = errno;
  dev_close(fd);
  errno = e;
  return r;
}

int dev_close(int fd) {
  std::string path;
  std::shared_ptr<Device> dev;
  if (lookup(fd, path, dev)) {
    dev->close(fd);
    Seam& s = seam();
    std::lock_guard<std::mutex> lk(s.lock);
    // The entry must go before ::close: once the number is free another open can get it, and a
    // stale entry would send that file's calls to this model.
    s.open_fds.erase(fd);
  }
  return ::close(fd);
}

ssize_t dev_read(int fd, void* buf, size_t n) {
  std::string path;
  std::shared_ptr<Device> dev;
  if (!lookup(fd, path, dev)) return ::read(fd, buf, n);
  // Only descriptors of models get here, so a read fault on an ordinary file's path has no effect.
  if (fault_fires(path, Op::Read)) return -1;
  return dev->read(fd, buf, n);
}

ssize_t dev_write(int fd, const void* buf, size_t n) {
  std::string path;
  std::shared_ptr<Device> dev;
  if (!lookup(fd, path, dev)) return ::write(fd, buf, n);
  if (fault_fires(path, Op::Write)) return -1;
  return dev->write(fd, buf, n);
}

ssize_t dev_send(const char* target_path, int fd, const void* buf, size_t n, int flags) {
  int err = 0;
  if (fault_fires(target_path, Op::Write, std::nullopt, &err)) {
    if (err != kFaultShortWrite) return -1;
    // 5 bytes send 2, 1 byte sends 1, and an empty send stays empty.
    return ::send(fd, buf, std::max<size_t>(n / 2, n ? 1 : 0), flags);
  }
  return ::send(fd, buf, n, flags);
}

int dev_ioctl(int fd, unsigned long req, void* arg, size_t size) {
  std::string path;
  std::shared_ptr<Device> dev;
  if (!lookup(fd, path, dev)) return ::ioctl(fd, req, arg);
  if (fault_fires(path, Op::Ioctl, req)) return -1;
  return dev->ioctl(fd, req, arg, size);
}

void* dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  std::string path;
  std::shared_ptr<Device> dev;
  if (!lookup(fd, path, dev)) return ::mmap(addr, len, prot, flags, fd, off);
  if (fault_fires(path, Op::Mmap)) return MAP_FAILED;
  return dev->mmap(fd, len, prot, flags, off);
}

// Goes straight to the host, so a model's mmap has to return a real mapping.
int dev_munmap(void* addr, size_t len) { return ::munmap(addr, len); }

int dev_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  std::vector<std::shared_ptr<Device>> models(n);
  for (nfds_t i = 0; i < n; ++i) {
    std::string path;
    std::shared_ptr<Device> dev;
    // Only models that report events of their own are kept in `models`; other descriptors, and
    // negative ones, are left to ::poll.
    if (fds[i].fd >= 0 && lookup(fds[i].fd, path, dev) && dev->poll_events(fds[i].fd, fds[i].events) >= 0)
      models[i] = dev;
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // A copy, because the models' entries are switched to POLLIN while the caller's `events` must
  // stay as they are.
  std::vector<pollfd> real(fds, fds + n);
  for (;;) {
    int pending = 0;
    for (nfds_t i = 0; i < n; ++i) {
      real[i].revents = 0;
      if (!models[i]) continue;
      real[i].events = POLLIN;
      // Besides counting, this tells the model which events are wanted, so that its descriptor
      // turns readable for them.
      if (models[i]->poll_events(fds[i].fd, fds[i].events) > 0) ++pending;
    }
    int wait_ms = timeout_ms;
    if (pending) {
      // Something is pending already, but ::poll still runs without waiting to collect the
      // ordinary descriptors.
      wait_ms = 0;
    } else if (timeout_ms > 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The remaining time is taken from the start in each round: of 500 ms with 120 spent, 380
      // are left. A negative timeout keeps waiting without limit.
      int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      wait_ms = spent >= timeout_ms ? 0 : int(timeout_ms - spent);
    }
    int r = ::poll(real.data(), n, wait_ms);
    if (r < 0) return r;
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      if (models[i]) {
        short ev = models[i]->poll_events(fds[i].fd, fds[i].events);
        // The POLLIN of a model's descriptor is only a wake-up signal and is dropped; error and
        // hang-up bits are passed on.
        fds[i].revents = short((ev > 0 ? ev : 0) | (real[i].revents & (POLLERR | POLLHUP | POLLNVAL)));
      } else {
        fds[i].revents = real[i].revents;
      }
      if (fds[i].revents) ++ready;
    }
    // A model's descriptor may still be readable for an event that went
    // meanwhile; wait on unless the time is up.
    if (ready || wait_ms == 0) return ready;
  }
}

uint32_t dev_user_handle(const void* p, size_t size) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  for (auto& [h, r] : s.user_records) {
    if (r.p == p) {
      // A known address keeps its handle, but the size follows the latest call.
      r.size = size;
      return h;
    }
  }
  uint32_t h = s.next_handle++;
  // On wrap-around the counter skips 0, which stands for no handle.
  if (s.next_handle == 0) s.next_handle = 0x1000;
  s.user_records[h] = {p, size};
  return h;
}

void dev_user_handle_drop(uint32_t handle) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.user_records.erase(handle);
}

bool dev_user_read(uint32_t handle, void* out, size_t size) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  auto it = s.user_records.find(handle);
  // A larger record is fine; its first `size` bytes are copied.
  if (it == s.user_records.end() || it->second.size < size) return false;
  std::memcpy(out, it->second.p, size);
  return true;
}

void fault_inject(const std::string& target_path, Op op, int err, int count) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.faults.push_back({target_path, op, err, count});
}

void fault_inject_request(const std::string& target_path, unsigned long req, int err, int count) {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.faults.push_back({target_path, Op::Ioctl, err, count, req});
}

void fault_clear() {
  Seam& s = seam();
  std::lock_guard<std::mutex> lk(s.lock);
  s.faults.clear();
}

bool op_from_name(const std::string& name, Op& op) {
  static const std::pair<const char*, Op> names[] = {
      {"open", Op::Open}, {"read", Op::Read}, {"write", Op::Write}, {"ioctl", Op::Ioctl}, {"mmap", Op::Mmap}};
  for (auto& [n, o] : names) {
    if (name == n) {
      op = o;
      return true;
    }
  }
  return false;
}

namespace {
// Returns 0 for anything not understood, which the caller takes as an error.
int parse_errno(const std::string& s) {
  static const std::pair<const char*, int> names[] = {
      {"EIO", EIO},       {"EINVAL", EINVAL}, {"ENOENT", ENOENT},       {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
      {"EBUSY", EBUSY},   {"EAGAIN", EAGAIN}, {"ETIMEDOUT", ETIMEDOUT}, {"EPERM", EPERM},   {"ENODEV", ENODEV},
      {"ENXIO", ENXIO},   {"EACCES", EACCES}, {"EFAULT", EFAULT},       {"ENOMEM", ENOMEM}, {"ENOTTY", ENOTTY}};
  for (auto& [n, v] : names)
    if (s == n) return v;
  if (s == "SHORT") return kFaultShortWrite;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // The whole word must be a decimal number from 1 to 4095: "5" gives 5, "5x" and "" give 0.
  return (end && *end == '\0' && v > 0 && v < 4096) ? int(v) : 0;
}
}  // namespace

std::string fault_from_words(const std::vector<std::string>& a) {
  Op op;
  if (a.size() < 3 || !op_from_name(a[1], op)) return "usage: fault PATH OP ERRNO [COUNT] [REQUEST]";
  const int err = parse_errno(a[2]);
  if (err == 0) return "unknown errno " + a[2];
  if (err == kFaultShortWrite && op != Op::Write) return "SHORT goes with write faults only";
  // A count that is not a number becomes 0 and is refused below.
  const int count = a.size() > 3 ? std::atoi(a[3].c_str()) : 1;
  if (count == 0) return "count must not be 0";
  if (a.size() > 4) {
    char* end = nullptr;
    // Base 0 also accepts hexadecimal, so "0x10" is 16.
    const unsigned long req = std::strtoul(a[4].c_str(), &end, 0);
    if (op != Op::Ioctl || end == a[4].c_str() || *end != '\0') return "a request number goes with ioctl faults only";
    fault_inject_request(a[0], req, err, count);
  } else {
    fault_inject(a[0], op, err, count);
  }
  return "";
}

int make_event_fd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Writes or reads the eventfd only when the state changes, so its counter stays at 0 or 1 and one
// read empties it.
void ReadyFlag::update(int event_fd, bool ready) {
  if (ready && !signalled_) {
    eventfd_write(event_fd, 1);
    signalled_ = true;
  } else if (!ready && signalled_) {
    eventfd_t v;
    eventfd_read(event_fd, &v);
    signalled_ = false;
  }
}

}  // namespace kiv::board
