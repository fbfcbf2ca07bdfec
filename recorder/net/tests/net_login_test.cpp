// Logins of the network server in this process (the router, the server's
// thread, the menu program's link and PC clients on loopback), where the
// test can take what no outside client can: every free timer of the shared
// table. The timers run by hand, so none expires on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/temp_root.h"
#include "base/test_port.h"
#include "base/unique_fd.h"
#include "board/board.h"
#include "core/config_sections.h"
#include "core/config_store.h"
#include "core/product.h"
#include "core/router.h"
#include "core/systimer.h"
#include "core/sysvars.h"
#include "net/net_server.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

using namespace kiv;

namespace {

constexpr uint32_t kLogin = 0x20003, kOnlineUsers = 0x20018;
constexpr uint32_t kUserFull = 0x20005;
constexpr uint16_t kStart = 4, kReply = 0x8000;

struct Reply {
  bool got = false;  // false: no answer came
  uint32_t tag = 0, ret = ~0u;
  uint16_t op = 0;
  std::vector<uint8_t> body;
};

// A PC client's command connection.
class Client {
 public:
  explicit Client(uint16_t port) {
    // The server opens its PC port a moment after it started.
    for (int i = 0; i < 400 && !fd_; ++i) {
      UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        fd_ = std::move(s);
      else
        ::usleep(50000);
    }
  }
  bool ok() const { return bool(fd_); }

  // Sends a command and returns its answer (pushes before it are passed over).
  Reply ask(uint32_t tag, const std::vector<uint8_t>& body = {}) {
    uint8_t head[20] = {};
    proto::put_le32(head, tag);
    proto::put_le16(head + 8, kStart);
    proto::put_le32(head + 16, uint32_t(body.size()));
    std::vector<uint8_t> out(head, head + sizeof head);
    out.insert(out.end(), body.begin(), body.end());
    EXPECT_EQ(net::writen(fd_.get(), out.data(), out.size()), ssize_t(out.size()));
    for (;;) {
      Reply r;
      uint8_t h[20];
      if (!read_exact(h, sizeof h)) return {};
      r.tag = proto::get_le32(h);
      r.op = proto::get_le16(h + 8);
      r.ret = proto::get_le32(h + 12);
      r.body.resize(proto::get_le32(h + 16));
      if (!r.body.empty() && !read_exact(r.body.data(), r.body.size())) return {};
      r.got = true;
      if (r.tag == tag && r.op == kReply) return r;
    }
  }

  Reply login(const char* name, const char* password) {
    std::vector<uint8_t> b(16, 0);
    std::memcpy(b.data(), name, std::strlen(name));
    std::memcpy(b.data() + 8, password, std::strlen(password));
    return ask(kLogin, b);
  }

 private:
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_.get(), POLLIN, 0};
      if (::poll(&pf, 1, 10000) != 1) return false;
      const ssize_t k = ::recv(fd_.get(), p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  UniqueFd fd_;
};

int no_action(intptr_t) { return 1; }

// The number of users the server lists as online.
uint32_t online(Client& c) {
  const Reply r = c.ask(kOnlineUsers);
  EXPECT_EQ(r.ret, 0u);
  return r.body.size() >= 4 ? proto::get_le32(r.body.data()) : ~0u;
}

// The server with its router, the menu program's link up and the system
// ready; stopped whatever the test's end.
class NetLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    clk::configure(clk::now(), 10.0);  // the server's start-up pauses pass quickly
    board::set_power_handler([](board::Power, const char*) {});
    ASSERT_EQ(board::board_start(), 0);
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    ASSERT_EQ(core::cfg_get_net_param(&np_), 0);
    np_.cmdPort = test_server_port();
    np_.mobilePort = test_server_port();
    ASSERT_EQ(core::cfg_set_net_param(np_), 0);
    core::systimer_init_manual(clk::realtime_us());
    ASSERT_EQ(router_.start(), 0);
    // The server's creation returns once the menu program's link is up.
    std::thread create([] { EXPECT_EQ(net::net_communi_create(net::NetServerHooks{}), 0); });
    for (int i = 0; i < 400 && !menu_; ++i) {
      const int fd = net::cli_conn("/tmp/local_server", "/tmp/osd_client");
      if (fd >= 0)
        menu_.reset(fd);
      else
        ::usleep(20000);
    }
    create.join();
    started_ = true;
    ASSERT_TRUE(menu_);
    core::sys_ready = 1;  // PC clients are taken once the system is ready
  }
  void TearDown() override {
    core::sys_ready = 0;
    if (started_) net::net_communi_stop();
    router_.stop();
    board::board_stop();
    board::set_power_handler(nullptr);
    core::systimer_shutdown();
  }
  uint16_t port() const { return np_.cmdPort; }

 private:
  TempRoot root_;
  proto::cfg_net_param_t np_;
  core::Router router_;
  UniqueFd menu_;
  bool started_ = false;
};

TEST_F(NetLoginTest, ASecondLoginRefusedAfterItsPasswordLeavesNoUserOnTheConnection) {
  const char* admin_pw = core::product_admin_password();
  Client x(port());
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.login("admin", admin_pw).ret, 0u);
  ASSERT_EQ(online(x), 1u);

  // No timer is left for a heartbeat: the second login on x checks its
  // password, logs the first user out and is refused.
  std::vector<int> taken;
  for (int t; (t = core::trSysTimerAlloc(no_action, 0, 60000)) > 0;) taken.push_back(t);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(x.login("user", core::product_builtin_accounts()[2].password).ret, kUserFull);
  for (int t : taken) core::trSysTimerFree(t);

  // Another client sees nobody online but itself: x holds no user, and x
  // can log in again.
  Client y(port());
  ASSERT_TRUE(y.ok());
  ASSERT_EQ(y.login("admin", admin_pw).ret, 0u);
  EXPECT_EQ(online(y), 1u);
  EXPECT_EQ(x.login("admin", admin_pw).ret, 0u);
  EXPECT_EQ(online(y), 2u);
}

TEST_F(NetLoginTest, ALoginThatFailsAfterChoosingWhoGivesWayLogsNobodyOut) {
  // Eight sessions of "user" hold every network user: an administrator's
  // login takes the place of one of them.
  const char* user_pw = core::product_builtin_accounts()[2].password;
  std::vector<std::unique_ptr<Client>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(users.back()->ok());
    ASSERT_EQ(users.back()->login("user", user_pw).ret, 0u);
  }
  ASSERT_EQ(online(*users[0]), 8u);
  // The administrator's connection is taken (an unknown name is answered)
  // before the timers go.
  Client admin(port());
  ASSERT_TRUE(admin.ok());
  ASSERT_EQ(admin.login("nobody", "x").ret, 0x20003u);

  // No timer is left for its heartbeat: the login is refused, and the
  // session chosen to give way stays, as every other.
  std::vector<int> taken;
  for (int t; (t = core::trSysTimerAlloc(no_action, 0, 60000)) > 0;) taken.push_back(t);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(admin.login("admin", core::product_admin_password()).ret, kUserFull);
  for (int t : taken) core::trSysTimerFree(t);
  for (auto& u : users) EXPECT_EQ(online(*u), 8u);

  // With a timer it gets in, in the place of one of them.
  EXPECT_EQ(admin.login("admin", core::product_admin_password()).ret, 0u);
  EXPECT_EQ(online(admin), 8u);
}

}  // namespace
