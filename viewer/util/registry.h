// The viewer's settings in the registry, under one key of
// HKEY_LOCAL_MACHINE ("software\relayview\settings").
//
// All four return 1 on success and 0 on failure and close the key in every
// case. A read creates a missing key (so a write after the first read
// finds it); a write needs the key to exist. A string is read into a
// zeroed 400-byte buffer, so 199 characters and the NUL are read whole and a
// longer value reads as missing; the text is then copied into `out`, cut to
// its capacity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mobile/types.h"

namespace kiv::viewer {

using mobile::DWORD;
using mobile::WCHAR;

constexpr const char16_t* kSettingsKey = u"software\\relayview\\settings";
constexpr size_t kRegStringUnits = 200;  // 199 characters and the NUL

int ReadRegDword(std::u16string_view key, std::u16string_view name, DWORD* out);
int ReadRegString(std::u16string_view key, std::u16string_view name, WCHAR* out, size_t capacity = kRegStringUnits);
int ReadRegString(std::u16string_view key, std::u16string_view name, std::u16string* out);
int WriteRegDword(std::u16string_view key, std::u16string_view name, DWORD value);
int WriteRegString(std::u16string_view key, std::u16string_view name, std::u16string_view text);

}  // namespace kiv::viewer
