// The flash data block `rom_extra` (protocol/rom_extra.h) as the recorder
// uses it: read once at start into a copy in memory (all zero when the
// block is invalid), its getters, the video-system writer of the output
// detection, the files it carries, and the merge into an update image.
//
// The block comes from flash and is checked before use: the entry count is
// clamped to the 20 entries that fit, an entry whose name is not terminated
// or whose sizes are out of bounds is no entry, and packed data that does
// not unpack to exactly its stated size is never handed out as data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/rom_extra.h"

namespace kiv::core {

using proto::kRomEntryMaxBytes;

// Reads the block from "/dev/mtd2" into memory. 0, or -1 when the partition
// cannot be opened. A short read or a bad magic leaves a zeroed copy.
int romextra_read();
// romextra_read unless it has run already: whoever needs the block's
// values first (start-up, or the creation of the configuration by any
// program) reads it.
int romextra_read_once();
// 1 when the copy's magic is right, else 0.
int romextra_valid();
uint32_t romextra_get_tv();
// The video system when it is 0 or 1, else 0.
uint32_t romextra_get_tv_std();
uint32_t romextra_get_lang();
// A copy of the block in memory.
proto::rom_extra_t romextra_block();

// Sets the video-system word of the block on "/dev/mtdblock2" and in the
// copy; sleeps 2 s before returning 0 (also after a failed read or write).
// -1 at once when the partition cannot be opened.
int romextra_set_tv(uint32_t value);

// Prepares the block of an update image: takes the 1152 bytes at 0xFFB80 of
// `partition_image` into `out`, then, unless its upgrade flags say
// otherwise, gives it this recorder's video system, default language and
// language set. 0, or -1 when either block has a bad magic or the image is
// too short to hold a block (`out` then holds the image's block as it is,
// when there is one).
int romextra_merge(std::span<const uint8_t> partition_image, int flag, std::span<uint8_t, proto::kRomExtraSize> out);

// Unpacked size of the first usable entry whose name contains `pattern`;
// 0 when none.
uint32_t romextra_entry_size(const char* pattern);
// Unpacks that entry into `buffer`, which must hold its unpacked size.
// 0; -1 no such entry, the partition is unreadable, or the data does not
// unpack to exactly its size; a positive count when the packed data could
// not be read whole.
int romextra_load_entry(const char* pattern, std::span<uint8_t> buffer);

// Unpacks the files that "/bin/config/file_table" asks for (at most 10
// lines of "<pattern> <path>"). 0.
int romextra_extract_files();

// Forgets the copy, so that romextra_read_once reads again (tests).
void romextra_clear();

}  // namespace kiv::core
