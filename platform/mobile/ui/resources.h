// Language modules: resource-only libraries of the phone, here text tables
// in the program folder named as the modules ("\English.dll"). A table
// holds the strings, the dialog frames and the icons the viewer loads by id.
//
// Table format (UTF-8, one record per line, '#' starts a comment):
//   string <id> <text>                 (\n in the text is a line break)
//   dialog <id> <x> <y> <w> <h> <style> <caption>
//                                      (in the pixels of a 240 x 320 phone;
//                                      twice as many on a 480 x 640 one)
//   icon <id> <w> <h>                  followed by <h> lines of <w> pixels:
//                                      '.' white, 'k' black, 'b' blue,
//                                      'r' red, 'g' grey, 'y' yellow
// A table is at most kLanguageModuleMaxBytes, holds no NUL and no byte
// sequence that is not UTF-8, and gives every dialog frame a width and a
// height; a table that breaks a rule is refused whole.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/types.h"
#include "mobile/ui/gdi.h"

namespace kiv::mobile {

// The largest language table (a module of the viewer takes about 3 KiB).
constexpr size_t kLanguageModuleMaxBytes = size_t(1) << 20;

struct DialogTemplate {
  int id = 0;
  RECT rect;
  DWORD style = 0;
  std::u16string caption;
};

struct LanguageModule {
  std::map<UINT, std::u16string> strings;
  std::map<int, DialogTemplate> dialogs;
  std::map<int, Picture> icons;
};
using HINSTANCE = LanguageModule*;

// Loads a language table; null when it is missing, no file that can be
// read (a FIFO, a folder: never waited on), larger than a table can be
// (refused by its size, unread) or malformed (with GetLastError
// ERROR_FILE_NOT_FOUND, ERROR_READ_FAULT, ERROR_FILE_TOO_LARGE or
// ERROR_INVALID_DATA).
HINSTANCE LoadLibrary(std::u16string_view phone_path);

// What a program loads from its language module by id.
struct LanguageNeeds {
  std::vector<UINT> strings;
  std::vector<int> dialogs;
  std::vector<int> icons;
};
// The first of `needs` that `module` lacks, dialogs first, then strings,
// then icons ("dialog 129", "string 172", "icon 102"); "" when it holds
// them all.
std::string MissingResource(HINSTANCE module, const LanguageNeeds& needs);
BOOL FreeLibrary(HINSTANCE module);
// Copies string `id` into `out` (cut to fit, terminated); its length, 0
// when there is no such string.
int LoadString(HINSTANCE module, UINT id, WCHAR* out, int capacity);
std::u16string LoadStringText(HINSTANCE module, UINT id);
const DialogTemplate* FindDialogTemplate(HINSTANCE module, int id);
const Picture* LoadIcon(HINSTANCE module, int id);

// The module that the program's resources come from.
void SetResourceModule(HINSTANCE module);
HINSTANCE GetResourceModule();

}  // namespace kiv::mobile
