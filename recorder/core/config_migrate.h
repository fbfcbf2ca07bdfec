// Migration of the configuration file between layouts. The layout version
// (u16 at file offset 8) names the layout; the layouts fall into four bands
// that differ only after the account table (offset 12000):
//
//   band  versions   overlay table at 12000   380-byte tail   e-mail   length
//   A     288-320    8 x 20 bytes             at 12160        none     12,540
//   B     321-322    8 x 36 bytes (reset)     at 12288        none     12,668
//   C     323-329    8 x 36 bytes             at 12288        none     12,668
//   D     330-       8 x 36 bytes             at 12288        580 B    13,248
//
// A conversion runs band to band, one step at a time. Each step writes the
// new file beside the configuration ("/mnt/mtd/config8_to.txt", mode 0600),
// syncs it and renames it over "/mnt/mtd/config8.txt"; a step that fails
// leaves the old file as it was.
#pragma once

#include <cstdint>
#include <span>

namespace kiv::core {

enum class CfgBand { None, A, B, C, D };
CfgBand config_layout_band(uint16_t version);

constexpr uint16_t kLayoutOldest = 288;

// Reads the first 56 bytes of "/mnt/mtd/config8.txt" into `dst` (zero
// beyond a shorter file). 0; -1 when the file cannot be opened (`dst` is
// then untouched) or read.
int config_read_old_header(std::span<uint8_t, 56> dst);

// Converts the file from layout `from` to layout `to`. 0 when it now has
// layout `to` or needs no change; -1 when the layouts are not convertible
// or a step failed.
int config_migrate(uint16_t from, uint16_t to);

// The single steps. 0 / -1.
int config_mig_a_to_b();
int config_mig_b_to_a();
int config_mig_b_to_c();
int config_mig_c_to_b();
int config_mig_c_to_d();
int config_mig_d_to_c();

}  // namespace kiv::core
