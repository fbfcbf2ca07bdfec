// The live data source against a recorder played by this test over
// loopback TCP: logins accepted and refused, the device record and its
// waiter, connection states as status texts, channel switches and PTZ
// commands, and agents replaced while requests are being forwarded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "client/agent_server_agent.h"
#include "client/stream_manager.h"
#include "live/live_data_source.h"
#include "live/tests/live_fixture.h"
#include "mobile/ui/resources.h"
#include "protocol/bytes.h"
#include "protocol/mobile_tlv.h"

namespace kiv::viewer {
namespace {

using test::Phone;
using test::WaitFor;

std::vector<uint8_t> Item(uint16_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out(4 + value.size());
  proto::put_le16(out.data(), type);
  proto::put_le16(out.data() + 2, uint16_t(value.size()));
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

std::vector<uint8_t> Message(const std::vector<std::vector<uint8_t>>& items, uint32_t seq) {
  std::vector<uint8_t> body;
  for (auto& i : items) body.insert(body.end(), i.begin(), i.end());
  std::vector<uint8_t> out(8 + body.size());
  proto::put_be32(out.data(), uint32_t(body.size() + 4));
  proto::put_le32(out.data() + 4, seq);
  std::copy(body.begin(), body.end(), out.begin() + 8);
  return out;
}

std::vector<uint8_t> U16Pair(uint16_t a, uint8_t b = 0) { return {uint8_t(a), uint8_t(a >> 8), b, 0}; }

// The recorder's answer to a good login on `channel`.
std::vector<uint8_t> LoginAnswer(int channel) {
  std::vector<uint8_t> dvs(72, 0);
  std::memcpy(dvs.data(), "KV4e7a19c03d2b8", 15);
  std::memcpy(dvs.data() + 16, "0011AABBCC00000", 15);
  std::memcpy(dvs.data() + 48, "V09050600000000", 15);
  dvs[64] = 0xd9;
  dvs[65] = 0x07;
  dvs[66] = 1;
  dvs[67] = 1;
  dvs[68] = 8;
  return Message({Item(40, {3, 0, 8, 0}), Item(70, dvs), Item(65, U16Pair(1, uint8_t(channel))),
                  Item(200, test::FormatRecord())},
                 1);
}

std::vector<uint8_t> FrameMessage(bool key, uint32_t counter, const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> info(12, 0);
  proto::put_le32(info.data() + 4, counter);
  proto::put_le32(info.data() + 8, counter * 200);
  return Message({Item(99, info), Item(key ? 100 : 102, frame)}, counter + 2);
}

// One recorder's mobile port: accepts connections one after the other,
// keeps every message a client sends and answers as the test says.
class Peer {
 public:
  Peer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t n = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Peer() {
    stop_.store(true);
    ::shutdown(listen_, SHUT_RDWR);
    CloseClient();
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  // What to send back to a message (empty: nothing); `close_after` ends the
  // connection after the answer.
  void OnMessage(std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> f, bool close_after = false) {
    std::lock_guard<std::mutex> lk(m_);
    answer_ = std::move(f);
    close_after_ = close_after;
  }
  void Send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(m_);
    if (client_ >= 0) SendAll(client_, bytes);
  }
  void CloseClient() {
    std::lock_guard<std::mutex> lk(m_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  std::vector<std::vector<uint8_t>> Messages() {
    std::lock_guard<std::mutex> lk(m_);
    return messages_;
  }
  bool WaitMessages(size_t n) {
    return WaitFor([&] { return Messages().size() >= n; });
  }
  int Connections() const { return connections_.load(); }

 private:
  static void SendAll(int fd, const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t r = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (r <= 0) return;
      off += size_t(r);
    }
  }
  static bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  void Serve() {
    while (!stop_.load()) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.fetch_add(1);
      {
        std::lock_guard<std::mutex> lk(m_);
        client_ = fd;
      }
      for (;;) {
        uint8_t head[4];
        if (!ReadAll(fd, head, 4)) break;
        uint32_t len = proto::get_be32(head);
        if (len > 100000) break;
        std::vector<uint8_t> msg(4 + len);
        std::memcpy(msg.data(), head, 4);
        if (!ReadAll(fd, msg.data() + 4, len)) break;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer;
        bool close_after;
        {
          std::lock_guard<std::mutex> lk(m_);
          messages_.push_back(msg);
          answer = answer_;
          close_after = close_after_;
        }
        std::vector<uint8_t> out = answer ? answer(msg) : std::vector<uint8_t>{};
        if (!out.empty()) SendAll(fd, out);
        if (close_after) break;
      }
      std::lock_guard<std::mutex> lk(m_);
      ::close(fd);
      client_ = -1;
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  int client_ = -1;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer_;
  bool close_after_ = false;
  std::vector<std::vector<uint8_t>> messages_;
};

uint16_t FirstItemType(const std::vector<uint8_t>& msg) { return msg.size() >= 10 ? proto::get_le16(&msg[8]) : 0; }

std::u16string Text(unsigned id) { return mobile::LoadStringText(mobile::GetResourceModule(), id); }

class LiveSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Phone& ph = Phone::Get();
    ph.ClearStatuses();
    StreamManager::Instance().Reset();
    AgentServerAgent::SetLoginRefusedNotice([this](int result) { refused_.store(result); });
  }
  void TearDown() override {
    AgentServerAgent::SetLoginRefusedNotice({});
    StreamManager::Instance().Reset();
  }
  std::atomic<int> refused_{0};
};

TEST_F(LiveSourceTest, AGoodLoginPostsConnectedThenWaitingAndTheRecordIsSeenByALaterWait) {
  Phone& ph = Phone::Get();
  Peer peer;
  peer.OnMessage([](const std::vector<uint8_t>&) { return LoginAnswer(3); });
  LiveDataSource src(ph.main_window());
  src.Start(3, "127.0.0.1", peer.port(), "admin", "secret");
  ASSERT_TRUE(peer.WaitMessages(1));
  auto login = peer.Messages()[0];
  ASSERT_EQ(login.size(), 76u);
  EXPECT_EQ(login[8 + 8 + 4 + 53], 3);  // the channel byte of the login item
  // The record came before anybody waited: the wait still sees it.
  ASSERT_TRUE(WaitFor([&] {
    DeviceInfo d;
    src.GetDeviceInfo(&d);
    return d.channel_count == 8;
  }));
  EXPECT_TRUE(src.WaitForDeviceInfo());
  DeviceInfo d;
  src.GetDeviceInfo(&d);
  EXPECT_STREQ(d.company_id, "KV4e7a19c03d2b8");
  EXPECT_TRUE(WaitFor([&] { return src.GetCurrentChannel() == 3; }));
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return s.size() >= 2; }));
  EXPECT_EQ(ph.Statuses()[0], Text(kStringConnected));
  EXPECT_EQ(ph.Statuses()[1], Text(kStringWaitingForVideo));
  EXPECT_EQ(src.LastStatusText(), Text(kStringWaitingForVideo));

  // The recorder goes away: "connection ended".
  peer.CloseClient();
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return s.size() >= 3; }));
  EXPECT_EQ(ph.Statuses()[2], Text(kStringConnectionEnded));
}

// "Connected" only once the recorder has answered: not while a listener
// sits on the login, and never for a server of another kind.
TEST_F(LiveSourceTest, OnlyTheRecordersAnswerIsCalledConnected) {
  Phone& ph = Phone::Get();
  {
    SCOPED_TRACE("a listener that answers late");
    ph.ClearStatuses();
    Peer peer;  // takes the login, says nothing yet
    LiveDataSource src(ph.main_window());
    src.Start(0, "127.0.0.1", peer.port(), "admin", "x");
    ASSERT_TRUE(peer.WaitMessages(1));
    peer.Send(LoginAnswer(0));
    ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return s.size() >= 2; }));
    // Statuses come in order: nothing was said before the answer.
    EXPECT_EQ(ph.Statuses(), (std::vector<std::u16string>{Text(kStringConnected), Text(kStringWaitingForVideo)}));
  }
  {
    SCOPED_TRACE("an HTTP server");
    ph.ClearStatuses();
    Peer peer;
    peer.OnMessage(
        [](const std::vector<uint8_t>&) {
          const std::string a = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          return std::vector<uint8_t>(a.begin(), a.end());
        },
        true);
    LiveDataSource src(ph.main_window());
    src.Start(0, "127.0.0.1", peer.port(), "admin", "x");
    EXPECT_FALSE(src.WaitForDeviceInfo());
    ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return !s.empty(); }));
    EXPECT_EQ(ph.Statuses(), (std::vector<std::u16string>{Text(kStringConnectionEnded)}));
  }
}

TEST_F(LiveSourceTest, ARefusedLoginWakesTheWaitingWorkerAtOnce) {
  Phone& ph = Phone::Get();
  Peer peer;
  peer.OnMessage([](const std::vector<uint8_t>&) { return Message({Item(40, {3, 0, 8, 0}), Item(42, U16Pair(2))}, 1); },
                 true);
  LiveDataSource src(ph.main_window());
  std::atomic<bool> result{true};
  std::atomic<int64_t> took_ms{0};
  std::thread worker([&] {
    auto t0 = std::chrono::steady_clock::now();
    src.Start(1, "127.0.0.1", peer.port(), "admin", "wrong");
    result.store(src.WaitForDeviceInfo());
    took_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  });
  worker.join();
  EXPECT_FALSE(result.load());
  EXPECT_LT(took_ms.load(), 15000);  // far from the 30 s of the wait
  EXPECT_EQ(src.GetLoginResult(), 2);
  EXPECT_TRUE(WaitFor([&] { return refused_.load() == 2; }));
}

TEST_F(LiveSourceTest, NoAnswerEndsTheWaitAfterThirtySecondsOnTheClock) {
  Phone& ph = Phone::Get();
  Peer peer;  // takes the login, says nothing
  LiveDataSource src(ph.main_window());
  src.Start(0, "127.0.0.1", peer.port(), "admin", "x");
  ASSERT_TRUE(peer.WaitMessages(1));
  // Connected and logged in: now the phone's clock runs 30 times as fast,
  // so the 30 s of the wait pass in one.
  clk::configure(clk::now(), 30.0);
  struct Restore {
    ~Restore() { clk::configure(clk::now(), 1.0); }
  } restore;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(src.WaitForDeviceInfo());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

TEST_F(LiveSourceTest, AConnectThatFailsPostsConnectFailedAndEndsTheWaitAtOnce) {
  Phone& ph = Phone::Get();
  // A port held by a socket that does not listen: connects are refused.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &n);
  LiveDataSource src(ph.main_window());
  // The clock at its own pace: a wait that did not end at once would take
  // the whole 30 s.
  auto t0 = std::chrono::steady_clock::now();
  src.Start(0, "127.0.0.1", ntohs(a.sin_port), "admin", "x");
  EXPECT_FALSE(src.WaitForDeviceInfo());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_EQ(src.LastLoginOutcome(), LoginOutcome::kConnectFailed);
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return !s.empty(); }));
  EXPECT_EQ(ph.Statuses()[0], Text(kStringConnectFailed));
  ::close(held);
}

TEST_F(LiveSourceTest, OutcomesOfALoginAsAWaitingWorkerSeesThem) {
  Phone& ph = Phone::Get();
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer;
    bool close_after;
    LoginOutcome outcome;
    bool record;
  } cases[] = {
      {"a device record", [](const std::vector<uint8_t>&) { return LoginAnswer(2); }, false,
       LoginOutcome::kDeviceRecord, true},
      {"a refusal (then the connection ends)",
       [](const std::vector<uint8_t>&) { return Message({Item(40, {3, 0, 8, 0}), Item(42, U16Pair(2))}, 1); }, true,
       LoginOutcome::kRefused, false},
      {"the connection ends without an answer", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
       true, LoginOutcome::kEnded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    peer.OnMessage(c.answer, c.close_after);
    LiveDataSource src(ph.main_window());
    auto t0 = std::chrono::steady_clock::now();
    src.Start(2, "127.0.0.1", peer.port(), "admin", "pw");
    EXPECT_EQ(src.WaitForDeviceInfo(), c.record);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(src.LastLoginOutcome(), c.outcome);
  }
}

TEST_F(LiveSourceTest, SwitchesAndPtzBeforeAnyLoginDoNothing) {
  Phone& ph = Phone::Get();
  LiveDataSource src(ph.main_window());
  // Nothing to send them on: said so.
  EXPECT_EQ(src.SwitchChannel(0, 5), AgentServerAgent::kNotConnected);
  EXPECT_EQ(src.SendPtz(9), AgentServerAgent::kNotConnected);
  src.SetVideoEnabled(0);
  src.Close();
  EXPECT_FALSE(src.HasAgent());
  EXPECT_EQ(src.GetCurrentChannel(), 0);
}

TEST_F(LiveSourceTest, ASwitchIsForwardedAndThePictureRestartsAtTheNewChannelsKeyFrame) {
  Phone& ph = Phone::Get();
  Peer peer;
  peer.OnMessage([](const std::vector<uint8_t>& m) {
    return FirstItemType(m) == 40 ? LoginAnswer(1) : std::vector<uint8_t>{};
  });
  LiveDataSource src(ph.main_window());
  src.Start(1, "127.0.0.1", peer.port(), "admin", "secret");
  ASSERT_TRUE(src.WaitForDeviceInfo());
  StreamManager& sm = StreamManager::Instance();
  std::vector<uint8_t> frame(300, 0x11);
  peer.Send(FrameMessage(true, 1, frame));
  peer.Send(FrameMessage(false, 2, frame));
  ASSERT_TRUE(WaitFor([&] { return sm.QueuedFrames() == 2; }));

  EXPECT_EQ(src.SwitchChannel(0, 5), 0);
  ASSERT_TRUE(peer.WaitMessages(2));
  auto sw = peer.Messages()[1];
  ASSERT_EQ(sw.size(), 20u);
  EXPECT_EQ(FirstItemType(sw), 64);
  EXPECT_EQ(sw[12 + 4], 1);  // source: the current channel
  EXPECT_EQ(sw[12 + 5], 5);
  // Frames of the old channel still on their way are not queued; the new
  // channel's pictures start at its key frame.
  uint64_t pushed = sm.PushedFrames();
  peer.Send(FrameMessage(false, 3, frame));
  peer.Send(Message({Item(65, U16Pair(1, 5))}, 9));
  peer.Send(FrameMessage(false, 1, frame));
  peer.Send(FrameMessage(true, 2, frame));
  // A later answer marks the point where all of the above was handled.
  peer.Send(Message({Item(65, U16Pair(1, 5)), Item(39, {0, 0, 0, 0})}, 10));
  ASSERT_TRUE(WaitFor([&] { return src.GetCurrentChannel() == 5; }));
  peer.Send(Message({Item(65, U16Pair(1, 6))}, 11));
  ASSERT_TRUE(WaitFor([&] { return src.GetCurrentChannel() == 6; }));
  EXPECT_EQ(sm.PushedFrames(), pushed + 1);
  peer.Send(Message({Item(65, U16Pair(1, 5))}, 12));
  ASSERT_TRUE(WaitFor([&] { return src.GetCurrentChannel() == 5; }));
  EXPECT_EQ(src.SendPtz(11), 0);
  ASSERT_TRUE(peer.WaitMessages(3));
  auto ptz = peer.Messages()[2];
  EXPECT_EQ(FirstItemType(ptz), 51);
  EXPECT_EQ(ptz[12 + 4], 5);
  EXPECT_EQ(ptz[12 + 5], 11);

  // The recorder ends the connection: switches and PTZ commands find none
  // and say so; nothing goes out (no new connection without a login).
  peer.CloseClient();
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return std::count(s.begin(), s.end(), Text(kStringConnectionEnded)) > 0; }));
  EXPECT_EQ(src.SendPtz(11), AgentServerAgent::kNotConnected);
  EXPECT_EQ(src.SwitchChannel(0, 3), AgentServerAgent::kNotConnected);
  EXPECT_EQ(peer.Messages().size(), 3u);
}

// A worker logs in again and again while the user-interface thread sends
// switches and PTZ commands: no request ever reaches an agent being deleted.
TEST_F(LiveSourceTest, AgentsReplacedWhileRequestsAreForwarded) {
  Phone& ph = Phone::Get();
  Peer peer;
  peer.OnMessage([](const std::vector<uint8_t>& m) {
    return FirstItemType(m) == 40 ? LoginAnswer(2) : std::vector<uint8_t>{};
  });
  LiveDataSource src(ph.main_window());
  std::atomic<bool> done{false};
  std::thread ui([&] {
    int i = 0;
    while (!done.load()) {
      src.SwitchChannel(0, i % 8);
      src.SendPtz(i % 2 ? 9 : 0);
      src.SetVideoEnabled(i % 2);
      (void)src.GetCurrentChannel();
      ++i;
    }
  });
  for (int i = 0; i < 15; ++i) {
    src.Close();
    src.Start(2, "127.0.0.1", peer.port(), "admin", "secret");
  }
  done.store(true);
  ui.join();
  EXPECT_TRUE(src.WaitForDeviceInfo());
  EXPECT_GE(peer.Connections(), 1);
}

}  // namespace
}  // namespace kiv::viewer
