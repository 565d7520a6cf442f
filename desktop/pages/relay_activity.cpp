/*
 * Turns the carried messages of the history into the table of traffic this station relayed for
 * others. Each such row becomes a RelayRecord, either a request heard or a forward sent, and
 * pairRelayRecords joins the two kinds into errands, newest first. A caller can read the whole
 * history at once through pair_relay_errands, or keep a RelayLedger that holds records by message
 * id and rereads the changed rows; both end in the same pairing. RelayActivityModel then shows the
 * errands it is given, cut to kShown rows.
 */
#include "desktop/pages/relay_activity.h"

#include <QCoreApplication>

#include <cctype>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include "desktop/pages/heard_us_proofs.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {


QString optText(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

// The destination at the head of a relay request's body.
qsizetype relayDestinationRun(const QString& body) {
  // Counts leading letters, digits and slashes, so "AB1/P hello" gives 5 and a body starting with
  // a space gives 0. Characters above 127 go to QChar, as std::isalnum takes only values an
  // unsigned char can hold.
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


// `own` must already be trimmed and lower-case, because it is compared with a lower-cased origin.
// Rows that are no use for pairing give nullopt.
std::optional<RelayRecord> relayRecordOf(const ConversationMessage& m, const QString& own) {
  if (m.role != MessageRole::carried) return std::nullopt;
  const QDateTime at = mapDateTime(m.timestamp);
  if (m.incoming) {
    const QString origin = optText(m.relayed_from).isEmpty() ? optText(m.source) : optText(m.relayed_from);
    // Traffic that began at this station is not an errand for somebody else.
    if (origin.isEmpty() || origin.toLower() == own) return std::nullopt;
    const QString body = QString::fromStdString(m.body);
    const qsizetype run = relayDestinationRun(body);
    if (run == 0) return std::nullopt;
    // The key is the body without its destination: "AB1/P hello" gives to "ab1/p" and key "hello".
    // State 4 is a filler here, since an unanswered request is shown through notPassedOn.
    return RelayRecord{true,  origin.toLower(), body.left(run).toLower(), body.mid(run).trimmed(),
                       QCoreApplication::translate("QObject", "a message"), at, 4, {}, false, {}};
  }
  const QString from = optText(m.relayed_from).toLower();
  const QString to = optText(m.dest).toLower();
  if (from.isEmpty() || to.isEmpty()) return std::nullopt;
  // With both ids the key is built from them, such as "12/3"; otherwise it is the trimmed body,
  // which can equal a request's key.
  const QString key = m.ax_session_id && m.ax_object_id
                          ? QStringLiteral("%1/%2").arg(*m.ax_session_id).arg(*m.ax_object_id)
                          : QString::fromStdString(m.body).trimmed();
  return RelayRecord{false, from, to, key, QString::fromStdString(m.body), at, static_cast<int>(m.delivery),
                     QString::fromStdString(m.delivery_detail), false,
                     m.relay_heard_at ? mapDateTime(*m.relay_heard_at) : QDateTime()};
}

// Pairs records given in history order.
std::vector<RelayErrand> pairRelayRecords(const std::vector<const RelayRecord*>& records) {
  // Requests are copied because pairing marks them used; the caller's records stay unmarked for
  // the next call.
  std::vector<RelayRecord> requests;
  std::vector<const RelayRecord*> forwards;
  for (const RelayRecord* r : records) {
    if (r->request) {
      requests.push_back(*r);
    } else {
      forwards.push_back(r);
    }
  }
  // Requests by (from, to, key), each list in history order: a forward looks
  // only at the requests it could answer.
  std::map<std::tuple<QString, QString, QString>, std::vector<std::size_t>> byKey;
  for (std::size_t i = 0; i < requests.size(); ++i)
    byKey[{requests[i].from, requests[i].to, requests[i].key}].push_back(i);
  std::vector<RelayErrand> out;
  out.reserve(requests.size() + forwards.size());
  for (const RelayRecord* fp : forwards) {
    const RelayRecord& f = *fp;
    RelayErrand e{f.from, f.to, f.carried, {}, f.at, f.state, f.detail, false};
    // A heard time stored with the forward itself is taken as it is, without a search.
    if (f.relayHeardAt.isValid()) {
      e.heardAt = f.relayHeardAt;
    } else if (const auto it = byKey.find({f.from, f.to, f.key}); it != byKey.end() && f.at.isValid()) {
      RelayRecord* best = nullptr;
      qint64 bestSecs = 0;
      // Picks the closest earlier request within 600 seconds. For a forward at 12:10:00, a request
      // at 12:08:00 (120 s) beats one at 12:01:00 (540 s), and one at 11:59:00 (660 s) is out of
      // reach.
      for (const std::size_t i : it->second) {
        RelayRecord& r = requests[i];
        if (r.used || !r.at.isValid()) continue;
        const qint64 secs = r.at.secsTo(f.at);
        if (secs < 0 || secs > 600) continue;
        if (!best || secs < bestSecs) {
          best = &r;
          bestSecs = secs;
        }
      }
      if (best) {
        // A request answers one forward at most, so two equal requests need two forwards to both
        // count as passed on.
        best->used = true;
        e.heardAt = best->at;
      }
    }
    out.push_back(std::move(e));
  }
  // Requests that no forward claimed are listed too, with a heard time and no passed-on time.
  for (const RelayRecord& r : requests)
    if (!r.used) out.push_back({r.from, r.to, r.carried, r.at, {}, 4, {}, true});
  std::sort(out.begin(), out.end(), [](const RelayErrand& a, const RelayErrand& b) { return a.at() > b.at(); });
  return out;
}

}  // namespace

std::vector<RelayErrand> pair_relay_errands(const SlotMessageRows& rows, const QString& ownEndpoint) {
  const QString own = ownEndpoint.trimmed().toLower();
  std::vector<RelayRecord> records;
  for (const SlotMessage& row : rows)
    if (auto r = relayRecordOf(row.message, own)) records.push_back(std::move(*r));
  // Pointers are taken once `records` is complete, since growing the vector could move its
  // elements.
  std::vector<const RelayRecord*> order;
  order.reserve(records.size());
  for (const RelayRecord& r : records) order.push_back(&r);
  return pairRelayRecords(order);
}

void RelayLedger::update(const SlotMessageRows& rows, const std::optional<std::vector<std::string>>& changed,
                         const QString& ownEndpoint) {
  const QString own = ownEndpoint.trimmed().toLower();
  // A new own name also forces a full read, because that name decides which incoming rows were
  // left out.
  if (!changed || own != own_) {
    own_ = own;
    order_.clear();
    records_.clear();
    for (const SlotMessage& row : rows) {
      if (auto r = relayRecordOf(row.message, own)) {
        order_.push_back(row.message.id);
        records_.emplace(row.message.id, std::move(*r));
      }
    }
    return;
  }
  // Only the rows the history names; new ones sit at the end.
  std::unordered_set<std::string> wanted(changed->begin(), changed->end());
  // Erasing first means a row that is gone, or is no longer a relay row, leaves no record. Its id
  // may stay in order_, where errands() passes over it.
  for (const std::string& id : *changed) records_.erase(id);
  // Walks from the newest row and stops once the wanted ids are found, so a change near the end
  // costs little.
  for (auto it = rows.rbegin(); it != rows.rend() && !wanted.empty(); ++it) {
    if (wanted.erase(it->message.id) == 0) continue;
    if (auto r = relayRecordOf(it->message, own)) {
      // A row changed in place keeps its old position, which preserves the history order pairing
      // relies on.
      if (std::find(order_.rbegin(), order_.rend(), it->message.id) == order_.rend()) order_.push_back(it->message.id);
      records_.insert_or_assign(it->message.id, std::move(*r));
    }
  }
}

std::vector<RelayErrand> RelayLedger::errands() const {
  std::vector<const RelayRecord*> order;
  order.reserve(records_.size());
  for (const std::string& id : order_)
    if (const auto it = records_.find(id); it != records_.end()) order.push_back(&it->second);
  return pairRelayRecords(order);
}

std::vector<RelayErrand> errands_since(std::vector<RelayErrand> errands, const QDateTime& since) {
  // An invalid `since` means no limit. Errands without a valid time are kept as well.
  if (!since.isValid()) return errands;
  std::erase_if(errands, [&](const RelayErrand& e) { return e.at().isValid() && e.at() < since; });
  return errands;
}

QString dated_stamp(const QDateTime& at) { return at.toLocalTime().toString(QStringLiteral("MMM d hh:mm:ss")); }

QString relayStateText(const RelayErrand& errand) {
  // Tested before the state, because these errands carry state 4, which would read as "passed on".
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
    default:
      return mapTr("passed on");
  }
}

RelayActivityModel::RelayActivityModel(QObject* parent) : QAbstractTableModel(parent) {}

void RelayActivityModel::setErrands(std::vector<RelayErrand> errands) {
  // The errands are expected newest first, so the cut drops the oldest.
  if (errands.size() > static_cast<std::size_t>(kShown)) errands.resize(kShown);
  beginResetModel();
  errands_ = std::move(errands);
  endResetModel();
}

int RelayActivityModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(errands_.size());
}

int RelayActivityModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 6; }

QVariant RelayActivityModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(errands_.size())) return {};
  const RelayErrand& e = errands_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) {
    switch (index.column()) {
      case 0:
        // Names were lower-cased for matching and are raised again for display.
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
  if (orientation != Qt::Horizontal) return {};
  static const char* const kHeaders[] = {"From", "To", "Carried", "Heard", "Passed on", "State"};
  // The range test guards the array index; translating here rather than in the static array lets
  // the text follow the current language.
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
