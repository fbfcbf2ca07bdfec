// The node scanner of the viewer's XML library: one call reads the next
// node of a UTF-16 text (markup, text or whitespace) and says what it is,
// without copying or building anything. The parser, the data reader and the
// encoding finder all walk a text with it.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::viewer {

enum class XmlNodeKind : uint8_t {
  kEnd,                    // no text left
  kWhitespace,             // spaces, tabs, LF and CR only, up to the next "<"
  kText,                   // text up to the next "<"
  kStartTag,               // "<name ...>", or "<name .../>" with `empty` set
  kEndTag,                 // "</name>"
  kProcessingInstruction,  // "<?target ...?>"
  kComment,                // "<!-- ... -->"
  kCdataSection,           // "<![CDATA[ ... ]]>"
  kDocumentType,           // "<!DOCTYPE ...>" with its nested declarations
  kError,                  // markup with a syntax error, or cut off by the end of the text
};

struct XmlNode {
  XmlNodeKind kind = XmlNodeKind::kEnd;
  bool empty = false;        // start tag written as an empty-element tag
  int32_t offset = 0;        // first character of the node
  int32_t length = 0;        // characters in the node
  int32_t name_offset = 0;   // tag name of a start or end tag, target of a processing instruction
  int32_t name_length = 0;
  int32_t close = 0;         // start tags and processing instructions: offset of the closing "/>", ">" or "?>"
  const char16_t* error = nullptr;   // kError: the result entry name ("first_tag_syntax", ...)
  const char16_t* markup = nullptr;  // "unterminated_tag_syntax": the kind of markup that was cut off
};

// Space, tab, LF and CR.
constexpr bool XmlIsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Reads the node that begins at `pos` (0 <= pos <= text.size(); the text is
// at most INT32_MAX units). A node of kind kEnd has length 0; every other
// node has length >= 1, so a walk always moves on.
XmlNode XmlScanNode(std::u16string_view text, int32_t pos);

// Attributes of a start tag or processing instruction, in order.
// `from` is where the name ends and `to` the node's `close`.
struct XmlAttribute {
  int32_t name_offset = 0;
  int32_t name_length = 0;
  int32_t value_offset = -1;  // the value without its quotes; -1 when the attribute has no "="
  int32_t value_length = 0;
  int32_t end = 0;            // just past the attribute (past the closing quote)
  bool quoted = false;
};

class XmlAttributeReader {
 public:
  XmlAttributeReader(std::u16string_view text, int32_t from, int32_t to) : text_(text), pos_(from), to_(to) {}
  bool Next(XmlAttribute& out);

 private:
  std::u16string_view text_;
  int32_t pos_;
  int32_t to_;
};

// Compares two texts, ASCII letters without regard to case.
bool XmlEqualsNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace kiv::viewer
