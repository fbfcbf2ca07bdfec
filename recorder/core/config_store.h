// The configuration store: every lasting setting of the recorder lives in
// "/mnt/mtd/config8.txt" (13,248 bytes, sections at fixed offsets, see
// config_sections.h) and in a copy of it in memory, the image.
//
// One lock guards the image and the file. A getter copies out of the image
// under the lock; a setter copies into the image and writes the same bytes
// at the section's offset of the file (opened for the write, flushed,
// synced, closed) under the lock, so a reader never sees half a section and
// two writers never interleave. The file holds the account passwords and is
// created with mode 0600.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/config_sections.h"

namespace kiv::core {

// Loads "/mnt/mtd/<name>" into the image, or creates it with every default
// when it does not exist. A short file is completed: the missing tail takes
// the creation defaults (the e-mail section is zero) and the whole file is
// written back. 0, or -1 when the file can neither be opened nor created
// (the image is then all zero).
int config_init(const char* name);

// Writes `len` bytes at `offset` of the file under the configuration lock,
// flushed and synced. 0; -1 when the file cannot be opened or positioned,
// the range lies outside the file's layout, or the write was short.
int config_write_section(uint32_t offset, const void* data, uint32_t len);

// Writes every section with its creation default into the image and the
// file (the e-mail section is left out; its default is zero). 0 / -1.
int config_write_defaults();

// Where a store that did not reach the flash (the file could not be opened
// or written, or its sync failed) is told beyond its console line: the
// program logs it in the event log. Called on the storing thread once the
// configuration lock is given back; an empty one removes it.
using CfgStoreFault = std::function<void()>;
void cfg_set_store_fault(CfgStoreFault fault);

// The host path of the file, and a copy of the whole image (for tests and
// for answers that carry the whole file).
std::string config_path();
std::array<uint8_t, CONFIGSIZE> config_image();

// Values that the defaults take from other parts of the board. Start-up
// installs them before config_init; without them the colour default writes
// nothing and the output default has no VGA parameters.
struct CfgDefaultSources {
  // The video decoder chip's default colour; false when the chip gives none.
  std::function<bool(proto::cfg_chn_color_t&)> chip_color;
  // The default VGA parameters written into an output section; false when
  // there are none.
  std::function<bool(proto::cfg_output_t&)> vga_default;
};
void cfg_set_default_sources(CfgDefaultSources sources);
bool cfg_chip_default_color(proto::cfg_chn_color_t& out);
bool cfg_vga_default(proto::cfg_output_t& out);

// ---------------------------------------------------------------------------
// Accounts: 12 slots of cfg_user_t. A slot is free when its first name byte
// is 0. Names and passwords are compared over at most 8 characters.

// Index of the first slot whose name equals `name` (an empty name finds the
// first free slot), else -1.
int cfg_user_find(std::string_view name);
// -1 when a used slot has that name, else 0.
int cfg_user_exists(std::string_view name);
// Number of used slots.
int cfg_user_count();
// Adds an account in the first free slot: -4 the name exists, -6 the name
// is empty, -8 no free slot, else 0 (-1 when the store failed).
int cfg_user_add(std::string_view name, std::string_view password, std::span<const uint8_t, 12> rights12,
                 uint8_t builtin, uint8_t flags);
// Zeroes slot i and stores it. 0 / -1.
int cfg_user_delete(int i);
// Copies the 8 password bytes of the named account; `dst` is left as it was
// when the name is unknown. 0 in both cases.
int cfg_user_get_password(std::string_view name, std::span<uint8_t, 8> dst);
// Replaces the 8 password bytes of the named account and stores the slot;
// -1 when the name is unknown.
int cfg_user_set_password(std::string_view name, std::span<const uint8_t, 8> src);

}  // namespace kiv::core
