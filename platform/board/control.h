// Board control: a Unix socket in the root ("/board/ctl.sock") through which
// tests, demos and the kiv_board tool drive the board from outside. One
// request line per connection, one answer: "ok ..." or "error ...".
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kiv::board {

using CtlArgs = std::vector<std::string>;
using CtlHandler = std::function<std::string(const CtlArgs& args)>;

// Answers built by handlers.
inline std::string ctl_ok(const std::string& text = "") { return text.empty() ? "ok\n" : "ok " + text + "\n"; }
inline std::string ctl_error(const std::string& text) { return "error " + text + "\n"; }

// A number argument (decimal, 0x hex or 0 octal) within lo..hi.
inline bool ctl_number(const std::string& s, long lo, long hi, long& v) {
  char* end = nullptr;
  v = std::strtol(s.c_str(), &end, 0);
  return end != s.c_str() && *end == '\0' && v >= lo && v <= hi;
}

void ctl_register(const std::string& name, const std::string& help, CtlHandler handler);
std::string ctl_dispatch(const std::string& line);

int ctl_start();
void ctl_stop();

}  // namespace kiv::board
