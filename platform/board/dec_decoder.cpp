#include "board/dec_decoder.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "base/clock.h"
#include "base/thread_name.h"
#include "board/dvr_disp.h"
#include "protocol/bytes.h"

namespace kiv::board {

using namespace disp;
using proto::get_le32;
using proto::put_le32;

namespace {

constexpr int kBuffers = 3;
constexpr uint32_t kBufferBytes = (kDecWindowBytes / kBuffers) & ~uint32_t(4095);
enum class Buf { Free, Handed, Queued };

}  // namespace

struct SlotDecoder::Impl {
  int slot;
  const uint8_t* window = nullptr;
  std::mutex lock;
  std::condition_variable wake;
  Buf state[kBuffers] = {};
  uint32_t gen[kBuffers] = {};
  uint32_t length[kBuffers] = {};
  std::deque<int> queue;
  bool stopping = false;
  bool busy = false;  // a thread decodes (under `lock`): the decoder below is its own meanwhile
  SlotDecodeStats st;
  AVFrame* latest = nullptr;  // under `lock`; holds no picture while its buf[0] is null
  std::thread worker;
  // The decoder, made by the first to decode. The sample is copied once,
  // into a reference-counted packet from a pool (the decoder keeps it
  // without a copy of its own); the pictures move into `latest` without an
  // allocation.
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  AVBufferPool* packets = nullptr;
  bool made = false;
  // The painter's own.
  SwsContext* sws = nullptr;
  AVFrame* shown = nullptr;

  void make_decoder() {
    made = true;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx) {
      ctx->thread_count = 1;
      ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;  // each picture out as soon as it is in
      if (avcodec_open2(ctx, codec, nullptr) != 0) avcodec_free_context(&ctx);
    }
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    packets = av_buffer_pool_init(kBufferBytes + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
  }

  // Decodes buffer b (`busy` is this thread's, `lock` not held), then frees
  // it under the lock: the buffer is free for the next sample.
  void decode(int b, uint32_t len) {
    if (!made) make_decoder();
    AVBufferRef* buf = len > 0 && packets ? av_buffer_pool_get(packets) : nullptr;
    if (buf) {
      std::memcpy(buf->data, window + size_t(b) * kBufferBytes, len);
      std::memset(buf->data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    }
    int pictures = 0;
    bool bad = false;
    if (ctx && pkt && frame && buf) {
      pkt->buf = buf;
      pkt->data = buf->data;
      pkt->size = int(len);
      if (avcodec_send_packet(ctx, pkt) != 0) bad = true;
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++pictures;
        std::lock_guard<std::mutex> g(lock);
        av_frame_unref(latest);
        av_frame_move_ref(latest, frame);
        st.width = latest->width;
        st.height = latest->height;
      }
    } else {
      av_buffer_unref(&buf);
    }
    std::lock_guard<std::mutex> g(lock);
    state[b] = Buf::Free;
    ++gen[b];
    st.decoded += uint64_t(pictures);
    if (bad) ++st.errors;
  }

  // The worker: decodes what was queued (a slow decoder's samples, or those
  // put while another thread decoded).
  void run() {
    set_thread_name("board_dec");
    std::unique_lock<std::mutex> lk(lock);
    while (!stopping) {
      if (queue.empty() || busy) {
        wake.wait(lk);
        continue;
      }
      const int b = queue.front();
      queue.pop_front();
      const uint32_t len = length[b], delay = st.delay_ms;
      busy = true;
      lk.unlock();
      decode(b, len);
      if (delay) clk::sleep_ms(delay);
      lk.lock();
      busy = false;
    }
  }
};

SlotDecoder::SlotDecoder(int slot, int window_fd) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.slot = slot;
  m.latest = av_frame_alloc();
  void* a = ::mmap(nullptr, kDecWindowBytes, PROT_READ, MAP_SHARED, window_fd, 0);
  if (a != MAP_FAILED) m.window = static_cast<const uint8_t*>(a);
  m.worker = std::thread([&m] { m.run(); });
}

SlotDecoder::~SlotDecoder() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lk(m.lock);
    m.stopping = true;
  }
  m.wake.notify_all();
  if (m.worker.joinable()) m.worker.join();
  if (m.window) ::munmap(const_cast<uint8_t*>(m.window), kDecWindowBytes);
  av_frame_free(&m.frame);
  av_packet_free(&m.pkt);
  avcodec_free_context(&m.ctx);
  av_buffer_pool_uninit(&m.packets);
  av_frame_free(&m.latest);
  av_frame_free(&m.shown);
  sws_freeContext(m.sws);
}

int SlotDecoder::get_buffer(uint8_t* rec) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.lock);
  if (!m.window) {
    errno = ENODEV;
    return -1;
  }
  for (int b = 0; b < kBuffers; ++b) {
    if (m.state[b] != Buf::Free) continue;
    m.state[b] = Buf::Handed;
    std::memset(rec, 0, kInputBufferRecordSize);
    put_le32(rec + IB_SLOT, uint32_t(m.slot));
    put_le32(rec + IB_INDEX, uint32_t(b));
    put_le32(rec + IB_OFFSET, uint32_t(b) * kBufferBytes);
    put_le32(rec + IB_LENGTH, 0);
    put_le32(rec + IB_CAPACITY, kBufferBytes);
    put_le32(rec + IB_GENERATION, m.gen[b]);
    return 0;
  }
  ++m.st.refused;
  errno = EAGAIN;
  return -1;
}

int SlotDecoder::put_buffer(const uint8_t* rec) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lk(m.lock);
  const uint32_t b = get_le32(rec + IB_INDEX), len = get_le32(rec + IB_LENGTH);
  // Only a buffer handed out, unchanged, with a length that fits.
  if (b >= uint32_t(kBuffers) || m.state[b] != Buf::Handed || get_le32(rec + IB_GENERATION) != m.gen[b] ||
      get_le32(rec + IB_OFFSET) != b * kBufferBytes || get_le32(rec + IB_SLOT) != uint32_t(m.slot) ||
      len > kBufferBytes) {
    errno = EINVAL;
    return -1;
  }
  if (len == 0) {
    m.state[b] = Buf::Free;
    ++m.gen[b];
    ++m.st.empty;
    return 0;
  }
  m.state[b] = Buf::Queued;
  m.length[b] = len;
  ++m.st.queued;
  if (!m.busy && m.queue.empty() && m.st.delay_ms == 0 && !m.stopping) {
    // Decoded at once, by the caller: nothing has to wake up for it, and
    // the buffer is free again when the call returns.
    m.busy = true;
    lk.unlock();
    m.decode(int(b), len);
    lk.lock();
    m.busy = false;
    if (!m.queue.empty()) m.wake.notify_all();  // put meanwhile by another thread
    return 0;
  }
  m.queue.push_back(int(b));
  m.wake.notify_all();
  return 0;
}

bool SlotDecoder::paint(uint8_t* dst, int stride, int w, int h) {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lk(m.lock);
    if (!m.latest || !m.latest->buf[0]) return false;
    av_frame_free(&m.shown);
    m.shown = av_frame_clone(m.latest);
  }
  AVFrame* f = m.shown;
  if (!f || w <= 0 || h <= 0) return false;
  m.sws = sws_getCachedContext(m.sws, f->width, f->height, AVPixelFormat(f->format), w, h, AV_PIX_FMT_RGB24,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!m.sws) return false;
  uint8_t* d[1] = {dst};
  const int ds[1] = {stride};
  sws_scale(m.sws, f->data, f->linesize, 0, f->height, d, ds);
  return true;
}

void SlotDecoder::clear() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.lock);
  if (m.latest) av_frame_unref(m.latest);
}

SlotDecodeStats SlotDecoder::stats() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.lock);
  SlotDecodeStats s = m.st;
  s.free_buffers = 0;
  for (Buf b : m.state) s.free_buffers += b == Buf::Free ? 1 : 0;
  return s;
}

void SlotDecoder::set_delay_ms(uint32_t ms) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  impl_->st.delay_ms = ms;
}

}  // namespace kiv::board
