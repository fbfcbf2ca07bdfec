#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "base/temp_root.h"
#include "board/board.h"
#include "board/control.h"
#include "board/devices.h"
#include "board/gpio.h"
#include "board/models.h"
#include "board/panel.h"
#include "board/serial_ports.h"
#include "board/watchdog.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::board;

namespace {

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    set_power_handler([this](Power p, const char*) {
      (p == Power::Reboot ? reboots_ : poweroffs_)++;
    });
    ASSERT_EQ(board_start(), 0);
  }
  void TearDown() override {
    board_stop();
    set_power_handler(nullptr);
  }
  static void gpio_req(int fd, unsigned long req, uint32_t mask, uint32_t out, uint32_t dir, uint32_t* in = nullptr) {
    uint8_t r[kGpioReqSize] = {};
    proto::put_le32(r + 4, mask);
    proto::put_le32(r + 8, out);
    proto::put_le32(r + 20, dir);
    ASSERT_EQ(dev_ioctl(fd, req, r, sizeof r), 0);
    if (in) *in = proto::get_le32(r + 12);
  }
  static std::string read_some(int fd, size_t want, int timeout_ms = 2000) {
    std::string got;
    char buf[256];
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  TempRoot root_;
  std::atomic<int> reboots_{0}, poweroffs_{0};
};

}  // namespace

TEST_F(BoardTest, WatchdogFedStaysQuietUnfedResets) {
  int fd = dev_open("/dev/wdt", O_RDWR);
  ASSERT_GE(fd, 0);
  int t = 1;
  ASSERT_EQ(dev_ioctl(fd, kWdtKeepAlive, &t, sizeof t), 0);
  for (int i = 0; i < 6; ++i) {
    uint8_t zero = 0;
    ASSERT_EQ(dev_write(fd, &zero, 1), 1);
    usleep(300 * 1000);
  }
  EXPECT_EQ(reboots_, 0);
  auto st = watchdog()->state();
  EXPECT_TRUE(st.armed);
  EXPECT_EQ(st.timeout_s, 1);
  EXPECT_GE(st.feeds, 6u);
  usleep(1500 * 1000);
  EXPECT_EQ(reboots_, 1);
  // A keep-alive with 0 resets at once.
  t = 0;
  ASSERT_EQ(dev_ioctl(fd, kWdtKeepAlive, &t, sizeof t), 0);
  EXPECT_EQ(reboots_, 2);
  // Records of the wrong size are refused.
  EXPECT_EQ(dev_ioctl(fd, kWdtKeepAlive, &t, 2), -1);
  EXPECT_EQ(errno, EINVAL);
  dev_close(fd);
}

TEST_F(BoardTest, BuzzerPinThroughTheGpioDevice) {
  int fd = dev_open("/dev/gpio", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t r[kGpioReqSize] = {};
  proto::put_le32(r + 4, kPinBuzzer);
  proto::put_le32(r + 8, kPinBuzzer);
  EXPECT_EQ(dev_ioctl(fd, kGpioSetDataOutput, r, sizeof r), -1);  // not yet an output
  gpio_req(fd, kGpioSetDataDirect, kPinBuzzer, 0, kPinBuzzer);
  gpio_req(fd, kGpioSetDataOutput, kPinBuzzer, kPinBuzzer, 0);
  EXPECT_EQ(ctl_dispatch("buzzer"), "ok buzzer=on beeps=1\n");
  gpio_req(fd, kGpioSetDataOutput, kPinBuzzer, 0, 0);
  EXPECT_EQ(ctl_dispatch("buzzer"), "ok buzzer=off beeps=1\n");
  gpio()->set_input(0x3, true);
  uint32_t in = 0;
  gpio_req(fd, kGpioReadDataInput, 0x1, 0, 0, &in);
  EXPECT_EQ(in, 0x1u);
  dev_close(fd);
}

TEST_F(BoardTest, InjectedFaultsFailTheNamedCallsOnly) {
  EXPECT_EQ(ctl_dispatch("fault /dev/wdt write EIO 2"), "ok\n");
  int fd = dev_open("/dev/wdt", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t z = 0;
  EXPECT_EQ(dev_write(fd, &z, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(dev_write(fd, &z, 1), -1);
  EXPECT_EQ(dev_write(fd, &z, 1), 1);
  EXPECT_EQ(ctl_dispatch("fault /dev/gpio open ENODEV"), "ok\n");
  EXPECT_EQ(dev_open("/dev/gpio", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(ctl_dispatch("fault /dev/gpio bogus EIO").rfind("error", 0), 0u);
  dev_close(fd);
}

TEST_F(BoardTest, UnknownPathsAreFilesBelowTheRoot) {
  int fd = dev_open("/mnt/mtd/x.bin", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_write(fd, "abc", 3), 3);
  dev_close(fd);
  EXPECT_EQ(access(root_path("/mnt/mtd/x.bin").c_str(), F_OK), 0);
}

TEST_F(BoardTest, SerialLineJoinsBothEnds) {
  int rec = open(root_path("/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY);
  int far = open(root_path("/board/ttyS1").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(rec, 0);
  ASSERT_GE(far, 0);
  ASSERT_TRUE(isatty(rec));
  ASSERT_EQ(write(far, "\xA5\xA5\x01", 3), 3);
  EXPECT_EQ(read_some(rec, 3), "\xA5\xA5\x01");
  ASSERT_EQ(write(rec, "ack", 3), 3);
  EXPECT_EQ(read_some(far, 3), "ack");
  close(rec);
  close(far);
}

TEST_F(BoardTest, PanelControllerFollowsLedFramesAndCutsThePower) {
  panel_attach(1);
  int rec = open(root_path("/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(rec, 0);
  const uint8_t frames[] = {0x66, 0x03, 0x22, 0x47, 0x13, 0x66, 0x03, 0x25, 0x40, 0x66, 0x05, 0x07, 0x64};
  ASSERT_EQ(write(rec, frames, sizeof frames), ssize_t(sizeof frames));
  for (int i = 0; i < 50 && panel().remote_id() != 7; ++i) usleep(20 * 1000);
  EXPECT_NE(panel().led_report().find("disk2=1"), std::string::npos);
  EXPECT_NE(panel().led_report().find("ready=1"), std::string::npos);
  EXPECT_EQ(panel().remote_id(), 7);
  const uint8_t off[] = {0x66, 0x02, 0x00, 0x64};
  ASSERT_EQ(write(rec, off, sizeof off), 4);
  for (int i = 0; i < 50 && poweroffs_ == 0; ++i) usleep(20 * 1000);
  EXPECT_EQ(poweroffs_, 1);
  close(rec);
}

TEST(PanelFrames, CheckByteIsTheXorOfTheFrame) {
  auto f = PanelController::frame(0x08, 0x12, 0x34);
  EXPECT_EQ(f, (std::vector<uint8_t>{0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6}));
}
