// The tools server's protocol on "/tmp/tools_server": after connecting, a
// client sends the register word (u32 1) once; then each request of 1040
// bytes is answered by 1040 bytes, one at a time per connection.
//
// Request (little-endian):  0 u32 time-out in ms, 4 u32 flag, 8 8 bytes
//                           unused, 16 char[1024] command line, NUL-terminated.
// Answer (little-endian):   0 u32 the request's time-out, 4 u32 its flag,
//                           8 u32 value, 12 s32 result, 16 char[1024] output
//                           text, NUL-terminated.
//
// Results: a command that ran answers its exit status (0 success). The
// server's own failures are negative:
//   -101  the command was not run: empty, unparsable, or not one the
//         server knows;
//   -102  the command did not finish within its time-out;
//   -103  the server failed: a malformed request (no NUL in the command
//         field) or an internal fault.
// The value is the length of the command's whole output (the text field
// holds at most 1023 bytes of it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace kiv::proto {

constexpr size_t kToolsMsgSize = 1040;
constexpr size_t kToolsTextSize = 1024;
constexpr size_t kToolsTextOffset = 16;
constexpr uint32_t kToolsRegisterWord = 1;
static_assert(kToolsTextOffset + kToolsTextSize == kToolsMsgSize);

constexpr int32_t TOOLS_ERR_NOT_RUN = -101;
constexpr int32_t TOOLS_ERR_TIMEOUT = -102;
constexpr int32_t TOOLS_ERR_SERVER = -103;

struct ToolsRequest {
  uint32_t timeout_ms = 0;
  uint32_t flag = 0;
  std::string command;  // without the NUL
};

struct ToolsAnswer {
  uint32_t timeout_ms = 0;
  uint32_t flag = 0;
  uint32_t value = 0;
  int32_t result = 0;
  std::string text;  // without the NUL
};

// false when the command does not fit (1024 bytes or more, or a NUL inside):
// a command is never cut.
inline bool tools_encode_request(const ToolsRequest& r, uint8_t* out) {
  if (r.command.size() >= kToolsTextSize || r.command.find('\0') != std::string::npos) return false;
  ByteWriter w(out, kToolsMsgSize);
  w.le32(r.timeout_ms);
  w.le32(r.flag);
  w.zeros(8);
  w.text(r.command, kToolsTextSize);
  return w.ok();
}

// false when the command field holds no NUL (a malformed request).
inline bool tools_decode_request(const uint8_t* in, ToolsRequest& r) {
  r.timeout_ms = get_le32(in);
  r.flag = get_le32(in + 4);
  std::string_view cmd = fixed_text(in + kToolsTextOffset, kToolsTextSize);
  if (cmd.size() >= kToolsTextSize) return false;
  r.command.assign(cmd);
  return true;
}

// The text is cut to 1023 bytes and always terminated.
inline void tools_encode_answer(const ToolsAnswer& a, uint8_t* out) {
  ByteWriter w(out, kToolsMsgSize);
  w.le32(a.timeout_ms);
  w.le32(a.flag);
  w.le32(a.value);
  w.le32(uint32_t(a.result));
  w.text(a.text, kToolsTextSize);
}

// Reads the text no further than its field, terminated or not.
inline void tools_decode_answer(const uint8_t* in, ToolsAnswer& a) {
  a.timeout_ms = get_le32(in);
  a.flag = get_le32(in + 4);
  a.value = get_le32(in + 8);
  a.result = int32_t(get_le32(in + 12));
  std::string_view t = fixed_text(in + kToolsTextOffset, kToolsTextSize);
  if (t.size() >= kToolsTextSize) t = t.substr(0, kToolsTextSize - 1);
  a.text.assign(t);
}

}  // namespace kiv::proto
