// The board's network interfaces, simulated inside the root: "eth0" is kept
// in "/board/net/eth0.if" (address, netmask, broadcast address, MAC, up);
// "ppp0" exists while the PPPoE link is up ("/board/net/ppp0" holds its
// address, written by the PPPoE tools). Both processes of the board (the
// recorder and the tools server, whose DHCP client configures eth0) use
// these functions; the host's interfaces are never touched.
//
// The recorder reaches them as the board's programs do: interface requests
// (SIOCGIFADDR, SIOCSIFNETMASK, SIOCGIFHWADDR, ...) on a socket of the device
// seam (dev_socket), with the board's 32-byte struct ifreq.
//
// Addresses are u32 in network byte order, as in a sockaddr_in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/ioctl.h>

namespace kiv::board {

struct NetIf {
  std::string name;
  uint32_t addr = 0;
  uint32_t netmask = 0;
  uint32_t broadcast = 0;
  std::array<uint8_t, 6> mac{};
  bool up = false;
};

// The board's own MAC address on a fresh root (a locally administered one).
inline constexpr std::array<uint8_t, 6> kBoardMac = {0x02, 0x4b, 0x49, 0x56, 0x81, 0x81};

// Creates what a fresh board has and is missing: "/board/net/eth0.if"
// (192.168.0.111/24, up) and the PPPoE client's stock "/etc/ppp/pppoe.conf",
// "/etc/ppp/pap-secrets" and "/etc/ppp/chap-secrets" (no account). 0 / -1.
int netif_first_start();
// false (errno ENODEV) when the interface does not exist.
bool netif_get(const std::string& name, NetIf& out);
// Each 0, or -1 with errno (ENODEV: no such interface; EINVAL: ppp0's
// settings belong to its link).
int netif_set_addr(const std::string& name, uint32_t addr);
int netif_set_netmask(const std::string& name, uint32_t netmask);
int netif_set_broadcast(const std::string& name, uint32_t broadcast);
// As the Ethernet driver: EBUSY while the interface is up, EADDRNOTAVAIL for
// a multicast or all-zero address.
int netif_set_mac(const std::string& name, const std::array<uint8_t, 6>& mac);
int netif_set_up(const std::string& name, bool up);
// Dotted text of an address in network byte order.
std::string netif_addr_text(uint32_t addr);

// The interface requests' model, at kInetSocketDevice of the seam.
void netif_add_device();

// The board's struct ifreq (32 bytes): 0 char name[16]; 16 u16 family;
// 18 the address: AF_INET 18 u16 port, 20 u8[4] address; a hardware
// address 18 u8[6]; interface flags 16 u16. Families of hardware addresses: 1 Ethernet, 512 PPP.
constexpr size_t kIfReqSize = 32;
constexpr uint16_t kArphrdEther = 1;
constexpr uint16_t kArphrdPpp = 512;
// Zeroes the record and puts the name (at most 15 characters).
void ifreq_init(uint8_t r[kIfReqSize], const std::string& name);
std::string ifreq_name(const uint8_t r[kIfReqSize]);
void ifreq_put_inet(uint8_t r[kIfReqSize], uint32_t addr);
// false when the record holds no AF_INET address.
bool ifreq_get_inet(const uint8_t r[kIfReqSize], uint32_t& addr);
void ifreq_put_hw(uint8_t r[kIfReqSize], uint16_t family, const std::array<uint8_t, 6>& hw);
// The family; the address in `hw`.
uint16_t ifreq_get_hw(const uint8_t r[kIfReqSize], std::array<uint8_t, 6>& hw);
// Interface flags (16 u16): up and running.
constexpr uint16_t kIffUp = 0x1;
constexpr uint16_t kIffRunning = 0x40;
void ifreq_put_flags(uint8_t r[kIfReqSize], uint16_t flags);
uint16_t ifreq_get_flags(const uint8_t r[kIfReqSize]);

}  // namespace kiv::board
