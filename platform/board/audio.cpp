/*
 * Simulates the sound device by clock arithmetic, with no thread of its own. Capture works out the
 * frames due since the open and computes their tones; output turns each write into blocks with a
 * start time and queues them. Blocks are rendered late, when the next call that settles comes in:
 * those whose start has passed go through the route in the decoder's registers into the WAV file.
 * One mutex guards the descriptors, queue, counters and file; the _locked methods need it held,
 * and blocking calls let it go before they sleep.
 */
#include "board/audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <unistd.h>

#include "base/clock.h"
#include "base/root.h"
#include "board/control.h"
#include "board/i2c.h"
#include "board/oss.h"
#include "protocol/bytes.h"

namespace kiv::board {

namespace {

constexpr int64_t kOutBytesPerSec = int64_t(kAudioRate) * int64_t(kOutFrameBytes);
constexpr int64_t kOutCapacity = int64_t(kOutFragmentBytes) * kOutFragments;
constexpr size_t kWavHeadSize = 44;

// At 32000 bytes a second, a fragment of 2048 bytes lasts 64000 us.
int64_t bytes_to_us(int64_t bytes) { return bytes * 1000000 / kOutBytesPerSec; }

// A register that cannot be read counts as 0, so a route can always be worked out.
int reg_or0(I2cBus& bus, uint8_t addr, uint8_t r) {
  int v = bus.reg(addr, r);
  return v < 0 ? 0 : v;
}

// Inputs 0-7 are cameras and 16 is playback; any other number leaves the source at None, though
// the gain is still filled in.
AudioRoute from_input(int input, int gain) {
  AudioRoute r;
  r.gain = gain;
  if (input == 16) {
    r.source = AudioRoute::Playback;
  } else if (input >= 0 && input < kCaptureChannels) {
    r.source = AudioRoute::Camera;
    r.camera = input;
  }
  return r;
}

}  // namespace

int camera_tone_hz(int c) { return 500 + 100 * c; }

int8_t camera_tone_sample(int c, int64_t n) {
  const double hz = camera_tone_hz(c);
  // The phase is taken modulo a whole number of periods so that it stays exact.
  const int64_t period = kAudioRate / std::gcd(kAudioRate, int(hz));
  // For camera 1 at 600 Hz the common divisor is 200, so the period is 40 samples, which hold
  // three whole cycles.
  const double x = 2.0 * M_PI * hz * double(n % period) / kAudioRate;
  return int8_t(std::lround(96.0 * std::sin(x)));
}

// A chip name that matches neither of the first two families is read with the TW2864/TW2865
// registers.
AudioRoute decoder_audio_route(I2cBus& bus) {
  const std::string chip = I2cBus::decoder_from_env();
  if (chip.find("1104") != std::string::npos || chip.find("1114") != std::string::npos) {
    // NVP1104: input select in 0xB4, gain in the high nibble of 0xB3 (0: off).
    return from_input(reg_or0(bus, 0x70, 0xB4) & 0x1F, reg_or0(bus, 0x70, 0xB3) >> 4);
  }
  if (chip.find("2866") != std::string::npos || chip.find("2867") != std::string::npos) {
    // TW2866/TW2867: 0xE0 = 25 mutes; otherwise the mix mask in 0xDC of each
    // chip names what goes out: 15 the playback input, 31 nothing, else one
    // camera input of that chip (its bit cleared).
    AudioRoute r;
    if ((reg_or0(bus, 0x50, 0xE0) & 0x1F) == 25) return r;
    const uint8_t chips[2] = {0x50, 0x52};
    // The first chip whose mask names a source decides; a mask that matches nothing moves on to
    // the second chip.
    for (int k = 0; k < 2; ++k) {
      const int mask = reg_or0(bus, chips[k], 0xDC) & 0x1F;
      if (mask == 15) {
        r.source = AudioRoute::Playback;
        r.gain = reg_or0(bus, 0x50, 0xDF) & 0x0F;
        return r;
      }
      for (int i = 0; i < 4; ++i) {
        // Input 2 has the mask 31 ^ 4 = 27; found on the second chip it is camera 6, with its gain
        // in the low half of 0xDE.
        if (mask == ((1 << i) ^ 31)) {
          const int in = k * 4 + i;
          const int g = reg_or0(bus, chips[k], i < 2 ? 0xDD : 0xDE);
          r.source = AudioRoute::Camera;
          r.camera = in;
          r.gain = (i & 1) ? g >> 4 : g & 0x0F;
          return r;
        }
      }
    }
    return r;
  }
  // TW2864 / TW2865: input select in 0xE0 (18 and 25 select nothing), gain in
  // the high nibble of 0xDF.
  return from_input(reg_or0(bus, 0x50, 0xE0) & 0x1F, reg_or0(bus, 0x50, 0xDF) >> 4);
}

AudioModel::AudioModel(std::shared_ptr<I2cBus> bus) : bus_(std::move(bus)) {
  std::lock_guard<std::mutex> lk(lock_);
  wav_open_locked();
}

void AudioModel::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  queue_.clear();
  play_end_us_ = 0;
  held_ = false;
  camera_frame_ = 0;
  st_ = AudioState{};
  wav_fd_.reset();
  ::unlink(root_path(kAudioWavPath).c_str());
  wav_open_locked();
}

int AudioModel::open(int flags) {
  const int acc = flags & O_ACCMODE;
  if (acc == O_RDWR) {
    errno = EINVAL;  // the codec is opened once per direction
    return -1;
  }
  int fd = make_event_fd();
  if (fd < 0) return -1;
  // The descriptor is always readable (capture) and writable (output); the
  // read and write calls block as the device's would.
  uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != ssize_t(sizeof one)) {
    ::close(fd);
    return -1;
  }
  std::lock_guard<std::mutex> lk(lock_);
  Open o;
  o.capture = acc == O_RDONLY;
  o.nonblock = (flags & O_NONBLOCK) != 0;
  o.start_us = clk::monotonic_us();
  opens_[fd] = o;
  if (o.capture) ++st_.capture_opens;
  else ++st_.output_opens;
  return fd;
}

void AudioModel::close(int fd) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = opens_.find(fd);
  if (it == opens_.end()) return;
  if (it->second.capture) --st_.capture_opens;
  else --st_.output_opens;
  // Held time stands still, so without this release the blocks left in the queue would not come
  // due after the close.
  if (!it->second.capture) release_hold_locked(clk::monotonic_us());
  opens_.erase(it);
  // What is queued still plays out; render it as it comes due.
  settle_locked(clk::monotonic_us());
}

// Claims its frames under the lock by moving the consumed count on, then computes the samples with
// the lock released, so other calls need not wait for that work.
ssize_t AudioModel::read(int fd, void* buf, size_t n) {
  // Rounds down to whole frames: 20 bytes ask for 2 frames, and fewer than 8 bytes fail with
  // EINVAL.
  const int64_t want = int64_t(n / kCaptureFrameBytes);
  int64_t first = 0;
  for (;;) {
    std::unique_lock<std::mutex> lk(lock_);
    // Looked up anew on each round, because the descriptor may have been closed while the lock was
    // released for the sleep.
    auto it = opens_.find(fd);
    if (it == opens_.end() || !it->second.capture) {
      errno = EBADF;
      return -1;
    }
    if (want == 0) {
      errno = EINVAL;
      return -1;
    }
    Open& o = it->second;
    const int64_t now = clk::monotonic_us();
    const int64_t due = (now - o.start_us) * kAudioRate / 1000000;
    // A reader 10000 frames behind loses 1808 of them and goes on 8192 behind.
    if (due - o.consumed > kCaptureOverrunFrames) {
      st_.overrun_frames += uint64_t(due - o.consumed - kCaptureOverrunFrames);
      o.consumed = due - kCaptureOverrunFrames;
    }
    if (due - o.consumed >= want) {
      first = o.consumed;
      o.consumed += want;
      st_.captured_bytes += uint64_t(want) * kCaptureFrameBytes;
      break;
    }
    if (o.nonblock) {
      errno = EAGAIN;
      return -1;
    }
    const int64_t missing = want - (due - o.consumed);
    lk.unlock();
    // A frame lasts 125 us, so 80 missing frames sleep 10001 us; the loop then checks the clock
    // again.
    clk::sleep_us(missing * 1000000 / kAudioRate + 1);
  }
  auto* out = static_cast<uint8_t*>(buf);
  for (int64_t f = 0; f < want; ++f) {
    uint8_t* frame = out + f * int64_t(kCaptureFrameBytes);
    for (int c = 0; c < kCaptureChannels; ++c) frame[capture_byte_of(c)] = uint8_t(camera_tone_sample(c, first + f));
  }
  return ssize_t(want * int64_t(kCaptureFrameBytes));
}

// Derives the fill from the time left to play instead of counting bytes: 64000 us left are 2048
// bytes. During a hold the device's time stands still, and so does this figure.
int64_t AudioModel::queued_bytes_locked(int64_t now_us) const {
  now_us = device_now_locked(now_us);
  if (play_end_us_ <= now_us) return 0;
  return (play_end_us_ - now_us) * kOutBytesPerSec / 1000000;
}

// Cuts the data into pieces of at most the whole buffer, 8192 bytes, and queues each as one block
// once it fits entirely. During a hold no room appears, so a blocking write that lacks room keeps
// sleeping and trying until the hold ends.
ssize_t AudioModel::write(int fd, const void* buf, size_t n) {
  const auto* in = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < n) {
    std::unique_lock<std::mutex> lk(lock_);
    auto it = opens_.find(fd);
    if (it == opens_.end() || it->second.capture) {
      errno = EBADF;
      return -1;
    }
    const int64_t now = device_now_locked(clk::monotonic_us());
    settle_locked(now);
    const int64_t room = kOutCapacity - queued_bytes_locked(now);
    const size_t piece = std::min<size_t>(n - done, size_t(kOutCapacity));
    if (room < int64_t(piece)) {
      if (it->second.nonblock) {
        // Bytes already queued are reported as a short write; EAGAIN is left for the case where
        // none were taken.
        if (done) break;
        errno = EAGAIN;
        return -1;
      }
      // With 6144 bytes queued, a piece of 4096 lacks 2048 bytes of room and sleeps 64001 us.
      const int64_t wait = bytes_to_us(int64_t(piece) - room) + 1;
      lk.unlock();
      clk::sleep_us(wait);
      continue;
    }
    Block b;
    // Follows the last block without a gap while the queue is still playing; after a pause that
    // end lies in the past and the block starts now.
    b.start_us = std::max(play_end_us_, now);
    b.pcm.assign(in + done, in + done + piece);
    play_end_us_ = b.start_us + bytes_to_us(int64_t(piece));
    queue_.push_back(std::move(b));
    st_.written_bytes += piece;
    done += piece;
    settle_locked(now);
  }
  return ssize_t(done);
}

int AudioModel::ioctl(int fd, unsigned long req, void* arg, size_t size) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = opens_.find(fd);
  if (it == opens_.end()) {
    errno = EBADF;
    return -1;
  }
  Open& o = it->second;
  // Handled before the argument check because it needs no argument. Blocks that have already
  // started are rendered first; only the rest is dropped.
  if (req == SNDCTL_DSP_RESET) {
    if (!o.capture) {
      settle_locked(clk::monotonic_us());
      queue_.clear();
      play_end_us_ = 0;
      held_ = false;
    }
    return 0;
  }
  if (size != sizeof(int) || arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int v;
  // Each case leaves in v the value really in force, which is copied back at the end: a caller
  // asking for a rate of 44100 gets 8000.
  std::memcpy(&v, arg, sizeof v);
  switch (req) {
    case SNDCTL_DSP_SPEED:
      v = kAudioRate;  // the codec runs at 8 kHz only
      o.rate = v;
      break;
    case SNDCTL_DSP_STEREO:
      v = v ? 1 : 0;
      o.channels = v + 1;
      break;
    case SNDCTL_DSP_CHANNELS:
      v = v >= 2 ? 2 : 1;
      o.channels = v;
      break;
    case SNDCTL_DSP_GETBLKSIZE:
      v = kOutFragmentBytes;
      break;
    case SNDCTL_DSP_SAMPLESIZE:
      // Answers the format the device takes: signed 16-bit little-endian.
      v = AFMT_S16_LE;
      o.format = v;
      break;
    case SNDCTL_DSP_SETFRAGMENT:
      break;  // the fragments are fixed by the driver
    case SNDCTL_DSP_SETTRIGGER: {
      if (o.capture) break;
      const int64_t now = clk::monotonic_us();
      const bool on = (v & PCM_ENABLE_OUTPUT) != 0;
      // Switching off again during a hold must not move held_us_, since the release counts its
      // shift from the first moment.
      if (!on && !held_) {
        settle_locked(now);
        held_ = true;
        held_us_ = now;
      } else if (on) {
        release_hold_locked(now);
      }
      break;
    }
    case SNDCTL_DSP_GETODELAY:
      if (o.capture) {
        errno = EINVAL;
        return -1;
      }
      settle_locked(clk::monotonic_us());
      v = int(queued_bytes_locked(clk::monotonic_us()));
      break;
    default:
      errno = ENOTTY;
      return -1;
  }
  // Only output descriptors show their settings in the state; those of a capture descriptor stay
  // in its own record.
  if (!o.capture) {
    st_.format = o.format;
    st_.channels = o.channels;
    st_.rate = o.rate;
  }
  std::memcpy(arg, &v, sizeof v);
  return 0;
}

void AudioModel::release_hold_locked(int64_t now_us) {
  if (!held_) return;
  // What was queued goes on where it stood.
  const int64_t shift = now_us - held_us_;
  for (Block& b : queue_) b.start_us += shift;
  if (play_end_us_ > held_us_) play_end_us_ += shift;
  held_ = false;
}

void AudioModel::settle() {
  std::lock_guard<std::mutex> lk(lock_);
  settle_locked(clk::monotonic_us());
}

void AudioModel::settle_locked(int64_t now_us) {
  now_us = device_now_locked(now_us);
  // Each block starts no sooner than the one before it ends, so the queue is in order of time and
  // the loop may stop at the first block still to come.
  while (!queue_.empty() && queue_.front().start_us <= now_us) {
    render_locked(queue_.front());
    queue_.pop_front();
  }
}

void AudioModel::render_locked(const Block& b) {
  // Read once for the whole block, so a later change of route does not split it. Without a bus the
  // route is None.
  st_.route = bus_ ? decoder_audio_route(*bus_) : AudioRoute{};
  const AudioRoute& r = st_.route;
  // Starts as zeros, so a route of None or a gain of 0 gives silence of the same length.
  std::vector<uint8_t> out(b.pcm.size(), 0);
  const size_t frames = b.pcm.size() / kOutFrameBytes;
  if (r.source == AudioRoute::Playback && r.gain > 0) {
    for (size_t i = 0; i + 1 < b.pcm.size(); i += 2) {
      const int s = int16_t(proto::get_le16(&b.pcm[i]));
      // Gain 15 leaves the sample as it is; at gain 5 a sample of 3000 becomes 1000.
      proto::put_le16(&out[i], uint16_t(int16_t(s * r.gain / 15)));
    }
  } else if (r.source == AudioRoute::Camera && r.gain > 0) {
    for (size_t f = 0; f < frames; ++f) {
      // The factor 256 brings the 8-bit tone to 16 bits: a peak of 96 becomes 24576 at gain 15 and
      // 8192 at gain 5, within range.
      const int s = camera_tone_sample(r.camera, camera_frame_ + int64_t(f)) * 256 * r.gain / 15;
      proto::put_le16(&out[f * kOutFrameBytes], uint16_t(int16_t(s)));
      proto::put_le16(&out[f * kOutFrameBytes + 2], uint16_t(int16_t(s)));
    }
  }
  // Moves on whatever the route was, so the tone's phase follows all the frames rendered, not only
  // those of a camera.
  camera_frame_ += int64_t(frames);
  st_.played_bytes += b.pcm.size();
  wav_append_locked(out.data(), out.size());
}

// Starts an empty file with a header for no data; 36 is the 44-byte header less its first 8 bytes.
// If the open or the header write fails, the descriptor is left invalid and appending does
// nothing.
void AudioModel::wav_open_locked() {
  const std::string path = root_path(kAudioWavPath);
  wav_fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  st_.wav_bytes = 0;
  if (!wav_fd_) return;
  uint8_t h[kWavHeadSize] = {};
  std::memcpy(h, "RIFF", 4);
  proto::put_le32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  proto::put_le32(h + 16, 16);
  proto::put_le16(h + 20, 1);  // PCM
  proto::put_le16(h + 22, 2);
  proto::put_le32(h + 24, kAudioRate);
  proto::put_le32(h + 28, uint32_t(kOutBytesPerSec));
  proto::put_le16(h + 32, uint16_t(kOutFrameBytes));
  proto::put_le16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  proto::put_le32(h + 40, 0);
  if (::pwrite(wav_fd_.get(), h, sizeof h, 0) != ssize_t(sizeof h)) wav_fd_.reset();
}

void AudioModel::wav_append_locked(const uint8_t* data, size_t n) {
  if (!wav_fd_) return;
  // A block that would pass the limit goes whole into the new file instead of being split.
  if (st_.wav_bytes + n > kWavMaxBytes) {
    wav_fd_.reset();
    wav_open_locked();
    if (!wav_fd_) return;
  }
  // The data goes in before the two sizes, so the header does not count bytes that are not there
  // yet. If this write fails, the count stays and the next block takes the same place.
  if (::pwrite(wav_fd_.get(), data, n, off_t(kWavHeadSize + st_.wav_bytes)) != ssize_t(n)) return;
  st_.wav_bytes += n;
  uint8_t sz[4];
  proto::put_le32(sz, uint32_t(36 + st_.wav_bytes));
  if (::pwrite(wav_fd_.get(), sz, 4, 4) != 4) return;
  proto::put_le32(sz, uint32_t(st_.wav_bytes));
  if (::pwrite(wav_fd_.get(), sz, 4, 40) != 4) return;
}

AudioState AudioModel::state() {
  std::lock_guard<std::mutex> lk(lock_);
  settle_locked(clk::monotonic_us());
  // Rendering notes the route only when a block starts, so it is read again here to show what the
  // registers say now.
  st_.route = bus_ ? decoder_audio_route(*bus_) : AudioRoute{};
  return st_;
}

void AudioModel::wav_restart() {
  std::lock_guard<std::mutex> lk(lock_);
  // Blocks that have already started belong to the old file, so they are rendered before it is
  // emptied.
  settle_locked(clk::monotonic_us());
  wav_fd_.reset();
  wav_open_locked();
}

std::shared_ptr<AudioModel> audio_add_device(std::shared_ptr<I2cBus> bus) {
  auto m = std::make_shared<AudioModel>(bus);
  add_device("/dev/dsp", m);
  if (bus) {
    std::weak_ptr<AudioModel> w = m;
    // Lets a register write settle the blocks already due. The pointer is weak because the model
    // owns the bus, and a shared one would keep both alive.
    bus->set_write_hook([w] {
      if (auto a = w.lock()) a->settle();
    });
  }
  ctl_register("audio", "[wav-restart] - the sound device and what the audio output carries", [w = std::weak_ptr<AudioModel>(m)](
                                                                                                  const CtlArgs& a) {
    auto m = w.lock();
    if (!m) return ctl_error("no sound device");
    if (a.size() > 1) {
      if (a[1] != "wav-restart") return ctl_error("usage: audio [wav-restart]");
      m->wav_restart();
    }
    AudioState s = m->state();
    const char* src = s.route.source == AudioRoute::Playback ? "playback"
                      : s.route.source == AudioRoute::Camera ? "camera"
                                                             : "none";
    char text[320];
    std::snprintf(text, sizeof text,
                  "route=%s camera=%d gain=%d capture_opens=%d output_opens=%d captured=%llu overrun_frames=%llu "
                  "written=%llu played=%llu wav_bytes=%llu format=%d channels=%d rate=%d",
                  src, s.route.camera, s.route.gain, s.capture_opens, s.output_opens,
                  (unsigned long long)s.captured_bytes, (unsigned long long)s.overrun_frames,
                  (unsigned long long)s.written_bytes, (unsigned long long)s.played_bytes,
                  (unsigned long long)s.wav_bytes, s.format, s.channels, s.rate);
    return ctl_ok(text);
  });
  return m;
}

}  // namespace kiv::board
