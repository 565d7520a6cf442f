// Arbitrary audio, block sizes, index jumps and sample rates into the AFSK1200
// receiver (plain and with the conditioning bank), and arbitrary octets as a
// frame to transmit. Nothing may crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ax25/ax25_afsk1200_modem.h"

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
  std::uint64_t plain_index = 0;
  std::uint64_t bank_index = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static State state;
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  const bool use_bank = (control & 1) != 0;
  tandrel::ax1200::Ax25Afsk1200Modem& modem = use_bank ? state.bank : state.plain;
  std::uint64_t& index = use_bank ? state.bank_index : state.plain_index;
  const std::uint32_t rate = use_bank ? 48000 : 9600;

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
  while (modem.poll_frame_event()) {
  }
  while (modem.poll_event()) {
  }
  if (control == 0xF0) modem.reset_receive();
  return 0;
}
