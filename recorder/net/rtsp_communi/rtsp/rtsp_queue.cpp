// The RTSP server's media path: frames from the video store's RTSP cursor
// are cut into pieces of at most 1406 bytes in each playing client's send
// queue (no copy: a piece points into the frame, which holds one extra
// reference until its last piece is sent or dropped), and each piece goes
// out as one RTP packet of RFC 6184: STAP-A for a key frame's SPS and PPS,
// a single NAL unit packet, or FU-A fragments.
//
// A frame whose buffer went back to the encoder (stale) is never read: its
// pieces are dropped, with the frames behind it up to the next key frame,
// and the client waits for a key frame. A piece already in writing (its
// packet partly sent) is finished from the connection's own copy.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "media/enc_msg.h"
#include "net/rtsp_communi/rtsp/rtspserver.h"
#include "rtp_helper/rtp_helper.h"

namespace kiv::rtsp {

using media::frame_desc_t;

namespace {

constexpr uint8_t kNalSps = 0x67;
constexpr uint8_t kNalPps = 0x68;
constexpr uint8_t kStapA = 0x78;
constexpr uint8_t kFuA = 28;

// The slot whose send state `state` is (the record keeps one per slot); -1
// for a state of no slot.
int slot_of_state(const rtsp_send_state_t* state) {
  const rtsp_server_t* r = rtsp_server();
  if (r == nullptr) return -1;
  const std::less<const rtsp_send_state_t*> before;
  if (before(state, r->send_state) || !before(state, r->send_state + kRtspClients)) return -1;
  return int(state - r->send_state);
}

bool start_code_at(const uint8_t* p, uint32_t n, uint32_t i) {
  return i + 4 <= n && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1;
}

uint32_t now_ms32() {
  timeval tv;
  clk::gettime(&tv);
  return uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
}

// A client's RTP time starts at a random value (RFC 3550), never at 0:
// players take a first time of 0 for none and give the frame after it the
// same presentation time.
uint32_t random_rtp_start() {
  const uint32_t t = uint32_t(rtph::lrand48_seeded()) ^ (uint32_t(rtph::lrand48_seeded()) << 16);
  return t != 0 ? t : 1;
}

media::index_queue_t& queue_of(int slot) { return rtsp_server()->client_queues[slot]; }

rtsp_piece_t* next_write_piece(rtp_session_t* s, media::index_queue_t& q) {
  const int idx = media::queue_write_index(&q);
  if (idx < 0 || idx >= kRtpPieceSlots) return nullptr;
  rtsp_piece_t* p = &s->pieces[size_t(idx)];
  *p = rtsp_piece_t{};
  return p;
}

// One frame into one client's queue.
void take_frame(int slot, frame_desc_t* f) {
  rtsp_server_t& r = *rtsp_server();
  rtp_session_t* s = r.sessions[slot];
  media::index_queue_t& q = queue_of(slot);
  if (f->stale.load()) {
    // Its buffer is back with the encoder: nothing of it can be sent.
    s->keyframe_wait = 1;
    ++r.conn[slot].frames_dropped;
    return;
  }
  if (s->keyframe_wait && f->frame_type != media::FRAME_TYPE_KEY) {
    con_printf("=");
    ++r.conn[slot].frames_dropped;
    // A client with nothing left to send asks for the key frame it waits for.
    if (media::queue_count(&q) == 0 && tcp_link_waiting(&r.conn[slot].link) == 0) rtsp_request_key_frame(slot);
    return;
  }
  const uint8_t* p = f->data;
  uint32_t n = f->length;
  if (p == nullptr || !start_code_at(p, n, 0) || n <= 5) return;
  const uint32_t m = n / kPiecePayload;
  if (m + 1 > 2)
    con_printf("@@@@ qsize = %d , psize = %d,  max_len = %d @@@\n", int(media::queue_count(&q)), int(m + 1),
               int(q.capacity));
  if (media::queue_count(&q) + m + 1 >= q.capacity) {
    con_printf("-");
    s->keyframe_wait = 1;
    ++r.conn[slot].frames_dropped;
    return;
  }
  if (media::frame_ref_inc(f) == 0) return;
  con_printf("+");
  rtsp_conn_t& c = r.conn[slot];
  if (!c.ts_base_set) {
    c.ts_base_set = true;
    c.ts_base_ms = f->timestamp_ms;
    c.ts_start = random_rtp_start();
  }
  const uint32_t ts = c.ts_start + (f->timestamp_ms - c.ts_base_ms) * kRtpClockPerMs;
  rtsp_piece_t* sets = nullptr;
  if (f->frame_type == media::FRAME_TYPE_KEY) {
    uint32_t off = 0, len = 0;
    if (h264_find_param_set(p, n, &off, &len)) {
      sets = next_write_piece(s, q);
      sets->type = PIECE_PARAM_SETS;
      sets->len = off + len;
      sets->rtp_ts = ts;
      sets->index = 0;
      sets->count = 1;
      sets->data = p;
      sets->frame = f;
      media::queue_push(&q);
      p += off + len;
      n -= off + len;
    }
  }
  if (n > 5 && start_code_at(p, n, 0)) {
    const uint8_t h = p[4];
    p += 5;
    n -= 5;
    const uint16_t count = uint16_t(n / kPiecePayload + (n % kPiecePayload > 0 ? 1 : 0));
    for (uint16_t index = 0; n > 0; ++index) {
      rtsp_piece_t* piece = next_write_piece(s, q);
      piece->type = f->frame_type;
      piece->len = std::min(n, kPiecePayload);
      piece->last = n <= kPiecePayload ? 1 : 0;
      piece->rtp_ts = ts;
      piece->index = index;
      piece->count = count;
      piece->nal_header = h;
      piece->data = p;
      piece->frame = f;
      media::queue_push(&q);
      p += piece->len;
      n -= piece->len;
    }
  } else if (sets) {
    sets->last = 1;  // nothing but the parameter sets: they carry the frame
  } else {
    frame_desc_t* one[1] = {f};
    media::frame_del_batch(one, 1);
    return;
  }
  s->keyframe_wait = 0;
  r.rtp_ts[slot] = ts;
  ++c.frames_sent;
}

// The head of the queue holds pieces of a stale frame: they are dropped
// with the frames behind them up to the first piece of a key frame that can
// still be read.
void drop_stale(rtp_session_t* s, int slot, std::vector<frame_desc_t*>& done) {
  media::index_queue_t& q = queue_of(slot);
  bool first = true;
  while (media::queue_count(&q) > 0) {
    rtsp_piece_t* piece = &s->pieces[size_t(media::queue_read_index(&q))];
    const bool key_start =
        piece->type == PIECE_PARAM_SETS || (piece->type == media::FRAME_TYPE_KEY && piece->index == 0);
    if (!first && key_start && !piece->frame->stale.load()) break;
    first = false;
    if (piece->last) done.push_back(piece->frame);
    *piece = rtsp_piece_t{};
    media::queue_pop(&q);
  }
  rtsp_server()->send_state[slot] = rtsp_send_state_t{};
  ++rtsp_server()->conn[slot].frames_dropped;
  if (media::queue_count(&q) == 0) s->keyframe_wait = 1;
}

}  // namespace

int h264_find_param_set(const uint8_t* data, uint32_t length, uint32_t* pps_offset, uint32_t* pps_length) {
  if (data == nullptr || length < 5 || !start_code_at(data, length, 0) || data[4] != kNalSps) return 0;
  uint32_t pps = 0;
  for (uint32_t i = 4; i + 4 < length; ++i) {
    if (!start_code_at(data, length, i)) continue;
    const uint8_t b = data[i + 4];
    if (b == kNalPps) {
      pps = i;
    } else if (b != kNalSps) {
      if (pps == 0) return 0;
      *pps_offset = pps;
      *pps_length = i - pps;
      return 1;
    }
    i += 3;
  }
  return 0;
}

bool rtsp_take_frames() {
  rtsp_server_t* r = rtsp_server();
  if (r == nullptr) return false;
  frame_desc_t* visited[kFramesPerTake];
  int n = 0;
  frame_desc_t* p = nullptr;
  media::frame_list_rtsp_cursor(&p);
  while (p != nullptr && n < kFramesPerTake) {
    visited[n++] = p;
    p = p->next.load(std::memory_order_acquire);
  }
  for (int i = 0; i < n; ++i) {
    frame_desc_t* f = visited[i];
    if (f->frame_type == media::FRAME_TYPE_AUDIO || f->stream != 1) continue;
    for (int slot = 0; slot < kRtspClients; ++slot) {
      if (r->sessions[slot] == nullptr || !r->clients[slot].playing || r->channel[slot] != uint32_t(f->channel) + 1)
        continue;
      take_frame(slot, f);
    }
  }
  if (n > 0) {
    media::frame_list_rtsp_advance(visited[n - 1]);
    media::frame_del_batch(visited, n);
  }
  // Audio is never sent: every new audio frame is dropped.
  static thread_local std::vector<frame_desc_t*> audio;
  audio.clear();
  frame_desc_t* a = nullptr;
  media::audio_frame_rtsp_cursor(&a);
  while (a != nullptr && audio.size() < size_t(media::kAudioFrames)) {
    audio.push_back(a);
    a = a->next.load(std::memory_order_acquire);
  }
  if (!audio.empty()) {
    media::audio_frame_rtsp_advance(audio.back());
    media::audio_frame_del_batch(audio.data(), int(audio.size()));
  }
  return n == kFramesPerTake && p != nullptr;
}

void rtsp_queue_reset(int slot) {
  media::index_queue_t& q = queue_of(slot);
  q.read_index = q.write_index = 0;
  q.count = 0;
  q.capacity = kRtspQueueCapacity;
}

void rtsp_queue_drain(int slot) {
  rtsp_server_t& r = *rtsp_server();
  rtp_session_t* s = r.sessions[slot];
  media::index_queue_t& q = queue_of(slot);
  std::vector<frame_desc_t*> done;
  while (media::queue_count(&q) > 0) {
    const int idx = media::queue_read_index(&q);
    if (idx < 0 || s == nullptr) {
      con_printf("no fb\n");
      break;
    }
    rtsp_piece_t* piece = &s->pieces[size_t(idx)];
    if (piece->last) done.push_back(piece->frame);
    *piece = rtsp_piece_t{};
    media::queue_pop(&q);
  }
  if (!done.empty()) {
    rtsp_slot_printf(slot, "StopEncCap release squeue = %d\n", int(done.size()));
    media::frame_del_batch(done.data(), int(done.size()));
  }
}

void rtsp_send_queue(rtp_session_t* session, rtsp_send_state_t* state, int slot) {
  media::index_queue_t& q = queue_of(slot);
  if (media::queue_count(&q) == 0) return;
  rtp_tcp_link& link = rtsp_server()->conn[slot].link;
  static thread_local std::vector<frame_desc_t*> done;
  done.clear();
  while (media::queue_count(&q) > 0) {
    const int idx = media::queue_read_index(&q);
    rtsp_piece_t* piece = &session->pieces[size_t(idx)];
    if (piece->data == nullptr) {
      con_printf("packet->data == NULL\n");
      break;
    }
    if (piece->left == 0) {
      // A new packet waits for whatever the connection still has to send.
      if (session->mode == RTP_MODE_TCP && tcp_link_waiting(&link) > 0) break;
      if (piece->frame->stale.load()) {
        drop_stale(session, slot, done);
        continue;
      }
    }
    if (rtsp_send_piece(session, state, piece, idx) != 0) {
      drop_stale(session, slot, done);
      continue;
    }
    if (piece->left != 0) {
      rtsp_slot_printf(slot, "packet left = %d\n", int(piece->left));
      break;
    }
    if (piece->last) done.push_back(piece->frame);
    *state = rtsp_send_state_t{};
    *piece = rtsp_piece_t{};
    media::queue_pop(&q);
  }
  if (!done.empty()) media::frame_del_batch(done.data(), int(done.size()));
}

int rtsp_send_piece(rtp_session_t* session, rtsp_send_state_t* state, rtsp_piece_t* piece, int index) {
  if (piece->left != 0) {
    // The rest of a packet the socket took only in part.
    const int left = rtp_send_data(session, piece->rtp_ts, kRtpPayloadType, 0, 0, nullptr, nullptr, 0, nullptr, 0,
                                   0, 1);
    piece->left = left > 0 ? uint32_t(left) : 0;
    state->left = piece->left;
    if (piece->left) rtsp_slot_printf(slot_of_state(state), "-1-qid=%d, packet left = %d\n", index, int(piece->left));
    else rtp_session_update(session);
    return 0;
  }
  uint8_t payload[kPiecePayload + 2 + 16];
  uint32_t len = 0;
  int marker = 0;
  int kind = 0;
  if (piece->type == PIECE_PARAM_SETS) {
    uint32_t off = 0, plen = 0;
    // Found again in the frame (the search needs the start code after the PPS).
    if (!h264_find_param_set(piece->data, piece->frame->length, &off, &plen) || off + plen != piece->len ||
        off < 5 || plen < 5 || off + plen - 3 > sizeof payload) {
      rtp_session_update(session);
      return 0;
    }
    const uint32_t sps = off - 4, pps = plen - 4;
    payload[0] = kStapA;
    payload[1] = uint8_t(sps >> 8);
    payload[2] = uint8_t(sps);
    std::memcpy(payload + 3, piece->data + 4, sps);
    payload[3 + sps] = uint8_t(pps >> 8);
    payload[4 + sps] = uint8_t(pps);
    std::memcpy(payload + 5 + sps, piece->data + off + 4, pps);
    len = off + plen - 3;
    kind = 2;
  } else if (piece->count == 1) {
    payload[0] = uint8_t(piece->nal_header);
    std::memcpy(payload + 1, piece->data, piece->len);
    len = piece->len + 1;
    marker = 1;
    kind = 3;
  } else {
    const uint8_t indicator = uint8_t((piece->nal_header & 0x60) | kFuA);
    uint8_t fu = uint8_t(piece->nal_header & 0x1F);
    if (piece->index == 0) {
      fu |= 0x80;
    } else if (piece->index + 1 == piece->count) {
      fu |= 0x40;
      marker = 1;
    }
    payload[0] = indicator;
    payload[1] = fu;
    std::memcpy(payload + 2, piece->data, piece->len);
    len = piece->len + 2;
    kind = 4;
  }
  // The copy is good only when the frame was not released while it was read.
  if (piece->frame->stale.load()) return -1;
  state->payload = piece->data;
  state->marker = uint32_t(marker);
  state->len = len;
  const int left = rtp_send_data(session, piece->rtp_ts, kRtpPayloadType, marker, 0, nullptr, payload, int(len),
                                 nullptr, 0, 0, 0);
  if (left > 0) {
    piece->left = uint32_t(left);
    state->left = piece->left;
    rtsp_slot_printf(slot_of_state(state), "-%d-qid=%d, packet left = %d\n", kind, index, left);
  } else {
    rtp_session_update(session);
  }
  return 0;
}

uint32_t rtsp_rtp_time_now(int slot) {
  const rtsp_server_t* r = rtsp_server();
  if (r == nullptr || !r->conn[slot].ts_base_set) return 0;
  return r->conn[slot].ts_start + (now_ms32() - r->conn[slot].ts_base_ms) * kRtpClockPerMs;
}

}  // namespace kiv::rtsp
