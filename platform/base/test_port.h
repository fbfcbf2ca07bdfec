// A port for a test's server: free for TCP and UDP on every address when
// asked, and below the range the system gives to outgoing connections, so
// that no other program's client takes it before the server binds it
// (tests that open thousands of connections run beside the others).
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>

#include "base/unique_fd.h"

namespace kiv {

inline uint16_t test_server_port() {
  int low = 32768;  // the first port the system gives to outgoing connections
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low)) low = 32768;
  const int high = low - 1 > 10001 ? low - 1 : 10001;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> port(10000, high);
  for (;;) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port(pick)));
    UniqueFd t(::socket(AF_INET, SOCK_STREAM, 0)), u(::socket(AF_INET, SOCK_DGRAM, 0));
    if (::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      return ntohs(a.sin_port);
  }
}

}  // namespace kiv
