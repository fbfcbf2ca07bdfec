#include "rtp_helper/rtp_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/clock.h"

using namespace kiv;
using namespace kiv::rtph;

namespace {

std::string hex(const uint8_t* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0xd4 becomes "d4".
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// A free even UDP port pair on loopback (the kernel's choice, then closed).
uint16_t free_udp_port() {
  for (int tries = 0; tries < 50; ++tries) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const uint16_t p = ntohs(a.sin_port);
    // The upper bound leaves room for small offsets such as a + 10 below. When 50 tries find no
    // such port, 0 is returned and the caller's assertion stops the test.
    if (p % 2 == 0 && p < 65000) return p;
  }
  return 0;
}

// Waits for a datagram on s (up to 2 s of host time).
int recv_wait(socket_udp* s, void* buf, int n) {
  fd_sets set;
  udp_fd_zero(&set);
  udp_fd_set_read(&set, udp_fd(s));
  // A time-out and a select error both give -1, so a lost datagram fails the length check instead
  // of hanging the test.
  if (udp_select(&set, 2000000) <= 0) return -1;
  return udp_recv(s, buf, n);
}

}  // namespace

TEST(RtpHelper, Md5KnownDigests) {
  uint8_t d[16];
  ASSERT_EQ(md5_digest("", 0, d), 0);
  EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_EQ(md5_digest("abc", 3, d), 0);
  EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
  const char* fox = "The quick brown fox jumps over the lazy dog";
  ASSERT_EQ(md5_digest(fox, std::strlen(fox), d), 0);
  EXPECT_EQ(hex(d, 16), "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(RtpHelper, UdpPairTalksAndIgnoresStrangers) {
  const uint16_t a = free_udp_port(), b = free_udp_port();
  // Each port is closed again before it is used, so the kernel may hand out the same one twice;
  // this stops the test then.
  ASSERT_TRUE(a && b && a != b);
  // The two sockets mirror each other: each sends to the port the other is bound to.
  socket_udp* sa = udp_init("127.0.0.1", a, b, 16);
  socket_udp* sb = udp_init("127.0.0.1", b, a, 16);
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(udp_rx_port(sa), a);

  char buf[64];
  EXPECT_EQ(udp_recv(sb, buf, sizeof buf), 0);  // nothing waits yet
  ASSERT_EQ(udp_send(sa, "hello", 5), 5);
  ASSERT_EQ(recv_wait(sb, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // A datagram from another port reaches b's port but not b's socket.
  const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(b);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sent before "good" and just as long, so if the socket accepted it, the text comparison below
  // would see it first.
  ASSERT_EQ(::sendto(stranger, "evil", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  ASSERT_EQ(udp_send(sa, "good", 4), 4);
  ASSERT_EQ(recv_wait(sb, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "good");
  EXPECT_EQ(udp_recv(sb, buf, sizeof buf), 0);
  ::close(stranger);

  // A port in use refuses a second socket.
  EXPECT_EQ(udp_init("127.0.0.1", b, a, 16), nullptr);
  // The address is parsed before a socket is made, so the port plays no part in this refusal.
  EXPECT_EQ(udp_init("not an address", a + 10, b, 16), nullptr);
  udp_exit(sa);
  udp_exit(sb);
}

TEST(RtpHelper, SelectSetsRefuseDescriptorsOutsideTheSet) {
  fd_sets s;
  udp_fd_zero(&s);
  EXPECT_FALSE(udp_fd_set_read(&s, FD_SETSIZE));
  EXPECT_FALSE(udp_fd_set_write(&s, -1));
  EXPECT_FALSE(udp_fd_isset_read(&s, FD_SETSIZE + 5));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_TRUE(udp_fd_set_read(&s, p[0]));
  EXPECT_TRUE(udp_fd_set_write(&s, p[1]));
  EXPECT_EQ(udp_select(&s, 100000), 1);  // the write end is ready, the read end is not
  // The descriptor was added above; select itself cleared it from the set.
  EXPECT_FALSE(udp_fd_isset_read(&s, p[0]));
  EXPECT_TRUE(udp_fd_isset_write(&s, p[1]));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(RtpHelper, NtpTimeFollowsTheSystemClock) {
  clk::configure(1000, 1.0);  // 1970 + 1000 s
  uint32_t sec = 0, frac = 0;
  ntp64_time(&sec, &frac);
  EXPECT_GE(sec, 2208988800u + 1000u);
  EXPECT_LE(sec, 2208988800u + 1002u);
  // Sets the clock back to the host's time, as the change would otherwise last into later tests in
  // this process.
  clk::configure(::time(nullptr), 1.0);
}

TEST(RtpHelper, StringsAndRandomness) {
  char small[4];
  // Three characters and the closing zero fill the four bytes exactly.
  EXPECT_EQ(strncpy_z(small, "abcdef", sizeof small), 3u);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(strncpy_z(small, nullptr, sizeof small), 0u);
  EXPECT_STREQ(small, "");
  char* d = xstrdup("127.0.0.1");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "127.0.0.1");
  xfree(d);
  for (int i = 0; i < 1000; ++i) {
    const double r = drand48_seeded();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    ASSERT_GE(lrand48_seeded(), 0);
  }
}
