// The front-panel controller at the far end of the panel's serial line. It
// reads the recorder's 4-byte frames {0x66, action, item, check}: LEDs on and
// off, the remote-control id, a controller reset, and power-off, which cuts
// the board's power. Towards the recorder it sends 7-byte frames
// {0x88, type, d0..d3, xor}: keys pressed and released, panel commands and
// the panel mouse's PS/2 packets (board control: key, panel-cmd,
// panel-mouse).
//
// The factory test jig can sit on the line instead ("kiv_board panel-jig
// on", kept in the root for the next power-on): from power-on it sends 0xA5
// bytes until the recorder has answered with 80 of them, and counts the
// answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::board {

struct JigState {
  bool enabled = false;  // the setting for the next power-on
  bool playing = false;  // sending 0xA5 now
  int answer = 0;        // 0xA5 bytes the recorder sent back
};

class PanelController {
 public:
  using Send = std::function<int(const uint8_t* data, size_t n)>;
  enum class KeyAction { Press, Release, Tap };

  ~PanelController();

  // Bytes the recorder wrote on the panel line.
  void feed(const uint8_t* data, size_t n);
  std::string led_report();
  int remote_id();
  int resets();
  void reset();

  // The line towards the recorder (the board wires it to the panel's port).
  void set_line(Send send);
  // Frames towards the recorder. 0, or -1 when no line is attached.
  int key(uint8_t code, uint8_t value, KeyAction what);
  int command(uint8_t b0, uint8_t b1);
  // The panel mouse: PS/2 packets (head, dx, dy) in 0x80 frames; a move
  // larger than a packet holds goes out as several. buttons: bit 0 left,
  // bit 1 right.
  int mouse(int dx, int dy, int buttons);

  // The test jig: played from power-on when the root's setting says so.
  void jig_power_on();
  JigState jig();
  static bool jig_enabled();
  static int jig_set(bool on);

  // Builds a controller frame {0x88, type, d0..d3, xor} for the recorder.
  static std::vector<uint8_t> frame(uint8_t type, uint8_t d0, uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0);

 private:
  void handle(uint8_t action, uint8_t item);
  int send(const std::vector<uint8_t>& bytes);
  void jig_stop();
  void jig_play();

  std::mutex lock_;
  std::vector<uint8_t> pending_;
  std::map<int, bool> leds_;
  int remote_id_ = 0;
  int resets_ = 0;
  Send line_;
  bool jig_playing_ = false;
  int jig_answer_ = 0;
  std::atomic<bool> jig_run_{false};
  std::thread jig_thread_;
};

// Board control: key, panel-cmd, panel-mouse, panel-jig.
void panel_register_control();

}  // namespace kiv::board
