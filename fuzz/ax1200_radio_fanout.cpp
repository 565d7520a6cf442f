// The capture stream through the receive fan-out into an AX1200 station on
// the sound card: a peer station's own transmission (its rendered audio, the
// input's noise mixed in) arrives in blocks the input sizes, between the
// station's own transmissions, stream breaks, lost samples and new epochs,
// and the station runs its clock and answers what it decoded. Nothing may
// crash, hang or throw but what the fan-out documents.
//
// Byte 0: the peer's traffic (bit 7 a station action, else a chat; the rest
// picks its kind). Then steps of two bytes, an operation and its argument;
// a push carries its noise in the bytes that follow it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ax25/memory_mailbox_store.h"
#include "core/hx48/multi_receive_fanout.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "fuzz/audio_noise_support.h"
#include "fuzz/ax25_traffic_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;
using FanoutClock = std::chrono::steady_clock;

constexpr const char* kFanoutLocal = "Q9ABC-7";
constexpr const char* kFanoutPeer = "K1ABC";
// The lowest rate the runtime takes: the sanitizers make every sample dear.
constexpr std::uint32_t kFanoutRate = 9600;

Ax1200RadioRuntimeOptions fanout_runtime_options(const std::string& call, std::uint64_t seed) {
  Ax1200RadioRuntimeOptions o;
  o.device_sample_rate_hz = kFanoutRate;
  o.internal_sample_rate_hz = kFanoutRate;
  o.max_audio_block = 2048;
  o.max_queued_events = 64;
  o.ptt_lead = std::chrono::milliseconds(0);
  o.ptt_tail = std::chrono::milliseconds(0);
  o.receive_blanking = std::chrono::milliseconds(50);
  o.endpoint.local_callsign = call;
  o.endpoint.source_address = call;
  o.endpoint.random_seed = seed;
  o.endpoint.channel_access = false;
  o.endpoint.subscribed_groups = {"#club"};
  o.station_action_profile.qth = "JO62QM";
  o.station_actions.answer_interval_s = 0;
  return o;
}

// The peer's transmission as it would leave its sound card.
std::vector<float> fanout_peer_audio(std::uint8_t how, FanoutClock::time_point& now) {
  Ax1200RadioRuntime peer(fanout_runtime_options(kFanoutPeer, 7));
  peer.set_transmit_enabled(true, now);
  if ((how & 0x80) != 0) {
    (void)peer.submit_station_action(keldrin::fuzz::ax25_traffic_action(kFanoutLocal, how));
  } else {
    (void)peer.submit_outbound(keldrin::fuzz::ax25_traffic_chat(kFanoutLocal, how & 0x5F));
  }
  std::vector<float> audio;
  std::vector<float> block(1024);
  for (int step = 0; step < 400 && audio.size() < 8u * kFanoutRate; ++step) {
    peer.tick(now);
    while (peer.poll_event()) {
    }
    if (peer.transmitting()) {
      peer.set_ptt_asserted(true, now);
      while (peer.tx_audio_pending()) {
        const std::size_t n = peer.pull_tx_audio(block.data(), block.size(), now);
        if (n == 0) break;
        audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      }
      peer.set_tx_output_backlog(0, now);
      peer.set_ptt_asserted(false, now);
      if (!audio.empty()) break;
    }
    now += std::chrono::milliseconds(20);
  }
  return audio;
}

struct FanoutStation {
  Ax1200RadioRuntime runtime{fanout_runtime_options(kFanoutLocal, 3)};
  MemoryAx25MailboxStore mailbox{Ax25MailboxLimits{}};
  std::uint64_t last_request = 0;

  FanoutStation() {
    runtime.session().set_mailbox_store(&mailbox);
    runtime.set_transmit_enabled(true, FanoutClock::time_point{});
  }

  // What the host does to the station between blocks, and reads of its state.
  void control(std::uint8_t what, FanoutClock::time_point now) {
    switch (what) {
      case 0:
        runtime.emergency_stop(now);
        runtime.set_transmit_enabled(true, now);
        break;
      case 1:
        runtime.report_ptt_failure(now);
        break;
      case 2:
        (void)runtime.cancel_request(last_request);
        break;
      case 3:
        runtime.set_transmit_start_permitted(false);
        break;
      case 4:
        runtime.set_transmit_start_permitted(true);
        break;
      case 5:
        runtime.set_shared_medium_busy(true);
        runtime.set_shared_heard_busy(true);
        break;
      case 6:
        runtime.set_shared_medium_busy(false);
        runtime.set_shared_heard_busy(false);
        break;
      case 7:
        runtime.set_tx_gain(0.5f);
        break;
      case 8:
        (void)runtime.submit_outbound(keldrin::fuzz::ax25_traffic_chat(kFanoutPeer, 0));
        break;
      default: {
        (void)runtime.runtime_stats();
        (void)runtime.modem_runtime_stats();
        (void)runtime.channel_busy();
        (void)runtime.packet_signal_active();
        (void)runtime.transmit_phase();
        StationActionAttention attention;
        while (runtime.poll_station_action_attention(attention)) {
        }
        break;
      }
    }
  }

  void run(FanoutClock::time_point now) {
    runtime.tick(now);
    for (int n = 0; n < 256; ++n) {
      bool any = runtime.poll_event().has_value();
      Ax25StationActionEvent action;
      any |= runtime.poll_station_action_event(action);
      any |= keldrin::fuzz::ax25_traffic_poll(runtime.session(), last_request);
      if (!any) break;
    }
    // Its own answers are keyed and played out, so that the next one can go.
    if (runtime.transmitting()) {
      runtime.set_ptt_asserted(true, now);
      std::vector<float> block(1024);
      while (runtime.tx_audio_pending() && runtime.pull_tx_audio(block.data(), block.size(), now) > 0) {
      }
      runtime.set_tx_output_backlog(0, now);
      runtime.set_ptt_asserted(false, now);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  FanoutClock::time_point now = FanoutClock::time_point{} + std::chrono::hours(1);
  const std::vector<float> peer = fanout_peer_audio(data[0], now);
  FanoutStation station;
  MultiReceiveFanoutOptions options;
  options.device_sample_rate_hz = kFanoutRate;
  options.maximum_block = 1024;
  options.guard_ms = 40;
  MultiReceiveFanout fanout(options, nullptr, &station.runtime, nullptr);
  std::size_t played = 0;
  std::vector<float> block;
  const auto push = [&](std::size_t count, const std::uint8_t* noise, std::size_t noise_bytes, float level) {
    keldrin::fuzz::peer_block_with_noise(block, count, peer, played, noise, noise_bytes, level);
    now += std::chrono::microseconds(count * 1000000 / kFanoutRate);
    fanout.push_rx_audio(block.data(), count, now);
  };
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::uint8_t arg = data[at + 1];
    at += 2;
    try {
      switch (op & 0x07) {
        case 0: {
          // A block of up to 4096 samples with up to 64 bytes of noise.
          const std::size_t noise = std::min<std::size_t>(op >> 3, size - at) * 2;
          push(16u * (arg + 1u), data + at, std::min(noise, size - at), static_cast<float>(op >> 6) / 4.0f);
          at += std::min(noise, size - at);
          break;
        }
        case 1:
          fanout.set_local_transmitting(true, now);
          break;
        case 2:
          fanout.set_local_transmitting((arg & 1) != 0, now);
          if ((arg & 2) != 0) fanout.set_local_transmitting(false);
          break;
        case 3:
          fanout.end_local_transmission_at(fanout.sample_index() + 16u * arg);
          break;
        case 4:
          fanout.reset_rx_continuity();
          break;
        case 5:
          fanout.skip_rx_samples(16u * arg);
          break;
        case 6:
          fanout.new_epoch(static_cast<AudioFaultReason>(arg % 3));
          break;
        default:
          if ((arg & 0x80) != 0) {
            station.control(arg & 0x0F, now);
          } else {
            now += std::chrono::milliseconds(10 * arg);
            station.run(now);
          }
          break;
      }
    } catch (const std::overflow_error&) {
      // Documented for an index past 2^64.
    }
    while (fanout.poll_event()) {
    }
  }
  // The rest of the peer's transmission, then time for the answers.
  while (played < peer.size()) push(std::min<std::size_t>(1024, peer.size() - played), nullptr, 0, 0.0f);
  for (int s = 0; s < 20; ++s) {
    now += std::chrono::milliseconds(100);
    station.run(now);
  }
  while (fanout.poll_event()) {
  }
  return 0;
}
