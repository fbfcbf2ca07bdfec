// Helpers shared by the XML library's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "xml/xml_document.h"
#include "xml/xml_encoding.h"

namespace kiv::viewer::testing {

inline std::u16string U(std::string_view utf8) { return XmlUtf8ToUtf16(utf8); }
inline std::string N(std::u16string_view text) { return XmlUtf16ToUtf8(text); }

// Walks the index of `doc` and of a fresh parse of the same text side by
// side: every live element must sit at the same place with the same tag
// lengths, depth and first/no-end-tag flags, and the sibling links (the
// first child's link to the last sibling included) must agree.
inline void ExpectIndexMatchesReparse(const XmlDocument& doc) {
  XmlDocument fresh;
  fresh.SetDocument(doc.GetDoc());
  ASSERT_EQ(doc.GetRecord(0).length, int32_t(doc.GetDoc().size()));
  constexpr int32_t kCompared = kXmlRecordDepthMask | kXmlRecordFirst | kXmlRecordNoEndTag;
  int32_t a = doc.GetRecord(0).first_child;
  int32_t b = fresh.GetRecord(0).first_child;
  int visited = 0;
  while (a != 0 || b != 0) {
    ASSERT_NE(a, 0) << "the edited index lacks an element after " << visited;
    ASSERT_NE(b, 0) << "the edited index has an extra element after " << visited;
    const XmlElementRecord ra = doc.GetRecord(a);
    const XmlElementRecord rb = fresh.GetRecord(b);
    SCOPED_TRACE("element " + std::to_string(visited) + " <" + N(doc.GetTagName(a)) + ">");
    ASSERT_EQ(ra.start, rb.start);
    ASSERT_EQ(ra.length, rb.length);
    ASSERT_EQ(ra.tag_lengths, rb.tag_lengths);
    ASSERT_EQ(ra.flags & kCompared, rb.flags & kCompared);
    ASSERT_EQ(ra.flags & kXmlRecordRemoved, 0);
    ASSERT_EQ(doc.GetTagName(a), fresh.GetTagName(b));
    ASSERT_EQ(doc.GetData(a), fresh.GetData(b));
    // Sibling links: the first child's previous link names the last sibling.
    if (ra.flags & kXmlRecordFirst) {
      int32_t last = a;
      while (doc.GetRecord(last).next != 0) last = doc.GetRecord(last).next;
      ASSERT_EQ(ra.prev, last);
      ASSERT_EQ(doc.GetRecord(ra.parent).first_child, a);
    } else {
      ASSERT_EQ(doc.GetRecord(ra.prev).next, a);
    }
    ++visited;
    // Next in document order, the same way in both.
    if (ra.first_child != 0 || rb.first_child != 0) {
      ASSERT_EQ(doc.GetRecord(ra.first_child).parent, a);
      a = ra.first_child;
      b = rb.first_child;
      continue;
    }
    while (a != 0 && doc.GetRecord(a).next == 0) a = doc.GetRecord(a).parent;
    while (b != 0 && fresh.GetRecord(b).next == 0) b = fresh.GetRecord(b).parent;
    if (a != 0) a = doc.GetRecord(a).next;
    if (b != 0) b = fresh.GetRecord(b).next;
  }
}

}  // namespace kiv::viewer::testing
