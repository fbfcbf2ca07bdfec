/*
 * Checks the recorder's helpers for the clock chip, serial lines, text parsing, block devices, I2C
 * and mounts against a board that runs under a temporary root directory. Helpers get board paths
 * such as /dev/ttyS1, while the checks look at the same objects from the host side by putting
 * root_.dir() in front. BoardFixture starts and stops the board for each test that needs one, and
 * MountTest adds a tools server and its client on top, started in that order and taken down in
 * reverse. Host programs such as stty and tune2fs serve as independent peers, so those tests need
 * them installed.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "base/console.h"
#include "base/temp_root.h"
#include "board/board.h"
#include "board/i2c.h"
#include "board/models.h"
#include "board/procfs.h"
#include "board/rtc.h"
#include "core/serial.h"
#include "core/sys_utils.h"
#include "core/tools_client.h"
#include "shell/blockdev.h"
#include "shell/interp.h"
#include "tools_server/commands.h"
#include "tools_server/server.h"

using namespace kiv;
using namespace kiv::core;

namespace {

// Reads the whole file anew on each call. A file that can't be opened gives an empty string, the
// same as an empty file.
std::string slurp(const std::string& host) {
  std::ifstream f(host);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Output of a host program (a real outside peer: stty, mke2fs, dumpe2fs).
std::string run_host(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  // If no process could be started, *status keeps its old value, so a caller that checks it should
  // begin with a nonzero one, as the e2fsprogs test does with -1.
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  // Exit codes run from 0 to 255, so -1 is free to mean that the shell did not exit normally, for
  // example because a signal ended it.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Each test gets its own root directory and a freshly started board. root_ is a member, so it
// exists before SetUp and is destroyed only after TearDown has stopped the board that uses it.
class BoardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    shell::install_builtins();
    ASSERT_EQ(board::board_start(), 0);
  }
  void TearDown() override { board::board_stop(); }
  TempRoot root_;
};

// ---- clock -------------------------------------------------------------------

using RtcTest = BoardFixture;

// Follows the clock through its states in order: no driver, driver loaded, time set, chip written
// behind the driver's back, board restarted. Later checks build on the year left by the earlier
// steps.
TEST_F(RtcTest, ClockKeepsTheDriversConventionsAndItsTime) {
  rtc_time_t t{};
  {
    ConsoleCapture cap;
    EXPECT_EQ(rtc_get_time(&t), -1);  // no driver loaded yet
    EXPECT_TRUE(cap.contains("==2==open rtc")) << cap.text();
  }
  ASSERT_EQ(rtc_driver_load(), 0);
  // The blank after the name ends the match there, so a module whose name merely begins with
  // ds1307 would not pass.
  EXPECT_NE(slurp(root_.dir() + "/proc/modules").find("ds1307 "), std::string::npos);

  // 2024-01-02 03:04:05 as the recorder writes it: month 0-11, year from 2000.
  rtc_time_t set{5, 4, 3, 2, 0, 24, 2, 1, 0};
  {
    // One hold of the lock covers both calls, so no other holder can set the clock between the
    // write and the read back.
    std::lock_guard<std::mutex> lk(rtc_lock());
    ASSERT_EQ(rtc_set_time(&set), 0);
    ASSERT_EQ(rtc_get_time(&t), 0);
  }
  EXPECT_EQ(t.tm_year, 24);
  EXPECT_EQ(t.tm_mon, 1);  // read back 1-12
  EXPECT_EQ(t.tm_mday, 2);
  EXPECT_EQ(t.tm_hour, 3);
  EXPECT_EQ(t.tm_min, 4);
  // The clock runs on after being set to second 5, so a reading up to 7 is accepted.
  EXPECT_LE(t.tm_sec - 5, 2);
  EXPECT_EQ(t.tm_wday, 2);  // a Tuesday

  // The same chip on the I2C bus, in BCD.
  i2c_item_t regs[7] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
  ASSERT_EQ(i2c_read_reg_list(board::kDs1307Addr, regs, 7), 1);
  EXPECT_EQ(regs[1].value, 0x04);
  EXPECT_EQ(regs[2].value, 0x03);
  EXPECT_EQ(regs[4].value, 0x02);
  EXPECT_EQ(regs[5].value, 0x01);
  // BCD keeps one decimal digit in each half byte: year 24 is stored as 0x24, not as 0x18.
  EXPECT_EQ(regs[6].value, 0x24);
  // Changes the year directly on the bus. That rtc_get_time then returns 31 shows that it reads
  // this chip and decodes the BCD.
  i2c_item_t year{6, 0x31};
  ASSERT_EQ(i2c_write_reg_list(board::kDs1307Addr, &year, 1), 1);
  ASSERT_EQ(rtc_get_time(&t), 0);
  EXPECT_EQ(t.tm_year, 31);

  // The chip keeps its time over a power cycle of the board.
  board::board_stop();
  ASSERT_EQ(board::board_start(), 0);
  // The restarted board needs the driver loaded again before the clock can be read; only the
  // chip's contents carry over.
  ASSERT_EQ(rtc_driver_load(), 0);
  ASSERT_EQ(rtc_get_time(&t), 0);
  EXPECT_EQ(t.tm_year, 31);
  EXPECT_EQ(t.tm_mon, 1);

  // What the chip cannot hold is refused.
  struct Bad {
    rtc_time_t t;
  } bad[] = {{{0, 0, 0, 1, 12, 24, 0, 0, 0}}, {{0, 0, 0, 31, 3, 24, 0, 0, 0}}, {{0, 0, 0, 1, 0, 100, 0, 0, 0}},
             {{60, 0, 0, 1, 0, 24, 0, 0, 0}}};
  // The four refused dates are month 12 where 11 is the highest, 31 April (month 3 counted from
  // 0), year 100, and second 60.
  for (const auto& b : bad) {
    ConsoleCapture cap;
    EXPECT_EQ(rtc_set_time(&b.t), -2);
    EXPECT_TRUE(cap.contains("RTC_SET_TIME")) << cap.text();
  }
}

// Starts the board itself instead of using BoardFixture, because the variable must be set before
// board_start. It is cleared right afterwards so that boards started later in the process don't
// inherit it.
TEST(RtcAbsent, ProbeFailsButTheDriverIsStillLoaded) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  shell::install_builtins();
  ::setenv("KIV_BOARD_RTC", "absent", 1);
  ASSERT_EQ(board::board_start(), 0);
  ::unsetenv("KIV_BOARD_RTC");
  EXPECT_EQ(rtc_driver_load(), -1);
  EXPECT_NE(slurp(root.dir() + "/proc/modules").find("ds1307 "), std::string::npos);
  rtc_time_t t{};
  EXPECT_EQ(rtc_get_time(&t), -1);
  board::board_stop();
}

// ---- serial ports --------------------------------------------------------------

using SerialTest = BoardFixture;

// The words of "stty -a": flags such as "-parodd" and settings such as "min = 1".
std::set<std::string> stty_words(const std::string& out) {
  std::set<std::string> words;
  std::string w;
  for (char c : out) {
    // Splitting into whole words matters for the flags: a plain search for "parodd" would also
    // succeed inside "-parodd", which means the opposite.
    if (c == ' ' || c == '\n' || c == ';') {
      if (!w.empty()) words.insert(w);
      w.clear();
    } else {
      w += c;
    }
  }
  // The last word may have no separator after it and would otherwise be lost.
  if (!w.empty()) words.insert(w);
  return words;
}

// A pseudo-terminal always keeps 8 data bits without parity generation (the
// kernel forces them); everything else set up by the code shows on it.
TEST_F(SerialTest, SettingsShowOnThePseudoTerminal) {
  struct Case {
    int databits, stopbits;
    char parity;
    int flow, baud;
    // The speed expected afterwards. All rows work on the same open port, so their order counts:
    // the last row asks for 12345 and still expects 2400, the rate set by the row before it.
    std::string speed;
    std::vector<const char*> flags;
  } cases[] = {
      {7, 2, 'e', 0, 57600, "57600", {"cstopb", "-parodd", "inpck", "-ixon", "-ixoff"}},
      {8, 1, 'O', 0, 9600, "9600", {"-cstopb", "parodd", "inpck"}},
      {8, 2, 'S', 1, 2400, "2400", {"cstopb", "inpck"}},  // space: parity off, two stop bits as asked
      {5, 1, 'n', 0, 12345, "2400", {"-cstopb", "-inpck"}},  // a rate not in the table changes nothing
  };
  ConsoleCapture cap;
  // O_NOCTTY keeps the port from becoming the controlling terminal of the test process.
  int fd = serial_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(cap.contains("open successful"));
  for (const auto& c : cases) {
    ASSERT_EQ(SetupSerial(fd, c.databits, c.stopbits, c.parity, c.flow, 1), 1) << c.parity;
    serial_set_speed(fd, c.baud);
    std::string out = run_host("stty -a -F " + root_.dir() + "/dev/ttyS1");
    auto words = stty_words(out);
    EXPECT_NE(out.find("speed " + c.speed + " baud"), std::string::npos) << out;
    // Searched in the raw text, since stty_words cuts "min = 1" into three words.
    EXPECT_NE(out.find("min = 1"), std::string::npos) << out;
    for (const char* f : c.flags) EXPECT_EQ(words.count(f), 1u) << f << " in\n" << out;
    // The raw line set up by serial_open stays raw.
    for (const char* f : {"-icanon", "-echo", "-isig", "-iexten", "-opost", "-icrnl", "-brkint"})
      EXPECT_EQ(words.count(f), 1u) << f << " in\n" << out;
  }
  ::close(fd);
  EXPECT_EQ(serial_open("/dev/ttyS9", O_RDWR), -1);
}

// Works on a bare termios record without a device, so data bits and parity generation can be
// checked here although a pseudo-terminal would override them.
TEST(Serial, DataBitsAndParityInTheRecord) {
  struct Case {
    int databits, stopbits;
    char parity;
    int ok;
    tcflag_t size, parenb, parodd, cstopb, inpck;
  } cases[] = {
      {7, 1, 'e', 1, CS7, PARENB, 0, 0, INPCK},   {8, 2, 'o', 1, CS8, PARENB, PARODD, CSTOPB, INPCK},
      {6, 2, 'S', 1, CS6, 0, 0, CSTOPB, INPCK},   {5, 1, 'N', 1, CS5, 0, 0, 0, 0},
      {9, 1, 'N', 0, 0, 0, 0, 0, 0},              {8, 3, 'N', 0, 0, 0, 0, 0, 0},
      {8, 1, 'x', 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    termios t{};
    // The record starts with bits the setup has to remove: flow control on, 8 data bits and odd
    // parity. A setup that only added bits would fail, for example, with CS7 or with even parity.
    t.c_iflag = IXON | IXOFF;
    t.c_cflag = CS8 | PARODD;
    ASSERT_EQ(serial_setup_termios(&t, c.databits, c.stopbits, c.parity, 0, 4), c.ok) << c.databits << c.parity;
    // For refused settings only the return value counts; the zeros in their rows are never
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & PARENB, c.parenb);
    // PARODD only has a meaning while PARENB is set, so its value is left open when parity is off.
    if (c.parenb) {
      EXPECT_EQ(t.c_cflag & PARODD, c.parodd);
    }
    EXPECT_EQ(t.c_cflag & CSTOPB, c.cstopb);
    EXPECT_EQ(t.c_iflag & INPCK, c.inpck);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    // The last argument ends up in VMIN. With VTIME at 0 a blocking raw read has no timeout and
    // waits for that many bytes.
    EXPECT_EQ(t.c_cc[VMIN], 4);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  termios t{};
  t.c_iflag = IXON | IXOFF;
  ASSERT_EQ(serial_setup_termios(&t, 8, 1, 'N', 1, 1), 1);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));  // flow on leaves them as they were
}

// ---- parsing ----------------------------------------------------------------------

TEST(Parse, WordsAndNumbers) {
  char w[kWordMax + 1];
  // On success the result points at the blank behind the word, so the next call can go on from
  // there. A word that runs to the end of the text counts as not found.
  const char* p = text_next_word("   clean  rest", w);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(w, "clean");
  EXPECT_STREQ(p, " rest");
  EXPECT_EQ(text_next_word("last", w), nullptr);  // no blank after the word
  // The search for the start of a word is bounded: after 60 blanks the word is still found, after
  // 61 it is not.
  EXPECT_EQ(text_next_word((std::string(61, ' ') + "x ").c_str(), w), nullptr);
  EXPECT_NE(text_next_word((std::string(60, ' ') + "x ").c_str(), w), nullptr);
  EXPECT_EQ(text_next_word((std::string(52, 'a') + " ").c_str(), w), nullptr);  // longer than the buffer
  EXPECT_NE(text_next_word((std::string(51, 'a') + " ").c_str(), w), nullptr);

  struct Case {
    std::string text;
    bool found;
    int value;
    std::string rest;
  } ints[] = {
      {"temp -12 C", true, -12, " C"},
      {"Mount count:              7\n", true, 7, "\n"},
      {std::string(62, 'x') + "5", false, 0, ""},
      {std::string(60, 'x') + "5 ", true, 5, " "},
      {"no number", false, 0, ""},
  };
  // The result points just behind the last digit, and text before the number is skipped only up to
  // a limit: 60 characters pass, 62 do not. When nothing is found, the value is not checked.
  for (const auto& c : ints) {
    int v = 0;
    const char* r = parse_int(c.text.c_str(), &v);
    EXPECT_EQ(r != nullptr, c.found) << c.text;
    if (r) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(std::string(r), c.rest) << c.text;
    }
  }
  double d = 0;
  const char* r = parse_float("3.75", &d);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(d, 3.0);
  EXPECT_STREQ(r, ".75");

  // Takes the number behind the first colon, with all its digits. Zero is also the answer when
  // there is no colon or when it comes too late, as at index 61.
  EXPECT_EQ(field_after_colon("scsi_device:1:0:0:0"), 1);
  EXPECT_EQ(field_after_colon("scsi_device:12:0:0:0"), 12);
  EXPECT_EQ(field_after_colon("no colon here"), 0);
  EXPECT_EQ(field_after_colon((std::string(61, 'x') + ":3:").c_str()), 0);
}

// The parsers on the reports of the real e2fsprogs tools.
TEST(Parse, ReadsDumpe2fsAndTune2fsReports) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string img = root.dir() + "/part.img";
  int st = -1;
  run_host("truncate -s 8M " + img, &st);
  ASSERT_EQ(st, 0);
  // -F lets mke2fs work on a plain file, and -j adds the journal that the features check looks
  // for. 8 MiB in blocks of 4096 bytes give the 2048 blocks expected below.
  std::string out = run_host("/sbin/mke2fs -F -q -j -b 4096 -m 0 " + img, &st);
  ASSERT_EQ(st, 0) << out;
  out = run_host("/sbin/tune2fs -c 25 -C 3 " + img, &st);
  ASSERT_EQ(st, 0) << out;

  // Returns what follows "label:" on its line, including the newline. The offset adds 2 for the
  // newline before the label and the colon after it. The closing newline must stay: text_next_word
  // needs a blank behind "clean" and would otherwise return null.
  auto field = [](const std::string& report, const std::string& label) -> std::string {
    size_t at = report.find("\n" + label + ":");
    if (at == std::string::npos) return {};
    return report.substr(at + label.size() + 2, report.find('\n', at + 1) - (at + label.size() + 2) + 1);
  };
  for (const char* cmd : {"/sbin/dumpe2fs -h ", "/sbin/tune2fs -l "}) {
    // The added newline lets a label on the very first line match too, as field looks for a
    // newline before each label.
    std::string report = "\n" + run_host(std::string(cmd) + img, &st);
    ASSERT_EQ(st, 0) << report;
    int v = 0;
    ASSERT_NE(parse_int(field(report, "Maximum mount count").c_str(), &v), nullptr) << report;
    EXPECT_EQ(v, 25);
    ASSERT_NE(parse_int(field(report, "Mount count").c_str(), &v), nullptr);
    EXPECT_EQ(v, 3);
    ASSERT_NE(parse_int(field(report, "Block size").c_str(), &v), nullptr);
    EXPECT_EQ(v, 4096);
    ASSERT_NE(parse_int(field(report, "Block count").c_str(), &v), nullptr);
    EXPECT_EQ(v, 2048);
    char w[kWordMax + 1];
    ASSERT_NE(text_next_word(field(report, "Filesystem state").c_str(), w), nullptr);
    EXPECT_STREQ(w, "clean");
    ASSERT_NE(text_next_word(field(report, "Filesystem features").c_str(), w), nullptr);
    EXPECT_STREQ(w, "has_journal");
  }
}

// ---- block devices ------------------------------------------------------------------

TEST(BlockDevices, FactsFromSysfs) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(board::sysfs_add_block_device("sda", 1, "ATA", "WDC WD5000AAKS", 4), 0);
  EXPECT_EQ(blk_get_scsi_host("sda"), 1);
  char vendor[50] = "?", model[50] = "?";
  EXPECT_EQ(blk_get_model("sda", vendor, model), 1);
  // Both texts come back padded with blanks to their fixed widths, 8 characters for the vendor and
  // 16 for the model, so callers can't compare them with the bare names.
  EXPECT_STREQ(vendor, "ATA     ");
  EXPECT_STREQ(model, "WDC WD5000AAKS  ");
  // Unknown, empty and path-like names all fail. "../sda" and "sda/device" must not lead to some
  // other place in sysfs.
  for (const char* name : {"sdz", "../sda", "", "sda/device"}) {
    EXPECT_EQ(blk_get_scsi_host(name), -1) << name;
    EXPECT_EQ(blk_get_model(name, vendor, model), 0) << name;
  }
  // The vendor can still be read, but one missing file is enough to make the whole call fail.
  std::filesystem::remove(root.dir() + "/sys/block/sda/device/model");
  EXPECT_EQ(blk_get_model("sda", vendor, model), 0);
}

// ---- I2C --------------------------------------------------------------------------------

using I2cTest = BoardFixture;

TEST_F(I2cTest, ModifyRegisterAndProbe) {
  auto bus = board::i2c_bus();
  struct Case {
    // Mode 0 replaces the low n bits: 0xF0 with 5 in 3 bits becomes 0xF5. Mode 1 replaces the high
    // n bits: 0x0F with binary 10 in 2 bits becomes 0x8F. Mode 2 sets or clears bit n alone: bit 4
    // of 0xFF cleared gives 0xEF. With mode 7 the register ends up as 0.
    int mode, n;
    uint8_t before, value, after;
  } cases[] = {
      {0, 3, 0xF0, 0x05, 0xF5}, {1, 2, 0x0F, 0x02, 0x8F}, {2, 4, 0x00, 1, 0x10},
      {2, 4, 0xFF, 0, 0xEF},    {0, 8, 0x12, 0xAB, 0xAB}, {7, 3, 0x5A, 0x01, 0x00},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(bus->set_reg(0x50, 0x23, c.before));
    i2c_item_t item{0x23, c.value};
    EXPECT_EQ(i2c_modify_reg(0x50, &item, c.n, c.mode), 1);
    EXPECT_EQ(bus->reg(0x50, 0x23), c.after) << "mode " << c.mode << " n " << c.n;
  }
  EXPECT_EQ(i2c_probe(0xD0), 0);
  EXPECT_EQ(i2c_probe(0x50), 0);
  EXPECT_EQ(i2c_probe(0x70), 1);  // this board carries TW286x chips

  // Tables: consecutive values, and register/value pairs.
  const uint8_t values[] = {0x11, 0x22, 0x33};
  // With the fourth argument 1, the values go to consecutive registers from 0x40 on, so the third
  // lands in 0x42.
  EXPECT_EQ(I2C_write_default(0x52, values, 3, 1, 0x40), 1);
  EXPECT_EQ(bus->reg(0x52, 0x40), 0x11);
  EXPECT_EQ(bus->reg(0x52, 0x42), 0x33);
  const uint8_t pairs[] = {0xDB, 0xE5, 0xCF, 0x80, 0x99};
  // With the fourth argument 0, the table is read as register and value in turn. The fifth byte,
  // 0x99, has no value to go with it; the two full pairs are still written.
  EXPECT_EQ(I2C_write_default(0x52, pairs, 5, 0, 0), 1);
  EXPECT_EQ(bus->reg(0x52, 0xDB), 0xE5);
  EXPECT_EQ(bus->reg(0x52, 0xCF), 0x80);

  ConsoleCapture cap;
  i2c_item_t item{0x10, 1};
  EXPECT_EQ(i2c_write_reg_list(0x72, &item, 1), -1);
  EXPECT_EQ(i2c_read_reg_list(0x72, &item, 1), -1);
  EXPECT_EQ(i2c_modify_reg(0x72, &item, 1, 0), -1);  // nothing written after a failed read
  EXPECT_TRUE(cap.contains("I2c send error !")) << cap.text();
  EXPECT_TRUE(cap.contains("I2C_RDWR write")) << cap.text();
  EXPECT_EQ(I2C_write_default(0x72, pairs, 4, 0, 0), 1);  // printed, still 1
  EXPECT_TRUE(cap.contains("I2C_write_default error ")) << cap.text();
}

// ---- mounts through the tools server ------------------------------------------------------

class MountTest : public BoardFixture {
 protected:
  // The order matters: the board's root must exist before the partition folder is made in it, and
  // the server must be running before the client is set up.
  void SetUp() override {
    BoardFixture::SetUp();
    tools::install_commands();
    part_ = root_.dir() + "/board/disk/sda1";
    ASSERT_EQ(make_dirs(part_), 0);
    std::string part = part_;
    // The folder serves as the content of /dev/sda1. Any other device is answered with false,
    // which makes mounting /dev/sdb1 fail. The path is captured by value, so the resolver doesn't
    // depend on the fixture object.
    shell::set_block_resolver([part](const std::string& dev, std::string& folder) {
      if (dev != "/dev/sda1") return false;
      folder = part;
      return true;
    });
    ASSERT_EQ(server_.start(), 0);
    ASSERT_EQ(tools_client_init(), 0);
  }
  void TearDown() override {
    tools_client_shutdown();
    server_.stop();
    // The resolver is global to the shell; left in place, it would point later tests to a folder
    // of this test's root.
    shell::set_block_resolver(nullptr);
    BoardFixture::TearDown();
  }
  std::string mounts() { return slurp(root_.dir() + "/proc/mounts"); }
  tools::ToolsServer server_;
  std::string part_;
};

TEST_F(MountTest, MountUnmountAndDeviceNodes) {
  ASSERT_EQ(sh_mkdir("/mnt/sda1"), 0);
  ASSERT_EQ(sh_mount("ext3", "/dev/sda1", "/mnt/sda1", 0), 0);
  EXPECT_EQ(mounts(), "/dev/sda1 /mnt/sda1 ext3 rw,noatime 0 0\n");
  // Written through the mount point and then found in the partition's folder, which proves that
  // the mount really leads there.
  std::ofstream(root_.dir() + "/mnt/sda1/rec.log") << "x";
  EXPECT_TRUE(std::filesystem::exists(part_ + "/rec.log"));
  EXPECT_NE(sh_mount("ext3", "/dev/sda1", "/mnt/sda1", 0), 0);  // already mounted

  // Only the device itself counts: /dev/sda is not /dev/sda1.
  EXPECT_EQ(sh_umount_dev("/dev/sda"), 0);
  // Unmounting a device that isn't mounted returns 0, so only the mount table shows that /dev/sda1
  // was left alone.
  EXPECT_NE(mounts().find("/dev/sda1"), std::string::npos);
  EXPECT_EQ(sh_umount_dev("/dev/sda1"), 0);
  EXPECT_EQ(mounts(), "");
  struct stat st;
  // lstat doesn't follow links, so this passes only if the mount point is a real directory again
  // and not a link to the partition.
  ASSERT_EQ(::lstat((root_.dir() + "/mnt/sda1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(root_.dir() + "/mnt/sda1/rec.log"));

  // The last argument chooses the options: 1 mounts read-only with commit=60, 0 mounted read-write
  // above.
  ASSERT_EQ(sh_mount("ext3", "/dev/sda1", "/mnt/sda1", 1), 0);
  EXPECT_EQ(mounts(), "/dev/sda1 /mnt/sda1 ext3 ro,noatime,commit=60 0 0\n");
  EXPECT_EQ(sh_umount("/mnt/sda1"), 0);
  EXPECT_NE(sh_umount("/mnt/sda1"), 0);  // nothing mounted there any more
  EXPECT_NE(sh_mount("vfat", "/dev/sdb1", "/mnt/sda1", 0), 0);  // no such device

  // Arguments that would not stay one word are refused before anything runs.
  EXPECT_EQ(sh_mkdir("/mnt/a b"), -1);
  EXPECT_EQ(sh_mount("ext3", "/dev/sda1", "/mnt/x;rm", 0), -1);
  EXPECT_EQ(sh_umount("/mnt/'q'"), -1);

  ASSERT_EQ(board::sysfs_add_block_device("sdb", 2, "USB", "Stick", 1), 0);
  EXPECT_EQ(sh_mdev(), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.dir() + "/dev/sdb"));
  EXPECT_TRUE(std::filesystem::exists(root_.dir() + "/dev/sdb1"));
}

TEST_F(MountTest, PowerOnUnmountsEverything) {
  ASSERT_EQ(sh_mkdir("/mnt/sda1"), 0);
  // Written before the mount, so it lies in the directory itself: hidden while the partition is
  // mounted, and visible again only once the mount is gone.
  std::ofstream(root_.dir() + "/mnt/sda1/covered.txt") << "under the mount";
  ASSERT_EQ(sh_mount("ext3", "/dev/sda1", "/mnt/sda1", 0), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.dir() + "/mnt/sda1/covered.txt"));
  // Nothing is unmounted by hand. Client, server and board go down in the reverse order of SetUp,
  // so the empty mount table afterwards is the work of the restart.
  tools_client_shutdown();
  server_.stop();
  board::board_stop();
  ASSERT_EQ(board::board_start(), 0);
  EXPECT_EQ(mounts(), "");
  EXPECT_TRUE(std::filesystem::exists(root_.dir() + "/mnt/sda1/covered.txt"));
  // Leaves a running server for TearDown to stop. The client stays shut down, so TearDown shuts it
  // down a second time.
  ASSERT_EQ(server_.start(), 0);
}

}  // namespace
