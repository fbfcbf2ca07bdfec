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

TEST_F(NetIfTest, MacChangeTakesTheInterfaceDownAndUp) {
  const uint8_t mac[6] = {0x00, 0x84, 0x01, 0x02, 0x03, 0x04};
  ASSERT_EQ(net::net_set_mac("eth0", mac), 0);
  board::NetIf n;
  ASSERT_TRUE(board::netif_get("eth0", n));
  EXPECT_EQ(0, std::memcmp(n.mac.data(), mac, 6));
  EXPECT_TRUE(n.up);
  uint8_t back[6];
  ASSERT_EQ(net::net_get_mac("eth0", back), 0);
  EXPECT_EQ(0, std::memcmp(back, mac, 6));

  // The driver refuses a multicast address: the interface is left down, as
  // far as the change got.
  ConsoleCapture cap;
  const uint8_t multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  EXPECT_EQ(net::net_set_mac("eth0", multicast), -1);
  EXPECT_TRUE(cap.contains("SIOCSIFHWADDR"));
  ASSERT_TRUE(board::netif_get("eth0", n));
  EXPECT_FALSE(n.up);
  EXPECT_EQ(0, std::memcmp(n.mac.data(), mac, 6));

  // A refused "down" changes nothing; a refused address leaves it down.
  ASSERT_EQ(net::net_set_mac("eth0", mac), 0);
  const uint8_t other[6] = {0x00, 0x84, 0x0a, 0x0b, 0x0c, 0x0d};
  board::fault_inject_request(board::kInetSocketDevice, SIOCSIFFLAGS, EPERM);
  EXPECT_EQ(net::net_set_mac("eth0", other), -1);
  EXPECT_TRUE(cap.contains("if down"));
  ASSERT_TRUE(board::netif_get("eth0", n));
  EXPECT_TRUE(n.up);
  EXPECT_EQ(0, std::memcmp(n.mac.data(), mac, 6));
  board::fault_inject_request(board::kInetSocketDevice, SIOCSIFHWADDR, EPERM);
  EXPECT_EQ(net::net_set_mac("eth0", other), -1);
  ASSERT_TRUE(board::netif_get("eth0", n));
  EXPECT_FALSE(n.up);
  EXPECT_EQ(0, std::memcmp(n.mac.data(), mac, 6));
  EXPECT_EQ(net::net_set_mac("eth9", mac), -1);
  EXPECT_TRUE(cap.contains("SIOCGIFFLAGS"));
}
