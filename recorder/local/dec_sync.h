// Synchronised time playback in the video playback engine (engine mode 2):
// the recordings of several channels from a start time to an end time, one
// decoder slot per channel, fed against one common clock. The engine calls
// these from its thread only.
#pragma once

#include <cstdint>

#include "local/dec_engine_internal.h"

namespace kiv::local::eng {

// Video commands 18, 19, 20, 23, 27, 28 and 43.
void sync_command(const Head& h);

// Feeding a slot in time playback.
// The common clock holds the slot back (its picture lies too far ahead);
// otherwise the slot marks the clock as advancing.
bool sync_holds(int k);
// The audio timestamp that leads the slot at normal speed (0: none).
uint32_t sync_audio_reference(int k);
// First-picture reports wait for the start delay.
bool sync_may_report_first();
// A slot showed a picture at a speed other than normal, or stepped: the
// clock follows it.
void sync_picture_shown(int k);
// After a decode pass (`held`: some slot was held back) and after each
// decode step.
void sync_pass_done(bool held);
void sync_step_done();
// The slot's file ended: the next one takes over.
void sync_channel_end(int k);

// The engine stops (tests): look-ahead files are closed.
void sync_reset();

}  // namespace kiv::local::eng
