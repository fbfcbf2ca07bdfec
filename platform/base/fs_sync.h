// Requests that what was written reach the disk (fsync, and the
// whole-system sync). The recorder makes every one of its requests through
// here: they are few (a recording is synced when it is finished, the index
// files when they change, never per frame), and through one seam the
// simulated board can cut the power at a chosen one or make it fail, and a
// test can see which files were made to reach the disk, and in what order.
#pragma once

#include <functional>
#include <string>

namespace kiv {

// The descriptor the hooks see for a whole-system sync (fs_sync_all).
constexpr int kFsSyncAll = -1;

// fsync, retried on EINTR. 0 / -1 (errno set).
int fs_fsync(int fd);
// Syncs a file by its (host) path, or a folder, so that the names made and
// removed in it last. 0 / -1 (the file cannot be opened or synced).
int fs_sync_path(const std::string& host_path);
// Syncs the folder that holds a (host) path.
int fs_sync_folder_of(const std::string& host_path);
// Everything written by anyone reaches the disks (sync(2)). 0, or -1 when
// a fault rule fails it.
int fs_sync_all();

// Called before each request, on the thread that makes it, with the
// descriptor (kFsSyncAll for a whole-system sync). One hook at a time (the
// board's, or a test's); an empty one removes it.
using FsSyncHook = std::function<void(int fd)>;
void fs_sync_set_hook(FsSyncHook hook);

// Asked before each request, after the hook: 0 lets it be made; an errno
// value fails it with that error without making it (a disk that does not
// keep what it is given). One rule at a time; an empty one removes it.
using FsSyncFault = std::function<int(int fd)>;
void fs_sync_set_fault(FsSyncFault fault);

}  // namespace kiv
