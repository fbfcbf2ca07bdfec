#include "net/rtsp_communi/rtp/rtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "net/rtsp_communi/tests/rtsp_test_util.h"
#include "rtp_helper/rtp_helper.h"

using namespace kiv;
using namespace kiv::rtsp;
using namespace rtsptest;

namespace {

struct Events {
  std::vector<rtp_event> list;
  std::vector<std::string> sdes;
};

void record(rtp_session_t* s, const rtp_event* e) {
  auto* ev = static_cast<Events*>(s->userdata);
  ev->list.push_back(*e);
  if (e->type == RX_SDES) ev->sdes.push_back(static_cast<const rtcp_sdes_item*>(e->data)->data);
}

int count(const Events& ev, uint32_t type) {
  int n = 0;
  for (const auto& e : ev.list) n += e.type == type ? 1 : 0;
  return n;
}

// An interleaved session on one end of a socket pair; the test reads the other.
class Interleaved : public ::testing::Test {
 protected:
  void SetUp() override {
    clk::configure(::time(nullptr), 40.0);  // RTCP intervals pass in tens of ms
    ASSERT_TRUE(tcp_pair(fds_));
    tcp_link_reset(&link_, fds_[0]);
    s_ = rtp_session_open("127.0.0.1", RTP_MODE_TCP, 0, 0, 16, 64000, record, &ev_);
    ASSERT_NE(s_, nullptr);
    rtp_session_set_link(s_, &link_);
  }
  void TearDown() override {
    if (s_) rtp_session_done(s_, RTP_MODE_TCP);
    ::close(fds_[0]);
    ::close(fds_[1]);
    clk::configure(::time(nullptr), 1.0);
  }
  // Runs the RTCP timer until a compound comes out.
  std::vector<Rtcp> next_compound(uint32_t rtp_ts = 0) {
    for (int i = 0; i < 2000; ++i) {
      rtp_session_send_ctrl(s_, rtp_ts, nullptr);
      reader_.pump();
      for (size_t k = seen_; k < reader_.frames.size(); ++k) {
        if (reader_.frames[k].channel == 1) {
          seen_ = k + 1;
          return parse_rtcp(reader_.frames[k].data);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no RTCP compound";
    return {};
  }
  std::vector<Rtcp> forced_compound() {
    s_->next_rtcp_send_time = 0;
    s_->last_rtcp_send_time = -1e9;
    return next_compound();
  }

  int fds_[2] = {-1, -1};
  rtp_tcp_link link_;
  Events ev_;
  rtp_session_t* s_ = nullptr;
  Reader reader_{fds_[1]};
  size_t seen_ = 0;
};

}  // namespace

// RR before the first RTP packet, SR after; RTP behind '$' 0 and its
// length; a random first sequence number, then + 1; the CNAME "127.0.0.1".
TEST_F(Interleaved, ReportsPacketsAndNames) {
  auto first = next_compound();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].type, RTCP_RR);
  EXPECT_EQ(be32(&first[0].body[0]), rtp_session_ssrc(s_));
  EXPECT_EQ(first[1].type, RTCP_SDES);
  auto items = sdes_items(first[1]);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], std::make_pair(int(RTCP_SDES_CNAME), std::string("127.0.0.1")));

  const uint8_t payload[100] = {0x41};
  ASSERT_EQ(rtp_send_data(s_, 1234, 99, 1, 0, nullptr, payload, sizeof payload, nullptr, 0, 0, 0), 0);
  ASSERT_EQ(rtp_send_data(s_, 1234, 99, 0, 0, nullptr, payload, 60, nullptr, 0, 0, 0), 0);
  reader_.pump(1000);
  std::vector<Rtp> rtp;
  for (const auto& f : reader_.frames) {
    Rtp r;
    if (f.channel == 0 && parse_rtp(f.data, &r)) rtp.push_back(r);
  }
  ASSERT_EQ(rtp.size(), 2u);
  EXPECT_EQ(reader_.frames[seen_].data.size(), 12u + 100u);
  EXPECT_EQ(rtp[0].pt, 99);
  EXPECT_TRUE(rtp[0].marker);
  EXPECT_EQ(rtp[0].ts, 1234u);
  EXPECT_EQ(rtp[0].ssrc, rtp_session_ssrc(s_));
  EXPECT_EQ(uint16_t(rtp[1].seq - rtp[0].seq), 1);

  auto sr = next_compound(5678);
  ASSERT_FALSE(sr.empty());
  ASSERT_EQ(sr[0].type, RTCP_SR);
  ASSERT_GE(sr[0].body.size(), 24u);
  EXPECT_EQ(be32(&sr[0].body[12]), 5678u);  // RTP time
  EXPECT_EQ(be32(&sr[0].body[16]), 2u);     // packets
  EXPECT_EQ(be32(&sr[0].body[20]), 160u);   // payload octets
}

TEST_F(Interleaved, SequenceWrapsAndFirstSequencesDiffer) {
  s_->rtp_seq = 65535;
  const uint8_t b[4] = {1, 2, 3, 4};
  rtp_send_data(s_, 0, 99, 0, 0, nullptr, b, 4, nullptr, 0, 0, 0);
  rtp_send_data(s_, 0, 99, 0, 0, nullptr, b, 4, nullptr, 0, 0, 0);
  reader_.pump(1000);
  ASSERT_EQ(reader_.frames.size(), 2u);
  Rtp a, c;
  ASSERT_TRUE(parse_rtp(reader_.frames[0].data, &a));
  ASSERT_TRUE(parse_rtp(reader_.frames[1].data, &c));
  EXPECT_EQ(a.seq, 65535);
  EXPECT_EQ(c.seq, 0);
  // Sessions do not start alike.
  std::vector<uint32_t> starts;
  for (int i = 0; i < 4; ++i) {
    rtp_session_t* o = rtp_session_open("127.0.0.1", RTP_MODE_TCP, 0, 0, 16, 64000, nullptr, nullptr);
    starts.push_back(uint32_t(o->rtp_seq) << 16 ^ rtp_session_ssrc(o));
    rtp_session_done(o, RTP_MODE_TCP);
  }
  EXPECT_FALSE(starts[0] == starts[1] && starts[1] == starts[2] && starts[2] == starts[3]);
  EXPECT_EQ(rtp_send_data(s_, 0, 99, 0, 0, nullptr, b, 0, nullptr, 0, 0, 0), -1);
}

TEST_F(Interleaved, ByeIsSilentForAnIdleSession) {
  rtp_session_send_bye(s_);
  reader_.pump(50);
  EXPECT_TRUE(reader_.frames.empty());
  const uint8_t b[8] = {};
  rtp_send_data(s_, 0, 99, 0, 0, nullptr, b, 8, nullptr, 0, 0, 0);
  rtp_session_send_bye(s_);
  reader_.pump(1000);
  ASSERT_EQ(reader_.frames.size(), 2u);
  auto bye = parse_rtcp(reader_.frames[1].data);
  ASSERT_EQ(bye.size(), 2u);
  EXPECT_EQ(bye[0].type, RTCP_RR);
  EXPECT_EQ(bye[1].type, RTCP_BYE);
  EXPECT_EQ(be32(&bye[1].body[0]), rtp_session_ssrc(s_));
}

// Every third compound carries one more item: NAME, and every eighth time one
// of TOOL, EMAIL, PHONE, LOC, PRIV by turn (the first set one from the turn's
// item towards PRIV).
TEST_F(Interleaved, SdesItemsRotate) {
  const uint32_t me = rtp_session_ssrc(s_);
  rtp_session_set_sdes(s_, me, RTCP_SDES_NAME, "Tobrin Tobrinn", 14);
  rtp_session_set_sdes(s_, me, RTCP_SDES_PHONE, "1-800-RTP-DEMO", 14);
  rtp_session_set_sdes(s_, me, RTCP_SDES_TOOL, "RTPdemo", 7);
  std::vector<int> extra;
  for (int i = 0; i < 3 * 8 * 6; ++i) {
    auto c = forced_compound();
    ASSERT_GE(c.size(), 2u);
    auto items = sdes_items(c[1]);
    extra.push_back(items.size() > 1 ? items.back().first : 0);
  }
  for (int i = 0; i < int(extra.size()); ++i) {
    SCOPED_TRACE(i);
    if (i % 3 != 0) {
      EXPECT_EQ(extra[size_t(i)], 0);
      continue;
    }
    const int occasion = i / 3;
    if (occasion % 8 != 7) {
      EXPECT_EQ(extra[size_t(i)], RTCP_SDES_NAME);
      continue;
    }
    // Turns 0-4 start at TOOL, EMAIL, PHONE, LOC, PRIV.
    static const int kWant[5] = {RTCP_SDES_TOOL, RTCP_SDES_PHONE, RTCP_SDES_PHONE, 0, 0};
    EXPECT_EQ(extra[size_t(i)], kWant[(occasion / 8) % 5]);
  }
}

TEST_F(Interleaved, ReceivedRtcpIsValidatedBeforeUse) {
  // A valid compound from another source: RR without blocks, SDES CNAME.
  const uint8_t good[] = {0x80, 201, 0, 1, 0, 0, 0, 9,  // RR, ssrc 9
                          0x81, 202, 0, 3, 0, 0, 0, 9,  // SDES, one chunk
                          1,    3,   'a', 'b', 'c', 0, 0, 0};
  struct Bad {
    const char* why;
    std::vector<uint8_t> bytes;
  };
  std::vector<Bad> bad = {
      {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 9}},
      {"first packet not a report", {0x81, 202, 0, 1, 0, 0, 0, 9}},
      {"padding on the first packet", {0xa0, 201, 0, 1, 0, 0, 0, 9}},
      {"lengths do not add up", {0x80, 201, 0, 2, 0, 0, 0, 9}},
      {"trailing bytes", {0x80, 201, 0, 1, 0, 0, 0, 9, 0x80}},
      {"short", {0x80, 201}},
      {"SDES item past its packet", {0x80, 201, 0, 1, 0, 0, 0, 9, 0x81, 202, 0, 1, 0, 0, 0, 9, 1, 200, 'x', 'y'}},
  };
  const int members = rtp_session_members(s_);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    ev_.list.clear();
    rtp_session_recv_ctrl(s_, b.bytes.data(), int(b.bytes.size()));
    if (std::string(b.why) == "SDES item past its packet") {
      EXPECT_EQ(count(ev_, RX_SDES), 0);  // the compound is valid, the item is not
    } else {
      EXPECT_TRUE(ev_.list.empty());
      EXPECT_EQ(rtp_session_members(s_), members);
    }
  }
  ev_.list.clear();
  rtp_session_recv_ctrl(s_, good, sizeof good);
  EXPECT_EQ(count(ev_, RX_RTCP_START), 1);
  EXPECT_EQ(count(ev_, RX_RR_EMPTY), 1);
  EXPECT_EQ(count(ev_, RX_SDES), 1);
  EXPECT_EQ(count(ev_, RX_RTCP_FINISH), 1);
  ASSERT_FALSE(ev_.sdes.empty());
  EXPECT_EQ(ev_.sdes.back(), "abc");
  EXPECT_STREQ(rtp_session_get_sdes(s_, 9, RTCP_SDES_CNAME), "abc");
  // A BYE: the source goes 2 s after it was last heard.
  const uint8_t bye[] = {0x80, 201, 0, 1, 0, 0, 0, 9, 0x81, 203, 0, 1, 0, 0, 0, 9};
  rtp_session_recv_ctrl(s_, bye, sizeof bye);
  EXPECT_EQ(count(ev_, RX_BYE), 1);
  for (int i = 0; i < 200 && rtp_session_get_sdes(s_, 9, RTCP_SDES_CNAME); ++i) {
    rtp_session_update(s_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rtp_session_get_sdes(s_, 9, RTCP_SDES_CNAME), nullptr);
  EXPECT_EQ(count(ev_, SOURCE_DELETED), 1);
}

// A send the socket takes only in part: the tail waits at the head of the
// connection's output; bytes queued behind it (an answer) follow it whole.
TEST_F(Interleaved, PartialSendKeepsItsTailFirst) {
  small_buffers(fds_);
  std::vector<uint8_t> payload(1400, 0xAB);
  int left = 0;
  int sent = 0;
  while ((left = rtp_send_data(s_, 0, 99, 0, 0, nullptr, payload.data(), 1400, nullptr, 0, 0, 0)) == 0) ++sent;
  ASSERT_GT(left, 0);
  // Nothing new may start while the tail waits.
  EXPECT_EQ(rtp_send_data(s_, 0, 99, 0, 0, nullptr, payload.data(), 10, nullptr, 0, 0, 0), -1);
  rtp_session_send_ctrl(s_, 0, nullptr);
  const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n";
  tcp_link_write(&link_, answer.data(), answer.size());
  for (int i = 0; i < 1000 && left > 0; ++i) {
    reader_.pump(10);
    left = rtp_send_data(s_, 0, 99, 0, 0, nullptr, nullptr, 0, nullptr, 0, 0, 1);
  }
  ASSERT_EQ(left, 0);
  while (tcp_link_waiting(&link_) > 0) {
    reader_.pump(10);
    tcp_link_flush(&link_);
  }
  // What the kernel still carries comes as the reader reads (a loaded
  // machine's network stack may take a while).
  for (int i = 0; i < 600 && (int(reader_.frames.size()) < sent + 1 || reader_.text.size() < answer.size()); ++i)
    reader_.pump(50);
  EXPECT_EQ(int(reader_.frames.size()), sent + 1);
  for (const auto& f : reader_.frames) EXPECT_EQ(f.data.size(), 1412u);
  EXPECT_EQ(reader_.text, answer);
  EXPECT_EQ(s_->rtp_pcount, uint32_t(sent + 1));
}

TEST(RtpUdp, PortsAndPeers) {
  // Odd ports and a negative ttl are refused in UDP mode.
  EXPECT_EQ(rtp_session_open("127.0.0.1", RTP_MODE_UDP, 5021, 6000, 16, 64000, nullptr, nullptr), nullptr);
  EXPECT_EQ(rtp_session_open("127.0.0.1", RTP_MODE_UDP, 5020, 6001, 16, 64000, nullptr, nullptr), nullptr);
  EXPECT_EQ(rtp_session_open("127.0.0.1", RTP_MODE_UDP, 5020, 6000, -1, 64000, nullptr, nullptr), nullptr);

  // A peer: plain UDP sockets at the client ports.
  auto bound = udp_bound;
  uint16_t cli = 0, srv = 0;
  int crtp = -1, crtcp = -1;
  for (uint16_t p = 40000 + uint16_t(::getpid() % 5000) * 2; p < 60000 && crtcp < 0; p += 2) {
    crtp = bound(p);
    if (crtp < 0) continue;
    crtcp = bound(uint16_t(p + 1));
    if (crtcp < 0) {
      ::close(crtp);
      continue;
    }
    cli = p;
  }
  ASSERT_GE(crtcp, 0);
  Events ev;
  rtp_session_t* s = nullptr;
  for (srv = uint16_t(cli + 2); srv < 62000 && s == nullptr; srv = uint16_t(srv + 2))
    s = rtp_session_open("127.0.0.1", RTP_MODE_UDP, srv, cli, 16, 64000, record, &ev);
  ASSERT_NE(s, nullptr);
  srv = uint16_t(srv - 2);
  // The same server port cannot be had twice.
  EXPECT_EQ(rtp_session_open("127.0.0.1", RTP_MODE_UDP, srv, cli, 16, 64000, nullptr, nullptr), nullptr);

  const uint8_t payload[10] = {9, 9, 9};
  ASSERT_EQ(rtp_send_data(s, 90000, 99, 1, 0, nullptr, payload, 10, nullptr, 0, 0, 0), 0);
  uint8_t buf[1500];
  timeval tv{2, 0};
  ::setsockopt(crtp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::recv(crtp, buf, sizeof buf, 0), 22);
  EXPECT_EQ(be32(buf + 4), 90000u);

  // The client's own RTCP from its RTCP port, then its RTP: two packets in
  // order pass the source's probation and reach the callback.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(srv + 1));
  const uint8_t rr[] = {0x80, 201, 0, 1, 0, 0, 0, 42};
  ::sendto(crtcp, rr, sizeof rr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  to.sin_port = htons(srv);
  for (uint16_t seq = 100; seq < 103; ++seq) {
    uint8_t pkt[16] = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0, 42, 1, 2, 3, 4};
    ::sendto(crtp, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int n = rtph::udp_recv(s->rtcp_socket, buf, sizeof buf);
  ASSERT_EQ(n, int(sizeof rr));
  rtp_session_recv_ctrl(s, buf, n);
  while (rtp_session_recv(s, 0) == 1) {
  }
  EXPECT_EQ(count(ev, RX_RTP), 2);  // the first one is the probation's
  rtp_session_done(s, RTP_MODE_UDP);
  ::close(crtp);
  ::close(crtcp);
}
