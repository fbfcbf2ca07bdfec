// The viewer's file logger and trace-line builder.
//
// `Logger::Printf` appends a stamped line to "log.txt" in the program folder
// (only the network library's send errors go there); when the file has grown
// past 102400 bytes the next line starts a new, empty file. `Logger::Log`
// takes every trace line of the network, source and decoder code and keeps
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/unique_fd.h"
#include "mobile/types.h"
#include "util/critical_section.h"

namespace kiv::viewer {

constexpr long kLogFileLimitBytes = 102400;

class Logger {
 public:
  enum Level { kInfo = 0, kWarning = 1, kError = 2 };

  // The single logger, created on first use (it opens or creates the file)
  // and destroyed at exit (it closes the file).
  static Logger& Instance();

  // OPEN_ALWAYS or CREATE_ALWAYS (mobile/types.h). 1 when the file is
  // open, else 0 (the logger then holds no file and logs nothing).
  int OpenFile(mobile::DWORD disposition);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "year:month:day-hour:minute:second" of the local time, no zero padding,
  // into `out` (at least 100 bytes).
  static void FormatStamp(char* out, size_t size);
  void Log(int level, const char* text);

  bool HasFile() const { return file_.valid(); }

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  Logger();
  ~Logger();

  mobile::WCHAR file_name_[260] = {};
  char line_[1024] = {};
  UniqueFd file_;
  CriticalSection lock_;
};

// Builds one trace line over a caller's buffer (zeroed here). The last 64
// bytes of the buffer always stay free, so the text stays terminated and no
// append ever writes past the end.
class LogMessage {
 public:
  LogMessage(char* buffer, size_t size);
  LogMessage& Append(const char* text);
  // The next number is written in hexadecimal.
  LogMessage& Hex();
  LogMessage& AppendInt(int n);
  LogMessage& AppendUInt(unsigned n);
  LogMessage& AppendULong(unsigned long n);
  const char* c_str() const { return buffer_; }
  size_t used() const { return used_; }

 private:
  char* buffer_;
  size_t size_;
  size_t used_ = 0;
  bool hex_ = false;
};

}  // namespace kiv::viewer
