// The board's command interpreter. Commands that the recorder would hand to
// a shell (through the tools server, or with system() at start-up) are run
// here instead: the line is split into words and the first word selects one
// of a fixed table of commands, each of which acts on files inside the root
// folder only. Nothing is ever passed to a host shell: ';', '|', '&', '$( )'
// and backquotes are ordinary characters of a word.
//
// Recognised on top of the words: quoting with '...' and "..." (every
// character between the quotes stands for itself; quoted pieces and plain
// ones side by side make one word), and the output redirections ">", ">>",
// "2>", "2>>", "2>&1" and "&>" (with or without a blank before the target).
// A word with '*' or '?' that names an absolute path is expanded against
// the root like a shell glob. A word with any quoted piece is never taken
// for a redirection nor expanded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::shell {

using Argv = std::vector<std::string>;

struct Io {
  std::string out;  // standard output of the command
  std::string err;  // standard error
  // While standard output is redirected to a file, the file is open here
  // and emit() writes to it at once (a command that reports progress as it
  // goes); otherwise emit() adds to `out`.
  int out_fd = -1;
  void emit(std::string_view text);
  // Set by whoever runs the command (the tools server, when the command's
  // time-out has passed): a command that takes long looks at it between
  // steps and ends early.
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled() const { return cancel && cancel->load(); }
  // Waits ms milliseconds of host time, or less when the command is
  // cancelled meanwhile. false when it was.
  bool pause_ms(int64_t ms) const;
};

// A command gets its words (argv[0] is its own name, without any path) and
// returns its exit status.
using CommandFn = std::function<int(const Argv& argv, Io& io)>;

// Exit statuses of the interpreter itself.
constexpr int kExitUsage = 2;       // a line that cannot be parsed
constexpr int kExitNotFound = 127;  // no such command

// Splits a line into words; nullopt on an unbalanced quote.
std::optional<Argv> split_words(std::string_view line);

// A text as one word of a command line: split_words (and any POSIX shell)
// gives back exactly the text, whatever printable characters it holds. The
// text is put in single quotes; a single quote in it is written '"'"'.
std::string quote_word(std::string_view text);

// Adds a command (replacing one of the same name). Commands are looked up
// by the base name of the first word; "/bin/busybox <applet> ..." runs the
// applet.
void register_command(const std::string& name, CommandFn fn);
bool has_command(const std::string& name);

// Runs one line. `out` (may be null) receives what the command printed on
// standard output and standard error, unless redirected. `cancel` (may be
// null) asks a long command to end early. Returns the exit status.
int run(std::string_view line, std::string* out = nullptr, const std::atomic<bool>* cancel = nullptr);

// The board's system(): logs the line on the console and runs it.
int sh_system(const char* line);

// Installs the built-in commands every board has (rm, mkdir, echo, cat, true,
// false, insmod, rmmod, devmem, sleep, sync). Called once by each program.
void install_builtins();

// Maps an argument that names a path on the target to the root; "" when it
// tries to leave the root.
std::string arg_path(const std::string& target);

// True when a host path names the root folder itself, however it is
// spelled ("//", "/.", "/mnt/./..", a link to it): compared by device and
// inode, never as text. Every command that removes or replaces a path
// refuses the root this way.
bool is_root_folder(const std::string& host);

}  // namespace kiv::shell
