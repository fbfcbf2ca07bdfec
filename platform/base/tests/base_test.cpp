#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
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
