// The chips' two small servers, "/tmp/front_chip" and "/tmp/output_detect",
// with clients of the test's own over their sockets and the board's models
// behind them: what they relay, and that a client that misbehaves keeps
// nobody else waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "board/board.h"
#include "board/control.h"
#include "board/encoder/encoder.h"
#include "board/i2c.h"
#include "board/models.h"
#include "board/output_detect.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "local/bchip_output.h"
#include "local/chip_conn.h"
#include "local/fchip.h"
#include "local/fchip_proc.h"
#include "local/fchip_type.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/front_chip.h"

using namespace kiv;
using namespace kiv::local;

namespace {

// Calls f about every 10 ms until it returns true or the time is up, so f must bear being called
// repeatedly. The last call after the deadline catches a condition that came true during the final
// sleep.
template <class F>
bool wait_until(F f, int ms = 5000) {
  // steady_clock keeps this limit in real time, also in tests that speed up the clk clock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A client of one of the servers, as another module would be.
class Client {
 public:
  // Retries the connection for up to 5 seconds, since the server's thread may not be listening
  // yet. A failure shows only in ok().
  Client(const char* server, const char* prefix) {
    wait_until([&] {
      const int fd = net::cli_conn(server, prefix);
      if (fd < 0) return false;
      fd_.reset(fd);
      return true;
    });
  }
  bool ok() const { return bool(fd_); }
  // MSG_NOSIGNAL makes a send to a closed connection fail here instead of raising SIGPIPE, which
  // would end the test program.
  bool send(const void* b, size_t n) { return ::send(fd_.get(), b, n, MSG_NOSIGNAL) == ssize_t(n); }
  // n bytes within the time, or what came.
  std::string recv(size_t n, int ms = 5000) {
    std::string got;
    // One deadline covers the whole call, so bytes that trickle in do not extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char b[256];
      // Reading no more than is still wanted leaves later records in the socket: with 16 bytes
      // waiting, recv(8) returns the first 8 and the next call gets the rest.
      const ssize_t r = ::recv(fd_.get(), b, std::min(sizeof b, n - got.size()), 0);
      if (r <= 0) break;
      got.append(b, size_t(r));
    }
    return got;
  }
  // The server closed the connection within the time.
  bool closed(int ms = 5000) {
    // Only an orderly end of stream counts. Unread data makes this false and, because of MSG_PEEK,
    // stays in the socket, so a test must first read the reports it expects.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char b;
    return ::recv(fd_.get(), &b, 1, MSG_PEEK) == 0;
  }
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Builds one front chip record. With kind 0 it registers the client and word gives the client
// type: 0 for the motion detector, 1 for the alarm client.
std::string fcmsg(uint32_t kind, uint32_t word, uint32_t value = 0, uint8_t area_byte = 0) {
  proto::front_chip_msg_t m;
  m.kind = kind;
  m.word = word;
  m.value = value;
  m.area.fill(area_byte);
  std::string s(proto::front_chip_msg_t::kSize, '\0');
  proto::front_chip_msg_encode(m, reinterpret_cast<uint8_t*>(s.data()));
  return s;
}

proto::front_chip_alarm_t alarm_of(const std::string& s) {
  return proto::front_chip_alarm_decode(reinterpret_cast<const uint8_t*>(s.data()));
}

// The reply must begin with "ok". A failed ASSERT leaves only this helper; the calling test runs
// on.
void ctl(const std::string& line) { ASSERT_EQ(board::ctl_dispatch(line).rfind("ok", 0), 0u) << line; }

// CPU time (clock ticks) the named thread of this process has used.
long thread_ticks(const std::string& name) {
  // Looks through the process's threads for one whose comm equals name and adds its user and
  // system time. The result is -1 when no thread matches.
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  long ticks = -1;
  while (dirent* e = ::readdir(d)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string n;
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name stands in parentheses and may itself hold spaces or a ')', so the fields are
    // counted from the last ')'.
    const size_t close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    long ut = 0, st = 0;
    // After ") " the first word is field 3, the state; fields 14 and 15 are the user and system
    // times.
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) ut = std::stol(f);
      if (i == 15) st = std::stol(f);
    }
    ticks = ut + st;
  }
  ::closedir(d);
  return ticks;
}

// Starts each test with a board on a temporary root and puts the process-wide settings back
// afterwards.
class ChipServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ::setenv("KIV_BOARD_DECODER", "tw2864", 1);
    board::set_power_handler([](board::Power, const char*) {});
    ASSERT_EQ(board::board_start(), 0);
    sys_decoder_type("2864");
    fchip_reset();
  }
  void TearDown() override {
    // The servers stop first, because their threads use the board and the hooks that are taken
    // away next.
    fchip_proc_stop();
    bchip_detect_stop();
    bchip_set_hooks({});
    board::board_stop();
    board::set_power_handler(nullptr);
    ::unsetenv("KIV_BOARD_DECODER");
    sys_decoder_type("none");
    fchip_reset();
    // The clock's speed and the output flag are global and would carry over into the next test.
    clk::configure(clk::now(), 1.0);
    core::sys_out_vga = 1;
  }
  TempRoot root_;
};

// ---- "/tmp/front_chip" ----

TEST_F(ChipServerTest, FrontChipRelaysSettingsMotionAndVideoLoss) {
  ASSERT_EQ(fchip_proc_start(), 0);
  Client det("/tmp/front_chip", "/tmp/t_motion");
  ASSERT_TRUE(det.ok());
  ASSERT_TRUE(det.send(fcmsg(0, 0).data(), 76));
  Client alarm("/tmp/front_chip", "/tmp/t_alarm");
  ASSERT_TRUE(alarm.send(fcmsg(0, 1).data(), 76));

  ctl("camera 3 cut");
  proto::front_chip_alarm_t a = alarm_of(alarm.recv(8));
  EXPECT_EQ(a.kind, 0u);
  // Bit n stands for camera n, so camera 3 is 1 << 3 = 0x08.
  EXPECT_EQ(a.mask, 0x08u);
  ctl("camera 3 cut");  // no change: nothing
  EXPECT_EQ(alarm.recv(8, 300).size(), 0u);
  ctl("camera 3 on");
  a = alarm_of(alarm.recv(8));
  EXPECT_EQ(a.kind, 0u);
  EXPECT_EQ(a.mask, 0u);

  // Settings: kinds 1 and 2 reach the detector unchanged, kind 3 does not.
  const std::string area = fcmsg(2, 1, 3, 0xA5), cover = fcmsg(3, 1, 3), sens = fcmsg(1, 6, 4, 0x11);
  // Three records go out in one send, so the server has to split the stream into records of 76
  // bytes itself.
  ASSERT_TRUE(alarm.send((area + cover + sens).data(), 3 * 76));
  EXPECT_EQ(det.recv(2 * 76), area + sens);
  // The 300 ms of silence shows that the kind 3 record was dropped and not merely delayed.
  EXPECT_EQ(det.recv(1, 300).size(), 0u);

  // Motion: the words that came together are one report.
  uint8_t words[8];
  proto::put_le32(words, 0x01);
  proto::put_le32(words + 4, 0x04);
  ASSERT_TRUE(det.send(words, sizeof words));
  a = alarm_of(alarm.recv(8));
  EXPECT_EQ(a.kind, 1u);
  // The server may pick up the two words in one read or in two. Either a single report of 0x05
  // passes, or two whose masks join to it, such as 0x01 and then 0x04.
  EXPECT_EQ(a.mask & 0x05u, a.mask);
  if (a.mask != 0x05u) {
    EXPECT_EQ(alarm_of(alarm.recv(8)).mask | a.mask, 0x05u);
  }
}

// Feeds an NTSC picture to a PAL recorder and checks that the colour goes out in the chip's
// registers while the configured saturation of 150 is kept, which is the value put back once the
// input is PAL again.
TEST_F(ChipServerTest, WrongTvSystemTakesTheColourOutAndTheRightOnePutsItBack) {
  fchip_saturation_set(0, 150);
  ASSERT_EQ(fchip_proc_start(), 0);
  Client alarm("/tmp/front_chip", "/tmp/t_alarm");
  ASSERT_TRUE(alarm.send(fcmsg(0, 1).data(), 76));
  auto bus = board::i2c_bus();
  ConsoleCapture con;
  ctl("camera 0 ntsc");
  // The registers change on the server's thread, so they are polled, not read once.
  ASSERT_TRUE(wait_until([&] { return bus->reg(0x50, 0x04) == 0 && bus->reg(0x50, 0x05) == 0; }));
  EXPECT_EQ(fchip_state().saturation[0], 150u);
  EXPECT_TRUE(board::encoder()->picture(0).sat_u == 0);
  ASSERT_TRUE(wait_until([&] { return con.contains("input stream error the DVR format is PAL and input is NTSC"); }));
  EXPECT_TRUE(con.contains("channel 0 tv_system detect: NTSC"));
  ctl("camera 0 pal");
  ASSERT_TRUE(wait_until([&] { return bus->reg(0x50, 0x04) == 150 && bus->reg(0x50, 0x05) == 150; }));
  EXPECT_EQ(fchip_state().saturation[0], 150u);
  // Other channels were left alone.
  EXPECT_EQ(bus->reg(0x50, 0x14), 152);
}

// Keeps silent, half-registered and wrongly registered clients connected while a proper alarm
// client is served, then replaces and removes alarm clients to see that the camera state reaches
// each new one.
TEST_F(ChipServerTest, FrontChipClientsThatMisbehaveKeepNobodyWaiting) {
  ASSERT_EQ(fchip_proc_start(), 0);
  // Half a registration, then quiet; nothing at all; an unknown client type.
  Client half("/tmp/front_chip", "/tmp/t_half");
  // 40 of the 76 bytes leave the registration incomplete.
  ASSERT_TRUE(half.send(fcmsg(0, 1).data(), 40));
  Client mute("/tmp/front_chip", "/tmp/t_mute");
  Client odd("/tmp/front_chip", "/tmp/t_odd");
  ASSERT_TRUE(odd.send(fcmsg(0, 7).data(), 76));
  EXPECT_TRUE(odd.closed(2000));

  Client alarm("/tmp/front_chip", "/tmp/t_alarm");
  ASSERT_TRUE(alarm.send(fcmsg(0, 1).data(), 76));
  ctl("camera 5 cut");
  // A server that blocked on one of the silent clients would miss this 1500 ms limit.
  EXPECT_EQ(alarm_of(alarm.recv(8, 1500)).mask, 0x20u);
  // The quiet ones are closed once their registration is overdue.
  EXPECT_TRUE(half.closed(kFchipRegisterTimeoutMs + 3000));
  // This client connected right after the half-registered one, so its own time limit has nearly
  // run out too.
  EXPECT_TRUE(mute.closed(3000));

  // A new alarm client replaces the old one and hears of the camera
  // already lost.
  Client alarm2("/tmp/front_chip", "/tmp/t_alarm2");
  ASSERT_TRUE(alarm2.send(fcmsg(0, 1).data(), 76));
  EXPECT_TRUE(alarm.closed(2000));
  // The newcomer gets the current mask, bit 5 for camera 5, although nothing changed after it
  // connected.
  EXPECT_EQ(alarm_of(alarm2.recv(8)).mask, 0x20u);
  ctl("camera 5 on");
  EXPECT_EQ(alarm_of(alarm2.recv(8)).mask, 0u);

  // A client that goes away is forgotten: the thread does not spin on it,
  // and the detector's changes wait for the next alarm client.
  alarm2.close();
  ctl("camera 1 cut");
  const long t0 = thread_ticks("fchip_proc");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long t1 = thread_ticks("fchip_proc");
  // Without this check a thread that was not found would give -1 twice, and the difference of 0
  // would pass.
  ASSERT_GE(t0, 0);
  // At the usual 100 ticks a second, a thread spinning for this second would use about 100.
  EXPECT_LT(t1 - t0, 20);
  Client alarm3("/tmp/front_chip", "/tmp/t_alarm3");
  ASSERT_TRUE(alarm3.send(fcmsg(0, 1).data(), 76));
  // Camera 1 was cut while no alarm client was connected; camera 5 is back on, so only bit 1 is
  // set.
  EXPECT_EQ(alarm_of(alarm3.recv(8)).mask, 0x02u);
}

// ---- "/tmp/output_detect" ----

class OutputDetectTest : public ChipServerTest {
 protected:
  // Adds hooks that record the server's requests instead of carrying them out, so a switch stays
  // pending until the test calls bchip_switch_done().
  void SetUp() override {
    ChipServerTest::SetUp();
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    clk::configure(clk::now(), 20.0);  // the switch waits pass quickly
    bchip_hooks_t h;
    h.reinit_osd_dec = [this](uint32_t o, uint32_t r) {
      // The hooks run outside the test's thread, so lock_ guards dec_ and menu_ here and in the
      // readers below.
      std::lock_guard<std::mutex> lk(lock_);
      dec_.push_back({o, r});
      cv_.notify_all();
    };
    h.reinit_osd_menu = [this] {
      std::lock_guard<std::mutex> lk(lock_);
      ++menu_;
      cv_.notify_all();
    };
    bchip_set_hooks(std::move(h));
  }
  // Writes a boot script with the given output word; a test that needs one calls this before it
  // starts the server.
  void script(const char* output) {
    FILE* f = std::fopen((root_.dir() + "/mnt/mtd/boot.sh").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\nOUTPUT=%s\nSTANDARD=PAL\n", output);
    std::fclose(f);
  }
  size_t decs() {
    std::lock_guard<std::mutex> lk(lock_);
    return dec_.size();
  }
  int menus() {
    std::lock_guard<std::mutex> lk(lock_);
    return menu_;
  }
  // Builds one 12-byte record. In a client's first record the id is the slot it asks for; in later
  // ones it selects the request.
  static std::string odm(int32_t value, uint32_t id, uint32_t user = 3) {
    std::string s(output_detect_msg::kSize, '\0');
    output_detect_msg_encode({value, id, user}, reinterpret_cast<uint8_t*>(s.data()));
    return s;
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, uint32_t>> dec_;
  int menu_ = 0;
};

TEST_F(OutputDetectTest, DetectedChangeOnAutoRebuildsTheMenuAndCompletesWithMessage2) {
  ConsoleCapture con;
  ASSERT_EQ(bchip_detect_run(), 0);
  // The first reading must be over, or the cvbs setting could be taken as the starting state and
  // not as a change.
  ASSERT_TRUE(wait_until([&] { return con.contains("first read output type"); }));
  ctl("output cvbs");
  ASSERT_TRUE(wait_until([&] { return menus() == 1; }));
  EXPECT_EQ(core::sys_out_vga, 0);
  EXPECT_TRUE(bchip_switch_state().pending);
  EXPECT_TRUE(bchip_switch_state().switching_detected);
  // While it is applied, another change is not.
  ctl("output vga");
  // Once this message is out the second change has been handled, so the menu count below can be
  // trusted to stay at 1.
  ASSERT_TRUE(wait_until([&] { return con.contains("is switching ================="); }));
  EXPECT_EQ(menus(), 1);
  // The menu program came back: the detector gets its completion request.
  bchip_switch_done(-1);
  ASSERT_TRUE(wait_until([] { return board::output_detector()->state().completions == 1; }));
  EXPECT_FALSE(bchip_switch_state().pending);
  EXPECT_FALSE(bchip_switch_state().switching_detected);
}

TEST_F(OutputDetectTest, WithVgaInTheScriptADetectedChangeSwitchesNothing) {
  script("vga");
  ConsoleCapture con;
  ASSERT_EQ(bchip_detect_run(), 0);
  ASSERT_TRUE(wait_until([&] { return con.contains("first read output type"); }));
  ctl("output cvbs");
  // Waiting for the refusal proves that the change was seen; without it the zero count below could
  // simply be too early.
  ASSERT_TRUE(wait_until([&] { return con.contains("---------no------vga--"); }));
  EXPECT_EQ(menus(), 0);
  EXPECT_EQ(core::sys_out_vga, 1);
}

TEST_F(OutputDetectTest, UserToggleAsksThePlaybackModuleOnceUntilDone) {
  ConsoleCapture con;
  ASSERT_EQ(bchip_detect_run(), 0);
  Client user("/tmp/output_detect", "/tmp/t_user");
  // Registration for slot 0 and the toggle (value -1) travel together, so bytes after the first
  // record must not be lost.
  ASSERT_TRUE(user.send((odm(0, 0) + odm(-1, 0)).data(), 24));
  ASSERT_TRUE(wait_until([&] { return decs() == 1; }));
  EXPECT_EQ(core::sys_out_vga, 0);
  {
    std::lock_guard<std::mutex> lk(lock_);
    // The hook's first argument is the new output, 0, matching sys_out_vga.
    EXPECT_EQ(dec_[0].first, 0u);
  }
  ASSERT_TRUE(user.send(odm(-1, 0).data(), 12));
  ASSERT_TRUE(wait_until([&] { return con.contains("is switching!!!!!!!!!!"); }));
  // The toggle during a pending switch is refused, not queued: the count is still 1, and reaches 2
  // only after bchip_switch_done() and a new toggle.
  EXPECT_EQ(decs(), 1u);
  bchip_switch_done(1);
  ASSERT_TRUE(user.send(odm(-1, 0).data(), 12));
  ASSERT_TRUE(wait_until([&] { return decs() == 2; }));
  EXPECT_EQ(core::sys_out_vga, 1);
  // Message id 2 from a user reaches the detector's completion request.
  ASSERT_TRUE(user.send(odm(0, 2).data(), 12));
  ASSERT_TRUE(wait_until([] { return board::output_detector()->state().completions == 1; }));
}

TEST_F(OutputDetectTest, SlotsZeroToTwoOnlyAndClientsThatMisbehaveAreDropped) {
  ConsoleCapture con;
  ASSERT_EQ(bchip_detect_run(), 0);
  Client three("/tmp/output_detect", "/tmp/t_three");
  // Slots run from 0 to 2, so 3 is the first one out of range.
  ASSERT_TRUE(three.send(odm(0, 3).data(), 12));
  EXPECT_TRUE(three.closed(2000));
  EXPECT_TRUE(con.contains("error bchip_msg_handle msg_read.usr_id"));
  Client half("/tmp/output_detect", "/tmp/t_half");
  // Five of the 12 bytes keep this client unregistered, and it holds no slot.
  ASSERT_TRUE(half.send(odm(0, 1).data(), 5));
  Client first("/tmp/output_detect", "/tmp/t_first");
  ASSERT_TRUE(first.send(odm(0, 1).data(), 12));
  // The first client must own slot 1 before the second asks for it, otherwise either of them could
  // be the one refused.
  ASSERT_TRUE(wait_until([&] { return con.contains("bchip_accept_user -------------1-"); }));
  Client second("/tmp/output_detect", "/tmp/t_second");
  ASSERT_TRUE(second.send(odm(0, 1).data(), 12));
  EXPECT_TRUE(second.closed(2000));
  EXPECT_TRUE(con.contains("is used 1"));
  // The first user is served while the half one waits.
  ASSERT_TRUE(first.send(odm(0, 2).data(), 12));
  ASSERT_TRUE(wait_until([] { return board::output_detector()->state().completions == 1; }));
  EXPECT_TRUE(half.closed(kBchipRegisterTimeoutMs + 3000));
  // A user that leaves frees its slot, and the thread does not spin on it.
  first.close();
  const long t0 = thread_ticks("bchip_detect");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(thread_ticks("bchip_detect") - t0, 20);
  Client again("/tmp/output_detect", "/tmp/t_again");
  // Taking slot 1 again works only if the departed client's slot was freed; the request sent with
  // it raises the completions from 1 to 2.
  ASSERT_TRUE(again.send((odm(0, 1) + odm(0, 2)).data(), 24));
  ASSERT_TRUE(wait_until([] { return board::output_detector()->state().completions == 2; }));
}

// Checks ChipConn alone over socket pairs: the limit on unsent output, then the joining of partial
// input into records.
TEST(ChipConnTest, QueueStopsAtItsCapWhenThePeerDoesNotRead) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // This end stays open but is never read, so the socket buffer fills up.
  UniqueFd peer(sv[1]);
  ChipConn c(sv[0]);
  const std::string rec(100, 'x');
  // The count bounds the loop at 100000 records of 100 bytes, so a queue that never refuses fails
  // the test and does not hang it.
  int queued = 0;
  while (c.queue(rec.data(), rec.size(), 4096) && queued < 100000) ++queued;
  EXPECT_LT(queued, 100000);  // the socket filled, then the queue passed its cap
  EXPECT_TRUE(c.want_write());
  // Records come whole out of what was sent in pieces.
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  UniqueFd writer(sp[1]);
  ChipConn r(sp[0]);
  char rec8[8];
  ASSERT_EQ(::send(sp[1], "abcde", 5, 0), 5);
  ASSERT_TRUE(r.fill());
  // Five bytes are too few for a record of 8; take() refuses and keeps them for the next try.
  EXPECT_FALSE(r.take(rec8, 8));
  ASSERT_EQ(::send(sp[1], "fghij", 5, 0), 5);
  ASSERT_TRUE(r.fill());
  ASSERT_TRUE(r.take(rec8, 8));
  EXPECT_EQ(std::string(rec8, 8), "abcdefgh");
  // Of the 10 bytes received, 8 were taken, which leaves "ij".
  EXPECT_EQ(r.pending_in(), 2u);
  writer.reset();
  // With the writer closed, fill() reports the end even though two bytes are still pending.
  EXPECT_FALSE(r.fill());
}

}  // namespace
