/*
 * Drives the command interpreter through whole command lines and checks what comes back: the
 * words, the exit status, the collected output and the files left in the root. The word tests call
 * split_words alone and need no root. The others use a fixture that holds a temporary root and
 * installs the built-in commands first, so files are made and inspected through root_path on the
 * same tree the commands act on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/root.h"
#include "base/temp_root.h"
#include "shell/interp.h"

using namespace kiv;

namespace {

// gtest builds a new fixture object for each test, so root_ is made anew each time and files left
// by one test are not carried into the next.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    shell::install_builtins();
  }
  static bool exists(const std::string& target) {
    struct stat st;
    return ::stat(root_path(target).c_str(), &st) == 0;
  }
  // Creates or truncates the file to the single byte "x". The stream is not checked, so the folder
  // has to exist already; otherwise no file appears and a later check fails instead.
  static void touch(const std::string& target) { std::ofstream(root_path(target)) << "x"; }
  static std::string slurp(const std::string& target) {
    std::ifstream f(root_path(target));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  TempRoot root_;
};

}  // namespace

TEST(ShellWords, QuotesAndMetacharacters) {
  auto w = shell::split_words("echo 'a b' \"c;d\" $(id) `id` x;y");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (shell::Argv{"echo", "a b", "c;d", "$(id)", "`id`", "x;y"}));
  EXPECT_FALSE(shell::split_words("echo 'open"));
}

// Every printable character, and texts made of the characters a shell or
// the interpreter treats specially, come back whole from a quoted word.
TEST(ShellWords, QuotedWordsKeepEveryCharacter) {
  // Runs from the blank (0x20) to '~' (0x7e), so both kinds of quote, the backslash and the
  // redirection signs are all in one word.
  std::string printable;
  for (char c = 0x20; c < 0x7f; ++c) printable += c;
  const std::string texts[] = {printable, "", "'", "''", "a'b\"c", " lead and trail ", "p;w&|$\"'<>(){}[]*?~!#",
                               ">out", "2>&1", "/mnt/*", "\\", "tab\there"};
  for (const std::string& t : texts) {
    // The plain words on both sides show that the quoted one neither joins its neighbours nor
    // disappears: the empty text must still give four words.
    const std::string line = "echo x " + shell::quote_word(t) + " y";
    auto w = shell::split_words(line);
    ASSERT_TRUE(w) << line;
    EXPECT_EQ(*w, (shell::Argv{"echo", "x", t, "y"})) << line;
  }
}

TEST_F(ShellTest, QuotedWordsAreNeitherRedirectionsNorGlobs) {
  touch("/lib/modules/a.ko");
  std::string out;
  EXPECT_EQ(shell::run("echo " + shell::quote_word(">/proc/flag") + " " + shell::quote_word("2>&1"), &out), 0);
  EXPECT_EQ(out, ">/proc/flag 2>&1\n");
  EXPECT_FALSE(exists("/proc/flag"));
  EXPECT_EQ(shell::run("echo " + shell::quote_word("/lib/modules/*"), &out), 0);
  // Equality with the second line alone also shows that run replaces the text in `out` rather than
  // adding to it.
  EXPECT_EQ(out, "/lib/modules/*\n");
  // Unquoted, the same words act as before.
  EXPECT_EQ(shell::run("echo /lib/modules/*", &out), 0);
  EXPECT_EQ(out, "/lib/modules/a.ko\n");
}

TEST_F(ShellTest, MetacharactersAreOrdinaryText) {
  std::string out;
  EXPECT_EQ(shell::run("echo hi; rm -rf /mnt", &out), 0);
  EXPECT_EQ(out, "hi; rm -rf /mnt\n");
  EXPECT_TRUE(exists("/mnt/mtd"));
  EXPECT_EQ(shell::run("echo $(rm -rf /mnt) `rm -rf /mnt`", &out), 0);
  EXPECT_TRUE(exists("/mnt/mtd"));
  EXPECT_EQ(shell::run("id", &out), shell::kExitNotFound);
}

TEST_F(ShellTest, RmGlobStaysInsideTheRoot) {
  touch("/lib/modules/a.ko");
  touch("/lib/modules/b.ko");
  EXPECT_EQ(shell::sh_system("rm /lib/modules/*"), 0);
  EXPECT_FALSE(exists("/lib/modules/a.ko"));
  EXPECT_FALSE(exists("/lib/modules/b.ko"));
  EXPECT_TRUE(exists("/lib/modules"));
  std::string out;
  // The first path climbs above the root and the second is the root itself; both must be refused
  // with the tree left as it was.
  EXPECT_NE(shell::run("rm -rf /mnt/../..", &out), 0);
  EXPECT_NE(shell::run("rm -rf /", &out), 0);
  EXPECT_TRUE(exists("/mnt/mtd"));
  // Options after the paths, as busybox takes them; "--" ends the options.
  ASSERT_EQ(make_dirs(root_path("/bin/web")), 0);
  touch("/bin/web/index.html");
  EXPECT_EQ(shell::run("rm /bin/web -rR", &out), 0) << out;
  EXPECT_FALSE(exists("/bin/web"));
  touch("/-f");
  EXPECT_EQ(shell::run("rm -- /-f", &out), 0) << out;
  EXPECT_FALSE(exists("/-f"));
}

TEST_F(ShellTest, RedirectionsWriteSandboxFiles) {
  EXPECT_EQ(shell::run("echo 1 > /proc/flag"), 0);
  EXPECT_EQ(shell::run("echo 2 >>/proc/flag"), 0);
  EXPECT_EQ(slurp("/proc/flag"), "1\n2\n");
  std::string out;
  EXPECT_EQ(shell::run("cat /nothing 2>/dev/null", &out), 1);
  EXPECT_EQ(out, "");
  // Here standard error follows standard output into /dev/null, yet the status is still the one
  // cat returned.
  EXPECT_EQ(shell::run("cat /nothing > /dev/null 2>&1", &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(shell::run("echo x >", &out), shell::kExitUsage);
  EXPECT_NE(shell::run("echo x > /../escape"), 0);
}

TEST_F(ShellTest, EmittedOutputReachesARedirectedFileAtOnce) {
  std::string seen;
  shell::register_command("progress", [&](const shell::Argv&, shell::Io& io) {
    io.emit("10%\n");
    seen = slurp("/tmp/progress.out");  // already in the file while the command runs
    io.out += "done\n";
    return 0;
  });
  // The file starts out holding "x", so the exact comparison below also shows that ">" empties it
  // before the command writes.
  touch("/tmp/progress.out");
  EXPECT_EQ(shell::run("progress > /tmp/progress.out"), 0);
  // Checked before the second run, because that run calls the same lambda and sets `seen` again.
  EXPECT_EQ(seen, "10%\n");
  EXPECT_EQ(slurp("/tmp/progress.out"), "10%\ndone\n");
  std::string out;
  EXPECT_EQ(shell::run("progress", &out), 0);
  EXPECT_EQ(out, "10%\ndone\n");
}

TEST_F(ShellTest, BusyboxAppletsAndModules) {
  EXPECT_EQ(shell::run("/bin/busybox mkdir -p /mnt/sda1/x"), 0);
  EXPECT_TRUE(exists("/mnt/sda1/x"));
  touch("/lib/modules/ds1307.ko");
  EXPECT_EQ(shell::run("insmod /lib/modules/ds1307.ko"), 0);
  // The blank after the name makes sure the entry is "ds1307" without its ".ko" ending.
  EXPECT_NE(slurp("/proc/modules").find("ds1307 "), std::string::npos);
  EXPECT_EQ(shell::run("insmod /lib/modules/missing.ko"), 1);
  EXPECT_EQ(shell::run("devmem 0x98400008 32 0xd7"), 0);
  EXPECT_NE(slurp("/board/devmem.log").find("0x98400008 32 0xd7"), std::string::npos);
}
