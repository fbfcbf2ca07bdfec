#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/root_lock.h"
#include "base/temp_root.h"
#include "base/thread_name.h"

using namespace kiv;

TEST(Root, MapsTargetPathsBelowTheRoot) {
  ASSERT_EQ(root_set("/tmp/kv.abcd/"), 0);
  EXPECT_EQ(root_dir(), "/tmp/kv.abcd");
  EXPECT_EQ(root_path("/tmp/server"), "/tmp/kv.abcd/tmp/server");
  EXPECT_EQ(root_path("mnt/mtd/config8.txt"), "/tmp/kv.abcd/mnt/mtd/config8.txt");
}

TEST(Root, RefusesBadRoots) {
  ConsoleCapture cap;
  ASSERT_EQ(root_set("/tmp/kv.ok"), 0);
  EXPECT_EQ(root_set("relative/dir"), -1);
  EXPECT_EQ(root_set("/"), -1);
  EXPECT_EQ(root_set("/" + std::string(kMaxRootLen, 'x')), -1);
  EXPECT_TRUE(cap.contains("too long for socket paths"));
  EXPECT_EQ(root_dir(), "/tmp/kv.ok");  // a refused root changes nothing
  EXPECT_EQ(root_set("/" + std::string(kMaxRootLen - 1, 'x')), 0);
}

TEST(Root, CheckedPathsRefuseEscapes) {
  ASSERT_EQ(root_set("/tmp/kv.r"), 0);
  EXPECT_EQ(root_path_checked("/mnt/../../etc/passwd"), "");
  EXPECT_EQ(root_path_checked(".."), "");
  EXPECT_EQ(root_path_checked(std::string("/a\0b", 4)), "");
  EXPECT_EQ(root_path_checked("/mnt/sda1/..x"), "/tmp/kv.r/mnt/sda1/..x");
}

TEST(RootLock, OneHolderAtATimeAndTheRefusedOneLearnsWho) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root_lock_holder().pid, 0) << "nobody yet";
  RootLock first, second;
  ASSERT_TRUE(first.take("kiv_supervisor", false, nullptr));
  RootLockHolder h;
  EXPECT_FALSE(second.take("hdtool", false, &h));
  EXPECT_EQ(h.pid, long(::getpid()));
  EXPECT_EQ(h.program, "kiv_supervisor");
  EXPECT_TRUE(h.alive);
  EXPECT_EQ(h.text(), "kiv_supervisor (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(root_lock_holder().program, "kiv_supervisor");
  first.release();
  EXPECT_EQ(root_lock_holder().pid, 0);
  EXPECT_TRUE(second.take("hdtool", false, nullptr));
  EXPECT_EQ(root_lock_holder().program, "hdtool");
}

// A taker starts a long-lived program and ends: with `inherit` the program
// keeps the root locked (the supervisor's recorder when the supervisor is
// killed), without it the lock goes with the taker.
TEST(RootLock, AnInheritedLockOutlivesItsTaker) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  for (bool inherit : {true, false}) {
    // `pid`: the taker tells its program's pid. `started`: the program says
    // "ready" once it runs, that is once its exec has closed the descriptors
    // marked close-on-exec (until then it holds the taker's either way).
    int pid[2], started[2];
    ASSERT_EQ(::pipe(pid), 0);
    ASSERT_EQ(::pipe(started), 0);
    const pid_t taker = ::fork();
    if (taker == 0) {
      RootLock lock;
      if (!lock.take("kiv_supervisor", inherit, nullptr)) ::_exit(1);
      const pid_t prog = ::fork();
      if (prog == 0) {
        ::dup2(started[1], 1);
        ::execl("/bin/sh", "sh", "-c", "echo ready; exec sleep 30", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      (void)!::write(pid[1], &prog, sizeof prog);
      ::_exit(0);
    }
    ::close(pid[1]);
    ::close(started[1]);
    pid_t prog = -1;
    ASSERT_EQ(::read(pid[0], &prog, sizeof prog), ssize_t(sizeof prog));
    ::close(pid[0]);
    char word[6] = {};
    ASSERT_EQ(::read(started[0], word, sizeof word), ssize_t(sizeof word));
    ::close(started[0]);
    ASSERT_EQ(std::string(word, sizeof word), "ready\n");
    int status = 0;
    ASSERT_EQ(::waitpid(taker, &status, 0), taker);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RootLock mine;
    RootLockHolder h;
    EXPECT_EQ(mine.take("hdtool", false, &h), !inherit) << "inherit " << inherit;
    if (inherit) {
      EXPECT_EQ(h.pid, long(taker));
      EXPECT_FALSE(h.alive) << "the taker is gone, its program holds the lock";
      EXPECT_EQ(h.text(), "programs started by kiv_supervisor (pid " + std::to_string(taker) + ", now gone)");
    }
    // The program is not this process's child: its end is seen in the lock.
    ::kill(prog, SIGKILL);
    mine.release();
    bool taken = false;
    for (int i = 0; i < 6000 && !taken; ++i) {
      taken = mine.take("hdtool", false, nullptr);
      if (!taken) ::usleep(10 * 1000);
    }
    EXPECT_TRUE(taken) << "free once the program is gone";
    mine.release();
  }
}

// A recording is reached through the root's mount links; the lock that
// guards it is its root's, whatever the current root is.
TEST(RootLock, AFileLeadsToTheLockOfItsRoot) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string dir = root_dir();
  ASSERT_EQ(make_dirs(dir + "/board/disks/sda/p2"), 0);
  ASSERT_EQ(make_dirs(dir + "/mnt"), 0);
  ASSERT_EQ(::symlink((dir + "/board/disks/sda/p2").c_str(), (dir + "/mnt/sda2").c_str()), 0);
  const std::string file = dir + "/mnt/sda2/0020990101000000.kif";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(root_of_file(file), "") << "no board has run in it yet";
  EXPECT_EQ(root_of_file(dir + "/mnt/sda2/missing.kif"), "");

  RootLock supervisor, tool;
  ASSERT_TRUE(supervisor.take("kiv_supervisor", false, nullptr));
  ASSERT_EQ(root_of_file(file), dir);
  ASSERT_EQ(root_set("/tmp/kv.elsewhere"), 0);
  RootLockHolder h;
  EXPECT_FALSE(tool.take_at(root_of_file(file), "kiftool", false, &h));
  EXPECT_EQ(h.program, "kiv_supervisor");
  supervisor.release();
  EXPECT_TRUE(tool.take_at(root_of_file(file), "kiftool", false, nullptr));
  ASSERT_EQ(root_set(dir), 0);
}

TEST(Console, CaptureSeesPrintedLines) {
  ConsoleCapture cap;
  con_printf("kiv-pid : PrimaryModule=%d\n", 42);
  errno = ENOENT;
  con_perror("open watch dog");
  EXPECT_EQ(cap.text(), "kiv-pid : PrimaryModule=42\nopen watch dog: No such file or directory\n");
  std::string longline(2000, 'a');
  cap.clear();
  con_printf("%s", longline.c_str());
  EXPECT_EQ(cap.text(), longline);
}

TEST(Console, OutsideBytesAreEscapedAndCut) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"OPTIONS * RTSP/1.0\r\n", 256, "OPTIONS * RTSP/1.0\\r\\n"},
      {"\x1b]0;t\x07\x1b[2J\tx", 256, "\\x1b]0;t\\x07\\x1b[2J\\tx"},
      {std::string("a\0b\\\x7f\xff", 6), 256, "a\\x00b\\\\\\x7f\\xff"},
      {std::string(300, 'A'), 256, std::string(256, 'A') + "...(300 bytes)"},
      {"", 256, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(con_escaped(c.in, c.max), c.out) << c.in;
}

TEST(Clock, SettingTheTimeMovesOnlyTheSystemClock) {
  clk::configure(1'700'000'000, 1.0);
  EXPECT_NEAR(double(clk::now()), 1'700'000'000.0, 2.0);
  int64_t mono = clk::monotonic_us();
  clk::settime(1'800'000'000);
  EXPECT_NEAR(double(clk::now()), 1'800'000'000.0, 2.0);
  EXPECT_LT(clk::monotonic_us() - mono, 2'000'000);  // no jump
}

TEST(Clock, TimeScaleShortensSleepsAndSpeedsTheClock) {
  clk::configure(1'000'000, 100.0);
  int64_t t0 = clk::realtime_us();
  timespec h0, h1;
  clock_gettime(CLOCK_MONOTONIC, &h0);
  clk::sleep_ms(2000);  // 20 ms of host time
  clock_gettime(CLOCK_MONOTONIC, &h1);
  int64_t host_ms = (h1.tv_sec - h0.tv_sec) * 1000 + (h1.tv_nsec - h0.tv_nsec) / 1000000;
  EXPECT_LT(host_ms, 1000);
  EXPECT_GE(clk::realtime_us() - t0, 2'000'000);
  clk::configure(1'000'000, 1.0);
}

TEST(ThreadName, LongNamesAreCutToWhatTheKernelKeeps) {
  const struct {
    const char* name;
    const char* kept;
  } cases[] = {
      {"record_process", "record_process"},       // 14: whole
      {"rec_msg_recv", "rec_msg_recv"},
      {"audio_cap_enc_proc", "audio_cap_enc"},    // "_proc" goes first
      {"rec_backup_thr_proc", "rec_backup_thr"},
      {"scan_power_state", "scan_power_stat"},    // then the cut
      {"cap0_enc_proc", "cap0_enc_proc"},         // short enough: kept
  };
  for (const auto& c : cases) EXPECT_EQ(thread_name_fit(c.name), c.kept) << c.name;
  std::string seen;
  std::thread t([&] {
    set_thread_name("audio_dec_thr_proc");
    char b[32] = {};
    pthread_getname_np(pthread_self(), b, sizeof b);
    seen = b;
  });
  t.join();
  EXPECT_EQ(seen, "audio_dec_thr");
}

// A program out of descriptors goes on: nothing it runs needs a new one
// merely to call a function. (The sanitizer build's dynamic type check
// opened a pipe to test whether an object's type record could be read,
// each time its cache of seen types missed; with no descriptor left it took
// a sound object for a broken one and ended the program, at whatever
// virtual call or shared pointer copy came next.)
namespace {
struct Shape {
  virtual ~Shape() = default;
  virtual int corners() const { return 0; }
};
struct Square : Shape {
  int corners() const override { return 4; }
};

// Uses up the descriptors: the soft limit just above those open, the gaps
// below it filled. Everything comes back when it goes.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &old_);
    int top = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) top = fd;
    rlimit r = old_;
    r.rlim_cur = rlim_t(top + 1);
    setrlimit(RLIMIT_NOFILE, &r);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~NoDescriptorLeft() {
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};
}  // namespace

TEST(OutOfDescriptors, VirtualCallsAndSharedPointersGoOn) {
  int corners = 0;
  long copies = 0;
  int pipe_err = 0;
  {
    NoDescriptorLeft none;
    int p[2];
    if (::pipe(p) != 0) pipe_err = errno;
    // Types this program meets here for the first time.
    const std::unique_ptr<Shape> s = std::make_unique<Square>();
    corners = s->corners();
    const std::shared_ptr<Shape> shared = std::make_shared<Square>();
    const std::shared_ptr<Shape> copy = shared;
    copies = shared.use_count();
  }
  EXPECT_EQ(pipe_err, EMFILE);  // there was none left
  EXPECT_EQ(corners, 4);
  EXPECT_EQ(copies, 2);
}

// Every sync passes the one seam: the hook sees each request (a
// whole-system sync as kFsSyncAll), and a fault rule fails the ones it
// names with its error, without making them, while the others go through.
TEST(FsSync, TheHookSeesEveryRequestAndAFaultFailsWhatItNames) {
  TempRoot root;
  const std::string dir = root.dir() + "/folder", file = dir + "/data.bin";
  std::filesystem::create_directories(dir);
  std::ofstream(file) << "x";
  std::vector<int> seen;
  fs_sync_set_hook([&](int fd) { seen.push_back(fd); });
  int faulted = -2;
  fs_sync_set_fault([&](int fd) {
    faulted = fd;
    return fd == kFsSyncAll ? 0 : EIO;
  });
  errno = 0;
  EXPECT_EQ(fs_sync_path(file), -1);
  EXPECT_EQ(fs_sync_folder_of(file), -1);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(fs_fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(faulted, fd);
  EXPECT_EQ(fs_sync_all(), 0);
  EXPECT_EQ(faulted, kFsSyncAll);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], fd);
  EXPECT_EQ(seen[3], kFsSyncAll);

  // Without the rule every request is made again; without the hook it is
  // no longer seen.
  fs_sync_set_fault(nullptr);
  EXPECT_EQ(fs_fsync(fd), 0);
  EXPECT_EQ(fs_sync_folder_of(file), 0);
  EXPECT_EQ(seen.size(), 6u);
  fs_sync_set_hook(nullptr);
  EXPECT_EQ(fs_sync_path(file), 0);
  EXPECT_EQ(seen.size(), 6u);
  ::close(fd);
}
