/*
 * Holds one process-wide resolver that a lock guards; with none registered, a lookup reports no
 * device.
 */
#include "shell/blockdev.h"

#include <mutex>

namespace kiv::shell {

namespace {
std::mutex g_lock;
BlockResolver g_resolver;
}  // namespace

void set_block_resolver(BlockResolver resolver) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_resolver = std::move(resolver);
}

bool resolve_block_device(const std::string& device, std::string& host_folder) {
  BlockResolver r;
  {
    // Copied out so the resolver runs unlocked and may itself call set_block_resolver.
    std::lock_guard<std::mutex> lk(g_lock);
    r = g_resolver;
  }
  return r ? r(device, host_folder) : false;
}

}  // namespace kiv::shell
