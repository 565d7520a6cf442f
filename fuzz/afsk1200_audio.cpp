// Arbitrary audio, block sizes, index jumps and sample rates into the AFSK1200
// receiver (plain and with the conditioning bank), and arbitrary octets as a
// frame to transmit. Nothing may crash, hang or read out of bounds.
//
// With 3 in the low bits of the first byte the rest becomes a frame instead:
// a UI frame around the fuzzed octets (or, with bit 7, the octets as they
// are) is modulated by the station's own transmitter, fuzzed octets are mixed
// into that audio at a fuzzed level, and the result is demodulated, so the
// search reaches the flag, bit-stuffing, check-sequence and frame checks.
// Clean audio of a UI frame must come back as exactly that frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_frame.h"

namespace {

tandrel::ModemConfig config(std::uint32_t rate, bool bank) {
  tandrel::ModemConfig c;
  c.internal_sample_rate = rate;
  c.afsk_multi_branch_rx = bank;
  c.tx_delay_ms = 10;
  return c;
}

struct State {
  tandrel::ax1200::Ax25Afsk1200Modem plain{config(9600, false)};
  tandrel::ax1200::Ax25Afsk1200Modem bank{config(48000, true)};
  tandrel::ax1200::Ax25Afsk1200Modem plain_tx{config(9600, false)};
  tandrel::ax1200::Ax25Afsk1200Modem bank_tx{config(48000, true)};
  std::uint64_t plain_index = 0;
  std::uint64_t bank_index = 0;
};

// Checks the bounds of every frame event and reports whether `sent` came out.
bool afsk_drain(tandrel::ax1200::Ax25Afsk1200Modem& modem, const std::vector<std::uint8_t>& sent) {
  using tandrel::FrameEvent;
  bool seen = false;
  while (auto e = modem.poll_frame_event()) {
    if (e->frame.length > tandrel::kMaxPacketBytes || e->raw_length > FrameEvent::kMaxRawLength) __builtin_trap();
    if (e->kind == FrameEvent::kFrame) {
      // Only UI frames with a good check sequence are handed up.
      if (!e->fcs_ok || !e->ax25_ok || e->raw_length != e->frame.length + 2) __builtin_trap();
      if (!tandrel::link::ax25::validate_ui_frame_body({e->frame.bytes.data(), e->frame.length})) __builtin_trap();
      if (e->frame.length == sent.size() && std::equal(sent.begin(), sent.end(), e->frame.bytes.begin())) seen = true;
    } else if (e->kind != FrameEvent::kRejectedCapture || e->ax25_ok) {
      __builtin_trap();
    }
  }
  while (modem.poll_event()) {
  }
  return seen;
}

void afsk_feed(tandrel::ax1200::Ax25Afsk1200Modem& modem, const std::vector<float>& samples, std::size_t block,
               std::uint32_t rate, std::uint64_t& index) {
  for (std::size_t at = 0; at < samples.size(); at += block) {
    const std::size_t n = std::min(block, samples.size() - at);
    modem.process_receive_audio(tandrel::AudioFrameView{samples.data() + at, n, rate, index});
    index += n;
  }
}

void afsk_frame_round(State& state, bool use_bank, std::uint8_t control, const std::uint8_t* data,
                      std::size_t size) {
  using namespace tandrel::link::ax25;
  if (size < 1) return;
  const std::uint8_t mix = data[0];
  // The bank runs five receivers at 48000 Hz, slower than the air under the
  // sanitizers: only very short frames go through it, and only now and then.
  const std::size_t most = use_bank ? 8 : 128;
  const std::span<const std::uint8_t> octets(data + 1, std::min(size - 1, most));
  std::vector<std::uint8_t> frame;
  const bool verbatim = (control & 0x80) != 0;
  if (verbatim) {
    frame.assign(octets.begin(), octets.end());
  } else {
    Ax25UiFrameView view;
    (void)Ax25Address::parse("APZTV1", view.destination);
    (void)Ax25Address::parse("N0CALL-7", view.source);
    if (control & 0x40) (void)Ax25Address::parse("WIDE2-1", view.digipeaters[view.digipeater_count++]);
    view.info = octets;
    tandrel::PacketBuffer out;
    if (!encode_ui_frame(view, out)) __builtin_trap();
    frame.assign(out.bytes.begin(), out.bytes.begin() + out.length);
  }
  auto& tx = use_bank ? state.bank_tx : state.plain_tx;
  auto& rx = use_bank ? state.bank : state.plain;
  std::uint64_t& index = use_bank ? state.bank_index : state.plain_index;
  const std::uint32_t rate = use_bank ? 48000 : 9600;
  tx.reset_transmit();
  if (!tx.begin_transmit_frame(tandrel::PacketView{frame.data(), frame.size()})) {
    // It refuses only what is no UI frame.
    if (validate_ui_frame_body(frame)) __builtin_trap();
    return;
  }
  std::vector<float> audio;
  std::vector<float> buffer(4096);
  std::uint64_t tx_index = 0;
  while (!tx.transmit_complete()) {
    const std::size_t n = tx.render_transmit_audio(tandrel::MutableAudioFrameView{buffer.data(), buffer.size(), rate, tx_index});
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(buffer[i] >= -1.0f && buffer[i] <= 1.0f)) __builtin_trap();  // rendered audio stays in range
    }
    audio.insert(audio.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    tx_index += n;
    if (audio.size() > 8u * rate) __builtin_trap();  // a frame never takes eight seconds
  }
  if (!tx.transmit_complete() || audio.empty()) __builtin_trap();
  audio.resize(audio.size() + rate / 20, 0.0f);  // let the closing flag pass through the filters
  // Low nibble: level of the mixed-in octets; high nibble: where they start.
  const float level = static_cast<float>(mix & 0x0F) / 24.0f;
  if (level > 0.0f && !octets.empty()) {
    const std::size_t start = audio.size() * (mix >> 4) / 16;
    for (std::size_t i = start; i < audio.size(); ++i) {
      audio[i] += level * static_cast<float>(static_cast<std::int8_t>(octets[(i - start) % octets.size()])) / 128.0f;
    }
  }
  rx.reset_receive();
  afsk_drain(rx, {});
  const std::size_t block = 1 + (control >> 2 & 0x0F) * 97;
  afsk_feed(rx, audio, block, rate, index);
  const bool seen = afsk_drain(rx, frame);
  if (level == 0.0f && !verbatim && !seen) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State state;
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  const bool use_bank = (control & 0x3C) == 0x3C;
  if ((control & 3) == 3) {
    afsk_frame_round(state, use_bank, control, data + 1, size - 1);
    return 0;
  }
  tandrel::ax1200::Ax25Afsk1200Modem& modem = (control & 1) ? state.bank : state.plain;
  std::uint64_t& index = (control & 1) ? state.bank_index : state.plain_index;
  const std::uint32_t rate = (control & 1) ? 48000 : 9600;

  if (control & 2) {
    // The rest is a frame to send; render a little of it.
    modem.begin_transmit_frame(tandrel::PacketView{data + 1, size - 1});
    std::vector<float> out(257);
    modem.render_transmit_audio(tandrel::MutableAudioFrameView{out.data(), out.size(), rate, 0});
    modem.reset_transmit();
    return 0;
  }
  std::vector<float> samples((size - 1) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, data + 1 + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  if (control & 4) index += control;                     // a jump in the stream
  const std::uint32_t block_rate = (control & 8) ? rate / 2 : rate;  // a wrong rate now and then
  const std::size_t block = 1 + (control >> 4) * 61;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    const std::size_t n = std::min(block, samples.size() - at);
    modem.process_receive_audio(tandrel::AudioFrameView{samples.data() + at, n, block_rate, index});
    index += n;
  }
  afsk_drain(modem, {});
  if (control == 0xF0) modem.reset_receive();
  return 0;
}
