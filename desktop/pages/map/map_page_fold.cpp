// The Network page's folding of traffic and observations into its map.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "desktop/engine/views/map_view.h"
#include "desktop/pages/common/map_carriage.h"
#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/pages/map/map_engine_reads.h"
#include "desktop/pages/map/map_page.h"

namespace tandrel::desktop {

void MapPage::foldTrafficIntoMap(const MessageList& rows) {
  const std::string own = engine->localEndpoint().toStdString();
  const QStringList names = ownNames();
  const std::uint64_t revision = engine->currentHistoryRevision();
  int added = 0;
  if (!(trafficFold.valid && trafficFold.historyRevision == revision && trafficFold.ownEndpoint == own &&
        trafficFold.names == names)) {
    added += foldTrafficPass(rows, own, names);
    trafficFold.valid = true;
    trafficFold.historyRevision = revision;
    trafficFold.ownEndpoint = own;
    trafficFold.names = names;
  }
  const std::uint64_t generation = MailStore::writeGeneration();
  if (!(mailFold.valid && mailFold.generation == generation)) {
    added += fold_mail_custody(engineSentMail(*engine), own, map, mailFold.foldedLetters);
    mailFold.valid = true;
    mailFold.generation = generation;
  }
  // An answer proves its station heard us only when it came straight here:
  // one relayed back from a station this receiver never heard answers a
  // question the relay passed on, so the relay is what that station heard.
  std::set<std::string> heardHere;
  for (const HeardStation& h : engineHeardStations(*engine)) heardHere.insert(lowerAscii(h.call));
  std::vector<CapabilityAnswerSeen> fresh;
  for (const CapabilityAnswerSeen& a : engineCapabilityAnswersSeen(*engine)) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(a.answeredAt.time_since_epoch()).count();
    if (receiptFold.foldedAnswers.insert(a.station + '|' + std::to_string(seconds)).second &&
        heardHere.contains(lowerAscii(a.station)))
      fresh.push_back(a);
  }
  for (const HeardUsProof& p : heard_us_capability_answers(fresh, own)) {
    fold_heard_us(p, own, map);
    ++added;
  }
  const std::uint64_t fileRevision = engineFileHistoryRevision(*engine);
  if (!(receiptFold.valid && receiptFold.historyRevision == revision &&
        receiptFold.fileHistoryRevision == fileRevision)) {
    added += fold_receipts_and_files(rows, engineFileHistoryRecords(*engine), own, map, trafficFold.foldedRows,
                                     receiptFold.foldedFiles);
    receiptFold.valid = true;
    receiptFold.historyRevision = revision;
    receiptFold.fileHistoryRevision = fileRevision;
  }
  // The graph takes the new links at the next refresh, shown or not.
  if (added > 0) mapDirty = true;
}

int MapPage::foldTrafficPass(const MessageList& rows, const std::string& own, const QStringList& names) {
  std::vector<std::string> folds{own};
  for (const QString& name : names) {
    std::string other = lowerAscii(name.toStdString());
    if (other != own) folds.push_back(std::move(other));
  }
  std::vector<const SlotMessage*> chosen;
  const bool sameKey = trafficFold.valid && trafficFold.ownEndpoint == own && trafficFold.names == names;
  const auto changed = sameKey ? engine->historyChangesSince(trafficFold.historyRevision) : std::nullopt;
  if (changed) {
    // Only the rows the history names as changed; new rows sit at the end,
    // so the walk from the back usually stops at once.
    std::unordered_set<std::string_view> wanted(changed->begin(), changed->end());
    for (auto it = rows.rbegin(); it != rows.rend() && !wanted.empty(); ++it) {
      if (wanted.erase(it->message.id.view()) == 0) continue;
      chosen.push_back(&*it);
    }
    std::reverse(chosen.begin(), chosen.end());
  } else {
    trafficFold.requests.clear();
    chosen.reserve(rows.size());
    for (const SlotMessage& row : rows) chosen.push_back(&row);
  }
  for (const SlotMessage* row : chosen) note_heard_list_request(row->message, trafficFold.requests);
  int added = 0;
  for (const std::string& name : folds)
    added += fold_traffic_rows(chosen, name, map, trafficFold.foldedRows, trafficFold.requests);
  return added;
}

bool MapPage::foldObservations(const MessageList& rows) {
  const NetworkWorkScope timing(workProfilingEnabled ? &workCounters : nullptr, NetworkWorkPhase::Observations);
  if (engine->primaryKind() == 0) return false;
  // The heard list folded again as it stood adds nothing: only a moved one
  // is folded, so an unmoved refresh hands the graph nothing new.
  const std::string own = engine->localEndpoint().toStdString();
  const std::vector<HeardStation>& heard = engineHeardStations(*engine);
  const auto sameObservation = [](const HeardStation& a, const HeardStation& b) {
    return a.call == b.call && a.last_snr_db == b.last_snr_db && a.last_heard == b.last_heard &&
           a.last_snr_above_range == b.last_snr_above_range;
  };
  bool moved = false;
  if (!ownFold.valid || ownFold.ownEndpoint != own || ownFold.heard.size() != heard.size() ||
      !std::equal(heard.begin(), heard.end(), ownFold.heard.begin(), sameObservation)) {
    fold_own_observations(own, heard, map);
    ownFold = {true, own, heard};
    moved = true;
  }
  foldTrafficIntoMap(rows);
  if (mapper && !awaitedStation.isEmpty()) {
    const QStringList names = ownNames();
    for (const SlotMessage& row : rows) {
      const ConversationMessage& m = row.message;
      if (usedHeardReplies.contains(m.id) || !heard_reply_satisfies(m, awaitedStation, awaitedSince, names))
        continue;
      const auto entries = parse_heard_list_reply(m.body);
      if (!entries) continue;
      usedHeardReplies.insert(m.id);
      mapper->on_reply(awaitedStation.toStdString(), *entries, m.timestamp, map);
      awaitedStation.clear();
      statusLabel->setText(tr("Got %1 stations from the reply — %2 queries used.")
                               .arg(entries->size())
                               .arg(mapper->queries_sent()));
      moved = true;
      break;
    }
  }
  return moved;
}

}  // namespace tandrel::desktop
