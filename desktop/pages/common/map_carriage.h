#pragma once

// Folding the station's own observations and its traffic into a
// who-hears-whom map, once per row.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/network_map.h"
#include "desktop/engine/hub/message_list.h"

namespace tandrel::desktop {

void fold_own_observations(const std::string& ownEndpoint, const std::vector<HeardStation>& heard, NetworkMap& map);
// Returns how many rows contributed; their ids join `folded`.
int fold_traffic_into_map(const SlotMessageRows& rows, const std::string& own, NetworkMap& map,
                          std::set<std::string>& folded);
// The '$' heard-list requests this station sent: destination (lower case) to when.
using HeardListRequests = std::multimap<std::string, WallTime>;
void note_heard_list_request(const ConversationMessage& m, HeardListRequests& requests);
// The same fold over chosen rows, with requests the caller keeps across passes.
int fold_traffic_rows(const std::vector<const SlotMessage*>& rows, const std::string& own, NetworkMap& map,
                      std::set<std::string>& folded, const HeardListRequests& requests);
// (relay, origin) of a relayed reception: the relay heard the origin.
std::optional<std::pair<std::string, std::string>> relayed_carriage_edge(const ConversationMessage& m,
                                                                         const std::string& own);
// The SNR at which the row's sender heard this station.
std::optional<double> reported_signal_reading(const ConversationMessage& m);
// Whether a row is the heard-list answer a running crawl waits for.
bool heard_reply_satisfies(const ConversationMessage& m, const QString& awaited, const QDateTime& askedAt,
                           const QStringList& ownNames);

}  // namespace tandrel::desktop
