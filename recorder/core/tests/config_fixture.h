// Helpers of the configuration tests. The tests read and write the file
// with their own byte access (not the store's records), so a fault in the
// store's codecs or offsets cannot hide behind the same code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "core/config_store.h"
#include "core/romextra.h"

namespace kiv::test {

using Buf = std::vector<uint8_t>;

inline Buf read_host(const std::string& host) {
  std::ifstream f(host, std::ios::binary);
  return Buf(std::istreambuf_iterator<char>(f), {});
}
inline Buf read_target(const char* target) { return read_host(root_path(target)); }

inline void write_target(const char* target, const Buf& b) {
  std::ofstream f(root_path(target), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline uint32_t le(const Buf& b, size_t off, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(off + size_t(i));
  return v;
}
inline void put(Buf& b, size_t off, int width, uint32_t v) {
  for (int i = 0; i < width; ++i) b.at(off + size_t(i)) = uint8_t(v >> (8 * i));
}
inline std::string text(const Buf& b, size_t off, size_t width) {
  std::string s;
  for (size_t i = 0; i < width && b.at(off + i) != 0; ++i) s += char(b[off + i]);
  return s;
}

// A fresh root per test, no flash data block, known default sources.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    clk::configure(clk::now(), 1000.0);  // the store's pauses pass quickly
    core::romextra_clear();
    core::CfgDefaultSources src;
    src.chip_color = [](proto::cfg_chn_color_t& c) {
      c = {140, 90, 152, 128};
      return true;
    };
    src.vga_default = [](proto::cfg_output_t& o) {
      o.contrast = 42;
      o.brightness = 15;
      o.saturation = 0;
      o.adj6 = 1;
      o.adj8 = 3;
      return true;
    };
    core::cfg_set_default_sources(src);
  }
  void TearDown() override {
    board::fault_clear();
    core::cfg_set_default_sources({});
    clk::configure(clk::now(), 1.0);
  }
  TempRoot root_;
};

}  // namespace kiv::test
