// kiftool: looks inside recordings so that any player can check them.
//   kiftool list FILE [-v]          streams, formats and sample counts (-v: every sample)
//   kiftool video FILE OUT.h264     the video stream as an H.264 elementary stream
//   kiftool audio FILE OUT.wav      the audio stream as an IMA ADPCM WAV file
//   kiftool repair FILE             checks and repairs a file left open
//                                   (refused while the recorder of the
//                                   root the file lies in runs)
//   kiftool pack OUT --video IN.h264 [--audio IN.wav] [--fps N] [--channel N]
//                [--start SECONDS] [--res N] [--size WxH] [--ntsc] [--open]
//                                   writes a recording as the recorder does
//                                   (--open leaves it unfinished, as a power
//                                   loss would)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/root_lock.h"
#include "media/kif.h"
#include "protocol/bytes.h"

using namespace kiv::media;
using kiv::proto::get_le16;
using kiv::proto::get_le32;
using kiv::proto::put_le16;
using kiv::proto::put_le32;

namespace {

constexpr int kAdpcmBlock = 256;
constexpr int kAdpcmSamplesPerBlock = 505;
constexpr int kAudioRate = 8000;

int usage() {
  std::fprintf(stderr,
               "usage: kiftool list FILE [-v]\n"
               "       kiftool video FILE OUT.h264\n"
               "       kiftool audio FILE OUT.wav\n"
               "       kiftool repair FILE\n"
               "       kiftool pack OUT --video IN.h264 [--audio IN.wav] [--fps N] [--channel N]\n"
               "                    [--start SECONDS] [--res N] [--size WxH] [--ntsc] [--open]\n");
  return 2;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(f);
}

// An open recording and one of its streams, closed on leaving scope.
struct Reader {
  kif_file* file = nullptr;
  kif_stream* stream = nullptr;
  kif_stream_info info;
  ~Reader() {
    if (stream) kif_stream_close(stream);
    if (file) kif_close(file);
  }
  bool open(const char* path, int type) {
    file = kif_open(path, KIF_MODE_READ);
    if (!file) return false;
    stream = kif_stream_open(file, type, &info);
    return stream != nullptr;
  }
  bool sample(int n, std::vector<uint8_t>& out) {
    int size = 0;
    if (kif_stream_read_chunk(stream, n, nullptr, &size) != 0) return false;
    out.resize(size_t(size));
    return size == 0 || kif_stream_read_chunk(stream, n, out.data(), &size) == 0;
  }
};

int cmd_list(const char* path, bool verbose) {
  kif_file* probe = kif_open(path, KIF_MODE_READ);
  if (!probe) {
    std::fprintf(stderr, "kiftool: %s is not a kif file\n", path);
    return 1;
  }
  kif_close(probe);
  std::printf("file %s\n", path);
  int found = 0;
  for (int type : {KIF_STREAM_VIDEO, KIF_STREAM_AUDIO}) {
    Reader r;
    if (!r.open(path, type)) continue;
    ++found;
    int count = kif_stream_sample_count(r.stream);
    std::printf("%s: rate=%u scale=%u start=%u format=%u samples=%d name=\"%s\"\n",
                type == KIF_STREAM_VIDEO ? "video" : "audio", r.info.rate, r.info.scale, r.info.start_time,
                r.info.format, count, r.info.name);
    uint8_t fmt[256];
    int len = sizeof fmt;
    if (kif_get_format(r.stream, fmt, &len) == 0) {
      if (type == KIF_STREAM_VIDEO && len >= 20)
        std::printf("  format: %ux%u %.4s\n", get_le32(fmt + 4), get_le32(fmt + 8), reinterpret_cast<char*>(fmt + 16));
      else if (type == KIF_STREAM_AUDIO && len >= 16)
        std::printf("  format: tag=%u channels=%u rate=%u block=%u bits=%u\n", get_le16(fmt), get_le16(fmt + 2),
                    get_le32(fmt + 4), get_le16(fmt + 12), get_le16(fmt + 14));
    }
    if (!verbose) continue;
    for (int n = 0; n < count; ++n) {
      kif_sample_header h;
      kif_chunk_head head;
      if (kif_stream_seek(r.stream, n, &head) != 0 || kif_stream_read(r.stream, n, &h, nullptr, nullptr) != 0) {
        std::printf("  %d unreadable\n", n);
        continue;
      }
      std::printf("  %d ts=%u ch=%d type=%d fmt=%d rate=%d len=%u\n", n, h.timestamp_ms, h.channel(),
                  h.frame_type(), h.encode_format(), h.frame_rate, head.length);
    }
  }
  if (found == 0) std::printf("no streams\n");
  return 0;
}

// The video stream as an elementary stream. A damaged file (one that lost
// its tail, or a chunk that cannot be read) still gives the samples that
// can be read, in their order: they are written, and the status says the
// copy is not whole.
int cmd_video(const char* path, const char* out) {
  Reader r;
  if (!r.open(path, KIF_STREAM_VIDEO)) {
    std::fprintf(stderr, "kiftool: %s has no video stream\n", path);
    return 1;
  }
  std::vector<uint8_t> es, s;
  int count = kif_stream_sample_count(r.stream), frames = 0, unreadable = 0;
  for (int n = 0; n < count; ++n) {
    if (!r.sample(n, s) || s.size() <= kKifSampleHeaderSize) {
      if (unreadable++ == 0) std::fprintf(stderr, "kiftool: video sample %d unreadable\n", n);
      continue;
    }
    es.insert(es.end(), s.begin() + kKifSampleHeaderSize, s.end());
    ++frames;
  }
  if (!write_file(out, es)) {
    std::fprintf(stderr, "kiftool: cannot write %s\n", out);
    return 1;
  }
  std::printf("video: %d frames, %zu bytes\n", frames, es.size());
  if (unreadable == 0) return 0;
  std::fprintf(stderr, "kiftool: %d of the %d video samples its index names are unreadable; the %d readable ones are in %s\n",
               unreadable, count, frames, out);
  return 1;
}

// A WAV file in the IMA ADPCM layout the recordings use: mono, 8000 Hz,
// 256-byte blocks of 505 samples.
std::vector<uint8_t> adpcm_wav(const std::vector<uint8_t>& blocks) {
  const uint32_t nblocks = uint32_t(blocks.size() / kAdpcmBlock);
  std::vector<uint8_t> w(60);
  std::memcpy(&w[0], "RIFF", 4);
  put_le32(&w[4], uint32_t(52 + blocks.size()));
  std::memcpy(&w[8], "WAVEfmt ", 8);
  put_le32(&w[16], 20);
  put_le16(&w[20], 0x11);
  put_le16(&w[22], 1);
  put_le32(&w[24], kAudioRate);
  put_le32(&w[28], kAudioRate * kAdpcmBlock / kAdpcmSamplesPerBlock);
  put_le16(&w[32], kAdpcmBlock);
  put_le16(&w[34], 4);
  put_le16(&w[36], 2);
  put_le16(&w[38], kAdpcmSamplesPerBlock);
  std::memcpy(&w[40], "fact", 4);
  put_le32(&w[44], 4);
  put_le32(&w[48], nblocks * kAdpcmSamplesPerBlock);
  std::memcpy(&w[52], "data", 4);
  put_le32(&w[56], uint32_t(blocks.size()));
  w.insert(w.end(), blocks.begin(), blocks.end());
  return w;
}

int cmd_audio(const char* path, const char* out) {
  Reader r;
  if (!r.open(path, KIF_STREAM_AUDIO)) {
    std::fprintf(stderr, "kiftool: %s has no audio stream\n", path);
    return 1;
  }
  std::vector<uint8_t> blocks, s;
  int count = kif_stream_sample_count(r.stream), skipped = 0;
  for (int n = 0; n < count; ++n) {
    if (!r.sample(n, s) || s.size() != kKifSampleHeaderSize + kAdpcmBlock) {
      ++skipped;
      continue;
    }
    blocks.insert(blocks.end(), s.begin() + kKifSampleHeaderSize, s.end());
  }
  if (skipped) std::fprintf(stderr, "kiftool: %d audio samples are not 256-byte blocks\n", skipped);
  if (!write_file(out, adpcm_wav(blocks))) return 1;
  std::printf("audio: %zu blocks, %zu samples\n", blocks.size() / kAdpcmBlock,
              blocks.size() / kAdpcmBlock * kAdpcmSamplesPerBlock);
  return 0;
}

// Splits an Annex B stream into access units: a new unit starts at an
// access unit delimiter, SPS, PPS or SEI, or at the first slice of a
// picture, once the current unit holds a slice.
struct AccessUnit {
  size_t begin = 0, end = 0;
  bool key = false;
};

std::vector<AccessUnit> split_access_units(const std::vector<uint8_t>& es) {
  std::vector<size_t> starts;  // offsets of start codes (3 or 4 bytes)
  for (size_t i = 0; i + 3 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
      starts.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  }
  std::vector<AccessUnit> aus;
  AccessUnit cur;
  bool has_slice = false, open = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t sc = starts[k];
    size_t hdr = es[sc + 2] == 1 ? sc + 3 : sc + 4;
    if (hdr >= es.size()) break;
    int type = es[hdr] & 0x1f;
    bool slice = type == 1 || type == 5;
    bool first_mb0 = slice && hdr + 1 < es.size() && (es[hdr + 1] & 0x80);
    bool starts_new = (type == 9 || type == 7 || type == 8 || type == 6 || first_mb0) && has_slice;
    if (open && starts_new) {
      cur.end = sc;
      aus.push_back(cur);
      cur = AccessUnit{};
      has_slice = false;
      open = false;
    }
    if (!open) {
      cur.begin = sc;
      open = true;
    }
    if (slice) has_slice = true;
    if (type == 5) cur.key = true;
  }
  if (open) {
    cur.end = es.size();
    aus.push_back(cur);
  }
  return aus;
}

// The blocks of an IMA ADPCM WAV file of the recordings' layout.
bool wav_blocks(const std::vector<uint8_t>& wav, std::vector<uint8_t>& blocks) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(&wav[8], "WAVE", 4) != 0)
    return false;
  bool fmt_ok = false;
  size_t p = 12;
  while (p + 8 <= wav.size()) {
    uint32_t len = get_le32(&wav[p + 4]);
    if (len > wav.size() - p - 8) len = uint32_t(wav.size() - p - 8);
    const uint8_t* body = &wav[p + 8];
    if (std::memcmp(&wav[p], "fmt ", 4) == 0 && len >= 16) {
      fmt_ok = get_le16(body) == 0x11 && get_le16(body + 2) == 1 && get_le32(body + 4) == kAudioRate &&
               get_le16(body + 12) == kAdpcmBlock;
    } else if (std::memcmp(&wav[p], "data", 4) == 0) {
      if (!fmt_ok) return false;
      blocks.assign(body, body + (len / kAdpcmBlock) * kAdpcmBlock);
      return true;
    }
    p += 8 + len + (len & 1);
  }
  return false;
}

struct PackOptions {
  std::string out, video, audio;
  int fps = 25, channel = 0, res = 1, width = 352, height = 288;
  uint32_t start = 1700000000;
  bool ntsc = false, leave_open = false;
};

int cmd_pack(const PackOptions& o) {
  std::vector<uint8_t> es, wav, blocks;
  if (!read_file(o.video, es)) {
    std::fprintf(stderr, "kiftool: cannot read %s\n", o.video.c_str());
    return 1;
  }
  std::vector<AccessUnit> aus = split_access_units(es);
  if (!o.audio.empty() && (!read_file(o.audio, wav) || !wav_blocks(wav, blocks))) {
    std::fprintf(stderr, "kiftool: %s is not a mono 8000 Hz IMA ADPCM WAV file with 256-byte blocks\n",
                 o.audio.c_str());
    return 1;
  }
  kif_file* f = kif_open(o.out.c_str(), KIF_MODE_WRITE);
  if (!f) return 1;
  kif_stream_info vi;
  vi.type = KIF_STREAM_VIDEO;
  vi.format = uint32_t(o.res);
  vi.rate = uint32_t(o.fps);
  vi.scale = 1;
  vi.start_time = o.start;
  std::strcpy(vi.name, "kif video stream.");
  kif_stream* v = kif_add_stream(f, &vi);
  uint8_t vfmt[40] = {};
  put_le32(vfmt, 40);
  put_le32(vfmt + 4, uint32_t(o.width));
  put_le32(vfmt + 8, uint32_t(o.height));
  put_le16(vfmt + 14, 12);
  std::memcpy(vfmt + 16, "x264", 4);
  if (!v || kif_set_format(v, vfmt, sizeof vfmt) != 0) return 1;
  kif_stream* a = nullptr;
  if (!blocks.empty()) {
    kif_stream_info ai;
    ai.type = KIF_STREAM_AUDIO;
    ai.rate = kAudioRate;
    ai.scale = kAdpcmSamplesPerBlock;
    ai.start_time = o.start;
    std::strcpy(ai.name, "kif audio stream.");
    a = kif_add_stream(f, &ai);
    uint8_t afmt[20] = {};
    put_le16(afmt, 0x11);
    put_le16(afmt + 2, 1);
    put_le32(afmt + 4, kAudioRate);
    put_le32(afmt + 8, 4055);
    put_le16(afmt + 12, kAdpcmBlock);
    put_le16(afmt + 14, 4);
    if (!a || kif_set_format(a, afmt, sizeof afmt) != 0) return 1;
  }
  // Samples go in in time order, as the encoder and the audio capture
  // deliver them.
  const uint64_t base_ms = uint64_t(o.start) * 1000;
  size_t vi_n = 0, ai_n = 0, nblocks = blocks.size() / kAdpcmBlock;
  while (vi_n < aus.size() || ai_n < nblocks) {
    uint64_t vts = vi_n < aus.size() ? vi_n * 1000 / uint64_t(o.fps) : UINT64_MAX;
    uint64_t ats = ai_n < nblocks ? ai_n * kAdpcmSamplesPerBlock * 1000 / kAudioRate : UINT64_MAX;
    uint8_t hdr[kKifSampleHeaderSize];
    if (vts <= ats) {
      const AccessUnit& au = aus[vi_n++];
      kif_sample_header h = kif_sample_header::make(uint32_t(base_ms + vts), o.channel, o.ntsc, au.key ? 1 : 2,
                                                    o.res, o.fps);
      kif_sample_header_encode(h, hdr);
      kif_part parts[] = {{hdr, int(sizeof hdr)}, {&es[au.begin], int(au.end - au.begin)}};
      if (kif_write_frame_parts(v, parts, 2, au.key ? 1 : 0) != 0) return 1;
    } else {
      kif_sample_header h;
      h.timestamp_ms = uint32_t(base_ms + ats);
      h.channel_system = uint8_t(o.channel & 0x3f);
      h.type_format = 0x40;
      h.frame_rate = 16;
      kif_sample_header_encode(h, hdr);
      kif_part parts[] = {{hdr, int(sizeof hdr)}, {&blocks[ai_n * kAdpcmBlock], kAdpcmBlock}};
      if (kif_write_frame_parts(a, parts, 2, 0) != 0) return 1;
      ++ai_n;
    }
  }
  std::printf("packed %zu video frames and %zu audio blocks into %s\n", aus.size(), nblocks, o.out.c_str());
  if (o.leave_open) {
    // As after a power loss: the process ends with the file unfinished.
    std::fflush(stdout);
    std::_Exit(0);
  }
  kif_stream_close(v);
  if (a) kif_stream_close(a);
  kif_close(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  // A recording that cannot be read is named with the reason (missing,
  // not allowed) before anything looks inside it.
  if (cmd != "pack" && ::access(argv[2], R_OK) != 0) {
    std::fprintf(stderr, "kiftool: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  if (cmd == "list") return cmd_list(argv[2], argc > 3 && std::strcmp(argv[3], "-v") == 0);
  if (cmd == "video" && argc == 4) return cmd_video(argv[2], argv[3]);
  if (cmd == "audio" && argc == 4) return cmd_audio(argv[2], argv[3]);
  if (cmd == "repair") {
    // A file of a root whose recorder runs may be one being written:
    // completing it would freeze it at its present length.
    const std::string root = kiv::root_of_file(argv[2]);
    kiv::RootLock lock;
    kiv::RootLockHolder holder;
    if (!root.empty() && !lock.take_at(root, "kiftool", false, &holder)) {
      if (holder.pid == 0 && errno != EWOULDBLOCK) {
        std::fprintf(stderr, "kiftool: cannot lock %s: %s\n", root.c_str(), std::strerror(errno));
        return 1;
      }
      std::fprintf(stderr,
                   "kiftool: %s lies in %s, in use by %s: stop its recorder first (it completes the files left "
                   "open by a power loss itself when it starts)\n",
                   argv[2], root.c_str(), holder.text().c_str());
      return 1;
    }
    kif_scan_info info;
    const int rc = kif_file_scan(argv[2], &info);
    if (rc == KIF_SCAN_OK && info.cut_short)
      std::printf("repair: cut to the %lld video samples that are there (its index named %lld)\n",
                  static_cast<long long>(info.video_samples), static_cast<long long>(info.samples_named));
    if (rc == KIF_SCAN_NOT_OWN) std::fprintf(stderr, "kiftool: %s is no regular file of its own (a link?): not opened\n", argv[2]);
    std::printf("repair: %s\n", rc == KIF_SCAN_OK ? "ok" : rc == KIF_SCAN_REMOVED ? "failed, deleted" : "failed");
    return rc == KIF_SCAN_OK ? 0 : 1;
  }
  if (cmd != "pack") return usage();
  PackOptions o;
  o.out = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--video") o.video = val();
    else if (a == "--audio") o.audio = val();
    else if (a == "--fps") o.fps = std::atoi(val());
    else if (a == "--channel") o.channel = std::atoi(val());
    else if (a == "--start") o.start = uint32_t(std::strtoul(val(), nullptr, 10));
    else if (a == "--res") o.res = std::atoi(val());
    else if (a == "--size") {
      if (std::sscanf(val(), "%dx%d", &o.width, &o.height) != 2) return usage();
    } else if (a == "--ntsc") o.ntsc = true;
    else if (a == "--open") o.leave_open = true;
    else return usage();
  }
  if (o.video.empty() || o.fps <= 0 || o.fps > 60 || o.channel < 0 || o.channel > 7) return usage();
  return cmd_pack(o);
}
