#pragma once

// What the Network page reads and asks of the hub: its own names, the heard
// list and each station's figure, marks and waveform, the capability answers
// seen, the letters and files sent, the relay settings in force, and asking
// a station for its neighbours; and, as every page that follows the history
// or shows a link figure, those views.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fsq/send_request.h"
#include "core/hx48/receive_source.h"
#include "core/station/conversation.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/engine/services/station_figure.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/engine/views/history_view.h"
#include "desktop/engine/views/hub_view.h"
#include "desktop/engine/views/link_figure_view.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/file_history_store.h"

namespace tandrel::desktop {

class MapView : public virtual HistoryView, public virtual LinkFigureView {
 public:
  // Own names.
  virtual QString endpointFor(ReceiveSource source) const = 0;

  // The stations heard and what the page marks them with.
  virtual std::vector<HeardStation> heardStations() const = 0;
  virtual std::map<std::string, StationFigure> stationFigures() const = 0;
  virtual bool heardStationRemembered(const std::string& call) const = 0;
  virtual std::optional<StationTraffic> lastAutomaticTraffic(const QString& station) const = 0;
  virtual std::optional<StationWaveform> stationWaveform(const QString& station, const HeardStation* entry) const = 0;
  virtual SharedFilesRecord sharedFilesEvidence(const QString& station) const = 0;
  virtual std::vector<std::pair<std::string, QDateTime>> capabilityAnswersSeen() const = 0;

  // What this station sent, as the map folds it.
  virtual std::vector<MailMessage> sentMail() const = 0;
  virtual std::vector<FileHistoryRecord> fileHistoryRecords() const = 0;
  virtual std::uint64_t currentFileHistoryRevision() const = 0;

  // The relay settings in force and asking a station for its neighbours.
  virtual RelayStatusInput relayStatusInput() const = 0;
  virtual bool stationActionAvailable(const QString& peer, DirectedCommand command, QString* reason) const = 0;
  virtual QString sendStationAction(const SendRequest& request, bool& sent, QString& error) = 0;
};

}  // namespace tandrel::desktop
