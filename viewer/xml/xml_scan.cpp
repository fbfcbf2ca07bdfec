/*
 * Splits XML text into nodes without copying it: XmlScanNode picks a branch by the characters at
 * one position and returns the node's kind, extent and name as offsets into the text. Broken
 * markup comes back as an error node with its own length, so a caller can step past it like any
 * other. Attributes are left to XmlAttributeReader, which walks a range of the text one attribute
 * per Next call. Offsets are signed 32-bit, so the text must fit them.
 */
#include "xml/xml_scan.h"

namespace kiv::viewer {

namespace {

constexpr char16_t kUnterminated[] = u"unterminated_tag_syntax";

// Everything from "{" (0x7B) up is accepted, which takes in all non-ASCII units, surrogates
// included, without a table. Digits, "-" and "." are refused.
bool IsTagNameStart(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u':' || c == u'_' || c >= u'{';
}

bool EndsTagName(char16_t c) { return XmlIsSpace(c) || c == u'/' || c == u'>'; }

// A start beyond the end is allowed and finds nothing, so callers may add fixed offsets without
// checking the length first.
int32_t Find(std::u16string_view t, char16_t c, int32_t from) {
  if (from >= int32_t(t.size())) return -1;
  size_t at = t.find(c, size_t(from));
  return at == std::u16string_view::npos ? -1 : int32_t(at);
}

// Offset just past a ">" that is preceded by `before`, where `before` starts
// at `from` or later; -1 when the text has none.
int32_t FindTerminator(std::u16string_view t, int32_t from, std::u16string_view before) {
  const int32_t n = int32_t(before.size());
  // Starting n units late keeps `before` from overlapping the opening: in "<!-->" the search
  // begins at offset 6, so the ">" at 4 does not close the comment, while "<!---->" closes at 6.
  for (int32_t gt = Find(t, u'>', from + n); gt >= 0; gt = Find(t, u'>', gt + 1)) {
    if (t.substr(size_t(gt - n), size_t(n)) == before) return gt + 1;
  }
  return -1;
}

// The error node takes all the remaining text, so no further node follows it; `markup` tells which
// construct was left open.
XmlNode& Unterminated(XmlNode& n, std::u16string_view t, const char16_t* markup) {
  n.kind = XmlNodeKind::kError;
  n.error = kUnterminated;
  n.markup = markup;
  n.length = int32_t(t.size()) - n.offset;
  return n;
}

// A syntax error: the node runs to the next ">" after `from` (or to the end).
XmlNode& SyntaxError(XmlNode& n, std::u16string_view t, const char16_t* error, int32_t from) {
  n.kind = XmlNodeKind::kError;
  n.error = error;
  int32_t gt = Find(t, u'>', from);
  n.length = (gt < 0 ? int32_t(t.size()) : gt + 1) - n.offset;
  return n;
}

XmlNode& Closed(XmlNode& n, XmlNodeKind kind, int32_t end) {
  n.kind = kind;
  n.length = end - n.offset;
  return n;
}

// Inside "<!DOCTYPE": nested declarations, comments and processing
// instructions run to their own ends; the type ends at the first ">"
// outside them.
XmlNode& ScanDocumentType(XmlNode& n, std::u16string_view t) {
  const int32_t end = int32_t(t.size());
  // Skips "<!D"; the other letters of the keyword pass through the loop unchecked. Brackets need
  // no tracking, because a nested declaration is consumed together with its own ">": in "<!DOCTYPE
  // a [<!ELEMENT b ANY>]>" only the last ">" reaches the test below.
  int32_t i = n.offset + 3;
  while (i < end) {
    char16_t c = t[size_t(i)];
    if (c == u'>') return Closed(n, XmlNodeKind::kDocumentType, i + 1);
    if (c == u'<' && i + 1 < end) {
      char16_t d = t[size_t(i + 1)];
      if (d == u'?') {
        int32_t j = FindTerminator(t, i + 2, u"?");
        if (j < 0) return Unterminated(n, t, u"document_type");
        i = j;
        continue;
      }
      if (d == u'!') {
        if (i + 2 >= end) return Unterminated(n, t, u"document_type");
        char16_t e = t[size_t(i + 2)];
        // The first letter alone selects a declaration (ELEMENT, ENTITY, ATTLIST, NOTATION).
        // Quoted literals are jumped over, so the declaration in <!ENTITY a ">"> ends at the
        // second ">".
        if (e == u'E' || e == u'A' || e == u'N') {
          int32_t k = i + 3;
          while (k < end && t[size_t(k)] != u'>') {
            char16_t q = t[size_t(k)];
            if (q == u'"' || q == u'\'') {
              k = Find(t, q, k + 1);
              if (k < 0) return Unterminated(n, t, u"document_type");
            }
            ++k;
          }
          if (k >= end) return Unterminated(n, t, u"document_type");
          i = k + 1;
          continue;
        }
        if (e == u'-') {
          if (i + 3 >= end) return Unterminated(n, t, u"document_type");
          if (t[size_t(i + 3)] == u'-') {
            int32_t j = FindTerminator(t, i + 4, u"--");
            if (j < 0) return Unterminated(n, t, u"document_type");
            i = j;
            continue;
          }
        }
        // The error node still begins at the document type itself, not at the nested markup that
        // caused it.
        return SyntaxError(n, t, u"doctype_tag_syntax", i + 2);
      }
    }
    ++i;
  }
  return Unterminated(n, t, u"document_type");
}

XmlNode& ScanStartTag(XmlNode& n, std::u16string_view t) {
  const int32_t end = int32_t(t.size());
  int32_t i = n.offset + 1;
  while (i < end && !EndsTagName(t[size_t(i)])) ++i;
  n.name_offset = n.offset + 1;
  n.name_length = i - n.name_offset;
  const int32_t name_end = i;
  // A quote opens a value only after "=", with or without spaces between; elsewhere it is an
  // ordinary character. A ">" inside a quoted value therefore does not end the tag.
  bool after_equals = false;
  int32_t quote_end = -1;  // just past the last closing quote
  while (i < end) {
    char16_t c = t[size_t(i)];
    if (c == u'>') {
      int32_t slash = i - 1;
      // The slash makes the tag empty only right after the name, a space or a closing quote. In <a
      // b="1"/> the closing quote is at 7, so quote_end is 8, the slash's offset. In <a b=c/> the
      // slash belongs to the unquoted value, and close is the offset of ">".
      n.empty = slash >= name_end && t[size_t(slash)] == u'/' &&
                (slash == name_end || XmlIsSpace(t[size_t(slash - 1)]) || quote_end == slash);
      n.close = n.empty ? slash : i;
      return Closed(n, XmlNodeKind::kStartTag, i + 1);
    }
    if ((c == u'"' || c == u'\'') && after_equals) {
      int32_t q = Find(t, c, i + 1);
      if (q < 0) return Unterminated(n, t, u"start_tag");
      i = quote_end = q + 1;
      after_equals = false;
      continue;
    }
    if (c == u'=') {
      after_equals = true;
    } else if (!XmlIsSpace(c)) {
      after_equals = false;
    }
    ++i;
  }
  return Unterminated(n, t, u"start_tag");
}

}  // namespace

// `pos` must not be negative. At or past the end the node comes back with only its offset set.
XmlNode XmlScanNode(std::u16string_view t, int32_t pos) {
  XmlNode n;
  n.offset = pos;
  const int32_t end = int32_t(t.size());
  if (pos >= end) return n;

  if (t[size_t(pos)] != u'<') {
    int32_t i = pos;
    while (i < end && XmlIsSpace(t[size_t(i)])) ++i;
    // Leading white space belongs to the text that follows it: "  a<" gives one text node of
    // length 3. Only a run that reaches "<" or the end is a whitespace node.
    if (i < end && t[size_t(i)] != u'<') {
      int32_t lt = Find(t, u'<', i);
      return Closed(n, XmlNodeKind::kText, lt < 0 ? end : lt);
    }
    return Closed(n, XmlNodeKind::kWhitespace, i);
  }

  if (pos + 1 >= end) return Unterminated(n, t, u"tag");
  char16_t c = t[size_t(pos + 1)];
  if (c == u'!') {
    if (pos + 2 >= end) return Unterminated(n, t, u"tag");
    char16_t d = t[size_t(pos + 2)];
    if (d == u'-') {
      if (pos + 3 >= end) return Unterminated(n, t, u"tag");
      if (t[size_t(pos + 3)] != u'-') return SyntaxError(n, t, u"comment_tag_syntax", pos + 1);
      int32_t j = FindTerminator(t, pos + 4, u"--");
      return j < 0 ? Unterminated(n, t, u"comment") : Closed(n, XmlNodeKind::kComment, j);
    }
    if (d == u'[') {
      if (pos + 3 >= end) return Unterminated(n, t, u"tag");
      if (t[size_t(pos + 3)] != u'C') return SyntaxError(n, t, u"cdata_section_syntax", pos + 1);
      // "<![CDATA[" is taken as written; its remaining letters are not checked.
      int32_t j = FindTerminator(t, pos + 9, u"]]");
      return j < 0 ? Unterminated(n, t, u"cdata_section") : Closed(n, XmlNodeKind::kCdataSection, j);
    }
    if (d == u'D') return ScanDocumentType(n, t);
    return SyntaxError(n, t, u"exclamation_tag_syntax", pos + 1);
  }
  if (c == u'/') {
    int32_t i = pos + 2;
    while (i < end && !EndsTagName(t[size_t(i)])) ++i;
    // The name may be empty, as in "</ a>", and whatever stands between it and the next ">" is
    // skipped without an error.
    n.name_offset = pos + 2;
    n.name_length = i - n.name_offset;
    int32_t gt = Find(t, u'>', i);
    return gt < 0 ? Unterminated(n, t, u"end_tag") : Closed(n, XmlNodeKind::kEndTag, gt + 1);
  }
  if (c == u'?') {
    int32_t i = pos + 2;
    while (i < end && !XmlIsSpace(t[size_t(i)]) && t[size_t(i)] != u'?' && t[size_t(i)] != u'>') ++i;
    n.name_offset = pos + 2;
    n.name_length = i - n.name_offset;
    int32_t j = FindTerminator(t, pos + 2, u"?");
    if (j < 0) return Unterminated(n, t, u"processing_instruction");
    // j is just past "?>", so close is the offset of the "?": for "<?a b?>" j is 7 and close is 5.
    n.close = j - 2;
    return Closed(n, XmlNodeKind::kProcessingInstruction, j);
  }
  if (IsTagNameStart(c)) return ScanStartTag(n, t);
  // The search begins right after "<", so "<>" is an error node of length 2.
  return SyntaxError(n, t, u"first_tag_syntax", pos + 1);
}

// Each successful call consumes at least one unit, a name character or the "=", so a loop over
// Next ends. When only white space is left it returns false and leaves `a` untouched.
bool XmlAttributeReader::Next(XmlAttribute& a) {
  const std::u16string_view t = text_;
  int32_t i = pos_;
  while (i < to_ && XmlIsSpace(t[size_t(i)])) ++i;
  if (i >= to_) {
    pos_ = to_;
    return false;
  }
  a = XmlAttribute{};
  a.name_offset = i;
  while (i < to_ && !XmlIsSpace(t[size_t(i)]) && t[size_t(i)] != u'=') ++i;
  a.name_length = i - a.name_offset;
  // For a name without "=" the end stays here and the look-ahead in j is dropped, so in `a b="1"`
  // the next call starts after "a" and finds b.
  a.end = i;
  int32_t j = i;
  while (j < to_ && XmlIsSpace(t[size_t(j)])) ++j;
  if (j < to_ && t[size_t(j)] == u'=') {
    ++j;
    while (j < to_ && XmlIsSpace(t[size_t(j)])) ++j;
    if (j < to_ && (t[size_t(j)] == u'"' || t[size_t(j)] == u'\'')) {
      char16_t q = t[size_t(j)];
      int32_t k = j + 1;
      while (k < to_ && t[size_t(k)] != q) ++k;
      a.quoted = true;
      a.value_offset = j + 1;
      a.value_length = k - a.value_offset;
      // Without a closing quote the value runs to the end of the range, and the reader is then
      // finished.
      a.end = k < to_ ? k + 1 : to_;
    } else {
      // An unquoted value ends only at white space or the range's end, and is empty when nothing
      // follows the "=".
      int32_t k = j;
      while (k < to_ && !XmlIsSpace(t[size_t(k)])) ++k;
      a.value_offset = j;
      a.value_length = k - j;
      a.end = k;
    }
  }
  // No space is needed after a closing quote: `a="1"b="2"` gives two attributes.
  pos_ = a.end;
  return true;
}

// Only A to Z are folded, by adding 32; other letters, accented ones included, must match exactly.
bool XmlEqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
    if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace kiv::viewer
