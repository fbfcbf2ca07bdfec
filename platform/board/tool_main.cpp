// kiv_board: drives a running board from outside through its control socket.
//   kiv_board [--root DIR] COMMAND [ARGS...]      ("help" lists the commands)
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/root.h"

int main(int argc, char** argv) {
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--root") == 0) {
    if (kiv::root_set(argv[i + 1]) != 0) return 2;
    i += 2;
  } else if (kiv::root_init_from_env() != 0) {
    return 2;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: kiv_board [--root DIR] COMMAND [ARGS...]\n");
    return 2;
  }
  std::string line;
  for (; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  line += '\n';

  std::string path = kiv::root_path("/board/ctl.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path - 1));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "kiv_board: no board at %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) return 1;
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, size_t(n));
  ::close(fd);
  std::fputs(answer.c_str(), stdout);
  return answer.rfind("ok", 0) == 0 ? 0 : 1;
}
