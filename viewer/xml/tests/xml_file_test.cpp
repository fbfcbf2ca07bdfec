// XML files: reading and writing in every encoding, result entries, the
// code page names, the UTF-8 test, the declared encoding, the converter,
// and saving safely.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/temp_root.h"
#include "mobile/phone.h"
#include "xml/tests/xml_test_util.h"
#include "xml/xml_document.h"
#include "xml/xml_encoding.h"
#include "xml/xml_scan.h"

namespace kiv::viewer {
namespace {

namespace fs = std::filesystem;
using testing::ExpectIndexMatchesReparse;
using testing::N;
using testing::U;

// Gives each test an empty folder of its own, so tests can count the files in it to show that
// saving left nothing behind. The settings root exists as long as the fixture does.
class XmlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());  // the phone's settings (its language) live in a root
    // The array must be writable: mkdtemp replaces the six X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/kvxml.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // A test may leave a folder without write permission, and its entries could then not be deleted.
  // Permissions are given back from the top down before the removal, and the error code keeps a
  // failure here from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be loaded right after. An existing file is overwritten.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  // Gives the bytes as they are, with no conversion of line ends. A file that cannot be opened
  // reads as empty, so a comparison with the expected content fails by itself.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempRoot root_;
  std::string dir_;
};

// Splits each unit into two bytes in the order asked for and adds no mark; U+00E9 gives E9 00, or
// 00 E9 for big-endian. A pair of surrogates comes out as two units, as in a real file.
std::string Utf16Bytes(std::u16string_view text, bool big_endian) {
  std::string out;
  for (char16_t u : text) {
    char hi = char(u >> 8), lo = char(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// ---------------------------------------------------------------- reading

struct ReadCase {
  const char* what;
  // A std::string, because some rows hold zero bytes, which would end a plain C string.
  std::string bytes;
  const char* text;  // UTF-8 of the expected document text
  // The encoding flags the document must have after the load, which decide how a later save writes
  // it.
  int flags;
  // The expected result text. The table of broken files leaves it, or the text above, null where
  // the row does not compare it.
  const char* result;
  bool well_formed;
};

TEST_F(XmlFileTest, LoadFindsTheEncoding) {
  // This text has 3 + 1 + 1 + 2 + 4 = 11 units in UTF-16 and 3 + 2 + 3 + 4 + 4 = 16 bytes in
  // UTF-8. The two numbers appear as lengths in the entries below, which count bytes or units by
  // the encoding and leave out the mark.
  const std::u16string doc16 = u"<a>\u00E9\u4E2D\U0001F600</a>";
  const std::string doc8 = "<a>\u00E9\u4E2D\U0001F600</a>";
  const ReadCase cases[] = {
      {"UTF-8 without a mark", doc8, doc8.c_str(), 0,
       "<read encoding=\"UTF-8\" length=\"16\"/><converted_to encoding=\"UTF-16\" length=\"11\"/>", true},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + doc8, doc8.c_str(), kXmlUtf8Bom,
       "<bom/><read encoding=\"UTF-8\" length=\"16\"/><converted_to encoding=\"UTF-16\" length=\"11\"/>", true},
      {"UTF-16 little-endian", "\xFF\xFE" + Utf16Bytes(doc16, false), doc8.c_str(), kXmlUtf16Le,
       "<bom/><read encoding=\"UTF-16LE\" length=\"11\"/>", true},
      {"UTF-16 big-endian", "\xFE\xFF" + Utf16Bytes(doc16, true), doc8.c_str(), kXmlUtf16Be,
       "<bom/><read encoding=\"UTF-16BE\" length=\"11\"/><endian_swap/>", true},
      {"zero bytes", std::string("<a>x\0y\0\0</a>", 12), "<a>xy</a>", 0,
       "<read encoding=\"UTF-8\" length=\"12\"/><nulls_removed count=\"3\"/>"
       "<converted_to encoding=\"UTF-16\" length=\"9\"/>",
       true},
      {"zero units", "\xFF\xFE" + Utf16Bytes(std::u16string(u"<a>\0x\0</a>", 10), false), "<a>x</a>", kXmlUtf16Le,
       "<bom/><read encoding=\"UTF-16LE\" length=\"10\"/><nulls_removed count=\"2\"/>", true},
      {"an empty file", "", "", 0, "<read length=\"0\"/>", false},
      {"a mark alone", "\xEF\xBB\xBF", "", kXmlUtf8Bom, "<bom/><read encoding=\"UTF-8\" length=\"0\"/>", false},
      {"declared UTF-8 in any case", "<?xml version='1.0' encoding='uTf-8'?><a>\xC3\xA9</a>",
       "<?xml version='1.0' encoding='uTf-8'?><a>\u00E9</a>", 0,
       "<read encoding=\"uTf-8\" length=\"47\"/><converted_to encoding=\"UTF-16\" length=\"46\"/>", true},
      {"no \"<\" first, nothing declared, valid UTF-8", " \xC3\xA9<a/>", " \u00E9<a/>", 0,
       "<read length=\"7\" encoding=\"UTF-8\"/><utf8_detection/><converted_to encoding=\"UTF-16\" length=\"6\"/>", true},
      {"invalid UTF-8 after \"<\" becomes U+FFFD, and the text is not well-formed", "<a>\xC3\x28\xFF</a>",
       "<a>\uFFFD(\uFFFD</a>", 0,
       "<read encoding=\"UTF-8\" length=\"10\"/><converted_to encoding=\"UTF-16\" length=\"10\"/>"
       "<invalid_text encoding=\"UTF-8\"/>",
       false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Write("in.xml", c.bytes);
    XmlDocument doc;
    // All encoding flags are set beforehand, so a row passes only if the load clears those that do
    // not belong to the file.
    doc.SetFlags(kXmlEncodingFlags);
    EXPECT_EQ(doc.Load(Path("in.xml")), c.well_formed);
    EXPECT_EQ(N(doc.GetDoc()), c.text);
    EXPECT_EQ(doc.GetFlags(), c.flags);
    std::string result = N(doc.GetResult());
    // A text that is not well-formed adds the entries of the parse behind those of the reading,
    // and only the latter are compared here. For an empty text the whole result is compared.
    if (!c.well_formed && !doc.GetDoc().empty()) result = result.substr(0, std::string(c.result).size());
    EXPECT_EQ(result, c.result);
    // Even an empty file gets its records. A pool of size 0 is the sign of a load that failed, as
    // the next test shows.
    EXPECT_GT(doc.PoolSize(), 0);
  }
}

TEST_F(XmlFileTest, FailedReadsLeaveTheDocumentEmpty) {
  XmlDocument doc;
  ASSERT_TRUE(doc.SetDocument(u"<old/>"));
  // Set so that the next load can show which failures touch the flags: one that cannot open the
  // file leaves them alone, while one that gets further replaces them.
  doc.SetFlags(kXmlUtf16Be);
  EXPECT_FALSE(doc.Load(Path("missing.xml")));
  EXPECT_EQ(N(doc.GetResult()), "<file_error msg=\"No such file or directory\" n=\"2\"/>");
  EXPECT_EQ(doc.GetDoc(), u"");
  EXPECT_EQ(doc.PoolSize(), 0);
  EXPECT_FALSE(doc.IsWellFormed());
  EXPECT_EQ(doc.GetFlags(), kXmlUtf16Be);  // the file was never opened
  EXPECT_FALSE(doc.FindElement());

  // A folder opens but cannot be read.
  EXPECT_FALSE(doc.Load(dir_));
  // Opening a folder for reading succeeds on Linux and the read then fails, so this error comes
  // from a later step than the missing file.
  EXPECT_EQ(N(doc.GetResult()), "<file_error msg=\"Is a directory\" n=\"21\"/>");

  // A file too large for the index is refused before anything is read
  // (a sparse file: it takes no disk space).
  {
    int fd = ::open(Path("huge.xml").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size to 3 GiB without writing any data.
    ASSERT_EQ(::ftruncate(fd, off_t(3) << 30), 0);
    ::close(fd);
  }
  EXPECT_FALSE(doc.Load(Path("huge.xml")));
  EXPECT_EQ(N(doc.GetResult()), "<file_error msg=\"File too large\" n=\"27\"/>");
  EXPECT_EQ(doc.GetDoc(), u"");
  EXPECT_EQ(doc.GetFlags(), 0);  // opened: the flags are the file's (none found)

  // After a failed load the document can be built anew.
  ASSERT_TRUE(doc.AddElement(u"Quenda"));
  EXPECT_EQ(N(doc.GetDoc()), "<Quenda/>\r\n");
}

// Code pages other than the UTF ones go through the phone's conversion.
TEST_F(XmlFileTest, OtherCodePages) {
  // The language setting decides the system code page, which is used when a text declares nothing
  // and is not valid UTF-8: 936 for this language and 1252 for the English one further down.
  ASSERT_EQ(mobile::SetPhoneSetting("language", "zh_CN"), 0);
  const std::string gbk_name = "\xC2\xBC\xCF\xF1\xBB\xFA";  // 录像机 in GBK
  // When the system code page is used, the entries name no encoding; a declared one is repeated as
  // the file spells it. Lengths count bytes before the conversion and units after it: the three
  // characters take 6 bytes in GBK, so 11 bytes become 8 units.
  const ReadCase cases[] = {
      {"declared iso-8859-1 in capitals", "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xE9</a>",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\u00E9</a>", 0,
       "<read encoding=\"ISO-8859-1\" length=\"54\"/><converted_to encoding=\"UTF-16\" length=\"54\"/>", true},
      {"no \"<\" first, nothing declared, not UTF-8: the system code page (936 here)", " " + gbk_name + "<a/>",
       " \u5F55\u50CF\u673A<a/>", 0,
       "<read length=\"11\"/><utf8_detection/><converted_to encoding=\"UTF-16\" length=\"8\"/>", true},
      {"a cut mark is no mark", "\xFE<a/>", "\uFFFD<a/>", 0,
       "<read length=\"5\"/><utf8_detection/><converted_to encoding=\"UTF-16\" length=\"5\"/><invalid_text/>",
       false},
      {"bytes invalid in the code page become U+FFFD, and the text is not well-formed",
       "<?xml version='1.0' encoding='gbk'?><a>\xFF" + gbk_name + "</a>",
       "<?xml version='1.0' encoding='gbk'?><a>\uFFFD\u5F55\u50CF\u673A</a>", 0,
       "<read encoding=\"gbk\" length=\"50\"/><converted_to encoding=\"UTF-16\" length=\"47\"/>"
       "<invalid_text encoding=\"gbk\"/>",
       false},
      {"an encoding the phone lacks", "<?xml version='1.0' encoding='x-iscii-de'?><a/>", "", 0,
       "<read encoding=\"x-iscii-de\" length=\"47\"/><unsupported_encoding encoding=\"x-iscii-de\"/>", false},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Write("in.xml", c.bytes);
    XmlDocument doc;
    EXPECT_EQ(doc.Load(Path("in.xml")), c.well_formed);
    EXPECT_EQ(N(doc.GetDoc()), c.text);
    EXPECT_EQ(doc.GetFlags(), c.flags);
    EXPECT_EQ(N(doc.GetResult()), c.result);
    // Of these rows only the unsupported encoding gives an empty text. Such a load must end like a
    // failed read, with no records.
    if (!c.well_formed && c.text[0] == '\0') {
      EXPECT_EQ(doc.PoolSize(), 0);  // left empty
    }
  }

  // English: the system code page is 1252.
  ASSERT_EQ(mobile::SetPhoneSetting("language", "en_US"), 0);
  // The leading space matters: a text that begins with "<" and declares nothing is read as UTF-8.
  // Here E9 followed by a space is not valid UTF-8, so code page 1252 applies, where 80 is the
  // euro sign.
  Write("in.xml", " caf\xE9 \x80<a/>");
  XmlDocument doc;
  EXPECT_TRUE(doc.Load(Path("in.xml")));
  EXPECT_EQ(N(doc.GetDoc()), " caf\u00E9 \u20AC<a/>");
}

TEST_F(XmlFileTest, SavingToOtherCodePages) {
  XmlDocument doc;
  // A character the code page lacks is written as "?" and reported.
  ASSERT_TRUE(doc.SetDocument(u"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\u00E9\u4E2D</a>"));
  // Lost characters do not make the save fail. It returns true and the conversion_loss entry is
  // the only sign, so a caller that cares has to look at the result.
  ASSERT_TRUE(doc.Save(Path("latin.xml")));
  EXPECT_EQ(N(doc.GetResult()),
            "<converted_from encoding=\"UTF-16\" length=\"52\"/><conversion_loss/>"
            "<write encoding=\"iso-8859-1\" length=\"52\"/>");
  EXPECT_EQ(Read("latin.xml"), "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xE9?</a>");

  // "UTF-32" as written is this library's own UTF-32 (little-endian).
  ASSERT_TRUE(doc.SetDocument(u"<?xml version=\"1.0\" encoding=\"UTF-32\"?><a>\U0001F600</a>"));
  ASSERT_TRUE(doc.Save(Path("wide.xml")));
  const std::string wide = Read("wide.xml");
  // The text has 39 + 3 + 1 + 4 = 47 characters, since the pair counts as one, and each takes 4
  // bytes, 188 in all.
  ASSERT_EQ(wide.size(), 4u * 47);  // 48 UTF-16 units, one pair
  // Character 42 is the first one after the declaration and <a>. U+1F600 with its lowest byte
  // first is 00 F6 01 00, and the "<" of the end tag follows.
  EXPECT_EQ(wide.substr(4 * 42, 8), std::string("\x00\xF6\x01\x00<\0\0\0", 8));
  EXPECT_EQ(N(doc.GetResult()),
            "<converted_from encoding=\"UTF-16\" length=\"48\"/><write encoding=\"UTF-32\" length=\"188\"/>");

  // An encoding the phone lacks: nothing is written, the old file stays.
  Write("old.xml", "<old/>");
  ASSERT_TRUE(doc.SetDocument(u"<?xml version=\"1.0\" encoding=\"x-iscii-de\"?><a/>"));
  // The encoding is looked up before the target is touched, so the old content survives.
  EXPECT_FALSE(doc.Save(Path("old.xml")));
  EXPECT_EQ(N(doc.GetResult()), "<unsupported_encoding encoding=\"x-iscii-de\"/>");
  EXPECT_EQ(Read("old.xml"), "<old/>");
  // The three files are latin.xml, wide.xml and old.xml; the refused save left no fourth one
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// ---------------------------------------------------------------- writing

TEST_F(XmlFileTest, SaveWritesTheEncodingItCameFrom) {
  const std::u16string doc16 = u"<a>\u00E9\u4E2D\U0001F600</a>";
  const std::string doc8 = "<a>\u00E9\u4E2D\U0001F600</a>";
  // The same document in four forms. Each is loaded and saved without an edit and must come out
  // byte for byte as it went in, mark included.
  const std::string cases[] = {
      doc8,
      "\xEF\xBB\xBF" + doc8,
      "\xFF\xFE" + Utf16Bytes(doc16, false),
      "\xFE\xFF" + Utf16Bytes(doc16, true),
  };
  // The UTF-16 forms have no conversion entry, as the text is held in UTF-16 already; big-endian
  // only swaps the bytes. Their lengths count units, 11, while the UTF-8 ones count 16 bytes.
  const char* results[] = {
      "<converted_from encoding=\"UTF-16\" length=\"11\"/><write encoding=\"UTF-8\" length=\"16\"/>",
      "<bom/><converted_from encoding=\"UTF-16\" length=\"11\"/><write encoding=\"UTF-8\" length=\"16\"/>",
      "<bom/><write encoding=\"UTF-16LE\" length=\"11\"/>",
      "<bom/><endian_swap/><write encoding=\"UTF-16BE\" length=\"11\"/>",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Write("in.xml", cases[i]);
    XmlDocument doc;
    ASSERT_TRUE(doc.Load(Path("in.xml")));
    ASSERT_TRUE(doc.Save(Path("out.xml")));
    EXPECT_EQ(N(doc.GetResult()), results[i]);
    EXPECT_EQ(Read("out.xml"), cases[i]);
  }
}

TEST_F(XmlFileTest, SaveWithoutAMarkUsesTheDeclaration) {
  XmlDocument doc;
  // SetDocument leaves no encoding flag here, so the save goes by the declaration. Declared UTF-16
  // is written little-endian without a mark, and its length is given in bytes: 47 units make 94.
  ASSERT_TRUE(doc.SetDocument(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00E9</a>"));
  ASSERT_TRUE(doc.Save(Path("out.xml")));
  EXPECT_EQ(N(doc.GetResult()),
            "<converted_from encoding=\"UTF-16\" length=\"47\"/><write encoding=\"UTF-16\" length=\"94\"/>");
  EXPECT_EQ(Read("out.xml"), Utf16Bytes(doc.GetDoc(), false));

  EXPECT_FALSE(doc.SetDocument());  // empty: not well-formed, but it saves
  ASSERT_TRUE(doc.Save(Path("empty.xml")));
  EXPECT_EQ(N(doc.GetResult()), "<write length=\"0\"/>");
  EXPECT_EQ(Read("empty.xml"), "");
  // Set by hand, the flag makes even an empty document write its mark, so the file has 3 bytes
  // although the length reported is 0.
  doc.SetFlags(kXmlUtf8Bom);
  ASSERT_TRUE(doc.Save(Path("empty.xml")));
  EXPECT_EQ(N(doc.GetResult()), "<bom/><write encoding=\"UTF-8\" length=\"0\"/>");
  EXPECT_EQ(Read("empty.xml"), "\xEF\xBB\xBF");
}

TEST_F(XmlFileTest, SaveKeepsTheModeOfTheFileItReplaces) {
  Write("r.xml", "<a/>");
  // A mode that differs from what a new file normally gets, so the check below fails if the save
  // does not carry it over.
  ASSERT_EQ(::chmod(Path("r.xml").c_str(), 0640), 0);
  XmlDocument doc;
  ASSERT_TRUE(doc.Load(Path("r.xml")));
  // After a load there is no main position, so the element goes behind the root at the top level.
  // That makes the text ill-formed, which does not keep it from being saved.
  ASSERT_TRUE(doc.AddElement(u"b"));
  ASSERT_TRUE(doc.Save(Path("r.xml")));
  struct stat st;
  ASSERT_EQ(::stat(Path("r.xml").c_str(), &st), 0);
  // The mask leaves out the file type bits and keeps the permissions together with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Read("r.xml"), "<a/><b/>\r\n");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(XmlFileTest, SaveThroughALinkAndUnderALongName) {
  // A link to the record file stays a link; the file it names is replaced.
  ASSERT_EQ(::mkdir(Path("data").c_str(), 0755), 0);
  Write("data/record.xml", "<a/>");
  // The target is relative to the folder the link is in, not to the working directory of the test,
  // so the save has to resolve it from there.
  ASSERT_EQ(::symlink("data/record.xml", Path("link.xml").c_str()), 0);
  XmlDocument doc;
  ASSERT_TRUE(doc.Load(Path("link.xml")));
  ASSERT_TRUE(doc.AddElement(u"b"));
  ASSERT_TRUE(doc.Save(Path("link.xml")));
  // Renaming a new file onto the link's own path would have replaced the link and left the file
  // behind it unchanged.
  EXPECT_TRUE(fs::is_symlink(Path("link.xml")));
  EXPECT_EQ(Read("data/record.xml"), "<a/><b/>\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("data")), fs::directory_iterator()), 1);

  // A name of 255 bytes, the longest a folder holds, saves too.
  const std::string longest(255, 'r');
  // A temporary name made by adding to this one would be longer than a folder allows, so the save
  // needs a name that does not grow with the target's.
  ASSERT_TRUE(doc.Save(Path(longest)));
  EXPECT_EQ(Read(longest), "<a/><b/>\r\n");
}

// Runs `body` in a child process (as an unprivileged user when the tests
// run as root, so that file permissions apply) and returns its exit code.
template <typename Body>
int RunInChild(Body body, bool drop_privileges) {
  // User ids and resource limits hold for a whole process. Changing them in a child leaves the
  // test runner as it was.
  pid_t pid = ::fork();
  // The child leaves through _exit, so it neither runs the exit handlers of the test program nor
  // flushes output buffers it shares by copy with the parent.
  if (pid == 0) {
    if (drop_privileges && ::geteuid() == 0) {
      // The group goes first: once the user id is no longer root, the process may not change its
      // group any more. Code 90 says that this step failed, so it is not mistaken for a result of
      // the body.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal returns 100 plus the signal's number, so a crash with signal 11
  // shows up as 111.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(XmlFileTest, SaveIntoAReadOnlyFolderKeepsTheOldFile) {
  const std::string folder = Path("ro");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string target = folder + "/record.xml";
  {
    std::ofstream(target, std::ios::binary) << "<Quenda/>\r\n";
  }
  // The file itself may be written by anyone. If the save fails, it is because of the folder,
  // where no new file can be created.
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // A folder made by mkdtemp is open to its owner only, and the unprivileged child has to pass
  // through it to reach the target.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The body reports through its return codes, because a failed check inside the child would not
  // reach the parent's test. Each step has its own number, and 0 means that the save failed with
  // exactly the expected entry.
  int code = RunInChild(
      [&] {
        XmlDocument doc;
        if (!doc.Load(target)) return 1;
        doc.FindElement();
        doc.AddElement(u"Record", u"", kXmlAddChild);
        if (doc.Save(target)) return 2;
        if (N(doc.GetResult()) != "<file_error msg=\"Permission denied\" n=\"13\"/>") return 3;
        return 0;
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Read("ro/record.xml"), "<Quenda/>\r\n");
  // Just the record file: the attempt left nothing else in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(XmlFileTest, SaveThatFailsHalfwayKeepsTheOldFile) {
  const std::string old_text = "<Quenda>\r\n<Record>\r\n<Name>kept</Name>\r\n</Record>\r\n</Quenda>\r\n";
  Write("record.xml", old_text);
  const std::string target = Path("record.xml");
  int code = RunInChild(
      [&] {
        // The disk "fills up" after 64 KiB.
        std::signal(SIGXFSZ, SIG_IGN);
        // With the signal ignored, a write past the limit fails with an error instead of killing
        // the process, so the save sees a failure after part of the data is out.
        rlimit limit{65536, 65536};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        XmlDocument doc;
        if (!doc.Load(target)) return 2;
        doc.FindElement();
        // The text alone takes 100,000 bytes in UTF-8, well above the limit of 65,536, while the
        // old file is far below it.
        doc.AddElement(u"Big", std::u16string(100000, u'x'), kXmlAddChild);
        if (doc.Save(target)) return 3;
        // The conversion is reported before the write fails, so the error is searched for instead
        // of being compared with the whole text.
        if (N(doc.GetResult()).find("<file_error msg=\"File too large\" n=\"27\"/>") == std::string::npos) return 4;
        return 0;
      },
      false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Read("record.xml"), old_text);
  // The half-written file has been removed, and the record file is the only one left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------- record.xml

// The settings dialog's record file: loaded and saved byte for byte, and
// after its middle record is removed and one added it keeps its layout.
TEST_F(XmlFileTest, RecordFileKeepsItsLayout) {
  // Builds one record as it stands in the file. The name is inserted as it is, so callers pass it
  // already escaped; an empty password is written as an empty element.
  auto record = [](const std::string& name, const std::string& server) {
    return "<Record>\r\n<Name>" + name + "</Name>\r\n<Ip+Port>" + server + ":8888</Ip+Port>\r\n<UserName>admin</UserName>\r\n"
           "<Password/>\r\n<Server>" + server + "</Server>\r\n<Port>8888</Port>\r\n<ChannelCount>8</ChannelCount>\r\n"
           "<DefaultChannel>1</DefaultChannel>\r\n</Record>\r\n";
  };
  const std::string file = "<Quenda>\r\n" + record("shop", "10.0.0.1") + record("home &amp; yard", "10.0.0.2") +
                           record("depot", "10.0.0.3") + "</Quenda>\r\n";
  Write("record.xml", file);
  XmlDocument doc;
  ASSERT_TRUE(doc.Load(Path("record.xml")));
  // Loading and saving without an edit must not change a byte, line breaks included.
  ASSERT_TRUE(doc.Save(Path("record.xml")));
  EXPECT_EQ(Read("record.xml"), file);

  // Remove the record named "home & yard", as the dialog finds it.
  ASSERT_TRUE(doc.Load(Path("record.xml")));
  ASSERT_TRUE(doc.FindElement());
  ASSERT_TRUE(doc.IntoElement());
  bool removed = false;
  while (doc.FindElement(u"Record")) {
    // The data comes back with its reference resolved, so it is compared with the plain "&" and
    // not with the "&amp;" of the file.
    if (doc.FindChildElement(u"Name") && doc.GetChildData() == u"home & yard") {
      // RemoveElement acts on the main position, which is still the Record; finding the Name moved
      // only the child position.
      ASSERT_TRUE(doc.RemoveElement());
      removed = true;
      // The removal has moved the main position back to the record before, so the search ends here
      // instead of going on from a changed place.
      break;
    }
  }
  ASSERT_TRUE(removed);
  ASSERT_TRUE(doc.Save(Path("record.xml")));

  // Add one as the root's last child with its eight children.
  ASSERT_TRUE(doc.Load(Path("record.xml")));
  ASSERT_TRUE(doc.FindElement());
  ASSERT_TRUE(doc.IntoElement());
  while (doc.FindElement(u"Record")) {
  }
  // The root becomes the main position again, so child mode adds below it and the new record goes
  // behind the last one, depot.
  ASSERT_TRUE(doc.OutOfElement());
  ASSERT_TRUE(doc.AddElement(u"Record", u"", kXmlAddChild));
  // Enters the new record, which has to be the main position for the eight fields to become its
  // children.
  ASSERT_TRUE(doc.IntoElement());
  const char16_t* fields[][2] = {{u"Name", u"new <one>"}, {u"Ip+Port", u"10.0.0.4:8888"}, {u"UserName", u"admin"},
                                 {u"Password", u""},      {u"Server", u"10.0.0.4"},       {u"Port", u"8888"},
                                 {u"ChannelCount", u"8"}, {u"DefaultChannel", u"1"}};
  // Each call adds behind the child added before it, so the order of the table is the order in the
  // file.
  for (const auto& f : fields) ASSERT_TRUE(doc.AddElement(f[0], f[1], kXmlAddChild));
  ASSERT_TRUE(doc.Save(Path("record.xml")));
  ExpectIndexMatchesReparse(doc);
  // The middle record is gone and the new one has the same layout as the others, with its name
  // escaped. Nothing else in the file has changed.
  EXPECT_EQ(Read("record.xml"), "<Quenda>\r\n" + record("shop", "10.0.0.1") + record("depot", "10.0.0.3") +
                                    record("new &lt;one&gt;", "10.0.0.4") + "</Quenda>\r\n");
}

// ---------------------------------------------------------------- names and tests

TEST(XmlCodePage, NamesIgnoreAsciiCaseExceptUtf32) {
  EXPECT_EQ(XmlCodePageNameCount(), 364u);
  // Names are compared without regard to ASCII case, except that anything beginning with "UTF-32"
  // in capitals gives the library's own page 65005, whatever follows. An empty name gives 0 and an
  // unknown one -1. Nothing is trimmed, so a space at the end makes a name unknown.
  struct Case {
    const char16_t* name;
    int code_page;
  } cases[] = {
      {u"", 0},
      {u"utf-8", 65001},
      {u"UTF-8", 65001},
      {u"uTf8", 65001},
      {u"UTF8", 65001},
      {u"UTF-32", 65005},
      {u"UTF-32BE", 65005},
      {u"UTF-32 anything", 65005},
      {u"utf-32", 12000},
      {u"Utf-32", 12000},
      {u"utf-32be", 12001},
      {u"UTF-32be", 65005},
      {u"ISO-8859-1", 28591},
      {u"iso_8859-1:1987", 28591},
      {u"Shift_JIS", 932},
      {u"GBK", 936},
      {u"gb2312", 936},
      {u"Big5", 950},
      {u"_iso-2022-jp$sio", 50222},
      {u"ISO_646.IRV:1991", 20127},
      {u"windows-1252", 1252},
      {u"x-mac-japanese", 10001},
      {u"EXTENDED_UNIX_CODE_PACKED_FORMAT_FOR_JAPANESE", 20932},
      {u"\u00C9tf-8", -1},  // only ASCII capitals are lowered
      {u"utf-9", -1},
      {u"utf-8 ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(c.name));
    EXPECT_EQ(XmlCodePageFromName(c.name), c.code_page);
  }
  EXPECT_EQ(XmlCodePageFromName(std::u16string(99, u'a')), -1);
  // This name has 5 + 95 = 100 units and the one above has 99, so lengths on both sides of that
  // step are looked up; both are unknown.
  EXPECT_EQ(XmlCodePageFromName(u"utf-8" + std::u16string(95, u' ')), -1);
}

TEST(XmlUtf8Test, SequencesByTheirLeadBits) {
  // The test reads each sequence by the length its lead byte announces and checks that enough
  // continuation bytes follow. It does not look at the value, so an overlong form passes. The
  // count is that of the sequences longer than one byte, and a zero byte ends the test, so the FF
  // behind it is not seen.
  struct Case {
    std::string bytes;
    bool valid;
    size_t count;
    // True when the bytes end inside a sequence. The text is then invalid as well, but the caller
    // can tell a cut from a wrong byte.
    bool cut;
  } cases[] = {
      {"plain", true, 0, false},
      {"\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true, 3, false},
      {"\xC0\xAF", true, 1, false},  // overlong, but its bits say two bytes
      {"\xC3(", false, 0, false},
      {"ab\xE4\xB8", false, 0, true},
      {"\xF8\x80\x80\x80\x80", false, 0, false},
      {std::string("\xC3\xA9\0\xFF", 4), true, 1, false},  // stops at the zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Both start with values that no row expects together, so a function that leaves them
    // unwritten is noticed.
    size_t count = 99;
    bool cut = true;
    EXPECT_EQ(XmlIsValidUtf8(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &count, &cut),
              c.valid);
    if (c.valid) {
      EXPECT_EQ(count, c.count);
    }
    EXPECT_EQ(cut, c.cut);
  }
}

TEST(XmlDeclaredEncoding, DeclarationOrHtmlMeta) {
  // An XML declaration counts only at the very start, and if there is one without an encoding, no
  // meta tag is looked at. In HTML the first Content-Type meta inside the head decides, even when
  // it names no charset; the end of the head, a body or a malformed tag stops the search.
  struct Case {
    const char* text;
    const char* encoding;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "ISO-8859-1"},
      {"<?XML VERSION='1.0' ENCODING='Shift_JIS'?>", "Shift_JIS"},
      {"<?xml version=\"1.0\"?><a/>", ""},
      {" <?xml encoding=\"GBK\"?><a/>", ""},  // not at the very start
      {"<?xml version=\"1.0\"?><html><meta http-equiv=\"Content-Type\" content=\"charset=x\"></html>", ""},
      {"<!DOCTYPE html>\n<HTML><head><META HTTP-EQUIV='content-type' CONTENT='text/html; charset=gb2312'></head>",
       "gb2312"},
      {"<html><head><meta name=\"x\" content=\"charset=no\"><meta http-equiv=\"Content-Type\" "
       "content=\"text/html;charset = big5\"></head></html>",
       "big5"},
      {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html\">"
       "<meta http-equiv=\"Content-Type\" content=\"charset=late\"></head></html>",
       ""},
      {"<html><head></head><meta http-equiv=\"Content-Type\" content=\"charset=x\"></html>", ""},
      {"<body><meta http-equiv=\"Content-Type\" content=\"charset=x\"></body>", ""},
      {"<html><1 bad><meta http-equiv=\"Content-Type\" content=\"charset=x\"></html>", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The name comes back spelled as in the text; turning it into a code page is a separate step.
    EXPECT_EQ(N(XmlFindDeclaredEncoding(U(c.text))), c.encoding);
  }
}

// Fills in one conversion. The length counts units of the source encoding: characters for UTF-32,
// 16-bit units for UTF-16, bytes for UTF-8. Without an output buffer Convert only counts what it
// would write. The pointers are stored as they are, so the buffers must outlive the call.
XmlTextConverter Request(std::u16string_view from, std::u16string_view to, const void* data, size_t units,
                         void* out = nullptr, size_t room = 0) {
  XmlTextConverter c;
  c.from_encoding = from;
  c.to_encoding = to;
  c.from = data;
  c.from_length = units;
  c.to = out;
  c.to_room = room;
  return c;
}

TEST(XmlConverter, Utf32Utf16Utf8) {
  const char32_t wide[] = {U'A', 0xE9, 0x4E2D, 0x1F600};
  char16_t u16[5];
  EXPECT_EQ(Request(u"UTF-32", u"UTF-16", wide, 4).Convert(), 5);  // counting
  EXPECT_EQ(Request(u"UTF-32", u"UTF-16", wide, 4, u16, 5).Convert(), 5);
  EXPECT_EQ(std::u16string(u16, 5), u"A\u00E9\u4E2D\U0001F600");
  // Five units are needed and four fit, so the result is -1 and not a shortened text.
  EXPECT_EQ(Request(u"UTF-32", u"UTF-16", wide, 4, u16, 4).Convert(), -1);  // no room

  uint8_t u8[16];
  // One, two, three and four bytes for the four characters, 10 in all.
  ASSERT_EQ(Request(u"UTF-32", u"utf-8", wide, 4, u8, sizeof u8).Convert(), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u8), 10), "A\u00E9\u4E2D\U0001F600");
  // UTF-32 goes to UTF-8 and UTF-16 only.
  EXPECT_EQ(Request(u"UTF-32", u"windows-1252", wide, 4, u8, sizeof u8).Convert(), 0);

  // UTF-16 to UTF-32: pairs combine, a surrogate without its partner is "?".
  const char16_t units[] = {u'A', 0xD83D, 0xDE00, 0xDC00, u'B', 0xD800};
  char32_t u32[8];
  // A stays, D83D and DE00 join into one character, DC00 gives "?", B stays and the D800 at the
  // end gives "?": five characters from six units.
  ASSERT_EQ(Request(u"UTF-16", u"UTF-32", units, 6, u32, 8).Convert(), 5);
  EXPECT_EQ(std::u32string(u32, 5), U"A\U0001F600?B?");

  // UTF-8 to UTF-32 reads sequences as the UTF-8 test does.
  const std::string bytes = "A\xC3\xA9\xFF\xE4\xB8";
  // The stray FF gives one "?", and the sequence cut off at the end gives one for each of its two
  // bytes.
  ASSERT_EQ(Request(u"utf8", u"UTF-32", bytes.data(), bytes.size(), u32, 8).Convert(), 5);
  EXPECT_EQ(std::u32string(u32, 5), U"A\u00E9???");
}

TEST(XmlConverter, StrictUtf8WithReplacement) {
  // Unlike the UTF-8 test above, this conversion also refuses overlong forms, surrogates and
  // values past U+10FFFF. There each byte gives its own U+FFFD, because the second byte already
  // rules the sequence out. A valid beginning that is merely cut short gives a single one, and the
  // next character is read normally.
  struct Case {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"a\u00E9\u4E2D\U0001F600"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF0\x9F\x98", u"\uFFFD"},                // cut off: one for the whole prefix
      {"\xE2\x82" "A", u"\uFFFDA"},
      {"0123456789abcdef\xFF" "0123456789", u"0123456789abcdef\uFFFD0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(XmlUtf8ToUtf16(c.bytes), c.text);
    // A lone surrogate written out becomes U+FFFD.
  }
  EXPECT_EQ(XmlUtf16ToUtf8(std::u16string(1, char16_t(0xDC00)) + u"x"), "\uFFFDx");
}

// ---------------------------------------------------------------- hostile input

// Every record of a loaded document lies inside its text and starts at a
// "<", and the text holds no zero unit.
void ExpectSoundIndex(const XmlDocument& doc) {
  const std::u16string& text = doc.GetDoc();
  EXPECT_EQ(text.find(u'\0'), std::u16string::npos);
  // A load that failed has no records, not even record 0, so there is nothing more to check.
  if (doc.PoolSize() == 0) return;
  EXPECT_EQ(doc.GetRecord(0).length, int32_t(text.size()));
  for (int32_t i = 1; i < doc.NextFreeRecord(); ++i) {
    const XmlElementRecord r = doc.GetRecord(i);
    ASSERT_GE(r.start, 0);
    // The sum is formed in 64 bits, so a start or length that is far too large cannot wrap round
    // and pass.
    ASSERT_LE(int64_t(r.start) + r.length, int64_t(text.size()));
    ASSERT_EQ(text[size_t(r.start)], u'<');
    ASSERT_LE(r.start_tag_length(), r.length);
  }
}

// Files that are broken at the level of their bytes: cut marks and units,
// declarations that name nothing usable, bytes invalid in their encoding.
TEST_F(XmlFileTest, BrokenFilesLoadToWhatTheyHold) {
  ASSERT_EQ(mobile::SetPhoneSetting("language", "en_US"), 0);  // system code page 1252
  const std::string q200(200, 'q');
  // More than the 1024 bytes in which a declaration is looked for, so the encoding named behind
  // them is not found.
  const std::string spaces(1100, ' ');
  const std::string long_name_text = "<?xml version='1.0' encoding='" + q200 + "'?><a>\u00E9</a>";
  const std::string late_declaration_text = "<?xml version='1.0'" + spaces + "encoding='iso-8859-1'?><a>\u00E9</a>";
  // The lengths follow from the bytes. As UTF-32 the 47 bytes give 11 whole characters, all out of
  // range, and the last 3 bytes are dropped. Of the 20 bytes around the unknown mark 14 are zero,
  // which leaves 6. In the UTF-7 row one zero is a byte and the other appears only on decoding, so
  // zeros are removed before and after the conversion: 52 - 1 - 5 = 46.
  const ReadCase cases[] = {
      {"a lone FF byte", "\xFF", "\u00FF", 0,
       "<read length=\"1\"/><utf8_detection/><converted_to encoding=\"UTF-16\" length=\"1\"/><no_root_element/>",
       false},
      {"a UTF-16 mark and half a unit", "\xFF\xFE<", "", kXmlUtf16Le,
       "<bom/><read encoding=\"UTF-16LE\" length=\"0\"/>", false},
      {"UTF-16 big-endian with an odd byte at the end", std::string("\xFE\xFF\0<\0a\0/\0>\0", 11), "<a/>",
       kXmlUtf16Be, "<bom/><read encoding=\"UTF-16BE\" length=\"4\"/><endian_swap/>", true},
      {"an encoding name over 99 characters: the system code page",
       "<?xml version='1.0' encoding='" + q200 + "'?><a>\xE9</a>",
       long_name_text.c_str(), 0, nullptr, true},
      {"a declaration past the first 1024 bytes is not seen",
       "<?xml version='1.0'" + spaces + "encoding='iso-8859-1'?><a>\xC3\xA9</a>",
       late_declaration_text.c_str(), 0,
       "<read encoding=\"UTF-8\" length=\"1151\"/><converted_to encoding=\"UTF-16\" length=\"1150\"/>", true},
      {"a charset without a value", "<html><head><meta http-equiv='Content-Type' content='text/html; charset='/>"
       "</head><body>\xC3\xA9</body></html>",
       "<html><head><meta http-equiv='Content-Type' content='text/html; charset='/></head><body>\u00E9</body></html>",
       0, "<read encoding=\"UTF-8\" length=\"104\"/><converted_to encoding=\"UTF-16\" length=\"103\"/>", true},
      {"UTF-32 declared over bytes that are not", "<?xml version='1.0' encoding='UTF-32'?><a>x</a>",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", 0,
       "<read encoding=\"UTF-32\" length=\"47\"/><converted_to encoding=\"UTF-16\" length=\"11\"/>"
       "<no_root_element/>",
       false},
      {"every kind of invalid UTF-8, and a sequence cut by the end",
       "<a>\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE4\xB8",
       "<a>\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\uFFFD", 0,
       "<read encoding=\"UTF-8\" length=\"17\"/><converted_to encoding=\"UTF-16\" length=\"16\"/>"
       "<invalid_text encoding=\"UTF-8\"/><unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"16\"/>",
       false},
      {"zero bytes around a mark this library does not know",
       std::string("\0\0\xFE\xFF\0\0\0<\0\0\0a\0\0\0/\0\0\0>", 20),
       "\u00FE\u00FF<a/>", 0,
       "<read length=\"20\"/><nulls_removed count=\"14\"/><utf8_detection/>"
       "<converted_to encoding=\"UTF-16\" length=\"6\"/>",
       true},
      {"nothing but \"<\"", std::string(3000, '<'), nullptr, 0,
       "<read encoding=\"UTF-8\" length=\"3000\"/><converted_to encoding=\"UTF-16\" length=\"3000\"/>"
       "<first_tag_syntax offset=\"0\"/><no_root_element/>",
       false},
      {"UTF-7 that spells a zero character, and a zero byte",
       std::string("<?xml version='1.0' encoding='utf-7'?><a>+AAA-x\0</a>", 52),
       "<?xml version='1.0' encoding='utf-7'?><a>x</a>", 0,
       "<read encoding=\"utf-7\" length=\"52\"/><nulls_removed count=\"2\"/>"
       "<converted_to encoding=\"UTF-16\" length=\"46\"/>",
       true},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Write("in.xml", c.bytes);
    XmlDocument doc;
    EXPECT_EQ(doc.Load(Path("in.xml")), c.well_formed);
    // A null text means that the row checks only the flags, the result and the index; for the 3000
    // "<" the content would add nothing.
    if (c.text) {
      EXPECT_EQ(N(doc.GetDoc()), c.text);
    }
    EXPECT_EQ(doc.GetFlags(), c.flags);
    if (c.result) {
      EXPECT_EQ(N(doc.GetResult()), c.result);
    }
    ExpectSoundIndex(doc);
  }

  // A lone surrogate in a UTF-16 file is not text in UTF-16: the load says
  // so (not well-formed), and the text keeps it as it is, saved back the
  // same way, and written as U+FFFD in UTF-8.
  const std::string lone = "\xFF\xFE" + std::string("<\0a\0>\0\x00\xD8<\0/\0a\0>\0", 16);
  Write("lone.xml", lone);
  XmlDocument doc;
  EXPECT_FALSE(doc.Load(Path("lone.xml")));
  EXPECT_FALSE(doc.IsWellFormed());
  EXPECT_EQ(N(doc.GetResult()), "<bom/><read encoding=\"UTF-16LE\" length=\"8\"/><invalid_text encoding=\"UTF-16LE\"/>");
  EXPECT_EQ(doc.GetDoc(), std::u16string(u"<a>") + char16_t(0xD800) + u"</a>");
  ASSERT_TRUE(doc.Save(Path("lone.xml")));
  EXPECT_EQ(Read("lone.xml"), lone);
  // With no flag and no declaration the save falls back to UTF-8, which cannot hold a lone
  // surrogate.
  doc.SetFlags(0);
  ASSERT_TRUE(doc.Save(Path("lone.xml")));
  EXPECT_EQ(Read("lone.xml"), "<a>\xEF\xBF\xBD</a>");
}

// Random bytes behind the mark or declaration of every kind of encoding
// (stateful ones included): the load never fails for them, never crashes,
// leaves no zero unit in the text, and the document saves again.
TEST_F(XmlFileTest, RandomBytesInEveryEncoding) {
  const std::string heads[] = {
      "",
      "\xEF\xBB\xBF",
      "\xFF\xFE",
      "\xFE\xFF",
      "<?xml version='1.0' encoding='gbk'?>",
      "<?xml version='1.0' encoding='Shift_JIS'?>",
      "<?xml version='1.0' encoding='iso-2022-jp'?>",
      "<?xml version='1.0' encoding='utf-7'?>",
      "<?xml version='1.0' encoding='UTF-32'?>",
      "<?xml version='1.0' encoding='utf-16'?>",
      "<?xml version='1.0' encoding='big5'?>",
      "<?xml version='1.0' encoding='euc-jp'?>",
      "<?xml version='1.0' encoding='gb18030'?>",
  };
  // Markup characters mixed with escape and lead bytes, so that random input often gets as far as
  // tags, shift sequences and half characters instead of failing at once.
  const char pieces[] = "<>/!?&;#=\"' a\x1B$B(J+-\x80\xA1\xFE\xFF\xE4\xB8\xAD";
  std::mt19937 rng(7);
  int round = 0;
  for (const std::string& head : heads) {
    for (int k = 0; k < 40; ++k, ++round) {
      std::string bytes = head;
      const size_t n = rng() % 120;
      // Half of the bytes are arbitrary and half come from the pieces. The 1 taken off leaves out
      // the zero that ends the array.
      for (size_t i = 0; i < n; ++i) bytes += (rng() % 2) ? char(rng()) : pieces[rng() % (sizeof pieces - 1)];
      SCOPED_TRACE("round " + std::to_string(round));
      std::string name = "r";
      name += std::to_string(round);
      name += ".xml";
      Write(name, bytes);
      XmlDocument doc;
      // The return value is not checked, since most of these texts are not well-formed. What
      // counts is that neither a file error nor an unsupported encoding is reported.
      doc.Load(Path(name));
      EXPECT_EQ(doc.GetResult().find(u"file_error"), std::u16string::npos) << N(doc.GetResult());
      EXPECT_EQ(doc.GetResult().find(u"unsupported_encoding"), std::u16string::npos) << N(doc.GetResult());
      ExpectSoundIndex(doc);
      // Whatever the load made of the bytes has to be writable in the same encoding, over the file
      // it came from.
      EXPECT_TRUE(doc.Save(Path(name))) << N(doc.GetResult());
      // Stops at the first bad input, so its trace is not buried under those of later rounds.
      if (HasFailure()) return;
    }
  }
}

// Truncated and randomly damaged documents: no crash under the sanitizers,
// and every element that is well-formed stays reachable.
TEST_F(XmlFileTest, DamagedDocumentsKeepTheirGoodParts) {
  // Has a ">" inside a quoted entity and inside an attribute value, a CDATA section, a comment and
  // an instruction, so that damage can hit each kind of markup.
  const std::string good =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!DOCTYPE Quenda [<!ENTITY e 'x>'>]>\r\n<Quenda a='1>'>\r\n"
      "<Record><Name>one &amp; <![CDATA[two]]></Name><!-- c --><Port>8888</Port></Record>\r\n"
      "<Record><Name>\xE4\xB8\xAD</Name><?pi x?><Port/></Record>\r\n</Quenda>\r\n";
  std::mt19937 rng(11);
  const char pieces[] = "<>/!?-[]'\"=&;# \r\nCDATA";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    // Four kinds of damage take turns: the text is cut at a random length, four bytes are
    // overwritten, six characters are inserted, or up to 199 random markup characters replace the
    // whole text.
    switch (round % 4) {
      case 0: bytes.resize(rng() % (good.size() + 1)); break;
      case 1:
        for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = char(rng());
        break;
      case 2:
        for (int k = 0; k < 6; ++k) bytes.insert(rng() % bytes.size(), 1, pieces[rng() % (sizeof pieces - 1)]);
        break;
      default: {
        bytes.resize(rng() % 200);
        for (char& b : bytes) b = pieces[rng() % (sizeof pieces - 1)];
        break;
      }
    }
    // (A new file each round: rewriting one file makes the file system
    // flush it each time.)
    const std::string name = "bad" + std::to_string(round) + ".xml";
    Write(name, bytes);
    XmlDocument doc;
    doc.Load(Path(name));
    ::unlink(Path(name).c_str());
    // Walk everything the index holds; every element must describe its own text.
    const std::u16string& text = doc.GetDoc();
    // Damage can hit the encoding name in the declaration, and a load that is refused for it
    // leaves no text and no records.
    if (doc.PoolSize() == 0) {  // not read at all
      ASSERT_EQ(text, u"");
      continue;
    }
    for (int32_t i = 1; i < doc.NextFreeRecord(); ++i) {
      XmlElementRecord r = doc.GetRecord(i);
      ASSERT_GE(r.start, 0);
      ASSERT_LE(int64_t(r.start) + r.length, int64_t(text.size()));
      ASSERT_EQ(text[size_t(r.start)], u'<');
      // The values are not compared: the calls only have to get through the damaged text without
      // reading outside it.
      doc.GetData(i);
      doc.GetTagName(i);
    }
    // Every start tag the scanner sees has its record, and every record is
    // reachable from the document by its links.
    int32_t start_tags = 0;
    // Scans the text once more without the document, one node after the other by its length, to
    // get a count that does not depend on the index.
    for (int32_t pos = 0;;) {
      XmlNode n = XmlScanNode(text, pos);
      if (n.kind == XmlNodeKind::kEnd) break;
      if (n.kind == XmlNodeKind::kStartTag) ++start_tags;
      pos += n.length;
    }
    // One is taken off for record 0. The counts agree because these texts are short: a tag that is
    // too long or nested too deeply would have no record.
    ASSERT_EQ(doc.NextFreeRecord() - 1, start_tags) << bytes;
    int32_t reachable = 0;
    int whole_names_found = 0;
    // Holds the first child of each level still to be visited. A list instead of recursion keeps
    // the walk independent of the depth of the document.
    std::vector<int32_t> todo{doc.GetRecord(0).first_child};
    while (!todo.empty()) {
      int32_t i = todo.back();
      todo.pop_back();
      for (; i != 0; i = doc.GetRecord(i).next) {
        XmlElementRecord r = doc.GetRecord(i);
        // The bound also ends the walk if damaged links ever formed a circle, which would
        // otherwise run forever.
        ASSERT_LE(++reachable, start_tags);
        // The end tag </Name> has 7 units, so this counts the elements whose own end tag was
        // found.
        if (doc.GetTagName(i) == u"Name" && r.end_tag_length() == 7) ++whole_names_found;
        if (r.first_child) todo.push_back(r.first_child);
      }
    }
    ASSERT_EQ(reachable, start_tags) << bytes;
    // A cut-off file: every Name element before the cut is found whole.
    if (round % 4 == 0) {
      int whole_names = 0;
      for (size_t at = text.find(u"<Name>"); at != std::u16string::npos; at = text.find(u"<Name>", at + 1)) {
        // In a text that was only cut, at most the last Name can lack its end tag, so finding any
        // </Name> behind the start is enough.
        if (text.find(u"</Name>", at) != std::u16string::npos) ++whole_names;
      }
      ASSERT_EQ(whole_names_found, whole_names) << bytes;
    }
    // Edits on a damaged document keep the index exact.
    if (doc.FindElement() && round % 5 == 0) {
      // A copy, taken so that the trace can show the text before the edit beside the text after
      // it.
      std::u16string before_edit = doc.GetDoc();
      doc.AddElement(u"x", u"y", kXmlAddChild);
      SCOPED_TRACE(N(before_edit) + "\n----\n" + N(doc.GetDoc()));
      ExpectIndexMatchesReparse(doc);
      // The add in child mode left the main position on the element at the top, so this removes it
      // with everything below it and compares the index once more.
      if (doc.GetParentPosition() == 0 && doc.RemoveElement()) ExpectIndexMatchesReparse(doc);
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kiv::viewer
