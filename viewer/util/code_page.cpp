#include "util/code_page.h"

#include <cstring>

namespace kiv::viewer {

CodePageConverter::CodePageConverter() = default;
CodePageConverter::~CodePageConverter() = default;

CodePageConverter& CodePageConverter::Instance() {
  // A function-static object: built on first use, destroyed at exit in
  // reverse order of creation with the other process-wide objects.
  static CodePageConverter instance;
  return instance;
}

bool CodePageConverter::Convert(const char* source, WCHAR* destination, size_t capacity, unsigned) {
  if (destination == nullptr || capacity == 0) return false;
  destination[0] = 0;
  if (source == nullptr) return false;
  ScopedLock hold(lock_);
  size_t len = std::strlen(source);
  if (len == 0) return true;
  CodePageResult r = ConvertToUtf16(CP_ACP, source, len, destination, capacity - 1);
  size_t end = r.ok ? r.count : capacity - 1;
  destination[end] = 0;
  return r.ok;
}

std::u16string CodePageConverter::Convert(std::string_view source, unsigned) {
  ScopedLock hold(lock_);
  // Up to the first NUL, as the C text would be read.
  return ToUtf16(CP_ACP, source.substr(0, source.find('\0')));
}

}  // namespace kiv::viewer
