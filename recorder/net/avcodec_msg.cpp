// The network data module's router commands: picture colour, encoder
// parameters, record OSD, live channels, audio preview, the data-connection
// announcements and the encoder forwards; the update gate in front of them.
#include <cstring>
#include <unistd.h>

#include "base/console.h"
#include "core/config_sections.h"
#include "core/sysvars.h"
#include "media/enc_msg.h"
#include "net/avcodec_internal.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/mobile_tlv.h"
#include "protocol/module_msg.h"
#include "protocol/return_codes.h"

namespace kiv::net::avc {

using namespace kiv::proto;
using core::CfgSection;
using core::ModuleMsg;

namespace {

// Exact body sizes in bytes; a set or start whose size differs is turned away before its body is
// read. A data-connection body holds the protocol as 16 bits at 0, the socket at 8 and the kind at
// 12, both 32 bits, little-endian.
constexpr size_t kColorSize = 4, kEncParamSize = 8, kOsdSize = 36, kDataConnBody = 16;

AvcodecLink& L() { return *S().link; }
// The user number travels in the upper half of seq: 0x00030000 is user 3. The value comes from the
// message, so it is held against kUsers before it indexes the users.
int user_of(const ModuleMsg& m) { return int(m.head.seq >> 16); }
// The voice of the lines about a command: its user's (user_voice).
Voice voice_of(const ModuleMsg& m) { return user_voice(user_of(m)); }

void reply(const ModuleMsg& m, uint32_t code, const void* body = nullptr, uint32_t len = 0) {
  L().reply(m, code, body, len);
}

// Prints the refused command and answers it with the given code; nothing else changes.
void proc_net_err_cmd(const ModuleMsg& m, uint32_t code) {
  voice_of(m).printf("err cmd %x, op %x, ch %d\n", m.head.cmd.cmdTag, m.head.cmd.operateType, int(m.head.cmd.channel));
  reply(m, code);
}

// A new capacity starts from an empty queue (what was queued goes).
void set_queue_capacity(avcodec_user_t& u, uint16_t capacity) {
  // An unchanged capacity keeps what is queued. Otherwise the drain comes first: queued entries
  // hold pins and references on frame records, and a plain reset of the queue would lose them.
  if (u.queue.capacity == capacity) return;
  net_conn_queue_drain(u);
  u.queue = media::index_queue_t{};
  u.queue.capacity = capacity;
}

// Needed before a channel is used as an array index or as a shift count in the channel masks.
bool channel_ok(const ModuleMsg& m) { return m.head.cmd.channel < kChannels; }

// The command's tag goes as the parameter, and the requester's seq goes unchanged, so the log
// entry keeps its user.
void log_event(const ModuleMsg& m) {
  net_msg_send(LOG_MANAGE_MODULE, m.head.seq, LOG_CMD_ADD, m.head.cmd.cmdTag, OP_SET, m.head.cmd.channel, 0);
}

// The record OSD to module 2 (which passes it to the menu program), with
// the channel's main-stream encode size in its last byte.
void notify_osd(int ch, uint8_t encode_size, uint16_t op, bool with_body) {
  uint8_t osd[kOsdSize] = {};
  core::cfg_get_raw(CfgSection::osd_overlay, ch, osd);
  // Only this copy carries the size; SetRecOsdPara stores the record with 0 in this byte.
  osd[kOsdSize - 1] = encode_size;
  net_msg_send(COMMUNI_MANAGE_MODULE, 0, AVCODEC_NOTIFY_REC_OSD, 0, op, uint16_t(ch), 0, with_body ? osd : nullptr,
               with_body ? uint32_t(kOsdSize) : 0);
}

// ---- picture colour ----

void proc_chn_color(const ModuleMsg& m) {
  const int ch = m.head.cmd.channel;
  if (!channel_ok(m)) return reply(m, AVCODEC_ERROR_PARAM);
  uint8_t color[kColorSize] = {};
  if (m.head.cmd.operateType == OP_GET) {
    core::cfg_get_raw(CfgSection::chn_color, ch, color);
    return reply(m, 0, color, kColorSize);
  }
  // Operations other than get and set end here without a reply.
  if (m.head.cmd.operateType != OP_SET) return;
  if (m.size != kColorSize) return reply(m, AVCODEC_ERROR_PARAM);
  // The service is optional. It gets the colour before the store, so the picture changes even when
  // the store then fails and the reply is an error.
  if (S().services.chip_color) S().services.chip_color(ch, m.body);
  const int r = core::cfg_set_raw(CfgSection::chn_color, ch, std::span<const uint8_t>(m.body, kColorSize));
  reply(m, r == 0 ? 0u : uint32_t(AVCODEC_ERROR_PARAM));
}

// ---- encoder parameters ----

void proc_net_encode_param(const ModuleMsg& m, int stream) {
  // Works in a fixed order: check, bring the values into range, compare with the stored record,
  // store, spread a new main-stream size to the other channels, reply, and last tell the encoder
  // broker.
  const int ch = m.head.cmd.channel;
  const CfgSection sec = stream ? CfgSection::sub_enc_param : CfgSection::enc_param;
  if (!channel_ok(m)) return reply(m, AVCODEC_ERROR_PARAM);
  uint8_t stored[kEncParamSize] = {};
  core::cfg_get_raw(sec, ch, stored);
  if (m.head.cmd.operateType == OP_GET) return reply(m, 0, stored, kEncParamSize);
  if (m.head.cmd.operateType != OP_SET) return;
  // The encode size indexes the encoder's tables: one outside them is refused.
  if (m.size != kEncParamSize || m.body[1] > 7) return reply(m, AVCODEC_ERROR_PARAM);
  uint8_t p[kEncParamSize];
  std::memcpy(p, m.body, kEncParamSize);
  // The sub stream has a fixed size (byte 1) and a fixed byte 4, and at most 3 in byte 2, whatever
  // was asked. This runs before the rate limit, which is looked up by the size in byte 1.
  if (stream) {
    p[1] = 1;
    if (p[2] > 3) p[2] = 3;
    p[4] = 20;
  }
  const int vs = core::sysVideoFormat.load();
  // The highest rate depends on the video format and the size. A format other than 0 or 1 allows
  // only 1. With a limit of 12, a request for 25 is stored as 12, and a request for 0 as 1.
  const int limit = (vs == 0 || vs == 1) ? core::cfg_frame_rate_limit(vs, p[1]) : 1;
  if (p[2] > limit) p[2] = uint8_t(limit);
  if (p[2] == 0) p[2] = 1;
  // Compared after the adjustments, so a request that differs only in values that are overridden
  // changes nothing: a sub-stream request with 50 in byte 4 becomes 20 and matches a stored 20.
  // Such a request is answered with success, without a store, a log entry or an encoder command.
  if (std::memcmp(p, stored, kEncParamSize) == 0) return reply(m, 0);
  // Channel 0's size as it was before this change: a change made on channel
  // 0 itself reaches the others too.
  uint8_t ch0[kEncParamSize] = {};
  core::cfg_get_raw(CfgSection::enc_param, 0, ch0);
  // In effect at once; a store that did not reach the flash is answered as
  // a failure (it would not hold after a restart).
  bool kept = core::cfg_set_raw(sec, ch, std::span<const uint8_t>(p, kEncParamSize)) == 0;
  log_event(m);
  // The main-stream size is kept the same on all channels, with channel 0 as the measure. If
  // channel 0 had size 2 and channel 3 is set to 5, every channel's record gets 5; if the new size
  // equals channel 0's, only the record stored above changes.
  if (stream == 0 && p[1] != ch0[1]) {
    for (int c = 0; c < kChannels; ++c) {
      uint8_t q[kEncParamSize] = {};
      core::cfg_get_raw(CfgSection::enc_param, c, q);
      q[1] = p[1];
      // The changed channel takes its whole new record from p, so the result does not rest on what
      // the read above returned.
      if (c == ch) std::memcpy(q, p, kEncParamSize);
      if (core::cfg_set_raw(CfgSection::enc_param, c, std::span<const uint8_t>(q, kEncParamSize)) != 0) kept = false;
    }
    // The other channels keep their rates, as far as the new size allows.
    core::cfg_frame_rates_clamp(vs, p[1]);
    // Each channel's OSD is stopped and started again, the changed channel included, because the
    // start message carries the encode size along with the stored OSD.
    for (int c = 0; c < kChannels; ++c) {
      notify_osd(c, p[1], OP_STOP, false);
      notify_osd(c, p[1], OP_START, true);
    }
  }
  reply(m, kept ? 0u : uint32_t(AVCODEC_ERROR_PARAM));
  // Sent after the store, and also when the store did not reach the flash, since the new values
  // are in effect already.
  enc_send(media::ENC_CMD_PARAM, ch, stream);
}

// ---- record OSD ----

void SetRecOsdPara(const ModuleMsg& m) {
  const int ch = m.head.cmd.channel;
  if (!channel_ok(m)) return reply(m, AVCODEC_ERROR_PARAM);
  uint8_t stored[kOsdSize] = {};
  core::cfg_get_raw(CfgSection::osd_overlay, ch, stored);
  if (m.head.cmd.operateType == OP_GET) return reply(m, 0, stored, kOsdSize);
  if (m.head.cmd.operateType != OP_SET) return;
  bool ok = m.size == kOsdSize;
  if (ok) {
    // The OSD record is eight 32-bit numbers (three x/y pairs and two more values), then single
    // bytes from 32 on. The y limit follows the video format: 480 lines for format 1, 576
    // otherwise.
    const uint32_t ymax = core::sysVideoFormat.load() == 1 ? 480 : 576;
    uint32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = get_le32(m.body + 4 * i);
    // The comparison is unsigned, so a negative x such as -1 reads as 4294967295 and fails the
    // limit.
    for (int i : {0, 2, 4}) ok = ok && v[i] <= 720;
    for (int i : {1, 3, 5}) ok = ok && int32_t(v[i]) >= 0 && v[i] <= ymax;
    for (int i : {6, 7}) ok = ok && v[i] <= 510;
  }
  if (!ok) {
    voice_of(m).printf("record osd para error\n");
    return reply(m, AVCODEC_ERROR_PARAM);
  }
  // The last byte is left out: it is the place for the encode size, is stored as 0, and a client's
  // value there is not a change.
  if (std::memcmp(m.body, stored, kOsdSize - 1) == 0) return reply(m, 0);
  uint8_t osd[kOsdSize];
  std::memcpy(osd, m.body, kOsdSize);
  osd[kOsdSize - 1] = 0;
  const bool kept = core::cfg_set_raw(CfgSection::osd_overlay, ch, std::span<const uint8_t>(osd, kOsdSize)) == 0;
  reply(m, kept ? 0u : uint32_t(AVCODEC_ERROR_PARAM));
  voice_of(m).printf("SetRecOsdPara write, ch=%d, x1=%d, y1=%d, x2=%d, y2=%d, en_time=%d, en_title=%d, ft=%d\n", ch,
                     int(get_le32(osd)), int(get_le32(osd + 4)), int(get_le32(osd + 8)), int(get_le32(osd + 12)),
                     int(osd[32]), int(osd[33]), int(osd[34]));
  uint8_t enc[kEncParamSize] = {};
  core::cfg_get_raw(CfgSection::enc_param, ch, enc);
  // Must follow the store, because notify_osd reads the OSD back from the configuration.
  notify_osd(ch, enc[1], OP_START, true);
}

// ---- data connections ----

void proc_data_conn(const ModuleMsg& m) {
  // On a start the socket passes to this module, which fills the slot or closes the socket; on a
  // stop the matching slots are closed. The server learns that a slot is free from a reply message
  // carrying the session, sent here on a refusal and by close_ch_data_conn on a close.
  State& s = S();
  const int un = user_of(m), slot = m.head.cmd.channel;
  voice_of(m).printf("+++++++uid=%d, u=%x, proc_data_conn[%d], operateType = %x +++++++\n", un, m.head.seq, slot,
                     m.head.cmd.operateType);
  if (un < 0 || un >= kUsers || slot >= kSlots) return;
  avcodec_user_t& u = s.users[un];
  if (m.head.cmd.operateType == OP_START) {
    if (m.size != kDataConnBody) return;
    data_conn_slot_t& d = u.slots[slot];
    const int protocol = get_le16(m.body);
    const int sock = int(get_le32(m.body + 8));
    const int kind = int(get_le32(m.body + 12));
    if (sock < 0) return;
    // The slot must be wholly unused: overwriting a live one would lose its socket and leave the
    // connection count too high.
    if (d.state != DATA_CONN_STATUS_NULL || d.socket >= 0 || (protocol != PROTO_TCP && protocol != PROTO_UDP) ||
        kind < 1 || kind > 3) {
      // Not taken: the socket is ours all the same, so it is closed, and
      // the server hears that this login's slot is free again.
      voice_of(m).printf("status != DATA_CONN_STATUS_NULL\n");
      ::close(sock);
      net_msg_send(COMMUNI_MANAGE_MODULE, uint32_t(un) << 16, AVCODEC_CMD_DATA_CONN, m.head.cmd.param, OP_REPLY,
                   uint16_t(slot), AVCODEC_ERROR_REFUSED);
      return;
    }
    // Everything from the slot's previous use is cleared before the new values go in. The session
    // kept here is what a later stop is matched against.
    d = data_conn_slot_t{};
    d.session = m.head.cmd.param;
    d.voice = u.voice;
    d.socket = sock;
    d.protocol = protocol;
    d.kind = kind;
    // Starts the idle time that slot_timers measures; a PC connection is closed after
    // kDataConnIdleMs without traffic.
    slot_carried(d);
    // Every data connection stays non-blocking: a client that does not
    // read never holds up the thread.
    set_nonblock(sock);
    if (protocol == PROTO_TCP) {
      d.voice.printf("tcp send socket = %d\n", sock);
      // The queue belongs to the user, not to the slot, so only connections that carry live frames
      // may resize it; a resize throws away what is queued.
      if (kind == DATA_CONN_PC_PREVIEW || kind == DATA_CONN_MOBILE) set_queue_capacity(u, kQueueTcp);
    } else {
      d.voice.printf("udp send socket = %d\n", sock);
      if (kind == DATA_CONN_PC_PREVIEW) set_queue_capacity(u, kQueueUdp);
    }
    if (kind == DATA_CONN_PC_PREVIEW || kind == DATA_CONN_MOBILE) {
      d.voice.printf("xxxx DATA_CONN_TYPE_PREVIEW, i=%d\n", slot);
      // The latest preview connection becomes the user's current one: preview commands act on it,
      // and new frames are queued for it. The PREVIEW state is needed too, as preview_slot passes
      // over slots without it.
      u.pre_conn_id = slot;
      d.state = DATA_CONN_STATUS_PREVIEW;
      u.win_size = kWinSize;
    }
    // Counts taken connections only, as close_ch_data_conn takes one off for each it closes. The
    // refused path above returns before this.
    ++s.open_conns;
    return;
  }
  if (m.head.cmd.operateType == OP_STOP) {
    // The login has ended: its connections close (a later login's stay).
    // Or one of them gives its entry to another's.
    const uint32_t session = m.head.cmd.param;
    // A stop closes every slot of the session, or of the user when the session is 0. With a full
    // body whose kind field is kDataConnStopOne, it closes just the slot named in the channel
    // field, and still only if the session matches.
    const bool one = m.size == kDataConnBody && get_le32(m.body + 12) == kDataConnStopOne;
    for (int i = 0; i < kSlots; ++i)
      if (u.slots[i].socket >= 0 && (session == 0 || u.slots[i].session == session) && (!one || i == slot))
        slot_close_all_services(u, un, i);
  }
}

// ---- live channels ----

enum class Profile { Normal, Mobile };


// Replaces the first seven bytes of the stored sub-stream record and keeps the eighth. The
// parameter is a reference to an array, so sizeof p is 7; as a plain pointer it would give the
// pointer's size.
void store_sub_profile(int ch, const uint8_t (&p)[7]) {
  uint8_t cur[kEncParamSize] = {};
  core::cfg_get_raw(CfgSection::sub_enc_param, ch, cur);
  std::memcpy(cur, p, sizeof p);
  core::cfg_set_raw(CfgSection::sub_enc_param, ch, std::span<const uint8_t>(cur, kEncParamSize));
}

// The service's answer counts when there is a service and it returns 0 or more; otherwise the flag
// is byte 0 of the stored encoder parameters.
int audio_flag_of(int ch, int stream) {
  const auto& f = S().services.encoder_audio_flag;
  const int v = f ? f(ch, stream) : -1;
  if (v >= 0) return v;
  uint8_t p[kEncParamSize] = {};
  core::cfg_get_raw(stream ? CfgSection::sub_enc_param : CfgSection::enc_param, ch, p);
  return p[0];
}

// The user's preview slot, or null with the reply given.
data_conn_slot_t* preview_of(const ModuleMsg& m, avcodec_user_t*& u) {
  const int un = user_of(m);
  if (!channel_ok(m)) {
    voice_of(m).printf("ch >= MAX_CHANNELS_NUM\n");
    reply(m, AVCODEC_ERROR_PREVIEW);
    return nullptr;
  }
  // The order matters: the user number is checked before it indexes the users. A pre_conn_id of -1
  // means no current preview connection, and would index before the slots.
  if (un < 0 || un >= kUsers || S().users[un].pre_conn_id < 0) {
    voice_of(m).printf("u->pre_conn_id < 0\n");
    reply(m, AVCODEC_ERROR_PREVIEW);
    return nullptr;
  }
  u = &S().users[un];
  return &u->slots[u->pre_conn_id];
}

// Opens or closes one channel of one stream on the user's current preview connection. The bit in
// the slot's mask decides whether frames are queued and sent; the broker is told separately to
// start or stop the stream.
void proc_preview(const ModuleMsg& m, int stream, Profile profile) {
  avcodec_user_t* u = nullptr;
  data_conn_slot_t* d = preview_of(m, u);
  if (d == nullptr) return;
  const int ch = m.head.cmd.channel;
  const uint32_t bit = 1u << ch;
  if (m.head.cmd.operateType == OP_START) {
    if (d->socket < 0 || d->state != DATA_CONN_STATUS_PREVIEW) {
      voice_of(m).printf("i=%d, data_conn.fd=%d\n", u->pre_conn_id, d->socket);
      return reply(m, AVCODEC_ERROR_PREVIEW);
    }
    // A repeated start succeeds without a second start command, so one stop later balances it at
    // the broker, which counts what was asked.
    if (d->mask(stream) & bit) {
      voice_of(m).printf("ch[%d] is already opened\n", ch);
      return reply(m, 0);
    }
    d->mask(stream) |= bit;
    // A hold left from an earlier viewing would keep frames back until the next key frame.
    u->hold[stream][ch] = 0;
    set_nonblock(d->socket);
    if (profile == Profile::Mobile) {
      set_queue_capacity(*u, kQueueMobile);
      voice_of(m).printf("previw mobile ");
      store_sub_profile(ch, {0, 1, 5, 5, 100, 0, 131});
      enc_send(media::ENC_CMD_START, ch, stream);
      u->open[stream][ch] = 1;
      // Counts this user's mobile viewings of the channel, which the branch for normal previews
      // reads across all users.
      ++u->mobile_count[ch];
    } else {
      if (stream == 1) {
        bool mobile = false;
        // The sub-stream profile is one per channel, shared by all viewers. While any user watches
        // the channel by the mobile profile, a normal preview leaves the stored profile as it is.
        for (const avcodec_user_t& o : S().users) mobile = mobile || o.mobile_count[ch] != 0;
        if (!mobile) store_sub_profile(ch, {0, 1, 5, 3, 100, 0, 134});
      }
      // One bit per stream: 1 for main, 2 for sub. queue_video_for drops the stream's frames until
      // its first key frame clears the bit, so the client starts with a picture it can decode.
      u->key_wait[ch] |= 1u << stream;
      enc_send(media::ENC_CMD_START, ch, stream);
      u->open[stream][ch] = 1;
      // The value 3 makes net_queue_audio send the stream's sound along with the picture; with 1
      // the sound goes only while an audio preview is on.
      if (audio_flag_of(ch, stream) == 1) u->open[stream][ch] = 3;
    }
    return reply(m, 0);
  }
  if (m.head.cmd.operateType == OP_STOP) {
    if (d->state != DATA_CONN_STATUS_PREVIEW) return reply(m, 0);
    if (!(d->mask(stream) & bit)) {
      voice_of(m).printf("ch[%d] is already closed\n", ch);
      return reply(m, 0);
    }
    if (profile == Profile::Mobile && u->mobile_count[ch] > 0) --u->mobile_count[ch];
    // This tells the broker to stop, ends a running audio preview of the channel and clears the
    // mask and key-wait bits. Frames still queued are dropped at sending, since entry_sendable
    // finds the mask bit cleared. The open and hold marks are left to the caller, hence the two
    // lines after it.
    if (net_close_channel(*u, ch, stream) != 0) {
      voice_of(m).printf("close channel[%d] error!", ch);
      return reply(m, AVCODEC_ERROR_PREVIEW);
    }
    u->open[stream][ch] = 0;
    u->hold[stream][ch] = 0;
    return reply(m, 0);
  }
  reply(m, AVCODEC_ERROR_PREVIEW);
}

// The sub-stream preview for mobile clients that sends no reply on any path; problems are only
// printed. It repeats the checks of preview_of because that one answers the request.
void proc_mobile_preview(const ModuleMsg& m) {
  const int un = user_of(m);
  if (!channel_ok(m)) {
    voice_of(m).printf("ch >= MAX_CHANNELS_NUM\n");
    return;
  }
  if (un < 0 || un >= kUsers || S().users[un].pre_conn_id < 0) {
    voice_of(m).printf("u->pre_conn_id < 0\n");
    return;
  }
  avcodec_user_t& u = S().users[un];
  data_conn_slot_t& d = u.slots[u.pre_conn_id];
  const int ch = m.head.cmd.channel;
  voice_of(m).printf("=== quend mobile proc_preview ===, pre_conn_id=%d, opt=%x, strid=%d, ch=%d\n", u.pre_conn_id,
                     m.head.cmd.operateType, 1, ch);
  if (m.head.cmd.operateType == OP_START) {
    if (d.socket < 0) return;
    d.sub_mask |= 1u << ch;
    u.hold[1][ch] = 0;
    set_nonblock(d.socket);
    set_queue_capacity(u, kQueueMobile);
    voice_of(m).printf("previw mobile ");
    store_sub_profile(ch, {0, 1, 5, 4, 100, 0, 131});
    enc_send(media::ENC_CMD_START, ch, 1);
    // Bit 1, the sub stream's: nothing of it is queued before its next key frame.
    u.key_wait[ch] |= 2u;
    u.open[1][ch] = 1;
    ++u.mobile_count[ch];
  } else if (m.head.cmd.operateType == OP_STOP && d.state == DATA_CONN_STATUS_PREVIEW) {
    if (!(d.sub_mask & (1u << ch))) {
      voice_of(m).printf("ch[%d] is already closed\n", ch);
      return;
    }
    if (u.mobile_count[ch] > 0) --u.mobile_count[ch];
    if (net_close_channel(u, ch, 1) != 0) {
      voice_of(m).printf("close channel[%d] error!", ch);
      return;
    }
    u.open[1][ch] = 0;
    u.hold[1][ch] = 0;
  }
}

// Switches a channel's sound on or off for the user, apart from the open mark of proc_preview.
// net_queue_audio reads the flag set here, but still needs the channel open in the slot's mask.
void net_audio_preview(const ModuleMsg& m) {
  avcodec_user_t* u = nullptr;
  data_conn_slot_t* d = preview_of(m, u);
  if (d == nullptr) return;
  const int ch = m.head.cmd.channel;
  if (m.head.cmd.operateType == OP_START) {
    // A second start is refused, so the broker gets one audio-on per user and channel, matched by
    // one audio-off from the stop below or from net_close_channel.
    if (u->audio_preview[ch]) return reply(m, AVCODEC_ERROR_PREVIEW);
    enc_send(media::ENC_CMD_AUDIO_ON, ch, 0);
    u->audio_preview[ch] = 1;
    voice_of(m).printf("++++++ net_audio_preview start +++++\n");
    return reply(m, 0);
  }
  if (m.head.cmd.operateType == OP_STOP) {
    if (u->audio_preview[ch] == 1) {
      enc_send(media::ENC_CMD_AUDIO_OFF, ch, 0);
      u->audio_preview[ch] = 0;
      voice_of(m).printf("++++++ net_audio_preview stop +++++\n");
    }
    return reply(m, 0);
  }
  reply(m, AVCODEC_ERROR_PREVIEW);
}

// ---- encoder forwards ----

// The broker takes the bitmap as its own head says (width x height bytes
// after 16): only a body that is exactly that, within the broker's limit,
// goes on; anything else would be read as more broker commands.
bool rec_osd_body_ok(const uint8_t* body, uint32_t size) {
  // The size is checked first, so that the width at 8 and the height at 12 lie inside the body
  // when they are read.
  if (size < media::kRecOsdHeadSize || size > media::kRecOsdMax) return false;
  // Multiplied in 64 bits, where two 32-bit values cannot overflow. In 32 bits, 65536 x 65536
  // would give 0 and match a body with no bitmap at all.
  const uint64_t bitmap = uint64_t(get_le32(body + 8)) * get_le32(body + 12);
  return bitmap == size - media::kRecOsdHeadSize;
}

void proc_rec_osd_bitmap(const ModuleMsg& m) {
  if (!channel_ok(m)) return reply(m, AVCODEC_ERROR_PARAM);
  if (m.head.cmd.operateType == OP_START) {
    if (!rec_osd_body_ok(m.body, m.size)) {
      voice_of(m).printf("record osd bitmap of %u bytes refused\n", unsigned(m.size));
      return reply(m, AVCODEC_ERROR_PARAM);
    }
    // An accepted bitmap gets no reply from here; only refusals are answered.
    enc_send(media::ENC_CMD_REC_OSD, m.head.cmd.channel, 0, m.body, m.size);
  } else if (m.head.cmd.operateType == OP_STOP) {
    enc_send(media::ENC_CMD_REC_OSD_OFF, m.head.cmd.channel, 0);
  }
}

void proc_snapshot(const ModuleMsg& m) {
  if (channel_ok(m)) enc_send(media::ENC_CMD_SNAPSHOT, m.head.cmd.channel, 0);
}

void proc_restart(const ModuleMsg& m) {
  if (channel_ok(m)) enc_send(media::ENC_CMD_RESTART, m.head.cmd.channel, 0);
  reply(m, 0);
}

}  // namespace

// Each handler is registered behind a gate that looks at the update flag on every message, so an
// update starting or ending needs no new registration.
void avcodec_install_handlers(AvcodecLink& link) {
  using H = std::function<void(const ModuleMsg&)>;
  // While an update runs only its own messages are served; answers coming
  // back (undeliverable messages of ours) are never taken for requests.
  auto gate = [](uint32_t tag, H h) -> H {
    return [tag, h = std::move(h)](const ModuleMsg& m) {
      const bool answer = m.head.cmd.operateType == OP_REPLY;
      if (S().update_flag == 1) {
        if (tag == MAIN_CMD_SYS_UPDATE && answer) return close_data_conn(m);
        if (tag == AVCODEC_CMD_UPDATE_RESPOND) return proc_net_update_respond(m);
        if (tag == MAIN_CMD_UPDATE_PROGRESS) return proc_net_progress(m);
        // A data connection handed over meanwhile is taken all the same:
        // refused, its socket would belong to nobody.
        if (tag == AVCODEC_CMD_DATA_CONN && !answer) return proc_data_conn(m);
        // Requests are told that an update is running. Replies are dropped silently, as answering
        // one could set two modules answering each other.
        if (!answer) reply(m, MAIN_ERROR_UPDATE_BUSY);
        return;
      }
      if (answer) return;
      h(m);
    };
  };
  auto on = [&](uint32_t tag, H h) { link.on(tag, gate(tag, std::move(h))); };
  // These commands are accepted without effect or reply, unlike refused ones, which get an error
  // code.
  auto ignored = [](const ModuleMsg&) {};
  auto refused = [](const ModuleMsg& m) { proc_net_err_cmd(m, AVCODEC_ERROR_REFUSED); };
  on(AVCODEC_CMD_COLOR, proc_chn_color);
  on(AVCODEC_CMD_ENCODE_PARAM, [](const ModuleMsg& m) { proc_net_encode_param(m, 0); });
  on(AVCODEC_CMD_30003, ignored);
  on(AVCODEC_CMD_DATA_CONN, proc_data_conn);
  on(AVCODEC_CMD_PREVIEW, [](const ModuleMsg& m) { proc_preview(m, 0, Profile::Normal); });
  on(AVCODEC_CMD_30008, ignored);
  on(AVCODEC_CMD_3000A, ignored);
  on(AVCODEC_CMD_REC_OSD, SetRecOsdPara);
  on(AVCODEC_CMD_AUDIO_PREVIEW, net_audio_preview);
  on(AVCODEC_CMD_SUB_ENCODE_PARAM, [](const ModuleMsg& m) { proc_net_encode_param(m, 1); });
  on(AVCODEC_CMD_SUB_PREVIEW, [](const ModuleMsg& m) { proc_preview(m, 1, Profile::Normal); });
  on(AVCODEC_CMD_3001E, proc_rec_osd_bitmap);
  on(AVCODEC_CMD_30022, proc_snapshot);
  on(AVCODEC_CMD_MOBILE_PROFILE_PREVIEW, [](const ModuleMsg& m) { proc_preview(m, 1, Profile::Mobile); });
  on(AVCODEC_CMD_30024, proc_restart);
  on(AVCODEC_CMD_MOBILE_PREVIEW, proc_mobile_preview);
  on(AVCODEC_CMD_MOBILE_ANSWER, proc_mobile_answer);
  // Does nothing outside an update, but must be registered under its own tag: the gate compares
  // that tag to pass the answer on to close_data_conn while an update runs.
  on(MAIN_CMD_SYS_UPDATE, ignored);
  // This command and the progress one below are served by the gate during an update; at other
  // times they reach this handler and are refused.
  on(AVCODEC_CMD_UPDATE_RESPOND, refused);
  on(MAIN_CMD_UPDATE_PROGRESS, refused);
  // Tags without a handler of their own pass through the same gate, so they too are answered as
  // busy during an update and refused otherwise.
  link.on_other(gate(0, refused));
}

}  // namespace kiv::net::avc
