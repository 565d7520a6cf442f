/*
 * Turns the relay rows of the message history into a newest-first list of errands and shows that
 * list as a table. RelayLedger::update() reads rows into records, then pairs this station's
 * forwards with the requests they answer, either all at once (pairAll) or just for rows added at
 * the end (pairAppended). Both ways must end in the same list. errands_ and sources_ run in
 * parallel, entry for entry, so an insertion, removal or sort has to treat them alike. The table
 * model holds its own shortened list and knows nothing of the ledger.
 */
#include "desktop/pages/map/relay_activity.h"

#include <QCoreApplication>

#include <cctype>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {


// An absent value and an empty one come out the same, so callers need just isEmpty().
QString optText(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// The destination at the head of a relay request's body.
qsizetype relayDestinationRun(const QString& body) {
  // Counts leading letters, digits and slashes, so "ab1/p hello" gives 5. A body that starts with
  // a space or another sign gives 0, which the caller takes as no destination.
  qsizetype i = 0;
  while (i < body.size()) {
    const QChar c = body.at(i);
    const bool ascii = c.unicode() < 128;
    if (ascii ? !(std::isalnum(static_cast<unsigned char>(c.toLatin1())) || c == QLatin1Char('/'))
              : !c.isLetterOrNumber())
      break;
    ++i;
  }
  return i;
}


// Incoming rows become requests, the others forwards. Names are put in lower case here because
// pairing compares them as plain strings; `own` must already be trimmed and in lower case.
std::optional<RelayRecord> relayRecordOf(const ConversationMessage& m, const QString& own) {
  if (m.role != MessageRole::carried) return std::nullopt;
  const QDateTime at = mapDateTime(m.timestamp);
  if (m.incoming) {
    const QString origin = optText(m.relayed_from).isEmpty() ? optText(m.source) : optText(m.relayed_from);
    // A message this station wrote itself is no errand for others, even when it is heard again
    // through a relay.
    if (origin.isEmpty() || origin.toLower() == own) return std::nullopt;
    const QString body = QString::fromStdString(m.body);
    const qsizetype run = relayDestinationRun(body);
    // Without a destination there is nothing a forward could be matched on.
    if (run == 0) return std::nullopt;
    return RelayRecord{true,  origin.toLower(), body.left(run).toLower(), body.mid(run).trimmed(),
                       QCoreApplication::translate("QObject", "a message"), at, 4, {}, false, {}};
  }
  const QString from = optText(m.relayed_from).toLower();
  const QString to = optText(m.dest).toLower();
  if (from.isEmpty() || to.isEmpty()) return std::nullopt;
  // Must equal what a request has left after its destination. The request body "ab1 7/12" gives
  // the key "7/12", which is also the key of a forward with session 7 and object 12. Without both
  // ids the trimmed body has to match.
  const QString key = m.ax_session_id && m.ax_object_id
                          ? QStringLiteral("%1/%2").arg(*m.ax_session_id).arg(*m.ax_object_id)
                          : QString::fromStdString(m.body).trimmed();
  return RelayRecord{false, from, to, key, QString::fromStdString(m.body), at, static_cast<int>(m.delivery),
                     QString::fromStdString(m.delivery_detail), false,
                     m.relay_heard_at ? mapDateTime(*m.relay_heard_at) : QDateTime()};
}

// Pairing fields: a change to any of them may move a pairing elsewhere.
bool samePairing(const RelayRecord& a, const RelayRecord& b) {
  // `state` and `detail` are left out, as is a forward's `carried`: update() writes those straight
  // into the errand. A request's `carried` counts because requests_ holds a copy that the in-place
  // rewrite does not reach.
  return a.request == b.request && a.from == b.from && a.to == b.to && a.key == b.key && a.at == b.at &&
         a.relayHeardAt == b.relayHeardAt && (!a.request || a.carried == b.carried);
}

}  // namespace

// A ledger used once: with no list of changes, update() reads every row.
std::vector<RelayErrand> pair_relay_errands(const SlotMessageRows& rows, const QString& ownEndpoint) {
  RelayLedger ledger;
  ledger.update(rows, std::nullopt, ownEndpoint);
  return ledger.errands();
}

// An errand without a valid time gets the smallest number and so lands at the end of the list.
RelayLedger::Source RelayLedger::sourceOf(const RelayErrand& errand, bool request, std::size_t place) {
  const QDateTime at = errand.at();
  return {request, place, at.isValid() ? at.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min()};
}

// Newest first. The order among equal times is free; forwards first, each
// kind in history order, keeps it the same however the list was reached.
bool RelayLedger::listedBefore(const Source& a, const Source& b) {
  if (a.atMs != b.atMs) return a.atMs > b.atMs;
  if (a.request != b.request) return !a.request;
  return a.place < b.place;
}

void RelayLedger::addRequest(const RelayRecord& r, std::size_t place) {
  // The size before the push is the index the new request will have. Requests must be added in
  // history order, since pairForward() settles ties by the order of these indexes.
  byKey_[{r.from, r.to, r.key}].push_back(requests_.size());
  requests_.push_back({place, r.from, r.to, r.carried, r.at, false});
}

// The forward looks only at the requests it could answer: among those not
// yet used, within 0 to 600 s before it, the nearest, the first on a tie.
std::pair<RelayErrand, std::optional<std::size_t>> RelayLedger::pairForward(const RelayRecord& f) {
  RelayErrand e{f.from, f.to, f.carried, {}, f.at, f.state, f.detail, false};
  std::optional<std::size_t> taken;
  // A forward whose row already tells when the traffic was heard needs no search, and it marks no
  // request as used.
  if (f.relayHeardAt.isValid()) {
    e.heardAt = f.relayHeardAt;
  } else if (const auto it = byKey_.find({f.from, f.to, f.key}); it != byKey_.end() && f.at.isValid()) {
    qint64 bestSecs = 0;
    for (const std::size_t i : it->second) {
      const Request& r = requests_[i];
      if (r.used || !r.at.isValid()) continue;
      const qint64 secs = r.at.secsTo(f.at);
      if (secs < 0 || secs > 600) continue;
      // For a forward at 12:10:00, requests at 12:02:00 (480 s) and 12:09:30 (30 s) both qualify
      // and the second wins; one at 11:59:59 is 601 s away and was skipped above. The strict
      // comparison keeps the earlier index on equal distance.
      if (!taken || secs < bestSecs) {
        taken = i;
        bestSecs = secs;
      }
    }
    if (taken) {
      // One request answers one forward: a repeat of the same forward must find another request or
      // stay without a heard time.
      requests_[*taken].used = true;
      e.heardAt = requests_[*taken].at;
    }
  }
  // Kept for pairAppended(), which needs it to tell whether a later request could still have gone
  // to a forward already paired.
  if (f.at.isValid()) newestForwardMs_ = std::max(newestForwardMs_.value_or(std::numeric_limits<qint64>::min()), f.at.toMSecsSinceEpoch());
  return {std::move(e), taken};
}

// Rebuilds the pairing from records_ alone. All requests are entered before the first forward
// looks for one, because a forward may stand ahead of its request in the history.
void RelayLedger::pairAll() {
  requests_.clear();
  byKey_.clear();
  newestForwardMs_.reset();
  std::vector<const Held*> forwards;
  for (const std::string& id : order_) {
    const auto it = records_.find(id);
    // update() erases records but leaves their ids in order_, so that the places of the others do
    // not shift. Such gaps are passed over.
    if (it == records_.end()) continue;
    if (it->second.record.request) {
      addRequest(it->second.record, it->second.place);
    } else {
      forwards.push_back(&it->second);
    }
  }
  std::vector<std::pair<RelayErrand, Source>> out;
  out.reserve(requests_.size() + forwards.size());
  for (const Held* f : forwards) {
    RelayErrand e = pairForward(f->record).first;
    const Source source = sourceOf(e, false, f->place);
    out.emplace_back(std::move(e), source);
  }
  // Runs after every forward has chosen; what is still unused was heard but has no matching
  // forward.
  for (const Request& r : requests_) {
    if (r.used) continue;
    RelayErrand e{r.from, r.to, r.carried, r.at, {}, 4, {}, true};
    const Source source = sourceOf(e, true, r.place);
    out.emplace_back(std::move(e), source);
  }
  // Errand and source are sorted as a pair and split afterwards, which keeps the two lists in
  // step.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return listedBefore(a.second, b.second); });
  errands_.clear();
  sources_.clear();
  errands_.reserve(out.size());
  sources_.reserve(out.size());
  for (auto& [errand, source] : out) {
    errands_.push_back(std::move(errand));
    sources_.push_back(source);
  }
  pairedPlaces_ = order_.size();
}

// Relies on the list being sorted already. With times 900, 700, 500 and a new 600, the search
// tries 700 (moves past it), then 500 (stops before it), and inserts at index 2.
void RelayLedger::insertErrand(RelayErrand errand, bool request, std::size_t place) {
  const Source source = sourceOf(errand, request, place);
  std::size_t at = 0;
  std::size_t end = errands_.size();
  while (at < end) {  // the first listed after the new one
    const std::size_t mid = at + (end - at) / 2;
    if (listedBefore(sources_[mid], source)) {
      at = mid + 1;
    } else {
      end = mid;
    }
  }
  errands_.insert(errands_.begin() + static_cast<std::ptrdiff_t>(at), std::move(errand));
  sources_.insert(sources_.begin() + static_cast<std::ptrdiff_t>(at), source);
}

// Records appended after every held one pair as a whole pass pairs them
// when no held forward could have taken one of their requests: each held
// forward then keeps its request, and the new forwards come last. False
// when a request is too near the newest held forward (seconds are counted
// whole, so up to 999 ms after it still counts as 0 s).
bool RelayLedger::pairAppended(const std::vector<std::size_t>& places) {
  // Expects places in ascending order without repeats. The checks in the first loop come before
  // any change to the pairing.
  std::vector<const Held*> fresh;
  for (const std::size_t place : places) {
    // A row that lost its record earlier and is relay traffic again returns to its old place, in
    // the middle of what is paired, so it cannot count as appended.
    if (place < pairedPlaces_) return false;
    const Held& h = records_.at(order_[place]);
    const RelayRecord& r = h.record;
    // With the newest forward at 10:00:00.000, a request at 10:00:00.400 or at 09:59:55 is
    // refused, while one at 10:00:01.000 is accepted: it is a full second later, which no held
    // forward can reach back from.
    if (r.request && r.at.isValid() && newestForwardMs_ && r.at.toMSecsSinceEpoch() - *newestForwardMs_ < 1000)
      return false;
    fresh.push_back(&h);
  }
  // Indexes from here on are new requests, those below were paired before.
  const std::size_t firstNew = requests_.size();
  for (const Held* h : fresh)
    if (h->record.request) addRequest(h->record, h->place);
  for (const Held* h : fresh) {
    if (h->record.request) continue;
    auto [errand, taken] = pairForward(h->record);
    insertErrand(std::move(errand), false, h->place);
    // A new request is not in the list yet, so taking it leaves nothing to remove.
    if (!taken || *taken >= firstNew) continue;
    // A held request now passed on leaves the list of those that were not.
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      // Looked up by place, since each insertion may have shifted the positions. The kind must
      // match too, so that a forward is not removed in its stead.
      if (sources_[k].request && sources_[k].place == requests_[*taken].place) {
        errands_.erase(errands_.begin() + static_cast<std::ptrdiff_t>(k));
        sources_.erase(sources_.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
  }
  for (std::size_t i = firstNew; i < requests_.size(); ++i) {
    const Request& r = requests_[i];
    if (!r.used) insertErrand({r.from, r.to, r.carried, r.at, {}, 4, {}, true}, true, r.place);
  }
  pairedPlaces_ = order_.size();
  return true;
}

void RelayLedger::update(const SlotMessageRows& rows, const std::optional<std::vector<std::string>>& changed,
                         const QString& ownEndpoint) {
  const QString own = ownEndpoint.trimmed().toLower();
  // Another own name changes which incoming rows count as relay traffic, so no held record can be
  // relied on.
  if (!changed || own != own_) {
    readAll(rows, own);
    return;
  }
  // Only the rows the history names; new ones sit at the end.
  std::vector<std::pair<std::string, std::optional<RelayRecord>>> before;
  // The old records are copied before any is erased; an id named twice therefore yields the same
  // old record both times.
  for (const std::string& id : *changed) {
    const auto it = records_.find(id);
    before.emplace_back(id, it == records_.end() ? std::nullopt : std::optional<RelayRecord>(it->second.record));
  }
  std::unordered_set<std::string> wanted(changed->begin(), changed->end());
  // Ids that are not found again below, or are no longer relay traffic, simply stay erased.
  for (const std::string& id : *changed) records_.erase(id);
  // A row that became relay traffic among the rows read before has its
  // place in the middle of the order: everything is read again.
  std::vector<std::pair<std::size_t, RelayRecord>> fresh;  // by the row's index, read newest first
  std::size_t index = rows.size();
  // Goes from the newest row back and stops once every named id is found, so a change near the end
  // costs few steps. An id that is not in `rows` costs a full walk.
  for (auto it = rows.rbegin(); it != rows.rend() && !wanted.empty(); ++it) {
    --index;
    if (wanted.erase(it->message.id) == 0) continue;
    if (auto r = relayRecordOf(it->message, own)) {
      // A known id keeps its place. Found last among 5 ids, the distance to rend() is 5 and the
      // place 4.
      const auto held = std::find(order_.rbegin(), order_.rend(), it->message.id);
      if (held != order_.rend()) {
        records_.insert_or_assign(it->message.id, Held{std::move(*r), static_cast<std::size_t>(order_.rend() - held) - 1});
      } else if (index < rowsRead_) {
        readAll(rows, own);
        return;
      } else {
        fresh.emplace_back(index, std::move(*r));
      }
    }
  }
  // New records take their places in the history's order.
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    const std::string& id = rows[it->first].message.id;
    records_.insert_or_assign(id, Held{std::move(it->second), order_.size()});
    order_.push_back(id);
  }
  rowsRead_ = rows.size();
  // What the pairing must learn: appended records pair on their own, a
  // forward's new state or text is written into its errand; anything else
  // is paired again as a whole.
  std::vector<std::size_t> appended;
  std::vector<const Held*> rewritten;
  bool whole = false;
  for (const auto& [id, old] : before) {
    const auto now = records_.find(id);
    if (now == records_.end()) {
      // A record that is gone may free a request or leave one unanswered; an id that was no relay
      // traffic before or after changes nothing.
      whole = whole || old.has_value();
    } else if (!old) {
      appended.push_back(now->second.place);
    } else if (!samePairing(*old, now->second.record)) {
      whole = true;
    } else if (!now->second.record.request) {
      rewritten.push_back(&now->second);
    }
  }
  if (whole) {
    pairAll();
    return;
  }
  // The time of these forwards is unchanged, or samePairing() would have failed, so their errands
  // can be rewritten where they stand.
  for (const Held* h : rewritten) {
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      if (sources_[k].request || sources_[k].place != h->place) continue;
      errands_[k].carried = h->record.carried;
      errands_[k].state = h->record.state;
      errands_[k].detail = h->record.detail;
      break;
    }
  }
  // Puts new records in history order and drops repeats from an id named twice, which would
  // otherwise be paired two times.
  std::sort(appended.begin(), appended.end());
  appended.erase(std::unique(appended.begin(), appended.end()), appended.end());
  if (!pairAppended(appended)) pairAll();
}

void RelayLedger::readAll(const SlotMessageRows& rows, const QString& own) {
  own_ = own;
  order_.clear();
  records_.clear();
  for (const SlotMessage& row : rows) {
    if (auto r = relayRecordOf(row.message, own)) {
      // A repeated id keeps its first record and gets no second place.
      if (records_.emplace(row.message.id, Held{std::move(*r), order_.size()}).second) order_.push_back(row.message.id);
    }
  }
  rowsRead_ = rows.size();
  pairAll();
}

// An errand without a time is kept, and so is one exactly at the cut-off.
bool errand_since(const RelayErrand& errand, const QDateTime& since) {
  return !since.isValid() || !errand.at().isValid() || errand.at() >= since;
}

std::vector<RelayErrand> errands_since(std::vector<RelayErrand> errands, const QDateTime& since) {
  if (!since.isValid()) return errands;
  std::erase_if(errands, [&](const RelayErrand& e) { return !errand_since(e, since); });
  return errands;
}

QString dated_stamp(const QDateTime& at) { return at.toLocalTime().toString(QStringLiteral("MMM d hh:mm:ss")); }

QString relayStateText(const RelayErrand& errand) {
  // Has to come before the switch: these errands carry state 4, which would read as "passed on".
  if (errand.notPassedOn) return mapTr("not passed on");
  switch (errand.state) {
    case 0:
    case 1:
      return mapTr("waiting for the channel");
    case 2:
    case 3:
      return mapTr("transmitting");
    case 5:
      return mapTr("failed");
    case 6:
      return mapTr("cancelled");
    case 9:
      return mapTr("retrying");
    // Takes 4 and every number not listed above.
    default:
      return mapTr("passed on");
  }
}

RelayActivityModel::RelayActivityModel(QObject* parent) : QAbstractTableModel(parent) {}

void RelayActivityModel::setErrands(std::vector<RelayErrand> errands) {
  // The list comes newest first, so the cut drops the oldest errands.
  if (errands.size() > static_cast<std::size_t>(kShown)) errands.resize(kShown);
  beginResetModel();
  errands_ = std::move(errands);
  endResetModel();
}

int RelayActivityModel::rowCount(const QModelIndex& parent) const {
  // Cells have no children, so a valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(errands_.size());
}

int RelayActivityModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 6; }

QVariant RelayActivityModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(errands_.size())) return {};
  const RelayErrand& e = errands_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case 0:
        // Names are held in lower case for matching and shown in upper case.
        return visibleName(e.from.toUpper());
      case 1:
        return visibleName(e.to.toUpper());
      case 2:
        return visibleBidiControls(e.carried);
      case 3:
        return e.heardAt.isValid() ? dated_stamp(e.heardAt) : mapTr("—");
      case 4:
        return e.passedOnAt.isValid() ? dated_stamp(e.passedOnAt) : mapTr("—");
      case 5:
        return relayStateText(e);
      default:
        return {};
    }
  }
  if (role == Qt::ToolTipRole) {
    if (index.column() == 0)
      return plainToolTip(mapTr("Claimed by the frame. A relayed origin is not something this station can verify."));
    if (index.column() == 5) {
      if (e.notPassedOn)
        return plainToolTip(mapTr("Heard, but this station did not retransmit it. Relaying may be switched off, or "
                               "the message was a duplicate or a loop."));
      if (!e.detail.isEmpty()) return plainToolTip(e.detail);
    }
  }
  return {};
}

QVariant RelayActivityModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Leaves the rows without numbers, which the base class would supply.
  if (orientation != Qt::Horizontal) return {};
  static const char* const kHeaders[] = {"From", "To", "Carried", "Heard", "Passed on", "State"};
  // The range test also guards the array access.
  if (role == Qt::DisplayRole && section >= 0 && section < 6) return mapTr(kHeaders[section]);
  if (role == Qt::ToolTipRole) {
    if (section == 0)
      return mapTr("The station that WROTE the message, as the frame claims. On a multi-hop route this is the original "
                "sender, not whoever handed it to you.");
    if (section == 2) return mapTr("What was in it, described by the protocol rather than by reading the contents.");
    if (section == 5)
      return mapTr("What this station can honestly say: it put the traffic back on the air. Whether the next station "
                "heard it is not knowable from here.");
  }
  return {};
}

}  // namespace tandrel::desktop
