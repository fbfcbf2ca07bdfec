// Requests that what was written to a file reach the disk (fsync). The
// recorder makes every one of its requests through here: they are few (a
// recording is synced when it is finished, the index files when they
// change, never per frame), and through one seam the simulated board can
// cut the power at a chosen one and a test can see which files were made
// to reach the disk, and in what order.
#pragma once

#include <functional>
#include <string>

namespace kiv {

int fs_fsync(int fd);
// Syncs a file by its (host) path, or a folder, so that the names made and
// removed in it last. 0 / -1 (the file cannot be opened or synced).
int fs_sync_path(const std::string& host_path);
// Syncs the folder that holds a (host) path.
int fs_sync_folder_of(const std::string& host_path);

// Called before each request, on the thread that makes it, with the
// descriptor. One hook at a time (the board's, or a test's); an empty one
// removes it.
using FsSyncHook = std::function<void(int fd)>;
void fs_sync_set_hook(FsSyncHook hook);

}  // namespace kiv
