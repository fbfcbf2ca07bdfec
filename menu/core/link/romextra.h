// The flash block `rom_extra` as the menu program reads it (the block's
// layout and checks: protocol/rom_extra.h): the default language, the
// enabled languages and the logos, zlib-packed on "/dev/mtd2".
//
// The copy is read once at start. Entries are taken only when they are
// whole: at most 20 are looked at, a name must end within its 40 bytes,
// both sizes lie in 1 .. 1 MB and the packed data lies within "/dev/mtd2".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/rom_extra.h"

namespace kiv::menu {

constexpr const char* kMtdPath = "/dev/mtd2";

// Reads the block from "/dev/mtd2" ("open mtd2", "read rom_extra" through
// perror; "error magic" on a wrong magic). 0 when the block is valid, else -1.
int romextra_read();
// 1 when the last romextra_read found a valid block.
int romextra_valid();
// The default language code as stored (u32 at 36).
uint32_t romextra_get_lang();
// Walks codes 0-511 upwards; each enabled code is printed ("lang code = %d")
// and stored in `codes` (when given), at most `max`. The count stored.
int romextra_list_langs(int* codes, int max);
// Unpacked size of the first entry whose name contains `pattern`; 0 when
// none does (or the block is not valid).
uint32_t romextra_logo_size(const char* pattern);
// Unpacks that entry into `out` (at least its unpacked size). Prints
// "uncompress fail: %d" when zlib refuses the data, and in any case after
// unpacking "logo w = %d, h = %d" with the first two words of `out`. 0 after
// a full read and a good unpacking; -1 when there is no such entry, the
// partition or memory fails, or the data does not unpack; the count read
// when the packed data could not be read whole.
int romextra_load_logo(const char* pattern, std::span<uint8_t> out);

// The copy (all zero unless valid), for the dump and tests.
const proto::rom_extra_t& romextra_block();

}  // namespace kiv::menu
