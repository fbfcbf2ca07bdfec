// What a network user has on its way to the modules: bounded in commands
// and bytes, taken off by answers (its own, or a later one of the same
// module), by the router's returns and by a module standing still; the
// commands that never get an answer go at their pace instead.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/module_backlog.h"

using namespace kiv::net;

namespace {

constexpr int kLow = 3, kAdmin = 2;
constexpr uint32_t kVolume = 0xd0012, kMute = 0xd0013, kStep = 0xd001b, kStepBack = 0xd001c, kSysInfo = 0x10001,
                   kAudioPreview = 0xd0020, kPtz = 0x50003;

// A command header: tag, param, operateType, channel (no body).
std::vector<uint8_t> head(uint32_t tag, uint32_t param = 0, uint16_t op = 4, uint16_t channel = 0) {
  std::vector<uint8_t> h(20, 0);
  std::memcpy(&h[0], &tag, 4);
  std::memcpy(&h[4], &param, 4);
  std::memcpy(&h[8], &op, 2);
  std::memcpy(&h[10], &channel, 2);
  return h;
}

uint32_t tag_of(const std::vector<uint8_t>& c) {
  uint32_t t;
  std::memcpy(&t, c.data(), 4);
  return t;
}

uint32_t param_of(const std::vector<uint8_t>& c) {
  uint32_t p;
  std::memcpy(&p, c.data() + 4, 4);
  return p;
}

// The commands released at `now`, in order, with their user.
std::vector<std::pair<int, std::vector<uint8_t>>> released(ModuleBacklog& b, int64_t now) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  b.release(now, [&](int u, const uint8_t* c, size_t n) { out.emplace_back(u, std::vector<uint8_t>(c, c + n)); });
  return out;
}

}  // namespace

TEST(ModuleBacklog, AUserWaitsAtTheBoundAndAnAnswerLetsItGoOn) {
  ModuleBacklog b;
  uint32_t counter = 0;
  for (int k = 0; k < ModuleBacklog::kMaxCommands; ++k) {
    EXPECT_FALSE(b.full(kLow)) << k;
    b.sent(kLow, counter++, kVolume, 36, 0);
  }
  EXPECT_TRUE(b.full(kLow));
  EXPECT_EQ(b.commands(kLow), ModuleBacklog::kMaxCommands);
  // Nobody else waits for it.
  EXPECT_FALSE(b.full(kAdmin));
  // The router returned its fifth command.
  b.answered(kLow, 4, kVolume, false, 0);
  EXPECT_EQ(b.commands(kLow), ModuleBacklog::kMaxCommands - 1);
  EXPECT_FALSE(b.full(kLow));
  // An answer that is no reply to one of its commands changes nothing.
  b.answered(kLow, 30, kSysInfo, true, 0);
  b.answered(kLow, 60000, kVolume, true, 0);
  b.answered(kAdmin, 5, kVolume, true, 0);
  EXPECT_EQ(b.commands(kLow), ModuleBacklog::kMaxCommands - 1);
}

TEST(ModuleBacklog, ASlowModulesCommandsCountUntilItTakesThem) {
  ModuleBacklog b;
  for (uint32_t k = 0; k < ModuleBacklog::kMaxCommands; ++k) b.sent(kLow, 1000 + k, kVolume, 36, 0);
  // The module works through an earlier request of the admin's, answering
  // now and then (each answer is for a command that went before the low
  // user's, so it takes none of them).
  for (uint32_t k = 0; k < 20; ++k) b.sent(kAdmin, k, kVolume, 36, 0);
  for (uint32_t k = 0; k < 20; ++k) {
    const int64_t t = int64_t(k + 1) * (ModuleBacklog::kStillMs - 1);
    b.answered(kAdmin, uint16_t(k), kVolume, true, t);
    b.expire(t);
    EXPECT_TRUE(b.full(kLow)) << t;
  }
  // Once it answers nothing for kStillMs, nobody is held by it any more;
  // what went to another module stays.
  b.sent(kAdmin, 2000, kPtz, 36, 20 * ModuleBacklog::kStillMs);
  const int64_t last = 20 * (ModuleBacklog::kStillMs - 1);
  b.expire(last + ModuleBacklog::kStillMs - 1);
  EXPECT_EQ(b.commands(kLow), ModuleBacklog::kMaxCommands);
  b.expire(last + ModuleBacklog::kStillMs);
  EXPECT_EQ(b.commands(kLow), 0);
  EXPECT_EQ(b.bytes(kLow), 0u);
  EXPECT_FALSE(b.full(kLow));
  EXPECT_EQ(b.commands(kAdmin), 1);
}

TEST(ModuleBacklog, AModuleThatAnswersNothingHoldsNobodyForEver) {
  ModuleBacklog b;
  for (uint32_t k = 0; k < ModuleBacklog::kMaxCommands; ++k) b.sent(kLow, k, kVolume, 36, int64_t(k));
  b.expire(ModuleBacklog::kStillMs - 1);
  EXPECT_EQ(b.commands(kLow), ModuleBacklog::kMaxCommands);
  b.expire(ModuleBacklog::kStillMs);
  EXPECT_EQ(b.commands(kLow), ModuleBacklog::kMaxCommands - 1);
  b.expire(ModuleBacklog::kStillMs + ModuleBacklog::kMaxCommands);
  EXPECT_EQ(b.commands(kLow), 0);
}

TEST(ModuleBacklog, ALaterAnswerOfTheModuleTakesOffWhatWentToItBefore) {
  ModuleBacklog b;
  // A stop while nothing plays (no answer), the low user's and the
  // admin's; a PTZ command; then a volume request of the admin.
  b.sent(kLow, 10, 0xd0002, 32, 0);
  b.sent(kAdmin, 11, 0xd0002, 32, 0);
  b.sent(kLow, 12, kPtz, 36, 0);
  b.sent(kAdmin, 13, kVolume, 32, 0);
  b.sent(kLow, 14, 0xd0003, 32, 0);
  // The router returning the volume request says nothing of the others.
  b.answered(kAdmin, 13, kVolume, false, 0);
  EXPECT_EQ(b.commands(kLow), 3);
  EXPECT_EQ(b.commands(kAdmin), 1);
  // Sent again, and answered by the playback module: what went to it
  // before is taken, of every user; the PTZ command and what went later stay.
  b.sent(kAdmin, 15, kVolume, 32, 0);
  b.answered(kAdmin, 15, kVolume, true, 0);
  EXPECT_EQ(b.commands(kAdmin), 0);
  EXPECT_EQ(b.commands(kLow), 1);  // the PTZ command; 14 went before 15 too
  EXPECT_EQ(b.bytes(kLow), 36u);
}

TEST(ModuleBacklog, AModulesAnswerIsOrderedAcrossTheCountersWrap) {
  ModuleBacklog b;
  b.sent(kLow, 0xFFFFFFFEu, 0xd0002, 32, 0);
  b.sent(kLow, 0xFFFFFFFFu, kPtz, 32, 0);
  b.sent(kLow, 0x00000001u, kVolume, 32, 0);
  b.sent(kLow, 0x00000002u, 0xd0003, 32, 0);
  b.answered(kLow, 1, kVolume, true, 0);
  EXPECT_EQ(b.commands(kLow), 2);  // the PTZ command and the later pause
  b.answered(kLow, 0xFFFF, kPtz, true, 0);
  EXPECT_EQ(b.commands(kLow), 1);
}

TEST(ModuleBacklog, BytesBoundTooAndTheRoutersReturnsTakeTheirsOnly) {
  ModuleBacklog b;
  b.sent(kLow, 1, kVolume, 3000, 0);
  EXPECT_FALSE(b.full(kLow));
  b.sent(kLow, 2, kVolume, 3000, 0);
  EXPECT_TRUE(b.full(kLow));
  // The router returned the second (same sequence and tag).
  b.answered(kLow, 2, kVolume, false, 0);
  EXPECT_EQ(b.commands(kLow), 1);
  EXPECT_EQ(b.bytes(kLow), 3000u);
  // A new login of the same user number starts afresh.
  b.clear(kLow);
  EXPECT_EQ(b.commands(kLow), 0);
  // Users outside the table are never held.
  b.sent(99, 3, kSysInfo, 32, 0);
  EXPECT_FALSE(b.full(99));
}

TEST(ModuleBacklog, AnswersMatchTheLow16BitsOfTheCounter) {
  ModuleBacklog b;
  b.sent(kLow, 0xFFFFFFFFu, kVolume, 32, 0);
  b.sent(kLow, 0x10000u, kVolume, 32, 0);
  b.answered(kLow, 0xFFFF, kVolume, false, 0);
  b.answered(kLow, 0, kVolume, false, 0);
  EXPECT_EQ(b.commands(kLow), 0);
}

TEST(ModuleBacklog, TheCommandsThatNeverGetAnAnswer) {
  for (uint32_t t : {kMute, 0xd0015u, kStep, kStepBack, kAudioPreview})
    EXPECT_TRUE(ModuleBacklog::never_answered(t)) << std::hex << t;
  for (uint32_t t : {kVolume, kSysInfo, kPtz, 0xd0001u, 0xd0002u})
    EXPECT_FALSE(ModuleBacklog::never_answered(t)) << std::hex << t;
}

TEST(ModuleBacklog, StepsBeyondTheBurstWaitTheirTurnInOrder) {
  ModuleBacklog b;
  const std::vector<uint8_t> step = head(kStep), back = head(kStepBack);
  for (int k = 0; k < ModuleBacklog::kPacedBurst; ++k)
    EXPECT_EQ(b.pace(kLow, step.data(), step.size(), 0), ModuleBacklog::Pace::Now) << k;
  // Another user has its own turns.
  EXPECT_EQ(b.pace(kAdmin, step.data(), step.size(), 0), ModuleBacklog::Pace::Now);
  // Eight more forward, two back, one forward: they wait.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(b.pace(kLow, step.data(), step.size(), 0), ModuleBacklog::Pace::Held);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(b.pace(kLow, back.data(), back.size(), 0), ModuleBacklog::Pace::Held);
  EXPECT_EQ(b.pace(kLow, step.data(), step.size(), 0), ModuleBacklog::Pace::Held);
  EXPECT_EQ(b.next_turn_ms(0), 1000 / ModuleBacklog::kPacedPerSecond);
  EXPECT_TRUE(released(b, 99).empty());
  // Their turns come kPacedPerSecond a second, in the order they came.
  std::vector<uint32_t> tags;
  for (int64_t t = 100; t <= 1100; t += 100)
    for (auto& [u, c] : released(b, t)) {
      EXPECT_EQ(u, kLow);
      tags.push_back(tag_of(c));
    }
  std::vector<uint32_t> want(8, kStep);
  want.insert(want.end(), {kStepBack, kStepBack, kStep});
  EXPECT_EQ(tags, want);
  EXPECT_EQ(b.next_turn_ms(1100), -1);
}

TEST(ModuleBacklog, StepsBeyondTheWaitingBoundAreDropped) {
  ModuleBacklog b;
  const std::vector<uint8_t> step = head(kStep);
  for (int k = 0; k < ModuleBacklog::kPacedBurst; ++k) b.pace(kLow, step.data(), step.size(), 0);
  for (int k = 0; k < ModuleBacklog::kHeldStepsMax; ++k)
    EXPECT_EQ(b.pace(kLow, step.data(), step.size(), 0), ModuleBacklog::Pace::Held);
  EXPECT_EQ(b.pace(kLow, step.data(), step.size(), 0), ModuleBacklog::Pace::Dropped);
  // Once some had their turn, more may wait again.
  EXPECT_EQ(released(b, 200).size(), 2u);
  EXPECT_EQ(b.pace(kLow, step.data(), step.size(), 200), ModuleBacklog::Pace::Held);
}

TEST(ModuleBacklog, OfMutesAndSwitchesOnlyTheLatestWaits) {
  ModuleBacklog b;
  const std::vector<uint8_t> step = head(kStep);
  for (int k = 0; k < ModuleBacklog::kPacedBurst; ++k) b.pace(kLow, step.data(), step.size(), 0);
  // 100 mutes and their ends on channel 0, numbered; a mute of channel 2;
  // live listening on channel 1, then 3.
  for (uint32_t k = 0; k < 100; ++k) {
    const std::vector<uint8_t> m = head(kMute, k, k % 2 ? 4 : 8, 0);
    EXPECT_EQ(b.pace(kLow, m.data(), m.size(), 0), ModuleBacklog::Pace::Held);
  }
  const std::vector<uint8_t> m2 = head(kMute, 500, 4, 2), l1 = head(kAudioPreview, 600, 4, 1),
                             l3 = head(kAudioPreview, 601, 4, 3);
  for (const auto* c : {&m2, &l1, &l3}) EXPECT_EQ(b.pace(kLow, c->data(), c->size(), 0), ModuleBacklog::Pace::Held);
  std::vector<uint32_t> params;
  for (auto& [u, c] : released(b, 10000)) params.push_back(param_of(c));
  EXPECT_EQ(params, (std::vector<uint32_t>{99, 500, 601}));
}

TEST(ModuleBacklog, ANewLoginDropsWhatWaitedButGetsNoNewBurst) {
  ModuleBacklog b;
  const std::vector<uint8_t> m = head(kMute);
  for (int k = 0; k < ModuleBacklog::kPacedBurst; ++k) b.pace(kLow, m.data(), m.size(), 0);
  EXPECT_EQ(b.pace(kLow, m.data(), m.size(), 0), ModuleBacklog::Pace::Held);
  b.clear(kLow);
  EXPECT_EQ(b.next_turn_ms(0), -1);
  EXPECT_EQ(b.pace(kLow, m.data(), m.size(), 0), ModuleBacklog::Pace::Held);
}
