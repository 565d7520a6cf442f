/*
 * Works out how long transmissions last and paces what happens after keying faults. The FSQ
 * functions turn a symbol rate and a text into airtime, or a time budget back into bytes, and the
 * overloads taking a mode look up its rate and call these. The three classes are small state
 * machines that read no clock: the caller passes the time in and must call them regularly, with
 * times from one steady clock. They hold no locks, so calls on one object must not overlap.
 */
#include "desktop/rig/ptt_safety.h"

#include <algorithm>
#include <cmath>

#include "core/fsq/fsq_alphabet.h"

namespace tandrel::desktop {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPttCeiling{120000};
// Ten seconds below kPttCeiling, so a text that fits one transmission also passes
// fits_ptt_ceiling() with the same lead, airtime and tail.
constexpr milliseconds kSingleTransmission{110000};
// Added to the text's own symbols in both directions, so that the estimate and the byte budget
// agree.
constexpr double kOverheadSymbols = 48.0;

// Airtime of the text alone, or no value when the rate cannot carry it.
bool fsq_airtime(double rate, std::uint64_t symbols, milliseconds& airtime) {
  // Written as a negation so that a NaN rate is refused along with zero and negative ones.
  if (!(rate > 0.0)) return false;
  double ms = std::ceil((static_cast<double>(symbols) + kOverheadSymbols) / rate * 1000.0);
  // A tiny rate can give a huge or infinite result; the bound keeps the cast to an integer in
  // range and leaves room to add lead and tail.
  if (!(ms < 9.0e15)) return false;
  airtime = milliseconds(static_cast<long long>(ms));
  return true;
}

}  // namespace

// Allows a quarter more than the airtime plus ten seconds: 40 s of airtime with a 200 ms tail
// gives 40 + 0.2 + 10 + 10 = 60.2 s.
milliseconds expected_airtime_limit(milliseconds airtime, milliseconds tail) {
  return airtime + tail + airtime / 4 + milliseconds(10000);
}

bool fits_ptt_ceiling(milliseconds lead, milliseconds airtime, milliseconds tail) {
  return lead + airtime + tail <= kPttCeiling;
}

milliseconds fsq_estimated_airtime(double total_symbol_rate, std::string_view text, milliseconds lead,
                                   milliseconds tail) {
  milliseconds airtime{};
  // The maximum stands for "cannot be sent". It is returned without lead and tail, as adding them
  // would overflow; a caller must not add to it either.
  if (!fsq_airtime(total_symbol_rate, native::fsq_text_symbol_count(text), airtime)) return milliseconds::max();
  return lead + airtime + tail;
}

milliseconds fsq_single_transmission_budget() { return kSingleTransmission; }

bool fsq_fits_one_transmission(double total_symbol_rate, std::string_view text, milliseconds lead,
                               milliseconds tail) {
  milliseconds airtime{};
  if (!fsq_airtime(total_symbol_rate, native::fsq_text_symbol_count(text), airtime)) return false;
  return lead + airtime + tail <= kSingleTransmission;
}

// Inverse of the airtime estimate for a text not yet known. At 6 symbols per second with 500 ms
// each of lead and tail, 109 s remain: 654 symbols, less 48 is 606, halved is 303 bytes, then
// limited by cap. Answers 0 when nothing fits.
std::uint64_t fsq_worst_case_byte_budget(double total_symbol_rate, milliseconds lead, milliseconds tail,
                                         std::uint64_t cap) {
  if (!(total_symbol_rate > 0.0)) return 0;
  const milliseconds available = kSingleTransmission - lead - tail;
  if (available.count() <= 0) return 0;
  const double symbols = static_cast<double>(available.count()) / 1000.0 * total_symbol_rate - kOverheadSymbols;
  if (symbols <= 0.0) return 0;
  // A character takes at most two varicode symbols.
  const auto bytes = static_cast<std::uint64_t>(std::floor(symbols * 0.5));
  return std::min(bytes, cap);
}

milliseconds fsq_estimated_airtime(FsqMode mode, std::string_view text, milliseconds lead, milliseconds tail) {
  return fsq_estimated_airtime(fsq_mode_info(mode).baud, text, lead, tail);
}

bool fsq_fits_one_transmission(FsqMode mode, std::string_view text, milliseconds lead, milliseconds tail) {
  return fsq_fits_one_transmission(fsq_mode_info(mode).baud, text, lead, tail);
}

std::uint64_t fsq_worst_case_byte_budget(FsqMode mode, milliseconds lead, milliseconds tail, std::uint64_t cap) {
  return fsq_worst_case_byte_budget(fsq_mode_info(mode).baud, lead, tail, cap);
}

bool OutputStallDetector::update(bool active, std::uint64_t progress, SteadyTime now) {
  if (!active) {
    reset();
    return false;
  }
  // Any change of progress restarts the wait, a smaller count too. watching_ is needed because
  // after a reset a real count of 0 equals last_progress_, and the stall would then be measured
  // from the clock's epoch.
  if (!watching_ || progress != last_progress_) {
    last_progress_ = progress;
    watching_ = true;
    reported_ = false;
    since_ = now;
    return false;
  }
  if (reported_ || now - since_ < stall_time_) return false;
  reported_ = true;
  return true;
}

void OutputStallDetector::reset() {
  watching_ = false;
  reported_ = false;
  last_progress_ = 0;
  since_ = SteadyTime{};
}

// Reports changes only: while a fault persists further calls answer none and do not push the next
// recovery back. Each new fault starts again at a one second wait.
PttFaultLatch::Event PttFaultLatch::observe(bool fault, SteadyTime now) {
  if (fault && !latched_) {
    ++faults_;
    latched_ = true;
    backoff_ = milliseconds(1000);
    next_recovery_ = now + backoff_;
    return Event::latched;
  }
  if (!fault && latched_) {
    latched_ = false;
    return Event::cleared;
  }
  return Event::none;
}

bool PttFaultLatch::recovery_due(SteadyTime now) const { return latched_ && now >= next_recovery_; }

// Call it once per try. The waits run 1, 2, 4 and 8 s, then stay at 8 s.
void PttFaultLatch::note_recovery_attempt(SteadyTime now) {
  ++attempts_;
  backoff_ = std::min(backoff_ * 2, kPttRecoveryMax);
  next_recovery_ = now + backoff_;
}

// The fault and attempt totals are kept; they count over the object's life.
void PttFaultLatch::reset() {
  latched_ = false;
  next_recovery_ = SteadyTime{};
  backoff_ = milliseconds(1000);
}

bool PttRetryBound::note_fault(SteadyTime now, bool kept_work) {
  // Faults during a hold are ignored entirely, so one incident reported repeatedly counts once.
  if (now < hold_until_) return false;
  bool give_up = false;
  if (kept_work) {
    ++consecutive_;
    // The third counted fault on the same kept work gives it up.
    give_up = consecutive_ > 2;
  } else {
    spent_ = std::chrono::nanoseconds(0);
    consecutive_ = 0;
  }
  milliseconds hold{12000};
  // Successive holds last 3, 6 and 12 s, then stay at 12 s until note_aired() or reset() sets the
  // step back.
  if (step_ <= 2) {
    ++step_;
    hold = milliseconds(3000) * (1 << (step_ - 1));
  }
  hold_until_ = now + hold;
  return give_up;
}

void PttRetryBound::note_kept_progress() {
  consecutive_ = 0;
  spent_ = std::chrono::nanoseconds(0);
}

// Shortens the next hold; one already running still lasts its time.
void PttRetryBound::note_aired() { step_ = 0; }

bool PttRetryBound::holding(SteadyTime now) const { return now < hold_until_; }

// Adds up time spent retrying. The first call after a pause just sets the mark, so the pause is
// not counted: calls at 10.0, 10.5 and 11.0 s add one second.
void PttRetryBound::accrue(SteadyTime now, bool retrying) {
  if (retrying && consecutive_ != 0) {
    if (accruing_) {
      if (mark_ < now) spent_ += now - mark_;
      mark_ = now;
    } else {
      mark_ = now;
      accruing_ = true;
    }
  } else {
    accruing_ = false;
  }
}

bool PttRetryBound::window_spent() const {
  // One nanosecond under a minute, so exactly 60 s already counts as spent.
  return consecutive_ != 0 && spent_ > std::chrono::nanoseconds(59999999999LL);
}

// Leaves the hold and its step alone, unlike reset(), so new work still waits out a running hold.
void PttRetryBound::restart() {
  consecutive_ = 0;
  spent_ = std::chrono::nanoseconds(0);
  accruing_ = false;
}

void PttRetryBound::reset() {
  consecutive_ = 0;
  step_ = 0;
  hold_until_ = SteadyTime{};
  spent_ = std::chrono::nanoseconds(0);
  accruing_ = false;
}

}  // namespace tandrel::desktop
