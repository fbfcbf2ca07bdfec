/*
 * Implements board commands that imitate their Linux counterparts by reading and rewriting files
 * inside the root: mounts, device nodes, the routing table, text substitution, DHCP and PPPoE.
 * install_commands puts them in the interpreter's table; each then gets its words and an Io, adds
 * its messages there and returns an exit status. State between commands lives in files, not in
 * variables. The route, udhcpc and pppoe commands share /proc/net/route, which they load whole,
 * change as a vector and write back whole, while /board/net/ppp0 marks the PPPoE link as up.
 */
#include "tools_server/commands.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <regex.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/root.h"
#include "board/disks.h"
#include "board/netif.h"
#include "shell/blockdev.h"
#include "shell/interp.h"
#include "shell/mounts.h"

namespace kiv::tools {

namespace {

using shell::Argv;
using shell::Io;

// Relies on the GNU strerror_r, which returns the text and may leave buf unused, so the returned
// pointer is what counts, not the buffer.
std::string errtext(int e) {
  char buf[128];
  return strerror_r(e, buf, sizeof buf);
}

}  // namespace

// Leaves `text` untouched when it returns false, which happens for a path outside the root or a
// file that cannot be opened. An empty file is a success with an empty text.
bool read_file(const std::string& target, std::string& text) {
  std::string host = shell::arg_path(target);
  if (host.empty()) return false;
  std::ifstream f(host, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  text = ss.str();
  return true;
}

// Writes the whole text to "<path>.new" and renames that over the target, so a reader finds either
// the old content or the new, never a part. Missing parent folders are made first. The root folder
// itself is refused.
bool write_file(const std::string& target, const std::string& text, mode_t mode) {
  std::string host = shell::arg_path(target);
  if (host.empty() || shell::is_root_folder(host)) return false;
  size_t s = host.rfind('/');
  make_dirs(host.substr(0, s));
  std::string tmp = host + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // open applies the umask to the mode, and ignores the mode when the ".new" file already exists;
  // fchmod sets exactly the bits asked for.
  bool ok = ::fchmod(fd, mode) == 0;
  ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ok;
  // The call stands left of && so that the descriptor is closed even after a failed write. An
  // error reported only at close also prevents the rename.
  ok = (::close(fd) == 0) && ok;
  return ok && ::rename(tmp.c_str(), host.c_str()) == 0;
}

namespace {

// Line breaks count as blanks here, so the words may be spread over several lines. An empty text
// gives an empty vector.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream ss(line);
  std::string x;
  while (ss >> x) w.push_back(x);
  return w;
}

// ---- mount / umount -------------------------------------------------------

int cmd_mount(const Argv& a, Io& io) {
  std::string type = "auto", opts;
  bool ro = false;
  std::vector<std::string> pos;
  for (size_t i = 1; i < a.size(); ++i) {
    // "-t" or "-o" as the last word has no value, fails this test and ends in the invalid-option
    // branch below.
    if (a[i] == "-t" && i + 1 < a.size()) {
      type = a[++i];
    } else if (a[i] == "-o" && i + 1 < a.size()) {
      opts = a[++i];
    } else if (a[i] == "-r") {
      ro = true;
    } else if (a[i] == "-w") {
      ro = false;
    } else if (!a[i].empty() && a[i][0] == '-') {
      io.err += "mount: invalid option " + a[i] + "\n";
      return 1;
    } else {
      pos.push_back(a[i]);
    }
  }
  // Without a device and a folder the command lists the mount table in the form "/dev/sda1 on
  // /mnt/sda1 type ext3 (rw,noatime)".
  if (pos.empty()) {
    for (const auto& m : shell::mounts_read())
      io.out += m.device + " on " + m.dir + " type " + m.type + " (" + m.options + ")\n";
    return 0;
  }
  if (pos.size() != 2) {
    io.err += "mount: usage: mount [-r] [-t TYPE] [-o OPT] DEVICE DIR\n";
    return 1;
  }
  // The options kept in the table begin with "ro" or "rw" in every case; the write-protection step
  // and the call to disk_fs_mounted below test just that prefix. With "-o noatime" the result is
  // "rw,noatime".
  std::string options = ro ? "ro" : "rw";
  std::istringstream os(opts);
  for (std::string o; std::getline(os, o, ',');) {
    if (o == "ro") options = "ro";
    else if (o == "rw") options = "rw";
    else if (!o.empty()) options += "," + o;
  }
  std::string folder;
  int err = 0;
  board::BlockInfo info;
  // A device that cannot be resolved ends with ENOENT. One that resolves but has no disk
  // information is still mounted, with the type as given, so "auto" itself can then stand in the
  // table.
  if (!shell::resolve_block_device(pos[0], folder)) {
    err = ENOENT;
  } else if (board::disk_block_info(pos[0], info)) {
    // The kernel mounts a write-protected device read-only and refuses a
    // type the partition does not hold.
    if (type != "auto" && type != info.fs) err = EINVAL;
    if (info.read_only && options.rfind("rw", 0) == 0) {
      io.err += "mount: " + pos[0] + " is write-protected, mounting read-only\n";
      // Swaps only the first two characters and keeps the rest: "rw,noatime" becomes "ro,noatime".
      options = "ro" + options.substr(2);
    }
    if (type == "auto") type = info.fs;
  }
  if (err == 0) err = shell::mount_add({pos[0], pos[1], type, options}, folder);
  // The disk is told only after mount_add has succeeded, so a refused mount leaves its state
  // alone.
  if (err == 0) board::disk_fs_mounted(pos[0], options.rfind("ro", 0) == 0);
  if (err != 0) {
    io.err += "mount: mounting " + pos[0] + " on " + pos[1] + " failed: " + errtext(err) + "\n";
    return 255;
  }
  return 0;
}

// Words that start with '-' are skipped, whatever they are. Each remaining word is unmounted on
// its own: a failure sets the status to 1, but the words after it are still tried.
int cmd_umount(const Argv& a, Io& io) {
  std::vector<std::string> pos;
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i].empty() || a[i][0] != '-') pos.push_back(a[i]);
  if (pos.empty()) {
    io.err += "umount: usage: umount DIR|DEVICE\n";
    return 1;
  }
  int status = 0;
  for (const auto& p : pos) {
    // The device has to be looked up before mount_remove, which erases the entry that links it to
    // the mount point. When several entries match, the last one wins, as in mount_remove, which
    // searches from the end.
    std::string device;
    for (const auto& m : shell::mounts_read())
      if (m.dir == p || m.device == p) device = m.device;
    int err = shell::mount_remove(p);
    if (err == 0 && !device.empty()) board::disk_fs_unmounted(device);
    if (err != 0) {
      io.err += "umount: can't unmount " + p + ": " + errtext(err) + "\n";
      status = 1;
    }
  }
  return status;
}

// ---- mdev -------------------------------------------------------------------

// "mdev -s": a node in the sandbox "/dev" for every block device the sandbox
// "/sys/block" lists (disks and their partitions) that has none yet.
int cmd_mdev(const Argv& a, Io& io) {
  if (a.size() != 2 || a[1] != "-s") {
    io.err += "mdev: usage: mdev -s\n";
    return 1;
  }
  auto list = [](const std::string& host) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, so without /sys/block no node is made
    // and the command still returns 0.
    if (DIR* d = ::opendir(host.c_str())) {
      while (dirent* de = ::readdir(d))
        if (de->d_name[0] != '.') names.push_back(de->d_name);
      ::closedir(d);
    }
    return names;
  };
  auto make_node = [](const std::string& name) {
    std::string host = root_path("/dev/" + name);
    struct stat st;
    // lstat does not follow links, so even a link that points nowhere counts as an existing node
    // and is left alone.
    if (::lstat(host.c_str(), &st) == 0) return;
    // The node is an empty regular file that only holds the name. O_EXCL keeps a file that
    // appeared since the check from being opened.
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  };
  for (const std::string& disk : list(root_path("/sys/block"))) {
    make_node(disk);
    // Partitions are the entries that extend the disk's name: under "sda", "sda1" gets a node
    // while "queue" does not.
    for (const std::string& sub : list(root_path("/sys/block/" + disk)))
      if (sub.size() > disk.size() && sub.compare(0, disk.size(), disk) == 0) make_node(sub);
  }
  return 0;
}

// ---- route --------------------------------------------------------------------

struct Route {
  // A Route with only this field set is already a default route: destination and mask 0 match
  // every address, and gateway 0 means the link is used directly.
  std::string iface;
  uint32_t dest = 0, gw = 0, mask = 0;  // network byte order
  // Bits as in Linux: 1 is RTF_UP, 2 is RTF_GATEWAY.
  unsigned flags = 1;
  int metric = 0;
};

// routes_read drops the first line without looking at it, so this header must lead every table
// written, or the first route would be lost on the next read.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n";

// Returns an empty table when the file is missing. A line that does not yield all eight fields is
// dropped, and as callers write the whole vector back, it is gone from the file after their next
// change.
std::vector<Route> routes_read() {
  std::vector<Route> v;
  std::string text;
  if (!read_file("/proc/net/route", text)) return v;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    Route r;
    char iface[32];
    unsigned dest, gw, flags, mask;
    int refcnt, use, metric;
    // The width 31 leaves room for the terminating zero in iface[32].
    if (std::sscanf(line.c_str(), "%31s %x %x %x %d %d %d %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                    &mask) == 8) {
      r.iface = iface;
      r.dest = dest;
      r.gw = gw;
      r.flags = flags;
      r.metric = metric;
      r.mask = mask;
      v.push_back(r);
    }
  }
  return v;
}

bool routes_write(const std::vector<Route>& v) {
  std::string text = kRouteHeader;
  for (const Route& r : v) {
    char line[160];
    std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t0\t0\t%d\t%08X\t0\t0\t0\t\t\t\n", r.iface.c_str(),
                  r.dest, r.gw, r.flags, r.metric, r.mask);
    text += line;
  }
  return write_file("/proc/net/route", text);
}

std::string dotted(uint32_t net_order) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{net_order};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

int cmd_route(const Argv& a, Io& io) {
  std::vector<std::string> w(a.begin() + 1, a.end());
  // Addresses are shown as numbers with or without "-n", so the word is simply removed.
  if (!w.empty() && w[0] == "-n") w.erase(w.begin());
  if (w.empty()) {
    io.out += "Kernel IP routing table\nDestination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";
    for (const Route& r : routes_read()) {
      char line[160];
      std::string fl = std::string("U") + ((r.flags & 2) ? "G" : "");
      std::snprintf(line, sizeof line, "%-15s %-15s %-15s %-5s %-6d %-6d %3d %s\n", dotted(r.dest).c_str(),
                    dotted(r.gw).c_str(), dotted(r.mask).c_str(), fl.c_str(), r.metric, 0, 0, r.iface.c_str());
      io.out += line;
    }
    return 0;
  }
  bool add = w[0] == "add";
  if ((!add && w[0] != "del") || w.size() < 2 || w[1] != "default") {
    io.err += "route: usage: route [-n] | route add|del default [gw ADDRESS] [dev IFACE]\n";
    return 1;
  }
  Route want;
  bool have_dev = false;
  // Takes the words after "default" in pairs and stops before a lone last word, which the check
  // after the loop reports. In "add default gw" the size is 3, so the loop never runs and the
  // remainder (3 - 2) % 2 is 1.
  for (size_t i = 2; i + 1 < w.size(); i += 2) {
    if (w[i] == "gw") {
      in_addr x;
      if (::inet_pton(AF_INET, w[i + 1].c_str(), &x) != 1) {
        io.err += "route: resolving " + w[i + 1] + "\n";
        return 1;
      }
      want.gw = x.s_addr;
    } else if (w[i] == "dev") {
      want.iface = w[i + 1];
      have_dev = true;
    } else {
      io.err += "route: bad argument " + w[i] + "\n";
      return 1;
    }
  }
  if ((w.size() - 2) % 2 != 0) {
    io.err += "route: missing value after " + w.back() + "\n";
    return 1;
  }
  std::vector<Route> table = routes_read();
  if (add) {
    if (want.iface.empty()) want.iface = "eth0";
    if (want.gw != 0) want.flags |= 2;
    // Only the same gateway on the same interface is a duplicate; a second default route through
    // another gateway is accepted.
    for (const Route& r : table) {
      if (r.dest == 0 && r.mask == 0 && r.gw == want.gw && r.iface == want.iface) {
        io.err += "route: SIOCADDRT: File exists\n";
        return 1;
      }
    }
    table.push_back(want);
  } else {
    // Removes the first default route that fits. A gateway or interface left out of the command
    // matches any, so "del default" takes whichever default route stands first.
    bool found = false;
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it->dest != 0 || it->mask != 0) continue;
      if (want.gw != 0 && it->gw != want.gw) continue;
      if (have_dev && it->iface != want.iface) continue;
      // erase invalidates the iterator, so the loop has to end here.
      table.erase(it);
      found = true;
      break;
    }
    if (!found) {
      io.err += "route: SIOCDELRT: No such process\n";
      return 1;
    }
  }
  return routes_write(table) ? 0 : 1;
}

// ---- sed ------------------------------------------------------------------------
// "sed [-i] [-e] s/RE/REPL/[g] FILE...": substitutions only, with basic
// regular expressions. The matcher is the C library's, which keeps no
// stack per character; back-references inside a pattern are refused (they
// make it backtrack), and lines and files are bounded, so one command's work
// stays small whatever the file holds.

constexpr size_t kSedMaxLine = 4096;
constexpr size_t kSedMaxFile = 256 * 1024;

struct Subst {
  // Shared ownership lets a Subst be copied or moved while the compiled expression is freed once,
  // with its last holder.
  std::shared_ptr<regex_t> re;
  std::string repl;  // sed's replacement text: '&', '\\1'..'\\9', '\\n'
  bool global = false;
};

// Parses "s<d>RE<d>REPL<d>[g]"; false on anything else.
bool parse_subst(const std::string& s, Subst& out, std::string& err) {
  // The shortest possible form, "s///", has four characters.
  if (s.size() < 4 || s[0] != 's') {
    err = "unsupported command " + s;
    return false;
  }
  char d = s[1];
  if (d == '\\' || d == '\n') {
    err = "bad delimiter";
    return false;
  }
  // Collects the pattern, the replacement and the flags in turn; each unescaped delimiter opens
  // the next part. "s,a\,b,c,g" gives "a,b", "c" and "g".
  std::vector<std::string> parts(1);
  for (size_t i = 2; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == d) {
      parts.back() += d;
      ++i;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      // Other escapes are kept with their backslash for regcomp or append_replacement to
      // interpret. Taking both characters at once matters for an escaped backslash: in s/\\/x/ the
      // slash after the pair still ends the pattern.
      parts.back() += s[i];
      parts.back() += s[++i];
    } else if (s[i] == d && parts.size() < 3) {
      // Once the flags have begun, a further delimiter is ordinary text, so "s/a/b/g/" is refused
      // below for the flag '/'.
      parts.emplace_back();
    } else {
      parts.back() += s[i];
    }
  }
  if (parts.size() != 3) {
    err = "unterminated `s' command";
    return false;
  }
  for (char f : parts[2]) {
    if (f == 'g') {
      out.global = true;
    } else {
      err = "unknown option to `s'";
      return false;
    }
  }
  for (size_t i = 0; i + 1 < parts[0].size(); ++i) {
    if (parts[0][i] != '\\') continue;
    if (parts[0][i + 1] >= '1' && parts[0][i + 1] <= '9') {
      err = "back-references are not supported";
      return false;
    }
    // Steps over the escaped character, so that an escaped backslash followed by a digit is not
    // mistaken for a back-reference.
    ++i;
  }
  auto raw = std::make_unique<regex_t>();
  if (::regcomp(raw.get(), parts[0].c_str(), 0) != 0) {
    err = "bad regex " + parts[0];
    return false;
  }
  // regfree releases what regcomp allocated inside the structure and must run before the structure
  // itself is deleted. The handover comes after regcomp has succeeded, because only a compiled
  // expression may be given to regfree.
  std::shared_ptr<regex_t> re(raw.release(), [](regex_t* r) {
    ::regfree(r);
    delete r;
  });
  out.re = std::move(re);
  out.repl = parts[1];
  return true;
}

// The replacement for one match.
void append_replacement(std::string& out, const std::string& repl, const char* line, const regmatch_t* m) {
  // The offsets in `m` count from the start of `line`, so the caller has to adjust them first.
  // With the match "ab" and \1 set to "b", the replacement "<&:\1>" gives "<ab:b>". An escaped '&'
  // is a plain '&', and a backslash at the very end is copied as it is.
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '&') {
      out.append(line + m[0].rm_so, size_t(m[0].rm_eo - m[0].rm_so));
    } else if (c == '\\' && i + 1 < repl.size()) {
      char n = repl[++i];
      if (n >= '1' && n <= '9') {
        const regmatch_t& g = m[n - '0'];
        // A group that took no part in the match has offset -1 and adds nothing.
        if (g.rm_so >= 0) out.append(line + g.rm_so, size_t(g.rm_eo - g.rm_so));
      } else if (n == 'n') {
        out += '\n';
      } else {
        out += n;
      }
    } else {
      out += c;
    }
  }
}

// Applies one substitution to one line (no line break in it).
std::string substitute(const Subst& s, const std::string& line) {
  std::string out;
  const char* base = line.c_str();
  size_t pos = 0;
  regmatch_t m[10];
  // pos may equal the size, so that an empty match at the end of the line is found too. Replacing
  // x* by "-" with 'g' in "ab" adds "-a", then "-b", then "-", giving "-a-b-".
  while (pos <= line.size()) {
    // After the first match the search starts inside the line, where '^' must not match: s/^a/b/g
    // turns "aa" into "ba", not "bb".
    const int flags = pos > 0 ? REG_NOTBOL : 0;
    if (::regexec(s.re.get(), base + pos, 10, m, flags) != 0) break;
    // Offsets from the line's start.
    for (regmatch_t& g : m)
      if (g.rm_so >= 0) {
        g.rm_so += regoff_t(pos);
        g.rm_eo += regoff_t(pos);
      }
    out.append(base + pos, size_t(m[0].rm_so) - pos);
    append_replacement(out, s.repl, base, m);
    if (m[0].rm_eo == m[0].rm_so) {
      // An empty match: keep the next character and go on after it.
      if (size_t(m[0].rm_eo) < line.size()) out += line[size_t(m[0].rm_eo)];
      // Moving on by one is what ends the loop on empty matches. At the end of the line pos
      // becomes size + 1, which is why the tail is copied only when pos is less than the size; the
      // unsigned subtraction would wrap otherwise.
      pos = size_t(m[0].rm_eo) + 1;
    } else {
      pos = size_t(m[0].rm_eo);
    }
    if (!s.global) break;
  }
  if (pos < line.size()) out.append(base + pos, line.size() - pos);
  return out;
}

// Compiles all scripts first, so a bad one stops the command before any file is read. Each file is
// then handled on its own, and its result is built completely in memory before it is printed or
// written back. A file that fails sets the status, and the next one is still processed.
int cmd_sed(const Argv& a, Io& io) {
  bool in_place = false;
  std::vector<Subst> script;
  std::vector<std::string> files;
  auto add_script = [&](const std::string& s) -> bool {
    std::string err;
    Subst sub;
    if (!parse_subst(s, sub, err)) {
      io.err += "sed: -e expression #" + std::to_string(script.size() + 1) + ": " + err + "\n";
      return false;
    }
    script.push_back(std::move(sub));
    return true;
  };
  bool have_script = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-i") {
      in_place = true;
    } else if (a[i] == "-e" && i + 1 < a.size()) {
      if (!add_script(a[++i])) return 1;
      have_script = true;
    } else if (!have_script) {
      if (!add_script(a[i])) return 1;
      have_script = true;
    } else {
      files.push_back(a[i]);
    }
  }
  if (!have_script || files.empty()) {
    io.err += "sed: usage: sed [-i] [-e] SCRIPT FILE...\n";
    return 1;
  }
  int status = 0;
  for (const std::string& f : files) {
    std::string text;
    if (!read_file(f, text)) {
      io.err += "sed: " + f + ": No such file or directory\n";
      status = 2;
      continue;
    }
    if (text.size() > kSedMaxFile) {
      io.err += "sed: " + f + ": file too large\n";
      status = 4;
      continue;
    }
    std::string result;
    bool too_long = false;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      const bool has_nl = nl != std::string::npos;
      // A last line without a line break ends at the text's size. `at` then passes the end and
      // stops the loop, and has_nl keeps a break from being added that the file did not have.
      if (!has_nl) nl = text.size();
      std::string line = text.substr(at, nl - at);
      // regexec reads a C string and would stop at a zero byte, so a line that holds one is
      // refused as well.
      if (line.size() > kSedMaxLine || line.find('\0') != std::string::npos) {
        too_long = true;
        break;
      }
      // Leaves before the current file is written, so that file stays unchanged; files finished
      // earlier keep their new content.
      if (io.cancelled()) return 4;
      // Each script works on the result of the one before: with s/a/b/ and then s/b/c/, the line
      // "a" ends as "c".
      for (const Subst& s : script) line = substitute(s, line);
      result += line;
      if (has_nl) result += '\n';
      at = nl + 1;
    }
    if (too_long) {
      io.err += "sed: " + f + ": line too long\n";
      status = 4;
      continue;
    }
    if (in_place) {
      struct stat st;
      std::string host = shell::arg_path(f);
      // write_file puts a new file in place of the old one, so the permission bits have to be read
      // beforehand and passed on.
      mode_t mode = ::stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
      if (!write_file(f, result, mode)) {
        io.err += "sed: can't write " + f + "\n";
        status = 4;
      }
    } else {
      io.out += result;
    }
  }
  return status;
}

// ---- DHCP -------------------------------------------------------------------

int cmd_udhcpc(const Argv& a, Io& io) {
  // Plays both sides of a lease: the offer is read from /board/net/dhcp.server as address, mask,
  // gateway and name server, in that order. A missing or incomplete offer means no lease.
  std::string iface = "eth0";
  for (size_t i = 1; i + 1 < a.size(); ++i)
    if (a[i] == "-i") iface = a[i + 1];
  io.out += "udhcpc: started, v1.x\nudhcpc: sending discover\n";
  std::string offer;
  std::vector<std::string> f;
  if (read_file("/board/net/dhcp.server", offer)) f = words_of(offer);
  in_addr addr, mask, gw, dns;
  // The size is tested first, so that f[0] to f[3] exist, and all four addresses must parse before
  // any file or interface setting is changed.
  if (f.size() < 4 || ::inet_pton(AF_INET, f[0].c_str(), &addr) != 1 ||
      ::inet_pton(AF_INET, f[1].c_str(), &mask) != 1 || ::inet_pton(AF_INET, f[2].c_str(), &gw) != 1 ||
      ::inet_pton(AF_INET, f[3].c_str(), &dns) != 1) {
    io.out += "udhcpc: no lease, failing\n";
    return 1;
  }
  io.out += "udhcpc: sending select for " + f[0] + "\nudhcpc: lease of " + f[0] + " obtained, lease time 86400\n";
  // In this chain each call stands left of && ok, so a failed step does not keep the later ones
  // from running; the status still reports it.
  bool ok = write_file("/board/net/" + iface + ".lease", f[0] + " " + f[1] + " " + f[2] + " " + f[3] + "\n");
  ok = write_file("/etc/resolv.conf", "nameserver " + f[3] + "\n") && ok;
  // The lease configures the interface, as udhcpc's script does.
  ok = board::netif_set_addr(iface, addr.s_addr) == 0 && ok;
  ok = board::netif_set_netmask(iface, mask.s_addr) == 0 && ok;
  ok = board::netif_set_broadcast(iface, addr.s_addr | ~mask.s_addr) == 0 && ok;
  std::vector<Route> table = routes_read();
  // Drops this interface's earlier default routes so that a repeated lease does not pile them up;
  // those of other interfaces stay.
  std::erase_if(table, [&](const Route& r) { return r.dest == 0 && r.mask == 0 && r.iface == iface; });
  Route def;
  def.iface = iface;
  def.gw = gw.s_addr;
  def.flags = 3;
  table.push_back(def);
  ok = routes_write(table) && ok;
  return ok ? 0 : 1;
}

// ---- PPPoE ------------------------------------------------------------------
// This board's PPPoE tools answer 1 for "up" (pppoe-status), "connected"
// (pppoe-start) and "stopped" (pppoe-stop); 0 otherwise.

// A setting of the shell-sourced pppoe.conf: the value after "KEY=", read
// as the shell reads one word (quoted pieces joined).
std::string conf_value(const std::string& text, const std::string& key) {
  // The first line that starts with the key wins. The '=' is part of the comparison, so "USER"
  // does not pick up "USERNAME=x". A value that is empty, has an open quote or splits into several
  // words gives "".
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    const auto w = shell::split_words(line.substr(key.size() + 1));
    return w && w->size() == 1 ? (*w)[0] : std::string();
  }
  return {};
}

// The words of a line of pppd's secrets files: blanks separate them, a '#'
// outside a word starts a comment, a word that begins with a quote runs to
// the same quote, and a backslash takes the next character as it is (in
// quotes too).
std::vector<std::string> pppd_words(const std::string& line) {
  // For example, the line "a b" * 'p#1' # note gives the words a b, * and p#1. A pair of quotes
  // with nothing between them still adds an empty word, which keeps the later fields in their
  // places.
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n || line[i] == '#') break;
    std::string w;
    char quote = 0;
    // Only a quote at the start of a word opens quoting; further inside it is an ordinary
    // character. Without a closing quote the word runs to the end of the line.
    if (line[i] == '"' || line[i] == '\'') quote = line[i++];
    for (; i < n; ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < n) {
        w += line[++i];
        continue;
      }
      if (quote ? c == quote : (blank(c) || c == '#')) {
        // The closing quote is consumed, while a blank or '#' is left for the outer loop, which
        // skips the one and stops at the other.
        if (quote) ++i;
        break;
      }
      w += c;
    }
    out.push_back(std::move(w));
  }
  return out;
}

int cmd_pppoe_status(const Argv&, Io& io) {
  std::string addr;
  if (read_file("/board/net/ppp0", addr) && !addr.empty()) {
    io.out += "pppoe-status: Link is up and running on interface ppp0\n";
    return 1;
  }
  io.out += "pppoe-status: Link is down\n";
  return 0;
}

// Connects when the user from pppoe.conf and that user's secret from pap-secrets equal the first
// two words of /board/net/pppoe.peer; the third word becomes the content of the link file.
int cmd_pppoe_start(const Argv&, Io& io) {
  std::string conf, secrets, peer;
  if (!read_file("/etc/ppp/pppoe.conf", conf)) {
    io.err += "pppoe-start: cannot read /etc/ppp/pppoe.conf\n";
    return 0;
  }
  std::string user = conf_value(conf, "USER");
  std::string password;
  if (read_file("/etc/ppp/pap-secrets", secrets)) {
    std::istringstream in(secrets);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> w = pppd_words(line);
      // Field 0 is the user and field 2 the secret; field 1 is not compared. When several lines
      // name the user, the last one counts.
      if (w.size() >= 3 && w[0] == user) password = w[2];
    }
  }
  // The peer's account, its words quoted as on a command line.
  std::vector<std::string> p;
  // An unbalanced quote in the peer file leaves `p` empty, which ends as a time-out below.
  if (read_file("/board/net/pppoe.peer", peer)) p = shell::split_words(peer).value_or(std::vector<std::string>{});
  if (user.empty() || p.size() < 3 || p[0] != user || p[1] != password) {
    io.out += "pppoe-start: TIMED OUT\n";
    return 0;
  }
  // This file is what pppoe-status looks at, so the link counts as up from here on; the route is
  // added only after that.
  if (!write_file("/board/net/ppp0", p[2] + "\n")) return 0;
  // pppd makes the link the default route when the configuration asks.
  if (conf_value(conf, "DEFAULTROUTE") == "yes") {
    std::vector<Route> table = routes_read();
    // Clears the routes of an earlier connection, so starting twice leaves a single default route
    // for ppp0. The new one has no gateway and keeps flags at 1.
    std::erase_if(table, [](const Route& r) { return r.iface == "ppp0"; });
    Route def;
    def.iface = "ppp0";
    table.push_back(def);
    routes_write(table);
  }
  io.out += "pppoe-start: Connected!\n";
  return 1;
}

int cmd_pppoe_stop(const Argv&, Io& io) {
  std::string host = root_path("/board/net/ppp0");
  // A missing file means the link was already down, which counts as stopped: the routes are still
  // cleared and the result is 1.
  if (::unlink(host.c_str()) != 0 && errno != ENOENT) {
    io.err += "pppoe-stop: " + errtext(errno) + "\n";
    return 0;
  }
  // The link's routes go with it.
  std::vector<Route> table = routes_read();
  // The table is rewritten only if a route was removed, so stopping an idle link does not create a
  // route file.
  if (std::erase_if(table, [](const Route& r) { return r.iface == "ppp0"; }) > 0) routes_write(table);
  io.out += "pppoe-stop: Killing pppd\n";
  return 1;
}

}  // namespace

// Has to run before lines with these commands are interpreted, since the interpreter answers an
// unregistered name with kExitNotFound. Registering one of these names again replaces its entry.
void install_commands() {
  shell::register_command("mount", cmd_mount);
  shell::register_command("umount", cmd_umount);
  shell::register_command("mdev", cmd_mdev);
  shell::register_command("route", cmd_route);
  shell::register_command("sed", cmd_sed);
  shell::register_command("udhcpc", cmd_udhcpc);
  shell::register_command("pppoe-status", cmd_pppoe_status);
  shell::register_command("pppoe-start", cmd_pppoe_start);
  shell::register_command("pppoe-stop", cmd_pppoe_stop);
  install_net_commands();
}

}  // namespace kiv::tools
