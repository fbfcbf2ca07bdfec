#include "media/kif.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/file_io.h"
#include "base/fs_sync.h"
#include "base/own_file.h"
#include "base/unique_fd.h"
#include "protocol/bytes.h"

namespace kiv::media {

using proto::get_le32;
using proto::put_le32;

static_assert(sizeof(kif_stream_info) == kKifStreamInfoSize, "kif_stream_info is 188 bytes");
static_assert(kKifTableOffset + kKifMaxStreams * kKifStreamEntrySize <= kKifFormatOffset);
static_assert(kKifStreamInfoSize + kKifIndexRefSize == size_t(kKifStreamEntrySize));
static_assert(kKifRingBytes == 1024);

// Sample offsets are stored as u32: a recording never grows past 4 GiB.
constexpr off_t kKifMaxSize = off_t(0xFFFFFFFFu);

struct kif_file {
  UniqueFd fd;
  int mode = 0;
  uint32_t version = 0;
  int stream_count = 0;
  off_t table_off = kKifTableOffset;    // next free stream-table entry (writing)
  off_t format_off = kKifFormatOffset;  // next free place of the format area (writing)
  off_t size = 0;                       // size known at opening (reading)
  off_t end = kKifDataOffset;           // where the next chunk goes (writing)
  bool info_set = false;                // the info block was set when opened (reading)
  std::string path;
};

struct kif_stream {
  UniqueFd index_fd;  // companion file (writing)
  int direction = 0;
  int number = 0;
  int64_t samples = 0;
  // Read cursor: sample number and the offset of its chunk head.
  int64_t cursor = -1;
  off_t cursor_off = kKifFormatEnd;
  off_t payload_off = 0;
  uint32_t payload_len = 0;
  bool index_loaded = false;
  std::vector<kif_index_entry> keys;
  // Periodic ring and key part of the companion file (writing).
  int ring_count = 0;
  off_t ring_pos = 0;
  off_t index_end = kKifRingBytes;
  off_t ref_off = 0;
  kif_file* file = nullptr;
  uint8_t id[4] = {};
  uint32_t start_time = 0, rate = 0, scale = 0;
  std::string index_path;
};

namespace {

void param_error() { con_printf("check parameter error.\n"); }

bool pread_all(int fd, void* buf, size_t n, off_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

bool pwrite_all(int fd, const void* buf, size_t n, off_t off) {
  auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      return false;
    }
    done += size_t(r);
  }
  return true;
}

// Writes the buffers one after another from `off` in as few calls as the
// system allows. The number of bytes written (all of them on success).
size_t pwritev_all(int fd, iovec* iov, int n, off_t off) {
  size_t done = 0;
  while (n > 0) {
    ssize_t r = ::pwritev(fd, iov, std::min(n, IOV_MAX), off + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      return done;
    }
    done += size_t(r);
    size_t left = size_t(r);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0 && left > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return done;
}

off_t file_size(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

void make_id(uint8_t* id, int n, const char* type) {
  id[0] = '0';
  id[1] = uint8_t('0' + n);
  id[2] = uint8_t(type[0]);
  id[3] = uint8_t(type[1]);
}

const char* sample_type(uint32_t stream_type) { return stream_type == uint32_t(KIF_STREAM_VIDEO) ? "dc" : "wb"; }

void encode_head(uint8_t* out, const uint8_t* id, uint32_t length) {
  std::memcpy(out, id, 4);
  put_le32(out + 4, length);
}

struct Head {
  uint8_t id[4];
  int32_t length;  // negative: an end chunk
};

// A chunk head at `off`; false at the end of the file, and on a failed read
// (then also *failed, when given).
bool read_head(int fd, off_t off, Head& h, bool* failed = nullptr) {
  uint8_t b[kKifChunkHeadSize];
  const ssize_t got = pread_full(fd, b, sizeof b, off);
  if (got < 0 && failed) *failed = true;
  if (got != ssize_t(sizeof b)) return false;
  std::memcpy(h.id, b, 4);
  h.length = int32_t(get_le32(b + 4));
  return true;
}

bool same_id(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 4) == 0; }

// Whether a file whose 8-byte head is not "KIFF", 28 (a damaged head) is a
// recording all the same: its data begins with a sample chunk of a stream
// that its table describes as of that kind. A failed read says no.
bool data_says_kif(int fd) {
  Head h;
  if (!read_head(fd, kKifDataOffset, h) || h.id[0] != '0' || h.id[1] < '0' || h.id[1] >= '0' + kKifMaxStreams)
    return false;
  uint32_t want = 0;
  if (h.id[2] == 'd' && h.id[3] == 'c') want = uint32_t(KIF_STREAM_VIDEO);
  else if (h.id[2] == 'w' && h.id[3] == 'b') want = uint32_t(KIF_STREAM_AUDIO);
  else return false;
  uint8_t type[4];
  const off_t desc = kKifTableOffset + off_t(h.id[1] - '0') * kKifStreamEntrySize;
  return pread_full(fd, type, sizeof type, desc) == ssize_t(sizeof type) && get_le32(type) == want;
}

// Where counting the samples of a stream starts.
struct ScanState {
  int64_t count = 0;
  off_t offset = kKifDataOffset;
};

// What kif_scan_chunks found.
struct ScanResult {
  int64_t count = 0;
  off_t last_off = -1;  // chunk head of the last sample
  int64_t last_len = 0;
  bool end_found = false;
  off_t end_off = -1;   // the stream's end chunk
  off_t walk_end = 0;   // just after the last chunk that lies whole in the file
  bool failed = false;  // a read failed: the count says nothing
};

// Walks the chunks from the scan state up to the end of the file (or the
// stream's end chunk) and counts the stream's samples. With `keys`, the
// samples whose sample header says key frame (a video stream's) are noted
// there as index entries.
ScanResult kif_scan_chunks(int fd, off_t size, const uint8_t* id, const ScanState& from,
                           std::vector<kif_index_entry>* keys = nullptr) {
  ScanResult r;
  r.count = from.count;
  r.walk_end = from.offset;
  off_t pos = from.offset;
  int64_t prev_len = 0;
  for (;;) {
    pos += prev_len;
    Head h;
    // The head, and with `keys` the sample header behind it.
    uint8_t b[kKifChunkHeadSize + kKifSampleHeaderSize];
    const size_t want = keys ? sizeof b : kKifChunkHeadSize;
    if (pos + off_t(kKifChunkHeadSize) > size) break;
    const ssize_t got = pread_full(fd, b, want, pos);
    if (got < 0) {
      r.failed = true;
      break;
    }
    if (got < ssize_t(kKifChunkHeadSize)) break;
    std::memcpy(h.id, b, 4);
    h.length = int32_t(get_le32(b + 4));
    if (same_id(h.id, id)) {
      if (h.length < 0) {
        r.end_found = true;
        r.end_off = pos;
        break;
      }
      ++r.count;
      r.last_off = pos;
      r.last_len = h.length;
      kif_sample_header sh;
      if (keys && got == ssize_t(sizeof b) && h.length >= int32_t(kKifSampleHeaderSize) &&
          pos + off_t(kKifChunkHeadSize) + h.length <= size) {
        kif_sample_header_decode(b + kKifChunkHeadSize, sh);
        if (sh.frame_type() == 1) keys->push_back({uint32_t(pos), uint32_t(r.count - 1)});
      }
    }
    prev_len = h.length < 0 ? 0 : h.length;
    if (pos + off_t(kKifChunkHeadSize) + prev_len <= size) r.walk_end = pos + off_t(kKifChunkHeadSize) + prev_len;
    pos += off_t(kKifChunkHeadSize);
  }
  return r;
}

// The last sample counted lies only partly in the file.
bool last_chunk_cut(const ScanResult& r, off_t size) {
  return r.last_off >= 0 && r.last_off + off_t(kKifChunkHeadSize) + r.last_len > size;
}

using Ring = std::vector<kif_index_entry>;

Ring decode_entries(const uint8_t* p, size_t count) {
  Ring out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i].offset = get_le32(p + 8 * i);
    out[i].sample = get_le32(p + 8 * i + 4);
  }
  return out;
}

// Resume point: the newest usable periodic entry of the ring, so that only
// the chunks after it need counting.
bool kif_find_resume_point(int fd, off_t size, const uint8_t* id, Ring ring, ScanState& st, bool* failed = nullptr) {
  for (;;) {
    auto best = ring.end();
    for (auto it = ring.begin(); it != ring.end(); ++it)
      if (best == ring.end() || int32_t(it->sample) > int32_t(best->sample)) best = it;
    if (best == ring.end() || int32_t(best->sample) <= 0) return false;
    Head h;
    if (best->sample % kKifPeriodicInterval == 0 && off_t(best->offset) >= kKifDataOffset &&
        off_t(best->offset) + off_t(kKifChunkHeadSize) <= size && read_head(fd, best->offset, h, failed) &&
        same_id(h.id, id)) {
      st.count = best->sample;
      st.offset = best->offset;
      return true;
    }
    best->sample = 0;
  }
}

// Keeps the key entries that can be trusted: inside the data area of the
// file, for samples that exist, in increasing sample and offset order.
std::vector<kif_index_entry> usable_keys(const Ring& in, off_t size, int64_t samples) {
  std::vector<kif_index_entry> out;
  out.reserve(in.size());
  for (const auto& e : in) {
    if (off_t(e.offset) < kKifDataOffset || off_t(e.offset) + off_t(kKifChunkHeadSize) > size) continue;
    if (int64_t(e.sample) >= samples) continue;
    if (!out.empty() && (e.sample <= out.back().sample || e.offset <= out.back().offset)) continue;
    out.push_back(e);
  }
  return out;
}

// Reads the key entries of a companion file (everything from byte 1024);
// *failed (when given) on a failed read.
Ring read_companion_keys(int fd, bool* failed = nullptr) {
  off_t size = file_size(fd);
  if (size < 0 && failed) *failed = true;
  if (size <= kKifRingBytes) return {};
  size_t count = size_t(size - kKifRingBytes) / kKifIndexEntrySize;
  std::vector<uint8_t> buf(count * kKifIndexEntrySize);
  if (count == 0) return {};
  const ssize_t got = pread_full(fd, buf.data(), buf.size(), kKifRingBytes);
  if (got < 0 && failed) *failed = true;
  if (got != ssize_t(buf.size())) return {};
  return decode_entries(buf.data(), count);
}

Ring read_ring(int fd, bool* failed = nullptr) {
  uint8_t buf[kKifRingBytes];
  const ssize_t got = pread_full(fd, buf, sizeof buf, 0);
  if (got < 0 && failed) *failed = true;
  if (got != ssize_t(sizeof buf)) return {};
  return decode_entries(buf, kKifRingEntries);
}

// Binary search over the key entries: the entry for sample n, or the one
// with the largest sample number below n; null below the first entry.
const kif_index_entry* kif_index_search(const std::vector<kif_index_entry>& keys, int64_t n) {
  auto it = std::upper_bound(keys.begin(), keys.end(), n,
                             [](int64_t v, const kif_index_entry& e) { return v < int64_t(e.sample); });
  if (it == keys.begin()) return nullptr;
  return &*(it - 1);
}

kif_index_ref read_ref(int fd, off_t off, bool& ok) {
  uint8_t b[kKifIndexRefSize];
  kif_index_ref r;
  ok = pread_all(fd, b, sizeof b, off);
  if (ok) {
    r.samples = get_le32(b);
    r.present = get_le32(b + 4);
    r.offset = get_le32(b + 8);
    r.length = get_le32(b + 12);
  }
  return r;
}

bool write_ref(int fd, off_t off, const kif_index_ref& r) {
  uint8_t b[kKifIndexRefSize];
  put_le32(b, r.samples);
  put_le32(b + 4, r.present);
  put_le32(b + 8, r.offset);
  put_le32(b + 12, r.length);
  return pwrite_all(fd, b, sizeof b, off);
}

// Loads the "ix" chunk of a closed stream when its reference is sound.
void kif_load_index(kif_stream* s, const kif_index_ref& ref) {
  kif_file* f = s->file;
  if (ref.present != 1) return;
  off_t off = ref.offset;
  Head h;
  if (off < kKifDataOffset || off + off_t(kKifChunkHeadSize) > f->size || !read_head(f->fd.get(), off, h)) return;
  uint8_t want[4];
  make_id(want, s->number, "ix");
  if (!same_id(h.id, want) || h.length < int32_t(kKifIndexEntrySize)) return;
  if (off + off_t(kKifChunkHeadSize) + h.length > f->size) return;
  size_t count = size_t(h.length) / kKifIndexEntrySize;
  std::vector<uint8_t> buf(count * kKifIndexEntrySize);
  if (!pread_all(f->fd.get(), buf.data(), buf.size(), off + off_t(kKifChunkHeadSize))) return;
  s->keys = usable_keys(decode_entries(buf.data(), count), f->size, s->samples);
  s->index_loaded = !s->keys.empty();
}

void kif_index_add_key(kif_stream* s, off_t offset, int64_t sample) {
  if (!s->index_fd) return;
  uint8_t e[kKifIndexEntrySize];
  put_le32(e, uint32_t(offset));
  put_le32(e + 4, uint32_t(sample));
  if (!pwrite_all(s->index_fd.get(), e, sizeof e, s->index_end)) {
    con_perror("=13= write error");
    return;
  }
  s->index_end += off_t(sizeof e);
}

void kif_index_add_periodic(kif_stream* s, off_t offset, int64_t sample) {
  if (!s->index_fd) return;
  uint8_t e[kKifIndexEntrySize];
  put_le32(e, uint32_t(offset));
  put_le32(e + 4, uint32_t(sample));
  if (!pwrite_all(s->index_fd.get(), e, sizeof e, s->ring_pos)) con_perror("=113= write error");
  s->ring_count += 1;
  s->ring_pos += off_t(sizeof e);
  if (s->ring_count > kKifRingEntries - 1) {
    s->ring_count = 0;
    s->ring_pos = 0;
  }
}

// Appends the key entries as an "ix" chunk at `at`. Returns the bytes
// written (0 when there were no entries or the write failed) and fills the
// reference.
off_t kif_index_copy(int fd, off_t at, int number, const std::vector<kif_index_entry>& keys, kif_index_ref& ref) {
  if (keys.empty()) return 0;
  size_t bytes = keys.size() * kKifIndexEntrySize;
  std::vector<uint8_t> buf(kKifChunkHeadSize + bytes);
  uint8_t id[4];
  make_id(id, number, "ix");
  encode_head(buf.data(), id, uint32_t(bytes));
  for (size_t i = 0; i < keys.size(); ++i) {
    put_le32(buf.data() + kKifChunkHeadSize + 8 * i, keys[i].offset);
    put_le32(buf.data() + kKifChunkHeadSize + 8 * i + 4, keys[i].sample);
  }
  ref.offset = uint32_t(at);
  ref.length = uint32_t(buf.size());
  if (!pwrite_all(fd, buf.data(), buf.size(), at)) {
    con_perror("kif index chunk write error");
    return 0;
  }
  ref.present = 1;
  return off_t(buf.size());
}

int kif_write_header(int fd) {
  uint8_t head[kKifDataOffset] = {};
  std::memcpy(head, "KIFF", 4);
  put_le32(head + 4, kKifInfoSize);
  return pwrite_all(fd, head, sizeof head, 0) ? 0 : -1;
}

bool write_info(int fd, int streams, const uint8_t* tail16) {
  uint8_t info[kKifInfoSize] = {};
  put_le32(info, kKifVersion);
  put_le32(info + 4, 0);
  put_le32(info + 8, uint32_t(streams));
  if (tail16) std::memcpy(info + 12, tail16, 16);
  return pwrite_all(fd, info, sizeof info, kKifInfoOffset);
}

// Appends one sample: chunk head and payload. A head or payload that cannot
// be written whole is taken back (the file is cut to where the head began),
// so what follows is never misread; the sample is then not counted.
int append_sample(kif_stream* s, const kif_part* parts, int count, int key, bool parts_form) {
  kif_file* f = s->file;
  int64_t total = 0;
  for (int i = 0; i < count; ++i)
    if (parts[i].len > 0) total += parts[i].len;
  const off_t head_off = f->end;
  if (head_off + off_t(kKifChunkHeadSize) + total > kKifMaxSize || total > INT32_MAX) {
    con_printf("kif file %s is full\n", f->path.c_str());
    return -1;
  }
  const int fd = f->fd.get();
  uint8_t head[kKifChunkHeadSize];
  encode_head(head, s->id, uint32_t(total));
  // The chunk head and the sample's parts in one write, straight from the
  // callers' buffers.
  iovec small[8];
  std::vector<iovec> many;
  iovec* iov = small;
  if (count + 1 > 8) {
    many.resize(size_t(count) + 1);
    iov = many.data();
  }
  int n = 0;
  iov[n++] = {head, sizeof head};
  for (int i = 0; i < count; ++i)
    if (parts[i].len > 0) iov[n++] = {const_cast<void*>(parts[i].data), size_t(parts[i].len)};
  const size_t want = sizeof head + size_t(total);
  const size_t wrote = pwritev_all(fd, iov, n, head_off);
  if (wrote != want) {
    if (wrote < sizeof head) con_printf(parts_form ? "=5= fwrite error\n" : "=5= write error\n");
    else con_printf(parts_form ? "=61= fwrite error\n" : "=6= write error\n");
    (void)!::ftruncate(fd, head_off);
    return -1;
  }
  const off_t at = head_off + off_t(want);
  f->end = at;
  // The companion entries follow the sample, so they never name a sample
  // that is not in the recording.
  if (key == 1) kif_index_add_key(s, head_off, s->samples);
  if (s->samples % kKifPeriodicInterval == 0) kif_index_add_periodic(s, head_off, s->samples);
  s->samples += 1;
  return 0;
}

bool writer_ok(kif_stream* s) { return s && s->file && s->file->mode == KIF_MODE_WRITE && s->direction == KIF_MODE_WRITE; }
bool reader_ok(kif_stream* s) { return s && s->file && s->file->mode == KIF_MODE_READ && s->direction == KIF_MODE_READ; }

// Positions stream s on the payload of sample n.
int seek_sample(kif_stream* s, int64_t n, kif_chunk_head* out) {
  kif_file* f = s->file;
  const int fd = f->fd.get();
  if (n < 0 || n >= s->samples) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const kif_index_entry* hit = s->index_loaded ? kif_index_search(s->keys, n) : nullptr;
    if (hit && hit->sample == n) {
      s->cursor = hit->sample;
      s->cursor_off = hit->offset;
    }
    if (s->cursor != n) {
      if (n == s->cursor + 1) {
        // continue from the cursor
      } else if (hit && int64_t(hit->sample) < n) {
        s->cursor = hit->sample;
        s->cursor_off = hit->offset;
      } else if (s->cursor > n) {
        s->cursor = -1;
        s->cursor_off = kKifFormatEnd;
      }
    }
    bool misplaced = false;
    while (s->cursor < n) {
      Head h;
      if (s->cursor_off + off_t(kKifChunkHeadSize) > f->size || !read_head(fd, s->cursor_off, h)) return -1;
      if (s->cursor >= 0 && !same_id(h.id, s->id)) {
        misplaced = true;  // an index entry that does not name one of our chunks
        break;
      }
      off_t p = s->cursor_off + off_t(kKifChunkHeadSize) + (h.length < 0 ? 0 : h.length);
      for (;;) {
        if (p + off_t(kKifChunkHeadSize) > f->size || !read_head(fd, p, h)) return -1;
        if (same_id(h.id, s->id)) {
          if (h.length < 0) return -1;
          break;
        }
        p += off_t(kKifChunkHeadSize) + (h.length < 0 ? 0 : h.length);
      }
      s->cursor += 1;
      s->cursor_off = p;
    }
    if (!misplaced) {
      Head h;
      if (s->cursor_off >= f->size || !read_head(fd, s->cursor_off, h) || h.length < 0) return -1;
      if (!same_id(h.id, s->id)) {
        misplaced = true;
      } else if (s->cursor_off + off_t(kKifChunkHeadSize) + off_t(h.length) > f->size) {
        // A length that runs past the end of the file is never used.
        return -1;
      } else {
        s->payload_off = s->cursor_off + off_t(kKifChunkHeadSize);
        s->payload_len = uint32_t(h.length);
        if (::lseek(fd, s->payload_off, SEEK_SET) < 0) return -1;
        if (out) {
          std::memcpy(out->id, h.id, 4);
          out->length = uint32_t(h.length);
        }
        return 0;
      }
    }
    // The key index is not to be trusted: forget it and walk from the start.
    s->keys.clear();
    s->index_loaded = false;
    s->cursor = -1;
    s->cursor_off = kKifFormatEnd;
  }
  return -1;
}

}  // namespace

void kif_stream_info_encode(const kif_stream_info& in, uint8_t* out) {
  proto::ByteWriter w(out, kKifStreamInfoSize);
  w.le32(in.type);
  w.le32(in.format);
  w.bytes(in.reserved0, sizeof in.reserved0);
  w.le32(in.rate);
  w.le32(in.scale);
  w.le32(in.start_time);
  w.bytes(in.reserved1, sizeof in.reserved1);
  w.bytes(in.name, sizeof in.name);
}

void kif_stream_info_decode(const uint8_t* in, kif_stream_info& out) {
  proto::ByteReader r(in, kKifStreamInfoSize);
  r.le32(out.type);
  r.le32(out.format);
  r.bytes(out.reserved0, sizeof out.reserved0);
  r.le32(out.rate);
  r.le32(out.scale);
  r.le32(out.start_time);
  r.bytes(out.reserved1, sizeof out.reserved1);
  r.bytes(out.name, sizeof out.name);
  out.name[sizeof out.name - 1] = '\0';
}

kif_sample_header kif_sample_header::make(uint32_t ts_ms, int channel, bool ntsc, int frame_type, int encode_format,
                                          int frame_rate) {
  kif_sample_header h;
  h.timestamp_ms = ts_ms;
  h.channel_system = uint8_t((channel & 0x3f) | (ntsc ? 0x40 : 0));
  h.type_format = uint8_t(((frame_type & 0x0f) << 4) | (encode_format & 0x0f));
  h.frame_rate = uint8_t(frame_rate);
  h.reserved = 0;
  return h;
}

void kif_sample_header_encode(const kif_sample_header& in, uint8_t* out) {
  put_le32(out, in.timestamp_ms);
  out[4] = in.channel_system;
  out[5] = in.type_format;
  out[6] = in.frame_rate;
  out[7] = in.reserved;
}

void kif_sample_header_decode(const uint8_t* in, kif_sample_header& out) {
  out.timestamp_ms = get_le32(in);
  out.channel_system = in[4];
  out.type_format = in[5];
  out.frame_rate = in[6];
  out.reserved = in[7];
}

std::string kif_companion_path(const std::string& path, int n) {
  std::string p = path;
  p += '0';
  p += char('0' + n);
  return p;
}

kif_file* kif_open(const char* path, int mode) {
  if (!path || (mode != KIF_MODE_READ && mode != KIF_MODE_WRITE)) {
    param_error();
    return nullptr;
  }
  auto f = new kif_file;
  f->mode = mode;
  f->path = path;
  if (mode == KIF_MODE_WRITE) {
    // Never through a link: the recording is a file of its own folder.
    f->fd.reset(open_own_file(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
    if (!f->fd || kif_write_header(f->fd.get()) != 0) {
      con_printf("kif_write_header error\n");
      delete f;
      return nullptr;
    }
    f->version = kKifVersion;
    f->end = kKifDataOffset;
    return f;
  }
  f->fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
  uint8_t head[8 + kKifInfoSize];
  if (!f->fd || !pread_all(f->fd.get(), head, sizeof head, 0)) {
    delete f;
    return nullptr;
  }
  f->size = file_size(f->fd.get());
  if (std::memcmp(head, "KIFF", 4) != 0 || get_le32(head + 4) != kKifInfoSize) {
    // A damaged head (overwritten with the info block behind it) says
    // nothing: a file whose data is a recording's is read all the same,
    // every stream of its table, its samples walked as those of a file
    // still being written are.
    if (!data_says_kif(f->fd.get())) {
      delete f;
      return nullptr;
    }
    f->version = kKifVersion;
    f->stream_count = kKifMaxStreams;
    return f;
  }
  f->version = get_le32(head + 8);
  f->info_set = std::any_of(head + 8, head + sizeof head, [](uint8_t b) { return b != 0; });
  int32_t count = int32_t(get_le32(head + 16));
  // The table has 4 entries; a stored count outside 1..4 means all of them.
  f->stream_count = (count <= 0 || count > kKifMaxStreams) ? kKifMaxStreams : count;
  return f;
}

int kif_close(kif_file* file, unsigned flags, kif_close_result* out) {
  if (!file) {
    param_error();
    return -1;
  }
  kif_close_result r;
  if (file->mode == KIF_MODE_WRITE) {
    const int fd = file->fd.get();
    if (!write_info(fd, file->stream_count, nullptr)) {
      r.write_err = errno != 0 ? errno : EIO;
      con_printf("=1= write error\n");
    }
    if ((flags & KIF_CLOSE_SYNC) != 0 && fs_fsync(fd) != 0) r.sync_err = errno != 0 ? errno : EIO;
    struct stat st;
    if (::fstat(fd, &st) == 0) r.size = int64_t(st.st_size);
    else r.size_err = errno;
  }
  delete file;
  if (out) *out = r;
  return r.write_err != 0 || r.sync_err != 0 ? -1 : 0;
}

bool kif_file_closed(const kif_file* file) { return file != nullptr && file->mode == KIF_MODE_READ && file->info_set; }

int64_t kif_whole_size(const kif_file* file) {
  if (!file || file->mode != KIF_MODE_READ) return -1;
  if (file->info_set) return int64_t(file->size);
  // A file still being written: the chunks up to the newest usable periodic
  // entry of its streams' companion files are whole (an entry is written
  // after its sample), so the walk starts there, else at the first chunk.
  const int fd = file->fd.get();
  off_t at = kKifDataOffset;
  for (int n = 0; n < file->stream_count; ++n) {
    UniqueFd companion(open_own_file(kif_companion_path(file->path, n), O_RDONLY));
    if (!companion || file_size(companion.get()) < kKifRingBytes) continue;
    uint8_t desc[kKifStreamInfoSize];
    if (!pread_all(fd, desc, sizeof desc, kKifTableOffset + n * kKifStreamEntrySize)) continue;
    kif_stream_info info;
    kif_stream_info_decode(desc, info);
    if (info.scale == 0) continue;
    uint8_t id[4];
    make_id(id, n, sample_type(info.type));
    ScanState st;
    if (kif_find_resume_point(fd, file->size, id, read_ring(companion.get()), st)) at = std::max(at, st.offset);
  }
  Head h;
  while (at + off_t(kKifChunkHeadSize) <= file->size && read_head(file->fd.get(), at, h)) {
    const off_t next = at + off_t(kKifChunkHeadSize) + (h.length > 0 ? off_t(h.length) : 0);
    if (next > file->size) break;
    at = next;
  }
  return int64_t(std::min(at, file->size));
}

int64_t kif_file_size(const kif_file* file) {
  if (!file) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (::fstat(file->fd.get(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

kif_stream* kif_add_stream(kif_file* file, const kif_stream_info* info) {
  if (!file || !info || file->mode != KIF_MODE_WRITE || info->scale == 0 || file->stream_count >= kKifMaxStreams) {
    param_error();
    return nullptr;
  }
  const int n = file->stream_count;
  uint8_t desc[kKifStreamInfoSize];
  kif_stream_info_encode(*info, desc);
  if (!pwrite_all(file->fd.get(), desc, sizeof desc, file->table_off)) {
    con_printf("=2= write error\n");
    return nullptr;
  }
  auto s = new kif_stream;
  s->direction = KIF_MODE_WRITE;
  s->number = n;
  s->file = file;
  s->ref_off = file->table_off + off_t(kKifStreamInfoSize);
  make_id(s->id, n, sample_type(info->type));
  s->start_time = info->start_time;
  s->rate = info->rate;
  s->scale = info->scale;
  s->index_path = kif_companion_path(file->path, n);
  s->index_fd.reset(open_own_file(s->index_path, O_RDWR | O_CREAT | O_TRUNC, 0666));
  if (s->index_fd) {
    uint8_t zeros[kKifRingBytes] = {};
    if (!pwrite_all(s->index_fd.get(), zeros, sizeof zeros, 0)) {
      s->index_fd.reset();
      ::unlink(s->index_path.c_str());
    }
  }
  file->table_off += kKifStreamEntrySize;
  file->stream_count += 1;
  return s;
}

int kif_set_format(kif_stream* stream, const void* data, int len) {
  if (!writer_ok(stream) || !data || len <= 0) {
    param_error();
    return -1;
  }
  kif_file* f = stream->file;
  // The last 8 bytes of the format area stay zero, so the formats end
  // before them.
  if (f->format_off + off_t(kKifChunkHeadSize) + len > kKifFormatEnd) {
    con_printf("kif_set_format no room for %d bytes\n", len);
    return -1;
  }
  std::vector<uint8_t> chunk(kKifChunkHeadSize + size_t(len));
  uint8_t id[4];
  make_id(id, stream->number, "fm");
  encode_head(chunk.data(), id, uint32_t(len));
  std::memcpy(chunk.data() + kKifChunkHeadSize, data, size_t(len));
  if (!pwrite_all(f->fd.get(), chunk.data(), chunk.size(), f->format_off)) {
    con_printf("kif_set_format write error\n");
    return -1;
  }
  f->format_off += off_t(chunk.size());
  return 0;
}

int kif_write_frame(kif_stream* stream, const void* data, int len, int key) {
  if (!writer_ok(stream) || (!data && len > 0) || len < 0) {
    param_error();
    return -1;
  }
  kif_part part{data, len};
  return append_sample(stream, &part, 1, key, false);
}

int kif_write_frame_parts(kif_stream* stream, const kif_part* parts, int count, int key) {
  if (!writer_ok(stream) || !parts || count <= 0) {
    param_error();
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (parts[i].len > 0 && !parts[i].data) {
      param_error();
      return -1;
    }
  }
  return append_sample(stream, parts, count, key, true);
}

int kif_write_frames(kif_stream* stream, const kif_frame* frames, int n) {
  if (!writer_ok(stream) || (!frames && n > 0) || n < 0) {
    param_error();
    return -1;
  }
  kif_file* f = stream->file;
  std::vector<uint8_t> heads(size_t(n) * kKifChunkHeadSize);
  std::vector<iovec> iov;
  int64_t batch = 0;
  for (int i = 0; i < n; ++i) {
    const kif_frame& fr = frames[i];
    if (fr.count <= 0 || !fr.parts) {
      param_error();
      return -1;
    }
    int64_t total = 0;
    for (int k = 0; k < fr.count; ++k) {
      if (fr.parts[k].len > 0 && !fr.parts[k].data) {
        param_error();
        return -1;
      }
      if (fr.parts[k].len > 0) total += fr.parts[k].len;
    }
    if (total > INT32_MAX || f->end + off_t(batch) + off_t(kKifChunkHeadSize) + total > kKifMaxSize) {
      con_printf("kif file %s is full\n", f->path.c_str());
      return -1;
    }
    uint8_t* head = &heads[size_t(i) * kKifChunkHeadSize];
    encode_head(head, stream->id, uint32_t(total));
    iov.push_back({head, kKifChunkHeadSize});
    for (int k = 0; k < fr.count; ++k)
      if (fr.parts[k].len > 0) iov.push_back({const_cast<void*>(fr.parts[k].data), size_t(fr.parts[k].len)});
    batch += int64_t(kKifChunkHeadSize) + total;
  }
  const off_t start = f->end;
  const int fd = f->fd.get();
  if (pwritev_all(fd, iov.data(), int(iov.size()), start) != size_t(batch)) {
    con_printf("=61= fwrite error\n");
    (void)!::ftruncate(fd, start);
    return -1;
  }
  // The companion entries follow the samples, so they never name a sample
  // that is not in the recording.
  off_t at = start;
  for (int i = 0; i < n; ++i) {
    if (frames[i].key == 1) kif_index_add_key(stream, at, stream->samples);
    if (stream->samples % kKifPeriodicInterval == 0) kif_index_add_periodic(stream, at, stream->samples);
    stream->samples += 1;
    at += off_t(kKifChunkHeadSize) + off_t(get_le32(&heads[size_t(i) * kKifChunkHeadSize + 4]));
  }
  f->end = at;
  return 0;
}

int kif_stream_close(kif_stream* stream) {
  if (!stream || !stream->file) {
    param_error();
    return -1;
  }
  if (stream->direction != KIF_MODE_WRITE) {
    delete stream;
    return 0;
  }
  kif_file* f = stream->file;
  const int fd = f->fd.get();
  int err = 0;  // the first write that failed
  uint8_t end[kKifChunkHeadSize];
  encode_head(end, stream->id, kKifEndLength);
  if (pwrite_all(fd, end, sizeof end, f->end)) {
    f->end += off_t(sizeof end);
  } else {
    err = errno != 0 ? errno : EIO;
    con_printf("=17= write error\n");
    (void)!::ftruncate(fd, f->end);
  }
  kif_index_ref ref;
  ref.samples = uint32_t(stream->samples);
  if (stream->index_fd) {
    std::vector<kif_index_entry> keys = read_companion_keys(stream->index_fd.get());
    errno = 0;
    off_t written = kif_index_copy(fd, f->end, stream->number, keys, ref);
    if (written > 0) {
      f->end += written;
    } else {
      if (!keys.empty() && err == 0) err = errno != 0 ? errno : EIO;
      (void)!::ftruncate(fd, f->end);
    }
    stream->index_fd.reset();
    ::unlink(stream->index_path.c_str());
  }
  if (!write_ref(fd, stream->ref_off, ref)) {
    if (err == 0) err = errno != 0 ? errno : EIO;
    con_perror("kif index reference write error");
  }
  delete stream;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

kif_stream* kif_stream_open(kif_file* file, int type, kif_stream_info* out) {
  if (!file || !out || file->mode != KIF_MODE_READ) {
    param_error();
    return nullptr;
  }
  const int fd = file->fd.get();
  int n = 0;
  kif_stream_info info;
  for (; n < file->stream_count; ++n) {
    uint8_t desc[kKifStreamInfoSize];
    if (!pread_all(fd, desc, sizeof desc, kKifTableOffset + n * kKifStreamEntrySize)) return nullptr;
    kif_stream_info_decode(desc, info);
    if (info.type == uint32_t(type)) break;
  }
  if (n == file->stream_count || info.scale == 0) return nullptr;
  *out = info;

  auto s = new kif_stream;
  s->direction = KIF_MODE_READ;
  s->number = n;
  s->file = file;
  s->ref_off = kKifTableOffset + n * kKifStreamEntrySize + off_t(kKifStreamInfoSize);
  make_id(s->id, n, sample_type(info.type));
  s->start_time = info.start_time;
  s->rate = info.rate;
  s->scale = info.scale;
  s->index_path = kif_companion_path(file->path, n);

  // (A name that is no file of its own, a link, is not the companion file.)
  UniqueFd companion(open_own_file(s->index_path, O_RDONLY));
  if (!companion) {
    // A finished stream: its count and key index are in the file.
    bool ok = false;
    kif_index_ref ref = read_ref(fd, s->ref_off, ok);
    // Every sample takes at least its 8-byte head; a count that cannot fit
    // is not believed and the samples are counted instead.
    const int64_t most = (file->size - kKifDataOffset) / off_t(kKifChunkHeadSize);
    if (ok && int64_t(ref.samples) <= std::max<int64_t>(most, 0)) {
      s->samples = ref.samples;
      kif_load_index(s, ref);
    } else {
      ScanResult r = kif_scan_chunks(fd, file->size, s->id, ScanState{});
      s->samples = r.count - (last_chunk_cut(r, file->size) ? 1 : 0);
    }
    return s;
  }
  // An unfinished stream (being written, or left by a power loss): count
  // its samples from the newest usable periodic entry.
  off_t now = file_size(fd);
  if (now > file->size) file->size = now;
  ScanState st;
  Ring keys;
  if (file_size(companion.get()) >= kKifRingBytes) {
    Ring ring = read_ring(companion.get());
    if (!kif_find_resume_point(fd, file->size, s->id, ring, st)) st = ScanState{};
    keys = read_companion_keys(companion.get());
  }
  companion.reset();
  ScanResult r = kif_scan_chunks(fd, file->size, s->id, st);
  s->samples = r.count - (last_chunk_cut(r, file->size) ? 1 : 0);
  s->keys = usable_keys(keys, file->size, s->samples);
  s->index_loaded = !s->keys.empty();
  return s;
}

int kif_stream_sample_count(kif_stream* stream) {
  if (!stream) {
    param_error();
    return -1;
  }
  return int(stream->samples);
}

int kif_get_format(kif_stream* stream, void* buf, int* len) {
  if (!reader_ok(stream) || !buf || !len) {
    param_error();
    return -1;
  }
  const int fd = stream->file->fd.get();
  uint8_t want[4];
  make_id(want, stream->number, "fm");
  off_t p = kKifFormatOffset;
  while (p + off_t(kKifChunkHeadSize) <= kKifFormatEnd) {
    Head h;
    if (!read_head(fd, p, h) || h.length <= 0) return -1;
    if (p + off_t(kKifChunkHeadSize) + h.length > kKifFormatEnd) return -1;
    if (same_id(h.id, want)) {
      if (*len < h.length) return -1;
      if (!pread_all(fd, buf, size_t(h.length), p + off_t(kKifChunkHeadSize))) return -1;
      *len = h.length;
      return 0;
    }
    p += off_t(kKifChunkHeadSize) + h.length;
  }
  return -1;
}

int kif_time_to_index(kif_stream* stream, int t, int* index, const kif_stream_info* info, unsigned flags) {
  if (!stream || !index) return -1;
  const uint32_t start = info ? info->start_time : stream->start_time;
  const int64_t rate = info ? info->rate : stream->rate;
  const int64_t scale = int32_t(info ? info->scale : stream->scale);
  int64_t rel;
  if (flags & KIF_TIME_RELATIVE) {
    if (t < 0) return -1;
    rel = t;
  } else {
    if (int64_t(t) < int64_t(start)) return -1;
    rel = int64_t(t) - int64_t(start);
  }
  if (scale <= 0) return -1;
  int64_t idx = rel * rate / scale;
  if (idx > stream->samples) {
    *index = int(stream->samples);
    return 0;
  }
  if ((flags & KIF_TIME_KEY) && stream->index_loaded) {
    if (const kif_index_entry* e = kif_index_search(stream->keys, idx)) idx = e->sample;
  }
  *index = int(idx);
  return 0;
}

int kif_stream_seek(kif_stream* stream, int n, kif_chunk_head* head) {
  if (!reader_ok(stream) || !head) return -1;
  return seek_sample(stream, n, head);
}

int kif_stream_read(kif_stream* stream, int n, kif_sample_header* header, void* buf, int* size) {
  if (!reader_ok(stream) || !header) {
    param_error();
    return -1;
  }
  if (seek_sample(stream, n, nullptr) != 0) return -1;
  if (stream->payload_len <= kKifSampleHeaderSize) return -1;
  const int fd = stream->file->fd.get();
  uint8_t h[kKifSampleHeaderSize];
  if (!pread_all(fd, h, sizeof h, stream->payload_off)) return -1;
  kif_sample_header_decode(h, *header);
  if (buf && size) {
    const uint32_t rest = stream->payload_len - uint32_t(kKifSampleHeaderSize);
    if (*size < 0 || uint32_t(*size) < rest) {
      *size = 0;
      return -1;
    }
    if (!pread_all(fd, buf, rest, stream->payload_off + off_t(kKifSampleHeaderSize))) return -1;
    *size = int(rest);
  }
  return 0;
}

int kif_stream_read_chunk(kif_stream* stream, int n, void* buf, int* size) {
  if (!reader_ok(stream) || !size) return -1;
  if (seek_sample(stream, n, nullptr) != 0) return -1;
  const uint32_t len = stream->payload_len;
  if (!buf || len == 0) {
    *size = int(len);
    return 0;
  }
  if (*size < 0 || uint32_t(*size) < len) return -1;
  if (!pread_all(stream->file->fd.get(), buf, len, stream->payload_off)) return -1;
  *size = int(len);
  return 0;
}

namespace {

// The bytes from the start of a file up to the end of the stream table:
// head, info block, descriptions and index references.
constexpr size_t kKifHeadBytes = size_t(kKifTableOffset + kKifMaxStreams * kKifStreamEntrySize);

// A stream of a file's table, as the head bytes give it.
struct TableStream {
  int number = 0;
  uint8_t id[4] = {};  // its sample chunks
  kif_stream_info info;
  kif_index_ref ref;
  off_t ref_off = 0;
};

// The streams of the table: the descriptions that are not all zero, from
// the first up to the first all-zero one.
std::vector<TableStream> table_streams(const uint8_t* head) {
  std::vector<TableStream> out;
  for (int n = 0; n < kKifMaxStreams; ++n) {
    const uint8_t* desc = head + kKifTableOffset + n * kKifStreamEntrySize;
    if (all_zero(desc, kKifStreamInfoSize)) break;
    TableStream s;
    s.number = n;
    kif_stream_info_decode(desc, s.info);
    make_id(s.id, n, sample_type(s.info.type));
    const uint8_t* r = desc + kKifStreamInfoSize;
    s.ref.samples = get_le32(r);
    s.ref.present = get_le32(r + 4);
    s.ref.offset = get_le32(r + 8);
    s.ref.length = get_le32(r + 12);
    s.ref_off = kKifTableOffset + n * kKifStreamEntrySize + off_t(kKifStreamInfoSize);
    out.push_back(s);
  }
  return out;
}

enum class Tail { whole, short_of_index, failed };

// Whether a closed file holds what its index names, without reading it
// all: a stream's "ix" chunk and end chunk are written after every sample
// of the file, so a file that lost its tail has lost them. Each "ix" chunk
// must lie whole in the file; then the chunks are walked from the last key
// sample an "ix" chunk names (from the first chunk when none does) to the
// end of the file: every chunk must lie whole in it, the file end where the
// last one ends, and the stream walked from its key sample must count the
// samples its reference gives (with no key sample, every stream its own).
// The cost: the head bytes, two 8-byte reads per "ix" chunk, and one 8-byte
// read per chunk of the last key interval (of all streams) and the closing
// chunks behind it.
Tail closed_tail(int fd, off_t size, const std::vector<TableStream>& streams) {
  const int64_t most = (size - kKifDataOffset) / off_t(kKifChunkHeadSize);
  off_t from = kKifDataOffset;
  int counted = -1;  // the stream counted from `from`; -1: all, from the first chunk
  int64_t count_from = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const TableStream& s = streams[i];
    if (int64_t(s.ref.samples) > most) return Tail::short_of_index;
    if (s.ref.present != 1) continue;
    const off_t ix = s.ref.offset, len = s.ref.length;
    if (ix < kKifDataOffset || len < off_t(kKifChunkHeadSize + kKifIndexEntrySize) ||
        (len - off_t(kKifChunkHeadSize)) % off_t(kKifIndexEntrySize) != 0 || ix + len > size)
      return Tail::short_of_index;
    bool failed = false;
    Head h;
    if (!read_head(fd, ix, h, &failed)) return failed ? Tail::failed : Tail::short_of_index;
    uint8_t want[4];
    make_id(want, s.number, "ix");
    if (!same_id(h.id, want) || off_t(h.length) + off_t(kKifChunkHeadSize) != len) return Tail::short_of_index;
    uint8_t e[kKifIndexEntrySize];
    const ssize_t got = pread_full(fd, e, sizeof e, ix + len - off_t(sizeof e));
    if (got < 0) return Tail::failed;
    if (got != ssize_t(sizeof e)) return Tail::short_of_index;
    const off_t key_off = get_le32(e);
    const int64_t key_sample = get_le32(e + 4);
    if (key_off > from && key_off < ix && key_sample < int64_t(s.ref.samples)) {
      from = key_off;
      counted = int(i);
      count_from = key_sample;
    }
  }
  for (;;) {
    std::vector<int64_t> counts(streams.size(), 0);
    if (counted >= 0) counts[size_t(counted)] = count_from;
    off_t pos = from;
    bool misplaced = false;
    while (pos < size) {
      bool failed = false;
      Head h;
      if (!read_head(fd, pos, h, &failed)) return failed ? Tail::failed : Tail::short_of_index;
      if (pos == from && counted >= 0 && !same_id(h.id, streams[size_t(counted)].id)) {
        misplaced = true;  // the index does not name one of the stream's chunks
        break;
      }
      const off_t payload = h.length < 0 ? 0 : h.length;
      if (pos + off_t(kKifChunkHeadSize) + payload > size) return Tail::short_of_index;
      if (h.length >= 0)
        for (size_t i = 0; i < streams.size(); ++i)
          if ((counted < 0 || int(i) == counted) && same_id(h.id, streams[i].id)) ++counts[i];
      pos += off_t(kKifChunkHeadSize) + payload;
    }
    if (misplaced) {
      from = kKifDataOffset;
      counted = -1;
      count_from = 0;
      continue;
    }
    for (size_t i = 0; i < streams.size(); ++i)
      if ((counted < 0 || int(i) == counted) && counts[i] != int64_t(streams[i].ref.samples))
        return Tail::short_of_index;
    return Tail::whole;
  }
}

// The video stream a reader would open: the first of type video, and only
// when its scale is not 0.
void note_video(kif_scan_info& out, const kif_stream_info& info, int64_t samples) {
  if (out.video_samples >= 0 || info.type != uint32_t(KIF_STREAM_VIDEO)) return;
  out.video_samples = info.scale == 0 ? -1 : samples;
  out.video_rate = info.rate;
  out.video_scale = info.scale;
  out.video_format = info.format;
}

}  // namespace

int kif_file_scan(const char* path, kif_scan_info* out) {
  kif_scan_info unused;
  kif_scan_info& result = out ? *out : unused;
  result = kif_scan_info{};
  if (!path) {
    param_error();
    return KIF_SCAN_REMOVED;
  }
  UniqueFd fd(open_own_file(path, O_RDWR));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) {
      con_printf("%s is not a file of its own (a link?): not opened.\n", path);
      return KIF_SCAN_NOT_OWN;
    }
    con_printf("%s open fail.\n", path);
    return e == ENOENT ? KIF_SCAN_REMOVED : KIF_SCAN_UNREADABLE;
  }
  auto invalid = [&](const char* why) {
    con_printf(why, path);
    fd.reset();
    con_printf("%s is invalid kif file. will be delete.\n", path);
    ::unlink(path);
    return KIF_SCAN_REMOVED;
  };
  // A failure to read says nothing of the file: it is left as it is.
  auto unreadable = [&](const char* what) {
    con_printf("%s %s: left as it is.\n", path, what);
    return KIF_SCAN_UNREADABLE;
  };
  const off_t size = file_size(fd.get());
  if (size < 0) return unreadable("size cannot be read");
  if (size <= kKifDataOffset) return invalid("%s length too small.\n");

  uint8_t head[kKifHeadBytes];
  if (pread_full(fd.get(), head, sizeof head, 0) != ssize_t(sizeof head)) return unreadable("cannot be read");
  const uint8_t* info = head + 8;
  const bool head_ok = std::memcmp(head, "KIFF", 4) == 0 && get_le32(head + 4) == kKifInfoSize;
  // A damaged head (overwritten with the info block behind it) says
  // nothing of whether the file was closed: one whose data is a
  // recording's is repaired as a file left open is, its head, info block
  // and index made again from its samples.
  const bool samples_say_kif = !head_ok && data_says_kif(fd.get());
  const bool closed = !all_zero(info, kKifInfoSize) && !samples_say_kif;
  if (samples_say_kif) con_printf("%s has a damaged head: repaired from its samples.\n", path);
  auto fix_head = [&]() {
    if (head_ok) return true;
    con_printf("%s could not kif file.but fix it continue.\n", path);
    uint8_t h8[8];
    std::memcpy(h8, "KIFF", 4);
    put_le32(h8 + 4, kKifInfoSize);
    if (pwrite_all(fd.get(), h8, sizeof h8, 0)) return true;
    con_printf("=10= write error\n");
    return false;
  };

  if (closed) {
    // A closed file without the kif head is no recording (its readers
    // refuse it): only an unfinished one has its head mended.
    if (!head_ok) return invalid("%s is closed and not a kif file.\n");
    std::vector<TableStream> table = table_streams(head);
    const Tail tail = closed_tail(fd.get(), size, table);
    if (tail == Tail::failed) return unreadable("cannot be read");
    if (tail == Tail::whole) {
      // Only the stream count of the info block may need correcting.
      if (int32_t(get_le32(info + 8)) != int32_t(table.size()) && !write_info(fd.get(), int(table.size()), info + 12))
        con_printf("=7= write error\n");
      for (const TableStream& s : table) note_video(result, s.info, s.ref.samples);
      result.size = size;
      return KIF_SCAN_OK;
    }
    // Closed, but its data ends before what its index names (a disk that
    // lost the file's tail): it is repaired as a file left open is, from
    // its chunks, and keeps the samples that are there.
    for (const TableStream& s : table)
      if (s.info.type == uint32_t(KIF_STREAM_VIDEO)) {
        result.samples_named = s.ref.samples;
        break;
      }
    result.cut_short = true;
    con_printf("%s ends before what its index names: cut to the samples that are there.\n", path);
  }

  // Count every stream's samples from its chunks: from the newest usable
  // periodic entry of a companion file, else from the first chunk. A
  // closed file has no companion files; the key samples of its video are
  // found from the samples' own headers, its "ix" chunk being lost.
  // Everything is read before anything is written.
  struct Stream {
    int number = 0;
    uint8_t id[4] = {};
    kif_stream_info info;
    UniqueFd companion;
    ScanResult scan;
    Ring keys;  // the entries to build the "ix" chunk from, when it is rebuilt
    bool keep_ref = false;
    off_t end_at = -1;  // where its end chunk is written (-1: it has one)
  };
  std::vector<Stream> streams;
  std::vector<std::string> stray;  // companion files of no stream
  for (int n = 0; n < kKifMaxStreams; ++n) {
    Stream s;
    s.number = n;
    const std::string cpath = kif_companion_path(path, n);
    Ring ring;
    if (!closed) {
      s.companion.reset(open_own_file(cpath, O_RDONLY));
      if (!s.companion && errno != ENOENT && errno != ELOOP) return unreadable("companion file cannot be read");
      bool failed = false;
      if (s.companion) {
        const off_t csize = file_size(s.companion.get());
        if (csize < 0) return unreadable("companion file cannot be read");
        if (csize / off_t(kKifIndexEntrySize) > kKifRingEntries - 1) ring = read_ring(s.companion.get(), &failed);
        if (failed) return unreadable("companion file cannot be read");
      }
    }
    const uint8_t* desc = head + kKifTableOffset + n * kKifStreamEntrySize;
    if (all_zero(desc, kKifStreamInfoSize)) {
      if (s.companion) stray.push_back(cpath);
      break;
    }
    kif_stream_info_decode(desc, s.info);
    make_id(s.id, n, sample_type(s.info.type));
    ScanState st;
    bool failed = false;
    if (ring.empty() || !kif_find_resume_point(fd.get(), size, s.id, ring, st, &failed)) st = ScanState{};
    if (failed) return unreadable("cannot be read");
    const bool derive_keys = (closed || samples_say_kif) && s.info.type == uint32_t(KIF_STREAM_VIDEO);
    s.scan = kif_scan_chunks(fd.get(), size, s.id, st, derive_keys ? &s.keys : nullptr);
    if (s.scan.failed) return unreadable("cannot be read");
    streams.push_back(std::move(s));
  }
  if (streams.empty()) return invalid("%s not exist any stream.\n");

  // The stream whose last sample lies furthest: when that sample was cut
  // by the power loss, its head becomes the stream's end chunk.
  Stream* last = &streams[0];
  for (auto& s : streams)
    if (s.scan.last_off > last->scan.last_off) last = &s;
  off_t append = kKifDataOffset;
  if (!last->scan.end_found && last_chunk_cut(last->scan, size)) {
    last->scan.count -= 1;
    last->end_at = last->scan.last_off;
    last->scan.end_found = true;
    append = last->end_at + off_t(kKifChunkHeadSize);
  } else {
    // Everything up to the end of the last whole chunk is kept; a head or
    // chunk cut short behind it is overwritten.
    for (auto& s : streams)
      append = std::max(append, s.scan.end_found ? s.scan.end_off + off_t(kKifChunkHeadSize) : s.scan.walk_end);
  }
  for (auto& s : streams) {
    if (s.scan.end_found) continue;
    s.end_at = append;
    s.scan.end_found = true;
    append += off_t(kKifChunkHeadSize);
  }

  // Index references: a stream closed before the power loss keeps its own
  // when its "ix" chunk lies whole in what is kept and its count is what
  // was found; the others get one built from the key entries.
  for (auto& s : streams) {
    const uint8_t* r = head + kKifTableOffset + s.number * kKifStreamEntrySize + kKifStreamInfoSize;
    kif_index_ref ref{get_le32(r), get_le32(r + 4), get_le32(r + 8), get_le32(r + 12)};
    uint8_t ix[4];
    make_id(ix, s.number, "ix");
    Head h;
    bool failed = false;
    s.keep_ref = ref.present == 1 && int64_t(ref.samples) == s.scan.count && off_t(ref.offset) >= kKifDataOffset &&
                 off_t(ref.offset) + off_t(ref.length) <= append && read_head(fd.get(), ref.offset, h, &failed) &&
                 same_id(h.id, ix) && h.length >= 0 &&
                 int64_t(h.length) + int64_t(kKifChunkHeadSize) == ref.length;
    if (failed) return unreadable("cannot be read");
    if (!s.keep_ref && s.companion) {
      s.keys = read_companion_keys(s.companion.get(), &failed);
      if (failed) return unreadable("companion file cannot be read");
    }
  }

  // The writes.
  bool wrote = true;
  for (auto& s : streams) {
    if (s.end_at < 0) continue;
    uint8_t end[kKifChunkHeadSize];
    encode_head(end, s.id, kKifEndLength);
    if (!pwrite_all(fd.get(), end, sizeof end, s.end_at)) {
      con_printf("=17= write error\n");
      wrote = false;
    }
  }
  for (auto& s : streams) {
    if (s.keep_ref) continue;
    kif_index_ref ref;
    ref.samples = uint32_t(s.scan.count);
    const std::vector<kif_index_entry> keys = usable_keys(s.keys, append, s.scan.count);
    const off_t written = kif_index_copy(fd.get(), append, s.number, keys, ref);
    if (written == 0 && !keys.empty()) wrote = false;
    append += written;
    const off_t ref_off = kKifTableOffset + s.number * kKifStreamEntrySize + off_t(kKifStreamInfoSize);
    if (!write_ref(fd.get(), ref_off, ref)) {
      con_printf("=10= write error\n");
      wrote = false;
    }
  }
  if (append < size && ::ftruncate(fd.get(), append) != 0) {
    con_perror("kif repair truncate");
    wrote = false;
  }
  if (!fix_head()) wrote = false;
  // A closed file keeps the last 16 bytes of its info block.
  if (!write_info(fd.get(), int(streams.size()), closed ? info + 12 : nullptr)) {
    con_printf("=10= write error\n");
    wrote = false;
  }
  if (!wrote) {
    // Its companion files stay: the next check starts again from them.
    fd.reset();
    con_printf("%s could not be repaired (write error): left as it is.\n", path);
    return KIF_SCAN_UNREADABLE;
  }
  const off_t now = file_size(fd.get());
  result.size = now >= 0 ? now : append;
  for (const auto& s : streams) note_video(result, s.info, s.scan.count);
  fd.reset();
  for (auto& s : streams) {
    s.companion.reset();
    ::unlink(kif_companion_path(path, s.number).c_str());
  }
  for (const std::string& c : stray) ::unlink(c.c_str());
  return KIF_SCAN_OK;
}

}  // namespace kiv::media
