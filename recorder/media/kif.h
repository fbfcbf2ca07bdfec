// The recording file library: every recording is one file in the kif
// container (magic "KIFF"). Up to 4 streams (video, audio) append their
// samples to one data area in arrival order; while a stream is written a
// companion index file beside the recording keeps periodic and key entries,
// so that readers and the repair after a power loss find the samples of a
// file that was never closed. Closing a stream folds its key entries into
// the recording as an "ix" chunk and removes the companion file.
//
// Plain positioned file I/O (a sync through the seam of base/fs_sync.h);
// no global state, no locks. A handle belongs to
// one thread; one writer and any number of readers (each with its own
// handles) may use a file at the same time.
//
// Layout (little-endian; see docs/kif.md for a worked example):
//   0     "KIFF", u32 28
//   8     info block (28 bytes): u32 0x10000, u32 0, u32 streams, 16 zero
//         bytes; all zero until the file is closed
//   36    stream table: 4 x (188-byte kif_stream_info + 16-byte kif_index_ref)
//   1032  format area: "fm" chunks; 2048-2055 stay zero
//   2056  data: chunks {'0', '0'+stream, "dc"|"wb"|"ix", u32 length} + payload
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kiv::media {

// Fixed places of the format.
constexpr uint32_t kKifVersion = 0x10000;
constexpr int kKifMaxStreams = 4;
constexpr off_t kKifInfoOffset = 8;
constexpr uint32_t kKifInfoSize = 28;
constexpr off_t kKifTableOffset = 36;
constexpr off_t kKifStreamEntrySize = 204;
constexpr size_t kKifStreamInfoSize = 188;
constexpr size_t kKifIndexRefSize = 16;
constexpr off_t kKifFormatOffset = 1032;
constexpr off_t kKifFormatEnd = 2048;  // the 8 bytes from here stay zero
constexpr off_t kKifDataOffset = 2056;  // also the size of a new file
constexpr size_t kKifChunkHeadSize = 8;
constexpr size_t kKifSampleHeaderSize = 8;
constexpr size_t kKifIndexEntrySize = 8;
constexpr int kKifRingEntries = 128;
constexpr off_t kKifRingBytes = kKifRingEntries * 8;
constexpr int kKifPeriodicInterval = 200;
constexpr uint32_t kKifEndLength = 0xFFFFFFFFu;

// Stream types and open modes.
constexpr int KIF_STREAM_AUDIO = 1;
constexpr int KIF_STREAM_VIDEO = 2;
constexpr int KIF_MODE_READ = 1;
constexpr int KIF_MODE_WRITE = 2;
// kif_time_to_index flags.
constexpr unsigned KIF_TIME_KEY = 1;       // round down to the key sample at or before
constexpr unsigned KIF_TIME_RELATIVE = 2;  // t counts from the stream's start

// The description of a stream (188 bytes in the file), written as given.
struct kif_stream_info {
  uint32_t type = 0;        // 2 video, 1 audio
  uint32_t format = 0;      // video: resolution index; audio: 0
  uint8_t reserved0[12] = {};
  uint32_t rate = 0;        // video: frame rate; audio: 8000
  uint32_t scale = 0;       // video: 1; audio: 505; never 0
  uint32_t start_time = 0;  // seconds since 1970
  uint8_t reserved1[12] = {};
  char name[144] = {};      // "kif video stream." / "kif audio stream."
};
void kif_stream_info_encode(const kif_stream_info& in, uint8_t* out /* 188 bytes */);
void kif_stream_info_decode(const uint8_t* in /* 188 bytes */, kif_stream_info& out);

// Where a closed stream's "ix" chunk lies (16 bytes after its description).
struct kif_index_ref {
  uint32_t samples = 0;
  uint32_t present = 0;
  uint32_t offset = 0;  // file offset of the "ix" chunk's head
  uint32_t length = 0;  // with its 8-byte head
};

// The 8-byte head in front of every chunk.
struct kif_chunk_head {
  char id[4] = {};      // '0', '0' + stream, type ("dc", "wb", "fm", "ix")
  uint32_t length = 0;  // payload bytes; 0xFFFFFFFF: end chunk of a stream
};

// The first 8 bytes of every sample's payload.
struct kif_sample_header {
  uint32_t timestamp_ms = 0;
  uint8_t channel_system = 0;  // bits 0-5 channel, bit 6 NTSC
  uint8_t type_format = 0;     // high nibble frame type (1 key, 2 other), low nibble encode format
  uint8_t frame_rate = 0;
  uint8_t reserved = 0;

  int channel() const { return channel_system & 0x3f; }
  bool ntsc() const { return (channel_system & 0x40) != 0; }
  int frame_type() const { return type_format >> 4; }
  int encode_format() const { return type_format & 0x0f; }
  static kif_sample_header make(uint32_t ts_ms, int channel, bool ntsc, int frame_type, int encode_format,
                                int frame_rate);
};
void kif_sample_header_encode(const kif_sample_header& in, uint8_t* out /* 8 bytes */);
void kif_sample_header_decode(const uint8_t* in /* 8 bytes */, kif_sample_header& out);

// One entry of an "ix" chunk or a companion file.
struct kif_index_entry {
  uint32_t offset = 0;  // file offset of the sample's chunk head
  uint32_t sample = 0;  // 0-based sample number within the stream
};

// One piece of a sample written with kif_write_frame_parts.
struct kif_part {
  const void* data = nullptr;
  int len = 0;
};

// One sample of a batch written with kif_write_frames.
struct kif_frame {
  const kif_part* parts = nullptr;
  int count = 0;
  int key = 0;
};

struct kif_file;
struct kif_stream;

// Opens a recording: mode 2 creates (or truncates) it for writing, mode 1
// opens it for reading. Null on failure.
kif_file* kif_open(const char* path, int mode);

// kif_close flags.
constexpr unsigned KIF_CLOSE_SYNC = 1;  // a written file reaches the disk before it is closed

// How the close of a written file went.
struct kif_close_result {
  int write_err = 0;  // errno of a failed write of the info block ("=1="), 0 none
  int sync_err = 0;   // errno of a failed sync, 0 none (or not asked for)
  int64_t size = -1;  // the file's size once closed; -1 when it could not be read
  int size_err = 0;   // errno when it could not
};
// Closes a file and frees the handle. A written file first gets its info
// block (the mark of a closed recording); with KIF_CLOSE_SYNC what was
// written through its descriptor is then synced (through base/fs_sync.h),
// on that same descriptor, and its final size is taken from it. 0, or -1
// when the write or the sync failed (the handle is freed all the same);
// `out` (may be null) tells what happened.
int kif_close(kif_file* file, unsigned flags = 0, kif_close_result* out = nullptr);
// Whether an opened file (mode 1) was closed by its writer: its info block
// is set. A file still being written, or left open by a power loss, is not.
bool kif_file_closed(const kif_file* file);
// The file's size as its descriptor sees it now; -1 (errno set) when it
// cannot be read.
int64_t kif_file_size(const kif_file* file);
// The bytes of an opened file (mode 1) that hold whole chunks, from its
// size at opening: all of a closed file; of one still being written, up to
// the end of its last whole chunk (a chunk being appended is left out),
// walked from the newest usable periodic entry of its companion files.
// -1 for a null handle or one opened for writing.
int64_t kif_whole_size(const kif_file* file);

// Writing.
kif_stream* kif_add_stream(kif_file* file, const kif_stream_info* info);
int kif_set_format(kif_stream* stream, const void* data, int len);
int kif_write_frame(kif_stream* stream, const void* data, int len, int key);
int kif_write_frame_parts(kif_stream* stream, const kif_part* parts, int count, int key);
// Appends n samples in as few writes as the system allows, each from its
// parts without copying them. 0, or -1 with none of them kept.
int kif_write_frames(kif_stream* stream, const kif_frame* frames, int n);
// Ends a stream (written: end chunk, "ix" chunk, index reference) and frees
// the handle. 0, or -1 with errno set when one of those writes failed (a
// disk error: the handle is freed all the same).
int kif_stream_close(kif_stream* stream);

// Reading.
kif_stream* kif_stream_open(kif_file* file, int type, kif_stream_info* out);
int kif_stream_sample_count(kif_stream* stream);
int kif_get_format(kif_stream* stream, void* buf, int* len);
int kif_time_to_index(kif_stream* stream, int t, int* index, const kif_stream_info* info, unsigned flags);
int kif_stream_seek(kif_stream* stream, int n, kif_chunk_head* head);
int kif_stream_read(kif_stream* stream, int n, kif_sample_header* header, void* buf, int* size);
int kif_stream_read_chunk(kif_stream* stream, int n, void* buf, int* size);

// What kif_file_scan found.
constexpr int KIF_SCAN_OK = 0;           // whole, or repaired
constexpr int KIF_SCAN_REMOVED = -1;     // not there, or no recording: deleted
constexpr int KIF_SCAN_UNREADABLE = -2;  // could not be read (or the repair not written): left as it is
constexpr int KIF_SCAN_NOT_OWN = -3;     // a link, or anything but a regular file with one name: not opened
struct kif_scan_info {
  int64_t size = -1;            // the file's size once checked
  bool cut_short = false;       // closed, but its data ended before its index: cut to the samples there
  int64_t samples_named = -1;   // then: the video samples its index named
  int64_t video_samples = -1;   // the video stream's samples; -1 without a video stream
  uint32_t video_rate = 0, video_scale = 0, video_format = 0;
};

// Checks a recording that may have been left open, or may have lost its
// tail, and repairs it. The file is never reached through a link: a name
// that is no regular file of its own is left alone (KIF_SCAN_NOT_OWN). A
// file left open is completed from its chunks; a closed file is checked
// against its index (cheaply: its last key interval and closing chunks),
// and one whose data ends early keeps the samples that are there, its
// index cut to them. Nothing is changed or deleted on a failure to read
// (KIF_SCAN_UNREADABLE). With `info`, what the file holds afterwards.
int kif_file_scan(const char* path, kif_scan_info* info = nullptr);

// The companion index file of stream n of a recording: the path followed by
// the characters '0' and '0' + n.
std::string kif_companion_path(const std::string& path, int n);

}  // namespace kiv::media
