/*
 * Picks a canned answer for a command line from rules parsed out of a file in the root. Each
 * lookup first parses the file again if its time stamp or size differs, then scans the rules in
 * file order. One lock covers both steps and the countdown of limited rules.
 */
#include "tools_server/script.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/root.h"

namespace kiv::tools {

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

void Script::reload_if_changed() {
  std::string path = root_path("/board/tools.script");
  struct stat st;
  // -2 stands for a file that cannot be found; rules loaded earlier are then dropped once.
  int64_t stamp = -2, size = -2;
  if (::stat(path.c_str(), &st) == 0) {
    stamp = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    size = st.st_size;
  }
  if (stamp == stamp_ns_ && size == size_) return;
  stamp_ns_ = stamp;
  size_ = size;
  // Counts already used up go too, so a changed file starts them afresh.
  rules_.clear();
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    // Cut off before the line is split into words, as the text may hold blanks and '='.
    size_t text_at = line.find(" text=");
    std::string text;
    bool has_text = text_at != std::string::npos;
    if (has_text) {
      text = unescape(line.substr(text_at + 6));
      line.resize(text_at);
    }
    std::istringstream ws(line);
    Rule r;
    if (!(ws >> r.name) || r.name[0] == '#') continue;
    r.answer.text = text;
    for (std::string w; ws >> w;) {
      size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      std::string k = w.substr(0, eq), v = w.substr(eq + 1);
      if (k == "match") r.match = v;
      else if (k == "result") r.answer.result = int32_t(std::strtol(v.c_str(), nullptr, 10));
      else if (k == "delay") r.answer.delay_ms = std::atoi(v.c_str());
      else if (k == "count") r.count = std::atoi(v.c_str());
    }
    rules_.push_back(std::move(r));
  }
}

std::optional<ScriptAnswer> Script::match(const std::string& name, const std::string& line) {
  std::lock_guard<std::mutex> lk(lock_);
  reload_if_changed();
  for (Rule& r : rules_) {
    // A count of 2 goes to 1, then 0, and later rules get their turn.
    if (r.name != name || r.count == 0) continue;
    if (!r.match.empty() && line.find(r.match) == std::string::npos) continue;
    if (r.count > 0) --r.count;
    return r.answer;
  }
  return std::nullopt;
}

}  // namespace kiv::tools
