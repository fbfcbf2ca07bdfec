/*
 * Converts the broker and encoder-thread records to and from fixed little-endian layouts field by
 * field, so struct padding and host byte order stay out of them. Each encode/decode pair must keep
 * the same offsets. Connecting sends its registration through the same path as later commands.
 */
#include "media/enc_msg.h"

#include <unistd.h>

#include <cstring>

#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

namespace kiv::media {

using proto::get_le16;
using proto::get_le32;
using proto::put_le16;
using proto::put_le32;

void enc_cmd_encode(const enc_cmd_t& c, uint8_t out[enc_cmd_t::kSize]) {
  put_le16(out + 0, c.cmd);
  // Channel 2 of stream 1 is chn 0x4002, stored as bytes 02 40.
  put_le16(out + 2, c.chn);
  put_le32(out + 4, c.arg);
}

enc_cmd_t enc_cmd_decode(const uint8_t in[enc_cmd_t::kSize]) {
  enc_cmd_t c;
  c.cmd = get_le16(in + 0);
  c.chn = get_le16(in + 2);
  c.arg = get_le32(in + 4);
  return c;
}

void enc_param_msg_encode(const enc_param_msg_t& m, uint8_t out[enc_param_msg_t::kSize]) {
  std::memcpy(out, m.param.data(), m.param.size());
  put_le32(out + 8, m.video_system);
  put_le32(out + 12, m.one);
  put_le32(out + 16, m.ref_count);
}

enc_param_msg_t enc_param_msg_decode(const uint8_t in[enc_param_msg_t::kSize]) {
  enc_param_msg_t m;
  std::memcpy(m.param.data(), in, m.param.size());
  m.video_system = get_le32(in + 8);
  m.one = get_le32(in + 12);
  m.ref_count = get_le32(in + 16);
  return m;
}

void frame_stat_encode(const frame_stat_t& s, uint8_t out[frame_stat_t::kSize]) {
  put_le32(out + 0, s.channel);
  put_le32(out + 4, s.stream);
  put_le32(out + 8, s.fps);
}

frame_stat_t frame_stat_decode(const uint8_t in[frame_stat_t::kSize]) {
  frame_stat_t s;
  s.channel = get_le32(in + 0);
  s.stream = get_le32(in + 4);
  s.fps = get_le32(in + 8);
  return s;
}

int cap_enc_connect(const char* client_path, uint16_t type, uint16_t group) {
  int fd = net::cli_conn(kCapEncPath, client_path);
  if (fd < 0) return -1;
  // The type goes out as the connection's first record; on failure the descriptor is closed here,
  // so the caller owns one only on success.
  if (enc_cmd_send(fd, type, group) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int enc_cmd_send(int fd, uint16_t cmd, uint16_t chn, uint32_t arg) {
  uint8_t b[enc_cmd_t::kSize];
  enc_cmd_encode({cmd, chn, arg}, b);
  // A partial write also counts as failure, since the receiver needs all 8 bytes.
  return net::writen(fd, b, sizeof b) == ssize_t(sizeof b) ? 0 : -1;
}

}  // namespace kiv::media
