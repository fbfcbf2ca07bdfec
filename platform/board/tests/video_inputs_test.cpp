// The decoder chips' register files, the video-loss and TV-system detector,
// the capture input and the output detector, as the recorder's drivers and
// board control meet them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <thread>
#include <vector>

#include "base/temp_root.h"
#include "board/board.h"
#include "board/control.h"
#include "board/decoder_chips.h"
#include "board/devices.h"
#include "board/encoder/encoder.h"
#include "board/encoder/scene.h"
#include "board/i2c.h"
#include "board/models.h"
#include "board/output_detect.h"
#include "board/video_inputs.h"
#include "protocol/bytes.h"
#include "shell/interp.h"

using namespace kiv;
using namespace kiv::board;

namespace {

// Each test calls start() itself, after any file the board must find at power-on is in place. The
// power handler is swapped for an empty one before the board starts and taken away only after it
// has stopped.
class VideoInputsTest : public ::testing::Test {
 protected:
  // The chip kind travels through the environment, so it must be set before board_start():
  // video_inputs_start() picks the kind once and builds the detector with it.
  void start(const char* decoder = "tw2864") {
    ASSERT_TRUE(root_.ok());
    ::setenv("KIV_BOARD_DECODER", decoder, 1);
    set_power_handler([](Power, const char*) {});
    ASSERT_EQ(board_start(), 0);
  }
  void TearDown() override {
    board_stop();
    set_power_handler(nullptr);
    ::unsetenv("KIV_BOARD_DECODER");
  }
  // With the default time-out of 0 poll() returns at once, so a check sees only what the control
  // command before it has already brought about.
  static bool readable(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  // n may be at most 8, the size of the local buffer. A failed read returns -1, which leaves the
  // loop unentered and gives an empty list, so a missing word shows up as a mismatch and not as a
  // crash.
  static std::vector<uint32_t> read_words(int fd, size_t n = 8) {
    uint8_t b[8];
    const ssize_t got = dev_read(fd, b, n);
    std::vector<uint32_t> w;
    for (ssize_t i = 0; i + 4 <= got; i += 4) w.push_back(proto::get_le32(b + i));
    return w;
  }
  // Builds the 12-byte request: chip type, then two intervals. The defaults are accepted values; a
  // test passes 0 for an interval to see the request refused.
  static int start_polling(int fd, uint32_t type, uint32_t a = 2, uint32_t b = 2) {
    uint8_t r[kNovidPollingSize];
    proto::put_le32(r, type);
    proto::put_le32(r + 4, a);
    proto::put_le32(r + 8, b);
    return dev_ioctl(fd, kNovidSetPolling, r, sizeof r);
  }
  // Passes only when the reply begins with "ok"; the command line is printed on failure.
  static void ctl(const std::string& line) { ASSERT_EQ(ctl_dispatch(line).rfind("ok", 0), 0u) << line; }

  TempRoot root_;
};

// Works on the register functions alone, without a running board: a register file is filled with
// power-on values and each of its four inputs must decode to an adjustment that changes nothing.
TEST_F(VideoInputsTest, EachKindPowersOnWithItsDefaultColourSoThePictureIsAsDrawn) {
  struct Row {
    const char* name;
    uint8_t chip1;
    uint8_t reg, value;  // one picture register of input 1 on the second chip
  };
  const Row rows[] = {{"nvp1104", 0x72, 0x34, 176}, {"tw2864", 0x52, 0x12, 82}, {"tw2865", 0x52, 0x12, 90},
                      {"tw2866", 0x52, 0x14, 152},  {"tw2867", 0x52, 0x11, 12}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const DecoderKind k = decoder_kind(r.name);
    EXPECT_EQ(decoder_chip_addr(k, 1), r.chip1);
    uint8_t regs[256];
    decoder_power_on(k, 1, regs);
    EXPECT_EQ(regs[r.reg], r.value);
    for (int in = 0; in < 4; ++in) {
      EXPECT_TRUE(decoder_picture(k, regs, in, false).neutral()) << in;
    }
  }
  // The NVP1104 gives NTSC inputs 30 more saturation: its default then reads 206.
  uint8_t regs[256];
  decoder_power_on(DecoderKind::Nvp1104, 0, regs);
  // The table's saturation default for this chip is 176, and 176 + 30 = 206. Read as an NTSC
  // input, that value must therefore count as neutral again.
  regs[0x24] = 206;
  EXPECT_TRUE(decoder_picture(DecoderKind::Nvp1104, regs, 0, true).neutral());
}

TEST_F(VideoInputsTest, PictureRegistersReachTheEncodersCamera) {
  start("tw2865");
  // These are the models the running board uses, so a register written here goes through the
  // board's own change hook to the encoder.
  auto bus = i2c_bus();
  auto enc = encoder();
  // Cameras are numbered four to a chip: input 1 on the second chip is 1 * 4 + 1 = 5.
  EXPECT_TRUE(enc->picture(5).neutral());
  // Both colour gains of input 1 on the second chip: camera 5 turns grey.
  ASSERT_TRUE(bus->set_reg(0x52, 0x14, 0));
  ASSERT_TRUE(bus->set_reg(0x52, 0x15, 0));
  EXPECT_EQ(enc->picture(5).sat_u, 0);
  EXPECT_EQ(enc->picture(5).sat_v, 0);
  // The neighbour on the same chip is recomputed by the same write and must come out unchanged.
  EXPECT_TRUE(enc->picture(4).neutral());
  // Brightness 140 + 20 (written as a signed byte 32).
  ASSERT_TRUE(bus->set_reg(0x50, 0x01, 32));
  EXPECT_EQ(enc->picture(0).brightness, 20);

  enc::Picture p;
  p.resize(32, 32);
  std::fill(p.y.begin(), p.y.end(), uint8_t(100));
  std::fill(p.u.begin(), p.u.end(), uint8_t(90));
  std::fill(p.v.begin(), p.v.end(), uint8_t(170));
  enc::Picture grey = p;
  enc::apply_picture(enc->picture(5), grey);
  // 128 is the zero point of the colour planes, so a gain of 0 pulls both 90 and 170 there while
  // the brightness plane stays as it was.
  for (uint8_t u : grey.u) ASSERT_EQ(u, 128);
  for (uint8_t v : grey.v) ASSERT_EQ(v, 128);
  EXPECT_EQ(grey.y, p.y);
  enc::Picture lit = p;
  enc::apply_picture(enc->picture(0), lit);
  // Brightness is added to the luma: 100 + 20 = 120, with the colour untouched.
  EXPECT_EQ(lit.y[0], 120);
  EXPECT_EQ(lit.u, p.u);
  // Hue turned half way round puts the colour on the other side of grey.
  enc::PictureAdjust half;
  half.hue = 180;
  enc::Picture turned = p;
  enc::apply_picture(half, turned);
  // Half a turn mirrors each colour value about 128: 90 lies 38 below and goes to 166, 170 lies 42
  // above and goes to 86. The tolerance of 1 leaves room for rounding.
  EXPECT_NEAR(turned.u[0], 166, 1);
  EXPECT_NEAR(turned.v[0], 86, 1);
}

TEST_F(VideoInputsTest, ThePictureFollowsTheLastRegistersWhenACameraAndAWriteChangeTogether) {
  // A camera switching system and the recorder writing the chip at the same
  // time (as it does when it hears of the switch): the picture the encoder
  // draws ends as the registers and the camera are, never as an earlier read
  // of them.
  start("nvp1104");
  auto bus = i2c_bus();
  auto enc = encoder();
  // One round may happen to run the two threads in a harmless order, so the race is tried many
  // times.
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // The saturation flips every round and the TV system every second round, so four rounds go
    // through all four pairings: 120 and 0 with NTSC, then 120 and 0 with PAL.
    const uint8_t sat = round % 2 ? 0 : 120;
    std::thread camera([&] { ctl(round % 4 < 2 ? "camera 0 ntsc" : "camera 0 pal"); });
    std::thread recorder([&] { EXPECT_TRUE(bus->set_reg(0x70, 0x24, sat)); });
    camera.join();
    recorder.join();
    // Registers are read back only after both threads have ended, so the expected picture is
    // worked out from settled values.
    uint8_t regs[256];
    ASSERT_TRUE(bus->regs(0x70, regs));
    ASSERT_EQ(enc->picture(0), decoder_picture(DecoderKind::Nvp1104, regs, 0, round % 4 < 2));
  }
}

TEST_F(VideoInputsTest, NovidReportsTvSystemThenLossChangesOnlyAfterPollingStarts) {
  start("tw2866");
  const int fd = dev_open("/dev/novid", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  uint8_t b[8];
  // Nothing before the polling is set; the request is checked.
  EXPECT_EQ(dev_read(fd, b, sizeof b), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(start_polling(fd, 1), -1);  // a TW2864 request on a TW2866 board
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(start_polling(fd, 3, 0, 2), -1);
  uint8_t small[8] = {};
  EXPECT_EQ(dev_ioctl(fd, kNovidSetPolling, small, sizeof small), -1);
  // None of the refused requests may have started the polling by halves.
  EXPECT_FALSE(readable(fd));

  ASSERT_EQ(start_polling(fd, 3), 0);
  ASSERT_TRUE(readable(fd));
  // The tag 0x10000 plus eight PAL bits. No loss word follows, because a loss of 0 equals what a
  // fresh descriptor is taken to have seen.
  EXPECT_EQ(read_words(fd), (std::vector<uint32_t>{0x100FF}));  // every camera PAL, none lost
  EXPECT_FALSE(readable(fd));

  ctl("camera 3 cut");
  ASSERT_TRUE(readable(fd));
  // Camera 3 is bit 3, 0x08. The TV word is not repeated, since a cut camera keeps its PAL bit.
  EXPECT_EQ(read_words(fd), (std::vector<uint32_t>{0x08}));
  ctl("camera 3 cut");  // no change, no word
  EXPECT_FALSE(readable(fd));
  ctl("camera 0 ntsc");
  ctl("camera 3 on");
  // Both words changed; a 4-byte read takes them one at a time, TV first.
  EXPECT_EQ(read_words(fd, 4), (std::vector<uint32_t>{0x100FE}));
  // The loss word did not fit in the 4 bytes, so it stays pending and keeps the descriptor
  // readable.
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(read_words(fd, 4), (std::vector<uint32_t>{0x00}));
  EXPECT_FALSE(readable(fd));
  // A second descriptor starts with the state as it is now.
  const int fd2 = dev_open("/dev/novid", O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(start_polling(fd2, 3), 0);
  EXPECT_EQ(read_words(fd2), (std::vector<uint32_t>{0x100FE}));
  ctl("camera 6 cut");
  EXPECT_EQ(read_words(fd2), (std::vector<uint32_t>{0x40}));
  // What has been read is kept per descriptor: the read on fd2 did not use up the word for fd.
  EXPECT_EQ(read_words(fd), (std::vector<uint32_t>{0x40}));
  dev_close(fd2);
  dev_close(fd);
  EXPECT_NE(ctl_dispatch("decoder").find("cam6 video=cut"), std::string::npos) << ctl_dispatch("decoder");
}

TEST_F(VideoInputsTest, CamerasFollowTheBootScriptsTvSystem) {
  ASSERT_TRUE(root_.ok());
  // The script has to exist before start(), because the TV word is read once at power-on.
  std::filesystem::create_directories(root_.dir() + "/mnt/mtd");
  FILE* f = std::fopen((root_.dir() + "/mnt/mtd/boot.sh").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("#!/bin/sh\nOUTPUT=auto\nSTANDARD=NTSC\n", f);
  std::fclose(f);
  start("nvp1104");
  EXPECT_EQ(board_video_system(), 1);
  const int fd = dev_open("/dev/novid", O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(start_polling(fd, 0), 0);
  // On an NTSC board no PAL bit is set, so the word is the bare tag; it is still sent, as the
  // first TV word is due whatever its value.
  EXPECT_EQ(read_words(fd), (std::vector<uint32_t>{0x10000}));
  ctl("camera 2 pal");
  EXPECT_EQ(read_words(fd), (std::vector<uint32_t>{0x10004}));
  dev_close(fd);
}

TEST_F(VideoInputsTest, CaptureInputKeepsEachChannelsWindowOffset) {
  start();
  const int fd = dev_open("/dev/fcap_input", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t zero[4] = {};
  // The group is -1 until it is set, so reading 0 back below proves that the request was kept.
  EXPECT_EQ(dev_ioctl(fd, kFinputSetChannel, zero, sizeof zero), 0);
  auto offset = [&](int ch, int x, int y) {
    uint8_t r[kFinputWinOffsetSize];
    // Negative numbers travel as their 32-bit two's complement pattern and must come back with
    // their sign.
    proto::put_le32(r, uint32_t(ch));
    proto::put_le32(r + 4, uint32_t(x));
    proto::put_le32(r + 8, uint32_t(y));
    return dev_ioctl(fd, kFinputSetWinOffset, r, sizeof r);
  };
  EXPECT_EQ(offset(7, -9, 0), 0);
  EXPECT_EQ(offset(2, -1, -2), 0);
  EXPECT_EQ(offset(8, 1, 1), -1);
  EXPECT_EQ(offset(-1, 1, 1), -1);
  EXPECT_EQ(dev_ioctl(fd, kFinputSetWinOffset, zero, sizeof zero), -1);
  const CaptureInputState s = capture_input()->state();
  EXPECT_EQ(s.group, 0);
  EXPECT_TRUE(s.window[7].set);
  EXPECT_EQ(s.window[7].x, -9);
  EXPECT_EQ(s.window[2].y, -2);
  // The flag, not the offset, tells an untouched window from one set to 0,0.
  EXPECT_FALSE(s.window[0].set);
  dev_close(fd);
}

TEST_F(VideoInputsTest, OutputDetectorReadsAChangeAndCountsCompletions) {
  start();
  const int fd = dev_open("/dev/vtd_gpio", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  uint8_t b[4];
  ASSERT_EQ(dev_ioctl(fd, kVtdGetOutput, b, sizeof b), 0);
  EXPECT_EQ(proto::get_le32(b), kOutputVga);
  // Asking for the present output is separate from waiting for a change: nothing has changed since
  // the open, so the read finds nothing.
  EXPECT_EQ(dev_read(fd, b, sizeof b), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(readable(fd));
  ctl("output cvbs");
  ASSERT_TRUE(readable(fd));
  ASSERT_EQ(dev_read(fd, b, sizeof b), 4);
  EXPECT_EQ(proto::get_le32(b), kOutputCvbs);
  EXPECT_FALSE(readable(fd));
  // Setting the same output again is no change and must not wake a reader.
  ctl("output cvbs");
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(dev_ioctl(fd, kVtdSwitchDone, nullptr, 0), 0);
  // The completion request takes no argument; this refused call must not be counted, hence
  // completions=1 below.
  EXPECT_EQ(dev_ioctl(fd, kVtdSwitchDone, b, sizeof b), -1);
  EXPECT_EQ(dev_ioctl(fd, kVtdGetOutput, b, 2), -1);
  const std::string shown = ctl_dispatch("output");
  EXPECT_NE(shown.find("output=cvbs completions=1"), std::string::npos) << shown;
  EXPECT_EQ(ctl_dispatch("output hdmi").rfind("error", 0), 0u);
  dev_close(fd);
}

TEST_F(VideoInputsTest, DecoderSetUpToolIsABoardCommand) {
  start("tw2867");
  EXPECT_EQ(shell::run("/bin/decoder_det_set 1"), 0);
  // The root holds no boot script here, so the system falls back to PAL.
  EXPECT_NE(ctl_dispatch("decoder").find("kind=tw2867 system=PAL det_set=1"), std::string::npos);
  EXPECT_EQ(shell::run("/bin/decoder_det_set 9"), shell::kExitUsage);
}

}  // namespace
