// The device seam: open, read, write, ioctl and mmap by target path. A path
// that has a device model goes to the model; any other path is an ordinary
// file below the root. Models hand out real descriptors (eventfd, pipe,
// socketpair, pty) so that select and poll work on them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kiv::board {

enum class Op { Open, Read, Write, Ioctl, Mmap };

class Device {
 public:
  virtual ~Device() = default;
  // A new descriptor for one open of the device, or -1 with errno set.
  virtual int open(int flags) = 0;
  virtual void close(int fd) { (void)fd; }
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  // `arg` points to the request's record of `size` bytes; a model checks the
  // size against the record its request number takes.
  virtual int ioctl(int fd, unsigned long req, void* arg, size_t size);
  virtual void* mmap(int fd, size_t len, int prot, int flags, off_t off);
  // For a device whose poll events are its own (not just "readable"): the
  // events among `events` that are pending on `fd` now. The model keeps the
  // descriptor readable exactly while one of the events last asked for is
  // pending, so a wait on it wakes when one comes. -1: ordinary descriptor.
  virtual short poll_events(int fd, short events);
  // Back to the state after power-on.
  virtual void reset() {}
};

void add_device(const std::string& target_path, std::shared_ptr<Device> dev);
void remove_device(const std::string& target_path);
std::shared_ptr<Device> find_device(const std::string& target_path);
void clear_devices();

int dev_open(const char* target_path, int flags, mode_t mode = 0644);
// A socket for interface requests: socket(AF_INET, SOCK_DGRAM, 0) on the
// board, whose ioctls (SIOCGIFADDR, ...) the board's interfaces answer
// (the model at kInetSocketDevice; board/netif.h). -1 with errno
// EAFNOSUPPORT for any other kind of socket or without a board.
constexpr const char* kInetSocketDevice = "@socket/inet";
int dev_socket(int domain, int type, int protocol);
int dev_close(int fd);
ssize_t dev_read(int fd, void* buf, size_t n);
ssize_t dev_write(int fd, const void* buf, size_t n);
int dev_ioctl(int fd, unsigned long req, void* arg, size_t size);
void* dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
// Reads a small text file (a /proc or /sys file of the board) through the
// seam: at most max_bytes. 0, or -1 with errno when it cannot be opened or
// read.
int dev_read_text(const char* target_path, std::string& out, size_t max_bytes = 1 << 20);
int dev_munmap(void* addr, size_t len);
// poll() over descriptors of models and ordinary ones alike; a model's
// descriptor reports the model's own events. `timeout_ms` is host time.
int dev_poll(pollfd* fds, nfds_t n, int timeout_ms);

// A record that a driver reads through a user address on the board (a
// rate-control record named in a create record) is named by a handle here.
// The same address gets the same handle; 0 is never a handle.
uint32_t dev_user_handle(const void* p, size_t size);
void dev_user_handle_drop(uint32_t handle);
// Copies `size` bytes of the record behind `handle` (the driver's read of
// user memory). false when the handle is unknown or the record is smaller.
bool dev_user_read(uint32_t handle, void* out, size_t size);

// A send on a socket a server names by its target path ("/tmp/mksvr" for
// its clients), through the seam's faults: a write fault injected on the
// path fails the send with its errno, or with kFaultShortWrite sends only
// the first half of the bytes (at least one) and returns that count. Else
// ::send.
constexpr int kFaultShortWrite = -1;
ssize_t dev_send(const char* target_path, int fd, const void* buf, size_t n, int flags);

// Makes the next `count` calls of `op` on the device at `target_path` fail
// with `err` (count -1: until cleared); kFaultShortWrite goes with Op::Write
// of dev_send only.
void fault_inject(const std::string& target_path, Op op, int err, int count = 1);
// The same for the ioctls of one request number alone (one step of a
// sequence of requests fails, the others go through).
void fault_inject_request(const std::string& target_path, unsigned long req, int err, int count = 1);
void fault_clear();
bool op_from_name(const std::string& name, Op& op);
// A fault in board control's words: PATH OP ERRNO [COUNT|-1] [REQUEST]
// (ERRNO a name such as EIO, SHORT, or a number; REQUEST only with ioctl).
// "" once it is injected, else why it is not.
std::string fault_from_words(const std::vector<std::string>& words);

// An eventfd that a model can hand out as a device's descriptor.
int make_event_fd();

// The readiness of such a descriptor: readable exactly while the model has
// something for it (update it under the model's lock whenever that may
// have changed).
class ReadyFlag {
 public:
  void update(int event_fd, bool ready);

 private:
  bool signalled_ = false;
};

// A descriptor from dev_open with exactly one owner, closed through
// dev_close (so a model's descriptor is forgotten by the seam as well).
class DevFd {
 public:
  DevFd() = default;
  explicit DevFd(int fd) : fd_(fd) {}
  ~DevFd() { reset(); }
  DevFd(DevFd&& o) noexcept : fd_(o.release()) {}
  DevFd& operator=(DevFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  DevFd(const DevFd&) = delete;
  DevFd& operator=(const DevFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) dev_close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace kiv::board
