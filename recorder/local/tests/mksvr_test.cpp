// The keyboard/mouse server against clients that misbehave: one that stops
// reading, one that sends half its id, one with an unknown id, and a mouse
// client replaced by a second one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "local/mksvr.h"
#include "net/net_src/net_tcp.h"

using namespace kiv;
using namespace kiv::local;
using namespace kiv::proto;

namespace {

class MksvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(server_.start(), 0);
  }
  void TearDown() override { server_.stop(); }

  // A client of the server: connected, its id (or the first `id_bytes`
  // bytes of it) written.
  UniqueFd client(const char* prefix, uint32_t id, size_t id_bytes = 4) {
    UniqueFd fd(net::cli_conn("/tmp/mksvr", prefix));
    EXPECT_TRUE(fd);
    uint8_t b[4];
    put_le32(b, id);
    EXPECT_TRUE(net::send_whole(fd.get(), b, id_bytes));
    return fd;
  }
  // Reads n bytes within ms; what came.
  static std::string read_n(int fd, size_t n, int ms = 3000) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }
  // True when the server closed fd within ms.
  static bool closed(int fd, int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
  }
  // Sends until the client of that kind has been taken (the server reads
  // ids on its own thread).
  template <class F>
  static bool until_sent(F send) {
    for (int i = 0; i < 3000; ++i) {
      if (send()) return true;
      ::usleep(1000);
    }
    return false;
  }

  TempRoot root_;
  MouKbdServer server_;
};

mksvr_key_event_t key(int n) {
  mksvr_key_event_t k;
  k.state = KEY_STATE_PRESSED;
  k.code = uint8_t(n);
  k.value = uint8_t(n >> 8);
  return k;
}

}  // namespace

TEST_F(MksvrTest, AStalledClientLosesEventsButNeverHoldsUpTheSender) {
  UniqueFd kbd = client("/tmp/kc", MKSVR_CLIENT_KEYBOARD);
  ASSERT_TRUE(until_sent([&] { return server_.send_key(key(0)); }));
  // The client reads nothing: its socket fills, and the sender is told at
  // once instead of waiting.
  int sent = 1;
  while (server_.send_key(key(sent))) {
    ++sent;
    ASSERT_LT(sent, 10000000) << "the socket never filled";
  }
  // Whole events only: after reading everything, the stream is in step.
  const std::string got = read_n(kbd.get(), size_t(sent) * 4);
  ASSERT_EQ(got.size(), size_t(sent) * 4);
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(uint8_t(got[size_t(i) * 4 + 1]), uint8_t(i)) << i;
    ASSERT_EQ(uint8_t(got[size_t(i) * 4 + 2]), uint8_t(i >> 8)) << i;
  }
  ASSERT_TRUE(server_.send_key(key(7)));
  EXPECT_EQ(read_n(kbd.get(), 4), std::string("\x01\x07\x00\x00", 4));
}

TEST_F(MksvrTest, AClientThatGotAPartOfAnEventIsShutDown) {
  UniqueFd kbd = client("/tmp/kc", MKSVR_CLIENT_KEYBOARD);
  ASSERT_TRUE(until_sent([&] { return server_.send_key(key(0x0102)); }));
  EXPECT_EQ(read_n(kbd.get(), 4), std::string("\x01\x02\x01\x00", 4));
  // The next send goes out in part: the stream is out of step for good,
  // so the client is shut down after the part it got.
  board::fault_inject("/tmp/mksvr", board::Op::Write, board::kFaultShortWrite);
  EXPECT_FALSE(server_.send_key(key(0x0304)));
  EXPECT_EQ(read_n(kbd.get(), 4), std::string("\x01\x04", 2));
  EXPECT_TRUE(closed(kbd.get()));
  board::fault_clear();
  // A client that comes again is served.
  UniqueFd again = client("/tmp/kc", MKSVR_CLIENT_KEYBOARD);
  ASSERT_TRUE(until_sent([&] { return server_.send_key(key(0x0506)); }));
  EXPECT_EQ(read_n(again.get(), 4), std::string("\x01\x06\x05\x00", 4));
}

TEST_F(MksvrTest, HalfAnIdHoldsUpNobodyAndIsClosed) {
  UniqueFd half = client("/tmp/hc", MKSVR_CLIENT_KEYBOARD, 2);
  UniqueFd odd = client("/tmp/oc", 7);
  UniqueFd kbd = client("/tmp/kc", MKSVR_CLIENT_KEYBOARD);
  ASSERT_TRUE(until_sent([&] { return server_.send_key(key(0x3412)); }));
  EXPECT_EQ(read_n(kbd.get(), 4), std::string("\x01\x12\x34\x00", 4));
  EXPECT_TRUE(closed(odd.get()));
  EXPECT_TRUE(closed(half.get(), MouKbdServer::kIdWait_ms + 3000));
  // The keyboard client is still served.
  ASSERT_TRUE(server_.send_key(key(1)));
  EXPECT_EQ(read_n(kbd.get(), 4).size(), 4u);
}

TEST_F(MksvrTest, ASecondMouseClientReplacesTheFirst) {
  UniqueFd first = client("/tmp/mc", MKSVR_CLIENT_MOUSE);
  EXPECT_EQ(read_n(first.get(), 4), std::string("\x03\x00\x00\x00", 4));
  UniqueFd second = client("/tmp/md", MKSVR_CLIENT_MOUSE);
  EXPECT_EQ(read_n(second.get(), 4), std::string("\x03\x00\x00\x00", 4));
  mksvr_mouse_event_t e;
  e.dx = -2;
  e.dy = 3;
  e.buttons = MOUSE_BUTTON_LEFT;
  ASSERT_TRUE(server_.send_mouse(e));
  EXPECT_EQ(read_n(second.get(), 16), std::string("\xFE\xFF\xFF\xFF\x03\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00", 16));
  EXPECT_TRUE(closed(first.get()));
  // A mouse client that goes away is forgotten.
  second.reset();
  EXPECT_TRUE(until_sent([&] { return !server_.send_mouse(e); }));
}
