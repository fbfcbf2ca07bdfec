// The server thread as start-up runs it, with the test playing the encoder
// command broker on "/tmp/cap_enc".
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "base/test_port.h"
#include "board/netif.h"
#include "core/config_store.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "net/net_src/net_tcp.h"
#include "net/rtsp_communi/rtsp/rtspserver.h"
#include "net/rtsp_communi/tests/rtsp_test_util.h"

using namespace kiv;
using namespace kiv::rtsp;

namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::netif_first_start();
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    ASSERT_EQ(media::frame_pool_init(), 0);
    ASSERT_EQ(media::audio_frame_pool_init(), 0);
    port_ = test_server_port();
    ASSERT_EQ(rtsp_port_setting_store(port_), 0);
  }
  void TearDown() override {
    rtsp_server_stop();
    media::frame_drain_stop();
  }

  media::enc_cmd_t next_cmd(int fd) {
    uint8_t b[media::enc_cmd_t::kSize];
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(net::readn(fd, b, sizeof b), ssize_t(sizeof b));
    return media::enc_cmd_decode(b);
  }

  int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    for (int i = 0; i < 500; ++i) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
  }

  // The broker gets `cmd` (after the profile's parameters, say).
  bool cmd_comes(int fd, uint16_t cmd) {
    for (int i = 0; i < 4; ++i)
      if (next_cmd(fd).cmd == cmd) return true;
    return false;
  }

  std::string ask(int fd, const std::string& req, rtsptest::Reader& r) {
    const size_t before = r.text.size();
    EXPECT_TRUE(net::send_whole(fd, req.data(), req.size()));
    for (int i = 0; i < 200 && r.text.size() == before; ++i) r.pump(50);
    return r.text.substr(before);
  }

  TempRoot root_;
  uint16_t port_ = 0;
};

}  // namespace

// The server registers as consumer 13, forces the profile when a client
// names its channel, starts the sub stream at PLAY and stops the same
// channel when the client goes, whatever its later OPTIONS said.
TEST_F(ServerTest, BrokerRecordsFollowTheClient) {
  const int lfd = net::serv_listen(media::kCapEncPath);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(rtsp_server_start(), 0);
  const int broker = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(broker, 0);
  media::enc_cmd_t c = next_cmd(broker);
  EXPECT_EQ(c.cmd, media::ENC_CMD_RTSP_REG);
  EXPECT_EQ(c.chn, 0);

  int fd = connect_client();
  ASSERT_GE(fd, 0);
  rtsptest::Reader r(fd);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/3";
  EXPECT_EQ(ask(fd, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", r).rfind("RTSP/1.0 200 OK", 0), 0u);
  c = next_cmd(broker);
  EXPECT_EQ(c.cmd, media::ENC_CMD_PARAM);
  EXPECT_EQ(c.chn, 0x4002);
  proto::cfg_enc_param_t e;
  ASSERT_EQ(core::cfg_get_sub_enc_param(2, &e), 0);
  EXPECT_EQ((std::array<uint8_t, 7>{e.encodeType, e.encodeSize, e.frameRate, e.quality, e.encValue, e.streamCtrl,
                                    e.bitRate}),
            (std::array<uint8_t, 7>{0, 1, 3, 4, 100, 1, 131}));
  ask(fd, "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
      r);
  EXPECT_NE(ask(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 1234567890\r\n\r\n", r).find("Session: "),
            std::string::npos);
  c = next_cmd(broker);
  EXPECT_EQ(c.cmd, media::ENC_CMD_START);
  EXPECT_EQ(c.chn, 0x4002);
  ask(fd, "OPTIONS rtsp://127.0.0.1/5 RTSP/1.0\r\nCSeq: 4\r\n\r\n", r);
  ::close(fd);
  c = next_cmd(broker);
  EXPECT_EQ(c.cmd, media::ENC_CMD_STOP);
  EXPECT_EQ(c.chn, 0x4002);
  ::close(broker);
  ::close(lfd);
}

// Without the broker the server never runs; the store's drain keeps the
// server's cursors, so frames still leave the store.
TEST_F(ServerTest, WithoutTheBrokerTheDrainKeepsTheCursor) {
  ConsoleCapture cap;
  ASSERT_EQ(media::frame_drain_start(media::FRAME_CONSUMER_NET | media::FRAME_CONSUMER_RTSP), 0);
  ASSERT_EQ(rtsp_server_start(), 0);
  for (int i = 0; i < 500 && !cap.contains("rtsp server exit"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cap.contains("rtsp connect to fd_enc_req fail"));
  ASSERT_TRUE(cap.contains("rtsp server exit"));
  static const uint8_t data[8] = {0, 0, 0, 1, 0x41, 1, 2, 3};
  ASSERT_EQ(media::frame_add(sizeof data, data, media::FRAME_TYPE_OTHER, 1, 0, 1, 0, 0, 0, 2, 0, 3, nullptr, nullptr,
                             0),
            0);
  bool passed = false;
  for (int i = 0; i < 500 && !passed; ++i) {
    media::frame_desc_t* p = nullptr;
    media::frame_list_rtsp_cursor(&p);
    passed = p == nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(passed);
  EXPECT_EQ(media::frame_store_video_stats().in_use, 0);
}

namespace {

// A frame of `channel`'s `stream` as the encoder adds it, held by every list
// consumer that is there: the record.
media::frame_desc_t* add_frame(uint8_t stream, uint16_t channel, bool key) {
  static const uint8_t kKey[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                                 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
  static const uint8_t kOther[] = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
  media::frame_desc_t* out = nullptr;
  const uint8_t* d = key ? kKey : kOther;
  const uint32_t n = key ? sizeof kKey : sizeof kOther;
  EXPECT_EQ(media::frame_add(n, d, key ? media::FRAME_TYPE_KEY : media::FRAME_TYPE_OTHER, stream, channel, 1, 0, 0,
                             uint32_t(clk::realtime_ms()), media::kListConsumers, 0, 3, &out, nullptr, 0),
            0);
  return out;
}

uint16_t refs(media::frame_desc_t* f) {
  std::lock_guard<std::mutex> lk(f->lock);
  return f->ref_count;
}

// The record writer's and the live data's walks, as if they ran.
void other_consumers_pass() {
  for (auto [cursor, advance] : {std::pair{&media::frame_list_rec_cursor, &media::frame_list_rec_advance},
                                 std::pair{&media::frame_list_net_cursor, &media::frame_list_net_advance}}) {
    std::vector<media::frame_desc_t*> seen;
    media::frame_desc_t* p = nullptr;
    cursor(&p);
    for (; p; p = p->next.load()) seen.push_back(p);
    if (seen.empty()) continue;
    advance(seen.back());
    media::frame_del_batch(seen.data(), int(seen.size()));
  }
}

}  // namespace

// While nobody plays, the server takes nothing from the stores: the frames
// of every channel (its client's too) and the audio enter without its
// reference and leave once the other consumers passed, and its client gets
// nothing but answers. Once the client plays, the server holds the new
// frames and sends its channel's; after TEARDOWN it lets go of what it held.
TEST_F(ServerTest, WhileNobodyPlaysTheServerHoldsNoFrameAndSendsNothing) {
  const int lfd = net::serv_listen(media::kCapEncPath);
  ASSERT_GE(lfd, 0);
  std::vector<uint8_t> audio_area(size_t(media::kAudioFrames) * media::kAudioDataSlotSize);
  media::audio_frame_set_data_area(audio_area.data());
  ASSERT_EQ(rtsp_server_start(), 0);
  const int broker = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(broker, 0);
  EXPECT_EQ(next_cmd(broker).cmd, media::ENC_CMD_RTSP_REG);
  int fd = connect_client();
  ASSERT_GE(fd, 0);
  rtsptest::Reader r(fd);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/1";
  ask(fd, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", r);
  ask(fd, "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
      r);

  // Set up, not playing: every stream, the client's channel's sub stream too.
  std::vector<media::frame_desc_t*> idle;
  for (uint16_t ch = 0; ch < 8; ++ch)
    for (uint8_t k = 0; k < 2; ++k) idle.push_back(add_frame(k, ch, ch == 0));
  for (media::frame_desc_t* f : idle) EXPECT_EQ(refs(f), media::kListConsumers - 1);
  media::frame_desc_t tmpl;
  tmpl.frame_type = media::FRAME_TYPE_AUDIO;
  tmpl.ref_count = media::kListConsumers;
  const int aslot = media::audio_frame_alloc();
  ASSERT_GE(aslot, 0);
  ASSERT_EQ(media::audio_frame_add(aslot, &tmpl), 0);
  media::frame_desc_t* cursor = nullptr;
  media::audio_frame_rtsp_cursor(&cursor);
  EXPECT_EQ(cursor, nullptr);
  media::frame_list_rtsp_cursor(&cursor);
  EXPECT_EQ(cursor, nullptr);
  other_consumers_pass();
  EXPECT_EQ(media::frame_store_video_stats().in_use, 0);
  EXPECT_NE(ask(fd, "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n", r).find("CSeq: 3"), std::string::npos);
  EXPECT_TRUE(r.frames.empty());

  // Playing: the frames are the server's again, its channel's are sent.
  ask(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 1234567890\r\n\r\n", r);
  EXPECT_TRUE(cmd_comes(broker, media::ENC_CMD_START));
  ask(fd, "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 5\r\n\r\n", r);  // the PLAY's pass is over
  media::frame_desc_t* played = add_frame(1, 0, true);
  media::frame_desc_t* other = add_frame(0, 3, false);
  EXPECT_GE(refs(other), media::kListConsumers - 1);  // the server may already have passed it
  for (int i = 0; i < 400 && r.frames.empty(); ++i) r.pump(25);
  ASSERT_FALSE(r.frames.empty());
  (void)played;

  // TEARDOWN: the server lets go of everything it held.
  ask(fd, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: 1234567890\r\n\r\n", r);
  EXPECT_TRUE(cmd_comes(broker, media::ENC_CMD_STOP));
  ask(fd, "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n", r);
  EXPECT_EQ(refs(add_frame(1, 0, false)), media::kListConsumers - 1);
  other_consumers_pass();
  EXPECT_EQ(media::frame_store_video_stats().in_use, 0);
  ::close(fd);
  ::close(broker);
  ::close(lfd);
  media::audio_frame_set_data_area(nullptr);
}
