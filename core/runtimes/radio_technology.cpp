/*
 * Converts link kinds to and from settings and KISS clients, and derives from them what the
 * station must provide.
 */
#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

bool ax25_link_kind_available(Ax25LinkKind kind) { return static_cast<std::uint8_t>(kind) <= 3; }

KissClientKind kiss_client_for_link(Ax25LinkKind kind) {
  const auto value = static_cast<std::uint8_t>(kind);
  // The cast relies on both enums sharing the numbers 1 to 3, so renumbering one breaks it.
  if (value >= 1 && value <= 3) return static_cast<KissClientKind>(value);
  return KissClientKind::None;
}

Ax25LinkKind ax25_link_kind_from_setting(int value) {
  if (value >= 1 && value <= 3) return static_cast<Ax25LinkKind>(value);
  return Ax25LinkKind::SoundCardModem;
}

// An unknown kind is written unchanged: 7 is stored as 7, though reading 7 back gives the sound
// card.
int ax25_link_kind_to_setting(Ax25LinkKind kind) { return static_cast<int>(kind); }

Ax25LinkRequirements ax25_link_requirements(RadioTechnology technology, Ax25LinkKind kind) {
  Ax25LinkRequirements r;
  // Only AX1200 over KISS clears the defaults; FSQ with a serial link kind still needs everything.
  if (technology == RadioTechnology::Ax1200 && kiss_client_for_link(kind) != KissClientKind::None) {
    r = Ax25LinkRequirements{false, false, false, false, false, false};
  }
  return r;
}

DeliveryState genericDeliveryState(transport::ax25::Ax25DeliveryState state) {
  using transport::ax25::Ax25DeliveryState;
  switch (state) {
    case Ax25DeliveryState::queued: return DeliveryState::queued;
    case Ax25DeliveryState::queued_again: return DeliveryState::waiting;
    case Ax25DeliveryState::sent: return DeliveryState::sent;
    case Ax25DeliveryState::in_progress: return DeliveryState::partly_delivered;
    case Ax25DeliveryState::delivered: return DeliveryState::delivered;
    case Ax25DeliveryState::restarted: return DeliveryState::held;
    case Ax25DeliveryState::failed: return DeliveryState::failed;
    case Ax25DeliveryState::cancelled: return DeliveryState::cancelled;
  }
  // Without a default case above, a value outside the enumerators lands here.
  return DeliveryState::failed;
}

}  // namespace tandrel::desktop
