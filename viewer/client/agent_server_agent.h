// The viewer's client of the recorder's mobile TLV port: it sends the login
// (version and login items), channel switches and PTZ commands, parses every
// message of its connection, hands frames and the stream format to the
// `StreamManager` and reports to its owner through `LiveShowDataProvider`.
//
// One agent serves one conversation: its login opens the connection; a
// channel switch or a PTZ command travels only on a connection that a login
// opened and that still runs (else it returns kNotConnected and sends
// nothing). Close() stops the connection; the owner makes a new agent for
// the next login. A subclass that overrides the item handlers calls Close()
// in its own destructor, so that the connection thread has ended before its
// part of the object goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "client/live_show_data_provider.h"
#include "net/byte_buffer.h"
#include "net/tcp_connection.h"
#include "net/tcp_protocol_pool.h"

namespace kiv::viewer {

class AgentServerAgent : public TcpConnectionListener {
 public:
  static constexpr int kSent = 0;
  static constexpr int kNotConnected = 4;
  // Field widths of the login item less their NUL.
  static constexpr int kUserMax = 31;
  static constexpr int kPasswordMax = 15;
  // The version the viewer announces.
  static constexpr uint16_t kVersionMajor = 3, kVersionMinor = 7;
  // Resource strings of the refused-login box, by the recorder's result:
  // 2 (an unknown user, a wrong password or a locked account: the recorder
  // tells them apart to nobody), 5 (no free connection), 9 (no such
  // channel), any other.
  static constexpr unsigned kLoginRefusedString = 102;
  static constexpr unsigned kRefusedFullString = 120;
  static constexpr unsigned kRefusedChannelString = 121;
  static constexpr unsigned kRefusedOtherString = 124;
  static unsigned RefusalString(int result);

  // Nothing is connected yet. `port` outside 1-65535 makes every connect
  // fail with status 5.
  AgentServerAgent(const char* server, int port);
  ~AgentServerAgent() override;
  AgentServerAgent(const AgentServerAgent&) = delete;
  AgentServerAgent& operator=(const AgentServerAgent&) = delete;

  // Listener side (connection thread).
  int OnRecv(ByteBuffer& message) override;
  void OnStatus(int code) override;

  // Requests: kSent when queued, kNotConnected when the connection could
  // not be brought up (or, for a switch or PTZ command, is not the running
  // connection of a login). A user over 31 or a password over 15 characters
  // is cut at its field.
  virtual int SendLoginReqeust(const char* user, const char* password, int channel);
  // `source` is only traced: the item names the current channel.
  virtual int SendChannelDataRequest(int source, int destChannel);
  // A PTZ command (0 stop, 5-14) for the current channel.
  virtual int PTZControl_Request(int command);
  // Stops and deletes the connection; the next connection waits for a key
  // frame again.
  virtual void Close();

  // Item handlers, the read position at the item's value (connection thread).
  virtual void OnLoginAnswer(ByteBuffer& message);
  virtual void OnChannelAnswer(ByteBuffer& message);
  virtual void OnDvsInfo(ByteBuffer& message);
  virtual void OnStreamFormatInfo(ByteBuffer& message);

  void SetProvider(LiveShowDataProvider* provider) { provider_.store(provider); }
  void SetVideoEnabled(int on) { video_enabled_.store(on); }
  int GetVideoEnabled() const { return video_enabled_.load(); }
  int GetCurrentChannel() const { return current_channel_.load(); }
  int IsKeyFrameSeen() const { return key_frame_seen_.load(); }
  // Frames are queued again from the next key frame on (a channel switch:
  // the new channel's pictures cannot build on the old one's).
  void ClearKeyFrameSeen() { key_frame_seen_.store(0); }
  // True while a request waits to be sent or is partly sent.
  bool HasUnsentRequests();
  // The last stream format record received (40 bytes); false before one.
  bool GetStreamFormat(uint8_t out[40]) const;

  // What a refused login shows: by default a notice posted to the
  // user-interface thread, which shows the box with the refusal's string
  // (RefusalString); the connection thread never waits for it. Process-wide; an empty function
  // restores the default.
  static void SetLoginRefusedNotice(std::function<void(int result)> notice);

 private:
  int SendRequest(ByteBuffer& body, bool is_login, const char* failure_trace);
  void Trace(int level, const char* text);

  std::mutex request_lock_;  // one request at a time; guards the fields below
  TcpConnection* connection_ = nullptr;
  TCPProtocolPool* pool_ = nullptr;
  uint32_t packet_seq_ = 1;
  std::string user_;
  std::string password_;
  uint8_t login_channel_ = 0;

  std::atomic<LiveShowDataProvider*> provider_{nullptr};
  std::atomic<int> video_enabled_{1};
  std::atomic<int> key_frame_seen_{0};
  std::atomic<int> current_channel_{0};
  mutable std::mutex format_lock_;
  uint8_t stream_format_[40] = {};
  bool have_format_ = false;
};

}  // namespace kiv::viewer
