// kiv_supervisor: plays the board's power for a recorder.
//   kiv_supervisor [--service PROGRAM]... -- RECORDER [ARGS...]
// Starts the services (the tools server, the menu launcher) and the
// recorder in the root named by KIV_ROOT. A service that ends is started
// again at once, with a console line (after a pause when it ended within a
// second of its start, so a service that cannot run does not spin). When
// the recorder ends with the reboot status, everything is started again, as
// after a board reset; the power-off status stops everything. A recorder
// that ends otherwise while its watchdog is armed is restarted once the
// watchdog's time-out has passed, as the watchdog would reset the board.
// SIGINT or SIGTERM stops everything that was started.
//
// One recorder per root: the supervisor holds the root's lock for its life
// (its services and recorder inherit it), and a second start on the same
// root is refused at once, naming the one that runs.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/root.h"
#include "base/root_lock.h"
#include "board/board.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execv(a[0], a.data());
    std::fprintf(stderr, "supervisor: cannot start %s: %s\n", a[0], std::strerror(errno));
    ::_exit(127);
  }
  return pid;
}

void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    ::usleep(100 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// How a child ended, as the console says it.
std::string ended_how(int status) {
  char buf[64];
  if (WIFSIGNALED(status))
    std::snprintf(buf, sizeof buf, "ended by signal %d", WTERMSIG(status));
  else
    std::snprintf(buf, sizeof buf, "ended with status %d", WEXITSTATUS(status));
  return buf;
}

struct Service {
  std::vector<std::string> argv;
  pid_t pid = -1;
  int64_t started_ms = 0;
  int64_t restart_at_ms = 0;  // 0: not waiting to be started again
};

constexpr int64_t kQuickEndMs = 1000;

void start_service(Service& s) {
  s.pid = spawn(s.argv);
  s.started_ms = now_ms();
  s.restart_at_ms = 0;
}

// Waits for the recorder to end, starting again every service that ends
// meanwhile. The recorder's wait status, or -1 when stopped by a signal.
bool wait_recorder(pid_t rec, std::vector<Service>& services, int& status) {
  for (;;) {
    if (g_stop) return false;
    int64_t next = 0;
    for (Service& s : services) {
      if (s.pid > 0 || s.restart_at_ms == 0) continue;
      if (now_ms() >= s.restart_at_ms) start_service(s);
      else if (next == 0 || s.restart_at_ms < next) next = s.restart_at_ms;
    }
    int st = 0;
    pid_t pid = ::waitpid(-1, &st, next ? WNOHANG : 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) return false;
      continue;
    }
    if (pid == 0) {
      ::usleep(50 * 1000);
      continue;
    }
    if (pid == rec) {
      status = st;
      return true;
    }
    for (Service& s : services) {
      if (s.pid != pid) continue;
      s.pid = -1;
      const bool quick = now_ms() - s.started_ms < kQuickEndMs;
      std::printf("supervisor: %s %s, starting it again%s\n", base_name(s.argv[0]).c_str(), ended_how(st).c_str(),
                  quick ? " in 1 s" : "");
      if (quick) {
        s.restart_at_ms = now_ms() + kQuickEndMs;
      } else {
        start_service(s);
      }
    }
  }
}

int armed_timeout_s() {
  std::ifstream f(kiv::root_path("/board/wdt.armed"));
  int t = 0;
  if (f >> t && t > 0) return t;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<std::string>> services;
  std::vector<std::string> recorder;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--service") == 0 && i + 1 < argc) {
      services.push_back({argv[++i]});
    } else if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) recorder.emplace_back(argv[i]);
  if (recorder.empty()) {
    std::fprintf(stderr, "usage: kiv_supervisor [--service PROGRAM]... -- RECORDER [ARGS...]\n");
    return 2;
  }
  if (kiv::root_init_from_env() != 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kiv::RootLock lock;
  kiv::RootLockHolder holder;
  if (!lock.take("kiv_supervisor", true, &holder)) {
    if (holder.program.empty() && holder.pid == 0 && errno != EWOULDBLOCK)
      std::fprintf(stderr, "kiv_supervisor: cannot lock %s: %s\n", kiv::root_dir().c_str(), std::strerror(errno));
    else
      std::fprintf(stderr,
                   "kiv_supervisor: %s is in use by %s: one recorder per root, this start is refused (stop that "
                   "one first, or give this one a root of its own with KIV_ROOT)\n",
                   kiv::root_dir().c_str(), holder.text().c_str());
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::vector<Service> svc(services.size());
  for (size_t k = 0; k < services.size(); ++k) svc[k].argv = services[k];
  int result = 0;
  while (!g_stop) {
    for (Service& s : svc) {
      if (s.pid <= 0) start_service(s);
    }
    pid_t rec = spawn(recorder);
    int status = 0;
    if (!wait_recorder(rec, svc, status)) {
      // The power is cut: the board is down before the recorder's links
      // close, so the menu launcher, stopped a moment after it, starts
      // nothing again in between.
      kiv::board::board_mark_down();
      ::kill(rec, SIGTERM);
      while (::waitpid(rec, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (g_stop) break;
    bool restart_all = false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kiv::board::kExitReboot) {
      std::printf("supervisor: board reset, starting again\n");
      restart_all = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kiv::board::kExitPowerOff) {
      std::printf("supervisor: board powered off\n");
      break;
    } else {
      int t = armed_timeout_s();
      std::printf("supervisor: recorder %s\n", ended_how(status).c_str());
      if (t == 0) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        break;
      }
      std::printf("supervisor: the watchdog resets the board in %d s\n", t);
      for (int s = 0; s < t * 10 && !g_stop; ++s) ::usleep(100 * 1000);
      ::unlink(kiv::root_path("/board/wdt.armed").c_str());
      restart_all = true;
    }
    if (restart_all) {
      for (Service& s : svc) {
        stop_child(s.pid);
        s.restart_at_ms = 0;
      }
    }
  }
  for (Service& s : svc) stop_child(s.pid);
  if (g_stop)
    std::printf("supervisor: stopped, as if the power were cut (files being written are completed at the next "
                "start)\n");
  return result;
}
