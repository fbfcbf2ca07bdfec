// The device seam: open, read, write, ioctl and mmap by target path. A path
// that has a device model goes to the model; any other path is an ordinary
// file below the root. Models hand out real descriptors (eventfd, pipe,
// socketpair, pty) so that select and poll work on them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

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
  // Back to the state after power-on.
  virtual void reset() {}
};

void add_device(const std::string& target_path, std::shared_ptr<Device> dev);
void remove_device(const std::string& target_path);
std::shared_ptr<Device> find_device(const std::string& target_path);
void clear_devices();

int dev_open(const char* target_path, int flags, mode_t mode = 0644);
int dev_close(int fd);
ssize_t dev_read(int fd, void* buf, size_t n);
ssize_t dev_write(int fd, const void* buf, size_t n);
int dev_ioctl(int fd, unsigned long req, void* arg, size_t size);
void* dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int dev_munmap(void* addr, size_t len);

// Makes the next `count` calls of `op` on the device at `target_path` fail
// with `err` (count -1: until cleared).
void fault_inject(const std::string& target_path, Op op, int err, int count = 1);
void fault_clear();
bool op_from_name(const std::string& name, Op& op);

// An eventfd that a model can hand out as a device's descriptor.
int make_event_fd();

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
