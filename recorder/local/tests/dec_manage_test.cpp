// The playback manager on the router with two decoder threads played by
// the test on "/tmp/cap_dec": a thread that stops reading, or whose
// connection closes, costs only its own commands; every request keeps
// being answered.
#include <gtest/gtest.h>

#include <csignal>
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
  // Reads away what waits on a connection; the records' commands.
  static std::vector<uint16_t> drain(int fd) {
    std::vector<uint16_t> cmds;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return cmds;
      const dec_cmd_t c = next_record(fd, 0);
      if (c.cmd == 0) return cmds;
      cmds.push_back(c.cmd);
    }
  }
  void send(uint32_t seq, uint32_t tag, uint16_t op, uint16_t channel) {
    ASSERT_EQ(net_.mod().send(DEC_MANAGE_MODULE, seq, tag, 0, op, channel, 0), 0);
  }
  // A request the manager answers at once: a play whose body names no
  // recording is refused to module 2 with the request's sequence.
  bool answered(uint32_t seq) {
    send(seq, DEC_PLAYBACK_PLAY, OP_START, 2);
    return net_.wait_for([&](const ModuleProbe::Got& g) { return g.head.seq == seq; }, 0, kAnswerMs);
  }

  TempRoot root_;
  Router router_;
  ModuleProbe net_{COMMUNI_MANAGE_MODULE, "/tmp/cli_t2"};
  UniqueFd video_, audio_;
};

}  // namespace

TEST_F(DecManageTest, AThreadThatStopsReadingCostsOnlyItsOwnCommands) {
  ConsoleCapture con;
  // The audio thread reads nothing: a thousand mutes fill its connection.
  for (uint32_t i = 0; i < 1000; ++i) send(100 + i, DEC_PLAYBACK_MUTE, OP_START, 0);
  // Live listening goes to the video thread, a refused play to module 2.
  send(2000, AUDIO_PREVIEW_CONTRL, OP_START, 3);
  ASSERT_TRUE(answered(2001)) << con.text();
  EXPECT_TRUE(until(
      [&] { return con.contains("playback: the audio thread takes no commands, cmd 16 and the next ones dropped"); }));
  const dec_cmd_t live = next_record(video_.get());
  EXPECT_EQ(live.cmd, DEC_AUDIO_LV_START);
  EXPECT_EQ(live.channel, 3);
  // What went out before it stalled is whole records, in their order.
  const std::vector<uint16_t> queued = drain(audio_.get());
  ASSERT_FALSE(queued.empty());
  EXPECT_LT(queued.size(), 1000u);
  for (uint16_t c : queued) EXPECT_EQ(c, DEC_AUDIO_MUTE);
  // Once it reads again, its commands reach it again.
  send(3000, DEC_PLAYBACK_MUTE, OP_STOP, 0);
  EXPECT_EQ(next_record(audio_.get()).cmd, DEC_AUDIO_MUTE_CANCEL);
  // Said once the record is on its way: the thread may read it first.
  EXPECT_TRUE(until([&] { return con.contains("playback: the audio thread takes its commands again"); }));
  EXPECT_TRUE(answered(3001));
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
