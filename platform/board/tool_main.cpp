// kiv_board: drives a running board from outside through its control socket.
//   kiv_board [--root DIR] COMMAND [ARGS...]      ("help" lists the commands)
//   kiv_board [--root DIR] screenshot [--cursor] FILE   the monitor as a
//     PNG: a running board paints its video plane first; the planes are
//     composed here from the files, recorder running or not; --cursor
//     draws the hardware cursor too.
//   kiv_board [--root DIR] osd N      an overlay device's state (0-7)
//   kiv_board [--root DIR] cursor     the framebuffer's cursor and colour key
//     (both read here from the menu program's device files).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root.h"
#include "board/ctl_client.h"
#include "board/screen.h"

namespace {

// One request line to the board; false without a board.
bool ask_board(const std::string& line, std::string& answer, bool quiet) {
  if (kiv::board::ctl_request(line, answer)) return true;
  if (!quiet)
    std::fprintf(stderr, "kiv_board: no board at %s: %s\n", kiv::root_path("/board/ctl.sock").c_str(),
                 std::strerror(errno));
  return false;
}

int screenshot(const char* file, bool cursor) {
  std::string answer;
  if (ask_board("screen-sync\n", answer, true) && answer.rfind("ok", 0) != 0)
    std::fprintf(stderr, "kiv_board: %s", answer.c_str());
  const kiv::board::screen::Image img = kiv::board::screen::compose(cursor);
  std::string error;
  if (kiv::board::screen::write_png(img, file, error) != 0) {
    std::fprintf(stderr, "kiv_board: %s\n", error.c_str());
    return 1;
  }
  std::printf("ok %dx%d %s\n", img.w, img.h, file);
  return 0;
}

// The tool's own commands among the board's: they read the root's files
// and need no running board.
constexpr const char* kOwnHelp[] = {
    "  cursor - the menu program's cursor (position, shape, shown or not) as the framebuffer model keeps it\n",
    "  osd N - overlay device N (0-7): its two windows (on/off, place, cells and codes) and glyph table\n",
    "  screenshot [--cursor] FILE - the monitor as a PNG (a running board paints its video plane first; the "
    "planes are composed from their files, recorder running or not; --cursor draws the menu's cursor)\n",
};

// Every command: the board's (a running board lists them) and the tool's
// own, in one alphabetical list.
int help() {
  std::string answer;
  if (!ask_board("help\n", answer, true) || answer.rfind("ok", 0) != 0) {
    std::printf("usage: kiv_board [--root DIR] COMMAND [ARGS...]\ncommands without a running board:\n");
    for (const char* h : kOwnHelp) std::fputs(h, stdout);
    std::printf("the board's own commands (disks, cameras, alarm inputs, keys, power, ...) are listed while its "
                "recorder runs in %s\n", kiv::root_dir().c_str());
    return 0;
  }
  // "ok commands:" and one line per command, "  name ...".
  std::string out;
  size_t own = 0;
  constexpr size_t kOwn = sizeof kOwnHelp / sizeof kOwnHelp[0];
  size_t at = 0;
  while (at < answer.size()) {
    size_t end = answer.find('\n', at);
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(at, end - at);
    at = end + 1;
    if (line.rfind("  ", 0) == 0)
      while (own < kOwn && line.compare(2, std::string::npos, kOwnHelp[own] + 2) > 0) out += kOwnHelp[own++];
    out += line + "\n";
  }
  while (own < kOwn) out += kOwnHelp[own++];
  std::fputs(out.c_str(), stdout);
  return 0;
}

int osd(const char* arg) {
  char* end = nullptr;
  const long n = std::strtol(arg, &end, 10);
  if (end == arg || *end != '\0' || n < 0 || n >= kiv::board::screen::kOverlayDevices) {
    std::fprintf(stderr, "usage: kiv_board osd N (0-7)\n");
    return 2;
  }
  kiv::board::screen::OverlayState s;
  if (!kiv::board::screen::read_overlay_state(int(n), s)) {
    std::printf("error overlay device %ld has no state\n", n);
    return 1;
  }
  std::printf("ok %s\n", kiv::board::screen::overlay_report(int(n), s).c_str());
  return 0;
}

int cursor() {
  kiv::board::screen::FbState s;
  if (!kiv::board::screen::read_fb_state(s)) {
    std::printf("error the framebuffer has no cursor state\n");
    return 1;
  }
  std::printf("ok %s", kiv::board::screen::fb_state_text(s).c_str());
  return 0;
}

}  // namespace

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
  if (std::strcmp(argv[i], "help") == 0 && i + 1 == argc) return help();
  if (std::strcmp(argv[i], "screenshot") == 0) {
    const bool with_cursor = i + 1 < argc && std::strcmp(argv[i + 1], "--cursor") == 0;
    if (i + 2 + (with_cursor ? 1 : 0) != argc) {
      std::fprintf(stderr, "usage: kiv_board [--root DIR] screenshot [--cursor] FILE.png\n");
      return 2;
    }
    return screenshot(argv[argc - 1], with_cursor);
  }
  if (std::strcmp(argv[i], "osd") == 0) {
    if (i + 2 != argc) {
      std::fprintf(stderr, "usage: kiv_board [--root DIR] osd N\n");
      return 2;
    }
    return osd(argv[i + 1]);
  }
  if (std::strcmp(argv[i], "cursor") == 0) {
    if (i + 1 != argc) {
      std::fprintf(stderr, "usage: kiv_board [--root DIR] cursor\n");
      return 2;
    }
    return cursor();
  }
  std::string line;
  for (; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  line += '\n';
  std::string answer;
  if (!ask_board(line, answer, false)) return 1;
  std::fputs(answer.c_str(), stdout);
  return answer.rfind("ok", 0) == 0 ? 0 : 1;
}
