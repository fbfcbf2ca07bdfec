// The network data module's state and the functions its three files share
// (avcodec_trans.cpp: the loop and the frame paths; avcodec_msg.cpp: the
// router commands; data_conn.cpp: the data-connection services). Only the
// module's thread touches any of it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/module.h"
#include "media/frame_store.h"
#include "net/avcodec_trans.h"
#include "net/console_gate.h"
#include "net/net_server.h"
#include "net/rec_lookup.h"
#include "protocol/avcodec_cmd.h"

namespace kiv::net::avc {

constexpr int kUsers = 10;
constexpr int kFirstServedUser = 2;  // users 0 and 1 get no live frames
constexpr int kSlots = 20;
constexpr int kChannels = 8;
constexpr int kStreams = 2;
constexpr int kQueueEntries = 2000;
constexpr uint16_t kQueueTcp = 200, kQueueUdp = 2000, kQueueMobile = 10;
constexpr uint32_t kWinSize = 50;
constexpr uint32_t kUdpPiece = 1024;
constexpr uint32_t kLateDropMs = 1200;
constexpr uint32_t kFreshMs = 60;
constexpr uint32_t kAudioSampleHead = 8;
constexpr int kQueuedPerPass = 9;
constexpr uint32_t kDownloadPacket = 10240;
constexpr int kDownloadPauseMs = 10;
constexpr int kDownloadStopWaitMs = 200;
// A download of a recording finished a moment ago, whose file is still
// being closed (a file change), waits for the close, asking every
// kDownloadCloseRetryMs, at most kDownloadCloseWaitMs; then it sends what
// the file holds whole by then.
constexpr int kDownloadCloseWaitMs = 10000;
constexpr int kDownloadCloseRetryMs = 50;
constexpr int kTalkCloseWaitMs = 20;
constexpr uint32_t kMaxPbSample = 100000;
constexpr uint32_t kAudioPbBuffer = 272;
// A PC data connection that carries nothing this long is closed: the time a
// command connection lives without its heartbeat.
constexpr int64_t kDataConnIdleMs = kBeatTimeoutMs;
// Answers waiting for a data connection that does not read (bytes).
constexpr size_t kSlotOutMax = 64 * 1024;
constexpr const char* kUpdateImagePath = "/tmp/mbootpImage";
// The update path takes images shorter than this.
constexpr uint32_t kUpdateImageMax = 0x1E00000;

enum SlotState : int {
  DATA_CONN_STATUS_NULL = 0,
  DATA_CONN_STATUS_PREVIEW = 1,
  DATA_CONN_STATUS_DOWNLOAD = 2,
  DATA_CONN_STATUS_PLAYBACK = 3,
  DATA_CONN_STATUS_UPDATE = 4,
};
enum SlotKind : int { DATA_CONN_PC_PREVIEW = 1, DATA_CONN_PC_DATA = 2, DATA_CONN_MOBILE = 3 };
enum SlotProtocol : int { PROTO_TCP = 1, PROTO_UDP = 2 };

enum UpdateState : int {
  NET_UPDATE_STATUS_NONE = 0,
  NET_UPDATE_STATUS_HEADER_CHK_OK = 1,
  NET_UPDATE_STATUS_SIZE_CHK_OK = 2,
  NET_UPDATE_STATUS_FILE_RECV_OK = 3,
  NET_UPDATE_STATUS_SYSTEM_UPDATEING = 4,
};

// One queued frame, or one piece of a frame for UDP.
struct net_pkt_entry_t {
  uint16_t type = 0;  // 1 key, 2 other video, 4 audio
  uint8_t whole = 0;  // TCP: 1 complete and not started; UDP: last piece
  uint8_t busy = 0;   // TCP: partly written
  uint32_t length = 0;
  uint32_t timestamp = 0;
  uint16_t seq = 0;
  const uint8_t* data = nullptr;
  media::frame_desc_t* frame = nullptr;
  uint8_t released = 0;  // reference already dropped: skipped when sent
  // Beside the record: which reference and pin this entry holds.
  uint8_t holds_ref = 0;  // the entry that drops the frame's reference
  uint8_t first = 0;      // UDP: first piece of its frame
  uint8_t pinned = 0;     // buffer pinned while the entry is partly written
  uint8_t audio = 0;
  uint8_t stream = 0;
  uint8_t channel = 0;
  // The head as built when the first byte went out; a resumed write sends
  // the rest of these same bytes.
  uint8_t head[proto::kMobileFrameHeadSize] = {};
  uint8_t head_len = 0;
  uint32_t sent = 0;  // bytes of head and data written
};

struct Download {
  bool active = false;
  // Not answered yet: the look-up is under way, or the recording's file is
  // being closed and is waited for (close_wait: until wait_end_ms). The
  // request's param for the answer.
  bool waiting = false;
  bool close_wait = false;
  int64_t wait_end_ms = 0;
  uint32_t param = 0;
  uint8_t disk_byte = 0;
  uint32_t slot_id = 0;
  int disk = 0;
  UniqueFd file;
  uint64_t offset = 0;
  uint32_t left = 0;
  uint32_t packets_sent = 0;
  uint32_t packet_num = 0;
  std::vector<uint8_t> packet;  // head + data of the packet being written
  size_t packet_sent = 0;
  // The recording held for playback while the download lasts.
  RecordingHold hold;
};

struct PbStream {
  bool open = false;
  int first = 0, end = 0, index = 0, left = 0;
  std::vector<uint8_t> buf;
  int size = 0;        // payload bytes held in buf (-1 none)
  bool held = false;   // buf holds sample `index`
  NetSample sample;
};

struct Playback {
  // The request, kept while its look-up is under way (`opening`) and for
  // the answers that end it.
  bool opening = false;
  uint8_t disk_byte = 0;
  uint32_t slot_id = 0;
  int channel = 0;
  uint32_t param = 0;
  std::unique_ptr<NetPbFile> file;
  // The recording held for playback while the playback lasts.
  RecordingHold hold;
  int disk = 0;
  bool hd_user = false;
  PbStream st[2];  // 0 video, 1 audio
  uint32_t start_ts = 0;
  uint16_t counter = 0;
  int credit = 0, reload = 0;
  bool audio = false, playing = false, first_video_sent = false;
  std::vector<uint8_t> packet;
  size_t packet_sent = 0;
};

struct Update {
  uint8_t header[256] = {};
  size_t header_len = 0;
  UniqueFd file;
  uint32_t left = 0, received = 0;
  int state = NET_UPDATE_STATUS_NONE;
  uint32_t size = 0, packet_size = 0, packet_num = 0;
  // The main module was asked to prepare for this upload (and did not
  // answer that it is busy): an end before the image is written takes the
  // preparation back.
  bool prepared = false;
};

struct data_conn_slot_t {
  int state = DATA_CONN_STATUS_NULL;
  int socket = -1;
  // The login the connection belongs to (the network server's session
  // number): every notice about the slot names it.
  uint32_t session = 0;
  int protocol = 0;
  uint32_t main_mask = 0, sub_mask = 0;
  int kind = 0;
  // Receiving one command: bytes held and still missing; a refused body
  // being read and thrown away.
  std::vector<uint8_t> rbuf;
  uint32_t held = 0, missing = 0, discard = 0;
  uint8_t discard_head[proto::kNetCmdHeadSize] = {};
  // Answers not yet taken by the socket.
  std::string out;
  // The slot's own waits: no write before send_after_ms; closed at close_at_ms.
  int64_t send_after_ms = 0;
  int64_t close_at_ms = -1;
  // When a byte last went either way on its socket (or it was taken).
  int64_t active_ms = 0;
  // The ticket of the look-up under way for a download or playback request
  // (net/rec_lookup.h); 0 none. A result whose ticket is not this one is
  // dropped.
  uint64_t lookup = 0;
  Download dl;
  Playback pb;
  Update up;
  // What the lines about its requests and its frames may say on the
  // console: its user's voice.
  Voice voice;

  uint32_t mask(int stream) const { return stream ? sub_mask : main_mask; }
  uint32_t& mask(int stream) { return stream ? sub_mask : main_mask; }
};

struct avcodec_user_t {
  // What the lines about the user's requests may say on the console
  // (user_voice).
  Voice voice;
  int pre_conn_id = -1;
  uint32_t win_size = kWinSize;
  std::vector<net_pkt_entry_t> entries = std::vector<net_pkt_entry_t>(kQueueEntries);
  media::index_queue_t queue;
  uint32_t seq[kChannels] = {};
  uint8_t hold[kStreams][kChannels] = {};
  uint8_t open[kStreams][kChannels] = {};
  uint8_t audio_preview[kChannels] = {};
  data_conn_slot_t slots[kSlots];
  uint32_t mobile_count[kChannels] = {};
  uint32_t key_wait[kChannels] = {};  // bit per stream: waiting for its first key frame
  uint8_t skip[kStreams][kChannels] = {};
};

struct AvcodecLink : public core::Module {
  explicit AvcodecLink(const core::ModuleConfig& cfg) : core::Module(cfg) {}
  using core::Module::receive_one;
};

struct State {
  AvcodecServices services;
  std::unique_ptr<AvcodecLink> link;
  UniqueFd enc;  // "/tmp/enc_req" to the broker
  int open_conns = 0;
  int update_flag = 0;
  avcodec_user_t users[kUsers];
  // Collected references, dropped at the end of a step.
  std::vector<media::frame_desc_t*> rel_video, rel_audio;
};

State& S();
// A fresh state with every user empty (the module's start; tests drive the
// frame paths on it without the thread or the links).
void state_create(const AvcodecServices& services);

// ---- avcodec_trans.cpp ----
// The voice of user `userNo`'s lines: a network user's requests and frames
// are a client's doing, so their lines pass the console's gate
// (net/console_gate.h), a logged-in client's turns of lines; the menu
// program's (users 0 and 1) are the recorder's own.
Voice user_voice(int userNo);
uint32_t now_ms32();
int64_t mono_ms();
int net_msg_send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType,
                 uint16_t channel, uint32_t retCode, const void* body = nullptr, uint32_t len = 0);
int enc_send(uint16_t cmd, int channel, int stream, const void* extra = nullptr, size_t extra_len = 0);
int net_close_channel(avcodec_user_t& u, int channel, int stream);
void net_conn_queue_drain(avcodec_user_t& u);
void close_ch_data_conn(avcodec_user_t& u, int userNo, int slot);
void release_collected();
// Sends what the user's queue holds on its preview slot, as far as the
// socket takes it.
void net_send_user_frames(avcodec_user_t& u, int userNo, int slot);
// Closes the preview side of a slot: its channels and the queue.
void preview_stop(avcodec_user_t& u, int slot);
// Queues an answer (head and payload) for a data connection and tries to
// write it. 0, or -1 when the connection holds too much unread.
int slot_answer(data_conn_slot_t& d, int slot, uint32_t status, uint32_t param, const void* payload = nullptr,
                uint32_t len = 0);
// A byte went either way on the slot's socket: it is not idle.
void slot_carried(data_conn_slot_t& d);
// Writes what waits in the slot's answer buffer. true when it is empty.
bool slot_flush_out(data_conn_slot_t& d);
// A download or playback packet is partly written.
bool slot_mid_packet(const data_conn_slot_t& d);
void set_nonblock(int fd);
// A frame writev for a mobile client: the rest of the entry's head (built on
// its first call with the user slot's next packet_seq and the channel's
// frame counter, kept for the resumed calls) and the data.
ssize_t mobile_frame_writev(int sock, net_pkt_entry_t& e, uint32_t data_len, int userNo);

// ---- avcodec_msg.cpp ----
void avcodec_install_handlers(AvcodecLink& link);

// ---- avcodec_mobile.cpp ----
// AVCODEC_CMD_MOBILE_ANSWER: an answer of the network server for a mobile
// connection, written between two frames.
void proc_mobile_answer(const core::ModuleMsg& m);

// ---- data_conn.cpp ----
// -1 when the connection was closed.
int data_conn_recv(avcodec_user_t& u, int userNo, int slot);
void download_end(data_conn_slot_t& d);
void download_send(avcodec_user_t& u, int userNo, int slot);
// A download waiting for its file's close asks again once its time came.
void download_wait_pass(data_conn_slot_t& d, int userNo, int slot, int64_t now);
// The results of the look-up thread, each to the request of its slot (a
// download answered or waiting for a close, a playback opened).
void data_conn_lookups_done();
void netpb_close(data_conn_slot_t& d);
bool netpb_wants_write(const data_conn_slot_t& d);
void netpb_send(avcodec_user_t& u, int userNo, int slot);
// Ends the slot's upload: the image file goes, the update flag is cleared
// and, before the image was handed on, the main module's preparation is
// taken back.
void update_cancel(data_conn_slot_t& d, int userNo, int slot);
// Router commands of the update.
void proc_net_update_respond(const core::ModuleMsg& m);
void proc_net_progress(const core::ModuleMsg& m);
void close_data_conn(const core::ModuleMsg& m);
// Closes one slot whatever it serves (the end of every service first).
void slot_close_all_services(avcodec_user_t& u, int userNo, int slot);

}  // namespace kiv::net::avc
