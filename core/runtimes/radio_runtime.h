#pragma once

// What the engine hub asks of a sound-card waveform runtime, and the events
// every runtime produces. The AX.25 application session queues the same
// events for the KISS runtime, which is not a sound-card runtime.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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

// Pending, PTT lead, transmitting and PTT tail hold PTT; idle and failed do not.
constexpr bool radio_phase_holds_ptt(RadioTransmitPhase phase) {
  const auto v = static_cast<std::uint8_t>(phase);
  return v >= 1 && v <= 4;
}

// The words of a receive-continuity fault: "sample-rate mismatch",
// "sample-index discontinuity", and "unknown" for any other value.
const char* audio_fault_reason_text(AudioFaultReason reason);

// The linear transmit gain a runtime applies: below 0 and NaN become 0, above 1 becomes 1.
inline float clamped_tx_gain(float gain) { return std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f); }

// One change of a runtime's transmit phase; `sequence` counts this runtime's
// phase events from 1, an event lost from a full queue using up its number.
struct RadioTransmitEvent {
  RadioTransmitPhase phase = RadioTransmitPhase::Idle;
  bool transmitting = false;
  std::uint64_t sequence = 0;
};

// A fault for the operator: `reason` is None unless it is about receive continuity.
struct RadioRuntimeFault {
  AudioFaultReason reason = AudioFaultReason::None;
  std::string message;
  bool is_error = false;
};

// The hub dispatches on the index of `value`, so the order of the
// alternatives is fixed: monitor event, inbound message, phase, fault.
struct RadioRuntimeEvent {
  std::variant<transport::MonitorEvent, transport::InboundMessage, RadioTransmitEvent, RadioRuntimeFault> value;
};

inline constexpr std::size_t kRadioEventMonitor = 0;
inline constexpr std::size_t kRadioEventInbound = 1;
inline constexpr std::size_t kRadioEventTransmit = 2;
inline constexpr std::size_t kRadioEventFault = 3;
static_assert(std::variant_size_v<decltype(RadioRuntimeEvent::value)> == 4);
static_assert(std::is_same_v<std::variant_alternative_t<kRadioEventMonitor, decltype(RadioRuntimeEvent::value)>,
                             transport::MonitorEvent>);
static_assert(std::is_same_v<std::variant_alternative_t<kRadioEventInbound, decltype(RadioRuntimeEvent::value)>,
                             transport::InboundMessage>);
static_assert(std::is_same_v<std::variant_alternative_t<kRadioEventTransmit, decltype(RadioRuntimeEvent::value)>,
                             RadioTransmitEvent>);
static_assert(std::is_same_v<std::variant_alternative_t<kRadioEventFault, decltype(RadioRuntimeEvent::value)>,
                             RadioRuntimeFault>);

// A phase event with its `transmitting` flag derived from the phase.
inline RadioRuntimeEvent radio_transmit_event(RadioTransmitPhase phase, std::uint64_t sequence) {
  return RadioRuntimeEvent{RadioTransmitEvent{phase, radio_phase_holds_ptt(phase), sequence}};
}

// Every operation comes from the one thread that owns the runtime, with `now`
// never going backwards. After `tick` the host polls events until none is
// left; while `transmitting()` is true it keeps PTT keyed and pulls audio.
class IRadioRuntime {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~IRadioRuntime() = default;
  // Mono samples at the device rate, in capture order; null or 0 carries no audio.
  virtual void push_rx_audio(const float* samples, std::size_t count, TimePoint now) = 0;
  // Zero-fills all `count` samples, writes transmit audio and returns how many
  // to play (0 when there is nothing to send, or for null or 0).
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

inline const char* audio_fault_reason_text(AudioFaultReason reason) {
  switch (reason) {
    case AudioFaultReason::SampleRateMismatch: return "sample-rate mismatch";
    case AudioFaultReason::SampleIndexDiscontinuity: return "sample-index discontinuity";
    case AudioFaultReason::None: break;
  }
  return "unknown";
}

}  // namespace tandrel
