// Board control: a Unix socket in the root ("/board/ctl.sock") through which
// tests, demos and the kiv_board tool drive the board from outside. One
// request line per connection, one answer: "ok ..." or "error ...".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kiv::board {

using CtlArgs = std::vector<std::string>;
using CtlHandler = std::function<std::string(const CtlArgs& args)>;

// Answers built by handlers.
inline std::string ctl_ok(const std::string& text = "") { return text.empty() ? "ok\n" : "ok " + text + "\n"; }
inline std::string ctl_error(const std::string& text) { return "error " + text + "\n"; }

void ctl_register(const std::string& name, const std::string& help, CtlHandler handler);
std::string ctl_dispatch(const std::string& line);

int ctl_start();
void ctl_stop();

}  // namespace kiv::board
