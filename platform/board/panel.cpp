#include "board/panel.h"

#include <cstdio>

#include "board/board.h"

namespace kiv::board {

namespace {
const char* item_name(int item) {
  switch (item) {
    case 1: return "record";
    case 2: return "alarm";
    case 4: return "network";
    case 16: return "playback";
    case 0x20: return "disk0";
    case 0x21: return "disk1";
    case 0x22: return "disk2";
    case 0x23: return "disk3";
    case 0x24: return "backup";
    case 0x25: return "ready";
    default: return nullptr;
  }
}
}  // namespace

void PanelController::feed(const uint8_t* data, size_t n) {
  std::vector<std::pair<uint8_t, uint8_t>> frames;
  {
    std::lock_guard<std::mutex> lk(lock_);
    pending_.insert(pending_.end(), data, data + n);
    size_t i = 0;
    while (pending_.size() - i >= 4) {
      const uint8_t* f = pending_.data() + i;
      if (f[0] != 0x66 || uint8_t(f[1] ^ f[2] ^ 0x66) != f[3]) {
        ++i;  // not a frame start: resynchronise
        continue;
      }
      frames.emplace_back(f[1], f[2]);
      i += 4;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(i));
  }
  for (auto [action, item] : frames) handle(action, item);
}

void PanelController::handle(uint8_t action, uint8_t item) {
  switch (action) {
    case 1: {
      std::lock_guard<std::mutex> lk(lock_);
      ++resets_;
      leds_.clear();
      break;
    }
    case 2:
      board_power_event(Power::PowerOff, "panel cut the power");
      break;
    case 3:
    case 4: {
      std::lock_guard<std::mutex> lk(lock_);
      leds_[item] = action == 3;
      break;
    }
    case 5: {
      std::lock_guard<std::mutex> lk(lock_);
      remote_id_ = item;
      break;
    }
    default:
      break;
  }
}

std::string PanelController::led_report() {
  std::lock_guard<std::mutex> lk(lock_);
  std::string out;
  for (int item : {1, 2, 4, 16, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25}) {
    auto it = leds_.find(item);
    bool on = it != leds_.end() && it->second;
    if (!out.empty()) out += ' ';
    out += std::string(item_name(item)) + "=" + (on ? "1" : "0");
  }
  return out;
}

int PanelController::remote_id() {
  std::lock_guard<std::mutex> lk(lock_);
  return remote_id_;
}

int PanelController::resets() {
  std::lock_guard<std::mutex> lk(lock_);
  return resets_;
}

void PanelController::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  pending_.clear();
  leds_.clear();
  remote_id_ = 0;
  resets_ = 0;
}

std::vector<uint8_t> PanelController::frame(uint8_t type, uint8_t d0, uint8_t d1, uint8_t d2, uint8_t d3) {
  std::vector<uint8_t> f = {0x88, type, d0, d1, d2, d3, 0};
  for (int i = 0; i < 6; ++i) f[6] ^= f[size_t(i)];
  return f;
}

}  // namespace kiv::board
