/*
 * Converts relay routes and local-only choices between their tables and the text lines they are
 * stored as, and ranks candidate relays by when they heard a peer. Addresses and routes are
 * brought to canonical form on the way out and again on the way in, so that comparisons and table
 * keys agree. Reading a route also checks it against this station's own addresses and against the
 * hop rules of its waveform. The relay hints are built apart from the stored tables, from the
 * network map's edges alone. The functions share no state.
 */
#include "desktop/pages/chats/route_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSet>

#include <algorithm>
#include <chrono>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/tdn2_packet.h"
#include "core/hx48/hx48_envelope.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "core/station/network_map.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/profile/age_phrase.h"

namespace tandrel::desktop {
namespace {

// Empty parts vanish, so "a;;b" has two hops and ";" has none.
QStringList route_hops(const QString& route) { return route.split(u';', Qt::SkipEmptyParts); }

// Parts are compared as they stand: callers pass canonical routes.
bool route_names_any(const QString& route, const QStringList& names) {
  const QStringList hops = route_hops(route);
  for (const QString& name : names) {
    if (!name.isEmpty() && hops.contains(name)) return true;
  }
  return false;
}

// Expects a trimmed, lower-case word. The Fsq returned for an unknown word is only a filler:
// callers must look at known first.
RadioTechnology waveform_of_word(const QString& word, bool& known) {
  known = true;
  if (word == QLatin1String("fsq")) return RadioTechnology::Fsq;
  if (word == QLatin1String("ax1200")) return RadioTechnology::Ax1200;
  if (word == QLatin1String("hx48")) return RadioTechnology::Hx48;
  known = false;
  return RadioTechnology::Fsq;
}

QDateTime to_date_time(WallTime t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

// Mixes the same two fields that operator== compares, so equal keys hash alike.
size_t qHash(const ChatRouteKey& key, size_t seed) noexcept {
  return qHashMulti(seed, key.address, static_cast<int>(key.waveform));
}

// These words go into the stored lines and must stay in step with waveform_of_word, or saved
// routes no longer load.
QString route_waveform_word(RadioTechnology waveform) {
  switch (waveform) {
    case RadioTechnology::Ax1200: return QStringLiteral("ax1200");
    case RadioTechnology::Hx48: return QStringLiteral("hx48");
    case RadioTechnology::Fsq: break;
  }
  return QStringLiteral("fsq");
}

bool route_hop_valid_on(const QString& hop, RadioTechnology waveform) {
  const QString trimmed = hop.trimmed();
  if (trimmed.isEmpty()) return false;
  const QString lower = trimmed.toLower();
  const std::string name = lower.toStdString();
  // A relay has to be one station, so the broadcast name and group names are refused on every
  // waveform.
  if (lower == QLatin1String("allcall") || is_canonical_group_name(name)) return false;
  switch (waveform) {
    case RadioTechnology::Fsq: return is_fsq_wire_safe_station(name);
    case RadioTechnology::Ax1200: {
      if (transport::ax25::valid_tdn2_group_name(name)) return false;
      link::ax25::Ax25Address address;
      // Only the success of the parse counts; the parsed address is discarded.
      return link::ax25::Ax25Address::parse(trimmed.toUpper().toStdString(), address);
    }
    case RadioTechnology::Hx48:
      // A hyphenated name has to pass both the SSID check and the HX48 callsign check.
      if (lower.contains(u'-')) return is_fsq_ssid_station(name) && transport::hx48::valid_hx48_callsign(name);
      return transport::hx48::valid_hx48_callsign(name);
  }
  return false;
}

bool route_valid_on(const QString& route, RadioTechnology waveform) {
  const QStringList hops = route_hops(route);
  // all_of is true for an empty list, so a route without hops has to be refused here.
  if (hops.isEmpty()) return false;
  return std::all_of(hops.cbegin(), hops.cend(), [waveform](const QString& hop) { return route_hop_valid_on(hop, waveform); });
}

QStringList encode_chat_routes(const ChatRouteTable& routes) {
  QStringList out;
  for (auto it = routes.cbegin(); it != routes.cend(); ++it) {
    const QString address = canonical_compose_address(it.key().address);
    const QString route = canonical_compose_route(it.value().trimmed());
    // The decoder splits at '|', so a field holding one would come back as different fields.
    if (address.isEmpty() || route.isEmpty() || address.contains(u'|') || route.contains(u'|')) continue;
    out << address + u'|' + route_waveform_word(it.key().waveform) + u'|' + route;
  }
  // QHash iterates in no fixed order; sorting gives the same table the same list each time.
  out.sort(Qt::CaseSensitive);
  return out;
}

ChatRouteTable decode_chat_routes(const QStringList& stored, const QStringList& ownEndpoints) {
  QStringList own;
  for (const QString& endpoint : ownEndpoints) {
    const QString address = canonical_compose_address(endpoint);
    if (!address.isEmpty() && !own.contains(address)) own << address;
  }
  ChatRouteTable table;
  for (const QString& line : stored) {
    const QStringList parts = line.split(u'|');
    // Two fields are address and route; three have the waveform word between them.
    if (parts.size() != 2 && parts.size() != 3) continue;
    const QString address = canonical_compose_address(parts.front());
    const QString route = canonical_compose_route(parts.back().trimmed());
    if (address.isEmpty() || route.isEmpty() || address == QLatin1String("allcall")) continue;
    // Refuses a route through this station, a destination that is this station, and a route that
    // relays through its own destination.
    if (route_names_any(route, own) || own.contains(address) || route_names_any(route, {address})) continue;
    const QStringList hops = route_hops(route);
    // A repeated hop makes the set smaller than the list: "a;b;a" gives 2 against 3.
    if (QSet<QString>(hops.cbegin(), hops.cend()).size() != hops.size()) continue;
    if (parts.size() == 2) {
      for (RadioTechnology waveform : kWaveforms) {
        // A line without a waveform fills in each one whose rules its hops meet. Inserting
        // replaces, so for the same key a later line wins over an earlier one.
        if (route_valid_on(route, waveform)) table.insert({address, waveform}, route);
      }
      continue;
    }
    bool known = false;
    const RadioTechnology waveform = waveform_of_word(parts[1].trimmed().toLower(), known);
    if (!known || !route_valid_on(route, waveform)) continue;
    table.insert({address, waveform}, route);
  }
  return table;
}

QStringList encode_chat_local_only(const LocalOnlyTable& choices) {
  QStringList out;
  for (auto it = choices.cbegin(); it != choices.cend(); ++it) {
    const QString address = canonical_compose_address(it.key());
    if (address.isEmpty() || address.contains(u'|')) continue;
    // Default matches neither test and so leaves no line; on reading, a missing entry means the
    // same.
    if (it.value() == LocalOnlyChoice::Local) out << address + u'|' + QLatin1String(kLocalOnlyWord);
    if (it.value() == LocalOnlyChoice::Relay) out << address + u'|' + QLatin1String(kAllowRelayWord);
  }
  out.sort(Qt::CaseSensitive);
  return out;
}

LocalOnlyTable decode_chat_local_only(const QStringList& stored) {
  LocalOnlyTable table;
  for (const QString& line : stored) {
    const QStringList parts = line.split(u'|');
    if (parts.size() != 2) continue;
    const QString address = canonical_compose_address(parts.front());
    if (address.isEmpty()) continue;
    const QString word = parts[1].trimmed().toLower();
    // Any other word leaves the address out of the table, so it follows the station-wide setting.
    if (word == QLatin1String(kLocalOnlyWord)) {
      table.insert(address, LocalOnlyChoice::Local);
    } else if (word == QLatin1String(kAllowRelayWord)) {
      table.insert(address, LocalOnlyChoice::Relay);
    }
  }
  return table;
}

std::map<std::string, bool> local_only_by_peer(const LocalOnlyTable& choices) {
  std::map<std::string, bool> out;
  for (auto it = choices.cbegin(); it != choices.cend(); ++it) {
    // Left out rather than stored as false, which would mean that relaying is explicitly allowed.
    if (it.value() == LocalOnlyChoice::Default) continue;
    const std::string key = canonical_compose_address(it.key()).toStdString();
    if (key.empty()) continue;
    out[key] = it.value() == LocalOnlyChoice::Local;
  }
  return out;
}

// An empty result stands for Default and leaves the decision to the station-wide setting.
std::optional<bool> local_only_for_send(LocalOnlyChoice choice) {
  if (choice == LocalOnlyChoice::Local) return true;
  if (choice == LocalOnlyChoice::Relay) return false;
  return std::nullopt;
}

// An explicit choice beats the default: Relay gives false even where stationDefault is true.
bool effective_local_only(LocalOnlyChoice choice, bool stationDefault) {
  return local_only_for_send(choice).value_or(stationDefault);
}

std::vector<RelayHeardHint> route_heard_hints(const QStringList& candidates, const QString& peer,
                                              const NetworkMap& map, bool peerHeardDirectly, WallTime now,
                                              qint64 maxAgeSeconds) {
  const QString peerKey = canonical_compose_address(peer);
  QHash<QString, RelayHeardHint> records;
  if (!peerKey.isEmpty()) {
    const auto maxAge = std::chrono::seconds(maxAgeSeconds);
    for (const NetworkEdge& edge : map.edges()) {
      if (canonical_compose_address(QString::fromStdString(edge.heard)) != peerKey) continue;
      // A zero time marks an edge with no known moment, which could not be ranked or phrased.
      if (edge.heard_at.time_since_epoch().count() == 0) continue;
      // Testing heard_at < now first keeps an edge stamped in the future. With a limit of 600, an
      // edge 600 seconds old stays and one of 601 goes.
      if (maxAgeSeconds > 0 && edge.heard_at < now && now - edge.heard_at > maxAge) continue;
      RelayHeardHint record;
      record.heard = true;
      record.heardAt = edge.heard_at;
      record.byTheirClock = edge.by_their_clock;
      // Keyed by the hearer; if a hearer has several edges to the peer, the last one visited
      // replaces the others.
      records.insert(canonical_compose_address(QString::fromStdString(edge.hearer)), record);
    }
  }
  std::vector<RelayHeardHint> hints;
  hints.reserve(static_cast<std::size_t>(candidates.size()));
  for (const QString& candidate : candidates) {
    RelayHeardHint hint;
    const QString key = canonical_compose_address(candidate);
    const auto found = records.constFind(key);
    // The peer cannot be a relay to itself, so it keeps an empty hint.
    if (!key.isEmpty() && key != peerKey && found != records.cend()) hint = *found;
    // Set after the copy above, which would otherwise overwrite it with the record's empty relay.
    hint.relay = candidate;
    hints.push_back(hint);
  }
  // When the peer is heard directly the caller's order stands. Otherwise relays that heard it come
  // first, newest first, and the stable sort keeps ties and unheard ones in the caller's order.
  if (!peerHeardDirectly) {
    std::stable_sort(hints.begin(), hints.end(), [](const RelayHeardHint& a, const RelayHeardHint& b) {
      if (a.heard != b.heard) return a.heard;
      return a.heard && a.heardAt > b.heardAt;
    });
  }
  return hints;
}

QString route_heard_phrase(const RelayHeardHint& hint, const QString& peer, WallTime now) {
  if (!hint.heard || peer.isEmpty()) return {};
  return QCoreApplication::translate("QObject", "heard %1 %2")
      .arg(peer.toUpper(), elapsedPhrase(to_date_time(hint.heardAt), to_date_time(now)));
}

}  // namespace tandrel::desktop
