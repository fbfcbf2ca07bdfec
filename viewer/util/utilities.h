// Small services of the whole viewer: the debug-output hook and the folder
// of the running program.
#pragma once

#include <cstddef>
#include <string>

#include "mobile/types.h"

namespace kiv::viewer {

using mobile::WCHAR;

constexpr size_t MAX_PATH = 260;

// Debug-output hook: the viewer's debug lines end here and are dropped.
void DebugTrace(const char* text, ...);

// The folder of `module` (the program when null), without a trailing
// backslash, into `out` (`capacity` units, always NUL-terminated; a longer
// folder is cut). The program lives at the top of the phone's folders, so its
// folder is "" and "\log.txt" names a file beside it. 0 when the module path
// cannot be read, else 1.
int GetProgramFolder(const void* module, WCHAR* out, size_t capacity);
std::u16string GetProgramFolder();

}  // namespace kiv::viewer
