// The encoder command broker alone, through raw sockets: the test plays the
// encoder thread (type 5), the audio capture thread (type 20), the
// consumers, and the modules that receive the broker's module messages.
#include <optional>

#include "core/module.h"
#include "media/tests/capture_fixture.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"

using namespace kiv;
using namespace kiv::media;
using kiv::test::CaptureFixture;

namespace {

// Waits for one record; nullopt on time-out or end of file.
std::optional<enc_cmd_t> read_cmd(int fd, int timeout_ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  uint8_t b[enc_cmd_t::kSize];
  if (net::readn(fd, b, sizeof b) != ssize_t(sizeof b)) return std::nullopt;
  return enc_cmd_decode(b);
}

std::optional<enc_param_msg_t> read_param(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) != 1) return std::nullopt;
  uint8_t b[enc_param_msg_t::kSize];
  if (net::readn(fd, b, sizeof b) != ssize_t(sizeof b)) return std::nullopt;
  return enc_param_msg_decode(b);
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) != 1) return false;
  uint8_t b;
  return ::read(fd, &b, 1) == 0;
}

// A module on the router that keeps every message it receives.
class ModuleSink {
 public:
  ModuleSink(uint16_t id, const char* prefix) {
    core::ModuleConfig cfg;
    cfg.id = id;
    cfg.client_prefix = prefix;
    cfg.buffer_size = 256;
    cfg.wait_ms = 50;
    m_ = std::make_unique<core::Module>(cfg);
    m_->on_other([this](const core::ModuleMsg& msg) {
      std::lock_guard<std::mutex> lk(lock_);
      msgs_.push_back(msg.head);
      if (msg.size >= 4) bodies_.push_back(proto::get_le32(msg.body));
    });
    ok_ = m_->connect() == 0 && m_->start() == 0;
  }
  bool ok() const { return ok_; }
  // Every message up to and including the first with tag `until`.
  std::vector<proto::module_msg_head_t> until(uint32_t tag, int timeout_ms = 3000) {
    const int64_t end = clk::monotonic_ms() + timeout_ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(lock_);
        for (size_t i = 0; i < msgs_.size(); ++i) {
          if (msgs_[i].cmd.cmdTag != tag) continue;
          std::vector<proto::module_msg_head_t> out(msgs_.begin(), msgs_.begin() + long(i) + 1);
          msgs_.erase(msgs_.begin(), msgs_.begin() + long(i) + 1);
          return out;
        }
      }
      if (clk::monotonic_ms() > end) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::unique_ptr<core::Module> m_;
  bool ok_ = false;
  std::mutex lock_;
  std::vector<proto::module_msg_head_t> msgs_;

 public:
  // First u32 of every body of 4 bytes or more, in order.
  std::vector<uint32_t> bodies() {
    std::lock_guard<std::mutex> lk(lock_);
    return bodies_;
  }

 private:
  std::vector<uint32_t> bodies_;
};

constexpr uint32_t kSentinel = 0x9ffff;

class BrokerTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    ASSERT_EQ(cap_enc_broker_start(), 0);
    encoder_ = registered(kEncCap0ReqPath, ENC_CMD_CAP_REG, "recv cap[0] register");
    ASSERT_TRUE(encoder_);
  }
  // A client whose registration the broker has filed.
  UniqueFd registered(const char* path, uint16_t type, const char* line, uint16_t group = 0) {
    const size_t before = count(line);
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
      fd = cap_enc_connect(path, type, group);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int64_t end = clk::monotonic_ms() + 3000;
    while (fd >= 0 && count(line) == before && clk::monotonic_ms() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return UniqueFd(fd);
  }
  size_t count(const std::string& line) {
    std::string t = console_.text();
    size_t n = 0;
    for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
    return n;
  }
  UniqueFd audio() {
    UniqueFd a = registered(kAudioEncReqPath, ENC_CMD_AUDIO_REG, "recv audio cap[0] register");
    auto state = read_cmd(a.get());
    EXPECT_TRUE(state && state->cmd == ENC_CMD_AUDIO_STATE && state->chn == 3);
    return a;
  }
  void expect_cmd(int fd, uint16_t cmd, uint16_t chn) {
    auto c = read_cmd(fd);
    ASSERT_TRUE(c) << "no command " << cmd;
    EXPECT_EQ(c->cmd, cmd);
    EXPECT_EQ(c->chn, chn) << "command " << cmd;
  }
  void set_main(int ch, auto change) {
    proto::cfg_enc_param_t e;
    ASSERT_EQ(core::cfg_get_enc_param(ch, &e), 0);
    change(e);
    ASSERT_EQ(core::cfg_set_enc_param(ch, e), 0);
  }

  ConsoleCapture console_;
  UniqueFd encoder_;
};

}  // namespace

// Two consumers start channel 2's main stream and stop it twice: both starts
// reach the encoder with a parameter record; the first stop only lowers the
// count; the second stops the channel's audio. An audio thread registering
// after the consumers gets the reference count, and again whenever a
// consumer registers.
TEST_F(BrokerTest, TwoConsumersStartAndStopAChannel) {
  set_main(2, [](auto& e) { e.encodeType = 1; });
  UniqueFd a = registered(kRecReqPath, ENC_CMD_REC_REG, "recv cap_enc_req register");
  UniqueFd b = registered(kNetReqPath, ENC_CMD_NET_REG, "recv cap_enc_req register");
  UniqueFd au = audio();
  UniqueFd c = registered(kRtspReqPath, ENC_CMD_RTSP_REG, "recv cap_enc_req register");
  expect_cmd(au.get(), ENC_CMD_AUDIO_STATE, 3);

  const uint16_t ch2 = enc_chn_stream(2, 0);
  uint8_t cfg[8];
  ASSERT_EQ(core::cfg_get_raw(core::CfgSection::enc_param, 2, cfg), 0);
  for (int fd : {a.get(), b.get()}) {
    ASSERT_EQ(enc_cmd_send(fd, ENC_CMD_START, ch2), 0);
    expect_cmd(encoder_.get(), ENC_CMD_START, ch2);
    auto p = read_param(encoder_.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(0, std::memcmp(p->param.data(), cfg, 7));
    EXPECT_EQ(p->video_system, 0u);
    EXPECT_EQ(p->one, 1u);
    EXPECT_EQ(p->ref_count, 3u);
  }
  expect_cmd(au.get(), ENC_CMD_AUDIO_START, 2);
  ASSERT_EQ(enc_cmd_send(c.get(), ENC_CMD_RESTART, ch2), 0);
  expect_cmd(encoder_.get(), ENC_CMD_RESTART, ch2);
  ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_STOP, ch2), 0);
  expect_cmd(encoder_.get(), ENC_CMD_STOP, ch2);
  ASSERT_EQ(enc_cmd_send(b.get(), ENC_CMD_STOP, ch2), 0);
  expect_cmd(encoder_.get(), ENC_CMD_STOP, ch2);
  expect_cmd(au.get(), ENC_CMD_AUDIO_STOP, 2);
  // A third stop has nothing left to undo.
  ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_STOP, ch2), 0);
  ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_SNAPSHOT, 2), 0);
  expect_cmd(encoder_.get(), ENC_CMD_SNAPSHOT, 2);
  EXPECT_FALSE(read_cmd(au.get(), 200));
}

// A stop, restart or audio-off for a stream nobody started, and commands for
// a channel above 7 or a stream above 1, reach nobody; the snapshot after
// them is the first thing the encoder hears.
TEST_F(BrokerTest, CommandsWithNothingToDoReachNobody) {
  UniqueFd au = audio();
  UniqueFd a = registered(kRecReqPath, ENC_CMD_REC_REG, "recv cap_enc_req register");
  expect_cmd(au.get(), ENC_CMD_AUDIO_STATE, 3);
  const std::pair<uint16_t, uint16_t> sends[] = {
      {ENC_CMD_STOP, enc_chn_stream(5, 0)},
      {ENC_CMD_RESTART, enc_chn_stream(5, 1)},
      {ENC_CMD_AUDIO_OFF, 5},
      {ENC_CMD_START, enc_chn_stream(8, 0)},
      {ENC_CMD_START, enc_chn_stream(1, 2)},
      {ENC_CMD_SNAPSHOT, 9},
      {99, 1},
  };
  for (auto [cmd, chn] : sends) ASSERT_EQ(enc_cmd_send(a.get(), cmd, chn), 0);
  ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_SNAPSHOT, 5), 0);
  expect_cmd(encoder_.get(), ENC_CMD_SNAPSHOT, 5);
  EXPECT_FALSE(read_cmd(au.get(), 200));
}

// After a parameter change the record manager restarts the files: the
// channel's alone for a new bit rate of the main stream, all eight for a new
// size (which re-parameterises the stream on every channel), none for the
// sub stream. Each restart carries the channel's record type, or 4.
TEST_F(BrokerTest, ParameterChangesRestartTheRecordFiles) {
  ModuleSink rec(proto::REC_MANAGE_MODULE, "/tmp/cli_record");
  ASSERT_TRUE(rec.ok());
  cap_enc_set_record_type_source([](int ch) { return ch == 3 ? 2 : -1; });
  UniqueFd a = registered(kRecReqPath, ENC_CMD_REC_REG, "recv cap_enc_req register");
  // The broker learns the sub stream's parameters at its first start (the
  // main stream's at program start).
  ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_START, enc_chn_stream(3, 1)), 0);
  expect_cmd(encoder_.get(), ENC_CMD_START, enc_chn_stream(3, 1));
  ASSERT_TRUE(read_param(encoder_.get()));

  struct Case {
    const char* what;
    int stream;
    bool size;
    uint16_t forwarded;
    std::vector<int> restarts;
  };
  const Case cases[] = {
      {"main bit rate", 0, false, ENC_CMD_PARAM, {3}},
      {"main size", 0, true, ENC_CMD_PARAM_ALL, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"sub bit rate", 1, false, ENC_CMD_PARAM, {}},
      {"sub size", 1, true, ENC_CMD_PARAM_ALL, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const core::CfgSection sec = k.stream == 0 ? core::CfgSection::enc_param : core::CfgSection::sub_enc_param;
    uint8_t cfg[8];
    ASSERT_EQ(core::cfg_get_raw(sec, 3, cfg), 0);
    if (k.size)
      cfg[EP_RESOLUTION] = uint8_t(cfg[EP_RESOLUTION] == 1 ? 3 : 1);
    else
      cfg[EP_BIT_RATE] = uint8_t(cfg[EP_BIT_RATE] == 7 ? 8 : 7);
    ASSERT_EQ(core::cfg_set_raw(sec, 3, cfg), 0);
    ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_PARAM, enc_chn_stream(3, k.stream)), 0);
    expect_cmd(encoder_.get(), k.forwarded, enc_chn_stream(3, k.stream));
    auto p = read_param(encoder_.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(0, std::memcmp(p->param.data(), cfg, 7));
    // Everything the broker sent to module 9 before the sentinel.
    ASSERT_EQ(cap_enc_send_msg(proto::REC_MANAGE_MODULE, proto::REC_MANAGE_MODULE, kSentinel, 0, 4, 0, 0, nullptr, 0),
              0);
    auto msgs = rec.until(kSentinel);
    ASSERT_FALSE(msgs.empty());
    msgs.pop_back();
    std::vector<int> got;
    for (auto& m : msgs) {
      EXPECT_EQ(m.cmd.cmdTag, REC_CMD_FILE_RESTART);
      EXPECT_EQ(m.srcModule, proto::REC_MANAGE_MODULE);
      EXPECT_EQ(m.cmd.operateType, 4);
      EXPECT_EQ(m.cmd.param, m.cmd.channel == 3 ? 2u : kRecTypeNone);
      got.push_back(m.cmd.channel);
    }
    EXPECT_EQ(got, k.restarts);
  }
}

// Whatever the audio switch does meanwhile, every audio start the broker
// sends is followed by exactly one stop; the explicit audio on/off commands
// are counted apart.
TEST_F(BrokerTest, AudioStartsAndStopsStayPaired) {
  UniqueFd au = audio();
  UniqueFd a = registered(kRecReqPath, ENC_CMD_REC_REG, "recv cap_enc_req register");
  expect_cmd(au.get(), ENC_CMD_AUDIO_STATE, 3);
  auto param = [&](int ch, uint8_t audio) {
    set_main(ch, [audio](auto& e) { e.encodeType = audio; });
    ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_PARAM, enc_chn_stream(ch, 0)), 0);
    expect_cmd(encoder_.get(), ENC_CMD_PARAM, enc_chn_stream(ch, 0));
    ASSERT_TRUE(read_param(encoder_.get()));
  };
  auto send = [&](uint16_t cmd, uint16_t chn) {
    ASSERT_EQ(enc_cmd_send(a.get(), cmd, chn), 0);
    if (cmd == ENC_CMD_START) {
      expect_cmd(encoder_.get(), cmd, chn);
      ASSERT_TRUE(read_param(encoder_.get()));
    } else if (cmd == ENC_CMD_STOP) {
      expect_cmd(encoder_.get(), cmd, chn);
    }
  };
  // Switched off while its video runs: the audio stops then, not never.
  set_main(1, [](auto& e) { e.encodeType = 1; });
  send(ENC_CMD_START, enc_chn_stream(1, 0));
  expect_cmd(au.get(), ENC_CMD_AUDIO_START, 1);
  param(1, 0);
  expect_cmd(au.get(), ENC_CMD_AUDIO_STOP, 1);
  send(ENC_CMD_STOP, enc_chn_stream(1, 0));
  // Switched on while its video runs: the stop of the video stops it.
  set_main(4, [](auto& e) { e.encodeType = 0; });
  send(ENC_CMD_START, enc_chn_stream(4, 0));
  param(4, 1);
  expect_cmd(au.get(), ENC_CMD_AUDIO_START, 4);
  send(ENC_CMD_STOP, enc_chn_stream(4, 0));
  expect_cmd(au.get(), ENC_CMD_AUDIO_STOP, 4);
  // Listening: two ons, three offs.
  for (int i = 0; i < 2; ++i) send(ENC_CMD_AUDIO_ON, 6);
  expect_cmd(au.get(), ENC_CMD_AUDIO_START, 6);
  for (int i = 0; i < 3; ++i) send(ENC_CMD_AUDIO_OFF, 6);
  expect_cmd(au.get(), ENC_CMD_AUDIO_STOP, 6);
  // Nothing else was sent.
  send(ENC_CMD_AUDIO_ON, 7);
  expect_cmd(au.get(), ENC_CMD_AUDIO_START, 7);
}

// A connection the broker does not file is closed: an unknown type, a group
// above 3, a fifth consumer, and a consumer whose record overlay is larger
// than 3072 bytes. An overlay that fits reaches the encoder whole.
TEST_F(BrokerTest, AnAudioCaptureThatRegistersLateGetsTheStartsItMissed) {
  UniqueFd a = registered(kRecReqPath, ENC_CMD_REC_REG, "recv cap_enc_req register");
  set_main(2, [](auto& e) { e.encodeType = 1; });
  set_main(5, [](auto& e) { e.encodeType = 1; });
  for (int ch : {2, 5}) {
    ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_START, enc_chn_stream(ch, 0)), 0);
    expect_cmd(encoder_.get(), ENC_CMD_START, enc_chn_stream(ch, 0));
    ASSERT_TRUE(read_param(encoder_.get()));
  }
  ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_STOP, enc_chn_stream(5, 0)), 0);
  expect_cmd(encoder_.get(), ENC_CMD_STOP, enc_chn_stream(5, 0));
  // Only now the capture: the start of channel 2, whose video runs, is
  // sent again; channel 5's start and stop went by.
  UniqueFd au = audio();
  expect_cmd(au.get(), ENC_CMD_AUDIO_START, 2);
  ASSERT_EQ(enc_cmd_send(a.get(), ENC_CMD_STOP, enc_chn_stream(2, 0)), 0);
  expect_cmd(encoder_.get(), ENC_CMD_STOP, enc_chn_stream(2, 0));
  expect_cmd(au.get(), ENC_CMD_AUDIO_STOP, 2);
}

TEST_F(BrokerTest, ConnectionsNotFiledAreClosedAndOverlaysChecked) {
  int unknown = cap_enc_connect("/tmp/odd_req", 99);
  ASSERT_GE(unknown, 0);
  UniqueFd u(unknown);
  EXPECT_TRUE(closed_by_peer(unknown));
  int group = cap_enc_connect(kAudioEncReqPath, ENC_CMD_AUDIO_REG, 4);
  ASSERT_GE(group, 0);
  UniqueFd g(group);
  EXPECT_TRUE(closed_by_peer(group));

  const char* paths[] = {"/tmp/c0_req", "/tmp/c1_req", "/tmp/c2_req", "/tmp/c3_req"};
  std::vector<UniqueFd> four;
  for (const char* p : paths) four.push_back(registered(p, ENC_CMD_NET_REG, "recv cap_enc_req register"));
  int fifth = cap_enc_connect("/tmp/c4_req", ENC_CMD_REC_REG);
  ASSERT_GE(fifth, 0);
  UniqueFd f(fifth);
  EXPECT_TRUE(closed_by_peer(fifth));

  auto osd = [](int fd, uint16_t chn, uint32_t w, uint32_t h, size_t body) {
    std::vector<uint8_t> b(enc_cmd_t::kSize + kRecOsdHeadSize + body);
    enc_cmd_encode({ENC_CMD_REC_OSD, chn, 0}, b.data());
    proto::put_le32(b.data() + 8 + 8, w);
    proto::put_le32(b.data() + 8 + 12, h);
    for (size_t i = 0; i < body; ++i) b[enc_cmd_t::kSize + kRecOsdHeadSize + i] = uint8_t(i);
    return net::writen(fd, b.data(), b.size()) == ssize_t(b.size());
  };
  // 0x10000 x 0x10000 bytes wrap to 0 in 32 bits.
  ASSERT_TRUE(osd(four[0].get(), enc_chn_stream(1, 0), 0x10000, 0x10000, 0));
  EXPECT_TRUE(closed_by_peer(four[0].get()));
  ASSERT_TRUE(osd(four[1].get(), enc_chn_stream(1, 0), 64, 48, 0));
  EXPECT_TRUE(closed_by_peer(four[1].get()));
  ASSERT_TRUE(osd(four[2].get(), enc_chn_stream(1, 1), 8, 4, 32));
  expect_cmd(encoder_.get(), ENC_CMD_REC_OSD, enc_chn_stream(1, 1));
  uint8_t got[kRecOsdHeadSize + 32];
  ASSERT_EQ(net::readn(encoder_.get(), got, sizeof got), ssize_t(sizeof got));
  EXPECT_EQ(proto::get_le32(got + 8), 8u);
  EXPECT_EQ(proto::get_le32(got + 12), 4u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(got[kRecOsdHeadSize + i], uint8_t(i));
  // The freed slots take new consumers.
  UniqueFd again = registered("/tmp/c5_req", ENC_CMD_REC_REG, "recv cap_enc_req register");
  ASSERT_EQ(enc_cmd_send(again.get(), ENC_CMD_SNAPSHOT, 3), 0);
  expect_cmd(encoder_.get(), ENC_CMD_SNAPSHOT, 3);
}

// A client has a second of the host's time to register, whatever the pace
// of the system clock: one held up for a tenth of a second on a clock that
// runs a hundred times faster (ten seconds of system time) is still filed.
TEST_F(BrokerTest, TheWaitForARegistrationIsTheHosts) {
  clk::configure(clk::now(), 100.0);
  const int fd = net::cli_conn(kCapEncPath, "/tmp/slow_req");
  ASSERT_GE(fd, 0);
  UniqueFd slow(fd);
  const size_t before = count("recv cap_enc_req register");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client is slow
  uint8_t reg[enc_cmd_t::kSize];
  enc_cmd_encode({ENC_CMD_REC_REG, 0, 0}, reg);
  ASSERT_EQ(net::writen(fd, reg, sizeof reg), ssize_t(sizeof reg));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count("recv cap_enc_req register") == before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(count("recv cap_enc_req register"), before + 1);
  EXPECT_FALSE(console_.text().find("no whole registration") != std::string::npos);
  clk::configure(clk::now(), 1.0);
}

// Reports of the encoder thread: an encoder error is logged and reboots the
// board (through the board, never the host); a halted slave is logged and
// the main module asked to reboot.
TEST_F(BrokerTest, EncoderErrorsRebootTheBoard) {
  clk::configure(clk::now(), 20.0);  // the 3 s before the reboot pass quickly
  ModuleSink log(proto::LOG_MANAGE_MODULE, "/tmp/cli_logger");
  ModuleSink main(proto::MAIN_MANAGE_MODULE, "/tmp/cli_main");
  ASSERT_TRUE(log.ok() && main.ok());

  ASSERT_EQ(enc_cmd_send(encoder_.get(), ENC_CMD_ENC_ERROR, 0), 0);
  auto logged = log.until(proto::LOG_CMD_ADD);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].cmd.param, kLogEncError);
  EXPECT_EQ(logged[0].cmd.operateType, 4);
  EXPECT_EQ(logged[0].srcModule, proto::REC_MANAGE_MODULE);
  const int64_t end = clk::monotonic_ms() + 60000;
  while (reboots_ == 0 && clk::monotonic_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reboots_.load(), 1);

  ASSERT_EQ(enc_cmd_send(encoder_.get(), ENC_CMD_SLAVE_HALT, 0), 0);
  logged = log.until(proto::LOG_CMD_ADD);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].cmd.param, kLogSlaveHalt);
  EXPECT_EQ(logged[0].cmd.operateType, 2);
  auto reboot = main.until(proto::MAIN_CMD_REBOOT);
  ASSERT_EQ(reboot.size(), 1u);
  EXPECT_EQ(reboot[0].cmd.operateType, 4);
  EXPECT_EQ(reboots_.load(), 1);
}

// The frame-rate watch raises a low rate only in test mode.
TEST_F(BrokerTest, LowFrameRateRaisedOnlyInTestMode) {
  ModuleSink log(proto::LOG_MANAGE_MODULE, "/tmp/cli_logger");
  ModuleSink alarm(proto::ALARM_MODULE, "/tmp/cli_alarm");
  ASSERT_TRUE(log.ok() && alarm.ok());
  struct Case {
    int mode;
    uint32_t fps;
    bool raised;
  };
  for (const Case& k : {Case{1, 19, true}, Case{0, 19, false}, Case{1, 20, false}}) {
    SCOPED_TRACE(testing::Message() << "mode " << k.mode << " fps " << k.fps);
    core::run_mode = k.mode;
    enc_frame_stat_report({5, 1, k.fps});
    ASSERT_EQ(cap_enc_send_msg(proto::REC_MANAGE_MODULE, proto::LOG_MANAGE_MODULE, kSentinel, 0, 4, 0, 0, nullptr, 0),
              0);
    ASSERT_EQ(cap_enc_send_msg(proto::REC_MANAGE_MODULE, proto::ALARM_MODULE, kSentinel, 0, 4, 0, 0, nullptr, 0), 0);
    auto logged = log.until(kSentinel);
    auto raised = alarm.until(kSentinel);
    ASSERT_FALSE(logged.empty());
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(logged.size(), k.raised ? 2u : 1u);
    EXPECT_EQ(raised.size(), k.raised ? 2u : 1u);
    if (k.raised) {
      EXPECT_EQ(logged[0].cmd.cmdTag, proto::LOG_CMD_ADD);
      EXPECT_EQ(logged[0].cmd.param, kLogFrameRateLow);
      EXPECT_EQ(logged[0].cmd.operateType, 2);
      EXPECT_EQ(raised[0].cmd.cmdTag, ALARM_CMD_BUZZER);
      EXPECT_EQ(raised[0].cmd.cbSize, 4u);
      EXPECT_EQ(raised[0].cmd.operateType, 4);
      EXPECT_EQ(alarm.bodies(), std::vector<uint32_t>{kFrameRateAlarmBody});
    }
  }
}
