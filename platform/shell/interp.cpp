/*
 * Runs one command line by calling a registered function in this process. run splits the line into
 * words, takes out the redirections, expands globs, looks the name up in a locked table and calls
 * the function with an Io that collects its text. Afterwards it sends that text to the redirection
 * targets or back to the caller. Words remember whether they were quoted until redirections and
 * globs are done, because quoted ones are exempt from both.
 */
#include "shell/interp.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"

namespace kiv::shell {

namespace {

std::mutex g_lock;
// Built on first use, so commands can be registered during static initialisation. Callers hold
// g_lock.
std::map<std::string, CommandFn>& table() {
  static std::map<std::string, CommandFn> t;
  return t;
}

std::string base_name(const std::string& w) {
  size_t s = w.rfind('/');
  return s == std::string::npos ? w : w.substr(s + 1);
}

// Without append, opening already empties the file, before anything is written.
int open_target(const std::string& target, bool append) {
  std::string host = arg_path(target);
  if (host.empty() || is_root_folder(host)) return -1;
  return ::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
}

// write may take only part of the text or be interrupted by a signal, so it goes on from off until
// all is out. Empty text succeeds without a write.
bool write_all(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// The target is opened even for empty text, so "2>log" creates or empties the file when there were
// no errors.
bool write_file(const std::string& target, const std::string& text, bool append) {
  if (target == "/dev/null") return true;
  int fd = open_target(target, append);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  ::close(fd);
  return ok;
}

// A word as the line gave it: its text, and whether any piece of it was
// quoted (such a word is only ever an argument).
struct Word {
  std::string text;
  bool quoted = false;
};

// quote holds the open quote character, so the other kind is plain text inside it. Adjacent pieces
// join: a"b c"d is the one word "ab cd", marked quoted. There are no backslash escapes.
std::optional<std::vector<Word>> split_marked(std::string_view line) {
  std::vector<Word> words;
  Word cur;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.text += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      // Makes '' count as a word, though it adds no characters.
      in_word = true;
      cur.quoted = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) {
        words.push_back(std::move(cur));
        cur = Word{};
        in_word = false;
      }
    } else {
      cur.text += c;
      in_word = true;
    }
  }
  if (quote) return std::nullopt;
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// An empty file name means the stream is not redirected.
struct Redirect {
  std::string out_file, err_file;
  bool out_append = false, err_append = false;
  bool err_to_out = false;
};

// Takes the redirections (unquoted words) out of the words. false on a
// redirection without a target.
bool take_redirections(std::vector<Word>& words, Redirect& r) {
  std::vector<Word> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // The target is either glued on ("2>log") or the next word ("2> log"); taking the next word
    // moves i, so the loop does not see it again.
    auto target = [&](size_t prefix, std::string& dst) -> bool {
      if (w.size() > prefix) {
        dst = w.substr(prefix);
        return true;
      }
      if (i + 1 >= words.size()) return false;
      dst = words[++i].text;
      return true;
    };
    if (words[i].quoted) {
      rest.push_back(words[i]);
    } else if (w == "2>&1") {
      r.err_to_out = true;
    } else if (w.rfind("&>", 0) == 0) {
      if (!target(2, r.out_file)) return false;
      r.err_to_out = true;
    } else if (w.rfind("2>>", 0) == 0) {
      // The longer operator has to be tested before "2>", which would read "2>>log" as the target
      // ">log".
      if (!target(3, r.err_file)) return false;
      r.err_append = true;
    } else if (w.rfind("2>", 0) == 0) {
      if (!target(2, r.err_file)) return false;
    } else if (w.rfind("1>>", 0) == 0 || w.rfind(">>", 0) == 0) {
      if (!target(w[0] == '1' ? 3 : 2, r.out_file)) return false;
      r.out_append = true;
    } else if (w.rfind("1>", 0) == 0 || w.rfind(">", 0) == 0) {
      if (!target(w[0] == '1' ? 2 : 1, r.out_file)) return false;
    } else {
      rest.push_back(words[i]);
    }
  }
  words.swap(rest);
  return true;
}

// Expands an absolute unquoted word with glob characters against the root.
Argv expand_globs(const std::vector<Word>& words) {
  Argv out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // The first word is the command's name and is never expanded.
    if (i == 0 || words[i].quoted || w.empty() || w[0] != '/' || w.find_first_of("*?[") == std::string::npos) {
      out.push_back(w);
      continue;
    }
    std::string host = arg_path(w);
    // Zeroed because globfree also runs when glob was not called.
    glob_t g{};
    bool any = false;
    if (!host.empty() && ::glob(host.c_str(), 0, nullptr, &g) == 0) {
      const std::string& root = root_dir();
      for (size_t k = 0; k < g.gl_pathc; ++k) {
        std::string p = g.gl_pathv[k];
        // Matches are host paths, and commands expect board paths: with the root at /srv/r,
        // "/srv/r/tmp/a" becomes "/tmp/a".
        if (p.compare(0, root.size(), root) == 0) {
          out.push_back(p.substr(root.size()));
          any = true;
        }
      }
    }
    ::globfree(&g);
    if (!any) out.push_back(w);  // no match: the word stays as written
  }
  return out;
}

}  // namespace

// With a redirected output the text reaches the file at once, ahead of anything in out, which run
// writes only after the command returns.
void Io::emit(std::string_view text) {
  if (out_fd >= 0) {
    write_all(out_fd, text);
    return;
  }
  out += text;
}

// Sleeps in slices of at most 20 ms so that a cancel is noticed soon. Cancel is checked before the
// time, so even a pause of 0 reports it.
bool Io::pause_ms(int64_t ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

std::optional<Argv> split_words(std::string_view line) {
  auto marked = split_marked(line);
  if (!marked) return std::nullopt;
  Argv words;
  for (Word& w : *marked) words.push_back(std::move(w.text));
  return words;
}

// A quote inside the text closes the string, adds the quote in double quotes and opens it again:
// a'b becomes 'a'"'"'b', which split_words reads back as a'b.
std::string quote_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

// An empty result means the path is refused; callers must test for it before using it on the host.
std::string arg_path(const std::string& target) {
  if (target.empty()) return {};
  return root_path_checked(target);
}

// Compares device and inode instead of text, so the root is recognised through ".." or a symbolic
// link too.
bool is_root_folder(const std::string& host) {
  struct stat root, st;
  if (::stat(root_dir().c_str(), &root) != 0) return false;
  auto same = [&](const struct stat& s) { return s.st_dev == root.st_dev && s.st_ino == root.st_ino; };
  return (::lstat(host.c_str(), &st) == 0 && same(st)) || (::stat(host.c_str(), &st) == 0 && same(st));
}

void register_command(const std::string& name, CommandFn fn) {
  std::lock_guard<std::mutex> lk(g_lock);
  table()[name] = std::move(fn);
}

bool has_command(const std::string& name) {
  std::lock_guard<std::mutex> lk(g_lock);
  return table().count(name) != 0;
}

int run(std::string_view line, std::string* out, const std::atomic<bool>* cancel) {
  // A zero byte would cut the path short where it is passed on as a C string.
  if (line.find('\0') != std::string_view::npos) return kExitUsage;
  auto marked = split_marked(line);
  if (!marked) {
    if (out) *out = "syntax error: unterminated quoted string\n";
    return kExitUsage;
  }
  Redirect r;
  if (!take_redirections(*marked, r)) {
    if (out) *out = "syntax error: redirection without a target\n";
    return kExitUsage;
  }
  // An empty line, or one of redirections alone, ends here before any target is opened.
  if (marked->empty()) return 0;
  // Folders are dropped, so "/sbin/insmod" runs "insmod"; "busybox rm x" runs "rm x".
  std::string name = base_name((*marked)[0].text);
  if ((name == "busybox") && marked->size() > 1) {
    marked->erase(marked->begin());
    name = base_name((*marked)[0].text);
  }
  (*marked)[0].text = name;
  const Argv argv = expand_globs(*marked);

  CommandFn fn;
  {
    // The function is copied out so that it runs without the lock and may use the table itself.
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = table().find(name);
    if (it != table().end()) fn = it->second;
  }
  Io io;
  io.cancel = cancel;
  bool out_ok = true;
  // Opened before the command runs, so that emit can write to it meanwhile. If this fails the
  // command still runs, but its output is dropped.
  if (!r.out_file.empty() && r.out_file != "/dev/null") {
    io.out_fd = open_target(r.out_file, r.out_append);
    out_ok = io.out_fd >= 0;
  }
  int status;
  if (!fn) {
    io.err = name + ": not found\n";
    status = kExitNotFound;
  } else {
    status = fn(argv, io);
  }
  // Errors follow the whole output instead of mixing with it, and join it before the file is
  // written, wherever "2>&1" stood in the line.
  if (r.err_to_out) {
    io.out += io.err;
    io.err.clear();
  }
  if (!r.out_file.empty()) {
    if (io.out_fd >= 0) {
      out_ok = write_all(io.out_fd, io.out) && out_ok;
      ::close(io.out_fd);
      io.out_fd = -1;
    }
    // A failed write turns 0 into 1 but never hides the command's own failure.
    if (!out_ok) status = status ? status : 1;
    io.out.clear();
  }
  if (!r.err_file.empty()) {
    if (!write_file(r.err_file, io.err, r.err_append)) status = status ? status : 1;
    io.err.clear();
  }
  if (out) *out = io.out + io.err;
  return status;
}

// Returns the command's status directly, not the encoded wait status that system() gives.
int sh_system(const char* line) {
  con_printf("sh: %s\n", line);
  std::string text;
  int status = run(line, &text);
  if (!text.empty()) con_printf("%s", text.c_str());
  return status;
}

}  // namespace kiv::shell
