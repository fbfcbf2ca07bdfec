#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/temp_root.h"
#include "mobile/phone.h"
#include "net/cellular_connection.h"

using namespace kiv;
using namespace kiv::viewer;

namespace {

struct Scaled {
  explicit Scaled(double scale) { clk::configure(clk::now(), scale); }
  ~Scaled() { clk::configure(clk::now(), 1.0); }
};

}  // namespace

TEST(CellularConnection, LinkUpTakesOneStatusQuery) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(mobile::SetPhoneSetting("link", "up"), 0);
  CellularConnection& c = CellularConnection::Instance();
  uint64_t before = mobile::ConnMgrStatusQueries();
  EXPECT_EQ(c.ConnectAsync(1, nullptr), 1);
  EXPECT_EQ(mobile::ConnMgrStatusQueries() - before, 1u);
  // Each request releases the held connection and asks anew.
  EXPECT_EQ(c.ConnectAsync(1, nullptr), 1);
  EXPECT_EQ(mobile::ConnMgrStatusQueries() - before, 2u);
  EXPECT_EQ(c.ConnectInternet(), 1);
  EXPECT_EQ(c.HangUpRasConnections(), 1);
  c.Release();
  EXPECT_EQ(c.HangUpRasConnections(), 0);  // none open
}

TEST(CellularConnection, LinkDownFailsAfter200Polls) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(mobile::SetPhoneSetting("link", "down"), 0);
  Scaled fast(200.0);  // 20 s of polling in about 0.1 s
  uint64_t before = mobile::ConnMgrStatusQueries();
  int64_t t0 = clk::monotonic_ms();
  EXPECT_EQ(CellularConnection::Instance().ConnectAsync(1, nullptr), 0);
  EXPECT_EQ(mobile::ConnMgrStatusQueries() - before, 200u);
  EXPECT_GE(clk::monotonic_ms() - t0, 200 * 100 - 100);
}

TEST(CellularConnection, LinkComingUpMidWaitSucceedsAtTheNextPoll) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(mobile::SetPhoneSetting("link", "down"), 0);
  Scaled fast(20.0);  // polls 5 ms apart on the host
  uint64_t before = mobile::ConnMgrStatusQueries();
  uint64_t polls_at_change = 0, polls_after_change = 0;
  std::thread changer([&] {
    while (mobile::ConnMgrStatusQueries() - before < 10) std::this_thread::yield();
    polls_at_change = mobile::ConnMgrStatusQueries() - before;
    mobile::SetPhoneSetting("link", "up");
    polls_after_change = mobile::ConnMgrStatusQueries() - before;
  });
  EXPECT_EQ(CellularConnection::Instance().ConnectAsync(1, nullptr), 1);
  changer.join();
  uint64_t polls = mobile::ConnMgrStatusQueries() - before;
  // Polls go on while the setting is written; the first one after the new
  // setting is in place succeeds.
  EXPECT_GE(polls, polls_at_change);
  EXPECT_LE(polls, polls_after_change + 1);
  // "up-after N": the N-th poll of a request succeeds.
  ASSERT_EQ(mobile::SetPhoneSetting("link", "up-after 5"), 0);
  before = mobile::ConnMgrStatusQueries();
  EXPECT_EQ(CellularConnection::Instance().ConnectAsync(1, nullptr), 1);
  EXPECT_EQ(mobile::ConnMgrStatusQueries() - before, 5u);
}
