// Escaping and unescaping of element text, and CDATA sections.
#include <array>
#include <string>

#include "xml/xml_document.h"

namespace kiv::viewer {

namespace {

// Turns plain UTF-16 text into XML element text and back, and wraps text in CDATA sections.
// Escaping is one pass that replaces markup characters, with flags deciding about quotes and about
// references already present. Unescaping copies runs between ampersands, cuts out each candidate
// reference and hands it to ResolveReference, which computes numeric ones itself and looks named
// ones up in a hash table. That table is built from the entity list on first use and only read
// afterwards. A code point of 0 means "no such reference" all the way up, and the ampersand then
// stays as literal text.
struct XmlEntity {
  const char* name;
  // Must be between 1 and 9999: the table stores exactly four decimal digits, and 0 is the
  // lookup's answer for an unknown name.
  uint16_t code_point;
};

// The 252 character entity references of HTML 4.01, and apos.
constexpr XmlEntity kEntities[] = {
    {"quot", 34}, {"amp", 38}, {"lt", 60}, {"gt", 62}, {"nbsp", 160}, {"iexcl", 161}, {"cent", 162},
    {"pound", 163}, {"curren", 164}, {"yen", 165}, {"brvbar", 166}, {"sect", 167}, {"uml", 168},
    {"copy", 169}, {"ordf", 170}, {"laquo", 171}, {"not", 172}, {"shy", 173}, {"reg", 174},
    {"macr", 175}, {"deg", 176}, {"plusmn", 177}, {"sup2", 178}, {"sup3", 179}, {"acute", 180},
    {"micro", 181}, {"para", 182}, {"middot", 183}, {"cedil", 184}, {"sup1", 185}, {"ordm", 186},
    {"raquo", 187}, {"frac14", 188}, {"frac12", 189}, {"frac34", 190}, {"iquest", 191},
    {"Agrave", 192}, {"Aacute", 193}, {"Acirc", 194}, {"Atilde", 195}, {"Auml", 196},
    {"Aring", 197}, {"AElig", 198}, {"Ccedil", 199}, {"Egrave", 200}, {"Eacute", 201},
    {"Ecirc", 202}, {"Euml", 203}, {"Igrave", 204}, {"Iacute", 205}, {"Icirc", 206}, {"Iuml", 207},
    {"ETH", 208}, {"Ntilde", 209}, {"Ograve", 210}, {"Oacute", 211}, {"Ocirc", 212},
    {"Otilde", 213}, {"Ouml", 214}, {"times", 215}, {"Oslash", 216}, {"Ugrave", 217},
    {"Uacute", 218}, {"Ucirc", 219}, {"Uuml", 220}, {"Yacute", 221}, {"THORN", 222}, {"szlig", 223},
    {"agrave", 224}, {"aacute", 225}, {"acirc", 226}, {"atilde", 227}, {"auml", 228},
    {"aring", 229}, {"aelig", 230}, {"ccedil", 231}, {"egrave", 232}, {"eacute", 233},
    {"ecirc", 234}, {"euml", 235}, {"igrave", 236}, {"iacute", 237}, {"icirc", 238}, {"iuml", 239},
    {"eth", 240}, {"ntilde", 241}, {"ograve", 242}, {"oacute", 243}, {"ocirc", 244},
    {"otilde", 245}, {"ouml", 246}, {"divide", 247}, {"oslash", 248}, {"ugrave", 249},
    {"uacute", 250}, {"ucirc", 251}, {"uuml", 252}, {"yacute", 253}, {"thorn", 254}, {"yuml", 255},
    {"OElig", 338}, {"oelig", 339}, {"Scaron", 352}, {"scaron", 353}, {"Yuml", 376}, {"fnof", 402},
    {"circ", 710}, {"tilde", 732}, {"Alpha", 913}, {"Beta", 914}, {"Gamma", 915}, {"Delta", 916},
    {"Epsilon", 917}, {"Zeta", 918}, {"Eta", 919}, {"Theta", 920}, {"Iota", 921}, {"Kappa", 922},
    {"Lambda", 923}, {"Mu", 924}, {"Nu", 925}, {"Xi", 926}, {"Omicron", 927}, {"Pi", 928},
    {"Rho", 929}, {"Sigma", 931}, {"Tau", 932}, {"Upsilon", 933}, {"Phi", 934}, {"Chi", 935},
    {"Psi", 936}, {"Omega", 937}, {"alpha", 945}, {"beta", 946}, {"gamma", 947}, {"delta", 948},
    {"epsilon", 949}, {"zeta", 950}, {"eta", 951}, {"theta", 952}, {"iota", 953}, {"kappa", 954},
    {"lambda", 955}, {"mu", 956}, {"nu", 957}, {"xi", 958}, {"omicron", 959}, {"pi", 960},
    {"rho", 961}, {"sigmaf", 962}, {"sigma", 963}, {"tau", 964}, {"upsilon", 965}, {"phi", 966},
    {"chi", 967}, {"psi", 968}, {"omega", 969}, {"thetasym", 977}, {"upsih", 978}, {"piv", 982},
    {"ensp", 8194}, {"emsp", 8195}, {"thinsp", 8201}, {"zwnj", 8204}, {"zwj", 8205}, {"lrm", 8206},
    {"rlm", 8207}, {"ndash", 8211}, {"mdash", 8212}, {"lsquo", 8216}, {"rsquo", 8217},
    {"sbquo", 8218}, {"ldquo", 8220}, {"rdquo", 8221}, {"bdquo", 8222}, {"dagger", 8224},
    {"Dagger", 8225}, {"bull", 8226}, {"hellip", 8230}, {"permil", 8240}, {"prime", 8242},
    {"Prime", 8243}, {"lsaquo", 8249}, {"rsaquo", 8250}, {"oline", 8254}, {"frasl", 8260},
    {"euro", 8364}, {"image", 8465}, {"weierp", 8472}, {"real", 8476}, {"trade", 8482},
    {"alefsym", 8501}, {"larr", 8592}, {"uarr", 8593}, {"rarr", 8594}, {"darr", 8595},
    {"harr", 8596}, {"crarr", 8629}, {"lArr", 8656}, {"uArr", 8657}, {"rArr", 8658}, {"dArr", 8659},
    {"hArr", 8660}, {"forall", 8704}, {"part", 8706}, {"exist", 8707}, {"empty", 8709},
    {"nabla", 8711}, {"isin", 8712}, {"notin", 8713}, {"ni", 8715}, {"prod", 8719}, {"sum", 8721},
    {"minus", 8722}, {"lowast", 8727}, {"radic", 8730}, {"prop", 8733}, {"infin", 8734},
    {"ang", 8736}, {"and", 8743}, {"or", 8744}, {"cap", 8745}, {"cup", 8746}, {"int", 8747},
    {"there4", 8756}, {"sim", 8764}, {"cong", 8773}, {"asymp", 8776}, {"ne", 8800}, {"equiv", 8801},
    {"le", 8804}, {"ge", 8805}, {"sub", 8834}, {"sup", 8835}, {"nsub", 8836}, {"sube", 8838},
    {"supe", 8839}, {"oplus", 8853}, {"otimes", 8855}, {"perp", 8869}, {"sdot", 8901},
    {"lceil", 8968}, {"rceil", 8969}, {"lfloor", 8970}, {"rfloor", 8971}, {"lang", 9001},
    {"rang", 9002}, {"loz", 9674}, {"spades", 9824}, {"clubs", 9827}, {"hearts", 9829},
    {"diams", 9830},
    {"apos", 39},
};
// The 252 HTML references plus apos; an entry lost or added by accident stops the build.
static_assert(std::size(kEntities) == 253);

// The references kept as 130 hash buckets (bucket = sum of the name's
// units modulo 130). A bucket is one text of records: the name length added
// to "0", the code point as 4 decimal digits, then the name.
constexpr size_t kEntityBuckets = 130;

// Building and lookup both go through this function, so a name is searched in the same bucket it
// was stored in. For "lt" the sum is 108 + 116 = 224, which gives bucket 94.
size_t EntityBucket(std::u16string_view name) {
  size_t sum = 0;
  for (char16_t c : name) sum += c;
  return sum % kEntityBuckets;
}

// The static local is filled once, on the first call, and that initialization is thread-safe.
// Callers share the one table by const reference.
const std::array<std::u16string, kEntityBuckets>& EntityTable() {
  static const std::array<std::u16string, kEntityBuckets> table = [] {
    std::array<std::u16string, kEntityBuckets> t;
    for (const XmlEntity& e : kEntities) {
      std::u16string name(e.name, e.name + std::char_traits<char>::length(e.name));
      std::u16string& bucket = t[EntityBucket(name)];
      // The length lets a lookup step over a record without a separator. "lt" with code point 60
      // becomes "20060lt": length 2, digits 0060, then the name.
      bucket += char16_t(u'0' + name.size());
      unsigned cp = e.code_point;
      // Writes the leading zeros too, because the reader expects the name exactly five units after
      // the start of the record.
      for (unsigned div = 1000; div > 0; div /= 10) bucket += char16_t(u'0' + (cp / div) % 10);
      bucket += name;
    }
    return t;
  }();
  return table;
}

// The code point of a named reference, 0 when the name is unknown.
char32_t LookUpEntity(std::u16string_view name) {
  // Walks the records of one bucket in turn. Names compare with regard to case, which matters
  // because "dagger" (8224) and "Dagger" (8225) are different characters.
  const std::u16string& bucket = EntityTable()[EntityBucket(name)];
  size_t i = 0;
  while (i + 5 <= bucket.size()) {
    size_t len = size_t(bucket[i] - u'0');
    char32_t cp = 0;
    for (size_t k = 1; k <= 4; ++k) cp = cp * 10 + char32_t(bucket[i + k] - u'0');
    // Different names can share a bucket, so the hash alone proves nothing; the length and the
    // whole name must match.
    if (len == name.size() && std::u16string_view(bucket).substr(i + 5, len) == name) return cp;
    i += 5 + len;
  }
  return 0;
}

// Returns the value 0 to 15, or -1 for anything else, which ends the digit loop in
// ResolveReference.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The character a reference names ("#65", "#x41", "amp"); 0 when it names
// none: no digits, a value of 0, a value past U+10FFFF or a surrogate, an
// unknown name.
char32_t ResolveReference(std::u16string_view ref) {
  if (ref.empty()) return 0;
  if (ref[0] != u'#') return LookUpEntity(ref);
  const bool hex = ref.size() > 1 && (ref[1] == u'x' || ref[1] == u'X');
  const int base = hex ? 16 : 10;
  uint64_t value = 0;
  for (size_t i = hex ? 2 : 1; i < ref.size(); ++i) {
    int d = hex ? HexDigit(ref[i]) : (ref[i] >= u'0' && ref[i] <= u'9' ? ref[i] - u'0' : -1);
    // The first character that is not a digit ends the number and what was read so far counts, so
    // "#65z" gives 65. With no digits at all the value stays 0.
    if (d < 0) break;
    value = value * uint64_t(base) + uint64_t(d);
    // Checking after every digit keeps the value small enough that a long run of digits cannot
    // overflow it.
    if (value > 0x10FFFF) return 0;
  }
  // Surrogates are halves of a UTF-16 pair and not characters of their own.
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  return char32_t(value);
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Whether text[at] ("&") begins a well-formed reference: a letter, "#", "_",
// ":" or a character above 127, then letters, digits, "_", ":", "-", "." or
// characters above 127, then ";".
bool BeginsReference(std::u16string_view text, size_t at) {
  // Only the form is checked, not whether the name is known: "&foo;" passes, while "&1;", "& b;"
  // and a reference cut off by the end of the text do not.
  size_t i = at + 1;
  if (i >= text.size()) return false;
  char16_t c = text[i];
  if (!(IsAsciiLetter(c) || c == u'#' || c == u'_' || c == u':' || c > 127)) return false;
  for (++i; i < text.size(); ++i) {
    c = text[i];
    if (c == u';') return true;
    if (!(IsAsciiLetter(c) || IsDigit(c) || c == u'_' || c == u':' || c == u'-' || c == u'.' || c > 127)) {
      return false;
    }
  }
  return false;
}

}  // namespace

// Without kXmlEscapeKeepRefs every ampersand is escaped, so "&lt;" becomes "&amp;lt;" and
// UnescapeText restores the input exactly. With the flag, "&lt;" stays as it is and unescapes to
// "<".
std::u16string XmlDocument::EscapeText(std::u16string_view text, int flags) {
  std::u16string out;
  out.reserve(text.size() + text.size() / 10 + 7);
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    switch (c) {
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'&':
        if ((flags & kXmlEscapeKeepRefs) && BeginsReference(text, i)) {
          // Only the ampersand is written here. The rest of the reference holds no character that
          // this switch replaces, so the next rounds copy it unchanged.
          out += c;
        } else {
          out += u"&amp;";
        }
        break;
      case u'\'':
      case u'"':
        if (flags & kXmlEscapeQuotes) {
          out += c == u'"' ? u"&quot;" : u"&apos;";
        } else {
          out += c;
        }
        break;
      default: out += c; break;
    }
  }
  return out;
}

// Works in a single pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::u16string XmlDocument::UnescapeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char16_t c = text[i];
    if (c != u'&') {
      // Copy the run up to the next "&" at once.
      size_t amp = text.find(u'&', i);
      if (amp == std::u16string_view::npos) amp = text.size();
      out.append(text.substr(i, amp - i));
      i = amp;
      continue;
    }
    // At most 9 characters below 128, ended by ";".
    size_t semi = 0;
    // A semicolon is at index 1 or later, which leaves 0 free to mean "not found". Nine characters
    // are enough for the longest name, "thetasym", and for "#x10FFFF", both of 8.
    for (size_t k = 0; k <= 9 && i + 1 + k < text.size(); ++k) {
      char16_t d = text[i + 1 + k];
      if (d == u';') {
        semi = i + 1 + k;
        break;
      }
      if (d >= 128) break;
    }
    char32_t cp = semi ? ResolveReference(text.substr(i + 1, semi - i - 1)) : 0;
    if (cp == 0) {
      // Only the ampersand is consumed, so the text after it is scanned afresh. In "& &lt;" the
      // first try takes " &lt" as the name and fails, yet the second ampersand still resolves.
      out += u'&';
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      // Characters above U+FFFF need a surrogate pair. For U+1F600 the remainder is 0xF600, whose
      // upper bits give 0xD83D and whose lower ten bits give 0xDE00.
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i = semi + 1;
  }
  return out;
}

// A section ends at the first "]]>", so text containing that sequence is spread over several
// adjoining sections. Empty text gives "<![CDATA[]]>".
std::u16string XmlDocument::MakeCdataSection(std::u16string_view text) {
  std::u16string out = u"<![CDATA[";
  out.reserve(text.size() + 12);
  size_t i = 0;
  for (size_t at = text.find(u"]]>"); at != std::u16string_view::npos; at = text.find(u"]]>", i)) {
    out.append(text.substr(i, at - i));
    // Puts "]]" at the end of one section and ">" at the start of the next: "a]]>b" becomes
    // "<![CDATA[a]]]]><![CDATA[>b]]>". A parser that joins the sections gets the original text
    // back.
    out += u"]]]]><![CDATA[>";
    i = at + 3;
  }
  // Copies what follows the last split, or the whole text when there was none.
  out.append(text.substr(i));
  out += u"]]>";
  return out;
}

}  // namespace kiv::viewer
