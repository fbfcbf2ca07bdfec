// What each network user has on its way to the modules: the commands the
// server forwarded for it that have not been answered yet. A command goes
// while fewer than kMaxCommands and kMaxBytes are on the way; at the bound
// the user's further commands wait (its connection is not read) until some
// are answered, so a client that pours commands in slows itself and nobody
// else: whatever all network users together have on the way fits a router
// queue, and no module's queue fills up because of them.
//
// A command is off the way when its answer comes, or when the router
// returns it (no such module, or its queue full). One that has no answer
// (a mute, a step, a stop) counts for kUnansweredMs after it went: such
// commands are often passed on to a module's own thread, which takes them
// at its own pace (the audio thread between two output blocks), so they are
// let through at most kMaxCommands per kUnansweredMs and user, whatever
// else the user has answered meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::net {

class ModuleBacklog {
 public:
  static constexpr int kUsers = 10;
  static constexpr int kMaxCommands = 32;
  static constexpr size_t kMaxBytes = 4096;
  static constexpr int64_t kUnansweredMs = 5000;

  // Whether user `u` has reached the bound: its next command waits.
  bool full(int u, int64_t now_ms);
  // A command of user `u` went to its module: `counter` is the server's
  // sequence counter it went with (its low 16 bits are in the message's
  // sequence), `bytes` the module message's size.
  void sent(int u, uint32_t counter, uint32_t cmdTag, size_t bytes, int64_t now_ms);
  // A reply to user `u` came back (or the router returned its command):
  // the low 16 bits of its sequence and its tag.
  void answered(int u, uint16_t seq16, uint32_t cmdTag);
  // A new login of user number `u`: nothing of an earlier one counts.
  void clear(int u);
  // On the way for user `u` (commands, bytes).
  int commands(int u, int64_t now_ms);
  size_t bytes(int u, int64_t now_ms);

 private:
  struct Cmd {
    uint32_t counter;
    uint32_t tag;
    uint32_t bytes;
    int64_t at_ms;
  };
  struct User {
    std::vector<Cmd> cmds;  // oldest first
    size_t bytes = 0;
  };
  void prune(int u, int64_t now_ms);
  User* user(int u) { return u >= 0 && u < kUsers ? &users_[u] : nullptr; }

  User users_[kUsers];
};

}  // namespace kiv::net
