/*
 * Runs the board's commands (route, sed, udhcpc, the PPPoE tools, mount) as text lines through the
 * interpreter and checks their exit status, their output and the files they leave under a
 * temporary root. A test seeds files with write, sends lines with run and looks at the outcome
 * with read; later lines build on what earlier ones left, so their order matters. The other end of
 * the network is played by files: a DHCP offer or a PPPoE peer exists once its file in /board/net
 * is written. The last test calls command_name and execute directly, with a root of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/temp_root.h"
#include "board/netif.h"
#include "shell/blockdev.h"
#include "shell/interp.h"
#include "shell/mounts.h"
#include "tools_server/commands.h"
#include "tools_server/server.h"

using namespace kiv;

namespace {

class CommandsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running without a root. Both installers are
  // called again before each test, so they must stand repeated calls in one process.
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    shell::install_builtins();
    tools::install_commands();
  }
  // A missing file reads as "", the same as an empty one.
  std::string read(const std::string& target) {
    std::ifstream f(root_.dir() + target);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The paths are joined as strings because target starts with a slash, and std::filesystem's /
  // operator would then drop the root. The temporary stream closes at the end of its statement, so
  // the text is in the file before the next command runs.
  void write(const std::string& target, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_.dir() + target).parent_path());
    std::ofstream(root_.dir() + target) << text;
  }
  // Replaces the caller's text instead of adding to it, so one string can serve several runs and
  // still be compared whole.
  int run(const std::string& line, std::string* out = nullptr) {
    std::string o;
    int st = shell::run(line, &o);
    if (out) *out = o;
    return st;
  }
  TempRoot root_;
};

TEST_F(CommandsTest, RouteKeepsTheKernelTable) {
  write("/proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n");
  // The steps share one table and depend on their order: the delete fails because only the header
  // is there, and the second add fails because the first one succeeded.
  struct Step {
    const char* line;
    int status;
    const char* err;
  } steps[] = {
      {"/bin/busybox route del default gw 0.0.0.0 dev eth0", 1, "SIOCDELRT: No such process"},
      {"/bin/busybox route add default gw 192.168.1.1 dev eth0", 0, ""},
      {"/bin/busybox route add default gw 192.168.1.1 dev eth0", 1, "SIOCADDRT: File exists"},
      {"/bin/busybox route add default gw 192.168.1.300 dev eth0", 1, "resolving 192.168.1.300"},
      {"/bin/busybox route add default gw", 1, "missing value"},
  };
  for (const auto& s : steps) {
    std::string out;
    EXPECT_EQ(run(s.line, &out), s.status) << s.line;
    // An empty err is found at position 0 of any output, so the successful step checks its status
    // alone.
    EXPECT_NE(out.find(s.err), std::string::npos) << s.line << ": " << out;
  }
  EXPECT_NE(read("/proc/net/route").find("eth0\t00000000\t0101A8C0\t0003\t"), std::string::npos)
      << read("/proc/net/route");
  std::string out;
  EXPECT_EQ(run("route -n", &out), 0);
  EXPECT_NE(out.find("0.0.0.0         192.168.1.1     0.0.0.0         UG"), std::string::npos) << out;
  EXPECT_EQ(run("/bin/busybox route del default gw 0.0.0.0 dev eth0"), 0);
  EXPECT_EQ(read("/proc/net/route").find("eth0"), std::string::npos);
}

TEST_F(CommandsTest, SedEditsTheBootScriptInPlace) {
  write("/mnt/mtd/boot.sh", "#!/bin/sh\n/bin/kiv_8181 auto 2 vga\necho vga vga\n");
  EXPECT_EQ(run("sed -i 's/vga/cv/g' /mnt/mtd/boot.sh"), 0);
  EXPECT_EQ(read("/mnt/mtd/boot.sh"), "#!/bin/sh\n/bin/kiv_8181 auto 2 cv\necho cv cv\n");
  EXPECT_EQ(run("sed -i -e s/cv/vga/ /mnt/mtd/boot.sh"), 0);  // first on each line only
  EXPECT_EQ(read("/mnt/mtd/boot.sh"), "#!/bin/sh\n/bin/kiv_8181 auto 2 vga\necho vga cv\n");
  std::string out;
  // With # as the delimiter the slashes of the path need no escapes. Without -i the result goes to
  // the output and the file stays as it was, which the read below confirms.
  EXPECT_EQ(run("sed 's#/bin/\\(kiv\\)_8181#[\\1]#' /mnt/mtd/boot.sh", &out), 0);
  EXPECT_EQ(out, "#!/bin/sh\n[kiv] auto 2 vga\necho vga cv\n");
  EXPECT_EQ(read("/mnt/mtd/boot.sh"), "#!/bin/sh\n/bin/kiv_8181 auto 2 vga\necho vga cv\n");
  EXPECT_NE(run("sed -i 'y/a/b/' /mnt/mtd/boot.sh"), 0);
  EXPECT_NE(run("sed -i 's/a/b/' /mnt/mtd/none.sh"), 0);
  EXPECT_NE(run("sed -i 's/a/b/' /../etc/passwd"), 0);
}

TEST_F(CommandsTest, SedMatchesAsBasicExpressionsWithinBounds) {
  // Edge cases of matching. x* matches the empty string before each letter and at the end, hence
  // -a-b-c-; ^ holds only at the start of a line, even with g; a last line without a newline gets
  // none; \& is a plain ampersand; of 123 the first two digits become N and the 3 is left over.
  struct Case {
    const char* script;
    const char* in;
    const char* out;
  } cases[] = {
      {"s/x*/-/g", "abc\n", "-a-b-c-\n"},
      {"s/^a/A/g", "aaa\n", "Aaa\n"},
      {"s/a$/Z/", "aaa\naa", "aaZ\naZ"},
      {"s/b*/&&/g", "abba\n", "abbbba\n"},
      {"s/\\(a\\)\\(b\\)/\\2\\1\\&/g", "abab\n", "ba&ba&\n"},
      {"s/[[:digit:]]\\{2\\}/N/g", "a123b45\n", "aN3bN\n"},
      {"s|/|\\||g", "/a/b\n", "|a|b\n"},
      {"s/./\\n/", "ab\n", "\nb\n"},
  };
  for (const Case& c : cases) {
    write("/mnt/mtd/t.sh", c.in);
    std::string out;
    EXPECT_EQ(run(std::string("sed '") + c.script + "' /mnt/mtd/t.sh", &out), 0) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
  }
  std::string out;
  // Back-references in a pattern, over-long lines and files are refused.
  EXPECT_EQ(run("sed 's/\\(a\\)\\1/x/' /mnt/mtd/t.sh", &out), 1);
  EXPECT_NE(out.find("back-references are not supported"), std::string::npos) << out;
  write("/mnt/mtd/t.sh", "short\n" + std::string(5000, 'a') + "\n");
  EXPECT_EQ(run("sed -i s/a*b/x/g /mnt/mtd/t.sh", &out), 4);
  EXPECT_EQ(out, "sed: /mnt/mtd/t.sh: line too long\n");
  // 6 bytes of "short\n", 5000 letters and a newline: 5007. The refused edit must not leave a cut
  // or half-written file.
  EXPECT_EQ(read("/mnt/mtd/t.sh").size(), 5007u);  // left as it was
  // 307200 empty lines, so the size of the whole file is what gets refused, not the length of a
  // line.
  write("/mnt/mtd/t.sh", std::string(300 * 1024, '\n'));
  EXPECT_EQ(run("sed -i s/a/b/ /mnt/mtd/t.sh", &out), 4);
  EXPECT_EQ(out, "sed: /mnt/mtd/t.sh: file too large\n");
}

TEST_F(CommandsTest, DhcpTakesTheBoardsOffer) {
  ASSERT_EQ(board::netif_first_start(), 0);
  write("/proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n");
  std::string out;
  EXPECT_EQ(run("/bin/udhcpc", &out), 1);
  EXPECT_NE(out.find("no lease"), std::string::npos);
  // The offer's fields are address, netmask, gateway and name server; the checks below follow each
  // one to the place where it is put to use.
  write("/board/net/dhcp.server", "192.168.7.20 255.255.255.0 192.168.7.1 192.168.7.2\n");
  EXPECT_EQ(run("/bin/udhcpc", &out), 0);
  EXPECT_NE(out.find("lease of 192.168.7.20 obtained"), std::string::npos) << out;
  EXPECT_EQ(read("/etc/resolv.conf"), "nameserver 192.168.7.2\n");
  EXPECT_EQ(read("/board/net/eth0.lease"), "192.168.7.20 255.255.255.0 192.168.7.1 192.168.7.2\n");
  EXPECT_NE(read("/proc/net/route").find("eth0\t00000000\t0107A8C0\t0003"), std::string::npos);
  // The interface took the leased address.
  board::NetIf eth0;
  ASSERT_TRUE(board::netif_get("eth0", eth0));
  EXPECT_EQ(eth0.addr, 0x1407A8C0u);
  EXPECT_EQ(eth0.netmask, 0x00FFFFFFu);
  EXPECT_EQ(eth0.broadcast, 0xFF07A8C0u);
}

// These tools turn the usual exit status round: 1 means the link is up, or that a stop worked, and
// 0 means there is no link. A caller must not read 0 as success.
TEST_F(CommandsTest, PppoeToolsAnswerOneForUp) {
  write("/etc/ppp/pppoe.conf", "ETH='eth0'\nUSER='alice'\n");
  write("/etc/ppp/pap-secrets", "'alice'        *        'wonder'\n");
  EXPECT_EQ(run("/usr/sbin/pppoe-status"), 0);
  EXPECT_EQ(run("/usr/sbin/pppoe-start"), 0);  // nobody answers on the line
  write("/board/net/pppoe.peer", "alice wrong 10.1.2.3\n");
  EXPECT_EQ(run("/usr/sbin/pppoe-start"), 0);  // wrong password
  write("/board/net/pppoe.peer", "alice wonder 10.1.2.3\n");
  EXPECT_EQ(run("/usr/sbin/pppoe-start"), 1);
  EXPECT_EQ(run("/usr/sbin/pppoe-status"), 1);
  EXPECT_EQ(read("/board/net/ppp0"), "10.1.2.3\n");
  EXPECT_EQ(run("/usr/sbin/pppoe-stop"), 1);
  EXPECT_EQ(run("/usr/sbin/pppoe-status"), 0);
}

// The account as the recorder writes it: pppoe.conf's user a quoted shell
// word, the secrets in pppd's quotes with backslash escapes.
TEST_F(CommandsTest, PppoeAccountsWithAnyCharacter) {
  write("/etc/ppp/pppoe.conf", "ETH='eth0'\nUSER='al ice'\"'\"'s'\nDEFAULTROUTE=yes\n");
  // Three notations of one account: user al ice's, password p w;"#\$'. This file escapes quote and
  // backslash with a backslash, the other two use shell quoting, and the link comes up only if all
  // of them decode to the same text.
  write("/etc/ppp/pap-secrets", "# comment\n'al ice\\'s'  *  'p w;\"#\\\\$\\''\n");
  write("/board/net/pppoe.peer", "'al ice'\"'\"'s' 'p w;\"#\\$'\"'\"'' 10.1.2.3\n");
  EXPECT_EQ(run("/usr/sbin/pppoe-start"), 1);
  EXPECT_EQ(read("/board/net/ppp0"), "10.1.2.3\n");
}

TEST_F(CommandsTest, MountCoversAndRestoresAFolder) {
  std::filesystem::create_directories(root_.dir() + "/board/usb/sdb1");
  std::string part = root_.dir() + "/board/usb/sdb1";
  // The resolver stays set after this statement, so the lambda holds its own copy of the path. It
  // knows /dev/sdb1 alone; any other device fails as not found. The reset at the end of the test
  // keeps it from reaching later ones.
  shell::set_block_resolver([part](const std::string& dev, std::string& folder) {
    folder = part;
    return dev == "/dev/sdb1";
  });
  write("/mnt/usb/old.txt", "old");
  write("/board/usb/sdb1/photo.jpg", "jpeg");
  std::string out;
  EXPECT_EQ(run("mount -t vfat /dev/sdb1 /mnt/usb"), 0);
  EXPECT_EQ(read("/mnt/usb/photo.jpg"), "jpeg");
  EXPECT_FALSE(std::filesystem::exists(root_.dir() + "/mnt/usb/old.txt"));
  EXPECT_EQ(run("mount", &out), 0);
  EXPECT_EQ(out, "/dev/sdb1 on /mnt/usb type vfat (rw)\n");
  // Tried while /dev/sdb1 is still mounted, which is what makes the first line fail as busy. The
  // third names a mount point that climbs out of the root.
  struct Bad {
    const char* line;
    const char* err;
  } bad[] = {
      {"mount -t vfat /dev/sdb1 /mnt/other", "Device or resource busy"},
      {"mount -t vfat /dev/sdc1 /mnt/x", "No such file or directory"},
      {"mount -t vfat /dev/sdb1 /../escape", "Invalid argument"},
      {"umount /mnt/nothing", "can't unmount /mnt/nothing"},
  };
  for (const auto& b : bad) {
    EXPECT_NE(run(b.line, &out), 0) << b.line;
    EXPECT_NE(out.find(b.err), std::string::npos) << b.line << ": " << out;
  }
  // Unmounts by device, though the mount was made on a folder; the covered file must then show
  // again.
  EXPECT_EQ(run("umount /dev/sdb1"), 0);
  EXPECT_EQ(read("/mnt/usb/old.txt"), "old");
  EXPECT_TRUE(shell::mounts_read().empty());
  shell::set_block_resolver(nullptr);
}

TEST(ToolsExecute, NamesAndResults) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  shell::install_builtins();
  struct Case {
    const char* line;
    // The name is taken from the text alone: the folder is dropped, leading blanks are skipped,
    // and busybox gives way to its applet only when one follows.
    const char* name;
  } names[] = {{"/bin/busybox mount -t ext3 a b", "mount"}, {"/usr/sbin/pppoe-status", "pppoe-status"},
               {"  echo x", "echo"}, {"", ""}, {"busybox", "busybox"}};
  for (const auto& c : names) EXPECT_EQ(tools::command_name(c.line), c.name) << c.line;
  std::string text;
  EXPECT_EQ(tools::execute("echo hi > /tmp/out.txt", 1000, text, nullptr), 0);
  // The redirection took the output, so nothing is left for the answer's text.
  EXPECT_EQ(text, "");
  std::ifstream f(root.dir() + "/tmp/out.txt");
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "hi");
}

}  // namespace
