/*
 * Decides which of three waveforms may use the one shared transmitter, and explains and limits
 * that use. The arbiter is updated with a snapshot of all bearers and keeps a single holder
 * between updates: a turn is granted, starts when the holder goes on air, and ends when its audio
 * and keying are over or the unused turn lapses. The wait reason is read from the same input and
 * the decision made from it. Separate stateless functions work out the audio width, the sideband
 * and whether a companion, meaning a bearer other than the primary, may transmit at all.
 */
#include "desktop/engine/radio/multi_bearer_tx_arbiter.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tandrel {

namespace {

// Measured occupied bandwidth of the transmission forms this build knows
// the figures of (99 % of the power between the edges).
constexpr std::array<OccupiedBandwidthRow, 7> kArbiterOccupiedRows{{
    {0, "FSQ-2", 1, 1500.0, 1357.5, 1643.3},
    {0, "FSQ-6W", 2, 1500.0, 1215.4, 1784.0},
    {0, "FSQ-42", 7, 1500.0, 501.6, 2498.2},
    {0, "FSQ-2 k=7", 7, 1500.0, 511.3, 2488.2},
    {1, "AX1200", 0, 1700.0, 571.5, 2864.2},
    {2, "HX48-FM 2400/F3", 0, 1500.0, 78.0, 3251.8},
    {3, "FSQ reservation tone (1500 Hz, 500 ms)", 0, 1500.0, 1483.4, 1516.6},
}};

}  // namespace

// The span points at a constant table with static storage, so it stays valid for the life of the
// program.
std::span<const OccupiedBandwidthRow> occupied_bandwidth_table() { return kArbiterOccupiedRows; }

namespace desktop {

namespace {

// The enum's values serve as indexes into the arrays of three, so they have to stay 0 to 2.
constexpr std::size_t arbiterIndex(ReceiveSource s) { return static_cast<std::size_t>(s); }
constexpr ReceiveSource arbiterSource(std::size_t i) { return static_cast<ReceiveSource>(i); }

bool arbiterOnAir(const BearerTxState& b) { return b.transmitting || b.renderingAudio; }

// Another bearer's receiver than `s` has heard the channel busy recently.
bool arbiterOtherBusy(const std::array<bool, 3>& recentBusy, std::size_t s) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != s && recentBusy[i]) return true;
  }
  return false;
}

}  // namespace

// Assigning a fresh object also covers members added later, as long as they have default values.
void MultiBearerTxArbiter::reset() { *this = MultiBearerTxArbiter{}; }

// The order of the steps matters: busy and on-air states are worked out first, then the old turn
// may end, then a new one may begin. A release and the next grant can thus happen in one update.
MultiBearerTxDecision MultiBearerTxArbiter::update(const MultiBearerTxInput& in) {
  const TxSteadyTime now = in.now;
  const std::size_t primary = arbiterIndex(in.primary);
  // Audio still queued or a keyed transmitter counts as sending, even when no bearer reports being
  // on air.
  const bool stillSending = in.unplayedSamples != 0 || in.pttIsKeyed;

  // Busy spells; one that lasts a minute or more is taken as a stuck indication.
  std::array<bool, 3> recentBusy{};
  for (std::size_t s = 0; s < 3; ++s) {
    if (in.bearers[s].channelBusy) {
      if (!busySince_[s]) busySince_[s] = now;
      // Once a spell reaches the limit the receiver no longer counts as busy, until its flag drops
      // and a new spell begins.
      recentBusy[s] = now - *busySince_[s] < kBusyHoldLimit;
    } else {
      busySince_[s].reset();
    }
  }
  const bool anyRecentBusy = recentBusy[0] || recentBusy[1] || recentBusy[2];

  std::optional<std::size_t> onAir;
  int onAirCount = 0;
  for (std::size_t s = 0; s < 3; ++s) {
    if (arbiterOnAir(in.bearers[s])) {
      onAir = s;
      ++onAirCount;
    }
  }
  // Two bearers on air at once is a conflict; so is, below, one on air while another holds the
  // turn.
  bool conflict = onAirCount >= 2;

  bool adopted = false;
  if (onAir) {
    if (!holder_) {
      // A bearer found on air without a grant is taken as the holder, already started, so that the
      // books match the radio. With two on air there is no telling whose turn it is, and none is
      // adopted.
      if (!conflict) {
        holder_ = arbiterSource(*onAir);
        lastGranted_ = *holder_;
        holderStarted_ = true;
        adopted = true;
      }
    } else if (arbiterIndex(*holder_) != *onAir) {
      conflict = true;
    }
  }

  if (holder_ && !adopted) {
    const std::size_t h = arbiterIndex(*holder_);
    const BearerTxState& e = in.bearers[h];
    const auto release = [&] {
      holder_.reset();
      holderStarted_ = false;
    };
    // A started turn cannot lapse or be preempted; it ends only when the bearer is off air and its
    // audio and keying are finished.
    if (holderStarted_) {
      if (!(arbiterOnAir(e) || stillSending)) release();
    } else if (arbiterOnAir(e)) {
      holderStarted_ = true;
    } else {
      // Only the first moment of open gates is kept, so gates that close and reopen do not extend
      // the window.
      if (!gatesOpenAt_ && e.gatesOpen) gatesOpenAt_ = now;
      // An unused turn is over at the earlier of two limits. With a hold of 3000 ms, a turn
      // granted at 10 s is over at 13 s even if the gates never opened.
      const bool windowOver = (gatesOpenAt_ && now - *gatesOpenAt_ >= kOpenGateWindow) ||
                              now - grantedAt_ >= std::chrono::milliseconds(e.turnHoldMs);
      if (h == primary) {
        // Operator work lets the primary keep its turn past the window. A turn that lapses marks
        // the bearer as passed over, so the grant step below does not hand it straight back.
        if (windowOver && !e.operatorWork) {
          if (!stillSending) {
            release();
            passedOver_ = arbiterSource(h);
          }
        } else if (!stillSending &&
                   (!e.wantsToTransmit || !e.startable || (e.heedsOtherReceivers && arbiterOtherBusy(recentBusy, h)))) {
          release();
        }
      } else {
        const BearerTxState& p = in.bearers[primary];
        // The primary can take back a companion's unstarted turn, but only when it could start now
        // and has operator or turn work.
        const bool preempt = p.wantsToTransmit && p.startable &&
                             !(p.heedsOtherReceivers && arbiterOtherBusy(recentBusy, primary)) && p.gatesOpen &&
                             (p.operatorWork || p.turnWork);
        const bool eligible = e.wantsToTransmit && e.startable && e.companionMayTransmit && !anyRecentBusy;
        // Nothing is released while audio or keying remains, even if the turn is over.
        if (!stillSending && !(eligible && !windowOver && !preempt)) {
          release();
          // A companion that was preempted or became ineligible within its window is not marked
          // and may be chosen again at once.
          if (windowOver) passedOver_ = arbiterSource(h);
        }
      }
    }
  }

  // No new turn begins until the transmitter has gone quiet and just one view of who is sending
  // remains.
  if (!holder_ && !stillSending && !conflict) {
    const auto candidate = [&](std::size_t s) {
      const BearerTxState& b = in.bearers[s];
      if (!b.wantsToTransmit || !b.startable) return false;
      if (passedOver_ && arbiterIndex(*passedOver_) == s) return false;
      // The primary minds other receivers only if it is set to; a companion waits for all of them,
      // its own included.
      if (s == primary) return !(b.heedsOtherReceivers && arbiterOtherBusy(recentBusy, s));
      return b.companionMayTransmit && !anyRecentBusy;
    };
    const auto grant = [&](std::size_t s) {
      holder_ = arbiterSource(s);
      lastGranted_ = *holder_;
      grantedAt_ = now;
      holderStarted_ = false;
      // If the gates are already open, the window for starting runs from the grant itself.
      gatesOpenAt_ = in.bearers[s].gatesOpen ? std::optional<TxSteadyTime>(now) : std::nullopt;
    };
    std::optional<std::size_t> chosen;
    if (candidate(primary)) {
      const BearerTxState& p = in.bearers[primary];
      // Operator work goes ahead of everything, starved companions included. Turn work yields to a
      // starved companion, and a primary with neither takes its place in the rotation.
      if (p.operatorWork) {
        chosen = primary;
      } else if (p.turnWork) {
        std::optional<std::size_t> starved;
        for (std::size_t s = 0; s < 3; ++s) {
          if (s == primary || !candidate(s)) continue;
          const bool isStarved = waited_[s] >= kStarvedAfterIdle ||
                                 (waitingSince_[s] && now - *waitingSince_[s] >= kStarvedAfterWaiting);
          // Among starved companions the one with the most idle waiting wins: 8 s beats 5 s. On a
          // tie the lower index stays.
          if (isStarved && (!starved || waited_[s] > waited_[*starved])) starved = s;
        }
        chosen = starved ? *starved : primary;
      }
    }
    if (!chosen) {
      // The rotation starts after the last bearer granted and ends with that one: after 1 the
      // order is 2, 0, 1.
      for (std::size_t step = 1; step <= 3 && !chosen; ++step) {
        const std::size_t s = (arbiterIndex(lastGranted_) + step) % 3;
        if (candidate(s)) chosen = s;
      }
      // With no candidate left, the passed-over mark is lifted, so that bearer can be granted a
      // turn at the next update.
      if (!chosen) passedOver_.reset();
    }
    if (chosen) grant(*chosen);
  }

  // Idle time each companion spent eligible without the transmitter.
  const std::chrono::nanoseconds dt =
      lastUpdate_ && now > *lastUpdate_ ? std::chrono::nanoseconds(now - *lastUpdate_) : std::chrono::nanoseconds(0);
  // The first update, or a clock that has not advanced, adds no time.
  lastUpdate_ = now;
  const bool radioIdle = !stillSending && onAirCount == 0;
  for (std::size_t s = 0; s < 3; ++s) {
    const BearerTxState& b = in.bearers[s];
    const bool isHolder = holder_ && arbiterIndex(*holder_) == s;
    // The primary, a bearer with nothing to send and a holder that has started do not wait, so
    // their counts begin anew.
    if (s == primary || !b.wantsToTransmit || (isHolder && holderStarted_)) {
      waited_[s] = std::chrono::nanoseconds(0);
      waitingSince_[s].reset();
      continue;
    }
    // A holder that has not started keeps its count but adds nothing, so a turn that lapses unused
    // does not cost it its place.
    if (isHolder) continue;
    if (!waitingSince_[s]) waitingSince_[s] = now;
    // Counts only time in which the companion could have sent; the span since it began waiting
    // runs on regardless.
    if (radioIdle && b.startable && b.companionMayTransmit && !anyRecentBusy) waited_[s] += dt;
  }

  MultiBearerTxDecision decision;
  decision.holder = holder_;
  // During a conflict the holder is still reported, but no bearer may start.
  if (holder_ && !conflict) decision.mayStart[arbiterIndex(*holder_)] = true;
  decision.conflict = conflict;
  decision.receiverBusy = recentBusy;
  return decision;
}

// Tests run from the strongest reason to the weakest and the first match wins: another holder,
// audio or keying still running, no permission, another receiver busy, then the bearer itself not
// ready. An empty reason means there is nothing to explain.
TxWaitReason tx_wait_for(const MultiBearerTxInput& in, const MultiBearerTxDecision& decision, ReceiveSource s) {
  const std::size_t i = arbiterIndex(s);
  const BearerTxState& b = in.bearers[i];
  if (!b.wantsToTransmit || decision.mayStart[i]) return {};
  if (decision.holder) {
    if (*decision.holder != s) return {1, decision.holder};
    return {};
  }
  if (in.unplayedSamples != 0 || in.pttIsKeyed) return {2, std::nullopt};
  const bool companion = s != in.primary;
  if (companion && !b.companionMayTransmit) return {3, std::nullopt};
  if (companion || b.heedsOtherReceivers) {
    // Ascending order names FSQ before AX1200 before HX48, skipping s itself.
    for (std::size_t o = 0; o < 3; ++o) {
      if (o != i && decision.receiverBusy[o]) return {4, arbiterSource(o)};
    }
  }
  if (!b.startable || b.channelBusy) return {5, std::nullopt};
  return {};
}

bool self_transmit_erases_receivers(const SelfTransmitInput& in) {
  // Without a keyed transmitter, only the holder's own transmission counts.
  return in.pttIsKeyed || (in.holder && in.bearerTransmitting[arbiterIndex(*in.holder)]);
}

DialSideband dial_sideband_for_mode(std::string_view mode) {
  if (mode.empty()) return DialSideband::unknown;
  std::string upper(mode);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The sideband names match anywhere in the text and the data modes only as a whole, without
  // regard to case: "pktlsb" gives lower, "CW" gives unknown.
  if (upper.find("LSB") != std::string::npos || upper == "DIGL" || upper == "DATA-L" || upper == "PKT-L") {
    return DialSideband::lower;
  }
  if (upper.find("USB") != std::string::npos || upper == "DIGU" || upper == "DATA-U" || upper == "PKT-U") {
    return DialSideband::upper;
  }
  return DialSideband::unknown;
}

std::pair<double, double> fsq_transmit_audio_extent(const double* centresHz, std::size_t count, unsigned lanes) {
  // Zero lanes would match no row and leave a width of zero, so at least one is assumed.
  if (lanes == 0) lanes = 1;
  double allLow = 0.0, allHigh = 0.0, laneLow = 0.0, laneHigh = 0.0;
  bool anyLane = false;
  for (const OccupiedBandwidthRow& row : occupied_bandwidth_table()) {
    if (row.kind != 0) continue;
    const double lo = row.lowHz - row.centreHz;
    const double hi = row.highHz - row.centreHz;
    allLow = std::min(allLow, lo);
    allHigh = std::max(allHigh, hi);
    // Keeps the widest form possible with this many lanes. One lane gives -142.5 to +143.3 Hz
    // around the centre, two give -284.6 to +284.0 Hz.
    if (row.lanes <= lanes) {
      laneLow = anyLane ? std::min(laneLow, lo) : lo;
      laneHigh = anyLane ? std::max(laneHigh, hi) : hi;
      anyLane = true;
    }
  }
  // Starts from the widest form of all centred on 1500 Hz, 501.6 to 2498.2 Hz, so the centres can
  // only widen it. One lane at 600 Hz moves the lower edge to 457.5 Hz.
  std::pair<double, double> extent{1500.0 + allLow, 1500.0 + allHigh};
  // A null list of centres leaves the starting extent as it is.
  for (std::size_t i = 0; centresHz && i < count; ++i) {
    extent.first = std::min(extent.first, centresHz[i] + laneLow);
    extent.second = std::max(extent.second, centresHz[i] + laneHigh);
  }
  return extent;
}

namespace {

// The segment or data band that holds [low, high] whole, both edges included.
// Neither table overlaps itself, so at most one can.
const part97::FrequencySegment* arbiterSegmentHolding(double low, double high) {
  const auto holds = [&](const part97::FrequencySegment& seg) {
    return static_cast<double>(seg.lowHz) <= low && high <= static_cast<double>(seg.highHz);
  };
  // The upper edge selects the lower table and the lower edge the upper one, so a signal that
  // reaches into the gap between them is held by neither.
  if (high < 29.7e6) {
    for (const auto& seg : part97::kAutomaticControlSegments) {
      if (holds(seg)) return &seg;
    }
  } else if (low >= 50.1e6) {
    for (const auto& band : part97::kVhfUhfDataBands) {
      if (holds(band)) return &band;
    }
  }
  return nullptr;
}

}  // namespace

// Settles the band first, from the radio's reports if there are any and from the operator's claims
// if not. The permissions follow from the band, and the check of automatic sending comes after
// that.
CompanionTxPolicy companion_tx_policy(const CompanionTxPolicyInput& in) {
  CompanionTxPolicy out;
  constexpr std::size_t kFsq = 0, kAx = 1, kHx = 2;
  const std::size_t primary = static_cast<std::size_t>(in.primary);
  out.enabled = in.otherWaveforms != 0;
  const bool answer = in.otherWaveforms == 2;
  out.band = (in.primary == RadioTechnology::Ax1200 || in.primary == RadioTechnology::Hx48 || in.claimFsqOnFm) ? 1 : 0;

  std::optional<int> evidence;
  // A reported FM or non-FM mode outranks the dial; the dial decides only when the mode is
  // unknown, with 30 MHz counting as the upper band.
  if (in.modeIsFm) {
    evidence = *in.modeIsFm ? 1 : 0;
    out.bandSource = 2;
  } else if (in.dialHz && *in.dialHz > 0.0) {
    evidence = *in.dialHz >= 30e6 ? 1 : 0;
    out.bandSource = 1;
  }

  bool check = false;
  if (!evidence) {
    if (in.claimRadioOnHf) {
      out.band = 0;
      out.mayTransmit[kFsq] = answer;
      out.mayTransmit[kHx] = false;
      out.hfByClaim = true;
      check = true;
    } else {
      out.mayTransmit[kFsq] = answer;
      if (answer && out.band == 1) out.mayTransmit[kAx] = out.mayTransmit[kHx] = true;
      out.fsqAssumedHf = in.primary == RadioTechnology::Fsq && !in.claimFsqOnFm;
    }
  } else {
    out.band = *evidence;
    out.rigNotReporting = !in.rigEvidenceCurrent;
    out.mayTransmit[kFsq] = answer;
    if (answer && out.band == 1) out.mayTransmit[kAx] = out.mayTransmit[kHx] = true;
    if (out.band == 0) {
      out.mayTransmit[kHx] = false;
      out.rigContradictsWaveform = in.primary != RadioTechnology::Fsq;
      // The automatic rule is checked only for band 0, whether reported or claimed.
      check = true;
    }
  }

  if (check) {
    if (in.hfAutomaticRule == HfAutomaticRule::noRestriction) {
      out.automaticVerdict = 4;
    } else {
      out.blocksAx1200Automatic = true;
      out.blocksHx48Automatic = true;
      // Placing the signal takes a positive dial frequency, a current report and a known sideband;
      // without any one of these the verdict is 3.
      if (in.dialHz && *in.dialHz > 0.0 && in.rigEvidenceCurrent && in.sideband != DialSideband::unknown) {
        const double dial = *in.dialHz;
        // On lower sideband the audio is mirrored, so its high edge gives the lowest frequency.
        // With a 14100000 Hz dial and audio from 501.6 to 2498.2 Hz, that is 14097501.8 to
        // 14099498.4 Hz.
        const double low = in.sideband == DialSideband::lower ? dial - in.fsqAudioHighHz : dial + in.fsqAudioLowHz;
        const double high = in.sideband == DialSideband::lower ? dial - in.fsqAudioLowHz : dial + in.fsqAudioHighHz;
        const part97::FrequencySegment* seg = low > 0.0 && high >= low ? arbiterSegmentHolding(low, high) : nullptr;
        out.automaticVerdict = seg ? 1 : 2;
        out.segment = seg;
      } else {
        out.automaticVerdict = 3;
      }
      // A signal outside the segments and one that cannot be placed are treated alike: answers
      // only, with a bandwidth limit.
      if (out.automaticVerdict == 2 || out.automaticVerdict == 3) {
        out.answerOnly = true;
        out.answerBandwidthLimitHz = 500.0;
        out.answerLimitApplies = true;
        out.freeAutomaticAllowed = false;
      }
    }
  }
  // Stands last so that it overrides the refusals above: the primary keeps its own permission even
  // on band 0.
  if (primary < 3) out.mayTransmit[primary] = true;
  return out;
}

}  // namespace desktop
}  // namespace tandrel
