// Scripted answers of the tools server, for tests and demonstrations. The
// file "/board/tools.script" in the root holds one rule a line ('#' starts a
// comment):
//
//   <command> [match=<word>] [result=<n>] [delay=<ms>] [count=<n>] [text=<rest of line>]
//
// A rule applies to a command line whose command name (the first word's base
// name, or busybox's applet) is <command> and, with match=, that contains
// <word>. The first rule that applies answers instead of running the
// command: after `delay` ms (a delay beyond the command's time-out makes it
// time out), with `result` (default 0) and `text` ("\n" stands for a line
// break). With count= it applies that many times, then no more. The file is
// read again whenever it changes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiv::tools {

struct ScriptAnswer {
  int32_t result = 0;
  int delay_ms = 0;
  std::string text;
};

class Script {
 public:
  // The answer of the first rule that applies to the line, if any.
  std::optional<ScriptAnswer> match(const std::string& name, const std::string& line);

 private:
  struct Rule {
    std::string name, match;
    ScriptAnswer answer;
    int count = -1;  // -1: no limit
  };
  void reload_if_changed();

  std::mutex lock_;
  std::vector<Rule> rules_;
  int64_t stamp_ns_ = -1;
  int64_t size_ = -1;
};

}  // namespace kiv::tools
