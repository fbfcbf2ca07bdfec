#include "shell/mounts.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/root.h"
#include "base/unique_fd.h"
#include "shell/interp.h"

namespace kiv::shell {

namespace {

std::mutex g_lock;  // this process's users; flock keeps other processes out

// Holds both locks for the table while it lives (the file lock is a file of
// its own, as "/proc/mounts" is replaced on every change).
class TableLock {
 public:
  TableLock() : lk_(g_lock) {
    make_dirs(root_path("/proc"));
    make_dirs(root_path("/board"));
    fd_.reset(::open(root_path("/board/mounts.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
  }
  ~TableLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  std::lock_guard<std::mutex> lk_;
  UniqueFd fd_;
};

// A name fit for the table: absolute, no blank, control character or
// backslash (each would change how the line reads back), no "." or ".."
// component, no repeated or trailing slash, and not the root itself.
// Returns the name in that form, or "" when it cannot be had.
std::string table_name(const std::string& name) {
  if (name.empty() || name[0] != '/') return {};
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && name[i] == '/') ++i;
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    if (part.empty()) break;
    if (part == "." || part == "..") return {};
    for (unsigned char c : part)
      if (c <= ' ' || c == 0x7f || c == '\\') return {};
    out += "/" + part;
    i = j;
  }
  return out;
}

// The table's entries. A line whose names are not in the form mount_add
// writes was not written by it: it is left out, never acted upon.
std::vector<MountEntry> parse(const std::string& text) {
  std::vector<MountEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    MountEntry e;
    if (!(ls >> e.device >> e.dir >> e.type >> e.options)) continue;
    if (table_name(e.device) != e.device || table_name(e.dir) != e.dir || root_path_checked(e.dir).empty()) continue;
    out.push_back(e);
  }
  return out;
}

std::string read_table() {
  std::string text;
  FILE* f = std::fopen(root_path("/proc/mounts").c_str(), "re");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

int write_table(const std::vector<MountEntry>& v) {
  std::string text;
  for (const MountEntry& e : v) text += e.device + " " + e.dir + " " + e.type + " " + e.options + " 0 0\n";
  std::string path = root_path("/proc/mounts");
  std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return errno;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return EIO;
  // Rename keeps readers from ever seeing half a table.
  return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

// Where files that sat in a mount point wait while it is mounted.
std::string covered_path(const std::string& host_dir) {
  size_t s = host_dir.rfind('/');
  return host_dir.substr(0, s + 1) + "." + host_dir.substr(s + 1) + ".covered";
}

bool dir_is_empty(const std::string& host_dir) {
  int fd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Gives a mount point its folder back.
int restore_dir(const std::string& host_dir) {
  struct stat st;
  if (::lstat(host_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(host_dir.c_str()) != 0) return errno;
  std::string covered = covered_path(host_dir);
  if (::rename(covered.c_str(), host_dir.c_str()) == 0) return 0;
  if (::mkdir(host_dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

std::vector<MountEntry> mounts_read() { return parse(read_table()); }

int mount_add(const MountEntry& e, const std::string& host_folder) {
  MountEntry added = e;
  added.dir = table_name(e.dir);
  added.device = table_name(e.device);
  for (const std::string* w : {&added.type, &added.options})
    for (unsigned char c : *w)
      if (c <= ' ' || c == 0x7f) return EINVAL;
  if (added.dir.empty() || added.device.empty() || added.type.empty() || added.options.empty()) return EINVAL;
  std::string host_dir = root_path_checked(added.dir);
  if (host_dir.empty() || is_root_folder(host_dir)) return EINVAL;
  TableLock lk;
  std::vector<MountEntry> table = parse(read_table());
  for (const MountEntry& m : table) {
    if (m.device == added.device || root_path(m.dir) == host_dir) return EBUSY;
  }
  struct stat st;
  if (::lstat(host_dir.c_str(), &st) != 0) return ENOENT;
  if (S_ISLNK(st.st_mode)) return EBUSY;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::stat(host_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENODEV;
  if (dir_is_empty(host_dir)) {
    if (::rmdir(host_dir.c_str()) != 0) return errno;
  } else if (::rename(host_dir.c_str(), covered_path(host_dir).c_str()) != 0) {
    return errno;
  }
  if (::symlink(host_folder.c_str(), host_dir.c_str()) != 0) {
    int err = errno;
    restore_dir(host_dir);
    return err;
  }
  table.push_back(added);
  int err = write_table(table);
  if (err != 0) restore_dir(host_dir);
  return err;
}

int mount_remove(const std::string& dir_or_device) {
  const std::string want = table_name(dir_or_device);
  if (want.empty()) return EINVAL;
  TableLock lk;
  std::vector<MountEntry> table = parse(read_table());
  // The latest mount of a point is the one an unmount takes away.
  for (size_t k = table.size(); k-- > 0;) {
    if (table[k].dir != want && table[k].device != want) continue;
    std::string host_dir = root_path_checked(table[k].dir);
    if (host_dir.empty() || is_root_folder(host_dir)) return EINVAL;
    int err = restore_dir(host_dir);
    if (err != 0) return err;
    table.erase(table.begin() + long(k));
    return write_table(table);
  }
  return EINVAL;
}

void mounts_clear() {
  TableLock lk;
  for (const MountEntry& m : parse(read_table())) {
    std::string host_dir = root_path_checked(m.dir);
    if (!host_dir.empty() && !is_root_folder(host_dir)) restore_dir(host_dir);
  }
  write_table({});
}

}  // namespace kiv::shell
