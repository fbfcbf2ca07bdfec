// Explicit little- and big-endian field access over byte buffers.
// Every wire and file record of the system is read and written through
// these helpers; no packed struct is ever laid over untrusted bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

namespace kiv::proto {

inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* p) { return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32); }
inline uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void put_le64(uint8_t* p, uint64_t v) {
  put_le32(p, uint32_t(v));
  put_le32(p + 4, uint32_t(v >> 32));
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Sequential reader that knows how many bytes remain. A read past the end
// fails (returns false and marks the reader bad) instead of yielding zeros.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

  size_t remaining() const { return size_t(end_ - p_); }
  bool ok() const { return ok_; }
  const uint8_t* pos() const { return p_; }

  bool u8(uint8_t& v) { return take(1, [&](const uint8_t* q) { v = q[0]; }); }
  bool le16(uint16_t& v) { return take(2, [&](const uint8_t* q) { v = get_le16(q); }); }
  bool le32(uint32_t& v) { return take(4, [&](const uint8_t* q) { v = get_le32(q); }); }
  bool le64(uint64_t& v) { return take(8, [&](const uint8_t* q) { v = get_le64(q); }); }
  bool be16(uint16_t& v) { return take(2, [&](const uint8_t* q) { v = get_be16(q); }); }
  bool be32(uint32_t& v) { return take(4, [&](const uint8_t* q) { v = get_be32(q); }); }
  bool bytes(void* out, size_t n) { return take(n, [&](const uint8_t* q) { std::memcpy(out, q, n); }); }
  bool skip(size_t n) { return take(n, [](const uint8_t*) {}); }

 private:
  template <class F>
  bool take(size_t n, F&& f) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      return false;
    }
    f(p_);
    p_ += n;
    return true;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  bool ok_ = true;
};

// Sequential writer into a fixed buffer; overflow marks it bad and writes nothing.
class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t size) : p_(data), begin_(data), end_(data + size) {}

  size_t written() const { return size_t(p_ - begin_); }
  bool ok() const { return ok_; }

  bool u8(uint8_t v) { return put(1, [&](uint8_t* q) { q[0] = v; }); }
  bool le16(uint16_t v) { return put(2, [&](uint8_t* q) { put_le16(q, v); }); }
  bool le32(uint32_t v) { return put(4, [&](uint8_t* q) { put_le32(q, v); }); }
  bool le64(uint64_t v) { return put(8, [&](uint8_t* q) { put_le64(q, v); }); }
  bool be16(uint16_t v) { return put(2, [&](uint8_t* q) { put_be16(q, v); }); }
  bool be32(uint32_t v) { return put(4, [&](uint8_t* q) { put_be32(q, v); }); }
  bool bytes(const void* in, size_t n) { return put(n, [&](uint8_t* q) { if (n) std::memcpy(q, in, n); }); }
  bool zeros(size_t n) { return put(n, [&](uint8_t* q) { std::memset(q, 0, n); }); }
  // A fixed-width text field: the text cut to width - 1 bytes, NUL padded.
  bool text(std::string_view s, size_t width) {
    return put(width, [&](uint8_t* q) {
      std::memset(q, 0, width);
      if (width) std::memcpy(q, s.data(), std::min(s.size(), width - 1));
    });
  }

 private:
  template <class F>
  bool put(size_t n, F&& f) {
    if (!ok_ || size_t(end_ - p_) < n) {
      ok_ = false;
      return false;
    }
    f(p_);
    p_ += n;
    return true;
  }
  uint8_t* p_;
  uint8_t* begin_;
  uint8_t* end_;
  bool ok_ = true;
};

// A NUL-terminated text inside a fixed field, never read past the field.
inline std::string_view fixed_text(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace kiv::proto
