// The interface helpers over the board's socket: each step is one request
// that the board's interfaces answer, and a fault aimed at one request
// number fails that step alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>

#include "base/console.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/netif.h"
#include "net/net_if.h"

using namespace kiv;

namespace {

class NetIfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(board::netif_first_start(), 0);
    board::netif_add_device();
  }
  void TearDown() override { board::clear_devices(); }
  std::string eth0() {
    std::ifstream f(root_path("/board/net/eth0.if"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  TempRoot root_;
};

}  // namespace

TEST_F(NetIfTest, ReadsAndSetsTheBoardsInterfaces) {
  char addr[net::kAddrTextSize], mask[net::kAddrTextSize], bcast[net::kAddrTextSize];
  ASSERT_EQ(net::net_get_ipaddr("eth0", addr, mask, bcast), 0);
  EXPECT_STREQ(addr, "192.168.0.111");
  EXPECT_STREQ(mask, "255.255.255.0");
  EXPECT_STREQ(bcast, "192.168.0.255");
  uint8_t mac[6];
  ASSERT_EQ(net::net_get_mac("eth0", mac), 0);
  EXPECT_EQ(0, std::memcmp(mac, board::kBoardMac.data(), 6));

  ASSERT_EQ(net::net_set_ipaddr("eth0", "10.1.2.3", "255.0.0.0"), 0);
  EXPECT_NE(eth0().find("addr 10.1.2.3\nnetmask 255.0.0.0\nbroadcast 10.255.255.255\n"), std::string::npos);

  // No such interface; ppp0 while its link is down; ppp0 has no MAC.
  ConsoleCapture cap;
  EXPECT_EQ(net::net_get_ipaddr("eth7", addr, nullptr, nullptr), -1);
  EXPECT_EQ(net::net_get_mac("ppp0", mac), -1);
  std::ofstream(root_path("/board/net/ppp0")) << "10.64.0.9\n";
  ASSERT_EQ(net::net_get_ipaddr("ppp0", addr, nullptr, nullptr), 0);
  EXPECT_STREQ(addr, "10.64.0.9");
  EXPECT_EQ(net::net_get_mac("ppp0", mac), -1);
  EXPECT_TRUE(cap.contains("SIOCGIFHWADDR"));
}

TEST_F(NetIfTest, AFaultOnOneRequestFailsThatStepAlone) {
  const struct {
    unsigned long req;
    const char* step;
    const char* left;  // eth0 as it is after the failing step
  } cases[] = {
      {SIOCSIFADDR, "SIOCSIFADDR", "addr 192.168.0.111\nnetmask 255.255.255.0\nbroadcast 192.168.0.255\n"},
      {SIOCSIFNETMASK, "SIOCSIFNETMASK", "addr 10.1.2.3\nnetmask 255.255.255.0\nbroadcast 192.168.0.255\n"},
      {SIOCSIFBRDADDR, "SIOCSIFBRDADDR", "addr 10.1.2.3\nnetmask 255.0.0.0\nbroadcast 192.168.0.255\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_EQ(net::net_set_ipaddr("eth0", "192.168.0.111", "255.255.255.0"), 0);
    board::fault_inject_request(board::kInetSocketDevice, c.req, EPERM);
    ConsoleCapture cap;
    EXPECT_EQ(net::net_set_ipaddr("eth0", "10.1.2.3", "255.0.0.0"), -1);
    EXPECT_TRUE(cap.contains(std::string(c.step) + ": Operation not permitted"));
    EXPECT_NE(eth0().find(c.left), std::string::npos) << eth0();
    // Used up: the next call goes through.
    EXPECT_EQ(net::net_set_ipaddr("eth0", "10.1.2.3", "255.0.0.0"), 0);
  }
  // The reads fail the same way, one request at a time.
  board::fault_inject_request(board::kInetSocketDevice, SIOCGIFBRDADDR, EIO);
  char addr[net::kAddrTextSize];
  EXPECT_EQ(net::net_get_ipaddr("eth0", addr, nullptr, nullptr), -1);
  EXPECT_EQ(net::net_get_ipaddr("eth0", addr, nullptr, nullptr), 0);
}
