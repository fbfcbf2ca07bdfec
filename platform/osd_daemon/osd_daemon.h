// The menu launcher of the board, kiv_osd_daemon: a service beside the
// recorder (like the tools server) that starts the menu program. The
// recorder connects to "/tmp/osd_daemon" and writes the program's path;
// the launcher maps the one known path, "/bin/kivosd_8181", to the build's
// program and starts it in the same root. Any other path is refused and
// logged. A new request replaces the program started before (one menu
// program per board).
//
// Until the menu program is built the launcher starts a link keeper in its
// place: it connects to "/tmp/local_server" as the menu program does, logs
// every header that arrives, answers nothing and ends when the link ends.
//
// KIV_MENU_PROGRAM moves the choice: unset or empty, the link keeper;
// "none", nothing (a test plays the menu program itself); any other value,
// that program.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/unique_fd.h"

namespace kiv::osd {

constexpr const char* kDaemonPath = "/tmp/osd_daemon";
constexpr const char* kMenuProgramPath = "/bin/kivosd_8181";
// A request is a path of at most this many bytes, complete when its
// connection ends or after a pause of kQuietMs; a connection that has said
// nothing after kRequestWaitMs is closed. At most kMaxRequests at once; a
// new one closes the one that has waited longest.
constexpr size_t kPathMax = 255;
constexpr int kQuietMs = 200;
constexpr int kRequestWaitMs = 2000;
constexpr size_t kMaxRequests = 8;

enum class LaunchKind { Refused, Nothing, LinkKeeper, Program };
struct Launch {
  LaunchKind kind;
  std::string program;  // LaunchKind::Program
};
// What a requested path starts, under the KIV_MENU_PROGRAM setting.
Launch launch_for(const std::string& path, const std::string& setting);
std::string menu_program_setting();

class Daemon {
 public:
  // self_exe: this program, started again as the link keeper.
  explicit Daemon(std::string self_exe);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Listens on "/tmp/osd_daemon". 0 / -1.
  int listen();
  // Serves requests until stop_fd is readable; 0, or 1 on a failed poll.
  int run(int stop_fd);
  // Reaps programs that ended.
  void reap();

 private:
  void handle(const std::string& path);
  int spawn(const std::vector<std::string>& argv, const std::string& name);
  void stop_child();

  std::string self_;
  UniqueFd listen_;
  pid_t child_ = -1;
  std::string child_name_;
};

// The link keeper (kiv_osd_daemon --link-keeper). 0.
int link_keeper_main();

}  // namespace kiv::osd
