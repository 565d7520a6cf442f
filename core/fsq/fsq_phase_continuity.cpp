#include "core/fsq/fsq_phase_continuity.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tandrel::native::detail {

namespace {

// Under this ratio a decision whose runner-up continues the phase better (by
// more than kBetterFit of the two boundaries' 2) is withheld; from the lower
// one up, a decision whose own tone continues it clearly better (by more than
// kClearFit) is raised to the admit level. A weaker one whose own tone
// continues it as clearly is raised only to kReviewLevel: over the default
// profile's review floor, under the stricter profiles' floors and the admit
// level, so that one weak tone no longer holds back a whole frame whose
// other tones are sure, and is never the ground for admitting it. A
// runner-up that is only the sent tone seen through the window's side lobe
// carries that tone's phase, and at the speeds whose tones lie a whole
// number of half cycles a symbol apart it fits the boundaries as well as the
// sent tone: a tie tells nothing.
constexpr double kWithholdLogRatio = 8.0;
constexpr double kRaiseLogRatio = 3.0;
constexpr double kBetterFit = 0.25;
constexpr double kClearFit = 1.5;
constexpr double kReviewBelow = 0.34;
constexpr double kAdmitLevel = 0.6;
constexpr double kLowConfidence = 0.2;
// A tie by the powers is often no tie once the phase the boundaries expect
// is counted: the sent tone meets it and a noise peak as strong does not.
// The ratio counts that phase as known, while it is measured from the
// neighbours' noisy tones, so it is trusted only far above the powers' own
// admit ratio, and raises to the review level alone.
constexpr double kCoherentRaise = 16.0;

}  // namespace

void FsqPhaseContinuity::start(double symbol_samples, double window_samples, double hop_samples,
                               std::uint64_t hops_per_symbol) {
  clear();
  symbol_samples_ = symbol_samples;
  window_samples_ = window_samples;
  hop_samples_ = hop_samples;
  hops_per_symbol_ = hops_per_symbol;
}

void FsqPhaseContinuity::clear() {
  symbol_samples_ = 0.0;
  have_origin_ = false;
  broken_ = false;
  next_number_ = 0;
  sure_count_ = 0;
  for (auto& row : sums_) row.fill({0.0, 0.0});
}

const FsqPhaseContinuity::Kept* FsqPhaseContinuity::kept(std::uint64_t number) const {
  if (number >= next_number_ || next_number_ - number > kKept) return nullptr;
  const Kept& k = kept_[number % kKept];
  return k.number == number ? &k : nullptr;
}

// Samples from the reception's first window centre to the start of the
// window `boundary` symbols on, at the given rate.
double FsqPhaseContinuity::lattice(double boundary, double rate) const {
  return boundary * symbol_samples_ * (1.0 + rate) - window_samples_ / 2.0;
}

double FsqPhaseContinuity::residual(double base_before, double omega_before, double base_after,
                                    double omega_after, double boundary, double rate, double offset) const {
  const double at = lattice(boundary, rate) + offset;
  return (base_after + omega_after * at) - (base_before + omega_before * at);
}

double FsqPhaseContinuity::offset_step() const {
  return 2.0 * kOffsetHops * hop_samples_ / static_cast<double>(kOffsets - 1);
}

double FsqPhaseContinuity::rate_of(std::size_t row) {
  return (static_cast<double>(row) - static_cast<double>(kRates / 2)) * kRateStep;
}

// The transition's residual as a unit phasor at every offset of the lattice,
// at this rate, added to sums: from the lowest offset up, one turn a step.
void FsqPhaseContinuity::add_phasors(const Sure& s, double rate, Phasors& sums) const {
  const std::complex<double> turn = std::polar(1.0, s.slope * offset_step());
  std::complex<double> z =
      std::polar(1.0, s.start + s.slope * (lattice(s.boundary, rate) - kOffsetHops * hop_samples_));
  for (std::size_t i = 0; i < kOffsets; ++i) {
    sums[i] += z;
    z *= turn;
  }
}

void FsqPhaseContinuity::place_origin(double centre) {
  if (have_origin_) return;
  origin_ = centre;
  have_origin_ = true;
}

std::uint64_t FsqPhaseContinuity::add(const Decision& d) {
  const std::uint64_t number = next_number_;
  if (!have_origin_) {
    origin_ = d.centre;
    have_origin_ = true;
  }
  const double rel = d.centre - origin_;
  Kept k;
  k.number = number;
  k.aligned_hop = d.aligned_hop;
  k.boundary = std::round(rel / symbol_samples_);
  k.log_ratio = d.log_ratio;
  k.decided_weight = d.decided_weight;
  k.runner_weight = d.runner_weight;
  k.early = d.early;
  const Kept* before = kept(number - 1);
  // The symbol before, its window within a hop of a symbol earlier (the
  // clock moves by a hop now and then as it follows the sender).
  k.follows = number > 0 && !broken_ && before != nullptr && k.boundary == before->boundary + 1.0 &&
              d.aligned_hop + 1 >= before->aligned_hop + hops_per_symbol_ &&
              d.aligned_hop <= before->aligned_hop + hops_per_symbol_ + 1;
  k.decided_valid = d.decided.valid;
  k.decided_base = d.decided.phase - d.decided.omega * rel;
  k.decided_omega = d.decided.omega;
  k.runner_valid = d.runner_up.valid;
  k.runner_base = d.runner_up.phase - d.runner_up.omega * rel;
  k.runner_omega = d.runner_up.omega;
  broken_ = false;
  if (k.follows && !k.early && !before->early && k.decided_valid && before->decided_valid &&
      k.log_ratio > kSureLogRatio && before->log_ratio > kSureLogRatio) {
    Sure s;
    s.first = number - 1;
    s.start = k.decided_base - before->decided_base;
    s.slope = k.decided_omega - before->decided_omega;
    s.boundary = k.boundary;
    sure_[sure_count_ % kKept] = s;
    ++sure_count_;
    for (std::size_t r = 0; r < kRates; ++r) add_phasors(s, rate_of(r), sums_[r]);
  }
  kept_[number % kKept] = k;
  ++next_number_;
  return number;
}

double FsqPhaseContinuity::reception_coherence() const {
  if (sure_count_ == 0) return 0.0;
  double best = 0.0;
  for (const auto& row : sums_) {
    for (const auto& z : row) best = std::max(best, std::norm(z));
  }
  return std::sqrt(best) / static_cast<double>(sure_count_);
}

// The lattice offset at which the given sure transitions agree best at this
// rate, how well (the length of their mean phasor) and the residual they
// share there (its angle).
double FsqPhaseContinuity::best_offset(const Sure* const* sures, std::size_t count, double rate,
                                       double& coherence, double& common) const {
  Phasors sum{};
  for (std::size_t n = 0; n < count; ++n) add_phasors(*sures[n], rate, sum);
  std::size_t best = 0;
  for (std::size_t i = 1; i < kOffsets; ++i) {
    if (std::norm(sum[i]) > std::norm(sum[best])) best = i;
  }
  coherence = count == 0 ? 0.0 : std::abs(sum[best]) / static_cast<double>(count);
  common = std::arg(sum[best]);
  return -kOffsetHops * hop_samples_ + offset_step() * static_cast<double>(best);
}

FsqPhaseContinuity::Verdict FsqPhaseContinuity::verdict(std::uint64_t number) const {
  Verdict v;
  if (!started() || number == 0 || sure_count_ < kMinReceptionTransitions) return v;
  const Kept* before = kept(number - 1);
  const Kept* self = kept(number);
  const Kept* after = kept(number + 1);
  if (before == nullptr || self == nullptr || after == nullptr) return v;
  if (!self->follows || !after->follows || !before->decided_valid || !after->decided_valid ||
      !self->decided_valid || !self->runner_valid)
    return v;
  // The rate, from every sure transition of the reception so far.
  std::size_t best_rate = 0;
  std::size_t best_offset_index = 0;
  for (std::size_t r = 0; r < kRates; ++r) {
    for (std::size_t i = 0; i < kOffsets; ++i) {
      if (std::norm(sums_[r][i]) > std::norm(sums_[best_rate][best_offset_index])) {
        best_rate = r;
        best_offset_index = i;
      }
    }
  }
  if (std::abs(sums_[best_rate][best_offset_index]) / static_cast<double>(sure_count_) < kCoherence) return v;
  const double rate = rate_of(best_rate);
  // The offset, from the sure transitions near this decision that do not
  // touch it or its neighbours.
  std::array<const Sure*, 2 * kLocalSpan + 1> local{};
  std::size_t count = 0;
  const std::size_t kept_sures = std::min(sure_count_, kKept);
  for (std::size_t n = 0; n < kept_sures && count < local.size(); ++n) {
    const Sure& s = sure_[(sure_count_ - 1 - n) % kKept];
    const std::uint64_t lo = number > kLocalSpan ? number - kLocalSpan : 0;
    if (s.first < lo || s.first > number + kLocalSpan) continue;
    if (s.first + 1 == number || s.first == number || s.first == number + 1) continue;
    local[count++] = &s;
  }
  if (count < kMinLocalTransitions) return v;
  double coherence = 0.0;
  // The residual the sure transitions share (a sender's tones a little off
  // their measured frequencies turn every boundary alike): a continuing tone
  // meets it, not zero.
  double common = 0.0;
  const double offset = best_offset(local.data(), count, rate, coherence, common);
  if (coherence < kCoherence) return v;
  const auto fit = [&](double base, double omega) {
    const double in =
        residual(before->decided_base, before->decided_omega, base, omega, self->boundary, rate, offset) -
        common;
    const double out =
        residual(base, omega, after->decided_base, after->decided_omega, after->boundary, rate, offset) -
        common;
    return std::cos(in) + std::cos(out);
  };
  v.given = true;
  v.own_fit = fit(self->decided_base, self->decided_omega);
  v.runner_fit = fit(self->runner_base, self->runner_omega);
  v.coherent_ratio = (self->decided_weight * v.own_fit - self->runner_weight * v.runner_fit) / 2.0;
  return v;
}

void FsqPhaseContinuity::take_runner_up(std::uint64_t number) {
  if (number >= next_number_ || next_number_ - number > kKept) return;
  Kept& k = kept_[number % kKept];
  if (k.number != number || !k.runner_valid) return;
  std::swap(k.decided_base, k.runner_base);
  std::swap(k.decided_omega, k.runner_omega);
  std::swap(k.decided_weight, k.runner_weight);
  std::swap(k.decided_valid, k.runner_valid);
}

bool FsqPhaseContinuity::settled_already(double confidence, double log_ratio) {
  return log_ratio >= kWithholdLogRatio && confidence >= kAdmitLevel;
}

double FsqPhaseContinuity::settled_confidence(double confidence, double log_ratio, const Verdict& v) {
  if (!v.given) return confidence;
  if (log_ratio < kWithholdLogRatio && v.runner_fit - v.own_fit > kBetterFit)
    return std::min(confidence, kReviewBelow);
  if (v.own_fit - v.runner_fit > kClearFit) {
    if (log_ratio >= kRaiseLogRatio && confidence >= kLowConfidence && confidence < kAdmitLevel)
      return kAdmitLevel;
    return std::max(confidence, kReviewLevel);
  }
  if (v.coherent_ratio > kCoherentRaise) return std::max(confidence, kReviewLevel);
  return confidence;
}

}  // namespace tandrel::native::detail
