// Reads of a file at an offset that survive interruptions and short counts.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

namespace kiv {

// Exactly n bytes at `offset`: the count read, fewer only at the end of the
// file; -1 on an error.
inline ssize_t pread_full(int fd, void* buf, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, static_cast<uint8_t*>(buf) + done, n - done, offset + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return ssize_t(done);
}

}  // namespace kiv
