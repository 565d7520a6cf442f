#pragma once

// The stored form of a conversation's standing relay route (per waveform) and
// of its local-only choice, with the checks that reading them applies: the
// settings file may be old, hand-edited or hostile, so every line is checked
// on its own and a bad one is dropped without losing the rest.

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/runtimes/radio_technology.h"
#include "core/station/wall_time.h"

namespace tandrel {
class NetworkMap;
}

namespace tandrel::desktop {

struct ChatRouteKey {
  QString address;  // canonical compose address
  RadioTechnology waveform = RadioTechnology::Fsq;

  friend bool operator==(const ChatRouteKey&, const ChatRouteKey&) = default;
};

size_t qHash(const ChatRouteKey& key, size_t seed = 0) noexcept;

using ChatRouteTable = QHash<ChatRouteKey, QString>;

enum class LocalOnlyChoice : int {
  Default = 0,  // follow the station-wide setting; never stored
  Local = 1,
  Relay = 2,
};

using LocalOnlyTable = QHash<QString, LocalOnlyChoice>;

inline constexpr const char* kLocalOnlyWord = "local";
inline constexpr const char* kAllowRelayWord = "relay";
// The order a two-field route line is expanded in.
inline constexpr RadioTechnology kWaveforms[] = {RadioTechnology::Fsq, RadioTechnology::Ax1200, RadioTechnology::Hx48};

// One candidate relay of the route menu, as the network map saw it.
struct RelayHeardHint {
  QString relay;  // as the caller passed it
  bool heard = false;
  WallTime heardAt{};
  bool byTheirClock = false;
};

QString route_waveform_word(RadioTechnology waveform);
bool route_hop_valid_on(const QString& hop, RadioTechnology waveform);
bool route_valid_on(const QString& route, RadioTechnology waveform);

QStringList encode_chat_routes(const ChatRouteTable& routes);
// ownEndpoints: this station's address on each waveform.
ChatRouteTable decode_chat_routes(const QStringList& stored, const QStringList& ownEndpoints);
QStringList encode_chat_local_only(const LocalOnlyTable& choices);
LocalOnlyTable decode_chat_local_only(const QStringList& stored);

std::map<std::string, bool> local_only_by_peer(const LocalOnlyTable& choices);
std::optional<bool> local_only_for_send(LocalOnlyChoice choice);
bool effective_local_only(LocalOnlyChoice choice, bool stationDefault);

// maxAgeSeconds 0 or less: every edge counts however old.
std::vector<RelayHeardHint> route_heard_hints(const QStringList& candidates, const QString& peer,
                                              const NetworkMap& map, bool peerHeardDirectly, WallTime now,
                                              qint64 maxAgeSeconds);
QString route_heard_phrase(const RelayHeardHint& hint, const QString& peer, WallTime now);

}  // namespace tandrel::desktop
