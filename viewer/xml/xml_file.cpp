// XML files: reading any common encoding into the document's UTF-16 text,
// and writing it back in the encoding it came from or names itself.
//
// Saving writes a new file beside the target, syncs it and renames it over
// the target, so a failed save (a full disk, a read-only folder) leaves the
// old file as it was.
#include "xml/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "mobile/file.h"
#include "xml/xml_document.h"
#include "xml/xml_encoding.h"

namespace kiv::viewer {

namespace {

struct XmlByteOrderMark {
  uint8_t bytes[3];
  size_t size;
  const char16_t* encoding;
  int flag;
};

// Tried in this order.
constexpr XmlByteOrderMark kMarks[] = {
    {{0xEF, 0xBB, 0xBF}, 3, u"UTF-8", kXmlUtf8Bom},
    {{0xFF, 0xFE, 0}, 2, u"UTF-16LE", kXmlUtf16Le},
    {{0xFE, 0xFF, 0}, 2, u"UTF-16BE", kXmlUtf16Be},
};

// "file_error": the system's message for the error and its number.
void FileError(std::u16string& result, int error) {
  XmlDocument::AddResult(result, u"file_error", XmlSystemMessage(error), kXmlResultMsg | kXmlResultN, error);
}

void AddEncodingResult(std::u16string& result, std::u16string_view name, std::u16string_view encoding, int flags,
                       int64_t number) {
  int n = int(std::min<int64_t>(number, INT32_MAX));
  if (encoding.empty()) {
    XmlDocument::AddResult(result, name, std::nullopt, flags, n);
  } else {
    XmlDocument::AddResult(result, name, encoding, flags | kXmlResultEncoding, n);
  }
}

// "invalid_text": units that are not text in the encoding (named when
// known) were read.
void InvalidText(std::u16string& result, std::u16string_view encoding) {
  if (encoding.empty()) {
    XmlDocument::AddResult(result, u"invalid_text");
  } else {
    XmlDocument::AddResult(result, u"invalid_text", encoding, kXmlResultEncoding);
  }
}

// Drops every zero unit and moves the rest together; returns how many went.
template <typename Unit>
size_t RemoveZeroUnits(Unit* units, size_t& count) {
  Unit* end = std::remove(units, units + count, Unit(0));
  size_t removed = count - size_t(end - units);
  count -= removed;
  return removed;
}

bool ReadWhole(int fd, uint8_t* buf, size_t size, int& error) {
  size_t done = 0;
  while (done < size) {
    ssize_t r = ::read(fd, buf + done, size - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = errno;
      return false;
    }
    if (r == 0) {
      error = EIO;  // the file became shorter while it was read
      return false;
    }
    done += size_t(r);
  }
  return true;
}

bool WriteWhole(int fd, const uint8_t* buf, size_t size, int& error) {
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(fd, buf + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      error = errno;
      return false;
    }
    done += size_t(w);
  }
  return true;
}


// Little-endian units of UTF-16 (code page 1200) and UTF-32 (65005).
template <typename Unit>
void GetLittleEndian(const uint8_t* data, size_t n, std::basic_string<Unit>& out) {
  out.resize(n / sizeof(Unit));
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t u = 0;
    for (size_t k = sizeof(Unit); k-- > 0;) u = (u << 8) | data[i * sizeof(Unit) + k];
    out[i] = Unit(u);
  }
}

template <typename Unit>
void PutLittleEndian(std::basic_string_view<Unit> units, std::vector<uint8_t>& out) {
  for (Unit unit : units) {
    for (size_t k = 0; k < sizeof(Unit); ++k) out.push_back(uint8_t(uint32_t(unit) >> (8 * k)));
  }
}

// True when UTF-16 units hold a surrogate without its other half.
bool HasLoneSurrogate(std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return true;
      ++i;
    }
  }
  return false;
}

// The file's bytes in the code page `encoding` names, to UTF-16: counted
// first, then converted into room for the count and 1 % more; `invalid`
// tells whether any of them were not text in that code page (they became
// U+FFFD). 0, an error number, or -1 when the code page cannot be
// converted.
int DecodeText(std::u16string_view encoding, const uint8_t* data, size_t n, std::u16string& text, bool& invalid) {
  invalid = false;
  const int code_page = XmlCodePageFromName(encoding);
  if (code_page == kXmlCodePageUtf16) {
    GetLittleEndian(data, n, text);
    invalid = HasLoneSurrogate(text);
    return 0;
  }
  XmlTextConverter convert;
  convert.to_encoding = u"UTF-16";
  convert.from_encoding = encoding;
  convert.from = data;
  convert.from_length = n;
  std::u32string wide;
  if (code_page == kXmlCodePageUtf32) {
    GetLittleEndian(data, n, wide);
    convert.from = wide.data();
    convert.from_length = wide.size();
  }
  int64_t units = convert.Convert();
  if (units < 0) return -1;
  if (units > kXmlMaxTextLength) return EFBIG;
  try {
    text.resize(size_t(units + units / 100));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  convert.to = text.data();
  convert.to_room = text.size();
  units = text.empty() ? 0 : convert.Convert();
  if (units < 0) return -1;
  text.resize(size_t(units));
  invalid = convert.invalid;
  return 0;
}

// The text in the code page `encoding` names, into `bytes`: counted
// first, then converted. 0, an error number, or -1 when the code page cannot
// be converted.
int EncodeText(std::u16string_view encoding, std::u16string_view text, std::vector<uint8_t>& bytes, bool& lost) {
  const int code_page = XmlCodePageFromName(encoding);
  if (code_page == kXmlCodePageUtf16) {
    PutLittleEndian(text, bytes);
    return 0;
  }
  XmlTextConverter convert;
  convert.to_encoding = encoding;
  convert.from_encoding = u"UTF-16";
  convert.from = text.data();
  convert.from_length = text.size();
  int64_t count = convert.Convert();
  if (count < 0) return -1;
  if (count > kXmlMaxFileBytes) return EFBIG;
  try {
    if (code_page == kXmlCodePageUtf32) {
      std::u32string wide(size_t(count), U'\0');
      convert.to = wide.data();
      convert.to_room = wide.size();
      if (count > 0 && convert.Convert() != count) return -1;
      PutLittleEndian(std::u32string_view(wide), bytes);
      return 0;
    }
    bytes.resize(size_t(count));
    convert.to = bytes.data();
    convert.to_room = size_t(count);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (count > 0 && convert.Convert() != count) return -1;
  lost = convert.lost;
  return 0;
}

}  // namespace

std::u16string XmlSystemMessage(int error) {
  char buf[256];
  const char* msg = strerror_r(error, buf, sizeof buf);
  std::string_view text = msg;
  text = text.substr(0, std::min(text.find_first_of("\r\n"), size_t(100)));
  return XmlUtf8ToUtf16(text);
}

// ---------------------------------------------------------------- reading

bool XmlDocument::ReadFile(const std::string& path, std::u16string& text, std::u16string& result, int& flags) {
  text.clear();
  result.clear();
  XmlFile f;
  f.flags = kXmlFileReading;
  // A FIFO or a device under the file's name is not read: it could hold
  // the caller for ever.
  UniqueFd fd(mobile::OpenRegularFile(path, O_RDONLY));
  if (!fd) {
    FileError(result, errno);
    return false;
  }
  bool ok = [&] {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      FileError(f.result, errno);
      return false;
    }
    f.file_size = st.st_size;
    if (f.file_size > kXmlMaxFileBytes) {
      FileError(f.result, EFBIG);
      return false;
    }
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(size_t(f.file_size));
    } catch (const std::bad_alloc&) {
      FileError(f.result, ENOMEM);
      return false;
    }
    int error = 0;
    f.byte_count = f.file_size;
    if (!ReadWhole(fd.get(), bytes.data(), bytes.size(), error)) {
      FileError(f.result, error);
      return false;
    }

    // The encoding: a byte-order mark, the text's own declaration, or UTF-8
    // when the file begins with "<".
    const size_t head = std::min<size_t>(bytes.size(), 1024);
    for (const XmlByteOrderMark& m : kMarks) {
      if (head >= m.size && std::memcmp(bytes.data(), m.bytes, m.size) == 0) {
        f.flags |= m.flag;
        f.encoding = m.encoding;
        f.unit_size = m.size == 2 ? 2 : 1;
        f.bytes_done = int64_t(m.size);
        AddResult(f.result, u"bom");
        break;
      }
    }
    if (f.bytes_done == 0) {
      const std::u16string first = XmlUtf8ToUtf16(std::string_view(reinterpret_cast<char*>(bytes.data()), head));
      f.encoding = XmlFindDeclaredEncoding(first);
      if (f.encoding.empty() && head > 0 && bytes[0] == '<') f.encoding = u"UTF-8";
    }

    const size_t rest = bytes.size() - size_t(f.bytes_done);
    if (rest == 0) {
      AddEncodingResult(f.result, u"read", f.encoding, kXmlResultLength, 0);
      return true;
    }

    if (f.unit_size == 2) {
      const bool big_endian = f.flags & kXmlUtf16Be;
      const uint8_t* p = bytes.data() + f.bytes_done;
      size_t count = rest / 2;
      try {
        text.resize(count);
      } catch (const std::bad_alloc&) {
        FileError(f.result, ENOMEM);
        return false;
      }
      for (size_t i = 0; i < count; ++i, p += 2) {
        text[i] = big_endian ? char16_t(p[0] << 8 | p[1]) : char16_t(p[0] | p[1] << 8);
      }
      f.unit_count = int64_t(count);
      f.bytes_done += int64_t(count) * 2;
      AddEncodingResult(f.result, u"read", f.encoding, kXmlResultLength, f.unit_count);
      if (HasLoneSurrogate(text)) InvalidText(f.result, f.encoding);
      size_t nulls = RemoveZeroUnits(text.data(), count);
      if (nulls) {
        AddResult(f.result, u"nulls_removed", std::nullopt, kXmlResultCount, int(nulls));
        text.resize(count);
      }
      if (big_endian) AddResult(f.result, u"endian_swap");
      return true;
    }

    uint8_t* data = bytes.data() + f.bytes_done;
    size_t count = rest;
    f.bytes_done += int64_t(rest);
    AddEncodingResult(f.result, u"read", f.encoding, kXmlResultLength, int64_t(rest));
    size_t nulls = RemoveZeroUnits(data, count);
    if (nulls) AddResult(f.result, u"nulls_removed", std::nullopt, kXmlResultCount, int(nulls));
    f.unit_count = int64_t(count);
    if (f.encoding.empty()) {
      if (XmlIsValidUtf8(data, count)) {
        f.encoding = u"UTF-8";
        AddResult(f.result, u"read", f.encoding, kXmlResultEncoding | kXmlResultFind);
      }
      AddResult(f.result, u"utf8_detection");
    }
    bool invalid = false;
    int status = DecodeText(f.encoding, data, count, text, invalid);
    if (status < 0) {
      AddResult(f.result, u"unsupported_encoding", f.encoding, kXmlResultEncoding);
      return false;
    }
    if (status > 0) {
      FileError(f.result, status);
      return false;
    }
    // A code page can spell a zero character without a zero byte (UTF-7
    // "+AAA-"); it goes too, counted with the zero bytes.
    size_t units_left = text.size();
    if (size_t more = RemoveZeroUnits(text.data(), units_left)) {
      text.resize(units_left);
      AddResult(f.result, u"nulls_removed", std::nullopt, kXmlResultCount | kXmlResultFind, int(nulls + more));
    }
    const int units = int(text.size());
    AddResult(f.result, u"converted_to", u"UTF-16", kXmlResultEncoding | kXmlResultLength, int(units));
    // Bytes that are not text in the encoding (they became U+FFFD).
    if (invalid) InvalidText(f.result, f.encoding);
    return true;
  }();
  if (::close(fd.release()) != 0) FileError(f.result, errno);
  result = std::move(f.result);
  flags = (flags & ~kXmlEncodingFlags) | (f.flags & kXmlEncodingFlags);
  if (!ok) text.clear();
  return ok;
}

bool XmlDocument::Load(const std::string& path) {
  std::u16string text;
  if (!ReadFile(path, text, result_, flags_)) {
    text_.Clear();
    ClearIndex();
    return false;
  }
  // A text with units that are not text in its encoding is not well-formed
  // XML; its well-formed parts stay reachable as for any other fault.
  const bool invalid = result_.find(u"<invalid_text") != std::u16string::npos;
  text_.Adopt(std::move(text));
  const bool well_formed = Parse();
  if (invalid && pool_size_ > 0) rec(0).flags |= kXmlRecordIllFormed;
  return well_formed && !invalid;
}

// ---------------------------------------------------------------- writing

namespace {

// A new file beside the target; renamed over it once it is complete.
class XmlTempFile {
 public:
  // A target that is a symbolic link is written through it: the new file
  // goes beside the file the link names, and the link stays.
  explicit XmlTempFile(const std::string& target) : target_(target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (char* real = ::realpath(target.c_str(), nullptr)) {
        target_ = real;
        std::free(real);
      }
    }
  }
  ~XmlTempFile() {
    if (fd_) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }

  bool Create(int& error) {
    static std::atomic<unsigned> serial{0};
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (slash == std::string::npos) dir += '/';
    base.resize(std::min<size_t>(base.size(), 200));  // the name stays within a file name's 255 bytes
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = dir + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd_) break;
      if (errno != EEXIST) {
        error = errno;
        return false;
      }
    }
    if (!fd_) {
      error = EEXIST;
      return false;
    }
    // A file that is replaced keeps its permissions.
    struct stat st;
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_.get(), st.st_mode & 07777);
    return true;
  }

  int fd() const { return fd_.get(); }

  // Syncs, closes and renames the new file over the target.
  bool Commit(int& error) {
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) {
      error = errno;
      ::unlink(path_.c_str());
      return false;
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      error = errno;
      ::unlink(path_.c_str());
      return false;
    }
    size_t slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
    return true;
  }

 private:
  std::string target_;
  std::string path_;
  UniqueFd fd_;
};

}  // namespace

bool XmlDocument::WriteFile(const std::string& path, std::u16string_view text, std::u16string& result,
                            int& flags) {
  result.clear();
  XmlFile f;
  f.flags = kXmlFileWriting;
  XmlTempFile file(path);
  int error = 0;
  if (!file.Create(error)) {
    FileError(result, error);
    return false;
  }

  std::vector<uint8_t> mark;
  std::vector<uint8_t> bytes;
  for (const XmlByteOrderMark& m : kMarks) {
    if (flags & m.flag) {
      f.flags |= m.flag;
      f.encoding = m.encoding;
      f.unit_size = m.size == 2 ? 2 : 1;
      mark.assign(m.bytes, m.bytes + m.size);
      AddResult(f.result, u"bom");
      break;
    }
  }
  if (f.encoding.empty() && !text.empty()) {
    f.encoding = XmlFindDeclaredEncoding(text);
    if (f.encoding.empty()) f.encoding = u"UTF-8";
  }

  // Entries that follow a successful write.
  std::vector<std::pair<const char16_t*, int64_t>> after;
  if (text.empty()) {
    after.push_back({u"write", 0});
  } else if (f.unit_size == 2) {
    const bool big_endian = f.flags & kXmlUtf16Be;
    size_t at = 0;
    bytes.resize(text.size() * 2);
    for (char16_t u : text) {
      bytes[at++] = uint8_t(big_endian ? u >> 8 : u & 0xFF);
      bytes[at++] = uint8_t(big_endian ? u & 0xFF : u >> 8);
    }
    if (big_endian) AddResult(f.result, u"endian_swap");
    after.push_back({u"write", int64_t(text.size())});
  } else {
    bool lost = false;
    int status = EncodeText(f.encoding, text, bytes, lost);
    if (status != 0) {
      if (status < 0) {
        AddResult(f.result, u"unsupported_encoding", f.encoding, kXmlResultEncoding);
      } else {
        FileError(f.result, status);
      }
      result = std::move(f.result);
      return false;
    }
    AddResult(f.result, u"converted_from", u"UTF-16", kXmlResultEncoding | kXmlResultLength, int(text.size()));
    if (lost) AddResult(f.result, u"conversion_loss");
    after.push_back({u"write", int64_t(bytes.size())});
  }

  f.byte_count = int64_t(mark.size() + bytes.size());
  if (!WriteWhole(file.fd(), mark.data(), mark.size(), error) ||
      !WriteWhole(file.fd(), bytes.data(), bytes.size(), error) || !file.Commit(error)) {
    FileError(f.result, error);
    result = std::move(f.result);
    return false;
  }
  f.bytes_done = f.byte_count;
  for (const auto& [name, number] : after) AddEncodingResult(f.result, name, f.encoding, kXmlResultLength, number);
  result = std::move(f.result);
  flags = (flags & ~kXmlEncodingFlags) | (f.flags & kXmlEncodingFlags);
  return true;
}

bool XmlDocument::Save(const std::string& path) { return WriteFile(path, text_.Whole(), result_, flags_); }

}  // namespace kiv::viewer
