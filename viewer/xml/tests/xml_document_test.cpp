// The XML document: parsing and its result entries, navigation, reading,
// editing, escaping and the record pool.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "xml/tests/xml_test_util.h"
#include "xml/xml_document.h"
#include "xml/xml_gap_text.h"

namespace kiv::viewer {
namespace {

using testing::ExpectIndexMatchesReparse;
using testing::N;
using testing::U;

// ---------------------------------------------------------------- parsing

struct ParseCase {
  const char* what;
  const char* text;
  // Expected both from SetDocument's return value and from IsWellFormed afterwards, so a row also
  // checks that the two agree.
  bool well_formed;
  // The whole result text, compared exactly: one entry too many or another order fails the row. An
  // empty string does not imply a well-formed text, since the empty document is not well-formed
  // and still reports nothing.
  const char* result;
};

// Each row is parsed in a document of its own, so no result entry or record carries over to the
// next. The verdict, the result text and the length and flags of record 0 are all checked against
// the same row.
TEST(XmlParse, WellFormednessAndResultEntries) {
  // Offsets count units from the start of the text. For an unended tag, offset is where the tag
  // begins and offset2 is where it was given up: one past the "<" of the end tag that closed it
  // from outside, or the text's length when the text ran out. In "<a><b></a>" the </a> begins at
  // 6, so offset2 is 7; in "<a><b><c>" all three get 9. A bad tag runs on to the next ">", so "<2
  // x</a>" swallows the </a> and leaves a unended at 13.
  const ParseCase cases[] = {
      {"one element", "<a/>", true, ""},
      {"declaration, comments and whitespace outside the root", "<?xml version=\"1.0\"?>\r\n<!-- c -->\n<a>x</a>\n<!-- d -->\n",
       true, ""},
      {"b unended inside a", "<a><b></a>", false, "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/>"},
      {"two root siblings", "<a/><b/>", false, "<root_has_sibling/>"},
      {"empty text", "", false, ""},
      {"no element", "just text", false, "<no_root_element/>"},
      {"only whitespace and a comment", " <!-- x --> ", false, "<no_root_element/>"},
      {"'>' in a quoted value", "<a x=\"1>2\" y='>'><b/></a>", true, ""},
      {"lone end tag", "<a></b></a>", false, "<lone_end_tag tagname=\"b\" offset=\"3\"/>"},
      {"end tag names compare exactly", "<a></A>", false,
       "<lone_end_tag tagname=\"A\" offset=\"3\"/><unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"7\"/>"},
      {"a digit after <", "<a>1 <2 x</a>", false,
       "<first_tag_syntax offset=\"5\"/><unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"13\"/>"},
      {"<! and a letter", "<a><!x></a>", false, "<exclamation_tag_syntax offset=\"3\"/>"},
      {"<!- without a second -", "<a><!-x></a>", false, "<comment_tag_syntax offset=\"3\"/>"},
      {"<![ without C", "<a><![x></a>", false, "<cdata_section_syntax offset=\"3\"/>"},
      {"a bad declaration in the document type", "<!DOCTYPE a [<!X>]><a/>", false,
       "<doctype_tag_syntax offset=\"0\"/>"},
      {"document type with quoted '>', comments and instructions",
       "<!DOCTYPE a [<!ENTITY e \"x>y\"><!ATTLIST a b CDATA '>'><!-- > --><?p > ?>]><a/>", true, ""},
      {"CDATA holding markup", "<a><![CDATA[<b></a>]]></a>", true, ""},
      {"cut off in a comment", "<a><!-- x", false,
       "<unterminated_tag_syntax type=\"comment\" offset=\"3\"/>"
       "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"9\"/>"},
      {"cut off in a start tag", "<a><b x='", false,
       "<unterminated_tag_syntax type=\"start_tag\" offset=\"3\"/>"
       "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"9\"/>"},
      {"cut off in an end tag", "<a></a", false,
       "<unterminated_tag_syntax type=\"end_tag\" offset=\"3\"/>"
       "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"6\"/>"},
      {"cut off after <", "<a/><", false, "<unterminated_tag_syntax type=\"tag\" offset=\"4\"/>"},
      {"cut off in CDATA", "<a/><![CDATA[x", false,
       "<unterminated_tag_syntax type=\"cdata_section\" offset=\"4\"/>"},
      {"cut off in an instruction", "<a/><?p x", false,
       "<unterminated_tag_syntax type=\"processing_instruction\" offset=\"4\"/>"},
      {"cut off in the document type", "<!DOCTYPE a [<!ENTITY x 'y'>", false,
       "<unterminated_tag_syntax type=\"document_type\" offset=\"0\"/><no_root_element/>"},
      {"\"<!---->\" is a whole comment, \"<!-->\" is not", "<a><!----></a><!-->", false,
       "<unterminated_tag_syntax type=\"comment\" offset=\"14\"/>"},
      {"an end tag closes the innermost open tag of its name", "<a><b><a><c></a></b></a>", false,
       "<unended_start_tag tagname=\"c\" offset=\"9\" offset2=\"13\"/>"},
      {"an end tag below an open tag of the same name", "<a><b><a></b></a>", false,
       "<unended_start_tag tagname=\"a\" offset=\"6\" offset2=\"10\"/>"},
      {"an end tag whose start tag was closed already", "<a><b></b></b></a>", false,
       "<lone_end_tag tagname=\"b\" offset=\"10\"/>"},
      {"names reopened after they closed", "<x><a><a></a></a><a></a></x>", true, ""},
      {"unended elements at the end of the text become siblings", "<a><b><c>", false,
       "<unended_start_tag tagname=\"a\" offset=\"0\" offset2=\"9\"/>"
       "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"9\"/>"
       "<unended_start_tag tagname=\"c\" offset=\"6\" offset2=\"9\"/><root_has_sibling/>"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocument doc;
    EXPECT_EQ(doc.SetDocument(U(c.text)), c.well_formed);
    EXPECT_EQ(doc.IsWellFormed(), c.well_formed);
    EXPECT_EQ(N(doc.GetResult()), c.result);
    // Record 0 stands for the document itself and covers the whole text, even an empty one. The
    // texts are plain ASCII, so their byte count is also their count of UTF-16 units.
    EXPECT_EQ(doc.GetRecord(0).length, int32_t(std::string_view(c.text).size()));
    // Syntax errors, lone end tags and unended elements mark the document.
    const std::string result = c.result;
    // The expected flag is derived from the expected entries, so the table needs no column for it.
    // A missing root or a second root does not count here: "<a/><b/>" is not well-formed, yet its
    // record 0 stays unmarked.
    const bool errors = result.find("syntax") != std::string::npos || result.find("lone_") != std::string::npos ||
                        result.find("unended_") != std::string::npos;
    EXPECT_EQ(bool(doc.GetRecord(0).flags & kXmlRecordIllFormed), errors);
  }
}

TEST(XmlParse, UnendedElementIsIndexedWithoutEndTag) {
  XmlDocument doc;
  // Records are numbered in the order of the start tags, with 0 kept for the document, so a is
  // record 1 and b is record 2.
  doc.SetDocument(u"<a><b></a>");
  XmlElementRecord a = doc.GetRecord(1);
  XmlElementRecord b = doc.GetRecord(2);
  EXPECT_EQ(N(doc.GetTagName(1)), "a");
  EXPECT_EQ(a.start, 0);
  // The whole text, 3 + 3 + 4 units: the element runs from its start tag to the end of its own end
  // tag.
  EXPECT_EQ(a.length, 10);
  EXPECT_EQ(a.start_tag_length(), 3);
  EXPECT_EQ(a.end_tag_length(), 4);
  EXPECT_EQ(a.depth(), 0);
  EXPECT_EQ(N(doc.GetTagName(2)), "b");
  EXPECT_EQ(b.start, 3);
  // Without an end tag the element covers its start tag alone, and whatever follows belongs to the
  // parent.
  EXPECT_EQ(b.length, 3);
  EXPECT_EQ(b.end_tag_length(), 0);
  EXPECT_TRUE(b.flags & kXmlRecordNoEndTag);
  EXPECT_EQ(b.parent, 1);
  EXPECT_EQ(b.depth(), 1);
  EXPECT_FALSE(a.flags & kXmlRecordNoEndTag);
  EXPECT_TRUE(doc.GetRecord(0).flags & kXmlRecordIllFormed);
}

TEST(XmlParse, UnendedElementHandsItsChildrenUp) {
  XmlDocument doc;
  doc.SetDocument(u"<r><a><b><x/></b><c/></r>");
  // a is closed by </r> as unended: b and c follow it as children of r,
  // one level higher than they were written.
  ASSERT_TRUE(doc.FindElement(u"r"));
  std::vector<std::string> children;
  // Without a name FindChildElement stops at each child in turn and returns false after the last,
  // which ends the loop.
  while (doc.FindChildElement()) {
    children.push_back(N(doc.GetTagName(doc.GetChildPosition())));
    XmlElementRecord r = doc.GetRecord(doc.GetChildPosition());
    EXPECT_EQ(r.parent, doc.GetMainPosition());
    EXPECT_EQ(r.depth(), 1);
  }
  EXPECT_EQ(children, (std::vector<std::string>{"a", "b", "c"}));
  // The unended a keeps no children at all, so nothing is reachable both through a and through r.
  EXPECT_EQ(doc.GetRecord(2).first_child, 0);
  // x stays below b, at depth 2.
  XmlElementRecord x = doc.GetRecord(4);
  EXPECT_EQ(N(doc.GetTagName(4)), "x");
  EXPECT_EQ(x.parent, 3);
  EXPECT_EQ(x.depth(), 2);
  // The first child's previous link names the new last sibling.
  XmlElementRecord a = doc.GetRecord(2);
  EXPECT_EQ(N(doc.GetTagName(a.prev)), "c");
}

TEST(XmlParse, ErrorFlagsMarkTheContainer) {
  XmlDocument doc;
  doc.SetDocument(u"<r><a></x></a><b/></r>");
  EXPECT_TRUE(doc.GetRecord(2).flags & kXmlRecordErrorInside);   // a holds the lone end tag
  EXPECT_FALSE(doc.GetRecord(3).flags & kXmlRecordErrorInside);  // b does not
  EXPECT_TRUE(doc.GetRecord(0).flags & kXmlRecordIllFormed);
  // An unended element passes the flag on to its parent.
  doc.SetDocument(u"<r><a><b></y></r>");
  // The </y> is met while b is the innermost open element, so b is marked first. Then </r> closes
  // b and a as unended, and the mark climbs from record 3 to record 2 and on to r, record 1.
  EXPECT_TRUE(doc.GetRecord(3).flags & kXmlRecordErrorInside);
  EXPECT_TRUE(doc.GetRecord(2).flags & kXmlRecordErrorInside);
  EXPECT_TRUE(doc.GetRecord(1).flags & kXmlRecordErrorInside);
}

TEST(XmlParse, OverlongTagsAndDeepNestingAreErrorsNotWrappedFields) {
  // A start tag longer than its 22-bit field.
  std::u16string huge = u"<r><a v=\"" + std::u16string(kXmlMaxStartTagLength, u'x') + u"\"><c/></a><b/></r>";
  XmlDocument doc;
  // The attribute value alone is as long as the limit, so the quotes, the name and the brackets
  // push the tag 8 units past it.
  EXPECT_FALSE(doc.SetDocument(huge));
  // The oversized tag is the only entry: the </a> that belongs to it is not reported a second time
  // as a lone end tag.
  EXPECT_EQ(N(doc.GetResult()), "<tag_too_long offset=\"3\"/>");
  ASSERT_TRUE(doc.FindElement(u"r"));
  std::vector<std::string> children;
  while (doc.FindChildElement()) children.push_back(N(doc.GetTagName(doc.GetChildPosition())));
  // The a has no record, so c moves up and stands beside b as a child of r.
  EXPECT_EQ(children, (std::vector<std::string>{"c", "b"}));
  ExpectIndexMatchesReparse(doc);

  // An end tag longer than its 10-bit field.
  std::u16string name(1100, u'n');
  // The start tag takes 1100 + 2 units and fits its field, while the end tag takes 1103 and a
  // 10-bit field ends at 1023. The end tag begins at 3 + 1102 = 1105, the offset reported.
  doc.SetDocument(u"<r><" + name + u"></" + name + u"></r>");
  EXPECT_FALSE(doc.IsWellFormed());
  // The first 28 characters hold just the first entry's name and offset, which leaves open what
  // follows it.
  EXPECT_EQ(N(doc.GetResult()).substr(0, 28), "<tag_too_long offset=\"1105\"/");
  ASSERT_TRUE(doc.FindChildElement());
  XmlElementRecord r = doc.GetRecord(doc.GetChildPosition());
  // An end tag that cannot be recorded is treated as absent, so the element keeps its start tag
  // only instead of a length that wrapped around.
  EXPECT_TRUE(r.flags & kXmlRecordNoEndTag);
  EXPECT_EQ(r.start_tag_length(), 1102);

  // Nesting deeper than the 16-bit depth field, parsed without recursion.
  const int levels = kXmlMaxDepth + 50;
  // Built as one chain: the surplus start tags and the leaf lie below the deepest level the index
  // can hold, and every start tag has its end tag.
  std::u16string deep;
  for (int i = 0; i < levels; ++i) deep += u"<d>";
  deep += u"<leaf>x</leaf>";
  for (int i = 0; i < levels; ++i) deep += u"</d>";
  EXPECT_FALSE(doc.SetDocument(deep));
  // Depths 0 to 65535 fit the field, which makes 65536 elements of 3 units each. The first tag
  // beyond them starts at 3 * 65536 = 196608.
  EXPECT_NE(N(doc.GetResult()).find("<nesting_too_deep offset=\"196608\"/>"), std::string::npos);
  // Record 0 for the document plus one record for each depth from 0 to the limit; the elements
  // that lie too deep take none.
  EXPECT_EQ(doc.NextFreeRecord(), kXmlMaxDepth + 2);
  XmlElementRecord deepest = doc.GetRecord(kXmlMaxDepth + 1);
  EXPECT_EQ(deepest.depth(), kXmlMaxDepth);
  EXPECT_EQ(deepest.end_tag_length(), 4);  // its own end tag found it
  // Element 1 reaches the end of the text only if the end tags of the elements without records
  // were counted too. Were they matched to indexed elements instead, the outermost one would close
  // 50 tags early.
  EXPECT_EQ(doc.GetRecord(1).length, int32_t(deep.size()));

  // The same depth followed by a flood of end tags that match nothing: each
  // end tag finds its start tag (or that there is none) in one look-up, so
  // the text costs one pass, and the result text stays near its cap.
  std::u16string flood;
  for (int i = 0; i < levels; ++i) flood += u"<d>";
  for (int i = 0; i < 200000; ++i) flood += u"</x>";
  for (int i = 0; i < levels; ++i) flood += u"</d>";
  EXPECT_FALSE(doc.SetDocument(flood));
  // There are 200,000 lone end tags, but entries stop being added once the text holds 1000
  // characters, so only the last one can reach past that.
  EXPECT_LT(doc.GetResult().size(), 1100u);
  // The unmatched end tags closed nothing: every element has its own end tag.
  EXPECT_EQ(doc.GetRecord(1).length, int32_t(flood.size()));
  EXPECT_EQ(doc.NextFreeRecord(), kXmlMaxDepth + 2);
  for (int32_t i = 1; i < doc.NextFreeRecord(); ++i) {
    ASSERT_EQ(doc.GetRecord(i).end_tag_length(), 4) << i;
  }
  // Without the too deep tags the first unmatched end tag is reported.
  doc.SetDocument(flood.substr(3 * 50, flood.size() - 7 * 50));
  // The substring drops 50 start tags of 3 units from the front and 50 end tags of 4 units from
  // the back. That leaves as many pairs as the depth limit, so the first </x> begins at 3 * 65535
  // = 196605.
  EXPECT_EQ(N(doc.GetResult()).substr(0, 43), "<lone_end_tag tagname=\"x\" offset=\"196605\"/>");

  // As many unended elements, closed at the end in one pass.
  std::u16string open;
  for (int i = 0; i < kXmlMaxDepth; ++i) open += u"<u>";
  EXPECT_FALSE(doc.SetDocument(open));
  // None of these elements was closed, so each one handed its children up. In the end even the
  // innermost has climbed all the way to depth 0, with the document as its parent.
  EXPECT_EQ(doc.GetRecord(kXmlMaxDepth).depth(), 0);
  EXPECT_EQ(doc.GetRecord(kXmlMaxDepth).parent, 0);
}

// ---------------------------------------------------------------- navigation and data

TEST(XmlNavigate, FindChildElementOnAFreshDocumentSearchesTheRoot) {
  XmlDocument doc;
  ASSERT_TRUE(doc.SetDocument(u"<Quenda><Record><Name>x</Name></Record><Record><Name>y</Name></Record></Quenda>"));
  // No main position is set yet, so the search first makes the root the main position and then
  // looks among its children.
  ASSERT_TRUE(doc.FindChildElement(u"Record"));
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "Quenda");
  EXPECT_EQ(doc.GetParentPosition(), 0);
  // The tag <Quenda> takes 8 units. One Record takes 8 + 14 + 9 = 31 units, so the second begins
  // at 8 + 31 = 39.
  EXPECT_EQ(doc.GetRecord(doc.GetChildPosition()).start, 8);
  ASSERT_TRUE(doc.FindChildElement(u"Record"));
  EXPECT_EQ(doc.GetRecord(doc.GetChildPosition()).start, 39);
  EXPECT_FALSE(doc.FindChildElement(u"Record"));
  EXPECT_EQ(doc.GetRecord(doc.GetChildPosition()).start, 39);  // unchanged on failure

  // The settings dialog's walk: root, into it, every Record, its Name.
  std::vector<std::string> names;
  // Parsing the same text again clears all positions, so the walk below starts from a fresh
  // document.
  doc.SetDocument(doc.GetDoc());
  ASSERT_TRUE(doc.FindElement());
  // No child has been chosen, so this leaves the main position empty under the root, and the first
  // FindElement starts at the first child instead of skipping it.
  ASSERT_TRUE(doc.IntoElement());
  while (doc.FindElement(u"Record")) {
    if (doc.FindChildElement(u"Name")) names.push_back(N(doc.GetChildData()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(doc.OutOfElement());
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "Quenda");
  // The root has no parent to go out to. The call fails, which lets callers climb to the top with
  // a simple loop.
  EXPECT_FALSE(doc.OutOfElement());
}

TEST(XmlNavigate, NamesAndFailures) {
  XmlDocument doc;
  EXPECT_FALSE(doc.FindElement());  // empty index
  EXPECT_FALSE(doc.IntoElement());
  EXPECT_FALSE(doc.OutOfElement());
  EXPECT_FALSE(doc.RemoveElement());
  // Child mode needs a main element to add to, so it fails on an empty document, although adding a
  // first element without that flag works.
  EXPECT_FALSE(doc.AddElement(u"x", u"", kXmlAddChild));
  doc.SetDocument(u"<a:b x='1'><c/><d/><c/></a:b>");
  // The name is compared literally: a leading slash is no path, and the prefix before the colon is
  // part of the name.
  EXPECT_FALSE(doc.FindElement(u"/a:b"));
  EXPECT_FALSE(doc.FindElement(u"A:B"));
  ASSERT_TRUE(doc.FindElement(u"a:b"));
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "a:b");
  int found = 0;
  while (doc.FindChildElement(u"c")) ++found;
  // The failed search that ended the loop left the child position on the second c, which is what
  // IntoElement enters next.
  EXPECT_EQ(found, 2);
  EXPECT_TRUE(doc.IntoElement());  // the last c
  EXPECT_FALSE(doc.FindElement(u"d"));  // searches after the main position only
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "c");
}

TEST(XmlNavigate, GetData) {
  // The data is the element's text with references resolved and CDATA taken literally, while
  // comments and instructions are skipped. An element that holds other elements gives nothing, and
  // so does one with only whitespace around a comment; whitespace that is the whole content is
  // covered by " spaced ", where it is kept beside the text.
  struct Case {
    const char* element;
    const char* data;
  } cases[] = {
      {"<a>x &amp; y</a>", "x & y"},
      {"<a>&#x41;&#65;&lt;&gt;&quot;&apos;</a>", "AA<>\"'"},
      {"<a><b>t</b></a>", ""},
      {"<a/>", ""},
      {"<a></a>", ""},
      {"<a> spaced </a>", " spaced "},
      {"<a>t<!-- c -->u<![CDATA[<z>&amp;]]></a>", "tu<z>&amp;"},
      {"<a>\r\n  <!-- only whitespace and a comment -->\r\n</a>", ""},
      {"<a>x<?p y?>z</a>", "xz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(U(c.element)));
    EXPECT_EQ(N(doc.GetData(1)), c.data);
  }
  XmlDocument doc;
  // Nothing was parsed, so record 1 does not exist; asking for it, or for the data of a child that
  // was never found, gives an empty string.
  EXPECT_EQ(doc.GetData(1), u"");
  EXPECT_EQ(doc.GetChildData(), u"");
}

// ---------------------------------------------------------------- escaping

TEST(XmlEscape, UnescapeReferences) {
  // A reference that cannot be resolved stays in the text exactly as written: an unknown name, a
  // number of zero, a surrogate, a value past U+10FFFF or a missing semicolon. The scan then goes
  // on behind the "&" alone, which is why "&&amp;" still gives "&&".
  struct Case {
    const char* text;
    const char* plain;
  } cases[] = {
      {"&amp;", "&"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#65;", "A"},
      {"&#0;", "&#0;"},
      {"&#x0;", "&#x0;"},
      {"&#;", "&#;"},
      {"&nosuch;", "&nosuch;"},
      {"&abcdefghij;", "&abcdefghij;"},  // ten characters
      {"&thetasym;", "\u03D1"},
      {"&eacute;&Eacute;", "\u00E9\u00C9"},
      {"&apos;&nbsp;&euro;", "'\u00A0\u20AC"},
      {"&#x1F600;", "\U0001F600"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#x110000;", "&#x110000;"},
      {"&#xD800;", "&#xD800;"},
      {"&#99999999;", "&#99999999;"},
      {"&#65x;", "A"},  // digits are read up to the first other character
      {"&amp", "&amp"},
      {"a & b; c", "a & b; c"},
      {"&&amp;", "&&"},
      {"&\u00E9;", "&\u00E9;"},
      {"x&lt;y&gt;z", "x<y>z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(N(XmlDocument::UnescapeText(U(c.text))), c.plain);
  }
}

TEST(XmlEscape, EscapeText) {
  // With the flag for keeping references, a "&" stays as it is when a name or number and a
  // semicolon follow, whether or not the name is known. Without it every "&" is escaped, so text
  // that is already escaped gets escaped twice, as "&amp;" turning into "&amp;amp;" shows.
  struct Case {
    const char* text;
    int flags;
    const char* escaped;
  } cases[] = {
      {"a<b>&c", 0, "a&lt;b&gt;&amp;c"},
      {"'\"", 0, "'\""},
      {"'\"", kXmlEscapeQuotes, "&apos;&quot;"},
      {"&amp; &#65; &x_1.-:; &\u00E9t\u00E9;", kXmlEscapeKeepRefs, "&amp; &#65; &x_1.-:; &\u00E9t\u00E9;"},
      {"& x; &; &a b; &a", kXmlEscapeKeepRefs, "&amp; x; &amp;; &amp;a b; &amp;a"},
      {"&amp;", 0, "&amp;amp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(N(XmlDocument::EscapeText(U(c.text), c.flags)), c.escaped);
  }
}

TEST(XmlEscape, CdataSectionsSplitTheirTerminator) {
  // Each "]]>" is cut between "]]" and ">": the first section ends after the two brackets and a
  // new one opens with the ">". Neither section then contains the sequence that would end it
  // early.
  EXPECT_EQ(N(XmlDocument::MakeCdataSection(u"a]]>b]]>")), "<![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]>");
  EXPECT_EQ(N(XmlDocument::MakeCdataSection(u"")), "<![CDATA[]]>");
  // Written and read back through a document, the text comes back whole.
  XmlDocument doc;
  // On an empty document this adds the root. In CDATA mode the text is wrapped instead of escaped,
  // so the "<&" shows up unchanged in the document.
  ASSERT_TRUE(doc.AddElement(u"a", u"x]]>y<&", kXmlAddCdata));
  EXPECT_EQ(N(doc.GetDoc()), "<a><![CDATA[x]]]]><![CDATA[>y<&]]></a>\r\n");
  EXPECT_EQ(N(doc.GetData(doc.GetMainPosition())), "x]]>y<&");
  ExpectIndexMatchesReparse(doc);
}

// ---------------------------------------------------------------- editing

TEST(XmlEdit, TheExampleGivesFiveLines) {
  XmlDocument doc;
  ASSERT_TRUE(doc.AddElement(u"Quenda"));
  // The root was written as an empty element, so adding a child first opens it into a start tag
  // and an end tag with a line break between them.
  ASSERT_TRUE(doc.AddElement(u"Record", u"", kXmlAddChild));
  // Makes the new Record the main position; without this step Name would become a second child of
  // the root.
  ASSERT_TRUE(doc.IntoElement());
  ASSERT_TRUE(doc.AddElement(u"Name", u"N", kXmlAddChild));
  EXPECT_EQ(N(doc.GetDoc()),
            "<Quenda>\r\n"
            "<Record>\r\n"
            "<Name>N</Name>\r\n"
            "</Record>\r\n"
            "</Quenda>\r\n");
  EXPECT_TRUE(doc.IsWellFormed());
  ExpectIndexMatchesReparse(doc);
  // The worked example of the design notes.
  struct Want {
    int32_t start, length, start_tag, end_tag, depth;
  } want[] = {{0, 56, 8, 9, 0}, {10, 35, 8, 9, 1}, {20, 14, 6, 7, 2}};
  // Record is 10 + 14 + 2 + 9 = 35 units long: its start tag and break, Name, a break, its end
  // tag. The root adds 10 in front and 2 + 9 behind, which gives 56, and the break after the root
  // makes the document 58.
  for (int32_t i = 1; i <= 3; ++i) {
    XmlElementRecord r = doc.GetRecord(i);
    const Want& w = want[i - 1];
    EXPECT_EQ(r.start, w.start);
    EXPECT_EQ(r.length, w.length);
    EXPECT_EQ(r.start_tag_length(), w.start_tag);
    EXPECT_EQ(r.end_tag_length(), w.end_tag);
    EXPECT_EQ(r.depth(), w.depth);
  }
  EXPECT_EQ(doc.GetRecord(0).length, 58);
}

TEST(XmlEdit, ParentsAreExpanded) {
  // A parent with no content gets a line break after its start tag before the first child goes in.
  // One that already has text does not, since the break would become part of that text.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"<a/>", "<a>\r\n<c1/>\r\n<c2>t</c2>\r\n</a>"},
      {"<a x='1' />", "<a x='1' >\r\n<c1/>\r\n<c2>t</c2>\r\n</a>"},
      {"<a></a>", "<a>\r\n<c1/>\r\n<c2>t</c2>\r\n</a>"},
      {"<a>text</a>", "<a>text<c1/>\r\n<c2>t</c2>\r\n</a>"},
      {"<r><a></r>", "<r><a>\r\n<c1/>\r\n<c2>t</c2>\r\n</a></r>"},  // a start tag without end tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    XmlDocument doc;
    doc.SetDocument(U(c.before));
    // Only the last row has an r. In the others this search fails without moving the position, so
    // the next one still finds a at the top.
    if (doc.FindElement(u"r")) doc.IntoElement();
    ASSERT_TRUE(doc.FindElement(u"a"));
    ASSERT_TRUE(doc.AddElement(u"c1", u"", kXmlAddChild));
    ASSERT_TRUE(doc.AddElement(u"c2", u"t", kXmlAddChild));
    EXPECT_EQ(N(doc.GetDoc()), c.after);
    // (An edit does not mend what the parse found: "<r><a></r>" stays marked.)
    EXPECT_EQ(doc.IsWellFormed(), std::string(c.before) != "<r><a></r>");
    XmlElementRecord a = doc.GetRecord(doc.GetMainPosition());
    // Adding a child gives the parent a real end tag, so the mark for a missing one must go and
    // the 4 units of </a> must be recorded.
    EXPECT_FALSE(a.flags & kXmlRecordNoEndTag);
    EXPECT_EQ(a.end_tag_length(), 4);
    ExpectIndexMatchesReparse(doc);
  }
}

TEST(XmlEdit, AddFlags) {
  // In each row the main position is on a, so the new element goes behind a, or in front of it
  // with the flag for that. The last field is the full text afterwards; for a refused call it
  // equals the starting text.
  struct Case {
    const char* what;
    const char* name;
    const char* text;
    int flags;
    bool ok;
    const char* doc;
  } cases[] = {
      {"text is escaped", "e", "<&>'\"", 0, true, "<r>\r\n<a/>\r\n<e>&lt;&amp;&gt;'\"</e>\r\n<b/>\r\n</r>"},
      {"references kept", "e", "&amp;&", kXmlEscapeKeepRefs, true, "<r>\r\n<a/>\r\n<e>&amp;&amp;</e>\r\n<b/>\r\n</r>"},
      {"no line break", "e", "", kXmlAddNoBreak, true, "<r>\r\n<a/><e/>\r\n<b/>\r\n</r>"},
      {"space before the slash", "e", "", kXmlAddSpaceSlash, true, "<r>\r\n<a/>\r\n<e />\r\n<b/>\r\n</r>"},
      {"no end tag", "e", "", kXmlAddNoEndTag, true, "<r>\r\n<a/>\r\n<e>\r\n<b/>\r\n</r>"},
      {"no end tag with a text", "e", "t", kXmlAddNoEndTag, false, "<r>\r\n<a/>\r\n<b/>\r\n</r>"},
      {"before the main position", "e", "", kXmlAddBefore, true, "<r>\r\n<e/>\r\n<a/>\r\n<b/>\r\n</r>"},
      {"an empty name", "", "", 0, false, "<r>\r\n<a/>\r\n<b/>\r\n</r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(u"<r>\r\n<a/>\r\n<b/>\r\n</r>"));
    ASSERT_TRUE(doc.FindElement());
    ASSERT_TRUE(doc.IntoElement());
    ASSERT_TRUE(doc.FindElement(u"a"));
    EXPECT_EQ(doc.AddElement(U(c.name), U(c.text), c.flags), c.ok);
    EXPECT_EQ(N(doc.GetDoc()), c.doc);
    if (c.ok) {
      // A successful add moves the main position to the new element and leaves the parent as it
      // was, so a second add would go behind the first.
      EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), c.name);
      EXPECT_EQ(N(doc.GetTagName(doc.GetParentPosition())), "r");
      // A parser sees a bare <e> as an unended element, so rows with this flag skip the checks
      // that a parse of the new text would have to pass.
      if (!(c.flags & kXmlAddNoEndTag)) {
        EXPECT_TRUE(doc.IsWellFormed());
      }
    } else {
      EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "a");
    }
    if (!(c.flags & kXmlAddNoEndTag)) ExpectIndexMatchesReparse(doc);
  }
}

TEST(XmlEdit, ChildModeKeepsTheMainPositionAndFirstGoesFirst) {
  XmlDocument doc;
  ASSERT_TRUE(doc.SetDocument(u"<r>\r\n<a/>\r\n</r>"));
  ASSERT_TRUE(doc.FindElement());
  ASSERT_TRUE(doc.AddElement(u"z", u"", kXmlAddChild));  // after no child: last
  ASSERT_TRUE(doc.AddElement(u"y", u"", kXmlAddChild));  // after z
  const int32_t root = doc.GetMainPosition();
  EXPECT_EQ(N(doc.GetTagName(root)), "r");
  EXPECT_EQ(N(doc.GetTagName(doc.GetChildPosition())), "y");
  doc.OutOfElement();  // no parent: stays
  // Parsing again drops the child position. The next add then shows where the flag for adding in
  // front goes without one: before the first child.
  doc.SetDocument(doc.GetDoc());
  ASSERT_TRUE(doc.FindElement());
  ASSERT_TRUE(doc.AddElement(u"first", u"", kXmlAddChild | kXmlAddBefore));
  EXPECT_EQ(N(doc.GetDoc()), "<r>\r\n<first/>\r\n<a/>\r\n<z/>\r\n<y/>\r\n</r>");
  ExpectIndexMatchesReparse(doc);
  // A second root after the first (the document is then not well-formed).
  ASSERT_TRUE(doc.AddElement(u"second"));
  // The new root follows </r> directly because the loaded text had no break there; an added
  // element brings only the break behind itself.
  EXPECT_EQ(N(doc.GetDoc()), "<r>\r\n<first/>\r\n<a/>\r\n<z/>\r\n<y/>\r\n</r><second/>\r\n");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEdit, RemovingSiblings) {
  // The records are r 1, a 2, b 3, x 4 and c 5, the numbers used in the checks below.
  const std::u16string three = u"<r>\r\n<a>1</a>\r\n<b><x/></b>\r\n<c/>\r\n</r>";
  XmlDocument doc;
  // The first of three: no main position is left.
  doc.SetDocument(three);
  doc.FindElement();
  doc.IntoElement();
  ASSERT_TRUE(doc.FindElement(u"a"));
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(doc.GetMainPosition(), 0);
  // The line break behind the removed element goes with it, so no empty line stays in the layout.
  EXPECT_EQ(N(doc.GetDoc()), "<r>\r\n<b><x/></b>\r\n<c/>\r\n</r>");
  // The second child, b, has become the first and takes over the mark for that position.
  EXPECT_TRUE(doc.GetRecord(3).flags & kXmlRecordFirst);
  EXPECT_FALSE(doc.RemoveElement());
  ExpectIndexMatchesReparse(doc);
  ASSERT_TRUE(doc.FindElement());  // from the first child again
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "b");

  // The second of three: the first becomes the main position; b and its
  // child x are chained on the removed list.
  doc.SetDocument(three);
  doc.FindElement();
  doc.IntoElement();
  ASSERT_TRUE(doc.FindElement(u"b"));
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "a");
  EXPECT_EQ(N(doc.GetDoc()), "<r>\r\n<a>1</a>\r\n<c/>\r\n</r>");
  EXPECT_TRUE(doc.GetRecord(3).flags & kXmlRecordRemoved);
  EXPECT_TRUE(doc.GetRecord(4).flags & kXmlRecordRemoved);
  EXPECT_NE(doc.RemovedList(), 0);
  ExpectIndexMatchesReparse(doc);
  // New elements take fresh records.
  const int32_t next = doc.NextFreeRecord();
  ASSERT_TRUE(doc.AddElement(u"n"));
  // The records of b and x lie on the removed list, yet the add takes the next unused one, so an
  // old number does not come to mean another element.
  EXPECT_EQ(doc.GetMainPosition(), next);
  EXPECT_EQ(N(doc.GetDoc()), "<r>\r\n<a>1</a>\r\n<n/>\r\n<c/>\r\n</r>");
  ExpectIndexMatchesReparse(doc);

  // The last of three, and then every element.
  doc.SetDocument(three);
  doc.FindElement();
  doc.IntoElement();
  // Steps to the end: the search that fails leaves the main position on the last child, c.
  while (doc.FindElement()) {
  }
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(N(doc.GetDoc()), "<r>\r\n<a>1</a>\r\n<b><x/></b>\r\n</r>");
  ExpectIndexMatchesReparse(doc);
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "b");
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(N(doc.GetTagName(doc.GetMainPosition())), "a");
  EXPECT_EQ(N(doc.GetDoc()), "<r>\r\n<a>1</a>\r\n</r>");
  ExpectIndexMatchesReparse(doc);
  ASSERT_TRUE(doc.OutOfElement());
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(N(doc.GetDoc()), "");
  // With the root gone the document is empty again and record 0 must no longer point to a child.
  EXPECT_EQ(doc.GetRecord(0).first_child, 0);
}

TEST(XmlEdit, SetAttribute) {
  // A value is written in double quotes with all five special characters escaped. An attribute
  // that exists is changed in place, keeping its order and the spaces around "=", and one without
  // a value gains one. A new attribute goes behind the last one, before any space, line break or
  // slash that ends the tag.
  struct Case {
    const char* before;
    const char* name;
    const char* value;
    const char* after;
  } cases[] = {
      {"<a/>", "x", "1", "<a x=\"1\"/>"},
      {"<a />", "x", "1", "<a x=\"1\" />"},
      {"<a>t</a>", "x", "<'\"&>", "<a x=\"&lt;&apos;&quot;&amp;&gt;\">t</a>"},
      {"<a y='2' x = '1'>t</a>", "x", "3", "<a y='2' x = \"3\">t</a>"},
      {"<a x=old y=\"2\"><b/></a>", "x", "new", "<a x=\"new\" y=\"2\"><b/></a>"},
      {"<a flag><b/></a>", "flag", "on", "<a flag=\"on\"><b/></a>"},
      {"<a y=\"2\"\r\n>t</a>", "x", "", "<a y=\"2\" x=\"\"\r\n>t</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    XmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(U(c.before)));
    ASSERT_TRUE(doc.SetAttribute(1, U(c.name), U(c.value)));
    EXPECT_EQ(N(doc.GetDoc()), c.after);
    ExpectIndexMatchesReparse(doc);
  }
  XmlDocument doc;
  doc.SetDocument(u"<r><a/><b>t</b></r>");
  ASSERT_TRUE(doc.SetAttribute(2, u"n", -42));
  EXPECT_EQ(N(doc.GetDoc()), "<r><a n=\"-42\"/><b>t</b></r>");
  // The attribute made the text 8 units longer in front of b. Its data can only be read correctly
  // if the start of its record moved along.
  EXPECT_EQ(N(doc.GetData(3)), "t");
  // Record 0 is the document, which has no tag to hold an attribute, and 99 is beyond the records
  // in use; both are refused and the text stays as it is.
  EXPECT_FALSE(doc.SetAttribute(0, u"x", u"1"));
  EXPECT_FALSE(doc.SetAttribute(99, u"x", u"1"));
  ExpectIndexMatchesReparse(doc);
}

// Random edits on a record file: after each one the index must be what a
// fresh parse of the text gives.
// Random edits on a record file: after each few the index must be what a
// fresh parse of the text gives. Most rounds go on in the edited index
// without parsing again, and read data between edits (reads move the
// text's gap too).
TEST(XmlEdit, RandomEditsKeepTheIndexExact) {
  // The fixed seed makes each run perform the same edits, so a failing step can be repeated.
  std::mt19937 rng(7);
  XmlDocument doc;
  ASSERT_TRUE(doc.SetDocument(u"<Quenda>\r\n<Record>\r\n<Name>a</Name>\r\n</Record>\r\n</Quenda>\r\n"));
  const char16_t* names[] = {u"Record", u"Name", u"Port", u"x"};
  for (int step = 0; step < 400; ++step) {
    // Up to ten steps of one to three edits each run on the same index, so small errors in it have
    // time to add up before the next parse hides them.
    if (step % 10 == 0) doc.SetDocument(doc.GetDoc());
    for (int edit = int(rng() % 3); edit >= 0; --edit) {
      // Walk from the root to a random element.
      while (doc.OutOfElement()) {
      }
      if (doc.GetMainPosition() == 0) {
        ASSERT_TRUE(doc.FindElement());
      }
      int moves = int(rng() % 6);
      for (int m = 0; m < moves; ++m) {
        if (rng() % 2 && doc.FindChildElement()) {
          doc.GetChildData();
          doc.IntoElement();
          doc.FindElement();
        } else {
          doc.FindElement();
        }
      }
      std::u16string text = rng() % 3 ? u"" : u"t&<" + std::u16string(size_t(rng() % 4), u'v');
      int flags = int(rng() % 2 ? kXmlAddChild : 0) | int(rng() % 5 == 0 ? kXmlAddBefore : 0) |
                  int(rng() % 7 == 0 ? kXmlAddNoBreak : 0) | int(rng() % 7 == 0 ? kXmlAddSpaceSlash : 0);
      switch (rng() % 4) {
        case 0:
          // The root is not removed, so the walk at the start of each edit finds an element to
          // begin with.
          if (doc.GetMainPosition() != 0 && doc.GetParentPosition() != 0) doc.RemoveElement();
          break;
        case 1:
          if (doc.GetMainPosition() != 0) doc.SetAttribute(doc.GetMainPosition(), u"k", int(rng() % 1000));
          break;
        default:
          // Without a parent the new element would be a second root, and the check below that the
          // text is well-formed would fail for a valid edit.
          if (doc.GetParentPosition() != 0 || (flags & kXmlAddChild)) {
            doc.AddElement(names[rng() % 4], text, flags);
          }
          break;
      }
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + N(doc.GetDoc()));
    ASSERT_TRUE(doc.IsWellFormed());
    ExpectIndexMatchesReparse(doc);
    // A fatal failure inside the helper ends only the helper, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The text's gap: random replacements, pieces and characters against a
// plain string.
TEST(XmlGapText, BehavesAsOneString) {
  std::mt19937 rng(3);
  XmlGapText text;
  // The plain string gets the same replacements and is the measure for every read.
  std::u16string model;
  text.Assign(u"0123456789");
  model = u"0123456789";
  for (int step = 0; step < 20000; ++step) {
    // The position may equal the size, so insertions at the very end are covered as well.
    const size_t at = model.empty() ? 0 : rng() % (model.size() + 1);
    switch (rng() % 5) {
      case 0:
      case 1: {
        size_t removed = std::min<size_t>(rng() % 8, model.size() - at);
        // Most insertions are below 12 units, but every hundredth step may add up to 8999, so the
        // storage also has to cope with sudden growth between many small edits.
        std::u16string with(rng() % (step % 100 == 0 ? 9000 : 12), char16_t(u'a' + step % 26));
        text.Replace(at, removed, with);
        model.replace(at, removed, with);
        break;
      }
      case 2: {
        size_t n = std::min<size_t>(rng() % 20, model.size() - at);
        ASSERT_EQ(text.Piece(at, n), std::u16string_view(model).substr(at, n));
        break;
      }
      case 3:
        if (at < model.size()) {
          ASSERT_EQ(text[at], model[at]);
        }
        break;
      default:
        // The whole text is compared only now and then, so that long runs of edits and partial
        // reads happen in between.
        if (step % 50 == 0) {
          ASSERT_EQ(text.Whole(), model);
        }
        break;
    }
    ASSERT_EQ(text.size(), model.size());
  }
  EXPECT_EQ(text.Take(), model);
  // Take hands the text over and leaves the object empty.
  EXPECT_TRUE(text.empty());
}

// ---------------------------------------------------------------- result text

TEST(XmlResult, EntriesAttributesAndTheCap) {
  std::u16string result;
  // The flags choose the attribute names. The text goes under "tagname" and the number under
  // "offset" unless a flag says otherwise, and an entry without text or number has just its name.
  XmlDocument::AddResult(result, u"read", u"UTF-8", kXmlResultEncoding | kXmlResultLength, 12);
  XmlDocument::AddResult(result, u"nulls_removed", std::nullopt, kXmlResultCount, 3);
  XmlDocument::AddResult(result, u"file_error", u"No such \"file\"", kXmlResultMsg | kXmlResultN, 2);
  XmlDocument::AddResult(result, u"unterminated_tag_syntax", u"comment", kXmlResultType, 5);
  XmlDocument::AddResult(result, u"unended_start_tag", u"b", 0, 3, 7);
  XmlDocument::AddResult(result, u"bom");
  EXPECT_EQ(N(result),
            "<read encoding=\"UTF-8\" length=\"12\"/><nulls_removed count=\"3\"/>"
            "<file_error msg=\"No such &quot;file&quot;\" n=\"2\"/><unterminated_tag_syntax type=\"comment\" offset=\"5\"/>"
            "<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"7\"/><bom/>");
  // Flag 0x20 updates the entry of that name.
  XmlDocument::AddResult(result, u"read", u"UTF-16", kXmlResultEncoding | kXmlResultFind);
  // The entry keeps its place and the length it had; only the attribute given in the call changes.
  EXPECT_EQ(N(result).substr(0, 37), "<read encoding=\"UTF-16\" length=\"12\"/>");
  // When no entry has the name, the same flag adds a new one at the end.
  XmlDocument::AddResult(result, u"new", std::nullopt, kXmlResultFind, 1);
  EXPECT_EQ(N(result).substr(N(result).size() - 17), "<new offset=\"1\"/>");

  // Nothing is added once the text holds 1000 characters.
  std::u16string full;
  while (full.size() < 1000) XmlDocument::AddResult(full, u"entry", std::nullopt, 0, int(full.size()));
  // The last entry goes in while the text is still below 1000 characters and may overrun that
  // limit by its own length, here about 21 characters.
  EXPECT_LT(full.size(), 1000u + 30u);
  const std::u16string before = full;
  XmlDocument::AddResult(full, u"late");
  EXPECT_EQ(full, before);

  // A parse with thousands of errors keeps its result text short.
  std::u16string bad = u"<r>";
  for (int i = 0; i < 5000; ++i) bad += u"</x>";
  XmlDocument doc;
  doc.SetDocument(bad + u"</r>");
  EXPECT_LT(doc.GetResult().size(), 1100u);
}

// ---------------------------------------------------------------- the record pool

TEST(XmlPool, SizedFromTheTextAndGrownByHalf) {
  XmlDocument doc;
  doc.SetDocument(u"<r/>");
  EXPECT_EQ(doc.PoolSize(), 8);  // 4 / 64 + 8
  doc.FindElement();
  while (doc.NextFreeRecord() < 8) ASSERT_TRUE(doc.AddElement(u"c", u"", kXmlAddChild));
  EXPECT_EQ(doc.PoolSize(), 8);
  // All 8 records are in use, including record 0, so this add needs a ninth and the pool grows by
  // half, to 12.
  ASSERT_TRUE(doc.AddElement(u"c", u"", kXmlAddChild));
  EXPECT_EQ(doc.PoolSize(), 12);
  ExpectIndexMatchesReparse(doc);

  // A text of 140,000 elements: three 65536-record segments, the last one
  // holding only what is needed.
  std::u16string big = u"<r>";
  // Elements alternate between b and a, 70,000 of each. The text has about 840,000 units, which by
  // the rule above gives some 13,000 records at first, so the parse itself has to grow the pool
  // many times.
  for (int i = 0; i < 140000; ++i) big += (i % 2 ? u"<a/>" : u"<b>x</b>");
  big += u"</r>";
  ASSERT_TRUE(doc.SetDocument(big));
  EXPECT_GE(doc.PoolSize(), 140002);
  // Two full segments hold 131,072 records; the remaining 8,930 of the 140,002 needed lie in the
  // third.
  EXPECT_EQ(doc.PoolSegments(), 3);
  EXPECT_EQ(doc.PoolSegments(), (doc.PoolSize() + 65535) / 65536);
  EXPECT_LT(doc.PoolSize() % 65536, 65536);
  doc.FindElement();
  int count = 0;
  while (doc.FindChildElement(u"b")) ++count;
  EXPECT_EQ(count, 70000);
  // The search that ended the count left the child position on the last b, deep in the third
  // segment.
  EXPECT_EQ(N(doc.GetChildData()), "x");
  // Editing across segments keeps every offset right.
  doc.IntoElement();
  // The main position falls back to the sibling before it, and the next element is added behind
  // that one.
  ASSERT_TRUE(doc.RemoveElement());
  ASSERT_TRUE(doc.AddElement(u"last", u"y"));
  ExpectIndexMatchesReparse(doc);
}

}  // namespace
}  // namespace kiv::viewer
