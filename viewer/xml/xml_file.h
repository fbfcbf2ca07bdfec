// The state of one read or one write of an XML file (XmlDocument::ReadFile
// and XmlDocument::WriteFile). Nothing stays open between operations.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::viewer {

constexpr int kXmlFileReading = 0x10;
constexpr int kXmlFileWriting = 0x20;

// The largest file a document reads: its text must fit the records'
// signed 32-bit offsets.
constexpr int64_t kXmlMaxFileBytes = 0x7FFF0000;

struct XmlFile {
  int fd = -1;
  int flags = 0;            // reading or writing, and the encoding flags of the byte-order mark
  int64_t byte_count = 0;   // bytes of the next read or write
  int64_t file_size = 0;    // when read
  int64_t bytes_done = 0;   // read or written so far, the byte-order mark included
  int unit_size = 1;        // 2 for UTF-16
  int64_t unit_count = 0;   // units in the current buffer
  std::u16string result;    // entries of this operation
  std::u16string encoding;  // the file's encoding as found or chosen
};

// The system's message for an error number, as "file_error" gives it: at
// most 100 characters, cut at its first CR or LF.
std::u16string XmlSystemMessage(int error);

}  // namespace kiv::viewer
