// The phone's language and system code page. The user's language id comes
// from the phone setting "language" (a number such as 0x0804, or a locale
// name such as zh_CN) or else from the locale (LC_ALL, LC_MESSAGES, LANG);
// the system code page (CP_ACP) follows it.
#pragma once

#include <string_view>

#include "mobile/types.h"

namespace kiv::mobile {

constexpr LANGID MAKELANGID(unsigned primary, unsigned sub) { return LANGID((sub << 10) | primary); }
constexpr unsigned PRIMARYLANGID(LANGID id) { return id & 0x3FF; }
constexpr unsigned SUBLANGID(LANGID id) { return id >> 10; }

constexpr unsigned LANG_NEUTRAL = 0x00;
constexpr unsigned LANG_CHINESE = 0x04;
constexpr unsigned LANG_ENGLISH = 0x09;
constexpr unsigned SUBLANG_CHINESE_TRADITIONAL = 0x01;
constexpr unsigned SUBLANG_CHINESE_SIMPLIFIED = 0x02;
constexpr unsigned SUBLANG_ENGLISH_US = 0x01;

// "zh_CN.UTF-8" -> 0x0804, "zh_TW" -> 0x0404, "en_US" -> 0x0409; 0 when the
// name is not understood. Numbers ("0x0804", "2052") are taken as they are.
LANGID LangIdFromName(std::string_view name);

LANGID GetUserDefaultLangID();
// The system code page of a language: 936 for Simplified Chinese, 950 for
// Traditional Chinese, 932 Japanese, 949 Korean, 1251 Cyrillic languages,
// 1250 Central European, 1253 Greek, 1254 Turkish, 1255 Hebrew, 1256
// Arabic, 874 Thai, 1252 for the rest.
UINT CodePageOfLanguage(LANGID id);
UINT GetACP();

}  // namespace kiv::mobile
