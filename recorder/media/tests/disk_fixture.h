// A board with simulated disks and a tools server in this process: the disk
// layer runs its disk tools through the real tools client and server, on
// disk images of a chosen capacity.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/disks.h"
#include "board/procfs.h"
#include "core/tools_client.h"
#include "media/hd.h"
#include "media/rec_index.h"
#include "shell/interp.h"
#include "tools_server/commands.h"
#include "tools_server/server.h"

namespace kiv::media::testing {

inline std::string read_text(const std::string& host_path) {
  std::ifstream f(host_path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class DiskFixture : public ::testing::Test {
 protected:
  // KIV_DISKS for the root, e.g. "sata:20G:scale=1000,usb:8G".
  virtual const char* disks() { return "sata:20G"; }

  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // Sleeps of the disk layer (1 s while a disk goes to standby, the 10 s
    // power-state period) pass 100 times faster.
    clk::configure(clk::now(), 100.0);
    ::setenv("KIV_DISKS", disks(), 1);
    shell::install_builtins();
    tools::install_commands();
    ASSERT_EQ(board::procfs_power_on(), 0);
    ASSERT_EQ(board::disks_start(), 0);
    board::disks_attach_tools();
    ASSERT_EQ(server_.start(), 0);
    ASSERT_EQ(core::tools_client_init(), 0);
  }

  void TearDown() override {
    hd_shutdown();
    core::tools_client_shutdown();
    server_.stop();
    board::fault_clear();
    board::disks_stop();
    ::unsetenv("KIV_DISKS");
    clk::configure(clk::now(), 1.0);
  }

  // hd_init and partition_init of every disk.
  void init_disks() {
    ASSERT_EQ(hd_init(), 0);
    for (int d = 0; d < hd_count(); ++d) ASSERT_EQ(partition_init(d), 0);
  }

  hd_info_t* disk(int d) {
    hd_info_t* hd = nullptr;
    EXPECT_EQ(hd_info_get(&hd, d), 0);
    return hd;
  }

  // Scripted answers of the tools server ("/board/tools.script").
  void script(const std::string& rules) { std::ofstream(root_.dir() + "/board/tools.script") << rules; }

  std::string host(const std::string& target) { return root_.dir() + target; }

  TempRoot root_;
  tools::ToolsServer server_;
};

// The start the recording tests share: a small disk (file-system sizes a
// thousand times smaller) loaded and partitioned, times in UTC, and the
// record index with a fresh rec.log on every disk.
class IndexedDiskFixture : public DiskFixture {
 protected:
  const char* disks() override { return "sata:20G:scale=1000"; }

  void SetUp() override {
    DiskFixture::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    init_disks();
    rec_index_init();
    for (int d = 0; d < hd_count(); ++d) ASSERT_EQ(rec_log_create(d), 0);
  }
};

}  // namespace kiv::media::testing
