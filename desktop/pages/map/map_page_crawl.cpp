// The Network page's crawl of heard lists and its relay activity.

#include <QSignalBlocker>

#include "desktop/engine/views/map_view.h"
#include "desktop/pages/map/map_engine_reads.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/map/relay_activity.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

// The crawl asks stations, one at a time, who they hear, and the relay half lists the traffic
// carried for others. A live `mapper` means a crawl is running: startCrawl makes it from the heard
// list, the timer drives stepCrawl, and stopCrawl lets it go. While `awaitedStation` is set a
// question is open and no other is sent; foldObservations clears it when a reply matches, a step
// clears it after the wait. The relay half is redone only when the history revision or the cut-off
// `relaySince` differs from what was last shown.
void MapPage::startCrawl() {
  if (mapper) return;
  if (engine->primaryKind() == 0) {
    statusLabel->setText(tr("Start the radio first (Radio page)."));
    syncButton();
    return;
  }
  mapper = std::make_unique<NetworkMapper>(MapperOptions{engine->localEndpoint().toStdString(), 6, 2, 3.0});
  std::vector<std::pair<std::string, std::optional<double>>> seeds;
  for (const HeardStation& h : engineHeardStations(*engine)) seeds.emplace_back(h.call, h.last_snr_db);
  // A mapper without seeds has nobody to ask. It is dropped before syncButton, which reads
  // `mapper` to choose the button's state and text.
  if (seeds.empty()) {
    statusLabel->setText(tr("No stations heard yet — the map needs at least one neighbor. Leave the radio running a "
                            "while, or say something on Allcall."));
    mapper.reset();
    syncButton();
    return;
  }
  mapper->seed(seeds);
  awaitedStation.clear();
  unanswered.clear();
  awaitedSince = QDateTime::currentDateTime();
  syncButton();
  statusLabel->setText(tr("Mapping — asking your neighbors who they hear…"));
  crawlTimer.start();
}

void MapPage::stepCrawl() { stepCrawlAt(QDateTime::currentDateTime()); }

// A step does at most one thing: it ends the crawl, waits, gives up on a station, or tries one new
// question. After a timeout the next question therefore goes out on a later tick.
void MapPage::stepCrawlAt(const QDateTime& now) {
  if (!mapper || engine->primaryKind() == 0) {
    stopCrawl(tr("stopped"));
    return;
  }
  if (!awaitedStation.isEmpty()) {
    // secsTo counts whole seconds and the test is strict, so a question sent at 12:00:00 is still
    // open at 12:00:45 and given up at 12:00:46.
    if (awaitedSince.secsTo(now) > 45) {
      mapper->on_timeout();
      unanswered.append(awaitedStation.toUpper());
      statusLabel->setText(tr("No reply from %1 — moving on.").arg(unanswered.back()));
      awaitedStation.clear();
    }
    return;
  }
  if (mapper->finished()) {
    stopCrawl(tr("finished"));
    return;
  }
  const auto request = mapper->next_request();
  if (!request) return;
  const std::string target = request->destination.value_or(std::string());
  const QString shown = QString::fromStdString(target).toUpper();
  QString reason;
  if (!engineStationActionAvailable(*engine, target, request->command, &reason)) {
    // A station that cannot be asked is reported to the mapper as a timeout, as is a failed send
    // below. Neither enters `unanswered`, which names just the stations that were really asked.
    mapper->on_timeout();
    statusLabel->setText(reason.isEmpty() ? tr("Cannot ask %1 who they hear — skipping.").arg(shown)
                                          : tr("Cannot ask %1 who they hear — %2 Skipping.").arg(shown, reason));
    return;
  }
  bool sent = false;
  QString error;
  engine->sendStationAction(*request, sent, error);
  if (sent) {
    // The wait begins only once the send succeeded. The name is kept as the mapper gave it, not
    // upper-cased, because foldObservations hands it back to the mapper with the reply.
    awaitedStation = QString::fromStdString(target);
    awaitedSince = now;
    statusLabel->setText(tr("Asking %1 who they hear… (query %2)").arg(shown).arg(mapper->queries_sent()));
    return;
  }
  mapper->on_timeout();
  statusLabel->setText(error.isEmpty() ? tr("Could not ask %1 who they hear — skipping.").arg(shown)
                                       : tr("Could not ask %1 who they hear — %2 Skipping.").arg(shown, error));
}

void MapPage::stopCrawl(const QString& reason) {
  crawlTimer.stop();
  // Moving the mapper out leaves the member null, so syncButton below already shows the crawl as
  // ended.
  std::unique_ptr<NetworkMapper> ended = std::move(mapper);
  awaitedStation.clear();
  syncButton();
  // With no crawl to end, the status line keeps what it says.
  if (!ended) return;
  QString text = tr("Mapping %1. %2 stations, %3 links on the map.")
                     .arg(reason)
                     .arg(map.stations().size())
                     .arg(map.edges().size());
  // A station that never answered is named: the map lacks what it hears.
  if (!unanswered.isEmpty()) text += QLatin1Char(' ') + tr("No answer from %1.").arg(unanswered.join(tr(", ")));
  statusLabel->setText(text + QLatin1Char(' ') + tr("Press “Map network” again for a fresh sweep."));
}

void MapPage::syncButton() {
  // Setting the checked state from code must not reach the button's listeners as if the user had
  // pressed it.
  const QSignalBlocker block(mapButton);
  mapButton->setChecked(mapper != nullptr);
  mapButton->setText(mapper ? tr("Stop mapping") : tr("Map network"));
  mapButton->setEnabled(true);
}

void MapPage::refreshRelayActivity(const MessageList& rows) {
  const NetworkWorkScope timing(workProfilingEnabled ? &workCounters : nullptr, NetworkWorkPhase::RelayTable);
  // The list is a function of the history and the cut-off alone.
  const std::uint64_t revision = engine->currentHistoryRevision();
  if (relayValid_ && relayRevision_ == revision && relayShownSince_ == relaySince) return;
  if (!relayValid_ || relayRevision_ != revision) {
    // The ledger is asked for the changes since the revision it last saw, so this must run before
    // `relayRevision_` is overwritten. The first pass has no such revision and hands over nullopt.
    // When only the cut-off moved, the ledger stays as it is and is just filtered again below.
    relayLedger_->update(rows, relayValid_ ? engine->historyChangesSince(relayRevision_) : std::nullopt,
                         engine->localEndpoint());
  }
  relayValid_ = true;
  relayRevision_ = revision;
  relayShownSince_ = relaySince;
  const std::vector<RelayErrand>& all = relayLedger_->errands();
  // Only the newest the table shows are cut and copied.
  std::vector<RelayErrand> errands;
  for (const RelayErrand& e : all) {
    if (errands.size() >= static_cast<std::size_t>(RelayActivityModel::kShown)) break;
    if (errand_since(e, relaySince)) errands.push_back(e);
  }
  // Read before the move on the next line, which leaves `errands` without its rows.
  const bool any = !errands.empty();
  relayModel->setErrands(std::move(errands));
  if (any && relaySince.isValid()) {
    setRelayNote(tr("Traffic this station carried for other people since the network was reset at %1. Earlier relay "
                    "traffic is still in history; none of it appears in Chats.")
                     .arg(dated_stamp(relaySince)));
  } else if (any) {
    setRelayNote(tr("Traffic this station carried for other people. It is service work, not conversation, so none "
                    "of it appears in Chats."));
  } else if (!all.empty() && relaySince.isValid()) {
    setRelayNote(tr("Nothing relayed since the network was reset at %1. Earlier relay traffic is still in history.")
                     .arg(dated_stamp(relaySince)));
  } else {
    // Reached when there is no errand to show and no reset to explain it, so the note tells
    // whether relaying is on at all. One source that is on is enough for the "nothing yet"
    // wording.
    const RelayStatusInput input = engineRelayStatusInput(*engine);
    bool anyOn = false;
    for (const ReceiveSource w : {ReceiveSource::fsq, ReceiveSource::hx48, ReceiveSource::ax1200}) {
      if (relay_effective_status(input, w).reason == RelayReason::On) {
        anyOn = true;
        break;
      }
    }
    const QString summary = relayStatusSummary(input);
    setRelayNote(anyOn ? tr("Nothing relayed yet. %1 Traffic other stations ask this one to pass along appears here — "
                            "never in your conversations.")
                             .arg(summary)
                       : tr("%1 %2. Change it in Settings › Relaying.")
                             .arg(summary, relayStatusLines(input).join(QStringLiteral("; "))));
  }
}

void MapPage::setRelayNote(const QString& note) {
  const QString tip = plainToolTip(note);
  // The tooltip doubles as the record of the note last set, so an unchanged note touches no
  // widget.
  if (relayToggle->toolTip() == tip) return;
  relayToggle->setToolTip(tip);
  relayToggle->setAccessibleDescription(note);
  relayTable->setToolTip(tip);
}

}  // namespace tandrel::desktop
