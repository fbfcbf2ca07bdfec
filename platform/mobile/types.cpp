/*
 * Keeps one last-error code per thread, starting at ERROR_SUCCESS, and measures NUL-terminated
 * 16-bit text, taking null as empty.
 */
#include "mobile/types.h"

namespace kiv::mobile {

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

size_t wcslen16(const WCHAR* s) {
  size_t n = 0;
  if (s != nullptr)
    while (s[n] != 0) ++n;
  return n;
}

}  // namespace kiv::mobile
