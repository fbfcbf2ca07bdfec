/*
 * Makes sync requests that a hook can watch and a fault rule can fail. The path functions end in
 * fs_fsync(), which like fs_sync_all() first goes through before_request(); a nonzero result there
 * becomes errno and the request is not made.
 */
#include "base/fs_sync.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "base/unique_fd.h"

namespace kiv {

namespace {

std::mutex g_lock;
FsSyncHook g_hook;
FsSyncFault g_fault;

// The hook, then the fault rule: 0 when the request is to be made, else the
// errno it fails with.
int before_request(int fd) {
  // Copies are called after the lock is released, so a hook may itself set or remove a hook
  // without deadlock.
  FsSyncHook hook;
  FsSyncFault fault;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    hook = g_hook;
    fault = g_fault;
  }
  if (hook) hook(fd);
  return fault ? fault(fd) : 0;
}

}  // namespace

int fs_fsync(int fd) {
  if (const int err = before_request(fd); err != 0) {
    errno = err;
    return -1;
  }
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

int fs_sync_path(const std::string& host_path) {
  UniqueFd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  return fs_fsync(fd.get()) == 0 ? 0 : -1;
}

int fs_sync_folder_of(const std::string& host_path) {
  const size_t slash = host_path.rfind('/');
  // "/a/b" syncs "/a", "/a" syncs "/", and a bare "a" syncs the current folder.
  return fs_sync_path(slash == std::string::npos ? "." : slash == 0 ? "/" : host_path.substr(0, slash));
}

int fs_sync_all() {
  if (const int err = before_request(kFsSyncAll); err != 0) {
    errno = err;
    return -1;
  }
  ::sync();
  return 0;
}

void fs_sync_set_hook(FsSyncHook hook) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_hook = std::move(hook);
}

void fs_sync_set_fault(FsSyncFault fault) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_fault = std::move(fault);
}

}  // namespace kiv
