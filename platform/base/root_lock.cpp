/*
 * Guards a root folder with flock on a file inside it, and reads that file's text only to name the
 * holder. take_at() locks first and writes its pid and program afterwards, so a refused taker may
 * find the text empty or left by an earlier holder. root_lock_holder() therefore tests the lock
 * before it believes the text.
 */
#include "base/root_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/root.h"

namespace kiv {

namespace {

constexpr const char* kLockPath = "/board/lock";

std::string lock_file_of(const std::string& dir) { return dir + kLockPath; }

RootLockHolder read_holder(int fd) {
  RootLockHolder h;
  char buf[128] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return h;
  char name[64] = {};
  long pid = 0;
  if (std::sscanf(buf, "%ld %63s", &pid, name) != 2 || pid <= 0) return h;
  h.pid = pid;
  h.program = name;
  // Signal 0 delivers nothing and only tests the pid; EPERM means the process exists but belongs
  // to another user.
  h.alive = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
  return h;
}

int open_lock_file(const std::string& dir, bool inherit) {
  if (make_dirs(dir + "/board") != 0) return -1;
  // A flock belongs to the open file description, so a child that keeps the descriptor across exec
  // keeps the lock too.
  return ::open(lock_file_of(dir).c_str(), O_RDWR | O_CREAT | (inherit ? 0 : O_CLOEXEC), 0644);
}

}  // namespace

std::string RootLockHolder::text() const {
  if (pid <= 0) return "another program";
  if (!alive) return "programs started by " + program + " (pid " + std::to_string(pid) + ", now gone)";
  return program + " (pid " + std::to_string(pid) + ")";
}

bool RootLock::take(std::string_view program, bool inherit, RootLockHolder* holder) {
  return take_at(root_dir(), program, inherit, holder);
}

bool RootLock::take_at(const std::string& dir, std::string_view program, bool inherit, RootLockHolder* holder) {
  UniqueFd fd(open_lock_file(dir, inherit));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved because read_holder() makes system calls of its own that can change errno.
    const int err = errno;
    if (holder) *holder = read_holder(fd.get());
    errno = err;
    return false;
  }
  char text[96];
  const int n = std::snprintf(text, sizeof text, "%ld %.*s\n", long(::getpid()), int(program.size()), program.data());
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text, size_t(n), 0) != n) {
    // The lock holds all the same; only the name of the holder is missing.
  }
  fd_ = std::move(fd);
  return true;
}

RootLockHolder root_lock_holder() {
  UniqueFd fd(::open(lock_file_of(root_dir()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  // A shared lock is granted only while nobody holds the exclusive one; it goes when fd closes on
  // return.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return {};  // nobody holds it
  return read_holder(fd.get());
}

std::string root_of_file(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string dir = real;
  std::free(real);
  // Starts at the parent and stops before "/": for "/r/mnt/a" it tries "/r/mnt", then "/r".
  for (size_t slash = dir.rfind('/'); slash != std::string::npos && slash > 0; slash = dir.rfind('/')) {
    dir.resize(slash);
    if (::access(lock_file_of(dir).c_str(), F_OK) == 0) return dir;
  }
  return "";
}

}  // namespace kiv
