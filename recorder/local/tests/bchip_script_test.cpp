// The boot script kept in step with the output and TV-system settings, with
// the real tools server's sed behind it: setting words are read and replaced
// only as whole words, and the script counts as changed only when it reads
// back with the new word.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/temp_root.h"
#include "board/board.h"
#include "core/config_store.h"
#include "core/tools_client.h"
#include "local/bchip_script.h"
#include "tools_server/commands.h"
#include "tools_server/server.h"

using namespace kiv;
using namespace kiv::local;

namespace {

class BootScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::set_power_handler([](board::Power, const char*) {});
    ASSERT_EQ(board::board_start(), 0);
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    tools::install_commands();
    ASSERT_EQ(server_.start(), 0);
    ASSERT_EQ(core::tools_client_init(), 0);
  }
  void TearDown() override {
    core::tools_client_shutdown();
    server_.stop();
    board::board_stop();
    board::set_power_handler(nullptr);
  }
  void write(const std::string& path, const std::string& text) {
    std::ofstream(root_.dir() + path, std::ios::trunc) << text;
  }
  std::string script() {
    std::ifstream f(root_.dir() + "/mnt/mtd/boot.sh");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  TempRoot root_;
  tools::ToolsServer server_;
};

TEST_F(BootScriptTest, WordsAreReadAndReplacedWholeAndOnlyAReadBackCounts) {
  struct Row {
    const char* text;
    int output, system;  // the call
    int read_before;     // bchip_get_script_output_format() before
    int changed;
    const char* after;
  };
  const Row rows[] = {
      {"OUTPUT=vga\nSTANDARD=PAL\n", 2, 0, 1, 1, "OUTPUT=auto\nSTANDARD=PAL\n"},
      {"OUTPUT=auto\nSTANDARD=NTSC\n", 2, 0, 2, 1, "OUTPUT=auto\nSTANDARD=PAL\n"},
      {"OUTPUT=auto\nSTANDARD=PAL\n", 2, 0, 2, 0, "OUTPUT=auto\nSTANDARD=PAL\n"},
      // "cv" inside another word is no setting; neither is "PAL" in PALETTE.
      {"# cvbs or vga\nOUTPUT=vga\nPALETTE=1\nSTANDARD=NTSC\n", 2, 0, 1, 1,
       "# cvbs or auto\nOUTPUT=auto\nPALETTE=1\nSTANDARD=PAL\n"},  // every whole "vga"
      // The main module's TV change leaves the output alone.
      {"OUTPUT=cv\nSTANDARD=PAL\n", -1, 1, 0, 1, "OUTPUT=cv\nSTANDARD=NTSC\n"},
      // No setting word at all: nothing to replace, nothing changed.
      {"", 2, 0, 0, 0, ""},
      {"#!/bin/sh\nexec /bin/kiv_8181\n", 2, 1, 0, 0, "#!/bin/sh\nexec /bin/kiv_8181\n"},
      // "cv" is read before "vga": replacing it leaves "vga" to read, so the
      // script does not read back as "auto".
      {"OUTPUT=cv\n# vga later\nSTANDARD=PAL\n", 2, 0, 0, 0, "OUTPUT=auto\n# vga later\nSTANDARD=PAL\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    write("/mnt/mtd/boot.sh", r.text);
    EXPECT_EQ(bchip_get_script_output_format(), r.read_before);
    EXPECT_EQ(bchip_set_script_display_config(r.output, r.system), r.changed);
    EXPECT_EQ(script(), r.after);
  }
}

TEST_F(BootScriptTest, AFailingSedChangesNothingAndAsksForNoReboot) {
  write("/mnt/mtd/boot.sh", "OUTPUT=vga\nSTANDARD=NTSC\n");
  write("/board/tools.script", "sed result=1\n");
  EXPECT_EQ(bchip_set_script_display_config(2, 0), 0);
  EXPECT_EQ(script(), "OUTPUT=vga\nSTANDARD=NTSC\n");
  EXPECT_EQ(bchip_boot_config_sync(), 0);
  // Without a script: read as "vga", nothing to change.
  std::remove((root_.dir() + "/mnt/mtd/boot.sh").c_str());
  write("/board/tools.script", "");
  EXPECT_EQ(bchip_get_script_output_format(), SCRIPT_OUT_VGA);
  EXPECT_EQ(bchip_boot_config_sync(), 0);
}

}  // namespace
