/*
 * Runs the video encoder channels on one thread, which polls the broker socket, the encoder
 * devices and the front-chip socket together. Broker commands become words in a channel's create
 * record; for a running stream these travel as fixed-size records through a pipe to a second
 * thread, which makes the driver calls in order and counts them. That count tells the first thread
 * when a newly started stream may be waited on. Finished buffers go to the frame store or back to
 * the driver, and motion found in them is reported to the front-chip server. Channel state belongs
 * to the encoder thread, so commands and frames need no lock between them.
 */
#include "media/enc_capture.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "media/enc_drv.h"
#include "media/frame_store.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

namespace kiv::media {

namespace dvr = kiv::board::dvr;
using proto::get_le32;
using proto::put_le32;

namespace {

constexpr int kChannels = kEncChannels;
// Index of the snapshot in base[] and in the table of get calls, after main (0) and sub (1). It
// has no enc_stream_state_t, so take_buffer must finish with it before it touches cap.st.
constexpr int kSnapStream = 2;
// Upper limit of one wait. With nothing ready the loop still comes round, which is what gets the
// broker and front-chip connections retried.
constexpr int kPollTimeoutMs = 2000;
// Used in two ways: slept between attempts while the thread starts, and kept as a minimum gap once
// the loop runs, where sleeping would hold up frames.
constexpr int kBrokerRetryMs = 100;
// The front-chip server may not be there yet: try again at most this often.
constexpr int kFrontChipRetryMs = 1000;
// Added to the thread's nice value, so a positive step lowers its priority.
constexpr int kNiceStep = 5;

// First word of a pipe record. It selects the driver call in enc_apply_proc and is also what the
// test hook receives.
enum ApplyType : uint32_t { APPLY_FORCE_KEY = 0, APPLY_PARAMS = 1, APPLY_COMMON = 2 };

// ---- tables ----
constexpr EncSize kNtscSizes[8] = {{176, 120}, {352, 240}, {528, 320}, {704, 240},
                                   {640, 480}, {704, 480}, {720, 480}, {720, 480}};
// Indexed by resolution code, like the NTSC table. Codes 6 and 7 share a size but not a treatment:
// apply_resolution sets flags for 7 and none for 6.
constexpr EncSize kPalSizes[8] = {{176, 144}, {352, 288}, {528, 384}, {704, 288},
                                  {640, 480}, {704, 576}, {720, 576}, {720, 576}};
// Indexed by quality 0 to 20 and not monotonic: it climbs from 18 to 41 at quality 6, then falls
// to 5 at quality 20. A formula cannot stand in for it.
constexpr int kQualityQ[21] = {18, 19, 24, 29, 33, 37, 41, 37, 32, 28, 24, 20, 17, 15, 13, 11, 9, 8, 7, 6, 5};
constexpr uint32_t kBitRates[13] = {64000,   128000,  256000,  384000,  512000,  768000, 1024000,
                                    1536000, 2048000, 2560000, 3072000, 4096000, 8192000};
// The creation default's bit-rate index, for an index outside the table.
constexpr uint8_t kDefaultBitRateIndex = 4;
// Code 1 is 352x240 or 352x288 and replaces a resolution code outside 0 to 7.
constexpr int kDefaultResolution = 1;
constexpr int kFallbackQ = 20;

// Quantisers the templates hold, which the constant-bit-rate calculation reads.
constexpr uint32_t kMainTplMaxQ = 45, kMainTplMinQ = 18, kMainTplInitQ = 28;
constexpr uint32_t kSubTplMaxQ = 45, kSubTplMinQ = 20, kSubTplInitQ = 20;
// Start value of all three quantisers of a new channel; it stays until the first parameter message
// is calculated.
constexpr uint32_t kCreateQ = 24;
// Ceiling for constant bit rate, 1572864, as long as the wanted rate is below it. From there on
// enc_param_calc derives the ceiling from the rate itself.
constexpr uint32_t kCbrMaxRate = 0x180000;

// Gives a writable reference into the create record of stream s, so an assignment through it
// changes what enc_open later sends.
uint32_t& hw(enc_chn_t& c, int s, int w) { return c.create[s][size_t(w)]; }

// The driver gets a handle made from rc_bytes, not from rc. A change to rc therefore reaches it
// only after this copy, and whoever edits rc must call this afterwards.
void rc_publish(enc_chn_t& c, int s) {
  for (int i = 0; i < kRateWords; ++i) put_le32(c.rc_bytes[s] + 4 * i, c.rc[s][size_t(i)]);
}

// Resolution flags of a create record's header (the size-table rule).
void apply_resolution(enc_chn_t& c, int s, int res, bool ntsc, uint32_t word3) {
  // enc_size replaces a code outside 0 to 7, but the switch below sees the raw code. Such a value
  // gets the 352-wide size and leaves the flags as they were.
  const EncSize sz = enc_size(ntsc, res);
  // Here 0 means NTSC and 1 PAL, the reverse of video_system in the parameter message and in the
  // stream state, where 1 is NTSC.
  hw(c, s, dvr::CR_VIDEO_SYSTEM) = ntsc ? 0 : 1;
  hw(c, s, dvr::CR_IN_WIDTH) = uint32_t(sz.width);
  hw(c, s, dvr::CR_IN_HEIGHT) = uint32_t(sz.height);
  enc_block_word(c, s, dvr::PB_WIDTH) = uint32_t(sz.width);
  enc_block_word(c, s, dvr::PB_HEIGHT) = uint32_t(sz.height);
  enc_block_word(c, s, dvr::PB_WIDTH2) = uint32_t(sz.width);
  enc_block_word(c, s, dvr::PB_HEIGHT2) = uint32_t(sz.height);
  // Codes other than 1, 3 and 7 do not touch the flags, which keep what the template or an earlier
  // size put there.
  switch (res) {
    case 7:
      hw(c, s, dvr::CR_RES_FLAG_B) = 1;
      // With word3 zero, flags A, C and D keep their previous values. enc_chn_init passes 1,
      // enc_param_calc passes the message's own word.
      if (word3 != 0) {
        hw(c, s, dvr::CR_RES_FLAG_C) = 0;
        hw(c, s, dvr::CR_RES_FLAG_A) = 1;
        hw(c, s, dvr::CR_RES_FLAG_D) = 1;
      }
      hw(c, s, dvr::CR_RES_FLAG_E) = 1;
      break;
    // Differs from code 1 in flag A alone, which is 0 here and 1 there.
    case 3:
      hw(c, s, dvr::CR_RES_FLAG_E) = 1;
      hw(c, s, dvr::CR_RES_FLAG_B) = 1;
      hw(c, s, dvr::CR_RES_FLAG_D) = 1;
      hw(c, s, dvr::CR_RES_FLAG_C) = 0;
      hw(c, s, dvr::CR_RES_FLAG_A) = 0;
      break;
    case 1:
      hw(c, s, dvr::CR_RES_FLAG_E) = 1;
      hw(c, s, dvr::CR_RES_FLAG_A) = 1;
      hw(c, s, dvr::CR_RES_FLAG_B) = 1;
      hw(c, s, dvr::CR_RES_FLAG_D) = 1;
      hw(c, s, dvr::CR_RES_FLAG_C) = 0;
      break;
    default: break;
  }
}

// Writes the block for a 352-wide picture. The main stream's size is replaced afterwards by
// apply_resolution, and the quantisers of both streams by kCreateQ; the sub stream keeps this size
// until parameters arrive. Words not set here keep what enc_chn_t{} gave them, so the reset must
// come first.
void fill_block_template(enc_chn_t& c, int s, bool pal, uint32_t init_q, uint32_t max_q, uint32_t min_q) {
  auto b = [&](int n) -> uint32_t& { return enc_block_word(c, s, n); };
  b(dvr::PB_MARKER) = dvr::kParamMarker;
  b(dvr::PB_1) = 1;
  b(dvr::PB_WIDTH) = 352;
  b(dvr::PB_HEIGHT) = pal ? 288 : 240;
  b(dvr::PB_7) = 3;
  // Zero is also what enc_param_calc stores for variable bit rate, where the rate goes into the
  // rate-control words instead.
  b(dvr::PB_BIT_RATE) = 0;
  b(dvr::PB_INIT_Q) = init_q;
  b(dvr::PB_MAX_Q) = max_q;
  b(dvr::PB_MIN_Q) = min_q;
  b(dvr::PB_WIDTH2) = 352;
  b(dvr::PB_HEIGHT2) = pal ? 288 : 240;
  b(dvr::PB_19) = dvr::tag(12);
  b(27) = 5;
  b(28) = 5;
  b(32) = 1;
  b(39) = 70;
}

// Lays the record out as little-endian bytes in a separate buffer, so the driver call works on a
// copy and c.create stays as it was.
std::array<uint8_t, kCreateWords * 4> create_bytes(const enc_chn_t& c, int s) {
  std::array<uint8_t, kCreateWords * 4> b{};
  for (int i = 0; i < kCreateWords; ++i) put_le32(b.data() + 4 * i, c.create[s][size_t(i)]);
  return b;
}

// The kernel's thread id. setpriority needs it to change this one thread; the process id would
// name the main thread.
int gettid_() { return int(::syscall(SYS_gettid)); }

// ---- the thread's state ----
struct Capture {
  std::mutex life;  // start and stop
  // enc_capture_start makes the first thread, which then makes the second. Stopping joins them in
  // that same order.
  std::thread thread, apply;
  std::atomic<bool> stop{false};
  UniqueFd wake;  // eventfd: ends the poll wait at stop
  // The two ends of the pipe: the encoder thread writes records, the apply thread reads them.
  // Closing the write end is the signal for the apply thread to finish.
  UniqueFd apply_rd, apply_wr;
  UniqueFd applied_fd;               // eventfd: the apply thread carried out a record
  std::atomic<uint64_t> applied{0};  // records the apply thread has carried out
  std::mutex hook_lock;
  std::function<void(uint32_t type)> apply_hook;  // tests, under hook_lock
  // Owned from enc_capture_start on; takes the periodic frame-rate records.
  UniqueFd stat_wr;
  // Filled in before the thread exists and only read while it runs, so it needs no lock.
  enc_start_t start;

  // Owned by the encoder thread.
  UniqueFd broker;
  UniqueFd front;
  // Monotonic times before which no new connection attempt is made.
  int64_t broker_retry_ms = 0;
  int64_t front_retry_ms = 0;
  // Set once enc_start_all has gone through the channels. Until then neither socket joins the poll
  // set.
  bool ready = false;
  // While set, no buffers are taken, but commands and motion settings are still served.
  bool paused = false;
  // Indexed by physical channel, while st, last and start_applied are indexed by logical channel.
  // Go through phys_of to get from one to the other.
  enc_chn_t chn[kChannels];
  enc_stream_state_t st[kChannels][kEncStreams];
  // The stream comes first in these two arrays and the channel second, the other way round from
  // st.
  enc_param_msg_t last[kEncStreams][kChannels];
  bool last_valid[kEncStreams][kChannels] = {};
  // Counts whole records only and is compared with `applied`, so both must start from zero
  // together.
  uint64_t queued = 0;  // records written to the apply thread
  // A stream started from nothing is waited on, and its frames taken in,
  // once the apply thread has carried out this many records: its forced key
  // frame, its parameters and its apply.
  uint64_t start_applied[kChannels][kEncStreams] = {};

  std::atomic<uint64_t> frames_added{0}, add_failed{0}, returned_unrequested{0}, motion_reports{0};
  std::atomic<int64_t> cpu_us{0};
};

// Made once and never destroyed: the threads run until the process ends.
Capture& C() {
  static Capture* c = new Capture;
  return *c;
}

// Null means that logical and physical numbers are the same. It is atomic because it can be set
// from outside the encoder thread.
std::atomic<int (*)(int)> g_map{nullptr};

// The result can be used as an index without a further check: a number outside the range, mapped
// or not, becomes channel 0.
int phys_of(int logical) {
  int (*m)(int) = g_map.load();
  int p = m ? m(logical) : logical;
  return p >= 0 && p < kChannels ? p : 0;
}

// ---- queue operations: enc_apply_t records to the apply thread ----
int queue_write(uint32_t type, int fd, const uint8_t* payload, size_t len, const char* fail) {
  // Layout: type in bytes 0 to 3, descriptor in 4 to 7, payload from 8, the rest zero. The reader
  // relies on all records having the same length.
  uint8_t rec[kEncApplySize] = {};
  put_le32(rec + 0, type);
  put_le32(rec + 4, uint32_t(fd));
  std::memcpy(rec + 8, payload, std::min(len, kEncApplySize - 8));
  Capture& cap = C();
  // The pipe is a blocking one, so when it is full the encoder thread waits here until the apply
  // thread has caught up.
  if (!cap.apply_wr || net::writen(cap.apply_wr.get(), rec, sizeof rec) != ssize_t(sizeof rec)) {
    con_perror(fail);
    return -1;
  }
  // Counted only after a complete write. Counting a lost record would leave a stream waiting for a
  // number that `applied` does not reach.
  ++cap.queued;
  return 0;
}

// 0 means the request is in the pipe. A failure in the driver shows up only as a console message
// from the apply thread.
int enc_force_key(const enc_chn_t& c, int stream) {
  uint8_t p[4];
  put_le32(p, uint32_t(stream));
  return queue_write(APPLY_FORCE_KEY, c.fd, p, sizeof p, "send param fail");
}

// Takes the words as they are now. A later change to the create record needs another call before
// the driver hears of it.
int enc_send_param(int stream, const enc_chn_t& c) {
  const auto u = enc_update_params(c, stream);
  uint8_t p[kUpdateWords * 4];
  for (int i = 0; i < kUpdateWords; ++i) put_le32(p + 4 * i, u[size_t(i)]);
  return queue_write(APPLY_PARAMS, c.fd, p, sizeof p, "send param fail");
}

// The mask holds physical channel bits. The descriptor is sent as 0 because the apply thread does
// not use it for this type.
int enc_apply_send(uint32_t flags, uint32_t mask) {
  uint8_t p[dvr::kApplyRecordSize] = {};
  put_le32(p + 4 * dvr::AP_FLAGS, flags);
  put_le32(p + 4 * dvr::AP_CHANNEL_MASK, mask);
  return queue_write(APPLY_COMMON, 0, p, sizeof p, "send apply fail");
}

// Physical channel 3, for example, gives the mask 8.
int enc_apply_stream(int stream, int phys) {
  return enc_apply_send(stream == 0 ? dvr::APPLY_MAIN_STREAM : dvr::APPLY_SUB_STREAM, 1u << phys);
}

// ---- the apply thread ----
void enc_apply_proc(Capture& cap, int rd) {
  set_thread_name("enc_apply_proc");
  uint8_t rec[kEncApplySize];
  for (;;) {
    ssize_t n = net::readn(rd, rec, sizeof rec);
    if (n == 0) return;  // the encoder thread has gone
    // An incomplete record is dropped. After a read error the thread ends; after a short read it
    // waits a second and reads on.
    if (n != ssize_t(sizeof rec)) {
      con_printf("read request error\n");
      if (n < 0) return;
      clk::sleep_ms(1000);
      continue;
    }
    const uint32_t type = get_le32(rec), fd_word = get_le32(rec + 4);
    const int fd = int(fd_word);
    uint8_t* payload = rec + 8;
    {
      std::function<void(uint32_t)> hook;
      {
        std::lock_guard<std::mutex> lk(cap.hook_lock);
        // Copied under the lock and called outside it, so a slow hook does not block
        // enc_capture_set_apply_hook and may even call it.
        hook = cap.apply_hook;
      }
      // Runs before the driver call, so a test that blocks in the hook holds the record back and
      // keeps it uncounted.
      if (hook) hook(type);
    }
    switch (type) {
      case APPLY_FORCE_KEY:
        if (board::dev_ioctl(fd, dvr::ENC_FORCE_KEY, payload, 4) != 0) con_printf("enc reset intra fail\n");
        break;
      case APPLY_PARAMS:
        if (board::dev_ioctl(fd, dvr::ENC_UPDATE, payload, dvr::kUpdateBlockSize) != 0)
          con_printf("enc param update fail\n");
        break;
      case APPLY_COMMON: dvr_common_apply(payload); break;
      default: break;
    }
    // A record counts even when its driver call failed; otherwise the stream behind it would stay
    // out of the poll set. The count goes up before the eventfd is written, so the woken loop
    // already sees it. The release order pairs with the acquire in start_applied.
    cap.applied.fetch_add(1, std::memory_order_release);
    (void)!::eventfd_write(cap.applied_fd.get(), 1);
  }
}

// The stream's start has taken effect in the driver (always so for a
// stream started at channel start or already running).
bool start_applied(const Capture& cap, int ch, int s) {
  // With 2 records already queued, a start that adds three stores 5, and this turns true once the
  // fifth has been carried out.
  return cap.applied.load(std::memory_order_acquire) >= cap.start_applied[ch][s];
}

// ---- driver calls ----
int enc_open(enc_chn_t& c, int phys) {
  // Opens the device, creates the encoder and maps its buffer area. The descriptor stays local
  // until the end, so after a failure c.fd and c.area are still as before and the channel counts
  // as closed.
  int fd = board::dev_open("/dev/dvr_enc", O_RDWR);
  if (fd < 0) {
    con_perror("Open [/dev/dvr_enc] failed:");
    return -1;
  }
  hw(c, 0, dvr::CR_CHANNEL) = uint32_t(phys);
  hw(c, 1, dvr::CR_CHANNEL) = uint32_t(phys);
  for (int s = 0; s < kEncStreams; ++s) {
    rc_publish(c, s);
    // Made once per channel and stream. A failed open leaves it in place, and close_channels drops
    // it.
    if (c.rc_handle[s] == 0) c.rc_handle[s] = board::dev_user_handle(c.rc_bytes[s], sizeof c.rc_bytes[s]);
    // Must come before create_bytes, because the handle is part of the record that is sent.
    enc_block_word(c, s, dvr::PB_RATE_CONTROL) = c.rc_handle[s];
  }
  // Prints before closing, so that errno still belongs to the call that failed.
  auto fail = [&](const char* what) {
    if (what) con_perror(what);
    board::dev_close(fd);
    return -1;
  };
  // Creates the main stream only; enc_start_all adds the sub stream with a call of its own.
  auto cr = create_bytes(c, 0);
  if (board::dev_ioctl(fd, dvr::ENC_CREATE, cr.data(), dvr::kCreateRecordSize) != 0) return fail("enc create");
  uint8_t w[4];
  uint32_t len = 0, sub = 0, snap = 0;
  if (board::dev_ioctl(fd, dvr::ENC_QUERY_LENGTH, w, 4) != 0) return fail("enc query length");
  len = get_le32(w);
  if (board::dev_ioctl(fd, dvr::ENC_QUERY_SUB_OFFSET, w, 4) != 0) return fail("enc query sub");
  sub = get_le32(w);
  if (board::dev_ioctl(fd, dvr::ENC_QUERY_SNAP_OFFSET, w, 4) != 0) return fail("enc query snapshot");
  snap = get_le32(w);
  // Both values are offsets into the area about to be mapped and become base[1] and base[2], so
  // they must lie inside it. No system call failed here, hence no errno text.
  if (len == 0 || sub >= len || snap >= len) return fail(nullptr);
  void* a = board::dev_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (a == MAP_FAILED) return fail("Enc mmap failed");
  c.fd = fd;
  c.area = static_cast<uint8_t*>(a);
  c.area_len = len;
  c.base[0] = c.area;
  c.base[1] = c.area + sub;
  c.base[2] = c.area + snap;
  return 0;
}

// Goes straight to the driver instead of through the pipe; enc_start_all uses it before the loop
// runs. It shares the update call with the parameter records and is told apart by its command
// word.
int do_rec_start(const enc_chn_t& c, int stream) {
  uint8_t u[dvr::kUpdateBlockSize] = {};
  put_le32(u + 4 * dvr::UB_COMMAND, dvr::UPDATE_START);
  put_le32(u + 4 * dvr::UB_STREAM, uint32_t(stream));
  if (board::dev_ioctl(c.fd, dvr::ENC_UPDATE, u, sizeof u) != 0) {
    con_perror("do_rec_start");
    return -1;
  }
  return 0;
}

// Works through physical channels. One that cannot be opened keeps `enabled` false and is left out
// of the poll set, while the others carry on.
void enc_start_all(Capture& cap) {
  for (int p = 0; p < kChannels; ++p) {
    enc_chn_t& c = cap.chn[p];
    md_stream_info s[2];
    enc_md_streams(c, s);
    do_md_init(&c.md, s);
    if (enc_open(c, p) != 0) continue;
    // The sub stream is created from its parameter block alone, without the header words that the
    // main stream's record has.
    uint8_t block[dvr::kParamBlockSize];
    for (int i = 0; i < int(dvr::kParamBlockSize / 4); ++i) put_le32(block + 4 * i, enc_block_word(c, 1, i));
    if (board::dev_ioctl(c.fd, dvr::ENC_CREATE_SUB, block, sizeof block) != 0) con_perror("enc create sub");
    do_rec_start(c, 0);
    do_rec_start(c, 1);
    c.enabled = true;
  }
  // One apply after the last channel, made directly, so the settings of all of them are handed
  // over before the first poll.
  uint8_t ap[dvr::kApplyRecordSize] = {};
  put_le32(ap + 4 * dvr::AP_FLAGS, dvr::APPLY_ALL_STREAMS);
  put_le32(ap + 4 * dvr::AP_CHANNEL_MASK, 0xFF);
  dvr_common_apply(ap);
  cap.ready = true;
}

// The handles are dropped after the descriptor is closed, since the driver was given them at
// creation. Resetting the record makes a repeated call, or one on channels that were not opened,
// do nothing harmful.
void close_channels(Capture& cap) {
  for (enc_chn_t& c : cap.chn) {
    if (c.area) board::dev_munmap(c.area, c.area_len);
    if (c.fd >= 0) board::dev_close(c.fd);
    for (uint32_t& h : c.rc_handle) {
      if (h) board::dev_user_handle_drop(h);
      h = 0;
    }
    md_release(&c.md);
    c = enc_chn_t{};
  }
}

// ---- the broker link ----
// Connects and registers. With `wait`, a connection the broker closed before
// the registration went through (it waits for it only so long) is made
// again, as a refused connection is: the thread never goes on unregistered.
bool connect_broker(Capture& cap, bool wait) {
  for (;;) {
    int fd = net::cli_conn(kCapEncPath, kEncCap0ReqPath);
    con_printf("fd_cap_enc_msg=%d\n", fd);
    if (fd >= 0) {
      cap.broker.reset(fd);
      con_printf("cap connect to fd_enc_req succ\n");
      uint8_t reg[enc_cmd_t::kSize];
      enc_cmd_encode({ENC_CMD_CAP_REG, uint16_t(cap.start.group), 0}, reg);
      if (net::writen(cap.broker.get(), reg, sizeof reg) == ssize_t(sizeof reg)) break;
      con_perror("cap registe to fd_enc_req");
      cap.broker.reset();
    } else {
      con_printf("fd_cap_enc_msg connect to fd_enc_req fail\n");
    }
    // Without `wait` this is a single attempt, paced by the caller. With it, `stop` is looked at
    // between attempts, so ending the thread can take one retry interval.
    if (!wait || cap.stop) return false;
    clk::sleep_ms(kBrokerRetryMs);
  }
  con_printf("cap registe to fd_enc_req succ\n");
  return true;
}

// Reads the body that follows some commands. On false the caller must give up the connection,
// since the next command's start can no longer be found.
bool read_param_msg(Capture& cap, enc_param_msg_t& m, const char* fail) {
  uint8_t b[enc_param_msg_t::kSize];
  if (net::readn(cap.broker.get(), b, sizeof b) != ssize_t(sizeof b)) {
    con_perror(fail);
    return false;
  }
  m = enc_param_msg_decode(b);
  return true;
}

// Queues three records in a fixed order: key frame, parameters, apply. The two state fields only
// serve the console message in take_buffer that tells how many frames passed before the key frame
// came.
void start_stream_queue(enc_chn_t& c, int phys, int stream, enc_stream_state_t& st) {
  enc_force_key(c, stream);
  st.force_key = true;
  st.since_force = 0;
  enc_send_param(stream, c);
  enc_apply_stream(stream, phys);
}

// One command from the broker. false when the connection failed.
bool broker_command(Capture& cap) {
  uint8_t b[enc_cmd_t::kSize];
  if (net::readn(cap.broker.get(), b, sizeof b) != ssize_t(sizeof b)) return false;
  const enc_cmd_t cmd = enc_cmd_decode(b);
  const int ch = enc_cmd_channel(cmd.chn), s = enc_cmd_stream(cmd.chn);
  con_printf("ch[%d], cmd[%d]\n", ch, int(cmd.cmd));
  // A command with a channel or stream out of range still has its body read before it is ignored;
  // otherwise those bytes would be taken for the next command.
  const bool valid = ch < kChannels && s < kEncStreams;
  const int phys = valid ? phys_of(ch) : 0;
  // For an invalid command this is merely some channel, so each case has to test `valid` before it
  // uses c.
  enc_chn_t& c = cap.chn[phys];
  switch (cmd.cmd) {
    case ENC_CMD_START: {
      enc_param_msg_t m;
      if (!read_param_msg(cap, m, "recv cap_enc_param")) return false;
      if (!valid) break;
      enc_stream_state_t& st = cap.st[ch][s];
      // Kept so that take_buffer can look up the resolution when the encoder announces a new
      // format.
      cap.last[s][ch] = m;
      cap.last_valid[s][ch] = true;
      enc_param_calc(s, &st, &c, m);
      // start_count counts users of the stream. Two starts and one stop leave it at 1 and running;
      // a later start recalculates the parameters and forces a key frame for the newcomer.
      if (st.start_count == 0) {
        start_stream_queue(c, phys, s, st);
        // The stream is waited on only once the driver has carried these
        // out: a stream nobody waited on starts again with a key frame of
        // its own, and the key frame forced here would come as a second
        // one, or the first one would still have the old parameters.
        cap.start_applied[ch][s] = cap.queued;
        st.running = true;
        // Makes frame_rate_report take the next timestamp as its base instead of measuring across
        // the idle time.
        st.just_started = true;
        st.frames = 0;
        ++st.start_count;
      } else if (st.running) {
        start_stream_queue(c, phys, s, st);
        ++st.start_count;
      }
      break;
    }
    case ENC_CMD_STOP: {
      con_printf("stop cap = %d, ch = %d\n", int(cap.start.group), ch);
      if (!valid) break;
      enc_stream_state_t& st = cap.st[ch][s];
      // The first test keeps a surplus stop from taking the count below zero.
      if (st.start_count > 0 && --st.start_count == 0) {
        con_printf("stop rec..........................\n");
        // Nothing is sent to the driver. The stream just leaves the poll set, unless motion
        // detection needs it.
        st.running = false;
      }
      break;
    }
    case ENC_CMD_PARAM: {
      con_printf("ENC_CMD_PARAM, ch=%d\n", ch);
      enc_param_msg_t m;
      if (!read_param_msg(cap, m, "recv cap_enc_param2")) return false;
      if (!valid) break;
      enc_stream_state_t& st = cap.st[ch][s];
      cap.last[s][ch] = m;
      cap.last_valid[s][ch] = true;
      enc_param_calc(s, &st, &c, m);
      // A stopped stream only has its record updated; nothing is queued until it is started.
      if (st.running) start_stream_queue(c, phys, s, st);
      break;
    }
    case ENC_CMD_RESTART: {
      con_printf("enc restart, cap = %d, ch = %d\n", int(cap.start.group), ch);
      if (!valid) break;
      enc_stream_state_t& st = cap.st[ch][s];
      if (st.running) {
        // Only a key frame and an apply: the parameters have not changed, so they are not sent
        // again.
        enc_force_key(c, s);
        st.force_key = true;
        st.since_force = 0;
        enc_apply_stream(s, phys);
      }
      break;
    }
    case ENC_CMD_PARAM_ALL: {
      con_printf("ENC_CMD_PARAM_ALL\n");
      enc_param_msg_t m;
      if (!read_param_msg(cap, m, "recv cap_enc_param")) return false;
      // Only the stream part of the command matters here; the channel part is not looked at.
      if (s >= kEncStreams) break;
      uint32_t mask = 0;
      for (int i = 0; i < kChannels; ++i) {
        const int p = phys_of(i);
        cap.last[s][i] = m;
        cap.last_valid[s][i] = true;
        enc_param_calc(s, &cap.st[i][s], &cap.chn[p], m);
        enc_send_param(s, cap.chn[p]);
        mask |= 1u << p;
      }
      // One apply covers all channels gathered in the mask, and unlike a single parameter change
      // no key frame is forced.
      enc_apply_send(s == 0 ? dvr::APPLY_MAIN_STREAM : dvr::APPLY_SUB_STREAM, mask);
      break;
    }
    case ENC_CMD_REC_OSD: {
      // The head (x, y, width, height) and the bitmap go to the encoder,
      // which draws them into every picture of the stream until the
      // stream's record overlay is switched off.
      uint8_t rec[dvr::kRecOsdRecordSize] = {};
      // The head is read straight into its place in the record, and the two assertions below tie
      // the layout so that the bitmap follows it directly.
      uint8_t* head = rec + 4 * dvr::RO_X;
      static_assert(4 * dvr::RO_X + kRecOsdHeadSize == dvr::kRecOsdBitmapOffset);
      static_assert(dvr::kRecOsdBitmapOffset + kRecOsdMax - kRecOsdHeadSize == dvr::kRecOsdRecordSize);
      if (net::readn(cap.broker.get(), head, kRecOsdHeadSize) != ssize_t(kRecOsdHeadSize)) return false;
      // Width times height is formed in 64 bits: 65536 by 65536 would be 0 in 32 bits and pass the
      // size test. The test must come before the read, which goes into a fixed buffer.
      const uint64_t bytes = uint64_t(get_le32(head + 8)) * get_le32(head + 12);
      if (bytes + kRecOsdHeadSize > kRecOsdMax) return false;
      if (bytes && net::readn(cap.broker.get(), rec + dvr::kRecOsdBitmapOffset, size_t(bytes)) != ssize_t(bytes))
        return false;
      // Checked only after the head and bitmap have been read, so an ignored overlay leaves the
      // connection in step.
      if (!valid || c.fd < 0) break;
      put_le32(rec + 4 * dvr::RO_STREAM, uint32_t(s));
      if (board::dev_ioctl(c.fd, dvr::ENC_REC_OSD, rec, sizeof rec) != 0) con_perror("enc rec osd");
      break;
    }
    case ENC_CMD_REC_OSD_OFF: {
      if (!valid || c.fd < 0) break;
      uint8_t w[4];
      put_le32(w, uint32_t(s));
      if (board::dev_ioctl(c.fd, dvr::ENC_REC_OSD_OFF, w, sizeof w) != 0) con_perror("enc rec osd off");
      break;
    }
    case ENC_CMD_SNAPSHOT: {
      // snap_state is 0 when idle, 1 when asked for and 2 once the loop waits on it. A request
      // during a pending snapshot is ignored.
      if (!valid || c.fd < 0 || c.snap_state != 0) break;
      c.snap_state = 1;
      uint8_t u[dvr::kUpdateBlockSize] = {};
      put_le32(u + 4 * dvr::UB_COMMAND, dvr::UPDATE_SNAPSHOT);
      put_le32(u + 4 * dvr::UB_SNAPSHOT, 1);
      if (board::dev_ioctl(c.fd, dvr::ENC_UPDATE, u, sizeof u) != 0) {
        con_perror("snapshot_trigger error");
        // Back to idle, or later requests for this channel would all be turned away.
        c.snap_state = 0;
      }
      break;
    }
    case ENC_CMD_DEV_START:
      con_printf("enc_resume\n");
      cap.paused = false;
      break;
    case ENC_CMD_DEV_STOP:
      con_printf("enc_pause\n");
      cap.paused = true;
      break;
    default: break;
  }
  return true;
}

// ---- the front-chip server ----
void connect_front_chip(Capture& cap) {
  const int64_t now = clk::monotonic_ms();
  if (now < cap.front_retry_ms) return;
  // Set before the attempt, so a failed one also waits its full interval. The function does not
  // sleep, as frames are taken on the same thread.
  cap.front_retry_ms = now + kFrontChipRetryMs;
  int fd = net::cli_conn(kFrontChipPath, kMotionClientPath);
  if (fd < 0) return;
  // Holds the descriptor until registration has gone through; the early return closes it.
  UniqueFd f(fd);
  uint8_t reg[front_chip_msg_t::kSize];
  front_chip_msg_t m;
  m.kind = FCHIP_REGISTER;
  m.word = kFrontChipMotionClient;
  front_chip_msg_encode(m, reg);
  if (net::writen(fd, reg, sizeof reg) != ssize_t(sizeof reg)) {
    con_perror("send motion reg info fail");
    return;
  }
  cap.front = std::move(f);
}

void motion_setup(enc_chn_t& c) {
  md_stream_info s[2];
  enc_md_streams(c, s);
  md_release(&c.md);
  do_md_init(&c.md, s);
}

void front_chip_message(Capture& cap) {
  uint8_t b[front_chip_msg_t::kSize];
  if (net::readn(cap.front.get(), b, sizeof b) != ssize_t(sizeof b)) {
    con_perror("recv motion config fail");
    // The connection is closed, and the loop makes a new one once the retry time allows.
    cap.front.reset();
    return;
  }
  const front_chip_msg_t m = front_chip_msg_decode(b);
  if (m.word >= uint32_t(kChannels) || (m.kind != FCHIP_MOTION_SENSITIVITY && m.kind != FCHIP_MOTION_AREA)) return;
  enc_chn_t& c = cap.chn[phys_of(int(m.word))];
  // Both message kinds carry the sensitivity, so an area message sets it too. Too large a value
  // becomes the last valid index.
  c.md.sensitivity = int(std::min<uint32_t>(m.value, kMdSensitivities - 1));
  if (m.kind == FCHIP_MOTION_AREA) c.md.area = md_area_rows(m.area.data());
  motion_setup(c);
}

// ---- frames ----
// The snapshot appears under its name only whole: it is written to a
// private file beside it and renamed into place, so a reader that takes the
// name (the alarm mail renames it) never gets a picture still being written,
// and never keeps an inode that a later snapshot goes on writing into.
void write_snapshot(int ch, const uint8_t* data, uint32_t len) {
  char name[8];
  // Channel 3, for example, becomes "/03" below the root path.
  std::snprintf(name, sizeof name, "/%02d", ch);
  const std::string target = root_path(name);
  // Placed in the target's own directory, since rename works only within one file system.
  std::string tmp = target + ".snap.XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    con_perror("open file");
    return;
  }
  ::fchmod(fd.get(), 0644);
  if (net::writen(fd.get(), data, len) != ssize_t(len)) {
    con_perror("write file");
    ::unlink(tmp.c_str());
    return;
  }
  // Closed before the rename, so the file carries its final name only when the writing is over.
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    con_perror("write file");
    ::unlink(tmp.c_str());
  }
}

// Reports once at least 10000 ms have added up. At 40 ms a frame the first report comes at frame
// 251, as the first frame only sets the base: 251 * 1000 / 10000 gives 25. Later ones come every
// 250 frames.
void frame_rate_report(Capture& cap, int ch, int s, enc_stream_state_t& st, uint32_t t) {
  ++st.frames;
  if (st.just_started) {
    st.just_started = false;
    st.acc_ms = 0;
  } else {
    st.acc_ms += t - st.prev_ms;
    if (st.acc_ms > 9999) {
      con_printf("stream[%d],ch[%d], fr=%2.1f\n", s, ch, double(st.frames) * 1000.0 / double(st.acc_ms));
      uint8_t b[frame_stat_t::kSize];
      frame_stat_encode({uint32_t(ch), uint32_t(s), uint32_t(uint64_t(st.frames) * 1000 / st.acc_ms)}, b);
      if (!cap.stat_wr || net::writen(cap.stat_wr.get(), b, sizeof b) != ssize_t(sizeof b))
        con_printf("send frame stat info fail..........\n");
      st.frames = 0;
      st.acc_ms = 0;
    }
  }
  st.prev_ms = t;
}

// One buffer of stream s of logical channel ch. Returns the motion bit.
uint32_t take_buffer(Capture& cap, int ch, enc_chn_t& c, int s) {
  // Indexed by s, the snapshot call being entry 2.
  static constexpr unsigned long kGet[3] = {dvr::ENC_GET_MAIN, dvr::ENC_GET_SUB, dvr::ENC_GET_SNAPSHOT};
  // The descriptor followed by the driver's record, which is the form enc_bs_release takes. After
  // a successful get, the buffer must either be accepted by frame_add or be released here; each
  // path below does exactly one of the two.
  uint8_t drv[kDrvBufSize];
  put_le32(drv, uint32_t(c.fd));
  uint8_t* rec = drv + 4;
  if (board::dev_ioctl(c.fd, kGet[s], rec, dvr::kBitstreamRecordSize) != 0) {
    con_printf("poll stream%d ch%d error\n", s, ch);
    return 0;
  }
  auto word = [&](int i) { return get_le32(rec + 4 * i); };
  const uint8_t* end = c.area + c.area_len;
  // Compares by subtraction, so a large offset and length cannot wrap. With 1000 bytes left,
  // offset 900 and length 200 fail because 200 exceeds the remaining 100.
  auto inside = [&](const uint8_t* base, uint64_t off, uint64_t len) {
    return base >= c.area && base <= end && off <= uint64_t(end - base) && len <= uint64_t(end - base) - off;
  };
  if (s == kSnapStream) {
    if (c.snap_state == 2) {
      if (inside(c.base[2], word(dvr::BS_OFFSET), word(dvr::BS_LENGTH)))
        write_snapshot(ch, c.base[2] + word(dvr::BS_OFFSET), word(dvr::BS_LENGTH));
      // Idle again even when the picture could not be written, so the next request is accepted.
      c.snap_state = 0;
    } else {
      con_printf("null snap %d got\n", ch);
    }
    enc_bs_release(drv);
    return 0;
  }
  enc_stream_state_t& st = cap.st[ch][s];
  // Milliseconds modulo 2^32, which wrap about every 49.7 days; take differences rather than
  // comparing two values directly.
  const uint32_t t = word(dvr::BS_SEC) * 1000u + word(dvr::BS_USEC) / 1000u;
  if (word(dvr::BS_NEW_FORMAT) == 1) {
    // The format changes here, not when the parameters arrive, so frames still encoded in the old
    // size keep the old code. Without a stored message the current one stays.
    const int fmt = cap.last_valid[s][ch] ? cap.last[s][ch].param[EP_RESOLUTION] : st.encode_format;
    con_printf("$$$$$$$$$ ch=%d, old format=%d, get new encode format=%d $$$$$$$$$\n", ch, st.encode_format, fmt);
    st.encode_format = fmt;
  }
  uint32_t moved = 0;
  if (c.md.stream == s) {
    // With an interval of 5, the fifth, tenth and so on buffer is analysed. This happens whether
    // or not anyone has started the stream.
    if (++c.md.frame_count >= c.md.interval) {
      c.md.frame_count = 0;
      const uint64_t mb_off = word(dvr::BS_MB_OFFSET);
      // Only the start is checked here; md_analyse is told how many bytes remain up to the end of
      // the area.
      if (inside(c.base[s], mb_off, 0)) {
        const uint8_t* mb = c.base[s] + mb_off;
        md_analyse(mb, size_t(end - mb), &c.md.param, &c.md.result, &c.md.model);
        if (c.md.result.count >= c.md.alarm_th) {
          // Cleared so that the next report needs a fresh count. The bit is that of the logical
          // channel.
          c.md.result.count = 0;
          moved = 1u << ch;
        }
      }
    }
  }
  const uint32_t off = word(dvr::BS_OFFSET), len = word(dvr::BS_LENGTH);
  // A frame of a stream whose start is not carried out yet (the motion
  // stream, waited on anyway) predates its forced key frame and parameters.
  const bool wanted = st.running && start_applied(cap, ch, s);
  // The buffer goes back to the driver at once, yet the motion bit is still returned, so detection
  // works on a stream nobody records.
  if (!wanted || !inside(c.base[s], off, len) || len == 0) {
    if (wanted) con_printf("bitstream outside its buffer, stream%d ch%d\n", s, ch);
    enc_bs_release(drv);
    cap.returned_unrequested.fetch_add(1, std::memory_order_relaxed);
    return moved;
  }
  frame_rate_report(cap, ch, s, st, t);
  const bool key = word(dvr::BS_KEY) != 0;
  if (st.force_key) {
    if (key) {
      con_printf("stream[%d], ch[%d] I, [%d] p frames from recent force\n", s, ch, int(st.since_force));
      st.force_key = false;
      st.since_force = 0;
    } else {
      ++st.since_force;
    }
  }
  const uint8_t rate = uint8_t(dvr::untag(enc_block_word(c, s, dvr::PB_FRAME_RATE)));
  // On success the frame store holds the release record, and releasing is no longer this
  // function's task. The sequence number advances even when the add fails, so a lost frame leaves
  // a gap in it.
  if (frame_add(len, c.base[s] + off, key ? FRAME_TYPE_KEY : FRAME_TYPE_OTHER, uint8_t(s), uint16_t(ch),
                uint16_t(st.encode_format), uint16_t(st.video_system), st.seq++, t, uint16_t(st.ref_count),
                st.audio_flag, rate, nullptr, drv, sizeof drv) != 0) {
    con_printf("frame add fail\n");
    enc_bs_release(drv);
    cap.add_failed.fetch_add(1, std::memory_order_relaxed);
  } else {
    cap.frames_added.fetch_add(1, std::memory_order_relaxed);
  }
  return moved;
}

// ---- the encoder thread ----
void cap0_enc_proc(Capture& cap) {
  // Started before the priority change: on Linux a new thread inherits its creator's nice value,
  // so the apply thread keeps the original one.
  cap.apply = std::thread([&cap] { enc_apply_proc(cap, cap.apply_rd.get()); });
  const int tid = gettid_();
  errno = 0;
  int prio = ::getpriority(PRIO_PROCESS, id_t(tid));
  con_printf("cap_enc old prio = %d\n", prio);
  if (::setpriority(PRIO_PROCESS, id_t(tid), prio + kNiceStep) != 0) con_perror("setpriority");
  con_printf("cap_enc new prio = %d\n", ::getpriority(PRIO_PROCESS, id_t(tid)));
  con_printf("kiv-pid : cap0_enc_proc=%d\n", int(::getpid()));
  set_thread_name("cap0_enc_proc");

  // Returns false only when a stop was asked for. No device is open at this point.
  if (!connect_broker(cap, true)) {
    close_channels(cap);
    return;
  }
  const bool pal = cap.start.pal != 0;
  con_printf("width = %d, height = %d\n", 352, pal ? 288 : 240);
  for (int i = 0; i < kChannels; ++i) {
    const int p = phys_of(i);
    // The parameters are picked by logical channel, while the record they fill is that of the
    // physical one.
    enc_chn_init(&cap.chn[p], p, pal, int(cap.start.encode_format), cap.start.main[size_t(i)].data());
    cap.st[i][0] = enc_stream_state_t{};
    cap.st[i][0].encode_format = int(cap.start.encode_format);
    cap.st[i][0].video_system = pal ? 0 : 1;
    cap.st[i][1] = enc_stream_state_t{};
    // The sub stream starts at resolution code 1 whatever the system's encode format is.
    cap.st[i][1].encode_format = 1;
    cap.st[i][1].video_system = pal ? 0 : 1;
  }
  enc_start_all(cap);

  std::vector<pollfd> fds;
  while (!cap.stop) {
    cap.cpu_us.store(clk::thread_cpu_us(), std::memory_order_relaxed);
    // 1. The poll set.
    fds.clear();
    // Positions 0 and 1 are fixed, and the code after the wait reads fds[1] directly. New entries
    // must go behind them.
    fds.push_back({cap.wake.get(), POLLIN, 0});
    fds.push_back({cap.applied_fd.get(), POLLIN, 0});  // a start carried out: its stream joins
    int broker_i = -1, front_i = -1;
    // A lost broker does not end the loop: streams already running go on while one attempt is made
    // per interval.
    if (cap.ready && !cap.broker) {
      const int64_t now = clk::monotonic_ms();
      if (now >= cap.broker_retry_ms) {
        cap.broker_retry_ms = now + kBrokerRetryMs;
        connect_broker(cap, false);
      }
    }
    if (cap.ready && cap.broker) {
      broker_i = int(fds.size());
      fds.push_back({cap.broker.get(), POLLIN, 0});
    }
    for (int ch = 0; ch < kChannels; ++ch) {
      enc_chn_t& c = cap.chn[phys_of(ch)];
      // Cleared on every pass, so a channel left out of this poll set cannot be read through an
      // index from the previous one.
      c.poll_index = -1;
      // While paused no buffer is taken, so the channels are not waited on.
      if (!c.enabled || c.fd < 0 || cap.paused) continue;
      // Only the streams somebody takes frames of are waited on: a started
      // one and the motion stream. The board's encoder encodes no other
      // (it would only come back at once).
      short ev = 0;
      for (int s = 0; s < kEncStreams; ++s)
        if ((cap.st[ch][s].running && start_applied(cap, ch, s)) || c.md.stream == s)
          ev |= s == 0 ? dvr::kEvMain : dvr::kEvSub;
      if (c.snap_state == 1) {
        ev |= dvr::kEvSnapshot;
        // From now on take_buffer accepts the picture. The event stays requested in state 2 until
        // it arrives.
        c.snap_state = 2;
      } else if (c.snap_state == 2) {
        ev |= dvr::kEvSnapshot;
      }
      c.poll_index = int(fds.size());
      fds.push_back({c.fd, ev, 0});
    }
    if (!cap.front) connect_front_chip(cap);
    if (cap.ready && cap.front) {
      front_i = int(fds.size());
      fds.push_back({cap.front.get(), POLLIN, 0});
    }
    // 2. Wait.
    int n = board::dev_poll(fds.data(), nfds_t(fds.size()), kPollTimeoutMs);
    // The result fields mean nothing after a failure, so the pass is abandoned. A signal is not
    // worth a message.
    if (n < 0) {
      if (errno != EINTR) con_perror("video cap enc select fail");
      continue;
    }
    if (cap.stop) break;
    // Reading resets the counter, however many records were added; left unread, it would make each
    // following poll return at once.
    if (fds[1].revents & POLLIN) {
      eventfd_t v;
      (void)!::eventfd_read(cap.applied_fd.get(), &v);
    }
    // 3. A command from the broker.
    if (broker_i >= 0 && (fds[size_t(broker_i)].revents & (POLLIN | POLLHUP | POLLERR))) {
      // A hang-up or error also leads here: the read then fails and the connection is dropped for
      // a later retry. One command is handled per pass.
      if (!broker_command(cap)) cap.broker.reset();
    }
    // 4. Buffers.
    uint32_t mask = 0;
    // `paused` is tested again because the command just handled may have set it after the poll set
    // was built.
    for (int ch = 0; ch < kChannels && !cap.paused; ++ch) {
      enc_chn_t& c = cap.chn[phys_of(ch)];
      if (!c.enabled || c.fd < 0 || c.poll_index < 0) continue;
      const short rev = fds[size_t(c.poll_index)].revents;
      if (rev & dvr::kEvMain) mask |= take_buffer(cap, ch, c, 0);
      if (rev & dvr::kEvSub) mask |= take_buffer(cap, ch, c, 1);
      // Taken only in state 2, the state in which the loop waits for it.
      if ((rev & dvr::kEvSnapshot) && c.snap_state == 2) take_buffer(cap, ch, c, kSnapStream);
    }
    // 5. Motion.
    if (mask != 0 && cap.front) {
      // One word carries the bits of all logical channels with motion in this pass; without motion
      // nothing is sent.
      uint8_t b[4];
      put_le32(b, mask);
      if (net::writen(cap.front.get(), b, sizeof b) != ssize_t(sizeof b)) {
        con_perror("send motion result fail");
        // This can happen after the poll set was built, which is why the next step tests cap.front
        // again besides its index.
        cap.front.reset();
      } else {
        cap.motion_reports.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // 6. Motion settings.
    if (front_i >= 0 && cap.front && (fds[size_t(front_i)].revents & (POLLIN | POLLHUP | POLLERR)))
      front_chip_message(cap);
  }
  cap.broker.reset();
  cap.front.reset();
  close_channels(cap);
}

}  // namespace

// ---- tables and calculations ----

EncSize enc_size(bool ntsc, int resolution) {
  if (resolution < 0 || resolution > 7) resolution = kDefaultResolution;
  return ntsc ? kNtscSizes[resolution] : kPalSizes[resolution];
}

// The largest table entry is 41, so the limit of 51 would matter only if the table were edited.
int enc_quality_q(int quality) {
  int q = quality >= 0 && quality <= 20 ? kQualityQ[quality] : kFallbackQ;
  return q > 51 ? kFallbackQ : q;
}

// With the top bit set, the other seven bits count units of 8192: 0x8A gives 10 * 8192 = 81920.
// Otherwise the byte is a table index, and 13 or more gives 512000.
uint32_t enc_bit_rate(uint8_t b) {
  if (b & 0x80) return uint32_t(b & 0x7F) * 8192u;
  return kBitRates[b <= 12 ? b : kDefaultBitRateIndex];
}

// Reads the create record, so it reflects the latest calculation even if the driver has not been
// given it yet.
void enc_md_streams(const enc_chn_t& c, md_stream_info out[2]) {
  for (int s = 0; s < kEncStreams; ++s) {
    const auto& cr = c.create[s];
    out[s].resolution = c.res[s];
    out[s].frame_rate = int(dvr::untag(cr[size_t(kBlockFirstWord + dvr::PB_FRAME_RATE)]));
    out[s].width = int(cr[size_t(kBlockFirstWord + dvr::PB_WIDTH)]);
    out[s].height = int(cr[size_t(kBlockFirstWord + dvr::PB_HEIGHT)]);
  }
}

// Clears the whole channel, with its descriptor, mapping and handles, so it must run only while
// the channel is closed. cap0_enc_proc calls it before enc_start_all.
void enc_chn_init(enc_chn_t* c, int phys, bool pal, int encode_format, const uint8_t main_param[8]) {
  // The motion area starts cleared: nothing moves until the alarm module
  // sends the channel's area.
  *c = enc_chn_t{};
  // Main stream: the template of the video system at the system encode
  // format, with the channel's frame rate and key interval.
  hw(*c, 0, dvr::CR_CHANNEL) = uint32_t(phys);
  hw(*c, 0, dvr::CR_RES_FLAG_A) = 1;
  hw(*c, 0, dvr::CR_RES_FLAG_B) = 1;
  hw(*c, 0, dvr::CR_7) = 1;
  hw(*c, 0, dvr::CR_9) = 2;
  hw(*c, 0, dvr::CR_RES_FLAG_C) = 0;
  hw(*c, 0, dvr::CR_RES_FLAG_D) = 1;
  hw(*c, 0, dvr::CR_RES_FLAG_E) = 1;
  fill_block_template(*c, 0, pal, kMainTplInitQ, kMainTplMaxQ, kMainTplMinQ);
  // Replaces the template's 352-wide size and, for codes 1, 3 and 7, the flags set above.
  apply_resolution(*c, 0, encode_format, !pal, 1);
  c->res[0] = encode_format >= 0 && encode_format <= 7 ? encode_format : kDefaultResolution;
  // Integer division: 25 gives 5, and 12 gives 2.
  enc_block_word(*c, 0, dvr::PB_FRAME_RATE) = main_param[EP_FRAME_RATE] / 5u;
  enc_block_word(*c, 0, dvr::PB_KEY_INTERVAL) = main_param[EP_KEY_INTERVAL] / 10u;
  // Sub stream: its header is empty but for the channel.
  hw(*c, 1, dvr::CR_CHANNEL) = uint32_t(phys);
  fill_block_template(*c, 1, pal, kSubTplInitQ, kSubTplMaxQ, kSubTplMinQ);
  c->res[1] = 1;
  // 5 for PAL and 6 for NTSC.
  enc_block_word(*c, 1, dvr::PB_FRAME_RATE) = uint32_t(pal ? 25 : 30) / 5u;
  enc_block_word(*c, 1, dvr::PB_KEY_INTERVAL) = 20u / 10u;
  for (int s = 0; s < kEncStreams; ++s) {
    // Overwrites the template's three quantisers with one common value.
    for (int w = dvr::PB_INIT_Q; w <= dvr::PB_MIN_Q; ++w) enc_block_word(*c, s, w) = dvr::tag(kCreateQ);
    enc_block_word(*c, s, dvr::PB_RATE_CONTROL) = c->rc_handle[s];
  }
  c->rc[0] = {1, kCbrMaxRate, 0, dvr::kRateControlMarker, dvr::kRateControlMarker};
  c->rc[1] = {1, 0x60000, 0, dvr::kRateControlMarker, dvr::kRateControlMarker};
  rc_publish(*c, 0);
  rc_publish(*c, 1);
}

// Changes only the records in memory; enc_send_param and an apply must follow before a running
// encoder is affected. Returns -1 without touching anything when an argument is unusable.
int enc_param_calc(int stream, enc_stream_state_t* st, enc_chn_t* c, const enc_param_msg_t& m) {
  if (!st || !c || stream < 0 || stream >= kEncStreams) return -1;
  const int s = stream;
  const auto& p = m.param;
  md_stream_info before[2];
  // Taken before the size is changed, for the comparison at the end.
  enc_md_streams(*c, before);
  // 1. The stream state.
  st->audio_flag = p[EP_AUDIO];
  st->ref_count = m.ref_count;
  st->video_system = m.video_system;
  // 2-3. Size and resolution flags.
  const bool ntsc = m.video_system == 1;
  int res = p[EP_RESOLUTION];
  // Corrected before use, so the size, the flags and the stored code agree.
  if (res > 7) res = kDefaultResolution;
  apply_resolution(*c, s, res, ntsc, m.one);
  // 4. Rate and key interval.
  enc_block_word(*c, s, dvr::PB_FRAME_RATE) = p[EP_FRAME_RATE];
  enc_block_word(*c, s, dvr::PB_KEY_INTERVAL) = p[EP_KEY_INTERVAL];
  con_printf("xxxxxxxxxxx s = %d, frames = %d\n", s, int(p[EP_FRAME_RATE]));
  c->res[s] = res;
  // 5-6. Quantiser and bit rate.
  const uint32_t init_q = uint32_t(enc_quality_q(p[EP_QUALITY]));
  const uint32_t bit_rate = enc_bit_rate(p[EP_BIT_RATE]);
  uint32_t max_q, min_q;
  auto& rc = c->rc[s];
  // Only 1 selects variable bit rate; any other value means constant.
  if (p[EP_RATE_MODE] == 1) {
    // 7. Variable bit rate.
    enc_block_word(*c, s, dvr::PB_BIT_RATE) = 0;
    rc[0] = 1;
    rc[1] = bit_rate;
    rc[2] = 0;
    // Quality 10 gives 24 as start and minimum and 44 as maximum. Quality 6 starts at 41, where 61
    // is cut to 50.
    max_q = std::min<uint32_t>(init_q + 20, 50);
    min_q = init_q;
  } else {
    // 8. Constant bit rate.
    enc_block_word(*c, s, dvr::PB_BIT_RATE) = bit_rate;
    rc[1] = kCbrMaxRate;
    // The streams differ in the first and third rate-control word and in the quantiser limits,
    // where the sub stream may go up to 50 and the main stream to 45.
    if (s == 0) {
      rc[0] = 1;
      rc[2] = 3000;
      max_q = kMainTplMaxQ;
      min_q = kMainTplMinQ;
    } else {
      rc[0] = 0;
      rc[2] = 10;
      max_q = 50;
      min_q = kSubTplMinQ;
    }
    // Leaves a quarter of headroom for high rates: 2048000 gets a ceiling of 2560000, while
    // 1024000 keeps 1572864.
    if (kCbrMaxRate <= bit_rate) rc[1] = uint32_t(uint64_t(bit_rate) * 5 / 4);
    con_printf("cbr dest = %d, init_q = %d, max_q = %d, min_q = %d\n", int(bit_rate), int(init_q), int(max_q),
               int(min_q));
  }
  rc_publish(*c, s);
  // 9. Quantisers, and the motion set-up when its stream changed (or the
  // motion stream's picture size did).
  enc_block_word(*c, s, dvr::PB_INIT_Q) = dvr::tag(init_q);
  enc_block_word(*c, s, dvr::PB_MAX_Q) = dvr::tag(max_q);
  enc_block_word(*c, s, dvr::PB_MIN_Q) = dvr::tag(min_q);
  md_stream_info after[2];
  enc_md_streams(*c, after);
  const int md_stream = try_select_md_stream(after);
  const bool size_changed =
      c->md.stream == s && (before[s].width != after[s].width || before[s].height != after[s].height);
  // While the chosen stream and its picture size stay the same, the running motion state is kept;
  // rebuilding it for each quality change would discard what it has gathered.
  if (md_stream != c->md.stream || size_changed) {
    md_release(&c->md);
    do_md_init(&c->md, after);
  }
  st->video_system = m.video_system;
  return 0;
}

// Gathers the changeable words from the create record into the driver's update layout. The
// rate-control words are not copied in; their handle is passed.
std::array<uint32_t, kUpdateWords> enc_update_params(const enc_chn_t& c, int stream) {
  std::array<uint32_t, kUpdateWords> u{};
  const auto& cr = c.create[stream];
  auto blk = [&](int n) { return cr[size_t(kBlockFirstWord + n)]; };
  u[dvr::UB_COMMAND] = dvr::UPDATE_PARAMS;
  u[dvr::UB_SNAPSHOT] = 0;
  u[dvr::UB_STREAM] = uint32_t(stream);
  // These go into consecutive words from UB_RES_FLAGS in exactly this order, so the order of the
  // list is part of the layout. Flag E is not among them.
  const int header[5] = {dvr::CR_RES_FLAG_A, dvr::CR_RES_FLAG_B, dvr::CR_7, dvr::CR_RES_FLAG_C, dvr::CR_RES_FLAG_D};
  for (int i = 0; i < 5; ++i) u[size_t(dvr::UB_RES_FLAGS + i)] = cr[size_t(header[i])];
  u[dvr::UB_16] = 1;
  u[dvr::UB_FRAME_RATE] = blk(dvr::PB_FRAME_RATE);
  u[dvr::UB_BIT_RATE] = blk(dvr::PB_BIT_RATE);
  u[dvr::UB_KEY_INTERVAL] = blk(dvr::PB_KEY_INTERVAL);
  u[dvr::UB_WIDTH] = blk(dvr::PB_WIDTH);
  u[dvr::UB_HEIGHT] = blk(dvr::PB_HEIGHT);
  u[dvr::UB_INIT_Q] = blk(dvr::PB_INIT_Q);
  u[dvr::UB_MAX_Q] = blk(dvr::PB_MAX_Q);
  u[dvr::UB_MIN_Q] = blk(dvr::PB_MIN_Q);
  u[dvr::UB_25] = dvr::tag(0x14);
  u[dvr::UB_RATE_CONTROL] = c.rc_handle[stream];
  return u;
}

int enc_capture_start(const enc_start_t& start, int stat_fd) {
  Capture& cap = C();
  std::lock_guard<std::mutex> lk(cap.life);
  // Takes ownership of stat_fd whatever the outcome, so the caller must not close it even after
  // -1.
  UniqueFd stat(stat_fd);
  if (cap.thread.joinable()) return -1;
  int p[2];
  // Close-on-exec matters here: a child process holding the write end would keep the apply thread
  // from seeing the end of the pipe.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  cap.apply_rd.reset(p[0]);
  cap.apply_wr.reset(p[1]);
  int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w < 0) return -1;
  cap.wake.reset(w);
  // Non-blocking, so the read that empties it cannot stall the loop.
  w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w < 0) return -1;
  cap.applied_fd.reset(w);
  // Both counts and the stored targets start over together; a target left from an earlier run
  // would not fit the new numbering.
  cap.applied = 0;
  cap.queued = 0;
  for (auto& row : cap.start_applied)
    for (uint64_t& v : row) v = 0;
  cap.stat_wr = std::move(stat);
  cap.start = start;
  cap.stop = false;
  cap.ready = false;
  cap.paused = false;
  cap.broker_retry_ms = cap.front_retry_ms = 0;
  for (auto& row : cap.last_valid)
    for (bool& v : row) v = false;
  cap.frames_added = cap.add_failed = cap.returned_unrequested = cap.motion_reports = 0;
  try {
    // Comes last, because the new thread uses everything set above without taking the lock.
    cap.thread = std::thread([&cap] { cap0_enc_proc(cap); });
  } catch (...) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", -1);
    return -1;
  }
  return 0;
}

void enc_capture_stop() {
  Capture& cap = C();
  std::lock_guard<std::mutex> lk(cap.life);
  if (!cap.thread.joinable()) return;
  // Set before the wake-up, so the loop finds it when the poll returns.
  cap.stop = true;
  if (cap.wake) (void)!::eventfd_write(cap.wake.get(), 1);
  // Joined first: this thread creates the apply thread and writes to the pipe, so neither may be
  // touched until it has ended.
  cap.thread.join();
  cap.apply_wr.reset();  // the apply thread reads the end of the pipe and ends
  if (cap.apply.joinable()) cap.apply.join();
  cap.apply_rd.reset();
  cap.stat_wr.reset();
  cap.wake.reset();
  cap.applied_fd.reset();
  // Left until the apply thread has been joined, as that thread calls dvr_common_apply.
  dvr_common_close();
}

void enc_capture_set_apply_hook(std::function<void(uint32_t type)> hook) {
  Capture& cap = C();
  std::lock_guard<std::mutex> lk(cap.hook_lock);
  // The apply thread may already hold a copy of the old hook, which can still run once after this
  // returns.
  cap.apply_hook = std::move(hook);
}

// Passing null restores equal logical and physical numbers.
void enc_set_channel_map(int (*map)(int)) { g_map.store(map); }

// The counters are read one after another, so under load they need not belong to the same moment.
EncCaptureStats enc_capture_stats() {
  Capture& cap = C();
  EncCaptureStats s;
  s.frames_added = cap.frames_added.load();
  s.add_failed = cap.add_failed.load();
  s.returned_unrequested = cap.returned_unrequested.load();
  s.motion_reports = cap.motion_reports.load();
  s.cpu_us = cap.cpu_us.load();
  return s;
}

}  // namespace kiv::media
