// Access to the board's models for the code that wires them and for tests.
#pragma once

#include <memory>

namespace kiv::board {

class Watchdog;
class Gpio;
class EncoderModel;
class SerialPorts;
class PanelController;
class RtcChip;
class I2cBus;
class AudioModel;
class OutputDetector;

std::shared_ptr<Watchdog> watchdog();
std::shared_ptr<Gpio> gpio();
std::shared_ptr<RtcChip> rtc_chip();
std::shared_ptr<I2cBus> i2c_bus();
std::shared_ptr<EncoderModel> encoder();
std::shared_ptr<AudioModel> audio();
std::shared_ptr<OutputDetector> output_detector();
// The camera inputs' devices ("/dev/novid", "/dev/fcap_input"): board/video_inputs.h.
SerialPorts* serial_ports();
PanelController& panel();

// The front-panel controller listens on this serial port.
void panel_attach(int port);

}  // namespace kiv::board
