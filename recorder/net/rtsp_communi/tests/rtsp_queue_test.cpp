// The packetiser against the real frame stores: frames go in through
// frame_add as the encoder thread adds them, pieces come out as RTP packets
// on an interleaved connection read back by the test.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "net/rtsp_communi/rtsp/rtspserver.h"
#include "net/rtsp_communi/tests/rtsp_test_util.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::rtsp;
using namespace rtsptest;
using media::frame_desc_t;
namespace dvr = kiv::board::dvr;

namespace {

// The driver's side: counts the buffers that come back.
class CountingDriver : public board::Device {
 public:
  int open(int) override { return board::make_event_fd(); }
  int ioctl(int, unsigned long req, void*, size_t) override {
    if (req == dvr::ENC_RELEASE) ++returned;
    return 0;
  }
  std::atomic<int> returned{0};
};

constexpr uint8_t kSps[] = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xb0, 0x12, 0x68, 0x40};
constexpr uint8_t kPps[] = {0x68, 0xce, 0x3c, 0x80};

class Packetiser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::add_device("/dev/dvr_enc", drv_);
    enc_fd_ = board::dev_open("/dev/dvr_enc", O_RDWR);
    ASSERT_EQ(media::frame_pool_init(), 0);
    ASSERT_EQ(media::audio_frame_pool_init(), 0);
    media::audio_frame_set_data_area(audio_area_.data());
    r_ = rtsp_server_make_for_test();
    ASSERT_TRUE(tcp_pair(fds_));
    s_ = add_client(0, fds_[0], 3);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    rtsp_server_free_for_test();
    ::close(fds_[1]);
    board::dev_close(enc_fd_);
    board::clear_devices();
    media::audio_frame_set_data_area(nullptr);
  }

  rtp_session_t* add_client(int slot, int fd, uint32_t channel) {
    r_->clients[slot].socket = fd;
    r_->clients[slot].playing = 1;
    r_->channel[slot] = channel;
    tcp_link_reset(&r_->conn[slot].link, fd);
    rtp_session_t* s = rtp_session_open("127.0.0.1", RTP_MODE_TCP, 0, 0, 16, 64000, nullptr, nullptr);
    rtp_session_set_link(s, &r_->conn[slot].link);
    r_->sessions[slot] = s;
    rtsp_queue_reset(slot);
    return s;
  }

  // A frame as the encoder delivers it: Annex B with 4-byte start codes.
  const std::vector<uint8_t>& make(bool key, size_t slice, bool with_sets = true) {
    std::vector<uint8_t> d;
    auto nal = [&](const uint8_t* b, size_t n) {
      d.insert(d.end(), {0, 0, 0, 1});
      d.insert(d.end(), b, b + n);
    };
    if (key && with_sets) {
      nal(kSps, sizeof kSps);
      nal(kPps, sizeof kPps);
    }
    std::vector<uint8_t> s(slice);
    s[0] = key ? 0x65 : 0x41;
    for (size_t i = 1; i < slice; ++i) s[i] = uint8_t(i * 7 + slice);
    nal(s.data(), s.size());
    frames_.push_back(std::move(d));
    return frames_.back();
  }

  frame_desc_t* add(bool key, size_t slice, uint32_t ts_ms, uint16_t channel = 2, uint8_t stream = 1,
                    uint16_t refs = 3, bool with_sets = true) {
    const auto& d = make(key, slice, with_sets);
    uint8_t drv[media::kDrvBufSize] = {};
    proto::put_le32(drv, uint32_t(enc_fd_));
    frame_desc_t* out = nullptr;
    EXPECT_EQ(media::frame_add(uint32_t(d.size()), d.data(), key ? media::FRAME_TYPE_KEY : media::FRAME_TYPE_OTHER,
                               stream, channel, 1, 0, 0, ts_ms, refs, 0, 3, &out, drv, sizeof drv),
              0);
    return out;
  }

  // The record writer's and the network's walks, as if they ran.
  void other_consumers_pass() {
    media::frame_drain_pass(media::FRAME_CONSUMER_NET);
    std::vector<frame_desc_t*> seen;
    frame_desc_t* p = nullptr;
    media::frame_list_rec_cursor(&p);
    while (p) {
      seen.push_back(p);
      p = p->next.load();
    }
    if (!seen.empty()) {
      media::frame_list_rec_advance(seen.back());
      media::frame_del_batch(seen.data(), int(seen.size()));
    }
  }

  // Sends every queued piece and reads what arrives.
  void send_all(int slot = 0) {
    for (int i = 0; i < 2000; ++i) {
      rtsp_send_queue(r_->sessions[slot], &r_->send_state[slot], slot);
      tcp_link_flush(&r_->conn[slot].link);
      reader_.pump(i == 0 ? 0 : 5);
      if (media::queue_count(&r_->client_queues[slot]) == 0 && tcp_link_waiting(&r_->conn[slot].link) == 0) break;
    }
    reader_.pump(20);
  }

  std::vector<Rtp> rtp() {
    std::vector<Rtp> out;
    for (const auto& f : reader_.frames) {
      Rtp p;
      if (f.channel == 0 && parse_rtp(f.data, &p)) out.push_back(p);
    }
    return out;
  }

  TempRoot root_;
  std::shared_ptr<CountingDriver> drv_ = std::make_shared<CountingDriver>();
  int enc_fd_ = -1;
  std::vector<uint8_t> audio_area_ = std::vector<uint8_t>(size_t(media::kAudioFrames) * media::kAudioDataSlotSize);
  std::deque<std::vector<uint8_t>> frames_;
  rtsp_server_t* r_ = nullptr;
  rtp_session_t* s_ = nullptr;
  int fds_[2] = {-1, -1};
  Reader reader_{fds_[1]};
  ConsoleCapture console_;
};

}  // namespace

// SPS and PPS in one STAP-A packet (marker 0), then the slice as FU-A
// fragments at the same RTP time, the marker on the last; the fragments put
// back together are the slice.
TEST_F(Packetiser, KeyFrameStapAThenFuA) {
  add(true, 3000, 1000);
  rtsp_take_frames();
  send_all();
  auto p = rtp();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].payload[0], 0x78);
  EXPECT_FALSE(p[0].marker);
  EXPECT_EQ(be16(&p[0].payload[1]), sizeof kSps);
  EXPECT_EQ(std::vector<uint8_t>(p[0].payload.begin() + 3, p[0].payload.begin() + 3 + long(sizeof kSps)),
            std::vector<uint8_t>(kSps, kSps + sizeof kSps));
  EXPECT_EQ(be16(&p[0].payload[3 + sizeof kSps]), sizeof kPps);
  EXPECT_EQ(p[0].payload.size(), 1 + 2 + sizeof kSps + 2 + sizeof kPps);
  std::vector<uint8_t> slice{0x65};
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(p[i].ts, p[0].ts);
    EXPECT_EQ(p[i].seq, uint16_t(p[0].seq + i));
    EXPECT_EQ(p[i].payload[0], (0x65 & 0x60) | 28);
    EXPECT_EQ(p[i].payload[1] & 0x1f, 5);
    EXPECT_EQ((p[i].payload[1] & 0x80) != 0, i == 1);  // S
    EXPECT_EQ((p[i].payload[1] & 0x40) != 0, i == 3);  // E
    EXPECT_EQ(p[i].marker, i == 3);
    slice.insert(slice.end(), p[i].payload.begin() + 2, p[i].payload.end());
  }
  EXPECT_EQ(slice, std::vector<uint8_t>(frames_.back().end() - 3000, frames_.back().end()));
}

// A 2000-byte P frame: FU-A of 1408 and 591 payload bytes; a small one: a
// single NAL unit packet with the marker.
TEST_F(Packetiser, FragmentSizes) {
  add(true, 100, 1000);
  add(false, 2000 - 4, 1333);
  add(false, 1406 + 1, 1667);  // 1406 bytes after the 5-byte head
  rtsp_take_frames();
  send_all();
  auto p = rtp();
  ASSERT_EQ(p.size(), 5u);  // STAP-A, key slice, two FU-A, one single NAL
  EXPECT_EQ(p[1].payload[0], 0x65);
  EXPECT_TRUE(p[1].marker);
  EXPECT_EQ(p[2].payload.size(), 1408u);
  EXPECT_FALSE(p[2].marker);
  EXPECT_EQ(p[3].payload.size(), 591u);
  EXPECT_TRUE(p[3].marker);
  EXPECT_EQ(p[4].payload.size(), 1407u);
  EXPECT_EQ(p[4].payload[0], 0x41);
  EXPECT_TRUE(p[4].marker);
}

// RTP time from capture time at 90 kHz from the client's first frame, gaps
// kept; frames of the main stream, other channels and audio give nothing.
// The first frame's time is not 0 (players take 0 for no time).
TEST_F(Packetiser, RtpTimeFromCaptureTime) {
  add(true, 100, 5000);
  add(false, 100, 5333);
  add(false, 100, 5000, 2, 0);  // main stream
  add(false, 100, 5000, 4, 1);  // another channel
  add(false, 100, 5667);
  add(false, 100, 6667);  // two frames lost before it
  rtsp_take_frames();
  send_all();
  std::vector<uint32_t> ts;
  for (const auto& p : rtp())
    if (p.marker) ts.push_back(p.ts - rtp()[0].ts);
  EXPECT_EQ(ts, (std::vector<uint32_t>{0, 29970, 60030, 150030}));
  EXPECT_NE(rtp()[0].ts, 0u);
}

// With 19 pieces queued any frame is dropped; the client then waits for a key
// frame, dropping the other frames until one fits.
TEST_F(Packetiser, FullQueueDropsUntilAKeyFrame) {
  add(true, 100, 1000);      // 2 pieces
  for (int i = 0; i < 17; ++i) add(false, 50, uint32_t(1100 + i));  // 17 more: 19 queued
  rtsp_take_frames();
  EXPECT_EQ(media::queue_count(&r_->client_queues[0]), 19u);
  add(false, 50, 1300);
  rtsp_take_frames();
  EXPECT_EQ(media::queue_count(&r_->client_queues[0]), 19u);
  EXPECT_EQ(s_->keyframe_wait, 1u);
  send_all();
  add(false, 50, 1400);  // room again, but not a key frame
  rtsp_take_frames();
  EXPECT_EQ(media::queue_count(&r_->client_queues[0]), 0u);
  add(true, 60, 1500);
  rtsp_take_frames();
  EXPECT_EQ(media::queue_count(&r_->client_queues[0]), 2u);
  EXPECT_EQ(s_->keyframe_wait, 0u);
  send_all();
  EXPECT_EQ(rtp().size(), 19u + 2u);
}

TEST_F(Packetiser, KeyFrameWithoutSetsHasNoStapA) {
  add(true, 300, 1000, 2, 1, 3, false);
  rtsp_take_frames();
  send_all();
  auto p = rtp();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload[0], 0x65);
  EXPECT_TRUE(p[0].marker);
}

// Every frame loses the server's reference whether it was used or not, and
// the extra reference of a queued frame goes with its last piece: once all
// consumers have passed, every record is free and every buffer went back
// once. Audio frames go at once, whether anyone plays or not.
TEST_F(Packetiser, ReferencesAndAudio) {
  for (int i = 0; i < 30; ++i) add(i % 10 == 0, 700 + 100 * size_t(i), uint32_t(1000 + 333 * i), uint16_t(i % 3 + 1));
  frame_desc_t tmpl;
  tmpl.frame_type = media::FRAME_TYPE_AUDIO;
  tmpl.ref_count = 1;  // the RTSP reference alone
  tmpl.length = 256;
  for (int i = 0; i < 10; ++i) {
    const int slot = media::audio_frame_alloc();
    ASSERT_GE(slot, 0);
    ASSERT_EQ(media::audio_frame_add(slot, &tmpl), 0);
  }
  EXPECT_TRUE(rtsp_take_frames());  // 21 of 30: more wait
  EXPECT_EQ(media::frame_store_audio_stats().in_use, 0);
  EXPECT_FALSE(rtsp_take_frames());
  other_consumers_pass();
  EXPECT_GT(media::frame_store_video_stats().in_use, 0);  // queued frames are held
  send_all();
  EXPECT_EQ(media::frame_store_video_stats().in_use, 0);
  EXPECT_EQ(drv_->returned.load(), 30);
}

// A frame whose buffer went back to the encoder is never read: its pieces
// and the frames behind it up to the next key frame are dropped.
TEST_F(Packetiser, StaleFramesAreDroppedToTheNextKeyFrame) {
  add(true, 100, 1000);
  rtsp_take_frames();
  send_all();
  ASSERT_EQ(rtp().size(), 2u);
  frame_desc_t* p1 = add(false, 3000, 1333);
  add(false, 100, 1667);
  add(true, 100, 2000);
  rtsp_take_frames();
  // The encoder takes the first P frame's buffer back before it is sent.
  p1->stale = 1;
  add(false, 100, 2333);
  rtsp_take_frames();
  send_all();
  auto p = rtp();
  ASSERT_EQ(p.size(), 5u);  // key frame, second key frame, the P frame after it
  EXPECT_EQ(p[2].payload[0], 0x78);
  EXPECT_EQ(p[2].ts - p[0].ts, 90000u);
  EXPECT_EQ(p[4].payload[0], 0x41);
  EXPECT_EQ(p[4].ts - p[0].ts, 119970u);
  other_consumers_pass();
  EXPECT_EQ(media::frame_store_video_stats().in_use, 0);
}

// A client that does not read: its packets wait whole in its own output,
// its frames are dropped, and nothing of it is lost or cut when it reads again.
TEST_F(Packetiser, StalledClientResumesAtAKeyFrameWithWholePackets) {
  small_buffers(fds_);
  uint32_t t = 1000;
  int key_every = 10;
  for (int i = 0; i < 400; ++i, t += 40) {
    add(i % key_every == 0, 1400 + size_t(i % 5) * 900, t);
    rtsp_take_frames();
    rtsp_send_queue(s_, &r_->send_state[0], 0);
    other_consumers_pass();
  }
  EXPECT_GT(r_->conn[0].frames_dropped, 0u);
  // An answer queued meanwhile comes out whole, between packets.
  const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
  tcp_link_write(&r_->conn[0].link, answer.data(), answer.size());
  for (int i = 0; i < 40; ++i, t += 40) {
    add(i % key_every == 0, 1400, t);
    rtsp_take_frames();
    send_all();
    other_consumers_pass();
  }
  EXPECT_EQ(reader_.text, answer);
  // Frames arrive whole; after the first jump in time comes a key frame.
  auto p = rtp();
  ASSERT_FALSE(p.empty());
  for (size_t i = 1; i < p.size(); ++i) {
    EXPECT_EQ(p[i].seq, uint16_t(p[i - 1].seq + 1));
    if (p[i].ts - p[i - 1].ts > 40 * 90 && p[i].ts != p[i - 1].ts) {
      EXPECT_EQ(p[i].payload[0], 0x78) << "frame after a gap at packet " << i;
    }
  }
  rtsp_queue_drain(0);
  other_consumers_pass();
  EXPECT_EQ(media::frame_store_video_stats().in_use, 0);
}

TEST_F(Packetiser, ParameterSetSearch) {
  uint32_t off = 0, len = 0;
  const auto& k = make(true, 50);
  ASSERT_EQ(h264_find_param_set(k.data(), uint32_t(k.size()), &off, &len), 1);
  EXPECT_EQ(off, 4 + sizeof kSps);
  EXPECT_EQ(len, 4 + sizeof kPps);
  const auto& p = make(false, 50);
  EXPECT_EQ(h264_find_param_set(p.data(), uint32_t(p.size()), &off, &len), 0);
  // SPS and PPS with nothing after them: not found (no end to the PPS).
  EXPECT_EQ(h264_find_param_set(k.data(), off + len, &off, &len), 0);
  EXPECT_EQ(h264_find_param_set(k.data(), 3, &off, &len), 0);
}
