/*
 * Answers one-line text requests on a Unix socket from one background thread. ctl_register puts
 * commands in a shared table; serve accepts a client, serve_client reads its line, and
 * ctl_dispatch splits it, finds the handler and returns the text to write back. ctl_start sets up
 * the socket and a wake pipe before the thread runs, and ctl_stop uses that pipe to end it.
 */
#include "board/control.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/board.h"

namespace kiv::board {

namespace {

struct Entry {
  std::string help;
  CtlHandler handler;
};

struct Ctl {
  std::mutex lock;
  std::map<std::string, Entry> commands;
  UniqueFd listen_fd;
  UniqueFd wake_rd, wake_wr;
  std::thread thread;
  std::atomic<bool> running{false};
};

Ctl& ctl() {
  static Ctl c;
  return c;
}

CtlArgs split(const std::string& line) {
  CtlArgs out;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Reading ends at a newline, at end of input or once 4096 bytes are in. A client silent for 2
// seconds is dropped without an answer; text after the first newline is ignored.
void serve_client(int fd) {
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos && line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  std::string answer = ctl_dispatch(line.substr(0, line.find('\n')));
  size_t off = 0;
  while (off < answer.size()) {
    ssize_t n = ::write(fd, answer.data() + off, answer.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
}

void serve() {
  Ctl& c = ctl();
  while (c.running) {
    pollfd p[2] = {{c.listen_fd.get(), POLLIN, 0}, {c.wake_rd.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (p[0].revents & POLLIN) {
      UniqueFd cl(::accept4(c.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (cl) serve_client(cl.get());
    }
  }
}

}  // namespace

// A name registered again replaces the old entry, so a board started a second time can register
// its commands anew.
void ctl_register(const std::string& name, const std::string& help, CtlHandler handler) {
  Ctl& c = ctl();
  std::lock_guard<std::mutex> lk(c.lock);
  c.commands[name] = {help, std::move(handler)};
}

std::string ctl_dispatch(const std::string& line) {
  CtlArgs args = split(line);
  if (args.empty()) return ctl_error("empty request");
  Ctl& c = ctl();
  CtlHandler h;
  {
    std::lock_guard<std::mutex> lk(c.lock);
    if (args[0] == "help") {
      std::string text = "ok commands:\n";
      for (auto& [name, e] : c.commands) text += "  " + name + " " + e.help + "\n";
      return text;
    }
    auto it = c.commands.find(args[0]);
    if (it == c.commands.end()) return ctl_error("unknown command " + args[0]);
    h = it->second.handler;
  }
  // Called with the lock released, so a handler may use ctl_register or ctl_dispatch itself
  // without deadlock.
  return h(args);
}

int ctl_start() {
  Ctl& c = ctl();
  if (c.running) return 0;
  std::string path = control_socket_path();
  ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its ending zero: with a 108-byte sun_path, 107 characters is the
  // longest that fits.
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    con_perror("board control socket");
    return -1;
  }
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
  c.wake_rd.reset(pfd[0]);
  c.wake_wr.reset(pfd[1]);
  c.listen_fd = std::move(fd);
  // Set before the thread starts, since serve leaves its loop as soon as it reads false.
  c.running = true;
  c.thread = std::thread([] {
    set_thread_name("board_control");
    serve();
  });
  return 0;
}

// serve polls without a timeout, so the byte in the pipe is what wakes it. The join comes before
// the descriptors close, as serve still polls them; a handler running on that thread must not call
// this.
void ctl_stop() {
  Ctl& c = ctl();
  if (!c.running) return;
  c.running = false;
  char b = 1;
  (void)!::write(c.wake_wr.get(), &b, 1);
  if (c.thread.joinable()) c.thread.join();
  c.listen_fd.reset();
  c.wake_rd.reset();
  c.wake_wr.reset();
  ::unlink(control_socket_path().c_str());
}

}  // namespace kiv::board
