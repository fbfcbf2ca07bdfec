/*
 * Probes attach to a running router under their module ids, and the tests follow where messages
 * end up: at the addressed module, back at the sender, at the first of two modules with one id, or
 * dropped by the receiver. Probes are brought up before they are sent to, because an id is reached
 * once the router has its registration.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "base/console.h"
#include "base/temp_root.h"
#include "core/module.h"
#include "core/router.h"
#include "module_probe.h"
#include "protocol/return_codes.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::proto;
using Probe = kiv::core::test::ModuleProbe;

namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose other end has closed would otherwise end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(router_.start(), 0);
  }
  // Declared before the router, so it is destroyed after it.
  TempRoot root_;
  Router router_;
};

}  // namespace

TEST_F(RouterTest, RoutesBetweenModulesAndReturnsUndeliverable) {
  Probe a(9, "/tmp/cli_a"), b(7, "/tmp/cli_b");
  ASSERT_TRUE(a.up());
  ASSERT_TRUE(b.up());
  ASSERT_EQ(a.mod().send(7, 0x11, 0x70007, 0x1001c, OP_START, 3, 0, "hello", 5), 0);
  ASSERT_TRUE(b.wait(1));
  const auto got_b = b.all();
  EXPECT_EQ(got_b[0].head.srcModule, 9);
  EXPECT_EQ(got_b[0].head.cmd.param, 0x1001cu);
  EXPECT_EQ(got_b[0].body, "hello");

  // No module has id 42, so the router (source 1) sends the message back with its seq, tag, param,
  // channel and body kept and an error as return code.
  ASSERT_EQ(a.mod().send(42, 0xBEEF, 0x2a0001, 77, OP_GET, 6, 0, "body!", 5), 0);
  ASSERT_TRUE(a.wait(1));
  const auto r = a.all()[0];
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
  ASSERT_TRUE(sender.up());
  // The second registration gets no answer (the first slot takes it); a
  // message of the second to the sender comes after it on its link.
  ASSERT_TRUE(second.link());
  ASSERT_EQ(second.mod().send(9, 1, 0x90001, 0, OP_START, 0, 0), 0);
  ASSERT_TRUE(sender.wait(1));
  ASSERT_EQ(sender.mod().send(5, 2, 0x50001, 0, OP_START, 0, 0), 0);
  ASSERT_TRUE(first.wait(1));
  // The first probe already has the message, so a copy for the second is not expected any more.
  EXPECT_EQ(second.count(), 0u);
  EXPECT_FALSE(second.mod().registered());
}

TEST_F(RouterTest, ModuleDropsOversizeAndInvalidMessagesAndKeepsStep) {
  ConsoleCapture cap;
  // With a buffer of 64 the 200-byte body does not fit, but the 2-byte one does.
  Probe small(4, "/tmp/cli_small", 64), sender(9, "/tmp/cli_s2");
  ASSERT_TRUE(small.up());
  ASSERT_TRUE(sender.up());
  std::string big(200, 'x');
  ASSERT_EQ(sender.mod().send(4, 1, 0x40001, 0, OP_SET, 0, 0, big.data(), uint32_t(big.size())), 0);
  ASSERT_EQ(sender.mod().send(4, 2, 0x40002, 0, OP_SET, 0, 0, "ok", 2), 0);
  ASSERT_TRUE(small.wait(1));
  const auto got = small.all();
  // The refused body has to be taken off the link as well; otherwise its bytes would be read as
  // the next message's head.
  EXPECT_EQ(got[0].head.seq, 2u);
  EXPECT_EQ(got[0].body, "ok");
  EXPECT_TRUE(cap.contains("probe: body 0 refused, cbSize 200"));
}

TEST_F(RouterTest, ModuleThreadEndsWhenTheRouterGoes) {
  Probe p(4, "/tmp/cli_gone");
  ASSERT_TRUE(p.up());
  router_.stop();
  // Waits up to 60 s (6000 * 10 ms) but goes on as soon as the link is down.
  for (int i = 0; i < 6000 && p.mod().linked(); ++i) usleep(10 * 1000);
  EXPECT_FALSE(p.mod().linked());
}
