// The menu launcher of the board, kiv_osd_daemon: a service beside the
// recorder (like the tools server) that starts the menu program. The
// recorder connects to "/tmp/osd_daemon" and writes the program's path;
// the launcher maps the one known path, "/bin/kivosd_8181", to the build's
// program (found beside the launcher: the build's menu/ folder) and starts
// it in the same root, after putting the build's fonts/ under the root. Any
// other path is refused and logged. A new request replaces the program
// started before (one menu program per board).
//
// A menu program that ends is started again: at once, or 1 s after it
// started when it ran for less (the menu program ends on an output switch,
// and the recorder's switch completes only when the next one links). One
// the launcher stopped or replaced is not started again, nor any while the
// board is down (reset or powered off: the board's power-down file is in the
// root, board/board.h), as after an orderly power-off, whose power cut
// closes the menu program's link.
//
// KIV_MENU_PROGRAM moves the choice: unset or empty, the build's menu
// program; "keeper", the link keeper (it connects to "/tmp/local_server" as
// the menu program does, logs every header that arrives, answers nothing
// and ends when the link ends; not started again); "none", nothing (a test
// plays the menu program itself); any other value, that program.
#pragma once

#include <cstddef>
#include <cstdint>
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
// A menu program that ran for less than this is started again this long
// after its start.
constexpr int64_t kRestartSpanMs = 1000;

enum class LaunchKind { Refused, Nothing, LinkKeeper, Program };
struct Launch {
  LaunchKind kind;
  std::string program;  // LaunchKind::Program
};
// What a requested path starts, under the KIV_MENU_PROGRAM setting;
// `build_program` is the build's menu program.
Launch launch_for(const std::string& path, const std::string& setting, const std::string& build_program);
std::string menu_program_setting();

// The build's menu program and its fonts, found from the launcher's own
// path (the build's layout).
std::string build_menu_program(const std::string& self_exe);
std::string build_fonts_dir(const std::string& self_exe);
// Puts the fonts of `from` under the root's "/fonts": a file is copied when
// the root lacks it or the build's copy is newer (a root's own changes to
// its fonts stay). The count copied, -1 when `from` is no folder.
int fonts_to_root(const std::string& from);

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
  // Reaps programs that ended; plans the menu program's next start.
  void reap();

 private:
  void handle(const std::string& path);
  int spawn(const std::vector<std::string>& argv, const std::string& name, bool again);
  void stop_child();
  void restart_if_due();

  std::string self_;
  std::string menu_program_;
  std::string fonts_;
  UniqueFd listen_;
  pid_t child_ = -1;
  std::string child_name_;
  std::vector<std::string> child_argv_;
  bool child_again_ = false;  // started again when it ends
  int64_t child_started_ms_ = 0;
  int64_t restart_at_ms_ = -1;  // when the ended program starts again, -1 none
};

// The link keeper (kiv_osd_daemon --link-keeper). 0.
int link_keeper_main();

}  // namespace kiv::osd
