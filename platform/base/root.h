// The root folder of one recorder. Every fixed path of the target
// ("/tmp/server", "/mnt/mtd/config8.txt", "/dev/mtd2", ...) is resolved by
// root_path(), which puts the root folder in front of it, so a whole
// recorder with its menu program and tools server lives inside one folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// Unix socket paths hold at most 107 bytes. The longest socket path of the
// system below the root is well under 40 bytes ("/tmp/tools_client0_12345").
constexpr size_t kMaxRootLen = 107 - 40;

// Takes the root from the environment variable KIV_ROOT. Prints why and
// returns -1 when it is missing, relative or too long.
int root_init_from_env();
// Sets the root directly (tests). Same checks; trailing slashes removed.
int root_set(std::string_view dir);
bool root_is_set();
const std::string& root_dir();

// "/tmp/server" -> "<root>/tmp/server". A relative path is taken as below
// the root as well. Without a root every path lands under a folder that does
// not exist, so nothing outside a root is ever touched.
std::string root_path(std::string_view target_path);

// Like root_path, for paths that come from outside (a command's argument):
// refuses ("" is returned) a path with a ".." component or a NUL byte.
std::string root_path_checked(std::string_view target_path);

// Creates the standard folders of a fresh root (tmp, mnt/mtd, dev, proc, sys,
// etc, board, ...). 0 or -1.
int root_make_dirs();

// mkdir -p of a host path; 0 or -1.
int make_dirs(const std::string& host_path, unsigned mode = 0755);

}  // namespace kiv
