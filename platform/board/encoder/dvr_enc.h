// The interface of the board's H.264 encoder driver ("/dev/dvr_enc") and of
// the apply call of "/dev/dvr_common": request numbers, record sizes and the
// positions of the words inside the records, as the capture thread speaks
// them. Every record is a run of little-endian 32-bit words; a word that
// carries an explicit numeric parameter may be tagged (kTag | value).
//
// Each open of "/dev/dvr_enc" is one channel: the create call makes it with
// its main stream, a second call adds the sub stream, update calls start a
// stream, stage new parameters or ask for a snapshot, and an apply on
// "/dev/dvr_common" makes started streams run and staged parameters take
// effect. Encoded frames wait in bitstream buffers inside one mapped area per
// channel (main stream buffers at offset 0, then the sub stream's, then the
// snapshot buffer); a get call hands out the oldest ready buffer of a stream
// as a bitstream record and the release call, given the same record, returns
// it. The descriptor polls with the events kEvMain, kEvSub and kEvSnapshot;
// a started stream whose event the descriptor's last poll left out is idle:
// nobody waits for its frames, so none are encoded (those still waiting go)
// until a poll asks for it again, which it answers with a key frame.
//
// Fields that hold a user address on the board (the rate-control record)
// hold a handle from board::dev_user_handle() here.
//
// A record overlay bitmap given to a stream (ENC_REC_OSD) is drawn into
// every picture of that stream until the stream's ENC_REC_OSD_OFF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/channels.h"

namespace kiv::board::dvr {

// ---- requests on a channel's "/dev/dvr_enc" descriptor ----
constexpr unsigned long ENC_CREATE = 0xC13C4202;          // create record
constexpr unsigned long ENC_QUERY_LENGTH = 0xC0044208;    // u32 out: bytes of the area to map
constexpr unsigned long ENC_QUERY_SUB_OFFSET = 0x8004420D;   // u32 out
constexpr unsigned long ENC_QUERY_SNAP_OFFSET = 0x8004420A;  // u32 out
constexpr unsigned long ENC_CREATE_SUB = 0x40044210;      // stream parameter block
constexpr unsigned long ENC_UPDATE = 0x40984207;          // update block
constexpr unsigned long ENC_GET_MAIN = 0xC0384205;        // bitstream record out
constexpr unsigned long ENC_GET_SUB = 0xC038420B;
constexpr unsigned long ENC_GET_SNAPSHOT = 0xC0384209;
constexpr unsigned long ENC_RELEASE = 0xC0384206;         // bitstream record in
constexpr unsigned long ENC_FORCE_KEY = 0x8004420F;       // u32 stream
constexpr unsigned long ENC_REC_OSD = 0x4C044211;         // record overlay record
constexpr unsigned long ENC_REC_OSD_OFF = 0x40044212;     // u32 stream
// ---- request on "/dev/dvr_common" ----
constexpr unsigned long DVR_COMMON_APPLY = 0x40104401;    // apply record

// ---- record sizes ----
constexpr size_t kCreateRecordSize = 316;
constexpr size_t kParamBlockSize = 224;
constexpr size_t kUpdateBlockSize = 152;
constexpr size_t kBitstreamRecordSize = 56;
constexpr size_t kRateControlSize = 20;
constexpr size_t kApplyRecordSize = 16;
constexpr size_t kMbInfoSize = 64;  // per macroblock, raster order
// The record overlay: u32 stream, u32 x, u32 y (the bitmap's top-left pixel
// in the stream's picture), u32 width, u32 height, then width x height
// bytes (luma; 0 leaves the picture's pixel), in a record of fixed size.
enum RecOsdWord : int { RO_STREAM = 0, RO_X = 1, RO_Y = 2, RO_WIDTH = 3, RO_HEIGHT = 4 };
constexpr size_t kRecOsdBitmapOffset = 20;  // bytes
constexpr size_t kRecOsdBitmapMax = 3072 - 16;
constexpr size_t kRecOsdRecordSize = kRecOsdBitmapOffset + kRecOsdBitmapMax;
static_assert(((ENC_REC_OSD >> 16) & 0x3FFF) == kRecOsdRecordSize);
static_assert(kCreateRecordSize == 79 * 4 && kParamBlockSize == 56 * 4 && kUpdateBlockSize == 38 * 4);
static_assert(kBitstreamRecordSize == 14 * 4 && kRateControlSize == 5 * 4 && kApplyRecordSize == 4 * 4);

constexpr uint32_t kTag = 0x16890000;
constexpr uint32_t kParamMarker = 0x55887799;
constexpr uint32_t kRateControlMarker = 0xFCC5663D;
constexpr uint32_t tag(uint32_t v) { return kTag | v; }
constexpr uint32_t untag(uint32_t w) { return (w & 0xFFFF0000u) == kTag ? (w & 0xFFFFu) : w; }

// ---- create record: header words 0-22, then the stream parameter block ----
enum CreateWord : int {
  CR_CHANNEL = 0,
  CR_IN_WIDTH = 2,
  CR_IN_HEIGHT = 3,
  CR_RES_FLAG_A = 4,
  CR_RES_FLAG_B = 5,
  CR_7 = 7,
  CR_VIDEO_SYSTEM = 8,  // 0 NTSC, 1 PAL
  CR_9 = 9,
  CR_RES_FLAG_C = 10,
  CR_RES_FLAG_D = 11,
  CR_RES_FLAG_E = 12,
  CR_BLOCK = 23,  // first word of the stream parameter block
};

// ---- stream parameter block (word n = create record word 23 + n) ----
enum BlockWord : int {
  PB_MARKER = 0,
  PB_1 = 1,
  PB_WIDTH = 5,
  PB_HEIGHT = 6,
  PB_7 = 7,
  PB_FRAME_RATE = 8,
  PB_BIT_RATE = 9,  // bits per second; 0: variable bit rate
  PB_KEY_INTERVAL = 10,
  PB_INIT_Q = 11,
  PB_MAX_Q = 12,
  PB_MIN_Q = 13,
  PB_WIDTH2 = 17,
  PB_HEIGHT2 = 18,
  PB_19 = 19,
  PB_RATE_CONTROL = 20,  // handle of the stream's rate-control record
};

// ---- update block ----
enum UpdateWord : int {
  UB_COMMAND = 0,
  UB_SNAPSHOT = 1,
  UB_STREAM = 2,
  UB_RES_FLAGS = 3,  // words 3-7: create words 4, 5, 7, 10, 11
  UB_16 = 16,
  UB_FRAME_RATE = 17,
  UB_BIT_RATE = 18,
  UB_KEY_INTERVAL = 19,
  UB_WIDTH = 20,
  UB_HEIGHT = 21,
  UB_INIT_Q = 22,
  UB_MAX_Q = 23,
  UB_MIN_Q = 24,
  UB_25 = 25,
  UB_RATE_CONTROL = 26,
};
enum UpdateCommand : uint32_t {
  UPDATE_START = 0,
  UPDATE_SNAPSHOT = 2,
  UPDATE_PARAMS = 3,
};

// ---- rate-control record ----
enum RateWord : int {
  RC_MODE = 0,
  RC_MAX_RATE = 1,  // bits per second
  RC_THIRD = 2,
  RC_MARKER_A = 3,
  RC_MARKER_B = 4,
};

// ---- bitstream record ----
enum BitstreamWord : int {
  BS_SEC = 0,
  BS_USEC = 1,
  BS_OFFSET = 2,  // of the data within the stream's buffer
  BS_LENGTH = 3,
  BS_KEY = 4,        // non-zero: key frame
  BS_MB_OFFSET = 5,  // of the macroblock information within the stream's buffer
  // Words 6-10 are the driver's own: which buffer this record stands for.
  BS_STREAM = 6,
  BS_SLOT = 7,
  BS_GENERATION = 8,
  BS_CHANNEL = 9,
  BS_FRAME_NO = 10,
  BS_NEW_FORMAT = 11,  // 1: the frame starts a new encode format
};

// ---- apply record ----
enum ApplyWord : int {
  AP_FLAGS = 0,
  AP_CHANNEL_MASK = 2,  // bit n: physical channel n
};
constexpr uint32_t APPLY_ALL_STREAMS = 0x42;
constexpr uint32_t APPLY_MAIN_STREAM = 0xC2;
constexpr uint32_t APPLY_SUB_STREAM = 0x40;

// ---- poll events of a channel descriptor ----
constexpr short kEvMain = 1;
constexpr short kEvSub = 2;
constexpr short kEvSnapshot = 8;

// ---- macroblock information: bytes 40-47 of each 64-byte record ----
// Two little-endian words w0, w1. In each, bits 0-6 and 8-14 are 7-bit signed
// motion components (quarter pixels; w0: a, b, w1: p, q); bits 20-27 hold the
// low (w0) and high (w1) byte of the macroblock's level, the sum of absolute
// luma differences from the previous picture at the same place; bits 28-31 of
// w0 the macroblock type.
constexpr size_t kMbInfoWordsOffset = 40;
enum MbType : uint32_t {
  MB_INTER = 1,
  MB_INTRA = 2,
  MB_SKIP = 5,
};

constexpr int kChannels = proto::kChannelCount;
constexpr int kStreams = 2;
constexpr int kMaxWidth = 720;
constexpr int kMaxHeight = 576;

}  // namespace kiv::board::dvr
