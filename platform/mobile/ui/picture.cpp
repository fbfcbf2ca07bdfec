/*
 * Turns a GIF, from memory or from a phone path, into a grid of 0x00RRGGBB pixels. The path form
 * maps the path to a host file, reads it under the same size cap and passes the bytes on to the
 * memory form. That one runs them through FFmpeg as a single packet and converts the frame to BGRA
 * at its own size.
 */
#include "mobile/ui/picture.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "mobile/file.h"
#include "mobile/phone.h"

namespace kiv::mobile {

namespace {

// The largest picture file taken.
constexpr size_t kGifMaxBytes = size_t(64) << 20;

}  // namespace

std::optional<Picture> DecodeGif(std::string_view bytes) {
  // 13 bytes are the 6-byte signature plus the 7-byte logical screen descriptor, the least a GIF
  // can start with. The upper bound also keeps the size within the int that av_new_packet takes.
  if (bytes.size() < 13 || bytes.size() > kGifMaxBytes) return std::nullopt;
  // Width and height of the logical screen, little-endian after "GIF8?a".
  if (bytes.substr(0, 3) != "GIF") return std::nullopt;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_GIF);
  if (codec == nullptr) return std::nullopt;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::optional<Picture> out;
  if (ctx != nullptr && pkt != nullptr && frame != nullptr && avcodec_open2(ctx, codec, nullptr) >= 0 &&
      av_new_packet(pkt, int(bytes.size())) == 0) {
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    if (avcodec_send_packet(ctx, pkt) >= 0) {
      // The null packet starts draining, so a frame the decoder still holds back comes out of the
      // receive call.
      avcodec_send_packet(ctx, nullptr);
      if (avcodec_receive_frame(ctx, frame) >= 0 && frame->width > 0 && frame->height > 0) {
        SwsContext* sws = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                         frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
        if (sws != nullptr) {
          Picture p;
          p.width = frame->width;
          p.height = frame->height;
          std::vector<uint8_t> bgra(size_t(p.width) * size_t(p.height) * 4);
          uint8_t* dst[4] = {bgra.data(), nullptr, nullptr, nullptr};
          int pitch[4] = {p.width * 4, 0, 0, 0};
          sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, pitch);
          sws_freeContext(sws);
          p.px.resize(size_t(p.width) * size_t(p.height));
          // The bytes B 0x11, G 0x22, R 0x33 become 0x00332211; alpha is dropped.
          for (size_t i = 0; i < p.px.size(); ++i)
            p.px[i] = (uint32_t(bgra[i * 4 + 2]) << 16) | (uint32_t(bgra[i * 4 + 1]) << 8) | bgra[i * 4];
          out = std::move(p);
        }
      }
    }
  }
  // These calls accept null pointers, so one exit serves a failed allocation too.
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

std::optional<Picture> LoadGif(std::u16string_view phone_path) {
  std::string host = HostPath(phone_path);
  if (host.empty()) return std::nullopt;
  // A longer file is refused by its size, unread.
  std::string bytes;
  if (ReadWholeRegularFile(host, kGifMaxBytes, &bytes) != 0) return std::nullopt;
  return DecodeGif(bytes);
}

}  // namespace kiv::mobile
