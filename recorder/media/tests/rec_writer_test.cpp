// The record writer thread on its own: the test plays the record manager on
// "/tmp/rec_svr" and the encoder broker on "/tmp/cap_enc", puts video frames
// and audio blocks into the real frame stores and reads the recordings back
// with the recording file library.
#include "media/rec_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "core/config_sections.h"
#include "core/config_store.h"
#include "disk_fixture.h"
#include "sync_hold.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "media/kif.h"
#include "media/rec_index.h"
#include "media/rec_internal.h"
#include "media/rec_manage.h"
#include "protocol/bytes.h"

namespace kiv::media::testing {
namespace {

namespace dvr = kiv::board::dvr;
using proto::get_le16;
using proto::get_le32;
using proto::put_le32;

constexpr uint32_t T0 = 1700000000;

// The encoder driver's side of the video buffers: takes every one back.
class Driver : public board::Device {
 public:
  int open(int) override { return board::make_event_fd(); }
  int ioctl(int, unsigned long req, void*, size_t size) override {
    if (req != dvr::ENC_RELEASE || size != dvr::kBitstreamRecordSize) {
      errno = EINVAL;
      return -1;
    }
    return 0;
  }
};

// An H.264 key frame as the encoder sends it: SPS, PPS, IDR slice.
std::vector<uint8_t> key_frame(bool with_sps, size_t size = 3000) {
  std::vector<uint8_t> f(size, 0x5a);
  const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65};
  const uint8_t idr[] = {0, 0, 0, 1, 0x65};
  if (with_sps) std::memcpy(f.data(), sps, sizeof sps);
  else std::memcpy(f.data(), idr, sizeof idr);
  return f;
}

std::vector<uint8_t> p_frame(size_t size = 800) {
  std::vector<uint8_t> f(size, 0x33);
  const uint8_t head[] = {0, 0, 0, 1, 0x41};
  std::memcpy(f.data(), head, sizeof head);
  return f;
}

// The sample numbers of a closed stream's key entries (its "ix" chunk).
std::vector<uint32_t> key_samples(const std::string& host, int stream) {
  std::vector<uint32_t> keys;
  UniqueFd fd(::open(host.c_str(), O_RDONLY));
  uint8_t ref[kKifIndexRefSize];
  const off_t at = kKifTableOffset + kKifStreamEntrySize * stream + off_t(kKifStreamInfoSize);
  if (!fd || ::pread(fd.get(), ref, sizeof ref, at) != ssize_t(sizeof ref) || get_le32(ref + 4) == 0) return keys;
  const uint32_t off = get_le32(ref + 8), len = get_le32(ref + 12);
  std::vector<uint8_t> ix(len);
  if (len < 8 || ::pread(fd.get(), ix.data(), len, off) != ssize_t(len)) return keys;
  for (size_t i = 8; i + kKifIndexEntrySize <= len; i += kKifIndexEntrySize) keys.push_back(get_le32(&ix[i + 4]));
  return keys;
}

// The numbers the fixture's audio blocks carry, in the order a recording
// holds them.
std::vector<int> audio_numbers(const std::string& host) {
  std::vector<int> out;
  kif_file* f = kif_open(host.c_str(), KIF_MODE_READ);
  if (f == nullptr) return out;
  kif_stream_info ai;
  kif_stream* a = kif_stream_open(f, KIF_STREAM_AUDIO, &ai);
  for (int n = 0; a && n < kif_stream_sample_count(a); ++n) {
    std::vector<uint8_t> blk(kAudioDataSlotSize);
    int size = int(blk.size());
    if (kif_stream_read_chunk(a, n, blk.data(), &size) != 0 || size <= 8) out.push_back(-1);
    else out.push_back(blk[8]);
  }
  if (a) kif_stream_close(a);
  kif_close(f);
  return out;
}

// The frame types of a run of video: a key frame, then `n` - 1 others.
std::vector<int> key_and_others(size_t n) {
  std::vector<int> types(n, FRAME_TYPE_OTHER);
  if (n > 0) types[0] = FRAME_TYPE_KEY;
  return types;
}

// The frame types of a recording's video samples, in order.
std::vector<int> video_types(const std::string& host) {
  std::vector<int> types;
  kif_file* f = kif_open(host.c_str(), KIF_MODE_READ);
  EXPECT_NE(f, nullptr) << host;
  if (f == nullptr) return types;
  kif_stream_info vi;
  kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &vi);
  for (int n = 0; v && n < kif_stream_sample_count(v); ++n) {
    kif_sample_header h;
    EXPECT_EQ(kif_stream_read(v, n, &h, nullptr, nullptr), 0);
    types.push_back(h.frame_type());
  }
  if (v) kif_stream_close(v);
  kif_close(f);
  return types;
}

class RecWriterTest : public IndexedDiskFixture {
 protected:
  void SetUp() override {
    IndexedDiskFixture::SetUp();
    ASSERT_EQ(hd_partition_mount(0, 1, 1, 0), 0);
    clk::configure(T0, 1.0);
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    // Channel 0 records its audio too.
    proto::cfg_enc_param_t e;
    ASSERT_EQ(core::cfg_get_enc_param(0, &e), 0);
    e.encodeType = 1;
    ASSERT_EQ(core::cfg_set_enc_param(0, e), 0);
    res_ = e.encodeSize;

    board::add_device("/dev/dvr_enc", driver_);
    drv_fd_ = board::dev_open("/dev/dvr_enc", O_RDWR);
    ASSERT_GE(drv_fd_, 0);
    ASSERT_EQ(frame_pool_init(), 0);
    ASSERT_EQ(audio_frame_pool_init(), 0);
    audio_area_.assign(size_t(kAudioFrames) * kAudioDataSlotSize, 0);
    audio_frame_set_data_area(audio_area_.data());

    ASSERT_TRUE(manager_.listening());
    ASSERT_TRUE(broker_.listening());
    ASSERT_EQ(record_process_start(), 0);
    uint8_t reg[kRecClientRegSize];
    ASSERT_TRUE(manager_.accept_client(reg, sizeof reg));
    EXPECT_EQ(get_le16(reg), REC_CLIENT_WRITER);
    uint8_t enc_reg[enc_cmd_t::kSize];
    ASSERT_TRUE(broker_.accept_client(enc_reg, sizeof enc_reg));
    EXPECT_EQ(enc_cmd_decode(enc_reg).cmd, ENC_CMD_REC_REG);
  }

  void TearDown() override {
    record_process_stop();
    audio_frame_set_data_area(nullptr);
    board::dev_close(drv_fd_);
    board::clear_devices();
    IndexedDiskFixture::TearDown();
  }

  // A slot of rec.log for a recording of a channel named by time t.
  uint32_t new_slot(uint32_t id, uint32_t t, int channel = 0) {
    rec_slot_t s;
    s.id = id;
    s.channel = uint8_t(channel);
    s.start = s.end = s.name_time = t;
    s.type = uint8_t(res_ << 4);
    s.flags = REC_FLAG_VALID;
    s.location = rec_loc_make(0, 1);
    EXPECT_EQ(rec_index_set(0, id, &s), 0);
    return id;
  }
  rec_slot_t slot(uint32_t id) {
    rec_slot_t s;
    EXPECT_EQ(rec_index_get(0, id, &s), 0);
    return s;
  }
  // Opens slot `id`'s recording of channel 0 at T0 and gives it a key frame
  // and `p_frames` more: `host` is its file (call through
  // ASSERT_NO_FATAL_FAILURE).
  void open_with_frames(uint32_t id, int p_frames, std::string* host) {
    command(REC_PROC_OPEN, id, 0, target(T0));
    EXPECT_EQ(broker_cmd().cmd, ENC_CMD_START);
    *host = root_path(target(T0));
    ASSERT_TRUE(wait_for([&] { return ::access(host->c_str(), F_OK) == 0; }));
    video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
    for (int i = 0; i < p_frames; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  }
  static std::string target(uint32_t t, int channel = 0) { return rec_file_path(0, 1, channel, t); }

  // Closes channel 0's recording in slot `id`; the commands taken once it is
  // finished are `taken`.
  void close_recording(uint32_t id, uint32_t type, uint64_t taken) {
    command(REC_PROC_CLOSE, id, type);
    EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
    ASSERT_TRUE(wait_for([taken] { return rec_writer_commands_taken() == taken; }));
  }

  void command(uint16_t cmd, uint32_t slot_id, uint32_t type, const std::string& path = "", uint32_t restart = 0,
               int channel = 0) {
    rec_proc_cmd_t c;
    c.cmd = cmd;
    c.channel = uint16_t(channel);
    c.location = rec_loc_make(0, 1);
    c.slot_id = slot_id;
    c.type = type;
    std::snprintf(c.path, sizeof c.path, "%s", path.c_str());
    c.restart = restart;
    uint8_t b[kRecProcCmdSize];
    rec_proc_cmd_encode(c, b);
    ASSERT_EQ(net::writen(manager_.fd(), b, sizeof b), ssize_t(sizeof b));
  }

  // The next command the writer sent to the broker.
  enc_cmd_t broker_cmd() {
    uint8_t b[enc_cmd_t::kSize] = {};
    EXPECT_EQ(net::readn(broker_.fd(), b, sizeof b), ssize_t(sizeof b));
    return enc_cmd_decode(b);
  }

  // A video frame as the encoder thread adds it, held by the writer only.
  frame_desc_t* video(const std::vector<uint8_t>& data, uint16_t type, uint16_t format, uint8_t stream = 0,
                      int channel = 0) {
    frames_.push_back(std::make_unique<std::vector<uint8_t>>(data));
    uint8_t drv[kDrvBufSize] = {};
    put_le32(drv, uint32_t(drv_fd_));
    frame_desc_t* out = nullptr;
    int* seq = seq_[channel];
    const uint32_t ts = uint32_t(clk::realtime_ms()) + 40 * uint32_t(seq[0] + seq[1]);
    EXPECT_EQ(frame_add(uint32_t(data.size()), frames_.back()->data(), type, stream, uint16_t(channel), format, 0,
                        uint16_t(seq[stream]++), ts, 1, 0, 25, &out, drv, sizeof drv),
              0);
    return out;
  }
  void audio(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      const int slot = audio_frame_alloc();
      ASSERT_GE(slot, 0);
      uint8_t* d = audio_area_.data() + size_t(slot) * kAudioDataSlotSize;
      std::memset(d, 0, kAudioDataSlotSize);
      put_le32(d, uint32_t(blocks_));
      d[4] = 0;
      std::memset(d + 8, uint8_t(blocks_++), kAudioDataSlotSize - 8);
      frame_desc_t tmpl;
      tmpl.frame_type = FRAME_TYPE_AUDIO;
      tmpl.channel = 0;
      tmpl.length = uint32_t(kAudioDataSlotSize);
      audio_frame_ref_inc(&tmpl);
      ASSERT_EQ(audio_frame_add(slot, &tmpl), 0);
    }
  }
  // Until the writer has passed (and let go of) everything in both stores.
  static bool passed() {
    return wait_for([] { return frame_store_video_stats().in_use == 0 && frame_store_audio_stats().in_use == 0; });
  }

  int res_ = 1;
  int seq_[kRecChannels][2] = {};  // the encoder thread numbers each stream's frames
  int blocks_ = 0;
  std::shared_ptr<Driver> driver_ = std::make_shared<Driver>();
  int drv_fd_ = -1;
  std::vector<uint8_t> audio_area_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> frames_;
  FakeServer manager_{kRecSvrPath};
  FakeServer broker_{kCapEncPath};
};

// Video is written from the first key frame of the file's format that
// carries parameter sets; audio only once video has started, every 15th
// block a key sample; sub-stream frames, frames of another format and a
// run of stale frames, or of frames after a gap in the encoder thread's
// numbers, up to the next key frame are left out.
TEST_F(RecWriterTest, WritesFromTheFirstParameterKeyFrameAndAudioAfterVideo) {
  const uint32_t id = new_slot(5, T0);
  command(REC_PROC_OPEN, id, 0, target(T0));
  enc_cmd_t c = broker_cmd();
  EXPECT_EQ(c.cmd, ENC_CMD_START);
  EXPECT_EQ(c.chn, enc_chn_stream(0, 0));
  const std::string host = root_path(target(T0));
  ASSERT_TRUE(wait_for([&] { return ::access(host.c_str(), F_OK) == 0; }));

  // Nothing is written before a proper start.
  audio(3);
  ASSERT_TRUE(passed());
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  video(key_frame(false), FRAME_TYPE_KEY, uint16_t(res_));
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_ + 1));
  ASSERT_TRUE(passed());
  audio(2);
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 0u);
  EXPECT_EQ(rec_writer_stats().audio_blocks, 0u);

  // The start, then one frame of another format and one of the sub stream.
  const std::vector<uint8_t> first = key_frame(true);
  video(first, FRAME_TYPE_KEY, uint16_t(res_));
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_ + 1));
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_), 1);
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 2u);

  // A stale frame drops the run up to the next key frame (which need not
  // carry parameter sets once video has started).
  frame_desc_t* stale = video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  stale->stale = 1;
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  video(key_frame(false), FRAME_TYPE_KEY, uint16_t(res_));
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 4u);
  // So does a frame the encoder thread numbered but could not store: the
  // frames after the gap wait for the next key frame.
  ++seq_[0][0];
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  video(key_frame(false), FRAME_TYPE_KEY, uint16_t(res_));
  ++seq_[0][0];
  video(key_frame(false), FRAME_TYPE_KEY, uint16_t(res_));
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 7u);

  audio(31);
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().audio_blocks, 31u);

  command(REC_PROC_CLOSE, id, 0);
  c = broker_cmd();
  EXPECT_EQ(c.cmd, ENC_CMD_STOP);
  ASSERT_TRUE(wait_for([&] { return slot(id).size != 0; }));
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(slot(id).size, uint32_t(st.st_size));
  // The slot takes the file's size and is finished with it (a manager that
  // could not read the size leaves that to the finisher).
  EXPECT_EQ(slot(id).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);

  kif_file* f = kif_open(host.c_str(), KIF_MODE_READ);
  ASSERT_NE(f, nullptr);
  kif_stream_info vi, ai;
  kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &vi);
  kif_stream* a = kif_stream_open(f, KIF_STREAM_AUDIO, &ai);
  ASSERT_TRUE(v && a);
  EXPECT_EQ(std::string(vi.name), "kif video stream.");
  EXPECT_EQ((std::vector<uint32_t>{vi.format, vi.rate, vi.scale}), (std::vector<uint32_t>{uint32_t(res_), 25, 1}));
  EXPECT_EQ((std::vector<uint32_t>{ai.rate, ai.scale}), (std::vector<uint32_t>{8000, 505}));
  uint8_t fmt[64];
  int len = sizeof fmt;
  ASSERT_EQ(kif_get_format(v, fmt, &len), 0);
  ASSERT_EQ(len, 40);
  EXPECT_EQ((std::vector<uint32_t>{get_le32(fmt), get_le32(fmt + 4), get_le32(fmt + 8)}),
            (std::vector<uint32_t>{40, 352, 288}));
  EXPECT_EQ(std::memcmp(fmt + 16, "x264", 4), 0);
  len = sizeof fmt;
  ASSERT_EQ(kif_get_format(a, fmt, &len), 0);
  ASSERT_EQ(len, 20);
  EXPECT_EQ((std::vector<uint32_t>{get_le16(fmt), get_le16(fmt + 2), get_le32(fmt + 4), get_le32(fmt + 8),
                                   get_le16(fmt + 12), get_le16(fmt + 14)}),
            (std::vector<uint32_t>{17, 1, 8000, 4055, 256, 4}));

  ASSERT_EQ(kif_stream_sample_count(v), 7);
  const int types[7] = {1, 2, 1, 2, 1, 1, 2};
  for (int n = 0; n < 7; ++n) {
    std::vector<uint8_t> buf(8000);
    int size = int(buf.size());
    kif_sample_header h;
    ASSERT_EQ(kif_stream_read(v, n, &h, buf.data(), &size), 0);
    EXPECT_EQ((std::vector<int>{h.channel(), h.frame_type(), h.encode_format(), h.frame_rate}),
              (std::vector<int>{0, types[n], res_, 25}))
        << n;
    if (n == 0) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + size), first);
    }
  }
  ASSERT_EQ(kif_stream_sample_count(a), 31);
  std::vector<uint8_t> blk(kAudioDataSlotSize);
  int size = int(blk.size());
  ASSERT_EQ(kif_stream_read_chunk(a, 0, blk.data(), &size), 0);
  ASSERT_EQ(size, int(kAudioDataSlotSize));
  EXPECT_EQ(blk[8], 5) << "the first audio sample is the first block after video started";
  kif_stream_close(v);
  kif_stream_close(a);
  kif_close(f);
  EXPECT_EQ(key_samples(host, 0), (std::vector<uint32_t>{0, 2, 4, 5}));
  EXPECT_EQ(key_samples(host, 1), (std::vector<uint32_t>{14, 29}));
}

// A recording closed with less than 4000 bytes loses its slot and its file;
// commands of the wrong length or with an unterminated path are read away
// and refused, and the writer keeps step with the next one. Every command
// read counts as taken, and only once it is done: the manager waits on the
// count before it makes a disk afresh.
TEST_F(RecWriterTest, TinyFilesGoAndMalformedCommandsAreRefused) {
  EXPECT_EQ(rec_writer_commands_taken(), 0u);
  uint8_t junk[kRecProcHeadSize + 200] = {};
  proto::put_le16(junk, REC_PROC_OPEN);
  put_le32(junk + 4, 200);
  ASSERT_EQ(net::writen(manager_.fd(), junk, sizeof junk), ssize_t(sizeof junk));
  rec_proc_cmd_t bad;
  bad.cmd = REC_PROC_OPEN;
  uint8_t b[kRecProcCmdSize];
  rec_proc_cmd_encode(bad, b);
  std::memset(b + 20, 'x', kRecProcPathSize);  // no terminating zero
  ASSERT_EQ(net::writen(manager_.fd(), b, sizeof b), ssize_t(sizeof b));

  const uint32_t tiny = new_slot(6, T0 + 100);
  command(REC_PROC_OPEN, tiny, 0, target(T0 + 100));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_START);
  const std::string host = root_path(target(T0 + 100));
  ASSERT_TRUE(wait_for([&] { return ::access(host.c_str(), F_OK) == 0; }));
  video(key_frame(true, 200), FRAME_TYPE_KEY, uint16_t(res_));
  ASSERT_TRUE(passed());
  command(REC_PROC_CLOSE, tiny, 0);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 4; }));
  EXPECT_EQ(slot(tiny).flags & REC_FLAG_VALID, 0);
  EXPECT_GT(slot(tiny).size, 0u);
  EXPECT_LT(slot(tiny).size, kRecFileMinSize);
  EXPECT_NE(::access(host.c_str(), F_OK), 0) << "the file of a freed slot is removed";
  EXPECT_TRUE(wait_for([] { return rec_writer_idle(); })) << "no file open: the writer reports no recording";
}

// What a slot says of a closed recording is on the disk before the slot
// is: at a switch the writer has the old file and its folder (its name, its
// companion files gone) synced, then writes the slot's size and has rec.log
// synced. Frames are written without a sync.
TEST_F(RecWriterTest, ClosedRecordingReachesTheDiskBeforeItsSlot) {
  struct Sync {
    std::string path;
    uint32_t slot_size;  // the slot's size in rec.log at the time
  };
  std::mutex lock;
  std::vector<Sync> syncs;
  const uint32_t id = new_slot(7, T0);
  const std::string rec_log = root_path(std::string(disk(0)->part[0].mount_dir) + "/rec.log");
  fs_sync_set_hook([&](int fd) {
    char link[512] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    uint8_t raw[kRecSlotUsed] = {};
    UniqueFd log(::open(rec_log.c_str(), O_RDONLY));
    EXPECT_EQ(::pread(log.get(), raw, sizeof raw, off_t(kRecFirstSlot + id * kRecSlotSize)), ssize_t(sizeof raw));
    std::lock_guard<std::mutex> lk(lock);
    syncs.push_back({n > 0 ? std::string(link, size_t(n)) : "?", get_le32(raw + 4)});
  });
  std::string host;
  ASSERT_NO_FATAL_FAILURE(open_with_frames(id, 60, &host));
  audio(40);
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 61u);
  {
    std::lock_guard<std::mutex> lk(lock);
    EXPECT_TRUE(syncs.empty()) << "a sync while frames were written: " << syncs.front().path;
  }

  const uint32_t next = new_slot(8, T0 + 60);
  command(REC_PROC_SWITCH, id, 0, target(T0 + 60));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART);
  ASSERT_TRUE(wait_for([&] { return slot(id).size != 0; }));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lk(lock);
    return syncs.size() >= 3;
  }));
  fs_sync_set_hook(nullptr);
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  const std::string folder = std::filesystem::canonical(std::filesystem::path(host).parent_path()).string();
  std::lock_guard<std::mutex> lk(lock);
  ASSERT_EQ(syncs.size(), 3u);
  EXPECT_EQ(std::filesystem::canonical(syncs[0].path).string(),
            std::filesystem::canonical(host).string());
  EXPECT_EQ(syncs[0].slot_size, 0u) << "the file is synced before its slot names its size";
  EXPECT_EQ(syncs[1].path, folder);
  EXPECT_EQ(syncs[1].slot_size, 0u);
  EXPECT_EQ(std::filesystem::canonical(syncs[2].path).string(), std::filesystem::canonical(rec_log).string());
  EXPECT_EQ(syncs[2].slot_size, uint32_t(st.st_size)) << "rec.log is synced once the slot holds the size";
  EXPECT_EQ(slot(next).flags, REC_FLAG_VALID);
}

// A switch loses no frame: the encoder is asked for a key frame at once
// (the old file holds a second of video), the old file takes every frame
// until it comes, and the new file begins with it. The old file's syncs
// are the finisher's: while one hangs, the new file goes on taking frames,
// and the switch counts as taken only once the old file's slot holds its
// size.
TEST_F(RecWriterTest, ASwitchLosesNoFrameAndItsSyncsWaitOffTheFramePath) {
  const uint32_t id = new_slot(7, T0);
  std::string host;
  ASSERT_NO_FATAL_FAILURE(open_with_frames(id, 24, &host));
  ASSERT_TRUE(passed());
  audio(4);  // the first starts the channel's sound and is not written
  ASSERT_TRUE(passed());
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 1; }));

  // The old file's sync hangs until the test lets it go.
  std::mutex lock;
  std::condition_variable cv;
  bool held = false, release = false;
  const std::string old_file = std::filesystem::canonical(host).string();
  fs_sync_set_hook([&](int fd) {
    char link[512] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0 || std::string(link, size_t(n)) != old_file) return;
    std::unique_lock<std::mutex> lk(lock);
    held = true;
    cv.notify_all();
    // Bounded, so that a writer that syncs on its own thread fails the
    // test rather than hanging it.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
  });
  const uint32_t next = new_slot(8, T0 + 60);
  const std::string next_host = root_path(target(T0 + 60));
  command(REC_PROC_SWITCH, id, 0, target(T0 + 60));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART) << "the key frame is asked for at the switch";
  ASSERT_TRUE(wait_for([&] { return ::access(next_host.c_str(), F_OK) == 0; }));
  // Frames before the new file's key frame are the old file's; a key frame
  // without parameter sets does not begin a file.
  for (int i = 0; i < 5; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  video(key_frame(false), FRAME_TYPE_KEY, uint16_t(res_));
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 32u);
  EXPECT_EQ(slot(id).size, 0u);
  const std::vector<uint8_t> first = key_frame(true);
  video(first, FRAME_TYPE_KEY, uint16_t(res_));
  for (int i = 0; i < 4; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  {
    std::unique_lock<std::mutex> lk(lock);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return held; })) << "the old file was not synced";
  }
  // Its sync hangs: the new file takes frames all the same, and the
  // channel's sound on from the block after the old file's last.
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 37u);
  audio(3);
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  EXPECT_EQ(rec_writer_stats().video_frames, 38u);
  EXPECT_EQ(slot(id).size, 0u) << "the slot waits for its file's sync";
  EXPECT_EQ(rec_writer_commands_taken(), 1u) << "the switch is not done before its old file is finished";
  {
    std::lock_guard<std::mutex> lk(lock);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 2; }));
  fs_sync_set_hook(nullptr);
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(slot(id).size, uint32_t(st.st_size));
  EXPECT_EQ(slot(next).flags, REC_FLAG_VALID);

  // The old file ends with the last frame before the key frame, the new
  // one begins with it.
  std::vector<int> old_types(25, FRAME_TYPE_OTHER);
  old_types[0] = FRAME_TYPE_KEY;
  for (int t : {2, 2, 2, 2, 2, 1, 2}) old_types.push_back(t);
  EXPECT_EQ(video_types(host), old_types);
  command(REC_PROC_CLOSE, next, 0);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 3; }));
  EXPECT_EQ(video_types(next_host), (std::vector<int>{1, 2, 2, 2, 2, 2}));
  EXPECT_EQ(audio_numbers(host), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(audio_numbers(next_host), (std::vector<int>{4, 5, 6})) << "a file change loses no audio block";
}

// The finisher is the one place that finishes a recording: a close right
// after a file change is queued behind the switch's old file, and while
// that file's sync hangs the other channels' frames are written all the
// same. Both commands count as taken once their files are finished, in
// order.
TEST_F(RecWriterTest, ACloseBehindAFileChangeLeavesOtherChannelsWriting) {
  proto::cfg_enc_param_t e1;
  ASSERT_EQ(core::cfg_get_enc_param(1, &e1), 0);
  const uint16_t res1 = uint16_t(e1.encodeSize);
  const uint32_t id = new_slot(7, T0), other = new_slot(9, T0, 1);
  command(REC_PROC_OPEN, id, 0, target(T0));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_START);
  command(REC_PROC_OPEN, other, 0, target(T0, 1), 0, 1);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_START);
  const std::string host = root_path(target(T0)), other_host = root_path(target(T0, 1));
  ASSERT_TRUE(wait_for([&] { return ::access(host.c_str(), F_OK) == 0 && ::access(other_host.c_str(), F_OK) == 0; }));
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
  video(key_frame(true), FRAME_TYPE_KEY, res1, 0, 1);
  for (int i = 0; i < 24; ++i) {
    video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
    if (i < 5) video(p_frame(), FRAME_TYPE_OTHER, res1, 0, 1);
  }
  ASSERT_TRUE(passed());
  ASSERT_EQ(rec_writer_stats().video_frames, 31u);
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 2; }));

  SyncHold hold(host);
  const uint32_t next = new_slot(8, T0 + 60);
  command(REC_PROC_SWITCH, id, 0, target(T0 + 60));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART);
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
  ASSERT_TRUE(hold.held()) << "the old file was not synced";
  command(REC_PROC_CLOSE, next, 0);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
  // Channel 1 goes on while the old file of channel 0 waits for the disk.
  for (int i = 0; i < 5; ++i) video(p_frame(), FRAME_TYPE_OTHER, res1, 0, 1);
  ASSERT_TRUE(passed()) << "the writer waited for a sync";
  EXPECT_EQ(rec_writer_stats().video_frames, 37u);
  EXPECT_EQ(rec_writer_commands_taken(), 2u) << "neither the switch nor the close is done before its file is finished";
  EXPECT_EQ(slot(next).size, 0u) << "the close waits behind the switch";
  hold.release();
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 4; }));
  struct stat st;
  for (const auto& [slot_id, path] : {std::pair{id, host}, std::pair{next, root_path(target(T0 + 60))}}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(slot(slot_id).size, uint32_t(st.st_size)) << path;
  }
  EXPECT_FALSE(rec_writer_idle()) << "channel 1 records";
  command(REC_PROC_CLOSE, other, 0, "", 0, 1);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
  EXPECT_TRUE(wait_for([] { return rec_writer_idle(); }));
  EXPECT_EQ(rec_writer_commands_taken(), 5u);
}

// A playback that starts while the finisher syncs a finished recording
// keeps its mark: the finisher enters the file's size in one step, and the
// deletion run then passes over the file being played.
TEST_F(RecWriterTest, APlaybackStartedDuringTheFinishKeepsItsMark) {
  const uint32_t id = new_slot(7, T0);
  std::string host;
  ASSERT_NO_FATAL_FAILURE(open_with_frames(id, 10, &host));
  ASSERT_TRUE(passed());
  // The manager finishes the slot before it tells the writer to close.
  rec_slot_t s = slot(id);
  s.flags = REC_FLAG_VALID | REC_FLAG_FINISHED;
  ASSERT_EQ(rec_index_set(0, id, &s), 0);
  {
    SyncHold hold(host);
    command(REC_PROC_CLOSE, id, 0);
    EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
    ASSERT_TRUE(hold.held());
    EXPECT_FALSE(rec_writer_idle()) << "the power-off waits for the close's sync too";
    EXPECT_EQ(rec_index_mark_playing(0, id, true), 0);
    hold.release();
    ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 2; }));
    EXPECT_TRUE(wait_for([] { return rec_writer_idle(); }));
  }
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(slot(id).size, uint32_t(st.st_size));
  EXPECT_EQ(slot(id).flags, REC_FLAG_VALID | REC_FLAG_FINISHED | REC_FLAG_PLAYING);
  // No room left: the deletion run finds nothing it may take.
  ASSERT_EQ(rec_index_rebuild(), 0);
  disk(0)->part[1].used = 100000;
  disk(0)->part[1].free = 10;
  EXPECT_EQ(rec_del(), -1);
  EXPECT_EQ(::access(host.c_str(), F_OK), 0) << "the recording being played was deleted";
  EXPECT_EQ(slot(id).flags & REC_FLAG_VALID, REC_FLAG_VALID);
  // Once playback lets go, it may go.
  EXPECT_EQ(rec_index_mark_playing(0, id, false), 0);
  disk(0)->part[1].used = 100000;
  disk(0)->part[1].free = 10;
  rec_del();
  EXPECT_NE(::access(host.c_str(), F_OK), 0);
  EXPECT_EQ(slot(id).flags, 0);
}

// The finisher's queue is bounded. With the disk's syncs hanging, the
// recordings that find it full are closed on the writer's thread without a
// sync, reported as a disk error and left to the next start as a failed
// sync is (their slots keep the manager's entry); frames never wait.
TEST_F(RecWriterTest, AFullFinisherQueueLeavesFramesFlowingAndLosesNoRecording) {
  uint32_t id = new_slot(100, T0);
  std::string first;
  ASSERT_NO_FATAL_FAILURE(open_with_frames(id, 24, &first));
  ASSERT_TRUE(passed());
  SyncHold hold(first, std::chrono::seconds(30));
  ConsoleCapture con;
  // One being finished, kRecFinishJobsMax waiting, one more.
  const int changes = int(kRecFinishJobsMax) + 2;
  std::vector<std::string> files{first};
  for (int n = 1; n <= changes; ++n) {
    const uint32_t next = new_slot(100 + uint32_t(n), T0 + 60 * uint32_t(n));
    command(REC_PROC_SWITCH, id, 0, target(T0 + 60 * uint32_t(n)));
    EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART);
    video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
    for (int i = 0; i < 24; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));  // a second of video
    ASSERT_TRUE(passed()) << "change " << n;
    if (n == 1) {
      ASSERT_TRUE(hold.held());
    }
    files.push_back(root_path(target(T0 + 60 * uint32_t(n))));
    id = next;
  }
  EXPECT_EQ(rec_writer_stats().video_frames, uint64_t(changes + 1) * 25);
  // The last change's old file was closed at once, without its sync.
  const std::string& unsynced = files[size_t(changes) - 1];
  EXPECT_TRUE(con.contains(std::to_string(kRecFinishJobsMax) + " recordings wait for their sync: recording " +
                           target(T0 + 60 * uint32_t(changes - 1)) + " closed without one: disk error"))
      << con.text();
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 2; })) << "open, and the change finished at once";
  kif_file* f = kif_open(unsynced.c_str(), KIF_MODE_READ);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(kif_file_closed(f));
  kif_close(f);
  EXPECT_EQ(slot(100 + uint32_t(changes) - 1).size, 0u) << "its slot keeps the manager's entry";
  hold.release();
  ASSERT_TRUE(wait_for([&] { return rec_writer_commands_taken() == uint64_t(changes) + 1; }, 30000));
  struct stat st;
  for (int n = 0; n < changes; ++n) {
    if (n == changes - 1) continue;
    ASSERT_EQ(::stat(files[size_t(n)].c_str(), &st), 0);
    EXPECT_EQ(slot(100 + uint32_t(n)).size, uint32_t(st.st_size)) << files[size_t(n)];
  }
}

// A closed recording whose file or folder fails to sync is a disk error:
// told, and its slot does not take the file's size (the next start checks
// a file whose slot holds another size); rec.log is not synced for it.
TEST_F(RecWriterTest, AFailedSyncIsADiskErrorAndTheSlotClaimsNothing) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd pipe_r(pipe_fds[0]), pipe_w(pipe_fds[1]);
  struct Case {
    const char* what;
    uint16_t cmd;
    bool folder;  // the folder's sync fails, else the file's
  };
  const Case cases[] = {
      {"close, the file's sync fails", REC_PROC_CLOSE, false},
      {"close, the folder's sync fails", REC_PROC_CLOSE, true},
      {"switch, the file's sync fails", REC_PROC_SWITCH, false},
  };
  uint32_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t id = new_slot(20 + n, T0 + 100 * n);
    const std::string host = root_path(target(T0 + 100 * n));
    ++n;
    command(REC_PROC_OPEN, id, 0, target(T0 + 100 * (n - 1)));
    EXPECT_EQ(broker_cmd().cmd, ENC_CMD_START);
    ASSERT_TRUE(wait_for([&] { return ::access(host.c_str(), F_OK) == 0; }));
    video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
    for (int i = 0; i < 24; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
    ASSERT_TRUE(passed());

    const std::string failing = k.folder
                                    ? std::filesystem::canonical(std::filesystem::path(host).parent_path()).string()
                                    : std::filesystem::canonical(host).string();
    std::mutex lock;
    std::vector<std::string> synced;
    fs_sync_set_hook([&](int fd) {
      char link[512] = {};
      const ssize_t r = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      const std::string path = r > 0 ? std::string(link, size_t(r)) : "?";
      std::lock_guard<std::mutex> lk(lock);
      synced.push_back(path);
      // The descriptor now names a pipe, which cannot be synced: the
      // sync fails as it would on a disk that failed.
      if (path == failing) ::dup2(pipe_w.get(), fd);
    });
    ConsoleCapture con;
    const uint64_t taken = rec_writer_commands_taken();
    if (k.cmd == REC_PROC_CLOSE) {
      command(REC_PROC_CLOSE, id, 0);
      EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
    } else {
      command(REC_PROC_SWITCH, id, 0, target(T0 + 100 * n));
      EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART);
      video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
    }
    ASSERT_TRUE(wait_for([&] { return rec_writer_commands_taken() == taken + 1; }));
    fs_sync_set_hook(nullptr);
    EXPECT_TRUE(con.contains(std::string("hd[0]: ") + (k.folder ? "the folder of " : "recording ") +
                             target(T0 + 100 * (n - 1)) + " could not be synced"))
        << con.text();
    EXPECT_TRUE(con.contains("disk error, its slot keeps no final size")) << con.text();
    EXPECT_EQ(slot(id).size, 0u) << "the slot claims no data the disk may not hold";
    EXPECT_EQ(slot(id).flags, REC_FLAG_VALID);
    std::lock_guard<std::mutex> lk(lock);
    ASSERT_FALSE(synced.empty());
    EXPECT_EQ(synced.back(), failing) << "nothing is synced after the failed sync, rec.log neither";
  }
  EXPECT_EQ(::access(root_path(target(T0 + 100 * n)).c_str(), F_OK), 0) << "the switch's new file is open";
}

// A write of the close that fails (the end chunk, "=17=") is the disk
// error it is, told as a failed sync is: the slot keeps no final size.
TEST_F(RecWriterTest, AFailedWriteOfTheCloseIsADiskError) {
  const uint32_t id = new_slot(31, T0);
  std::string host;
  ASSERT_NO_FATAL_FAILURE(open_with_frames(id, 10, &host));
  ASSERT_TRUE(passed());
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  // No file of the process may grow past the recording's size now: what
  // the close appends fails as on a full or failing disk.
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  limit.rlim_cur = rlim_t(st.st_size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  ConsoleCapture con;
  command(REC_PROC_CLOSE, id, 0);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
  const bool taken = wait_for([] { return rec_writer_commands_taken() == 2; });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(con.contains("=17= write error")) << con.text();
  EXPECT_TRUE(con.contains("hd[0]: recording " + target(T0) + " could not be closed")) << con.text();
  EXPECT_TRUE(con.contains("disk error, its slot keeps no final size")) << con.text();
  EXPECT_EQ(slot(id).size, 0u);
  EXPECT_EQ(slot(id).flags, REC_FLAG_VALID);
}

// A size that cannot be read is a failure, never a file too small to
// keep: the slot is left as the manager finished it and nothing is
// removed. (A close of a file the writer never had open measures it by
// its name; a name that loops stands for a disk that cannot answer.)
TEST_F(RecWriterTest, ASizeThatCannotBeReadDropsNothing) {
  const uint32_t id = new_slot(30, T0);
  const std::string host = root_path(target(T0));
  ASSERT_EQ(::symlink(host.c_str(), host.c_str()), 0);
  ConsoleCapture con;
  command(REC_PROC_CLOSE, id, 0);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_STOP);
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 1; }));
  EXPECT_TRUE(con.contains("get file info fail-3-")) << con.text();
  EXPECT_TRUE(con.contains("hd[0]: the size of " + target(T0) + " could not be read")) << con.text();
  EXPECT_EQ(slot(id).flags, REC_FLAG_VALID) << "the slot stays";
  struct stat st;
  EXPECT_EQ(::lstat(host.c_str(), &st), 0) << "nothing is removed";
  ::unlink(host.c_str());
}

// A change that comes while another waits for its key frame (a file's
// time up, and at once a move to the next partition) takes the waiting new
// file's place, which holds nothing and is dropped: the old file takes the
// frames and the sound until the key frame, and the newest file begins
// with it.
TEST_F(RecWriterTest, AChangeWhileAnotherWaitsTakesItsPlace) {
  const uint32_t a = new_slot(7, T0);
  std::string host;
  ASSERT_NO_FATAL_FAILURE(open_with_frames(a, 24, &host));
  audio(3);  // the first starts the channel's sound
  ASSERT_TRUE(passed());
  const uint32_t b = new_slot(8, T0 + 60), c = new_slot(9, T0 + 61);
  command(REC_PROC_SWITCH, a, 0, target(T0 + 60));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART);
  command(REC_PROC_SWITCH, b, 0, target(T0 + 61));
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 2; })) << "the empty file finished";
  EXPECT_EQ(slot(b).flags & REC_FLAG_VALID, 0) << "the empty file's slot is freed";
  EXPECT_NE(::access(root_path(target(T0 + 60)).c_str(), F_OK), 0) << "and the file removed";
  for (int i = 0; i < 3; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  audio(2);
  ASSERT_TRUE(passed());
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  audio(2);
  ASSERT_TRUE(passed());
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 3; }));
  ASSERT_NO_FATAL_FAILURE(close_recording(c, 0, 4));
  EXPECT_EQ(video_types(host), key_and_others(28));
  const std::string newest = root_path(target(T0 + 61));
  EXPECT_EQ(video_types(newest), (std::vector<int>{1, 2}));
  EXPECT_EQ(audio_numbers(host), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(audio_numbers(newest), (std::vector<int>{5, 6}));
}

// Two changes in a row leave no recording of a frame: a switch whose old
// file holds less than a second of video lets it take the frames until it
// does, and only then asks for the new file's key frame; when no frame
// comes it asks kRecSwitchWaitMs later all the same.
TEST_F(RecWriterTest, ASwitchRightAfterAnotherLeavesNoRecordingOfAFrame) {
  // The system clock at a tenth of the host's pace: the latest ask lies 20 s
  // of the host's away, far beyond what the frames below take.
  clk::configure(T0, 0.1);
  const uint32_t first = new_slot(7, T0);
  std::string host;
  ASSERT_NO_FATAL_FAILURE(open_with_frames(first, 24, &host));
  ASSERT_TRUE(passed());
  const auto asked = [&] {
    pollfd pf{broker_.fd(), POLLIN, 0};
    return ::poll(&pf, 1, 0) == 1;
  };
  const uint32_t second = new_slot(8, T0 + 60);
  command(REC_PROC_SWITCH, first, 0, target(T0 + 60));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART) << "a file of a second's video is ended at once";
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
  ASSERT_TRUE(passed());
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 2; }));

  // The next change at once: the second file, of one frame, goes on, and
  // takes a key frame the encoder sends meanwhile of its own accord.
  const uint32_t third = new_slot(9, T0 + 120);
  command(REC_PROC_SWITCH, second, 0, target(T0 + 120));
  ASSERT_TRUE(wait_for([&] { return ::access(root_path(target(T0 + 120)).c_str(), F_OK) == 0; }));
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
  for (int i = 0; i < 22; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  EXPECT_FALSE(asked()) << "the key frame was asked for while the file held less than a second";
  video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART) << "a second of video, and the key frame is asked for";
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
  ASSERT_TRUE(passed());
  ASSERT_TRUE(wait_for([] { return rec_writer_commands_taken() == 3; }));
  std::vector<int> types = key_and_others(25);
  types[1] = FRAME_TYPE_KEY;
  EXPECT_EQ(video_types(root_path(target(T0 + 60))), types);

  // Again, and no frame comes: the key frame is asked for once the wait is
  // over (the clock now runs a thousand times as fast).
  new_slot(10, T0 + 180);
  command(REC_PROC_SWITCH, third, 0, target(T0 + 180));
  ASSERT_TRUE(wait_for([&] { return ::access(root_path(target(T0 + 180)).c_str(), F_OK) == 0; }));
  EXPECT_FALSE(asked());
  clk::configure(T0 + 200, 1000.0);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART);
}

// The prerecord file's rotation loses no frame and no audio block: the new
// file is opened and the key frame asked for, and the current file takes
// the frames until it comes. A recording that starts meanwhile adopts the
// new file, which begins with that key frame, and the file before it joins
// the index once it is closed; the adopted slot's new start and name reach
// rec.log through the finisher, whose sync of rec.log the writer never
// waits for.
TEST_F(RecWriterTest, ThePrerecordRotationLosesNothingAndTheAdoptionIsSyncedOffTheFramePath) {
  const std::string folder = root_path(std::string(disk(0)->part[1].mount_dir));
  const auto prerecord_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".kif") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  command(REC_PROC_OPEN, 0, kRecTypePrerecord);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_START);
  ASSERT_TRUE(wait_for([&] { return prerecord_files().size() == 1; }));
  const std::string old_host = folder + "/" + prerecord_files()[0];
  video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
  for (int i = 0; i < 24; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  audio(4);  // the first starts the channel's sound
  ASSERT_TRUE(passed());

  // 100 s on: the rotation.
  clk::configure(T0 + 100, 1.0);
  const std::string new_host = root_path(target(T0 + 100));
  command(REC_PROC_SWITCH, 0, kRecTypePrerecord);
  EXPECT_EQ(broker_cmd().cmd, ENC_CMD_RESTART);
  ASSERT_TRUE(wait_for([&] { return ::access(new_host.c_str(), F_OK) == 0; }));
  for (int i = 0; i < 3; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
  ASSERT_TRUE(passed());
  audio(2);
  ASSERT_TRUE(passed());

  // An alarm recording starts before the key frame, while rec.log's sync
  // hangs.
  const std::string rec_log = root_path(std::string(disk(0)->part[0].mount_dir) + "/rec.log");
  const uint32_t id = new_slot(5, T0 + 101);
  ConsoleCapture con;
  {
    SyncHold hold(rec_log);
    command(REC_PROC_OPEN, id, 2, target(T0 + 101));
    EXPECT_EQ(broker_cmd().cmd, ENC_CMD_START);
    ASSERT_TRUE(hold.held()) << "the adopted slot was not synced";
    EXPECT_EQ(slot(id).name_time, T0 + 100) << "the recording takes the newest prerecord file's name";
    EXPECT_FALSE(con.contains("REC_PREREC_FILE_ADD")) << "the file before is entered while still open";
    video(key_frame(true), FRAME_TYPE_KEY, uint16_t(res_));
    video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
    ASSERT_TRUE(passed());
    audio(3);
    for (int i = 0; i < 5; ++i) video(p_frame(), FRAME_TYPE_OTHER, uint16_t(res_));
    ASSERT_TRUE(passed()) << "the writer waited for rec.log's sync";
    EXPECT_EQ(rec_writer_stats().video_frames, 35u);
    EXPECT_TRUE(con.contains("xxxxx REC_PREREC_FILE_ADD ch=0 xxxx")) << "the file before, closed, is entered";
  }
  ASSERT_TRUE(wait_for([&] {
    rec_slot_t on_disk;
    const std::string raw = read_text(rec_log);
    const size_t at = kRecFirstSlot + id * kRecSlotSize;
    if (raw.size() < at + kRecSlotUsed) return false;
    rec_slot_decode(reinterpret_cast<const uint8_t*>(raw.data() + at), on_disk);
    return on_disk.name_time == T0 + 100 && on_disk.start == T0 + 100;
  })) << "rec.log names the adopted file";
  // (The prerecording goes on in a file of the time of the close.)
  clk::configure(T0 + 200, 1.0);
  ASSERT_NO_FATAL_FAILURE(close_recording(id, 2, 4));
  EXPECT_EQ(video_types(old_host), key_and_others(28));
  EXPECT_EQ(video_types(new_host), (std::vector<int>{1, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(audio_numbers(old_host), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(audio_numbers(new_host), (std::vector<int>{6, 7, 8})) << "the rotation loses no audio block";
}

// A format first waits for the writer to take what was sent to it. A
// writer that connected anew has nothing more to take, also while the
// manager, busy with the format, has not read its new registration: the
// old connection's commands went with it, and its count started again.
TEST_F(RecWriterTest, AWriterThatConnectedAnewIsNotWaitedFor) {
  ConsoleCapture con;
  rec::writer_registered(manager_.fd());
  rec_proc_cmd_t c;
  c.cmd = 99;  // refused, but taken like any other
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rec::writer_send(c), 0);
  EXPECT_TRUE(rec::writer_catch_up());
  EXPECT_EQ(rec_writer_commands_taken(), 3u);

  // Its connection ends on its side; the manager's end is not seen closed.
  ASSERT_EQ(::shutdown(manager_.fd(), SHUT_RDWR), 0);
  uint8_t reg[kRecClientRegSize];
  ASSERT_TRUE(manager_.accept_client(reg, sizeof reg));
  EXPECT_EQ(get_le16(reg), REC_CLIENT_WRITER);
  const int64_t t0 = clk::monotonic_us();
  EXPECT_TRUE(rec::writer_catch_up()) << con.text();
  const int64_t waited_ms = (clk::monotonic_us() - t0) / 1000;
  EXPECT_LT(waited_ms, kWriterCatchUpMs / 4);
  EXPECT_TRUE(con.contains("record writer: connected again, the commands of its old connection are not waited for"));

  // Once registered, its commands are counted afresh and waited for again.
  rec::writer_registered(manager_.fd());
  ASSERT_EQ(rec::writer_send(c), 0);
  EXPECT_TRUE(rec::writer_catch_up());
  EXPECT_EQ(rec_writer_commands_taken(), 1u);
  rec::writer_registered(-1);
}

TEST(RecProcCmd, OnlyWholeWellFormedCommandsDecode) {
  rec_proc_cmd_t good;
  good.cmd = REC_PROC_SWITCH;
  good.channel = 7;
  good.location = 0x13;
  good.slot_id = 0xfffe;
  good.type = 4;
  std::snprintf(good.path, sizeof good.path, "/mnt/sda2/07.kif");
  good.restart = 1;
  uint8_t b[kRecProcCmdSize];
  rec_proc_cmd_encode(good, b);
  EXPECT_EQ(rec_proc_cmd_length(b), kRecProcBodySize);
  rec_proc_cmd_t out;
  ASSERT_TRUE(rec_proc_cmd_decode(b, b + 8, kRecProcBodySize, &out));
  EXPECT_EQ((std::vector<uint32_t>{out.cmd, out.channel, out.location, out.slot_id, out.type, out.restart}),
            (std::vector<uint32_t>{5, 7, 0x13, 0xfffe, 4, 1}));
  EXPECT_STREQ(out.path, good.path);

  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    size_t body_len;
  };
  const Case cases[] = {
      {"body one byte short", 0, 0, kRecProcBodySize - 1},
      {"announced length 113", 4, 113, kRecProcBodySize},
      {"command 2", 0, 2, kRecProcBodySize},
      {"command 6", 0, 6, kRecProcBodySize},
      {"channel 8", 2, 8, kRecProcBodySize},
      {"record type 5", 16, 5, kRecProcBodySize},
  };
  for (const Case& c : cases) {
    uint8_t m[kRecProcCmdSize];
    std::memcpy(m, b, sizeof m);
    if (c.at == 0 || c.at == 2) proto::put_le16(m + c.at, uint16_t(c.value));
    else if (c.value != 0) put_le32(m + c.at, c.value);
    EXPECT_FALSE(rec_proc_cmd_decode(m, m + 8, c.body_len, &out)) << c.what;
  }
  uint8_t m[kRecProcCmdSize];
  std::memcpy(m, b, sizeof m);
  std::memset(m + 20, 'a', kRecProcPathSize);
  EXPECT_FALSE(rec_proc_cmd_decode(m, m + 8, kRecProcBodySize, &out)) << "unterminated path";
}

}  // namespace
}  // namespace kiv::media::testing
