// The byte buffer in which the viewer's network code builds and reads its
// messages: a growing block that always keeps a zero byte behind its
// content, a read position, and an error flag that a short read sets.
//
// Reads never go past the content: a read of more bytes than remain copies
// nothing, leaves the position where it was, sets the error flag and
// returns kShortRead (99). Bytes are copied as stored; the callers turn
// byte order themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiv::viewer {

class ByteBuffer {
 public:
  static constexpr int kShortRead = 99;

  // Empty; `initial_size` > 0 reserves that many bytes and one more.
  explicit ByteBuffer(int initial_size = 0);
  ~ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;

  // A new zeroed block of n bytes, no content.
  void Reserve(int n);
  // Content += n bytes, growing the block when they do not fit. 0, or
  // kShortRead for a negative count or a size beyond what an int holds.
  int Append(const void* bytes, int n);
  // Content = a copy of n bytes (n = -1: up to the text's NUL), with a zero
  // byte behind it. The read position is kept.
  int Assign(const void* bytes, int n);
  // Assign, read position 0, error flag cleared.
  int FromBytes(const void* bytes, int n);

  int Read(void* dst, int n);
  int ReadU8(uint8_t* dst) { return Read(dst, 1); }
  int ReadU16(uint16_t* dst) { return Read(dst, 2); }
  int ReadU32(uint32_t* dst) { return Read(dst, 4); }
  // Moves the read position on by n bytes, at most to the end.
  void Skip(int n);

  int Length() const { return length_; }
  const uint8_t* GetData() const { return data_.get(); }
  uint8_t* GetData() { return data_.get(); }
  int Capacity() const { return capacity_; }
  int ReadPosition() const { return read_pos_; }
  int Remaining() const { return length_ - read_pos_; }
  bool HasError() const { return error_ != 0; }

  // Frees the block: no content, no capacity.
  void Release();

 private:
  int capacity_ = 0;
  int free_ = 0;
  int length_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  int read_pos_ = 0;
  int error_ = 0;
};

}  // namespace kiv::viewer
