// Opening a file of a disk the recorder keeps its own files on, never
// through a link. A disk taken from elsewhere, or one anybody could write
// to, may hold a name that leads somewhere else: a symbolic link, a hard
// link to a file outside the disk, a device or a FIFO. Writing through such
// a name would reach a file the recorder has no business with.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace kiv {

// Opens the file at a (host) path with open(2)'s flags and mode. The last
// component is never followed, and the file must be a regular file with a
// single name, on the file system of the folder that holds it: any other
// name is refused before it is opened (a device or a FIFO is never opened)
// and checked again once it is. O_TRUNC takes effect only after the check,
// so nothing is cut before it is known to be the folder's own file. The
// folder itself (the partition's mount) is reached as usual.
// The descriptor (close-on-exec), or -1 with errno:
//   ELOOP   the name is not such a file: nothing was opened or changed;
//   ENOENT  the folder was read and the name is not in it (O_CREAT absent);
//   EIO     the folder cannot be reached;
//   other   the failure of the open itself.
int open_own_file(const std::string& path, int flags, mode_t mode = 0);

// Whether a file's status (from fstat or lstat) is that of a regular file
// with a single name: what open_own_file takes.
bool own_file_kind(const struct stat& st);

}  // namespace kiv
