// The playback manager on the router with two decoder threads played by
// the test on "/tmp/cap_dec": a thread that stops reading, or whose
// connection closes, costs only its own commands; every request keeps
// being answered.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "board/board.h"
#include "core/config_store.h"
#include "core/router.h"
#include "core/tests/module_probe.h"
#include "local/dec_manage.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/dec_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/playback_cmd.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::local;
using namespace kiv::proto;
using kiv::core::test::ModuleProbe;

namespace {

// Generous limits for events that come at once on a quiet machine.
constexpr int kAnswerMs = 60000;
// A request queued behind the commands that stall a thread is answered
// within this, loaded machine or not; a manager that waits for room on the
// stalled thread's connection takes seconds.
constexpr int kBehindStallMs = 2000;

class DecManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok());
    board::set_power_handler([](board::Power, const char*) {});
    ASSERT_EQ(board::board_start(), 0);
    ASSERT_EQ(config_init("config8.txt"), 0);
    ASSERT_EQ(router_.start(), 0);
    ASSERT_TRUE(net_.up());
    ASSERT_EQ(dec_manage_module_init(), 0);
    video_.reset(thread_conn("/tmp/dtest_v", DEC_CMD_VIDEO_REG));
    audio_.reset(thread_conn("/tmp/dtest_a", DEC_CMD_AUDIO_REG));
    ASSERT_TRUE(video_ && audio_);
    ASSERT_TRUE(until([] {
      const DecManageView v = dec_manage_view();
      return v.video_registered && v.audio_registered;
    }));
  }
  void TearDown() override {
    // The threads' ends close first: a manager still writing to one is let go.
    video_.reset();
    audio_.reset();
    dec_manage_module_stop();
    router_.stop();
    board::board_stop();
    board::set_power_handler(nullptr);
  }

  // A decoder thread's connection, registered as `reg`.
  static int thread_conn(const char* name, uint16_t reg) {
    const int fd = net::cli_conn(kCapDecPath, name);
    if (fd < 0) return -1;
    uint8_t r[dec_cmd_t::kSize];
    dec_cmd_encode({reg, 0, 0}, r);
    if (net::writen(fd, r, sizeof r) != ssize_t(sizeof r)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  template <class F>
  static bool until(F ok, int ms = kAnswerMs) {
    for (int i = 0; i < ms / 5; ++i) {
      if (ok()) return true;
      ::usleep(5000);
    }
    return ok();
  }
  // The next whole record a thread's connection carries (head only: the
  // commands here have no body); cmd 0 when none came.
  static dec_cmd_t next_record(int fd, int ms = kAnswerMs) {
    uint8_t h[dec_cmd_t::kSize];
    size_t got = 0;
    while (got < sizeof h) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return {};
      const ssize_t r = ::read(fd, h + got, sizeof h - got);
      if (r <= 0) return {};
      got += size_t(r);
    }
    return dec_cmd_decode(h);
  }
  // Reads away what waits on a connection into `cmds` (the records'
  // commands); a record begun is read to its end.
  static void drain(int fd, std::vector<uint16_t>& cmds) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      const dec_cmd_t c = next_record(fd);
      if (c.cmd == 0) return;
      cmds.push_back(c.cmd);
    }
  }
  void send(uint32_t seq, uint32_t tag, uint16_t op, uint16_t channel) {
    ASSERT_EQ(net_.mod().send(DEC_MANAGE_MODULE, seq, tag, 0, op, channel, 0), 0);
  }
  // A request the manager answers at once: a play whose body names no
  // recording is refused to module 2 with the request's sequence.
  bool answered(uint32_t seq, int ms = kAnswerMs) {
    send(seq, DEC_PLAYBACK_PLAY, OP_START, 2);
    return net_.wait_for([&](const ModuleProbe::Got& g) { return g.head.seq == seq; }, 0, ms);
  }

  TempRoot root_;
  Router router_;
  ModuleProbe net_{COMMUNI_MANAGE_MODULE, "/tmp/cli_t2"};
  UniqueFd video_, audio_;
};

}  // namespace

TEST_F(DecManageTest, AThreadThatStopsReadingCostsOnlyItsOwnCommands) {
  ConsoleCapture con;
  // The audio thread reads nothing: mutes fill its connection and the
  // manager's outbox for it.
  constexpr uint32_t kMutes = 2000;
  for (uint32_t i = 0; i < kMutes; ++i) send(100 + i, DEC_PLAYBACK_MUTE, OP_START, 0);
  // Right behind them, live listening goes to the video thread and a
  // refused play to module 2: neither waits for the stalled thread.
  const auto asked = std::chrono::steady_clock::now();
  send(5000, AUDIO_PREVIEW_CONTRL, OP_START, 3);
  const dec_cmd_t live = next_record(video_.get(), kBehindStallMs);
  EXPECT_EQ(live.cmd, DEC_AUDIO_LV_START);
  EXPECT_EQ(live.channel, 3);
  EXPECT_TRUE(answered(5001, kBehindStallMs)) << con.text();
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LT(took_ms, kBehindStallMs);
  std::printf("requests behind the stalled thread's commands answered in %lld ms\n", (long long)took_ms);
  EXPECT_TRUE(con.contains("playback: the audio thread takes no commands, cmd 16 and the next ones dropped"))
      << con.text();
  // Once it reads again, what waited for it comes, whole records in their
  // order, and it is said to take its commands again.
  std::vector<uint16_t> got;
  ASSERT_TRUE(until([&] {
    drain(audio_.get(), got);
    return con.contains("playback: the audio thread takes its commands again (");
  })) << con.text();
  // Its next commands reach it, behind what waited.
  send(6000, DEC_PLAYBACK_MUTE, OP_STOP, 0);
  for (dec_cmd_t c = next_record(audio_.get()); c.cmd != DEC_AUDIO_MUTE_CANCEL; c = next_record(audio_.get())) {
    ASSERT_NE(c.cmd, 0) << "the mute cancel never came";
    got.push_back(c.cmd);
  }
  for (uint16_t c : got) EXPECT_EQ(c, DEC_AUDIO_MUTE);
  // Every mute either reached it or is counted as dropped.
  const std::string text = con.text();
  unsigned dropped = 0;
  const size_t at = text.find("takes its commands again (");
  ASSERT_EQ(std::sscanf(text.c_str() + at, "takes its commands again (%u dropped)", &dropped), 1);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(got.size() + dropped, kMutes);
  EXPECT_TRUE(answered(6001));
}

TEST_F(DecManageTest, AClosedThreadConnectionIsForgottenAndItsCommandsDropped) {
  audio_.reset();
  ASSERT_TRUE(until([] { return !dec_manage_view().audio_registered; }));
  for (uint32_t i = 0; i < 1000; ++i) send(100 + i, DEC_PLAYBACK_MUTE, OP_START, 0);
  send(2000, AUDIO_PREVIEW_CONTRL, OP_START, 5);
  EXPECT_TRUE(answered(2001));
  EXPECT_EQ(next_record(video_.get()).channel, 5);
  EXPECT_TRUE(dec_manage_view().video_registered);
}
