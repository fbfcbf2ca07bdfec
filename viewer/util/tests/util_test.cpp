#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/temp_root.h"
#include "mobile/phone.h"
#include "util/logger.h"
#include "util/password.h"
#include "util/registry.h"
#include "util/utilities.h"

using namespace kiv;
using namespace kiv::viewer;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every file below a folder, concatenated.
std::string ReadTree(const std::string& dir) {
  std::string all;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return all;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st {};
    stat(p.c_str(), &st);
    all += S_ISDIR(st.st_mode) ? ReadTree(p) : ReadFile(p);
  }
  closedir(d);
  return all;
}

time_t LocalEpoch(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return mktime(&t);
}

}  // namespace

TEST(ProgramFolder, IsTheTopOfThePhone) {
  WCHAR out[8] = {1, 1};
  EXPECT_EQ(GetProgramFolder(nullptr, out, 8), 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(GetProgramFolder(), u"");
}

TEST(Logger, StampsLinesAndStartsANewFilePastTheLimit) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  clk::configure(LocalEpoch(2009, 3, 5, 8, 4, 9), 0.000001);  // the clock all but stands
  char stamp[100];
  Logger::FormatStamp(stamp, sizeof stamp);
  EXPECT_STREQ(stamp, "2009:3:5-8:4:9");
  Logger& log = Logger::Instance();
  ASSERT_EQ(log.OpenFile(mobile::CREATE_ALWAYS), 1);
  log.Printf("send: socket error, code= %d \r\n", 104);
  std::string path = root.dir() + "/log.txt";
  EXPECT_EQ(ReadFile(path), "2009:3:5-8:4:9send: socket error, code= 104 \r\n\r\n");
  // Log keeps nothing.
  log.Log(Logger::kError, "not in the file");
  EXPECT_EQ(ReadFile(path).find("not in the file"), std::string::npos);
  // Fill past 102400 bytes: the line that crosses stays in the old file,
  // the next one starts a new, empty file.
  std::string chunk(1000, 'x');
  size_t prev = 0;
  for (int i = 0; i < 200; ++i) {
    log.Printf("%s", chunk.c_str());
    size_t now = ReadFile(path).size();
    if (now < prev) break;  // the logger started over after that line
    prev = now;
  }
  size_t line_bytes = strlen(stamp) + chunk.size() + 2;
  EXPECT_LE(prev, size_t(kLogFileLimitBytes));
  EXPECT_GT(prev + line_bytes, size_t(kLogFileLimitBytes));
  EXPECT_EQ(ReadFile(path).size(), 0u);
  log.Printf("send: server close socket.\r\n");
  EXPECT_EQ(ReadFile(path), "2009:3:5-8:4:9send: server close socket.\r\n\r\n");
  // A very long text is cut so that the line ending still fits.
  log.OpenFile(mobile::CREATE_ALWAYS);
  std::string long_text(3000, 'y');
  log.Printf("%s", long_text.c_str());
  std::string line = ReadFile(path);
  EXPECT_EQ(line.size(), strlen(stamp) + 1021 + 2);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  clk::configure(clk::now(), 1.0);
}

TEST(LogMessage, KeepsTheLast64BytesFree) {
  char buf[100];
  LogMessage m(buf, sizeof buf);
  m.Append("count ").AppendInt(-5).Append(" ").Hex().AppendUInt(255).Append(" ").AppendULong(7);
  EXPECT_STREQ(m.c_str(), "count -5 ff 7");
  std::string big(200, 'z');
  m.Append(big.c_str());
  EXPECT_EQ(m.used(), 36u);
  EXPECT_EQ(std::strlen(buf), 36u);
  m.Append("more");
  EXPECT_EQ(m.used(), 36u);
  char tiny[10];
  LogMessage t(tiny, sizeof tiny);  // smaller than the reserve: nothing fits
  t.Append("abc").AppendInt(12345);
  EXPECT_STREQ(t.c_str(), "");
}

TEST(RegistryHelpers, FollowTheReadCreatesWriteNeedsRule) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  // A write before any read fails: the key does not exist yet.
  EXPECT_EQ(WriteRegDword(kSettingsKey, u"port", 8888), 0);
  DWORD port = 1234;
  EXPECT_EQ(ReadRegDword(kSettingsKey, u"port", &port), 0);  // missing: unchanged
  EXPECT_EQ(port, 1234u);
  // The read made the key.
  EXPECT_EQ(WriteRegDword(kSettingsKey, u"port", 8888), 1);
  EXPECT_EQ(WriteRegString(kSettingsKey, u"server", u"192.168.1.20"), 1);
  EXPECT_EQ(ReadRegDword(kSettingsKey, u"port", &port), 1);
  EXPECT_EQ(port, 8888u);
  std::u16string s;
  EXPECT_EQ(ReadRegString(kSettingsKey, u"server", &s), 1);
  EXPECT_EQ(s, u"192.168.1.20");
  // 199 characters read whole, 200 read as missing.
  std::u16string v199(199, u'字');
  std::u16string v200(200, u'a');
  EXPECT_EQ(WriteRegString(kSettingsKey, u"server_list", v199), 1);
  EXPECT_EQ(WriteRegString(kSettingsKey, u"user_list", v200), 1);
  WCHAR out[200];
  EXPECT_EQ(ReadRegString(kSettingsKey, u"server_list", out), 1);
  EXPECT_EQ(std::u16string(out), v199);
  s = u"kept";
  EXPECT_EQ(ReadRegString(kSettingsKey, u"user_list", &s), 0);
  EXPECT_EQ(s, u"kept");
  // A smaller buffer gets the text cut to fit.
  WCHAR small[5];
  EXPECT_EQ(ReadRegString(kSettingsKey, u"server", small, 5), 1);
  EXPECT_EQ(std::u16string(small), u"192.");
}

TEST(Passwords, AreNeverStoredInClear) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  DWORD dummy;
  ReadRegDword(kSettingsKey, u"x", &dummy);
  std::u16string stored = ProtectPassword(u"Sesame#2009abcd");  // 15 characters
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.substr(0, 4), u"PV1:");
  EXPECT_LE(stored.size(), 99u);
  EXPECT_NE(ProtectPassword(u"Sesame#2009abcd"), stored);  // a fresh nonce each time
  ASSERT_EQ(WriteRegString(kSettingsKey, u"password", stored), 1);
  std::u16string back;
  ASSERT_EQ(ReadRegString(kSettingsKey, u"password", &back), 1);
  EXPECT_EQ(UnprotectPassword(back), u"Sesame#2009abcd");
  EXPECT_EQ(UnprotectPassword(ProtectPassword(u"密码")), u"密码");
  // No file of the phone holds the password in clear (8- or 16-bit text).
  std::string all = ReadTree(root.dir());
  EXPECT_EQ(all.find("Sesame"), std::string::npos);
  EXPECT_EQ(all.find(std::string("S\0e\0s\0a\0m\0e", 11)), std::string::npos);
  // An older installation's plain value is returned as it is.
  EXPECT_EQ(UnprotectPassword(u"oldplain"), u"oldplain");
  // A broken or foreign protected value reads as empty.
  EXPECT_EQ(UnprotectPassword(u"PV1:!!!!"), u"");
  EXPECT_EQ(UnprotectPassword(u"PV1:AAAA"), u"");
  // A new key file: the old values read as empty.
  ASSERT_EQ(::unlink((root.dir() + "/phone/protect.key").c_str()), 0);
  EXPECT_EQ(UnprotectPassword(back), u"");
  // A key file that is no key (a folder) is set aside whole by the next
  // protection, which makes a new key: the old values stay unreadable, the
  // new ones open.
  const std::string key = root.dir() + "/phone/protect.key";
  ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);
  const std::u16string again = ProtectPassword(u"abc");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(UnprotectPassword(again), u"abc");
  EXPECT_EQ(UnprotectPassword(back), u"");
  struct stat st;
  ASSERT_EQ(::stat((key + ".bad").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Protection that cannot make a key stores nothing.
  ASSERT_EQ(::unlink(key.c_str()), 0);
  ASSERT_EQ(::mkdir((key + ".tmp").c_str(), 0700), 0);
  EXPECT_EQ(ProtectPassword(u"abc"), u"");
}

// A stored password whose key file is something else than a key (a FIFO
// nobody writes, a link to /dev/zero, a 1 GiB file, a folder) is told apart
// from an empty one, at once.
TEST(Passwords, AnUnreadableOneIsToldApartFromAnEmptyOne) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::u16string stored = ProtectPassword(u"480721"), empty = ProtectPassword(u"");
  ASSERT_FALSE(stored.empty());
  std::u16string pw = u"x";
  EXPECT_TRUE(UnprotectPassword(stored, &pw));
  EXPECT_EQ(pw, u"480721");
  EXPECT_TRUE(UnprotectPassword(empty, &pw));
  EXPECT_EQ(pw, u"");
  EXPECT_TRUE(UnprotectPassword(u"", &pw));      // none stored
  EXPECT_TRUE(UnprotectPassword(u"plain", &pw));  // an older installation's
  EXPECT_EQ(pw, u"plain");
  EXPECT_FALSE(UnprotectPassword(u"PV1:AAAA", &pw));
  const std::string key = root.dir() + "/phone/protect.key";
  ASSERT_EQ(::rename(key.c_str(), (key + ".kept").c_str()), 0);
  const std::function<int()> makers[] = {
      [&] { return ::mkfifo(key.c_str(), 0600); },
      [&] { return ::symlink("/dev/zero", key.c_str()); },
      [&] {
        const int fd = ::open(key.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::ftruncate(fd, off_t(1) << 30) != 0) return -1;
        return ::close(fd);
      },
      [&] { return ::mkdir(key.c_str(), 0700); },
  };
  for (size_t i = 0; i < std::size(makers); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(makers[i](), 0);
    pw = u"x";
    EXPECT_FALSE(UnprotectPassword(stored, &pw));
    EXPECT_EQ(pw, u"");
    EXPECT_FALSE(UnprotectPassword(empty, &pw));
    EXPECT_TRUE(i == 3 ? ::rmdir(key.c_str()) == 0 : ::unlink(key.c_str()) == 0);
  }
  ASSERT_EQ(::rename((key + ".kept").c_str(), key.c_str()), 0);
  EXPECT_TRUE(UnprotectPassword(stored, &pw));
  EXPECT_EQ(pw, u"480721");
}
