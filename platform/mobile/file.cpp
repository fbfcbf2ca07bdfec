#include "mobile/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/unique_fd.h"

namespace kiv::mobile {

namespace {

constexpr int kMaxSetAsideNumber = 9999;

int NotRegularError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

// rename() that fails with EEXIST instead of replacing `to`.
int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a link claims the name (it fails when
  // the name is taken), then the old name goes.
  if (::link(from, to) == 0) {
    ::unlink(from);
    return 0;
  }
  if (errno == EEXIST) return -1;
  // A folder cannot be linked: renamed only while the name is free.
  struct stat st;
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

}  // namespace

int OpenRegularFile(const std::string& host_path, int flags, mode_t mode) {
  if (host_path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // What is plainly not a file is not even opened (opening a device may
  // do something of its own).
  struct stat st;
  if (::stat(host_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = NotRegularError(st.st_mode);
    return -1;
  }
  // Non-blocking: a FIFO put there meanwhile answers at once (no data, or
  // ENXIO for writing) instead of waiting for its other end.
  UniqueFd fd(::open(host_path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return -1;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = NotRegularError(st.st_mode);
    return -1;
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

namespace {

// Reads at most `max_bytes` from the descriptor's position.
int ReadUpTo(int fd, size_t max_bytes, std::string* out) {
  char buf[65536];
  while (out->size() < max_bytes) {
    const size_t want = std::min(sizeof buf, max_bytes - out->size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  return 0;
}

}  // namespace

int ReadRegularFile(const std::string& host_path, size_t max_bytes, std::string* out) {
  out->clear();
  UniqueFd fd(OpenRegularFile(host_path, O_RDONLY));
  if (!fd) return -1;
  return ReadUpTo(fd.get(), max_bytes, out);
}

int ReadWholeRegularFile(const std::string& host_path, size_t max_bytes, std::string* out) {
  out->clear();
  UniqueFd fd(OpenRegularFile(host_path, O_RDONLY));
  if (!fd) return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return -1;
  // Refused by its size, unread; one that grows past the limit while it is
  // read is refused too.
  if (uint64_t(st.st_size) > max_bytes) {
    errno = EFBIG;
    return -1;
  }
  if (ReadUpTo(fd.get(), max_bytes + 1, out) != 0) {
    out->clear();
    return -1;
  }
  if (out->size() > max_bytes) {
    out->clear();
    errno = EFBIG;
    return -1;
  }
  return 0;
}

int SetAside(const std::string& host_path, std::string* kept) {
  for (int n = 0; n <= kMaxSetAsideNumber; ++n) {
    std::string name = host_path + ".bad";
    if (n > 0) {
      name += '.';
      name += std::to_string(n);
    }
    if (RenameNoReplace(host_path.c_str(), name.c_str()) == 0) {
      if (kept != nullptr) *kept = std::move(name);
      return 0;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace kiv::mobile
