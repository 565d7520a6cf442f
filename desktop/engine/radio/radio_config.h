#pragma once

// The one value record that describes a radio run, and the two small
// sound-device helpers its device fields rely on.

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

#include "core/audio/audio_device_info.h"
#include "core/ax25/ax25_rx_profile.h"
#include "core/fsq/fsq_mode.h"
#include "core/hx48/hx48_mode.h"
#include "core/runtimes/radio_technology.h"
#include "core/services/known_callsign_store.h"
#include "core/station/transport_messages.h"
#include "desktop/rig/rig_link.h"

namespace tandrel::desktop {

// Field order is the order the radio page fills them in; numeric fields are
// not range-checked here, each consumer clamps what it takes.
struct RadioConfig {
  RadioTechnology technology = RadioTechnology::Fsq;
  QString callsign;
  QString fsqIdentity;
  bool adaptiveRxEmphasis = true;
  std::int32_t inputDevice = -1;   // -1 system default, -3 configured card not connected
  std::int32_t outputDevice = -1;  // -1 system default, -2 no output (receive only)
  QString inputDeviceName;
  QString inputDeviceKey;
  QString outputDeviceKey;
  std::uint32_t sampleRate = 48000;
  std::int32_t pttMode = 0;  // 0 VOX, 1 serial line, 2 CAT
  QString pttPort;
  bool pttRts = true;
  bool pttDtr = false;
  bool pttInvert = false;
  std::int32_t pttLeadMs = 100;
  std::int32_t pttTailMs = 100;
  bool rxPreemphasis = false;
  std::int32_t rxPreemphasisCornerHz = 210;
  RigBackend rigBackend = RigBackend::none;
  QString rigHost = QStringLiteral("127.0.0.1");
  std::uint16_t rigPort = 0;
  std::int32_t rigPollMs = 1000;
  bool rigPollWhileTx = false;
  std::int32_t planMode = 1;
  FsqMode fsqMode = FsqMode::fsq3;
  double squelch = 3.0;
  bool payloadCrc = false;
  QString qth;
  QString qtc;
  bool autoreply = true;
  bool answerGroupSignalReports = true;
  std::int64_t groupSignalReportLimitMinutes = 5;
  bool relayForwardFsq = false;
  bool relayForwardHx48 = false;
  bool relayAnswerRelayed = true;
  bool repeatsForOthers = true;
  bool answerHeardList = true;
  bool answerSoftwareVersion = true;
  bool chatReceipts = true;
  bool mailbox = true;
  bool mailboxReadPublic = false;
  std::int32_t soundingMinutes = 0;
  RxProfile rxProfile = RxProfile::Balanced;
  std::int32_t activeMinutes = 120;
  std::int32_t forgetMinutes = 1440;
  std::int32_t wholeChannelWaitSeconds = 30;
  std::int32_t maxHeads = 0;
  std::int32_t otherWaveforms = 2;  // 0 off, 1 listen, 2 answer
  bool fsqListenerFast = true;
  QString fsqListenerMode;
  bool radioOnHf = false;
  bool fsqRadioOnFm = false;
  std::int32_t hfAutomaticNoRestriction = 0;
  std::int32_t txAttenuationDb = 10;
  std::array<std::int32_t, 3> txAttenuationByWaveformDb{10, 10, 10};  // FSQ, AX1200, HX48
  std::vector<KnownCallsignEntry> knownCallsigns;
  std::uint64_t maximumLearnedCallsigns = 128;
  std::int32_t learnedCallsignRetentionDays = 60;
  Ax25LinkKind linkKind = Ax25LinkKind::SoundCardModem;
  QString bleDeviceId;
  QString serialPort;
  std::int32_t serialBaud = 9600;
  QString tcpHost = QStringLiteral("127.0.0.1");
  std::int32_t tcpPort = 8001;
  bool tcpAutoReconnect = true;
  QString bleDeviceName;
  bool bleAutoReconnect = true;
  std::int32_t kissHandoverAllowanceMs = 1500;
  std::int32_t kissPort = 0;
  QString axSource;
  bool aprsCoexistence = false;
  QString axDestination = QStringLiteral("APZTV1");
  QString digipeaterPath;
  std::uint8_t axProtocolPreference = 0;
  transport::Ax25DeliveryMode axDeliveryMode = transport::Ax25DeliveryMode::live;
  bool receiveFiles = true;
  bool acceptCustody = true;
  std::int32_t mailRetentionHours = 168;
  std::int32_t mailAnnounceRateSeconds = 120;
  std::int32_t incomingQuotaMib = 64;
  std::int32_t outgoingQuotaMib = 64;
  std::int32_t maxIncomingTransfers = 16;
  std::int32_t maxIncomingPerSender = 4;
  std::int32_t maxOutgoingFiles = 16;
  std::int32_t axFecDataBlocks = 16;
  std::int32_t axFecParityBlocks = 4;
  QString axGroups;
  QString fsqGroups;
  Hx48ChannelProfile hx48Profile{Hx48Mode::b2000, Hx48Fec::F2};
  std::uint8_t hx48Acquisition = 0;
  bool hx48AdaptiveRxEqualization = true;
  double hx48DcdOpenMarginDb = 0.0;
  std::int32_t hx48TransmitTurnaroundMs = 1500;
  float hx48TransmitAmplitude = 0.8f;
  std::int32_t hx48VoxAudioLeadMs = 200;
  std::int32_t axFileWindow = 16;
  std::int32_t axResponseTimeoutMs = 1500;
  std::int32_t axClearGuardMs = 100;
  bool presenceEnabled = true;
  QString presenceStatus = QStringLiteral("available");
  std::int32_t presenceIntervalMinutes = 0;
  bool relayForwardAx1200 = false;
  std::int32_t axMaximumRelayHops = 2;
  bool axAutomaticSignalReports = false;
  std::int32_t axSignalReportIntervalSeconds = 30;
};

// "%1 (%2)": the device name and its host-API name, both from UTF-8. The
// settings keep this key to find a device again after indices change.
QString audioDeviceKey(const platform::AudioDeviceInfo& device);
// The device name back out of a key: the text before its last " (" when
// that stands after position 0 and the key ends with ")", else the key.
QString audioDeviceNameOfKey(const QString& key);
// The operator message for a key that matches more than one connected device.
QString audioDeviceAmbiguousText(bool input, const QString& key);
// The operator message for a saved device that is not connected now.
QString audioDeviceNotConnectedText(bool input, const QString& key);

}  // namespace tandrel::desktop
