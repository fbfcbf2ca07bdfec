// The data-connection services of the network data module: commands read
// from a data connection without waiting, their rights check and dispatch,
// file download, network playback and firmware upload. Every wait is the
// slot's own (a time before which it is not written, a time at which it is
// closed); the thread never sleeps and never blocks on a client.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/file_io.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "core/config_sections.h"
#include "net/avcodec_internal.h"
#include "net/console_gate.h"
#include "net/net_server.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/fw_image.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/rec_cmd.h"
#include "protocol/return_codes.h"
#include "protocol/rights.h"

namespace kiv::net::avc {

using namespace kiv::proto;
using core::ModuleMsg;

namespace {

// Commands one connection may have served in one pass (the others wait).
constexpr int kCommandsPerPass = 8;

struct Cmd {
  net_cmd_head_t h;
  const uint8_t* body = nullptr;
  uint32_t size = 0;
};

int answer(data_conn_slot_t& d, int slot, const Cmd& c, uint32_t status, const void* payload = nullptr,
           uint32_t len = 0) {
  return slot_answer(d, slot, status, c.h.param, payload, len);
}

// The slot is closed once its answers went out (or a second later).
void close_soon(data_conn_slot_t& d, int wait_ms) { d.close_at_ms = mono_ms() + wait_ms; }

void hd_user(uint32_t tag, int disk) { net_msg_send(REC_MANAGE_MODULE, 0, tag, 0, OP_START, uint16_t(disk), 0); }

// ---- download ----

// Asks the look-up thread for the recording (the slot, its partition made
// ready, the recording held, its file opened and measured); the answer
// waits for the result.
void download_lookup(data_conn_slot_t& d, int userNo, int slot, bool last) {
  LookupRequest q;
  q.kind = LookupKind::download;
  q.user = userNo;
  q.slot = slot;
  q.disk_byte = d.dl.disk_byte;
  q.slot_id = d.dl.slot_id;
  q.last = last;
  d.lookup = lookup_post(q);
}

// The recording found: once what is to be sent is settled, the answer with
// its size, and the sending begins. A recording finished a moment ago
// whose file is still being closed (the file change's key-frame wait, the
// finisher's queue) is waited for, so that the copy is the whole
// recording; the wait's last look-up takes what the file holds whole.
void download_found(data_conn_slot_t& d, int slot, LookupResult& r) {
  Download& dl = d.dl;
  if (!dl.waiting) return;
  if (r.status == 0 && r.rec.closing && !r.req.last) {
    if (!dl.close_wait) {
      d.voice.printf("download file, hd_id=%x, pos=%d: its file is being closed, waited for\n", dl.disk_byte,
                     int(dl.slot_id));
      dl.close_wait = true;
      dl.wait_end_ms = mono_ms() + kDownloadCloseWaitMs;
    }
    d.send_after_ms = mono_ms() + kDownloadCloseRetryMs;
    return;
  }
  const uint32_t param = dl.param;
  d.voice.printf("-3-download file, hd_id=%x, pos=%d\n", dl.disk_byte, int(dl.slot_id));
  if (r.status != 0 || r.rec.size == 0) {
    dl = Download{};
    return (void)slot_answer(d, slot, r.status != 0 ? r.status : uint32_t(AVCODEC_ERROR_DISK), param);
  }
  dl.waiting = false;
  dl.close_wait = false;
  dl.left = r.rec.size;
  dl.packet_num = (r.rec.size + kDownloadPacket - 1) / kDownloadPacket;
  dl.disk = r.rec.disk;
  uint8_t p[12];
  put_le32(p, r.rec.size);
  put_le32(p + 4, kDownloadPacket);
  put_le32(p + 8, dl.packet_num);
  slot_answer(d, slot, 0, param, p, sizeof p);
  d.voice.printf("packet_num=%d, packet_size=%d\n", int(dl.packet_num), int(kDownloadPacket));
  d.voice.printf("download src file=%s\n", r.rec.path.c_str());
  dl.file = std::move(r.file);
  dl.hold = std::move(r.hold);
  hd_user(REC_CMD_HD_USER_INC, dl.disk);
  dl.active = true;
  dl.packets_sent = 0;
  d.state = DATA_CONN_STATUS_DOWNLOAD;
  d.send_after_ms = 0;
}

void proc_net_download(data_conn_slot_t& d, int userNo, int slot, const Cmd& c) {
  if (c.h.operateType == OP_STOP) {
    if (d.dl.waiting) {
      // Stopped while it waited for its file's close.
      d.dl = Download{};
      answer(d, slot, c, 0);
      close_soon(d, kDownloadStopWaitMs);
      return;
    }
    if (d.state != DATA_CONN_STATUS_DOWNLOAD) return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
    download_end(d);
    d.state = DATA_CONN_STATUS_NULL;
    answer(d, slot, c, 0);
    close_soon(d, kDownloadStopWaitMs);
    return;
  }
  if (c.h.operateType != OP_START || d.socket < 0 || d.state != DATA_CONN_STATUS_NULL || d.dl.waiting)
    return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  if (c.size != 8) return (void)answer(d, slot, c, AVCODEC_ERROR_FILE);
  Download& dl = d.dl;
  dl = Download{};
  dl.disk_byte = c.body[0];
  dl.slot_id = get_le32(c.body + 4);
  dl.param = c.h.param;
  dl.waiting = true;
  d.voice.printf("download file, hd_id=%x, pos=%d\n", dl.disk_byte, int(dl.slot_id));
  d.voice.printf("-2-download file, hd_id=%x, pos=%d\n", dl.disk_byte, int(dl.slot_id));
  download_lookup(d, userNo, slot, false);
}

// A download or playback whose file can no longer be read (its disk failed
// or was pulled, it was cut short), its service already ended: the client
// hears it with an error status (its request's param) and the connection
// ends at once, so that it never takes what it got for the whole
// recording.
void unreadable_end(data_conn_slot_t& d, int slot, uint32_t param) {
  d.state = DATA_CONN_STATUS_NULL;
  slot_answer(d, slot, AVCODEC_ERROR_DISK, param);
  close_soon(d, 0);
}

// ---- playback ----

// 0 a sample held (or none to read); -1 the stream ends here (a sample
// that does not fit its bounded buffer, or that is not there); -2 the file
// could not be read.
int pb_read(Playback& pb, int st) {
  PbStream& s = pb.st[st];
  if (!s.open || s.held || s.left <= 0) return 0;
  int size = 0;
  const int r = pb.file->read(st, s.index, &s.sample, s.buf.data(), int(s.buf.size()), &size);
  if (r != 0) {
    s.left = 0;
    return r == -2 ? -2 : -1;
  }
  s.size = size;
  s.held = true;
  return 0;
}

// The first key sample at or after the target time (ms from 1970 of the
// samples' clock), from the key sample at or before its second.
int seek_key(Playback& pb, int st, uint32_t target_ts, int seconds) {
  PbStream& s = pb.st[st];
  int idx = 0;
  if (pb.file->time_to_index(st, std::max(0, seconds), &idx) != 0) idx = s.first;
  idx = std::clamp(idx, s.first, s.end);
  for (int i = idx; i < s.end; ++i) {
    NetSample h;
    if (pb.file->read(st, i, &h, nullptr, 0, nullptr) != 0) return -1;
    if (int32_t(h.timestamp_ms - target_ts) >= 0 && (st == 1 || h.key())) return i;
  }
  return -1;
}

// Opens the streams of the recording the look-up thread found and held.
uint32_t netpb_open(data_conn_slot_t& d, LookupResult& r) {
  Playback& pb = d.pb;
  if (r.status != 0) return r.status;
  d.voice.printf("pb file=%s\n", r.rec.path.c_str());
  pb.file = std::move(r.pb_file);
  pb.hold = std::move(r.hold);
  pb.disk = r.rec.disk;
  hd_user(REC_CMD_HD_USER_INC, pb.disk);
  pb.hd_user = true;
  for (int st = 0; st < 2; ++st) {
    PbStream& s = pb.st[st];
    if (pb.file->open_stream(st) != 0) {
      if (st == 0) d.voice.printf("video stream get failure.\n");
      continue;
    }
    s.open = true;
    s.first = 0;
    pb.file->time_to_index(st, 0, &s.first);
    s.end = pb.file->sample_count(st);
    s.index = s.first;
    s.left = std::max(0, s.end - s.first);
    // Bounded by the file's own format (the services cap it): a sample
    // that does not fit ends its stream.
    const int cap = st == 0 ? pb.file->buffer_size(0) : int(kAudioPbBuffer);
    s.buf.assign(size_t(std::max(cap, 1)), 0);
    if (pb_read(pb, st) != 0 || !s.held) {
      pb.file->close_stream(st);
      s = PbStream{};
      continue;
    }
    if (st == 0) pb.start_ts = s.sample.timestamp_ms;
  }
  if (!pb.st[0].open) return AVCODEC_ERROR_FILE;
  return 0;
}

uint32_t pb_video_span(Playback& pb) {
  PbStream& v = pb.st[0];
  if (!v.open || v.end <= 0) return 0;
  NetSample last;
  if (pb.file->read(0, v.end - 1, &last, nullptr, 0, nullptr) != 0) return 0;
  return last.timestamp_ms - pb.start_ts;
}

void proc_net_pb_play(int userNo, data_conn_slot_t& d, int slot, const Cmd& c) {
  static const char* const steps[] = {"=1=proc_net_pb_play", "=2=proc_net_pb_play", "=3=proc_net_pb_play",
                                      "=4=proc_net_pb_play"};
  if (c.h.operateType == OP_STOP) {
    if (d.state != DATA_CONN_STATUS_PLAYBACK) return;
    d.voice.printf("=6=proc_net_pb_play\n");
    netpb_close(d);
    d.state = DATA_CONN_STATUS_NULL;
    answer(d, slot, c, 0);
    return;
  }
  if (c.h.operateType != OP_START) return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  d.voice.printf("%s\n", steps[0]);
  if (d.protocol != PROTO_TCP) return (void)answer(d, slot, c, AVCODEC_ERROR_PROTOCOL);
  d.voice.printf("%s\n", steps[1]);
  if (d.socket < 0 || d.state != DATA_CONN_STATUS_NULL) return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  d.voice.printf("%s\n", steps[2]);
  if (c.size != 24) return (void)answer(d, slot, c, AVCODEC_ERROR_FILE);
  d.voice.printf("%s\n", steps[3]);
  const int channel = c.body[16];
  if (channel >= kChannels) return (void)answer(d, slot, c, AVCODEC_ERROR_FILE);
  d.pb = Playback{};
  Playback& pb = d.pb;
  pb.opening = true;
  pb.slot_id = get_le32(c.body);
  pb.channel = channel;
  pb.disk_byte = c.body[19];
  pb.param = c.h.param;
  d.voice.printf("pb file hd_id = %x\n", pb.disk_byte);
  // The recording is found and held by the look-up thread; the answer
  // waits for it (playback_found).
  LookupRequest q;
  q.kind = LookupKind::playback;
  q.user = userNo;
  q.slot = slot;
  q.disk_byte = pb.disk_byte;
  q.slot_id = pb.slot_id;
  d.lookup = lookup_post(q);
}

void playback_found(data_conn_slot_t& d, int slot, LookupResult& r) {
  if (!d.pb.opening) return;
  const int channel = d.pb.channel;
  const uint32_t param = d.pb.param;
  d.pb.opening = false;
  const uint32_t status = netpb_open(d, r);
  uint8_t p[8] = {};
  if (status == 0) {
    d.state = DATA_CONN_STATUS_PLAYBACK;
    put_le32(p, uint32_t(d.pb.st[0].end));
    put_le32(p + 4, pb_video_span(d.pb));
  } else {
    netpb_close(d);
    d.state = DATA_CONN_STATUS_NULL;
  }
  uint8_t enc[8] = {};
  core::cfg_get_raw(core::CfgSection::enc_param, channel, enc);
  d.pb.reload = enc[4];
  d.pb.audio = status == 0;
  d.pb.playing = status == 0;
  d.voice.printf("=5=proc_net_pb_play, num=%ld\n", long(d.pb.st[0].end));
  slot_answer(d, slot, status, param, p, sizeof p);
}

void proc_net_pb_step(data_conn_slot_t& d, int slot, const Cmd& c) {
  Playback& pb = d.pb;
  if (c.h.operateType == OP_STOP) return (void)answer(d, slot, c, AVCODEC_ERROR_FILE);
  if (c.h.operateType != OP_START || d.state != DATA_CONN_STATUS_PLAYBACK || !pb.playing)
    return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  if (c.size != 4) return (void)answer(d, slot, c, AVCODEC_ERROR_FILE);
  const int32_t pos = int32_t(get_le32(c.body));
  PbStream& v = pb.st[0];
  if (pos != -1 && pos >= 0) {
    d.voice.printf("diff_ms=%ld\n", long(pos));
    const uint32_t target = pb.start_ts + uint32_t(pos);
    const int i = seek_key(pb, 0, target, pos / 1000);
    if (i >= 0 && pb.packet_sent >= pb.packet.size()) {
      v.index = i;
      v.left = v.end - i;
      v.held = false;
      pb_read(pb, 0);
      d.voice.printf("vpak_num_end=%d, vpak_num=%ld, v_ts = %u, diff_ms = %ld\n", v.end, long(v.index),
                     unsigned(v.sample.timestamp_ms), long(pos));
      PbStream& a = pb.st[1];
      if (a.open) {
        const int ai = seek_key(pb, 1, v.sample.timestamp_ms, pos / 1000);
        if (ai >= 0) {
          a.index = ai;
          a.left = a.end - ai;
        } else {
          a.left = 0;
        }
        a.held = false;
      }
    } else {
      d.voice.printf("#### frame_pak_get error\n");
    }
  }
  uint8_t p[4];
  if (pos != -1 || pb.credit <= 0) {
    if (v.left > 0) {
      pb.credit = pb.reload;
      put_le32(p, uint32_t(v.index));
    } else {
      d.voice.printf("xxxxxxxx  vpak_left = %d\n", v.left);
      put_le32(p, 0xFFFFFFFFu);
    }
  } else {
    put_le32(p, uint32_t(v.index));
  }
  answer(d, slot, c, 0, p, sizeof p);
}

// ---- firmware upload ----

void proc_net_update_header(int userNo, data_conn_slot_t& d, int slot, const Cmd& c) {
  State& s = S();
  if (c.h.operateType == OP_STOP) {
    update_cancel(d, userNo, slot);
    answer(d, slot, c, 0);
    close_soon(d, 0);
    return;
  }
  if (c.h.operateType != OP_START || d.socket < 0 || d.state != DATA_CONN_STATUS_NULL || s.update_flag == 1)
    return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  Update& up = d.up;
  up = Update{};
  up.header_len = std::min<size_t>(c.size, sizeof up.header);
  std::memcpy(up.header, c.body, up.header_len);
  d.voice.printf("pnet_update_info->env_len=%d, xxxx i = %d\n", int(up.header_len), slot);
  const auto& check = s.services.update_header_model;
  const uint32_t model = check ? check(up.header, up.header_len) : 0;
  if (model != kImgModel) {
    up = Update{};
    return (void)answer(d, slot, c, MAIN_ERROR_UPDATE_MODEL);
  }
  s.update_flag = 1;
  d.voice.printf("NET_UPDATE_STATUS_HEADER_CHK_OK, uid=%d, i=%d\n", userNo, slot);
  up.state = NET_UPDATE_STATUS_HEADER_CHK_OK;
  up.prepared = true;
  d.state = DATA_CONN_STATUS_UPDATE;
  net_msg_send(MAIN_MANAGE_MODULE, (uint32_t(userNo) << 16) | uint32_t(slot), MAIN_CMD_GET_UPDATE_STATUS, c.h.param,
               OP_START, 0, 0);
}

void proc_net_sysUpdate_file_info(int userNo, data_conn_slot_t& d, int slot, const Cmd& c) {
  Update& up = d.up;
  if (c.h.operateType != OP_START || d.socket < 0 || d.state != DATA_CONN_STATUS_UPDATE ||
      up.state != NET_UPDATE_STATUS_HEADER_CHK_OK)
    return (void)answer(d, slot, c, c.size != 12 && d.state == DATA_CONN_STATUS_UPDATE ? AVCODEC_ERROR_SIZE
                                                                                           : AVCODEC_ERROR_REFUSED);
  if (c.size != 12) return (void)answer(d, slot, c, AVCODEC_ERROR_SIZE);
  d.voice.printf("proc_net_sysUpdate_file_info\n");
  up.size = get_le32(c.body);
  up.packet_size = get_le32(c.body + 4);
  up.packet_num = get_le32(c.body + 8);
  if (up.packet_size > DATA_CONN_CBSIZE) {
    d.voice.printf("packet_info->packet_size > DATA_CONN_CBSIZE\n");
    return (void)answer(d, slot, c, AVCODEC_ERROR_SIZE);
  }
  // An image larger than the update path takes is refused before a byte
  // of it is stored, and so are packets that could carry nothing.
  if (up.size == 0 || up.size >= kUpdateImageMax || up.packet_num == 0 || up.packet_size == 0)
    return (void)answer(d, slot, c, AVCODEC_ERROR_SIZE);
  const std::string path = root_path(kUpdateImagePath);
  up.file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!up.file) {
    d.voice.printf("pnet_update_info->pfile == NULL\n");
    return (void)answer(d, slot, c, AVCODEC_ERROR_SIZE);
  }
  ::fchmod(up.file.get(), 0600);
  d.voice.printf("uid=%d, i=%d, NET_UPDATE_STATUS_SIZE_CHK_OK, packet_num=%d, packet_size=%d\n", userNo, slot,
                 int(up.packet_num), int(up.packet_size));
  up.state = NET_UPDATE_STATUS_SIZE_CHK_OK;
  up.left = up.size;
  up.received = 0;
  answer(d, slot, c, 0);
}

void proc_net_update_file_data(data_conn_slot_t& d, int slot, const Cmd& c) {
  Update& up = d.up;
  if (c.h.operateType != OP_START || d.state != DATA_CONN_STATUS_UPDATE || up.state != NET_UPDATE_STATUS_SIZE_CHK_OK)
    return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  if (c.size > up.left || c.size > up.packet_size) return (void)answer(d, slot, c, AVCODEC_ERROR_SIZE);
  size_t done = 0;
  while (done < c.size) {
    const ssize_t w = ::write(up.file.get(), c.body + done, c.size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += size_t(w);
  }
  if (done != c.size) return (void)answer(d, slot, c, AVCODEC_ERROR_SIZE);
  up.left -= c.size;
  ++up.received;
  if (up.received >= up.packet_num || up.left == 0) {
    // An image the flash did not keep is a failed upload: it is thrown away
    // and the client may send it again from its file information.
    if (fs_fsync(up.file.get()) != 0) {
      d.voice.printf("update image could not be synced (%s): upload failed\n", std::strerror(errno));
      up.file.reset();
      ::unlink(root_path(kUpdateImagePath).c_str());
      up.state = NET_UPDATE_STATUS_HEADER_CHK_OK;
      return (void)answer(d, slot, c, AVCODEC_ERROR_SIZE);
    }
    d.voice.printf("NET_UPDATE_STATUS_FILE_RECV_OK\n");
    up.state = NET_UPDATE_STATUS_FILE_RECV_OK;
    up.file.reset();
  }
  answer(d, slot, c, 0);
}

void proc_net_update_go(int userNo, data_conn_slot_t& d, int slot, const Cmd& c) {
  Update& up = d.up;
  const auto& quick = S().services.update_quick_check;
  if (c.h.operateType != OP_START || d.state != DATA_CONN_STATUS_UPDATE || up.state != NET_UPDATE_STATUS_FILE_RECV_OK ||
      up.left != 0 || !quick || quick(kUpdateImagePath) != 0)
    return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  d.voice.printf("NET_UPDATE_STATUS_SYSTEM_UPDATEING, uid=%d, i=%d\n", userNo, slot);
  up.state = NET_UPDATE_STATUS_SYSTEM_UPDATEING;
  answer(d, slot, c, 0);
  net_msg_send(MAIN_MANAGE_MODULE, (uint32_t(userNo) << 16) | uint32_t(slot), MAIN_CMD_SYS_UPDATE, c.h.param,
               OP_START, 0, 0);
}

// ---- talk ----

void proc_net_dialog(data_conn_slot_t& d, int slot, const Cmd& c) {
  answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  if (c.h.operateType == OP_START) close_soon(d, kTalkCloseWaitMs);
}

void data_conn_cmd_dispatch(avcodec_user_t& u, int userNo, int slot, const Cmd& c) {
  data_conn_slot_t& d = u.slots[slot];
  uint32_t rights[3] = {};
  communi_user_rights(userNo, rights);
  if (!communi_cmd_allowed(c.h.cmdTag, CmdLink::Data, rights)) return (void)answer(d, slot, c, AVCODEC_ERROR_REFUSED);
  switch (c.h.cmdTag) {
    case MAIN_CMD_SYS_UPDATE: return proc_net_update_go(userNo, d, slot, c);
    case COMMUNI_CMD_HEARTBEAT: return (void)answer(d, slot, c, 0);
    case AVCODEC_CMD_DOWNLOAD: return proc_net_download(d, userNo, slot, c);
    case AVCODEC_CMD_PB_PLAY: return proc_net_pb_play(userNo, d, slot, c);
    case AVCODEC_CMD_PB_STEP: return proc_net_pb_step(d, slot, c);
    case AVCODEC_CMD_UPDATE_HEADER: return proc_net_update_header(userNo, d, slot, c);
    case AVCODEC_CMD_UPDATE_FILE_INFO: return proc_net_sysUpdate_file_info(userNo, d, slot, c);
    case AVCODEC_CMD_UPDATE_FILE_DATA: return proc_net_update_file_data(d, slot, c);
    case AVCODEC_CMD_DIALOG: return proc_net_dialog(d, slot, c);
    case AVCODEC_CMD_DIALOG_DATA:
      if (u.pre_conn_id < 0) answer(d, slot, c, AVCODEC_ERROR_REFUSED);
      return;
    default: return;
  }
}

// Writes what is left of a download or playback packet. 1 all of it, 0 the
// socket is full (the rest waits), -1 a write error.
int write_packet_rest(data_conn_slot_t& d, const std::vector<uint8_t>& packet, size_t& sent) {
  while (sent < packet.size()) {
    const ssize_t w = ::send(d.socket, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    sent += size_t(w);
    slot_carried(d);
  }
  return 1;
}

// Reads what the socket holds, at most up to the end of the current
// command. >0 bytes, 0 nothing now, -1 end of file or error.
ssize_t read_some(data_conn_slot_t& d, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(d.socket, p, n, 0);
    if (r > 0) {
      slot_carried(d);
      return r;
    }
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

}  // namespace

int data_conn_recv(avcodec_user_t& u, int userNo, int slot) {
  data_conn_slot_t& d = u.slots[slot];
  if (d.rbuf.empty()) d.rbuf.assign(kNetCmdHeadSize + DATA_CONN_CBSIZE + 1, 0);
  // A command waiting for its look-up is answered before the next is read:
  // the requests of a connection are served in the order they came.
  for (int served = 0; served < kCommandsPerPass && d.socket >= 0 && d.lookup == 0;) {
    ssize_t r;
    if (d.discard > 0) {
      // The body of a refused command is read and thrown away, so the
      // stream keeps step; the refusal goes out once it is gone.
      uint8_t junk[4096];
      r = read_some(d, junk, std::min<size_t>(d.discard, sizeof junk));
      if (r > 0) {
        d.discard -= uint32_t(r);
        if (d.discard == 0) {
          Cmd c;
          c.h = net_cmd_head_decode(d.discard_head);
          answer(d, slot, c, AVCODEC_ERROR_SIZE);
          ++served;
        }
        continue;
      }
    } else {
      uint32_t want = 0;
      const bool body_read = d.held >= kNetCmdHeadSize;
      if (d.held < kNetCmdHeadSize) {
        want = uint32_t(kNetCmdHeadSize) - d.held;
      } else {
        const uint32_t cb = get_le32(d.rbuf.data() + 16);
        want = uint32_t(kNetCmdHeadSize) + cb - d.held;
      }
      r = want == 0 ? 1 : read_some(d, d.rbuf.data() + d.held, want);
      if (r > 0) {
        if (want) d.held += uint32_t(r);
        d.missing = 0;
        if (d.held < kNetCmdHeadSize) {
          d.missing = uint32_t(kNetCmdHeadSize) - d.held;
          continue;
        }
        const uint32_t cb = get_le32(d.rbuf.data() + 16);
        if (cb > DATA_CONN_CBSIZE) {
          std::memcpy(d.discard_head, d.rbuf.data(), kNetCmdHeadSize);
          d.discard = cb;
          d.held = 0;
          continue;
        }
        if (d.held < kNetCmdHeadSize + cb) {
          d.missing = uint32_t(kNetCmdHeadSize) + cb - d.held;
          // Said only when a read of the body came up short (a body that
          // trickles in), and through the console's gate: a client sending
          // its commands a byte at a time costs the console a few lines.
          if (body_read) d.voice.printf("recv body recv = %d, len = %d\n", int(d.held - kNetCmdHeadSize), int(cb));
          continue;
        }
        d.rbuf[d.held] = 0;
        Cmd c;
        c.h = net_cmd_head_decode(d.rbuf.data());
        c.body = d.rbuf.data() + kNetCmdHeadSize;
        c.size = cb;
        d.held = 0;
        ++served;
        data_conn_cmd_dispatch(u, userNo, slot, c);
        if (d.socket >= 0 && d.out.size() > kSlotOutMax / 2) break;  // it does not read its answers
        continue;
      }
    }
    if (r == 0) break;
    // End of file or an error: the service ends and the slot is closed.
    slot_close_all_services(u, userNo, slot);
    return -1;
  }
  return 0;
}

void slot_close_all_services(avcodec_user_t& u, int userNo, int slot) {
  data_conn_slot_t& d = u.slots[slot];
  switch (d.state) {
    case DATA_CONN_STATUS_PREVIEW: preview_stop(u, slot); break;
    case DATA_CONN_STATUS_DOWNLOAD: download_end(d); break;
    case DATA_CONN_STATUS_PLAYBACK: netpb_close(d); break;
    case DATA_CONN_STATUS_UPDATE: update_cancel(d, userNo, slot); break;
    default: break;
  }
  if (u.pre_conn_id == slot && d.state != DATA_CONN_STATUS_PREVIEW) preview_stop(u, slot);
  close_ch_data_conn(u, userNo, slot);
}

void download_wait_pass(data_conn_slot_t& d, int userNo, int slot, int64_t now) {
  if (!d.dl.close_wait || d.lookup != 0 || d.socket < 0 || now < d.send_after_ms) return;
  if (d.state != DATA_CONN_STATUS_NULL) {
    d.dl = Download{};  // the slot went on to serve another request
    return;
  }
  download_lookup(d, userNo, slot, now >= d.dl.wait_end_ms);
}

void data_conn_lookups_done() {
  State& s = S();
  for (LookupResult& r : lookup_take()) {
    if (r.req.user < 0 || r.req.user >= kUsers || r.req.slot < 0 || r.req.slot >= kSlots) continue;
    data_conn_slot_t& d = s.users[r.req.user].slots[r.req.slot];
    // A slot closed or gone on to another request meanwhile drops the
    // result, and with it the hold on the recording.
    if (d.socket < 0 || d.lookup == 0 || d.lookup != r.req.ticket) continue;
    d.lookup = 0;
    if (d.state != DATA_CONN_STATUS_NULL) {
      // It went on to another service (an upload) meanwhile.
      if (r.req.kind == LookupKind::download) d.dl = Download{};
      else d.pb.opening = false;
      continue;
    }
    if (r.req.kind == LookupKind::download) download_found(d, r.req.slot, r);
    else playback_found(d, r.req.slot, r);
  }
}

void download_end(data_conn_slot_t& d) {
  Download& dl = d.dl;
  if (dl.file) {
    hd_user(REC_CMD_HD_USER_DEC, dl.disk);
    dl.file.reset();
  }
  dl = Download{};
}

void download_send(avcodec_user_t& u, int userNo, int slot) {
  data_conn_slot_t& d = u.slots[slot];
  Download& dl = d.dl;
  auto write_rest = [&] { return write_packet_rest(d, dl.packet, dl.packet_sent); };
  if (dl.packet_sent < dl.packet.size()) {
    d.voice.printf("xxx pfdownload send left = %d, len = %d\n", int(dl.packet.size() - dl.packet_sent),
                   int(dl.packet.size()));
    if (write_rest() < 0) {
      download_end(d);
      d.state = DATA_CONN_STATUS_NULL;
    }
    return;
  }
  if (dl.left == 0 || !dl.file) {
    download_end(d);
    d.state = DATA_CONN_STATUS_NULL;
    close_ch_data_conn(u, userNo, slot);
    return;
  }
  const uint32_t n = std::min(dl.left, kDownloadPacket);
  dl.packet.assign(kPacketHeadSize + n, 0);
  const ssize_t got = pread_full(dl.file.get(), dl.packet.data() + kPacketHeadSize, n, off_t(dl.offset));
  if (uint32_t(got) != n) {
    if (got < 0) d.voice.perror("read error");
    else d.voice.printf("read error: the file ends before its announced size\n");
    d.voice.printf("download file, hd_id=%x, pos=%d: ended after %u of %u packets\n", dl.disk_byte,
                   int(dl.slot_id), unsigned(dl.packets_sent), unsigned(dl.packet_num));
    const uint32_t param = dl.param;
    download_end(d);
    return unreadable_end(d, slot, param);
  }
  packet_head_t h;
  h.length = n;
  h.channel = dl.packets_sent + 1 == dl.packet_num ? 0x80 : 0;
  h.kind = uint8_t(PACKET_KIND_DOWNLOAD << 4);
  h.seq = uint16_t(dl.packets_sent);
  packet_head_encode(h, dl.packet.data());
  dl.packet_sent = 0;
  ++dl.packets_sent;
  dl.left -= n;
  dl.offset += n;
  d.send_after_ms = mono_ms() + kDownloadPauseMs;
  if (write_rest() < 0) {
    download_end(d);
    d.state = DATA_CONN_STATUS_NULL;
  }
}

void netpb_close(data_conn_slot_t& d) {
  Playback& pb = d.pb;
  if (pb.file) {
    for (int st = 1; st >= 0; --st)
      if (pb.st[st].open) pb.file->close_stream(st);
  }
  if (pb.hd_user) hd_user(REC_CMD_HD_USER_DEC, pb.disk);
  pb = Playback{};
}

bool netpb_wants_write(const data_conn_slot_t& d) {
  const Playback& pb = d.pb;
  if (pb.packet_sent < pb.packet.size()) return true;
  return pb.playing && pb.credit > 0 && (pb.st[0].left > 0 || (pb.audio && pb.st[1].left > 0));
}

void netpb_send(avcodec_user_t& u, int, int slot) {
  data_conn_slot_t& d = u.slots[slot];
  Playback& pb = d.pb;
  auto write_rest = [&] { return write_packet_rest(d, pb.packet, pb.packet_sent); };
  auto failed = [&]() {
    netpb_close(d);
    d.state = DATA_CONN_STATUS_NULL;
  };
  if (pb.packet_sent < pb.packet.size()) {
    d.voice.printf("pnetpb->send_left = %d\n", int(pb.packet.size() - pb.packet_sent));
    if (write_rest() < 0) failed();
    return;
  }
  if (pb_read(pb, 0) == -2 || (pb.audio && pb_read(pb, 1) == -2)) {
    d.voice.printf("pb file hd_id = %x: the file could not be read: playback ended\n", pb.disk_byte);
    const uint32_t param = pb.param;
    netpb_close(d);
    return unreadable_end(d, slot, param);
  }
  PbStream& v = pb.st[0];
  PbStream& a = pb.st[1];
  const bool hv = v.held && v.left > 0;
  const bool ha = pb.audio && a.held && a.left > 0;
  int st;
  if (hv && ha) {
    // The smaller time stamp goes first; a difference above 0x10000000
    // is a wrap and counts the other way.
    const uint32_t tv = v.sample.timestamp_ms, ta = a.sample.timestamp_ms;
    const bool video_first = tv <= ta ? (ta - tv) <= 0x10000000u : (tv - ta) > 0x10000000u;
    st = video_first ? 0 : 1;
  } else if (hv) {
    st = 0;
  } else if (ha) {
    st = 1;
  } else {
    return;
  }
  PbStream& s = pb.st[st];
  if (uint32_t(s.size) > kMaxPbSample) d.voice.printf("packet len error\n");
  --s.left;
  uint8_t kind = uint8_t(s.sample.type_format >> 4);
  if (st == 0) {
    --pb.credit;
    if (!pb.first_video_sent) kind = 1;
    if (s.left == 0) kind = PACKET_KIND_PB_LAST_VIDEO;
    pb.first_video_sent = true;
  } else if (s.left == 0) {
    kind = PACKET_KIND_PB_LAST_AUDIO;
  }
  packet_head_t h;
  h.length = uint32_t(s.size);
  h.frame_rate = s.sample.frame_rate;
  h.value = s.sample.timestamp_ms;
  h.channel = uint8_t(s.sample.channel_system | (s.left == 0 ? 0x80 : 0));
  h.kind = uint8_t((s.sample.type_format & 0x0f) | (kind << 4));
  h.seq = pb.counter++;
  pb.packet.resize(kPacketHeadSize + size_t(s.size));
  packet_head_encode(h, pb.packet.data());
  std::memcpy(pb.packet.data() + kPacketHeadSize, s.buf.data(), size_t(s.size));
  pb.packet_sent = 0;
  ++s.index;
  s.held = false;
  if (write_rest() < 0) failed();
}

void update_cancel(data_conn_slot_t& d, int userNo, int slot) {
  Update& up = d.up;
  const bool had = up.state != NET_UPDATE_STATUS_NONE || d.state == DATA_CONN_STATUS_UPDATE;
  if (up.file || had) {
    up.file.reset();
    ::unlink(root_path(kUpdateImagePath).c_str());
  }
  if (up.prepared && up.state != NET_UPDATE_STATUS_SYSTEM_UPDATEING) {
    d.voice.printf("upload ended before its image was written, uid=%d, i=%d\n", userNo, slot);
    net_msg_send(MAIN_MANAGE_MODULE, (uint32_t(userNo) << 16) | uint32_t(slot), MAIN_CMD_GET_UPDATE_STATUS, 0, OP_STOP,
                 0, 0);
  }
  up = Update{};
  if (had) S().update_flag = 0;
}

// ---- router messages of the update ----

namespace {

data_conn_slot_t* slot_of_seq(uint32_t seq, int* userNo, int* slot) {
  const int un = int(seq >> 16), i = int(seq & 0xFFFF);
  if (un < 0 || un >= kUsers || i >= kSlots) return nullptr;
  *userNo = un;
  *slot = i;
  data_conn_slot_t& d = S().users[un].slots[i];
  return d.socket >= 0 ? &d : nullptr;
}

void close_every_conn(bool keep_updates) {
  State& s = S();
  for (int un = 0; un < kUsers; ++un)
    for (int i = 0; i < kSlots; ++i) {
      data_conn_slot_t& d = s.users[un].slots[i];
      if (d.socket < 0 || (keep_updates && d.state == DATA_CONN_STATUS_UPDATE)) continue;
      d.voice.printf("xxx close_data_conn xxx , i=%d, j=%d\n", un, i);
      if (keep_updates) {
        slot_close_all_services(s.users[un], un, i);
      } else {
        // The client's last answer goes out first.
        close_soon(d, 0);
      }
    }
}

}  // namespace

void proc_net_update_respond(const ModuleMsg& m) {
  int un = 0, i = 0;
  data_conn_slot_t* d = slot_of_seq(m.head.seq, &un, &i);
  user_voice(un).printf("proc_net_update_respond, %d, i=%d\n", un, i);
  if (d == nullptr) return;
  Cmd c;
  c.h = m.head.cmd;
  const uint32_t code = m.head.cmd.cmdReturnCode;
  if (code == 0) {
    answer(*d, i, c, 0);
  } else if (code == 2) {
    answer(*d, i, c, MAIN_ERROR_UPDATE_NO_IMAGE);
  } else if (code == MAIN_ERROR_UPDATE_BUSY && d->state == DATA_CONN_STATUS_UPDATE) {
    // The main module is busy with another update: the client hears it,
    // and this upload ends here (the preparation was not ours to take
    // back), so nobody else waits on it.
    answer(*d, i, c, MAIN_ERROR_UPDATE_BUSY);
    d->up.prepared = false;
    update_cancel(*d, un, i);
    d->state = DATA_CONN_STATUS_NULL;
  }
}

void proc_net_progress(const ModuleMsg& m) {
  int un = 0, i = 0;
  data_conn_slot_t* d = slot_of_seq(m.head.seq, &un, &i);
  const uint32_t percent = m.size >= 4 ? get_le32(m.body) : 0;
  user_voice(un).printf("progress = %d, userid=%d, user_conn_id=%d\n", int(percent), un, i);
  if (d != nullptr) {
    Cmd c;
    c.h = m.head.cmd;
    uint8_t p[4];
    put_le32(p, percent);
    answer(*d, i, c, 0, p, sizeof p);
  }
  if (percent >= 100) close_every_conn(false);
}

void close_data_conn(const ModuleMsg& m) {
  int un = 0, i = 0;
  data_conn_slot_t* d = slot_of_seq(m.head.seq, &un, &i);
  if (d != nullptr && m.head.cmd.cmdReturnCode != 0) {
    Cmd c;
    c.h = m.head.cmd;
    answer(*d, i, c, MAIN_ERROR_UPDATE_SLAVE);
  }
  close_every_conn(true);
}

}  // namespace kiv::net::avc
