// One recorder per root. The supervisor holds an exclusive lock on
// "/board/lock" in the root for its whole life, and the tools that change a
// root (format, repair, settings) hold it while they run; a second taker is
// refused at once and told who holds it. Read-only tools do not take it.
//
// The file names the holder ("<pid> <program>"); the lock itself is the
// kernel's (flock), so it goes with the last descriptor of the holder, even
// when the holder is killed.
#pragma once

#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace kiv {

struct RootLockHolder {
  long pid = 0;          // 0 when the file did not name one yet
  std::string program;   // "kiv_supervisor", "hdtool", ...
  bool alive = false;    // the named process still exists
  // "kiv_supervisor (pid 1234)"; "programs started by kiv_supervisor (pid
  // 1234, now gone)" when the named one has ended; "another program" when
  // unnamed.
  std::string text() const;
};

class RootLock {
 public:
  // Takes the lock of the current root without waiting. `inherit`: the
  // programs this process starts keep the lock held after it is gone (the
  // supervisor's services and recorder). true when taken; false when another
  // holds it (`holder` tells who) or the lock file cannot be made (holder
  // left empty, errno set).
  bool take(std::string_view program, bool inherit, RootLockHolder* holder);
  // The same for the root folder `dir` (a host path), whatever the current
  // root is.
  bool take_at(const std::string& dir, std::string_view program, bool inherit, RootLockHolder* holder);
  bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Who holds the lock of the current root now; pid 0 and an empty program
// when nobody does.
RootLockHolder root_lock_holder();

// The root folder a file lies in, links followed (a recording under
// "<root>/mnt/sda2" lies in "<root>/board/disks/..."): the nearest folder
// above it whose board has made its lock file. "" when there is none (a
// copy outside any root) or the file cannot be reached.
std::string root_of_file(const std::string& path);

}  // namespace kiv
