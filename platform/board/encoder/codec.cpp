/*
 * Turns raw 4:2:0 pictures into H.264 and single JPEG images with libavcodec. H264Encoder keeps
 * one x264 context between calls: open sets it up, and encode sends one picture and expects its
 * packet at once, which the low-delay settings in open_x264 make possible. The packet is split
 * into NAL units and put together again, so that a key picture goes out as SPS, PPS and one IDR
 * unit. encode_jpeg keeps nothing between calls and sets up its own codec each time.
 */
#include "board/encoder/codec.h"

#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kiv::board::enc {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

enum NalType { NAL_SLICE = 1, NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9 };

// A view into the split buffer, not a copy, so it is valid as long as the packet is. split_annexb
// drops empty units, which lets type read p[0].
struct Nal {
  const uint8_t* p;
  size_t n;
  int type() const { return p[0] & 0x1F; }
};

// Splits an Annex B byte stream into its NAL units (start codes and the
// zero bytes between units removed).
std::vector<Nal> split_annexb(const uint8_t* d, size_t n) {
  std::vector<Nal> out;
  // SIZE_MAX means no start code has been seen, so bytes before the first one are dropped. 00 00
  // 00 01 67 42 00 00 01 68 gives the units 67 42 and 68.
  size_t i = 0, start = SIZE_MAX;
  auto close_unit = [&](size_t end) {
    if (start == SIZE_MAX) return;
    while (end > start && d[end - 1] == 0) --end;
    // The trimmed zeros include the first byte of a four-byte start code, since the search matches
    // the last three. A NAL unit does not itself end in a zero byte, so nothing of it is lost.
    if (end > start) out.push_back({d + start, end - start});
  };
  while (i + 2 < n) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      close_unit(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close_unit(n);
  return out;
}

void put_nal(std::vector<uint8_t>& out, const uint8_t* p, size_t n) {
  out.insert(out.end(), kStartCode, kStartCode + 4);
  out.insert(out.end(), p, p + n);
}

// Goes row by row because the frame's rows may be padded, with linesize above the width. Chroma
// sizes round up: a width of 5 has 3 samples a row.
void copy_picture(const Picture& pic, AVFrame* f) {
  for (int y = 0; y < pic.h; ++y)
    std::memcpy(f->data[0] + size_t(y) * size_t(f->linesize[0]), &pic.y[size_t(y) * size_t(pic.w)], size_t(pic.w));
  const int cw = (pic.w + 1) / 2, ch = (pic.h + 1) / 2;
  for (int y = 0; y < ch; ++y) {
    std::memcpy(f->data[1] + size_t(y) * size_t(f->linesize[1]), &pic.u[size_t(y) * size_t(cw)], size_t(cw));
    std::memcpy(f->data[2] + size_t(y) * size_t(f->linesize[2]), &pic.v[size_t(y) * size_t(cw)], size_t(cw));
  }
}

void keep_plane(void*, uint8_t*) {}

// The picture's planes as the frame's, without a copy (references that free nothing).
bool lend_picture(const Picture& pic, AVFrame* f) {
  av_frame_unref(f);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = pic.w;
  f->height = pic.h;
  const std::vector<uint8_t>* planes[3] = {&pic.y, &pic.u, &pic.v};
  for (int i = 0; i < 3; ++i) {
    auto* d = const_cast<uint8_t*>(planes[i]->data());
    // libavcodec copies a frame that has no buffer references, hence one for each plane. The
    // memory still belongs to pic, and the read-only flag keeps the library from writing through
    // the const_cast.
    f->buf[i] = av_buffer_create(d, planes[i]->size(), keep_plane, nullptr, AV_BUFFER_FLAG_READONLY);
    if (f->buf[i] == nullptr) {
      av_frame_unref(f);
      return false;
    }
    f->data[i] = d;
    f->linesize[i] = i == 0 ? pic.w : (pic.w + 1) / 2;
  }
  return true;
}

}  // namespace

void codec_quiet() {
  // The log level is global to the process, so setting it once serves both encoders.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

H264Encoder::~H264Encoder() { close(); }

// Copes with a half-finished open. The free calls null the members, so a second close finds
// nothing to free, and clearing the parameter sets keeps them out of the next stream.
void H264Encoder::close() {
  if (pkt_) av_packet_free(&pkt_);
  if (frame_) av_frame_free(&frame_);
  if (ctx_) avcodec_free_context(&ctx_);
  sps_.clear();
  pps_.clear();
  pts_ = 0;
}

// The caller owns the returned context; null means bad parameters, no libx264 or a failed open.
AVCodecContext* open_x264(const EncParams& p) {
  codec_quiet();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr || p.width < 16 || p.height < 16 || p.fps < 1 || p.key_interval < 1) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return nullptr;
  ctx->width = p.width;
  ctx->height = p.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, p.fps};
  ctx->framerate = AVRational{p.fps, 1};
  ctx->gop_size = p.key_interval;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  ctx->qmin = p.min_q;
  ctx->qmax = p.max_q;
  // With a bit rate, the buffer holds one second at that rate. Without one, init_q sets a constant
  // quality and max_rate, if given, caps it.
  if (p.bit_rate) {
    ctx->bit_rate = p.bit_rate;
    ctx->rc_max_rate = p.bit_rate;
    ctx->rc_buffer_size = int(p.bit_rate);
  } else {
    av_opt_set_double(ctx->priv_data, "crf", p.init_q, 0);
    if (p.max_rate) {
      ctx->rc_max_rate = p.max_rate;
      ctx->rc_buffer_size = int(p.max_rate);
    }
  }
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
  char x264[256];
  // encode relies on these: slices=1 because it passes on just the first IDR unit, annexb=1
  // because split_annexb looks for start codes, and repeat-headers=1 to get SPS and PPS with the
  // key pictures.
  std::snprintf(x264, sizeof x264,
                "keyint=%d:scenecut=0:bframes=0:rc-lookahead=0:sync-lookahead=0:sliced-threads=0:slices=1:"
                "aud=0:repeat-headers=1:annexb=1",
                p.key_interval);
  av_opt_set(ctx->priv_data, "x264-params", x264, 0);
  // Freeing also sets ctx to null, so the return below reports the failure.
  if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
  return ctx;
}

int H264Encoder::open(const EncParams& p) {
  close();
  ctx_ = open_x264(p);
  if (ctx_ == nullptr) return -1;
  params_ = p;
  frame_ = av_frame_alloc();
  pkt_ = av_packet_alloc();
  if (frame_ == nullptr || pkt_ == nullptr) {
    close();
    return -1;
  }
  return 0;
}

int H264Encoder::encode(const Picture& pic, bool force_key, std::vector<uint8_t>& out, bool& key) {
  out.clear();
  key = false;
  if (!ctx_ || pic.w != params_.width || pic.h != params_.height) return -1;
  // The encoder reads the picture where it lies: x264 takes its own copy of
  // what it needs, so the planes are lent to it for the call, not copied.
  if (!lend_picture(pic, frame_)) return -1;
  frame_->pts = pts_++;
  frame_->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const bool sent = avcodec_send_frame(ctx_, frame_) >= 0;
  av_frame_unref(frame_);
  if (!sent) return -1;
  if (avcodec_receive_packet(ctx_, pkt_) < 0) return -1;
  std::vector<Nal> nals = split_annexb(pkt_->data, size_t(pkt_->size));
  const Nal* idr = nullptr;
  std::vector<const Nal*> slices;
  for (const Nal& n : nals) {
    switch (n.type()) {
      case NAL_SPS: sps_.assign(n.p, n.p + n.n); break;
      case NAL_PPS: pps_.assign(n.p, n.p + n.n); break;
      case NAL_IDR:
        if (!idr) idr = &n;
        break;
      case NAL_SLICE: slices.push_back(&n); break;
      default: break;  // SEI, delimiters and the like are not passed on
    }
  }
  if (idr) {
    // A decoder cannot start at a key picture without its parameter sets, so this is a failure and
    // not a bare IDR.
    if (sps_.empty() || pps_.empty()) {
      av_packet_unref(pkt_);
      return -1;
    }
    put_nal(out, sps_.data(), sps_.size());
    put_nal(out, pps_.data(), pps_.size());
    put_nal(out, idr->p, idr->n);
    key = true;
  } else {
    for (const Nal* s : slices) put_nal(out, s->p, s->n);
  }
  av_packet_unref(pkt_);
  // A packet without any slice leaves out empty and counts as a failure.
  return out.empty() ? -1 : 0;
}

int encode_jpeg(const Picture& pic, std::vector<uint8_t>& out) {
  out.clear();
  codec_quiet();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  int rc = -1;
  if (ctx && f && pkt) {
    ctx->width = pic.w;
    ctx->height = pic.h;
    ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
    ctx->time_base = AVRational{1, 25};
    // Selects a fixed quantiser, here 4 scaled to libavcodec's lambda units, in place of a bit
    // rate.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * 4;
    f->format = AV_PIX_FMT_YUVJ420P;
    f->width = pic.w;
    f->height = pic.h;
    if (avcodec_open2(ctx, codec, nullptr) >= 0 && av_frame_get_buffer(f, 0) >= 0) {
      copy_picture(pic, f);
      f->quality = ctx->global_quality;
      f->pts = 0;
      if (avcodec_send_frame(ctx, f) >= 0 && avcodec_receive_packet(ctx, pkt) >= 0) {
        out.assign(pkt->data, pkt->data + pkt->size);
        rc = 0;
      }
    }
  }
  // Success and failure both end here; the free calls accept null, so a failed allocation needs no
  // case of its own.
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return rc;
}

}  // namespace kiv::board::enc
