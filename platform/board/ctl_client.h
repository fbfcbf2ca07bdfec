// The client side of board control: one request line to the running board
// of the root ("/board/ctl.sock"), its whole answer. For the kiv_board tool
// and for the board's own services in other processes of the root (the
// tools server asks it to cut the power).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/root.h"
#include "base/unique_fd.h"

namespace kiv::board {

// False when no board listens in the root (or the request could not be sent).
inline bool ctl_request(const std::string& line, std::string& answer) {
  const std::string path = root_path("/board/ctl.sock");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path - 1));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (::write(fd.get(), line.data(), line.size()) != ssize_t(line.size())) return false;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
  return true;
}

}  // namespace kiv::board
