/*
 * Listens on a local socket for the path of the menu program, starts what that path and
 * KIV_MENU_PROGRAM select, and keeps at most one such child, starting a menu program again when it
 * ends. After Daemon::listen(), run() loops on one thread: it polls, gathers request bytes, passes
 * a finished path through launch_for() to spawn(), accepts, reaps and then restarts what is due.
 * The child's pid, arguments, start time and restart time tie spawn(), reap(), restart_if_due()
 * and stop_child() together. link_keeper_main() is a separate process mode that holds the link a
 * menu program would.
 */
#include "osd_daemon/osd_daemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "board/board.h"
#include "net/net_src/net_tcp.h"
#include "protocol/module_msg.h"

extern char** environ;

namespace kiv::osd {

namespace {

// One connection of the recorder: what it has written so far.
struct Request {
  UniqueFd fd;
  std::string path;
  // Bounds how long a connection with no bytes yet may stay; once bytes have come, last_data_ms
  // decides instead.
  int64_t accepted_ms = 0;
  int64_t last_data_ms = 0;
};

}  // namespace

std::string menu_program_setting() {
  const char* v = std::getenv("KIV_MENU_PROGRAM");
  return v == nullptr ? std::string() : std::string(v);
}

// The requested path is only compared; what gets started comes from the setting or the build. With
// the right path, an empty setting gives build_program, "keeper" the link keeper, "none" nothing,
// and another text such as "/opt/menu" is itself the program to run.
Launch launch_for(const std::string& path, const std::string& setting, const std::string& build_program) {
  if (path != kMenuProgramPath) return {LaunchKind::Refused, {}};
  if (setting.empty()) return {LaunchKind::Program, build_program};
  if (setting == "keeper") return {LaunchKind::LinkKeeper, {}};
  if (setting == "none") return {LaunchKind::Nothing, {}};
  return {LaunchKind::Program, setting};
}

namespace {
// The launcher's folder in the build, for the build's layout below.
std::string beside(const std::string& self_exe, const char* rel) {
  const std::filesystem::path dir = std::filesystem::path(self_exe).parent_path();
  // Resolves ".." in the text alone, without looking at the disk: "/b/osd/daemon" with "../menu/x"
  // gives "/b/menu/x".
  return (dir / rel).lexically_normal().string();
}
}  // namespace

std::string build_menu_program(const std::string& self_exe) {
  return beside(self_exe, KIV_MENU_DIR_REL "/kivosd_8181");
}

std::string build_fonts_dir(const std::string& self_exe) { return beside(self_exe, KIV_FONTS_DIR_REL); }

// Returns how many files were copied, 0 when the root is up to date, or -1 when the source folder
// is missing. An error in ec ends the walk early, and the count so far is still returned.
int fonts_to_root(const std::string& from) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return -1;
  const fs::path to = root_path("/fonts");
  int copied = 0;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), from, ec);
    if (ec) break;
    const fs::path dst = to / rel;
    if (it->is_directory(ec)) {
      fs::create_directories(dst, ec);
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    // A separate error code per file: a target that does not exist yet sets e2, which leads to the
    // copy, whereas in ec it would end the whole walk.
    std::error_code e2;
    const auto src_time = fs::last_write_time(it->path(), e2);
    const auto dst_time = fs::last_write_time(dst, e2);
    if (!e2 && dst_time >= src_time) continue;
    fs::create_directories(dst.parent_path(), e2);
    if (fs::copy_file(it->path(), dst, fs::copy_options::overwrite_existing, e2)) ++copied;
  }
  return copied;
}

Daemon::Daemon(std::string self_exe)
    : self_(std::move(self_exe)), menu_program_(build_menu_program(self_)), fonts_(build_fonts_dir(self_)) {}

// When run() returns, the menu program is ended and waited for here, so it does not outlive the
// launcher.
Daemon::~Daemon() { stop_child(); }

int Daemon::listen() {
  const int fd = net::serv_listen(kDaemonPath);
  if (fd < 0) {
    con_perror("osd daemon: listen on /tmp/osd_daemon");
    return -1;
  }
  listen_.reset(fd);
  return 0;
}

void Daemon::stop_child() {
  // What the launcher stops or replaces is not started again.
  restart_at_ms_ = -1;
  // Needed before kill(): a pid of 0 or -1 would signal the process group or all reachable
  // processes.
  if (child_ <= 0) return;
  ::kill(child_, SIGTERM);
  int st = 0;
  // Gives the child about two seconds (200 looks, 10 ms apart) to end by itself before SIGKILL.
  // The launcher serves no requests meanwhile.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(child_, &st, WNOHANG) == child_) {
      child_ = -1;
      return;
    }
    ::usleep(10000);
  }
  ::kill(child_, SIGKILL);
  ::waitpid(child_, &st, 0);
  child_ = -1;
}

namespace {
// The board has reset or powered off: its links closed as it went down, and
// what ended with them is not started again until it is up.
bool board_down() { return ::access(root_path(board::kPoweredDownPath).c_str(), F_OK) == 0; }
}  // namespace

// Loops because several ended children may be announced by a single SIGCHLD. A child that
// stop_child() has waited for does not show up here.
void Daemon::reap() {
  for (;;) {
    int st = 0;
    const pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p <= 0) return;
    // A death by signal is shown the way shells do: SIGKILL (9) gives 137.
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    con_printf("osd daemon: %s (pid %d) ended, status %d\n", p == child_ ? child_name_.c_str() : "a child", int(p),
               code);
    if (p != child_) continue;
    child_ = -1;
    // No restart time is set in this case, so the next start comes from a new request.
    if (child_again_ && board_down()) {
      con_printf("osd daemon: the board is down, %s not started again\n", child_name_.c_str());
    } else if (child_again_) {
      const int64_t now = clk::monotonic_ms();
      // Starts lie at least kRestartSpanMs apart, so a program that fails at once cannot spin. One
      // that ended 10 ms short of the span waits those 10 ms; one that ran longer is due now.
      restart_at_ms_ = now - child_started_ms_ < kRestartSpanMs ? child_started_ms_ + kRestartSpanMs : now;
    }
  }
}

void Daemon::restart_if_due() {
  if (restart_at_ms_ < 0 || child_ > 0 || clk::monotonic_ms() < restart_at_ms_) return;
  restart_at_ms_ = -1;
  const std::vector<std::string> argv = child_argv_;
  const std::string name = child_name_;
  // Looked at again because the board may have gone down while the restart was waiting.
  if (board_down()) {
    con_printf("osd daemon: the board is down, %s not started again\n", name.c_str());
    return;
  }
  con_printf("osd daemon: starting %s again\n", name.c_str());
  spawn(argv, name, true);
}

int Daemon::spawn(const std::vector<std::string>& argv, const std::string& name, bool again) {
  // One menu program on the board: a new request replaces the old one.
  stop_child();
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited, and the launcher blocks SIGTERM, SIGINT and SIGCHLD. Without an
  // empty mask a child could miss the SIGTERM of stop_child().
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    // posix_spawn returns its error instead of setting errno. The old child is already gone by
    // now, and no restart is pending.
    errno = r;
    con_perror("osd daemon: start");
    return -1;
  }
  child_ = pid;
  child_name_ = name;
  child_argv_ = argv;
  child_again_ = again;
  child_started_ms_ = clk::monotonic_ms();
  con_printf("osd daemon: started %s (pid %d)\n", name.c_str(), int(pid));
  return 0;
}

void Daemon::handle(const std::string& path) {
  const Launch l = launch_for(path, menu_program_setting(), menu_program_);
  switch (l.kind) {
    case LaunchKind::Refused:
      con_printf("osd daemon: refused \"%s\": not a program of this board\n", con_escaped(path).c_str());
      return;
    case LaunchKind::Nothing:
      con_printf("osd daemon: %s asked for; starting nothing (KIV_MENU_PROGRAM=none)\n", kMenuProgramPath);
      return;
    case LaunchKind::LinkKeeper:
      // Runs this same executable in its other mode; it is not started again when its link closes.
      spawn({self_, "--link-keeper"}, "link keeper", false);
      return;
    case LaunchKind::Program: {
      const int n = fonts_to_root(fonts_);
      if (n < 0) con_printf("osd daemon: no fonts in %s\n", fonts_.c_str());
      if (n > 0) con_printf("osd daemon: %d font files from %s\n", n, fonts_.c_str());
      spawn({l.program}, l.program, true);
      return;
    }
  }
}

int Daemon::run(int stop_fd) {
  // An ended child is noticed at once: SIGCHLD through a descriptor (the
  // children start with no signal blocked).
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // A signalfd delivers only blocked signals. If it cannot be made, reap() still runs after each
  // poll timeout.
  pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  UniqueFd child_fd(::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK));
  std::vector<Request> reqs;
  uint8_t buf[256];
  for (;;) {
    // Slot order matters below: 0 is stop, 1 the listener, request i sits at i + 2, and the child
    // descriptor comes last.
    std::vector<pollfd> p;
    p.push_back({stop_fd, POLLIN, 0});
    p.push_back({listen_.get(), POLLIN, 0});
    for (const Request& r : reqs) p.push_back({r.fd.get(), POLLIN, 0});
    if (child_fd) p.push_back({child_fd.get(), POLLIN, 0});
    // Waking at half the quiet time lets a paused writer be noticed soon; a nearer restart
    // shortens the wait, down to 0 when it is due.
    int wait_ms = kQuietMs / 2;
    if (restart_at_ms_ >= 0) {
      const int64_t left = restart_at_ms_ - clk::monotonic_ms();
      wait_ms = int(std::clamp<int64_t>(clk::host_span_us(std::max<int64_t>(left, 0) * 1000) / 1000, 0, wait_ms));
    }
    const int n = ::poll(p.data(), nfds_t(p.size()), wait_ms);
    if (n < 0 && errno != EINTR) {
      con_perror("osd daemon: poll");
      return 1;
    }
    if (n > 0 && p[0].revents) return 0;
    if (n > 0 && child_fd && p.back().revents) {
      signalfd_siginfo si;
      // Only empties the descriptor, so that poll does not fire again; reap() finds out who ended.
      while (::read(child_fd.get(), &si, sizeof si) == ssize_t(sizeof si)) {
      }
    }
    const int64_t now = clk::monotonic_ms();
    // Requests: a path is complete at the end of its connection, or once
    // the writer has paused; a connection that says nothing is dropped.
    for (size_t i = 0; i < reqs.size(); ++i) {
      Request& r = reqs[i];
      const short ev = n > 0 ? p[i + 2].revents : 0;
      bool done = false;
      if (ev) {
        const ssize_t got = ::recv(r.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          r.path.append(reinterpret_cast<const char*>(buf), size_t(got));
          r.last_data_ms = now;
          if (r.path.size() > kPathMax) {
            con_printf("osd daemon: refused a program path of more than %zu bytes\n", kPathMax);
            r.path.clear();
            done = true;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          done = true;
        }
      }
      if (!done && !r.path.empty() && now - r.last_data_ms >= kQuietMs) done = true;
      if (!done && r.path.empty() && now - r.accepted_ms >= kRequestWaitMs) done = true;
      if (done) {
        // Copied first because the erase destroys r, which also closes the connection before the
        // launch begins.
        const std::string path = r.path;
        reqs.erase(reqs.begin() + long(i));
        --i;
        // The poll slots after this one shifted: serve them next round.
        if (!path.empty()) handle(path);
        break;
      }
    }
    if (n > 0 && (p[1].revents & POLLIN)) {
      // Accepted after the request loop, since a new connection has no poll slot until the next
      // round.
      const int c = net::serv_accept(listen_.get(), nullptr);
      if (c < 0) {
        con_printf("osd daemon: a client was refused (%d)\n", c);
      } else {
        // A writer says its path at once; the one that has waited longest
        // makes room, so that a crowd of silent clients cannot keep the
        // recorder's request out.
        if (reqs.size() >= kMaxRequests) {
          con_printf("osd daemon: too many requests at once; the oldest closed\n");
          // Requests are kept in order of arrival, so the first is the oldest.
          reqs.erase(reqs.begin());
        }
        Request r;
        r.fd.reset(c);
        r.accepted_ms = r.last_data_ms = now;
        reqs.push_back(std::move(r));
      }
    }
    // Reaping comes first: it clears child_ and sets the restart time that restart_if_due() tests
    // in the same round.
    reap();
    restart_if_due();
  }
}

int link_keeper_main() {
  con_printf("link keeper: connecting to /tmp/local_server\n");
  int fd = -1;
  for (;;) {
    // Tries again every 10 ms without limit, so the keeper may start before the server listens.
    fd = net::cli_conn("/tmp/local_server", "/tmp/osd_client");
    if (fd >= 0) break;
    ::usleep(10000);
  }
  UniqueFd link(fd);
  con_printf("link keeper: connected\n");
  uint8_t head[proto::kNetCmdHeadSize];
  for (;;) {
    // A short read means the link has ended. The body is then skipped by exactly cbSize bytes, or
    // the next read would not begin at a head.
    if (net::readn(link.get(), head, sizeof head) != ssize_t(sizeof head)) break;
    const proto::net_cmd_head_t h = proto::net_cmd_head_decode(head);
    con_printf("link keeper: cmdTag=%x operateType=%x channel=%u cmdReturnCode=%x cbSize=%u\n", h.cmdTag,
               h.operateType, h.channel, h.cmdReturnCode, h.cbSize);
    // Bodies are not kept: the keeper only shows that the link works.
    if (!net::discard_exactly(link.get(), h.cbSize)) break;
  }
  con_printf("link keeper: link closed\n");
  return 0;
}

}  // namespace kiv::osd
