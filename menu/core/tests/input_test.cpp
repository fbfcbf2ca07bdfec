// The menu's input: the key map and the held-key flags, the mouse layer's
// acceleration and restriction with a scripted driver, and the mouse and
// keyboard drivers against a service on "/tmp/mksvr" played by the test
// (records split over reads, the end of the stream, reconnection through
// the engine's loop).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "menu/core/input/keymap.h"
#include "menu/core/input/mou_kbd.h"
#include "menu/core/input/mouse.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/panel_ptz.h"
#include "winsys/winsys.h"

using namespace kiv;
using namespace kiv::menu;

namespace {

TEST(KeyMap, PanelKeysBecomeTheirVirtualKeys) {
  const struct {
    int key, vk;
  } cases[] = {
      {0x0001, 0x01},
      {0x0041, 0x41},
      {0x00FF, 0xFF},
      {0xF801, 0x27},
      {0xF802, 0x26},
      {0xF803, 0x28},
      {0xF80A, 0x60},
      {0xF813, 0x69},
      {0xF816, 0x03},
      {0xF847, 0x03},
      {0xF817, 0x6D},
      {0xF818, 0x6B},
      {0xF819, 0x0D},
      {0xF83A, 0x0D},
      {0xF81B, 0x70},
      {0xF81C, 0x71},
      {0xF81D, 0x72},
      {0xF826, 0x7B},
      {0xF827, 0x25},
      {0xF828, 0x90},
      {0xF836, 0x13},
      {0xF839, 0x12},
      {0xF83B, 0x7C},
      {0xF83C, 0x7D},
      {0xF840, 0x0A},
      {0xF841, 0x0B},
      {0xF845, 0x84},
      {0xF846, 0x85},
      {0xF848, 0x18},
      {0xF849, 0x19},
      {0xF84A, 0x1A},
      {0xF84B, 0x08},
      {0xF854, 0x15},
      {0xF85A, 0xFA},
      {0xF85B, 0xFD},
      {0xF863, 0xA7},
      {0xF864, 0xA8},
      {0xF872, 0xA6},
      {0xF884, 0x16},
      {0xF901, 0xB4},
      {0xF907, 0xBA},
      // Keys the map does not know.
      {0x0000, 0xFC},
      {0x0100, 0xFC},
      {0xF800, 0xFC},
      {0xF804, 0xFC},
      {0xF814, 0xFC},
      {0xF81A, 0xFC},
      {0xF900, 0xFC},
      {0xF908, 0xFC},
      {0xFFFF, 0xFC},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_key_map(c.key, true), c.vk) << std::hex << c.key;
}

TEST(KeyMap, F2AndThePowerKeyAreTimedWhileHeld) {
  key_f2_flag = key_f2_seconds = key_power_flag = 0;
  menu_key_map(0xF81C, true);
  EXPECT_EQ(key_f2_flag, 1);
  key_f2_seconds = 3;  // the clock counted three seconds
  menu_key_map(0xF81C, true);
  EXPECT_EQ(key_f2_seconds, 3);
  menu_key_map(0xF81C, false);
  EXPECT_EQ((std::vector<int>{key_f2_flag, key_f2_seconds}), (std::vector<int>{0, 0}));
  menu_key_map(0xF854, true);
  EXPECT_EQ(key_power_flag, 1);
  menu_key_map(0xF801, true);
  EXPECT_EQ(key_power_flag, 1);
  menu_key_map(0xF854, false);
  EXPECT_EQ(key_power_flag, 0);
}

// ---- The mouse layer ------------------------------------------------------------

struct Scripted {
  static std::deque<std::array<int, 5>> reads;  // result, dx, dy, dz, buttons
  static int taken;
  static int Open(winsys::MouseDevice*) { return 5; }
  static int Read(int* dx, int* dy, int* dz, int* b) {
    if (reads.empty()) return 0;
    const auto r = reads.front();
    reads.pop_front();
    ++taken;
    *dx = r[1];
    *dy = r[2];
    *dz = r[3];
    *b = r[4];
    return r[0];
  }
};
std::deque<std::array<int, 5>> Scripted::reads;
int Scripted::taken = 0;

winsys::MouseDevice scripted_mouse() {
  winsys::MouseDevice d;
  d.Open = Scripted::Open;
  d.GetDefaultAccel = SockMou_GetDefaultAccel;
  d.Read = Scripted::Read;
  return d;
}

TEST(MouseLayer, RelativeMovesAreAcceleratedAndKeptOnTheScreen) {
  winsys::MouseDevice dev = scripted_mouse();
  ASSERT_EQ(GdOpenMouse(&dev), 5);
  GdRestrictMouse(0, 0, 100000, 100000);
  GdMoveMouse(50000, 50000);
  // A move by the program is reported without reading the driver.
  int x, y, b, w;
  Scripted::reads = {{1, 99, 0, 0, 0}};
  Scripted::taken = 0;
  ASSERT_EQ(GdReadMouse(&x, &y, &b, &w), 1);
  EXPECT_EQ((std::vector<int>{x, y, Scripted::taken}), (std::vector<int>{50000, 50000, 0}));
  Scripted::reads.clear();
  // Threshold 5, scale 3.
  const struct {
    int d, moved;
  } deltas[] = {{10, 20}, {-3, -3}, {5, 5}, {6, 8}, {-6, -8}, {127, 371}, {73, 209}, {-10, -20}};
  for (const auto& c : deltas) {
    int x0, y0;
    GdGetCursorPos(&x0, &y0);
    Scripted::reads = {{1, c.d, c.d, 0, 0}};
    ASSERT_EQ(GdReadMouse(&x, &y, &b, &w), 1) << c.d;
    EXPECT_EQ((std::vector<int>{x - x0, y - y0}), (std::vector<int>{c.moved, c.moved})) << c.d;
  }
  // The screen's rectangle holds the pointer.
  GdRestrictMouse(0, 0, 319, 239);
  GdReadMouse(&x, &y, &b, &w);
  EXPECT_EQ((std::vector<int>{x, y}), (std::vector<int>{319, 239}));
  Scripted::reads = {{1, -4000, -4000, 0, 0}};
  ASSERT_EQ(GdReadMouse(&x, &y, &b, &w), 1);
  EXPECT_EQ((std::vector<int>{x, y}), (std::vector<int>{0, 0}));
  Scripted::reads = {{1, -1, 0, 0, 0}};
  EXPECT_EQ(GdReadMouse(&x, &y, &b, &w), 0);  // at the edge already: nothing changed
  // The wheel alone; a button; an error.
  Scripted::reads = {{1, 0, 0, -2, 0}};
  ASSERT_EQ(GdReadMouse(&x, &y, &b, &w), 2);
  EXPECT_EQ(w, -2);
  Scripted::reads = {{1, 0, 0, 0, winsys::GD_BUTTON_L}};
  ASSERT_EQ(GdReadMouse(&x, &y, &b, &w), 1);
  EXPECT_EQ(b, winsys::GD_BUTTON_L);
  Scripted::reads = {{-1, 0, 0, 0, 0}};
  EXPECT_EQ(GdReadMouse(&x, &y, &b, &w), -1);
  // A negative threshold counts 0: every delta is scaled.
  GdSetAccelMouse(-1, 2);
  GdRestrictMouse(0, 0, 1000, 1000);
  GdMoveMouse(500, 500);
  GdReadMouse(&x, &y, &b, &w);
  Scripted::reads = {{1, 30, 0, 0, winsys::GD_BUTTON_L}};
  ASSERT_EQ(GdReadMouse(&x, &y, &b, &w), 1);
  EXPECT_EQ(x, 560);
}

// ---- The drivers against a service ----------------------------------------------------

// "/tmp/mksvr" as the test plays it: accepts clients, reads their ids,
// answers a mouse client with 3, and keeps every client by kind.
class Service {
 public:
  Service() {
    listen_.reset(net::serv_listen("/tmp/mksvr"));
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { run(); });
  }
  ~Service() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  bool listening() const { return bool(listen_); }
  // The n-th client (from 1) of a kind once it identified itself; -1 after 10 s.
  int client(uint32_t kind, size_t n) {
    std::unique_lock<std::mutex> lk(lock_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return clients_[kind].size() >= n; });
    return clients_[kind].size() >= n ? clients_[kind][n - 1].get() : -1;
  }
  size_t count(uint32_t kind) {
    std::lock_guard<std::mutex> lk(lock_);
    return clients_[kind].size();
  }
  void close_client(uint32_t kind, size_t n) {
    std::lock_guard<std::mutex> lk(lock_);
    clients_[kind][n - 1].reset();
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{wake_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents) return;
      UniqueFd c(net::serv_accept(listen_.get(), nullptr));
      if (!c) continue;
      uint8_t id[4];
      if (net::readn(c.get(), id, 4) != 4) continue;
      const uint32_t kind = proto::get_le32(id);
      if (kind == proto::MKSVR_CLIENT_MOUSE) {
        uint8_t three[4];
        proto::put_le32(three, 3);
        net::writen(c.get(), three, 4);
      }
      std::lock_guard<std::mutex> lk(lock_);
      clients_[kind].push_back(std::move(c));
      cv_.notify_all();
    }
  }
  UniqueFd listen_, wake_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<uint32_t, std::vector<UniqueFd>> clients_;
  std::thread thread_;
};

void send_bytes(int fd, const void* p, size_t n) { ASSERT_TRUE(net::send_whole(fd, p, n)); }

std::array<uint8_t, 16> mouse_record(int dx, int dy, int dz, int b) {
  return proto::mksvr_encode(proto::mksvr_mouse_event_t{dx, dy, dz, b});
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  void TearDown() override {
    SockMou_Close();
    SockKbd_Close();
  }
  // Reads the mouse until a record comes (a reconnected link first takes
  // its button answer); false after 10 s.
  static bool mouse_until_record(int* v) {
    for (int i = 0; i < 10000; ++i) {
      if (SockMou_Read(&v[0], &v[1], &v[2], &v[3]) == 1) return true;
      ::usleep(1000);
    }
    return false;
  }
  TempRoot root_;
};

TEST_F(DriverTest, MouseRecordsArePutTogetherAcrossReadsAndTheLinkIsMadeAgainAfterItsEnd) {
  Service svc;
  ASSERT_TRUE(svc.listening());
  const int fd = SockMou_Open(&mousedev);
  ASSERT_GT(fd, 0);
  EXPECT_EQ(SockMou_GetButtonInfo(), 3);
  int scale = 0, threshold = 0;
  SockMou_GetDefaultAccel(&scale, &threshold);
  EXPECT_EQ((std::vector<int>{scale, threshold}), (std::vector<int>{3, 5}));
  const int c = svc.client(proto::MKSVR_CLIENT_MOUSE, 1);
  ASSERT_GE(c, 0);
  int v[4];
  // A record in two pieces.
  const auto r1 = mouse_record(-7, 12, 1, 4);
  send_bytes(c, r1.data(), 5);
  EXPECT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 0);
  send_bytes(c, r1.data() + 5, 11);
  ASSERT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 1);
  EXPECT_EQ((std::vector<int>(v, v + 4)), (std::vector<int>{-7, 12, 1, 4}));
  // Two records in one write: one a read.
  std::vector<uint8_t> two;
  for (int k = 0; k < 2; ++k) {
    const auto r = mouse_record(k + 1, 0, 0, 0);
    two.insert(two.end(), r.begin(), r.end());
  }
  send_bytes(c, two.data(), two.size());
  ASSERT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 1);
  EXPECT_EQ(v[0], 1);
  ASSERT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 1);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 0);
  // Half a record and the end: the half is dropped, the link closed.
  send_bytes(c, r1.data(), 6);
  svc.close_client(proto::MKSVR_CLIENT_MOUSE, 1);
  EXPECT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(SockMou_Fd(), -1);
  // The next read connects again; the service's answer comes before the
  // records and is not taken for one.
  EXPECT_EQ(SockMou_Read(&v[0], &v[1], &v[2], &v[3]), 0);
  const int c2 = svc.client(proto::MKSVR_CLIENT_MOUSE, 2);
  ASSERT_GE(c2, 0);
  EXPECT_GT(SockMou_Fd(), 0);
  const auto r2 = mouse_record(3, -4, 0, 1);
  send_bytes(c2, r2.data(), r2.size());
  ASSERT_TRUE(mouse_until_record(v));
  EXPECT_EQ((std::vector<int>(v, v + 4)), (std::vector<int>{3, -4, 0, 1}));
}

TEST_F(DriverTest, KeyRecordsArePutTogetherAcrossReads) {
  Service svc;
  const int fd = SockKbd_Open(&kbddev);
  ASSERT_GT(fd, 0);
  const int c = svc.client(proto::MKSVR_CLIENT_KEYBOARD, 1);
  ASSERT_GE(c, 0);
  int key = 0, mods = 9, scan = 9;
  const uint8_t press[4] = {1, 0xF8, 0x1C, 0};
  send_bytes(c, press, 1);
  EXPECT_EQ(SockKbd_Read(&key, &mods, &scan), 0);
  send_bytes(c, press + 1, 3);
  ASSERT_EQ(SockKbd_Read(&key, &mods, &scan), 1);
  EXPECT_EQ((std::vector<int>{key, mods, scan}), (std::vector<int>{0xF81C, 0, 0}));
  const uint8_t release_and_half[6] = {2, 0x00, 0x41, 0, 1, 0x00};
  send_bytes(c, release_and_half, sizeof release_and_half);
  ASSERT_EQ(SockKbd_Read(&key, &mods, &scan), 2);
  EXPECT_EQ(key, 0x0041);
  EXPECT_EQ(SockKbd_Read(&key, &mods, &scan), 0);
  const uint8_t rest[2] = {0x42, 0};
  send_bytes(c, rest, 2);
  ASSERT_EQ(SockKbd_Read(&key, &mods, &scan), 1);
  EXPECT_EQ(key, 0x0042);
}

// The engine reads a keyboard that lost its link every 10 ms; the driver
// connects again there and keys come through as before.
TEST_F(DriverTest, TheLoopReconnectsTheKeyboardAfterTheEndOfItsStream) {
  Service svc;
  static std::vector<winsys::MSG> keys;
  keys.clear();
  winsys::MwDrivers d;
  d.kbd = &kbddev;
  winsys::MwSetDrivers(d);
  winsys::MwBoardHooks h;
  h.key_map = menu_key_map;
  winsys::MwSetBoardHooks(h);
  ASSERT_EQ(winsys::MwOpen(), 0);
  winsys::WNDCLASS wc{};
  wc.lpszClassName = "KEYTEST";
  wc.lpfnWndProc = [](winsys::HWND hw, winsys::UINT m, winsys::WPARAM wp, winsys::LPARAM lp) -> winsys::LRESULT {
    if (m == winsys::WM_KEYDOWN || m == winsys::WM_CHAR) keys.push_back(winsys::MSG{hw, m, wp, lp, 0, {}});
    return winsys::DefWindowProc(hw, m, wp, lp);
  };
  winsys::RegisterClass(&wc);
  ASSERT_NE(winsys::CreateWindowEx(0, "KEYTEST", "", winsys::WS_VISIBLE, 0, 0, 100, 100, nullptr, 0, nullptr, nullptr),
            nullptr);
  // Runs the loop until `n` key messages came; false after 10 s.
  auto pump_until = [](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    winsys::MSG msg;
    while (keys.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (winsys::PeekMessage(&msg, nullptr, 0, 0, winsys::PM_REMOVE)) {
        winsys::TranslateMessage(&msg);
        winsys::DispatchMessage(&msg);
      } else {
        ::usleep(500);
      }
    }
    return keys.size() >= n;
  };
  const uint8_t f2[4] = {1, 0xF8, 0x1C, 0}, a[4] = {1, 0x00, 0x41, 0};
  send_bytes(svc.client(proto::MKSVR_CLIENT_KEYBOARD, 1), f2, 4);
  ASSERT_TRUE(pump_until(1));
  EXPECT_EQ((std::vector<long>{long(keys[0].wParam), long(keys[0].lParam)}), (std::vector<long>{0x71, 0xF81C}));
  // The service drops the link; the loop makes it again.
  svc.close_client(proto::MKSVR_CLIENT_KEYBOARD, 1);
  keys.clear();
  std::thread later([&] {
    const int c2 = svc.client(proto::MKSVR_CLIENT_KEYBOARD, 2);
    if (c2 >= 0) net::send_whole(c2, a, 4);
  });
  const bool got = pump_until(2);
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(keys[0].message, winsys::WM_KEYDOWN);
  EXPECT_EQ((std::vector<long>{long(keys[0].wParam), long(keys[0].lParam)}), (std::vector<long>{0x41, 0x41}));
  EXPECT_EQ(keys[1].message, winsys::WM_CHAR);
  winsys::MwClose();
  winsys::MwSetDrivers(winsys::MwDrivers{});
  winsys::MwSetBoardHooks(winsys::MwBoardHooks{});
}

}  // namespace
