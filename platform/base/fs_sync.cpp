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

}  // namespace

int fs_fsync(int fd) {
  FsSyncHook hook;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    hook = g_hook;
  }
  if (hook) hook(fd);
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
  return fs_sync_path(slash == std::string::npos ? "." : slash == 0 ? "/" : host_path.substr(0, slash));
}

void fs_sync_set_hook(FsSyncHook hook) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_hook = std::move(hook);
}

}  // namespace kiv
