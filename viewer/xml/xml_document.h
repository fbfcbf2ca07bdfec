// The viewer's XML document: one UTF-16 text and an index of its elements.
//
// Every element is a record of offsets into the text; walking the document
// copies nothing, and edits change the text in place and shift the stored
// offsets instead of parsing again. A text that is not well-formed still
// gets an index (every well-formed part stays reachable) and its faults are
// written as entries of the result text. Files in any common encoding are
// read and written through Load and Save (xml_file.cpp).
//
// No operation throws; each returns false (or an empty text) and leaves the
// position unchanged when it cannot act. A document is used by one thread
// at a time: even reading may move the gap of its text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xml_gap_text.h"

namespace kiv::viewer {

// One element: eight signed 32-bit fields.
struct XmlElementRecord {
  int32_t start = 0;        // offset of the element's "<"
  int32_t length = 0;       // "<" to the end of the end tag (of the start tag without one)
  int32_t tag_lengths = 0;  // low 22 bits start-tag length, high 10 bits end-tag length
  int32_t flags = 0;        // low 16 bits depth, and the kXmlRecord* flags
  int32_t parent = 0;
  int32_t first_child = 0;
  int32_t next = 0;         // next sibling, 0 for the last
  int32_t prev = 0;         // previous sibling; the first child's holds the last sibling

  int32_t start_tag_length() const { return tag_lengths & 0x3FFFFF; }
  int32_t end_tag_length() const { return int32_t(uint32_t(tag_lengths) >> 22); }
  int32_t depth() const { return flags & 0xFFFF; }
};

// Record flags.
constexpr int32_t kXmlRecordDepthMask = 0xFFFF;
constexpr int32_t kXmlRecordRemoved = 0x20000;
constexpr int32_t kXmlRecordFirst = 0x80000;
constexpr int32_t kXmlRecordNoEndTag = 0x100000;
constexpr int32_t kXmlRecordErrorInside = 0x200000;
constexpr int32_t kXmlRecordIllFormed = 0x800000;

// Field limits of a record.
constexpr int32_t kXmlMaxStartTagLength = 0x3FFFFF;
constexpr int32_t kXmlMaxEndTagLength = 0x3FF;
constexpr int32_t kXmlMaxDepth = 0xFFFF;
// The longest text a document holds: offsets are signed 32-bit.
constexpr int64_t kXmlMaxTextLength = 0x7FFF0000;

// Document encoding flags (the byte-order mark of the file it came from).
constexpr int kXmlUtf16Le = 0x1;
constexpr int kXmlUtf8Bom = 0x4;
constexpr int kXmlUtf16Be = 0x80;
constexpr int kXmlEncodingFlags = kXmlUtf16Le | kXmlUtf8Bom | kXmlUtf16Be;

// AddElement flags (EscapeText takes 0x8 and 0x100).
constexpr int kXmlAddCdata = 0x1;        // the text goes into a CDATA section
constexpr int kXmlAddNoBreak = 0x2;      // no CR LF after the element
constexpr int kXmlAddSpaceSlash = 0x4;   // an empty element is written "<name />"
constexpr int kXmlEscapeKeepRefs = 0x8;  // an "&" that begins a reference is kept
constexpr int kXmlAddNoEndTag = 0x10;    // "<name>" alone (only with an empty text)
constexpr int kXmlEscapeQuotes = 0x100;  // also "'" and the double quote
constexpr int kXmlAddBefore = 0x2000;    // before the element to follow, or first
constexpr int kXmlAddChild = 0x4000;     // a child of the main position

// AddResult flags: which attribute names the text and the first number get.
constexpr int kXmlResultCount = 0x1;      // number as "count"
constexpr int kXmlResultType = 0x2;       // text as "type"
constexpr int kXmlResultN = 0x4;          // number as "n"
constexpr int kXmlResultEncoding = 0x8;   // text as "encoding"
constexpr int kXmlResultLength = 0x10;    // number as "length"
constexpr int kXmlResultFind = 0x20;      // update the entry of that name when there is one
constexpr int kXmlResultMsg = 0x40;       // text as "msg"

class XmlDocument {
 public:
  XmlDocument() = default;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Replaces the text (none: empties it), clears the result text and parses.
  bool SetDocument(std::u16string_view text);
  bool SetDocument() { return SetDocument(std::u16string_view{}); }
  // Indexes the current text; parse errors are appended to the result text.
  bool Parse();
  bool IsWellFormed() const;

  // Files (xml_file.cpp). Load: true only when the file was read and its
  // text is well-formed; a file that cannot be read leaves the document
  // empty. Save: true when the whole text was written; the old file stays
  // as it was until the new one is complete.
  bool Load(const std::string& path);
  bool Save(const std::string& path);
  static bool ReadFile(const std::string& path, std::u16string& text, std::u16string& result, int& flags);
  static bool WriteFile(const std::string& path, std::u16string_view text, std::u16string& result, int& flags);

  // Navigation. No name, or an empty one, matches any element.
  bool FindElement(std::u16string_view name = {});
  bool FindChildElement(std::u16string_view name = {});
  bool IntoElement();
  bool OutOfElement();

  // Editing.
  bool AddElement(std::u16string_view name, std::u16string_view text = {}, int flags = 0);
  bool RemoveElement();
  bool SetAttribute(int32_t index, std::u16string_view name, std::u16string_view value);
  bool SetAttribute(int32_t index, std::u16string_view name, int value);

  // Reading.
  std::u16string GetData(int32_t index) const;
  std::u16string GetChildData() const { return GetData(child_); }
  std::u16string GetTagName(int32_t index) const { return std::u16string(TagName(index)); }

  // Result text entries, escaping and CDATA sections.
  static void AddResult(std::u16string& result, std::u16string_view name,
                        std::optional<std::u16string_view> text = std::nullopt, int flags = 0,
                        int number = -1, int number2 = -1);
  static std::u16string EscapeText(std::u16string_view text, int flags = 0);
  static std::u16string UnescapeText(std::u16string_view text);
  static std::u16string MakeCdataSection(std::u16string_view text);

  // State.
  const std::u16string& GetDoc() const { return text_.Whole(); }
  const std::u16string& GetResult() const { return result_; }
  int GetFlags() const { return flags_; }
  void SetFlags(int flags) { flags_ = flags & kXmlEncodingFlags; }
  int32_t GetParentPosition() const { return parent_; }
  int32_t GetMainPosition() const { return main_; }
  int32_t GetChildPosition() const { return child_; }
  int GetNodeKind() const { return node_kind_; }
  // Records in the pool, the next free one and the head of the removed list.
  int32_t PoolSize() const { return pool_size_; }
  int32_t PoolSegments() const { return int32_t(segments_.size()); }
  int32_t NextFreeRecord() const { return next_free_; }
  int32_t RemovedList() const { return removed_; }
  // A copy of record `index` (all zero when there is no such record).
  XmlElementRecord GetRecord(int32_t index) const;

 private:
  static constexpr int32_t kSegmentShift = 16;
  static constexpr int32_t kSegmentSize = 1 << kSegmentShift;

  XmlElementRecord& rec(int32_t i) { return segments_[size_t(i >> kSegmentShift)][i & (kSegmentSize - 1)]; }
  const XmlElementRecord& rec(int32_t i) const {
    return segments_[size_t(i >> kSegmentShift)][i & (kSegmentSize - 1)];
  }
  bool IsElement(int32_t i) const {
    return i > 0 && i < next_free_ && !(rec(i).flags & kXmlRecordRemoved);
  }
  std::u16string_view TagName(int32_t index) const;
  bool NameMatches(int32_t index, std::u16string_view name) const;
  int32_t FindSibling(int32_t from, std::u16string_view name) const;

  // Pool.
  bool ExtendPool(int64_t target);
  bool GrowPool();
  bool GrowPoolTo(int64_t records);
  int32_t TakeRecord();
  void ClearIndex();

  // Parsing.
  void ResultEntry(std::u16string_view name, std::optional<std::u16string_view> text, int flags, int n1,
                   int n2 = -1);
  void LinkLastChild(int32_t parent, int32_t index);
  void FixDepths();

  // Editing: replaces [at, at + removed) with `with`, moves every record
  // that starts at or after the replaced range and grows (or shrinks) the
  // ancestors from `container` up to the document.
  bool ReplaceText(int32_t at, int32_t removed, std::u16string_view with, int32_t container);
  // Records from the parse keep document order: the first of them that
  // starts at or after `pos` (parsed_end_ when none does).
  int32_t FirstParsedAtOrAfter(int32_t pos) const;
  void ShiftStarts(int32_t from, int32_t to, int32_t shift);

  // Reading the whole text closes its gap, also for a const document.
  mutable XmlGapText text_;
  std::u16string result_;
  int32_t parent_ = 0;
  int32_t main_ = 0;
  int32_t child_ = 0;
  int32_t next_free_ = 0;
  int32_t parsed_end_ = 0;  // records below this came from the parse, in document order
  int32_t removed_ = 0;
  int node_kind_ = 0;
  int flags_ = 0;
  bool quiet_ = false;  // a result text's own parse writes no entries

  std::vector<std::unique_ptr<XmlElementRecord[]>> segments_;
  int32_t pool_size_ = 0;
  int32_t last_segment_size_ = 0;
};

}  // namespace kiv::viewer
