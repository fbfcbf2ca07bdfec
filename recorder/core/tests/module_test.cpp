// The module base beyond the router link: watched descriptors, the hook
// after every message, the held start, and the handler wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/temp_root.h"
#include "core/module.h"
#include "core/router.h"
#include "module_probe.h"
#include "protocol/module_msg.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::proto;
using kiv::core::test::ModuleProbe;

namespace {

constexpr uint16_t kId = 5;
constexpr uint32_t kTag = 0x50001;

// Counts events of the module's thread and lets a test wait for them.
struct Events {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void add(std::string what) {
    std::lock_guard<std::mutex> lk(lock);
    seen.push_back(std::move(what));
    cv.notify_all();
  }
  bool wait(size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> lk(lock);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(lock);
    return seen;
  }
};

ModuleConfig config() {
  ModuleConfig c;
  c.id = kId;
  c.client_prefix = "/tmp/cli_mt";
  c.wait_ms = 50;
  return c;
}

class ModuleBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(router_.start(), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    ASSERT_TRUE(peer_.up());
  }
  void TearDown() override {
    ::close(sv_[0]);
    ::close(sv_[1]);
  }
  // Connects the module and starts it once the router has its
  // registration: a message of the module's own to the peer, which comes
  // after the register message on its link, has come through. (A held
  // module does not read the router's answer yet.)
  void up(Module& m, bool held = false) {
    ASSERT_EQ(m.connect(), 0);
    const size_t from = peer_.count();
    ASSERT_EQ(m.send(9, 0xFEED, 0x90001, 0, OP_START, 0, 0), 0);
    ASSERT_TRUE(peer_.wait_for([](const ModuleProbe::Got& g) { return g.head.seq == 0xFEED; }, from));
    ASSERT_EQ(m.start(held), 0);
  }
  // A message from the probe to the module; returns once the router has
  // handed it on (a second message, to the probe itself, came through
  // after it).
  void send_and_settle(uint32_t tag, uint16_t op = OP_START) {
    const size_t from = peer_.count();
    ASSERT_EQ(peer_.mod().send(kId, 1, tag, 0, op, 0, 0), 0);
    ASSERT_EQ(peer_.mod().send(9, 2, 0x90001, 0, OP_START, 0, 0), 0);
    ASSERT_TRUE(peer_.wait_for([](const ModuleProbe::Got& g) { return g.head.seq == 2; }, from));
  }
  TempRoot root_;
  Router router_;
  int sv_[2] = {-1, -1};
  ModuleProbe peer_{9, "/tmp/cli_peer"};
};

}  // namespace

TEST_F(ModuleBaseTest, WatchedDescriptorsAreServedBesideTheLinkAndAfterItEnds) {
  Events ev;
  Module m(config());
  m.on(kTag, [&](const ModuleMsg&) { ev.add("message"); });
  m.watch(sv_[0], [&](int fd) {
    char b;
    if (::read(fd, &b, 1) == 1) ev.add(std::string("fd ") + b);
  });
  up(m);
  ASSERT_EQ(::write(sv_[1], "a", 1), 1);
  ASSERT_TRUE(ev.wait(1));
  send_and_settle(kTag);
  ASSERT_TRUE(ev.wait(2));
  // The router goes: the watched descriptor is still served.
  router_.stop();
  for (int i = 0; i < 6000 && m.linked(); ++i) usleep(10 * 1000);
  EXPECT_FALSE(m.linked());
  ASSERT_EQ(::write(sv_[1], "b", 1), 1);
  ASSERT_TRUE(ev.wait(3));
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"fd a", "message", "fd b"}));
  // A stop ends a thread that waits on watched descriptors alone.
  const auto t0 = std::chrono::steady_clock::now();
  m.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(ModuleBaseTest, AHandlerMayUnwatchAndTheHookFollowsEveryMessage) {
  Events ev;
  Module m(config());
  std::atomic<int> hooks{0};
  m.on(kTag, [&](const ModuleMsg&) { ev.add("message"); });
  m.after_message([&] { hooks += 1; });
  m.watch(sv_[0], [&](int fd) {
    m.unwatch(fd);  // served once, then no longer
    ev.add("fd");
  });
  up(m);
  ASSERT_EQ(::write(sv_[1], "xy", 2), 2);
  ASSERT_TRUE(ev.wait(1));
  send_and_settle(kTag);
  send_and_settle(0x50002);  // no handler: dropped, the hook still runs
  send_and_settle(kTag);
  ASSERT_TRUE(ev.wait(3));
  // The router's answer to the registration is a message too.
  for (int i = 0; i < 6000 && hooks < 4; ++i) usleep(10 * 1000);
  EXPECT_EQ(hooks.load(), 4);
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"fd", "message", "message"}));
}

TEST_F(ModuleBaseTest, AHeldStartServesWatchedDescriptorsAndKeepsRouterMessagesUntilRelease) {
  Events ev;
  Module m(config());
  m.on(kTag, [&](const ModuleMsg&) { ev.add("message"); });
  m.watch(sv_[0], [&](int fd) {
    char b;
    if (::read(fd, &b, 1) == 1) ev.add("fd");
  });
  up(m, true);
  send_and_settle(kTag);  // waiting in the link now
  ASSERT_EQ(::write(sv_[1], "a", 1), 1);
  ASSERT_TRUE(ev.wait(1));
  EXPECT_EQ(ev.all(), std::vector<std::string>{"fd"});
  m.release();
  ASSERT_TRUE(ev.wait(2));
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"fd", "message"}));
}

TEST_F(ModuleBaseTest, WrappersDropRepliesAndRefuseOrIgnoreByTheirFlags) {
  constexpr uint32_t kPing = 0x50003;
  Module m(config());
  std::atomic<bool> started{false}, powered_off{false};
  Events ev;
  m.on(kTag, ignored_while(powered_off, requests_only(refused_until(started, m, 0x1234, [&](const ModuleMsg& msg) {
                             ev.add("handled");
                             m.reply(msg, 0);
                           }))));
  // Answered in turn: once its answer is back, what came before was taken.
  m.on(kPing, [&](const ModuleMsg& msg) {
    if (msg.head.srcModule == kId) ev.add("ping");
    else m.reply(msg, 0);
  });
  up(m);
  constexpr uint32_t kNoAnswer = 0xFFFFFFFF;
  const struct Step {
    bool started, powered_off;
    uint16_t op;
    bool handled;
    uint32_t answer;  // the answer's return code, or kNoAnswer
  } steps[] = {
      {false, false, OP_SET, false, 0x1234},       // not started yet: refused
      {false, false, OP_REPLY, false, kNoAnswer},  // a reply that came back: dropped
      {true, false, OP_SET, true, 0},
      {true, false, OP_REPLY, false, kNoAnswer},
      {true, true, OP_SET, false, kNoAnswer},  // after power-off: dropped
      {false, true, OP_SET, false, kNoAnswer},
  };
  uint32_t seq = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(seq + 1);
    started = s.started;
    powered_off = s.powered_off;
    const size_t handled_before = ev.all().size();
    const uint32_t step_seq = ++seq;
    const size_t from = peer_.count();
    ASSERT_EQ(peer_.mod().send(kId, step_seq, kTag, 0, s.op, 0, 0), 0);
    ModuleProbe::Got pong;
    ASSERT_TRUE(peer_.request(kId, ++seq, kPing, OP_GET, 0, nullptr, 0, &pong));
    ModuleProbe::Got answer;
    const bool answered = peer_.wait_for(
        [&](const ModuleProbe::Got& g) { return g.head.seq == step_seq && g.head.cmd.operateType == OP_REPLY; }, from,
        0, &answer);
    EXPECT_EQ(answered, s.answer != kNoAnswer);
    if (answered) {
      EXPECT_EQ(answer.head.cmd.cmdReturnCode, s.answer);
    }
    EXPECT_EQ(ev.all().size(), handled_before + (s.handled ? 1 : 0));
  }
  // A message of the module's own before the start is dropped, not answered.
  started = false;
  powered_off = false;
  ASSERT_EQ(m.send(kId, 7, kTag, 0, OP_SET, 0, 0), 0);
  ASSERT_EQ(m.send(kId, 8, kPing, 0, OP_START, 0, 0), 0);
  ASSERT_TRUE(ev.wait(2));
  EXPECT_EQ(ev.all(), (std::vector<std::string>{"handled", "ping"}));
}
