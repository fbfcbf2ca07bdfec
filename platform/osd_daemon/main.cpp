// kiv_osd_daemon: the board's menu launcher for the recorder in the root
// named by KIV_ROOT (see osd_daemon.h). Runs until SIGTERM or SIGINT.
// "kiv_osd_daemon --link-keeper" is the stand-in for the menu program.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "osd_daemon/osd_daemon.h"

int main(int argc, char** argv) {
  if (kiv::root_init_from_env() != 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kiv::clk::init_from_env();
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--link-keeper") == 0) return kiv::osd::link_keeper_main();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kiv::UniqueFd stop(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop) return 1;

  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  kiv::osd::Daemon d(self);
  if (d.listen() != 0) return 1;
  kiv::con_printf("kiv-pid : osd_daemon=%d\n", int(::getpid()));
  return d.run(stop.get());
}
