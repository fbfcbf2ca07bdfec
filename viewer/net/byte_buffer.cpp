/*
 * Keeps a byte block with its content at the front and a read position that moves through it.
 * Append grows the block when needed and Assign replaces it; both copy into the new block before
 * dropping the old one. While a block is held, capacity_ = length_ + free_ + 1, the one being the
 * closing zero. A short read sets the error flag, which stays set until FromBytes.
 */
#include "net/byte_buffer.h"

#include <climits>
#include <cstring>

namespace kiv::viewer {

ByteBuffer::ByteBuffer(int initial_size) {
  if (initial_size > 0 && initial_size < INT_MAX) Reserve(initial_size + 1);
}

void ByteBuffer::Reserve(int n) {
  Release();
  if (n <= 0) return;
  data_ = std::make_unique<uint8_t[]>(size_t(n));  // zeroed
  capacity_ = n;
  length_ = 0;
  free_ = n - 1;
  if (read_pos_ > length_) read_pos_ = length_;
}

int ByteBuffer::Append(const void* bytes, int n) {
  if (n < 0 || (n > 0 && bytes == nullptr)) return kShortRead;
  if (n == 0) return 0;
  if (n < free_) {
    std::memcpy(data_.get() + length_, bytes, size_t(n));
    length_ += n;
    free_ -= n;
    return 0;
  }
  // Computed in 64 bits so that a size beyond INT_MAX is refused, not wrapped. With capacity 11,
  // length 8 and 5 more bytes the block grows to 2 * (5 + 11 + 1) = 34, leaving 20 free.
  int64_t grown = 2 * (int64_t(n) + capacity_ + 1);
  if (grown > INT_MAX) return kShortRead;
  auto block = std::make_unique<uint8_t[]>(size_t(grown));
  if (length_ > 0) std::memcpy(block.get(), data_.get(), size_t(length_));
  std::memcpy(block.get() + length_, bytes, size_t(n));
  data_ = std::move(block);
  capacity_ = int(grown);
  length_ += n;
  free_ = capacity_ - length_ - 1;
  return 0;
}

int ByteBuffer::Assign(const void* bytes, int n) {
  if (n == -1) n = bytes != nullptr ? int(std::strlen(static_cast<const char*>(bytes))) : 0;
  if (n < 0 || n == INT_MAX || (n > 0 && bytes == nullptr)) return kShortRead;
  auto block = std::make_unique<uint8_t[]>(size_t(n) + 1);
  if (n > 0) std::memcpy(block.get(), bytes, size_t(n));
  data_ = std::move(block);
  capacity_ = n + 1;
  length_ = n;
  free_ = 0;
  if (read_pos_ > length_) read_pos_ = length_;
  return 0;
}

// `bytes` must not point into this buffer, because Release frees the block before Assign copies.
int ByteBuffer::FromBytes(const void* bytes, int n) {
  Release();
  read_pos_ = 0;
  error_ = 0;
  return Assign(bytes, n);
}

int ByteBuffer::Read(void* dst, int n) {
  if (n < 0 || int64_t(read_pos_) + n > length_) {
    error_ = 1;
    return kShortRead;
  }
  if (n > 0) std::memcpy(dst, data_.get() + read_pos_, size_t(n));
  read_pos_ += n;
  return 0;
}

void ByteBuffer::Skip(int n) {
  if (n <= 0) return;
  read_pos_ = int64_t(read_pos_) + n > length_ ? length_ : read_pos_ + n;
}

void ByteBuffer::Release() {
  data_.reset();
  capacity_ = 0;
  free_ = 0;
  length_ = 0;
  read_pos_ = 0;
}

}  // namespace kiv::viewer
