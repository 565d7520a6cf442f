#pragma once

// The HX48 four-tone continuous-phase FSK modem: speeds, tone tables, the air
// frame's coding and the modem class.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/modem.h"
#include "core/hx48/hx48_mode.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/hx48/hx48_receive_records.h"

namespace tandrel::hx48 {

inline constexpr std::uint32_t kHx48SampleRate = 48000;
inline constexpr std::size_t kHx48MaxPayload = 384;

// One HX48 speed. Symbol value s (0..3) is sent on tones[s]; each symbol
// carries two bits, so the bit rate is twice the baud.
struct ModeProfile {
  std::uint32_t mode = 0;
  std::uint32_t bit_rate = 0;  // b/s
  double baud = 0.0;
  std::array<double, 4> tones{};  // Hz
};

// One row per Hx48Mode, in mode order. The tone spacing is not a fixed
// multiple of the baud, so every row lists its own tones.
inline constexpr std::array<ModeProfile, 7> kModes{{
    {0, 1200, 600.0, {500.0, 1100.0, 1700.0, 2300.0}},
    {1, 1400, 700.0, {725.0, 1275.0, 1825.0, 2375.0}},
    {2, 1600, 800.0, {775.0, 1325.0, 1875.0, 2425.0}},
    {3, 1800, 900.0, {475.0, 1125.0, 1775.0, 2425.0}},
    {4, 2000, 1000.0, {525.0, 1175.0, 1825.0, 2475.0}},
    {5, 2200, 1100.0, {475.0, 1125.0, 1775.0, 2425.0}},
    {6, 2400, 1200.0, {500.0, 1200.0, 1900.0, 2600.0}},
}};

// Preamble and sync word at 600 Bd; the header at 350 Bd on its own tones.
inline constexpr std::array<double, 4> kAcqTones{500.0, 1100.0, 1700.0, 2300.0};
inline constexpr std::array<double, 4> kHeaderTones{950.0, 1350.0, 1750.0, 2150.0};
inline constexpr double kAcqBaud = 600.0;
inline constexpr double kHeaderBaud = 350.0;

// Symbol strings, one digit per symbol; the robust preamble begins with the
// normal one.
inline constexpr const char* kNormalPreamble = "221002203312213231310103230210301122001311233030";
inline constexpr const char* kRobustPreamble =
    "221002203312213231310103230210301122001311233030021031131323120323022321131300203323201201020011";
inline constexpr const char* kSync = "00223310112132013023";

inline constexpr std::size_t kHeaderSymbols = 38;
inline constexpr std::size_t kHeaderSamples = 5212;  // 38 symbols of 137 1/7 samples, rounded up
inline constexpr std::size_t kSyncSamples = 1600;

// "HX48-FM 1800"; a mode above 6 shows as 1200.
std::string mode_label(Hx48Mode mode);
// "HX48-FM 2400/F3"; the FEC is printed as the number it holds.
std::string profile_label(Hx48Mode mode, Hx48Fec fec);

// The row of a mode; a value above 6 counts as mode 0.
const ModeProfile& mode_profile(Hx48Mode mode);
// Samples of the preamble of a profile (any value but robust is normal).
std::size_t preamble_samples(std::uint8_t acquisition);

namespace detail {

// K=7 rate-1/2 code (171, 133 octal) with a six-bit zero tail: n bits in,
// 2(n + 6) out.
std::vector<std::uint8_t> conv_encode(std::span<const std::uint8_t> bits);
// Keeps coded bit j where the FEC's pattern entry is 1; F0 and F3 keep all.
std::vector<std::uint8_t> puncture_bits(std::span<const std::uint8_t> coded, Hx48Fec fec);
// Whether coded position j survives the FEC's puncturing.
bool puncture_keeps(Hx48Fec fec, std::size_t j);
// Coded bits sent for n data bits.
std::size_t transmitted_bits(std::size_t data_bits, Hx48Fec fec);
// Column-by-column block interleaver of `rows` rows, and its inverse.
// Bit r * C + c goes out as the c-th column's r-th entry, C = ceil(m / rows).
template <typename T>
std::vector<T> interleave(std::span<const T> in, std::size_t rows) {
  std::vector<T> out;
  out.reserve(in.size());
  const std::size_t cols = (in.size() + rows - 1) / rows;
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (r * cols + c < in.size()) out.push_back(in[r * cols + c]);
    }
  }
  return out;
}
template <typename T>
std::vector<T> deinterleave(std::span<const T> in, std::size_t rows) {
  std::vector<T> out(in.size());
  const std::size_t cols = (in.size() + rows - 1) / rows;
  std::size_t k = 0;
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t r = 0; r < rows; ++r) {
      if (r * cols + c < in.size()) out[r * cols + c] = in[k++];
    }
  }
  return out;
}
// Gray-coded bit pairs (00 0, 01 1, 11 2, 10 3); an odd last bit alone as 3 or 0.
std::vector<std::uint8_t> bits_to_symbols(std::span<const std::uint8_t> bits);
// Bytes to bits, most significant first.
std::vector<std::uint8_t> bytes_to_bits(std::span<const std::uint8_t> bytes);
// The header word and its CRC-16, big-endian.
std::array<std::uint8_t, 4> header_bytes(Hx48Mode mode, Hx48Fec fec, std::size_t body_length);
std::vector<std::uint8_t> header_symbols(Hx48Mode mode, Hx48Fec fec, std::size_t body_length);
// The body as sent: the payload, then its CRC-32C, big-endian.
std::vector<std::uint8_t> body_bytes(std::span<const std::uint8_t> payload);
// The body's symbols for payload + CRC-32C bytes.
std::vector<std::uint8_t> body_symbols(std::span<const std::uint8_t> body, Hx48Fec fec);
// Body symbols for a payload of `payload_length` bytes.
std::size_t body_symbol_count(std::size_t payload_length, Hx48Fec fec);
// Samples of a section of `symbols` symbols at `baud`.
std::size_t section_samples(std::size_t symbols, double baud);
// Appends one continuous-phase section, advancing `phase`.
void append_cpfsk(std::vector<float>& out, std::span<const std::uint8_t> symbols, const std::array<double, 4>& tones,
                  double baud, float amplitude, double& phase);
// Digit strings to symbol values.
std::vector<int> digit_symbols(const char* digits);
// A whole frame's audio.
std::vector<float> render_frame(std::span<const std::uint8_t> payload, Hx48Mode mode, Hx48Fec fec,
                                std::uint8_t acquisition, float amplitude);

// A decoded header; every field zero when invalid.
struct Header {
  bool valid = false;
  Hx48Mode mode = Hx48Mode::b1200;
  Hx48Fec fec = Hx48Fec::F0;
  std::uint16_t length = 0;  // body bytes, CRC-32C included
  double body_start = 0.0;   // first body sample in the same block
};

// Asked at fixed check points; a null function never stops.
struct BodyDecodeStop {
  bool (*should_stop)(void* context) = nullptr;
  void* context = nullptr;
};

struct BodyDecodeResult {
  bool crc_ok = false;
  std::vector<std::uint8_t> bytes;  // `length` bytes, CRC included, also when it failed
  double clock_ppm = 0.0;
  double score = 0.0;
  std::uint32_t failed_attempts = 0;
  bool stopped = false;
};

// Soft pair of one symbol from its four tone energies: positive favours 0.
std::array<double, 2> soft_pair(const std::array<double, 4>& energies);

// Each body tone's received level and noise, from a frame's tone energies.
// Audio received through de-emphasis leaves the tones at different SNRs;
// the plain soft pair weighs them alike and loses the weak tones' symbols
// to the strong tones' noise.
struct ToneLevels {
  bool valid = false;
  std::array<double, 4> signal{};  // mean energy of the tone's sinusoid
  std::array<double, 4> noise{};   // mean noise energy in its window (white: alike)
  double spread_db = 0.0;          // strongest against weakest tone
};
// Invalid for fewer than 16 symbols or a tone that wins fewer than one
// symbol in 16 (its level is then unknown).
ToneLevels estimate_tone_levels(std::span<const std::array<double, 4>> energies);
// The two bits' log-likelihood ratios with each tone at its own level.
std::array<double, 2> weighted_soft_pair(const std::array<double, 4>& energies, const ToneLevels& levels);
// Above this spread of the tones' SNRs a body is read with the weighted
// pairs; a flat channel keeps the plain ones.
inline constexpr double kHx48ToneSpreadDb = 3.0;
std::vector<double> body_soft_pairs(std::span<const std::array<double, 4>> energies);
// What each tone's window holds while each tone is sent, measured on symbols
// whose values are known: `signal[j][k]` the sinusoid energy tone j leaves in
// tone k's window (its own level for k = j, leakage between the closely
// spaced tones of the faster modes otherwise), `noise[k]` the noise there
// (not alike once a receive tilt has coloured it).
struct ToneResponse {
  bool valid = false;
  std::array<std::array<double, 4>, 4> signal{};
  std::array<double, 4> noise{};
};
// What a noise-free tone j leaves in tone k's window, as a share of what
// it leaves in its own (`share[j][j]` is 1): the fitted energies of a lone
// sinusoid of that length, averaged over its phase.
struct ToneLeakage {
  bool valid = false;
  std::array<std::array<double, 4>, 4> share{};
};
ToneLeakage tone_leakage(const std::array<double, 4>& tones, double offset_hz, long window_samples);
// Invalid for fewer than 16 symbols or a tone sent in fewer than one symbol
// in 16. With a valid `leakage` each window's noise is read after taking
// out the leakage the tones' measured levels predict there.
ToneResponse measure_tone_response(std::span<const std::array<double, 4>> energies,
                                   std::span<const std::uint8_t> symbols, const ToneLeakage& leakage = {});
// The two bits' log-likelihood ratios under a measured response.
std::array<double, 2> response_soft_pair(const std::array<double, 4>& energies, const ToneResponse& response);
// Times a coded body that failed its CRC is read again with the response
// measured on the symbols its last reading implies.
inline constexpr int kHx48ResponsePasses = 2;
// The four tone energies of window [a, b) (zeros when the window is unusable).
std::array<double, 4> tone_energies(const float* samples, std::size_t count, long a, long b,
                                    const std::array<double, 4>& tones, double offset_hz);
// The same energies measured as the power of the best-fitting sinusoid of
// each tone over the window, on the same scale: a window shorter than a
// cycle or two of a low tone makes its sine and cosine far from orthogonal,
// and the plain power then swings with the tone's phase and lets the tone's
// mirror image in (worst for the lowest tone moved down by a carrier offset).
std::array<double, 4> fitted_tone_energies(const float* samples, std::size_t count, long a, long b,
                                           const std::array<double, 4>& tones, double offset_hz);

// A body timing hypothesis: a clock error and a shift of the body start.
struct TimingHypothesis {
  double score = 0.0;  // tone purity, 0..1
  double clock_ppm = 0.0;
  std::int32_t sample_offset = 0;
};
// The ten purest of 325 hypotheses (-300..+300 ppm by 25, -6..+6 samples),
// then nine fallbacks at 0 ppm, -4..+4. `stop` is asked before each clock
// value; a yes returns nothing and sets `stopped`.
std::vector<TimingHypothesis> rank_timing_hypotheses(const float* samples, std::size_t count, const Header& header,
                                                     const Acq& acq, const BodyDecodeStop* stop, bool* stopped);

Header decode_header(const float* samples, std::size_t count, const Acq& acq);
BodyDecodeResult decode_body(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                             const BodyDecodeStop* stop);
BodyDecodeResult decode_body_once(const float* samples, std::size_t count, const Header& header, const Acq& acq,
                                  double clock_ppm, std::int32_t offset);
// Soft-decision decoder of the HX48 code; soft values in pairs as sent, a
// positive value meaning bit 0. Returns one bit per step, cut to `wanted`.
std::vector<std::uint8_t> viterbi(const std::vector<double>& soft, std::size_t wanted);
// Spreads punctured soft values back over the 2(n + 6) code positions, 0 where removed.
std::vector<double> depuncture(std::span<const double> sent, Hx48Fec fec, std::size_t data_bits);
// Soft values in air order (positive: bit 0) to data bits: the signs for an
// uncoded body, else de-interleaved, depunctured and Viterbi-decoded.
std::vector<std::uint8_t> soft_to_body_bits(std::span<const double> soft, Hx48Fec fec, std::size_t data_bits);
// Bits (one per byte) to `length` bytes, most significant first; missing bits stay 0.
std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> bits, std::size_t length);

}  // namespace detail

class Hx48Modem final : public Modem {
 public:
  // Throws std::invalid_argument for an impossible configuration.
  explicit Hx48Modem(const ModemConfig& config);
  ~Hx48Modem() override;
  Hx48Modem(Hx48Modem&& other) noexcept;
  Hx48Modem& operator=(Hx48Modem&& other) noexcept;
  Hx48Modem(const Hx48Modem&) = delete;
  Hx48Modem& operator=(const Hx48Modem&) = delete;

  const ModemConfig& config() const override;
  void reconfigure(const ModemConfig& config) override;
  void reset_receive() override;
  void reset_transmit() override;
  void process_receive_audio(AudioFrameView audio) override;
  // Silence passed instead of heard while nothing is open or queued: the
  // stream's position moves on past it, as if heard, with no break reported.
  void pass_silence(std::uint64_t first_sample_index, std::size_t count);
  std::optional<ModemEvent> poll_event() override;
  std::optional<FrameEvent> poll_frame_event() override;
  ModemRuntimeStats runtime_stats() const override;
  bool channel_busy() const override;
  bool packet_signal_active() const override;
  // HX48 carries binary frames only: always throws std::invalid_argument.
  void begin_transmit(std::string_view text) override;
  bool supports_binary_frames() const override;
  bool begin_transmit_frame(PacketView payload) override;
  std::size_t render_transmit_audio(MutableAudioFrameView audio) override;
  bool transmit_complete() const override;

  // The profile of the next frame; refused while a frame is still rendering.
  bool set_transmit_profile(Hx48Mode mode, Hx48Fec fec);

  // Carrier-detect open threshold (RMS) at the end of the latest block; 0
  // while the noise floor is not yet calibrated.
  double dcd_open_threshold() const;
  // Decodes one closed capture: 0 when none was waiting, 1 after one.
  // Runs on the decode thread only.
  int service_receive_decode();
  std::optional<Hx48ReceiveAttempt> poll_receive_attempt();
  Hx48Diagnostics latest_hx48_diagnostics() const;
  Hx48ReceiveCounters hx48_receive_counters() const;
  // Claim every free capture buffer / free exactly those again, so a test
  // can provoke the no-free-buffer path.
  std::size_t hold_capture_buffers_for_test();
  void release_capture_buffers_for_test();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::hx48
