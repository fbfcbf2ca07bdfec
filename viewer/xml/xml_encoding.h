// Encodings of the viewer's XML files: encoding names to code pages, the
// UTF-8 test, the encoding a text declares, and one converter between
// UTF-32, UTF-16, UTF-8 and every other code page (the phone's own
// conversion).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::viewer {

// Code pages are Windows code-page numbers.
constexpr int kXmlCodePageAnsi = 0;       // the system's ANSI code page
constexpr int kXmlCodePageUtf16 = 1200;   // little-endian
constexpr int kXmlCodePageUtf8 = 65001;
constexpr int kXmlCodePageUtf32 = 65005;  // UTF-32 inside this library only; never handed to the system

// Encoding name to code page: 0 for an empty name, 65005 for a name that
// begins with exactly "UTF-32", -1 for a name longer than 99 characters or
// not among the known names; other names are matched ignoring ASCII case.
int XmlCodePageFromName(std::u16string_view name);
// How many names the table knows (for the tests).
size_t XmlCodePageNameCount();

// The UTF-8 test of a file without a byte-order mark: bytes below 0x80
// stand alone; a byte of 0x80 or above begins a sequence whose length
// follows from bits 5, 4 and 3, and every further byte of it must be 0x80
// or above. Stops at the first zero byte or after `length` bytes.
// `multibyte_count` gets the sequences of two bytes or more; on failure
// `cut_off` tells whether the failing sequence ran past the end.
bool XmlIsValidUtf8(const uint8_t* bytes, size_t length, size_t* multibyte_count = nullptr,
                    bool* cut_off = nullptr);

// The encoding a text names for itself: the "encoding" of an xml
// declaration at its very start, or the charset of an html head's
// Content-Type meta tag. Empty when it names none.
std::u16string XmlFindDeclaredEncoding(std::u16string_view text);

// One conversion request. Units are bytes, except UTF-16 (char16_t) and
// UTF-32 (char32_t code points).
struct XmlTextConverter {
  std::u16string_view to_encoding;
  std::u16string_view from_encoding;
  const void* from = nullptr;
  size_t from_length = 0;  // in source units
  void* to = nullptr;
  size_t to_room = 0;      // in target units; 0 = only count
  bool lost = false;       // a character had no equivalent in the target
  bool invalid = false;    // source sequences that are not text in its code page became U+FFFD

  // Units written, or needed when only counting. -1 when a code page of the
  // request cannot be converted (the phone lacks it), or the output did not
  // fit in `to_room`.
  int64_t Convert();
};

// UTF-8 to UTF-16 and back, as the converter does them (strict UTF-8; every
// ill-formed subsequence becomes U+FFFD, a lone surrogate too). `out` null:
// count only. Return the units written or needed, or -1 when `room` is too
// small.
int64_t XmlUtf8ToUtf16(const uint8_t* in, size_t length, char16_t* out, size_t room, bool* invalid = nullptr);
int64_t XmlUtf16ToUtf8(const char16_t* in, size_t length, uint8_t* out, size_t room);

// A whole text converted, for small texts (messages, declarations).
std::u16string XmlUtf8ToUtf16(std::string_view bytes);
std::string XmlUtf16ToUtf8(std::u16string_view text);

}  // namespace kiv::viewer
