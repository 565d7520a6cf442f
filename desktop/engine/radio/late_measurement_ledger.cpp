/*
 * Keeps the rows and heard stations that wait for a measurement, and merges the measurement into
 * them when it arrives. Noting a row or hearing stores its token, taking it removes the match, and
 * the two apply functions then update the records handed in. Both stores are bounded, so a token
 * whose entry was pushed out finds nothing.
 */
#include "desktop/engine/radio/late_measurement_ledger.h"

#include <algorithm>

namespace tandrel::desktop {

bool LateMeasurementLedger::note_row(const std::string& rowId, const ZvkReceptionFacts& facts) {
  if (facts.measurement_token == 0 || facts.measured) return false;
  // Makes room by dropping the row that waited longest; a measurement arriving for it later finds
  // no row.
  if (rows.size() >= kRowLimit) rows.pop_front();
  rows.push_back(Row{facts.measurement_token, rowId, facts});
  return true;
}

// Rows come out in the order they were noted and leave the ledger, so a second call with the same
// token returns nothing.
std::vector<LateMeasurementLedger::Row> LateMeasurementLedger::take_rows(std::uint64_t token) {
  std::vector<Row> taken;
  if (token == 0) return taken;
  for (auto it = rows.begin(); it != rows.end();) {
    if (it->measurement_token != token) {
      ++it;
      continue;
    }
    taken.push_back(std::move(*it));
    // Erasing from a deque invalidates its iterators, so the walk goes on from the one returned.
    it = rows.erase(it);
  }
  return taken;
}

void LateMeasurementLedger::note_hearing(const std::string& station, const ZvkStationHeard& heard) {
  const std::uint64_t token = heard.reception.measurement_token;
  // This hearing has its reading already or will never get one. Dropping the older token keeps a
  // late result of an earlier frame from being filed over the newer hearing.
  if (heard.snr_db || heard.snr_above_range || token == 0) {
    hearings.erase(station);
    return;
  }
  const auto it = hearings.find(station);
  if (it != hearings.end()) {
    // Replacing the token does not grow the map, so this path needs no limit check.
    it->second = token;
    return;
  }
  if (hearings.size() >= kHearingLimit) {
    // Tokens grow with each frame: the smallest waited longest.
    const auto oldest = std::min_element(hearings.begin(), hearings.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    hearings.erase(oldest);
    ++droppedHearings;
  }
  hearings.emplace(station, token);
}

std::optional<std::string> LateMeasurementLedger::take_hearing(std::uint64_t token) {
  if (token == 0) return std::nullopt;
  for (auto it = hearings.begin(); it != hearings.end(); ++it) {
    if (it->second != token) continue;
    // Copied before the erase, which destroys the key it refers to.
    std::string station = it->first;
    hearings.erase(it);
    return station;
  }
  return std::nullopt;
}

void LateMeasurementLedger::clear() {
  // The count of dropped hearings is not reset here.
  rows.clear();
  hearings.clear();
}

// Updates the facts first and then carries over to the row what it still lacks. The facts can
// change even when the result is false, because the result speaks for the row alone.
bool apply_late_reception(ConversationMessage& row, ZvkReceptionFacts& facts, const ZvkReceptionMeasured& measured) {
  if (facts.measurement_token == 0 || facts.measurement_token != measured.measurement_token) return false;
  const std::optional<double> oldSeconds = facts.rx_seconds;
  const bool wasApplied = facts.measured;
  facts.measured = true;

  bool snrChanged = false;
  // A reading already present is kept; a late one only fills a gap.
  if (!facts.snr_db && !facts.snr_above_range) {
    if (measured.snr_db) {
      facts.snr_db = measured.snr_db;
      snrChanged = true;
    } else if (measured.snr_above_range) {
      facts.snr_above_range = true;
      snrChanged = true;
    }
  }

  bool spanChanged = false;
  // An empty or reversed span, or one without a sample rate, is ignored.
  if (measured.span_sample_rate_hz != 0 && measured.span_start_sample < measured.span_end_sample) {
    std::uint64_t first = facts.span_start_sample;
    std::uint64_t end = facts.span_end_sample;
    std::uint32_t rate = facts.span_sample_rate_hz;
    // A span marked final is replaced by the measured one. Otherwise the two are joined, but only
    // at equal rates: 100 to 200 joined with 150 to 260 gives 100 to 260.
    if (facts.span_final) {
      first = measured.span_start_sample;
      end = measured.span_end_sample;
      rate = measured.span_sample_rate_hz;
    } else if (facts.span_sample_rate_hz == measured.span_sample_rate_hz &&
               facts.span_start_sample < facts.span_end_sample) {
      first = std::min(facts.span_start_sample, measured.span_start_sample);
      end = std::max(facts.span_end_sample, measured.span_end_sample);
    }
    if (first != facts.span_start_sample || end != facts.span_end_sample || rate != facts.span_sample_rate_hz) {
      facts.span_start_sample = first;
      facts.span_end_sample = end;
      facts.span_sample_rate_hz = rate;
      // The rate cannot be zero here, since a changed span uses the measured rate checked above.
      // 160 samples at 8000 Hz give 0.02 s.
      facts.rx_seconds = static_cast<double>(end - first) / static_cast<double>(rate);
      spanChanged = true;
    }
  }
  // A repeated measurement that adds nothing stops here; the first one goes on, since the row may
  // still lack what the facts already held.
  if (!snrChanged && !spanChanged && wasApplied) return false;

  bool changed = false;
  if (!row.snr && !row.snr_above_range) {
    if (facts.snr_db) {
      row.snr = facts.snr_db;
      changed = true;
    } else if (facts.snr_above_range) {
      row.snr_above_range = true;
      changed = true;
    }
  }
  // Seconds that came from elsewhere are kept.
  if (facts.rx_seconds != oldSeconds && row.rx_seconds == oldSeconds) {
    row.rx_seconds = facts.rx_seconds;
    changed = true;
  }
  return changed;
}

bool apply_late_hearing(HeardStation& station, const ZvkReceptionMeasured& measured) {
  if (measured.snr_db) {
    station.last_snr_db = measured.snr_db;
    // The first reading becomes the best one; after that the higher of the two stays.
    station.best_snr_db = station.best_snr_db ? std::max(*station.best_snr_db, *measured.snr_db) : *measured.snr_db;
    station.last_snr_above_range = false;
    return true;
  }
  if (measured.snr_above_range) {
    station.last_snr_above_range = true;
    station.best_snr_above_range = true;
    return true;
  }
  return false;
}

}  // namespace tandrel::desktop
