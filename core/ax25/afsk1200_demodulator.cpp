/*
 * Turns received 1200-baud tone audio into checked AX.25 frames, and such frames back into audio.
 * Each sample passes tone correlators, a learner and a carrier detector; while the carrier is open
 * a bit clock feeds decisions to an HDLC stage, which collects the bits between flags, unstuffs
 * them and queues a frame or a rejected capture. A closing carrier salvages the capture under way
 * and drops the lock, so the next signal has to show a flag first. Noise floors are frozen when
 * the carrier opens, which is what the SNR is measured against. Restarts raise the epoch and
 * publish once at their end; state is read elsewhere through a generation counter. For sending, a
 * frame's bits are laid out whole and then rendered over consecutive blocks.
 */
#include "core/ax25/afsk1200_demodulator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <span>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_frame.h"

namespace tandrel::ax1200::detail {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kSoloBandLowHz = 600.0;
// The low-pass at this corner is used where half the rate is more than 1.25 times it, 5625 Hz: at
// 48000 Hz it runs, at 8000 Hz it is left out.
constexpr double kSoloBandHighHz = 4500.0;
// Share of the clock error that one transition removes. With 40 samples a bit, a countdown of 10
// where 20 is due becomes 13; the bank's 0.55 would make it 15.5.
constexpr double kSoloClockGain = 0.3;
// The carrier never opens below this RMS level, whatever the floor.
constexpr double kLeastOpenLevel = 0.003;
// Added to the measured ratio. The noise floor leaves out the moments the
// noise itself looks like a tone, so on white noise it reads about 1.5 dB
// under the noise a receiver that has listened a while hears, and less soon
// after a reset; with this the figure is the SNR in 3 kHz within a dB from
// 7 to 30 dB, either way.
constexpr double kSnrCalibrationDb = -1.2;
// Counted after unstuffing, check sequence included: 144 bits are 18 octets. finish_capture drops
// anything shorter without even a rejected event.
constexpr std::size_t kMinDataBits = 144;
constexpr std::size_t kMinSalvageBits = 112;

// Longest possible UI frame in air bits at ten bits per octet, plus its check
// sequence and slack for stuffing.
constexpr std::size_t kLargestFrameBits = 3308;

// The whole text has to be one decimal number. Empty text, trailing characters as in "12ms", a
// leading minus sign or an overflow count as bad.
std::uint64_t env_unsigned(const char* name, std::uint64_t fallback, bool bad_is_zero) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  char* end = nullptr;
  // strtoull reports an overflow through errno and does not clear it on success, so an old error
  // would spoil a good value.
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-') return bad_is_zero ? 0 : fallback;
  return value;
}

// Read once per process; later changes to the environment have no effect. A value of 0 turns the
// limit off in carrier_step, while a bad value gives the default.
std::uint64_t branch_max_busy_ms() {
  static const std::uint64_t value = env_unsigned("KELDRIN_AX_BRANCH_MAX_BUSY_MS", 10000, false);
  return value;
}

// Here a bad value means 0, not the default: the noise floors then follow a sudden rise at once
// instead of waiting.
std::uint64_t freeze_budget_ms() {
  static const std::uint64_t value = env_unsigned("KELDRIN_AX_FREEZE_BUDGET_MS", 150, true);
  return value;
}

// Rounds up twice, to whole bits and then to whole flags, with two flags at least. 300 ms at 1200
// baud is 360 bits, so 45 flags; 0 ms still gives 2.
std::size_t flag_count(std::uint32_t baud, std::uint32_t ms) {
  const std::uint64_t bits = (static_cast<std::uint64_t>(baud) * ms + 999) / 1000;
  return std::max<std::size_t>(2, static_cast<std::size_t>((bits + 7) / 8));
}

// Time-based lengths in samples: 1 when rate x ms is too small to mean anything.
std::size_t samples_for_ms(double rate, std::uint32_t ms) {
  const double product = rate * ms;
  // The result is at least 1 because the attack test in carrier_step compares a counter with it: a
  // length of 0 would open the carrier on samples that are no candidate.
  if (product < 2000.0) return 1;
  return std::max<std::size_t>(1, static_cast<std::size_t>(product / 1000.0));
}

// Step of a one-pole mean with the given time constant. For 0.050 s at 48000 Hz that is 1 -
// exp(-1/2400), about 0.00042 a sample.
double smoothing_alpha(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

// Called with the difference of two atan2 results, which lies within one turn of zero, so a loop
// runs once at most.
double wrap_pi(double a) {
  while (a > std::numbers::pi) a -= kTwoPi;
  while (a < -std::numbers::pi) a += kTwoPi;
  return a;
}

}  // namespace

void Biquad::design(bool highpass, double cutoff_hz, double rate_hz, double q) {
  const double w0 = kTwoPi * cutoff_hz / rate_hz;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double c = std::cos(w0);
  const double a0 = 1.0 + alpha;
  if (highpass) {
    b0 = (1.0 + c) / 2.0 / a0;
    b1 = -(1.0 + c) / a0;
  } else {
    b0 = (1.0 - c) / 2.0 / a0;
    b1 = (1.0 - c) / a0;
  }
  // Both forms are symmetric. The high-pass has b1 = -2 b0, a double zero at 0 Hz; the low-pass
  // has b1 = 2 b0, a double zero at half the rate.
  b2 = b0;
  a1 = -2.0 * c / a0;
  a2 = (1.0 - alpha) / a0;
  // Designing also clears the filter's history, so a redesign in mid-stream starts again from
  // silence.
  x1 = x2 = y1 = y2 = 0.0;
}

// Evaluates the transfer function on the unit circle from the coefficients alone; the running
// state is not touched. This is an amplitude gain, so callers who scale energies have to square
// it.
double Biquad::gain_at(double hz, double rate_hz) const {
  const std::complex<double> z1 = std::polar(1.0, -kTwoPi * hz / rate_hz);
  const std::complex<double> z2 = z1 * z1;
  return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

// Writes `samples_per_bit` on success and leaves it alone otherwise. At 48000 Hz it is 40.
bool afsk_config_valid(const ModemConfig& c, std::uint32_t* samples_per_bit) {
  if (c.afsk_baud != 1200) return false;
  const std::uint32_t rate = c.internal_sample_rate;
  if (!Ax25Afsk1200Modem::sample_rate_supported(rate)) return false;
  // This has to come before the range tests: a NaN compares false both ways, so a test such as
  // "below -40 or above 40" would let it through.
  const bool finite = std::isfinite(c.afsk_mark_hz) && std::isfinite(c.afsk_space_hz) &&
                      std::isfinite(c.tx_gain) && std::isfinite(c.squelch_db) &&
                      std::isfinite(c.afsk_rx_preemphasis_coefficient) &&
                      std::isfinite(c.afsk_tx_tone_balance_gain) && std::isfinite(c.dcd_open_threshold) &&
                      std::isfinite(c.dcd_close_threshold) && std::isfinite(c.dcd_open_margin_db);
  if (!finite) return false;
  // Mark and space may come in either order; the limits apply to the lower and the higher tone.
  const double low = std::min(c.afsk_mark_hz, c.afsk_space_hz);
  const double high = std::max(c.afsk_mark_hz, c.afsk_space_hz);
  if (low < 900.0 || low > 1500.0 || high < 1900.0 || high > 2500.0) return false;
  if (high - low < 900.0 || high - low > 1100.0) return false;
  if (c.squelch_db < -40.0 || c.squelch_db > 40.0) return false;
  if (c.tx_gain < 0.01f || c.tx_gain > 1.0f) return false;
  // render multiplies mark samples by the balance in emphasis mode 1, so the peak is the product
  // of both gains. A gain of 0.6 with balance 1.5 peaks at 0.9 and passes; 0.8 with 1.5 would
  // reach 1.2 and is refused.
  const bool balance = c.afsk_emphasis_mode == 1 && c.afsk_tx_tone_balance && c.afsk_tx_tone_balance_gain > 1.0f;
  const double balance_factor = balance ? c.afsk_tx_tone_balance_gain : 1.0;
  if (static_cast<double>(c.tx_gain) * balance_factor > 1.0) return false;
  if (!(c.afsk_rx_preemphasis_coefficient >= 0.0f && c.afsk_rx_preemphasis_coefficient < 1.0f)) return false;
  if (!(c.afsk_tx_tone_balance_gain > 0.0f && c.afsk_tx_tone_balance_gain <= 1.5f)) return false;
  if (!(c.dcd_open_threshold > 0.0f && c.dcd_open_threshold <= 1.0f)) return false;
  // Close must lie strictly under open, which gives the carrier hysteresis instead of chatter
  // around one threshold.
  if (!(c.dcd_close_threshold >= 0.0f && c.dcd_close_threshold < c.dcd_open_threshold)) return false;
  if (c.dcd_attack_ms > 1000 || c.dcd_hang_ms > 5000) return false;
  if (c.dcd_open_margin_db < -6.0 || c.dcd_open_margin_db > 18.0) return false;
  // Flags are counted with the same function that begin_transmit_frame uses, so the two agree on
  // how much room the preamble and tail leave.
  const std::size_t flags = flag_count(1200, c.tx_delay_ms) + flag_count(1200, c.tx_tail_ms);
  if (8 * flags + kLargestFrameBits > Demodulator::kTxBits) return false;
  if (samples_per_bit != nullptr) *samples_per_bit = rate / 1200;
  return true;
}

UnstuffResult unstuff_bits(const std::uint8_t* bits, std::size_t count,
                           std::array<std::uint8_t, kMaxCaptureOctets + 1>& octets) {
  return unstuff_with([bits](std::size_t i) { return bits[i] != 0; }, count, octets);
}

namespace {

// The check sequence is the last two octets, low octet first, the order in which
// begin_transmit_frame sends it. The size test keeps `count - 2` from wrapping.
bool check_sequence_matches(const std::uint8_t* octets, std::size_t count) {
  if (count < 2) return false;
  const std::uint16_t fcs = link::ax25::ax25_fcs(std::span<const std::uint8_t>(octets, count - 2));
  const std::uint16_t got = static_cast<std::uint16_t>(octets[count - 2] | (octets[count - 1] << 8));
  return fcs == got;
}

bool is_ui_frame(const std::uint8_t* octets, std::size_t count) {
  return link::ax25::validate_ui_frame_body(std::span<const std::uint8_t>(octets, count));
}

}  // namespace

// `count` includes the check sequence. A body that is no UI frame fails here even when its check
// sequence is right; finish_capture runs the two tests apart so that it can report which one
// failed.
bool fcs_matches(const std::uint8_t* octets, std::size_t count) {
  return count >= 2 && check_sequence_matches(octets, count) && is_ui_frame(octets, count - 2);
}

namespace {

bool defined_protocol(std::uint8_t pid) {
  switch (pid) {
    case 0x01:  // ISO 8208
    case 0x06:  // compressed TCP/IP
    case 0x07:  // uncompressed TCP/IP
    case 0x08:  // segmentation fragment
    case 0xC3:  // TEXNET
    case 0xC4:  // link quality protocol
    case 0xCA:  // Appletalk
    case 0xCB:  // Appletalk ARP
    case 0xCC:  // ARPA Internet Protocol
    case 0xCD:  // ARPA Address Resolution
    case 0xCE:  // FlexNet
    case 0xCF:  // NET/ROM
    case link::ax25::kAx25PidNoLayer3: return true;
    default: return false;
  }
}

// Printable ASCII, tab, CR, LF, 0x1C to 0x1F and DEL, and well-formed UTF-8
// sequences of two to four octets (no overlong forms, no surrogates).
bool text_field(std::span<const std::uint8_t> info) {
  for (std::size_t i = 0; i < info.size();) {
    const std::uint8_t c = info[i];
    if (c < 0x80) {
      if (c < 0x1C && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t low = 0;
    std::uint32_t value = 0;
    // Lead octets 0xC0, 0xC1 and those above 0xF4 fall to the refusing branch, as does a
    // continuation octet without a lead.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      low = 0x80;
      value = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      low = 0x800;
      value = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      low = 0x10000;
      value = c & 0x07u;
    } else {
      return false;
    }
    // The sequence must fit in what is left: a two-octet lead in last place leaves 1 octet against
    // an `extra` of 1 and is refused before anything past the end is read.
    if (info.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t t = info[i + k];
      if ((t & 0xC0u) != 0x80u) return false;
      value = (value << 6) | (t & 0x3Fu);
    }
    // `low` is the least value that needs this many octets. E0 80 80 decodes to 0, under 0x800,
    // and is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (value < low || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool own_envelope(std::span<const std::uint8_t> info) {
  constexpr std::uint8_t kTdn1[] = {'T', 'D', 'N', '1'};
  constexpr std::uint8_t kTdn2[] = {'T', 'D', 'N', '2'};
  // The size test comes first because std::equal reads four octets of `info` whatever its length.
  return info.size() >= 4 && (std::equal(kTdn1, kTdn1 + 4, info.begin()) || std::equal(kTdn2, kTdn2 + 4, info.begin()));
}

}  // namespace

// Takes the body without its check sequence and is stricter than the UI test. Digipeaters are used
// in path order, so the repeated marks must form an unbroken run from the start: yes, yes, no
// passes, while yes, no, yes fails.
bool well_formed_frame(const std::uint8_t* octets, std::size_t count) {
  link::ax25::Ax25UiFrameView view;
  if (!link::ax25::decode_ui_frame(std::span<const std::uint8_t>(octets, count), view)) return false;
  for (std::size_t i = 1; i < view.digipeater_count; ++i)
    if (view.digipeaters[i].repeated && !view.digipeaters[i - 1].repeated) return false;
  if (!defined_protocol(view.pid)) return false;
  // The information field is looked into for the no-layer-3 protocol alone; other defined
  // protocols may carry any octets.
  if (view.pid != link::ax25::kAx25PidNoLayer3) return true;
  return own_envelope(view.info) || text_field(view.info);
}

bool fcs_matches_well_formed(const std::uint8_t* octets, std::size_t count) {
  return fcs_matches(octets, count) && well_formed_frame(octets, count - 2);
}

bool cpu_has_avx2() {
#if KELDRIN_AFSK_AVX2_PATH
  // All four extensions have to be present; the answer is found once and kept for the process.
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return available;
#else
  return false;
#endif
}

namespace {
std::atomic<bool> plain_kernels_preferred{false};
}  // namespace

bool avx2_kernels() { return cpu_has_avx2() && !plain_kernels_preferred.load(std::memory_order_relaxed); }

// A demodulator takes its choice when it is constructed, so this affects those built afterwards.
// Relaxed order is enough because no other data hangs on the flag.
void prefer_plain_kernels(bool plain) { plain_kernels_preferred.store(plain, std::memory_order_relaxed); }

// Sets the configuration and nothing of the receive state: tone steps and in-band filters come
// from reset_receive_state, so start() has to run before audio is fed.
Demodulator::Demodulator(const ModemConfig& config, DemodRole role) : role_(role), avx2_(avx2_kernels()) {
  set_config(config);
}

// Works out every length, ratio and step that depends on the rate, without touching running state;
// callers reset that afterwards, since counters and delay lines are laid out in the old `spb_`.
void Demodulator::set_config(const ModemConfig& config) {
  config_ = config;
  config_.kind = ModemKind::ax1200;
  std::uint32_t spb = 0;
  valid_ = afsk_config_valid(config_, &spb);
  if (valid_) {
    spb_ = spb;
    rate_ = config_.internal_sample_rate;
    const double m = config_.dcd_open_margin_db;
    // The margin in dB scales an amplitude ratio of 3: 0 dB gives 3, 6 dB about 6, -6 dB about
    // 1.5.
    open_ratio_ = 3.0 * std::pow(10.0, std::clamp(m, -6.0, 18.0) / 20.0);
  } else {
    spb_ = 40;
    rate_ = 48000.0;
    open_ratio_ = 3.0;
  }
  attack_len_ = samples_for_ms(rate_, config_.dcd_attack_ms);
  hang_len_ = samples_for_ms(rate_, config_.dcd_hang_ms);
  warmup_len_ = samples_for_ms(rate_, 200);
  branch_limit_ = static_cast<std::uint64_t>(rate_ * static_cast<double>(branch_max_busy_ms()) / 1000.0);
  freeze_budget_ = static_cast<std::uint64_t>(rate_ * static_cast<double>(freeze_budget_ms()) / 1000.0);
  fast_alpha_ = smoothing_alpha(0.0005, rate_);
  slow_alpha_ = smoothing_alpha(0.050, rate_);
  tone_v_alpha_ = 9.6 / rate_;
  // e is an amplitude ratio, so the receive mask's below-floor threshold is
  // the floor times e squared.
  mask_floor_e_ = 0.75 * std::min(1.0, 3.0 / open_ratio_);
  rx_highpass_ = config_.afsk_emphasis_mode == 1 && config_.afsk_rx_preemphasis;
  open_frac_ = config_.dcd_open_threshold;
  close_frac_ = config_.dcd_close_threshold;
  // Half the open ratio but not under 1.5, so a carrier opened at 6 times the floor is held down
  // to 3 times.
  hang_ratio_ = std::max(1.5, 0.5 * open_ratio_);
  noisy_busy_len_ = static_cast<std::uint64_t>(3.5 * rate_);
  stuck_len_ = static_cast<std::uint64_t>(4.0 * rate_);
  stuck_age_len_ = static_cast<std::int64_t>(6.0 * rate_);
}

// Has to follow each change of `mixer_offset_`, or the tone phasors keep turning at the old step.
void Demodulator::recompute_steps() {
  const double offset = config_.afc_enabled ? mixer_offset_ : 0.0;
  tones_.set_steps(config_.afsk_mark_hz + offset, config_.afsk_space_hz + offset, rate_);
}

// A valid SNR reading moves to the second place before it is cleared, so the previous frame's
// figure outlives the start of the next. An invalid one is dropped and the older reading stays.
void Demodulator::clear_measurements() {
  if (snr_readings_[0].valid) snr_readings_[1] = snr_readings_[0];
  snr_readings_[0] = SnrReading{};
  metrics_.snr_db = 0.0;
  metrics_.snr_valid = false;
  metrics_.frequency_offset_hz = 0.0;
  metrics_.frequency_offset_valid = false;
  signal_avg_ = 0.0;
  signal_updates_ = 0;
  offset_estimate_ = 0.0;
  offset_estimate_known_ = false;
}

// Forgets all that depends on past audio but keeps the epoch, queues, statistics and
// `modem_sample_`. It neither publishes nor queues events: a caller whose listeners must see the
// carrier end calls end_carrier_and_signal first.
void Demodulator::reset_receive_state() {
  prev_raw_ = 0.0;
  tones_.restart();
  // Delay lines and sums have to be cleared together. The sums hold exactly what the lines will
  // later subtract, so clearing one alone would leave a lasting error in the correlators.
  delay_.fill(Lanes4{});
  sums_ = Lanes4{};
  solo_delay_.fill(Lanes4{});
  solo_sums_ = Lanes4{};
  ring_pos_ = 0;
  fill_ = 0;
  e_mark_ = e_space_ = 0.0;
  span_counter_ = 0;
  locked_ = false;
  countdown_ = 0.0;
  prev_disc_ = 0.0;
  since_transition_ = 0;
  acq_known_ = false;
  acq_span_ = 0;
  prev_level_ = false;
  prev_level_known_ = false;
  skip_next_bit_ = false;
  prev_phase_known_ = false;
  prev_phase_ = 0.0;
  mixer_offset_ = 0.0;
  metrics_ = SignalMetrics{};
  floor_db_pending_ = false;
  rms_pending_ = false;
  clear_measurements();
  snr_readings_ = SnrReadings{};
  noise_snapshot_ = 1e-6;
  inband_noise_snapshot_ = 1e-9;
  shift_ = 0;
  bits_seen_ = 0;
  collecting_ = false;
  raw_count_ = 0;
  ones_run_ = 0;
  empty_flags_ = 0;
  span_valid_ = false;
  span_start_ = 0;
  block_first_index_ = 0;
  block_span_start_ = 0;
  seen_block_ = false;
  expected_index_ = 0;
  receive_fault_ = false;
  inband_on_ = rate_ / 2.0 > 3200.0;
  inband_hp_.design(true, 200.0, rate_);
  inband_lp_.design(false, 3200.0, rate_);
  design_solo_band();
  power_o_ = power_q_ = 0.0;
  carried_ = Carried{};
  // Small but not zero: floors are divided by and compared as ratios, and the warm-up replaces
  // them as soon as it hears audio without a tone.
  floor_y_ = 1e-6;
  floor_z_ = 1e-9;
  quiet_z_ = 0;
  warmup_ = 0;
  floor_measured_ = false;
  attack_ = hang_ = 0;
  freeze_y_ = freeze_z_ = 0;
  busy_duration_ = 0;
  seven_ones_ = 0;
  stuck_ = 0;
  stuck_reference_ = 0.0;
  level_avg_ = 0.0;
  // A negative age means that the spell is not ageing; carrier_step sets it to 0 when there is
  // reason to start.
  busy_age_ = -1;
  learner_ = LearnerState{};
  busy_ = false;
  packet_active_ = false;
  recompute_steps();
}

// Events, notes, frames and rejected captures draw from this one count, so their order across the
// separate queues can be rebuilt. `last_sequence_` mirrors it for stats().
std::uint64_t Demodulator::next_sequence() {
  ++sequence_;
  last_sequence_.store(sequence_, std::memory_order_relaxed);
  return sequence_;
}

// The generation is odd while the fields are being written and even otherwise, so snapshot() can
// tell a torn read. This relies on one writer at a time. With the hold set nothing goes out, and
// whoever set it clears it and publishes once the whole change is done.
void Demodulator::publish() {
  if (hold_publication_) return;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  pub_epoch_.store(epoch_, std::memory_order_relaxed);
  pub_busy_.store(busy_, std::memory_order_relaxed);
  pub_packet_.store(packet_active_, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
}

Demodulator::Snapshot Demodulator::snapshot() const {
  for (;;) {
    const std::uint64_t before = generation_.load(std::memory_order_acquire);
    // Odd means that a write is under way: try again.
    if (before % 2 != 0) continue;
    Snapshot s;
    s.epoch = pub_epoch_.load(std::memory_order_relaxed);
    s.channel_busy = pub_busy_.load(std::memory_order_relaxed);
    s.packet_signal_active = pub_packet_.load(std::memory_order_relaxed);
    // Keeps the field reads before the second read of the generation; without it an unchanged
    // count would not prove that the fields belong together.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (generation_.load(std::memory_order_relaxed) == before) {
      s.generation = before;
      return s;
    }
  }
}

void Demodulator::queue_state_event(ModemEventType type, bool state, AudioFaultReason fault) {
  ModemEvent e;
  e.type = type;
  // The sample loop leaves some level figures pending, so they have to be settled before the
  // metrics are copied.
  settle_metrics();
  e.metrics = metrics_;
  e.sequence = next_sequence();
  e.generation = epoch_;
  e.fault = fault;
  e.state = state;
  // The sequence number is already spent when the queue turns out full, so a dropped event shows
  // as a gap in the numbers.
  if (!events_.push(e)) event_queue_drops_.fetch_add(1, std::memory_order_relaxed);
}

void Demodulator::note(std::string_view text, bool force) {
  // With diagnostics off a note is swallowed, unless it is forced or the configuration is invalid.
  if (!force && !config_.diagnostics_enabled && valid_) return;
  ModemEvent e;
  e.type = ModemEventType::diagnostic;
  e.text.assign(text.substr(0, ModemEvent::kMaxTextBytes));
  settle_metrics();
  e.metrics = metrics_;
  e.sequence = next_sequence();
  e.generation = epoch_;
  e.state = busy_;
  if (!diagnostics_.push(e)) diagnostic_queue_drops_.fetch_add(1, std::memory_order_relaxed);
}

// Closing the carrier also ends the packet signal, so the second branch serves a packet signal
// without a carrier and reception_ended is not queued twice.
void Demodulator::end_carrier_and_signal() {
  if (busy_) {
    set_channel_busy(false);
  } else if (packet_active_) {
    set_packet_signal_active(false);
  }
}

// Leaves publication held: the caller releases it and publishes when its own changes are complete,
// so no reader sees the new epoch beside half-reset state.
void Demodulator::begin_restart() {
  ++epoch_;
  hold_publication_ = true;
  events_.clear();
  diagnostics_.clear();
  frames_.clear();
  rejected_.clear();
}

void Demodulator::restart_receive() {
  std::unique_lock guard(lock_);
  begin_restart();
  // Runs after the queues were emptied, so the closing events, and a frame that the salvage may
  // still find, come out under the new epoch.
  end_carrier_and_signal();
  reset_receive_state();
  // The stream after a restart may count its samples from anywhere again.
  frame_extents_.fill(FrameExtent{});
  next_extent_ = 0;
  hold_publication_ = false;
  publish();
}

// Resets reception but keeps the stream's place. If sample 10000 was due and 4096 are skipped, the
// next block has to begin at 14096 or feed reports a discontinuity. Both index fields are saved
// first because the reset clears them; no state event is queued.
void Demodulator::skip_audio(std::uint64_t samples) {
  std::unique_lock guard(lock_);
  const bool seen = seen_block_;
  const std::uint64_t next = expected_index_ + samples;
  hold_publication_ = true;
  reset_receive_state();
  hold_publication_ = false;
  publish();
  // Moves on by the skipped length so that frame times still line up with a demodulator that heard
  // the audio.
  modem_sample_ += samples;
  seen_block_ = seen;
  expected_index_ = next;
}

void Demodulator::note_if_invalid() {
  if (valid_) return;
  note("invalid AX.25 AFSK1200 configuration: require bounded finite Bell-202 settings, nonzero "
       "nonclipping transmit gain, 1200 baud, supported sample rate, and a TX delay/tail that fit the "
       "fixed real-time buffer",
       true);
}

void Demodulator::start() {
  hold_publication_ = true;
  reset_receive_state();
  hold_publication_ = false;
  publish();
  note_if_invalid();
}

void Demodulator::reconfigure(const ModemConfig& config) {
  {
    std::unique_lock guard(lock_);
    const bool was_active = busy_ || packet_active_;
    begin_restart();
    set_config(config);
    if (was_active) end_carrier_and_signal();
    reset_receive_state();
    // `tx_total_` was counted with the old bit length, so a frame being sent cannot go on.
    // restart_receive leaves transmission alone.
    reset_transmit();
    hold_publication_ = false;
    publish();
  }
  // Comes last because begin_restart empties the diagnostics queue and would throw an earlier note
  // away.
  note_if_invalid();
}

// Tells of the discontinuity before the carrier's end, so a listener learns the cause first. The
// epoch stays and queued frames are kept, unlike in a restart.
void Demodulator::receive_fault(AudioFaultReason reason) {
  receive_discontinuities_.fetch_add(1, std::memory_order_relaxed);
  queue_state_event(ModemEventType::receive_discontinuity, false, reason);
  end_carrier_and_signal();
  reset_receive_state();
}

// `mask` may be null, else it has room for `audio.count` entries. It is not written when the block
// is refused for an invalid configuration or a wrong rate.
void Demodulator::feed(AudioFrameView audio, std::uint8_t* mask) {
  if (!valid_ || audio.count == 0) return;
  if (audio.sample_rate_hz != config_.internal_sample_rate) {
    sample_rate_mismatches_.fetch_add(1, std::memory_order_relaxed);
    // Each wrong block is counted, but a run of them raises one event.
    if (!receive_fault_) {
      receive_fault(AudioFaultReason::SampleRateMismatch);
      // Set after the fault is handled, because the reset inside it clears this flag.
      receive_fault_ = true;
    }
    return;
  }
  receive_fault_ = false;
  // After a gap the block is still demodulated, from fresh state. The check precedes the
  // assignments below since the reset zeroes the counters they read.
  if (seen_block_ && audio.first_sample_index != expected_index_) {
    receive_fault(AudioFaultReason::SampleIndexDiscontinuity);
  }
  seen_block_ = true;
  expected_index_ = audio.first_sample_index + audio.count;
  block_first_index_ = audio.first_sample_index;
  block_span_start_ = span_counter_;
#if KELDRIN_AFSK_AVX2_PATH
  if (avx2_) {
    demodulate_block_avx2(audio.samples, audio.count, mask);
    return;
  }
#endif
  demodulate_block(audio.samples, audio.count, mask);
}

KELDRIN_NO_FUZZ_COVERAGE void Demodulator::demodulate_all(const float* samples, std::size_t count,
                                                          std::uint8_t* mask) {
  // The mask is written after the sample's step: a byte stored in the
  // middle of it made the compiler read back every value after it.
  Carried run = carried_;
  if (mask == nullptr) {
    for (std::size_t i = 0; i < count; ++i) demodulate(static_cast<double>(samples[i]), false, run);
  } else {
    for (std::size_t i = 0; i < count; ++i) mask[i] = demodulate(static_cast<double>(samples[i]), true, run);
  }
  // Until this line `carried_` holds the values from before the block. Code reached from the
  // sample loop has to use `run`: a change made to `carried_` there would be overwritten here.
  carried_ = run;
}

KELDRIN_NO_FUZZ_COVERAGE void Demodulator::demodulate_block(const float* samples, std::size_t count,
                                                            std::uint8_t* mask) {
  demodulate_all(samples, count, mask);
}

#if KELDRIN_AFSK_AVX2_PATH
// Runs the same loop as demodulate_block. It may be entered only on a processor with the
// extensions, which feed ensures through `avx2_`.
KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET void Demodulator::demodulate_block_avx2(
    const float* samples, std::size_t count, std::uint8_t* mask) {
  demodulate_all(samples, count, mask);
}
#endif

// demodulate counts a sample before using it, hence the 1 taken off: in a block that starts at
// 5000, the third sample gives 5000 + 3 - 1 = 5002.
std::uint64_t Demodulator::current_stream_index() const {
  const std::uint64_t done = span_counter_ - block_span_start_;
  return done == 0 ? block_first_index_ : block_first_index_ + done - 1;
}

void Demodulator::set_solo_band_limit(bool on) {
  if (on == solo_band_) return;
  solo_band_ = on;
  // The band-limited lines are not fed while the option is off, so what they hold is stale. The
  // plain correlators are untouched.
  solo_delay_.fill(Lanes4{});
  solo_sums_ = Lanes4{};
  design_solo_band();
}

void Demodulator::design_solo_band() {
  // Critically damped (Q 0.5) edges well clear of both tones: a steeper or
  // peaked edge delays mark and space differently, which costs more frames
  // on tilted audio than the noise it removes.
  solo_lp_on_ = rate_ / 2.0 > kSoloBandHighHz * 1.25;
  solo_hp_.design(true, kSoloBandLowHz, rate_, 0.5);
  solo_lp_.design(false, kSoloBandHighHz, rate_, 0.5);
  // The tone energies are given back the filter's loss at each tone, so a
  // tilt between the tones reads as it did before the filter.
  const auto power_gain = [&](double hz) {
    double g = solo_hp_.gain_at(hz, rate_);
    if (solo_lp_on_) g *= solo_lp_.gain_at(hz, rate_);
    // Squared because the gain corrects energies; the least value of 1e-6 bounds the correction
    // where the filter passes almost nothing.
    return 1.0 / std::max(1e-6, g * g);
  };
  solo_mark_gain_ = power_gain(config_.afsk_mark_hz);
  solo_space_gain_ = power_gain(config_.afsk_space_hz);
}

// One sample's whole path. The carrier is updated before the mask and the bit clock, so both see
// the busy state that this very sample produced. Returns the receive mask bits, 0 when none were
// asked for.
KELDRIN_NO_FUZZ_COVERAGE std::uint8_t Demodulator::demodulate(double x, bool masked, Carried& run) {
  // A NaN would stay in the running sums and recursive filters for good, so such samples count as
  // silence.
  if (!std::isfinite(x)) x = 0.0;
  if (rx_highpass_) {
    const double raw = x;
    x = raw - static_cast<double>(config_.afsk_rx_preemphasis_coefficient) * prev_raw_;
    prev_raw_ = raw;
  }
  // Mixing with the conjugate phasor makes the correlation's phase advance
  // with the tone's offset above the mixer, which the frequency tracker reads.
  // (x times the negated phasor part is exactly minus x times the part.)
  const Lanes4 conjugates = tones_.phasor * Lanes4{1, -1, 1, -1};
  const Lanes4 products = conjugates * x;
  // Sliding sum over one bit: the new product comes in and the one from `spb_` samples ago goes
  // out, so the slot must be read before it is overwritten. Lanes 0 and 1 belong to mark, 2 and 3
  // to space.
  sums_ += products - delay_[ring_pos_];
  delay_[ring_pos_] = products;
  double bit_w = 0.0;
  if (solo_band_) {
    double b = solo_hp_.step(x);
    if (solo_lp_on_) b = solo_lp_.step(b);
    const Lanes4 band = conjugates * b;
    solo_sums_ += band - solo_delay_[ring_pos_];
    solo_delay_[ring_pos_] = band;
    const Lanes4 squares = solo_sums_ * solo_sums_;
    const double m = solo_mark_gain_ * (squares[0] + squares[1]);
    const double s = solo_space_gain_ * (squares[2] + squares[3]);
    bit_w = (m - s) / std::max(1e-18, m + s);
  }
  if (++ring_pos_ >= spb_) ring_pos_ = 0;
  if (fill_ < spb_) ++fill_;
  tones_.rotate();
  ++span_counter_;
  ++modem_sample_;
  const Lanes4 squares = sums_ * sums_;
  e_mark_ = squares[0] + squares[1];
  e_space_ = squares[2] + squares[3];
  const double w = (e_mark_ - e_space_) / std::max(1e-18, e_mark_ + e_space_);
  // Filtered branches close their carrier by time and bit runs, not by coherence, so they need no
  // learner.
  if (role_ != DemodRole::filtered_branch) learner_step(w);
  carrier_step(x, e_mark_, e_space_, w, run);
  std::uint8_t m = 0;
  if (masked) {
    m = busy_ ? kMaskCarrierBusy : 0;
    // This is an RMS of 0.003 squared, the same least level the carrier needs to open. Under it
    // the below-floor bit is withheld.
    if (power_o_ > 9e-6) {
      m |= kMaskPowerMeasurable;
      const double e = mask_floor_e_;
      if (power_o_ < floor_y_ * e * e) m |= kMaskBelowFloor;
    }
  }
  // The bit clock and decisions read the band-limited correlators when there
  // are any; the carrier detector and the learner keep the plain ones.
  const double d = solo_band_ ? bit_w : w;
  // Until the correlators span a whole bit there are no decisions, but the last value is kept so
  // that the first full sample compares with a real neighbour.
  if (fill_ < spb_) {
    prev_disc_ = d;
    return m;
  }
  const bool level = d >= 0.0;
  const bool sign_change = level != (prev_disc_ >= 0.0);
  prev_disc_ = d;
  // Crossings closer than half a bit to the last accepted one, 20 samples at 40 a bit, are taken
  // as chatter and move no clock.
  const std::uint64_t min_gap = std::max<std::uint64_t>(1, spb_ / 2);
  const bool qualified = sign_change && busy_ && since_transition_ >= min_gap &&
                         run.tone_w >= 0.5 * close_frac_;
  if (qualified) {
    since_transition_ = 0;
    if (!locked_) {
      const std::uint64_t here = span_counter_;
      if (!acq_known_) {
        acq_known_ = true;
        acq_span_ = here;
      } else {
        const double distance = static_cast<double>(here - acq_span_);
        const double tolerance = std::max<double>(2.0, static_cast<double>(spb_ / 2));
        // A flag is a zero, six ones and a zero, and a zero is a change of tone, so its two
        // transitions lie seven bits apart: 280 samples at 40 a bit, give or take 20.
        if (std::abs(distance - 7.0 * spb_) <= tolerance) {
          locked_ = true;
          // The transition marks a bit's edge, so the first decision is due half a bit later, in
          // its middle.
          countdown_ = spb_ / 2.0;
          prev_level_ = level;
          prev_level_known_ = true;
          // The register is seeded as if all of the flag had been read, and collecting begins at
          // once.
          shift_ = 0x7E;
          bits_seen_ = 8;
          collecting_ = true;
          capture_aborted_ = false;
          raw_count_ = 0;
          // Stream index one sample before the flag's first transition. That may lie in an earlier
          // block, so the sum is signed: block start 4096 at count 4000 with the transition at
          // count 3900 gives 3994. Values below zero are clamped to 0.
          const std::int64_t prev_index = static_cast<std::int64_t>(block_first_index_) +
                                          static_cast<std::int64_t>(acq_span_) -
                                          static_cast<std::int64_t>(block_span_start_) - 2;
          span_start_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, prev_index));
          span_valid_ = true;
          prev_phase_known_ = false;
          acq_known_ = false;
          // The next decision falls inside the flag's closing zero, already counted in the seeded
          // register. Taken as data it would put a false 1 before the frame.
          skip_next_bit_ = true;
          set_packet_signal_active(true);
        } else {
          // The spacing does not fit a flag, so this transition becomes the first of the next
          // possible pair.
          acq_span_ = here;
        }
      }
    } else {
      // Alone, the receiver pulls its clock 0.3 of the way to each
      // transition rather than more than half: in noise every crossing
      // wanders by a fraction of a bit, and a clock that follows each one
      // samples the next bits off centre. In the bank the filtered branches
      // and recovery paths cover that.
      countdown_ += (spb_ / 2.0 - countdown_) * (solo_band_ ? kSoloClockGain : 0.55);
    }
  } else if (since_transition_ < 16ull * spb_) {
    // Capped at 16 bits; the test above needs no more than half a bit.
    ++since_transition_;
  }
  if (locked_ && busy_) {
    countdown_ -= 1.0;
    if (countdown_ <= 0.0) {
      const double remainder = countdown_;
      bit_decision(d);
      // The fraction is carried over, so pulls by part of a sample are not lost: -0.4 left over
      // makes the next bit 39.6 samples long.
      countdown_ = spb_ + remainder;
    }
  }
  return m;
}

void Demodulator::bit_decision(double w) {
  const bool level = w >= 0.0;
  const double phase = level ? std::atan2(sums_[1], sums_[0]) : std::atan2(sums_[3], sums_[2]);
  // Phases can be compared only between two decisions for the same tone, and both tone choice and
  // strength must be clear.
  if (prev_level_known_ && level == prev_level_ && std::abs(w) >= 0.25 && prev_phase_known_) {
    const double dphi = wrap_pi(phase - prev_phase_);
    // The phase gained over one bit, as a frequency: at 1200 baud a quarter turn is 300 Hz, the
    // most that is accepted below.
    const double offset = rate_ * dphi / (spb_ * kTwoPi);
    if (std::isfinite(offset) && std::abs(offset) <= 300.0) {
      // The measured offset is relative to the mixer, so the mixer's own shift is added back to
      // get the signal's.
      const double fresh = offset + mixer_offset_;
      offset_estimate_ = offset_estimate_known_ ? offset_estimate_ + 0.15 * (fresh - offset_estimate_) : fresh;
      offset_estimate_known_ = true;
      metrics_.frequency_offset_hz = offset_estimate_;
      metrics_.frequency_offset_valid = true;
      if (config_.afc_enabled) {
        // Takes out 6 per cent of the remaining offset at each usable decision.
        mixer_offset_ = std::clamp(mixer_offset_ + 0.06 * offset, -300.0, 300.0);
        recompute_steps();
      }
    }
  }
  prev_phase_ = phase;
  prev_phase_known_ = true;

  if (std::abs(w) >= 0.18) {
    const double spb2 = static_cast<double>(spb_) * spb_;
    // A tone of amplitude A gives a correlator energy of (A x spb / 2) squared, so this scaling
    // returns its power, A squared / 2. Amplitude 0.1 reads 0.005.
    const double p = 2.0 * std::max(e_mark_, e_space_) / spb2;
    const double n = std::max(1e-12, noise_snapshot_);
    // White noise of power n leaves 2n / spb in the same measure; it is subtracted so that weak
    // signals do not read too strong.
    const double b = 2.0 / spb_ * n;
    if (std::isfinite(p) && p > 0.0 && p > 1.25 * b) {
      const double target = std::max(1e-12, p - b);
      // A plain mean over the first 12 decisions, then a running one, so a short frame gets a
      // usable figure early.
      const double step = signal_updates_ < 12 ? 1.0 / (signal_updates_ + 1.0) : 0.08;
      signal_avg_ += step * (target - signal_avg_);
      ++signal_updates_;
      SnrReading& reading = snr_readings_[0];
      reading.last = current_stream_index();
      if (signal_updates_ == 1) reading.first = reading.last;
      metrics_.noise_floor_db = 10.0 * std::log10(n);
      floor_db_pending_ = false;
      if (signal_updates_ >= 3 && signal_avg_ > 0.0 && inband_on_) {
        const double snr =
            10.0 * std::log10(std::max(1e-18, signal_avg_ / std::max(1e-15, inband_noise_snapshot_))) +
            kSnrCalibrationDb;
        if (std::isfinite(snr)) {
          metrics_.snr_db = snr;
          metrics_.snr_valid = true;
          reading.snr_db = snr;
          reading.valid = true;
        }
      }
    }
  }

  // The measurements above still use this decision; only its bit is withheld.
  if (skip_next_bit_) {
    skip_next_bit_ = false;
    prev_level_ = level;
    prev_level_known_ = true;
    return;
  }
  // The line code is NRZI: an unchanged tone is a 1, a change is a 0. Swapped tones therefore
  // decode the same.
  const bool bit = level == prev_level_;
  prev_level_ = level;
  prev_level_known_ = true;
  hdlc_bit(bit);
}

// Called on evidence that real packets are on the channel. It restarts the timers by which
// carrier_step would otherwise force a long busy spell closed.
void Demodulator::clear_busy_counters() {
  busy_duration_ = 0;
  seven_ones_ = 0;
  stuck_ = 0;
}

void Demodulator::hdlc_bit(bool bit) {
  if (bit) {
    // Seven ones in a row cannot occur in stuffed data or in a flag. Testing for equality counts a
    // longer run once.
    if (++ones_run_ == 7) {
      ++seven_ones_;
      capture_aborted_ = capture_aborted_ || collecting_;
    }
  } else {
    ones_run_ = 0;
  }
  if (collecting_) {
    // The capture has outgrown its buffer: it is reported if long enough, and collecting stops
    // until the next flag.
    if (raw_count_ >= kRawBits) {
      std::array<std::uint8_t, kMaxCaptureOctets + 1> octets;
      const UnstuffResult r = unstuff_bits(raw_.data(), raw_count_, octets);
      if (r.data_bits >= kMinDataBits) queue_rejected(octets.data(), r.data_bits / 8, false, false, false);
      collecting_ = false;
      raw_count_ = 0;
    } else {
      raw_[raw_count_++] = bit ? 1 : 0;
    }
  }
  shift_ = static_cast<std::uint8_t>((shift_ >> 1) | (bit ? 0x80 : 0x00));
  if (bits_seen_ < 8) ++bits_seen_;
  // Bits enter at the top, so after eight the first received is the lowest. The count keeps bits
  // from before a reset from completing a flag.
  if (shift_ != 0x7E || bits_seen_ < 8) return;
  if (busy_) set_packet_signal_active(true);
  if (collecting_) {
    // Eight bits since the last flag are the new flag itself, so nothing lay between. From the
    // fourth such flag in a row a long preamble no longer counts towards a forced close.
    if (raw_count_ == 8) {
      if (++empty_flags_ > 3) clear_busy_counters();
    } else {
      empty_flags_ = 0;
      if (raw_count_ > 7) {
        // The last eight collected bits are the closing flag: 160 collected bits hand over 152.
        // Counts under eight, such as seven when two flags share a zero, hold no frame.
        finish_capture(raw_count_ - 8);
        span_start_ = current_stream_index() == 0 ? 0 : current_stream_index() - 1;
        span_valid_ = true;
        // Comes after finish_capture, which copied the metrics into its event; the next frame then
        // gets an SNR and offset of its own. The closing flag also opens the next capture.
        clear_measurements();
        mixer_offset_ = 0.0;
        recompute_steps();
      }
    }
  }
  collecting_ = true;
  capture_aborted_ = false;
  raw_count_ = 0;
}

// Leaves the event's span untouched when no start is known; queue_frame reads the span's zero
// sample rate as that case.
void Demodulator::fill_span(FrameEvent& event) const {
  if (span_valid_ && span_counter_ > block_span_start_) {
    event.span_start_sample = span_start_;
    event.span_end_sample = current_stream_index();
    event.span_sample_rate_hz = config_.internal_sample_rate;
  }
}

void Demodulator::queue_rejected(const std::uint8_t* octets, std::size_t count, bool fcs_ok, bool ax25_ok,
                                 bool no_closing_flag) {
  FrameEvent e;
  e.kind = FrameEvent::kRejectedCapture;
  settle_metrics();
  e.metrics = metrics_;
  e.modem_sample = modem_sample_;
  // The octets are cut to what the packet can hold, while `raw_length` still tells the received
  // length up to its own limit.
  const std::size_t kept = std::min(count, kMaxPacketBytes);
  std::copy(octets, octets + kept, e.frame.bytes.begin());
  e.frame.length = static_cast<std::uint16_t>(kept);
  e.raw_length = static_cast<std::uint16_t>(std::min<std::size_t>(count, FrameEvent::kMaxRawLength));
  e.fcs_ok = fcs_ok;
  e.ax25_ok = ax25_ok;
  e.no_closing_flag = no_closing_flag;
  e.sequence = next_sequence();
  e.epoch = epoch_;
  captures_rejected_.fetch_add(1, std::memory_order_relaxed);
  if (!rejected_.push(e)) rejected_queue_drops_.fetch_add(1, std::memory_order_relaxed);
}

bool Demodulator::frame_sink_push(const FrameEvent& event) {
  // Counts the frame even when the queue is full; the loss is counted separately.
  frames_decoded_.fetch_add(1, std::memory_order_relaxed);
  if (frames_.push(event)) return true;
  frame_queue_drops_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The caller has already checked the octets, so the frame is marked good without another test. The
// check sequence is left out of the body but counted in `raw_length`.
void Demodulator::queue_frame(const std::uint8_t* octets, std::size_t count_with_fcs) {
  FrameEvent e;
  e.kind = FrameEvent::kFrame;
  settle_metrics();
  e.metrics = metrics_;
  e.modem_sample = modem_sample_;
  const std::size_t body = count_with_fcs - 2;
  std::copy(octets, octets + body, e.frame.bytes.begin());
  e.frame.length = static_cast<std::uint16_t>(body);
  e.raw_length = static_cast<std::uint16_t>(count_with_fcs);
  e.fcs_ok = true;
  e.ax25_ok = true;
  fill_span(e);
  // From the flag the capture began at (after the lock, only flags came
  // between it and the frame's bits), or else as many bit times back as the
  // frame has bits.
  const std::uint64_t end = current_stream_index();
  // Stuffed bits are not counted: 20 octets at 40 samples a bit reach back 6400 samples.
  const std::uint64_t bit_samples = static_cast<std::uint64_t>(count_with_fcs) * 8 * spb_;
  const std::uint64_t first = e.span_sample_rate_hz != 0 ? e.span_start_sample
                              : end > bit_samples        ? end - bit_samples
                                                         : 0;
  frame_extents_[next_extent_] = FrameExtent{first, end};
  // The extents form a ring in which the newest replaces the oldest.
  next_extent_ = (next_extent_ + 1) % kFrameExtents;
  ++frames_queued_;
  e.sequence = next_sequence();
  e.epoch = epoch_;
  frame_sink_push(e);
}

void Demodulator::finish_capture(std::size_t raw_count) {
  std::array<std::uint8_t, kMaxCaptureOctets + 1> octets;
  const UnstuffResult r = unstuff_bits(raw_.data(), raw_count, octets);
  if (r.data_bits < kMinDataBits) return;
  const std::size_t count = r.data_bits / 8;
  if (r.overlong || r.aborted || r.data_bits % 8 != 0) {
    queue_rejected(octets.data(), count, false, false, false);
    return;
  }
  if (!check_sequence_matches(octets.data(), count)) {
    queue_rejected(octets.data(), count, false, false, false);
    return;
  }
  if (!is_ui_frame(octets.data(), count - 2)) {
    queue_rejected(octets.data(), count, true, false, false);
    // The check sequence was right, so real packets are on the channel even though this one is no
    // UI frame.
    clear_busy_counters();
    return;
  }
  queue_frame(octets.data(), count);
  clear_busy_counters();
}

// Rescues a frame whose closing flag was lost with the carrier. The tail may hold octets made of
// noise, so up to four are cut, longest try first: 60 octets are tried at 60, 59, 58, 57 and 56.
// Incomplete last octets are ignored.
void Demodulator::salvage() {
  std::array<std::uint8_t, kMaxCaptureOctets + 1> octets;
  const UnstuffResult r = unstuff_bits(raw_.data(), raw_count_, octets);
  if (r.data_bits < kMinSalvageBits) return;
  const std::size_t n = r.data_bits / 8;
  for (std::size_t cut = 0; cut <= 4 && n >= cut; ++cut) {
    const std::size_t length = n - cut;
    if (length <= 17) break;
    if (fcs_matches(octets.data(), length)) {
      frames_salvaged_.fetch_add(1, std::memory_order_relaxed);
      queue_frame(octets.data(), length);
      return;
    }
  }
  queue_rejected(octets.data(), n, false, false, true);
}

void Demodulator::set_packet_signal_active(bool active) {
  if (packet_active_ == active) return;
  packet_active_ = active;
  // Published before the event is queued, so whoever acts on the event finds a snapshot at least
  // as new.
  publish();
  queue_state_event(active ? ModemEventType::reception_started : ModemEventType::reception_ended, active);
}

void Demodulator::set_channel_busy(bool busy) {
  if (busy_ == busy) return;
  if (busy) {
    // The floors are frozen here, before the signal can leak into them, and serve the SNR for the
    // whole busy spell.
    noise_snapshot_ = std::max(1e-12, floor_y_);
    inband_noise_snapshot_ = std::max(1e-15, floor_z_);
    metrics_.noise_floor_db = 10.0 * std::log10(noise_snapshot_);
    floor_db_pending_ = false;
    clear_measurements();
    if (valid_) {
      mixer_offset_ = 0.0;
      recompute_steps();
    }
    busy_ = true;
    clear_busy_counters();
    busy_age_ = -1;
    publish();
    queue_state_event(ModemEventType::channel_busy, true);
    return;
  }
  const bool was_packet = packet_active_;
  // Has to run first: the lines below drop the bits, the span and the measurements that a salvaged
  // frame needs.
  if (was_packet && collecting_) salvage();
  // Every close re-seeds the floors or leaves an idle channel for them to track.
  floor_measured_ = true;
  busy_ = false;
  clear_busy_counters();
  busy_age_ = -1;
  // Both flags change before one publication, so no snapshot shows a packet on an idle channel.
  packet_active_ = false;
  publish();
  queue_state_event(ModemEventType::channel_busy, false);
  if (was_packet) queue_state_event(ModemEventType::reception_ended, false);
  locked_ = false;
  collecting_ = false;
  raw_count_ = 0;
  acq_known_ = false;
  skip_next_bit_ = false;
  span_valid_ = false;
  shift_ = 0;
  bits_seen_ = 0;
  ones_run_ = 0;
  prev_phase_known_ = false;
  mixer_offset_ = 0.0;
  recompute_steps();
  // Comes after the events above, which still carry the spell's last figures.
  clear_measurements();
}

// Measures how regularly the tones alternate. Crossing times are folded by the bit period and
// averaged as unit vectors: data at the bit rate gives a coherence near 1, noise a low one.
// carrier_step reads it to tell a signal from raised noise.
void Demodulator::learner_step(double w) {
  LearnerState& l = learner_;
  if (l.since_update >= 0) ++l.since_update;
  if (fill_ < spb_) {
    l.prev_w = w;
    l.prev_known = true;
    return;
  }
  // Straight-line interpolation between samples: a step from 0.3 to -0.1 crosses at 0.3 / 0.4,
  // three quarters of the way.
  if (l.prev_known && (w >= 0.0) != (l.prev_w >= 0.0) && l.prev_w != w) {
    l.last_crossing = static_cast<double>(span_counter_) - 1.0 + l.prev_w / (l.prev_w - w);
  }
  l.prev_w = w;
  l.prev_known = true;
  int direction = -1;
  // A change counts once `w` has passed 0.15 on the other side, so wobble around zero is ignored;
  // the time used is still that of the last zero crossing.
  if (!l.armed) {
    if (std::abs(w) >= 0.15) {
      l.armed = true;
      l.high = w > 0.0;
    }
  } else if (l.high && w <= -0.15) {
    direction = 0;
    l.high = false;
  } else if (!l.high && w >= 0.15) {
    direction = 1;
    l.high = true;
  }
  if (direction < 0) return;
  const double period = spb_;
  // Rising and falling crossings are kept apart, because a bias in `w` shifts the two in opposite
  // ways and would look like irregularity.
  const auto d = static_cast<std::size_t>(direction);
  double error = l.last_crossing - l.reference[d];
  // Folds the error to within half a period: with a period of 40, an error of 83 becomes 3.
  error -= std::round(error / period) * period;
  const double angle = kTwoPi * error / period;
  l.mean_cos[d] += (std::cos(angle) - l.mean_cos[d]) / 32.0;
  l.mean_sin[d] += (std::sin(angle) - l.mean_sin[d]) / 32.0;
  l.coherence = 0.5 * (std::hypot(l.mean_cos[0], l.mean_sin[0]) + std::hypot(l.mean_cos[1], l.mean_sin[1]));
  // The reference jumps to the nearest period and then moves a tenth of the error, which lets it
  // follow a slow clock difference.
  l.reference[d] = l.last_crossing - 0.9 * error;
  l.since_update = 0;
}

KELDRIN_NO_FUZZ_COVERAGE void Demodulator::carrier_step(double x, double e_mark, double e_space, double w,
                                                         Carried& run) {
  double inband2 = x * x;
  if (inband_on_) {
    const double b = inband_lp_.step(inband_hp_.step(x));
    inband2 = b * b;
  }
  // The detector's power, floor and tone fraction are all taken in band: with
  // white noise over the whole audio band the tones hardly move the wide-band
  // power, and the carrier would not open far above the decodable level.
  const double x2 = inband2;
  power_o_ += 0.0025 * (x2 - power_o_);
  // The in-band power follows the same input from the same start.
  power_q_ = power_o_;
  // These means feed the stuck-carrier test, which filtered branches do not use.
  if (role_ != DemodRole::filtered_branch) {
    run.fast += fast_alpha_ * (power_q_ - run.fast);
    run.slow += slow_alpha_ * (run.fast - run.slow);
    run.slow_sq += slow_alpha_ * (run.fast * run.fast - run.slow_sq);
  }
  run.peak = std::max(std::abs(x), 0.999 * run.peak);
  const double spb2 = static_cast<double>(spb_) * spb_;
  // Share of the in-band power that the stronger tone holds: near 1 for a clean tone, clamped
  // because the two measures lag differently. The least divisor covers silence.
  const double c = std::clamp(2.0 * std::max(e_mark, e_space) / spb2 / std::max(1e-18, power_o_), 0.0, 1.0);
  run.tone_w += 0.025 * (c - run.tone_w);
  run.tone_v += tone_v_alpha_ * (c - run.tone_v);
  const double contrast = std::abs(w);
  metrics_.tone_contrast = contrast;
  rms_pending_ = true;
  metrics_.peak_level = run.peak;

  const bool full = fill_ >= spb_;
  const double open_frac = open_frac_;
  const double close_frac = close_frac_;
  if (warmup_ < warmup_len_) {
    ++warmup_;
    // During warm-up the floors copy the current power, as long as no tone is heard that would be
    // learned as noise.
    const bool quiet = !(full && run.tone_w >= close_frac);
    if (quiet) {
      floor_y_ = std::max(1e-12, power_o_);
      floor_z_ = std::max(1e-15, power_q_);
      // The in-band power is a mean with a memory of about 800 samples
      // (its step is 0.0025): the SNR's noise carries on from it as from
      // that many samples.
      quiet_z_ = 799;
    }
    // Silence (a sound card fed nothing until the squelch opens) leaves a
    // floor under the open test's least level: it says nothing about the
    // channel's noise, which may open the carrier as soon as it arrives.
    floor_measured_ = quiet && open_ratio_ * floor_y_root() >= kLeastOpenLevel;
  }
  const double level = std::sqrt(power_o_);
  // All have to hold at once. With a floor of RMS 0.002 and a ratio of 3 the level must exceed
  // 0.006, and the tone share and contrast must agree.
  const bool open_candidate = full && level > std::max(open_ratio_ * floor_y_root(), kLeastOpenLevel) &&
                              run.tone_w >= open_frac && contrast >= 0.1;
  const bool hold = full && run.tone_w >= close_frac && contrast >= 0.08;

  if (!busy_) {
    // One sample that fails starts the attack over, so the conditions must hold without a break
    // for `attack_len_` samples.
    attack_ = open_candidate ? attack_ + 1 : 0;
    if (attack_ >= attack_len_) {
      attack_ = 0;
      hang_ = 0;
      set_channel_busy(true);
    }
  } else {
    ++busy_duration_;
    bool closed = false;
    if (role_ == DemodRole::filtered_branch) {
      const bool over_limit = branch_limit_ > 0 && busy_duration_ >= branch_limit_;
      // Many runs of seven ones over 3.5 s, with no frame or flag sequence to clear them, mean
      // that the branch is decoding noise.
      const bool noisy = busy_duration_ >= noisy_busy_len_ && seven_ones_ > 15;
      if (over_limit || noisy) {
        // The floor is raised to the present power; left low, the same noise would open the
        // carrier again at once.
        floor_y_ = std::max(1e-12, power_o_);
        floor_z_ = std::max(1e-15, power_q_);
        hang_ = 0;
        set_channel_busy(false);
        closed = true;
      }
    } else {
      const double coherence = learner_.coherence;
      const double n = run.slow;
      if (stuck_ > 0) {
        // The reference follows a falling level slowly and does not follow a rising one, so a
        // later rise stands out against it.
        if (n < stuck_reference_) stuck_reference_ += (4.0 / rate_) * (n - stuck_reference_);
        // Power doubled during a doubtful spell: something new has arrived, so the age starts here
        // and the stuck count begins again.
        if (n > 2.0 * stuck_reference_) {
          busy_age_ = 0;
          stuck_ = 0;
        }
      }
      if (stuck_ == 0) stuck_reference_ = n;
      // Over a floor that was never measured the carrier may have opened on
      // the channel's own noise, which neither rises later nor looks less
      // steady than a carrier (in-band noise power varies by only a few per
      // cent over 50 ms): such a spell ages from its open, and only coherence
      // or a tone keeps the release away.
      if (busy_age_ < 0 && !floor_measured_) busy_age_ = 0;
      if (busy_age_ >= 0) ++busy_age_;
      // Variance over mean squared: a steady envelope stays under 0.05 and is taken for a carrier.
      const bool steady = floor_measured_ && n > 1e-12 && run.slow_sq / (n * n) - 1.0 < 0.05;
      if (coherence >= 0.5 || run.tone_v >= 0.85 || steady) {
        stuck_ = 0;
        stuck_reference_ = n;
      } else if (learner_.since_update >= 0 && learner_.since_update < 8ll * spb_ && coherence < 0.35) {
        ++stuck_;
        level_avg_ += (10.0 / rate_) * (x2 - level_avg_);
      }
      // Both times must have passed, 4 s of irregular crossings and 6 s of age, before the channel
      // is declared noise.
      if (stuck_ >= stuck_len_ && busy_age_ >= stuck_age_len_) {
        floor_y_ = std::max(1e-12, std::min(level_avg_, power_o_));
        floor_z_ = std::max(1e-15, power_q_);
        set_channel_busy(false);
        closed = true;
      }
    }
    // A forced close has already reset the carrier; running the hang test after it would close it
    // twice.
    if (!closed) {
      if (level > std::max(hang_ratio_ * floor_y_root(), 0.00195) && hold) {
        hang_ = 0;
      } else if (++hang_ >= hang_len_) {
        hang_ = 0;
        set_channel_busy(false);
      }
    }
  }

  // Looser than the open test, so the floors stop learning from a signal that is still in its
  // attack time.
  const bool signal_like = open_candidate || (full && c >= 0.75 * open_frac && contrast >= 0.08);
  auto track = [&](double& floor, double value, double minimum) {
    // The SNR's noise starts as the plain mean of the quiet samples since
    // the reset, so a frame heard soon after it is measured against the
    // channel's noise, not against what the reset left.
    const double step = &floor == &floor_z_ ? std::max(1.0 / static_cast<double>(++quiet_z_), 0.0001) : 0.0001;
    // After a quiet warm-up the SNR floor's step begins at 1/800 and shrinks until it settles at
    // 0.0001, after 10000 quiet samples.
    floor = std::max(minimum, floor + step * (value - floor));
  };
  // The floors stand still while the carrier is open. On an idle channel a smoothed power over 10
  // times the floor is first taken for a passing burst: for the freeze budget, 150 ms by default,
  // the floor may fall but not rise. After that the higher level is accepted as the new noise.
  auto floor_rule = [&](double& floor, double smoothed, double value, std::uint64_t& freeze, double minimum) {
    if (smoothed <= 10.0 * floor) {
      freeze = 0;
      if (!busy_ && !signal_like) track(floor, value, minimum);
    } else if (!busy_) {
      if (freeze < freeze_budget_) {
        ++freeze;
        if (value < floor && !signal_like) track(floor, value, minimum);
      } else if (!signal_like) {
        track(floor, value, minimum);
      }
    }
  };
  floor_rule(floor_y_, power_o_, x2, freeze_y_, 1e-12);
  floor_rule(floor_z_, power_q_, inband2, freeze_z_, 1e-15);
  // The logarithm is put off rather than taken for each sample. Once an SNR is valid, the figure
  // set from its frozen noise stands instead.
  if (!metrics_.snr_valid) {
    floor_db_source_ = floor_y_;
    floor_db_pending_ = true;
  }
}

// Each counter is read by itself, so they need not all stem from one instant; epoch, generation
// and the two flags come from a single snapshot and do belong together.
ModemRuntimeStats Demodulator::stats() const {
  ModemRuntimeStats s;
  s.frames_decoded = frames_decoded_.load(std::memory_order_relaxed);
  s.captures_rejected = captures_rejected_.load(std::memory_order_relaxed);
  s.frames_salvaged = frames_salvaged_.load(std::memory_order_relaxed);
  s.frames_rescued = frames_rescued_.load(std::memory_order_relaxed);
  s.frame_queue_drops = frame_queue_drops_.load(std::memory_order_relaxed);
  s.rejected_queue_drops = rejected_queue_drops_.load(std::memory_order_relaxed);
  s.event_queue_drops = event_queue_drops_.load(std::memory_order_relaxed);
  s.diagnostic_queue_drops = diagnostic_queue_drops_.load(std::memory_order_relaxed);
  s.receive_discontinuities = receive_discontinuities_.load(std::memory_order_relaxed);
  s.transmit_discontinuities = transmit_discontinuities_.load(std::memory_order_relaxed);
  s.sample_rate_mismatches = sample_rate_mismatches_.load(std::memory_order_relaxed);
  const Snapshot snap = snapshot();
  s.epoch = snap.epoch;
  s.last_sequence = last_sequence_.load(std::memory_order_relaxed);
  s.snapshot_generation = snap.generation;
  s.channel_busy = snap.channel_busy;
  s.packet_signal_active = snap.packet_signal_active;
  return s;
}

void Demodulator::reset_transmit() {
  tx_count_ = 0;
  tx_next_ = 0;
  tx_sample_in_bit_ = 0;
  tx_rendered_ = 0;
  tx_total_ = 0;
  tx_mark_ = true;
  tx_phase_ = 0.0;
  tx_active_ = false;
  tx_started_ = false;
  tx_expected_ = 0;
}

// Returns false while another frame is being sent or when the body is no valid UI frame, leaving
// the transmitter as it was. Otherwise all bits are laid out now, so render has nothing left to
// build.
bool Demodulator::begin_transmit_frame(PacketView frame) {
  if (!valid_ || tx_active_) return false;
  if (frame.data == nullptr || frame.size > kMaxPacketBytes) return false;
  const std::span<const std::uint8_t> body(frame.data, frame.size);
  if (!link::ax25::validate_ui_frame_body(body)) return false;
  reset_transmit();
  const std::size_t preamble = flag_count(config_.afsk_baud, config_.tx_delay_ms);
  const std::size_t tail = flag_count(config_.afsk_baud, config_.tx_tail_ms);
  // A bound taken before any bit is written: stuffing adds at most one bit per five, so ten a body
  // octet is enough. 100 octets with 45 and 2 flags need 1000 + 360 + 16 + 28 = 1404.
  if (10 * frame.size + 8 * preamble + 8 * tail + 28 > kTxBits) return false;
  auto put = [&](std::uint8_t bit) {
    if (tx_count_ < kTxBits) tx_bits_[tx_count_++] = bit;
  };
  auto flags = [&](std::size_t n) {
    for (std::size_t f = 0; f < n; ++f) {
      // Flags bypass the stuffing below; a zero put after their fifth one would make them
      // unrecognizable.
      for (int b = 0; b < 8; ++b) put(static_cast<std::uint8_t>((0x7E >> b) & 1));
    }
  };
  flags(preamble);
  const std::uint16_t fcs = link::ax25::ax25_fcs(body);
  // Runs on across octets and into the check sequence, since the receiver counts ones without
  // regard to octet borders. 0xFF as the first octet goes out as five ones, a zero and three ones.
  std::uint32_t ones = 0;
  auto octet = [&](std::uint8_t value) {
    for (int b = 0; b < 8; ++b) {
      const std::uint8_t bit = static_cast<std::uint8_t>((value >> b) & 1);
      put(bit);
      if (bit == 0) {
        ones = 0;
      } else if (++ones == 5) {
        put(0);
        ones = 0;
      }
    }
  };
  for (const std::uint8_t value : body) octet(value);
  octet(static_cast<std::uint8_t>(fcs & 0xFF));
  octet(static_cast<std::uint8_t>(fcs >> 8));
  flags(tail);
  tx_total_ = static_cast<std::uint64_t>(tx_count_) * spb_;
  tx_active_ = tx_count_ > 0;
  return tx_active_;
}

// Clears the buffer first, so whatever the frame does not fill is silence, and returns the samples
// that belong to the frame. Call it with consecutive blocks until the frame is done.
std::size_t Demodulator::render(MutableAudioFrameView audio) {
  if (audio.count == 0 || audio.samples == nullptr) return 0;
  std::fill(audio.samples, audio.samples + audio.count, 0.0f);
  if (!valid_ || !tx_active_) return 0;
  if (audio.sample_rate_hz != config_.internal_sample_rate) {
    sample_rate_mismatches_.fetch_add(1, std::memory_order_relaxed);
    transmit_discontinuities_.fetch_add(1, std::memory_order_relaxed);
    queue_state_event(ModemEventType::transmit_aborted, false, AudioFaultReason::SampleRateMismatch);
    reset_transmit();
    return 0;
  }
  // Tone phase and bit position run on from block to block, so a gap would break the signal; the
  // frame is aborted, not resumed.
  if (tx_started_ && audio.first_sample_index != tx_expected_) {
    transmit_discontinuities_.fetch_add(1, std::memory_order_relaxed);
    queue_state_event(ModemEventType::transmit_aborted, false, AudioFaultReason::SampleIndexDiscontinuity);
    reset_transmit();
    return 0;
  }
  tx_started_ = true;
  const double ramp = std::max(1.0, std::trunc(0.005 * rate_));
  const bool balance = config_.afsk_emphasis_mode == 1 && config_.afsk_tx_tone_balance;
  const double gain = config_.tx_gain;
  const double mark_step = kTwoPi * config_.afsk_mark_hz / rate_;
  const double space_step = kTwoPi * config_.afsk_space_hz / rate_;
  std::size_t written = 0;
  while (written < audio.count && tx_active_) {
    // NRZI: a 0 switches the tone at the start of its bit, a 1 keeps it.
    if (tx_sample_in_bit_ == 0 && tx_bits_[tx_next_] == 0) tx_mark_ = !tx_mark_;
    const double n = static_cast<double>(tx_rendered_);
    // Fades in and out over 5 ms, 240 samples at 48000 Hz, to avoid clicks: sample 0 is silent,
    // sample 120 at half level, and the end mirrors this.
    const double envelope = std::min({1.0, n / ramp, (static_cast<double>(tx_total_) - n) / ramp});
    double value = std::sin(tx_phase_) * gain * envelope;
    if (balance && tx_mark_) value *= config_.afsk_tx_tone_balance_gain;
    audio.samples[written] = std::isfinite(value) ? static_cast<float>(std::clamp(value, -1.0, 1.0)) : 0.0f;
    // One phase serves both tones, so a switch changes the speed of the wave without a jump. The
    // step is under a full turn, so a single subtraction keeps the phase in range.
    tx_phase_ += tx_mark_ ? mark_step : space_step;
    if (tx_phase_ >= kTwoPi) tx_phase_ -= kTwoPi;
    ++tx_rendered_;
    ++written;
    if (++tx_sample_in_bit_ >= spb_) {
      tx_sample_in_bit_ = 0;
      if (++tx_next_ >= tx_count_) tx_active_ = false;
    }
  }
  tx_expected_ = audio.first_sample_index + written;
  return written;
}

}  // namespace tandrel::ax1200::detail
