/*
 * Runs the board in a temporary root and drives it as the recorder and a person at the console
 * would: through device calls, the serial links and control commands. The fixture starts the board
 * for each of its tests and counts power requests where a real handler would act on them. Much of
 * the work happens on the board's own threads, so the tests poll with generous limits and go on as
 * soon as the expected state shows.
 */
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
using namespace std::string_literals;

namespace {

// Holds the temporary root and a running board for one test. The counters are atomic because the
// power handler can run on a board thread while the test reads them.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // Installed before the board starts, so that no early reset is missed.
    set_power_handler([this](Power p, const char*) {
      (p == Power::Reboot ? reboots_ : poweroffs_)++;
    });
    ASSERT_EQ(board_start(), 0);
  }
  void TearDown() override {
    // The board stops first: the handler captures this fixture and must stay valid while board
    // threads can still call it.
    board_stop();
    set_power_handler(nullptr);
  }
  // Fills a request with the mask at offset 4, the output bits at 8 and the direction at 20; the
  // driver's input bits come back at 12. The input goes out through a pointer because ASSERT_EQ
  // needs a function returning void.
  static void gpio_req(int fd, unsigned long req, uint32_t mask, uint32_t out, uint32_t dir, uint32_t* in = nullptr) {
    uint8_t r[kGpioReqSize] = {};
    proto::put_le32(r + 4, mask);
    proto::put_le32(r + 8, out);
    proto::put_le32(r + 20, dir);
    ASSERT_EQ(dev_ioctl(fd, req, r, sizeof r), 0);
    if (in) *in = proto::get_le32(r + 12);
  }
  // Collects at least `want` bytes, or returns what came before a quiet spell of timeout_ms, so a
  // missing byte shows as a failed comparison. It can return more than asked, since one read takes
  // up to 256 bytes.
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
  // Fed every 300 ms against 3 s: a busy machine holding the test up for a
  // moment does not make it late.
  int t = 3;
  ASSERT_EQ(dev_ioctl(fd, kWdtKeepAlive, &t, sizeof t), 0);
  for (int i = 0; i < 6; ++i) {
    uint8_t zero = 0;
    ASSERT_EQ(dev_write(fd, &zero, 1), 1);
    usleep(300 * 1000);
  }
  EXPECT_EQ(reboots_, 0);
  auto st = watchdog()->state();
  EXPECT_TRUE(st.armed);
  EXPECT_EQ(st.timeout_s, 3);
  EXPECT_GE(st.feeds, 6u);
  // Unfed, it resets the board once.
  for (int i = 0; i < 6000 && reboots_ == 0; ++i) usleep(10 * 1000);
  EXPECT_EQ(reboots_, 1);
  // A keep-alive with 0 resets at once.
  t = 0;
  ASSERT_EQ(dev_ioctl(fd, kWdtKeepAlive, &t, sizeof t), 0);
  // Checked without a wait: the handler has to have run before dev_ioctl() returns.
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
  // rfind(text, 0) == 0 tests the start of the answer only, because the time after on_at_ms=
  // differs from run to run.
  EXPECT_EQ(ctl_dispatch("buzzer").rfind("ok buzzer=on beeps=1 on_at_ms=", 0), 0u);
  gpio_req(fd, kGpioSetDataOutput, kPinBuzzer, 0, 0);
  // Switching off leaves beeps at 1; the count belongs to switching on.
  EXPECT_EQ(ctl_dispatch("buzzer").rfind("ok buzzer=off beeps=1 on_at_ms=", 0), 0u);
  // Two inputs are raised but the request masks one, so 0x1 and not 0x3 must come back.
  gpio()->set_input(0x3, true);
  uint32_t in = 0;
  gpio_req(fd, kGpioReadDataInput, 0x1, 0, 0, &in);
  EXPECT_EQ(in, 0x1u);
  dev_close(fd);
}

TEST_F(BoardTest, InjectedFaultsFailTheNamedCallsOnly) {
  // The fault is set before the device is open and carries a count of 2: the first two writes
  // fail, the third goes through.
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
  // A call name the command does not know is refused.
  EXPECT_EQ(ctl_dispatch("fault /dev/gpio bogus EIO").rfind("error", 0), 0u);
  dev_close(fd);
}

TEST_F(BoardTest, UnknownPathsAreFilesBelowTheRoot) {
  int fd = dev_open("/mnt/mtd/x.bin", O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_write(fd, "abc", 3), 3);
  dev_close(fd);
  // Looks at the host's file directly, past the device seam, to show where the bytes went.
  EXPECT_EQ(access(root_path("/mnt/mtd/x.bin").c_str(), F_OK), 0);
}

TEST_F(BoardTest, SerialLineJoinsBothEnds) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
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
  // The panel must be attached to the port whose link the test opens, here port 1.
  panel_attach(1);
  int rec = open(root_path("/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(rec, 0);
  // Several frames go out in one write, so the controller has to split them itself.
  const uint8_t frames[] = {0x66, 0x03, 0x22, 0x47, 0x13, 0x66, 0x03, 0x25, 0x40, 0x66, 0x05, 0x07, 0x64};
  ASSERT_EQ(write(rec, frames, sizeof frames), ssize_t(sizeof frames));
  // The bytes travel through the port's thread to the panel, so the test waits for the remote id,
  // at most 60 s, before it reads the LED report.
  for (int i = 0; i < 3000 && panel().remote_id() != 7; ++i) usleep(20 * 1000);
  EXPECT_NE(panel().led_report().find("disk2=1"), std::string::npos);
  EXPECT_NE(panel().led_report().find("ready=1"), std::string::npos);
  EXPECT_EQ(panel().remote_id(), 7);
  const uint8_t off[] = {0x66, 0x02, 0x00, 0x64};
  ASSERT_EQ(write(rec, off, sizeof off), 4);
  for (int i = 0; i < 3000 && poweroffs_ == 0; ++i) usleep(20 * 1000);
  EXPECT_EQ(poweroffs_, 1);
  close(rec);
}

TEST(PanelFrames, CheckByteIsTheXorOfTheFrame) {
  auto f = PanelController::frame(0x08, 0x12, 0x34);
  // The last byte worked out: 0x88 ^ 0x08 = 0x80, ^ 0x12 = 0x92, ^ 0x34 = 0xA6; the two zero bytes
  // change nothing.
  EXPECT_EQ(f, (std::vector<uint8_t>{0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6}));
}

TEST_F(BoardTest, PanelControllerSendsKeysCommandsAndMouseFrames) {
  panel_attach(1);
  int rec = open(root_path("/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(rec, 0);
  auto bytes = [](std::initializer_list<std::vector<uint8_t>> frames) {
    std::string s;
    for (const auto& f : frames) s.append(f.begin(), f.end());
    return s;
  };
  EXPECT_EQ(ctl_dispatch("key 0x12 0x34 tap"), "ok\n");
  // A tap is two frames of 7 bytes, 0x08 for the press and 0x09 for the release.
  EXPECT_EQ(read_some(rec, 14), bytes({PanelController::frame(0x08, 0x12, 0x34), PanelController::frame(0x09, 0x12, 0x34)}));
  EXPECT_EQ(ctl_dispatch("key 1 2 release"), "ok\n");
  EXPECT_EQ(read_some(rec, 7), bytes({PanelController::frame(0x09, 1, 2)}));
  EXPECT_EQ(ctl_dispatch("panel-cmd 0x88 0x88"), "ok\n");
  EXPECT_EQ(read_some(rec, 7), bytes({PanelController::frame(0x10, 0x88, 0x88)}));
  // dy counts downwards on the screen, upwards in the PS/2 packet.
  EXPECT_EQ(ctl_dispatch("panel-mouse 5 5 left"), "ok\n");
  // 0x29 is the PS/2 flag byte: 0x08 always set, 0x01 left button, 0x20 negative Y. Down 5 becomes
  // -5, which is 0xFB. The s suffix keeps the zero byte inside the string.
  EXPECT_EQ(read_some(rec, 7), "\x88\x80\x29\x05\xFB\x00\xDF"s);
  EXPECT_EQ(ctl_dispatch("panel-mouse 200 -1"), "ok\n");
  // 200 does not fit one packet and is split into 127 + 73; the vertical step, -1 turned into +1,
  // goes whole into the first.
  EXPECT_EQ(read_some(rec, 14), bytes({PanelController::frame(0x80, 0x08, 127, 1), PanelController::frame(0x80, 0x08, 73, 0)}));
  EXPECT_EQ(ctl_dispatch("key 300 1").rfind("error", 0), 0u);
  EXPECT_EQ(ctl_dispatch("panel-mouse 1 1 middle").rfind("error", 0), 0u);
  close(rec);
}

TEST_F(BoardTest, TestJigSendsUntilTheRecorderAnswersAndCountsTheAnswer) {
  panel_attach(1);
  int rec = open(root_path("/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(rec, 0);
  // Switching the jig on does not start it; playing stays 0 until jig_power_on().
  EXPECT_EQ(ctl_dispatch("panel-jig on"), "ok jig=on playing=0 answer=0\n");
  panel().jig_power_on();
  // Bursts of 0xA5 until the answer (more of them on a slow machine).
  const std::string sent = read_some(rec, 16);
  EXPECT_GE(sent.size(), 16u);
  // Compared at the length received, as a burst may bring more than the 16 bytes asked for.
  EXPECT_EQ(sent, std::string(sent.size(), '\xA5'));
  const std::string answer(80, '\xA5');
  ASSERT_EQ(write(rec, answer.data(), answer.size()), 80);
  // The answer ends the playing state, and its bytes are counted by then.
  for (int i = 0; i < 6000 && panel().jig().playing; ++i) usleep(10 * 1000);
  EXPECT_EQ(ctl_dispatch("panel-jig"), "ok jig=on playing=0 answer=80\n");
  EXPECT_EQ(ctl_dispatch("panel-jig off"), "ok jig=off playing=0 answer=80\n");
  close(rec);
}

TEST_F(BoardTest, MiceAnswerLikeTheKernelsMultiplexerAndSendWheelPackets) {
  DevFd plain(dev_open("/dev/mice", O_RDWR | O_NONBLOCK));
  DevFd wheel(dev_open("/dev/mice", O_RDWR | O_NONBLOCK));
  ASSERT_TRUE(plain && wheel);
  const uint8_t get_id = 0xF2;
  ASSERT_EQ(dev_write(plain.get(), &get_id, 1), 1);
  EXPECT_EQ(read_some(plain.get(), 2), "\xFA\x00"s);
  // A write is answered for its last byte only.
  const uint8_t seq[] = {0xF3, 0xC8, 0xF3, 0x64, 0xF3, 0x50};
  ASSERT_EQ(dev_write(wheel.get(), seq, sizeof seq), 6);
  EXPECT_EQ(read_some(wheel.get(), 1), "\xFA");
  ASSERT_EQ(dev_write(wheel.get(), &get_id, 1), 1);
  EXPECT_EQ(read_some(wheel.get(), 2), "\xFA\x03");
  EXPECT_EQ(ctl_dispatch("mouse 5 -3 -1 left"), "ok clients=2\n");
  // The wheel client gets a fourth byte, -1 as 0xFF; the plain client gets three for the same
  // movement, so the mode belongs to each open descriptor. Up 3 is positive in the packet.
  EXPECT_EQ(read_some(wheel.get(), 4), "\x09\x05\x03\xFF");
  EXPECT_EQ(read_some(plain.get(), 3), "\x09\x05\x03");
  EXPECT_EQ(ctl_dispatch("mouse -200 0 right"), "ok clients=2\n");
  // -200 is sent as -127 (0x81) and -73 (0xB7); 0x1A joins the fixed 0x08, the right button 0x02
  // and the negative X sign 0x10.
  EXPECT_EQ(read_some(wheel.get(), 8), "\x1A\x81\x00\x00\x1A\xB7\x00\x00"s);
  EXPECT_EQ(ctl_dispatch("mouse 1 1 9").rfind("error", 0), 0u);
}

TEST_F(BoardTest, SerialLineSettingsAreKeptAndTheirChangesCounted) {
  int rec = open(root_path("/dev/ttyS3").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(rec, 0);
  EXPECT_EQ(ctl_dispatch("serial 3"), "ok port=3 baud=9600 data=8 stop=1 parity=N sets=0 changes=0 low_latency=0\n");
  termios t;
  ASSERT_EQ(line_tcgetattr(rec, &t), 0);
  // The old size is cleared first, because CS7 combined with the CS8 bits would still read as 8.
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB | CSTOPB;
  cfsetospeed(&t, B2400);
  cfsetispeed(&t, B2400);
  ASSERT_EQ(line_tcsetattr(rec, TCSANOW, &t), 0);
  // The pseudo-terminal forgets the character size and parity; the line keeps them.
  termios back;
  ASSERT_EQ(line_tcgetattr(rec, &back), 0);
  EXPECT_EQ(back.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB), tcflag_t(CS7 | PARENB | CSTOPB));
  EXPECT_EQ(cfgetospeed(&back), speed_t(B2400));
  // Setting back exactly what was read raises sets to 2 but leaves changes at 1, which also shows
  // that nothing was lost in the reading.
  ASSERT_EQ(line_tcsetattr(rec, TCSANOW, &back), 0);
  EXPECT_EQ(ctl_dispatch("serial 3"), "ok port=3 baud=2400 data=7 stop=2 parity=E sets=2 changes=1 low_latency=0\n");
  EXPECT_EQ(ctl_dispatch("serial 1"), "ok port=1 baud=9600 data=8 stop=1 parity=N sets=0 changes=0 low_latency=0\n");
  EXPECT_EQ(ctl_dispatch("serial 9").rfind("error", 0), 0u);
  // The UART driver's record: the port's own, and the flags as last set.
  serial_struct ss{};
  ASSERT_EQ(line_get_serial(rec, &ss), 0);
  EXPECT_EQ(ss.type, PORT_16550A);
  EXPECT_EQ(ss.line, 3);
  EXPECT_EQ(ss.flags & ASYNC_LOW_LATENCY, 0);
  ss.flags |= ASYNC_LOW_LATENCY;
  ASSERT_EQ(line_set_serial(rec, &ss), 0);
  serial_struct again{};
  // Read into a fresh record, so the flag can only have come from what the port stored.
  ASSERT_EQ(line_get_serial(rec, &again), 0);
  EXPECT_NE(again.flags & ASYNC_LOW_LATENCY, 0);
  EXPECT_NE(ctl_dispatch("serial 3").find("low_latency=1"), std::string::npos);
  close(rec);
}
