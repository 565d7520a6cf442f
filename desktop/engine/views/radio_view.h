#pragma once

// What the radio page reads and asks of the hub: the running configuration
// and its rebuild, each waveform's status, the relay settings in force, the
// sound card's health, the keying and its alarm, the transmit tests and the
// tune, the rig, the HX48 transmit profile, the band claim, presence, and
// the KISS TNC clients the page owns; and, as every page that starts the
// radio or shows the traffic waiting, those views.

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio/audio_device_info.h"
#include "core/fsq/slot_plan.h"
#include "core/hx48/hx48_mode.h"
#include "core/hx48/receive_source.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/radio/rx_audio_level.h"
#include "desktop/engine/views/radio_control_view.h"
#include "desktop/engine/views/waiting_view.h"
#include "desktop/engine/words/waveform_status.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/rig/rig_link.h"
#include "desktop/rig/transmit_test.h"

// Only handed on to the page's KISS clients; the page never looks inside.
namespace tandrel {
class Ax25KissRuntime;
}

namespace tandrel::desktop {

class BleKissClient;
class SerialKissClient;
class TcpKissClient;

class RadioView : public virtual RadioControlView, public virtual WaitingTrafficView {
 public:
  // The radio that runs, and starting it again with a changed copy.
  virtual const RadioConfig& runningConfig() const = 0;
  virtual void rebuild(const RadioConfig& config) = 0;
  // What a restart now would cost the run's own traffic; empty for nothing.
  virtual QString restartCostWarning() const = 0;
  virtual void writeChannelNote(const QString& text) = 0;
  // The primary FSQ engine's slots; empty without one.
  virtual std::vector<Slot> fsqSlots() const = 0;

  // What each waveform is doing, and the relay settings in force (or those a
  // stopped radio would start with).
  virtual WaveformStatus waveformStatus(ReceiveSource source) const = 0;
  virtual RelayStatusInput relayStatusInput() const = 0;
  virtual RelayStatusInput plannedRelayStatusInput(const RadioConfig& planned) const = 0;

  // The KISS TNC clients the page owns, and the running KISS runtime they
  // attach to on `started` (null without one).
  virtual void useKissClients(TcpKissClient* tcp, SerialKissClient* serial, BleKissClient* ble) = 0;
  virtual Ax25KissRuntime* kissRuntime() = 0;
  virtual QString kissTncUnreachable() const = 0;

  // The sound card: whether audio arrives (judged when asked), the input's
  // name and the stream's counters.
  virtual RxAudioArrival rxAudioArrival() = 0;
  virtual QString rxInputDeviceName() const = 0;
  virtual platform::AudioStreamHealth audioHealth() const = 0;
  virtual void resetAudioHealth() = 0;
  virtual void resetLearnedRxEmphasis() = 0;

  // The keying, Stop TX and the alarm's clearing.
  virtual bool pttReady() const = 0;
  virtual bool pttKeyed() const = 0;
  virtual QString pttDescription() const = 0;
  virtual QString pttError() const = 0;
  virtual bool transmittersHeld() const = 0;
  virtual void emergencyStop() = 0;
  virtual void confirmPttReleasedByOperator() = 0;

  // The transmit level, the tests and the tune.
  virtual double txLevelDbfs() const = 0;
  virtual bool txClippingSeen() const = 0;
  virtual void setTxAttenuationDb(ReceiveSource source, int db) = 0;
  virtual void startTransmitTest(TransmitTestKind kind) = 0;
  virtual void stopTransmitTest() = 0;
  virtual bool transmitTestActive() const = 0;
  virtual const QString& transmitTestText() const = 0;
  virtual TransmitTestKind transmitTestKind() const = 0;
  virtual TransmitTestOutcome transmitTestOutcome() const = 0;
  virtual bool startTune() = 0;
  virtual void stopTune() = 0;
  virtual bool tuning() const = 0;

  // The rig.
  virtual RigSnapshot rigSnapshot() const = 0;
  virtual bool setRigMode(const QString& mode, int passbandHz) = 0;
  virtual bool rigEvidenceIsCurrent() const = 0;

  // HX48: whether a receiver runs (the primary or a companion), its
  // transmit profile and the frames waiting for the recovery decode.
  virtual bool hx48Receiving() const = 0;
  virtual int requestHx48TransmitProfile(Hx48Mode mode, Hx48Fec fec) = 0;
  virtual std::optional<std::uint64_t> hx48RecoveryJobsPending() const = 0;

  // The band claim and presence.
  virtual void setRadioBandClaim(bool fsqRadioOnFm, bool radioOnHf) = 0;
  virtual bool announcePresenceNow(QString* whyNot) = 0;
  virtual bool presenceAnnounceAvailable(QString* whyNot) const = 0;
};

}  // namespace tandrel::desktop
