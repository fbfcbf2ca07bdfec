#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/temp_root.h"
#include "client/agent_server_agent.h"
#include "client/stream_manager.h"
#include "mobile/phone.h"
#include "net/tests/test_peer.h"

using namespace kiv;
using namespace kiv::viewer;
using namespace kiv::viewer::test;

namespace {

struct Provider : LiveShowDataProvider {
  void OnLoginResponse(int code) override {
    std::lock_guard<std::mutex> lk(m);
    login.push_back(code);
  }
  void OnStatus(int code) override { rec.AddStatus(code); }
  void OnDvsInfo(const DeviceInfo* info) override {
    std::lock_guard<std::mutex> lk(m);
    dvs.push_back(*info);
  }
  std::mutex m;
  std::vector<int> login;
  std::vector<DeviceInfo> dvs;
  Recorder rec;
};

using Bytes = std::vector<uint8_t>;

void Le16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// An item with a value, or with a length field that says otherwise.
Bytes Item(uint16_t type, const Bytes& value, int length_field = -1) {
  // Made at its size (growing a small vector trips GCC 12's bounds checks
  // in release builds).
  Bytes b(4 + value.size());
  const uint16_t length = uint16_t(length_field < 0 ? value.size() : size_t(length_field));
  b[0] = uint8_t(type);
  b[1] = uint8_t(type >> 8);
  b[2] = uint8_t(length);
  b[3] = uint8_t(length >> 8);
  std::copy(value.begin(), value.end(), b.begin() + 4);
  return b;
}

// A whole message: packet_length (big-endian, 4 + items unless given), seq.
Bytes Message(const std::vector<Bytes>& items, int64_t packet_length = -1, uint32_t seq = 1) {
  Bytes body;
  for (const Bytes& i : items) body.insert(body.end(), i.begin(), i.end());
  uint32_t len = packet_length < 0 ? uint32_t(body.size() + 4) : uint32_t(packet_length);
  Bytes m = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  Le32(m, seq);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

Bytes ChannelAnswer(uint16_t result, uint8_t ch) {
  Bytes v;
  Le16(v, result);
  v.push_back(ch);
  v.push_back(0);
  return Item(65, v);
}
Bytes Result(uint16_t type, uint16_t result) {
  Bytes v;
  Le16(v, result);
  Le16(v, 0);
  return Item(type, v);
}
Bytes FrameInfo(uint32_t n, uint32_t stamp) {
  Bytes v;
  Le32(v, 0);
  Le32(v, n);
  Le32(v, stamp);
  return Item(99, v);
}
Bytes Dvs() {
  Bytes v;
  const char* texts[4] = {"KV4e7a19c03d2b8", "0011223344AB000", "", "ABCDEFGHIJKLMNOP"};  // the last fills 16
  for (const char* t : texts) {
    Bytes f(16, 0);
    std::memcpy(f.data(), t, std::min<size_t>(16, std::strlen(t)));
    v.insert(v.end(), f.begin(), f.end());
  }
  Le16(v, 2009);
  v.push_back(1);
  v.push_back(1);
  v.push_back(8);
  v.insert(v.end(), 3, 0);
  return Item(70, v);
}
Bytes Format() {
  Bytes v(40, 0);
  std::memcpy(v.data() + 4, "H264", 4);
  v[10] = 1;
  v[12] = 352 & 0xFF;
  v[13] = 352 >> 8;
  v[14] = 288 & 0xFF;
  v[15] = 288 >> 8;
  v[16] = 5;
  return Item(200, v);
}
Bytes Frame(bool key, uint8_t tag, size_t n = 10) {
  Bytes v(n, tag);
  return Item(key ? 100 : 102, v);
}

ByteBuffer Buf(const Bytes& b) {
  ByteBuffer x;
  x.FromBytes(b.data(), int(b.size()));
  return x;
}

// Tags of the frames in the stream manager's queue, in order; empties it.
std::vector<int> Drain() {
  std::vector<int> tags;
  uint8_t buf[102400];
  int size;
  uint32_t stamp;
  while (StreamManager::Instance().PopFrame(buf, sizeof buf, &size, &stamp) == 0) tags.push_back(size > 0 ? buf[0] : -1);
  return tags;
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(mobile::SetPhoneSetting("link", "up"), 0);
    StreamManager::Instance().Reset();
    AgentServerAgent::SetLoginRefusedNotice([this](int r) { refusals.fetch_add(r); });
  }
  void TearDown() override {
    AgentServerAgent::SetLoginRefusedNotice(nullptr);
    StreamManager::Instance().Reset();
  }
  // Logs in and reads the login message off the wire.
  Bytes Login(AgentServerAgent& a, const char* user = "admin", const char* pass = "123456", int ch = 2) {
    EXPECT_EQ(a.SendLoginReqeust(user, pass, ch), 0);
    EXPECT_TRUE(peer.Accept());
    return peer.Read(76);
  }
  TempRoot root;
  Peer peer;
  Provider provider;
  std::atomic<int> refusals{0};
};

// Waits (yielding) until `done` holds or the test's time-out passed.
template <class F>
bool WaitUntil(F done) {
  auto t0 = clk::monotonic_ms();
  while (!done()) {
    if (clk::monotonic_ms() - t0 > kWaitMs) return false;
    std::this_thread::yield();
  }
  return true;
}

uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t Le32At(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

using AgentTest = Fixture;

TEST_F(AgentTest, LoginSwitchAndPtzGoOutAsTheRecorderReadsThem) {
  AgentServerAgent a("127.0.0.1", peer.port());
  a.SetProvider(&provider);
  std::string user31(31, 'u');
  Bytes login = Login(a, user31.c_str(), "0123456789abcdefXYZ", 2);
  ASSERT_EQ(login.size(), 76u);
  EXPECT_EQ(Be32(login, 0), 72u);
  EXPECT_EQ(Le32At(login, 4), 1u);  // packet_seq
  EXPECT_EQ(Bytes(login.begin() + 8, login.begin() + 16), (Bytes{40, 0, 4, 0, 3, 0, 7, 0}));
  EXPECT_EQ(Bytes(login.begin() + 16, login.begin() + 20), (Bytes{41, 0, 56, 0}));
  const uint8_t* v = login.data() + 20;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v), 31), user31);
  EXPECT_EQ(v[31], 0);  // terminated inside its field
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 32)), "0123456789abcde");  // cut at 15
  EXPECT_EQ(v[47], 0);
  EXPECT_EQ(Le32At(login, 20 + 48), 1u);
  EXPECT_EQ(v[52], 0);
  EXPECT_EQ(v[53], 2);  // the login channel
  EXPECT_EQ(v[54] | v[55], 0);

  // The recorder's answer: the channel answer names the login channel.
  ASSERT_TRUE(peer.Write(Message({Result(40, 0x0803), Dvs(), ChannelAnswer(1, 2), Format()})));
  ASSERT_TRUE(provider.rec.WaitStatus(kStatusConnected));
  ASSERT_TRUE(WaitUntil([&] { return a.GetCurrentChannel() == 2; }));

  ASSERT_EQ(a.SendChannelDataRequest(99, 5), 0);
  Bytes sw = peer.Read(20);
  ASSERT_EQ(sw.size(), 20u);
  EXPECT_EQ(Be32(sw, 0), 16u);
  EXPECT_EQ(Le32At(sw, 4), 2u);
  EXPECT_EQ(Bytes(sw.begin() + 8, sw.end()), (Bytes{64, 0, 8, 0, 0, 0, 0, 0, 2, 5, 0, 0}));  // source: current

  ASSERT_TRUE(peer.Write(Message({ChannelAnswer(1, 5)}, -1, 2)));
  ASSERT_TRUE(peer.Write(Message({Result(52, 1)}, -1, 3)));  // a marker the client skips
  // Wait until the answer has been taken: a PTZ request then names channel 5.
  ASSERT_TRUE(WaitUntil([&] { return a.GetCurrentChannel() == 5; }));
  ASSERT_EQ(a.PTZControl_Request(11), 0);
  Bytes ptz = peer.Read(20);
  ASSERT_EQ(ptz.size(), 20u);
  EXPECT_EQ(Be32(ptz, 0), 16u);
  EXPECT_EQ(Le32At(ptz, 4), 3u);
  EXPECT_EQ(Bytes(ptz.begin() + 8, ptz.end()), (Bytes{51, 0, 8, 0, 1, 0, 0, 0, 5, 11, 0, 0}));

  std::lock_guard<std::mutex> lk(provider.m);
  ASSERT_EQ(provider.dvs.size(), 1u);
  const DeviceInfo& d = provider.dvs[0];
  EXPECT_STREQ(d.company_id, "KV4e7a19c03d2b8");
  EXPECT_STREQ(d.serial, "0011223344AB000");
  EXPECT_STREQ(d.third, "");
  EXPECT_STREQ(d.version, "ABCDEFGHIJKLMNOP");  // all 16 bytes, still terminated
  EXPECT_EQ(d.info[0] | d.info[1] << 8, 2009);
  EXPECT_EQ(d.channel_count, 8);
  EXPECT_TRUE(provider.login.empty());  // a good login is known by its record
}

TEST_F(AgentTest, ALongUserNameIsCutAtItsFieldAndNeverSpillsIntoThePassword) {
  AgentServerAgent a("127.0.0.1", peer.port());
  std::string user40(40, 'x');
  Bytes login = Login(a, user40.c_str(), "", 0);
  ASSERT_EQ(login.size(), 76u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(login.data() + 20)), std::string(31, 'x'));
  EXPECT_EQ(login[20 + 31], 0);
  EXPECT_EQ(login[20 + 32], 0);  // an empty password
}

TEST_F(AgentTest, BadLengthsAndItemsLeaveTheConnectionWorking) {
  AgentServerAgent a("127.0.0.1", peer.port());
  a.SetProvider(&provider);
  Login(a);
  Bytes short_answer = Item(65, {1, 0}, 2);           // shorter than its value: skipped
  Bytes long_answer = Item(65, {1, 0, 6, 0, 9, 9});   // longer: read for its size
  Bytes empty_key = Item(100, {});                    // a frame of length 0: dropped
  Bytes tail = ChannelAnswer(1, 4);
  Bytes past_end = Item(65, {1, 0, 7, 0}, 40);        // runs past the message
  std::vector<Bytes> msgs = {
      Message({}, 0),                                  // length field 0
      Message({}, 3),                                  // below 4: dropped, stream in step
      Message({short_answer, Frame(true, 0x11)}),
      Message({long_answer, empty_key, Frame(false, 0x22)}),
      Message({Frame(false, 0x33), past_end}),         // the frame before the bad item counts
      Message({Item(39, {1, 2, 3}), Item(101, {1}), Item(52, {1, 0, 0, 0}), Item(7777, {5, 5}), tail}),
  };
  // Lengths below 4 leave fewer bytes than a header: write them raw.
  Bytes all;
  all.insert(all.end(), {0, 0, 0, 0});
  all.insert(all.end(), {0, 0, 0, 3, 1, 2, 3});
  for (size_t i = 2; i < msgs.size(); ++i) all.insert(all.end(), msgs[i].begin(), msgs[i].end());
  ASSERT_TRUE(peer.Write(all));
  EXPECT_TRUE(WaitUntil([&] { return a.GetCurrentChannel() == 4; }));
  EXPECT_EQ(Drain(), (std::vector<int>{0x11, 0x22, 0x33}));
  EXPECT_EQ(provider.rec.Count(kStatusConnectionEnded), 0);
  // The connection still carries requests.
  ASSERT_EQ(a.PTZControl_Request(0), 0);
  Bytes ptz = peer.Read(20);
  ASSERT_EQ(ptz.size(), 20u);
  EXPECT_EQ(ptz[16], 4);
}

TEST_F(AgentTest, ALongerKnownItemIsReadForItsSize) {
  AgentServerAgent a("127.0.0.1", 1);
  ByteBuffer m = Buf(Message({Item(65, {1, 0, 6, 0, 9, 9}), ChannelAnswer(9, 0), Item(65, {1, 0, 3, 0, 0xFF})}));
  a.OnRecv(m);
  EXPECT_EQ(a.GetCurrentChannel(), 3);
  ByteBuffer refused = Buf(Message({ChannelAnswer(9, 6)}));
  a.OnRecv(refused);
  EXPECT_EQ(a.GetCurrentChannel(), 0);  // a refusal resets it
}

TEST_F(AgentTest, NonKeyFramesWaitForAKeyFrameAgainAfterClose) {
  AgentServerAgent a("127.0.0.1", peer.port());
  Login(a);
  ASSERT_TRUE(peer.Write(Message({FrameInfo(0, 40), Frame(false, 1), Frame(true, 2), Frame(false, 3)})));
  ASSERT_TRUE(WaitUntil([] { return StreamManager::Instance().QueuedFrames() >= 2; }));
  EXPECT_EQ(Drain(), (std::vector<int>{2, 3}));
  a.Close();
  EXPECT_EQ(a.IsKeyFrameSeen(), 0);
  ByteBuffer late = Buf(Message({Frame(false, 4), Frame(true, 5), Frame(false, 6)}));
  a.OnRecv(late);
  EXPECT_EQ(Drain(), (std::vector<int>{5, 6}));
  // After Close the agent has no connection: requests send nothing.
  EXPECT_EQ(a.PTZControl_Request(9), 4);
  EXPECT_EQ(a.SendChannelDataRequest(0, 1), 4);
  EXPECT_EQ(a.SendLoginReqeust("admin", "x", 0), 4);
}

TEST_F(AgentTest, WithVideoDisabledFramesAnd98AreSkippedTheRestHandled) {
  AgentServerAgent a("127.0.0.1", 1);
  a.SetProvider(&provider);
  a.SetVideoEnabled(0);
  Bytes aux97 = Item(97, {1, 0, 0, 0, 2, 0, 0, 0});
  Bytes aux98 = Item(98, {7, 0, 0, 0, 8, 0, 0, 0});
  ByteBuffer m = Buf(Message({aux97, FrameInfo(3, 120), Frame(true, 1), aux98, Frame(false, 2), Dvs(), Format(),
                              Result(42, 2), ChannelAnswer(1, 6)}));
  a.OnRecv(m);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(a.IsKeyFrameSeen(), 0);
  uint32_t aux[2], fi[3];
  StreamManager::Instance().GetAuxInfo(aux);
  StreamManager::Instance().GetFrameInfo(fi);
  EXPECT_EQ(aux[0], 1u);  // 97 taken, 98 skipped
  EXPECT_EQ(aux[1], 2u);
  EXPECT_EQ(fi[1], 3u);
  EXPECT_EQ(fi[2], 120u);
  EXPECT_TRUE(StreamManager::Instance().IsFormatValid());
  uint8_t rec[40];
  ASSERT_TRUE(a.GetStreamFormat(rec));
  EXPECT_EQ(rec[16], 5);
  EXPECT_EQ(a.GetCurrentChannel(), 6);
  EXPECT_EQ(refusals.load(), 2);
  std::lock_guard<std::mutex> lk(provider.m);
  EXPECT_EQ(provider.dvs.size(), 1u);
  EXPECT_EQ(provider.login, (std::vector<int>{2}));
  // With video on again, 98 is taken.
  a.SetVideoEnabled(1);
  ByteBuffer m2 = Buf(Message({aux98, Frame(true, 9)}));
  a.OnRecv(m2);
  StreamManager::Instance().GetAuxInfo(aux);
  EXPECT_EQ(aux[0], 7u);
  EXPECT_EQ(Drain(), (std::vector<int>{9}));
}

TEST_F(AgentTest, ARefusedLoginNeverHoldsTheConnectionThreadAndEndsTheConversation) {
  // The default notice: posted for the user-interface thread, which is not
  // running here; the connection thread must go on regardless.
  AgentServerAgent::SetLoginRefusedNotice(nullptr);
  AgentServerAgent a("127.0.0.1", peer.port());
  a.SetProvider(&provider);
  Login(a);
  ASSERT_TRUE(peer.Write(Message({Result(40, 0x0803), Result(42, 2)})));
  peer.CloseClient();  // the recorder closes after a refusal
  ASSERT_TRUE(provider.rec.WaitStatus(kStatusConnectionEnded));
  {
    std::lock_guard<std::mutex> lk(provider.m);
    EXPECT_EQ(provider.login, (std::vector<int>{2}));
  }
  // No request opens a connection without a login, and none is queued.
  EXPECT_EQ(a.SendChannelDataRequest(0, 3), 4);
  EXPECT_EQ(a.PTZControl_Request(9), 4);
  EXPECT_FALSE(peer.Accept(200));
  EXPECT_EQ(provider.rec.Count(kStatusConnectionEnded), 1);
}

TEST_F(AgentTest, RequestsBeforeALoginOpenNoConnection) {
  AgentServerAgent a("127.0.0.1", peer.port());
  a.SetProvider(&provider);
  EXPECT_EQ(a.SendChannelDataRequest(0, 3), 4);
  EXPECT_EQ(a.PTZControl_Request(9), 4);
  EXPECT_FALSE(peer.Accept(200));
  // The login is still the first message of its connection, with seq 1.
  Bytes login = Login(a);
  ASSERT_EQ(login.size(), 76u);
  EXPECT_EQ(Le32At(login, 4), 1u);
}

TEST_F(AgentTest, LinkDownOrNoRecorderGivesTheStatusesAndNothingQueued) {
  {
    ASSERT_EQ(mobile::SetPhoneSetting("link", "down"), 0);
    clk::configure(clk::now(), 400.0);
    AgentServerAgent a("127.0.0.1", peer.port());
    a.SetProvider(&provider);
    EXPECT_EQ(a.SendLoginReqeust("admin", "x", 0), 4);
    clk::configure(clk::now(), 1.0);
    EXPECT_EQ(provider.rec.statuses(), (std::vector<int>{kStatusCellularStarted, kStatusCellularFailed}));
    ASSERT_EQ(mobile::SetPhoneSetting("link", "up"), 0);
  }
  // A port held bound but not listening refuses every connect, and no
  // other test can take it meanwhile (a closed one may be reused at once).
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int closed_port = ntohs(addr.sin_port);
  Provider p2;
  AgentServerAgent b("127.0.0.1", closed_port);
  b.SetProvider(&p2);
  EXPECT_EQ(b.SendLoginReqeust("admin", "x", 0), 0);  // queued; the connect fails later
  ASSERT_TRUE(p2.rec.WaitStatus(kStatusConnectFailed));
  EXPECT_EQ(b.PTZControl_Request(9), 4);
  ::close(held);
}
