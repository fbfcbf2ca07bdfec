/*
 * Plays a DVD writer out of plain files and runs the tools that format, stage and burn. The
 * control calls rewrite one small state file, which dvd+rw-format and growisofs load when they
 * start, so processes sharing the root need no other link. A backup takes two commands running
 * side by side: llburn builds a whole image in the stage file and streams it into a fifo, while
 * growisofs reads the fifo, checks the volume descriptor and fills the disc file at the drive's
 * pace. dvd_add must come first, since the other calls refuse an absent drive.
 */
#include "board/dvd.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "board/control.h"
#include "shell/interp.h"

extern char** environ;

namespace kiv::board {

namespace fs = std::filesystem;
using shell::Argv;
using shell::Io;

namespace {

constexpr const char* kDrive = "/dev/sr0";
constexpr size_t kSector = 2048;
// Byte 32768: ISO 9660 leaves sectors 0 to 15 to the system, and the volume descriptors start at
// sector 16.
constexpr size_t kPvdOffset = 16 * kSector;
// How long one side of the image fifo waits for the other (host time).
constexpr int kFifoWaitMs = 30000;

std::string dir() { return root_path("/board/dvd/sr0"); }
std::string state_path() { return dir() + "/state"; }
std::string stage_path() { return dir() + "/image.iso"; }

// Held on disk as one "key value" line per field; load leaves a field alone when its key is
// absent, so these defaults then apply.
struct State {
  bool present = false;
  bool disc = false;
  std::string fault = "none";
  // In units of 1024 bytes a second; 1385 of them are 1x, so 5540 is 4x.
  int speed = 5540;
  bool usb = false;
  std::string vendor, model;
};

bool load(State& s) {
  std::ifstream in(state_path());
  if (!in) return false;
  std::string key, val;
  while (in >> key) {
    // The value is the rest of the line, so a model such as "DVD+-RW DW-16" keeps its space.
    std::getline(in >> std::ws, val);
    if (key == "present") s.present = val == "1";
    else if (key == "disc") s.disc = val == "1";
    else if (key == "fault") s.fault = val;
    else if (key == "speed") s.speed = std::max(1, std::atoi(val.c_str()));
    else if (key == "usb") s.usb = val == "1";
    else if (key == "vendor") s.vendor = val;
    else if (key == "model") s.model = val;
  }
  return true;
}

// Writes beside the target and renames over it, so a reader in another process sees the old text
// or the new one, not a half-written file.
void write_text(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  // The inner block has closed the stream by now, so the text is flushed before it gets its final
  // name.
  fs::rename(tmp, path);
}

// The state and what the kernel shows of it.
int save(const State& s) {
  std::error_code ec;
  // On a fresh root the directory does not exist yet, and write_text does not create it.
  fs::create_directories(dir(), ec);
  std::ostringstream o;
  o << "present " << (s.present ? 1 : 0) << "\ndisc " << (s.disc ? 1 : 0) << "\nfault " << s.fault << "\nspeed "
    << s.speed << "\nusb " << (s.usb ? 1 : 0) << "\nvendor " << s.vendor << "\nmodel " << s.model << "\n";
  write_text(state_path(), o.str());
  const std::string sys = root_path("/sys/block/sr0");
  // A removed drive keeps its state file, with present 0, but loses its whole sysfs directory.
  if (!s.present) {
    fs::remove_all(sys, ec);
    return 0;
  }
  // Cleared first because the host number is part of a directory name: a change from USB to
  // on-board would otherwise leave scsi_device:6:0:0:0 beside scsi_device:1:0:0:0.
  fs::remove_all(sys + "/device", ec);
  fs::create_directories(sys + "/device/scsi_device:" + std::to_string(s.usb ? 6 : 1) + ":0:0:0", ec);
  write_text(sys + "/device/vendor", s.vendor + "\n");
  write_text(sys + "/device/model", s.model + "\n");
  write_text(sys + "/removable", "1\n");
  return 0;
}

// Loads the state, lets fn alter it and saves it. Gives -1 with nothing written when there is no
// state file, the drive is not present or fn returns false.
template <typename Fn>
int change(Fn fn) {
  State s;
  if (!load(s) || !s.present || !fn(s)) return -1;
  return save(s);
}

// ---- tools ----------------------------------------------------------------------

bool write_all(int fd, const uint8_t* p, size_t n) {
  // write may take fewer bytes than offered, as a pipe can, so the rest is offered again until n
  // reaches 0.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads up to n bytes; fewer only at the end of the input. -1 on error.
ssize_t read_full(int fd, uint8_t* p, size_t n) {
  // A pipe hands over what it holds at the moment; without the loop growisofs could take a slow
  // writer for a truncated header.
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// The drive named by a device argument, present. Prints the tool's
// complaint and gives its exit status otherwise (0 when fine).
int drive_check(const std::string& tool, const std::string& dev, State& s, Io& io) {
  // load fills s on the way, so a caller that gets 0 goes on with the current state.
  if (dev != kDrive || !load(s) || !s.present) {
    io.err += ":-( unable to open(\"" + dev + "\"): No such file or directory\n";
    return ENOENT;
  }
  (void)tool;
  return 0;
}

// The last argument without a leading "-" is the device; options such as -force are passed over.
// Failures return errno values as the exit status.
int cmd_format(const Argv& a, Io& io) {
  std::string dev;
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i].rfind("-", 0) != 0) dev = a[i];
  State s;
  if (int e = drive_check("dvd+rw-format", dev, s, io)) return e;
  if (!s.disc) {
    io.err += ":-( no media mounted, exiting...\n";
    return ENOMEDIUM;
  }
  io.out += "* 4.7GB DVD+RW media detected.\n";
  // Checked before the disc file is touched, so a failed format leaves the old contents.
  if (s.fault == "format") {
    io.err += ":-( failed to format: Input/output error\n";
    return EIO;
  }
  // Opening with trunc and dropping the stream at once leaves an empty file, created if need be:
  // the blank disc.
  std::ofstream(dvd_disc_path(), std::ios::trunc);
  io.out += "* formatting 100.0%\n";
  return 0;
}

// Opens a fifo for writing, waiting for its reader. -1 when none came.
int open_writer(const std::string& host) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFifoWaitMs);
  while (std::chrono::steady_clock::now() < until) {
    // With O_NONBLOCK this open fails with ENXIO while nobody reads the fifo, where a plain open
    // would block without limit. Any other error, such as a missing fifo, ends the wait at once.
    const int fd = ::open(host.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // Blocking is on again here: with a full fifo write_all must wait, as it would take EAGAIN
      // for a failure.
      return fd;
    }
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// '=' and '\' are special in xorriso's name=path pairs.
std::string graft_escape(const std::string& s) {
  // "a=b.avi" becomes "a\=b.avi", so the one bare '=' in a pair is the one make_image puts between
  // name and path.
  std::string o;
  for (char c : s) {
    if (c == '=' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

// Tries fixed absolute paths in order, so PATH plays no part. The result is a string literal and
// needs no freeing.
const char* find_xorriso() {
  for (const char* p : {"/usr/bin/xorriso", "/bin/xorriso", "/usr/local/bin/xorriso"})
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// Makes the image of the files with xorriso. 0 / -1.
int make_image(const std::vector<std::pair<std::string, std::string>>& files, const std::string& out, Io& io) {
  const char* xorriso = find_xorriso();
  if (!xorriso) {
    io.err += "llburn: no image engine (xorriso) on this board\n";
    return -1;
  }
  std::vector<std::string> args = {"xorriso", "-as", "mkisofs", "-quiet", "-r", "-J", "-V", "KIV_BACKUP",
                                   "-o", out, "-graft-points"};
  for (const auto& [name, path] : files) args.push_back(graft_escape(name) + "=" + graft_escape(path));
  // These pointers lead into the strings of args, which must therefore stay unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets an empty input, and its output and errors share the log. The dup2 has to follow
  // the open of descriptor 1, since it copies whatever 1 is at that point.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = dir() + "/llburn.log";
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, xorriso, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    io.err += "llburn: cannot start the image engine\n";
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait; leaving then would abandon a child that may still be writing
  // the image.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    io.err += "llburn: the image could not be made (see /board/dvd/sr0/llburn.log)\n";
    return -1;
  }
  return 0;
}

// Collects and checks the listed files, builds the image in the stage file, then copies that into
// the fifo. Status 2 means a bad call, 1 a failure during the work.
int cmd_llburn(const Argv& a, Io& io) {
  if (a.size() != 4) {
    io.err += "usage: llburn <value> <list> <output>\n";
    return 2;
  }
  const std::string list = shell::arg_path(a[2]), output = shell::arg_path(a[3]);
  if (list.empty() || output.empty()) {
    io.err += "llburn: bad path\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, int> names;
  bool ok = true;
  std::ifstream in(list);
  if (!in) {
    io.err += "llburn: cannot read " + a[2] + "\n";
    ok = false;
  }
  std::string line;
  uint64_t total = 0;
  while (ok && std::getline(in, line)) {
    std::istringstream ls(line);
    uint64_t size = 0;
    std::string path;
    // Lines without a number and a path, blank ones for instance, are skipped and do not fail the
    // run. The path ends at the first white space.
    if (!(ls >> size >> path)) continue;
    const std::string host = shell::arg_path(path);
    struct stat st;
    // One missing or non-regular file fails the whole job, so no image is made with files silently
    // left out.
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      io.err += "llburn: cannot read " + path + "\n";
      ok = false;
      break;
    }
    // The image holds the files flat under their last path component, which is why names can
    // clash.
    std::string name = fs::path(path).filename().string();
    // The same name from two partitions: later ones get a number in front.
    if (int n = names[name]++; n > 0) {
      // n counts earlier uses of the name: the first a.avi has n = 0 and keeps its name, the
      // second has n = 1 and becomes 01_a.avi.
      char pre[16];
      std::snprintf(pre, sizeof pre, "%02d_", n % 100);
      name = pre + name;
    }
    files.emplace_back(name, host);
    total += uint64_t(st.st_size);
  }
  std::error_code ec;
  fs::create_directories(dir(), ec);
  // The image is finished before the fifo is opened, so a failing xorriso cannot put part of an
  // image into the stream.
  if (ok && make_image(files, stage_path(), io) != 0) ok = false;
  // The burner waits on the other side of the fifo: it is opened even after
  // a failure, so that the burner sees the end of its input at once.
  UniqueFd out(open_writer(output));
  if (!out) {
    io.err += "llburn: nobody reads " + a[3] + "\n";
    fs::remove(stage_path(), ec);
    return 1;
  }
  if (!ok) return 1;
  UniqueFd img(::open(stage_path().c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t sent = 0;
  for (;;) {
    // A stage file that does not open counts as a read error and takes the same way out.
    const ssize_t n = img ? read_full(img.get(), buf.data(), buf.size()) : -1;
    if (n < 0 || (n > 0 && !write_all(out.get(), buf.data(), size_t(n)))) {
      io.err += "llburn: write error\n";
      ok = false;
      break;
    }
    if (n == 0) break;
    sent += uint64_t(n);
  }
  fs::remove(stage_path(), ec);
  char tail[128];
  // Counts whole sectors: 1048576 bytes sent print as 512.
  std::snprintf(tail, sizeof tail, "Total extents written = %llu\n", (unsigned long long)(sent / kSector));
  io.out += tail;
  return ok ? 0 : 1;
}

// Waits until the input has data or its writer went away. false on time-out.
bool wait_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns more than 0 for a hang-up, and the next read then meets the end of the
  // input. A signal starts the full wait again.
  for (;;) {
    const int r = ::poll(&p, 1, kFifoWaitMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// left_s is split into minutes and two-digit seconds, so 125 prints as 2:05. A total of 0 gives
// 0.0% and avoids the division. The buffer figures at the end are fixed text.
std::string progress_line(uint64_t done, uint64_t total, double speed_x, int64_t left_s) {
  char b[160];
  const double pct = total ? 100.0 * double(done) / double(total) : 0.0;
  std::snprintf(b, sizeof b, " %10llu/%llu (%4.1f%%) @%.1fx, remaining %lld:%02lld RBU 100.0%% UBU  99.8%%\n",
                (unsigned long long)done, (unsigned long long)total, pct, speed_x, (long long)(left_s / 60),
                (long long)(left_s % 60));
  return b;
}

int cmd_growisofs(const Argv& a, Io& io) {
  std::string spec;
  // The loop stops one short so that a[i + 1] exists; a trailing -Z is not seen and leads to the
  // usage message. Of several, the last counts.
  for (size_t i = 1; i + 1 < a.size(); ++i)
    if (a[i] == "-Z") spec = a[i + 1];
  const size_t eq = spec.find('=');
  if (eq == std::string::npos) {
    io.err += "usage: growisofs [options] -Z <device>=<input>\n";
    return EINVAL;
  }
  // The first '=' splits the pair, so the input path may contain more of them.
  const std::string dev = spec.substr(0, eq), input = shell::arg_path(spec.substr(eq + 1));
  State s;
  if (int e = drive_check("growisofs", dev, s, io)) return e;
  if (input.empty()) {
    io.err += ":-( unable to open input\n";
    return ENOENT;
  }
  // Opening a fifo for reading would normally block until a writer comes; this way wait_input does
  // the waiting and can give up. The open is also what lets llburn's open_writer succeed, and it
  // happens even if the disc check below then refuses.
  UniqueFd in(::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in || !wait_input(in.get())) {
    io.err += ":-( unable to read input\n";
    return EIO;
  }
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  if (!s.disc) {
    io.err += ":-( no media mounted, exiting...\n";
    return ENOMEDIUM;
  }
  // Reads 34816 bytes, up to the end of sector 16: enough to check the image and learn its size
  // before the disc file is touched.
  std::vector<uint8_t> head(kPvdOffset + kSector);
  const ssize_t got = read_full(in.get(), head.data(), head.size());
  // A primary volume descriptor starts with type 1 and "CD001". The empty stream that llburn
  // leaves after a failure comes up short and ends here too.
  if (got != ssize_t(head.size()) || head[kPvdOffset] != 1 || std::memcmp(&head[kPvdOffset + 1], "CD001", 5) != 0) {
    io.err += ":-( input is not an ISO9660 image\n";
    return EINVAL;
  }
  // Bytes 80 to 83 give the image's size in sectors, low byte first: 00 02 00 00 is 512 sectors,
  // or 1048576 bytes. The top byte is made unsigned before its shift, as 128 or more would not fit
  // a signed int.
  const uint8_t* v = &head[kPvdOffset + 80];
  const uint64_t total = uint64_t(v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24) * kSector;
  const double speed_x = double(s.speed) / 1385.0;
  char line[160];
  std::snprintf(line, sizeof line, "Executing 'builtin_dd if=%s of=%s obs=32k seek=0'\n", spec.substr(eq + 1).c_str(),
                dev.c_str());
  io.emit(line);
  std::snprintf(line, sizeof line, "%s: \"Current Write Speed\" is %.1fx1385KBps.\n", dev.c_str(), speed_x);
  io.emit(line);
  // The old contents are gone from here on, and a burn that fails later leaves a partial image.
  UniqueFd disc(::open(dvd_disc_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!disc || !write_all(disc.get(), head.data(), head.size())) {
    io.emit(":-( write failed: Input/output error\n");
    return EIO;
  }
  // The header has already left the stream, so it was written from memory and counts as done.
  uint64_t done = head.size();
  double owed_ms = 0, since_line_ms = 0;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    const ssize_t n = read_full(in.get(), buf.data(), buf.size());
    if (n < 0) {
      io.emit(":-( read error\n");
      return EIO;
    }
    if (n == 0) break;
    if (io.cancelled()) {
      io.emit(":-( write aborted\n");
      return ECANCELED;
    }
    // Tested before the write, so the disc file ends up with about the first half.
    if (s.fault == "burn" && done >= total / 2) {
      io.emit(":-( write failed: Input/output error\n");
      return EIO;
    }
    if (!write_all(disc.get(), buf.data(), size_t(n))) {
      io.emit(":-( write failed: No space left on device\n");
      return ENOSPC;
    }
    done += uint64_t(n);
    // The drive's pace, on the board's clock.
    const double ms = double(n) * 1000.0 / (double(s.speed) * 1024.0);
    owed_ms += ms;
    since_line_ms += ms;
    // At speed 5540 a 32768-byte block is worth about 5.78 ms. Four blocks owe 23.1 ms, so the
    // loop sleeps 23 and carries 0.1 over, which keeps rounding from speeding up the burn.
    if (owed_ms >= 20) {
      clk::sleep_ms(int64_t(owed_ms));
      owed_ms -= double(int64_t(owed_ms));
    }
    if (since_line_ms >= 1000) {
      since_line_ms = 0;
      // An input longer than its descriptor says takes done past total, and the unsigned
      // subtraction would then wrap to a huge time.
      const int64_t left_s = total > done ? int64_t((total - done) / (uint64_t(s.speed) * 1024)) : 0;
      io.emit(progress_line(done, total, speed_x, left_s));
    }
  }
  // A writer that dies closes the fifo just like one that finishes; the size from the descriptor
  // tells the two apart.
  if (done < total) {
    io.emit(":-( premature end of input\n");
    return EIO;
  }
  ::fsync(disc.get());
  // Printed whatever the time since the last line, so a burn of under a second still reports its
  // end.
  io.emit(progress_line(done, total, speed_x, 0));
  std::snprintf(line, sizeof line, "builtin_dd: %llu*2KB out @ average %.1fx1385KBps\n",
                (unsigned long long)(done / kSector), speed_x);
  io.emit(line);
  io.emit(dev + ": flushing cache\n" + dev + ": closing track\n" + dev + ": closing disc\n");
  return 0;
}

}  // namespace

std::string dvd_disc_path() { return dir() + "/disc.iso"; }

// Starts from a fresh State without loading the old one, so adding the drive again also resets the
// fault to "none".
int dvd_add(const DvdSpec& spec) {
  State s;
  s.present = true;
  s.disc = spec.disc;
  s.speed = std::max(1, spec.speed_kbps);
  s.usb = spec.usb;
  s.vendor = spec.vendor;
  s.model = spec.model;
  return save(s);
}

int dvd_remove() {
  return change([](State& s) {
    s.present = false;
    return true;
  });
}

int dvd_disc(const std::string& what) {
  if (what != "insert" && what != "eject") return -1;
  return change([&](State& s) {
    s.disc = what == "insert";
    return true;
  });
}

// The fault stays in the state file, across runs of the tools, until it is set again or the drive
// is added anew.
int dvd_fault(const std::string& fault) {
  if (fault != "none" && fault != "burn" && fault != "format") return -1;
  return change([&](State& s) {
    s.fault = fault;
    return true;
  });
}

void dvd_register_control() {
  ctl_register("dvd-add", "[usb] [speed=KB/s] [vendor=..] [model=..] [nodisc] - attach the DVD writer sr0",
               [](const CtlArgs& a) {
                 DvdSpec spec;
                 for (size_t i = 1; i < a.size(); ++i) {
                   const std::string& w = a[i];
                   // Without an '=' k is the whole word and v is empty, so a bare "speed" ends in
                   // the usage error, as speed=0 does.
                   const size_t eq = w.find('=');
                   const std::string k = w.substr(0, eq), v = eq == std::string::npos ? "" : w.substr(eq + 1);
                   if (w == "usb") spec.usb = true;
                   else if (w == "nodisc") spec.disc = false;
                   else if (k == "speed" && std::atoi(v.c_str()) > 0) spec.speed_kbps = std::atoi(v.c_str());
                   else if (k == "vendor" && !v.empty()) spec.vendor = v;
                   else if (k == "model" && !v.empty()) spec.model = v;
                   else return ctl_error("usage: dvd-add [usb] [speed=KB/s] [vendor=..] [model=..] [nodisc]");
                 }
                 if (dvd_add(spec) != 0) return ctl_error("cannot add the drive");
                 return ctl_ok("sr0");
               });
  ctl_register("dvd-remove", "- detach the DVD writer", [](const CtlArgs&) {
    return dvd_remove() == 0 ? ctl_ok() : ctl_error("no drive");
  });
  ctl_register("dvd-disc", "<insert|eject> - put a blank disc in or take it out", [](const CtlArgs& a) {
    if (a.size() != 2 || dvd_disc(a[1]) != 0) return ctl_error("usage: dvd-disc insert|eject");
    return ctl_ok();
  });
  ctl_register("dvd-fault", "<none|burn|format> - make the burning tools fail", [](const CtlArgs& a) {
    if (a.size() != 2 || dvd_fault(a[1]) != 0) return ctl_error("usage: dvd-fault none|burn|format");
    return ctl_ok();
  });
}

void install_dvd_commands() {
  shell::register_command("dvd+rw-format", cmd_format);
  shell::register_command("llburn", cmd_llburn);
  shell::register_command("growisofs", cmd_growisofs);
}

}  // namespace kiv::board
