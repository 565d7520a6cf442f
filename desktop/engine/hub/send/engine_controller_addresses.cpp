// Own addresses: what this station is called on each waveform, from the
// running configuration or, before any radio ran in this profile, the saved
// identity.

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"

namespace tandrel::desktop {

namespace {

// Works out this station's own address for each waveform and decides from it whether a message row
// is meant for this station. endpointFor is the base of it all: the other functions pick a receive
// source and fall back to localEndpoint when no name results. Addresses come out trimmed and in
// lower case, and the comparisons rely on that.
QString engineAddressBefore(const QString& text, QChar separator) {
  const qsizetype at = text.indexOf(separator);
  return at < 0 ? text : text.left(at);
}

// The mail-body bearer rule: the FSQ and HX48 labels and their "zvk-" forms
// name their waveform, "ax1200" stays, anything else is trimmed and lower-cased.
QString engineMailBodyBearer(const QString& label) {
  if (label == QLatin1String("fsq") || label == QLatin1String("zvk-fsq")) return QStringLiteral("fsq");
  if (label == QLatin1String("hx48") || label == QLatin1String("zvk-hx48")) return QStringLiteral("hx48");
  if (label == QLatin1String("ax1200")) return label;
  return label.trimmed().toLower();
}

}  // namespace

QString EngineController::endpointFor(ReceiveSource source) const {
  QString fsqName = radioConfig.fsqIdentity.trimmed();
  if (fsqName.isEmpty()) fsqName = radioConfig.callsign.trimmed();
  const QString axName = radioConfig.axSource.trimmed();
  QString result;
  if (source == ReceiveSource::ax1200) {
    // Each waveform borrows the other's name when its own is empty, without the suffix: "AB1CD/P"
    // as the FSQ name gives "ab1cd" on AX1200, and "AB1CD-7" as the AX source gives "ab1cd" on
    // FSQ.
    result = axName.isEmpty() ? engineAddressBefore(fsqName, QLatin1Char('/')) : axName;
  } else {
    result = fsqName.isEmpty() ? engineAddressBefore(axName, QLatin1Char('-')) : fsqName;
  }
  return result.trimmed().toLower();
}

QString EngineController::localEndpoint() const {
  switch (radioConfig.technology) {
    case RadioTechnology::Ax1200: return endpointFor(ReceiveSource::ax1200);
    case RadioTechnology::Hx48: return endpointFor(ReceiveSource::hx48);
    default: return endpointFor(ReceiveSource::fsq);
  }
}

QString EngineController::savedIdentity() const {
  // Once a radio configuration is loaded it wins over the saved identity, which may differ from
  // what is on the air.
  if (radioConfigLoaded) return localEndpoint();
  AppSettings settings;
  const StationIdentity identity = load_station_identity(settings);
  const QString saved = identity.identityFor(savedSelectionTechnology(settings)).trimmed().toLower();
  return saved.isEmpty() ? localEndpoint() : saved;
}

QString EngineController::receiveEndpointForBearer(const QString& bearer) const {
  const QString label = engineMailBodyBearer(bearer);
  // HX48 goes with FSQ here; endpointFor gives the two the same name.
  const QString own = endpointFor(label == QLatin1String("ax1200") ? ReceiveSource::ax1200 : ReceiveSource::fsq);
  return own.isEmpty() ? localEndpoint() : own;
}

bool EngineController::addressedToMe(const ConversationMessage& row) const {
  const QString bearer = row.transport_kind == transport::LinkTransportKind::ax25 ? QStringLiteral("ax1200")
                                                                                   : QStringLiteral("fsq");
  const std::string own = receiveEndpointForBearer(bearer).toStdString();
  // A station with no address at all cannot filter, so it takes each row as its own.
  if (own.empty()) return true;
  // An exact compare: the row's destination has to be in lower case already, as `own` is.
  return row.dest.has_value() && *row.dest == own;
}

bool EngineController::addressedToThisStation(const ConversationMessage& row) const {
  if (addressedToMe(row)) return true;
  // HX48 rows may also be addressed to the plain callsign, which differs from the endpoint when an
  // FSQ identity is set. This compare trims and lower-cases the destination first.
  if (row.transport_kind != transport::LinkTransportKind::hx48 || !row.dest) return false;
  const QString callsign = radioConfig.callsign.trimmed().toLower();
  if (callsign.isEmpty()) return false;
  return QString::fromStdString(*row.dest).trimmed().toLower() == callsign;
}

}  // namespace tandrel::desktop
