// XmlDocument: the record pool, the parser, navigation, editing and the
// result text. Escaping is in xml_text.cpp, files in xml_file.cpp.
#include "xml/xml_document.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "xml/xml_file.h"
#include "xml/xml_scan.h"

namespace kiv::viewer {

namespace {

// Keeps an XML text together with an index of its elements: records that name each other by
// number, where 0 stands both for the document's own record and for no element. Parse scans the
// text in one pass, fills the index and reports problems in the result text. Navigation moves a
// position made of parent_, main_, child_ and node_kind_, at which elements are added and removed.
// Edits go through ReplaceText, which corrects starts and lengths without a new parse, while its
// callers look after links and tag lengths. The result text is itself XML, edited through a second
// XmlDocument.
constexpr std::u16string_view kCrLf = u"\r\n";

// Stops of a tag name as navigation reads it.
bool EndsNavigationName(char16_t c) {
  // More characters end a name here than in the parser, so for `<a;b>` navigation sees `a` while
  // end tags are matched against `a;b`.
  switch (c) {
    case u' ': case u'\t': case u'\n': case u'\r': case u'<': case u'>': case u'=': case u'\\':
    case u'/': case u'?': case u'!': case u'"': case u'\'': case u';':
      return true;
    default:
      return false;
  }
}

// Widens each char on its own, which is right for ASCII only; the caller passes the digits and
// sign from std::to_string.
std::u16string AsciiText(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// ---------------------------------------------------------------- pool

namespace {

// A segment of `size` cleared records, or none when memory is short.
std::unique_ptr<XmlElementRecord[]> NewSegment(int32_t size) {
  // The trailing `()` zeroes the records, and nothrow turns a failed allocation into a null
  // pointer that ExtendPool tests for.
  return std::unique_ptr<XmlElementRecord[]>(new (std::nothrow) XmlElementRecord[size_t(size)]());
}

}  // namespace

// Adds records up to `target`, one segment at most: the last segment is
// filled up to 65536 records first, then one new segment takes the rest
// (capped at the end of that segment). False when nothing could be added.
bool XmlDocument::ExtendPool(int64_t target) {
  // Records are numbered with int32_t, so the pool may not outgrow that type.
  if (target > INT32_MAX) target = INT32_MAX;
  if (target <= pool_size_) return false;
  bool grown_any = false;
  if (!segments_.empty() && last_segment_size_ < kSegmentSize) {
    // Only the last segment may be shorter than kSegmentSize, because a record's segment is found
    // by shifting its index. A full pool of 60000 asked for 90000 first becomes one segment of
    // 65536, then gets a second one of 24464.
    int32_t size = int32_t(std::min<int64_t>(kSegmentSize, last_segment_size_ + (target - pool_size_)));
    auto grown = NewSegment(size);
    if (!grown) return false;
    // The last segment's records move to new memory here, so a reference from rec() must not be
    // held across a call that can grow the pool.
    std::copy_n(segments_.back().get(), last_segment_size_, grown.get());
    segments_.back() = std::move(grown);
    pool_size_ += size - last_segment_size_;
    last_segment_size_ = size;
    grown_any = true;
  }
  if (pool_size_ < target) {
    int32_t size = int32_t(std::min<int64_t>(kSegmentSize, target - pool_size_));
    auto segment = NewSegment(size);
    // Filling up the last segment already gave new records, so a failure here still counts as
    // success if that step ran.
    if (!segment) return grown_any;
    segments_.push_back(std::move(segment));
    pool_size_ += size;
    last_segment_size_ = size;
  }
  return true;
}

// A full pool of n records grows to n + n / 2.
bool XmlDocument::GrowPool() { return ExtendPool(std::max<int64_t>(int64_t(pool_size_) + pool_size_ / 2, pool_size_ + 1)); }

// Loops because one ExtendPool call adds at most one new segment. On failure the records gained so
// far stay in the pool.
bool XmlDocument::GrowPoolTo(int64_t records) {
  while (pool_size_ < records) {
    if (!ExtendPool(records)) return false;
  }
  return true;
}

int32_t XmlDocument::TakeRecord() {
  // 0 can mean failure because record 0 belongs to the document and next_free_ starts at 1 after a
  // parse.
  if (next_free_ >= pool_size_ && !GrowPool()) return 0;
  int32_t i = next_free_++;
  // Parse reuses the pool without clearing it, so the record may still hold an element of an
  // earlier text.
  rec(i) = XmlElementRecord{};
  return i;
}

// Leaves the pool empty, the state that FindElement, IsWellFormed and AddElement check through
// pool_size_ before they touch record 0.
void XmlDocument::ClearIndex() {
  segments_.clear();
  pool_size_ = last_segment_size_ = 0;
  next_free_ = removed_ = parsed_end_ = 0;
  parent_ = main_ = child_ = 0;
  node_kind_ = 0;
}

XmlElementRecord XmlDocument::GetRecord(int32_t index) const {
  // An index outside the pool gives a zeroed record, so asking for record 0 of a document without
  // an index yields no first child instead of a bad read.
  if (index < 0 || index >= pool_size_) return {};
  return rec(index);
}

// ---------------------------------------------------------------- parsing

bool XmlDocument::SetDocument(std::u16string_view text) {
  result_.clear();
  if (int64_t(text.size()) > kXmlMaxTextLength) {
    // The refused text is replaced by an empty one and Parse still runs, so that the index does
    // not go on describing the previous document.
    text_.Clear();
    ResultEntry(u"text_too_long", std::nullopt, kXmlResultLength, int(std::min<size_t>(text.size(), INT32_MAX)));
  } else {
    text_.Assign(text);
  }
  return Parse();
}

void XmlDocument::ResultEntry(std::u16string_view name, std::optional<std::u16string_view> text, int flags,
                              int n1, int n2) {
  // AddResult's own scratch document is quiet; otherwise a result text with two entries would
  // itself be reported as root_has_sibling.
  if (!quiet_) AddResult(result_, name, text, flags, n1, n2);
}

// Siblings form a chain whose last `next` is 0, while the first child's `prev` names the last
// sibling. Appending therefore needs no walk. An only child has itself as `prev`. The new record's
// `next` must still be 0.
void XmlDocument::LinkLastChild(int32_t parent, int32_t index) {
  XmlElementRecord& p = rec(parent);
  if (p.first_child == 0) {
    p.first_child = index;
    rec(index).prev = index;
    rec(index).flags |= kXmlRecordFirst;
    return;
  }
  XmlElementRecord& first = rec(p.first_child);
  int32_t last = first.prev;
  first.prev = index;
  rec(last).next = index;
  rec(index).prev = last;
}

// Depths after unended elements handed their children up: each child one
// more than its parent, in one walk of the tree.
void XmlDocument::FixDepths() {
  int32_t i = rec(0).first_child;
  while (i != 0) {
    XmlElementRecord& r = rec(i);
    // The walk reaches a parent before its children, so the parent's depth is already corrected;
    // children of the document get depth 0.
    int32_t depth = r.parent ? rec(r.parent).depth() + 1 : 0;
    r.flags = (r.flags & ~kXmlRecordDepthMask) | depth;
    if (r.first_child) {
      i = r.first_child;
      continue;
    }
    while (i != 0 && rec(i).next == 0) i = rec(i).parent;
    if (i != 0) i = rec(i).next;
  }
}

namespace {

// One open start tag. `record` is 0 for a tag the index could not hold
// (too long, too deep); its end tag still closes it.
struct XmlOpenTag {
  int32_t record;
  // A view into the document's text, valid because Parse does not change the text while the stack
  // lives.
  std::u16string_view name;
  int32_t container;  // the element that takes children while this tag is the innermost
  int32_t depth;      // depth of `container` (-1 for the document)
  std::vector<uint32_t>* same_name;  // the open tags of this name (see XmlTagStack)
};

// The open start tags, innermost last, with the places of each name's open
// tags beside them: an end tag finds the innermost open tag of its name in
// one look-up however deep the stack and however many end tags match
// nothing, so a hostile text costs one pass.
class XmlTagStack {
 public:
  bool empty() const { return tags_.empty(); }
  size_t size() const { return tags_.size(); }
  const XmlOpenTag& back() const { return tags_.back(); }
  const XmlOpenTag& operator[](size_t k) const { return tags_[k]; }

  void Push(int32_t record, std::u16string_view name, int32_t container, int32_t depth) {
    // The pointer is kept in the tag so that PopTo can shorten the list without looking the name
    // up again.
    std::vector<uint32_t>* same = &by_name_[name];  // elements of the map never move
    same->push_back(uint32_t(tags_.size()));
    tags_.push_back({record, name, container, depth, same});
  }
  // The innermost open tag of that name, as its place + 1; 0 when none.
  size_t FindInnermost(std::u16string_view name) const {
    // In well-formed text the end tag belongs to the innermost open tag, so this test spares the
    // hash look-up.
    if (!tags_.empty() && tags_.back().name == name) return tags_.size();
    auto it = by_name_.find(name);
    // A name whose tags have all been closed keeps its entry with an empty list, hence the second
    // test.
    return it == by_name_.end() || it->second.empty() ? 0 : size_t(it->second.back()) + 1;
  }
  // Drops the tags from place `size` up.
  void PopTo(size_t size) {
    while (tags_.size() > size) {
      tags_.back().same_name->pop_back();  // the innermost of its name is the last of its list
      tags_.pop_back();
    }
  }

 private:
  std::vector<XmlOpenTag> tags_;
  std::unordered_map<std::u16string_view, std::vector<uint32_t>> by_name_;
};

}  // namespace

// Each start tag takes a record and goes on the stack; its end tag completes the record's length
// and pops it. Start tags left open are cut down to the tag itself, and their children become
// their following siblings. False is returned for ill-formed text, for an empty one and when there
// is not exactly one root.
bool XmlDocument::Parse() {
  parent_ = main_ = child_ = 0;
  node_kind_ = 0;
  next_free_ = parsed_end_ = 1;
  removed_ = 0;
  const std::u16string_view t = text_.Whole();
  const int32_t len = int32_t(t.size());
  // A first guess of one record per 64 characters plus 8, so 6400 characters reserve 108. A
  // failure is ignored because the pool also grows on demand; only a pool without even record 0
  // stops the parse.
  GrowPoolTo(int64_t(len) / 64 + 8);
  if (pool_size_ == 0) {
    ResultEntry(u"file_error", XmlSystemMessage(ENOMEM), kXmlResultMsg | kXmlResultN, ENOMEM);
    return false;
  }
  rec(0) = XmlElementRecord{};
  rec(0).length = len;
  if (len == 0) return false;

  XmlTagStack stack;
  int32_t container = 0;
  int32_t depth = -1;  // of the container
  bool depths_stale = false;

  auto mark_error = [&] {
    rec(0).flags |= kXmlRecordIllFormed;
    // Marks the innermost element that can hold children at this point, or the document itself
    // outside of any element.
    rec(container).flags |= kXmlRecordErrorInside;
  };
  auto refresh_container = [&] {
    // Restores the state after a pop. A refused tag stored the container around it, so elements
    // inside it are indexed as children of that container.
    container = stack.empty() ? 0 : stack.back().container;
    depth = stack.empty() ? -1 : stack.back().depth;
  };
  // Closes the open tags from stack[from] up as unended. Outermost first:
  // each hands its children up to follow it, so every element moves at most
  // once per unended parent.
  auto close_unended = [&](size_t from, int32_t offset2) {
    if (from >= stack.size()) return;
    // Runs from the innermost tag outwards, before any parent changes, so that an error mark
    // climbs through several unended tags in one pass.
    for (size_t k = stack.size(); k-- > from;) {
      int32_t r = stack[k].record;
      if (r && (rec(r).flags & kXmlRecordErrorInside)) rec(rec(r).parent).flags |= kXmlRecordErrorInside;
    }
    for (size_t k = from; k < stack.size(); ++k) {
      int32_t r = stack[k].record;
      if (r == 0) continue;
      XmlElementRecord& e = rec(r);
      // The element shrinks to its start tag; the zero bits above the start length mean that it
      // has no end tag.
      e.length = e.start_tag_length();
      e.tag_lengths = e.start_tag_length();
      e.flags |= kXmlRecordNoEndTag;
      ResultEntry(u"unended_start_tag", stack[k].name, 0, e.start, offset2);
      if (e.first_child) {
        // Splices the children in after their former parent. In `<a><b><c/></a>` b is unended, so
        // c gets a as parent, b's `next` names c, and b, the first child, gets c as its `prev`.
        int32_t first = e.first_child;
        int32_t last = rec(first).prev;
        for (int32_t c = first; c != 0; c = rec(c).next) rec(c).parent = e.parent;
        rec(first).flags &= ~kXmlRecordFirst;
        rec(first).prev = r;
        e.next = first;
        e.first_child = 0;
        rec(rec(e.parent).first_child).prev = last;  // `r` was its parent's last child
        depths_stale = true;
      }
    }
    rec(0).flags |= kXmlRecordIllFormed;
    stack.PopTo(from);
  };

  int32_t pos = 0;
  for (;;) {
    XmlNode n = XmlScanNode(t, pos);
    if (n.kind == XmlNodeKind::kEnd) break;
    pos += n.length;
    switch (n.kind) {
      case XmlNodeKind::kStartTag: {
        const char16_t* refused = nullptr;
        // Both tag lengths share one integer in the record, so a tag beyond its limit is left out
        // of the index.
        if (n.length > kXmlMaxStartTagLength) {
          refused = u"tag_too_long";
        } else if (depth + 1 > kXmlMaxDepth) {
          refused = u"nesting_too_deep";
        }
        // Growing the pool here means that TakeRecord below cannot fail and return 0.
        const bool no_memory = !refused && next_free_ >= pool_size_ && !GrowPool();
        if (refused || no_memory) {
          mark_error();
          if (no_memory) {
            ResultEntry(u"file_error", XmlSystemMessage(ENOMEM), kXmlResultMsg | kXmlResultN, ENOMEM);
          } else {
            ResultEntry(refused, std::nullopt, 0, n.offset);
          }
          // The refused tag is still pushed, with record 0, so that its end tag is matched to it
          // and not reported as a lone one or taken for an outer tag of the same name.
          if (!n.empty) stack.Push(0, t.substr(size_t(n.name_offset), size_t(n.name_length)), container, depth);
          break;
        }
        int32_t r = TakeRecord();
        XmlElementRecord& e = rec(r);
        e.start = n.offset;
        // Final for an empty-element tag; otherwise a provisional value that the end tag or
        // close_unended replaces.
        e.length = n.length;
        e.tag_lengths = n.length;
        // Assigned before LinkLastChild, which adds the first-child flag to this field; the other
        // order would wipe that flag.
        e.flags = depth + 1;
        e.parent = container;
        LinkLastChild(container, r);
        if (!n.empty) {
          stack.Push(r, t.substr(size_t(n.name_offset), size_t(n.name_length)), r, depth + 1);
          refresh_container();
        }
        break;
      }
      case XmlNodeKind::kEndTag: {
        if (n.length > kXmlMaxEndTagLength) {
          // The overlong end tag closes nothing, so the tag it belongs to stays on the stack.
          mark_error();
          ResultEntry(u"tag_too_long", std::nullopt, 0, n.offset);
          break;
        }
        const std::u16string_view name = t.substr(size_t(n.name_offset), size_t(n.name_length));
        const size_t k = stack.FindInnermost(name);
        if (k == 0) {
          mark_error();
          ResultEntry(u"lone_end_tag", name, 0, n.offset);
          break;
        }
        // The tags from place k up were opened inside the matched one and never closed. In
        // `<a><b></a>` the look-up gives k = 1, so b at place 1 is unended, with offset2 = 7, and
        // a is found at place k - 1 = 0.
        close_unended(k, n.offset + 1);
        int32_t r = stack[k - 1].record;
        if (r) {
          XmlElementRecord& e = rec(r);
          // Runs from the start tag's `<` to the end tag's `>`: `<a>x</a>` at 0 gives 4 + 4 - 0 =
          // 8.
          e.length = n.offset + n.length - e.start;
          // The start tag's length takes the low 22 bits and the end tag's the bits above; lengths
          // 3 and 4 are stored as 3 | 4 << 22 = 16777219.
          e.tag_lengths = e.start_tag_length() | (n.length << 22);
        }
        stack.PopTo(k - 1);
        refresh_container();
        break;
      }
      case XmlNodeKind::kError:
        mark_error();
        if (n.markup) {
          ResultEntry(n.error, n.markup, kXmlResultType, n.offset);
        } else {
          ResultEntry(n.error, std::nullopt, 0, n.offset);
        }
        break;
      default:
        break;
    }
  }
  close_unended(0, len);
  if (depths_stale) FixDepths();
  // Records below parsed_end_ are in document order, which FirstParsedAtOrAfter needs;
  // AddElement's records come after it in the order they were added.
  parsed_end_ = next_free_;

  const int32_t root = rec(0).first_child;
  if (root == 0) {
    // A missing or second root is reported but not flagged in record 0, since IsWellFormed works
    // it out from the links. The -1 leaves out the offset attribute.
    ResultEntry(u"no_root_element", std::nullopt, 0, -1);
  } else if (rec(root).next != 0) {
    ResultEntry(u"root_has_sibling", std::nullopt, 0, -1);
  }
  parent_ = main_ = child_ = 0;
  node_kind_ = 0;
  return IsWellFormed();
}

bool XmlDocument::IsWellFormed() const {
  if (pool_size_ == 0) return false;
  const XmlElementRecord& doc = rec(0);
  // The root count is read from the current links, so adding a second root turns this false, while
  // the ill-formed flag stays as the last parse set it.
  return !(doc.flags & kXmlRecordIllFormed) && doc.first_child != 0 && rec(doc.first_child).next == 0;
}

// ---------------------------------------------------------------- navigation

std::u16string_view XmlDocument::TagName(int32_t index) const {
  if (!IsElement(index)) return {};
  const XmlElementRecord& r = rec(index);
  // Skips the `<` but keeps the closing `>`, which stops the name.
  const std::u16string_view tag = text_.Piece(size_t(r.start) + 1, size_t(r.start_tag_length() - 1));
  size_t i = 0;
  while (i < tag.size() && !EndsNavigationName(tag[i])) ++i;
  return tag.substr(0, i);
}

bool XmlDocument::NameMatches(int32_t index, std::u16string_view name) const {
  // An empty name matches any element, and a name that begins with `/` matches none.
  if (name.empty()) return true;
  if (name[0] == u'/') return false;
  return TagName(index) == name;
}

int32_t XmlDocument::FindSibling(int32_t from, std::u16string_view name) const {
  for (int32_t i = from; i != 0; i = rec(i).next) {
    if (NameMatches(i, name)) return i;
  }
  return 0;
}

bool XmlDocument::FindElement(std::u16string_view name) {
  if (pool_size_ == 0) return false;
  // The search goes on after the current element, or begins with the parent's first child when
  // there is none. A miss leaves the position unchanged, so repeated calls visit the siblings in
  // turn and end on the last one.
  int32_t from = main_ ? rec(main_).next : rec(parent_).first_child;
  int32_t found = FindSibling(from, name);
  if (found == 0) return false;
  main_ = found;
  child_ = 0;
  node_kind_ = 1;
  return true;
}

bool XmlDocument::FindChildElement(std::u16string_view name) {
  // Without a current element the first one found is taken, and it stays current even if no child
  // matches.
  if (main_ == 0 && !FindElement()) return false;
  int32_t from = child_ ? rec(child_).next : rec(main_).first_child;
  int32_t found = FindSibling(from, name);
  if (found == 0) return false;
  child_ = found;
  main_ = rec(found).parent;
  parent_ = rec(main_).parent;
  node_kind_ = 1;
  return true;
}

bool XmlDocument::IntoElement() {
  if (main_ == 0 || node_kind_ != 1) return false;
  parent_ = main_;
  // The current child, if any, becomes the main element. Without one main_ is 0, so that the next
  // FindElement starts at the first child of the element entered.
  main_ = child_;
  child_ = 0;
  node_kind_ = main_ ? 1 : 0;
  return true;
}

bool XmlDocument::OutOfElement() {
  if (parent_ == 0) return false;
  // The element left becomes the current child, so FindChildElement goes on behind it.
  child_ = main_;
  main_ = parent_;
  parent_ = rec(parent_).parent;
  node_kind_ = 1;
  return true;
}

std::u16string XmlDocument::GetData(int32_t index) const {
  if (!IsElement(index)) return {};
  const XmlElementRecord& r = rec(index);
  // Only an element with an end tag and no child elements has data; others give an empty string.
  if (r.first_child != 0 || r.end_tag_length() == 0) return {};
  int32_t from = r.start + r.start_tag_length();
  int32_t to = r.start + r.length - r.end_tag_length();
  if (from >= to) return {};
  const std::u16string_view content = text_.Piece(size_t(from), size_t(to - from));
  // Content without markup needs no scan and is unescaped in one piece.
  if (content.find(u'<') == std::u16string_view::npos) return UnescapeText(content);
  std::u16string out;
  for (int32_t pos = 0;;) {
    XmlNode n = XmlScanNode(content, pos);
    if (n.kind == XmlNodeKind::kEnd) break;
    pos += n.length;
    if (n.kind == XmlNodeKind::kText) {
      out += UnescapeText(content.substr(size_t(n.offset), size_t(n.length)));
    } else if (n.kind == XmlNodeKind::kCdataSection) {
      // `<![CDATA[` takes 9 characters and `]]>` another 3, so a section of 13 holds one
      // character, copied without unescaping. Comments and other markup inside the element add
      // nothing.
      out += content.substr(size_t(n.offset + 9), size_t(n.length - 12));
    }
  }
  return out;
}

// ---------------------------------------------------------------- editing

bool XmlDocument::ReplaceText(int32_t at, int32_t removed, std::u16string_view with, int32_t container) {
  const int64_t delta = int64_t(with.size()) - removed;
  // Checked before anything changes, so a refused edit leaves text and records as they were.
  if (int64_t(text_.size()) + delta > kXmlMaxTextLength) return false;
  text_.Replace(size_t(at), size_t(removed), with);
  const int32_t shift = int32_t(delta);
  const int32_t end = at + removed;
  // Records that started inside the replaced text (a removed element and
  // its descendants) keep its start; those after it move. The parse's
  // records stay in document order that way, so they are found by halves.
  const int32_t inside = FirstParsedAtOrAfter(at);
  // For a pure insertion `at` equals `end` and the first range is empty: with 5 characters
  // inserted at 10, a record that starts at 10 moves to 15.
  const int32_t after = FirstParsedAtOrAfter(end);
  for (int32_t i = inside; i < after; ++i) rec(i).start = at;
  ShiftStarts(after, parsed_end_, shift);
  // Records added after the parse are in no order, so each one is checked.
  for (int32_t i = std::max(parsed_end_, 1); i < next_free_; ++i) {
    XmlElementRecord& r = rec(i);
    if (r.start >= end) {
      r.start += shift;
    } else if (r.start >= at) {
      r.start = at;
    }
  }
  // The change lies inside `container`, so it and its ancestors change length but keep their
  // start. The walk ends with record 0, whose length is that of the whole text.
  for (int32_t c = container;; c = rec(c).parent) {
    rec(c).length += shift;
    if (c == 0) break;
  }
  return true;
}

// Finds the first parsed record whose start is not below `pos`, or parsed_end_ when there is none.
// Removed records may share one start; the lowest of them is returned.
int32_t XmlDocument::FirstParsedAtOrAfter(int32_t pos) const {
  int32_t lo = 1;
  int32_t hi = std::max(parsed_end_, 1);
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (rec(mid).start < pos) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Looks up each segment once and then runs through plain memory. From 65530 to 65540 it changes
// places 65530 to 65535 of the first segment and 0 to 3 of the second.
void XmlDocument::ShiftStarts(int32_t from, int32_t to, int32_t shift) {
  while (from < to) {
    XmlElementRecord* segment = segments_[size_t(from >> kSegmentShift)].get();
    const int32_t base = from & ~(kSegmentSize - 1);
    const int32_t stop = std::min(to - base, kSegmentSize);
    for (int32_t j = from - base; j < stop; ++j) segment[j].start += shift;
    from = base + stop;
  }
}

bool XmlDocument::AddElement(std::u16string_view name, std::u16string_view text, int flags) {
  // The 3 stands for the `</` and `>` around the name, so that an end tag for it stays within the
  // limit.
  if (name.empty() || int32_t(name.size()) > kXmlMaxEndTagLength - 3) return false;
  if (pool_size_ == 0) {
    // A document that was never parsed (or failed to load): index its text.
    if (!GrowPoolTo(8)) return false;
    next_free_ = 1;
    rec(0) = XmlElementRecord{};
    rec(0).length = int32_t(text_.size());
    parsed_end_ = 1;
  }
  int32_t parent;
  int32_t after;
  if (flags & kXmlAddChild) {
    if (main_ == 0 || node_kind_ != 1) return false;
    parent = main_;
    after = child_;
  } else {
    parent = parent_;
    after = main_;
  }
  // Content needs an end tag to close it, so the two requests exclude each other.
  if (!text.empty() && (flags & kXmlAddNoEndTag)) return false;
  if (next_free_ >= pool_size_ && !GrowPool()) return false;  // its record is ready before the text changes
  const int32_t depth = parent ? rec(parent).depth() + 1 : 0;
  if (depth > kXmlMaxDepth) return false;

  // The element's own text.
  const int32_t n = int32_t(name.size());
  std::u16string elem;
  int32_t start_len;
  int32_t end_len = 0;
  int32_t rec_flags = depth;
  elem += u'<';
  elem += name;
  if (!text.empty()) {
    elem += u'>';
    elem += (flags & kXmlAddCdata) ? MakeCdataSection(text) : EscapeText(text, flags);
    elem += u"</";
    elem += name;
    elem += u'>';
    // The lengths count the brackets: `<a>x</a>` has n = 1, a start tag of 3 and an end tag of 4.
    start_len = n + 2;
    end_len = n + 3;
  } else if (flags & kXmlAddNoEndTag) {
    elem += u'>';
    start_len = n + 2;
    rec_flags |= kXmlRecordNoEndTag;
  } else if (flags & kXmlAddSpaceSlash) {
    elem += u" />";
    start_len = n + 4;
  } else {
    elem += u"/>";
    start_len = n + 3;
  }
  const bool breaks = !(flags & kXmlAddNoBreak);
  const std::u16string_view brk = breaks ? kCrLf : std::u16string_view{};

  const int32_t len = int32_t(text_.size());
  std::u16string ins;
  int32_t at;
  int32_t replaced = 0;
  int32_t elem_offset = 0;  // of the element inside `ins`
  int32_t follow = 0;       // links after this sibling
  int32_t before = 0;       // links before this sibling
  int32_t expanded_start_len = -1;
  int32_t expanded_end_len = 0;

  if (after != 0 && !(flags & kXmlAddBefore)) {
    const XmlElementRecord& a = rec(after);
    at = a.start + a.length;
    if (breaks) {
      // Moves past the whitespace to the next tag, so that the new element takes over the existing
      // line break. Adding c after a in `<a/>`, break, `<b/>` puts it right before b with a break
      // of its own. If text follows, the element goes directly behind its sibling.
      int32_t j = at;
      while (j < len && XmlIsSpace(text_[size_t(j)])) ++j;
      if (j < len && text_[size_t(j)] == u'<') at = j;
    }
    follow = after;
  } else if (after != 0 || ((flags & kXmlAddBefore) && rec(parent).first_child != 0)) {
    before = after ? after : rec(parent).first_child;
    at = rec(before).start;
  } else {
    const XmlElementRecord& p = rec(parent);
    // No sibling was given, so the element goes last; the first child's `prev` names the sibling
    // to link after.
    follow = p.first_child ? rec(p.first_child).prev : 0;
    if (parent == 0) {
      at = len;
    } else if (p.end_tag_length() == 0) {
      // An empty-element tag, or a start tag without end tag, is expanded.
      // Its end tag repeats the name as the parser reads it (which ends only
      // at whitespace, "/" or ">"), so that the text parses the same again.
      const std::u16string_view tag = text_.Piece(size_t(p.start), size_t(p.start_tag_length()));
      const XmlNode start_tag = XmlScanNode(tag, 0);
      const std::u16string pname(tag.substr(size_t(start_tag.name_offset), size_t(start_tag.name_length)));
      if (int32_t(pname.size()) > kXmlMaxEndTagLength - 3) return false;
      if (p.flags & kXmlRecordNoEndTag) {
        at = p.start + p.start_tag_length();
        expanded_start_len = p.start_tag_length();
      } else {
        // `<a/>` at 0 becomes `<a>`, break, `<b/>`, break, `</a>`: the two characters at 2 are
        // replaced, the element lies 3 into the inserted text and so starts at 5, and the parent's
        // tag lengths become 3 and 4.
        at = p.start + p.start_tag_length() - 2;  // the "/>"
        replaced = 2;
        ins += u'>';
        expanded_start_len = p.start_tag_length() - 1;
      }
      ins += brk;
      elem_offset = int32_t(ins.size());
      ins += elem;
      ins += brk;
      ins += u"</";
      ins += pname;
      ins += u'>';
      expanded_end_len = int32_t(pname.size()) + 3;
    } else {
      at = p.start + p.length - p.end_tag_length();
      // If nothing stands between the parent's tags, the start tag needs a break after it too.
      if (p.start + p.start_tag_length() == at) ins += brk;
    }
  }
  if (expanded_start_len < 0) {
    elem_offset = int32_t(ins.size());
    ins += elem;
    ins += brk;
  }

  if (!ReplaceText(at, replaced, ins, parent)) return false;
  if (expanded_start_len >= 0) {
    XmlElementRecord& p = rec(parent);
    // ReplaceText has already lengthened the parent as a whole; only the split into its tags is
    // left to set.
    p.tag_lengths = expanded_start_len | (expanded_end_len << 22);
    p.flags &= ~kXmlRecordNoEndTag;
  }

  // Taken after ReplaceText because its start is already a place in the new text and must not be
  // shifted. The pool was grown above, so this cannot fail.
  const int32_t idx = TakeRecord();
  XmlElementRecord& e = rec(idx);
  e.start = at + elem_offset;
  e.length = int32_t(elem.size());
  e.tag_lengths = start_len | (end_len << 22);
  e.flags = rec_flags;
  e.parent = parent;
  if (before != 0) {
    XmlElementRecord& b = rec(before);
    e.next = before;
    // If `before` was the first child, its `prev` names the last sibling, which is just what the
    // new first child must hold.
    e.prev = b.prev;
    if (b.flags & kXmlRecordFirst) {
      e.flags |= kXmlRecordFirst;
      b.flags &= ~kXmlRecordFirst;
      rec(parent).first_child = idx;
    } else {
      rec(b.prev).next = idx;
    }
    b.prev = idx;
  } else if (follow != 0) {
    XmlElementRecord& f = rec(follow);
    e.prev = follow;
    e.next = f.next;
    if (f.next != 0) {
      rec(f.next).prev = idx;
    } else {
      // The new element is now the last one, so the first child's `prev` has to name it.
      rec(rec(parent).first_child).prev = idx;
    }
    f.next = idx;
  } else {
    LinkLastChild(parent, idx);
  }

  // The new element becomes the current child or main element, so a further call with the same
  // flags adds after it, or in front of it with kXmlAddBefore.
  if (flags & kXmlAddChild) {
    child_ = idx;
  } else {
    main_ = idx;
    parent_ = parent;
    child_ = 0;
    node_kind_ = 1;
  }
  return true;
}

bool XmlDocument::RemoveElement() {
  if (!IsElement(main_) || node_kind_ != 1) return false;
  const int32_t idx = main_;
  // A copy, because the record's `next` is overwritten below when it joins the removed list.
  const XmlElementRecord r = rec(idx);
  const int32_t len = int32_t(text_.size());
  const int32_t from = r.start;
  int32_t to = r.start + r.length;
  int32_t j = to;
  while (j < len && XmlIsSpace(text_[size_t(j)])) ++j;
  // Whitespace up to the next tag goes as well, so that no blank line is left; if text or the end
  // of the document follows, the whitespace stays.
  if (j < len && text_[size_t(j)] == u'<') to = j;

  int32_t new_main;
  if (r.flags & kXmlRecordFirst) {
    rec(r.parent).first_child = r.next;
    if (r.next != 0) {
      rec(r.next).flags |= kXmlRecordFirst;
      // The new first child takes over the link to the last sibling; if it is the only one left,
      // that link names itself.
      rec(r.next).prev = r.prev;
    }
    new_main = 0;
  } else {
    rec(r.prev).next = r.next;
    if (r.next != 0) {
      rec(r.next).prev = r.prev;
    } else {
      rec(rec(r.parent).first_child).prev = r.prev;
    }
    // The position steps back to the previous sibling, or to none, so that the next FindElement
    // finds the element that followed the removed one.
    new_main = r.prev;
  }

  // The whole subtree is collected first, because the next loop reuses the `next` links that this
  // walk follows.
  std::vector<int32_t> subtree{idx};
  for (size_t k = 0; k < subtree.size(); ++k) {
    for (int32_t c = rec(subtree[k]).first_child; c != 0; c = rec(c).next) subtree.push_back(c);
  }
  for (int32_t i : subtree) {
    rec(i).flags |= kXmlRecordRemoved;
    rec(i).next = removed_;
    removed_ = i;
  }
  ReplaceText(from, to - from, {}, r.parent);
  main_ = new_main;
  child_ = 0;
  node_kind_ = new_main ? 1 : 0;
  return true;
}

bool XmlDocument::SetAttribute(int32_t index, std::u16string_view name, std::u16string_view value) {
  if (!IsElement(index) || name.empty()) return false;
  const XmlElementRecord r = rec(index);
  // Offsets inside the start tag, then moved to the text's.
  const std::u16string_view t = text_.Piece(size_t(r.start), size_t(r.start_tag_length()));
  // The index holds no attributes, so the start tag is scanned again at each call.
  XmlNode n = XmlScanNode(t, 0);
  if (n.kind != XmlNodeKind::kStartTag || n.length != r.start_tag_length()) return false;

  const std::u16string escaped = EscapeText(value, kXmlEscapeQuotes);
  std::u16string ins;
  int32_t at;
  int32_t replaced = 0;
  // Starts at the end of the tag name, so that a tag without attributes gets its first one right
  // behind the name.
  int32_t last_end = n.name_offset + n.name_length;
  XmlAttributeReader reader(t, last_end, n.close);
  XmlAttribute a;
  bool found = false;
  while (reader.Next(a)) {
    if (t.substr(size_t(a.name_offset), size_t(a.name_length)) == name) {
      found = true;
      break;
    }
    last_end = a.end;
  }
  if (found && a.value_offset >= 0) {
    // The old quotes are replaced together with the value, since the new value gets double quotes:
    // in `<a b='1'>` the 3 characters at 5 become `"2"`.
    at = a.quoted ? a.value_offset - 1 : a.value_offset;
    replaced = a.end - at;
  } else if (found) {
    // An attribute without a value keeps its name and gains one: `<a b>` becomes `<a b="2">`.
    at = a.end;
    ins += u'=';
  } else {
    // A new attribute goes behind the last one, before any `/>` or space that ends the tag.
    at = last_end;
    ins += u' ';
    ins += name;
    ins += u'=';
  }
  at += r.start;
  ins += u'"';
  ins += escaped;
  ins += u'"';
  const int64_t start_len = int64_t(r.start_tag_length()) + int64_t(ins.size()) - replaced;
  if (start_len > kXmlMaxStartTagLength) return false;
  // The element itself is passed as container, so its own length changes along with its
  // ancestors'.
  if (!ReplaceText(at, replaced, ins, index)) return false;
  XmlElementRecord& e = rec(index);
  e.tag_lengths = int32_t(start_len) | (e.end_tag_length() << 22);
  return true;
}

bool XmlDocument::SetAttribute(int32_t index, std::u16string_view name, int value) {
  return SetAttribute(index, name, AsciiText(std::to_string(value)));
}

// ---------------------------------------------------------------- results

void XmlDocument::AddResult(std::u16string& result, std::u16string_view name,
                            std::optional<std::u16string_view> text, int flags, int number, int number2) {
  // Stops a text with many errors from filling the result. The size is tested before the entry is
  // added, so the last one may pass 1000.
  if (result.size() >= 1000) return;
  XmlDocument doc;
  doc.quiet_ = true;
  doc.SetDocument(result);
  // With kXmlResultFind the first entry of that name is reused and its attributes are overwritten;
  // otherwise the loop moves to the last entry so that the new one is added behind it.
  if (!((flags & kXmlResultFind) && doc.FindElement(name))) {
    while (doc.FindElement()) {
    }
    if (!doc.AddElement(name, {}, kXmlAddNoBreak)) return;
  }
  const int32_t entry = doc.main_;
  if (text) {
    // The first flag that matches names the attribute. A lone end tag b at 3 has none and gives
    // `<lone_end_tag tagname="b" offset="3"/>`.
    const char16_t* attr = (flags & kXmlResultType)       ? u"type"
                           : (flags & kXmlResultEncoding) ? u"encoding"
                           : (flags & kXmlResultMsg)      ? u"msg"
                                                          : u"tagname";
    doc.SetAttribute(entry, attr, *text);
  }
  if (flags & kXmlResultN) {
    doc.SetAttribute(entry, u"n", number);
  } else if (flags & kXmlResultCount) {
    doc.SetAttribute(entry, u"count", number);
  } else if (flags & kXmlResultLength) {
    doc.SetAttribute(entry, u"length", number);
  } else if (number != -1) {
    doc.SetAttribute(entry, u"offset", number);
  }
  if (number2 != -1) doc.SetAttribute(entry, u"offset2", number2);
  result = doc.text_.Take();
}

}  // namespace kiv::viewer
