// kiv_supervisor: plays the board's power for a recorder.
//   kiv_supervisor [--service PROGRAM]... -- RECORDER [ARGS...]
// Starts the services (the tools server) and the recorder in the root named
// by KIV_ROOT. When the recorder ends with the reboot status, everything is
// started again, as after a board reset; the power-off status stops
// everything. A recorder that ends otherwise while its watchdog is armed is
// restarted once the watchdog's time-out has passed, as the watchdog would
// reset the board. SIGINT or SIGTERM stops everything that was started.
//
// One recorder per root: the supervisor holds the root's lock for its life
// (its services and recorder inherit it), and a second start on the same
// root is refused at once, naming the one that runs.
#include <cerrno>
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
      std::fprintf(stderr, "kiv_supervisor: %s is in use by %s: one recorder per root, this start is refused\n",
                   kiv::root_dir().c_str(), holder.text().c_str());
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::vector<pid_t> svc_pids(services.size(), -1);
  int result = 0;
  while (!g_stop) {
    for (size_t k = 0; k < services.size(); ++k) {
      if (svc_pids[k] <= 0) svc_pids[k] = spawn(services[k]);
    }
    pid_t rec = spawn(recorder);
    int status = 0;
    while (::waitpid(rec, &status, 0) < 0) {
      if (errno != EINTR) break;
      if (g_stop) ::kill(rec, SIGTERM);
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
      if (WIFSIGNALED(status))
        std::printf("supervisor: recorder ended by signal %d\n", WTERMSIG(status));
      else
        std::printf("supervisor: recorder ended with status %d\n", WEXITSTATUS(status));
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
      for (auto& p : svc_pids) stop_child(p);
    }
  }
  for (auto& p : svc_pids) stop_child(p);
  if (g_stop)
    std::printf("supervisor: stopped, as if the power were cut (files being written are completed at the next "
                "start)\n");
  return result;
}
