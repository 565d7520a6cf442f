#pragma once

// HX48 measures a frame's calibrated SNR and audio span a little after it
// hands the frame up, so the hub has already filed the row and the heard
// station by then. The ledger remembers, by measurement token, what still
// waits for its measurement; the two functions fill one in when it comes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/service_session.h"

namespace tandrel::desktop {

class LateMeasurementLedger {
 public:
  static constexpr std::size_t kRowLimit = 256;
  // Hearings are keyed by callsigns from the air: as many as the heard
  // memory keeps, the oldest waiting token dropped first.
  static constexpr std::size_t kHearingLimit = 512;

  struct Row {
    std::uint64_t measurement_token = 0;
    std::string rowId;
    ZvkReceptionFacts facts;
  };

  // Only facts that still wait for a measurement are kept.
  bool note_row(const std::string& rowId, const ZvkReceptionFacts& facts);
  std::vector<Row> take_rows(std::uint64_t token);
  // `station` as the heard list files it.
  void note_hearing(const std::string& station, const ZvkStationHeard& heard);
  std::optional<std::string> take_hearing(std::uint64_t token);
  void clear();

  std::size_t rowCount() const { return rows.size(); }
  std::size_t hearingCount() const { return hearings.size(); }
  std::uint64_t hearingsDropped() const { return droppedHearings; }

 private:
  std::deque<Row> rows;  // oldest first
  std::map<std::string, std::uint64_t> hearings;
  std::uint64_t droppedHearings = 0;
};

// True when the row changed and must be stored again.
bool apply_late_reception(ConversationMessage& row, ZvkReceptionFacts& facts, const ZvkReceptionMeasured& measured);
// True when the station changed.
bool apply_late_hearing(HeardStation& station, const ZvkReceptionMeasured& measured);

}  // namespace tandrel::desktop
