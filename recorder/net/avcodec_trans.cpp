// The network data module's thread and its frame paths: new frames from the
// frame stores into the users' send queues, queued frames out to the
// preview connections (TCP whole frames, UDP 1024-byte pieces, mobile
// frames), late frames dropped. No frame data is copied: entries point
// into the frame records, and writev() sends head and data together.
#include "net/avcodec_trans.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "media/enc_msg.h"
#include "net/avcodec_internal.h"
#include "net/console_gate.h"
#include "net/mobile_tlv.h"
#include "net/net_src/net_tcp.h"
#include "protocol/communi_cmd.h"
#include "protocol/mobile_tlv.h"
#include "protocol/module_msg.h"

namespace kiv::net {

using namespace kiv::proto;
using namespace kiv::net::avc;
using media::frame_desc_t;

namespace avc {

namespace {

std::unique_ptr<State> g_state;
std::thread g_thread;
std::atomic<bool> g_stop{false};
// A broker link that closed is tried again this often.
constexpr int64_t kBrokerRetryMs = 500;
// Frame counters of the mobile protocol: one per channel for all mobile users.
uint32_t g_mobile_frame_counter[kChannels];

// Delay figures for the live data benchmark (KIV_NET_DELAY_STATS=1): the
// time from a video frame's arrival in the frame store to the write of its
// last byte, for every frame sent while data connections are open; printed
// when the last one closes. Bounded; off, it costs one test per frame.
struct DelayFigures {
  bool on = false;
  std::vector<uint32_t> us;
};
constexpr size_t kDelayFiguresMax = 1 << 20;
DelayFigures g_delay;

void delay_figures_note(const net_pkt_entry_t& e) {
  if (!g_delay.on || e.audio || e.frame == nullptr || g_delay.us.size() >= kDelayFiguresMax) return;
  const int64_t d = clk::monotonic_us() - e.frame->added_us;
  g_delay.us.push_back(uint32_t(std::clamp<int64_t>(d, 0, UINT32_MAX)));
}

void delay_figures_report() {
  std::vector<uint32_t>& v = g_delay.us;
  if (!g_delay.on || v.empty()) return;
  std::sort(v.begin(), v.end());
  const auto at = [&v](size_t pct) { return v[std::min(v.size() - 1, v.size() * pct / 100)]; };
  con_printf("nettrans delay: frames %zu median %u us p99 %u us max %u us\n", v.size(), at(50), at(99), v.back());
  v.clear();
}

}  // namespace

State& S() { return *g_state; }

void state_create(const AvcodecServices& services) {
  g_state = std::make_unique<State>();
  State& s = S();
  s.services = services;
  for (int un = 0; un < kUsers; ++un) {
    avcodec_user_t& u = s.users[un];
    u.voice = user_voice(un);
    u.pre_conn_id = -1;
    u.queue = media::index_queue_t{};
    u.queue.capacity = kQueueTcp;
  }
}

Voice user_voice(int userNo) {
  return userNo >= kFirstServedUser && userNo < kUsers ? console_gate().heard() : Voice();
}

uint32_t now_ms32() {
  timeval tv;
  clk::gettime(&tv);
  return uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
}

int64_t mono_ms() { return clk::monotonic_ms(); }

void set_nonblock(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int net_msg_send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType,
                 uint16_t channel, uint32_t retCode, const void* body, uint32_t len) {
  State& s = S();
  if (!s.link) return -1;
  return s.link->send(dst, seq, cmdTag, param, operateType, channel, retCode, body, len);
}

int enc_send(uint16_t cmd, int channel, int stream, const void* extra, size_t extra_len) {
  State& s = S();
  if (!s.enc) return -1;
  std::vector<uint8_t> out(media::enc_cmd_t::kSize + extra_len);
  media::enc_cmd_t c;
  c.cmd = cmd;
  c.chn = media::enc_chn_stream(channel, stream);
  media::enc_cmd_encode(c, out.data());
  if (extra_len) std::memcpy(out.data() + media::enc_cmd_t::kSize, extra, extra_len);
  return net::send_whole(s.enc.get(), out.data(), out.size()) ? 0 : -1;
}

void release_collected() {
  State& s = S();
  if (!s.rel_video.empty()) media::frame_del_batch(s.rel_video.data(), int(s.rel_video.size()));
  if (!s.rel_audio.empty()) media::audio_frame_del_batch(s.rel_audio.data(), int(s.rel_audio.size()));
  s.rel_video.clear();
  s.rel_audio.clear();
}

namespace {

// What an entry still holds goes: its pin, and its reference into the
// release lists.
void entry_let_go(net_pkt_entry_t& e) {
  State& s = S();
  if (e.pinned) media::frame_unpin(e.frame);
  e.pinned = 0;
  if (e.holds_ref && !e.released && e.frame) (e.audio ? s.rel_audio : s.rel_video).push_back(e.frame);
  e = net_pkt_entry_t{};
}

net_pkt_entry_t* queue_head(avcodec_user_t& u) {
  const int i = media::queue_read_index(&u.queue);
  return i < 0 ? nullptr : &u.entries[size_t(i)];
}

void queue_pop_entry(avcodec_user_t& u) {
  if (net_pkt_entry_t* e = queue_head(u)) *e = net_pkt_entry_t{};
  media::queue_pop(&u.queue);
}

// The frame type to the kind nibble of byte 13.
uint8_t kind_of(uint16_t type) { return type == media::FRAME_TYPE_KEY ? 1 : type == media::FRAME_TYPE_AUDIO ? 4 : 2; }

void build_pc_head(net_pkt_entry_t& e) {
  const frame_desc_t* f = e.frame;
  packet_head_t h;
  h.length = e.length;
  h.audio_flag = f->audio_flag;
  h.frame_rate = f->frame_rate;
  h.stream = f->stream;
  h.value = e.timestamp;
  h.channel = uint8_t((f->channel & 0x3f) | ((f->video_system & 1) << 6) | (e.whole ? 0x80 : 0));
  h.kind = uint8_t((f->encode_format & 0x0f) | (kind_of(e.type) << 4));
  h.seq = e.seq;
  packet_head_encode(h, e.head);
  e.head_len = uint8_t(kPacketHeadSize);
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

int slot_answer(data_conn_slot_t& d, int slot, uint32_t status, uint32_t param, const void* payload, uint32_t len) {
  if (d.socket < 0) return -1;
  uint8_t h[kPacketHeadSize];
  packet_head_encode(packet_answer(status, param, len, d.kind == DATA_CONN_PC_PREVIEW ? 0 : slot), h);
  if (d.out.size() + sizeof h + len > kSlotOutMax) {
    // A client that does not read its answers is closed.
    if (d.close_at_ms < 0) d.close_at_ms = mono_ms();
    return -1;
  }
  d.out.append(reinterpret_cast<const char*>(h), sizeof h);
  if (len) d.out.append(static_cast<const char*>(payload), len);
  // Never inside a frame or packet being written: the sender flushes it
  // between two.
  if (d.state != DATA_CONN_STATUS_PREVIEW && !slot_mid_packet(d)) slot_flush_out(d);
  return 0;
}

bool slot_mid_packet(const data_conn_slot_t& d) {
  return d.dl.packet_sent < d.dl.packet.size() || d.pb.packet_sent < d.pb.packet.size();
}

void slot_carried(data_conn_slot_t& d) { d.active_ms = mono_ms(); }

bool slot_flush_out(data_conn_slot_t& d) {
  while (!d.out.empty() && d.socket >= 0) {
    const ssize_t n = ::send(d.socket, d.out.data(), d.out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.out.erase(0, size_t(n));
    slot_carried(d);
  }
  return d.out.empty();
}

ssize_t mobile_frame_writev(int sock, net_pkt_entry_t& e, uint32_t data_len, int userNo) {
  // Built once: a resumed head keeps its packet_seq and frame counter.
  if (e.head_len == 0) {
    mobile_frame_head_t h;
    h.packet_seq = mobile_next_packet_seq(userNo);
    h.frame_counter = ++g_mobile_frame_counter[e.channel & 7];
    h.timestamp = e.timestamp;
    h.key = e.type == media::FRAME_TYPE_KEY;
    h.size = uint16_t(data_len);
    mobile_frame_head_encode(h, e.head);
    e.head_len = uint8_t(kMobileFrameHeadSize);
  }
  iovec iov[2];
  int n = 0;
  const uint32_t total = e.head_len + data_len;
  if (e.sent < e.head_len) iov[n++] = {e.head + e.sent, size_t(e.head_len - e.sent)};
  const uint32_t data_done = e.sent > e.head_len ? e.sent - e.head_len : 0;
  if (data_done < data_len) iov[n++] = {const_cast<uint8_t*>(e.data) + data_done, size_t(data_len - data_done)};
  if (n == 0 || e.sent >= total) return 0;
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = size_t(n);
  return ::sendmsg(sock, &mh, MSG_NOSIGNAL);
}

// ---- channels and connections ----

int net_close_channel(avcodec_user_t& u, int channel, int stream) {
  u.voice.printf("close_channel = %d\n", channel);
  if (channel < 0 || channel >= kChannels || stream < 0 || stream >= kStreams) return -1;
  enc_send(media::ENC_CMD_STOP, channel, stream);
  if (u.audio_preview[channel] == 1) {
    enc_send(media::ENC_CMD_AUDIO_OFF, channel, 0);
    u.audio_preview[channel] = 0;
    u.voice.printf("++++++ net_audio_preview stop +++++\n");
  }
  if (u.pre_conn_id >= 0) u.slots[u.pre_conn_id].mask(stream) &= ~(1u << channel);
  u.key_wait[channel] &= ~(1u << stream);
  return 0;
}

void net_conn_queue_drain(avcodec_user_t& u) {
  while (media::queue_count(&u.queue) > 0) {
    net_pkt_entry_t* e = queue_head(u);
    if (e == nullptr) {
      u.voice.printf("no fb\n");
      break;
    }
    entry_let_go(*e);
    media::queue_pop(&u.queue);
  }
  release_collected();
}

void preview_stop(avcodec_user_t& u, int slot) {
  data_conn_slot_t& d = u.slots[slot];
  const bool current = u.pre_conn_id == slot;
  for (int st = 0; st < kStreams; ++st)
    for (int ch = 0; ch < kChannels; ++ch)
      if (d.mask(st) & (1u << ch)) {
        net_close_channel(u, ch, st);
        u.open[st][ch] = 0;
        u.hold[st][ch] = 0;
      }
  d.main_mask = d.sub_mask = 0;
  // The queue is the current preview's; an earlier preview slot of the
  // user holds none of it.
  if (current) net_conn_queue_drain(u);
}

void close_ch_data_conn(avcodec_user_t& u, int userNo, int slot) {
  State& s = S();
  data_conn_slot_t& d = u.slots[slot];
  u.voice.printf("close_ch_data_conn, fd=%d, i=%d\n", d.socket, slot);
  if (d.socket < 0) return;
  if (u.pre_conn_id == slot) u.pre_conn_id = -1;
  ::close(d.socket);
  const uint32_t session = d.session;
  d = data_conn_slot_t{};
  --s.open_conns;
  if (s.open_conns == 0) delay_figures_report();
  net_msg_send(COMMUNI_MANAGE_MODULE, uint32_t(userNo) << 16, AVCODEC_CMD_DATA_CONN, session, OP_REPLY,
               uint16_t(slot), 0);
  for (uint32_t& c : u.mobile_count) c = 0;
}

// ---- sending ----

namespace {

// Whether a queued entry's frame may still be sent: its channel is open on
// the slot and, for video, its buffer was not given back. Pins the buffer.
bool entry_sendable(avcodec_user_t& u, const data_conn_slot_t& d, net_pkt_entry_t& e) {
  if (!(d.mask(e.stream) & (1u << e.channel))) {
    u.voice.printf("ch frame data disable, qid=%d\n", media::queue_read_index(&u.queue));
    return false;
  }
  if (e.audio) return true;
  if (!e.pinned) {
    if (!media::frame_pin(e.frame)) {
      u.skip[e.stream][e.channel] = 1;
      return false;
    }
    e.pinned = 1;
  }
  if (e.type == media::FRAME_TYPE_KEY) u.skip[e.stream][e.channel] = 0;
  return u.skip[e.stream][e.channel] == 0;
}

// A TCP entry (PC or mobile) as far as the socket takes it. 1 complete, 0
// socket full, -1 write error.
int tcp_write_entry(const data_conn_slot_t& d, net_pkt_entry_t& e, int userNo) {
  const int sock = d.socket;
  if (d.kind == DATA_CONN_MOBILE) {
    const uint32_t len = e.length;
    for (;;) {
      const ssize_t n = mobile_frame_writev(sock, e, len, userNo);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return would_block(errno) ? 0 : -1;
      e.sent += uint32_t(n);
      e.busy = 1;
      e.whole = 0;
      return e.sent >= e.head_len + len ? 1 : 0;
    }
  }
  if (e.head_len == 0) build_pc_head(e);
  const uint32_t total = e.head_len + e.length;
  while (e.sent < total) {
    iovec iov[2];
    int n = 0;
    if (e.sent < e.head_len) iov[n++] = {e.head + e.sent, size_t(e.head_len - e.sent)};
    const uint32_t data_done = e.sent > e.head_len ? e.sent - e.head_len : 0;
    if (data_done < e.length) iov[n++] = {const_cast<uint8_t*>(e.data) + data_done, size_t(e.length - data_done)};
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(n);
    const ssize_t w = ::sendmsg(sock, &mh, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return would_block(errno) ? 0 : -1;
    e.sent += uint32_t(w);
    e.busy = 1;
    e.whole = 0;
  }
  return 1;
}

// Closes a mobile connection whose write failed.
void mobile_conn_failed(avcodec_user_t& u, int userNo, int slot) {
  release_collected();
  preview_stop(u, slot);
  close_ch_data_conn(u, userNo, slot);
}

}  // namespace

void net_send_user_frames(avcodec_user_t& u, int userNo, int slot) {
  State& s = S();
  data_conn_slot_t& d = u.slots[slot];
  // Answers first, but never in the middle of a frame.
  net_pkt_entry_t* cur = queue_head(u);
  if (!(cur && cur->busy) && !slot_flush_out(d)) return;
  while (media::queue_count(&u.queue) > 0) {
    net_pkt_entry_t* e = queue_head(u);
    if (e == nullptr) break;
    if (e->data == nullptr) {
      u.voice.printf("packet->data == NULL\n");
      queue_pop_entry(u);
      break;
    }
    if (d.protocol == PROTO_UDP) {
      if (e->released) {
        queue_pop_entry(u);
        continue;
      }
      bool send = entry_sendable(u, d, *e);
      if (send) {
        build_pc_head(*e);
        iovec iov[2] = {{e->head, kPacketHeadSize}, {const_cast<uint8_t*>(e->data), e->length}};
        const ssize_t w = ::writev(d.socket, iov, 2);
        if (w < 0) {
          if (!would_block(errno)) std::perror("udp writev");
          if (e->pinned) media::frame_unpin(e->frame);
          e->pinned = 0;
          break;
        }
        slot_carried(d);
        if (e->whole) delay_figures_note(*e);
      }
      if (e->pinned) media::frame_unpin(e->frame);
      e->pinned = 0;
      if (e->holds_ref) (e->audio ? s.rel_audio : s.rel_video).push_back(e->frame);
      queue_pop_entry(u);
      continue;
    }
    // TCP.
    if (e->released) {
      if (!e->audio) u.skip[e->stream][e->channel] = 1;
      queue_pop_entry(u);
      continue;
    }
    if (!e->busy) {
      bool send = entry_sendable(u, d, *e);
      if (send && d.kind == DATA_CONN_MOBILE && (u.key_wait[e->channel] & (1u << e->stream))) {
        u.voice.printf("drop frame = %d\n", int(e->seq));
        send = false;
      }
      // A frame the mobile head cannot carry whole is dropped, not cut
      // (a cut frame corrupts every frame after it until the next key
      // frame): the channel waits for its next key frame.
      if (send && d.kind == DATA_CONN_MOBILE && e->length > kMobileFrameMax) {
        u.voice.printf("mobile frame of %u bytes dropped\n", e->length);
        u.skip[e->stream][e->channel] = 1;
        send = false;
      }
      if (!send) {
        if (e->pinned) media::frame_unpin(e->frame);
        e->pinned = 0;
        if (e->holds_ref) (e->audio ? s.rel_audio : s.rel_video).push_back(e->frame);
        queue_pop_entry(u);
        continue;
      }
    }
    const uint32_t sent_before = e->sent;
    const int r = tcp_write_entry(d, *e, userNo);
    if (e->sent != sent_before) slot_carried(d);
    if (r < 0) {
      std::perror("write");
      if (d.kind == DATA_CONN_MOBILE) {
        mobile_conn_failed(u, userNo, slot);
        return;
      }
      break;
    }
    if (r == 0) break;  // the socket is full; the entry resumes later
    delay_figures_note(*e);
    if (e->pinned) media::frame_unpin(e->frame);
    e->pinned = 0;
    if (e->holds_ref) (e->audio ? s.rel_audio : s.rel_video).push_back(e->frame);
    queue_pop_entry(u);
  }
  release_collected();
}

void net_drop_late_frames(avcodec_user_t& u) {
  State& s = S();
  const uint32_t now = now_ms32();
  const uint32_t count = media::queue_count(&u.queue);
  uint32_t idx = u.queue.read_index;
  for (uint32_t k = 0; k < count; ++k, idx = (idx + 1) % u.queue.capacity) {
    net_pkt_entry_t& e = u.entries[idx];
    if (e.data == nullptr) break;
    if (e.released) continue;
    // A frame partly written is finished, and so is a UDP frame whose
    // first pieces went out: only whole frames are dropped.
    if (e.busy) continue;
    // A UDP piece after the first is decided with its first piece.
    if (!e.first) continue;
    const uint32_t a = now - e.timestamp, b = e.timestamp - now;
    const uint32_t age = std::min(a, b);
    bool drop = age > kLateDropMs;
    if (!drop && age <= kFreshMs) break;
    if (!drop && e.type != media::FRAME_TYPE_KEY) drop = true;
    if (!drop) continue;
    // The frame's entries (one, or every piece up to its last) are
    // released; its reference goes once.
    uint32_t j = idx;
    for (uint32_t kk = k; kk < count; ++kk, j = (j + 1) % u.queue.capacity) {
      net_pkt_entry_t& p = u.entries[j];
      if (p.frame != e.frame) break;
      p.released = 1;
      if (p.holds_ref) (p.audio ? s.rel_audio : s.rel_video).push_back(p.frame);
      if (p.whole) break;
    }
  }
  release_collected();
}

// ---- queueing ----

namespace {

bool conn_open() { return S().open_conns > 0; }

bool preview_slot(avcodec_user_t& u, data_conn_slot_t*& d) {
  if (u.pre_conn_id < 0 || u.pre_conn_id >= kSlots) return false;
  d = &u.slots[u.pre_conn_id];
  return d->state == DATA_CONN_STATUS_PREVIEW && d->socket >= 0;
}

void fill_entry(net_pkt_entry_t& e, avcodec_user_t& u, frame_desc_t* f, const uint8_t* data, uint32_t len,
                uint8_t whole, bool audio) {
  e = net_pkt_entry_t{};
  e.type = f->frame_type;
  e.whole = whole;
  e.length = len;
  e.timestamp = f->timestamp_ms;
  e.seq = uint16_t(++u.seq[f->channel & 7]);
  e.data = data;
  e.frame = f;
  e.audio = audio;
  e.stream = uint8_t(f->stream & 1);
  e.channel = uint8_t(f->channel & 7);
}

// Pieces of 1024 bytes for a UDP preview; the last one holds the reference.
void queue_udp_pieces(avcodec_user_t& u, frame_desc_t* f, const uint8_t* data, uint32_t len, bool audio) {
  uint32_t off = 0;
  bool first = true;
  do {
    const uint32_t n = std::min(kUdpPiece, len - off);
    const bool last = off + n >= len;
    const int w = media::queue_write_index(&u.queue);
    if (w < 0) break;
    net_pkt_entry_t& e = u.entries[size_t(w)];
    fill_entry(e, u, f, data + off, n, last ? 1 : 0, audio);
    e.first = first ? 1 : 0;
    e.holds_ref = last ? 1 : 0;
    media::queue_push(&u.queue);
    off += n;
    first = false;
  } while (off < len);
}

// One video record for one user. Returns 1 when queued, 2 for "send now".
int queue_video_for(avcodec_user_t& u, data_conn_slot_t& d, frame_desc_t* f) {
  State& s = S();
  const int ch = f->channel & 7, st = f->stream & 1;
  const bool key = f->frame_type == media::FRAME_TYPE_KEY;
  // Waiting for the stream's first key frame after an open (a bit per
  // stream, so that a sub stream opened beside the main one starts at a
  // key frame of its own).
  const uint32_t wait_bit = 1u << st;
  if ((u.key_wait[ch] & wait_bit) && key) u.key_wait[ch] &= ~wait_bit;
  if (u.key_wait[ch] & wait_bit) return 0;
  uint8_t& hold = u.hold[st][ch];
  if (d.protocol == PROTO_UDP) {
    if (hold && !key) return 0;
    if (media::queue_count(&u.queue) + f->length / kUdpPiece + 1 >= u.queue.capacity) {
      hold = 1;
      u.voice.printf("x");
      return 0;
    }
    hold = 0;
    if (media::frame_ref_inc(f) == 0) return 0;
    queue_udp_pieces(u, f, f->data, f->length, false);
    return 1;
  }
  if (!((hold == 0 && media::queue_count(&u.queue) < u.win_size) || key)) {
    hold = 1;
    return 0;
  }
  int w = media::queue_write_index(&u.queue);
  int result = 1;
  if (w < 0) {
    if (!key || media::queue_count(&u.queue) == 0) {
      hold = 1;
      return 0;
    }
    // Room for the key frame: the complete entries before it go.
    while (media::queue_count(&u.queue) > 0) {
      net_pkt_entry_t* e = queue_head(u);
      if (e == nullptr || e->whole != 1 || e->busy || e->frame == nullptr) break;
      if (!e->audio) u.hold[e->stream][e->channel] = 1;
      entry_let_go(*e);
      media::queue_pop(&u.queue);
    }
    w = media::queue_write_index(&u.queue);
    if (w < 0) {
      u.voice.printf("qid=%d,qsize=%d,win_size=%d\n", u.queue.read_index, int(media::queue_count(&u.queue)),
                     int(u.win_size));
      return 0;
    }
    result = 2;
  }
  if (media::frame_ref_inc(f) == 0) return 0;
  fill_entry(u.entries[size_t(w)], u, f, f->data, f->length, 1, false);
  u.entries[size_t(w)].holds_ref = 1;
  u.entries[size_t(w)].first = 1;
  media::queue_push(&u.queue);
  if (media::queue_count(&u.queue) < u.win_size || key) hold = 0;
  (void)s;
  return result;
}

}  // namespace

void net_queue_video() {
  State& s = S();
  frame_desc_t* rec = nullptr;
  media::frame_list_net_cursor(&rec);
  if (rec == nullptr) return;
  std::vector<frame_desc_t*> visited;
  int queued = 0;
  bool send_now = false;
  frame_desc_t* last = nullptr;
  for (frame_desc_t* f = rec; f != nullptr; f = f->next.load(std::memory_order_acquire)) {
    last = f;
    visited.push_back(f);
    const int ch = f->channel & 7, st = f->stream & 1;
    for (int un = kFirstServedUser; un < kUsers; ++un) {
      avcodec_user_t& u = s.users[un];
      data_conn_slot_t* d = nullptr;
      if (!preview_slot(u, d) || !(d->mask(st) & (1u << ch))) continue;
      const int r = queue_video_for(u, *d, f);
      if (r > 0) ++queued;
      if (r == 2) send_now = true;
    }
    if (send_now || (conn_open() && queued > kQueuedPerPass)) break;
  }
  media::frame_list_net_advance(last);
  media::frame_del_batch(visited.data(), int(visited.size()));
}

void net_queue_audio() {
  State& s = S();
  frame_desc_t* rec = nullptr;
  media::audio_frame_net_cursor(&rec);
  if (rec == nullptr) return;
  std::vector<frame_desc_t*> visited;
  int queued = 0;
  frame_desc_t* last = nullptr;
  for (frame_desc_t* f = rec; f != nullptr; f = f->next.load(std::memory_order_acquire)) {
    last = f;
    visited.push_back(f);
    const int ch = f->channel & 7, st = f->stream & 1;
    if (f->length <= kAudioSampleHead) continue;
    const uint32_t payload = f->length - kAudioSampleHead;
    for (int un = kFirstServedUser; un < kUsers; ++un) {
      avcodec_user_t& u = s.users[un];
      data_conn_slot_t* d = nullptr;
      if (!preview_slot(u, d) || !(d->mask(st) & (1u << ch))) continue;
      if (!(u.audio_preview[ch] || u.open[st][ch] == 3)) continue;
      if (d->protocol == PROTO_UDP) {
        if (media::queue_count(&u.queue) + payload / kUdpPiece + 1 < u.queue.capacity &&
            media::audio_frame_ref_inc(f) > 0) {
          queue_udp_pieces(u, f, f->data + kAudioSampleHead, payload, true);
          ++queued;
        } else {
          u.voice.printf("$");
        }
      } else {
        const int w = media::queue_write_index(&u.queue);
        if (media::queue_count(&u.queue) < u.win_size && w >= 0 && media::audio_frame_ref_inc(f) > 0) {
          fill_entry(u.entries[size_t(w)], u, f, f->data + kAudioSampleHead, payload, 1, true);
          u.entries[size_t(w)].holds_ref = 1;
          u.entries[size_t(w)].first = 1;
          media::queue_push(&u.queue);
          ++queued;
        } else {
          u.voice.printf("$");
        }
      }
    }
    if (conn_open() && queued > kQueuedPerPass) break;
  }
  media::audio_frame_net_advance(last);
  media::audio_frame_del_batch(visited.data(), int(visited.size()));
}

// ---- the pass over the data connections ----

namespace {

void slot_timers(avcodec_user_t& u, int userNo, int slot, int64_t now) {
  data_conn_slot_t& d = u.slots[slot];
  download_wait_pass(d, userNo, slot, now);
  // A slot to be closed goes once its answers went out, or a second later.
  if (d.socket >= 0 && d.close_at_ms >= 0 && now >= d.close_at_ms &&
      (d.out.empty() || now >= d.close_at_ms + 1000)) {
    slot_close_all_services(u, userNo, slot);
    return;
  }
  // A PC data connection that carries nothing, either way, for the time a
  // command connection lives without its heartbeat ends as that one would
  // (a phone's connection is the server's to judge: docs/mobile.md).
  if (d.socket >= 0 && d.kind != DATA_CONN_MOBILE && now - d.active_ms >= kDataConnIdleMs) {
    d.voice.printf("user[%d] data connection %d carried nothing for %d s: closed\n", userNo, slot,
                   int(kDataConnIdleMs / 1000));
    slot_close_all_services(u, userNo, slot);
  }
}

bool slot_wants_write(const avcodec_user_t& u, const data_conn_slot_t& d, int64_t now) {
  if (d.socket < 0 || d.close_at_ms >= 0) return !d.out.empty() && d.socket >= 0;
  if (!d.out.empty()) return true;
  switch (d.state) {
    case DATA_CONN_STATUS_PREVIEW: return media::queue_count(&u.queue) > 0;
    case DATA_CONN_STATUS_DOWNLOAD:
      return now >= d.send_after_ms && (d.dl.left > 0 || d.dl.packet_sent < d.dl.packet.size());
    case DATA_CONN_STATUS_PLAYBACK: return netpb_wants_write(d);
    default: return false;
  }
}

}  // namespace

void net_io_pass(const std::vector<pollfd>& fds, const std::vector<std::pair<int, int>>& who) {
  State& s = S();
  const int64_t now = mono_ms();
  size_t k = 0;
  for (int un = 0; un < kUsers; ++un) {
    avcodec_user_t& u = s.users[un];
    for (int i = 0; i < kSlots; ++i) {
      data_conn_slot_t& d = u.slots[i];
      short rev = 0;
      while (k < who.size() && (who[k].first < un || (who[k].first == un && who[k].second < i))) ++k;
      if (k < who.size() && who[k].first == un && who[k].second == i && fds[k + 3].fd == d.socket)
        rev = fds[k + 3].revents;
      if (d.socket >= 0 && d.kind != DATA_CONN_MOBILE && d.protocol == PROTO_TCP &&
          (rev & (POLLIN | POLLHUP | POLLERR))) {
        if (d.lookup != 0 && (rev & (POLLHUP | POLLERR))) {
          // A connection that failed while its command waits for a look-up:
          // the look-up's result is dropped.
          slot_close_all_services(u, un, i);
          continue;
        }
        if (data_conn_recv(u, un, i) == -1) continue;
      }
      if (d.socket >= 0 && (rev & POLLOUT)) {
        switch (d.state) {
          case DATA_CONN_STATUS_PREVIEW: net_send_user_frames(u, un, i); break;
          case DATA_CONN_STATUS_DOWNLOAD:
            // After the last packet only answers go; the connection stays
            // until the client closes it.
            if (slot_mid_packet(d) || (slot_flush_out(d) && d.dl.left > 0 && mono_ms() >= d.send_after_ms))
              download_send(u, un, i);
            break;
          case DATA_CONN_STATUS_PLAYBACK:
            if (slot_mid_packet(d) || slot_flush_out(d)) netpb_send(u, un, i);
            break;
          default: slot_flush_out(d); break;
        }
      }
      if (d.socket >= 0 && d.state == DATA_CONN_STATUS_PREVIEW) net_drop_late_frames(u);
      slot_timers(u, un, i, now);
    }
  }
}

namespace {

// One attempt at the broker link and its registration. true when it is up.
bool broker_connect_once() {
  State& s = S();
  const int fd = net::cli_conn(media::kCapEncPath, media::kNetReqPath);
  con_printf("avcodec->fd_cap_enc=%d\n", fd);
  if (fd < 0) return false;
  s.enc.reset(fd);
  con_printf("nettrans connect to fd_enc_req succ\n");
  uint8_t reg[media::enc_cmd_t::kSize];
  media::enc_cmd_t c;
  c.cmd = media::ENC_CMD_NET_REG;
  media::enc_cmd_encode(c, reg);
  if (!net::send_whole(s.enc.get(), reg, sizeof reg)) {
    s.enc.reset();
    return false;
  }
  con_printf("nettrans registe to fd_enc_req succ\n");
  return true;
}

void connect_broker() {
  for (int i = 0; i < 10 && !g_stop; ++i) {
    if (broker_connect_once()) return;
    clk::sleep_ms(100);
  }
  con_printf("connect to fd_enc_req fail\n");
}

void avcodec_thread() {
  State& s = S();
  set_thread_name("AVCodec_trans_module");
  const int old = ::getpriority(PRIO_PROCESS, 0);
  con_printf("AVCodec old prio = %d\n", old);
  ::setpriority(PRIO_PROCESS, 0, old + 5);
  con_printf("AVCodec new prio = %d\n", ::getpriority(PRIO_PROCESS, 0));
  con_printf("kiv-pid : AVCodec_trans_module=%d\n", int(::getpid()));
  connect_broker();
  const int frame_fd = media::frame_new_frame_fd(media::FRAME_CONSUMER_NET);
  media::frame_drain_hand_over(media::FRAME_CONSUMER_NET);
  std::vector<pollfd> fds;
  std::vector<std::pair<int, int>> who;
  bool router = true;
  int64_t broker_retry_ms = 0;
  while (!g_stop) {
    const int64_t now = mono_ms();
    // The broker link comes back whenever it closed (what the channels
    // were asked stays counted at the broker).
    if (!s.enc && now >= broker_retry_ms) {
      if (!broker_connect_once()) broker_retry_ms = now + kBrokerRetryMs;
    }
    fds.clear();
    who.clear();
    fds.push_back({router ? s.link->fd() : -1, POLLIN, 0});
    fds.push_back({s.enc ? s.enc.get() : -1, POLLIN, 0});
    fds.push_back({frame_fd, POLLIN, 0});
    int wait_ms = 50;
    int64_t next_timer = -1;
    for (int un = 0; un < kUsers; ++un)
      for (int i = 0; i < kSlots; ++i) {
        const data_conn_slot_t& d = s.users[un].slots[i];
        if (d.socket < 0) continue;
        short ev = 0;
        // Not read while a command waits for its look-up (the next waits
        // in the socket).
        if (d.kind != DATA_CONN_MOBILE && d.protocol == PROTO_TCP && d.lookup == 0) ev |= POLLIN;
        if (slot_wants_write(s.users[un], d, now)) ev |= POLLOUT;
        if (((d.state == DATA_CONN_STATUS_DOWNLOAD && d.dl.left > 0) || d.dl.close_wait) && now < d.send_after_ms)
          next_timer = next_timer < 0 ? d.send_after_ms : std::min(next_timer, d.send_after_ms);
        if (d.close_at_ms >= 0) {
          // Once its time came the slot waits for its answers to go out
          // (POLLOUT), at most a second.
          const int64_t t = d.close_at_ms > now ? d.close_at_ms : d.close_at_ms + 1000;
          next_timer = next_timer < 0 ? t : std::min(next_timer, t);
        }
        fds.push_back({d.socket, ev, 0});
        who.emplace_back(un, i);
      }
    // The look-up thread's results (after the slots, whose places in the
    // list net_io_pass counts on).
    fds.push_back({lookup_fd(), POLLIN, 0});
    if (s.open_conns > 0 && media::frame_store_video_stats().list_count > 0) wait_ms = 20;
    if (next_timer >= 0) wait_ms = int(std::clamp<int64_t>(next_timer - now, 0, wait_ms));
    const int host_wait = int(std::max<int64_t>(wait_ms == 0 ? 0 : 1, clk::host_span_us(wait_ms * 1000) / 1000));
    const int n = ::poll(fds.data(), nfds_t(fds.size()), host_wait);
    if (n < 0) {
      if (errno != EINTR) std::perror("avcodec trans select:");
      continue;
    }
    if (g_stop) break;
    if (router && fds[0].revents) {
      if (s.link->receive_one() == 0) router = false;
    }
    if (fds[1].revents) {
      uint8_t junk[256];
      const ssize_t r = ::read(s.enc.get(), junk, sizeof junk);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        con_printf("nettrans: the broker link closed\n");
        s.enc.reset();
      }
    }
    if (fds[2].revents) media::frame_new_frame_clear(media::FRAME_CONSUMER_NET);
    if (fds.back().revents) data_conn_lookups_done();
    net_io_pass(fds, who);
    net_queue_video();
    net_queue_audio();
  }
}

}  // namespace

}  // namespace avc

int avcodec_trans_module_start(const AvcodecServices& services) {
  using namespace avc;
  state_create(services);
  State& s = S();
  const char* figures = std::getenv("KIV_NET_DELAY_STATS");
  g_delay.on = figures != nullptr && std::strcmp(figures, "1") == 0;
  core::ModuleConfig cfg;
  cfg.id = AV_CODEC_TRANS_MODULE;
  cfg.client_prefix = "/tmp/cli_avcodec";
  cfg.buffer_size = kModuleMsgHeadSize + 3040 + 1;
  cfg.invalid_tag = "Invalid msg to record, module id %d!\n";
  cfg.bad_body = "avcodec Invalid msg body len %d, cbSize = %d!\n";
  s.link = std::make_unique<AvcodecLink>(cfg);
  if (s.link->connect() != 0) {
    std::perror("can not send message\n");
    con_printf("AVCodec Register Failure!\n");
  }
  avcodec_install_handlers(*s.link);
  lookup_start(services);
  g_stop = false;
  try {
    g_thread = std::thread(avcodec_thread);
  } catch (...) {
    con_printf("create thread pthrCommuniManagerRecv error!\n");
    return -1;
  }
  return 0;
}

void avcodec_trans_module_stop() {
  using namespace avc;
  if (!g_state) return;
  g_stop = true;
  if (S().link) S().link->stop();
  if (g_thread.joinable()) g_thread.join();
  State& s = S();
  for (int un = 0; un < kUsers; ++un) {
    for (int i = 0; i < kSlots; ++i)
      if (s.users[un].slots[i].socket >= 0) slot_close_all_services(s.users[un], un, i);
    net_conn_queue_drain(s.users[un]);
  }
  // What was posted is served and every hold given back.
  lookup_stop();
  media::frame_drain_take_back(media::FRAME_CONSUMER_NET);
  g_state.reset();
}

core::Module* avcodec_router_link() { return avc::g_state ? avc::g_state->link.get() : nullptr; }

}  // namespace kiv::net
