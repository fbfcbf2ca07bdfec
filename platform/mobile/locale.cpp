/*
 * Works out the user's language and the code page that goes with it. The language comes from the
 * phone setting, then from the environment, and falls back to US English. Names pass through one
 * table to a LANGID, whose primary and sublanguage parts then choose the code page. Nothing is
 * kept between calls here.
 */
#include "mobile/locale.h"

#include <cstdlib>
#include <string>

#include "mobile/phone.h"

namespace kiv::mobile {

namespace {

struct LangName {
  const char* prefix;  // language_TERRITORY, or language alone
  LANGID id;
};

// Longer (territory) names first, so that "zh_TW" wins over "zh".
constexpr LangName kLangs[] = {
    {"zh_CN", 0x0804}, {"zh_SG", 0x1004}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04}, {"zh_MO", 0x1404},
    {"en_GB", 0x0809}, {"en_US", 0x0409}, {"pt_BR", 0x0416}, {"zh", 0x0804},    {"en", 0x0409},
    {"de", 0x0407},    {"fr", 0x040C},    {"es", 0x0C0A},    {"it", 0x0410},    {"ja", 0x0411},
    {"ko", 0x0412},    {"ru", 0x0419},    {"pl", 0x0415},    {"cs", 0x0405},    {"hu", 0x040E},
    {"el", 0x0408},    {"tr", 0x041F},    {"he", 0x040D},    {"ar", 0x0401},    {"th", 0x041E},
    {"pt", 0x0816},    {"nl", 0x0413},    {"sv", 0x041D},    {"uk", 0x0422},    {"vi", 0x042A},
    {"fa", 0x0429},    {"C", 0x0409},     {"POSIX", 0x0409},
};

}  // namespace

LANGID LangIdFromName(std::string_view name) {
  if (name.empty()) return 0;
  if (name[0] >= '0' && name[0] <= '9') {
    std::string s(name);
    char* end = nullptr;
    // Base 0 takes "2052" and "0x0804" alike, but a leading 0 means octal, so "0804" stops at the
    // 8 and yields 0.
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    return (end != nullptr && *end == '\0' && v > 0 && v <= 0xFFFF) ? LANGID(v) : 0;
  }
  // "zh_CN.UTF-8@x" -> "zh_CN"; "zh-CN" is taken as well.
  std::string base(name.substr(0, name.find_first_of(".@")));
  for (char& c : base)
    if (c == '-') c = '_';
  for (const LangName& l : kLangs) {
    std::string_view p = l.prefix;
    if (base == p) return l.id;
  }
  // Without an exact match the language alone decides: "de_AT" is looked up as "de" and gives
  // 0x0407.
  std::string lang = base.substr(0, base.find('_'));
  for (const LangName& l : kLangs)
    if (lang == l.prefix) return l.id;
  return 0;
}

LANGID GetUserDefaultLangID() {
  if (auto s = PhoneSetting("language")) {
    LANGID id = LangIdFromName(*s);
    if (id != 0) return id;
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      LANGID id = LangIdFromName(v);
      // The first variable that is set and not empty decides; an unknown name there gives US
      // English without trying the next one.
      return id != 0 ? id : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
    }
  }
  return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

UINT CodePageOfLanguage(LANGID id) {
  switch (PRIMARYLANGID(id)) {
    case 0x04: {
      unsigned sub = SUBLANGID(id);
      // 0x0804 and 0x1004 have sublanguages 2 and 4 and get 936; 0x0404, 0x0C04 and 0x1404 have 1,
      // 3 and 5 and get 950.
      return (sub == SUBLANG_CHINESE_SIMPLIFIED || sub == 0x04) ? 936 : 950;
    }
    case 0x11: return 932;
    case 0x12: return 949;
    case 0x19: case 0x22: case 0x23: case 0x02: case 0x2F: return 1251;
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x24: case 0x1C: return 1250;
    case 0x08: return 1253;
    case 0x1F: return 1254;
    case 0x0D: return 1255;
    case 0x01: case 0x29: return 1256;
    case 0x1E: return 874;
    case 0x25: case 0x26: case 0x27: return 1257;
    case 0x2A: return 1258;
    default: return 1252;
  }
}

UINT GetACP() { return CodePageOfLanguage(GetUserDefaultLangID()); }

}  // namespace kiv::mobile
