/*
 * Drives PortKeeper with made-up times, so that retries cost no real waiting, and reads its
 * console lines through a sink. Real sockets on ports chosen by the kernel play the other program
 * for TCP and UDP. A fake opener that only sets errno produces chosen failures without needing a
 * particular port or user. The count of captured lines is the main check: a change of state adds
 * one, a repeated failure none.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/unique_fd.h"
#include "net/net_src/net_listen.h"

using namespace kiv;
using namespace kiv::net;

namespace {

// A TCP port held by a socket of the test (another program, as the recorder sees it).
struct Holder {
  UniqueFd fd;
  uint16_t port = 0;
  // Port 0 lets the kernel choose a free port, and getsockname() reads back which one. When a step
  // fails fd is left invalid, so a test must check it before it relies on port.
  Holder() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      fd.reset();
    port = ntohs(a.sin_port);
  }
};

class PortKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink keeps a pointer to this fixture, so TearDown() has to take it away before lines is
    // destroyed.
    con_set_sink([this](std::string_view s) { lines.emplace_back(s); });
  }
  void TearDown() override { con_reset_sink(); }
  std::vector<std::string> lines;
};

TEST_F(PortKeeperTest, HeldPortIsNamedOnceAndHadWhenFree) {
  // On the heap, so that the port can be let go in the middle of the test.
  auto* h = new Holder;
  ASSERT_TRUE(h->fd.valid());
  const uint16_t port = h->port;
  PortKeeper k("create server socket fail", "PC port", [](uint16_t p) { return tcp_listen_nonblock(p, 10); });
  k.set_port(port);
  EXPECT_EQ(k.wait_ms(0), 0);
  EXPECT_FALSE(k.keep(0));
  EXPECT_FALSE(k.held());
  EXPECT_EQ(k.last_error(), EADDRINUSE);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "create server socket fail: PC port " + std::to_string(port) +
                          ": Address already in use; trying again every 3 s\n");
  // Not before the retry is due, and the same failure again says nothing.
  EXPECT_EQ(k.wait_ms(1000), kPortRetryMs - 1000);
  EXPECT_FALSE(k.keep(kPortRetryMs - 1));
  // The tries at 3000, 6000 and so on to 15000 are all due and all fail with the same errno, so no
  // line is added.
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(k.keep(i * kPortRetryMs));
  EXPECT_EQ(lines.size(), 1u);

  delete h;  // the other program lets go
  // The try at 15000 set the next one for 18000, which is exactly now.
  EXPECT_TRUE(k.keep(6 * kPortRetryMs));
  EXPECT_TRUE(k.held());
  EXPECT_EQ(k.wait_ms(7 * kPortRetryMs), -1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "PC port " + std::to_string(port) + ": free now, listening\n");
  EXPECT_FALSE(k.keep(7 * kPortRetryMs));  // held: nothing to do

  // A client reaches the socket the keeper holds.
  UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The kernel completes the connection from the backlog, so no accept() is needed.
  EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // Closed, it opens again at the next keep, quietly: it never failed since.
  k.close();
  c.reset();
  EXPECT_TRUE(k.keep(7 * kPortRetryMs));
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(PortKeeperTest, AnotherReasonIsNamedAgain) {
  int err = EADDRINUSE;
  // err is captured by reference, so the test can change the reason between tries.
  PortKeeper k("[-] Error: bind", "RTSP port", [&err](uint16_t) {
    errno = err;
    return -1;
  });
  k.set_port(554);
  // Four tries with two reasons: those at 0 and 6000 print, those at 3000 and 9000 repeat the
  // reason before them and stay silent.
  k.keep(0);
  k.keep(kPortRetryMs);
  err = EACCES;
  k.keep(2 * kPortRetryMs);
  k.keep(3 * kPortRetryMs);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[-] Error: bind: RTSP port 554: Permission denied (ports below 1024 need root); trying "
                      "again every 3 s\n");
  // Another port starts afresh: tried at once.
  k.set_port(8554);
  EXPECT_EQ(k.wait_ms(3 * kPortRetryMs), 0);
  // The reason is still EACCES, but set_port() cleared the remembered error, so it is named again.
  // 8554 is not below 1024, so the hint about root is absent.
  k.keep(3 * kPortRetryMs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[-] Error: bind: RTSP port 8554: Permission denied; trying again every 3 s\n");
}

TEST_F(PortKeeperTest, UdpPortHeldAndFree) {
  UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  // This socket goes without SO_REUSEADDR. On Linux two UDP sockets that both set it can share a
  // port, and the try at 0 would then succeed.
  ASSERT_EQ(::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  PortKeeper k("create udp server socket fail", "PC port (UDP)", udp_bind_nonblock);
  k.set_port(port);
  EXPECT_FALSE(k.keep(0));
  u.reset();
  EXPECT_TRUE(k.keep(kPortRetryMs));
  // One line for the failure at 0, one for the port had at 3000.
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
