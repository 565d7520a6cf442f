/*
 * Receives FSQ tones from audio frames and renders text as FSQ audio, using rates, tone bank and
 * thresholds that configure derives for both directions. A received frame is checked, cut into
 * runs, passed through the optional equalizer into the tone analyzer, and each finished hop goes
 * to the symbol tracker; results gather in the shared events object until polled. Transmit text
 * becomes a tone list that render walks sample by sample over successive frames. Each frame is
 * expected to start where the last one ended: a gap resets reception and aborts a transmission.
 */
#include "core/fsq/fsq_modem.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <numbers>
#include <string>

#include "core/audio/flush_denormals.h"
#include "core/fsq/fsq_reception_events.h"
#include "core/fsq/fsq_symbol_tracker.h"
#include "core/fsq/fsq_tone_analyzer.h"

namespace tandrel::native {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kTxAmplitude = 0.8;
// The longest run of samples handed to the analyzer at once.
constexpr std::size_t kReceiveRunSamples = 512;

// Prints six decimals, so 12.5 becomes 12.500000; snprintf cuts anything longer than 63
// characters.
std::string format_f(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

// A variable set to an empty string still counts as set, and build_equalizer takes that as a
// requested pin.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// strtod takes a leading number and ignores the rest. Text without a number gives 0.0, and inf or
// nan can come through, so slopes are tested with isfinite before they join the bank.
double read_decimal(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The value must be non-negative and fit 32 bits; configure calls this only after config_valid has
// bounded the rates.
std::uint32_t round_u32(double value) { return static_cast<std::uint32_t>(std::round(value)); }

}  // namespace

// These equal the single-lane rates that fsq_mode.cpp derives, for example 8.7890625 / 2.25 =
// 3.90625, so the two must change together.
double FsqModem::base_symbol_rate(Speed speed) {
  switch (speed) {
    case Speed::baud2: return 1.953125;
    case Speed::baud3: return 2.9296875;
    case Speed::baud4_5: return 3.90625;
    case Speed::baud6: return 5.859375;
  }
  // An unknown speed ends here, and configure then rejects the configuration because symbol_rate
  // is not above 0.
  return 0.0;
}

struct FsqModem::Impl {
  // Members are initialised in declaration order, so events must stay declared ahead of the
  // analyzer and tracker built from it, and the analyzer ahead of the tracker.
  explicit Impl() : events(detail::next_modem_instance_id()), analyzer(events), tracker(events, analyzer) {}

  detail::FsqReceptionEvents events;
  detail::FsqToneAnalyzer analyzer;
  detail::FsqSymbolTracker tracker;

  // Configuration.
  ModemConfig config{};
  bool config_valid = false;
  double symbol_rate = 0.0;
  double tone_spacing_hz = kBaseToneSpacingHz;
  int guard_tones = 8;
  // Follows guard_tones: 8 guard tones give 8 * 8 + 129 = 193 bins.
  std::uint64_t bank_bins = 193;
  std::uint32_t hop_samples = 1;
  double hops_per_symbol = 8.0;
  std::uint32_t busy_hops_needed = 1;
  std::uint32_t clear_hops_needed = 2;
  std::int32_t hold_hops_limit = 8;
  std::int32_t hold_weak_step = 1;
  std::unique_ptr<AdaptiveRxEqualizer> equalizer;
  // Set when a slope is forced; the equalizer is then never allowed to adapt until build_equalizer
  // clears this on the next configure.
  bool adaptation_frozen = false;
  bool pin_requested = false;
  double pinned_slope = 0.0;
  // Also true when no pin was requested, so false means that a requested slope is not in effect.
  bool pin_honoured = true;
  double reported_emphasis_slope = 0.0;
  // Limits the mismatch note to one per unbroken series of mismatched frames; a matching frame, a
  // reset or a new configuration arms it again.
  bool rate_mismatch_reported = false;

  // Transmitter.
  std::vector<std::uint8_t> tx_symbols;
  std::vector<std::uint8_t> tx_tones;
  // Runs one past the end of tx_tones when the last tone finishes, so it may be used as an index
  // only while tx_complete is false.
  std::uint64_t tx_tone_index = 0;
  std::uint64_t tx_samples_rendered = 0;
  // Fraction of the current tone already sent, kept apart from the oscillator phase, which carries
  // on across tone changes.
  double tx_symbol_phase = 0.0;
  double tx_oscillator_phase = 0.0;
  bool tx_complete = true;
  bool tx_started = false;
  std::uint64_t tx_next_sample_index = 0;

  // Bins lie a quarter of a tone spacing apart, symmetric about the centre. With 8 guard tones,
  // bin 0 is at (0 - 32) / 4 - 16 = -24 spacings, bin 96 at the centre and bin 192 at +24.
  double bin_frequency(std::uint64_t k) const {
    return ((static_cast<double>(k) - 4.0 * guard_tones) * 0.25 - 16.0) * tone_spacing_hz +
           config.center_frequency_hz;
  }

  void queue_note(std::string_view text, bool forced) {
    events.queue_event_raw(ModemEventType::diagnostic, text, SignalMetrics{}, forced);
  }

  // Goes from the largest value to 1, so advancing never yields epoch 0.
  void advance_stream_epoch() {
    events.stream_epoch =
        events.stream_epoch == std::numeric_limits<std::uint64_t>::max() ? 1 : events.stream_epoch + 1;
  }

  // A receive rate of 0 means that reception uses the internal rate.
  std::uint32_t receive_rate() const {
    return config.receive_sample_rate != 0 ? config.receive_sample_rate : config.internal_sample_rate;
  }

  // Any trace of a reception counts, even text without an open reception, so that callers close it
  // through finish_reception before the state is wiped.
  bool reception_active() const {
    return analyzer.busy || analyzer.reception_open || analyzer.lock_reported || events.reception != 0 ||
           !events.decoded_text.empty();
  }

  void finish_reception(detail::ReceptionEnd end) { tracker.finish_reception(end); }

  // Wipes a reception without ending it, so callers first run finish_reception if one is active.
  // keep_levels is true after gaps and rate mismatches, where the same receiver carries on, and
  // false for a new configuration or reset_receive.
  void reset_receive_state(bool keep_levels) {
    events.clear_decoding();
    events.clock.sample_rate = receive_rate();
    events.reset_confidence();
    events.characters_decoded = 0;
    events.reception_flags = 0;
    events.symbol_flags = 0;
    tracker.reset_symbol_tracking();
    analyzer.reset_receive_state(keep_levels);
    tracker.return_to_centre_pending = false;
    tracker.rereference_count = 0;
  }

  void process_receive_audio(AudioFrameView audio);
  // process_receive_audio in parts: the frame's checks (false when no sample
  // is to be processed), runs of samples, then the frame's end.
  bool begin_receive_frame(AudioFrameView audio);
  std::size_t receive_run_length(AudioFrameView audio, std::size_t i) const;
  // The run's samples as the analyzer takes them, and the clock as it reads
  // at the run's last sample.
  void condition_receive_run(AudioFrameView audio, std::size_t i, std::size_t count, double* run,
                             RxEqFirShare* fir_share = nullptr);
  void end_receive_frame(AudioFrameView audio);
  void reset_receive_continuity(bool announce);

  // Leaves tx_complete true, which makes render give silence and lets try_begin_transmit accept
  // new text. The tone list is empty from here on.
  void abandon_transmission() {
    tx_symbols.clear();
    tx_tones.clear();
    tx_complete = true;
    tx_started = false;
    tx_next_sample_index = 0;
    tx_tone_index = 0;
    tx_samples_rendered = 0;
    tx_symbol_phase = 0.0;
    tx_oscillator_phase = 0.0;
  }

  void configure(const ModemConfig& next, bool initial);
  void build_equalizer();
  FsqTransmitStatus try_begin_transmit(std::string_view text, bool strict);
  std::size_t render(MutableAudioFrameView audio);
};

// The order matters: the old reception is closed while its configuration is still in force,
// spacing and guard tones precede the bank limits, and hop sizes precede the analyzer and tracker
// parameters. An invalid configuration still replaces the old one and resets the state, but audio
// is then refused in both directions.
void FsqModem::Impl::configure(const ModemConfig& next, bool initial) {
  if (!initial) {
    if (reception_active()) finish_reception(detail::ReceptionEnd::reconfigured);
    advance_stream_epoch();
  }
  config = next;
  events.diagnostics_enabled = config.diagnostics_enabled;
  // Reading 0 as 1 keeps the rate and spacing above zero, but the range test below still rejects a
  // multiplier of 0.
  const std::uint32_t multiplier = config.fast_multiplier == 0 ? 1 : config.fast_multiplier;
  symbol_rate = base_symbol_rate(config.fsq_speed) * multiplier;
  tone_spacing_hz = kBaseToneSpacingHz * multiplier;
  guard_tones = 8;
  if (config.fast_multiplier >= 6) {
    // Wide spacings need fewer guard tones to cover 160 Hz on each side: a spacing of 50 Hz would
    // give ceil(3.2) = 4. The result stays within 3 to 8.
    guard_tones = std::clamp(static_cast<int>(std::ceil(160.0 / tone_spacing_hz)), 3, 8);
  }
  bank_bins = 8 * static_cast<std::uint64_t>(guard_tones) + 129;

  const double low = bin_frequency(0);
  const double high = bin_frequency(bank_bins - 1);
  const double rate = receive_rate();
  // The bank must fit below both rates' Nyquist: it is heard at one and
  // rendered at the other.
  const double slower = std::min<double>(config.internal_sample_rate, receive_rate());
  // With 8000 Hz internal and 48000 Hz receive, the slower rate decides, and the top bin must lie
  // below 0.95 * 4000 = 3800 Hz.
  config_valid = config.internal_sample_rate >= 1000 && receive_rate() >= 1000 && symbol_rate > 0.0 &&
                 std::isfinite(config.center_frequency_hz) && std::isfinite(config.squelch_db) &&
                 config.fast_multiplier >= 1 && config.fast_multiplier <= 7 && low > 0.0 &&
                 high < 0.95 * slower / 2.0;
  // Equal or reversed passband limits switch this test off.
  if (config_valid && config.passband_low_hz < config.passband_high_hz) {
    config_valid = low >= config.passband_low_hz && high <= config.passband_high_hz;
  }

  rate_mismatch_reported = false;
  // A transmission in progress does not survive, as its remaining tones would be rendered at the
  // new rate and spacing.
  abandon_transmission();

  if (config_valid) {
    const double samples_per_symbol = rate / symbol_rate;
    // At 8000 Hz and 3.90625 baud a symbol is 2048 samples and a hop 256.
    hop_samples = std::max<std::uint32_t>(1, round_u32(samples_per_symbol / 8.0));
    // Since hop_samples is rounded to a whole number, this can differ a little from 8, and the
    // tracker is given the real quotient.
    hops_per_symbol = samples_per_symbol / hop_samples;
    const double hop_seconds = hop_samples / rate;
    // The times are turned into hop counts. For 256-sample hops at 8000 Hz (0.032 s), 0.0625 s
    // gives 2 hops, 0.25 s gives 8 and 0.45 s gives 14.
    busy_hops_needed = std::max<std::uint32_t>(1, round_u32(0.0625 / hop_seconds));
    clear_hops_needed = std::max<std::uint32_t>(2, round_u32(0.25 / hop_seconds));
    hold_hops_limit = std::clamp(static_cast<std::int32_t>(std::round(0.45 / hop_seconds)), 8, 24);
    // A single-width hold drains within one symbol of weak hops that still
    // carry audio. At 4.5 and 6 baud 0.45 s is two to three symbols, and in
    // the noise after a frame's last tone chance peaks refill it and are read
    // as further tones that spoil the frame's end; a weak run of a symbol
    // has cost that symbol anyway. Silence still ends it as before.
    const auto symbol_hops = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::lround(hops_per_symbol)));
    // Division rounded up: a limit of 14 with 8 hops per symbol gives a step of 2, so a full hold
    // drains in 7 weak hops. Wider modes keep a step of 1.
    hold_weak_step = multiplier == 1 ? (hold_hops_limit + symbol_hops - 1) / symbol_hops : 1;
  }

  detail::FsqToneAnalyzer::Params params;
  params.sample_rate = rate;
  params.centre_hz = config.center_frequency_hz;
  params.spacing_hz = tone_spacing_hz;
  params.guard_tones = guard_tones;
  params.bins = static_cast<std::size_t>(bank_bins);
  params.hop_samples = hop_samples;
  params.squelch_db = config.squelch_db;
  params.busy_hops_needed = busy_hops_needed;
  params.clear_hops_needed = clear_hops_needed;
  params.valid = config_valid;
  analyzer.set_params(params);
  detail::FsqSymbolTracker::Params tracking;
  tracking.hops_per_symbol = hops_per_symbol;
  tracking.hold_hops_limit = hold_hops_limit;
  tracking.hold_weak_step = hold_weak_step;
  tracking.hop_samples = hop_samples;
  tracking.afc_enabled = config.afc_enabled;
  tracker.set_params(tracking);

  // Uses the bank limits and symbol_rate set above. The old equalizer is dropped along with what
  // it had learned.
  build_equalizer();
  reset_receive_state(false);

  if (!config_valid) {
    queue_note("Unsupported FSQ modem configuration: sample rate or tone bank is invalid", true);
    return;
  }
  if (config.afc_enabled) {
    queue_note("FSQ AFC enabled: common receive-frequency offset will be tracked continuously", false);
  }
  queue_note("FSQ thresholds: occupancy squelch=" + format_f(config.squelch_db) + " dB, acquisition plateau=" +
                 format_f(12.5) + " dB, synced transition=" + format_f(11.0) + " dB, tracking plateau=" +
                 format_f(10.0) + " dB",
             false);
  if (!initial) queue_note("FSQ modem reconfigured", false);
}

// Returns true only when there are samples to process. A rate mismatch resets the receiver and
// drops the frame, while a gap resets it and then takes the frame as the start of a new stretch.
bool FsqModem::Impl::begin_receive_frame(AudioFrameView audio) {
  if (!config_valid) return false;
  detail::FsqSampleClock& clock = events.clock;
  if (audio.sample_rate_hz != receive_rate()) {
    if (!rate_mismatch_reported) {
      rate_mismatch_reported = true;
      queue_note("Receive frame sample rate does not match the configured internal rate", true);
    }
    if (reception_active()) finish_reception(detail::ReceptionEnd::sample_rate_mismatch);
    advance_stream_epoch();
    reset_receive_state(true);
    return false;
  }
  rate_mismatch_reported = false;
  // After a frame that starts at 1000 with 512 samples, the next must start at 1512; a repeat
  // counts as a break just as a gap does.
  if (clock.stream_running && audio.first_sample_index != clock.next_expected_index) {
    // Read before the reception is finished and the state reset, so the event describes the signal
    // as it was before the break.
    const SignalMetrics metrics = events.event_metrics();
    if (reception_active()) finish_reception(detail::ReceptionEnd::stream_discontinuity);
    advance_stream_epoch();
    if (equalizer) equalizer->reset();
    reset_receive_state(true);
    events.queue_event_raw(ModemEventType::receive_discontinuity, "Receive stream discontinuity reset symbol timing",
                           metrics, false);
  }
  if (!clock.has_first_audio) {
    clock.has_first_audio = true;
    // Taken together with the sample index below, giving one point that ties sample positions to
    // the steady clock.
    clock.first_audio_time = std::chrono::steady_clock::now();
    clock.first_sample_index = audio.first_sample_index;
  }
  clock.stream_running = true;
  if (audio.count == 0) {
    // The caller skips end_receive_frame when this returns false, so the expected index is set
    // here.
    clock.next_expected_index = audio.first_sample_index;
    return false;
  }
  return true;
}

// For 256-sample hops, a frame of 1000 samples that starts on a hop boundary is cut into 256, 256,
// 256 and 232. Callers advance by this length alone, so samples_to_boundary has to be at least 1.
std::size_t FsqModem::Impl::receive_run_length(AudioFrameView audio, std::size_t i) const {
  return std::min({audio.count - i, analyzer.samples_to_boundary(), kReceiveRunSamples});
}

void FsqModem::Impl::condition_receive_run(AudioFrameView audio, std::size_t i, std::size_t count, double* run,
                                           RxEqFirShare* fir_share) {
  if (equalizer) {
    // Adaptation is limited to idle time, so the slope does not shift under a reception in
    // progress.
    equalizer->set_adaptation_allowed(!analyzer.reception_open && !analyzer.lock_reported &&
                                      events.decoded_text.empty() && !adaptation_frozen);
  }
  for (std::size_t j = 0; j < count; ++j) run[j] = detail::fsq_receive_sample(audio.samples[i + j]);
  if (equalizer) equalizer->process_block(run, count, fir_share);
  detail::FsqSampleClock& clock = events.clock;
  // Index of the run's last sample, so count must be at least 1.
  clock.last_processed_index = audio.first_sample_index + i + count - 1;
  clock.has_last_processed = true;
  // The analyzer has not taken this run yet, hence the added count.
  clock.samples_processed = analyzer.samples_processed + count;
}

void FsqModem::Impl::process_receive_audio(AudioFrameView audio) {
  if (!begin_receive_frame(audio)) return;
  // The samples go to the analyzer in runs that end where a hop does, so its
  // bank keeps each detector in registers across the run. Nothing that the
  // equalizer's adaptation depends on changes inside a hop (only the hop's
  // evaluation changes it), and the clock reads as it did at the run's last
  // sample when the hop is evaluated.
  double run[kReceiveRunSamples];
  std::size_t i = 0;
  while (i < audio.count) {
    const std::size_t count = receive_run_length(audio, i);
    condition_receive_run(audio, i, count, run);
    i += count;
    // Asked again before each run, because the hop that ended the previous one may have changed
    // the tracker's answer.
    analyzer.second_tone_wanted = tracker.wants_second_tone();
    // The tracker handles the hop before the next run is conditioned, so a reception that opens
    // here already stops the equalizer from adapting on the following samples.
    if (analyzer.process_block(run, count)) tracker.on_hop(analyzer.measurement());
  }
  end_receive_frame(audio);
}

void FsqModem::Impl::end_receive_frame(AudioFrameView audio) {
  detail::FsqSampleClock& clock = events.clock;
  clock.next_expected_index = audio.first_sample_index + audio.count;
  // Compared once per frame, so several changes inside a frame give one note with the final slope.
  // The new value is remembered even when diagnostics are off.
  if (equalizer && equalizer->selected_slope_db_per_octave() != reported_emphasis_slope) {
    reported_emphasis_slope = equalizer->selected_slope_db_per_octave();
    if (config.diagnostics_enabled) {
      std::string note = "RX emphasis " + format_f(reported_emphasis_slope) + " dB/octave selected from idle statistics";
      if (const auto q90 = equalizer->selected_q90_db()) {
        note += " (idle Q90 " + format_f(*q90) + " dB";
        if (const auto raw = equalizer->raw_q90_db()) note += ", raw " + format_f(*raw) + " dB";
        note += ")";
      }
      queue_note(note, false);
    }
  }
}

// Takes the same steps in the same order as the break found in begin_receive_frame, except that
// the event is optional. The equalizer is reset too, which reset_receive does not do.
void FsqModem::Impl::reset_receive_continuity(bool announce) {
  const SignalMetrics metrics = events.event_metrics();
  if (reception_active()) finish_reception(detail::ReceptionEnd::stream_discontinuity);
  advance_stream_epoch();
  if (equalizer) equalizer->reset();
  reset_receive_state(true);
  if (announce) {
    events.queue_event_raw(ModemEventType::receive_discontinuity, "Receive stream discontinuity reset symbol timing",
                           metrics, false);
  }
}

// Runs on each configure and reads the environment anew, so a changed variable takes effect only
// then. The equalizer exists only for multipliers above 1 with conditioning enabled; otherwise the
// pointer stays null, and the receive code tests for that.
void FsqModem::Impl::build_equalizer() {
  equalizer.reset();
  adaptation_frozen = false;
  reported_emphasis_slope = 0.0;
  const auto pin = env("KELDRIN_FSQ_PIN_SLOPE");
  pin_requested = pin.has_value();
  pinned_slope = pin ? read_decimal(*pin) : 0.0;
  // Starts as not honoured when a pin is requested, so the early return below already reports the
  // right state.
  pin_honoured = !pin_requested;

  const bool runs = config_valid && config.adaptive_rx_conditioning && config.fast_multiplier > 1;
  if (!runs) {
    if (pin_requested) {
      queue_note(
          "KELDRIN_FSQ_PIN_SLOPE is set but this configuration runs no receive equalizer (narrow mode, or adaptive "
          "conditioning disabled); the pin has no effect and this run is NOT pinned",
          true);
    }
    return;
  }
  AdaptiveRxEqualizer::Config eq;
  eq.sample_rate_hz = receive_rate();
  eq.band_low_hz = bin_frequency(0);
  eq.band_high_hz = bin_frequency(bank_bins - 1);
  // Every fourth bin is one probe per tone spacing: 193 bins give 49 probes.
  for (std::uint64_t k = 0; k < bank_bins; k += 4) eq.probe_frequencies_hz.push_back(bin_frequency(k));
  // One symbol of samples, but no fewer than 32.
  eq.window_samples = std::max<std::uint64_t>(
      32, static_cast<std::uint64_t>(std::round(receive_rate() / symbol_rate)));
  eq.slopes_db_per_octave = {0.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  auto add_slope = [&eq](double slope) {
    if (!std::isfinite(slope)) return;
    // Compared exactly, so a listed slope of 3.0 adds nothing while 3.01 adds a branch.
    if (std::find(eq.slopes_db_per_octave.begin(), eq.slopes_db_per_octave.end(), slope) !=
        eq.slopes_db_per_octave.end()) {
      return;
    }
    eq.slopes_db_per_octave.push_back(slope);
  };
  if (const auto bank = env("KELDRIN_FSQ_LAB_BANK")) {
    std::size_t pos = 0;
    while (pos <= bank->size()) {
      // Without a further comma, find gives npos and min turns it into the end of the text. The
      // position then becomes size + 1, which ends the loop.
      const std::size_t comma = std::min(bank->find(',', pos), bank->size());
      const std::string item = bank->substr(pos, comma - pos);
      // Empty items are skipped, so "3.5,,8" adds 3.5 and 8.
      if (!item.empty()) add_slope(read_decimal(item));
      pos = comma + 1;
    }
  }
  eq.quiet_rms = 0.001;
  eq.guard_seconds = 0.2;
  eq.lock_seconds = 15.0;
  eq.initial_slope_db_per_octave = config.rx_emphasis_slope_db_per_octave;
  std::optional<double> forced;
  if (const auto lab = env("KELDRIN_FSQ_LAB_SLOPE")) {
    const double slope = read_decimal(*lab);
    if (std::isfinite(slope)) {
      // This slope joins the bank, so it has a branch to start on. A slope from the pin variable
      // is not added and must match an existing one.
      add_slope(slope);
      forced = slope;
      pin_requested = true;
      pinned_slope = slope;
    }
  }
  // The lab slope wins when both variables are set.
  if (!forced && pin_requested) forced = pinned_slope;
  if (forced) {
    eq.initial_slope_db_per_octave = *forced;
    // Frozen even if the slope turns out to match no branch, in which case the note below is
    // queued.
    adaptation_frozen = true;
  }
  equalizer = std::make_unique<AdaptiveRxEqualizer>(eq);
  if (pin_requested) {
    pin_honoured = equalizer->initial_slope_matched();
    if (!pin_honoured) {
      std::string available;
      for (std::size_t i = 0; i < equalizer->branch_count(); ++i) {
        if (i > 0) available += ", ";
        available += format_f(equalizer->branch_slope_db_per_octave(i));
      }
      queue_note("KELDRIN_FSQ_PIN_SLOPE=" + format_f(pinned_slope) +
                     " names no equalizer branch; adaptation is frozen on the neutral branch and this run is NOT "
                     "pinned. Available: " +
                     available,
                 true);
    }
  }
}

// Refuses while a transmission is running, so the tone list is never replaced under render. The
// tones are built in local vectors and moved in only when complete, and tx_complete turns false
// last.
FsqTransmitStatus FsqModem::Impl::try_begin_transmit(std::string_view text, bool strict) {
  if (!tx_complete) return FsqTransmitStatus::busy;
  if (!config_valid) {
    queue_note("Cannot begin FSQ transmission because the modem configuration is unsupported", true);
    return FsqTransmitStatus::unsupported_configuration;
  }
  if (text.empty()) return FsqTransmitStatus::empty;
  if (text.size() > kMaxTransmitText) {
    queue_note("FSQ transmit text exceeds the bounded 8192-byte modem limit", true);
    return FsqTransmitStatus::too_long;
  }
  bool replaced = false;
  try {
    std::vector<std::uint8_t> symbols;
    replaced = detail::encode_text(text, symbols);
    // Strict callers get a refusal where others have characters replaced; nothing has been stored
    // at this point.
    if (replaced && strict) {
      queue_note("FSQ transmission was rejected because the text cannot be encoded exactly", true);
      return FsqTransmitStatus::not_exact;
    }
    std::vector<std::uint8_t> tones;
    tones.reserve(symbols.size() + 1);
    // A reference tone for the first symbol to count from, so n symbols need n + 1 tones.
    tones.push_back(kCentreTone);
    // Each symbol is sent as a step from the previous tone. From tone 10, symbol 4 goes to 15
    // before the modulo, and the extra 1 makes symbol 0 move as well.
    for (std::uint8_t s : symbols) tones.push_back(static_cast<std::uint8_t>((tones.back() + s + 1) % kTones));
    tx_symbols = std::move(symbols);
    tx_tones = std::move(tones);
  } catch (const std::bad_alloc&) {
    abandon_transmission();
    queue_note("Unable to prepare FSQ transmission", true);
    return FsqTransmitStatus::failed;
  }
  tx_started = false;
  tx_next_sample_index = 0;
  tx_tone_index = 0;
  tx_samples_rendered = 0;
  tx_symbol_phase = 0.0;
  tx_oscillator_phase = 0.0;
  tx_complete = false;
  if (replaced && config.diagnostics_enabled) queue_note("Unsupported transmit character replaced by '?'", false);
  return FsqTransmitStatus::started;
}

// Fills the whole frame, with silence wherever no tone is due, and returns how many samples belong
// to the transmission. State carries over between calls, so a message can span many frames of
// differing length.
std::size_t FsqModem::Impl::render(MutableAudioFrameView audio) {
  const std::size_t n = audio.count;
  if (n == 0) return 0;
  auto silence_from = [&audio](std::size_t from) { std::fill(audio.samples + from, audio.samples + audio.count, 0.0f); };
  // This test also guards the tone lookup in the loop, since tx_tones may be empty or used up once
  // tx_complete is set.
  if (!config_valid || tx_complete) {
    silence_from(0);
    return 0;
  }
  const double fs = audio.sample_rate_hz;
  if (audio.sample_rate_hz != config.internal_sample_rate) {
    silence_from(0);
    abandon_transmission();
    queue_note("Transmit frame sample rate does not match the configured internal rate", true);
    return 0;
  }
  // The first frame may start at any index; from then on each must follow the last directly, as a
  // jump would break the symbol timing on air.
  if (tx_started && audio.first_sample_index != tx_next_sample_index) {
    silence_from(0);
    abandon_transmission();
    events.queue_event_raw(ModemEventType::transmit_aborted,
                           "Transmit stream discontinuity aborted the active FSQ transmission",
                           events.current_metrics, true);
    return 0;
  }
  tx_started = true;
  const double tones = static_cast<double>(tx_tones.size());
  // The level rises and falls over 5 ms, which is 240 samples at 48000 Hz.
  const double ramp = std::max(1.0, 0.005 * fs);
  const double samples_per_symbol = fs / symbol_rate;
  const double phase_step = symbol_rate / fs;
  std::size_t produced = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double rise = std::min(1.0, static_cast<double>(tx_samples_rendered) / ramp);
    // Symbols left including the rest of this one: with 3 tones, index 2 and phase 0.75 it is 0 +
    // 0.25. Multiplied by samples_per_symbol it becomes samples for the fall.
    const double left = (tones - static_cast<double>(tx_tone_index) - 1.0) + (1.0 - tx_symbol_phase);
    const double fall = std::min(1.0, left * samples_per_symbol / ramp);
    const double envelope = std::min(rise, fall);
    audio.samples[j] = static_cast<float>(envelope * kTxAmplitude * std::sin(tx_oscillator_phase));
    const int tone = tx_tones[tx_tone_index];
    const double frequency = (tone - kCentreTone) * tone_spacing_hz + config.center_frequency_hz;
    // The phase accumulates through tone changes instead of restarting, so the waveform has no
    // jump between tones.
    tx_oscillator_phase += kTwoPi * frequency / fs;
    // One subtraction is enough, because configure keeps the tone bank above 0 Hz and below half
    // the sample rate.
    if (tx_oscillator_phase >= kTwoPi) tx_oscillator_phase -= kTwoPi;
    ++tx_samples_rendered;
    ++produced;
    tx_symbol_phase += phase_step;
    if (tx_symbol_phase >= 1.0) {
      tx_symbol_phase -= 1.0;
      // The last tone has run its full length, and the rest of the frame is silenced because the
      // loop stops here.
      if (++tx_tone_index >= tx_tones.size()) {
        tx_complete = true;
        silence_from(j + 1);
        break;
      }
    }
  }
  tx_next_sample_index = audio.first_sample_index + n;
  return produced;
}

FsqModem::FsqModem(const ModemConfig& config) : impl_(std::make_unique<Impl>()) {
  impl_->configure(config, true);
}

FsqModem::~FsqModem() = default;
// Only the pointer moves, so the Impl and the parts inside it that are tied to each other keep
// their addresses. The source is left without an Impl, which the public methods test for.
FsqModem::FsqModem(FsqModem&& other) noexcept = default;
FsqModem& FsqModem::operator=(FsqModem&& other) noexcept = default;

const ModemConfig& FsqModem::config() const {
  // Static, so the reference returned for a moved-from modem stays valid.
  static const ModemConfig kDefault{};
  return impl_ ? impl_->config : kDefault;
}

void FsqModem::reconfigure(const ModemConfig& config) {
  // A moved-from modem becomes usable again here, configured as if newly built.
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
    impl_->configure(config, true);
    return;
  }
  impl_->configure(config, false);
}

// Ends any reception and drops the levels as well, but leaves the equalizer with its learned
// slope.
void FsqModem::reset_receive() {
  if (!impl_) return;
  impl_->rate_mismatch_reported = false;
  if (impl_->reception_active()) impl_->finish_reception(detail::ReceptionEnd::receive_reset);
  impl_->advance_stream_epoch();
  impl_->reset_receive_state(false);
}

void FsqModem::reset_receive_continuity(bool announce) {
  if (impl_) impl_->reset_receive_continuity(announce);
}

// True only if no reception is active, the tracker is idle and the analyzer's window holds nothing
// but zeros. An invalid configuration is never at rest.
bool FsqModem::at_rest() const {
  if (!impl_ || !impl_->config_valid) return false;
  const Impl& m = *impl_;
  return !m.reception_active() && m.tracker.acquisition_state == detail::FsqSymbolTracker::idle &&
         m.analyzer.window_all_zero();
}

// Advances the receiver by a frame without reading its samples, so the caller must know that they
// are silent. The frame checks still run, and a break in the stream is handled as usual.
void FsqModem::pass_silence(AudioFrameView audio) {
  if (!impl_ || !impl_->begin_receive_frame(audio)) return;
  impl_->analyzer.pass_silence(audio.count);
  impl_->events.clock.last_processed_index = audio.first_sample_index + audio.count - 1;
  impl_->events.clock.has_last_processed = true;
  impl_->end_receive_frame(audio);
}

void FsqModem::reset_transmit() {
  if (impl_) impl_->abandon_transmission();
}

void FsqModem::process_receive_audio(AudioFrameView audio) {
  // The guard has to be a named object; a temporary would be destroyed before any audio is
  // processed.
  const platform::FlushDenormals flush;
  if (impl_) impl_->process_receive_audio(audio);
}

// Runs several modems over one frame in groups of at most kMost, keeping their runs in step so
// that the analyzers can work side by side. The pointers must not be null; a modem without an
// Impl, or one that refuses the frame, is left out.
void FsqModem::process_receive_audio_together(std::span<FsqModem* const> modems, AudioFrameView audio,
                                              detail::FsqBandFrame* band_frame) {
  const platform::FlushDenormals flush;
  constexpr std::size_t kMost = detail::FsqToneAnalyzer::kMaxTogether;
  for (std::size_t first = 0; first < modems.size(); first += kMost) {
    std::array<Impl*, kMost> impls{};
    std::size_t heads = 0;
    for (std::size_t m = first; m < std::min(modems.size(), first + kMost); ++m) {
      Impl* impl = modems[m]->impl_.get();
      if (!impl || !impl->begin_receive_frame(audio)) continue;
      // Accepted heads are packed at the front, so the loops below need only the first heads
      // entries.
      impls[heads++] = impl;
      // A head without an equalizer hears the frame as it is.
      if (band_frame && !impl->equalizer) impl->analyzer.join_band_frame(*band_frame, audio.samples, audio.count);
    }
    if (heads == 0) continue;
    // Every head sees the same samples; a run ends where any of them ends a
    // hop, which a head's own runs would also have ended at (a run's length
    // changes no bit of what a head computes).
    double runs[kMost][kReceiveRunSamples];
    // Heads of one width on the same branch filter alike: one filters each
    // chunk, the next copies it.
    RxEqFirShare fir_share;
    // Sharing filter output needs at least two heads with an equalizer; otherwise a null pointer
    // turns it off.
    const auto equalized = std::count_if(impls.begin(), impls.begin() + static_cast<std::ptrdiff_t>(heads),
                                         [](const Impl* impl) { return impl->equalizer != nullptr; });
    RxEqFirShare* const share = equalized > 1 ? &fir_share : nullptr;
    std::array<detail::FsqToneAnalyzer*, kMost> analyzers{};
    std::array<const double*, kMost> xs{};
    std::array<bool, kMost> hop_done{};
    for (std::size_t h = 0; h < heads; ++h) {
      analyzers[h] = &impls[h]->analyzer;
      xs[h] = runs[h];
    }
    std::size_t i = 0;
    while (i < audio.count) {
      std::size_t count = kReceiveRunSamples;
      // The shortest run wins: if one head is 100 samples from its hop and another 256, both take
      // 100.
      for (std::size_t h = 0; h < heads; ++h) count = std::min(count, impls[h]->receive_run_length(audio, i));
      for (std::size_t h = 0; h < heads; ++h) impls[h]->condition_receive_run(audio, i, count, runs[h], share);
      i += count;
      for (std::size_t h = 0; h < heads; ++h) analyzers[h]->second_tone_wanted = impls[h]->tracker.wants_second_tone();
      detail::FsqToneAnalyzer::process_blocks_together(analyzers.data(), xs.data(), hop_done.data(), heads, count);
      for (std::size_t h = 0; h < heads; ++h) {
        if (hop_done[h]) impls[h]->tracker.on_hop(impls[h]->analyzer.measurement());
      }
    }
    for (std::size_t h = 0; h < heads; ++h) {
      // Called for each head, including those that never joined the band frame.
      impls[h]->analyzer.leave_band_frame();
      impls[h]->end_receive_frame(audio);
    }
  }
}

std::optional<ModemEvent> FsqModem::poll_event() {
  if (!impl_) return std::nullopt;
  return impl_->events.poll_event();
}

void FsqModem::begin_transmit(std::string_view text) {
  if (!impl_) return;
  // Dropping the current transmission first means that the call below cannot answer busy. The old
  // message is gone even when the new text is empty or too long.
  impl_->abandon_transmission();
  impl_->try_begin_transmit(text, false);
}

std::size_t FsqModem::render_transmit_audio(MutableAudioFrameView audio) {
  if (!impl_) {
    if (audio.samples != nullptr) std::fill(audio.samples, audio.samples + audio.count, 0.0f);
    return 0;
  }
  return impl_->render(audio);
}

bool FsqModem::transmit_complete() const { return impl_ ? impl_->tx_complete : true; }

FsqTransmitStatus FsqModem::try_begin_transmit(std::string_view text, bool strict) {
  if (!impl_) return FsqTransmitStatus::failed;
  return impl_->try_begin_transmit(text, strict);
}

FsqReceiverProfile FsqModem::receiver_profile() const {
  FsqReceiverProfile p;
  if (!impl_) return p;
  const Impl& s = *impl_;
  p.guard_tones = s.guard_tones;
  p.bank_bins = s.bank_bins;
  p.tone_spacing_hz = s.tone_spacing_hz;
  // Same value as bin_frequency(0): with 8 guard tones, 24 spacings below the centre.
  p.bank_low_hz = s.config.center_frequency_hz + (-s.guard_tones - 16.0) * s.tone_spacing_hz;
  p.bank_high_hz = s.config.center_frequency_hz +
                   (static_cast<double>(s.bank_bins - 1) / 4.0 - s.guard_tones - 16.0) * s.tone_spacing_hz;
  p.bank_recentres = s.analyzer.bank_recentres;
  p.max_bank_offset_hz = s.analyzer.max_bank_offset_hz;
  p.equalizer_active = s.equalizer != nullptr;
  p.pin_requested = s.pin_requested;
  p.pin_honoured = s.pin_honoured;
  p.pinned_slope = s.pinned_slope;
  if (s.equalizer) {
    p.selected_slope_db_per_octave = s.equalizer->selected_slope_db_per_octave();
    for (std::size_t i = 0; i < s.equalizer->branch_count(); ++i) {
      p.branch_slopes_db_per_octave.push_back(s.equalizer->branch_slope_db_per_octave(i));
      // A branch without a value is stored as NaN, so both vectors keep the same length and order.
      p.branch_q90_db.push_back(s.equalizer->branch_q90_db(i).value_or(std::numeric_limits<double>::quiet_NaN()));
    }
    p.learning = s.equalizer->learning_stats();
  }
  return p;
}

std::optional<FsqPhysicalEvent> FsqModem::poll_physical_event() {
  if (!impl_) return std::nullopt;
  return impl_->events.poll_physical_event();
}

FsqPhysicalRuntimeStats FsqModem::physical_runtime_stats() const {
  if (!impl_) return {};
  FsqPhysicalRuntimeStats stats = impl_->events.physical_stats();
  // The counters come from three owners: the events object gives the base record, the equalizer
  // the slope and the tracker the phase counts. Without an equalizer the slope is 0.0.
  stats.rx_emphasis_db_per_octave = impl_->equalizer ? impl_->equalizer->selected_slope_db_per_octave() : 0.0;
  stats.phase_verdicts = impl_->tracker.phase_verdicts;
  stats.phase_withheld = impl_->tracker.phase_withheld;
  stats.phase_raised = impl_->tracker.phase_raised;
  return stats;
}

void FsqModem::take_rx_emphasis_events(std::vector<RxEmphasisEvent>& out) {
  // Without an equalizer, out is left untouched.
  if (impl_ && impl_->equalizer) impl_->equalizer->take_events(out);
}

}  // namespace tandrel::native
