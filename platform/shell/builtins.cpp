// Commands every board has: file removal and creation, echo, cat, module
// loading and register pokes. Each acts inside the root folder only.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include "base/root.h"
#include "shell/interp.h"

namespace kiv::shell {

namespace {

// Uses the GNU strerror_r, which returns the text's address and need not write to buf; the string
// is therefore built from the result, not from buf.
std::string errtext(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

// FTW_DEPTH visits a folder after its contents, so remove finds it empty. FTW_PHYS does not follow
// symbolic links: the link goes, its target stays. The first failure ends the walk with errno set,
// leaving the tree partly removed. At most 16 descriptors are open at once.
int remove_tree(const std::string& host) {
  return ::nftw(
      host.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Reads every argument before removing anything, so "rm dir -r" works and a bad option leaves all
// files alone. After that a path that fails sets the status to 1 and the others are still tried.
int cmd_rm(const Argv& a, Io& io) {
  bool force = false, recursive = false;
  int status = 0;
  // Options may stand before or after the paths, as busybox takes them;
  // "--" ends them.
  std::vector<std::string> paths;
  bool options_end = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (!options_end && a[i] == "--") {
      options_end = true;
      continue;
    }
    // A lone "-" is too short to be an option and counts as a path.
    if (options_end || a[i].size() < 2 || a[i][0] != '-') {
      paths.push_back(a[i]);
      continue;
    }
    for (char c : a[i].substr(1)) {
      if (c == 'f') force = true;
      else if (c == 'r' || c == 'R') recursive = true;
      else {
        io.err += "rm: invalid option -- '" + std::string(1, c) + "'\n";
        return 1;
      }
    }
  }
  for (const std::string& path : paths) {
    std::string host = arg_path(path);
    // Stops a path that leads back to the root folder itself, which "rm -r" would otherwise empty.
    if (host.empty() || is_root_folder(host)) {
      io.err += "rm: refusing to remove '" + path + "'\n";
      status = 1;
      continue;
    }
    // As busybox: "." and ".." as the last component are never removed.
    std::string last = path;
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps the whole name.
    // "/tmp/x/../" has lost its last slash by now and yields "..".
    last = last.substr(last.rfind('/') + 1);
    if (last == "." || last == "..") {
      io.err += "rm: refusing to remove '.' or '..' directory: skipping '" + path + "'\n";
      status = 1;
      continue;
    }
    struct stat st;
    // lstat looks at a link itself, so a dangling link is found and can be removed.
    if (::lstat(host.c_str(), &st) != 0) {
      if (!force) {
        io.err += "rm: can't remove '" + path + "': " + errtext(errno) + "\n";
        status = 1;
      }
      continue;
    }
    int r;
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) {
        io.err += "rm: '" + path + "' is a directory\n";
        status = 1;
        continue;
      }
      r = remove_tree(host);
    } else {
      r = ::unlink(host.c_str());
    }
    if (r != 0) {
      io.err += "rm: can't remove '" + path + "': " + errtext(errno) + "\n";
      status = 1;
    }
  }
  return status;
}

// "-p" counts from where it stands: in "mkdir a -p b/c" only b/c gets its missing parents. Without
// it an existing folder is an error.
int cmd_mkdir(const Argv& a, Io& io) {
  bool parents = false;
  int status = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-p") {
      parents = true;
      continue;
    }
    std::string host = arg_path(a[i]);
    if (host.empty()) {
      io.err += "mkdir: can't create directory '" + a[i] + "'\n";
      status = 1;
      continue;
    }
    int r = parents ? make_dirs(host) : ::mkdir(host.c_str(), 0755);
    if (r != 0) {
      io.err += "mkdir: can't create directory '" + a[i] + "': " + errtext(errno) + "\n";
      status = 1;
    }
  }
  return status;
}

int cmd_echo(const Argv& a, Io& io) {
  size_t i = 1;
  bool newline = true;
  // Only a first "-n" is an option; "echo -n -n" prints "-n" without a newline.
  if (i < a.size() && a[i] == "-n") {
    newline = false;
    ++i;
  }
  for (size_t k = i; k < a.size(); ++k) {
    if (k > i) io.out += ' ';
    io.out += a[k];
  }
  if (newline) io.out += '\n';
  return 0;
}

// A file that cannot be opened sets the status to 1, and the files after it are still printed.
int cmd_cat(const Argv& a, Io& io) {
  int status = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    std::string host = arg_path(a[i]);
    int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      io.err += "cat: can't open '" + a[i] + "': " + errtext(errno) + "\n";
      status = 1;
      continue;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) io.out.append(buf, size_t(n));
    ::close(fd);
  }
  return status;
}

// Loaded driver modules are listed in the root's /proc/modules.
int cmd_insmod(const Argv& a, Io& io) {
  if (a.size() < 2) {
    io.err += "insmod: usage: insmod FILE [OPTION=VALUE]...\n";
    return 1;
  }
  std::string host = arg_path(a[1]);
  if (host.empty() || ::access(host.c_str(), R_OK) != 0) {
    io.err += "insmod: can't read '" + a[1] + "': " + errtext(errno ? errno : ENOENT) + "\n";
    return 1;
  }
  std::string name = a[1].substr(a[1].rfind('/') + 1);
  // "/ko/gpio.ko" is listed as "gpio". A file named just ".ko" keeps its name, which would
  // otherwise be empty.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0) name.resize(name.size() - 3);
  int fd = ::open(root_path("/proc/modules").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  // Only the name is real; size, use count, state and address are fixed text in the layout of
  // Linux's /proc/modules.
  std::string line = name + " 4096 0 - Live 0x00000000\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  // A short write counts as a failure, since the listed line would be incomplete.
  return n == ssize_t(line.size()) ? 0 : 1;
}

int cmd_rmmod(const Argv& a, Io& io) {
  if (a.size() < 2) {
    io.err += "rmmod: usage: rmmod MODULE\n";
    return 1;
  }
  return 0;
}

// Register writes are kept in the root's /board/devmem.log, one line each.
int cmd_devmem(const Argv& a, Io& io) {
  if (a.size() < 2) {
    io.err += "devmem: usage: devmem ADDRESS [WIDTH [VALUE]]\n";
    return 1;
  }
  char* end = nullptr;
  // Base 0 accepts "0x1000", "010000" and "4096" as the same address. The check of end refuses an
  // empty word and trailing characters such as "12z".
  unsigned long addr = std::strtoul(a[1].c_str(), &end, 0);
  if (end == a[1].c_str() || *end != '\0') {
    io.err += "devmem: invalid number '" + a[1] + "'\n";
    return 1;
  }
  // An address alone, or with a width, is a read: it prints 0x00000000 and logs nothing.
  if (a.size() < 4) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08X\n", 0u);
    io.out += buf;
    return 0;
  }
  char line[96];
  // "devmem 4096 32 1" is logged as "0x00001000 32 1"; width and value are handled as text, not
  // parsed.
  std::snprintf(line, sizeof line, "0x%08lX %s %s\n", addr, a[2].c_str(), a[3].c_str());
  int fd = ::open(root_path("/board/devmem.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  ssize_t n = ::write(fd, line, std::strlen(line));
  ::close(fd);
  return n > 0 ? 0 : 1;
}

int cmd_sleep(const Argv& a, Io& io) {
  if (a.size() < 2) {
    io.err += "sleep: usage: sleep N\n";
    return 1;
  }
  // Fractions work: "0.5" pauses 500 ms. Text that is no number gives 0 and returns at once. A
  // cancelled pause ends with status 1.
  double s = std::atof(a[1].c_str());
  if (s > 0 && !io.pause_ms(int64_t(s * 1000))) return 1;
  return 0;
}

}  // namespace

// Registering a name again replaces its command, so the order of calls decides which one stays
// when another set uses the same names.
void install_builtins() {
  register_command("rm", cmd_rm);
  register_command("mkdir", cmd_mkdir);
  register_command("echo", cmd_echo);
  register_command("cat", cmd_cat);
  register_command("true", [](const Argv&, Io&) { return 0; });
  register_command("false", [](const Argv&, Io&) { return 1; });
  register_command("insmod", cmd_insmod);
  register_command("rmmod", cmd_rmmod);
  register_command("devmem", cmd_devmem);
  register_command("sleep", cmd_sleep);
  // The board's files are the root's host files: nothing is held back to flush.
  register_command("sync", [](const Argv&, Io&) { return 0; });
}

}  // namespace kiv::shell
