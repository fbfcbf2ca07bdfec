// What each network user has on its way to the modules: the commands the
// server forwarded for it that have not been answered yet. A command goes
// while fewer than kMaxCommands and kMaxBytes are on the way; at the bound
// the user's further commands wait (its connection is not read) until some
// are answered, so a client that pours commands in slows itself and nobody
// else: whatever all network users together have on the way fits a router
// queue, and no module's queue fills up because of them.
//
// A command is off the way when its answer comes, when the router returns
// it (no such module, or its queue full), or when its module answers a
// command that went to it later (any user's): a module takes its messages
// in order, so it has taken this one from its queue too, answered or not
// (a stop while nothing plays is left unanswered). A module that answers
// nothing at all for kStillMs (one that stands still, or drops what it is
// sent) holds nobody for ever: what went to it before is off the way then.
// A module that answers, however slowly, is never given more than the
// bound: its commands count until it takes them.
//
// Commands that never get an answer (mutes, frame steps, the audio channel,
// live listening) do not count: they go at once up to a burst of
// kPacedBurst and then kPacedPerSecond a user. What comes faster waits its
// turn in the server without holding the connection: of a mute (per
// channel), the audio channel and live listening only the latest waits; the
// frame steps wait in their order, up to kHeldStepsMax, and further ones are
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/rate_budget.h"

namespace kiv::net {

class ModuleBacklog {
 public:
  static constexpr int kUsers = 10;
  static constexpr int kMaxCommands = 32;
  static constexpr size_t kMaxBytes = 4096;
  static constexpr int64_t kStillMs = 5000;
  static constexpr int kPacedBurst = 32;
  static constexpr int kPacedPerSecond = 10;
  static constexpr int kHeldStepsMax = 32;

  // A command that its module never answers.
  static bool never_answered(uint32_t cmdTag);

  // Whether user `u` has reached the bound: its next command waits.
  bool full(int u) const;
  // A command of user `u` went to its module: `counter` is the server's
  // sequence counter it went with (its low 16 bits are in the message's
  // sequence), `bytes` the module message's size.
  void sent(int u, uint32_t counter, uint32_t cmdTag, size_t bytes, int64_t now_ms);
  // A reply to user `u` came back: the low 16 bits of its sequence and its
  // tag. `by_module`: the command's own module answered (not the router
  // returning it), so it took everything that went to it before, and it
  // does not stand still.
  void answered(int u, uint16_t seq16, uint32_t cmdTag, bool by_module, int64_t now_ms);
  // Takes off what went to a module that has answered nothing since, for
  // kStillMs.
  void expire(int64_t now_ms);
  // A new login of user number `u`: nothing of an earlier one counts or
  // waits.
  void clear(int u);
  // On the way for user `u` (commands, bytes).
  int commands(int u) const;
  size_t bytes(int u) const;

  // A command that never gets an answer (never_answered()), `cmd` its
  // header and body: Now when it goes at once (its turn is taken), Held when
  // it waits for its turn (or took the place of an earlier one that
  // waited), Dropped when too many steps wait already.
  enum class Pace { Now, Held, Dropped };
  Pace pace(int u, const uint8_t* cmd, size_t len, int64_t now_ms);
  // The waiting commands whose turn has come, in order: go(u, cmd, len).
  void release(int64_t now_ms, const std::function<void(int, const uint8_t*, size_t)>& go);
  // Milliseconds until the next waiting command's turn; -1 when none waits.
  int64_t next_turn_ms(int64_t now_ms) const;

 private:
  struct Cmd {
    uint32_t counter;
    uint16_t module;
    uint32_t bytes;
    int64_t at_ms;
  };
  struct Waiting {
    std::vector<uint8_t> cmd;
    int repeat = 1;  // frame steps in a row
  };
  struct User {
    std::vector<Cmd> cmds;  // oldest first
    size_t bytes = 0;
    RateBudget turns{kPacedBurst, kPacedPerSecond};
    std::deque<Waiting> waiting;  // oldest first
    int steps_waiting = 0;
  };
  User* user(int u) { return u >= 0 && u < kUsers ? &users_[u] : nullptr; }
  const User* user(int u) const { return u >= 0 && u < kUsers ? &users_[u] : nullptr; }

  User users_[kUsers];
  // When each module last answered (by module id).
  std::unordered_map<uint16_t, int64_t> answered_ms_;
};

}  // namespace kiv::net
