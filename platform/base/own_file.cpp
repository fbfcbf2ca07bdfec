#include "base/own_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace kiv {

bool own_file_kind(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

int open_own_file(const std::string& path, int flags, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = ELOOP;
    return -1;
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st;
  if (!dir || ::fstat(dir.get(), &dir_st) != 0) {
    dir.reset();
    errno = EIO;
    return -1;
  }
  // What the name is, without following it: anything but a regular file of
  // its own is never opened.
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!own_file_kind(st)) {
      dir.reset();
      errno = ELOOP;
      return -1;
    }
  } else if (errno != ENOENT || !(flags & O_CREAT)) {
    const int e = errno;
    dir.reset();
    errno = e;
    return -1;
  }
  // O_NONBLOCK: should the name have become a FIFO since, the open does not
  // wait for its other end.
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::openat(dir.get(), name.c_str(), open_flags, mode);
  int e = errno;
  if (fd >= 0) {
    e = 0;
    if (::fstat(fd, &st) != 0) e = errno;
    else if (!own_file_kind(st) || st.st_dev != dir_st.st_dev) e = ELOOP;
    else if (::fcntl(fd, F_SETFL, flags & (O_APPEND | O_NONBLOCK)) != 0) e = errno;
    else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && ::ftruncate(fd, 0) != 0) e = errno;
    if (e != 0) ::close(fd);
  }
  dir.reset();
  if (e != 0) {
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace kiv
