#pragma once

#include <cstdint>

#include "core/ax25/ax25_delivery.h"
#include "core/station/conversation.h"

namespace tandrel::desktop {

// The waveform of a radio configuration, stored in the settings as its
// integer value. Kept free of Qt so that core and desktop code share it.
enum class RadioTechnology : std::int32_t {
  Fsq = 0,
  Ax1200 = 1,
  Hx48 = 2,
};

// How AX1200 frames reach the radio, stored as an integer in the settings.
// Values above 3 may arrive from a newer profile; they read as the sound card.
enum class Ax25LinkKind : std::uint8_t {
  SoundCardModem = 0,
  BluetoothKiss = 1,
  SerialKiss = 2,
  NetworkKiss = 3,
};

// The KISS client a link kind needs; equal to the link kind for 1 to 3.
enum class KissClientKind : std::uint8_t {
  None = 0,
  BluetoothLe = 1,
  Serial = 2,
  Tcp = 3,
};

// What the station itself has to provide for a technology and link kind.
// With a KISS TNC the TNC modulates, keys and senses the channel, so none.
struct Ax25LinkRequirements {
  bool audio_devices = true;
  bool ptt_keying = true;
  bool transmit_level = true;
  bool channel_state = true;
  bool signal_reports = true;
  bool on_air_confirmation = true;
};

// The one place where this build states which link kinds it offers.
bool ax25_link_kind_available(Ax25LinkKind kind);
KissClientKind kiss_client_for_link(Ax25LinkKind kind);
Ax25LinkKind ax25_link_kind_from_setting(int value);
int ax25_link_kind_to_setting(Ax25LinkKind kind);
Ax25LinkRequirements ax25_link_requirements(RadioTechnology technology, Ax25LinkKind kind);

// The waveform-independent state of an AX.25 request's delivery state; any
// value the table does not know reads as failed.
DeliveryState genericDeliveryState(transport::ax25::Ax25DeliveryState state);

}  // namespace tandrel::desktop
