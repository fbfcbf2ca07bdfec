#include "net/module_backlog.h"

#include <algorithm>

namespace kiv::net {

void ModuleBacklog::prune(int u, int64_t now_ms) {
  User* us = user(u);
  if (!us) return;
  auto gone = [&](const Cmd& c) { return now_ms - c.at_ms >= kUnansweredMs; };
  for (const Cmd& c : us->cmds)
    if (gone(c)) us->bytes -= c.bytes;
  us->cmds.erase(std::remove_if(us->cmds.begin(), us->cmds.end(), gone), us->cmds.end());
}

bool ModuleBacklog::full(int u, int64_t now_ms) {
  User* us = user(u);
  if (!us) return false;
  prune(u, now_ms);
  return us->cmds.size() >= size_t(kMaxCommands) || us->bytes >= kMaxBytes;
}

void ModuleBacklog::sent(int u, uint32_t counter, uint32_t cmdTag, size_t bytes, int64_t now_ms) {
  User* us = user(u);
  if (!us) return;
  us->cmds.push_back(Cmd{counter, cmdTag, uint32_t(bytes), now_ms});
  us->bytes += bytes;
}

void ModuleBacklog::answered(int u, uint16_t seq16, uint32_t cmdTag) {
  User* us = user(u);
  if (!us) return;
  for (auto it = us->cmds.begin(); it != us->cmds.end(); ++it) {
    if (uint16_t(it->counter) != seq16 || it->tag != cmdTag) continue;
    us->bytes -= it->bytes;
    us->cmds.erase(it);
    return;
  }
}

void ModuleBacklog::clear(int u) {
  if (User* us = user(u)) *us = User{};
}

int ModuleBacklog::commands(int u, int64_t now_ms) {
  prune(u, now_ms);
  const User* us = user(u);
  return us ? int(us->cmds.size()) : 0;
}

size_t ModuleBacklog::bytes(int u, int64_t now_ms) {
  prune(u, now_ms);
  const User* us = user(u);
  return us ? us->bytes : 0;
}

}  // namespace kiv::net
