#include "mobile/codepage.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <vector>

#include "mobile/locale.h"

namespace kiv::mobile {

namespace {

struct NamedPage {
  UINT cp;
  const char* name;
};

// Code pages whose iconv name is not simply "CP<number>".
constexpr NamedPage kNames[] = {
    {1200, "UTF-16LE"},     {1201, "UTF-16BE"},    {12000, "UTF-32LE"},  {12001, "UTF-32BE"},
    {65000, "UTF-7"},       {65001, "UTF-8"},      {20127, "ASCII"},     {10000, "MACINTOSH"},
    {10007, "MACCYRILLIC"}, {10006, "MACGREEK"},   {10029, "MACCENTRALEUROPE"},
    {10079, "MACICELAND"},  {10081, "MACTURKISH"}, {10082, "MACCROATIAN"},
    {10010, "MACROMANIA"},  {10017, "MACUKRAINE"}, {10021, "MACTHAI"},   {10004, "MACARABIC"},
    {10005, "MACHEBREW"},   {20866, "KOI8-R"},     {21866, "KOI8-U"},    {20932, "EUC-JP"},
    {51932, "EUC-JP"},      {51936, "EUC-CN"},     {51949, "EUC-KR"},    {54936, "GB18030"},
    {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP-1"}, {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
    {1361, "JOHAB"},        {950, "CP950"},        {936, "CP936"},       {932, "CP932"},
    {949, "CP949"},         {874, "CP874"},        {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"}, {38598, "ISO-8859-8"}, {154, "PT154"},       {20269, "ISO_6937"},
};

// Code pages that know no default character or loss flag.
bool NoDefaultCharPage(UINT cp) {
  return cp == 65000 || cp == 65001 || (cp >= 50220 && cp <= 50229) || cp == 52936 || cp == 54936 ||
         (cp >= 57002 && cp <= 57011);
}

// One iconv descriptor, closed when it goes.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }
  // Converts as much as it can; returns (size_t)-1 with errno as iconv does.
  size_t run(const char** in, size_t* in_left, char** out, size_t* out_left) {
    return iconv(cd_, const_cast<char**>(in), in_left, out, out_left);
  }
  // Flushes the shift state into the output.
  size_t finish(char** out, size_t* out_left) { return iconv(cd_, nullptr, nullptr, out, out_left); }

 private:
  iconv_t cd_;
};

// Output collected in chunks so that counting needs no caller buffer.
class Sink {
 public:
  Sink(char* dst, size_t cap) : dst_(dst), cap_(cap) {}
  void put(const char* p, size_t n) {
    if (dst_ != nullptr && cap_ != 0) {
      size_t room = used_ < cap_ ? cap_ - used_ : 0;
      size_t k = n < room ? n : room;
      std::memcpy(dst_ + used_, p, k);
      if (k < n) overflow_ = true;
    }
    used_ += n;
  }
  size_t used() const { return used_; }
  bool overflow() const { return overflow_; }

 private:
  char* dst_;
  size_t cap_;
  size_t used_ = 0;
  bool overflow_ = false;
};

// Runs iconv over the whole input, handing each piece of output to `emit`.
// `on_bad(at, left)` is called at an input position iconv refuses; it emits
// a replacement and returns how many input bytes to skip (0 aborts).
template <typename Emit, typename OnBad>
bool RunAll(Iconv& cv, const char* in, size_t in_left, Emit emit, OnBad on_bad) {
  char chunk[1024];
  while (true) {
    char* out = chunk;
    size_t out_left = sizeof chunk;
    size_t r = cv.run(&in, &in_left, &out, &out_left);
    int err = errno;
    emit(chunk, size_t(out - chunk));
    if (r != size_t(-1) && in_left == 0) {
      // Write any closing shift sequence of a stateful code page.
      out = chunk;
      out_left = sizeof chunk;
      cv.finish(&out, &out_left);
      emit(chunk, size_t(out - chunk));
      return true;
    }
    if (r != size_t(-1) || err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      size_t skip = on_bad(in, in_left);
      if (skip == 0 || skip > in_left) return false;
      in += skip;
      in_left -= skip;
      cv.reset();
      continue;
    }
    return false;
  }
}

bool IsHighSurrogate(WCHAR u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(WCHAR u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string CodePageName(UINT code_page) {
  if (code_page == CP_ACP) code_page = GetACP();
  for (const NamedPage& n : kNames)
    if (n.cp == code_page) return n.name;
  // The rest of the Windows code pages carry their number in iconv
  // (CP437, CP850, CP1250-CP1258, ...).
  std::string name = "CP" + std::to_string(code_page);
  iconv_t cd = iconv_open("UTF-16LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  iconv_close(cd);
  return name;
}

bool IsValidCodePage(UINT code_page) { return !CodePageName(code_page).empty(); }

CodePageResult ConvertToUtf16(UINT code_page, const char* src, size_t src_len, WCHAR* dst, size_t dst_cap,
                              bool strict) {
  CodePageResult res;
  std::string name = CodePageName(code_page);
  if (name.empty() || (src == nullptr && src_len != 0)) {
    res.error = ERROR_INVALID_PARAMETER;
    return res;
  }
  Iconv cv("UTF-16LE", name.c_str());
  if (!cv.ok()) {
    res.error = ERROR_INVALID_PARAMETER;
    return res;
  }
  std::vector<char> out;  // UTF-16LE output; the host is little-endian like the phone
  out.reserve(src_len * 2 + 2);
  bool refused = false;
  bool ok = RunAll(
      cv, src, src_len, [&](const char* p, size_t n) { out.insert(out.end(), p, p + n); },
      [&](const char* at, size_t) -> size_t {
        if (!res.invalid) {
          res.invalid = true;
          res.invalid_at = size_t(at - src);
        }
        if (strict) {
          refused = true;
          return 0;
        }
        // One replacement character per refused byte.
        out.push_back(char(0xFD));
        out.push_back(char(0xFF));
        return 1;
      });
  if (!ok) {
    res.error = refused ? ERROR_NO_UNICODE_TRANSLATION : ERROR_INVALID_PARAMETER;
    return res;
  }
  size_t units = out.size() / 2;
  res.count = units;
  if (dst != nullptr && dst_cap != 0) {
    if (units > dst_cap) {
      res.error = ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(dst, out.data(), dst_cap * 2);
      return res;
    }
    std::memcpy(dst, out.data(), units * 2);
  }
  res.ok = true;
  return res;
}

CodePageResult ConvertFromUtf16(UINT code_page, const WCHAR* src, size_t src_len, char* dst, size_t dst_cap,
                                const char* default_char) {
  CodePageResult res;
  std::string name = CodePageName(code_page);
  if (name.empty() || (src == nullptr && src_len != 0)) {
    res.error = ERROR_INVALID_PARAMETER;
    return res;
  }
  Iconv cv(name.c_str(), "UTF-16LE");
  if (!cv.ok()) {
    res.error = ERROR_INVALID_PARAMETER;
    return res;
  }
  std::string def = default_char != nullptr && *default_char ? std::string(default_char) : std::string("?");
  Sink sink(dst, dst_cap);
  const char* base = reinterpret_cast<const char*>(src);
  bool ok = RunAll(
      cv, base, src_len * 2, [&](const char* p, size_t n) { sink.put(p, n); }, [&](const char* at, size_t left) -> size_t {
    size_t unit = size_t(at - base) / 2;
    // iconv stops on whole units; a stop inside a unit cannot happen with
    // an even input length, but never skip less than one unit.
    size_t skip = 2;
    WCHAR u = src[unit];
    bool lone = false;
    if (IsHighSurrogate(u)) {
      if (unit + 1 < src_len && IsLowSurrogate(src[unit + 1]))
        skip = 4;  // a valid pair the code page cannot hold
      else
        lone = true;
    } else if (IsLowSurrogate(u)) {
      lone = true;
    }
    if (lone && !res.invalid) {
      res.invalid = true;
      res.invalid_at = unit;
    }
    res.lost = true;
    // The default character itself may need a shift sequence in stateful
    // code pages; it is written as given.
    sink.put(def.data(), def.size());
    return skip <= left ? skip : left;
  });
  if (!ok) {
    res.error = ERROR_INVALID_PARAMETER;
    return res;
  }
  res.count = sink.used();
  if (sink.overflow()) {
    res.error = ERROR_INSUFFICIENT_BUFFER;
    return res;
  }
  res.ok = true;
  return res;
}

std::u16string ToUtf16(UINT code_page, std::string_view bytes, CodePageResult* result) {
  CodePageResult r = ConvertToUtf16(code_page, bytes.data(), bytes.size(), nullptr, 0);
  std::u16string out;
  if (r.ok && r.count != 0) {
    out.resize(r.count);
    r = ConvertToUtf16(code_page, bytes.data(), bytes.size(), out.data(), out.size());
    if (!r.ok) out.clear();
  }
  if (result != nullptr) *result = r;
  return out;
}

std::string FromUtf16(UINT code_page, std::u16string_view text, CodePageResult* result) {
  CodePageResult r = ConvertFromUtf16(code_page, text.data(), text.size(), nullptr, 0);
  std::string out;
  if (r.ok && r.count != 0) {
    out.resize(r.count);
    r = ConvertFromUtf16(code_page, text.data(), text.size(), out.data(), out.size());
    if (!r.ok) out.clear();
  }
  if (result != nullptr) *result = r;
  return out;
}

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* src, int src_len, WCHAR* dst, int dst_len) {
  if (src == nullptr || src_len == 0 || src_len < -1 || dst_len < 0 || (dst == nullptr && dst_len != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = src_len == -1 ? std::strlen(src) + 1 : size_t(src_len);
  CodePageResult r =
      ConvertToUtf16(code_page, src, n, dst, size_t(dst_len), (flags & MB_ERR_INVALID_CHARS) != 0);
  if (!r.ok) {
    SetLastError(r.error);
    return 0;
  }
  if (r.count > 0x7FFFFFFF) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return int(r.count);
}

int WideCharToMultiByte(UINT code_page, DWORD, const WCHAR* src, int src_len, char* dst, int dst_len,
                        const char* default_char, BOOL* used_default_char) {
  if (src == nullptr || src_len == 0 || src_len < -1 || dst_len < 0 || (dst == nullptr && dst_len != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UINT cp = code_page == CP_ACP ? GetACP() : code_page;
  if (NoDefaultCharPage(cp) && (default_char != nullptr || used_default_char != nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = src_len == -1 ? wcslen16(src) + 1 : size_t(src_len);
  // UTF-8 and UTF-7 write U+FFFD for what they cannot encode (a lone
  // surrogate), as the phone does.
  const char* def = default_char;
  static const char kReplacementUtf8[] = "\xEF\xBF\xBD";
  if (cp == CP_UTF8) def = kReplacementUtf8;
  CodePageResult r = ConvertFromUtf16(cp, src, n, dst, size_t(dst_len), def);
  if (used_default_char != nullptr) *used_default_char = r.lost ? TRUE : FALSE;
  if (!r.ok) {
    SetLastError(r.error);
    return 0;
  }
  if (r.count > 0x7FFFFFFF) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return int(r.count);
}

}  // namespace kiv::mobile
