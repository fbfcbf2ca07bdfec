/*
 * Appends stamped lines to a log file and assembles trace lines in a caller's buffer. Logger opens
 * its file on construction; Printf formats into the shared line_, writes the stamp and then the
 * text, and has OpenFile empty the file once it outgrows its limit. Printf still holds lock_
 * during that call, so the lock has to be recursive. LogMessage takes no lock and shares no state
 * with Logger.
 */
#include "util/logger.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mobile/file.h"
#include "mobile/phone.h"
#include "util/utilities.h"

namespace kiv::viewer {

namespace {

// A short write continues where it stopped and an interrupted one is retried. A result of 0 counts
// as failure, so the loop cannot spin.
bool WriteWhole(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

}  // namespace

Logger::Logger() {
  const char16_t name[] = u"log.txt";
  std::memcpy(file_name_, name, sizeof name);
  OpenFile(mobile::OPEN_ALWAYS);
}

Logger::~Logger() = default;

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

int Logger::OpenFile(mobile::DWORD disposition) {
  ScopedLock hold(lock_);
  // Closed before anything can fail, so an early return leaves no file and Printf then does
  // nothing.
  file_.reset();
  std::u16string path = GetProgramFolder() + u"\\" + std::u16string(file_name_);
  std::string host = mobile::HostPath(std::u16string_view(path));
  if (host.empty()) return 0;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (disposition == mobile::CREATE_ALWAYS) flags |= O_TRUNC;
  int fd = mobile::OpenRegularFile(host, flags, 0644);  // never a FIFO that would hold the caller
  if (fd < 0) return 0;
  file_.reset(fd);
  DebugTrace("Create log file %s succ", host.c_str());
  return 1;
}

void Logger::FormatStamp(char* out, size_t size) {
  mobile::SYSTEMTIME st;
  mobile::GetLocalTime(&st);
  std::snprintf(out, size, "%d:%d:%d-%d:%d:%d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

void Logger::Printf(const char* format, ...) {
  ScopedLock hold(lock_);
  if (!file_.valid()) return;
  // At most 1021 characters, so that "\r\n" and the NUL fit the buffer.
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line_, sizeof line_ - 2, format, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = std::strlen(line_);
  line_[len] = '\r';
  line_[len + 1] = '\n';
  line_[len + 2] = '\0';
  len += 2;
  char stamp[100];
  FormatStamp(stamp, sizeof stamp);
  int fd = file_.get();
  // The file is opened without O_APPEND, so without this seek the first line would overwrite the
  // start of an existing log.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || !WriteWhole(fd, stamp, std::strlen(stamp)) || !WriteWhole(fd, line_, len)) {
    DebugTrace("Logger::Printf write failed");
    return;
  }
  struct stat st {};
  // Checked after the write: the line that passes 102400 bytes is erased with the rest.
  if (::fstat(fd, &st) == 0 && st.st_size > kLogFileLimitBytes) {
    file_.reset();
    OpenFile(mobile::CREATE_ALWAYS);
  }
}

void Logger::Log(int level, const char* text) {
  ScopedLock hold(lock_);
  // Nothing is kept; a front end may show the line when asked to trace.
  if (text != nullptr) mobile::PhoneTrace(level, text);
}

LogMessage::LogMessage(char* buffer, size_t size) : buffer_(buffer), size_(size) {
  if (buffer_ != nullptr && size_ != 0) std::memset(buffer_, 0, size_);
}

LogMessage& LogMessage::Append(const char* text) {
  if (buffer_ == nullptr || text == nullptr) return *this;
  // With 256 bytes and 190 used, room is 2 and a longer text is cut to 2 characters. No NUL is
  // copied; the constructor's zeroing supplies it.
  size_t room = size_ > used_ + 64 ? size_ - used_ - 64 : 0;
  size_t n = std::strlen(text);
  if (n > room) n = room;
  std::memcpy(buffer_ + used_, text, n);
  used_ += n;
  return *this;
}

LogMessage& LogMessage::Hex() {
  hex_ = true;
  return *this;
}

LogMessage& LogMessage::AppendInt(int n) {
  char s[80];
  std::snprintf(s, sizeof s, hex_ ? "%x" : "%d", n);
  // Hex() holds for one number; the next is decimal again.
  hex_ = false;
  return Append(s);
}

LogMessage& LogMessage::AppendUInt(unsigned n) {
  char s[80];
  std::snprintf(s, sizeof s, hex_ ? "%x" : "%u", n);
  hex_ = false;
  return Append(s);
}

LogMessage& LogMessage::AppendULong(unsigned long n) {
  char s[80];
  std::snprintf(s, sizeof s, hex_ ? "%lx" : "%lu", n);
  hex_ = false;
  return Append(s);
}

}  // namespace kiv::viewer
