// The configuration's steps at start, in the order start-up runs them
// (recorder/main/startup.cpp): load with migration, the factory test jig's
// settings, and the encoder fix-ups. Only the configuration is touched.
#pragma once

namespace kiv::core {

// Reads the old header, migrates an older layout to 1601 (removing a file
// that cannot be converted, and the event log with a layout below 288),
// loads the store, then writes the 1601 header and PTZ protocol fix after a
// layout change and the output default after a layout up to 346.
void startup_load_config();
// The factory test jig: every right for "default", fixed PTZ lines,
// alarm outputs enabled and every channel armed, manual recording.
void startup_test_mode_settings();
// Sub-stream defaults, then every channel's main- and sub-stream frame
// rate lowered to the limit of sysVideoFormat and sysEncodeFormat.
void startup_encoder_fixups();

}  // namespace kiv::core
