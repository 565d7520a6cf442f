/*
 * Turns messages into who-hears-whom entries of a NetworkMap. A full pass gathers this station's
 * heard-list requests, then takes each row through up to three steps: proof that someone heard us,
 * the hop of a relayed copy, and the reports in its body. The caller's set of folded ids carries
 * over between passes, so a row that contributed is not counted twice. heard_reply_satisfies
 * stands apart: it adds nothing to the map and only matches a row to a pending question.
 */
#include "desktop/pages/common/map_carriage.h"

#include <chrono>
#include <map>

#include "core/station/network_map.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/engine/words/service_traffic_label.h"
#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/pages/map/map_engine_reads.h"

namespace tandrel::desktop {

namespace {

using namespace std::chrono_literals;

// (hearer, heard) of a row that came through a relay or a digipeater.
std::optional<std::pair<std::string, std::string>> hopPair(const ConversationMessage& m) {
  const std::string s = lowerAscii(m.source.value_or(std::string()));
  if (hasText(m.relayed_from)) {
    const std::string from = lowerAscii(*m.relayed_from);
    // The digipeater takes precedence over the source as the station heard: relayed_from A with
    // ax_via D gives (a, d), while relayed_from A with source B and no ax_via gives (a, b).
    if (hasText(m.ax_via)) return std::pair(from, lowerAscii(*m.ax_via));
    // The source names the origin itself here, so the other end can only come from relay_via. An
    // empty second name means that end is unknown; foldBody then adds no edge for a reading, but
    // does not mistake it for a report of us either.
    if (from == s) return std::pair(s, m.relay_via ? lowerAscii(*m.relay_via) : std::string());
    return std::pair(from, s);
  }
  if (hasText(m.ax_via)) return std::pair(s, lowerAscii(*m.ax_via));
  return std::nullopt;
}

bool foldBody(const ConversationMessage& m, const std::string& own, NetworkMap& map,
              const HeardListRequests& requests) {
  bool used = false;
  const auto pair = hopPair(m);
  // m.source must be set, as fold_traffic_rows checks before calling. For a relayed row the report
  // belongs to the origin, not to the station that repeated it.
  const std::string reporter = pair ? pair->first : *m.source;
  if (reporter.empty() || reporter == own) return false;
  if (own.empty() || (m.dest && *m.dest == own)) {
    if (const auto reading = reported_signal_reading(m)) {
      used = true;
      // A direct reading says how well the reporter heard us. A relayed one is taken as how well
      // it heard the other end of the hop, so it becomes an edge between those two.
      if (!pair) {
        map.add_their_report_of_us(reporter, own, *reading, m.timestamp, std::nullopt);
      } else if (!pair->second.empty()) {
        map.add_reported_edge(pair->first, pair->second, *reading, m.timestamp, std::nullopt, true);
      }
    }
  }
  const auto entries = parse_heard_list_reply(m.body);
  if (!entries) return used;
  if (own.empty() || addressedTo(m, own)) {
    const auto [first, last] = requests.equal_range(lowerAscii(reporter));
    for (auto it = first; it != last; ++it) {
      const WallTime asked = it->second;
      // The list counts as a full report only when it answers a request of ours. A request at
      // 12:00:00 accepts replies stamped 11:59:58 to 12:30:00; the two seconds allow for a reply
      // stamped slightly early. One match is enough, so that repeated requests do not add the
      // report twice.
      if (asked <= m.timestamp + 2s && m.timestamp - asked <= 1800s) {
        map.add_report(reporter, *entries, m.timestamp);
        used = true;
        break;
      }
    }
  }
  for (const HeardEntry& e : *entries) {
    // Entries naming us are used even when the list was sent to someone else or no request matches
    // it.
    if (e.station != own) continue;
    const auto stated = resolve_heard_time(e.time_text, m.timestamp);
    if (e.snr_db) {
      map.add_their_report_of_us(reporter, own, *e.snr_db, m.timestamp, stated);
    } else {
      map.add_heard_us(reporter, own, m.timestamp, heard_us_wording(HeardUsEvidence::OwnHeardList), stated);
    }
    used = true;
  }
  return used;
}

}  // namespace

void fold_own_observations(const std::string& ownEndpoint, const std::vector<HeardStation>& heard, NetworkMap& map) {
  for (const HeardStation& h : heard)
    map.add_own_observation(ownEndpoint, h.call, h.last_snr_db, h.last_heard, h.last_snr_above_range);
}

void note_heard_list_request(const ConversationMessage& m, HeardListRequests& requests) {
  if (!m.incoming && m.command == DirectedCommand::HeardList && m.dest)
    requests.emplace(lowerAscii(*m.dest), m.timestamp);
}

int fold_traffic_into_map(const SlotMessageRows& rows, const std::string& own, NetworkMap& map,
                          std::set<std::string>& folded) {
  HeardListRequests requests;
  std::vector<const SlotMessage*> all;
  all.reserve(rows.size());
  for (const SlotMessage& row : rows) {
    // All requests are gathered before any row is folded, so a reply finds its request wherever
    // the two stand in the list.
    note_heard_list_request(row.message, requests);
    all.push_back(&row);
  }
  return fold_traffic_rows(all, own, map, folded, requests);
}

int fold_traffic_rows(const std::vector<const SlotMessage*>& rows, const std::string& own, NetworkMap& map,
                      std::set<std::string>& folded, const HeardListRequests& requests) {
  int contributed = 0;
  for (const SlotMessage* row : rows) {
    const ConversationMessage& m = row->message;
    if (folded.contains(m.id)) continue;
    bool used = false;
    if (const auto p = heard_us_proof(m, own)) {
      map.add_heard_us(p->station, own, p->at, heard_us_wording(p->evidence), std::nullopt);
      used = true;
    }
    if (m.incoming && m.source) {
      if (const auto edge = relayed_carriage_edge(m, own)) {
        map.add_reported_edge(edge->first, edge->second, std::nullopt, m.timestamp, std::nullopt, true);
        used = true;
      }
      if (!m.body.empty() && foldBody(m, own, map, requests)) used = true;
    }
    // Rows that gave nothing stay out of folded and are tried again on a later pass, when requests
    // may hold the question they answer.
    if (used) {
      folded.insert(m.id);
      ++contributed;
    }
  }
  return contributed;
}

std::optional<std::pair<std::string, std::string>> relayed_carriage_edge(const ConversationMessage& m,
                                                                         const std::string& own) {
  if (!m.incoming || !hasText(m.source) || !hasText(m.relayed_from)) return std::nullopt;
  // FSQ names the relay as the source; AX1200 and HX48 keep the origin there
  // and name the relay that put the copy on the air apart.
  const std::string relay = *m.source != *m.relayed_from ? *m.source : heard_station(m).toStdString();
  // Without a relay distinct from the origin the edge would join a station to itself.
  if (relay.empty() || relay == lowerAscii(*m.relayed_from)) return std::nullopt;
  // Hops with this station at either end are left out; an empty own switches this test off.
  if (!own.empty() && (relay == own || *m.relayed_from == own)) return std::nullopt;
  return std::pair(relay, *m.relayed_from);
}

std::optional<double> reported_signal_reading(const ConversationMessage& m) {
  if (!m.incoming) return std::nullopt;
  // A reading parsed from the text wins over the structured answer, and rows with act-req- in
  // their id never reach the latter.
  if (const auto reading = parse_signal_report_reply(m.body)) return reading;
  if (m.id.find("act-req-") != std::string::npos) return std::nullopt;
  if (const auto answer = signal_report_answer(m)) return answer->snr_db;
  return std::nullopt;
}

bool heard_reply_satisfies(const ConversationMessage& m, const QString& awaited, const QDateTime& askedAt,
                           const QStringList& ownNames) {
  if (!m.incoming) return false;
  const bool relayed = hasText(m.relayed_from);
  // A relayed answer is credited to its origin, so the awaited station matches even though another
  // one transmitted the copy.
  const QString answering =
      QString::fromStdString(relayed ? *m.relayed_from : m.source.value_or(std::string())).trimmed().toLower();
  if (answering.isEmpty() || answering != awaited.trimmed().toLower()) return false;
  // A relayed copy must be addressed to one of our names, since it may answer somebody else's
  // question. A direct row passes without this check.
  if (relayed) {
    const QString dest = QString::fromStdString(m.dest.value_or(std::string())).trimmed();
    if (dest.isEmpty()) return false;
    bool ours = false;
    for (const QString& name : ownNames) ours = ours || dest.compare(name.trimmed(), Qt::CaseInsensitive) == 0;
    if (!ours) return false;
  }
  using transport::LinkTransportKind;
  if (m.transport_kind == LinkTransportKind::ax25 || m.transport_kind == LinkTransportKind::hx48) {
    // On these two transports the row must be marked as a heard list, and an action status, if
    // present, must be zero. Other transports are not tested on either.
    if (m.command != DirectedCommand::HeardList || (m.ax_action_status && *m.ax_action_status != 0)) return false;
  }
  const auto rowMs = std::chrono::duration_cast<std::chrono::milliseconds>(m.timestamp.time_since_epoch()).count();
  const QDateTime rowTime = QDateTime::fromMSecsSinceEpoch(rowMs);
  // A row may be up to two seconds older than the question: asked at 10:00:00, one stamped 9:59:58
  // still counts. Without a valid askedAt no time limit applies.
  if (askedAt.isValid() && rowTime.isValid()) return rowTime >= askedAt.addMSecs(-2000);
  return true;
}

}  // namespace tandrel::desktop
