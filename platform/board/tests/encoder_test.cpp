// The simulated encoder driven through the device seam the way the capture
// thread drives the board's driver: create the channel, map its bitstream
// area, add the sub stream, start both streams, apply, then poll, take and
// return buffers. The streams are checked by ffprobe.
#include "board/encoder/encoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/temp_root.h"
#include "board/board.h"
#include "board/control.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "board/models.h"
#include "board/screen.h"
#include "board/tests/probe.h"
#include "protocol/bytes.h"


using namespace kiv;
using namespace kiv::board;
using namespace kiv::board::dvr;
using proto::get_le32;
using proto::put_le32;

namespace {

struct StreamCfg {
  int width, height, fps, key, init_q, max_q, min_q;
  uint32_t bit_rate;  // 0: variable
};

// The rate-control record the driver reads through its handle.
struct RateControl {
  uint8_t bytes[kRateControlSize] = {};
  uint32_t handle = 0;
  explicit RateControl(uint32_t mode, uint32_t max_rate, uint32_t third) {
    put_le32(bytes + 0, mode);
    put_le32(bytes + 4, max_rate);
    put_le32(bytes + 8, third);
    put_le32(bytes + 12, kRateControlMarker);
    put_le32(bytes + 16, kRateControlMarker);
    handle = dev_user_handle(bytes, sizeof bytes);
  }
  ~RateControl() { dev_user_handle_drop(handle); }
};

void put_block(uint8_t* b, const StreamCfg& s, uint32_t rc_handle) {
  auto w = [&](int i, uint32_t v) { put_le32(b + 4 * i, v); };
  w(PB_MARKER, kParamMarker);
  w(PB_1, 1);
  w(PB_WIDTH, uint32_t(s.width));
  w(PB_HEIGHT, uint32_t(s.height));
  w(PB_7, 3);
  w(PB_FRAME_RATE, uint32_t(s.fps));
  w(PB_BIT_RATE, s.bit_rate);
  w(PB_KEY_INTERVAL, uint32_t(s.key));
  w(PB_INIT_Q, tag(uint32_t(s.init_q)));
  w(PB_MAX_Q, tag(uint32_t(s.max_q)));
  w(PB_MIN_Q, tag(uint32_t(s.min_q)));
  w(PB_WIDTH2, uint32_t(s.width));
  w(PB_HEIGHT2, uint32_t(s.height));
  w(PB_19, tag(12));
  w(PB_RATE_CONTROL, rc_handle);
  w(27, 5);
  w(28, 5);
  w(32, 1);
  w(39, 70);
}

std::vector<uint8_t> create_record(int ch, bool pal, const StreamCfg& s, uint32_t rc) {
  std::vector<uint8_t> r(kCreateRecordSize, 0);
  auto w = [&](int i, uint32_t v) { put_le32(r.data() + 4 * i, v); };
  w(CR_CHANNEL, uint32_t(ch));
  w(CR_IN_WIDTH, uint32_t(s.width));
  w(CR_IN_HEIGHT, uint32_t(s.height));
  w(CR_RES_FLAG_A, 1);
  w(CR_RES_FLAG_B, 1);
  w(CR_RES_FLAG_D, 1);
  w(CR_RES_FLAG_E, 1);
  w(CR_7, 1);
  w(CR_VIDEO_SYSTEM, pal ? 1 : 0);
  w(CR_9, 2);
  put_block(r.data() + 4 * CR_BLOCK, s, rc);
  return r;
}

std::vector<uint8_t> update_block(uint32_t cmd, uint32_t stream, const StreamCfg* s = nullptr, uint32_t rc = 0) {
  std::vector<uint8_t> u(kUpdateBlockSize, 0);
  auto w = [&](int i, uint32_t v) { put_le32(u.data() + 4 * i, v); };
  w(UB_COMMAND, cmd);
  w(UB_SNAPSHOT, cmd == UPDATE_SNAPSHOT ? 1 : 0);
  w(UB_STREAM, stream);
  if (s) {
    w(UB_16, 1);
    w(UB_FRAME_RATE, uint32_t(s->fps));
    w(UB_BIT_RATE, s->bit_rate);
    w(UB_KEY_INTERVAL, uint32_t(s->key));
    w(UB_WIDTH, uint32_t(s->width));
    w(UB_HEIGHT, uint32_t(s->height));
    w(UB_INIT_Q, tag(uint32_t(s->init_q)));
    w(UB_MAX_Q, tag(uint32_t(s->max_q)));
    w(UB_MIN_Q, tag(uint32_t(s->min_q)));
    w(UB_25, 0x16890014);
    w(UB_RATE_CONTROL, rc);
  }
  return u;
}

// NAL unit types of an access unit, requiring 4-byte start codes throughout.
std::vector<int> nal_types(const uint8_t* d, size_t n, bool* four_byte) {
  std::vector<int> types;
  *four_byte = true;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (i == 0 || d[i - 1] != 0) *four_byte = false;
      types.push_back(d[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

struct Frame {
  int stream;
  std::vector<uint8_t> data;
  bool key;
  bool new_format;
  uint32_t frame_no;  // counted by the encoder from the stream's first frame
  uint32_t sec, usec;
  std::vector<uint32_t> mb;  // w0, w1 of every macroblock
};

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    set_power_handler([](Power, const char*) {});
    ASSERT_EQ(board_start(), 0);
    enc_ = encoder();
    ASSERT_TRUE(enc_);
  }
  void TearDown() override {
    if (area_) dev_munmap(area_, area_len_);
    if (common_ >= 0) dev_close(common_);
    if (fd_ >= 0) dev_close(fd_);
    board_stop();
    set_power_handler(nullptr);
  }

  // The start sequence of one channel: create, map, sub stream, start both, apply.
  void start_channel(int ch, const StreamCfg& main, const StreamCfg& sub) {
    fd_ = dev_open("/dev/dvr_enc", O_RDWR);
    ASSERT_GE(fd_, 0);
    auto cr = create_record(ch, true, main, main_rc_.handle);
    ASSERT_EQ(dev_ioctl(fd_, ENC_CREATE, cr.data(), cr.size()), 0);
    uint32_t len = 0, sub_off = 0, snap_off = 0;
    ASSERT_EQ(dev_ioctl(fd_, ENC_QUERY_LENGTH, &len, 4), 0);
    ASSERT_EQ(dev_ioctl(fd_, ENC_QUERY_SUB_OFFSET, &sub_off, 4), 0);
    ASSERT_EQ(dev_ioctl(fd_, ENC_QUERY_SNAP_OFFSET, &snap_off, 4), 0);
    ASSERT_LT(sub_off, len);
    ASSERT_LT(snap_off, len);
    area_len_ = len;
    void* a = dev_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(a, MAP_FAILED);
    area_ = static_cast<uint8_t*>(a);
    sub_base_ = area_ + sub_off;
    snap_base_ = area_ + snap_off;
    uint8_t block[kParamBlockSize] = {};
    put_block(block, sub, sub_rc_.handle);
    ASSERT_EQ(dev_ioctl(fd_, ENC_CREATE_SUB, block, sizeof block), 0);
    for (uint32_t k = 0; k < 2; ++k) {
      auto u = update_block(UPDATE_START, k);
      ASSERT_EQ(dev_ioctl(fd_, ENC_UPDATE, u.data(), u.size()), 0);
    }
    common_ = dev_open("/dev/dvr_common", O_RDWR);
    ASSERT_GE(common_, 0);
    apply(APPLY_ALL_STREAMS, 1u << ch);
  }

  void apply(uint32_t flags, uint32_t mask) {
    uint8_t ap[kApplyRecordSize] = {};
    put_le32(ap + 4 * AP_FLAGS, flags);
    put_le32(ap + 4 * AP_CHANNEL_MASK, mask);
    ASSERT_EQ(dev_ioctl(common_, DVR_COMMON_APPLY, ap, sizeof ap), 0);
  }

  // Takes one ready buffer of a stream, copies what it needs and returns it.
  bool take(int stream, Frame& f) {
    uint8_t rec[kBitstreamRecordSize] = {};
    if (dev_ioctl(fd_, stream == 0 ? ENC_GET_MAIN : ENC_GET_SUB, rec, sizeof rec) != 0) return false;
    uint8_t* base = stream == 0 ? area_ : sub_base_;
    uint32_t off = get_le32(rec + 4 * BS_OFFSET), len = get_le32(rec + 4 * BS_LENGTH);
    uint32_t mb_off = get_le32(rec + 4 * BS_MB_OFFSET);
    EXPECT_LE(size_t(base - area_) + off + len, area_len_);
    f.stream = stream;
    f.data.assign(base + off, base + off + len);
    f.key = get_le32(rec + 4 * BS_KEY) != 0;
    f.new_format = get_le32(rec + 4 * BS_NEW_FORMAT) == 1;
    f.frame_no = get_le32(rec + 4 * BS_FRAME_NO);
    f.sec = get_le32(rec + 4 * BS_SEC);
    f.usec = get_le32(rec + 4 * BS_USEC);
    EncStreamStats st = enc_->stats(ch_, stream);
    size_t mbs = size_t((st.width + 15) / 16) * size_t((st.height + 15) / 16);
    f.mb.clear();
    for (size_t i = 0; i < mbs; ++i) {
      const uint8_t* m = base + mb_off + i * kMbInfoSize + kMbInfoWordsOffset;
      f.mb.push_back(get_le32(m));
      f.mb.push_back(get_le32(m + 4));
    }
    EXPECT_EQ(dev_ioctl(fd_, ENC_RELEASE, rec, sizeof rec), 0);
    return true;
  }

  // A stream's first frames, and its first after new parameters, wait until
  // the pictures it replays are encoded, which takes long on a busy machine;
  // frames after them come at the stream's pace. Waits until the stream has
  // a loop made after `loops_before` of them.
  bool loop_made(int stream, uint64_t loops_before = 0) {
    const int64_t end = clk::monotonic_ms() + kLoopMs;
    while (enc_->stats(ch_, stream).loops_built <= loops_before) {
      if (clk::monotonic_ms() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  static constexpr int kLoopMs = 60000;  // far beyond a busy machine's time: only a fault reaches it

  // Polls and takes frames of both streams until `until(frames)` or the time is up.
  template <class Until>
  std::vector<Frame> collect(int timeout_ms, Until until, short events = kEvMain | kEvSub) {
    std::vector<Frame> frames;
    int64_t end = clk::monotonic_ms() + timeout_ms;
    while (!until(frames) && clk::monotonic_ms() < end) {
      pollfd p{fd_, events, 0};
      int r = dev_poll(&p, 1, 200);
      if (r <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        Frame f;
        if ((p.revents & (k == 0 ? kEvMain : kEvSub)) && take(k, f)) frames.push_back(std::move(f));
      }
    }
    return frames;
  }

  static size_t count(const std::vector<Frame>& fs, int stream) {
    size_t n = 0;
    for (auto& f : fs) n += f.stream == stream ? 1 : 0;
    return n;
  }

  std::string write_stream(const std::vector<Frame>& fs, int stream, const std::string& name, size_t from = 0) {
    std::string path = root_.dir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (size_t i = from; i < fs.size(); ++i)
      if (fs[i].stream == stream)
        out.write(reinterpret_cast<const char*>(fs[i].data.data()), std::streamsize(fs[i].data.size()));
    return path;
  }

  TempRoot root_;
  std::shared_ptr<EncoderModel> enc_;
  RateControl main_rc_{1, 512000, 0};
  RateControl sub_rc_{0, 0x180000, 10};
  int fd_ = -1, common_ = -1, ch_ = 2;
  uint8_t* area_ = nullptr;
  uint8_t* sub_base_ = nullptr;
  uint8_t* snap_base_ = nullptr;
  size_t area_len_ = 0;
};

const StreamCfg kMainCif{352, 288, 25, 20, 24, 44, 24, 0};
const StreamCfg kSubQcif{176, 144, 10, 10, 24, 50, 20, 131072};

}  // namespace

TEST_F(EncoderTest, StreamsAreH264AtTheirSizeAndRateWithKeyFramesAsSpsPpsIdr) {
  start_channel(ch_, kMainCif, kSubQcif);
  ASSERT_TRUE(loop_made(0));
  ASSERT_TRUE(loop_made(1));
  auto frames = collect(8000, [](auto& fs) { return count(fs, 0) >= 60 && count(fs, 1) >= 22; });
  ASSERT_GE(count(frames, 0), 60u);
  ASSERT_GE(count(frames, 1), 22u);

  const StreamCfg* cfg[2] = {&kMainCif, &kSubQcif};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "main stream" : "sub stream");
    size_t i = 0;
    uint64_t prev_us = 0;
    for (const Frame& f : frames) {
      if (f.stream != k) continue;
      bool four = false;
      std::vector<int> types = nal_types(f.data.data(), f.data.size(), &four);
      EXPECT_TRUE(four) << "frame " << i;
      if (f.key) {
        ASSERT_GE(f.data.size(), 5u);
        EXPECT_EQ(0, memcmp(f.data.data(), "\x00\x00\x00\x01\x67", 5)) << "frame " << i;
        EXPECT_EQ(types, (std::vector<int>{7, 8, 5})) << "frame " << i;
      } else {
        EXPECT_EQ(types, (std::vector<int>{1})) << "frame " << i;
      }
      // Key frames come every key interval, counted from the first frame
      // (unless frames were lost while the test was held up, when the stream
      // goes on with a key frame).
      if (enc_->stats(ch_, k).dropped == 0) {
        EXPECT_EQ(f.key, i % size_t(cfg[k]->key) == 0) << "frame " << i;
      }
      uint64_t us = uint64_t(f.sec) * 1000000 + f.usec;
      if (i > 0) {
        EXPECT_GT(us, prev_us);
      }
      prev_us = us;
      ++i;
    }
    auto kv = kiv::test::probe_video(write_stream(frames, k, k == 0 ? "main.h264" : "sub.h264"), "h264");
    EXPECT_EQ(kv["codec_name"], "h264");
    EXPECT_EQ(kv["width"], std::to_string(cfg[k]->width));
    EXPECT_EQ(kv["height"], std::to_string(cfg[k]->height));
    EXPECT_EQ(kv["r_frame_rate"], std::to_string(cfg[k]->fps) + "/1");
    EXPECT_EQ(kv["nb_read_frames"], std::to_string(count(frames, k)));
  }
  // The frames are stamped at the configured pace of the system clock: one
  // frame period apart, or more where frames were not made or were lost
  // because the test was held up (a busy machine), never less.
  const Frame* prev = nullptr;
  int64_t shortest_us = INT64_MAX;
  for (auto& f : frames) {
    if (f.stream != 0) continue;
    if (prev) {
      const int64_t step_us = (int64_t(f.sec) - int64_t(prev->sec)) * 1000000 + (int64_t(f.usec) - int64_t(prev->usec));
      EXPECT_GE(step_us, 39000) << "frame " << f.frame_no;
      shortest_us = std::min(shortest_us, step_us);
    }
    prev = &f;
  }
  EXPECT_NEAR(double(shortest_us), 40000.0, 1000.0);

  EncStreamStats st = enc_->stats(ch_, 0);
  EXPECT_EQ(st.bad_releases, 0u);
  EXPECT_EQ(st.outstanding, 0);
  EXPECT_EQ(st.returned, st.taken);
}

TEST_F(EncoderTest, NewParametersApplyWithKeyFrameAndNewFormatFlag) {
  start_channel(ch_, kMainCif, kSubQcif);
  ASSERT_TRUE(loop_made(0));
  auto before = collect(
      4000, [](auto& fs) { return count(fs, 0) >= 5; }, kEvMain);
  ASSERT_GE(before.size(), 5u);

  // Staged parameters wait for the apply.
  StreamCfg d1{704, 576, 12, 12, 28, 45, 18, 1024000};
  auto u = update_block(UPDATE_PARAMS, 0, &d1, main_rc_.handle);
  ASSERT_EQ(dev_ioctl(fd_, ENC_UPDATE, u.data(), u.size()), 0);
  auto still_cif = collect(
      4000, [](auto& fs) { return count(fs, 0) >= 3; }, kEvMain);
  for (auto& f : still_cif) EXPECT_FALSE(f.new_format);
  EXPECT_EQ(enc_->stats(ch_, 0).width, 352);

  const uint64_t loops = enc_->stats(ch_, 0).loops_built;
  apply(APPLY_MAIN_STREAM, 1u << ch_);
  ASSERT_TRUE(loop_made(0, loops));
  auto after = collect(
      8000,
      [](auto& fs) {
        size_t n = 0;
        bool seen = false;
        for (auto& f : fs) {
          seen = seen || f.new_format;
          n += seen ? 1 : 0;
        }
        return n >= 26;
      },
      kEvMain);
  size_t at = after.size();
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i].new_format) {
      at = i;
      break;
    }
  ASSERT_LT(at, after.size());
  EXPECT_TRUE(after[at].key);
  auto kv = kiv::test::probe_video(write_stream(after, 0, "d1.h264", at), "h264");
  EXPECT_EQ(kv["width"], "704");
  EXPECT_EQ(kv["height"], "576");
  EXPECT_EQ(kv["r_frame_rate"], "12/1");

  // A forced key frame comes at once, between the regular ones. It is asked
  // for just after a regular key frame was made; the first frame made after
  // the request, numbered from n0 to n1 (the frames made when the request
  // came; nearly always n0 == n1), is a key frame well before the next
  // regular one. A test thread held up so long that the next regular key
  // frame was due before it asked tries again.
  const uint32_t gop = 12;
  bool tried = false;
  for (int attempt = 0; attempt < 5 && !tried; ++attempt) {
    // Take what is ready, then frames as they come until a regular key frame.
    Frame old;
    while (take(0, old)) {
    }
    auto upto_key = collect(
        4000, [](auto& fs) { return !fs.empty() && fs.back().key; }, kEvMain);
    ASSERT_FALSE(upto_key.empty());
    ASSERT_TRUE(upto_key.back().key);
    const uint32_t last_key = upto_key.back().frame_no;
    uint32_t stream = 0;
    const uint64_t n0 = enc_->stats(ch_, 0).frames;
    ASSERT_EQ(dev_ioctl(fd_, ENC_FORCE_KEY, &stream, 4), 0);
    const uint64_t n1 = enc_->stats(ch_, 0).frames;
    if (n1 >= last_key + gop) continue;
    tried = true;
    auto forced = collect(
        4000, [n1](auto& fs) { return !fs.empty() && fs.back().frame_no > n1; }, kEvMain);
    bool forced_key = false;
    for (const Frame& f : forced) forced_key = forced_key || (f.key && f.frame_no >= n0 && f.frame_no <= n1);
    EXPECT_TRUE(forced_key) << "no key frame among frames " << n0 << ".." << n1 << " after key frame " << last_key;
  }
  EXPECT_TRUE(tried);
}

// Loops are encoded one at a time, the latest request first: a stream given
// new parameters while the loops of eight starting channels wait gets its
// frames before most of them.
TEST_F(EncoderTest, AStreamGivenNewParametersIsServedAheadOfTheStartingChannels) {
  std::vector<int> fds;
  for (int ch = 0; ch < 8; ++ch) {
    int fd = dev_open("/dev/dvr_enc", O_RDWR);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    auto cr = create_record(ch, true, kMainCif, main_rc_.handle);
    ASSERT_EQ(dev_ioctl(fd, ENC_CREATE, cr.data(), cr.size()), 0);
    uint8_t block[kParamBlockSize] = {};
    put_block(block, kSubQcif, sub_rc_.handle);
    ASSERT_EQ(dev_ioctl(fd, ENC_CREATE_SUB, block, sizeof block), 0);
    for (uint32_t k = 0; k < 2; ++k) {
      auto u = update_block(UPDATE_START, k);
      ASSERT_EQ(dev_ioctl(fd, ENC_UPDATE, u.data(), u.size()), 0);
    }
  }
  common_ = dev_open("/dev/dvr_common", O_RDWR);
  ASSERT_GE(common_, 0);
  apply(APPLY_ALL_STREAMS, 0xFF);
  auto loops = [this](int ch, int k) { return enc_->stats(ch, k).loops_built; };
  auto served = [&] {
    int n = 0;
    for (int ch = 0; ch < 8; ++ch)
      for (int k = 0; k < 2; ++k) n += (ch != 5 || k != 0) && loops(ch, k) > 0;
    return n;
  };
  // All sixteen loops are asked for once the first is ready.
  const int64_t end = clk::monotonic_ms() + kLoopMs;
  while (served() == 0 && clk::monotonic_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(served(), 0);

  StreamCfg d1{704, 576, 12, 12, 28, 45, 18, 1024000};
  auto u = update_block(UPDATE_PARAMS, 0, &d1, main_rc_.handle);
  ASSERT_EQ(dev_ioctl(fds[5], ENC_UPDATE, u.data(), u.size()), 0);
  apply(APPLY_MAIN_STREAM, 1u << 5);
  ch_ = 5;
  ASSERT_TRUE(loop_made(0));
  EXPECT_EQ(enc_->stats(5, 0).width, 704);
  EXPECT_LT(served(), 8) << "of the fifteen other streams' loops, asked for first";
  for (int fd : fds) dev_close(fd);
}

TEST_F(EncoderTest, SnapshotIsAJpegOfTheMainPictureOnlyWhenAsked) {
  start_channel(ch_, kMainCif, kSubQcif);
  // Frames are ready, but the snapshot event stays quiet until one is asked for.
  ASSERT_TRUE(loop_made(0));
  collect(4000, [](auto& fs) { return fs.size() >= 2; });
  pollfd p{fd_, kEvSnapshot, 0};
  EXPECT_EQ(dev_poll(&p, 1, 300), 0);

  auto u = update_block(UPDATE_SNAPSHOT, 0);
  ASSERT_EQ(dev_ioctl(fd_, ENC_UPDATE, u.data(), u.size()), 0);
  ASSERT_EQ(dev_poll(&p, 1, kLoopMs), 1);
  EXPECT_EQ(p.revents, kEvSnapshot);
  uint8_t rec[kBitstreamRecordSize] = {};
  ASSERT_EQ(dev_ioctl(fd_, ENC_GET_SNAPSHOT, rec, sizeof rec), 0);
  uint32_t off = get_le32(rec + 4 * BS_OFFSET), len = get_le32(rec + 4 * BS_LENGTH);
  ASSERT_GT(len, 100u);
  const uint8_t* jpg = snap_base_ + off;
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);
  EXPECT_EQ(jpg[len - 2], 0xFF);
  EXPECT_EQ(jpg[len - 1], 0xD9);
  std::string path = root_.dir() + "/02";
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(out, jpg, len), ssize_t(len));
  close(out);
  auto kv = kiv::test::probe_video(path);
  EXPECT_EQ(kv["codec_name"], "mjpeg");
  EXPECT_EQ(kv["width"], "352");
  EXPECT_EQ(kv["height"], "288");

  EXPECT_EQ(dev_ioctl(fd_, ENC_RELEASE, rec, sizeof rec), 0);
  EXPECT_EQ(dev_ioctl(fd_, ENC_RELEASE, rec, sizeof rec), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dev_poll(&p, 1, 0), 0);
}

TEST_F(EncoderTest, RecordsAndBuffersAreChecked) {
  int fd = dev_open("/dev/dvr_enc", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t big[400] = {};
  uint32_t word = 0;
  // Before the channel exists only the create call is served.
  EXPECT_EQ(dev_ioctl(fd, ENC_QUERY_LENGTH, &word, 4), -1);
  EXPECT_EQ(errno, ENODEV);
  auto cr = create_record(5, true, kMainCif, 0);
  struct Case {
    unsigned long req;
    size_t size;
    int err;
  } cases[] = {
      {ENC_CREATE, kCreateRecordSize - 4, EINVAL},
      {ENC_CREATE, kCreateRecordSize + 4, EINVAL},
      {ENC_UPDATE, kUpdateBlockSize - 4, EINVAL},
      {ENC_GET_MAIN, 52, EINVAL},
      {ENC_RELEASE, 60, EINVAL},
      {ENC_FORCE_KEY, 8, EINVAL},
      {0xC0384299, 56, ENOTTY},
  };
  for (auto& c : cases) {
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd, c.req, big, c.size), -1) << std::hex << c.req << " " << std::dec << c.size;
    EXPECT_EQ(errno, c.err) << std::hex << c.req;
  }
  // A size outside the encoder's range is refused.
  StreamCfg huge = kMainCif;
  huge.width = 1920;
  auto bad = create_record(5, true, huge, 0);
  EXPECT_EQ(dev_ioctl(fd, ENC_CREATE, bad.data(), bad.size()), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(dev_ioctl(fd, ENC_CREATE, cr.data(), cr.size()), 0);
  // One channel, one owner.
  int other = dev_open("/dev/dvr_enc", O_RDWR);
  EXPECT_EQ(dev_ioctl(other, ENC_CREATE, cr.data(), cr.size()), -1);
  EXPECT_EQ(errno, EBUSY);
  dev_close(other);

  // Nothing is ready before the stream runs; a buffer never handed out cannot come back.
  uint8_t rec[kBitstreamRecordSize] = {};
  EXPECT_EQ(dev_ioctl(fd, ENC_GET_MAIN, rec, sizeof rec), -1);
  EXPECT_EQ(errno, EAGAIN);
  put_le32(rec + 4 * BS_CHANNEL, 5);
  put_le32(rec + 4 * BS_SLOT, 3);
  EXPECT_EQ(dev_ioctl(fd, ENC_RELEASE, rec, sizeof rec), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(enc_->stats(5, 0).bad_releases, 1u);
  dev_close(fd);
}

TEST_F(EncoderTest, TakenBuffersComeBackExactlyOnce) {
  start_channel(ch_, kMainCif, kSubQcif);
  std::vector<std::vector<uint8_t>> held;
  ASSERT_TRUE(loop_made(0));
  int64_t end = clk::monotonic_ms() + 4000;
  while (held.size() < 5 && clk::monotonic_ms() < end) {
    pollfd p{fd_, kEvMain, 0};
    if (dev_poll(&p, 1, 200) != 1) continue;
    std::vector<uint8_t> rec(kBitstreamRecordSize);
    if (dev_ioctl(fd_, ENC_GET_MAIN, rec.data(), rec.size()) == 0) held.push_back(rec);
  }
  ASSERT_EQ(held.size(), 5u);
  EXPECT_EQ(enc_->stats(ch_, 0).outstanding, 5);
  // Returned out of order, each once; a second return is refused.
  for (int i : {3, 0, 4, 1, 2}) EXPECT_EQ(dev_ioctl(fd_, ENC_RELEASE, held[size_t(i)].data(), kBitstreamRecordSize), 0);
  for (auto& r : held) EXPECT_EQ(dev_ioctl(fd_, ENC_RELEASE, r.data(), kBitstreamRecordSize), -1);
  EncStreamStats st = enc_->stats(ch_, 0);
  EXPECT_EQ(st.outstanding, 0);
  EXPECT_EQ(st.returned, 5u);
  EXPECT_EQ(st.bad_releases, 5u);
}

// A consumer that stops taking buffers lets them all fill up. The frames
// made meanwhile are lost, never the ones waiting: what is taken afterwards
// is an unbroken run of the encoder's frames (each one predicted from the
// one taken before it) until the first frame made after the loss, which is
// a key frame, and the whole run decodes frame for frame.
TEST_F(EncoderTest, FramesMadeWhileEveryBufferWaitsAreLostAndTheStreamResumesWithAKeyFrame) {
  start_channel(ch_, kMainCif, kSubQcif);
  ASSERT_TRUE(loop_made(0));
  const int64_t end = clk::monotonic_ms() + kLoopMs;
  while (enc_->stats(ch_, 0).dropped < 3 && clk::monotonic_ms() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const EncStreamStats full = enc_->stats(ch_, 0);
  ASSERT_GE(full.dropped, 3u);
  ASSERT_EQ(full.taken, 0u);
  const size_t waiting = size_t(full.frames);
  auto frames = collect(kLoopMs, [&](auto& fs) { return count(fs, 0) >= waiting + 30; }, kEvMain);
  ASSERT_GE(frames.size(), waiting + 30);
  for (size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i].frame_no, frames[i - 1].frame_no + 1);
    if (i == waiting) {
      EXPECT_TRUE(frames[i].key) << "the first frame after the lost ones";
    }
  }
  auto kv = kiv::test::probe_video(write_stream(frames, 0, "resumed.h264"), "h264");
  EXPECT_EQ(kv["nb_read_frames"], std::to_string(frames.size()));
  EXPECT_EQ(enc_->stats(ch_, 0).bad_releases, 0u);
}

namespace {
uint32_t mb_type(uint32_t w0) { return w0 >> 28; }
int mb_a(uint32_t w0) { return int(int8_t(uint8_t((w0 & 0x7F) << 1))) >> 1; }
uint32_t mb_level(uint32_t w0, uint32_t w1) { return ((w1 >> 20) & 0xFF) << 8 | ((w0 >> 20) & 0xFF); }
}  // namespace

TEST_F(EncoderTest, MacroblockInformationFollowsTheScene) {
  start_channel(ch_, kMainCif, kSubQcif);
  const int mbw = 22, mbh = 18;
  auto analysed = [&](const Frame& f, auto pred) {
    int n = 0;
    for (int r = 0; r < mbh - 1; ++r)
      for (int c = 0; c < mbw; ++c) n += pred(f.mb[size_t(r * mbw + c) * 2], f.mb[size_t(r * mbw + c) * 2 + 1]) ? 1 : 0;
    return n;
  };
  auto main_frames = [&](int n, bool with_keys = false) {
    auto fs = collect(
        6000, [n](auto& v) { return count(v, 0) >= size_t(n); }, kEvMain);
    std::vector<Frame> out;
    for (auto& f : fs)
      if (with_keys || !f.key) out.push_back(std::move(f));
    return out;
  };
  // A scene change shows from the frame after the one being encoded; the
  // frames made before it and not yet taken (a slow reader on a busy
  // machine leaves many) are put aside first.
  auto set = [&](const std::string& cmd) {
    ASSERT_EQ(ctl_dispatch(cmd), "ok\n") << cmd;
    Frame f;
    while (take(0, f)) {
    }
  };

  // A still scene: the analysed rows are skipped macroblocks at level 0, but
  // for the clock when its seconds turn.
  set("scene 2 still");
  main_frames(4);
  for (const Frame& f : main_frames(12)) {
    EXPECT_LE(analysed(f, [](uint32_t w0, uint32_t) { return mb_type(w0) != MB_SKIP; }), 16);
  }

  // A box crossing the picture: its macroblocks move at its speed.
  set("scene 2 box 400");
  main_frames(3);
  int moving_frames = 0;
  for (const Frame& f : main_frames(12)) {
    // 400 scene pixels a second are about 8 stream pixels (32 quarters) a frame.
    int n = analysed(f, [](uint32_t w0, uint32_t w1) {
      int a = std::abs(mb_a(w0));
      return mb_type(w0) == MB_INTER && a >= 24 && a <= 40 && mb_a(w1) == mb_a(w0) && mb_level(w0, w1) > 1000;
    });
    if (n >= 25) ++moving_frames;
  }
  EXPECT_GE(moving_frames, 8);

  // A box placed at (40, 32) goes to and fro there: moving macroblocks only
  // where it is (scene x 40-264, y 32-192: columns 1-10, rows 0-6 of CIF
  // at 352 / 720 and 288 / 576, with a macroblock's margin).
  set("scene 2 box 400 40 32");
  main_frames(3);
  int frames_inside = 0, outside = 0;
  for (const Frame& f : main_frames(12)) {
    int inside = 0;
    for (int r = 0; r < mbh - 1; ++r)
      for (int c = 0; c < mbw; ++c) {
        const uint32_t w0 = f.mb[size_t(r * mbw + c) * 2];
        if (mb_type(w0) != MB_INTER || mb_a(w0) == 0) continue;
        (c >= 1 && c <= 10 && r <= 6 ? inside : outside) += 1;
      }
    if (inside >= 10) ++frames_inside;
  }
  EXPECT_GE(frames_inside, 6);
  EXPECT_EQ(outside, 0);
  EXPECT_NE(ctl_dispatch("scene 2 box 400 40"), "ok\n") << "a place needs both corners";

  // The light goes up: one picture changes everywhere, then all is still again.
  set("scene 2 still");
  main_frames(4);
  set("scene 2 bright 40");
  // Key frames too: the jump may fall on one (its levels still compare the
  // picture with the one before).
  auto lit = main_frames(10, true);
  int jumps = 0, still_after = 0;
  for (const Frame& f : lit) {
    int changed = analysed(f, [](uint32_t w0, uint32_t w1) { return mb_level(w0, w1) >= 40 * 200; });
    if (changed > (mbh - 1) * mbw * 3 / 4)
      ++jumps;
    else if (jumps && analysed(f, [](uint32_t w0, uint32_t) { return mb_type(w0) != MB_SKIP; }) <= 16)
      ++still_after;
  }
  EXPECT_EQ(jumps, 1);
  EXPECT_GE(still_after, 5);

  set("camera 2 cut");
  EXPECT_FALSE(enc_->video_present(2));
  EXPECT_TRUE(enc_->video_present(3));
  std::string report = ctl_dispatch("encoder");
  EXPECT_NE(report.find("ch2 main 352x288@25 running"), std::string::npos) << report;
}

// The live path draws each picture over the one two frames before it and
// reads macroblocks only where two pictures can differ. Whatever the scene
// does, its pictures and their macroblock information (what motion detection
// reads) are those of a picture drawn afresh and compared everywhere.
namespace {

// Luma of every picture of a raw H.264 stream, as ffmpeg decodes it.
std::vector<std::string> decode_gray(const std::string& path, int w, int h) {
  const std::string raw =
      kiv::test::run_program({"ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::string> pics;
  const size_t n = size_t(w) * size_t(h);
  for (size_t at = 0; at + n <= raw.size(); at += n) pics.push_back(raw.substr(at, n));
  return pics;
}

// Mean luma of a rectangle of a picture.
double mean(const std::string& pic, int w, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += uint8_t(pic[size_t(y) * size_t(w) + size_t(x)]);
  return sum / double((x1 - x0) * (y1 - y0));
}

}  // namespace

// The chip puts the overlay device's windows into both streams of the
// channel wired to it (glyph pixels of the main picture, scaled for the
// sub stream) and a record overlay bitmap into the stream it was given for,
// cut at the picture's edge, until it is switched off. H.264 is lossy: the
// glyph block and the bitmap are compared as means against the card's
// luma (60-184 there), far from both colours.
TEST_F(EncoderTest, OverlayWindowsAndTheRecordOverlayAreDrawnIntoThePictures) {
  // Device 2 (capture slot 2): two solid cells at main-picture pixel (40, 20).
  screen::OverlayState s;
  s.win[0] = {true, true, uint16_t(40 * 10000 / 352 + 1), uint16_t(20 * 10000 / 288 + 1), 2, 0};
  s.cells[0] = s.cells[1] = 'a';
  s.loaded['a'] = true;
  s.glyphs['a'].fill(0xFF);
  s.colour[0] = {true, 235, 128, 128};
  s.colour[1] = {true, 16, 128, 128};
  ASSERT_EQ(screen::write_overlay_state(ch_, s), 0);
  start_channel(ch_, kMainCif, kSubQcif);
  // Frames from the start, then more once the watch has read the device.
  auto frames = collect(kLoopMs, [&](auto& fs) {
    return enc_->stats(ch_, 0).overlays && count(fs, 0) > 0 && count(fs, 1) > 0;
  });
  ASSERT_TRUE(enc_->stats(ch_, 0).overlays);
  auto more = collect(kLoopMs, [](auto& fs) { return count(fs, 0) >= 40 && count(fs, 1) >= 12; });
  frames.insert(frames.end(), more.begin(), more.end());
  auto main = decode_gray(write_stream(frames, 0, "main.h264"), 352, 288);
  auto sub = decode_gray(write_stream(frames, 1, "sub.h264"), 176, 144);
  ASSERT_EQ(main.size(), count(frames, 0));
  ASSERT_EQ(sub.size(), count(frames, 1));
  EXPECT_GT(mean(main.back(), 352, 41, 21, 55, 35), 215);    // the glyphs' block
  EXPECT_LT(mean(main.back(), 352, 56, 22, 57, 35), 60);     // its edge to the right
  EXPECT_LT(mean(main.back(), 352, 42, 36, 54, 37), 60);     // and below
  EXPECT_GT(mean(sub.back(), 176, 21, 11, 27, 17), 200);     // half the size in the sub stream
  EXPECT_LT(mean(main.back(), 352, 300, 100, 310, 110), 190);

  // A record overlay of 16 x 8 at x 344 on the main stream: 8 columns show.
  std::vector<uint8_t> rec(kRecOsdRecordSize, 0);
  put_le32(rec.data() + 4 * RO_STREAM, 0);
  put_le32(rec.data() + 4 * RO_X, 344);
  put_le32(rec.data() + 4 * RO_Y, 100);
  put_le32(rec.data() + 4 * RO_WIDTH, 16);
  put_le32(rec.data() + 4 * RO_HEIGHT, 8);
  std::fill(rec.begin() + kRecOsdBitmapOffset, rec.begin() + kRecOsdBitmapOffset + 128, uint8_t(235));
  // (Frames made before it may still wait in the buffers: those captured
  // after it are counted.)
  int64_t since_us = clk::realtime_us();
  auto after = [&](int stream, size_t n) {
    return [=](auto& fs) {
      size_t got = 0;
      for (const Frame& f : fs) got += f.stream == stream && int64_t(f.sec) * 1000000 + f.usec > since_us ? 1 : 0;
      return got >= n;
    };
  };
  ASSERT_EQ(dev_ioctl(fd_, ENC_REC_OSD, rec.data(), rec.size()), 0);
  EXPECT_TRUE(enc_->stats(ch_, 0).rec_osd);
  EXPECT_FALSE(enc_->stats(ch_, 1).rec_osd);
  more = collect(kLoopMs, [&](auto& fs) { return after(0, 30)(fs) && after(1, 6)(fs); });
  frames.insert(frames.end(), more.begin(), more.end());
  main = decode_gray(write_stream(frames, 0, "main2.h264"), 352, 288);
  sub = decode_gray(write_stream(frames, 1, "sub2.h264"), 176, 144);
  EXPECT_GT(mean(main.back(), 352, 345, 101, 352, 107), 215);
  EXPECT_LT(mean(sub.back(), 176, 172, 50, 176, 54), 190) << "not in the sub stream";

  // Refused: a bitmap larger than the limit, an unknown stream, a short record.
  std::vector<uint8_t> big = rec;
  put_le32(big.data() + 4 * RO_WIDTH, 3057);
  put_le32(big.data() + 4 * RO_HEIGHT, 1);
  EXPECT_EQ(dev_ioctl(fd_, ENC_REC_OSD, big.data(), big.size()), -1);
  put_le32(big.data() + 4 * RO_WIDTH, 0x10000);
  put_le32(big.data() + 4 * RO_HEIGHT, 0x10000);  // 2^32: no wrap
  EXPECT_EQ(dev_ioctl(fd_, ENC_REC_OSD, big.data(), big.size()), -1);
  std::vector<uint8_t> bad = rec;
  put_le32(bad.data() + 4 * RO_STREAM, 2);
  EXPECT_EQ(dev_ioctl(fd_, ENC_REC_OSD, bad.data(), bad.size()), -1);
  EXPECT_EQ(dev_ioctl(fd_, ENC_REC_OSD, rec.data(), rec.size() - 1), -1);
  EXPECT_EQ(errno, EINVAL);

  // Off, and the device shows nothing: the stream goes back to its loop of
  // the camera's picture alone.
  uint32_t main_stream = 0;
  ASSERT_EQ(dev_ioctl(fd_, ENC_REC_OSD_OFF, &main_stream, 4), 0);
  s.win[0].on = false;
  ASSERT_EQ(screen::write_overlay_state(ch_, s), 0);
  more = collect(kLoopMs, [&](auto&) { return !enc_->stats(ch_, 0).overlays; });
  frames.insert(frames.end(), more.begin(), more.end());
  ASSERT_FALSE(enc_->stats(ch_, 0).overlays);
  ASSERT_TRUE(loop_made(0));
  since_us = clk::realtime_us();
  more = collect(kLoopMs, after(0, 30), kEvMain);
  frames.insert(frames.end(), more.begin(), more.end());
  main = decode_gray(write_stream(frames, 0, "main3.h264"), 352, 288);
  EXPECT_LT(mean(main.back(), 352, 345, 101, 352, 107), 190);
  EXPECT_LT(mean(main.back(), 352, 41, 21, 55, 35), 190);
}

// A started stream whose event the descriptor's polls leave out is idle:
// none of its frames are made (those waiting go); polled for again, it
// starts with a key frame.
TEST_F(EncoderTest, AStreamNobodyPollsForIsIdleAndStartsAgainWithAKeyFrame) {
  start_channel(ch_, kMainCif, kSubQcif);
  ASSERT_TRUE(loop_made(0));
  ASSERT_TRUE(loop_made(1));
  auto frames = collect(kLoopMs, [](auto& fs) { return count(fs, 0) >= 5 && count(fs, 1) >= 3; });
  ASSERT_GE(count(frames, 1), 3u);
  EXPECT_TRUE(enc_->stats(ch_, 1).watched);
  // A second of main frames with only the main stream polled for: the sub
  // stream (ten a second) makes none meanwhile.
  collect(kLoopMs, [](auto& fs) { return count(fs, 0) >= 1; }, kEvMain);
  EXPECT_FALSE(enc_->stats(ch_, 1).watched);
  EXPECT_TRUE(enc_->stats(ch_, 0).watched);
  EXPECT_NE(ctl_dispatch("encoder").find("ch2 sub 176x144@10 idle"), std::string::npos);
  const EncStreamStats before = enc_->stats(ch_, 1);
  frames = collect(kLoopMs, [](auto& fs) { return count(fs, 0) >= 25; }, kEvMain);
  ASSERT_GE(count(frames, 0), 25u);
  const EncStreamStats idle = enc_->stats(ch_, 1);
  EXPECT_EQ(idle.frames + idle.dropped, before.frames + before.dropped);
  EXPECT_EQ(idle.outstanding, 0);
  uint8_t rec[kBitstreamRecordSize] = {};
  EXPECT_EQ(dev_ioctl(fd_, ENC_GET_SUB, rec, sizeof rec), -1) << "nothing left waiting";
  // Polled for again: a key frame first.
  frames = collect(kLoopMs, [](auto& fs) { return count(fs, 1) >= 2; });
  EXPECT_TRUE(enc_->stats(ch_, 1).watched);
  auto first_sub = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.stream == 1; });
  ASSERT_NE(first_sub, frames.end());
  EXPECT_TRUE(first_sub->key);
  EXPECT_NE(ctl_dispatch("encoder").find("ch2 sub 176x144@10 running"), std::string::npos);
}

// Whenever the last watcher of a stream leaves while a picture of it is
// being encoded, and whether the stream is watched again before that
// picture is done or after, the stream's first frame once watched again is
// a key frame of that time: the picture of before is thrown away. The
// encoder hook holds a sub-stream picture between its encoding and its
// delivery while the test drops and restores the stream's interest.
TEST_F(EncoderTest, AStreamWatchedAgainAfterItsWatcherLeftMidFrameStartsWithAKeyFrameOfThatTime) {
  enum class Restore { WhileEncoded, AfterItIsDone };
  // A live picture is encoded outside the model's lock, where the hook runs.
  enc::SceneState live;
  live.live = true;
  enc_->set_scene(ch_, live);
  // A long key interval: the held pictures are predicted ones.
  const StreamCfg sub{176, 144, 25, 250, 24, 50, 20, 131072};
  // Shared with the hook, which a producer may still be leaving when the
  // test ends.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, held = false, go = false;
    uint64_t main_encoded = 0;
    int64_t held_at_us = 0;  // wall-clock time when the hook took the picture
  };
  auto hold = std::make_shared<Hold>();
  enc_->set_encode_hook([hold, ch = ch_](int channel, int stream) {
    if (channel != ch) return;
    std::unique_lock<std::mutex> lk(hold->m);
    if (stream == 0) {
      ++hold->main_encoded;
      hold->cv.notify_all();
      return;
    }
    if (!hold->armed) return;
    hold->armed = false;
    hold->held = true;
    hold->held_at_us = clk::realtime_us();
    hold->cv.notify_all();
    hold->cv.wait(lk, [&] { return hold->go; });
  });
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    enc_->set_encode_hook(nullptr);
    std::lock_guard<std::mutex> lk(hold->m);
    hold->go = true;
    hold->cv.notify_all();
  }};
  start_channel(ch_, kMainCif, sub);
  auto interest = [&](short events) {
    pollfd p{fd_, events, 0};
    ASSERT_GE(dev_poll(&p, 1, 0), 0);
  };
  for (Restore restore : {Restore::WhileEncoded, Restore::AfterItIsDone}) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(std::string(restore == Restore::WhileEncoded ? "restored while encoded" : "restored after") +
                   ", round " + std::to_string(round));
      // Watched, with frames flowing; then the next sub picture is held.
      auto frames = collect(kLoopMs, [](auto& fs) { return count(fs, 1) >= 1; });
      ASSERT_GE(count(frames, 1), 1u);
      {
        std::lock_guard<std::mutex> lk(hold->m);
        hold->armed = true;
        hold->held = hold->go = false;
      }
      collect(kLoopMs, [&](auto&) {
        std::lock_guard<std::mutex> lk(hold->m);
        return hold->held;
      });
      uint64_t main_before;
      int64_t held_at;
      {
        std::unique_lock<std::mutex> lk(hold->m);
        ASSERT_TRUE(hold->held);
        main_before = hold->main_encoded;
        held_at = hold->held_at_us;
      }
      // The held picture shows a time before held_at; a picture of the
      // restart one after the restore. A span between them keeps the two
      // apart whatever the clock's reading costs on a loaded machine.
      const int64_t restore_after = clk::monotonic_us() + 100 * 1000;
      while (clk::monotonic_us() < restore_after) clk::sleep_ms(10);
      interest(kEvMain);  // the last watcher of the sub stream leaves
      if (restore == Restore::WhileEncoded) interest(kEvMain | kEvSub);
      {
        std::unique_lock<std::mutex> lk(hold->m);
        hold->go = true;
        hold->cv.notify_all();
        // The producer that held it encodes the channel's main stream as
        // well: a main picture encoded after it means it has been dealt with.
        ASSERT_TRUE(hold->cv.wait_for(lk, std::chrono::milliseconds(kLoopMs),
                                          [&] { return hold->main_encoded > main_before; }));
      }
      if (restore == Restore::AfterItIsDone) {
        EXPECT_FALSE(enc_->stats(ch_, 1).watched);
        interest(kEvMain | kEvSub);
      }
      frames = collect(kLoopMs, [](auto& fs) { return count(fs, 1) >= 1; });
      auto first = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.stream == 1; });
      ASSERT_NE(first, frames.end());
      EXPECT_TRUE(first->key) << "the first frame once watched again";
      EXPECT_GT(int64_t(first->sec) * 1000000 + first->usec, held_at) << "a frame of the time it is watched again";
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(enc_->stats(ch_, 1).bad_releases, 0u);
}

// The overlay files are read outside every lock a picture needs: while the
// capture side's read of the channel's device is held up, its streams go
// on making frames; the overlay shows once the read ends.
TEST_F(EncoderTest, AHeldOverlayReadHoldsUpNoPicture) {
  std::mutex m;
  std::condition_variable cv;
  bool reading = false, go = false;
  enc_->set_overlay_read_hook([&](int device) {
    if (device != ch_) return;
    std::unique_lock<std::mutex> lk(m);
    reading = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  });
  auto let_go = [&] {
    {
      std::lock_guard<std::mutex> lk(m);
      go = true;
    }
    cv.notify_all();
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    let_go();
    enc_->set_overlay_read_hook(nullptr);
  }};
  start_channel(ch_, kMainCif, kSubQcif);
  ASSERT_TRUE(loop_made(0));
  collect(kLoopMs, [](auto& fs) { return count(fs, 0) >= 2; });
  screen::OverlayState s;
  s.win[0] = {true, true, 1000, 1000, 1, 0};
  s.cells[0] = 'a';
  s.loaded['a'] = true;
  s.glyphs['a'].fill(0xFF);
  ASSERT_EQ(screen::write_overlay_state(ch_, s), 0);
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::milliseconds(kLoopMs), [&] { return reading; }));
  }
  // A second of both streams while the read is held.
  auto frames = collect(kLoopMs, [](auto& fs) { return count(fs, 0) >= 25 && count(fs, 1) >= 10; });
  EXPECT_GE(count(frames, 0), 25u);
  EXPECT_GE(count(frames, 1), 10u);
  EXPECT_FALSE(enc_->stats(ch_, 0).overlays) << "not read yet";
  let_go();
  collect(kLoopMs, [&](auto&) { return enc_->stats(ch_, 0).overlays; });
  EXPECT_TRUE(enc_->stats(ch_, 0).overlays);
}

TEST(SceneDrawing, PicturesDrawnOverThemselvesMatchFreshOnesAndSoDoesTheirMacroblockInformation) {
  using namespace kiv::board::enc;
  struct Step {
    int from_frame;
    void (*change)(SceneState&, PictureAdjust&);
  };
  struct Case {
    const char* name;
    bool pal;
    int w, h;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"strip and clock", true, 352, 288, {}},
      {"strip and clock, QCIF NTSC", false, 176, 120, {}},
      {"box crossing, no strip", true, 352, 288,
       {{0, [](SceneState& s, PictureAdjust&) { s.ticker = false; s.box = true; s.box_speed = 400; }}}},
      {"box and strip at D1", true, 704, 576,
       {{0, [](SceneState& s, PictureAdjust&) { s.box = true; s.box_speed = 900; }}}},
      {"the light goes up", true, 352, 288,
       {{7, [](SceneState& s, PictureAdjust&) { s.brightness = 40; }}}},
      {"the chip's picture changes", true, 352, 288,
       {{5, [](SceneState&, PictureAdjust& a) { a.contrast = 300; a.hue = 20; }},
        {9, [](SceneState&, PictureAdjust& a) { a = PictureAdjust{}; }}}},
      {"cable cut and back", true, 352, 288,
       {{4, [](SceneState& s, PictureAdjust&) { s.cut = true; }},
        {8, [](SceneState& s, PictureAdjust&) { s.cut = false; }}}},
      {"strip stops, box starts", true, 352, 288,
       {{6, [](SceneState& s, PictureAdjust&) { s.ticker = false; }},
        {10, [](SceneState& s, PictureAdjust&) { s.box = true; }}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SceneState scene;
    scene.live = true;
    PictureAdjust adj;
    SceneRenderer fresh_renderer, renderer;
    Picture fresh_prev, pics[2];
    Drawn drawn[2];
    for (Picture& p : pics) p.resize(c.w, c.h);
    std::vector<Rect> changes;
    SceneTime prev_at;
    int cur = 0;
    // 1.6 s at 25 frames a second: the clock turns its seconds on the way.
    for (int i = 0; i < 40; ++i) {
      for (const Step& s : c.steps)
        if (s.from_frame == i) s.change(scene, adj);
      SceneTime at;
      at.t_us = int64_t(i) * 40000 + 700000;
      at.ticker_px = double(at.t_us) * double(std::max(1, c.w / 176)) * 25 / 1e6;
      at.clock = clock_text(int64_t(1700000000) * 1000000 + at.t_us);
      Picture fresh;
      fresh.resize(c.w, c.h);
      fresh_renderer.draw(scene, 2, c.pal, adj, at, fresh);
      renderer.draw(scene, 2, c.pal, adj, at, pics[cur], &drawn[cur]);
      ASSERT_TRUE(fresh.y == pics[cur].y && fresh.u == pics[cur].u && fresh.v == pics[cur].v) << "frame " << i;
      const bool key = i % 10 == 0;
      std::vector<uint32_t> want, got;
      make_mb_info(scene, c.pal, i ? &fresh_prev : nullptr, prev_at, fresh, at, key, uint32_t(i), want);
      make_mb_info(scene, c.pal, i ? &pics[1 - cur] : nullptr, prev_at, pics[cur], at, key, uint32_t(i), got,
                   drawn_changes(drawn[1 - cur], drawn[cur], changes));
      ASSERT_EQ(want, got) << "frame " << i;
      fresh_prev = std::move(fresh);
      prev_at = at;
      cur = 1 - cur;
    }
  }
}
