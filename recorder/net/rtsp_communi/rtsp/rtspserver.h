// The RTSP server: standard RTSP/RTP players watch one camera channel live.
//
// One thread (`pthrRtspServerListen`) listens on the RTSP port (554; 8554
// for a recorder run by an ordinary user; or the root's setting), keeps up
// to 20 client connections, answers OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE,
// GET_PARAMETER and TEARDOWN, and streams the
// sub stream of the channel the client's OPTIONS URL names as H.264 over RTP
// (RFC 6184), over UDP or interleaved on the RTSP connection. The server is
// a consumer of the frame stores with cursors of its own and a client of the
// encoder command broker ("/tmp/rtsp_req"). It forces the channel's
// sub-stream parameters to a fixed low-rate profile (3 frames a second) and
// keeps them there. Audio is never offered or sent; its frames are dropped.
//
// Invariants:
//   1. A connection's bytes are read as a stream: requests are collected to
//      their blank line and answered in order; the client's '$' frames are
//      taken by their length; a request longer than 2048 bytes gets 400 and
//      the connection is closed.
//   2. One ordered output per connection (rtp_tcp_link): an answer never
//      goes into the middle of an interleaved packet, and a packet whose
//      send was short has its tail sent first when the socket takes more.
//   3. Nothing waits on a client: sockets are non-blocking, a client that
//      stops reading only loses its own frames (it then waits for a key
//      frame), and a client's output never grows without bound. One whose
//      output stays backed up for a few seconds is closed, as is a UDP
//      session from which nothing comes within its session time-out.
//   4. While nobody plays, the server is away from the frame stores: it
//      holds no frame, takes none in and wakes only for its sockets (and the
//      RTCP times of a UDP session). While someone plays, it walks the video
//      store's list on every pass and is woken by the new frames of the
//      played channels' sub streams; every frame the cursor passes loses the
//      server's reference, used or not. It never takes audio frames.
//   5. Every request is answered; every encoder start has its stop.
//   6. No address holds more than its share of the connections, and none
//      that plays is pushed out by a newcomer; of those that do not play,
//      the one that gives way is the network side's one choice
//      (net/waiting_choice.h), for which a PLAY proves its address.
//   7. Every line about a connection passes its voice (net/console_gate.h).
//
// The packetiser half (frame intake, RFC 6184 packets, per-client send
// queues) is rtsp_queue.cpp.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "media/frame_store.h"
#include "net/console_gate.h"
#include "net/rtsp_communi/rtp/rtp.h"
#include "net/rtsp_communi/rtsp/rtsp_parse.h"

namespace kiv::rtsp {

constexpr uint16_t kRtspDefaultPort = 554;
constexpr int kRtspBacklog = 10;
constexpr int kRtspClients = 20;
constexpr uint8_t kRtpPayloadType = 99;
constexpr uint32_t kRtspSessionId = 1234567890;
constexpr int kRtspTtl = 16;
constexpr double kRtspRtcpBandwidth = 64000;
constexpr uint16_t kRtspVideoPort = 5020;  // track 0, with the default RTSP port
constexpr uint16_t kRtspAudioPort = 5010;  // track 1
constexpr size_t kRtspReplyMax = 100000;
constexpr const char* kRtspMethods = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE";
// A client whose answers wait unsent beyond this is not read until it reads.
constexpr size_t kRtspOutputBacklog = 64 * 1024;
// Bytes the kernel keeps for one client's output: a stalled client is seen
// (and its frames dropped) within a few seconds of the live stream.
constexpr int kRtspSendBuffer = 16 * 1024;
// A connection that does not play holds its slot this long at most; when
// every slot is taken, the one idle longest gives way to a new client.
constexpr int64_t kRtspIdleMs = 30000;
// One address holds at most this many of the connections: a recorder that
// pulls all eight channels gets them, with two to spare (a player's probe
// beside its stream, a reconnection before the old connection is seen
// gone), and the other half of the table stays for every other address.
constexpr int kRtspAddrShare = 10;
// A connection whose output backed up (the socket refused part of it) and
// has not drained since, from the server and from the kernel, for this long
// is closed: a client that stops reading holds its slot a few seconds.
constexpr int64_t kRtspWriteStallMs = 5000;
// The session time-out the SETUP answer tells ("Session: ...;timeout=30"):
// a UDP session from whose client nothing came for this long (no RTP or
// RTCP datagram, no request) is ended with its connection. RTCP alone
// comes every 5 s or so.
constexpr int kRtspSessionTimeoutS = 30;
// Out of descriptors, the listener rests this long before it accepts again.
constexpr int64_t kRtspAcceptRestMs = 100;

// The packetiser's constants.
constexpr uint32_t kPiecePayload = 1406;
constexpr int kFramesPerTake = 21;
constexpr uint16_t kRtspQueueCapacity = 20;
constexpr uint32_t kRtpClockPerMs = 90;  // 90 kHz
// A client waiting for a key frame asks the encoder for one at most this often.
constexpr int64_t kKeyFrameRequestMs = 2000;

// The RTSP sub-stream profile: bytes 0-6 of the channel's sub-stream
// cfg_enc_param_t (no audio, resolution index 1, 3 frames a second, quality
// 4, key interval 100, variable rate, 131).
constexpr uint8_t kRtspProfile[7] = {0, 1, 3, 4, 100, 1, 131};

struct rtsp_client_t {
  int socket = -1;       // -1 free
  uint32_t playing = 0;  // 1 after PLAY, 0 after clean-up
  sockaddr_in peer{};
};

// The piece being sent of one client.
struct rtsp_send_state_t {
  uint32_t left = 0;
  const uint8_t* payload = nullptr;
  uint32_t marker = 0;
  uint32_t len = 0;
};

// What the server keeps per connection besides the tables of the record.
struct rtsp_conn_t {
  rtsp_input_t in;
  rtp_tcp_link link;
  bool ts_base_set = false;  // RTP time runs from the client's first frame
  uint32_t ts_base_ms = 0;
  uint32_t ts_start = 0;  // that frame's RTP time: random, never 0
  uint32_t frames_sent = 0;
  uint32_t frames_dropped = 0;
  int64_t idle_since_ms = 0;  // accepted, or stopped playing
  uint64_t idle_order = 0;    // the same moment as a count: which came first
  bool backed_up = false;     // output refused in part, not drained since
  int64_t backed_up_ms = 0;   // since when
  int64_t heard_ms = 0;       // the client's last request or UDP datagram
  net::Voice voice;           // what it may say on the console (given at its accept)
};

struct rtsp_server_t {
  char req_buf[kRtspReqBuf + 1] = {};
  std::string sdp_buf;
  std::string reply_buf;
  sockaddr_in listen_addr{};
  int32_t last_len = 0;
  uint16_t audio_port = kRtspAudioPort;
  uint16_t video_port = kRtspVideoPort;
  char own_addr[16] = {};
  uint16_t rtsp_port = kRtspDefaultPort;
  rtsp_client_t clients[kRtspClients];
  rtp_session_t* sessions[kRtspClients] = {};
  uint16_t srv_rtp_port[kRtspClients] = {};
  uint16_t srv_rtcp_port[kRtspClients] = {};
  uint16_t cli_video_ports[2][kRtspClients] = {};  // [0] RTP, [1] RTCP
  uint16_t cli_audio_ports[2][kRtspClients] = {};
  rtsp_send_state_t send_state[kRtspClients];
  uint32_t channel[kRtspClients] = {};  // 1-8; 0 none
  uint32_t mode[kRtspClients] = {};
  uint32_t rtp_ts[kRtspClients] = {};   // RTP time of the slot's last frame
  // Beyond the tables: the send queues and the connections.
  media::index_queue_t client_queues[kRtspClients];
  rtsp_conn_t conn[kRtspClients];
};

// ---- the RTSP port: a root setting ("/board/rtsp.port") ----
// Without a setting a recorder run by root serves on 554, one run by an
// ordinary user (to whom ports below 1024 are refused) on 8554; the server
// stores the port of its first start, so that the root keeps it.
constexpr uint16_t kRtspUserPort = 8554;
uint16_t rtsp_port_default();
// The stored setting (false: none, or a bad one).
bool rtsp_port_stored(uint16_t* port);
// The port from the root's setting, else the default.
uint16_t rtsp_port_setting();
// Writes the setting. 0, or -1 for a port outside 1-61068 or a failed write.
int rtsp_port_setting_store(uint16_t port);
// The server's UDP ports for an RTSP port: they move with it (5020 and 5010
// for 554), and stay even.
void rtsp_rtp_ports(uint16_t rtsp_port, uint16_t* video, uint16_t* audio);
constexpr uint16_t kRtspPortMax = 61068;

// ---- the server ----
// Start-up step: starts the server thread. 0, or -1 (printed).
int rtsp_server_start();
// Ends the thread and frees what it holds (the program never does; tests do).
void rtsp_server_stop();
// Set-up and the loop; returns -1 when the broker cannot be reached (the
// server then never runs), 0 when stopped.
int RtspServerRunning();
void rtsp_server_loop();
// Parses one request, runs its handler and queues the answer on the slot.
void rtsp_dispatch(int slot, int socket, const char* text, int length);
int rtsp_handle_options(int slot, const char* cseq, const char* pre_suffix, const char* suffix);
void rtsp_handle_describe(int slot, const char* cseq, const char* pre_suffix, const char* suffix);
int rtsp_handle_setup(int slot, const char* cseq, const char* pre_suffix, const char* suffix, const char* text,
                      int length);
void rtsp_handle_play(int slot, const char* cseq, const char* text, int length);
void rtsp_handle_pause(int slot, const char* cseq);
void rtsp_handle_get_parameter(int slot, const char* cseq);
void rtsp_handle_teardown(int slot, const char* cseq);
void rtsp_not_allowed(int slot, const char* cseq);
void rtsp_bad_request(int slot);
std::string rtsp_make_sdp();
int rtsp_rtp_session_init(int slot, uint32_t mode);
// Stops the slot's stream (encoder stop, queue emptied) and closes its
// session (BYE). 0.
int StopEncCap(int slot);
void rtp_event_handler(rtp_session_t* session, const rtp_event* e);

// ---- the packetiser (rtsp_queue.cpp) ----
// Takes in up to 21 new video frames for the playing clients and drops the
// new audio frames. True when more video frames wait.
bool rtsp_take_frames();
void rtsp_queue_reset(int slot);
void rtsp_queue_drain(int slot);
int h264_find_param_set(const uint8_t* data, uint32_t length, uint32_t* pps_offset, uint32_t* pps_length);
void rtsp_send_queue(rtp_session_t* session, rtsp_send_state_t* state, int slot);
// 0 when the piece went out (or was given up), -1 when its frame went stale
// while it was being read (nothing sent).
int rtsp_send_piece(rtp_session_t* session, rtsp_send_state_t* state, rtsp_piece_t* piece, int index);
// The slot's RTP time of now (for sender reports).
uint32_t rtsp_rtp_time_now(int slot);
// Asks the encoder for a key frame of the slot's channel (at most every
// kKeyFrameRequestMs per channel).
void rtsp_request_key_frame(int slot);

// A line about the slot's connection, through its voice (given at its
// accept by the console's gate: net/console_gate.h). A line of no slot (-1)
// is printed.
void rtsp_slot_printf(int slot, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- for tests and the benchmark ----
// The record (null before the server has set up).
rtsp_server_t* rtsp_server();
// CPU time the server thread has used, in microseconds (-1 when it does not run).
int64_t rtsp_server_thread_cpu_us();
// Passes of the server's loop since it started: how often it woke.
uint64_t rtsp_server_loop_passes();
// Lets the server take its record's set-up from a test: no broker, no
// listening socket (packetiser tests drive the functions directly).
rtsp_server_t* rtsp_server_make_for_test();
void rtsp_server_free_for_test();

}  // namespace kiv::rtsp
