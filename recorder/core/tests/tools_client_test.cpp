/*
 * Runs tools_exec against a real tools server started in the same process, over a temporary root
 * directory. A command goes from the client's pool over a local socket to the server, which runs
 * it under that root, and the result code, value and text come back for comparison. Some tests
 * restart or replace the server, or fill the pool, to check how links are reopened. One leaves the
 * client out and writes raw protocol bytes to the socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "core/tools_client.h"
#include "net/net_src/net_tcp.h"
#include "protocol/tools_msg.h"
#include "shell/interp.h"
#include "tools_server/commands.h"
#include "tools_server/server.h"

using namespace kiv;
using namespace kiv::core;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// root_ is declared before server_, so it is destroyed after it and the directory outlives the
// server. A fatal failure in SetUp skips the test body, but TearDown still runs.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // The client's pool retries sleep through clk, while its answer deadlines use the host's
    // monotonic clock. Speed 1.0 keeps both on one scale for the timing checks.
    clk::configure(clk::now(), 1.0);
    shell::install_builtins();
    tools::install_commands();
    // The server must listen before the client connects, or tools_client_init would spend up to 50
    // tries on each pool entry.
    ASSERT_EQ(server_.start(), 0);
    ASSERT_EQ(tools_client_init(), 0);
  }
  void TearDown() override {
    tools_client_shutdown();
    server_.stop();
  }
  // Targets are absolute paths as the commands see them. They are joined as strings, because a
  // path join with an absolute right side would drop the root.
  bool exists(const std::string& target) { return std::filesystem::exists(root_.dir() + target); }
  void write(const std::string& target, const std::string& text) { std::ofstream(root_.dir() + target) << text; }

  TempRoot root_;
  tools::ToolsServer server_;
};

TEST_F(ToolsTest, ExecReturnsResultValueAndText) {
  struct Case {
    const char* cmd;
    int result;
    const char* text;  // prefix of the output
  } cases[] = {
      {"echo hello world", 0, "hello world\n"},
      {"/bin/busybox mkdir -p /mnt/sda1", 0, ""},
      {"false", 1, ""},
      {"cat /nowhere", 1, "cat: can't open '/nowhere'"},
      {"frobnicate --all", proto::TOOLS_ERR_NOT_RUN, "frobnicate: not found"},
      {"echo 'unbalanced", proto::TOOLS_ERR_NOT_RUN, "syntax error"},
      {"   ", proto::TOOLS_ERR_NOT_RUN, "empty command"},
  };
  for (const auto& c : cases) {
    char out[kToolsOutSize];
    int value = -1;
    EXPECT_EQ(tools_exec(c.cmd, 2000, out, 0, &value), c.result) << c.cmd;
    // rfind from position 0 matches only at the start, so this is a prefix test, and an empty
    // expected text accepts any output.
    EXPECT_EQ(std::string(out).rfind(c.text, 0), 0u) << c.cmd << ": " << out;
    EXPECT_EQ(value, int(std::strlen(out))) << c.cmd;
  }
  EXPECT_TRUE(exists("/mnt/sda1"));
  // No output buffer and no value pointer: only the result.
  EXPECT_EQ(tools_exec("echo quiet", 2000, nullptr, 1, nullptr), 0);
}

TEST_F(ToolsTest, CommandRunsNothingBeyondItsOwnWords) {
  struct Case {
    const char* cmd;
    const char* out;
  } cases[] = {
      {"echo a; rm /keep", "a; rm /keep\n"},
      {"echo $(rm /keep)", "$(rm /keep)\n"},
      {"echo `rm /keep`", "`rm /keep`\n"},
      {"echo a\nrm /keep", "a rm /keep\n"},
      {"echo a && rm /keep || rm /keep | rm /keep &", "a && rm /keep || rm /keep | rm /keep &\n"},
      {"mkdir /made;rm", ""},
  };
  for (const auto& c : cases) {
    // Written again for each row, so the check on /keep doesn't depend on what earlier rows did.
    write("/keep", "still here");
    char out[kToolsOutSize];
    EXPECT_EQ(tools_exec(c.cmd, 2000, out, 0, nullptr), 0) << c.cmd;
    EXPECT_STREQ(out, c.out) << c.cmd;
    EXPECT_TRUE(exists("/keep")) << c.cmd;
  }
  // The last one made a folder named by its one word, and ran no rm.
  EXPECT_TRUE(exists("/made;rm"));
}

TEST_F(ToolsTest, LengthsAreCheckedNeverCut) {
  ConsoleCapture cap;
  // "mkdir /" is 7 characters, so 7 + 1017 = 1024, one more than the longest command that is
  // accepted. It is refused while encoding, before a pool entry is taken.
  std::string too_long = "mkdir /" + std::string(1024 - 7, 'x');
  ASSERT_EQ(too_long.size(), 1024u);
  EXPECT_EQ(tools_exec(too_long.c_str(), 2000, nullptr, 0, nullptr), -1);
  EXPECT_TRUE(cap.contains("too long")) << cap.text();
  // 5 + 1018 = 1023 characters, the longest that fits. The echo drops the command name and adds a
  // newline, giving 1019 characters, which the output field holds uncut.
  std::string fits = "echo " + std::string(1023 - 5, 'y');
  char echoed[kToolsOutSize];
  EXPECT_EQ(tools_exec(fits.c_str(), 2000, echoed, 0, nullptr), 0);
  EXPECT_EQ(std::string(echoed), std::string(1018, 'y') + "\n");

  // A long output comes back cut to its field, terminated; the value tells
  // the whole length.
  write("/big", std::string(3000, 'z'));
  char out[kToolsOutSize];
  // With no zero bytes beforehand, strlen can give 1023 only if the terminator was written in the
  // last byte.
  std::memset(out, 'q', sizeof out);
  int value = 0;
  EXPECT_EQ(tools_exec("cat /big", 2000, out, 0, &value), 0);
  EXPECT_EQ(std::strlen(out), 1023u);
  EXPECT_EQ(value, 3000);
}

TEST_F(ToolsTest, CommandPastItsTimeOutIsAnswered) {
  auto t0 = Clock::now();
  char out[kToolsOutSize];
  // The client alone would wait 300 + 3000 ms and then return -1. The time-out code in under 2 s
  // therefore comes from the server's answer.
  EXPECT_EQ(tools_exec("sleep 3", 300, out, 0, nullptr), proto::TOOLS_ERR_TIMEOUT);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_STREQ(out, "sleep: timed out\n");
  // The same connection serves the next command.
  EXPECT_EQ(tools_exec("true", 1000, nullptr, 0, nullptr), 0);
}

TEST_F(ToolsTest, FourthCallerFailsAfterAboutTwoSeconds) {
  std::atomic<int> ok{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kToolsPoolSize; ++i)
    slow.emplace_back([&] { ok += tools_exec("sleep 3", 10000, nullptr, 0, nullptr) == 0; });
  // Gives the three threads time to take their entries. They sleep for 3 s, so the pool is still
  // full when the fourth caller gives up at about 2.3 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ConsoleCapture cap;
  auto t0 = Clock::now();
  EXPECT_EQ(tools_exec("true", 1000, nullptr, 0, nullptr), -1);
  double waited = seconds_since(t0);
  // 20 tries with 100 ms after each make about 2 s; the bounds leave room for scheduling.
  EXPECT_GT(waited, 1.8);
  EXPECT_LT(waited, 3.5);
  EXPECT_TRUE(cap.contains("tools server is busy")) << cap.text();
  for (auto& t : slow) t.join();
  EXPECT_EQ(ok, kToolsPoolSize);
  EXPECT_EQ(tools_exec("true", 1000, nullptr, 0, nullptr), 0);
}

TEST_F(ToolsTest, ClientReconnectsAfterTheServerRestarts) {
  ASSERT_EQ(tools_exec("true", 1000, nullptr, 0, nullptr), 0);
  server_.stop();
  // No server: the call fails at once instead of waiting.
  auto t0 = Clock::now();
  // Both connection attempts fail before anything is sent, so the 60 s time-out never comes into
  // play.
  EXPECT_EQ(tools_exec("true", 60000, nullptr, 0, nullptr), -1);
  EXPECT_LT(seconds_since(t0), 1.0);
  ASSERT_EQ(server_.start(), 0);
  for (int i = 0; i < 2 * kToolsPoolSize; ++i) EXPECT_EQ(tools_exec("true", 1000, nullptr, 0, nullptr), 0) << i;
}

TEST_F(ToolsTest, LinksClosedForQuietAreOpenedAgain) {
  server_.stop();
  tools::ToolsServer quick(tools::ToolsServer::Options{400, 400});
  ASSERT_EQ(quick.start(), 0);
  // The commands overlap so that they occupy different entries; calls made one after another would
  // all take the lowest free one, entry 0.
  for (int round = 0; round < 3; ++round) {
    // Every link of the pool is used, then left quiet past the server's limit.
    std::vector<std::thread> t;
    std::atomic<int> ok{0};
    for (int i = 0; i < kToolsPoolSize; ++i)
      t.emplace_back([&] { ok += tools_exec("sleep 0.1", 2000, nullptr, 0, nullptr) == 0; });
    for (auto& x : t) x.join();
    EXPECT_EQ(ok, kToolsPoolSize) << round;
    // 700 ms exceeds the server's 400 but stays below the client's kQuietLinkMs of 1000. The
    // closed link is thus found by the poll before sending, not by the resend after a missing
    // answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  quick.stop();
}

TEST_F(ToolsTest, ScriptedAnswersAndFaults) {
  write("/board/tools.script",
        "# scripted reports\n"
        "hdparm match=-C result=0 text=\\n/dev/sda:\\n drive state is:  standby\\n\n"
        "route result=-102 count=1\n"
        "e2fsck result=-103\n"
        "ez-ipupdate delay=2000 result=1\n");
  char out[kToolsOutSize];
  EXPECT_EQ(tools_exec("/bin/hdparm -C /dev/sda", 5000, out, 0, nullptr), 0);
  EXPECT_STREQ(out, "\n/dev/sda:\n drive state is:  standby\n");
  // The hdparm rule needs -C among the words, so -g falls through to a real run, which finds no
  // such command.
  EXPECT_EQ(tools_exec("/bin/hdparm -g /dev/sda", 5000, out, 0, nullptr), proto::TOOLS_ERR_NOT_RUN);
  EXPECT_EQ(tools_exec("/bin/busybox route del default gw 0.0.0.0 dev eth0", 5000, out, 0, nullptr),
            proto::TOOLS_ERR_TIMEOUT);
  // count=1: the next route runs for real (and finds no default route).
  EXPECT_EQ(tools_exec("/bin/busybox route del default gw 0.0.0.0 dev eth0", 5000, out, 0, nullptr), 1);
  EXPECT_EQ(tools_exec("/bin/e2fsck -p /dev/sda1", 5000, out, 0, nullptr), proto::TOOLS_ERR_SERVER);
  auto t0 = Clock::now();
  // The scripted delay of 2000 ms outlasts the 500 ms time-out, so the time-out code replaces the
  // scripted result 1.
  EXPECT_EQ(tools_exec("/usr/sbin/ez-ipupdate -i eth0", 500, out, 0, nullptr), proto::TOOLS_ERR_TIMEOUT);
  EXPECT_LT(seconds_since(t0), 1.5);
}

// The server's side of the protocol with a client of our own.
TEST_F(ToolsTest, ServerRefusesMalformedRequestsAndUnregisteredClients) {
  int fd = net::cli_conn("/tmp/tools_server", "/tmp/raw_client");
  ASSERT_GE(fd, 0);
  uint8_t word[4];
  proto::put_le32(word, proto::kToolsRegisterWord);
  ASSERT_EQ(net::writen(fd, word, 4), 4);
  uint8_t req[proto::kToolsMsgSize];
  // The fill covers the whole message; the next two writes replace its first 8 bytes with the
  // time-out and flag, which the refusal must echo.
  std::memset(req, 'a', sizeof req);  // a command field without its NUL
  proto::put_le32(req, 1000);
  proto::put_le32(req + 4, 1);
  ASSERT_EQ(net::writen(fd, req, sizeof req), ssize_t(sizeof req));
  uint8_t ans[proto::kToolsMsgSize];
  ASSERT_EQ(net::readn(fd, ans, sizeof ans), ssize_t(sizeof ans));
  proto::ToolsAnswer a;
  proto::tools_decode_answer(ans, a);
  EXPECT_EQ(a.result, proto::TOOLS_ERR_SERVER);
  EXPECT_EQ(a.timeout_ms, 1000u);
  EXPECT_EQ(a.flag, 1u);
  ::close(fd);

  fd = net::cli_conn("/tmp/tools_server", "/tmp/raw_client");
  ASSERT_GE(fd, 0);
  proto::put_le32(word, 7);  // not the register word
  ASSERT_EQ(net::writen(fd, word, 4), 4);
  // readn returning 0 means end of file: the server hung up without sending an answer.
  EXPECT_EQ(net::readn(fd, ans, 1), 0);  // closed
  ::close(fd);
}

TEST_F(ToolsTest, LogNamesTheCommandOnly) {
  // Server and client share this process, so the capture can see console lines from both.
  ConsoleCapture cap;
  EXPECT_EQ(tools_exec("echo -n s3cret-pa55", 1000, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(cap.contains("tools: echo -> 0")) << cap.text();
  EXPECT_FALSE(cap.contains("s3cret")) << cap.text();
}

}  // namespace
