/*
 * Keeps one process-wide root folder and builds host paths below it. root_set() checks and stores
 * the folder, whether it comes from the environment or from a caller, and root_path() then
 * prefixes it to target paths. The root is kept without a lock, so it has to be set before other
 * threads resolve paths.
 */
#include "base/root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "base/console.h"

namespace kiv {

namespace {
std::string g_root;
bool g_set = false;
}  // namespace

int root_set(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d[0] != '/') {
    con_printf("KIV_ROOT must be an absolute folder, not \"%s\"\n", d.c_str());
    return -1;
  }
  if (d.size() > kMaxRootLen) {
    con_printf("KIV_ROOT \"%s\" is too long for socket paths: %zu bytes, at most %zu\n", d.c_str(), d.size(),
               kMaxRootLen);
    return -1;
  }
  // Tested after the trailing slashes are cut, so "//" is refused here too.
  if (d == "/") {
    con_printf("KIV_ROOT must not be /\n");
    return -1;
  }
  g_root = std::move(d);
  g_set = true;
  return 0;
}

int root_init_from_env() {
  const char* env = std::getenv("KIV_ROOT");
  if (env == nullptr || *env == '\0') {
    con_printf("KIV_ROOT is not set: name the folder that holds this recorder's files\n");
    return -1;
  }
  return root_set(env);
}

bool root_is_set() { return g_set; }

const std::string& root_dir() {
  static const std::string none = "/nonexistent-kiv-root";
  return g_set ? g_root : none;
}

std::string root_path(std::string_view target_path) {
  std::string out = root_dir();
  if (target_path.empty() || target_path[0] != '/') out += '/';
  out.append(target_path);
  return out;
}

std::string root_path_checked(std::string_view target_path) {
  if (target_path.find('\0') != std::string_view::npos) return {};
  size_t i = 0;
  // The bound includes the size, so an empty last component is looked at as well. Components are
  // compared whole: "/a/../b" is refused, while "/a..b" passes.
  while (i <= target_path.size()) {
    size_t j = target_path.find('/', i);
    if (j == std::string_view::npos) j = target_path.size();
    if (target_path.substr(i, j - i) == "..") return {};
    i = j + 1;
  }
  return root_path(target_path);
}

int make_dirs(const std::string& host_path, unsigned mode) {
  std::string p;
  size_t i = 0;
  while (i < host_path.size()) {
    // Searching from i + 1 steps over the slash found last: "/a/b" makes "/a", then "/a/b".
    size_t j = host_path.find('/', i + 1);
    if (j == std::string::npos) j = host_path.size();
    p = host_path.substr(0, j);
    // A folder that is already there is no failure, so the call can be repeated on a root that is
    // partly made.
    if (!p.empty() && ::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return -1;
    i = j;
  }
  return 0;
}

int root_make_dirs() {
  static const char* const dirs[] = {"/tmp", "/mnt/mtd", "/dev", "/proc", "/sys", "/etc",
                                     "/lib/modules", "/bin/config", "/var/run", "/board"};
  if (!g_set) return -1;
  for (const char* d : dirs) {
    if (make_dirs(root_path(d)) != 0) {
      con_printf("cannot create %s: %s\n", root_path(d).c_str(), std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

}  // namespace kiv
