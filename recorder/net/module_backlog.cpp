/*
 * Keeps two accounts for each user number: forwarded commands still awaiting an answer, and
 * unanswered commands held back by a rate budget. A forwarded command enters through sent() and
 * leaves through answered(), expire() or clear(); each lowers the byte sum together with the list,
 * because full() trusts both. Paced commands pass or queue in pace(), and release() hands queued
 * ones to a callback as turns come. There is no locking here, and the times passed in must come
 * from one clock.
 */
#include "net/module_backlog.h"

#include <algorithm>

#include "protocol/bytes.h"
#include "protocol/playback_cmd.h"

namespace kiv::net {

using namespace kiv::proto;

namespace {

// The upper half of the tag names the module: 0x50003 gives 5.
uint16_t module_of(uint32_t cmdTag) { return uint16_t(cmdTag >> 16); }

bool is_step(uint32_t cmdTag) { return cmdTag == DEC_PLAYBACK_STEP_FORWARD || cmdTag == DEC_PLAYBACK_STEP_BACK; }

// Two waiting commands of which only the later one matters: a mute of the
// same channel, another audio channel, live listening switched again.
bool replaces(const uint8_t* older, const uint8_t* newer) {
  // The tag sits in bytes 0-3 and a mute's channel in bytes 10-11, so a mute must be at least 12
  // bytes long.
  const uint32_t tag = get_le32(newer);
  if (get_le32(older) != tag || is_step(tag)) return false;
  return tag != DEC_PLAYBACK_MUTE || get_le16(older + 10) == get_le16(newer + 10);
}

}  // namespace

bool ModuleBacklog::never_answered(uint32_t cmdTag) {
  return cmdTag == DEC_PLAYBACK_MUTE || cmdTag == DEC_PLAYBACK_AUDIO_CHANNEL || is_step(cmdTag) ||
         cmdTag == AUDIO_PREVIEW_CONTRL;
}

bool ModuleBacklog::full(int u) const {
  const User* us = user(u);
  // The sum can pass kMaxBytes by one command: at 4000 bytes a 200-byte one still goes, and 4200
  // is then full.
  return us && (us->cmds.size() >= size_t(kMaxCommands) || us->bytes >= kMaxBytes);
}

void ModuleBacklog::sent(int u, uint32_t counter, uint32_t cmdTag, size_t bytes, int64_t now_ms) {
  User* us = user(u);
  if (!us) return;
  us->cmds.push_back(Cmd{counter, module_of(cmdTag), uint32_t(bytes), now_ms});
  us->bytes += bytes;
}

void ModuleBacklog::answered(int u, uint16_t seq16, uint32_t cmdTag, bool by_module, int64_t now_ms) {
  const uint16_t m = module_of(cmdTag);
  // Noted before the user check, so a reply to an unknown user number still shows the module is
  // alive.
  if (by_module) answered_ms_[m] = now_ms;
  User* us = user(u);
  if (!us) return;
  // Counter 0x10005 matches sequence 5; should two entries match, the search takes the oldest.
  auto it = std::find_if(us->cmds.begin(), us->cmds.end(),
                         [&](const Cmd& c) { return uint16_t(c.counter) == seq16 && c.module == m; });
  if (it == us->cmds.end()) return;
  const uint32_t counter = it->counter;
  us->bytes -= it->bytes;
  us->cmds.erase(it);
  if (!by_module) return;
  // The module took what went to it before this one (the counter runs on
  // past 2^32: the difference tells which went first).
  for (User& other : users_) {
    // Answered counter 2 against a waiting 0xFFFFFFFE gives a difference of 4, so that one went
    // earlier.
    auto taken = [&](const Cmd& c) { return c.module == m && int32_t(counter - c.counter) > 0; };
    // Bytes come off first, since remove_if leaves unspecified values behind the kept entries.
    for (const Cmd& c : other.cmds)
      if (taken(c)) other.bytes -= c.bytes;
    other.cmds.erase(std::remove_if(other.cmds.begin(), other.cmds.end(), taken), other.cmds.end());
  }
}

void ModuleBacklog::expire(int64_t now_ms) {
  for (User& us : users_) {
    auto still = [&](const Cmd& c) {
      const auto a = answered_ms_.find(c.module);
      // Sent at 1000 with the module's last answer at 4000, a command expires at 9000, not 6000.
      const int64_t since = a == answered_ms_.end() ? c.at_ms : std::max(c.at_ms, a->second);
      return now_ms - since >= kStillMs;
    };
    for (const Cmd& c : us.cmds)
      if (still(c)) us.bytes -= c.bytes;
    us.cmds.erase(std::remove_if(us.cmds.begin(), us.cmds.end(), still), us.cmds.end());
  }
}

void ModuleBacklog::clear(int u) {
  User* us = user(u);
  if (!us) return;
  // The turns stay with the user number: a new login gets no new burst.
  us->cmds.clear();
  us->bytes = 0;
  us->waiting.clear();
  us->steps_waiting = 0;
}

int ModuleBacklog::commands(int u) const {
  const User* us = user(u);
  return us ? int(us->cmds.size()) : 0;
}

size_t ModuleBacklog::bytes(int u) const {
  const User* us = user(u);
  return us ? us->bytes : 0;
}

ModuleBacklog::Pace ModuleBacklog::pace(int u, const uint8_t* cmd, size_t len, int64_t now_ms) {
  User* us = user(u);
  if (!us) return Pace::Now;
  // While something waits, a newcomer takes no turn, so it cannot overtake the queue.
  if (us->waiting.empty() && us->turns.take(now_ms)) return Pace::Now;
  const uint32_t tag = get_le32(cmd);
  if (is_step(tag)) {
    if (us->steps_waiting >= kHeldStepsMax) return Pace::Dropped;
    ++us->steps_waiting;
    // The same step again (a held key) counts on the one before it.
    if (!us->waiting.empty()) {
      Waiting& last = us->waiting.back();
      // Only the last entry is compared, which keeps the order: forward, forward, back waits as
      // two entries with repeats 2 and 1.
      if (last.cmd.size() == len && std::equal(last.cmd.begin(), last.cmd.end(), cmd)) {
        ++last.repeat;
        return Pace::Held;
      }
    }
    us->waiting.emplace_back().cmd.assign(cmd, cmd + len);
    return Pace::Held;
  }
  for (Waiting& w : us->waiting) {
    if (replaces(w.cmd.data(), cmd)) {
      // The newer command inherits the older one's place in the queue.
      w.cmd.assign(cmd, cmd + len);
      return Pace::Held;
    }
  }
  us->waiting.emplace_back().cmd.assign(cmd, cmd + len);
  return Pace::Held;
}

void ModuleBacklog::release(int64_t now_ms, const std::function<void(int, const uint8_t*, size_t)>& go) {
  for (int u = 0; u < kUsers; ++u) {
    User& us = users_[u];
    if (us.waiting.empty()) continue;
    while (!us.waiting.empty() && us.turns.take(now_ms)) {
      Waiting& w = us.waiting.front();
      // Copied because pop_front destroys the entry before go() runs; a repeat of 3 takes three
      // turns and calls go() three times.
      std::vector<uint8_t> cmd = w.cmd;
      if (is_step(get_le32(cmd.data()))) --us.steps_waiting;
      if (--w.repeat == 0) us.waiting.pop_front();
      go(u, cmd.data(), cmd.size());
    }
  }
}

int64_t ModuleBacklog::next_turn_ms(int64_t now_ms) const {
  int64_t next = -1;
  for (const User& us : users_) {
    if (us.waiting.empty()) continue;
    const int64_t ms = us.turns.wait_ms(now_ms);
    if (next < 0 || ms < next) next = ms;
  }
  return next;
}

}  // namespace kiv::net
