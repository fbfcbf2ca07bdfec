/*
 * Runs RTP sessions with their RTCP reporting, over a pair of UDP sockets or interleaved on one
 * TCP link. A session keeps a table of sources by SSRC; SR, RR and SDES packets add records to it,
 * incoming RTP updates their statistics, and the next compound turns those into report blocks.
 * Outgoing compounds are also fed back through the receive path, so the session's own reports
 * update the same table and averages. Events reach the owner synchronously through one callback.
 * The owner has to call the send, receive and update functions regularly, since nothing here
 * starts a thread or a timer.
 */
#include "net/rtsp_communi/rtp/rtp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "base/clock.h"
#include "protocol/bytes.h"
#include "rtp_helper/rtp_helper.h"

namespace kiv::rtsp {

using rtph::debug_msg;

namespace {

constexpr int kRtpVersion = 2;
// SDES types start at 1, so type t is kept at index t - 1 in the per-source arrays.
constexpr int kSdesItems = 8;  // CNAME .. PRIV
// The count field of an RTCP header has five bits, so one packet can carry at most 31 blocks.
constexpr int kMaxReportBlocks = 31;
constexpr size_t kReportBlockSize = 24;
constexpr uint32_t kMinSequential = 2;
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr uint32_t kSeqMod = 1u << 16;
// Added to each compound's length before averaging, because the bandwidth share is reckoned with
// the 20-byte IPv4 and 8-byte UDP headers included.
constexpr double kUdpIpOverhead = 28;
// Members from which a BYE would be reconsidered (RFC 3550 section 6.3.7).
constexpr int kByeReconsiderMembers = 50;
constexpr int kBuckets = 11;

// Seconds as a double, the unit of the session's timers and idle times. The event timestamps come
// from now_tv() instead, so the two must not be mixed.
double now_s() { return double(clk::monotonic_us()) / 1e6; }

timeval now_tv() {
  timeval tv;
  clk::gettime(&tv);
  return tv;
}

}  // namespace

// ---- sources ----

struct rtp_source {
  uint32_t ssrc = 0;
  std::array<std::string, kSdesItems> sdes;  // CNAME .. PRIV
  // Kept apart from the strings so that an item set to an empty value still counts as present.
  std::array<bool, kSdesItems> has{};
  rtcp_sr_info sr{};
  bool has_sr = false;
  uint32_t last_sr = 0;             // middle 32 bits of the last SR's NTP time
  double last_sr_arrival = 0;
  // RFC 3550 A.1 / A.3 / A.8.
  bool probation_init = false;
  uint16_t max_seq = 0;
  // bad_seq starts at 65537, which no 16-bit sequence number can equal, so no packet matches it
  // before a jump has been recorded.
  uint32_t cycles = 0, base_seq = 0, bad_seq = kSeqMod + 1, probation = kMinSequential;
  // The two _prior values hold the totals at the last report block; the loss fraction covers only
  // what came after them.
  uint32_t received = 0, expected_prior = 0, received_prior = 0;
  int64_t transit = 0;
  double jitter = 0;
  // Set by accepted RTP and cleared once a report block about the source is written, or when a new
  // compound is prepared.
  bool should_report = false;  // sent RTP since the last report
  bool sender = false;
  bool got_bye = false;
  double last_active = 0;
};

// The buckets own the records through unique_ptr, so a raw rtp_source pointer stays good when a
// bucket vector grows and ends only when the source is deleted.
struct rtp_db {
  std::array<std::vector<std::unique_ptr<rtp_source>>, kBuckets> buckets;
  std::map<std::pair<uint32_t, uint32_t>, std::pair<rtcp_rr_entry, double>> reports;  // (reporter, reportee)
  // Must match the number of records in all buckets; get_source and delete_source keep it so and
  // mirror it into the session's ssrc_count.
  size_t count = 0;
};

// Defined here because the session owns its rtp_db through a unique_ptr, whose deleter needs the
// complete type.
rtp_session_t::~rtp_session_t() = default;

namespace {

// The event and its timestamp live on this stack frame, and data often points into a local or a
// receive buffer. A callback that wants to keep anything must copy it before it returns.
void emit(rtp_session_t* s, uint32_t ssrc, uint32_t type, const void* data) {
  if (s->callback == nullptr) return;
  const timeval tv = now_tv();
  rtp_event e;
  e.ssrc = ssrc;
  e.type = type;
  e.data = data;
  e.ts = &tv;
  s->callback(s, &e);
}

rtp_source* find_source(rtp_session_t* s, uint32_t ssrc) {
  for (auto& src : s->db->buckets[ssrc % kBuckets])
    if (src->ssrc == ssrc) return src.get();
  return nullptr;
}

// Finds or adds the record. Returns null when the table is full, so callers must check; an
// existing source is still found then. The counts are updated before SOURCE_CREATED goes out, so
// the callback sees the new member included.
rtp_source* get_source(rtp_session_t* s, uint32_t ssrc) {
  if (rtp_source* src = find_source(s, ssrc)) return src;
  if (s->db->count >= kRtpMaxSources) {
    debug_msg("source database full, 0x%08x not added\n", ssrc);
    return nullptr;
  }
  auto src = std::make_unique<rtp_source>();
  src->ssrc = ssrc;
  src->last_active = now_s();
  rtp_source* p = src.get();
  s->db->buckets[ssrc % kBuckets].push_back(std::move(src));
  ++s->db->count;
  s->ssrc_count = int(s->db->count);
  emit(s, ssrc, SOURCE_CREATED, nullptr);
  return p;
}

// Removes the source together with every stored report it made or was the subject of.
// SOURCE_DELETED is sent last, when a lookup of the SSRC already fails. An unknown SSRC does
// nothing.
void delete_source(rtp_session_t* s, uint32_t ssrc) {
  auto& b = s->db->buckets[ssrc % kBuckets];
  for (auto it = b.begin(); it != b.end(); ++it) {
    if ((*it)->ssrc != ssrc) continue;
    if ((*it)->sender && s->sender_count > 0) --s->sender_count;
    b.erase(it);
    --s->db->count;
    s->ssrc_count = int(s->db->count);
    for (auto r = s->db->reports.begin(); r != s->db->reports.end();)
      r = (r->first.first == ssrc || r->first.second == ssrc) ? s->db->reports.erase(r) : std::next(r);
    emit(s, ssrc, SOURCE_DELETED, nullptr);
    return;
  }
}

template <class F>
void for_each_source(rtp_session_t* s, F&& f) {
  // f must not add or delete sources, as that would invalidate the iteration; callers that delete
  // collect the SSRCs first.
  for (auto& b : s->db->buckets)
    for (auto& src : b) f(*src);
}

// RFC 3550 section 6.3.1 and Appendix A.7; stores the deterministic part.
double rtcp_interval(rtp_session_t* s) {
  // The minimum is halved until the first regular compound has gone out, so that a new member
  // makes itself known sooner.
  const double min_time = s->initial_rtcp ? 2.5 : 5.0;
  // While leaving, the group size is taken from the BYEs seen and not from the table.
  double n = s->sending_bye ? s->bye_count : s->ssrc_count;
  double bw = s->rtcp_bw;
  // When senders are under a quarter of the members they share 25% of the bandwidth and the
  // receivers 75%. With 100 members, 10 senders, an average size of 100 and a bandwidth of 500, a
  // sender gets 100 * 10 / 125 = 8 s and a receiver 100 * 90 / 375 = 24 s.
  if (s->sender_count > 0 && s->sender_count < n * 0.25) {
    if (s->we_sent) {
      bw *= 0.25;
      n = s->sender_count;
    } else {
      bw *= 0.75;
      n -= s->sender_count;
    }
  }
  // Before the first compound avg_rtcp_size is -1, which gives no positive interval, so the
  // minimum applies. It also applies when no bandwidth is set.
  double t = bw > 0 ? s->avg_rtcp_size * n / bw : min_time;
  if (t < min_time) t = min_time;
  // Timeouts in rtp_session_update are multiples of this value, so it is kept without the random
  // factor.
  s->rtcp_interval = t;
  // The random factor keeps members from reporting in step, and the divisor makes up for
  // reconsideration, which lengthens the mean interval. For t = 5 and a draw between 0 and 1 the
  // result lies between about 2.05 and 6.16 s.
  return t * (rtph::drand48_seeded() + 0.5) / 1.21828;
}

// ---- RFC 3550 A.1 ----
void init_seq(rtp_source* src, uint16_t seq) {
  src->base_seq = seq;
  src->max_seq = seq;
  src->bad_seq = kSeqMod + 1;
  src->cycles = 0;
  src->received = 0;
  src->received_prior = 0;
  src->expected_prior = 0;
}

// Returns true when the packet counts as received and may be delivered. A new source must first
// show two packets in sequence: 100 sets max_seq to 99, matches 99 + 1 and leaves probation at 1;
// 101 ends it and restarts the statistics at 101. Packet 100 is therefore not delivered.
bool update_seq(rtp_source* src, uint16_t seq) {
  const uint16_t udelta = uint16_t(seq - src->max_seq);
  if (!src->probation_init) {
    init_seq(src, seq);
    src->max_seq = uint16_t(seq - 1);
    src->probation = kMinSequential;
    src->probation_init = true;
  }
  if (src->probation) {
    // The cast matters at the wrap: after 65535 the next number expected is 0, not 65536.
    if (seq == uint16_t(src->max_seq + 1)) {
      --src->probation;
      src->max_seq = seq;
      if (src->probation == 0) {
        init_seq(src, seq);
        ++src->received;
        return true;
      }
    } else {
      // An out-of-sequence packet counts as the first of a new run, so one more in order is
      // enough.
      src->probation = kMinSequential - 1;
      src->max_seq = seq;
    }
    return false;
  }
  if (udelta < kMaxDropout) {
    // Within the allowed gap a smaller number means a wrap. From 65535 to 2 the distance is 3, so
    // cycles grows by 65536 and the extended number keeps rising.
    if (seq < src->max_seq) src->cycles += kSeqMod;
    src->max_seq = seq;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    // A large jump is accepted only when two consecutive numbers confirm it. With max_seq 100,
    // packet 5000 is refused and 5001 remembered; if 5001 comes next the sender is taken to have
    // restarted and the statistics begin anew.
    if (seq == src->bad_seq) {
      init_seq(src, seq);
    } else {
      src->bad_seq = (uint32_t(seq) + 1) & (kSeqMod - 1);
      return false;
    }
  }
  // Duplicates and packets up to 99 behind also get here, the late ones without moving max_seq.
  // That is how received can exceed the number expected.
  ++src->received;
  return true;
}

// One report block about src (RFC 3550 section 6.4.1, A.3).
void write_report_block(uint8_t* p, rtp_source* src) {
  const uint32_t extended_max = src->cycles + src->max_seq;
  // With base_seq 65530, one wrap and max_seq 5, the extended maximum is 65541 and 12 packets were
  // expected.
  const uint32_t expected = extended_max - src->base_seq + 1;
  int64_t lost = int64_t(expected) - int64_t(src->received);
  // The field is a signed 24-bit number; duplicates can make the loss negative.
  lost = std::clamp<int64_t>(lost, -0x800000, 0x7fffff);
  const uint32_t expected_interval = expected - src->expected_prior;
  // Writing a block closes the interval, so each call changes the source's state and must stand
  // for a block that is really sent.
  src->expected_prior = expected;
  const uint32_t received_interval = src->received - src->received_prior;
  src->received_prior = src->received;
  const int64_t lost_interval = int64_t(expected_interval) - int64_t(received_interval);
  uint32_t fraction = 0;
  // The fraction is in 1/256: 2 lost of 12 expected gives 512 / 12 = 42. A fully lost interval
  // gives 256, which is capped at 255 below so that it fits in its byte.
  if (expected_interval != 0 && lost_interval > 0) fraction = uint32_t((lost_interval << 8) / expected_interval);
  uint32_t dlsr = 0;
  // Delay since the last SR in units of 1/65536 s, so 1.5 s becomes 98304. Without an SR both this
  // field and the SR time are sent as zero.
  if (src->has_sr) dlsr = uint32_t((now_s() - src->last_sr_arrival) * 65536.0);
  proto::put_be32(p, src->ssrc);
  proto::put_be32(p + 4, (std::min<uint32_t>(fraction, 255) << 24) | (uint32_t(lost) & 0xffffff));
  proto::put_be32(p + 8, extended_max);
  proto::put_be32(p + 12, uint32_t(src->jitter));
  proto::put_be32(p + 16, src->has_sr ? src->last_sr : 0);
  proto::put_be32(p + 20, src->has_sr ? dlsr : 0);
}

// Report blocks of the sources still marked, while room remains (at most
// 31). The count written.
int write_report_blocks(rtp_session_t* s, uint8_t* p, size_t room) {
  int n = 0;
  for_each_source(s, [&](rtp_source& src) {
    if (!src.should_report || src.ssrc == s->my_ssrc) return;
    // Sources passed over for lack of room keep their mark, so format_extra_rr can pick them up in
    // the same compound.
    if (n >= kMaxReportBlocks || room < kReportBlockSize * size_t(n + 1)) return;
    write_report_block(p + kReportBlockSize * size_t(n), &src);
    src.should_report = false;
    ++n;
  });
  return n;
}

int reports_waiting(rtp_session_t* s) {
  int n = 0;
  for_each_source(s, [&](rtp_source& src) { n += (src.should_report && src.ssrc != s->my_ssrc) ? 1 : 0; });
  return n;
}

void write_header(uint8_t* p, int count, uint8_t type, size_t bytes) {
  p[0] = uint8_t(kRtpVersion << 6 | (count & 0x1f));
  p[1] = type;
  // RTCP gives lengths in 32-bit words less one: an SR with one block has 28 + 24 = 52 bytes and
  // carries 12. The byte count must be a multiple of 4.
  proto::put_be16(p + 2, uint16_t(bytes / 4 - 1));
}

// SR when RTP was sent since the last reports, else RR. Bytes written.
size_t format_report(rtp_session_t* s, uint8_t* p, size_t room, uint32_t rtp_ts, bool force_rr) {
  const bool sr = s->we_sent && !force_rr;
  // The header and SSRC take 8 bytes; an SR adds 20 bytes of sender information before the report
  // blocks.
  const size_t head = sr ? 28 : 8;
  if (room < head) return 0;
  proto::put_be32(p + 4, s->my_ssrc);
  if (sr) {
    uint32_t sec, frac;
    rtph::ntp64_time(&sec, &frac);
    proto::put_be32(p + 8, sec);
    proto::put_be32(p + 12, frac);
    proto::put_be32(p + 16, rtp_ts);
    proto::put_be32(p + 20, s->rtp_pcount);
    proto::put_be32(p + 24, s->rtp_bcount);
  }
  const int n = write_report_blocks(s, p + head, room - head);
  const size_t bytes = head + kReportBlockSize * size_t(n);
  write_header(p, n, sr ? RTCP_SR : RTCP_RR, bytes);
  return bytes;
}

// Further RRs while marked sources remain and room allows.
size_t format_extra_rr(rtp_session_t* s, uint8_t* p, size_t room) {
  size_t used = 0;
  while (reports_waiting(s) > 0 && room - used >= 8 + kReportBlockSize) {
    uint8_t* q = p + used;
    proto::put_be32(q + 4, s->my_ssrc);
    const int n = write_report_blocks(s, q + 8, room - used - 8);
    // Ends the loop if nothing could be written, since the marks would then stay and the condition
    // would remain true.
    if (n == 0) break;
    const size_t bytes = 8 + kReportBlockSize * size_t(n);
    write_header(q, n, RTCP_RR, bytes);
    used += bytes;
  }
  return used;
}

// SDES of the own source: CNAME, NOTE when set, and on every third compound
// one more item (NAME; every eighth time one of TOOL, EMAIL, PHONE, LOC, PRIV
// by turn). Bytes written (0 when it does not fit).
size_t format_sdes(rtp_session_t* s, uint8_t* p, size_t room) {
  rtp_source* own = find_source(s, s->my_ssrc);
  if (own == nullptr || room < 12) return 0;
  std::vector<int> items{RTCP_SDES_CNAME};
  if (own->has[RTCP_SDES_NOTE - 1]) items.push_back(RTCP_SDES_NOTE);
  if (s->sdes_count_pri++ % 3 == 0) {
    if (s->sdes_count_sec++ % 8 == 7) {
      static constexpr int kTurn[5] = {RTCP_SDES_TOOL, RTCP_SDES_EMAIL, RTCP_SDES_PHONE, RTCP_SDES_LOC,
                                       RTCP_SDES_PRIV};
      // The search runs from the turn's position to the end of the table without wrapping, and
      // takes the first item that is set.
      const uint32_t first = s->sdes_count_ter++ % 5;
      for (uint32_t i = first; i < 5; ++i) {
        if (own->has[size_t(kTurn[i] - 1)]) {
          items.push_back(kTurn[i]);
          break;
        }
      }
    } else if (own->has[RTCP_SDES_NAME - 1]) {
      items.push_back(RTCP_SDES_NAME);
    }
  }
  size_t off = 8;
  proto::put_be32(p + 4, s->my_ssrc);
  for (int type : items) {
    const std::string& v = own->sdes[size_t(type - 1)];
    if (!own->has[size_t(type - 1)]) continue;
    const size_t len = std::min<size_t>(v.size(), 255);
    // The 4 extra bytes are kept for the end byte and padding, which can need as many as 4 zeros.
    if (off + 2 + len + 4 > room) break;
    p[off] = uint8_t(type);
    p[off + 1] = uint8_t(len);
    std::memcpy(p + off + 2, v.data(), len);
    off += 2 + len;
  }
  // The item list ends with a zero byte and is padded to 32 bits.
  do {
    // Runs at least once, because the end byte is needed even on an aligned offset: 15 becomes 16,
    // but 16 becomes 20.
    p[off++] = 0;
  } while (off % 4 != 0);
  write_header(p, 1, RTCP_SDES, off);
  return off;
}

// Sends a built compound (buf[4..4+len) holds it; buf[0..4) is room for the
// interleave head) and processes it as if received.
void send_compound(rtp_session_t* s, uint8_t* buf, size_t len) {
  if (s->mode == RTP_MODE_TCP) {
    if (s->link == nullptr) return;
    // The interleave head of RTSP: a dollar sign, the channel (0 for RTP, 1 for RTCP here) and a
    // 16-bit length.
    buf[0] = '$';
    buf[1] = 1;
    proto::put_be16(buf + 2, uint16_t(len));
    const size_t left = tcp_link_write(s->link, buf, len + 4);
    if (left > 0) {
      // Part of the compound is still queued. New RTP is refused until a raw call to rtp_send_data
      // finds that the link has sent up to pending_end.
      s->pending = true;
      s->pending_rtp = false;
      s->pending_end = s->link->queued;
    }
  } else if (s->rtcp_socket) {
    rtph::udp_send(s->rtcp_socket, buf + 4, int(len));
  }
  ++s->rtcp_sent;
  // Feeding the compound back updates the average size, marks the own source as active and, for an
  // SR, counts it as a sender.
  rtp_session_recv_ctrl(s, buf + 4, int(len));
}

// Called once a packet is handed over in full, so the SR totals leave out RTP still waiting on the
// link. we_sent makes the next regular report an SR.
void complete_rtp(rtp_session_t* s, uint32_t payload_len) {
  ++s->rtp_pcount;
  s->rtp_bcount += payload_len;
  s->we_sent = true;
  s->last_rtp_send_time = now_s();
}

// ---- RTCP receive ----

// RFC 3550 Appendix A.2: version 2 throughout, the first packet an SR or RR
// without padding, and the packet lengths adding up to the compound's.
bool rtcp_valid(const uint8_t* buf, int len) {
  if (len < 4 || len % 4 != 0) return false;
  if ((buf[0] >> 6) != kRtpVersion || (buf[0] & 0x20) != 0) return false;
  if (buf[1] != RTCP_SR && buf[1] != RTCP_RR) return false;
  int off = 0;
  while (off < len) {
    if (len - off < 4 || (buf[off] >> 6) != kRtpVersion) return false;
    // The smallest packet is 4 bytes, so the walk always advances. The receive loop relies on this
    // check and steps by the same lengths without testing them again.
    const int plen = (proto::get_be16(buf + off + 2) + 1) * 4;
    if (plen > len - off) return false;
    off += plen;
  }
  return off == len;
}

void store_report_blocks(rtp_session_t* s, uint32_t reporter, const uint8_t* p, int count, int room) {
  const double now = now_s();
  for (int i = 0; i < count && room >= int(kReportBlockSize) * (i + 1); ++i) {
    const uint8_t* b = p + kReportBlockSize * size_t(i);
    rtcp_rr_entry e;
    e.reporter = reporter;
    e.reportee = proto::get_be32(b);
    e.fract_lost = b[4];
    int32_t lost = int32_t(proto::get_be32(b + 4) & 0xffffff);
    // Sign extension from 24 bits: 0xffffff becomes -1.
    if (lost & 0x800000) lost -= 0x1000000;
    e.total_lost = lost;
    e.last_seq = proto::get_be32(b + 8);
    e.jitter = proto::get_be32(b + 12);
    e.lsr = proto::get_be32(b + 16);
    e.dlsr = proto::get_be32(b + 20);
    // When the table is full new pairs are left out, but pairs already stored are still refreshed.
    if (s->db->reports.size() < kRtpMaxSources * 4 || s->db->reports.count({e.reporter, e.reportee}))
      s->db->reports[{e.reporter, e.reportee}] = {e, now};
  }
}

void process_sr(rtp_session_t* s, const uint8_t* p, int plen) {
  if (plen < 28) return;
  const uint32_t ssrc = proto::get_be32(p + 4);
  rtp_source* src = get_source(s, ssrc);
  if (src == nullptr) return;
  if (!src->sender) {
    src->sender = true;
    ++s->sender_count;
  }
  rtcp_sr_info sr;
  sr.ssrc = ssrc;
  sr.ntp_sec = proto::get_be32(p + 8);
  sr.ntp_frac = proto::get_be32(p + 12);
  sr.rtp_ts = proto::get_be32(p + 16);
  sr.sender_pcount = proto::get_be32(p + 20);
  sr.sender_bcount = proto::get_be32(p + 24);
  src->sr = sr;
  src->has_sr = true;
  // For seconds 0x11223344 and fraction 0x55667788 this gives 0x33445566, the form in which a
  // report block echoes it to the sender.
  src->last_sr = (sr.ntp_sec & 0xffff) << 16 | sr.ntp_frac >> 16;
  src->last_sr_arrival = now_s();
  src->last_active = src->last_sr_arrival;
  emit(s, ssrc, RX_SR, &sr);
  store_report_blocks(s, ssrc, p + 28, p[0] & 0x1f, plen - 28);
}

void process_rr(rtp_session_t* s, const uint8_t* p, int plen) {
  if (plen < 8) return;
  const uint32_t ssrc = proto::get_be32(p + 4);
  rtp_source* src = get_source(s, ssrc);
  if (src == nullptr) return;
  src->last_active = now_s();
  const int count = p[0] & 0x1f;
  if (count == 0) emit(s, ssrc, RX_RR_EMPTY, nullptr);
  store_report_blocks(s, ssrc, p + 8, count, plen - 8);
}

void process_sdes(rtp_session_t* s, const uint8_t* p, int plen) {
  int chunks = p[0] & 0x1f;
  int off = 4;
  while (chunks-- > 0 && off + 4 <= plen) {
    const uint32_t ssrc = proto::get_be32(p + off);
    off += 4;
    rtp_source* src = get_source(s, ssrc);
    // The end type is 0, so inside the loop type is at least 1 and type - 1 is a valid index.
    // Items of an unlisted source or with an unknown type are stepped over, not stored.
    while (off < plen && p[off] != RTCP_SDES_END) {
      if (off + 2 > plen) return;
      const uint8_t type = p[off];
      const uint8_t len = p[off + 1];
      if (off + 2 + len > plen) return;
      if (src && type <= RTCP_SDES_PRIV) {
        src->sdes[type - 1].assign(reinterpret_cast<const char*>(p + off + 2), len);
        src->has[type - 1] = true;
        src->last_active = now_s();
        rtcp_sdes_item item;
        item.type = type;
        item.length = len;
        item.data = src->sdes[type - 1].c_str();
        emit(s, ssrc, RX_SDES, &item);
      }
      off += 2 + len;
    }
    // The end byte, then padding to 32 bits.
    off = (off + 4) & ~3;
  }
}

// Only marks the source; rtp_session_update deletes it after 2 s without activity, so that
// stragglers don't bring it back as a new member. An unknown SSRC is reported to the callback but
// gets no record.
void process_bye(rtp_session_t* s, const uint8_t* p, int plen) {
  const int count = p[0] & 0x1f;
  for (int i = 0; i < count && 4 + 4 * (i + 1) <= plen; ++i) {
    const uint32_t ssrc = proto::get_be32(p + 4 + 4 * i);
    if (rtp_source* src = find_source(s, ssrc)) {
      src->got_bye = true;
      src->last_active = now_s();
    }
    if (s->sending_bye) ++s->bye_count;
    emit(s, ssrc, RX_BYE, nullptr);
  }
}

void process_app(rtp_session_t* s, const uint8_t* p, int plen) {
  if (plen < 12) return;
  rtcp_app_view a;
  a.subtype = p[0] & 0x1f;
  a.ssrc = proto::get_be32(p + 4);
  // Exactly four bytes are copied and no terminator is added. a.data points into the packet buffer
  // and holds only during the callback.
  std::memcpy(a.name, p + 8, 4);
  a.data = p + 12;
  a.length = plen - 12;
  emit(s, a.ssrc, RX_APP, &a);
}

}  // namespace

// ---- the connection's output ----

void tcp_link_reset(rtp_tcp_link* link, int fd) {
  link->fd = fd;
  link->out.clear();
  link->off = 0;
  link->queued = link->sent = 0;
  link->error = 0;
}

// Sends what the socket takes without blocking and returns the bytes still queued. A full socket
// just ends the loop, while any other failure is kept in error and stops all sending until the
// link is reset.
size_t tcp_link_flush(rtp_tcp_link* link) {
  while (link->off < link->out.size() && link->error == 0) {
    const ssize_t r = ::send(link->fd, link->out.data() + link->off, link->out.size() - link->off,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) link->error = errno ? errno : EIO;
      break;
    }
    link->off += size_t(r);
    link->sent += uint64_t(r);
    if (r == 0) break;
  }
  if (link->off == link->out.size()) {
    // The sent part is dropped only when everything is out, or when it exceeds 64 KiB and half of
    // the buffer, which keeps the cost of moving the rest low. queued and sent are running totals
    // and are not affected.
    link->out.clear();
    link->off = 0;
  } else if (link->off > 65536 && link->off * 2 > link->out.size()) {
    link->out.erase(0, link->off);
    link->off = 0;
  }
  return link->out.size() - link->off;
}

size_t tcp_link_write(rtp_tcp_link* link, const void* data, size_t len) {
  link->out.append(static_cast<const char*>(data), len);
  link->queued += len;
  tcp_link_flush(link);
  const uint64_t end = link->queued;
  // Counts only bytes of this write. With 100 bytes waiting from before and 50 added, a blocked
  // socket gives min(150, 50) = 50.
  return end > link->sent ? size_t(std::min<uint64_t>(end - link->sent, len)) : 0;
}

// ---- sessions ----

rtp_session_t* rtp_session_open(const char* addr, uint8_t mode, uint16_t rx_port, uint16_t tx_port, int ttl,
                                double rtcp_bw, rtp_callback callback, void* userdata) {
  return rtp_session_create(addr, nullptr, mode, rx_port, tx_port, ttl, rtcp_bw, callback, userdata);
}

rtp_session_t* rtp_session_create(const char* addr, const char* iface, uint8_t mode, uint16_t rx_port,
                                  uint16_t tx_port, int ttl, double rtcp_bw, rtp_callback callback, void* userdata) {
  if (addr == nullptr || mode > RTP_MODE_TCP) return nullptr;
  if (mode == RTP_MODE_UDP) {
    if (ttl < 0) {
      debug_msg("ttl must be greater than zero\n");
      return nullptr;
    }
    if (rx_port % 2) {
      debug_msg("rx_port must be even\n");
      return nullptr;
    }
    if (tx_port % 2) {
      debug_msg("tx_port must be even, tx_port = %d\n", tx_port);
      return nullptr;
    }
  }
  auto* s = new (std::nothrow) rtp_session_t;
  if (s == nullptr) return nullptr;
  s->db = std::make_unique<rtp_db>();
  s->addr = rtph::xstrdup(addr);
  s->ttl = std::min(ttl, kRtpMaxTtl);
  s->rx_port = rx_port;
  s->tx_port = tx_port;
  s->mode = mode;
  if (mode == RTP_MODE_UDP) {
    s->rtp_socket = rtph::udp_init_if(addr, iface, rx_port, tx_port, s->ttl);
    // RTCP uses the port after the RTP one, which is why both port numbers had to be even.
    s->rtcp_socket = s->rtp_socket ? rtph::udp_init_if(addr, iface, uint16_t(rx_port + 1), uint16_t(tx_port + 1),
                                                       s->ttl)
                                   : nullptr;
    if (s->addr == nullptr || s->rtp_socket == nullptr || s->rtcp_socket == nullptr) {
      rtph::udp_exit(s->rtp_socket);
      rtph::udp_exit(s->rtcp_socket);
      rtph::xfree(s->addr);
      delete s;
      return nullptr;
    }
  }
  s->my_ssrc = uint32_t(rtph::lrand48_seeded());
  s->avg_rtcp_size = -1;
  s->initial_rtcp = true;
  s->callback = callback;
  s->rtcp_bw = rtcp_bw;
  s->userdata = userdata;
  s->rtp_seq = uint16_t(rtph::lrand48_seeded());
  const double now = now_s();
  s->last_rtcp_send_time = s->last_update = s->next_rtcp_send_time = now;
  s->next_rtcp_send_time += rtcp_interval(s);
  // Adds the own source, which needs my_ssrc and the callback in place. The callback thus gets
  // SOURCE_CREATED before the caller has the session pointer.
  if (get_source(s, s->my_ssrc) == nullptr) {
    rtp_session_done(s, mode);
    return nullptr;
  }
  rtp_session_set_sdes(s, s->my_ssrc, RTCP_SDES_CNAME, kRtpCname, int(std::strlen(kRtpCname)));
  return s;
}

void rtp_session_set_link(rtp_session_t* s, rtp_tcp_link* link) {
  if (s) s->link = link;
}

// Returns 0 when done, -1 when refused, or the number of bytes still waiting on the link. After a
// positive result the caller repeats with raw set, which sends queued bytes only and ignores the
// packet arguments.
int rtp_send_data(rtp_session_t* s, uint32_t rtp_ts, uint8_t pt, int marker, int cc, const uint32_t* csrc,
                  const uint8_t* data, int len, const uint8_t* ext, uint16_t ext_len, uint16_t ext_type, int raw) {
  if (s == nullptr) return -1;
  if (raw) {
    if (s->mode != RTP_MODE_TCP || s->link == nullptr || !s->pending) return -1;
    tcp_link_flush(s->link);
    if (s->link->sent < s->pending_end) return int(s->pending_end - s->link->sent);
    s->pending = false;
    // The waiting bytes may belong to a compound, which must not be added to the RTP totals.
    if (s->pending_rtp) complete_rtp(s, s->pending_payload);
    return 0;
  }
  if (len <= 0 || data == nullptr || cc < 0 || cc > 15 || (cc > 0 && csrc == nullptr)) return -1;
  if (s->pending) return -1;
  const size_t head = s->mode == RTP_MODE_TCP ? 4 : 0;
  const size_t plen = 12 + 4 * size_t(cc) + (ext ? 4 + 4 * size_t(ext_len) : 0) + size_t(len);
  // The interleave head has a 16-bit length, and the whole packet is built in the session's
  // scratch buffer.
  if (plen > 0xffff || head + plen > s->scratch.size()) return -1;
  uint8_t* p = s->scratch.data() + head;
  p[0] = uint8_t(kRtpVersion << 6 | (ext ? 0x10 : 0) | cc);
  p[1] = uint8_t((marker ? 0x80 : 0) | (pt & 0x7f));
  proto::put_be16(p + 2, s->rtp_seq);
  s->rtp_seq = uint16_t(s->rtp_seq + 1);
  proto::put_be32(p + 4, rtp_ts);
  proto::put_be32(p + 8, s->my_ssrc);
  size_t off = 12;
  for (int i = 0; i < cc; ++i, off += 4) proto::put_be32(p + off, csrc[i]);
  if (ext) {
    proto::put_be16(p + off, ext_type);
    proto::put_be16(p + off + 2, ext_len);
    std::memcpy(p + off + 4, ext, 4 * size_t(ext_len));
    off += 4 + 4 * size_t(ext_len);
  }
  std::memcpy(p + off, data, size_t(len));
  if (s->mode == RTP_MODE_UDP) {
    // A datagram that could not be sent whole is not counted, yet it has used up its sequence
    // number and the call still returns 0.
    if (rtph::udp_send(s->rtp_socket, p, int(plen)) == int(plen)) complete_rtp(s, uint32_t(len));
    return 0;
  }
  if (s->link == nullptr) return -1;
  s->scratch[0] = '$';
  s->scratch[1] = 0;
  proto::put_be16(s->scratch.data() + 2, uint16_t(plen));
  const size_t left = tcp_link_write(s->link, s->scratch.data(), plen + 4);
  if (left == 0) {
    complete_rtp(s, uint32_t(len));
    return 0;
  }
  s->pending = true;
  s->pending_rtp = true;
  s->pending_end = s->link->queued;
  s->pending_payload = uint32_t(len);
  return int(left);
}

void rtp_session_send_ctrl(rtp_session_t* s, uint32_t rtp_ts, rtcp_app_callback app) {
  if (s == nullptr) return;
  const double now = now_s();
  if (now < s->next_rtcp_send_time) return;
  // Interleaved: a compound never goes in behind bytes still waiting; it is
  // sent in a later pass.
  if (s->mode == RTP_MODE_TCP && (s->link == nullptr || tcp_link_waiting(s->link) > 0)) return;
  const double t = rtcp_interval(s) / 1.0;  // no CSRCs: interval / (0 + 1)
  // Timer reconsideration: the interval is worked out anew from the present membership. If the
  // group has grown since the timer was set, the compound is put off instead of sent.
  if (s->last_rtcp_send_time + t <= now) {
    uint8_t buf[4 + kRtcpMaxSize];
    uint8_t* p = buf + 4;
    size_t len = format_report(s, p, kRtcpMaxSize, rtp_ts, false);
    len += format_sdes(s, p + len, kRtcpMaxSize - len);
    len += format_extra_rr(s, p + len, kRtcpMaxSize - len);
    if (app) {
      for (;;) {
        const int room = int(kRtcpMaxSize - len);
        // An APP packet needs at least 12 bytes. The callback is asked again until it returns 0 or
        // the room is used up; a length that isn't a multiple of 4 is dropped, as it would make
        // the compound invalid.
        if (room < 12) break;
        const int n = app(s, rtp_ts, room, p + len);
        if (n <= 0 || n > room || n % 4 != 0) break;
        len += size_t(n);
      }
    }
    s->initial_rtcp = false;
    s->last_rtcp_send_time = now;
    s->next_rtcp_send_time = now + rtcp_interval(s);
    // Must come before send_compound: the own SR is processed there and counts this session as a
    // sender again. Done afterwards, that count would be lost.
    s->sender_count = 0;
    for_each_source(s, [](rtp_source& src) {
      src.sender = false;
      src.should_report = false;
    });
    send_compound(s, buf, len);
  } else {
    s->next_rtcp_send_time = s->last_rtcp_send_time + t;  // reconsidered
  }
  s->ssrc_count_prev = s->ssrc_count;
}

// Reads one datagram at most. Returns 1 if something was read, even if it was dropped, so a caller
// can loop until 0.
int rtp_session_recv(rtp_session_t* s, uint32_t /*rtp_ts*/) {
  if (s == nullptr || s->mode != RTP_MODE_UDP || s->rtp_socket == nullptr) return 0;
  auto* pkt = static_cast<rtp_packet*>(rtph::xmalloc(sizeof(rtp_packet)));
  if (pkt == nullptr) return 0;
  new (pkt) rtp_packet;
  const int n = rtph::udp_recv(s->rtp_socket, pkt->buf, int(kRtpMaxRecv));
  bool keep = false;
  if (n >= 12 && (pkt->buf[0] >> 6) == kRtpVersion) {
    const uint8_t* b = pkt->buf;
    pkt->version = uint8_t(b[0] >> 6);
    pkt->padding = uint8_t((b[0] >> 5) & 1);
    pkt->extension = uint8_t((b[0] >> 4) & 1);
    pkt->cc = uint8_t(b[0] & 15);
    pkt->marker = uint8_t(b[1] >> 7);
    pkt->pt = uint8_t(b[1] & 0x7f);
    pkt->seq = proto::get_be16(b + 2);
    pkt->ts = proto::get_be32(b + 4);
    pkt->ssrc = proto::get_be32(b + 8);
    int off = 12 + 4 * pkt->cc;
    // The extension's length field counts 32-bit words after its own 4-byte head.
    if (pkt->extension && off + 4 <= n) off += 4 + 4 * proto::get_be16(b + off + 2);
    int end = n;
    // The last byte tells how much padding there is, itself included; the test of off against end
    // drops packets that claim more than they hold.
    if (pkt->padding && n > 0) end -= b[n - 1];
    // RTP alone adds no source: packets are dropped until RTCP from that SSRC has made a record.
    rtp_source* src = find_source(s, pkt->ssrc);
    if (off <= end && src != nullptr && update_seq(src, pkt->seq)) {
      pkt->payload = b + off;
      pkt->payload_len = end - off;
      const double now = now_s();
      src->last_active = now;
      // Jitter at the 90 kHz video clock (RFC 3550 A.8).
      const int64_t arrival = int64_t(now * 90000.0);
      const int64_t transit = arrival - int64_t(pkt->ts);
      // The first accepted packet has no earlier transit time to compare with. After it each
      // difference moves the estimate by a sixteenth: from 0, a difference of 160 gives 10.
      if (src->received > 1) {
        const int64_t d = std::llabs(transit - src->transit);
        src->jitter += (double(d) - src->jitter) / 16.0;
      }
      src->transit = transit;
      if (!src->should_report) {
        src->should_report = true;
        if (!src->sender) {
          src->sender = true;
          ++s->sender_count;
        }
      }
      emit(s, pkt->ssrc, RX_RTP, pkt);
      keep = false;
    }
  }
  (void)keep;
  // The packet was built by placement new in xmalloc memory, so it is destroyed and freed by hand.
  // The payload is gone once the callback returns.
  pkt->~rtp_packet();
  rtph::xfree(pkt);
  return n > 0 ? 1 : 0;
}

void rtp_session_recv_ctrl(rtp_session_t* s, const uint8_t* buf, int len) {
  if (s == nullptr || buf == nullptr) return;
  if (!rtcp_valid(buf, len)) {
    debug_msg("invalid RTCP compound of %d bytes dropped\n", len);
    return;
  }
  const double size = len + kUdpIpOverhead;
  // The first compound sets the average and later ones weigh 1/16: from 100, a size of 228 gives
  // 108.
  s->avg_rtcp_size = s->avg_rtcp_size < 0 ? size : size / 16.0 + s->avg_rtcp_size * 15.0 / 16.0;
  const uint32_t first_ssrc = len >= 8 ? proto::get_be32(buf + 4) : 0;
  emit(s, first_ssrc, RX_RTCP_START, nullptr);
  for (int off = 0; off < len;) {
    const uint8_t* p = buf + off;
    const int plen = (proto::get_be16(p + 2) + 1) * 4;
    switch (p[1]) {
      case RTCP_SR: process_sr(s, p, plen); break;
      case RTCP_RR: process_rr(s, p, plen); break;
      case RTCP_SDES: process_sdes(s, p, plen); break;
      case RTCP_BYE: process_bye(s, p, plen); break;
      case RTCP_APP: process_app(s, p, plen); break;
      default: break;
    }
    off += plen;
  }
  emit(s, first_ssrc, RX_RTCP_FINISH, nullptr);
}

void rtp_session_update(rtp_session_t* s) {
  if (s == nullptr) return;
  const double now = now_s();
  if (now - s->last_update < 1.0) return;
  s->last_update = now;
  const double interval = s->rtcp_interval;
  // After two intervals without RTP the session reports as a receiver again, with an RR.
  if (s->we_sent && now - s->last_rtp_send_time >= 2 * interval) s->we_sent = false;
  std::vector<uint32_t> doomed;
  for_each_source(s, [&](rtp_source& src) {
    if (src.ssrc == s->my_ssrc) return;
    const double idle = now - src.last_active;
    // After a BYE the 2 s limit replaces the interval-based ones. With an interval of 5 s, other
    // sources lose sender status after 10 s idle and are deleted after 25 s.
    if (src.got_bye) {
      if (idle >= 2.0) doomed.push_back(src.ssrc);
      return;
    }
    if (src.sender && idle >= 2 * interval) {
      src.sender = false;
      if (s->sender_count > 0) --s->sender_count;
    }
    if (idle >= 5 * interval) doomed.push_back(src.ssrc);
  });
  for (uint32_t ssrc : doomed) delete_source(s, ssrc);
  for (auto it = s->db->reports.begin(); it != s->db->reports.end();) {
    if (now - it->second.second >= 3 * interval) {
      // Copied first, because erasing the entry destroys it before the event is sent.
      const rtcp_rr_entry e = it->second.first;
      it = s->db->reports.erase(it);
      emit(s, e.reportee, RR_TIMEOUT, &e);
    } else {
      ++it;
    }
  }
}

void rtp_send_bye_now(rtp_session_t* s) {
  if (s == nullptr) return;
  uint8_t buf[4 + kRtcpMaxSize];
  uint8_t* p = buf + 4;
  // A valid compound must open with a report, so an RR goes first, with 8 bytes held back for the
  // BYE.
  size_t len = format_report(s, p, kRtcpMaxSize - 8, 0, true);
  write_header(p + len, 1, RTCP_BYE, 8);
  proto::put_be32(p + len + 4, s->my_ssrc);
  len += 8;
  // Set before sending, so that the own BYE is counted when the compound is processed.
  s->sending_bye = true;
  send_compound(s, buf, len);
}

void rtp_session_send_bye(rtp_session_t* s) {
  if (s == nullptr) return;
  // A session that never sent anything leaves silently.
  if (s->rtp_pcount == 0 && s->initial_rtcp) return;
  // With many members RFC 3550 section 6.3.7 would have the BYE wait; here it
  // goes at once, so that leaving never holds up the server's other clients.
  if (s->ssrc_count >= kByeReconsiderMembers) debug_msg("BYE sent at once with %d members\n", s->ssrc_count);
  rtp_send_bye_now(s);
}

// Sends no BYE; that has to be done beforehand. The callback still gets SOURCE_DELETED for every
// source, the own one last, so userdata must be valid until this returns. The TCP link is left
// untouched, and the session pointer is invalid afterwards.
void rtp_session_done(rtp_session_t* s, uint8_t mode) {
  if (s == nullptr) return;
  std::vector<uint32_t> others;
  for_each_source(s, [&](rtp_source& src) {
    if (src.ssrc != s->my_ssrc) others.push_back(src.ssrc);
  });
  for (uint32_t ssrc : others) delete_source(s, ssrc);
  delete_source(s, s->my_ssrc);
  if (mode == RTP_MODE_UDP || s->mode == RTP_MODE_UDP) {
    rtph::udp_exit(s->rtp_socket);
    rtph::udp_exit(s->rtcp_socket);
  }
  rtph::xfree(s->addr);
  delete s;
}

uint32_t rtp_session_ssrc(const rtp_session_t* s) { return s ? s->my_ssrc : 0; }

int rtp_session_set_sdes(rtp_session_t* s, uint32_t ssrc, int type, const char* value, int length) {
  if (s == nullptr || type < RTCP_SDES_CNAME || type > RTCP_SDES_PRIV || value == nullptr || length < 0) return 0;
  rtp_source* src = find_source(s, ssrc);
  if (src == nullptr) return 0;
  // Cut to 255 bytes, the most an SDES length byte can express.
  src->sdes[size_t(type - 1)].assign(value, size_t(std::min(length, 255)));
  src->has[size_t(type - 1)] = true;
  return 1;
}

// The pointer belongs to the source record and holds until the item is set again or the source is
// deleted.
const char* rtp_session_get_sdes(rtp_session_t* s, uint32_t ssrc, int type) {
  if (s == nullptr || type < RTCP_SDES_CNAME || type > RTCP_SDES_PRIV) return nullptr;
  rtp_source* src = find_source(s, ssrc);
  if (src == nullptr || !src->has[size_t(type - 1)]) return nullptr;
  return src->sdes[size_t(type - 1)].c_str();
}

void rtp_set_option(rtp_session_t* s, int option, int value) {
  if (s == nullptr || (value != 0 && value != 1)) return;
  if (option < 1 || option > 4) return;
  s->options[size_t(option - 1)] = uint8_t(value);
}

int rtp_session_rtp_fd(const rtp_session_t* s) { return s ? rtph::udp_fd(s->rtp_socket) : -1; }
int rtp_session_rtcp_fd(const rtp_session_t* s) { return s ? rtph::udp_fd(s->rtcp_socket) : -1; }
// Includes the session's own source.
int rtp_session_members(const rtp_session_t* s) { return s ? int(s->db->count) : 0; }

}  // namespace kiv::rtsp
