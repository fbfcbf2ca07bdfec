/*
 * Runs a TcpConnection against a loopback peer and checks the exact bytes and the sequence of
 * statuses it reports. Each test builds a Client, whose listener copies what the connection
 * reports into a Recorder, while the Peer plays the server on the test's own thread. Tests wait
 * for a status or a message count before they check, because the connection works on a thread of
 * its own. Where a status must come exactly once, they first wait for that thread to end or stop
 * it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "base/clock.h"
#include "base/temp_root.h"
#include "mobile/phone.h"
#include "net/tcp_connection.h"
#include "net/tcp_protocol_pool.h"
#include "net/tests/test_peer.h"

using namespace kiv;
using namespace kiv::viewer;
using namespace kiv::viewer::test;

namespace {

// Copies each message and status into the recorder, whose lock lets the test thread read them
// while the connection is still running. The bytes are copied because the buffer is only lent for
// the call.
struct Listener : TcpConnectionListener {
  int OnRecv(ByteBuffer& m) override {
    rec.AddMessage(std::vector<uint8_t>(m.GetData(), m.GetData() + m.Length()));
    return 0;
  }
  void OnStatus(int code) override { rec.AddStatus(code); }
  Recorder rec;
};

// A connection to the peer's port without the data link.
struct Client {
  // The connection gets pointers to the listener and the pool, so both are declared before conn:
  // they are built first and destroyed after it.
  explicit Client(int port, const char* host = "127.0.0.1", int use_cellular = 0)
      : pool(0), conn(&listener, use_cellular, 1) {
    pool.SetServer(host, port);
    conn.SetProtocolPool(&pool);
  }
  // Stops the connection while the listener and the pool still exist, also when an assertion left
  // the test early.
  ~Client() { conn.Stop(); }
  // Starts the connection and waits until the peer has it and it runs.
  bool Up(Peer& peer) {
    return conn.Connect() == 1 && peer.Accept() && listener.rec.WaitStatus(kStatusConnected);
  }
  ByteBuffer Message(const std::vector<uint8_t>& bytes) {
    ByteBuffer b;
    b.FromBytes(bytes.data(), int(bytes.size()));
    return b;
  }
  Listener listener;
  TCPProtocolPool pool;
  TcpConnection conn;
};

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17. Neighbouring bytes differ and the
// pattern repeats only after 256 bytes, so that a lost, doubled or shifted byte shows in a
// comparison.
std::vector<uint8_t> Body(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

}  // namespace

TEST(TcpConnection, LargestMessageIsTakenOneMoreEndsTheConnectionOnce) {
  TempRoot root;
  Peer peer;
  Client c(peer.port());
  ASSERT_TRUE(c.Up(peer));
  // 102398 body bytes plus the 4 of the length field make 102402, exactly the buffer size.
  std::vector<uint8_t> big = Framed(Body(TCPProtocolPool::kMaxLengthField, 3));
  ASSERT_EQ(big.size(), 102402u);
  ASSERT_TRUE(peer.Write(big));
  ASSERT_TRUE(c.listener.rec.WaitMessages(1));
  EXPECT_EQ(c.listener.rec.messages()[0], big);  // whole, length field included
  ASSERT_TRUE(peer.Write(Framed(Body(TCPProtocolPool::kMaxLengthField + 1, 1))));
  ASSERT_TRUE(c.listener.rec.WaitStatus(kStatusConnectionEnded));
  EXPECT_TRUE(peer.SeesEnd());
  // Once the thread has ended no further status can arrive, so the count of one below is final.
  c.conn.Wait(mobile::INFINITE);
  EXPECT_EQ(c.listener.rec.Count(kStatusConnectionEnded), 1);
  EXPECT_EQ(c.listener.rec.messages().size(), 1u);
  EXPECT_EQ(c.listener.rec.statuses(), (std::vector<int>{kStatusTcpConnecting, kStatusConnected, kStatusConnectionEnded}));
}

TEST(TcpConnection, FramesBurstsTricklesAndEmptyMessagesInOrder) {
  TempRoot root;
  Peer peer;
  Client c(peer.port());
  ASSERT_TRUE(c.Up(peer));
  // With their length fields these take 24, 13, 4 and 304 bytes; z is a length field of zero and
  // nothing else, and must still arrive as a message.
  std::vector<uint8_t> a = Framed(Body(20, 1)), b = Framed(Body(9, 2)), z = Framed({}), t = Framed(Body(300, 5));
  std::vector<uint8_t> burst = a;
  burst.insert(burst.end(), b.begin(), b.end());
  burst.insert(burst.end(), z.begin(), z.end());
  ASSERT_TRUE(peer.Write(burst));  // three messages in one segment
  ASSERT_TRUE(c.listener.rec.WaitMessages(3));
  for (uint8_t byte : t) ASSERT_TRUE(peer.Write({byte}));  // one byte at a time
  ASSERT_TRUE(c.listener.rec.WaitMessages(4));
  auto m = c.listener.rec.messages();
  EXPECT_EQ(m[0], a);
  EXPECT_EQ(m[1], b);
  EXPECT_EQ(m[2], z);
  EXPECT_EQ(m[3], t);
  EXPECT_EQ(c.listener.rec.Count(kStatusConnectionEnded), 0);
}

TEST(TcpConnection, ARequestMadeWhileConnectingGoesOutAfterTheConnect) {
  TempRoot root;
  Peer peer;
  Client c(peer.port());
  std::vector<uint8_t> msg = Framed(Body(72, 9));
  // Queued from the connection thread itself while it is about to connect.
  c.listener.rec.on_status_ = [&](int code) {
    if (code == kStatusTcpConnecting) c.conn.Send(c.Message(msg));
  };
  ASSERT_EQ(c.conn.Connect(), 1);
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(peer.Read(msg.size()), msg);
  // There is no wait for kStatusConnected here, so this also checks that the status is reported
  // before the queued message goes out.
  EXPECT_EQ(c.listener.rec.statuses(), (std::vector<int>{kStatusTcpConnecting, kStatusConnected}));
}

TEST(TcpConnection, APartialSendIsFinishedBeforeTheNextMessage) {
  TempRoot root;
  Peer peer(4, 4096);  // a small window, so that big sends go out in parts
  Client c(peer.port());
  ASSERT_TRUE(c.Up(peer));
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 6; ++i) {
    // Alternates messages of 100004 and 20 bytes. The peer reads nothing until all six are queued,
    // so a small message let in before a big one is finished would show up inside the big one's
    // bytes.
    sent.push_back(Framed(Body(i % 2 ? 16 : 100000, uint8_t(i))));
    ASSERT_EQ(c.conn.Send(c.Message(sent.back())), 0);
  }
  // Larger than any message on the wire: refused, nothing else disturbed.
  EXPECT_EQ(c.conn.Send(c.Message(std::vector<uint8_t>(TCPProtocolPool::kBufferSize + 1, 1))), -1);
  for (auto& m : sent) ASSERT_EQ(peer.Read(m.size()), m);
  EXPECT_EQ(c.listener.rec.Count(kStatusConnectionEnded), 0);
}

TEST(TcpConnection, PeerCloseEndsOnceAndDropsWhatWasQueued) {
  TempRoot root;
  Peer peer;
  Client c(peer.port());
  ASSERT_TRUE(c.Up(peer));
  peer.CloseClient();
  ASSERT_TRUE(c.listener.rec.WaitStatus(kStatusConnectionEnded));
  c.conn.Wait(mobile::INFINITE);
  EXPECT_EQ(c.listener.rec.Count(kStatusConnectionEnded), 1);
  // The ended conversation takes no more messages.
  EXPECT_EQ(c.pool.GetState(), TCPProtocolPool::State::kClosed);
  // Four zero bytes are a valid empty message, so the refusal comes from the closed state and not
  // from the content.
  EXPECT_EQ(c.conn.Send(c.Message({0, 0, 0, 0})), -1);
  EXPECT_FALSE(c.pool.HasDataToSend());
  // Without a new start, Connect(0) does not open another connection.
  EXPECT_EQ(c.conn.Connect(0), 0);
}

TEST(TcpConnection, RefusedOrUnusableAddressesFailWithStatus5) {
  TempRoot root;
  int closed_port;
  {
    Peer gone;
    // The peer closes its listening socket at the end of this block, which leaves a port that
    // refuses connects.
    closed_port = gone.port();
  }
  // 40 characters: refused, never cut to a name it does not mean.
  std::string long_host = std::string(31, '0') + "177.0.0.1";
  struct Case {
    std::string host;
    int port;
  } cases[] = {{"127.0.0.1", closed_port}, {long_host, 8888},     {"1.2.3.999", 8888}, {"127.0.0.1", 0},
               {"127.0.0.1", 65536},       {"127.0.0.1", -1},     {"", 8888},          {"255.255.255.255", 8888}};
  for (const Case& k : cases) {
    Client c(k.port, k.host.c_str());
    // Connect only starts the thread and so returns 1 even for these addresses; the failure
    // arrives later as a status.
    ASSERT_EQ(c.conn.Connect(), 1) << k.host;
    ASSERT_TRUE(c.listener.rec.WaitStatus(kStatusConnectFailed)) << k.host << ":" << k.port;
    c.conn.Wait(mobile::INFINITE);
    EXPECT_EQ(c.listener.rec.statuses(), (std::vector<int>{kStatusTcpConnecting, kStatusConnectFailed}))
        << k.host << ":" << k.port;
  }
}

TEST(TcpConnection, AHostOf39CharactersFitsAndALeadingDigitMeansADottedAddress) {
  TempRoot root;
  Peer peer;
  // The zeros and 177 form one octal number, 64 + 56 + 7 = 127. The leading 0 sends the host to
  // inet_addr, which reads it that way, and not to a name lookup.
  std::string host = std::string(30, '0') + "177.0.0.1";  // octal 0177: 127.0.0.1
  ASSERT_EQ(host.size(), 39u);
  Client c(peer.port(), host.c_str());
  EXPECT_TRUE(c.Up(peer));
}

TEST(TcpConnection, AStopDuringAConnectToASilentPeerReturnsAtOnce) {
  TempRoot root;
  Peer peer(0);  // a full backlog: further connects hang
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(peer.port()));
  ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{filler, POLLOUT, 0};
  // The filler must be connected before the client starts, since it is what takes up the peer's
  // backlog.
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  Client c(peer.port());
  ASSERT_EQ(c.conn.Connect(), 1);
  ASSERT_TRUE(c.listener.rec.WaitStatus(kStatusTcpConnecting));
  auto t0 = std::chrono::steady_clock::now();
  c.conn.Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  // Far below the connect's own time-out: the stop cut it short.
  EXPECT_LT(took, std::chrono::milliseconds(CTCPSocket::kConnectTimeoutMs / 2));
  // A stop before the connect has succeeded is reported as a failed connect, not as an ended
  // connection.
  EXPECT_EQ(c.listener.rec.statuses(), (std::vector<int>{kStatusTcpConnecting, kStatusConnectFailed}));
  EXPECT_FALSE(c.conn.IsRunning());
  ::close(filler);
}

TEST(TcpConnection, StopEndsARunningLoopWithStatus6) {
  TempRoot root;
  Peer peer;
  Client c(peer.port());
  ASSERT_TRUE(c.Up(peer));
  EXPECT_EQ(c.conn.Connect(), 1);  // running: nothing new
  c.conn.Stop();
  // Checked without a wait: Stop returns only after the connection's thread has finished, so its
  // last status is recorded too.
  EXPECT_FALSE(c.conn.IsRunning());
  EXPECT_EQ(c.listener.rec.Count(kStatusConnectionEnded), 1);
  EXPECT_TRUE(peer.SeesEnd());
}

TEST(TcpConnection, LinkDownFailsTheConnectWithStatuses0And2) {
  TempRoot root;
  ASSERT_EQ(mobile::SetPhoneSetting("link", "down"), 0);
  clk::configure(clk::now(), 400.0);  // 20 s of polling in 50 ms
  Peer peer;
  Client c(peer.port(), "127.0.0.1", 1);
  // With use_cellular set, the link is requested inside Connect itself, so its failure is the
  // return value and both statuses are there without a wait.
  EXPECT_EQ(c.conn.Connect(), 0);
  clk::configure(clk::now(), 1.0);
  EXPECT_EQ(c.listener.rec.statuses(), (std::vector<int>{kStatusCellularStarted, kStatusCellularFailed}));
  EXPECT_FALSE(c.conn.IsRunning());
  ASSERT_EQ(mobile::SetPhoneSetting("link", "up"), 0);
  EXPECT_EQ(c.conn.Connect(), 1);
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(c.listener.rec.WaitStatus(kStatusConnected));
  // The recorder is not cleared between the attempts: the first two statuses are from the failed
  // one, the other four from the second.
  EXPECT_EQ(c.listener.rec.statuses(),
            (std::vector<int>{kStatusCellularStarted, kStatusCellularFailed, kStatusCellularStarted, kStatusCellularUp,
                              kStatusTcpConnecting, kStatusConnected}));
}
