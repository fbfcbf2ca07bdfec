// The encoder command broker "/tmp/cap_enc": the one place where the users
// of encoded media ask for it.
//
// Consumers (record writer, live data distribution, RTSP server) and
// producers (the encoder thread of each group of eight channels, the audio
// capture thread) connect and register with their type (enc_msg.h). The
// broker counts the starts and stops of all consumers per channel and
// stream, keeps the current encode parameters of every channel and stream,
// and forwards to the producers what they must do. It never replies to a
// consumer. After a parameter change it asks the record manager to restart
// the channel's file (REC_CMD_FILE_RESTART) through a router link.
//
// Invariants:
//   1. One thread owns every slot, counter and the parameter table.
//   2. A stream's frames flow from its first start to its last stop; a
//      stop, restart or audio-off that has nothing to undo does nothing.
//   3. Every audio start the broker sends for a stream's video (or for its
//      audio switch) is followed by exactly one stop, whatever the audio
//      switch does meanwhile; the explicit audio on/off commands are
//      counted apart and paired the same way.
//   4. A connection that is not filed (unknown type or group, no free
//      slot) is closed; a record overlay larger than 3072 bytes is refused
//      and its connection closed before any of it is read.
//   5. No client holds up another: every connection is read without
//      waiting and its records reassembled; a registration or record that
//      is still unfinished 1 s after its first byte closes the connection.
#pragma once

#include <cstdint>
#include <functional>

#include "media/enc_msg.h"
#include "protocol/alarm_cmd.h"
#include "protocol/rec_cmd.h"

namespace kiv::core {
class Module;
}

namespace kiv::media {

using proto::ALARM_CMD_BUZZER;
using proto::REC_CMD_FILE_RESTART;
constexpr uint32_t kLogEncError = 0x90017;
constexpr uint32_t kLogSlaveHalt = 0x100004;
constexpr uint32_t kLogFrameRateLow = 0x1001d;
constexpr uint32_t kFrameRateAlarmBody = 3;
// The record type a file restart carries for a channel that has none.
constexpr uint32_t kRecTypeNone = 4;
// Every frame enters the stores with one reference per list consumer.
constexpr uint32_t kCapEncRefCount = 3;

// Start-up step: the broker thread, the frame-rate watch `enc_frame_stat`,
// the encoder thread `cap0_enc_proc` and the frame store's frameTimer.
// 0, or -1 when a thread could not be started.
int cap_enc_start();
// Ends every thread cap_enc_start started and closes what they hold (the
// program never does; tests do).
void cap_enc_stop();

// The broker thread alone, with its frame-rate watch (tests of the broker
// play the encoder thread themselves). 0 / -1.
int cap_enc_broker_start();

// The router link the broker's messages go out on. The network data module
// hands its own link when it is created; until then the broker uses a link
// of its own that only sends. Messages always carry source module 9.
void cap_enc_set_router_link(core::Module* link);
// Where the broker learns a channel's current record type (kept by the
// record manager; -1: none). Unset: none.
void cap_enc_set_record_type_source(std::function<int(int channel)> source);

// What the frame-rate watch `enc_frame_stat` does with one record: a rate
// below 20 while the program runs in test mode is logged and raised as an
// exception alarm.
void enc_frame_stat_report(const frame_stat_t& s);

// Fills a module header (sequence 0, msgLen = len + 20) in front of the
// body and writes both on the router link. 0 / -1.
int cap_enc_send_msg(uint16_t src, uint16_t dst, uint32_t cmdTag, uint32_t param, uint16_t operateType,
                     uint16_t channel, uint32_t cmdReturnCode, const void* body, uint32_t len);

}  // namespace kiv::media
