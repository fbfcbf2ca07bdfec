#include "client/agent_server_agent.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "client/stream_manager.h"
#include "mobile/ui/afx.h"
#include "mobile/ui/window.h"
#include "protocol/mobile_tlv.h"
#include "util/logger.h"

namespace kiv::viewer {

namespace {

using namespace kiv::proto;

// Items the recorder may send beside those it defines: auxiliary words,
// kept without further use.
constexpr uint16_t kTlvAuxInfo = 97;
constexpr uint16_t kTlvAuxInfoVideo = 98;

std::mutex g_notice_lock;
std::function<void(int)> g_notice;

void DefaultRefusedNotice(int result) {
  const unsigned text = AgentServerAgent::RefusalString(result);
  mobile::PostUiCall([text] { mobile::AfxMessageBox(text, mobile::MB_OK); });
}

void PutItemHead(ByteBuffer& b, uint16_t type, uint16_t length) {
  uint8_t head[kTlvItemHeadSize];
  put_le16(head, type);
  put_le16(head + 2, length);
  b.Append(head, sizeof head);
}

// The value size a handler reads of a type; 0 for the frames and the types
// skipped by their length.
int FixedSize(uint16_t type) {
  switch (type) {
    case TLV_T_LOGIN_ANSWER: return int(TLV_V_Result::kSize);
    case TLV_T_CHANNLE_ANSWER: return int(TLV_V_ChannelAnswer::kSize);
    case TLV_T_DVS_INFO_REQUEST: return int(TLV_V_DvsInfo::kSize);
    case TLV_T_STREAM_FORMAT_INFO: return int(TLV_V_StreamFormatInfo::kSize);
    case TLV_T_FRAME_INFO: return int(TLV_V_FrameInfo::kSize);
    case kTlvAuxInfo:
    case kTlvAuxInfoVideo: return 8;
    default: return 0;
  }
}

}  // namespace

unsigned AgentServerAgent::RefusalString(int result) {
  switch (result) {
    case kTlvResultRefused: return kLoginRefusedString;  // user, password or a locked account
    case kTlvResultFull: return kRefusedFullString;
    case kTlvResultNoChannel: return kRefusedChannelString;
    default: return kRefusedOtherString;
  }
}

void AgentServerAgent::SetLoginRefusedNotice(std::function<void(int)> notice) {
  std::lock_guard<std::mutex> lk(g_notice_lock);
  g_notice = std::move(notice);
}

AgentServerAgent::AgentServerAgent(const char* server, int port) {
  pool_ = new TCPProtocolPool(0);
  ByteBuffer name;
  name.FromBytes(server != nullptr ? server : "", -1);
  pool_->SetServer(reinterpret_cast<const char*>(name.GetData()), port);
  connection_ = new TcpConnection(this, 1, 1);
  connection_->SetProtocolPool(pool_);
}

AgentServerAgent::~AgentServerAgent() {
  std::lock_guard<std::mutex> lk(request_lock_);
  delete connection_;  // stops its thread
  connection_ = nullptr;
  delete pool_;
  pool_ = nullptr;
  provider_.store(nullptr);
}

void AgentServerAgent::Trace(int level, const char* text) { Logger::Instance().Log(level, text); }

int AgentServerAgent::SendRequest(ByteBuffer& body, bool is_login, const char* failure_trace) {
  // Caller holds request_lock_.
  if (connection_ == nullptr) return kNotConnected;
  uint8_t head[kTlvHeaderSize];
  tlv_header_encode(TLV_HEADER{uint32_t(body.Length() + 4), packet_seq_}, head);
  ByteBuffer message;
  message.Append(head, sizeof head);
  message.Append(body.GetData(), body.Length());
  bool sent;
  if (is_login) {
    // A login starts a new conversation unless its connection still runs.
    // A new conversation's login is queued before its connection starts, so
    // it is the conversation's first message whenever the connect ends (a
    // connect refused at once closes the queue with the login in it, and the
    // failure comes as the connection's status); the queue of one that could
    // not start is closed, so the login never goes out later.
    const bool fresh = !connection_->IsRunning();
    if (fresh) pool_->Open();
    sent = fresh ? connection_->Send(message) == 0 && connection_->Connect(1) != 0
                 : connection_->Connect(1) != 0 && connection_->Send(message) == 0;
    if (!sent && fresh) pool_->Close();
  } else {
    // Switches and PTZ commands only travel on the running connection of
    // a login: never on a new connection without one, never queued for a
    // later connection.
    sent = pool_->GetState() == TCPProtocolPool::State::kOpen && connection_->Connect(0) != 0 &&
           connection_->Send(message) == 0;
  }
  if (!sent) {
    Trace(2, failure_trace);
    return kNotConnected;
  }
  ++packet_seq_;
  return kSent;
}

int AgentServerAgent::SendLoginReqeust(const char* user, const char* password, int channel) {
  std::lock_guard<std::mutex> lk(request_lock_);
  std::string u = user != nullptr ? user : "";
  std::string p = password != nullptr ? password : "";
  user_ = u.substr(0, std::min(u.size(), size_t(kUserMax)));
  password_ = p.substr(0, std::min(p.size(), size_t(kPasswordMax)));
  login_channel_ = uint8_t(channel);

  ByteBuffer body;
  uint8_t version[TLV_V_VersionInfoRequest::kSize];
  tlv_encode(TLV_V_VersionInfoRequest{kVersionMajor, kVersionMinor}, version);
  PutItemHead(body, TLV_T_VERSION_INFO_REQUEST, sizeof version);
  body.Append(version, sizeof version);
  uint8_t login[TLV_V_LoginRequest::kSize];
  tlv_encode(tlv_login_request(user_, password_, login_channel_), login);
  PutItemHead(body, TLV_T_LOGIN_REQUEST, sizeof login);
  body.Append(login, sizeof login);
  std::memset(login, 0, sizeof login);
  return SendRequest(body, true, "AgentServerAgent::SendLoginReqeust  connect to Agent server failed");
}

int AgentServerAgent::SendChannelDataRequest(int source, int destChannel) {
  std::lock_guard<std::mutex> lk(request_lock_);
  Trace(0, ("AgentServerAgent::SendChannelDataRequest source " + std::to_string(source) + " dest " +
            std::to_string(destChannel))
               .c_str());
  ByteBuffer body;
  uint8_t value[TLV_V_ChannelRequest::kSize];
  tlv_encode(TLV_V_ChannelRequest{uint8_t(current_channel_.load()), uint8_t(destChannel)}, value);
  PutItemHead(body, TLV_T_CHANNLE_REQUEST, sizeof value);
  body.Append(value, sizeof value);
  return SendRequest(body, false, "AgentServerAgent::SendChannelDataRequest  connect to Manager server failed");
}

int AgentServerAgent::PTZControl_Request(int command) {
  std::lock_guard<std::mutex> lk(request_lock_);
  ByteBuffer body;
  uint8_t value[TLV_V_ControlRequest::kSize];
  TLV_V_ControlRequest v;
  v.channel = uint8_t(current_channel_.load());  // the camera being watched
  v.command = uint8_t(command);
  v.speed = 0;  // the recorder's default speed
  tlv_encode(v, value);
  PutItemHead(body, TLV_T_CONTROL_REQUEST, sizeof value);
  body.Append(value, sizeof value);
  return SendRequest(body, false, "AgentServerAgent::PTZControl_Request  connect to Agent server failed");
}

void AgentServerAgent::Close() {
  {
    std::lock_guard<std::mutex> lk(request_lock_);
    if (connection_ != nullptr) {
      connection_->Stop();
      delete connection_;
      connection_ = nullptr;
    }
  }
  key_frame_seen_.store(0);
}

void AgentServerAgent::OnStatus(int code) {
  if (LiveShowDataProvider* p = provider_.load()) p->OnStatus(code);
}

int AgentServerAgent::OnRecv(ByteBuffer& message) {
  uint32_t raw = 0, seq = 0;
  if (message.ReadU32(&raw) != 0 || message.ReadU32(&seq) != 0) return 0;
  uint32_t packet_length = ntohl(raw);
  // A length below 4 cannot hold packet_seq: the message is dropped (the
  // framing has already taken its bytes, so the stream stays in step).
  if (packet_length < 4) return 0;
  uint32_t remaining = packet_length - 4;
  if (remaining > uint32_t(message.Remaining())) remaining = uint32_t(message.Remaining());
  while (remaining > 4) {
    uint8_t head[kTlvItemHeadSize];
    if (message.Read(head, sizeof head) != 0) break;
    tlv_item_head_t item = tlv_item_head_decode(head);
    if (uint32_t(item.length) + 4 > remaining) break;  // runs past the message
    int start = message.ReadPosition();
    int fixed = FixedSize(item.type);
    // A known item shorter than its value is skipped; a longer one is read
    // for its value size. Either way the walk moves on by its length.
    if (fixed == 0 || item.length >= fixed) {
      StreamManager& sm = StreamManager::Instance();
      bool video = video_enabled_.load() != 0;
      switch (item.type) {
        case TLV_T_LOGIN_ANSWER: OnLoginAnswer(message); break;
        case TLV_T_CHANNLE_ANSWER: OnChannelAnswer(message); break;
        case TLV_T_DVS_INFO_REQUEST: OnDvsInfo(message); break;
        case TLV_T_STREAM_FORMAT_INFO: OnStreamFormatInfo(message); break;
        case TLV_T_FRAME_INFO: sm.SetFrameInfo(item.length, message); break;
        case kTlvAuxInfo: sm.SetAuxInfo(item.length, message); break;
        case kTlvAuxInfoVideo:
          if (video) sm.SetAuxInfo(item.length, message);
          break;
        case TLV_T_I_FRAME:
          if (video && item.length > 0) {
            key_frame_seen_.store(1);
            sm.PushFrame(item.length, message, true);
          }
          break;
        case TLV_T_P_FRAME:
          if (video && key_frame_seen_.load() != 0 && item.length > 0) sm.PushFrame(item.length, message, false);
          break;
        default: break;  // 39, 52, 101 and unknown types
      }
    }
    message.Skip(start + item.length - message.ReadPosition());
    remaining -= uint32_t(item.length) + 4;
  }
  return 0;
}

void AgentServerAgent::OnLoginAnswer(ByteBuffer& message) {
  uint8_t value[TLV_V_Result::kSize] = {};
  message.Read(value, sizeof value);
  int result = tlv_decode_result(value).result;
  if (result == kTlvResultOk) {
    Trace(0, "login succ");
  } else {
    std::function<void(int)> notice;
    {
      std::lock_guard<std::mutex> lk(g_notice_lock);
      notice = g_notice;
    }
    if (notice)
      notice(result);
    else
      DefaultRefusedNotice(result);
    Trace(0, "login fail!!!");
  }
  if (LiveShowDataProvider* p = provider_.load()) p->OnLoginResponse(result);
}

void AgentServerAgent::OnChannelAnswer(ByteBuffer& message) {
  current_channel_.store(0);
  uint8_t value[TLV_V_ChannelAnswer::kSize] = {};
  message.Read(value, sizeof value);
  TLV_V_ChannelAnswer a = tlv_decode_channel_answer(value);
  if (a.result == kTlvResultOk) {
    current_channel_.store(a.channel);
    Trace(0, ("channel request succ!!, current channel no " + std::to_string(a.channel)).c_str());
  } else {
    Trace(0, "channel request fail!!");
  }
}

void AgentServerAgent::OnDvsInfo(ByteBuffer& message) {
  DeviceInfo info;  // zero-filled
  message.Read(info.company_id, DeviceInfo::kTextSize);
  message.Read(info.serial, DeviceInfo::kTextSize);
  message.Read(info.third, DeviceInfo::kTextSize);
  message.Read(info.version, DeviceInfo::kTextSize);
  message.Read(info.info, sizeof info.info);
  message.ReadU8(&info.channel_count);
  message.Read(info.reserved, sizeof info.reserved);
  if (LiveShowDataProvider* p = provider_.load()) p->OnDvsInfo(&info);
}

void AgentServerAgent::OnStreamFormatInfo(ByteBuffer& message) {
  uint8_t record[TLV_V_StreamFormatInfo::kSize] = {};
  if (message.Read(record, sizeof record) != 0) return;
  {
    std::lock_guard<std::mutex> lk(format_lock_);
    std::memcpy(stream_format_, record, sizeof record);
    have_format_ = true;
  }
  StreamManager::Instance().SetStreamFormat(record);
}

bool AgentServerAgent::HasUnsentRequests() {
  std::lock_guard<std::mutex> lk(request_lock_);
  return pool_ != nullptr && pool_->HasDataToSend();
}

bool AgentServerAgent::GetStreamFormat(uint8_t out[40]) const {
  std::lock_guard<std::mutex> lk(format_lock_);
  if (!have_format_) return false;
  std::memcpy(out, stream_format_, sizeof stream_format_);
  return true;
}

}  // namespace kiv::viewer
