/*
 * Keeps the chat history sorted into ordered sets by conversation, station, link, member and
 * pairing key, and derives summaries from the newest places in them. An update asks the engine
 * which rows changed, unfiles and refiles just those, and marks the keys they touch as dirty; when
 * the changes can't be followed, it rebuilds everything. Only dirty keys are then summarised,
 * pairings before members, because a changed pairing marks more members. The sets hold pointers to
 * the ids that key `rows`, so a row enters `rows` before it joins a set and leaves it after the
 * last set has let go.
 */
#include "desktop/pages/chats/conversation_index.h"

#include <algorithm>
#include <chrono>

#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/words/message_footer.h"

namespace tandrel::desktop {
namespace {

std::int64_t nanos(WallTime t) { return t.time_since_epoch().count(); }

// Ids come oldest first, as the set is ordered, and are copies, so the list stays valid after
// later updates. An unknown key gives an empty list.
std::vector<std::string> idsOf(const std::map<QString, ConversationIndex::RowSet>& map, const QString& key) {
  std::vector<std::string> ids;
  const auto it = map.find(key);
  if (it == map.end()) return ids;
  ids.reserve(it->second.size());
  for (const ConversationIndex::RowPoint& point : it->second) ids.push_back(*point.id);
  return ids;
}

}  // namespace

namespace {
// One zone for the whole process, read on first use. shownZone() hands out a reference to it, so a
// holder sees the new zone after readShownZone().
QTimeZone& heldZone() {
  static QTimeZone zone = QTimeZone::systemTimeZone();
  return zone;
}
}  // namespace

const QTimeZone& shownZone() { return heldZone(); }

void readShownZone() {
  QTimeZone& zone = heldZone();
  if (zone.id() != QTimeZone::systemTimeZoneId()) zone = QTimeZone::systemTimeZone();
}

QDateTime shownNow() { return QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), shownZone()); }

// Cuts to milliseconds, while the sets order rows by the full count: two rows shown at the same
// time can still have a fixed order.
QDateTime rowTime(WallTime t) {
  return QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(),
                                        shownZone());
}

// Needs at least one run and no empty run: with none, size() - 1 would wrap, and back() needs an
// element. With runs ending at 10, 20 and 30, place 15 goes to the second run and 35 to the last.
std::size_t ConversationRowSet::runFor(const ConversationRowPoint& point) const {
  const auto run = std::partition_point(runs_.begin(), runs_.end(), [&](const Run& r) { return r.back() < point; });
  return run == runs_.end() ? runs_.size() - 1 : static_cast<std::size_t>(run - runs_.begin());
}

bool ConversationRowSet::insert(const ConversationRowPoint& point) {
  if (runs_.empty()) {
    runs_.push_back(Run{point});
    size_ = 1;
    return true;
  }
  const std::size_t at = runFor(point);
  Run& run = runs_[at];
  const auto place = std::lower_bound(run.begin(), run.end(), point);
  // Neither place is before the other, so they are equal: the same time and the same id.
  if (place != run.end() && !(point < *place)) return false;
  run.insert(place, point);
  ++size_;
  // The 513th place splits the run: 256 stay and 257 move to a new run right behind it, which
  // keeps the runs in order.
  if (run.size() > kRunMost) {
    // Split in halves, each with room to grow by half again.
    Run upper(run.begin() + static_cast<std::ptrdiff_t>(kRunMost / 2), run.end());
    run.resize(kRunMost / 2);
    run.shrink_to_fit();
    // Comes last because inserting into runs_ can move the runs, after which `run` must not be
    // used.
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(upper));
  }
  return true;
}

std::size_t ConversationRowSet::erase(const ConversationRowPoint& point) {
  if (runs_.empty()) return 0;
  const std::size_t at = runFor(point);
  Run& run = runs_[at];
  const auto place = std::lower_bound(run.begin(), run.end(), point);
  if (place == run.end() || point < *place) return 0;
  run.erase(place);
  --size_;
  // An empty run is removed at once, since runFor and the iterators read elements of a run without
  // checking for one.
  if (run.empty()) {
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (run.capacity() > 2 * run.size() + 16) {
    run.shrink_to_fit();
  }
  return 1;
}

// Leaves changeNumber and the running totals alone, so change numbers a reader noted earlier stay
// comparable after a rebuild. With `built` false, the next update is a full one.
void ConversationIndex::clearContents() {
  built = false;
  indexKey.clear();
  historyCursor = 0;
  rows.clear();
  mailboxLetterIds.clear();
  threadRows.clear();
  signalRows.clear();
  linkRows.clear();
  dirtyThreads.clear();
  dirtySignals.clear();
  dirtyLinks.clear();
  memberRows.clear();
  memberChanges.clear();
  dirtyMembers.clear();
  pairingRows.clear();
  pairings.clear();
  dirtyPairingKeys.clear();
  acknowledgedIds.clear();
  receiptIds.clear();
  stationRows.clear();
  threadSummaries.clear();
  stationSignals.clear();
  linkFigures.clear();
  threadParts.clear();
  placedApart.clear();
  lastThreads.clear();
  lastMembers.clear();
}

void ConversationIndex::reset() { clearContents(); }

// A different key forces a full rebuild, as does a change list the engine can't give. `facts` is
// asked once for each row filed and `preview` only for a conversation's newest chat row.
bool ConversationIndex::update(const ChatsView& engine, const QString& key, const FactsFunction& facts,
                               const PreviewFunction& preview) {
  const std::uint64_t counter = engine.currentHistoryRevision();
  if (built && key == indexKey && historyCursor == counter) return false;
  bool full = true;
  if (built && key == indexKey) {
    if (const auto changed = engine.historyChangesSince(historyCursor)) {
      // All changed ids are checked before the first is unfiled, so the choice of a rebuild is
      // made while the index is still whole. An id that leads to a row with another id can't be
      // refiled under its own name.
      bool consistent = true;
      for (const auto& id : *changed) {
        const SlotMessage* row = engine.historyRow(id);
        if (row && row->message.id != id) {
          consistent = false;
          break;
        }
      }
      if (consistent) {
        full = false;
        // Raised before any filing, because fileRow and the summaries stamp this number.
        ++changeNumber;
        for (const auto& id : *changed) {
          // The old filing goes first, while the old facts still tell which sets hold the row. A
          // row gone from the history is not filed again.
          unfileRow(id);
          if (const SlotMessage* row = engine.historyRow(id)) {
            fileRow(row->message.id, facts(*row), engine.rowPlace(*row));
            ++rowsFiled;
          }
        }
      }
    }
  }
  if (full) {
    ++changeNumber;
    clearContents();
    indexKey = key;
    ++fullRebuilds;
    for (const SlotMessage& row : engine.messages()) {
      fileRow(row.message.id, facts(row), engine.rowPlace(row));
      ++rowsFiled;
    }
    for (const auto& [k, set] : threadRows) dirtyThreads.insert(k);
    for (const auto& [k, set] : signalRows) dirtySignals.insert(k);
    for (const auto& [k, set] : linkRows) dirtyLinks.insert(k);
    for (const auto& [k, set] : memberRows) dirtyMembers.insert(k);
    for (const auto& [k, set] : pairingRows) dirtyPairingKeys.insert(k);
  }
  // After a rebuild the single keys mean nothing more, so the flag stands for all of them; while
  // it is set, later updates add no keys.
  if (full) {
    touchedAll = true;
    touchedKeys.clear();
  } else if (!touchedAll) {
    touchedKeys.insert(dirtyThreads.begin(), dirtyThreads.end());
    touchedKeys.insert(dirtySignals.begin(), dirtySignals.end());
    for (const auto& k : dirtyLinks) touchedKeys.insert(QString::fromStdString(k));
  }
  for (const auto& k : dirtyThreads) summarizeThread(engine, k, preview);
  for (const auto& k : dirtySignals) summarizeSignal(engine, k);
  for (const auto& k : dirtyLinks) summarizeLink(k);
  // Must run before the members: pairKey adds to dirtyMembers the members of rows whose
  // acknowledgement may have changed.
  for (const auto& k : dirtyPairingKeys) pairKey(engine, k);
  for (const auto& k : dirtyMembers) summarizeMembers(k);
  dirtyThreads.clear();
  dirtySignals.clear();
  dirtyLinks.clear();
  dirtyPairingKeys.clear();
  dirtyMembers.clear();
  built = true;
  historyCursor = counter;
  return true;
}

// Has to give the same place at filing and at unfiling, or erase would miss the entry. A place
// kept in placedApart therefore wins over the row's own time. `id` must be the key inside `rows`,
// as its address goes into the sets.
ConversationRowPoint ConversationIndex::pointOf(const RowId& id, const ConversationRowFacts& facts) const {
  const auto apart = placedApart.empty() ? placedApart.end() : placedApart.find(id.str());
  return RowPoint{apart != placedApart.end() ? apart->second : nanos(facts.at), &id};
}

// Expects the id not to be filed yet: replacing the facts of a filed row would leave its places in
// sets the new facts no longer name. The order matters: placedApart is settled before pointOf
// reads it, and the row is in `rows` before its key's address is taken. Map keys keep their
// address when the table grows.
void ConversationIndex::fileRow(const RowId& id, ConversationRowFacts facts, WallTime place) {
  // Filed first: the sets point at its key.
  facts.filedAt = changeNumber;
  if (place != facts.at) {
    placedApart.insert_or_assign(id.str(), nanos(place));
  } else if (!placedApart.empty()) {
    placedApart.erase(id.str());
  }
  const auto [filed, fresh] = rows.insert_or_assign(id, std::move(facts));
  (void)fresh;
  ConversationRowFacts& f = filed->second;
  const RowPoint point = pointOf(filed->first, f);
  // Each name the row is filed under is the key of the set it joins: the
  // facts take that key's text, so a name a hundred thousand rows share is
  // kept once instead of once a row.
  const auto share = [](QString& name, const QString& key) {
    if (!name.isSharedWith(key)) name = key;
  };
  if (f.mailboxLetter) mailboxLetterIds.insert(id);
  for (QString& k : f.threads) {
    const auto thread = threadRows.try_emplace(k).first;
    share(k, thread->first);
    thread->second.insert(point);
    ThreadParts& parts = threadParts[k];
    if (f.chat) parts.chat.insert(point);
    if (f.chat && f.incoming) parts.incomingChat.insert(point);
    // The sender being the conversation's own key marks a row from the peer itself; in a thread
    // keyed by another name it counts for the thread but not for lastFromPeerAt.
    if (f.sender == k) {
      share(f.sender, k);
      parts.fromPeer.insert(point);
    }
    dirtyThreads.insert(k);
  }
  if (!f.signalStation.isEmpty()) {
    const auto signal = signalRows.try_emplace(f.signalStation).first;
    share(f.signalStation, signal->first);
    signal->second.insert(point);
    dirtySignals.insert(f.signalStation);
  }
  // A relayed row can sit under two stations: under signalStation with its figure, and under its
  // origin, where summarizeSignal shows it as heard through a relay.
  if (f.relayedArrival) {
    signalRows[f.station].insert(point);
    dirtySignals.insert(f.station);
  }
  if (!f.linkStation.empty()) {
    linkRows[f.linkStation].insert(point);
    dirtyLinks.insert(f.linkStation);
  }
  for (QString& k : f.members) {
    const auto member = memberRows.try_emplace(k).first;
    share(k, member->first);
    member->second.insert(point);
    dirtyMembers.insert(k);
  }
  if (f.pairingKey) {
    const auto pairing = pairingRows.try_emplace(*f.pairingKey).first;
    share(f.pairingKey->station, pairing->first.station);
    pairing->second.insert(point);
    dirtyPairingKeys.insert(*f.pairingKey);
  }
  // No dirty mark here: these sets have no summary and are only read row by row.
  if (!f.station.isEmpty()) {
    const auto station = stationRows.try_emplace(f.station).first;
    share(f.station, station->first);
    station->second.insert(point);
  }
  if (f.sender == f.station) share(f.sender, f.station);
  if (f.sender == f.signalStation) share(f.sender, f.signalStation);
  // Rows heard in a row mostly have the same lists: each takes the last ones'.
  const auto shareList = [](QStringList& list, QStringList& last) {
    if (list.isSharedWith(last)) return;
    if (list == last) {
      list = last;
    } else {
      last = list;
    }
  };
  shareList(f.threads, lastThreads);
  if (f.members == f.threads) {
    f.members = f.threads;
  } else {
    shareList(f.members, lastMembers);
  }
}

// Undoes fileRow from the stored facts and marks the same keys dirty. Sets emptied here mostly
// stay until the summary step of that key drops them. An unknown id is ignored, which covers rows
// that are new in the change list.
void ConversationIndex::unfileRow(const std::string& id) {
  const auto found = rows.find(id);
  if (found == rows.end()) return;
  const ConversationRowFacts& facts = found->second;
  // Taken before placedApart forgets the row; afterwards pointOf would fall back to the row's time
  // and the erases would miss.
  const RowPoint point = pointOf(found->first, facts);
  if (!placedApart.empty()) placedApart.erase(id);
  mailboxLetterIds.erase(id);
  for (const QString& k : facts.threads) {
    threadRows[k].erase(point);
    // Erased from all three without asking which held it, as erasing an absent place does nothing.
    ThreadParts& parts = threadParts[k];
    parts.chat.erase(point);
    parts.incomingChat.erase(point);
    parts.fromPeer.erase(point);
    dirtyThreads.insert(k);
  }
  if (!facts.signalStation.isEmpty()) {
    signalRows[facts.signalStation].erase(point);
    dirtySignals.insert(facts.signalStation);
  }
  if (facts.relayedArrival) {
    signalRows[facts.station].erase(point);
    dirtySignals.insert(facts.station);
  }
  if (!facts.linkStation.empty()) {
    linkRows[facts.linkStation].erase(point);
    dirtyLinks.insert(facts.linkStation);
  }
  for (const QString& k : facts.members) {
    memberRows[k].erase(point);
    dirtyMembers.insert(k);
  }
  if (facts.pairingKey) {
    pairingRows[*facts.pairingKey].erase(point);
    dirtyPairingKeys.insert(*facts.pairingKey);
  }
  if (!facts.station.isEmpty()) {
    const auto it = stationRows.find(facts.station);
    if (it != stationRows.end()) {
      it->second.erase(point);
      // No summary step follows for stations, so the empty set is dropped here.
      if (it->second.empty()) stationRows.erase(it);
    }
  }
  // Last, because `facts`, `point` and the comparisons inside the sets read this entry.
  rows.erase(found);
}

// Each figure comes from the last place of one set, so the cost does not grow with the length of
// the conversation. A key without rows loses its set, its parts and its summary together.
void ConversationIndex::summarizeThread(const ChatsView& engine, const QString& key,
                                        const PreviewFunction& preview) {
  const auto it = threadRows.find(key);
  if (it == threadRows.end() || it->second.empty()) {
    if (it != threadRows.end()) threadRows.erase(it);
    threadParts.erase(key);
    threadSummaries.erase(key);
    return;
  }
  const ThreadParts& parts = threadParts[key];
  ConversationThreadSummary summary;
  // Newest means last by place, but the time shown is the row's own: a row stamped 12:05 and
  // placed at 12:00 sorts at 12:00 and shows 12:05.
  summary.lastAt = rows.at(*it->second.rbegin()->id).time();
  if (!parts.fromPeer.empty()) summary.lastFromPeerAt = rows.at(*parts.fromPeer.rbegin()->id).time();
  if (!parts.incomingChat.empty()) {
    const RowId& newestIncoming = *parts.incomingChat.rbegin()->id;
    const ConversationRowFacts& f = rows.at(newestIncoming);
    summary.lastIncomingChatAt = f.time();
    // Only an FSQ reception was heard on a slot; an AX.25 or HX48 copy, a
    // relayed one too, names none.
    const SlotMessage* row = engine.historyRow(newestIncoming);
    if (row && bearer_has_channel_slots(row->message)) {
      summary.lastIncomingChatSlot = f.slot;
      summary.lastIncomingChatMode = row->message.mode;
    }
  }
  // Counts sent and received chat alike, unlike the incoming part above. If the engine no longer
  // has the row, the time stays and the preview is empty.
  if (!parts.chat.empty()) {
    const RowId& newest = *parts.chat.rbegin()->id;
    summary.hasChat = true;
    summary.lastChatAt = rows.at(newest).time();
    if (const SlotMessage* row = engine.historyRow(newest)) summary.preview = preview(*row, key);
  }
  summary.changeNumber = changeNumber;
  threadSummaries[key] = std::move(summary);
}

void ConversationIndex::summarizeSignal(const ChatsView& engine, const QString& station) {
  const auto it = signalRows.find(station);
  if (it == signalRows.end() || it->second.empty()) {
    if (it != signalRows.end()) signalRows.erase(it);
    stationSignals.erase(station);
    return;
  }
  const RowId& newest = *it->second.rbegin()->id;
  const ConversationRowFacts& f = rows.at(newest);
  // Asks from this station's side: for a message from A relayed by B, A's entry gets the relay and
  // no figure, while B's entry takes the figure below. A row whose signalStation is the station
  // itself was heard directly and also goes below.
  if (f.relayedArrival && f.station == station && f.signalStation != station) {
    // Heard only through the relay: the relay's name, and no figure.
    ConversationSignal via{f.time(), std::nullopt, false, true, QString()};
    if (const SlotMessage* row = engine.historyRow(newest)) {
      if (const auto arrival = relayed_arrival(row->message)) via.via = arrival->relay;
    }
    stationSignals[station] = std::move(via);
    return;
  }
  stationSignals[station] = ConversationSignal{f.time(), f.snrDb, f.snrAboveRange, false, QString()};
}

void ConversationIndex::summarizeLink(const std::string& station) {
  const auto it = linkRows.find(station);
  if (it == linkRows.end() || it->second.empty()) {
    if (it != linkRows.end()) linkRows.erase(it);
    linkFigures.erase(station);
    return;
  }
  const ConversationRowFacts& f = rows.at(*it->second.rbegin()->id);
  linkFigures[station] = StoredLinkFigure{f.linkFigure, f.at};
}

// Pairs the key's rows anew, oldest first, and swaps the result into the two flat id sets.
// `pairings` keeps only results with at least one id, so having no entry equals an empty result in
// the comparison.
void ConversationIndex::pairKey(const ChatsView& engine, const acks::PairingKey& key) {
  acks::Pairing fresh;
  const auto it = pairingRows.find(key);
  const bool rowsLeft = it != pairingRows.end() && !it->second.empty();
  if (rowsLeft) {
    std::vector<const ConversationMessage*> list;
    list.reserve(it->second.size());
    for (const RowPoint& point : it->second) {
      if (const SlotMessage* row = engine.historyRow(*point.id)) list.push_back(&row->message);
    }
    fresh = acks::pair_acks(list);
  } else if (it != pairingRows.end()) {
    pairingRows.erase(it);
  }
  const auto old = pairings.find(key);
  const bool unchanged =
      old != pairings.end()
          ? old->second.acknowledgedIds == fresh.acknowledgedIds && old->second.ackIds == fresh.ackIds
          : fresh.acknowledgedIds.empty() && fresh.ackIds.empty();
  // Most new rows leave the pairing as it was: its ids stay filed as they are.
  if (unchanged) return;
  // Old ids leave before the fresh ones enter, so an id found in both results stays filed.
  if (old != pairings.end()) {
    for (const auto& id : old->second.acknowledgedIds) acknowledgedIds.erase(id);
    for (const auto& id : old->second.ackIds) receiptIds.erase(id);
  }
  acknowledgedIds.insert(fresh.acknowledgedIds.begin(), fresh.acknowledgedIds.end());
  receiptIds.insert(fresh.ackIds.begin(), fresh.ackIds.end());
  if (!fresh.acknowledgedIds.empty() || !fresh.ackIds.empty()) {
    pairings[key] = std::move(fresh);
  } else if (old != pairings.end()) {
    pairings.erase(old);
  }
  // The set was erased above when no rows were left, so `it` must not be read. The members of the
  // removed rows were already marked by unfileRow.
  if (!rowsLeft) return;
  // Marks the members of every row in the pairing, not just the changed one: a new receipt can
  // alter how an older message stands.
  for (const RowPoint& point : it->second) {
    const auto f = rows.find(*point.id);
    if (f != rows.end()) dirtyMembers.insert(f->second.members.begin(), f->second.members.end());
  }
}

// Keeps no summary, only the number of the update that last touched the member, for
// memberChangedAt.
void ConversationIndex::summarizeMembers(const QString& member) {
  const auto it = memberRows.find(member);
  if (it == memberRows.end() || it->second.empty()) {
    if (it != memberRows.end()) memberRows.erase(it);
    memberChanges.erase(member);
    return;
  }
  memberChanges[member] = changeNumber;
}

// 0 means no rows are filed for the member; real numbers start at 1, since update raises the
// counter before it files.
std::uint64_t ConversationIndex::memberChangedAt(const QString& member) const {
  const auto it = memberChanges.find(member);
  return it == memberChanges.end() ? 0 : it->second;
}

std::vector<std::string> ConversationIndex::memberRowIds(const QString& member) const {
  return idsOf(memberRows, member);
}

std::vector<std::string> ConversationIndex::stationRowIds(const QString& station) const {
  return idsOf(stationRows, station);
}

// `visit` returns true to go on and false to stop. It must not update the index, as the loop walks
// the live set.
void ConversationIndex::visitStationRowsNewestFirst(const QString& station,
                                                    const std::function<bool(const std::string&)>& visit) const {
  const auto it = stationRows.find(station);
  if (it == stationRows.end()) return;
  for (auto point = it->second.rbegin(); point != it->second.rend(); ++point) {
    if (!visit(*point->id)) return;
  }
}

}  // namespace tandrel::desktop
