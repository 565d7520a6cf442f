/*
 * Turns a payload into frame audio and hands it out block by block, and also sets up, moves and
 * reconfigures the modem object. A payload gains its CRC, is optionally convolutionally coded,
 * punctured and interleaved, becomes four-tone symbols and is rendered as one continuous-phase
 * waveform behind the preamble, sync word and header. begin_transmit_frame renders the whole frame
 * into the transmit buffer at once, and render_transmit_audio then only copies from it. The two
 * share the buffer, the read position, the started flag and the expected sample index, so each
 * path that replaces or drops a frame resets the position and the flag along with the buffer.
 */
#include "core/hx48/hx48_modem.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/ax25/crc32c.h"
#include "core/fsq/fsq_legacy.h"
#include "core/hx48/hx48_modem_impl.h"

namespace tandrel::hx48 {
namespace {

// The longest frame fits with room to spare: 384 payload bytes at 1200 b/s with F3 give 3110 body
// symbols of 80 samples, which with the robust preamble, sync and header make 263292 samples.
constexpr std::size_t kHx48TxReserve = 600000;  // 12.5 s: rendering never reallocates
// Indexed by coded bit position, two positions per data bit. F1 keeps 4 of every 6, so 3 data bits
// cost 4 sent bits; F2 keeps 3 of every 4, so 2 cost 3.
constexpr std::array<std::uint8_t, 6> kHx48PunctureF1{1, 1, 1, 0, 0, 1};
constexpr std::array<std::uint8_t, 4> kHx48PunctureF2{1, 1, 1, 0};

std::uint8_t hx48_parity(std::uint32_t v) { return static_cast<std::uint8_t>(std::popcount(v) & 1); }

// Callers run this before they touch any state, so a throw from reconfigure leaves the running
// configuration and a frame in progress as they were.
void hx48_validate(const ModemConfig& c) {
  if (c.kind != ModemKind::hx48) throw std::invalid_argument("HX48 modem requires ModemKind::hx48");
  if (c.internal_sample_rate != kHx48SampleRate || c.input_sample_rate != kHx48SampleRate) {
    throw std::invalid_argument("HX48 v0.4 requires 48 kHz internal/input audio");
  }
  if (static_cast<unsigned>(c.hx48_mode) > 6 || static_cast<unsigned>(c.hx48_fec) > 3 || c.hx48_acquisition > 1) {
    throw std::invalid_argument("invalid HX48 mode/FEC/acquisition");
  }
  // Written so that NaN fails the first comparison.
  if (!(c.hx48_tx_amplitude > 0.0f) || c.hx48_tx_amplitude > 0.95f) {
    throw std::invalid_argument("HX48 transmit amplitude must be (0,0.95]");
  }
}

}  // namespace

std::string mode_label(Hx48Mode mode) {
  std::string s = "HX48-FM ";
  s += std::to_string(mode_profile(mode).bit_rate);
  return s;
}

std::string profile_label(Hx48Mode mode, Hx48Fec fec) {
  std::string s = mode_label(mode);
  s += "/F";
  s += std::to_string(static_cast<unsigned>(fec));
  return s;
}

const ModeProfile& mode_profile(Hx48Mode mode) {
  const auto m = static_cast<std::size_t>(mode);
  return kModes[m < kModes.size() ? m : 0];
}

// At 600 Bd a symbol lasts 80 samples: 96 symbols make 7680, 48 make 3840.
std::size_t preamble_samples(std::uint8_t acquisition) { return acquisition == 1 ? 7680 : 3840; }

namespace detail {

std::vector<std::uint8_t> conv_encode(std::span<const std::uint8_t> bits) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * (bits.size() + 6));
  std::uint32_t reg = 0;
  const auto step = [&](std::uint32_t bit) {
    // The newest bit enters at bit 6 and older ones move towards bit 0; 0x79 and 0x5B are octal
    // 171 and 133 in that order. A lone 1 gives the pair 1,1 and the 0 after it gives 1,0.
    // Swapping the two pushes would also misalign the puncture patterns.
    reg = (reg >> 1) | ((bit & 1u) << 6);
    out.push_back(hx48_parity(reg & 0x79u));
    out.push_back(hx48_parity(reg & 0x5Bu));
  };
  for (const auto b : bits) step(b);
  // Six zeros push the last data bit down to bit 0, so the encoder ends in the known all-zero
  // state and the last data bit still influences seven output pairs.
  for (int i = 0; i < 6; ++i) step(0);
  return out;
}

bool puncture_keeps(Hx48Fec fec, std::size_t j) {
  switch (fec) {
    case Hx48Fec::F1: return kHx48PunctureF1[j % 6] != 0;
    case Hx48Fec::F2: return kHx48PunctureF2[j % 4] != 0;
    default: return true;
  }
}

std::vector<std::uint8_t> puncture_bits(std::span<const std::uint8_t> coded, Hx48Fec fec) {
  std::vector<std::uint8_t> out;
  out.reserve(coded.size());
  for (std::size_t j = 0; j < coded.size(); ++j) {
    if (puncture_keeps(fec, j)) out.push_back(coded[j]);
  }
  return out;
}

// Must agree with what conv_encode and puncture_bits produce, without building the bits. F0 has no
// tail, so its count is just the data bits.
std::size_t transmitted_bits(std::size_t data_bits, Hx48Fec fec) {
  if (fec == Hx48Fec::F0) return data_bits;
  const std::size_t coded = 2 * (data_bits + 6);
  if (fec == Hx48Fec::F3) return coded;
  const std::size_t period = fec == Hx48Fec::F1 ? 6 : 4;
  const std::size_t ones = fec == Hx48Fec::F1 ? 4 : 3;
  // Whole pattern periods are counted at once and the remainder position by position. For 40 data
  // bits with F1, 92 coded bits hold 15 periods worth 60 bits, and the last two positions are both
  // kept, giving 62.
  std::size_t n = (coded / period) * ones;
  for (std::size_t j = coded - coded % period; j < coded; ++j) n += puncture_keeps(fec, j) ? 1 : 0;
  return n;
}

// Neighbouring tones differ in one bit, so mistaking a tone for the next one costs a single bit
// error. An odd last bit is sent as if a 0 followed it: pair 10 is symbol 3 and pair 00 is symbol
// 0, the two outermost tones.
std::vector<std::uint8_t> bits_to_symbols(std::span<const std::uint8_t> bits) {
  static constexpr std::array<std::uint8_t, 4> kGray{0, 1, 3, 2};  // pair value 0b00, 0b01, 0b10, 0b11
  std::vector<std::uint8_t> out;
  out.reserve((bits.size() + 1) / 2);
  std::size_t i = 0;
  for (; i + 1 < bits.size(); i += 2) out.push_back(kGray[((bits[i] & 1u) << 1) | (bits[i + 1] & 1u)]);
  if (i < bits.size()) out.push_back(bits[i] ? 3 : 0);
  return out;
}

std::vector<std::uint8_t> bytes_to_bits(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> bits;
  bits.reserve(bytes.size() * 8);
  for (const auto b : bytes) {
    for (int k = 7; k >= 0; --k) bits.push_back(static_cast<std::uint8_t>((b >> k) & 1));
  }
  return bits;
}

std::array<std::uint8_t, 4> header_bytes(Hx48Mode mode, Hx48Fec fec, std::size_t body_length) {
  // Mode sits in bits 15-13, FEC in 12-11 and the body length in 10-0. Mode 6, F3 and 388 bytes
  // give 0xD984. The length field ends at 2047, well above the 388 bytes of the largest body.
  const auto word = static_cast<std::uint16_t>((static_cast<unsigned>(mode) & 7u) << 13 |
                                               (static_cast<unsigned>(fec) & 3u) << 11 | (body_length & 0x7FFu));
  std::array<std::uint8_t, 4> h{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word), 0, 0};
  const std::uint16_t crc = transport::fsq_legacy::crc16_ccitt_false(std::span<const std::uint8_t>(h.data(), 2));
  h[2] = static_cast<std::uint8_t>(crc >> 8);
  h[3] = static_cast<std::uint8_t>(crc);
  return h;
}

// Four bytes are 32 bits, coded to 76 with the tail and sent as 38 symbols, which kHeaderSymbols
// and kHeaderSamples depend on. The 8-row interleaver puts neighbouring coded bits at least seven
// places apart, so a short burst does not hit them together.
std::vector<std::uint8_t> header_symbols(Hx48Mode mode, Hx48Fec fec, std::size_t body_length) {
  const auto h = header_bytes(mode, fec, body_length);
  const auto coded = conv_encode(bytes_to_bits(h));
  return bits_to_symbols(interleave<std::uint8_t>(coded, 8));
}

std::vector<std::uint8_t> body_symbols(std::span<const std::uint8_t> body, Hx48Fec fec) {
  const auto bits = bytes_to_bits(body);
  if (fec == Hx48Fec::F0) return bits_to_symbols(bits);
  // Puncturing comes before interleaving because its pattern counts positions in the encoder's
  // output; a receiver has to undo the two in the opposite order.
  const auto sent = puncture_bits(conv_encode(bits), fec);
  return bits_to_symbols(interleave<std::uint8_t>(sent, 32));
}

// The 4 is the CRC, and adding 1 before halving makes room for an odd last bit: 384 bytes with F1
// send 4147 bits in 2074 symbols.
std::size_t body_symbol_count(std::size_t payload_length, Hx48Fec fec) {
  return (transmitted_bits(8 * (payload_length + 4), fec) + 1) / 2;
}

// Rounds up so the last symbol is not cut short: 38 header symbols at 350 Bd need 5211.4 samples
// and get 5212. An empty section or a baud that is zero, negative or NaN gives 0.
std::size_t section_samples(std::size_t symbols, double baud) {
  if (symbols == 0 || !(baud > 0.0)) return 0;
  return static_cast<std::size_t>(std::ceil(static_cast<double>(symbols) * kHx48SampleRate / baud));
}

void append_cpfsk(std::vector<float>& out, std::span<const std::uint8_t> symbols, const std::array<double, 4>& tones,
                  double baud, float amplitude, double& phase) {
  const std::size_t n = section_samples(symbols.size(), baud);
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    // The symbol is worked out afresh from the sample index, so fractional symbol lengths do not
    // add up to drift. At 350 Bd a symbol lasts 137 1/7 samples and the second one starts at
    // sample 138. The clamp guards the last sample against rounding; with no symbols the loop does
    // not run, so size() - 1 cannot wrap.
    const auto u = std::min(static_cast<std::size_t>(std::floor(static_cast<double>(i) * baud / kHx48SampleRate)),
                            symbols.size() - 1);
    // The phase only ever advances by the current tone's step and is never restarted at a symbol
    // edge, which keeps the waveform free of jumps.
    phase += kTwoPi * tones[symbols[u] & 3u] / kHx48SampleRate;
    if (phase > kTwoPi) phase = std::fmod(phase, kTwoPi);
    out.push_back(static_cast<float>(static_cast<double>(amplitude) * std::cos(phase)));
  }
}

std::vector<int> digit_symbols(const char* digits) {
  std::vector<int> out;
  for (const char* p = digits; p != nullptr && *p != '\0'; ++p) out.push_back(*p - '0');
  return out;
}

std::vector<std::uint8_t> body_bytes(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body(payload.begin(), payload.end());
  const std::uint32_t crc = transport::ax25::crc32c(payload);
  for (int k = 3; k >= 0; --k) body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  return body;
}

namespace {

std::vector<std::uint8_t> hx48_digits(const char* text) {
  std::vector<std::uint8_t> out;
  for (const int d : digit_symbols(text)) out.push_back(static_cast<std::uint8_t>(d));
  return out;
}

void hx48_render_into(std::vector<float>& out, std::span<const std::uint8_t> payload, Hx48Mode mode, Hx48Fec fec,
                      std::uint8_t acquisition, float amplitude) {
  const std::vector<std::uint8_t> body = body_bytes(payload);
  // The header carries the body size with the CRC included, not the payload size.
  const auto header = header_symbols(mode, fec, body.size());
  const auto body_syms = body_symbols(body, fec);
  static const auto kNormal = hx48_digits(kNormalPreamble);
  static const auto kRobust = hx48_digits(kRobustPreamble);
  static const auto kSyncSyms = hx48_digits(kSync);
  const ModeProfile& row = mode_profile(mode);
  // Clearing keeps the vector's capacity, so the modem's reserved buffer is reused from frame to
  // frame.
  out.clear();
  // One phase runs through all four sections, so the changes of tone set and baud between them are
  // continuous too.
  double phase = 0.0;
  append_cpfsk(out, acquisition == 1 ? kRobust : kNormal, kAcqTones, kAcqBaud, amplitude, phase);
  append_cpfsk(out, kSyncSyms, kAcqTones, kAcqBaud, amplitude, phase);
  append_cpfsk(out, header, kHeaderTones, kHeaderBaud, amplitude, phase);
  append_cpfsk(out, body_syms, row.tones, row.baud, amplitude, phase);
}

}  // namespace

std::vector<float> render_frame(std::span<const std::uint8_t> payload, Hx48Mode mode, Hx48Fec fec,
                                std::uint8_t acquisition, float amplitude) {
  std::vector<float> out;
  hx48_render_into(out, payload, mode, fec, acquisition, amplitude);
  return out;
}

}  // namespace detail

Hx48Modem::Impl::Impl(const ModemConfig& c) : config(c), pre_roll(kHx48PreRollSamples, 0.0f) {
  adaptive_enabled.store(c.hx48_adaptive_rx_equalization);
  acquisition.store(c.hx48_acquisition);
  captures.assign(kHx48CaptureBuffers, std::vector<float>(kHx48CaptureSamples, 0.0f));
  tx.reserve(kHx48TxReserve);
  cal_means.reserve(10);
}

Hx48Modem::Hx48Modem(const ModemConfig& config) {
  hx48_validate(config);
  impl_ = std::make_unique<Impl>(config);
}

Hx48Modem::~Hx48Modem() = default;
// The moved-from modem is left without an Impl, which the other methods dereference unchecked;
// afterwards it may only be destroyed or assigned to.
Hx48Modem::Hx48Modem(Hx48Modem&& other) noexcept : Modem(), impl_(std::move(other.impl_)) {}
Hx48Modem& Hx48Modem::operator=(Hx48Modem&& other) noexcept {
  impl_ = std::move(other.impl_);
  return *this;
}

const ModemConfig& Hx48Modem::config() const { return impl_->config; }

// Drops a frame that is still being sent, along with the receive state, so no audio rendered under
// the old settings goes out after the change.
void Hx48Modem::reconfigure(const ModemConfig& config) {
  hx48_validate(config);
  impl_->config = config;
  impl_->adaptive_enabled.store(config.hx48_adaptive_rx_equalization);
  impl_->acquisition.store(config.hx48_acquisition);
  reset_receive();
  impl_->tx.clear();
  impl_->tx_position = 0;
  impl_->tx_started = false;
}


void Hx48Modem::reset_transmit() {
  impl_->tx.clear();
  impl_->tx_position = 0;
  // With the flag down, the next render call may start at any sample index without counting as a
  // discontinuity.
  impl_->tx_started = false;
}





void Hx48Modem::begin_transmit(std::string_view) { throw std::invalid_argument("HX48 is a binary-frame modem"); }

bool Hx48Modem::supports_binary_frames() const { return true; }

// Returns false, leaving the current frame alone, for a null, empty or oversized payload or while
// a frame is still rendering. The settings are used up here, so later profile changes cannot alter
// a frame already accepted.
bool Hx48Modem::begin_transmit_frame(PacketView payload) {
  auto& m = *impl_;
  if (payload.data == nullptr || payload.size == 0 || payload.size > kHx48MaxPayload) return false;
  if (!m.transmitIdle()) return false;
  detail::hx48_render_into(m.tx, std::span<const std::uint8_t>(payload.data, payload.size), m.config.hx48_mode,
                           m.config.hx48_fec, m.config.hx48_acquisition, m.config.hx48_tx_amplitude);
  m.tx_position = 0;
  m.tx_started = false;
  return true;
}

std::size_t Hx48Modem::render_transmit_audio(MutableAudioFrameView audio) {
  auto& m = *impl_;
  if (audio.sample_rate_hz != kHx48SampleRate) {
    m.wrong_rate_blocks.fetch_add(1);
    return 0;
  }
  // The first block of a frame sets the index; each later one must start where the last copy
  // ended. After 480 samples copied at index 1000, the next block is expected at 1480.
  if (m.tx_started && audio.first_sample_index != m.tx_expected_index) {
    m.transmit_discontinuities.fetch_add(1);
    m.pushStatus(ModemEventType::transmit_aborted, false, AudioFaultReason::SampleIndexDiscontinuity);
  }
  // A null buffer copies nothing and the position stays put. Since n is capped by what remains,
  // tx_position never passes the buffer's end and the subtraction cannot wrap.
  const std::size_t n = audio.samples == nullptr ? 0 : std::min(audio.count, m.tx.size() - m.tx_position);
  std::copy_n(m.tx.begin() + static_cast<std::ptrdiff_t>(m.tx_position), n, audio.samples);
  m.tx_started = true;
  m.tx_position += n;
  m.tx_expected_index = audio.first_sample_index + n;
  return n;
}

bool Hx48Modem::transmit_complete() const { return impl_->transmitIdle(); }

// Changes mode and FEC only; the preamble choice and amplitude stay as configured. A refusal
// leaves both old values in place.
bool Hx48Modem::set_transmit_profile(Hx48Mode mode, Hx48Fec fec) {
  if (static_cast<unsigned>(mode) > 6 || static_cast<unsigned>(fec) > 3) return false;
  if (!impl_->transmitIdle()) return false;
  impl_->config.hx48_mode = mode;
  impl_->config.hx48_fec = fec;
  return true;
}

}  // namespace tandrel::hx48
