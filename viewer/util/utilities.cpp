/*
 * Drops debug output, and finds the program's folder by cutting the module path at its last
 * backslash.
 */
#include "util/utilities.h"

#include "mobile/phone.h"

namespace kiv::viewer {

void DebugTrace(const char*, ...) {}

int GetProgramFolder(const void*, WCHAR* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  std::u16string path = mobile::ModuleFileName();
  if (path.empty() || path.size() >= MAX_PATH) {
    out[0] = 0;
    return 0;
  }
  // For "\a.exe" the last backslash is at 0, so the folder is empty; a path without one gives the
  // same.
  size_t cut = path.rfind(u'\\');
  std::u16string folder = cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
  size_t n = folder.size() < capacity - 1 ? folder.size() : capacity - 1;
  folder.copy(out, n);
  out[n] = 0;
  return 1;
}

std::u16string GetProgramFolder() {
  WCHAR buf[MAX_PATH];
  if (GetProgramFolder(nullptr, buf, MAX_PATH) == 0) return {};
  return buf;
}

}  // namespace kiv::viewer
