/*
 * Inline builders fill message and heard-station records from short argument lists; mapRow takes
 * its time from mapAt, so its rows carry the same timestamps on every run.
 */
#pragma once

// History rows, heard stations and maps as the Network page's tests build them.

#include <chrono>
#include <optional>
#include <string>

#include "core/station/conversation.h"
#include "core/station/wall_time.h"

namespace keldrin::test {

// Counts from a fixed instant, not the clock: mapAt(60) is 1'800'000'060 s after the epoch, and
// negative seconds give earlier times.
inline tandrel::WallTime mapAt(std::int64_t seconds) {
  return tandrel::WallTime(std::chrono::seconds(1'800'000'000 + seconds));
}

inline tandrel::ConversationMessage mapRow(std::string id, bool incoming, std::optional<std::string> source,
                                           std::optional<std::string> dest, std::string body,
                                           std::int64_t seconds = 0) {
  tandrel::ConversationMessage m;
  m.id = std::move(id);
  m.incoming = incoming;
  m.source = std::move(source);
  m.dest = std::move(dest);
  m.body = std::move(body);
  m.timestamp = mapAt(seconds);
  return m;
}

inline tandrel::SlotMessage slotted(tandrel::ConversationMessage m) { return {0, std::move(m)}; }

inline tandrel::HeardStation heardStation(std::string call, tandrel::WallTime last, std::optional<double> snr = {}) {
  tandrel::HeardStation h;
  h.call = call;
  h.display = call;
  h.last_heard = last;
  h.last_snr_db = snr;
  // Fixed for every station built here; a test that needs another bearer overwrites last_bearer on
  // the returned value.
  h.last_bearer = tandrel::transport::LinkTransportKind::fsq;
  return h;
}

}  // namespace keldrin::test
