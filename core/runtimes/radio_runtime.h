#pragma once

// What the engine hub asks of a sound-card waveform runtime, and the events
// every runtime produces.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/ax25/modem_audio.h"
#include "core/station/transport_messages.h"

namespace tandrel {

enum class RadioTransmitPhase : std::uint8_t {
  Idle = 0,
  Pending = 1,
  PttLead = 2,
  Transmitting = 3,
  PttTail = 4,
  Failed = 5,
};

// "idle", "pending", "PTT lead", "transmitting", "PTT tail", "failed", "unknown".
const char* radio_transmit_phase_text(RadioTransmitPhase phase);

struct RadioTransmitEvent {
  RadioTransmitPhase phase = RadioTransmitPhase::Idle;
  bool transmitting = false;
  std::uint64_t sequence = 0;
};

struct RadioRuntimeFault {
  AudioFaultReason reason = AudioFaultReason::None;
  std::string message;
  bool is_error = false;
};

struct RadioRuntimeEvent {
  std::variant<transport::MonitorEvent, transport::InboundMessage, RadioTransmitEvent, RadioRuntimeFault> value;
};

class IRadioRuntime {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~IRadioRuntime() = default;
  virtual void push_rx_audio(const float* samples, std::size_t count, TimePoint now) = 0;
  virtual std::size_t pull_tx_audio(float* out, std::size_t count, TimePoint now) = 0;
  virtual void tick(TimePoint now) = 0;
  virtual bool transmitting() const = 0;
  virtual bool tuning() const = 0;
  virtual void end_tune() = 0;
  virtual void set_tx_gain(float gain) = 0;
  virtual std::optional<RadioRuntimeEvent> poll_event() = 0;
};

inline const char* radio_transmit_phase_text(RadioTransmitPhase phase) {
  switch (phase) {
    case RadioTransmitPhase::Idle: return "idle";
    case RadioTransmitPhase::Pending: return "pending";
    case RadioTransmitPhase::PttLead: return "PTT lead";
    case RadioTransmitPhase::Transmitting: return "transmitting";
    case RadioTransmitPhase::PttTail: return "PTT tail";
    case RadioTransmitPhase::Failed: return "failed";
  }
  return "unknown";
}

}  // namespace tandrel
