// Code pages for the viewer.
//
// The conversions themselves are the phone's (mobile/codepage.h): a byte
// text in Windows code page N to UTF-16 units and back, with a count-only
// mode, a loss flag and a report of invalid input. They are named here in
// the viewer's namespace so that viewer code needs only this header.
//
// `CodePageConverter` is the process-wide converter the main dialog uses for
// its title: it converts a NUL-terminated text from the system code page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mobile/codepage.h"
#include "mobile/locale.h"
#include "util/critical_section.h"

namespace kiv::viewer {

using mobile::CodePageResult;
using mobile::ConvertFromUtf16;
using mobile::ConvertToUtf16;
using mobile::FromUtf16;
using mobile::GetACP;
using mobile::IsValidCodePage;
using mobile::MultiByteToWideChar;
using mobile::ToUtf16;
using mobile::WideCharToMultiByte;
using mobile::WCHAR;
using mobile::CP_ACP;
using mobile::CP_UTF8;
using mobile::CP_UTF16LE;
using mobile::MB_PRECOMPOSED;
using mobile::MB_ERR_INVALID_CHARS;

class CodePageConverter {
 public:
  // The single converter, created on first use and destroyed at exit.
  static CodePageConverter& Instance();

  // Converts the NUL-terminated `source` from the system code page into
  // `destination`, which holds `capacity` units; the result is always
  // NUL-terminated and never longer than the capacity. `code_page` is taken
  // for the caller's information only: the system code page is used, as the
  // phone's own title text is written in it. True when the whole text fit.
  bool Convert(const char* source, WCHAR* destination, size_t capacity, unsigned code_page);
  // The same into a string.
  std::u16string Convert(std::string_view source, unsigned code_page);

  CodePageConverter(const CodePageConverter&) = delete;
  CodePageConverter& operator=(const CodePageConverter&) = delete;

 private:
  CodePageConverter();
  ~CodePageConverter();
  CriticalSection lock_;
};

}  // namespace kiv::viewer
