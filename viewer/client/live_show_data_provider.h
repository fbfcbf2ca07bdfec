// What the recorder client reports to its owner: login results, connection
// states and the recorder's device record.
#pragma once

#include <cstdint>

namespace kiv::viewer {

// The viewer's copy of the recorder's device record. Every text is followed
// by its own NUL, so each is terminated even when the recorder fills all 16
// bytes.
struct DeviceInfo {
  static constexpr int kTextSize = 16;
  char company_id[kTextSize + 1] = {};
  char serial[kTextSize + 1] = {};
  char third[kTextSize + 1] = {};  // zero bytes from the recorder
  char version[kTextSize + 1] = {};
  uint8_t info[4] = {};            // u16 year and two bytes, as received
  uint8_t channel_count = 0;
  uint8_t reserved[3] = {};
};

class LiveShowDataProvider {
 public:
  // The recorder's login answer (1 accepted; 2 unknown user or wrong
  // password).
  virtual void OnLoginResponse(int code) = 0;
  // A notice record; the client never sends one.
  virtual void OnNotify(const void* record, int size) {
    (void)record;
    (void)size;
  }
  // A ConnectionStatus code of the client's connection.
  virtual void OnStatus(int code) = 0;
  // The device record of an accepted login.
  virtual void OnDvsInfo(const DeviceInfo* info) = 0;

 protected:
  ~LiveShowDataProvider() = default;
};

}  // namespace kiv::viewer
