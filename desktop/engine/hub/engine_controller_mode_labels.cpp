// The hub's choice of the waveform and speed label for a row of mail, a
// file transfer or the HX48 channel log, from what it knows of the traffic
// and the running radio.

#include <QString>

#include <optional>
#include <string>

#include "core/fsq/fsq_legacy.h"
#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "core/station/conversation.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/engine/words/mode_labels.h"

namespace tandrel::desktop {

namespace {

// Gives labels for sent traffic from the configured HX48 profile or the running FSQ engine, and
// for received traffic from what was recorded about the other station. Outgoing file transfers go
// through the mail send label, so a file and a letter sent on one bearer read the same. An empty
// string means that no label is known. AX1200 has one fixed label in both directions.
QString modeLabelsHxProfile(const Hx48ChannelProfile& profile) {
  return QString::fromStdString(hx48::profile_label(profile.mode, profile.fec));
}

}  // namespace

QString EngineController::mailSendProfileLabel(const QString& bearer) const {
  if (bearer == QLatin1String("hx48")) {
    // A throwaway row with just these two fields set lets bearer_profile_label do the wording, as
    // it does for received traffic.
    ConversationMessage row;
    row.transport_kind = transport::LinkTransportKind::hx48;
    row.physical_profile = modeLabelsHxProfile(radioConfig.hx48Profile).toStdString();
    return bearer_profile_label(row);
  }
  if (bearer == QLatin1String("ax1200")) return QStringLiteral("AX1200");
  // An FSQ receive companion sends nothing of its own.
  const FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr;
  // Every bearer other than the two above ends here, and the label stays empty unless FSQ is the
  // primary runtime.
  return fsq != nullptr ? fsq_send_profile_label(*fsq) : QString();
}

// The label comes from the sender's entry in the heard list, so a station last heard on FSQ gives
// an empty label when asked about hx48. Case and outer blanks in the sender do not matter: " ab1c
// " finds "AB1C".
QString EngineController::mailReceiveProfileLabel(const QString& bearer, const QString& sender) const {
  if (bearer == QLatin1String("ax1200")) return QStringLiteral("AX1200");
  std::optional<transport::LinkTransportKind> wanted;
  if (bearer == QLatin1String("hx48")) wanted = transport::LinkTransportKind::hx48;
  if (bearer == QLatin1String("fsq")) wanted = transport::LinkTransportKind::fsq;
  if (!wanted) return {};
  const QString call = sender.trimmed();
  for (const HeardStation& station : heardStations()) {
    if (QString::fromStdString(station.call).compare(call, Qt::CaseInsensitive) != 0) continue;
    // Only the first entry of the callsign counts.
    if (station.last_bearer != wanted) return {};
    return bearer_profile_label(station);
  }
  return {};
}

// The first source that applies wins: the configured profile for a transmitted row, then the row's
// own text, then the latest decode, then the configured profile again.
QString EngineController::hxRowSpeedLabel(MonitorKind kind, const QString& text) const {
  const QString configured = modeLabelsHxProfile(radioConfig.hx48Profile);
  if (kind == MonitorKind::transmitted) return configured;
  if (!text.isEmpty()) return text;
  if (const Hx48RadioRuntime* hx = hxRuntime()) {
    const hx48::Hx48Diagnostics d = hx->latest_diagnostics();
    // Decoded mode and FEC count only when the body's CRC held; otherwise the configured profile
    // stands in.
    if (d.body_crc_valid) {
      return QString::fromStdString(
          hx48::profile_label(static_cast<Hx48Mode>(d.decoded_mode), static_cast<Hx48Fec>(d.decoded_fec)));
    }
  }
  return configured;
}

QString EngineController::fileTransferModeLabel(const QString& transport, bool incoming,
                                                const std::string& station) const {
  if (!incoming) {
    if (transport == QLatin1String("zvk-hx48")) return mailSendProfileLabel(QStringLiteral("hx48"));
    if (transport == QLatin1String("ax1200")) return mailSendProfileLabel(QStringLiteral("ax1200"));
    if (transport == QLatin1String("zvk-fsq")) return mailSendProfileLabel(QStringLiteral("fsq"));
    return {};
  }
  // Both maps below are searched by the lower-case callsign, so "AB1C" is looked up as "ab1c".
  const std::string peer = transport::fsq_legacy::ascii_lower(station);
  if (transport == QLatin1String("zvk-hx48")) {
    const auto it = fileTransfers_.hxFileFrameProfiles.find(peer);
    return it == fileTransfers_.hxFileFrameProfiles.end() ? QString() : QString::fromStdString(it->second);
  }
  if (transport == QLatin1String("zvk-fsq")) {
    const auto it = fileTransfers_.fsqFileReceptionModes.find(peer);
    // An entry may exist without a mode; it is treated like a missing one.
    if (it == fileTransfers_.fsqFileReceptionModes.end() || !it->second) return {};
    ConversationMessage row;
    row.transport_kind = transport::LinkTransportKind::fsq;
    row.mode = it->second;
    return bearer_profile_label(row);
  }
  if (transport == QLatin1String("ax1200")) return QStringLiteral("AX1200");
  return {};
}

}  // namespace tandrel::desktop
