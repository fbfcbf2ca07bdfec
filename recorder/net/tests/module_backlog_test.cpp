// What a network user has on its way to the modules: bounded in commands
// and bytes, taken off by answers and by the router's returns, and for
// commands without an answer by time.
#include <gtest/gtest.h>

#include "net/module_backlog.h"

using namespace kiv::net;

namespace {

constexpr int kLow = 3, kAdmin = 2;
constexpr uint32_t kVolume = 0xd0012, kMute = 0xd0013, kSysInfo = 0x10001;

}  // namespace

TEST(ModuleBacklog, AUserWaitsAtTheBoundAndAnAnswerLetsItGoOn) {
  ModuleBacklog b;
  uint32_t counter = 0;
  for (int k = 0; k < ModuleBacklog::kMaxCommands; ++k) {
    EXPECT_FALSE(b.full(kLow, 0)) << k;
    b.sent(kLow, counter++, kVolume, 36, 0);
  }
  EXPECT_TRUE(b.full(kLow, 0));
  EXPECT_EQ(b.commands(kLow, 0), ModuleBacklog::kMaxCommands);
  // Nobody else waits for it.
  EXPECT_FALSE(b.full(kAdmin, 0));
  // The answer to its fifth command.
  b.answered(kLow, 4, kVolume);
  EXPECT_EQ(b.commands(kLow, 0), ModuleBacklog::kMaxCommands - 1);
  EXPECT_FALSE(b.full(kLow, 0));
  // An answer that is no reply to one of its commands changes nothing.
  b.answered(kLow, 30, kMute);
  b.answered(kLow, 60000, kVolume);
  b.answered(kAdmin, 5, kVolume);
  EXPECT_EQ(b.commands(kLow, 0), ModuleBacklog::kMaxCommands - 1);
}

TEST(ModuleBacklog, CommandsWithoutAnAnswerCountForTheirTime) {
  ModuleBacklog b;
  // Mutes (no answer), and answered requests between them: the mutes
  // count all the same, so no more than the bound of them go in the time.
  for (uint32_t k = 0; k < 40; ++k) {
    if (b.full(kLow, 0)) break;
    b.sent(kLow, 2 * k, kMute, 32, 0);
    b.sent(kLow, 2 * k + 1, kVolume, 36, 0);
    b.answered(kLow, uint16_t(2 * k + 1), kVolume);
  }
  EXPECT_EQ(b.commands(kLow, 0), ModuleBacklog::kMaxCommands);
  EXPECT_EQ(b.commands(kLow, ModuleBacklog::kUnansweredMs - 1), ModuleBacklog::kMaxCommands);
  EXPECT_EQ(b.commands(kLow, ModuleBacklog::kUnansweredMs), 0);
  EXPECT_EQ(b.bytes(kLow, ModuleBacklog::kUnansweredMs), 0u);
}

TEST(ModuleBacklog, BytesBoundTooAndTheRoutersReturnsTakeTheirsOnly) {
  ModuleBacklog b;
  b.sent(kLow, 1, kVolume, 3000, 0);
  EXPECT_FALSE(b.full(kLow, 0));
  b.sent(kLow, 2, kVolume, 3000, 0);
  EXPECT_TRUE(b.full(kLow, 0));
  // The router returned the second (same sequence and tag).
  b.answered(kLow, 2, kVolume);
  EXPECT_EQ(b.commands(kLow, 0), 1);
  EXPECT_EQ(b.bytes(kLow, 0), 3000u);
  // A new login of the same user number starts afresh.
  b.clear(kLow);
  EXPECT_EQ(b.commands(kLow, 0), 0);
  // Users outside the table are never held.
  b.sent(99, 3, kSysInfo, 32, 0);
  EXPECT_FALSE(b.full(99, 0));
}

TEST(ModuleBacklog, AnswersMatchTheLow16BitsOfTheCounter) {
  ModuleBacklog b;
  b.sent(kLow, 0xFFFFFFFFu, kVolume, 32, 0);
  b.sent(kLow, 0x10000u, kVolume, 32, 0);
  b.answered(kLow, 0xFFFF, kVolume);
  b.answered(kLow, 0, kVolume);
  EXPECT_EQ(b.commands(kLow, 0), 0);
}
