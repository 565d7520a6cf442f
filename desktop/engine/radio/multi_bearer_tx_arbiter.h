#pragma once

// One radio, up to three waveforms ("bearers": FSQ, AX1200, HX48) that may
// each want the transmitter. The arbiter decides on every pump turn which
// one holds it; the free functions beside it say which companions may
// transmit at all (band, mode, the US automatic-control sub-bands), and
// whether the station's own transmission blanks the receivers. Plain code:
// the time arrives inside the input, nothing here owns a timer.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/hx48/receive_source.h"
#include "core/runtimes/radio_technology.h"

namespace tandrel {

// One measured transmission form: where its audio sits in the passband.
struct OccupiedBandwidthRow {
  int kind = 0;  // 0 FSQ, 1 AX1200, 2 HX48, 3 tone
  std::string_view label;
  unsigned lanes = 0;  // 0 when not FSQ
  double centreHz = 0.0;
  double lowHz = 0.0;
  double highHz = 0.0;
};

// The measured forms this build carries.
std::span<const OccupiedBandwidthRow> occupied_bandwidth_table();

namespace part97 {

struct FrequencySegment {
  std::uint64_t lowHz = 0;
  std::uint64_t highHz = 0;
  std::string_view label;
};

// HF sub-bands where automatically controlled data stations may transmit.
inline constexpr std::array<FrequencySegment, 9> kAutomaticControlSegments{{
    {28120000, 28189000, "10 m 28.120-28.189 MHz"},
    {24925000, 24930000, "12 m 24.925-24.930 MHz"},
    {21090000, 21100000, "15 m 21.090-21.100 MHz"},
    {18105000, 18110000, "17 m 18.105-18.110 MHz"},
    {14095000, 14099500, "20 m 14.0950-14.0995 MHz"},
    {14100500, 14112000, "20 m 14.1005-14.112 MHz"},
    {10140000, 10150000, "30 m 10.140-10.150 MHz"},
    {7100000, 7105000, "40 m 7.100-7.105 MHz"},
    {3585000, 3600000, "80 m 3.585-3.600 MHz"},
}};

// VHF and up: the bands where automatic data transmissions are permitted.
inline constexpr std::array<FrequencySegment, 11> kVhfUhfDataBands{{
    {50100000, 54000000, "6 m 50.1-54 MHz"},
    {144100000, 148000000, "2 m 144.1-148 MHz"},
    {222000000, 225000000, "1.25 m 222-225 MHz"},
    {420000000, 450000000, "70 cm 420-450 MHz"},
    {902000000, 928000000, "33 cm 902-928 MHz"},
    {1240000000, 1300000000, "23 cm 1240-1300 MHz"},
    {2300000000, 2310000000, "13 cm 2300-2310 MHz"},
    {2390000000, 2450000000, "13 cm 2390-2450 MHz"},
    {5650000000, 5925000000, "5 cm 5650-5925 MHz"},
    {10000000000, 10500000000, "3 cm 10.0-10.5 GHz"},
    {24000000000, 24250000000, "1.2 cm 24.0-24.25 GHz"},
}};

}  // namespace part97

namespace desktop {

using TxSteadyTime = std::chrono::steady_clock::time_point;

// One bearer's view for this turn, as the pump fills it.
struct BearerTxState {
  bool wantsToTransmit = false;
  bool operatorWork = false;  // primary only
  bool turnWork = false;      // primary only
  bool startable = true;
  bool gatesOpen = true;
  std::int64_t turnHoldMs = 45000;
  bool transmitting = false;
  bool renderingAudio = false;
  bool companionMayTransmit = true;
  bool channelBusy = false;
  bool heedsOtherReceivers = false;
};

struct MultiBearerTxInput {
  std::array<BearerTxState, 3> bearers{};  // by ReceiveSource
  ReceiveSource primary = ReceiveSource::hx48;
  std::uint64_t unplayedSamples = 0;
  bool pttIsKeyed = false;
  TxSteadyTime now{};
};

struct MultiBearerTxDecision {
  std::optional<ReceiveSource> holder;
  std::array<bool, 3> mayStart{};
  bool conflict = false;
  std::array<bool, 3> receiverBusy{};
};

class MultiBearerTxArbiter {
 public:
  // How long a receiver's busy spell may hold others back before it reads as stuck.
  static constexpr std::chrono::seconds kBusyHoldLimit{60};
  // How long a grant may stay unused once its start gates are open.
  static constexpr std::chrono::seconds kOpenGateWindow{2};
  // Idle eligible time, or time waiting, after which a companion is starved.
  static constexpr std::chrono::seconds kStarvedAfterIdle{6};
  static constexpr std::chrono::seconds kStarvedAfterWaiting{30};

  MultiBearerTxDecision update(const MultiBearerTxInput& in);
  void reset();

  std::optional<ReceiveSource> holder() const { return holder_; }
  bool holderStarted() const { return holderStarted_; }
  std::optional<ReceiveSource> passedOver() const { return passedOver_; }
  std::chrono::nanoseconds waited(ReceiveSource s) const { return waited_[static_cast<std::size_t>(s)]; }

 private:
  std::optional<ReceiveSource> holder_;
  bool holderStarted_ = false;
  std::array<std::optional<TxSteadyTime>, 3> busySince_{};
  ReceiveSource lastGranted_ = ReceiveSource::hx48;
  TxSteadyTime grantedAt_{};
  std::optional<TxSteadyTime> gatesOpenAt_;
  std::optional<ReceiveSource> passedOver_;
  std::array<std::optional<TxSteadyTime>, 3> waitingSince_{};
  std::array<std::chrono::nanoseconds, 3> waited_{};
  std::optional<TxSteadyTime> lastUpdate_;
};

// Why a bearer that wants to transmit may not start this turn.
struct TxWaitReason {
  // 0 not waiting, 1 another bearer has the transmitter, 2 the radio is
  // still sending, 3 not permitted, 4 another receiver hears the channel
  // busy, 5 its own channel is busy or it cannot start.
  int code = 0;
  std::optional<ReceiveSource> bearer;
};
TxWaitReason tx_wait_for(const MultiBearerTxInput& in, const MultiBearerTxDecision& decision, ReceiveSource s);

struct SelfTransmitInput {
  bool pttIsKeyed = false;
  std::optional<ReceiveSource> holder;
  std::array<bool, 3> bearerTransmitting{};
};
bool self_transmit_erases_receivers(const SelfTransmitInput& in);

enum class HfAutomaticRule : std::uint8_t { followUs97221 = 0, noRestriction = 1 };
enum class DialSideband : std::uint8_t { upper = 0, lower = 1, unknown = 2 };

struct CompanionTxPolicyInput {
  RadioTechnology primary = RadioTechnology::Fsq;
  int otherWaveforms = 2;  // 0 off, 1 listen, 2 listen and answer
  bool claimFsqOnFm = false;
  std::optional<double> dialHz;
  std::optional<bool> modeIsFm;
  bool rigEvidenceCurrent = true;
  bool claimRadioOnHf = false;
  HfAutomaticRule hfAutomaticRule = HfAutomaticRule::followUs97221;
  DialSideband sideband = DialSideband::unknown;
  double fsqAudioLowHz = 0.0;
  double fsqAudioHighHz = 0.0;
};

struct CompanionTxPolicy {
  bool enabled = false;
  int band = 0;        // 0 HF, 1 VHF/UHF
  int bandSource = 0;  // 0 band claim, 1 dial frequency, 2 rig mode
  std::array<bool, 3> mayTransmit{};
  bool rigContradictsWaveform = false;
  bool rigNotReporting = false;
  bool hfByClaim = false;
  bool fsqAssumedHf = false;
  // 1 inside a segment or data band, 2 outside, 3 frequency or sideband
  // unknown, 4 no restriction; 0 not evaluated.
  int automaticVerdict = 0;
  const part97::FrequencySegment* segment = nullptr;
  bool answerOnly = false;
  double answerBandwidthLimitHz = 0.0;
  bool answerLimitApplies = false;
  bool freeAutomaticAllowed = true;
  bool blocksAx1200Automatic = false;
  bool blocksHx48Automatic = false;
  // The hub re-applies nothing when a new reading gives the same policy.
  bool operator==(const CompanionTxPolicy&) const = default;
};
CompanionTxPolicy companion_tx_policy(const CompanionTxPolicyInput& in);

DialSideband dial_sideband_for_mode(std::string_view mode);

// The audio band (low, high Hz) FSQ transmissions may occupy, given the
// slot centres in use and the widest lane count.
std::pair<double, double> fsq_transmit_audio_extent(const double* centresHz, std::size_t count, unsigned lanes);

}  // namespace desktop
}  // namespace tandrel
