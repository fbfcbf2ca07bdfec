// The main module in-process over a real router, for what an outside test
// cannot set up: a channel that records, a frozen clock, and stray
// acknowledgements with no shutdown under way.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "core/config_store.h"
#include "main/main_module.h"
#include "core/module.h"
#include "core/router.h"
#include "core/sysvars.h"
#include "protocol/bytes.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/return_codes.h"
#include "protocol/sched_cmd.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::proto;

namespace {

// An outside module that keeps what it receives.
class Peer {
 public:
  Peer(uint16_t id, const char* prefix) {
    ModuleConfig c;
    c.id = id;
    c.client_prefix = prefix;
    c.wait_ms = 50;
    mod = std::make_unique<Module>(c);
    mod->on_other([this](const ModuleMsg& m) {
      std::lock_guard<std::mutex> lk(lock);
      got.push_back(m.head);
      cv.notify_all();
    });
  }
  bool up() { return mod->connect() == 0 && mod->start() == 0; }
  // The first message with this tag, waiting up to `ms`.
  bool take(uint32_t tag, module_msg_head_t* out = nullptr, int ms = 2000) {
    std::unique_lock<std::mutex> lk(lock);
    bool found = cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (auto& h : got)
        if (h.cmd.cmdTag == tag) return true;
      return false;
    });
    if (!found) return false;
    for (auto it = got.begin(); it != got.end(); ++it) {
      if (it->cmd.cmdTag == tag) {
        if (out) *out = *it;
        got.erase(it);
        break;
      }
    }
    return true;
  }
  std::unique_ptr<Module> mod;
  std::mutex lock;
  std::condition_variable cv;
  std::deque<module_msg_head_t> got;
};

class MainModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok());
    clk::configure(kNow, 1000.0);  // the store's pauses pass quickly
    ASSERT_EQ(config_init("config8.txt"), 0);
    clk::configure(kNow, 1e-6);  // then the clock stands still (nothing below sleeps)
    ASSERT_EQ(router_.start(), 0);
    ASSERT_EQ(main_module_create(), 0);
    for (Peer* p : {&comm_, &alarm_, &logger_, &sched_, &slave_}) ASSERT_TRUE(p->up());
    // Until the router has answered every registration (the bound is only
    // reached on a fault).
    auto all_registered = [this] {
      if (main_module() == nullptr || !main_module()->registered()) return false;
      for (Peer* p : {&comm_, &alarm_, &logger_, &sched_, &slave_})
        if (!p->mod->registered()) return false;
      return true;
    };
    for (int i = 0; i < 6000 && !all_registered(); ++i) usleep(10 * 1000);
    ASSERT_TRUE(all_registered());
  }
  void TearDown() override {
    main_module_destroy();
    router_.stop();
    for (auto& t : rec_cur_type) t = -1;
    clk::configure(clk::now(), 1.0);
  }
  static constexpr time_t kNow = 1700000000;
  TempRoot root_;
  Router router_;
  Peer comm_{COMMUNI_MANAGE_MODULE, "/tmp/cli_tcomm"}, alarm_{ALARM_MODULE, "/tmp/cli_talarm"},
      logger_{LOG_MANAGE_MODULE, "/tmp/cli_tlog"}, sched_{SCHEDULER_MANAGE_MODULE, "/tmp/cli_tsched"},
      slave_{SLAVE_MODULE, "/tmp/cli_tslave"};
};

}  // namespace

TEST_F(MainModuleTest, TimeSetRules) {
  struct Case {
    const char* what;
    int recording_channel;  // -1: none
    uint32_t time;
    uint32_t body_len;
    uint32_t code;
    time_t clock_after;
    bool told;
  } cases[] = {
      {"a channel records", 3, 1800000000, 4, MAIN_ERROR_RECORDING, kNow, false},
      {"a body shorter than a time", -1, 1800000000, 2, MAIN_ERROR_RECORDING, kNow, false},
      {"the current time", -1, uint32_t(kNow), 4, 0x55, kNow, false},  // the request's own code comes back
      {"a new time", -1, 1800000000, 4, 0, 1800000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& t : rec_cur_type) t = -1;
    if (c.recording_channel >= 0) rec_cur_type[c.recording_channel] = 2;
    uint8_t body[4];
    put_le32(body, c.time);
    const uint32_t sent_code = c.code == 0x55 ? 0x55 : 0;
    ASSERT_EQ(comm_.mod->send(MAIN_MANAGE_MODULE, 9, MAIN_CMD_SYS_TIME, 0, OP_SET, 0, sent_code, body, c.body_len), 0);
    module_msg_head_t r;
    ASSERT_TRUE(comm_.take(MAIN_CMD_SYS_TIME, &r));
    EXPECT_EQ(r.cmd.cmdReturnCode, c.code);
    EXPECT_EQ(r.cmd.operateType, OP_REPLY);
    EXPECT_EQ(clk::now(), c.clock_after);
    EXPECT_EQ(logger_.take(LOG_CMD_ADD, nullptr, c.told ? 2000 : 200), c.told);
    EXPECT_EQ(sched_.take(SCHED_CMD_ON_THE_HOUR, nullptr, c.told ? 2000 : 50), c.told);
    EXPECT_EQ(comm_.take(MAIN_NOTIFY_TIME, nullptr, c.told ? 2000 : 50), c.told);
  }
}

TEST_F(MainModuleTest, StrayPowerMessagesChangeNothing) {
  ConsoleCapture cap;
  // Acknowledgements with no shutdown under way, and slave-board reports
  // with no update under way.
  ASSERT_EQ(comm_.mod->send(MAIN_MANAGE_MODULE, 0, HD_SYSTEM_POWEROFF_ACK, 0, OP_START, 0, 0), 0);
  ASSERT_EQ(logger_.mod->send(MAIN_MANAGE_MODULE, 0, MAIN_CMD_LOG_POWEROFF_ACK, 0, OP_START, 0, 0), 0);
  ASSERT_EQ(slave_.mod->send(MAIN_MANAGE_MODULE, 0, MAIN_CMD_SLAVE_DOWNLOAD_OK, 0, OP_START, 0, 0), 0);
  ASSERT_EQ(slave_.mod->send(MAIN_MANAGE_MODULE, 0, MAIN_CMD_SLAVE_UPDATE_OK, 0, OP_START, 0, 0), 0);
  // A later command is answered: the ones before it were handled.
  ASSERT_EQ(comm_.mod->send(MAIN_MANAGE_MODULE, 0, MAIN_CMD_SYS_INFO, 0, OP_GET, 0, 0), 0);
  ASSERT_TRUE(comm_.take(MAIN_CMD_SYS_INFO));
  EXPECT_FALSE(alarm_.take(ALARM_CMD_POWER_OFF, nullptr, 200));
  EXPECT_FALSE(slave_.take(SLAVE_CMD_UPDATE, nullptr, 50));
  EXPECT_FALSE(comm_.take(MAIN_CMD_REBOOT, nullptr, 50));
  EXPECT_FALSE(cap.contains("AOUT_TYPE_MUTE"));
  EXPECT_FALSE(cap.contains("sysUpdate"));
  EXPECT_FALSE(cap.contains("watch dog"));
}
