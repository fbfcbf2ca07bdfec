#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <unistd.h>

#include "base/console.h"
#include "base/temp_root.h"
#include "core/module.h"
#include "core/router.h"
#include "net/net_src/net_tcp.h"
#include "protocol/return_codes.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::proto;

namespace {

// A module that records every message it receives.
class Probe {
 public:
  Probe(uint16_t id, const char* prefix, size_t buffer = 1024) {
    ModuleConfig c;
    c.id = id;
    c.client_prefix = prefix;
    c.buffer_size = buffer;
    c.wait_ms = 50;
    c.invalid_tag = "probe: invalid tag from %d\n";
    c.bad_body = "probe: body %d refused, cbSize %d\n";
    mod = std::make_unique<Module>(c);
    mod->on_other([this](const ModuleMsg& m) {
      std::lock_guard<std::mutex> lk(lock);
      got.push_back({m.head, std::string(reinterpret_cast<const char*>(m.body), m.size)});
      cv.notify_all();
    });
  }
  bool up() { return mod->connect() == 0 && mod->start() == 0; }
  bool wait(size_t n, int ms = 2000) {
    std::unique_lock<std::mutex> lk(lock);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }
  struct Got {
    module_msg_head_t head;
    std::string body;
  };
  std::unique_ptr<Module> mod;
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Got> got;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(router_.start(), 0);
  }
  TempRoot root_;
  Router router_;
};

}  // namespace

TEST_F(RouterTest, RoutesBetweenModulesAndReturnsUndeliverable) {
  Probe a(9, "/tmp/cli_a"), b(7, "/tmp/cli_b");
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(b.up());
  usleep(50 * 1000);  // both registrations are through
  ASSERT_EQ(a.mod->send(7, 0x11, 0x70007, 0x1001c, OP_START, 3, 0, "hello", 5), 0);
  ASSERT_TRUE(b.wait(1));
  EXPECT_EQ(b.got[0].head.srcModule, 9);
  EXPECT_EQ(b.got[0].head.cmd.param, 0x1001cu);
  EXPECT_EQ(b.got[0].body, "hello");

  ASSERT_EQ(a.mod->send(42, 0xBEEF, 0x2a0001, 77, OP_GET, 6, 0, "body!", 5), 0);
  ASSERT_TRUE(a.wait(1));
  const auto& r = a.got[0];
  EXPECT_EQ(r.head.srcModule, 1);
  EXPECT_EQ(r.head.tagModule, 9);
  EXPECT_EQ(r.head.seq, 0xBEEFu);
  EXPECT_EQ(r.head.cmd.cmdTag, 0x2a0001u);
  EXPECT_EQ(r.head.cmd.param, 77u);
  EXPECT_EQ(r.head.cmd.channel, 6);
  EXPECT_EQ(r.head.cmd.operateType, 0x8000);
  EXPECT_EQ(r.head.cmd.cmdReturnCode, MAIN_ERROR_NO_MODULE);
  EXPECT_EQ(r.body, "body!");
}

TEST_F(RouterTest, FirstSlotWinsForADuplicateId) {
  Probe first(5, "/tmp/cli_p1"), second(5, "/tmp/cli_p2"), sender(9, "/tmp/cli_s");
  ASSERT_TRUE(first.up());
  usleep(30 * 1000);
  ASSERT_TRUE(second.up());
  ASSERT_TRUE(sender.up());
  usleep(50 * 1000);
  ASSERT_EQ(sender.mod->send(5, 0, 0x50001, 0, OP_START, 0, 0), 0);
  ASSERT_TRUE(first.wait(1));
  usleep(50 * 1000);
  std::lock_guard<std::mutex> lk(second.lock);
  EXPECT_TRUE(second.got.empty());
}

TEST_F(RouterTest, ModuleDropsOversizeAndInvalidMessagesAndKeepsStep) {
  ConsoleCapture cap;
  Probe small(4, "/tmp/cli_small", 64), sender(9, "/tmp/cli_s2");
  ASSERT_TRUE(small.up());
  ASSERT_TRUE(sender.up());
  usleep(50 * 1000);
  std::string big(200, 'x');
  ASSERT_EQ(sender.mod->send(4, 1, 0x40001, 0, OP_SET, 0, 0, big.data(), uint32_t(big.size())), 0);
  ASSERT_EQ(sender.mod->send(4, 2, 0x40002, 0, OP_SET, 0, 0, "ok", 2), 0);
  ASSERT_TRUE(small.wait(1));
  EXPECT_EQ(small.got[0].head.seq, 2u);
  EXPECT_EQ(small.got[0].body, "ok");
  EXPECT_TRUE(cap.contains("probe: body 0 refused, cbSize 200"));
}

TEST_F(RouterTest, ModuleThreadEndsWhenTheRouterGoes) {
  Probe p(4, "/tmp/cli_gone");
  ASSERT_TRUE(p.up());
  usleep(50 * 1000);
  router_.stop();
  for (int i = 0; i < 100 && p.mod->linked(); ++i) usleep(10 * 1000);
  EXPECT_FALSE(p.mod->linked());
}
