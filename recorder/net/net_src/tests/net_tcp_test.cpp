/*
 * Exercises the socket helpers against real sockets within one process. The Unix-domain tests run
 * client and server in turn on one thread, which works because a connection waits in the backlog
 * until it is accepted, and they change the client's file in between to provoke each refusal. The
 * transfer tests use socket pairs, with threads and signals where a call must be interrupted while
 * it blocks. The rest covers TCP listening, status flags and the layout of the descriptor set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/temp_root.h"
#include "net/net_src/net_tcp.h"

using namespace kiv;
using namespace kiv::net;

namespace {

class UnixSock : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a usable root.
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  // Must build the same name as cli_conn(): the prefix, then the process id padded to five digits,
  // resolved by root_path().
  std::string client_file(const char* prefix) {
    char name[64];
    snprintf(name, sizeof name, "%s%05d", prefix, int(getpid()));
    return root_path(name);
  }
  TempRoot root_;
};

// Empty, but it has to be there: by default SIGUSR1 ends the process, and an ignored signal would
// interrupt nothing.
void on_usr1(int) {}

void install_eintr_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: blocked calls return EINTR
  sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace

TEST_F(UnixSock, StaleFilesDoNotStopServerOrClient) {
  // Leftovers of an earlier run at both paths.
  int l0 = serv_listen("/tmp/server");
  ASSERT_GE(l0, 0);
  // Closing a Unix listener leaves its file in place, which is the leftover the second
  // serv_listen() has to remove.
  close(l0);
  // An existing file of any kind makes bind() fail with EADDRINUSE, so cli_conn() succeeds only
  // because it unlinks the name first.
  int c0 = open(client_file("/tmp/cli_x").c_str(), O_CREAT | O_WRONLY, 0600);
  close(c0);
  int l = serv_listen("/tmp/server");
  ASSERT_GE(l, 0);
  int c = cli_conn("/tmp/server", "/tmp/cli_x");
  ASSERT_GE(c, 0);
  // Preset so that the comparison below shows serv_accept() stored the user.
  uid_t uid = 12345;
  int s = serv_accept(l, &uid);
  ASSERT_GE(s, 0);
  EXPECT_EQ(uid, geteuid());
  struct stat st;
  EXPECT_NE(stat(client_file("/tmp/cli_x").c_str(), &st), 0) << "client file removed after accept";
  close(s);
  close(c);
  close(l);
}

TEST_F(UnixSock, AcceptChecksTheClientFile) {
  int l = serv_listen("/tmp/server");
  ASSERT_GE(l, 0);
  // Mode 0755 is refused.
  int c = cli_conn("/tmp/server", "/tmp/cli_m");
  ASSERT_GE(c, 0);
  // The connection is already queued, but the mode is read only when serv_accept() runs, so this
  // late change counts.
  chmod(client_file("/tmp/cli_m").c_str(), 0755);
  EXPECT_EQ(serv_accept(l, nullptr), -4);
  char b;
  EXPECT_EQ(read(c, &b, 1), 0) << "refused connection is closed";
  close(c);
  // A client whose file is gone.
  c = cli_conn("/tmp/server", "/tmp/cli_g");
  ASSERT_GE(c, 0);
  unlink(client_file("/tmp/cli_g").c_str());
  EXPECT_EQ(serv_accept(l, nullptr), -2);
  close(c);
  // An unbound client has no file at all.
  int raw = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = root_path("/tmp/server");
  memcpy(a.sun_path, p.c_str(), p.size() + 1);
  // The length is that of the whole struct here; the zero copied after the path ends the name.
  ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The peer's path is empty, so -2 comes without a stat().
  EXPECT_EQ(serv_accept(l, nullptr), -2);
  close(raw);
  close(l);
}

TEST_F(UnixSock, ConnectWithoutServerFails) {
  // Socket, bind and chmod succeed on the client's side; only the connect, step four, fails.
  EXPECT_EQ(cli_conn("/tmp/nothing", "/tmp/cli_n"), -4);
}

TEST(ReadWriteN, ShortPeerGivesWhatCameBeforeEof) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
  close(sv[1]);
  char buf[32];
  // End of file after 10 of the 32 bytes is a short count, not an error.
  EXPECT_EQ(readn(sv[0], buf, 32), 10);
  close(sv[0]);
  EXPECT_EQ(readn(-1, buf, 4), -1);
  EXPECT_EQ(writen(-1, buf, 4), -1);
}

namespace {

// Pushes 1 MiB through write_all into a peer that reads slowly, with
// signals landing on the writer while it is blocked after partial writes.
void expect_whole_under_signals(int wfd, int rfd, const std::function<bool(int, const void*, size_t)>& write_all) {
  std::vector<uint8_t> out(1 << 20);
  // The low byte of 7 * i gives 0, 7, 14 and so on, so a byte lost or sent twice shifts the
  // pattern and the comparison fails.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7);
  std::atomic<int> wrote{-1};
  std::atomic<bool> done{false};
  std::thread w([&] {
    wrote = write_all(wfd, out.data(), out.size()) ? 1 : 0;
    done = true;
  });
  pthread_t wt = w.native_handle();
  std::vector<uint8_t> in(out.size());
  size_t got = 0;
  int n = 0;
  while (got < in.size()) {
    // One signal goes out with every eighth read until the writer reports that it is done. The
    // thread is joined only after this loop, so its handle is still valid here.
    if (!done && (n++ % 8) == 0) pthread_kill(wt, SIGUSR1);
    ssize_t r = read(rfd, in.data() + got, std::min<size_t>(8192, in.size() - got));
    ASSERT_GT(r, 0);
    got += size_t(r);
  }
  w.join();
  EXPECT_EQ(wrote, 1);
  EXPECT_EQ(in, out);
}

}  // namespace

TEST(ReadWriteN, InterruptedCallsCarryOn) {
  install_eintr_handler();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Buffers far smaller than the 1 MiB sent force the writer to block and to go on after partial
  // writes.
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  {
    SCOPED_TRACE("writen");
    expect_whole_under_signals(sv[0], sv[1], [](int fd, const void* p, size_t n) {
      return writen(fd, p, n) == ssize_t(n);
    });
  }
  {
    SCOPED_TRACE("send_whole");
    // The same pair serves again, because the first run read every byte that it wrote.
    expect_whole_under_signals(sv[0], sv[1], send_whole);
  }

  // readn blocked half-way and interrupted goes on reading.
  std::atomic<ssize_t> readc{-2};
  char buf[32];
  std::thread r([&] { readc = readn(sv[1], buf, 32); });
  ASSERT_EQ(write(sv[0], "0123456789abcdef", 16), 16);
  // The first pause lets readn() take 16 bytes and block for the rest, the second lets the signal
  // land before more data comes.
  usleep(50 * 1000);
  pthread_kill(r.native_handle(), SIGUSR1);
  usleep(50 * 1000);
  ASSERT_EQ(write(sv[0], "ghijklmnopqrstuv", 16), 16);
  r.join();
  EXPECT_EQ(readc, 32);
  EXPECT_EQ(std::string(buf, 32), "0123456789abcdefghijklmnopqrstuv");
  close(sv[0]);
  close(sv[1]);
}

TEST(SendWhole, ClosedPeerFailsWithoutASignal) {
  // With the default action a SIGPIPE would end the test program.
  std::signal(SIGPIPE, SIG_DFL);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  EXPECT_FALSE(send_whole(sv[0], "abc", 3));
  close(sv[0]);
  EXPECT_FALSE(send_whole(-1, "abc", 3));
}

TEST(DiscardExactly, StreamKeepsStepOrIsReportedDead) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A refused body longer than the helper's scratch, then the next message.
  std::vector<uint8_t> body(3000, 0xEE);
  ASSERT_EQ(write(sv[1], body.data(), body.size()), ssize_t(body.size()));
  ASSERT_EQ(write(sv[1], "next", 4), 4);
  // 3000 bytes take three chunks of 1024, 1024 and 952; one byte too many would eat into the next
  // message.
  EXPECT_TRUE(discard_exactly(sv[0], body.size()));
  char b[4];
  ASSERT_EQ(readn(sv[0], b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "next");
  // The stream is empty and its peer still open, so a read here would block; n = 0 must return
  // without one.
  EXPECT_TRUE(discard_exactly(sv[0], 0));
  // The peer goes before the whole body came.
  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  close(sv[1]);
  // Three of the ten bytes arrive, then end of file.
  EXPECT_FALSE(discard_exactly(sv[0], 10));
  close(sv[0]);
}

TEST(Tcp, NonblockFlagSetAndClearedWithOtherFlags) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Stands for any other status flag: both calls below are expected to clear it.
  fcntl(fd, F_SETFL, O_APPEND);
  EXPECT_EQ(tcp_set_nonblock(1, fd), 1);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK);
  EXPECT_EQ(tcp_set_nonblock(0, fd), 1);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), 0);
  close(fd);
  EXPECT_EQ(tcp_set_nonblock(1, fd), -1);  // closed descriptor: reported, process goes on
  EXPECT_EQ(tcp_accept(fd, nullptr, nullptr), -1);
}

TEST(Tcp, ListenAcceptsOnLoopback) {
  int l = tcp_listen(0, 5);
  ASSERT_GE(l, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // getsockname() gave the port the kernel chose, along with the wildcard address; the client
  // connects through loopback instead.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = tcp_accept(l, nullptr, nullptr);
  EXPECT_GE(s, 0);
  sock_close(s);
  sock_close(c);
  sock_close(l);
}

TEST(FdSet, BitLayout) {
  tcp_fd_set_t s;
  tcp_fd_zero(&s);
  tcp_fd_set(33, &s);
  tcp_fd_set(1023, &s);
  tcp_fd_set(1024, &s);  // out of range: ignored
  // 33 is bit 1 of word 1, and 1023 is bit 31 of word 31, the last one there is. 1024 would fall
  // in word 32, past the array.
  EXPECT_EQ(s.bits[1], 2u);
  EXPECT_EQ(s.bits[31], 0x80000000u);
  EXPECT_EQ(tcp_fd_isset(33, &s), 1);
  EXPECT_EQ(tcp_fd_isset(32, &s), 0);
}
