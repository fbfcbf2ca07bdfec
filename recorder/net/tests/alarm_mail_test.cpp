// The alarm mail's MIME message: the attachment's type by its first bytes,
// its name, its digest and its base64 lines; settings a mail cannot be sent
// with.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/temp_root.h"
#include "core/config_sections.h"
#include "core/config_store.h"
#include "net/alarm_mail.h"
#include "protocol/alarm_cmd.h"

namespace {

using kiv::net::mime_encode;
using kiv::net::mime_type_of;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/kv.mime.XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    ::unlink((path + "/pic").c_str());
    ::unlink((path + "/out").c_str());
    ::rmdir(path.c_str());
  }
};

std::string read_all(int fd) {
  std::string out;
  char b[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, size_t(n));
  return out;
}

TEST(AlarmMime, TypeByFirstBytes) {
  const struct {
    std::string head;
    const char* want;
  } cases[] = {
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\xFF\xD8", "application/octet-stream"},  // too short for the JPEG mark
      {std::string("\0\0\1\xB3", 4), "video/mpeg"},
      {std::string("\0\0\1\xB4", 4), "application/octet-stream"},
      {"%!PS", "application/postscript"},
      {"", "application/octet-stream"},
      {"hello", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(mime_type_of(reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size()), c.want)
        << c.want;
}

TEST(AlarmMime, MessageCarriesTheWholeFileWithItsDigest) {
  TempDir d;
  // 515 bytes: a JPEG mark, then every byte value twice.
  std::string pic = "\xFF\xD8\xFF";
  for (int r = 0; r < 2; ++r)
    for (int b = 0; b < 256; ++b) pic += char(b);
  {
    FILE* f = std::fopen((d.path + "/pic").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(pic.data(), 1, pic.size(), f);
    std::fclose(f);
  }
  const int out = ::open((d.path + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_EQ(mime_encode(d.path + "/pic", "C:\\snap/dir\\04.jpg", "", "ALARM from DVR: MD alarm, ch[4]", out), 0);
  const std::string m = read_all(out);
  ::close(out);

  EXPECT_EQ(m.rfind("Message-ID: <", 0), 0u);
  EXPECT_NE(m.find("\r\nMime-Version: 1.0\r\nSubject: ALARM from DVR: MD alarm, ch[4]\r\n"
                   "Content-Type: multipart/mixed; boundary=\"-\"\r\n"),
            std::string::npos);
  const std::string part_head =
      "---\r\nContent-Type: image/jpeg; name=\"04.jpg\"\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: inline; filename=\"04.jpg\"\r\nContent-MD5: HCPsaGK0JhrAa8CV1O7a9Q==\r\n\r\n";
  const size_t at = m.find(part_head);
  ASSERT_NE(at, std::string::npos) << m;
  // 688 base64 characters: nine lines of 72 and one of 40, each ended by CRLF.
  const std::string tail = "\r\n-----\r\n";
  ASSERT_GE(m.size(), at + part_head.size() + tail.size());
  ASSERT_EQ(m.substr(m.size() - tail.size()), tail);
  std::string body = m.substr(at + part_head.size(), m.size() - tail.size() - at - part_head.size());
  std::vector<size_t> lengths;
  for (size_t p = 0; p < body.size();) {
    const size_t e = body.find("\r\n", p);
    ASSERT_NE(e, std::string::npos) << "the last line is ended too";
    lengths.push_back(e - p);
    p = e + 2;
  }
  std::vector<size_t> want(9, 72);
  want.push_back(40);
  EXPECT_EQ(lengths, want);
}

TEST(AlarmMime, MissingFileIsRefused) {
  TempDir d;
  const int out = ::open((d.path + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  EXPECT_EQ(mime_encode(d.path + "/none", "01.jpg", "", "s", out), 1);
  EXPECT_EQ(read_all(out), "");
  ::close(out);
}

// The plain mail's Message-ID domain is a whole one whatever the server's
// name: "smtp." dropped only where it leads, an address or a name too short
// for it giving the EHLO name.
TEST(AlarmMailMessageId, TheDomainIsAWholeOne) {
  const struct {
    const char* server;
    const char* ehlo;
    const char* domain;
  } rows[] = {
      {"smtp.example.com", "kiv-dvr.local", "example.com"},
      {"SMTP.Example.org", "kiv-dvr.local", "Example.org"},
      {"mail.example.org", "kiv-dvr.local", "mail.example.org"},
      {"smtp-relay.example.org", "kiv-dvr.local", "smtp-relay.example.org"},
      {"localhost", "kiv-dvr.local", "localhost"},
      {"smtp", "kiv-dvr.local", "smtp"},
      {"mx", "kiv-dvr.local", "mx"},
      {"smtp.", "kiv-dvr.local", "kiv-dvr.local"},
      {"127.0.0.1", "kiv-dvr.local", "kiv-dvr.local"},
      {"smtp.10.0.0.1", "kiv-dvr.local", "kiv-dvr.local"},
      {"::1", "dvr7.example.net", "dvr7.example.net"},
      {"192.0.2.9", "[192.0.2.1]", "[192.0.2.1]"},
      {"mail..example.org", "kiv-dvr.local", "kiv-dvr.local"},
      {"\x1b]0;x\x07.invalid", "kiv-dvr.local", "kiv-dvr.local"},
      {"127.0.0.1", "not a host!", "kiv-dvr.local"},
      {"127.0.0.1", "", "kiv-dvr.local"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(kiv::net::message_id_domain(r.server, r.ehlo), r.domain) << r.server << " / " << r.ehlo;
}

// Settings stored before the set refused line breaks (an older
// configuration) are refused again before anything is sent; a server name
// with control bytes, which the set lets through, reaches the console
// escaped.
TEST(AlarmMailSettings, ALineBreakIsNeverSentAndAServerNameIsPrintedEscaped) {
  kiv::TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(kiv::core::config_init("config8.txt"), 0);
  kiv::proto::cfg_mail_t mail;
  kiv::proto::set_text(mail.server, "localhost");
  kiv::proto::set_text(mail.receiver, "guard@example.org\r\nRCPT TO:<thief@example.org>");
  ASSERT_EQ(kiv::core::cfg_set_mail(mail), 0);
  kiv::ConsoleCapture con;
  uint32_t failed = 0;
  EXPECT_EQ(kiv::net::send_alarm_mail(3, 0, &failed), -1);
  EXPECT_EQ(failed, kiv::proto::SMTP_FAIL_ILLEGAL);
  EXPECT_TRUE(con.contains("smtp: a line break in the mail settings, refused\n")) << con.text();

  con.clear();
  kiv::proto::set_text(mail.server, "\x1b]0;owned\x07\x08\xff.invalid");
  kiv::proto::set_text(mail.receiver, "guard@example.org");
  ASSERT_EQ(kiv::core::cfg_set_mail(mail), 0);
  EXPECT_EQ(kiv::net::send_alarm_mail(3, 0, &failed), -1);
  EXPECT_EQ(failed, kiv::proto::SMTP_FAIL_CONNECT);
  EXPECT_TRUE(con.contains("smtp: server name \"\\x1b]0;owned\\x07\\x08\\xff.invalid\" not found")) << con.text();
  for (const char raw : {'\x1b', '\x07', '\x08', '\xff'}) EXPECT_EQ(con.text().find(raw), std::string::npos);
}

}  // namespace
