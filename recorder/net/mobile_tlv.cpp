// The mobile TLV messages of the recorder: the walk over a client's items,
// the answers, the per-slot message counter, and the mobile PTZ control
// with its stop timer.
#include "net/mobile_tlv.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "base/console.h"
#include "core/systimer.h"
#include "net/net_if.h"
#include "protocol/bytes.h"
#include "protocol/mobile_tlv.h"
#include "protocol/module_msg.h"

namespace kiv::net {

using namespace kiv::proto;

namespace {

// The PTZ module's control command (PTZ_CMD_CONTROL), body {kind, action, speed, 0}.
constexpr uint32_t kPtzControlTag = 0x50003;

constexpr int kSlots = 10;
constexpr int kChannels = 8;
std::atomic<uint32_t> g_seq[kSlots];

// A user or account name as the console shows it: at most 8 bytes, escaped.
std::string printable8(const uint8_t* n) {
  return con_escaped(std::string_view(reinterpret_cast<const char*>(n), strnlen(reinterpret_cast<const char*>(n), 8)));
}

// The first 8 bytes of a text field, cleared after the first NUL.
void first8(const uint8_t* field, uint8_t out[8]) {
  bool end = false;
  for (int i = 0; i < 8; ++i) {
    out[i] = end ? 0 : field[i];
    if (field[i] == 0) end = true;
  }
}

}  // namespace

uint32_t mobile_next_packet_seq(int userNo) {
  if (userNo < 0 || userNo >= kSlots) return 1;
  return g_seq[userNo].fetch_add(1) + 1;
}

// ---- the walk -----------------------------------------------------------------------------------

int platform_quend_ParseMessage(const uint8_t* msg, size_t itemBytes, quend_parse_t& p, const Voice& say) {
  p = quend_parse_t{};
  if (itemBytes == 0 || msg == nullptr) {
    say.printf("bodylen<=0\n");
    return 0;
  }
  int result = 0;
  auto record = [&](uint16_t type) {
    if (p.count < kQuendOrderMax) p.CmdOrder[p.count] = type;
    ++p.count;
  };
  ByteReader r(msg, itemBytes);
  while (r.remaining() >= kTlvItemHeadSize) {
    const tlv_item_head_t it = tlv_item_head_decode(r.pos());
    r.skip(kTlvItemHeadSize);
    say.printf("in platform_quend_ParseMessage CmdOrder:%#x\n", unsigned(it.type));
    const int fixed = tlv_value_size(it.type);
    const bool client_item = it.type == TLV_T_VERSION_INFO_REQUEST || it.type == TLV_T_LOGIN_REQUEST ||
                             it.type == TLV_T_CONTROL_REQUEST || it.type == TLV_T_CHANNLE_REQUEST ||
                             it.type == TLV_T_OPTIONAL_INFO;
    if (!client_item) {
      // Skipped by its length field; one running past the end ends the walk.
      if (!r.skip(it.length)) break;
      if (result != 1) break;
      continue;
    }
    // The fixed size, whatever the length field says; never past the end.
    const uint8_t* v = r.pos();
    if (!r.skip(size_t(fixed))) break;
    switch (it.type) {
      case TLV_T_VERSION_INFO_REQUEST: {
        record(it.type);
        say.printf("memcpy TLV_T_VERSION_INFO_REQUEST\n");
        const TLV_V_VersionInfoRequest ver = tlv_decode_version(v);
        p.client_major = ver.major;
        p.client_minor = ver.minor;
        if (ver.major != VERSION_MAJOR || ver.minor != VERSION_MINOR) {
          say.printf("TLV_V_VersionInfoRequest : VERSION_ERROR \n");
          say.printf("my version: VERSION_MAJOR:%d, VERSION_MINOR:%d\n", VERSION_MAJOR, VERSION_MINOR);
          say.printf("cli version: VERSION_MAJOR:%d, VERSION_MINOR:%d\n", ver.major, ver.minor);
        }
        result = 1;
        break;
      }
      case TLV_T_OPTIONAL_INFO:
        record(it.type);
        result = 1;
        break;
      case TLV_T_LOGIN_REQUEST: {
        record(it.type);
        const TLV_V_LoginRequest login = tlv_decode_login(v);
        first8(login.user.data(), p.login_name);
        first8(login.password.data(), p.login_password);
        say.printf("user name: %s\n", printable8(p.login_name).c_str());
        p.out = login.channel;
        // The channel to show first is refused as a channel request's is:
        // a login for a channel that does not exist would be sent nothing.
        if (login.channel >= kChannels) {
          say.printf("\t TLV_V_LoginRequest.channel :%d, not support\n", int(login.channel));
          result = kTlvResultNoChannel;
        } else {
          result = 1;
        }
        break;
      }
      case TLV_T_CHANNLE_REQUEST: {
        record(it.type);
        say.printf("memcpy TLV_T_CHANNLE_REQUEST\n");
        const TLV_V_ChannelRequest ch = tlv_decode_channel_request(v);
        p.src = ch.source;
        p.out = ch.destChannel;
        if (ch.destChannel >= kChannels) {
          say.printf("\t TLV_V_ChannelRequest.destChannel :%d, not support\n", int(ch.destChannel));
          result = kTlvResultNoChannel;
        } else {
          result = 1;
        }
        break;
      }
      case TLV_T_CONTROL_REQUEST:
        record(it.type);
        say.printf("\tCmdOrder[%d] = TLV_T_CONTROL_REQUEST\n", p.count - 1);
        std::memcpy(p.control, v, sizeof p.control);
        break;
      default:
        break;
    }
    if (result != 1) break;
  }
  return result;
}

// ---- answers ------------------------------------------------------------------------------------

size_t platform_quend_CreateTLV(uint8_t* buf, int type, int result, int channel) {
  ByteWriter w(buf, kQuendAnswerMax);
  switch (type) {
    case TLV_T_VERSION_INFO_REQUEST: {
      uint8_t v[TLV_V_VersionInfoRequest::kSize];
      tlv_encode(TLV_V_VersionInfoRequest{}, v);
      tlv_put_item(w, TLV_T_VERSION_INFO_REQUEST, v, sizeof v);
      break;
    }
    case TLV_T_LOGIN_ANSWER:
    case TLV_T_CONTROL_ANSWER: {
      uint8_t v[TLV_V_Result::kSize];
      tlv_encode(TLV_V_Result{uint16_t(result)}, v);
      tlv_put_item(w, uint16_t(type), v, sizeof v);
      break;
    }
    case TLV_T_CHANNLE_ANSWER: {
      uint8_t v[TLV_V_ChannelAnswer::kSize];
      tlv_encode(TLV_V_ChannelAnswer{uint16_t(result), uint8_t(channel)}, v);
      tlv_put_item(w, TLV_T_CHANNLE_ANSWER, v, sizeof v);
      break;
    }
    case TLV_T_DVS_INFO_REQUEST: {
      uint8_t mac[6] = {};
      if (net_get_mac("eth0", mac) != 0) std::memset(mac, 0, sizeof mac);
      uint8_t v[TLV_V_DvsInfo::kSize];
      tlv_encode(tlv_dvs_info(mac, kChannels), v);
      tlv_put_item(w, TLV_T_DVS_INFO_REQUEST, v, sizeof v);
      break;
    }
    case TLV_T_STREAM_FORMAT_INFO: {
      uint8_t v[TLV_V_StreamFormatInfo::kSize];
      tlv_encode(TLV_V_StreamFormatInfo{}, v);
      tlv_put_item(w, TLV_T_STREAM_FORMAT_INFO, v, sizeof v);
      break;
    }
    default:
      break;
  }
  return w.written();
}

size_t platform_quend_CreateMessage(uint8_t* buf, int kind, int result, int userNo, int channel) {
  size_t n = kTlvHeaderSize;
  auto item = [&](int type, int res, int ch) { n += platform_quend_CreateTLV(buf + n, type, res, ch); };
  switch (kind) {
    case QUEND_ANSWER_LOGIN:
      item(TLV_T_VERSION_INFO_REQUEST, 0, 0);
      if (result == kTlvResultOk) {
        item(TLV_T_DVS_INFO_REQUEST, 0, 0);
        item(TLV_T_CHANNLE_ANSWER, kTlvResultOk, channel);
        item(TLV_T_STREAM_FORMAT_INFO, 0, 0);
      } else {
        item(TLV_T_LOGIN_ANSWER, result, 0);
      }
      break;
    case QUEND_ANSWER_CONTROL:
      item(TLV_T_CONTROL_ANSWER, result, 0);
      break;
    case QUEND_ANSWER_CHANNEL:
      item(TLV_T_CHANNLE_ANSWER, result, channel);
      break;
    default:
      break;
  }
  TLV_HEADER h;
  h.packet_length = uint32_t(n - kTlvHeaderSize + 4);
  h.packet_seq = userNo < 0 ? 1 : mobile_next_packet_seq(userNo);
  tlv_header_encode(h, buf);
  return n;
}

// ---- PTZ ----------------------------------------------------------------------------------------

namespace {

struct PtzMap {
  uint8_t kind, action, speed;
};

// Commands 0-14 of item 51: {kind, action, default speed}; kind 0 unknown.
constexpr PtzMap kPtzMap[15] = {
    {0, 0, 0},   {0, 0, 0},  {0, 0, 0},  {0, 0, 0},  {0, 0, 0},  // 0 stop (apart), 1-4 unknown
    {2, 4, 5},   {2, 5, 5},  {2, 2, 5},  {2, 3, 5},              // zoom out, zoom in, focus near, far
    {1, 0, 15},  {1, 1, 15}, {1, 2, 15}, {1, 3, 15},             // up, down, left, right
    {2, 1, 15},  {2, 0, 15},                                     // iris open, iris close
};

// One for the whole recorder: the last movement and its stop timer. The
// server's thread and the timer thread share it; the timer functions are
// never called with the lock held (the timer thread holds its own lock
// while it runs the callback, which takes this one).
struct MobilePtz {
  std::mutex mu;
  uint8_t kind = 0;
  uint8_t channel = 0;
  uint32_t userNo = 0;
  std::atomic<int> timer{-1};
  MobileSender sender;
};
MobilePtz g_ptz;

int ptz_send(uint8_t kind, uint8_t action, uint8_t speed, uint16_t op, int channel, uint32_t userNo) {
  const uint8_t body[4] = {kind, action, speed, 0};
  MobileSender s;
  {
    std::lock_guard<std::mutex> l(g_ptz.mu);
    s = g_ptz.sender;
  }
  if (!s) return -1;
  return s(PTZ_CONTROL_MODULE, userNo << 16, kPtzControlTag, op, uint16_t(channel), body, sizeof body);
}

}  // namespace

void mobile_set_sender(MobileSender s) {
  std::lock_guard<std::mutex> l(g_ptz.mu);
  g_ptz.sender = std::move(s);
}

int mobile_ptz_control(const uint8_t value51[8], int userNo) {
  const TLV_V_ControlRequest c = tlv_decode_control(value51);
  if (c.channel >= kChannels) {
    con_printf("quend No the channel No.\n");
    return -1;
  }
  if (c.command == PTZ_CONTROL_STOP) {
    con_printf("recv PTZ_CONTROL_STOP\n");
    uint8_t kind;
    {
      std::lock_guard<std::mutex> l(g_ptz.mu);
      kind = g_ptz.kind;
      g_ptz.kind = 0;
    }
    if (kind != 0) ptz_send(kind, 0, 0, OP_STOP, c.channel, uint32_t(userNo));
    return 1;
  }
  if (c.command >= std::size(kPtzMap) || kPtzMap[c.command].kind == 0) return 0;
  const PtzMap& m = kPtzMap[c.command];
  const uint8_t speed = c.speed != 0 ? uint8_t(c.speed & 0xff) : m.speed;
  // The stop timer first: reloaded while it runs, else a new one. Should
  // the old one fire meanwhile, its stop goes out before this movement.
  const int t = g_ptz.timer.load();
  if (!(t >= 0 && core::trSysTimerSetPeriod(t, kMobilePtzStopMs) == 1) &&
      core::systimer_start_once(g_ptz.timer, mobile_ptz_timer, 0, kMobilePtzStopMs) < 0) {
    // Nothing would stop the camera again: it does not start moving.
    con_printf("mobile ptz: no timer to stop the movement, not started\n");
    return 1;
  }
  {
    std::lock_guard<std::mutex> l(g_ptz.mu);
    g_ptz.kind = m.kind;
    g_ptz.channel = c.channel;
    g_ptz.userNo = uint32_t(userNo);
  }
  ptz_send(m.kind, m.action, speed, OP_START, c.channel, uint32_t(userNo));
  return 1;
}

int mobile_ptz_timer(intptr_t) {
  uint8_t kind, channel;
  uint32_t user;
  {
    std::lock_guard<std::mutex> l(g_ptz.mu);
    kind = g_ptz.kind;
    channel = g_ptz.channel;
    user = g_ptz.userNo;
    // The movement is over once its stop went out.
    g_ptz.kind = 0;
  }
  con_printf("----mobile_ptz_timer stop ch = %d, userNo = %d----\n", int(channel), int(user));
  g_ptz.timer = -1;
  if (kind != 0) ptz_send(kind, 0, 0, OP_STOP, channel, user);
  return 0;
}

void mobile_ptz_login() {
  std::lock_guard<std::mutex> l(g_ptz.mu);
  // A movement in progress keeps its state: its timer stops it.
  if (g_ptz.kind != 0) return;
  g_ptz.channel = 0;
  g_ptz.userNo = 0;
}

void mobile_ptz_reset() {
  const int t = g_ptz.timer.exchange(-1);
  if (t >= 0) core::trSysTimerFree(t);
  std::lock_guard<std::mutex> l(g_ptz.mu);
  g_ptz.kind = 0;
  g_ptz.channel = 0;
  g_ptz.userNo = 0;
}

}  // namespace kiv::net
