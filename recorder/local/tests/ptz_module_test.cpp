// The PTZ module on the router, with the board's RS-485 line: a line that
// cannot be opened, and requests whose bodies have the wrong size.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "base/temp_root.h"
#include "board/board.h"
#include "core/config_store.h"
#include "core/router.h"
#include "core/tests/module_probe.h"
#include "local/ptz.h"
#include "protocol/panel_ptz.h"
#include "protocol/return_codes.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::local;
using namespace kiv::proto;
using kiv::core::test::ModuleProbe;

namespace {

class PtzModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok());
    board::set_power_handler([](board::Power, const char*) {});
    ASSERT_EQ(board::board_start(), 0);
    ASSERT_EQ(config_init("config8.txt"), 0);
    ASSERT_EQ(router_.start(), 0);
    ASSERT_TRUE(net_.up());
  }
  void TearDown() override {
    ptz_module_stop();
    router_.stop();
    board::board_stop();
    board::set_power_handler(nullptr);
  }

  // Sends a request to the PTZ module; its answer's code, or -1 when none came.
  int64_t request(uint32_t seq, uint32_t tag, uint16_t op, uint16_t channel, const std::string& body, int ms = 3000) {
    ModuleProbe::Got a;
    if (!net_.request(PTZ_CONTROL_MODULE, seq, tag, op, channel, body.data(), uint32_t(body.size()), &a, ms))
      return -1;
    answer_ = a.body;
    return a.head.cmd.cmdReturnCode;
  }
  // Starts the module and waits until the router hands it messages (its
  // register message may still be on the way when init returns).
  bool start_ptz() {
    if (ptz_module_init() != 0) return false;
    for (uint32_t seq = 1000; seq < 1100; ++seq)
      if (request(seq, PTZ_CMD_PARAM, OP_GET, 0, "", 100) == RET_OK) return true;
    return false;
  }
  bool answered(uint32_t seq) {
    for (const auto& g : net_.all())
      if (g.head.seq == seq) return true;
    return false;
  }
  static std::string read_n(int fd, size_t n, int ms = 3000) {
    std::string got;
    char buf[64];
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }

  TempRoot root_;
  Router router_;
  ModuleProbe net_{COMMUNI_MANAGE_MODULE, "/tmp/cli_t2"};
  std::string answer_;
};

const std::string kGoToPreset5("\x03\x02\x05\x00", 4);

}  // namespace

TEST_F(PtzModuleTest, ALineThatCannotBeOpenedIsTriedAgainWhileCommandsAreAnswered) {
  const std::string line = root_path("/dev/ttyS3");
  char target[PATH_MAX] = {};
  ASSERT_GT(::readlink(line.c_str(), target, sizeof target - 1), 0);
  ASSERT_EQ(::unlink(line.c_str()), 0);
  ASSERT_TRUE(start_ptz());
  EXPECT_EQ(request(1, PTZ_CMD_CONTROL, OP_START, 0, kGoToPreset5), PTZ_ERROR_NO_PROTOCOL);
  EXPECT_EQ(request(2, PTZ_CMD_PARAM, OP_GET, 0, ""), RET_OK);
  EXPECT_EQ(answer_.size(), 12u);

  ASSERT_EQ(::symlink(target, line.c_str()), 0);
  const int far = ::open(root_path("/board/ttyS3").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(far, 0);
  EXPECT_EQ(request(3, PTZ_CMD_CONTROL, OP_START, 0, kGoToPreset5), RET_OK);
  // Default settings: Pelco-D, camera address 0.
  EXPECT_EQ(read_n(far, 7), std::string("\xFF\x00\x00\x07\x00\x05\x0C", 7));
  ::close(far);
}

TEST_F(PtzModuleTest, BodiesOfAnotherSizeAreReadAwayWithoutAnAnswer) {
  ASSERT_TRUE(start_ptz());
  ASSERT_EQ(request(1, PTZ_CMD_PARAM, OP_GET, 0, ""), RET_OK);
  const std::string stored = answer_;
  ASSERT_EQ(stored.size(), 12u);

  ASSERT_EQ(net_.mod().send(PTZ_CONTROL_MODULE, 2, PTZ_CMD_CONTROL, 0, OP_START, 0, 0, "\x03\x02\x05", 3), 0);
  ASSERT_EQ(net_.mod().send(PTZ_CONTROL_MODULE, 3, PTZ_CMD_PARAM, 0, OP_SET, 0, 0, std::string(13, '\x01').data(), 13),
            0);
  ASSERT_EQ(net_.mod().send(PTZ_CONTROL_MODULE, 4, PTZ_CMD_CONTROL, 0, OP_START, 8, 0, kGoToPreset5.data(), 4), 0);
  // The module kept step: the next request is answered, the three before were not.
  EXPECT_EQ(request(5, PTZ_CMD_CONTROL, OP_START, 0, kGoToPreset5), RET_OK);
  EXPECT_FALSE(answered(2));
  EXPECT_FALSE(answered(3));
  EXPECT_FALSE(answered(4));

  // An index out of range is refused and not stored.
  std::string bad = stored;
  bad[5] = 3;  // parity 0-2
  EXPECT_EQ(request(6, PTZ_CMD_PARAM, OP_SET, 1, bad), PTZ_ERROR_OP);
  EXPECT_EQ(request(7, PTZ_CMD_PARAM, OP_GET, 1, ""), RET_OK);
  EXPECT_EQ(answer_, stored);
  cfg_ptz_t kept;
  ASSERT_EQ(cfg_get_ptz(1, &kept), 0);
  EXPECT_EQ(kept.parity, 0);
}
