#include "core/config_migrate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "protocol/bytes.h"

namespace kiv::core {

namespace {

constexpr const char* kConfig = "/mnt/mtd/config8.txt";
constexpr const char* kTemp = "/mnt/mtd/config8_to.txt";
constexpr const char* kConfigDir = "/mnt/mtd";

constexpr uint32_t kShared = 12000;      // header through the account table
constexpr uint32_t kTail = 380;          // output .. sub-stream encoder
constexpr uint32_t kOverlayAt = 12000;
constexpr uint32_t kTailAtA = 12160;     // after 8 x 20 overlay bytes
constexpr uint32_t kTailAtB = 12288;     // after 8 x 36 overlay bytes
constexpr uint32_t kBeforeMail = 12668;
constexpr uint32_t kMail = 580;

// One step's two files.
struct Step {
  UniqueFd old_fd;
  UniqueFd tmp_fd;
};

int config_mig_open(Step& st) {
  st.old_fd.reset(board::dev_open(kConfig, O_RDWR));
  if (st.old_fd) return 0;
  con_printf("Cannot read1 config file.\n");
  st.old_fd.reset(board::dev_open(kConfig, O_RDWR | O_CREAT | O_EXCL, 0600));
  if (st.old_fd) return 0;
  con_printf("Cannot create file.\n");
  return -1;
}

int config_mig_create_temp(Step& st) {
  st.tmp_fd.reset(board::dev_open(kTemp, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (st.tmp_fd) return 0;
  con_printf("Cannot create file.\n");
  return -1;
}

// The temporary file is synced, then moved over the configuration; the
// folder is synced so that the rename itself is on flash.
int config_mig_commit(Step& st) {
  const bool synced = fs_fsync(st.tmp_fd.get()) == 0;
  if (!synced) con_perror("config8_to fsync");
  st.tmp_fd.reset();
  st.old_fd.reset();
  if (!synced) return -1;
  if (::rename(root_path(kTemp).c_str(), root_path(kConfig).c_str()) != 0) {
    con_perror("rename config8_to");
    return -1;
  }
  UniqueFd dir(::open(root_path(kConfigDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fs_fsync(dir.get());
  return 0;
}

void abandon(Step& st) {
  st.tmp_fd.reset();
  st.old_fd.reset();
  ::unlink(root_path(kTemp).c_str());
}

int write_temp(Step& st, uint32_t at, const uint8_t* p, uint32_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(st.tmp_fd.get(), p + done, len - done, off_t(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done == len) return 0;
  // A short temporary file must never replace the configuration.
  con_printf("config write error, ret=%d, len=%d\n", int(done), int(len));
  return -1;
}

// Copies `len` bytes from the old file at `from` to the temporary file at `to`.
int copy(Step& st, uint32_t from, uint32_t to, uint32_t len) {
  if (::lseek(st.old_fd.get(), off_t(from), SEEK_SET) < 0) {
    con_perror("fseek");
    return -1;
  }
  std::vector<uint8_t> buf(len);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(st.old_fd.get(), buf.data() + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done != len) {
    con_perror("fread");
    con_printf("config fread error, ret=%d\n", int(done));
    return -1;
  }
  return write_temp(st, to, buf.data(), len);
}

// Eight overlay entries as a migration writes them: the time at (480, 0),
// the title at (0, 0), both shown.
int write_overlays(Step& st, uint32_t entry_size) {
  std::vector<uint8_t> entries(8 * entry_size, 0);
  for (uint32_t i = 0; i < 8; ++i) {
    uint8_t* e = entries.data() + i * entry_size;
    proto::put_le32(e, 480);
    e[entry_size - 4] = 1;  // time shown
    e[entry_size - 3] = 1;  // title shown
  }
  return write_temp(st, kOverlayAt, entries.data(), uint32_t(entries.size()));
}

int zeros(Step& st, uint32_t at, uint32_t len) {
  std::vector<uint8_t> z(len, 0);
  return write_temp(st, at, z.data(), len);
}

// Runs one step: open both files, copy, commit; on failure the old file
// stays as it was.
template <class Copy>
int run_step(Copy copy_fn) {
  Step st;
  if (config_mig_open(st) != 0) return -1;
  if (config_mig_create_temp(st) != 0) {
    abandon(st);
    return -1;
  }
  if (copy_fn(st) != 0 || config_mig_commit(st) != 0) {
    abandon(st);
    return -1;
  }
  return 0;
}

int overlays_36_same_tail() {
  return run_step([](Step& st) {
    if (copy(st, 0, 0, kShared) != 0) return -1;
    if (write_overlays(st, 36) != 0) return -1;
    return copy(st, kTailAtB, kTailAtB, kTail);
  });
}

}  // namespace

CfgBand config_layout_band(uint16_t v) {
  if (v < 288) return CfgBand::None;
  if (v <= 320) return CfgBand::A;
  if (v <= 322) return CfgBand::B;
  if (v <= 329) return CfgBand::C;
  return CfgBand::D;
}

int config_read_old_header(std::span<uint8_t, 56> dst) {
  UniqueFd fd(board::dev_open(kConfig, O_RDWR));
  if (!fd) {
    con_printf("Cannot read1 config file.\n");
    return -1;
  }
  std::memset(dst.data(), 0, dst.size());
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    con_perror("fseek");
    return -1;
  }
  size_t done = 0;
  while (done < dst.size()) {
    ssize_t n = ::read(fd.get(), dst.data() + done, dst.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      con_perror("fread");
      con_printf("config fread error, ret=%d\n", int(n));
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return 0;
}

int config_mig_a_to_b() {
  return run_step([](Step& st) {
    if (copy(st, 0, 0, kShared) != 0) return -1;
    if (write_overlays(st, 36) != 0) return -1;
    return copy(st, kTailAtA, kTailAtB, kTail);
  });
}

int config_mig_b_to_a() {
  return run_step([](Step& st) {
    if (copy(st, 0, 0, kShared) != 0) return -1;
    if (write_overlays(st, 20) != 0) return -1;
    return copy(st, kTailAtB, kTailAtA, kTail);
  });
}

int config_mig_b_to_c() { return overlays_36_same_tail(); }
int config_mig_c_to_b() { return overlays_36_same_tail(); }

int config_mig_c_to_d() {
  return run_step([](Step& st) {
    if (copy(st, 0, 0, kBeforeMail) != 0) return -1;
    return zeros(st, kBeforeMail, kMail);
  });
}

int config_mig_d_to_c() {
  return run_step([](Step& st) { return copy(st, 0, 0, kBeforeMail); });
}

int config_migrate(uint16_t from, uint16_t to) {
  if (from == to) return 0;
  const CfgBand a = config_layout_band(from);
  const CfgBand b = config_layout_band(to);
  if (a == CfgBand::None || b == CfgBand::None) return -1;
  if (a == b) return 0;
  // Bands C and D differ only by the e-mail section at the end, which a
  // later loader completes with zeros and an earlier one does not read.
  if (from >= 323 && to >= 323) return 0;

  using StepFn = int (*)();
  std::vector<StepFn> chain;
  const int ia = int(a), ib = int(b);
  if (ia < ib) {
    for (int band = ia; band < ib; ++band) {
      if (band == int(CfgBand::A)) chain.push_back(config_mig_a_to_b);
      if (band == int(CfgBand::B)) chain.push_back(config_mig_b_to_c);
      if (band == int(CfgBand::C)) chain.push_back(config_mig_c_to_d);
    }
  } else {
    for (int band = ia; band > ib; --band) {
      if (band == int(CfgBand::D)) chain.push_back(config_mig_d_to_c);
      if (band == int(CfgBand::C)) chain.push_back(config_mig_c_to_b);
      if (band == int(CfgBand::B)) chain.push_back(config_mig_b_to_a);
    }
  }
  for (StepFn step : chain)
    if (step() != 0) return -1;
  return 0;
}

}  // namespace kiv::core
