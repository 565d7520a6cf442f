// The FSQ receive chain from audio: receive heads (modem, tone analyser,
// symbol tracker, equaliser and frame endpoint each; two for raw audio) and
// the slot occupancy detector hear the same samples. The first byte picks raw audio (the rest
// as 16-bit samples) or a frame: a directed message around fuzzed text is
// modulated by the station's own transmitter, fuzzed octets are mixed in at
// a fuzzed level, with silence around it.
//
// Checked: events come merged in order (samples never go back; per block,
// heads in order) and name a head that exists; the occupancy figures are
// finite and the slots past the last are idle; clean audio of a frame gives
// its message, from its sender, with its text.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/fsq/fsq_legacy.h"
#include "core/fsq/multi_head_receiver.h"
#include "core/fsq/slot_occupancy.h"

namespace {

using tandrel::NativeMultiHeadReceiver;
using tandrel::transport::InboundMessage;
using tandrel::transport::MonitorEvent;
// FSQ is slow on the air and its receiver costly under the sanitizers: a low
// rate, short texts and one head for frames keep a frame near a second of work.
constexpr std::uint32_t kFsqRate = 4000;
constexpr std::uint32_t kFrameLanes = 1;
// A head of two or three lanes spreads its tones wider (up to 1500 +- 633 Hz
// for three): below a 6000 Hz rate the modem refuses it, and its receive
// equaliser, which only wide heads run, would never see audio.
constexpr std::uint32_t kFsqWideRate = 6000;

tandrel::ModemConfig fsq_audio_config(tandrel::Speed speed, std::uint32_t lanes,
                                      std::uint32_t rate = kFsqRate) {
  tandrel::ModemConfig c;
  c.internal_sample_rate = rate;
  c.fsq_speed = speed;
  c.fast_multiplier = lanes;
  c.squelch_db = 4.5;
  return c;
}

tandrel::FsqStationOptions fsq_audio_station(const char* call) {
  tandrel::FsqStationOptions s;
  s.callsign = call;
  s.groups = {"#club"};
  return s;
}

std::vector<float> fsq_audio_transmit(const std::string& text) {
  static NativeMultiHeadReceiver tx(
      {NativeMultiHeadReceiver::HeadConfig{1500.0, tandrel::Speed::baud6, kFrameLanes}},
      fsq_audio_config(tandrel::Speed::baud6, kFrameLanes), fsq_audio_station("k1abc"), {});
  tandrel::transport::OutboundMessage m;
  m.destination = "n0call";
  m.message_type = tandrel::transport::fsq_legacy::message_type_for_trigger(' ');
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  tandrel::transport::FsqOutboundMetadata md;
  md.trigger = ' ';
  m.metadata = md;
  std::vector<float> audio;
  if (tx.begin_transmit(0, std::move(m)) != tandrel::transport::TransportTransmitResult::accepted)
    __builtin_trap();
  std::vector<float> block(4096);
  for (int guard = 0;; ++guard) {
    if (guard > 1000) __builtin_trap();  // a short message never renders for minutes
    const std::size_t n = tx.render_transmit_audio({block.data(), block.size(), kFsqRate, 0});
    if (n == 0 && tx.transmit_complete()) break;
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return audio;
}

int fsq_audio_rank(const NativeMultiHeadReceiver::HeadEvent& e) {
  if (std::holds_alternative<tandrel::ModemEvent>(e.event)) return 0;
  return std::holds_alternative<MonitorEvent>(e.event) ? 1 : 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  const std::uint8_t mix = data[1];
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  const bool frame_mode = (control & 3) == 3;
  const auto speed = frame_mode ? tandrel::Speed::baud6 : static_cast<tandrel::Speed>((control >> 1) & 3);
  // Wide lanes need room below the 2000 Hz edge: up to three here.
  const std::uint32_t lanes = frame_mode ? kFrameLanes : 1 + ((control >> 3) & 3) % 3;

  std::vector<float> audio;
  std::string text;
  if (frame_mode) {
    // Up to 6 characters of the text, over letters, digits and a space.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
    for (std::size_t i = 0; i < std::min<std::size_t>(rest.size(), 6); ++i) {
      text.push_back(kAlphabet[rest[i] % (sizeof(kAlphabet) - 1)]);
    }
    if (text.empty() || text.front() == ' ' || text.back() == ' ') {
      text.insert(0, "hi");
      text += "ok";
    }
    const std::vector<float> signal = fsq_audio_transmit(text);
    audio.assign(kFsqRate * 3 / 10, 0.0f);
    audio.insert(audio.end(), signal.begin(), signal.end());
    audio.resize(audio.size() + kFsqRate * 12 / 10, 0.0f);
    const float level = static_cast<float>(mix & 0x0F) / 30.0f;
    if (level > 0.0f && !rest.empty()) {
      const std::size_t start = audio.size() * (mix >> 4) / 16;
      for (std::size_t i = start; i < audio.size(); ++i) {
        audio[i] +=
            level * static_cast<float>(static_cast<std::int8_t>(rest[(i - start) % rest.size()])) / 128.0f;
      }
    }
  } else {
    audio.resize(std::min<std::size_t>(rest.size() / 2, 8000));
    for (std::size_t i = 0; i < audio.size(); ++i) {
      std::int16_t v;
      std::memcpy(&v, rest.data() + 2 * i, 2);
      audio[i] = static_cast<float>(v) / 32768.0f;
    }
  }

  const std::uint32_t rate = lanes > 1 ? kFsqWideRate : kFsqRate;
  std::vector<NativeMultiHeadReceiver::HeadConfig> heads{{1500.0, speed, lanes}};
  if (!frame_mode) heads.push_back({800.0, speed, 1});
  NativeMultiHeadReceiver rx(heads, fsq_audio_config(speed, lanes, rate), fsq_audio_station("n0call"), {});
  tandrel::SlotOccupancyDetector occupancy({1500.0, 800.0}, 300.0, rate);
  const std::size_t block = frame_mode ? 320 : 1 + static_cast<std::size_t>(mix) * 7;
  std::uint64_t last_sample = 0;
  std::size_t last_head = 0;
  int last_rank = 0;
  bool heard = false;
  for (std::size_t at = 0; at < audio.size(); at += block) {
    const std::size_t n = std::min(block, audio.size() - at);
    rx.process_receive_audio({audio.data() + at, n, rate, 0});
    occupancy.process(audio.data() + at, n);
    while (auto e = rx.poll_event()) {
      if (e->head >= rx.head_count() || e->sample < last_sample) __builtin_trap();
      const int rank = fsq_audio_rank(*e);
      if (e->sample == last_sample && (e->head < last_head || (e->head == last_head && rank < last_rank))) {
        __builtin_trap();
      }
      last_sample = e->sample;
      last_head = e->head;
      last_rank = rank;
      if (const auto* m = std::get_if<InboundMessage>(&e->event)) {
        if (m->source.empty()) __builtin_trap();
        if (e->head == 0 && m->source == "k1abc" &&
            std::string(m->payload.begin(), m->payload.end()) == text) {
          heard = true;
        }
      }
    }
  }
  for (std::size_t slot = 0; slot < 2; ++slot) {
    if (!std::isfinite(occupancy.snr_db(slot)) || !std::isfinite(occupancy.band_power(slot)) ||
        !std::isfinite(occupancy.floor_power(slot))) {
      __builtin_trap();
    }
  }
  if (occupancy.busy(2) || occupancy.snr_db(2) != 0.0 || occupancy.probe_count(2) != 0) __builtin_trap();
  if (frame_mode && (mix & 0x0F) == 0 && !heard) __builtin_trap();
  return 0;
}
