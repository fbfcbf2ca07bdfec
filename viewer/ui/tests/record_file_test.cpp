// "record.xml": saving, listing, finding, replacing, and files that are
// not ours to build upon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "base/temp_root.h"
#include "mobile/codepage.h"
#include "ui/record_file.h"
#include "util/password.h"
#include "xml/xml_document.h"

using namespace kiv;
using namespace kiv::viewer;

namespace {

ServerRecord Record(std::u16string name, std::u16string server, std::u16string port) {
  ServerRecord r;
  r.ip_port = server + u":" + port;
  r.name = name.empty() ? r.ip_port : name;
  r.user = u"admin";
  r.password = u"480721";
  r.server = server;
  r.port = port;
  r.channel_count = u"8";
  r.default_channel = u"3";
  return r;
}

}  // namespace

TEST(RecordFileTest, SaveListFindAndTheFileLayout) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = RecordFilePath();
  EXPECT_EQ(path, root.dir() + "/record.xml");
  EXPECT_TRUE(ListRecordNames(path).empty());
  auto never = [] {
    ADD_FAILURE() << "asked";
    return false;
  };
  ASSERT_EQ(SaveRecord(path, Record(u"", u"10.0.0.5", u"9000"), never), SaveRecordResult::kSaved);
  ServerRecord office = Record(u"office", u"dvr.example", u"9001");
  office.user = u"a<b&c";
  ASSERT_EQ(SaveRecord(path, office, never), SaveRecordResult::kSaved);
  ServerRecord empty_user = Record(u"shop", u"10.0.0.7", u"9002");
  empty_user.user.clear();
  ASSERT_EQ(SaveRecord(path, empty_user, never), SaveRecordResult::kSaved);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = root.read("/record.xml");
  const std::string first =
      "<Quenda>\r\n<Record>\r\n<Name>10.0.0.5:9000</Name>\r\n<Ip-Port>10.0.0.5:9000</Ip-Port>\r\n"
      "<UserName>admin</UserName>\r\n<Password>PV1:";
  EXPECT_EQ(text.substr(0, first.size()), first) << text;
  EXPECT_NE(text.find("<UserName>a&lt;b&amp;c</UserName>"), std::string::npos) << text;
  EXPECT_NE(text.find("<UserName/>"), std::string::npos) << text;
  EXPECT_EQ(text.find("480721"), std::string::npos) << "the password is stored protected only";
  EXPECT_EQ(text.substr(text.size() - 11), "</Quenda>\r\n");

  EXPECT_EQ(ListRecordNames(path), (std::vector<std::u16string>{u"10.0.0.5:9000", u"office", u"shop"}));
  ServerRecord got;
  ASSERT_TRUE(FindRecord(path, u"office", &got));
  EXPECT_EQ(got.user, u"a<b&c");
  EXPECT_EQ(got.password, u"480721");
  EXPECT_EQ(got.server, u"dvr.example");
  EXPECT_EQ(got.port, u"9001");
  EXPECT_EQ(got.channel_count, u"8");
  EXPECT_EQ(got.default_channel, u"3");
  EXPECT_EQ(got.ip_port, u"dvr.example:9001");
  EXPECT_FALSE(FindRecord(path, u"Office", &got));  // case counts
  EXPECT_FALSE(FindRecord(path, u"offic", &got));   // the whole name
}

TEST(RecordFileTest, SameNameAsksAndNeverAddsASecond) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = RecordFilePath();
  ASSERT_EQ(SaveRecord(path, Record(u"home", u"10.0.0.1", u"1"), [] { return false; }), SaveRecordResult::kSaved);
  ASSERT_EQ(SaveRecord(path, Record(u"next", u"10.0.0.2", u"2"), [] { return false; }), SaveRecordResult::kSaved);
  const std::string before = root.read("/record.xml");
  int asked = 0;
  EXPECT_EQ(SaveRecord(path, Record(u"home", u"10.0.0.9", u"9"), [&] { return ++asked, false; }),
            SaveRecordResult::kKept);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(root.read("/record.xml"), before);
  EXPECT_EQ(SaveRecord(path, Record(u"home", u"10.0.0.9", u"9"), [&] { return ++asked, true; }),
            SaveRecordResult::kRemoved);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(ListRecordNames(path), (std::vector<std::u16string>{u"next"}));
  EXPECT_EQ(root.read("/record.xml").find("10.0.0.9"), std::string::npos);
}

TEST(RecordFileTest, HandWrittenFiles) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = RecordFilePath();
  // Two records of one name: the later wins. A record without UserName and
  // Port leaves them empty (not the text of another child).
  root.write("/record.xml",
             "<?xml version=\"1.0\"?>\n<Quenda>\n  <Record><Name>x</Name><UserName>first</UserName>"
             "<Server>s1</Server><Port>1</Port></Record>\n"
             "  <Record><Name>x</Name><Password>plain</Password><Server>s2</Server>"
             "<ChannelCount>4</ChannelCount></Record>\n</Quenda>\n");
  ServerRecord got;
  ASSERT_TRUE(FindRecord(path, u"x", &got));
  EXPECT_EQ(got.server, u"s2");
  EXPECT_TRUE(got.user.empty());
  EXPECT_FALSE(got.has_user);
  EXPECT_TRUE(got.port.empty());
  EXPECT_EQ(got.password, u"plain");  // an older installation's plain text
  EXPECT_TRUE(got.has_channel_count);
  EXPECT_FALSE(got.has_default_channel);

  // A file that is not well-formed is kept aside; the new file is clean.
  const std::string broken = "<Quenda><Record><Name>y</Name></Record>";
  root.write("/record.xml", broken);
  EXPECT_TRUE(ListRecordNames(path).empty());
  ASSERT_EQ(SaveRecord(path, Record(u"z", u"h", u"1"), [] { return false; }), SaveRecordResult::kSaved);
  EXPECT_EQ(root.read("/record.xml.bad"), broken);
  EXPECT_EQ(root.read("/record.xml").substr(0, 10), "<Quenda>\r\n");
  EXPECT_EQ(ListRecordNames(path), (std::vector<std::u16string>{u"z"}));
  XmlDocument doc;
  EXPECT_TRUE(doc.Load(path));

  // A second damaged file goes beside the first, which stays as it was;
  // the report names where it went.
  const std::string cut = root.read("/record.xml").substr(0, 150);
  root.write("/record.xml", cut);
  SaveRecordReport report;
  ASSERT_EQ(SaveRecord(path, Record(u"w", u"h", u"2"), [] { return false; }, &report), SaveRecordResult::kSaved);
  EXPECT_EQ(report.set_aside, path + ".bad.1");
  EXPECT_EQ(report.failed_step, SaveRecordReport::kNoStep);
  EXPECT_EQ(root.read("/record.xml.bad"), broken);
  EXPECT_EQ(root.read("/record.xml.bad.1"), cut);
  EXPECT_EQ(ListRecordNames(path), (std::vector<std::u16string>{u"w"}));
}

// A file in another encoding: one that is not well-formed in it (Latin-1
// letters without a declaration, which makes it UTF-8) is kept aside whole
// like any unreadable file; one that is (UTF-16 or UTF-8 with a mark, a
// declared Latin-1) is read whole and written back in UTF-8 without a mark,
// a save and a removal alike, its declaration then naming UTF-8.
TEST(RecordFileTest, AFileInAnotherEncoding) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = RecordFilePath();
  const std::string body = "<Quenda>\r\n<Record>\r\n<Name>caf\u00e9</Name>\r\n</Record>\r\n</Quenda>\r\n";
  const std::string latin1 = mobile::FromUtf16(28591, mobile::ToUtf16(mobile::CP_UTF8, body));
  ASSERT_NE(latin1.find("caf\xe9</Name>"), std::string::npos);
  root.write("/record.xml", latin1);
  EXPECT_TRUE(ListRecordNames(path).empty());
  SaveRecordReport report;
  ASSERT_EQ(SaveRecord(path, Record(u"z", u"h", u"1"), [] { return false; }, &report), SaveRecordResult::kSaved);
  EXPECT_EQ(report.set_aside, path + ".bad");
  EXPECT_EQ(root.read("/record.xml.bad"), latin1);
  EXPECT_EQ(ListRecordNames(path), (std::vector<std::u16string>{u"z"}));

  std::string utf16 = "\xFF\xFE";
  for (char16_t u : mobile::ToUtf16(mobile::CP_UTF8, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" + body)) {
    utf16 += char(u & 0xFF);
    utf16 += char(u >> 8);
  }
  const struct {
    const char* what;
    std::string bytes;
    const char* declaration;  // of the file written back
  } files[] = {
      {"UTF-16 with its mark and a declaration", utf16, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + body, ""},
      {"declared Latin-1", "<?xml version='1.0' encoding='ISO-8859-1'?>\r\n" + latin1,
       "<?xml version='1.0' encoding='UTF-8'?>\r\n"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    for (bool remove : {false, true}) {
      root.write("/record.xml", f.bytes);
      EXPECT_EQ(ListRecordNames(path), (std::vector<std::u16string>{u"caf\u00e9"}));
      const SaveRecordResult r =
          SaveRecord(path, Record(remove ? u"caf\u00e9" : u"z", u"h", u"1"), [] { return true; }, &report);
      EXPECT_EQ(r, remove ? SaveRecordResult::kRemoved : SaveRecordResult::kSaved);
      EXPECT_EQ(report.set_aside, "");
      const std::string out = root.read("/record.xml");
      EXPECT_EQ(out.substr(0, std::strlen(f.declaration) + 10), std::string(f.declaration) + "<Quenda>\r\n") << out;
      EXPECT_EQ(ListRecordNames(path), remove ? std::vector<std::u16string>{}
                                              : (std::vector<std::u16string>{u"caf\u00e9", u"z"}));
    }
  }
  EXPECT_EQ(root.read("/record.xml.bad.1"), "");  // nothing more set aside
}
