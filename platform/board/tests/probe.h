// Test helpers shared by the board's and the recorder's tests: running a
// program without a shell, and what ffprobe says of a video file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace kiv::test {

// Runs a program (no shell) and returns what it printed on standard output.
inline std::string run_program(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe(p) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

// ffprobe's "key=value" lines for the first video stream of a file; the
// container format is given for raw streams ("h264"), else guessed.
inline std::map<std::string, std::string> probe_video(const std::string& path, const char* format = nullptr) {
  std::vector<std::string> argv = {"ffprobe",        "-v",
                                   "error",          "-count_frames",
                                   "-select_streams", "v:0",
                                   "-show_entries",  "stream=codec_name,width,height,r_frame_rate,nb_read_frames",
                                   "-of",            "default=noprint_wrappers=1"};
  if (format) {
    argv.push_back("-f");
    argv.push_back(format);
  }
  argv.push_back(path);
  std::map<std::string, std::string> kv;
  std::string line;
  for (char c : run_program(argv) + "\n") {
    if (c != '\n') {
      line += c;
      continue;
    }
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    line.clear();
  }
  return kv;
}

}  // namespace kiv::test
