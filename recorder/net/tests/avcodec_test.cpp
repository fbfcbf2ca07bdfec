// The network data module's pieces that a running recorder cannot show
// reliably: a frame being written keeps its buffer from the stale release,
// and a mobile frame head cut short is resumed with the numbers it was
// first given; a mobile frame too large for its head is dropped, not cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "media/frame_store.h"
#include "net/avcodec_internal.h"
#include "protocol/bytes.h"
#include "protocol/mobile_tlv.h"

using namespace kiv;
using namespace kiv::media;
namespace dvr = kiv::board::dvr;

namespace {

// The driver side of the buffers: counts how often each one comes back.
class CountingDriver : public board::Device {
 public:
  int open(int) override { return board::make_event_fd(); }
  int ioctl(int, unsigned long req, void* arg, size_t size) override {
    if (req != dvr::ENC_RELEASE || size != dvr::kBitstreamRecordSize) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard<std::mutex> lk(lock_);
    ++returned_[proto::get_le32(static_cast<uint8_t*>(arg) + 4 * dvr::BS_GENERATION)];
    return 0;
  }
  int returned(uint32_t id) {
    std::lock_guard<std::mutex> lk(lock_);
    return returned_[id];
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, int> returned_;
};

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::add_device("/dev/dvr_enc", drv_);
    fd_ = board::dev_open("/dev/dvr_enc", O_RDWR);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(frame_pool_init(), 0);
  }
  void TearDown() override {
    board::dev_close(fd_);
    board::clear_devices();
  }
  frame_desc_t* add(uint32_t id, uint32_t ts_ms) {
    uint8_t drv[kDrvBufSize] = {};
    proto::put_le32(drv, uint32_t(fd_));
    proto::put_le32(drv + 4 + 4 * dvr::BS_GENERATION, id);
    frame_desc_t* out = nullptr;
    EXPECT_EQ(frame_add(sizeof data_, data_, FRAME_TYPE_KEY, 0, 0, 1, 0, uint16_t(id), ts_ms, 1, 0, 25, &out, drv,
                        sizeof drv),
              0);
    return out;
  }

  TempRoot root_;
  std::shared_ptr<CountingDriver> drv_ = std::make_shared<CountingDriver>();
  int fd_ = -1;
  uint8_t data_[64] = {};
};

}  // namespace

// A buffer pinned by a writer outlives the stale time; once unpinned it goes
// back to the driver, and the last reference does not give it back again.
// A frame already stale cannot be pinned.
TEST_F(PinTest, APinnedBufferStaysUntilUnpinnedAndGoesBackOnce) {
  const uint32_t old = uint32_t(clk::realtime_ms()) - 5000;
  frame_desc_t* a = add(1, old);
  frame_desc_t* b = add(2, old);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(frame_pin(a));
  frame_release();
  EXPECT_EQ(a->stale.load(), 0u) << "a pinned buffer is being written";
  EXPECT_EQ(drv_->returned(1), 0);
  EXPECT_EQ(b->stale.load(), 1u) << "the release goes on past a pinned record";
  EXPECT_EQ(drv_->returned(2), 1);
  EXPECT_FALSE(frame_pin(b));
  frame_unpin(a);
  frame_release();
  EXPECT_EQ(a->stale.load(), 1u);
  EXPECT_EQ(drv_->returned(1), 1);
  frame_desc_t* both[] = {a, b};
  frame_del_batch(both, 2);
  EXPECT_EQ(drv_->returned(1), 1);
  EXPECT_EQ(drv_->returned(2), 1);
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
}

// A mobile frame whose head the socket cuts is finished with the same head
// bytes (one packet_seq, one frame counter); the next frame takes the next
// numbers, none skipped.
TEST(MobileFrame, AResumedHeadKeepsItsNumbers) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  net::avc::set_nonblock(sv[0]);
  std::vector<uint8_t> frame(60000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  std::vector<uint8_t> got;
  auto drain = [&] {
    uint8_t buf[8192];
    ssize_t n;
    while ((n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
  };
  const int user = 5;
  // The socket is full when the first frame starts: its first call goes
  // nowhere, yet builds the head.
  uint8_t junk[512] = {};
  size_t junk_bytes = 0;
  for (ssize_t n; (n = ::send(sv[0], junk, sizeof junk, MSG_DONTWAIT)) > 0;) junk_bytes += size_t(n);
  for (int f = 0; f < 2; ++f) {
    net::avc::net_pkt_entry_t e;
    e.type = f == 0 ? FRAME_TYPE_KEY : FRAME_TYPE_OTHER;
    e.timestamp = 1000 + uint32_t(f);
    e.channel = 3;
    e.data = frame.data();
    e.length = uint32_t(frame.size());
    int calls = 0;
    while (e.sent < proto::kMobileFrameHeadSize + frame.size()) {
      const ssize_t w = net::avc::mobile_frame_writev(sv[0], e, uint32_t(frame.size()), user);
      if (w > 0) e.sent += uint32_t(w);
      if (f == 0 && calls == 0) {
        EXPECT_LT(w, 0) << "the full socket takes nothing";
      }
      ++calls;
      drain();
    }
    EXPECT_GT(calls, 2) << "the frame went out in pieces";
  }
  drain();
  ::close(sv[0]);
  ::close(sv[1]);
  const size_t one = proto::kMobileFrameHeadSize + frame.size();
  ASSERT_EQ(got.size(), junk_bytes + 2 * one);
  got.erase(got.begin(), got.begin() + long(junk_bytes));
  const uint8_t* h0 = got.data();
  const uint8_t* h1 = got.data() + one;
  EXPECT_EQ(proto::get_be32(h0), uint32_t(frame.size()) + 24);
  EXPECT_EQ(proto::get_le32(h1 + 4), proto::get_le32(h0 + 4) + 1) << "packet_seq: one number per frame";
  EXPECT_EQ(proto::get_le32(h1 + 16), proto::get_le32(h0 + 16) + 1) << "frame counter: one per frame";
  EXPECT_EQ(proto::get_le16(h0 + 24), 100);
  EXPECT_EQ(proto::get_le16(h1 + 24), 102);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin() + proto::kMobileFrameHeadSize));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin() + one + proto::kMobileFrameHeadSize));
}

// A frame larger than the mobile head's 16-bit size is dropped whole, never
// cut (a cut frame corrupts the pictures predicted from it); the channel
// sends nothing more until its next key frame, which goes out whole.
TEST_F(PinTest, AMobileFrameTooLargeForItsHeadIsDroppedUntilTheNextKeyFrame) {
  using namespace net::avc;
  state_create(net::AvcodecServices{});
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int big_buf = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big_buf, sizeof big_buf);
  set_nonblock(sv[0]);
  const int userNo = 2, slot = 0, ch = 3;
  avcodec_user_t& u = S().users[userNo];
  u.pre_conn_id = slot;
  u.queue.capacity = kQueueMobile;
  data_conn_slot_t& d = u.slots[slot];
  d.state = DATA_CONN_STATUS_PREVIEW;
  d.kind = DATA_CONN_MOBILE;
  d.protocol = PROTO_TCP;
  d.socket = sv[0];
  d.sub_mask = 1u << ch;

  // In order: an oversize key frame, a frame predicted from it, the next
  // key frame and one after it.
  struct Sent {
    uint32_t size;
    uint16_t type;
  };
  const Sent sent[] = {{proto::kMobileFrameMax + 1, FRAME_TYPE_KEY},
                       {300, FRAME_TYPE_OTHER},
                       {400, FRAME_TYPE_KEY},
                       {500, FRAME_TYPE_OTHER}};
  std::vector<std::vector<uint8_t>> data;
  const uint32_t now = uint32_t(clk::realtime_ms());
  for (size_t i = 0; i < std::size(sent); ++i) {
    data.emplace_back(sent[i].size, uint8_t(0x11 * (i + 1)));
    uint8_t drv[kDrvBufSize] = {};
    proto::put_le32(drv, uint32_t(fd_));
    proto::put_le32(drv + 4 + 4 * dvr::BS_GENERATION, uint32_t(10 + i));
    frame_desc_t* f = nullptr;
    ASSERT_EQ(frame_add(sent[i].size, data.back().data(), sent[i].type, 1, ch, 1, 0, uint16_t(i), now, 1, 0, 5, &f,
                        drv, sizeof drv),
              0);
    const int w = queue_write_index(&u.queue);
    ASSERT_GE(w, 0);
    net_pkt_entry_t& e = u.entries[size_t(w)];
    e = net_pkt_entry_t{};
    e.type = sent[i].type;
    e.whole = 1;
    e.length = sent[i].size;
    e.timestamp = now;
    e.data = f->data;
    e.frame = f;
    e.holds_ref = 1;
    e.first = 1;
    e.stream = 1;
    e.channel = uint8_t(ch);
    queue_push(&u.queue);
  }
  net_send_user_frames(u, userNo, slot);
  EXPECT_EQ(queue_count(&u.queue), 0u);

  std::vector<uint8_t> got;
  uint8_t buf[65536];
  for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.insert(got.end(), buf, buf + n);
  ::close(sv[0]);
  ::close(sv[1]);
  d.socket = -1;
  // Two whole frames: the second key frame and the one after it.
  std::vector<uint32_t> sizes;
  size_t at = 0;
  while (at + proto::kMobileFrameHeadSize <= got.size()) {
    const uint32_t size = proto::get_be32(got.data() + at) - 24;
    ASSERT_LE(at + proto::kMobileFrameHeadSize + size, got.size()) << "a frame cut short";
    sizes.push_back(size);
    at += proto::kMobileFrameHeadSize + size;
  }
  EXPECT_EQ(at, got.size());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{400, 500}));
  // Every frame's reference went, the dropped ones too.
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
}
