/*
 * Defines the service event's copy, move and destruction, and merges late measurements into
 * reception facts already held.
 */
#include "core/station/service_session.h"

#include <algorithm>

namespace tandrel {

ZvkServiceEvent::ZvkServiceEvent(const ZvkServiceEvent& other) = default;
ZvkServiceEvent::ZvkServiceEvent(ZvkServiceEvent&& other) noexcept(
    std::is_nothrow_move_constructible_v<ZvkServiceEventAlternatives>) = default;
// Through a copy and the move: the same value as the variant's own copy
// assignment, without compiling one more dispatch over all 22 kinds.
ZvkServiceEvent& ZvkServiceEvent::operator=(const ZvkServiceEvent& other) {
  // The copy is complete before the old value is touched, so an exception while copying leaves
  // this event unchanged.
  if (this != &other) *this = ZvkServiceEvent(other);
  return *this;
}
ZvkServiceEvent& ZvkServiceEvent::operator=(ZvkServiceEvent&& other) noexcept(
    std::is_nothrow_move_assignable_v<ZvkServiceEventAlternatives>) = default;
ZvkServiceEvent::~ZvkServiceEvent() = default;

void apply_reception_measurement(ZvkReceptionFacts& facts, const ZvkReceptionMeasured& measured) {
  if (measured.measurement_token == 0 || facts.measurement_token != measured.measurement_token) return;
  // A reading already present wins; the range flag changes only together with the figure it
  // describes.
  if (!facts.snr_db && measured.snr_db) {
    facts.snr_db = measured.snr_db;
    facts.snr_above_range = measured.snr_above_range;
  }
  if (measured.span_sample_rate_hz != 0 && facts.span_sample_rate_hz == measured.span_sample_rate_hz) {
    // Samples 1000 to 5000 at 8000 Hz, joined with 4000 to 9000, become 1000 to 9000, or 1.0
    // second.
    facts.span_start_sample = std::min(facts.span_start_sample, measured.span_start_sample);
    facts.span_end_sample = std::max(facts.span_end_sample, measured.span_end_sample);
    facts.rx_seconds = static_cast<double>(facts.span_end_sample - facts.span_start_sample) /
                       static_cast<double>(facts.span_sample_rate_hz);
  }
  // Set for any matching nonzero token, even when neither SNR nor span was taken over.
  facts.measured = true;
}

}  // namespace tandrel
