// kiv_tools_server: the board's tools server for the recorder in the root
// named by KIV_ROOT. Runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "board/disks.h"
#include "board/display.h"
#include "board/dvd.h"
#include "shell/interp.h"
#include "tools_server/commands.h"
#include "tools_server/server.h"

int main() {
  if (kiv::root_init_from_env() != 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kiv::clk::init_from_env();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  kiv::shell::install_builtins();
  kiv::tools::install_commands();
  kiv::board::disks_attach_tools();
  kiv::board::install_dvd_commands();
  kiv::board::install_display_commands();
  kiv::tools::ToolsServer server(kiv::tools::ToolsServer::options_from_env());
  // Clients come in once it listens: from then on a place that prints
  // again and again (a tool run at every request) has the console's budget.
  kiv::con_limit_start();
  if (server.start() != 0) return 1;
  kiv::con_printf("kiv-pid : tools_server=%d\n", int(::getpid()));
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
