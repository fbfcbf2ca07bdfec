// RTP session: one RTSP client's media. It sends RTP packets and runs RTCP
// for them as RFC 3550 describes (sender and receiver reports, source
// descriptions, BYE, a database of the sources heard from, time-outs) and
// hands what it receives to an event callback.
//
// Two transports, chosen at creation:
//   mode 0 (UDP): two UDP sockets aimed at the client, RTP on the given
//     receive / send ports, RTCP on both + 1;
//   mode 1 (interleaved): no socket of its own; every packet goes out on the
//     client's RTSP connection behind a 4-byte head '$', channel (0 RTP,
//     1 RTCP), u16 big-endian length.
//
// On the interleaved transport the session writes through the connection's
// `rtp_tcp_link`, the one ordered output of that connection: RTSP answers,
// RTP and RTCP leave in the order they were queued, and a packet the socket
// took only in part keeps its tail at the head of the link until it is
// sent, so nothing is ever written into the middle of a packet.
//
// Beyond RFC 3550 the record also holds the RTSP send queue's piece slots and
// its `keyframe_wait` flag (rtsp/rtspserver.h).
//
// Only the RTSP server thread uses sessions; no locking.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kiv::media {
struct frame_desc_t;
}
namespace kiv::rtph {
struct socket_udp;
}

namespace kiv::rtsp {

// ---- the connection's ordered output (interleaved transport) ----
struct rtp_tcp_link {
  int fd = -1;
  std::string out;      // queued bytes; out[off..] not yet taken by the socket
  size_t off = 0;
  uint64_t queued = 0;  // bytes ever queued
  uint64_t sent = 0;    // bytes ever taken by the socket
  int error = 0;        // errno of a failed send: the connection is dead
};
// Queues the bytes behind what waits and sends as much as the socket takes
// now (never blocks). The bytes of this chunk not yet sent.
size_t tcp_link_write(rtp_tcp_link* link, const void* data, size_t len);
// Sends what waits, as much as the socket takes now. The bytes still waiting.
size_t tcp_link_flush(rtp_tcp_link* link);
inline size_t tcp_link_waiting(const rtp_tcp_link* link) { return link->out.size() - link->off; }
void tcp_link_reset(rtp_tcp_link* link, int fd);

// ---- the RTSP send queue's piece (one RTP packet to be) ----
enum : uint16_t { PIECE_PARAM_SETS = 8 };
struct rtsp_piece_t {
  uint16_t type = 0;   // frame type (1 key, 2 other), or 8 for the parameter-set piece
  uint8_t last = 0;    // 1 on the frame's last piece
  uint8_t zero = 0;
  uint32_t len = 0;    // payload bytes of this piece
  uint32_t left = 0;   // bytes of its framed packet not yet sent
  uint32_t rtp_ts = 0;
  uint16_t index = 0;  // piece number within the frame's slice
  uint16_t count = 0;  // pieces of the frame's slice
  uint32_t nal_header = 0;
  const uint8_t* data = nullptr;
  media::frame_desc_t* frame = nullptr;
};
constexpr int kRtpPieceSlots = 2000;

// ---- constants ----
enum : uint8_t { RTP_MODE_UDP = 0, RTP_MODE_TCP = 1 };
enum : uint8_t { RTCP_SR = 200, RTCP_RR = 201, RTCP_SDES = 202, RTCP_BYE = 203, RTCP_APP = 204 };
enum rtcp_sdes_type : uint8_t {
  RTCP_SDES_END = 0,
  RTCP_SDES_CNAME = 1,
  RTCP_SDES_NAME = 2,
  RTCP_SDES_EMAIL = 3,
  RTCP_SDES_PHONE = 4,
  RTCP_SDES_LOC = 5,
  RTCP_SDES_TOOL = 6,
  RTCP_SDES_NOTE = 7,
  RTCP_SDES_PRIV = 8,
};
constexpr size_t kRtcpMaxSize = 1500;
constexpr size_t kRtpMaxRecv = 1480;
constexpr size_t kRtpPacketRecord = 1500;
constexpr int kRtpMaxTtl = 127;
// The source database refuses new sources beyond this many.
constexpr size_t kRtpMaxSources = 256;
// The CNAME every session gives itself.
constexpr const char* kRtpCname = "127.0.0.1";

// ---- events ----
enum rtp_event_type : uint32_t {
  RX_RTP = 0,
  RX_SR = 1,
  RX_SDES = 3,
  RX_BYE = 4,
  SOURCE_CREATED = 5,
  SOURCE_DELETED = 6,
  RX_RR_EMPTY = 7,
  RX_RTCP_START = 8,
  RX_RTCP_FINISH = 9,
  RR_TIMEOUT = 10,
  RX_APP = 11,
};

struct rtp_event {
  uint32_t ssrc = 0;
  uint32_t type = 0;
  const void* data = nullptr;  // by type: rtp_packet, rtcp_sr_info, rtcp_sdes_item, rtcp_app_view, rtcp_rr_entry
  const timeval* ts = nullptr;
};

// A received RTP packet (event RX_RTP): the header fields and the payload
// inside the record's own buffer.
struct rtp_packet {
  uint8_t version = 0, padding = 0, extension = 0, cc = 0, marker = 0, pt = 0;
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0;
  const uint8_t* payload = nullptr;
  int payload_len = 0;
  uint8_t buf[kRtpPacketRecord];
};
struct rtcp_sr_info {
  uint32_t ssrc = 0, ntp_sec = 0, ntp_frac = 0, rtp_ts = 0, sender_pcount = 0, sender_bcount = 0;
};
struct rtcp_sdes_item {
  uint8_t type = 0;
  uint8_t length = 0;
  const char* data = nullptr;
};
struct rtcp_app_view {
  uint8_t subtype = 0;
  uint32_t ssrc = 0;
  char name[5] = {};
  const uint8_t* data = nullptr;
  int length = 0;
};
struct rtcp_rr_entry {
  uint32_t reporter = 0, reportee = 0;
  uint8_t fract_lost = 0;
  int32_t total_lost = 0;
  uint32_t last_seq = 0, jitter = 0, lsr = 0, dlsr = 0;
};

struct rtp_session_t;
using rtp_callback = void (*)(rtp_session_t* session, const rtp_event* e);
// Writes one APP packet (at most max_size bytes) for the compound: its
// length, or 0 when there is none (more).
using rtcp_app_callback = int (*)(rtp_session_t* session, uint32_t rtp_ts, int max_size, uint8_t* out);

struct rtp_source;
struct rtp_db;

struct rtp_session_t {
  ~rtp_session_t();

  uint8_t mode = RTP_MODE_UDP;
  std::array<rtsp_piece_t, kRtpPieceSlots> pieces{};
  uint32_t keyframe_wait = 0;

  // The framed packet whose interleaved send is incomplete: it ends at link
  // byte `pending_end`; `pending_rtp` when it is an RTP packet (completing
  // it counts it as sent), with its payload length.
  bool pending = false;
  bool pending_rtp = false;
  uint64_t pending_end = 0;
  uint32_t pending_payload = 0;

  rtph::socket_udp* rtp_socket = nullptr;
  rtph::socket_udp* rtcp_socket = nullptr;
  rtp_tcp_link* link = nullptr;  // interleaved: the RTSP connection's output
  char* addr = nullptr;
  uint16_t rx_port = 0, tx_port = 0;
  int ttl = 0;
  uint32_t my_ssrc = 0;
  std::unique_ptr<rtp_db> db;

  // RTCP state.
  bool initial_rtcp = true;
  bool we_sent = false;
  int ssrc_count = 0, ssrc_count_prev = 0, sender_count = 0;
  bool sending_bye = false;
  int bye_count = 0;
  double avg_rtcp_size = -1;
  double rtcp_bw = 0;
  double last_rtcp_send_time = 0, next_rtcp_send_time = 0, last_update = 0;
  double rtcp_interval = 0;
  uint32_t sdes_count_pri = 0, sdes_count_sec = 0, sdes_count_ter = 0;
  uint32_t rtcp_sent = 0;  // compounds sent

  // RTP state.
  uint16_t rtp_seq = 0;
  uint32_t rtp_pcount = 0, rtp_bcount = 0;
  double last_rtp_send_time = 0;

  rtp_callback callback = nullptr;
  void* userdata = nullptr;
  std::array<uint8_t, 4> options{};

  std::array<uint8_t, 4 + 16 + 64 * 1024> scratch{};  // packets are built here
};

// ---- interface ----
rtp_session_t* rtp_session_open(const char* addr, uint8_t mode, uint16_t rx_port, uint16_t tx_port, int ttl,
                                double rtcp_bw, rtp_callback callback, void* userdata);
rtp_session_t* rtp_session_create(const char* addr, const char* iface, uint8_t mode, uint16_t rx_port,
                                  uint16_t tx_port, int ttl, double rtcp_bw, rtp_callback callback, void* userdata);
// Interleaved transport: the connection the session writes through.
void rtp_session_set_link(rtp_session_t* s, rtp_tcp_link* link);

// Sends one RTP packet. raw != 0: sends the tail of the pending packet
// instead (data and length are not used). 0 when sent whole (a UDP packet
// the socket refused is dropped), the bytes of the packet not yet sent
// (interleaved only), -1 for a call that cannot be made (no payload, a
// packet still pending, too long).
int rtp_send_data(rtp_session_t* s, uint32_t rtp_ts, uint8_t pt, int marker, int cc, const uint32_t* csrc,
                  const uint8_t* data, int len, const uint8_t* ext, uint16_t ext_len, uint16_t ext_type, int raw);
// Sends an RTCP compound when one is due (reconsidering the time as RFC 3550
// says); rtp_ts is the RTP time of now. Waits while the connection still
// holds unsent bytes.
void rtp_session_send_ctrl(rtp_session_t* s, uint32_t rtp_ts, rtcp_app_callback app);
// Reads one RTP datagram from the RTP socket (UDP). 1 when one was read.
int rtp_session_recv(rtp_session_t* s, uint32_t rtp_ts);
// Processes one RTCP compound (invalid ones are dropped).
void rtp_session_recv_ctrl(rtp_session_t* s, const uint8_t* buf, int len);
void rtp_session_update(rtp_session_t* s);
void rtp_session_send_bye(rtp_session_t* s);
void rtp_send_bye_now(rtp_session_t* s);
void rtp_session_done(rtp_session_t* s, uint8_t mode);
uint32_t rtp_session_ssrc(const rtp_session_t* s);
int rtp_session_set_sdes(rtp_session_t* s, uint32_t ssrc, int type, const char* value, int length);
const char* rtp_session_get_sdes(rtp_session_t* s, uint32_t ssrc, int type);
// Options 1-4 on (1) or off (0); other values are a caller fault and change
// nothing; unknown options are ignored.
void rtp_set_option(rtp_session_t* s, int option, int value);

// Descriptors to wait on: the UDP RTP / RTCP sockets, or -1.
int rtp_session_rtp_fd(const rtp_session_t* s);
int rtp_session_rtcp_fd(const rtp_session_t* s);
// Sources in the database (the own one included).
int rtp_session_members(const rtp_session_t* s);

}  // namespace kiv::rtsp
