// Files of the phone as the viewer and its layer open them. Anything in the
// program folder may be something else than a file: a FIFO, a device, a
// socket or a folder under a file's name. Such a thing is never opened in a
// way that can block (a FIFO without a writer holds a plain open for ever)
// and is treated as a file that cannot be read or written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kiv::mobile {

// Opens `host_path` (flags as for open(2); O_CLOEXEC and O_NOCTTY are
// added) only when it is, or becomes through O_CREAT, a regular file: the
// open itself is non-blocking, the descriptor is checked with fstat and
// then made blocking again. -1 with errno set: EISDIR for a folder, EINVAL
// for anything else that is not a regular file, the open's own errno
// otherwise.
int OpenRegularFile(const std::string& host_path, int flags, mode_t mode = 0);

// Reads at most `max_bytes` of a regular file from its start into `out`.
// 0, or -1 with errno (as OpenRegularFile, or the read's).
int ReadRegularFile(const std::string& host_path, size_t max_bytes, std::string* out);

// Reads a whole regular file of at most `max_bytes` into `out`. A larger
// one is refused by its size before a byte is read (so is one that grows
// past the limit while it is read): -1 with EFBIG. 0, or -1 with errno (as
// OpenRegularFile, or the read's).
int ReadWholeRegularFile(const std::string& host_path, size_t max_bytes, std::string* out);

// Moves `host_path` aside under the first free name of "<path>.bad",
// "<path>.bad.1", "<path>.bad.2" ... and never replaces anything that is
// there: every copy kept earlier stays. The name taken goes to `kept`.
// 0, or -1 with errno (EEXIST when every name up to ".bad.9999" is taken).
int SetAside(const std::string& host_path, std::string* kept);

}  // namespace kiv::mobile
