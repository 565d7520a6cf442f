// The HX48 radio runtime from the sound card: a peer station's traffic (a
// chat, a station action or a file's offer and blocks, as its own service
// session writes them) rendered by a peer runtime, with the input's noise
// mixed in, arrives at the station's runtime through the receive fan-out in
// blocks the input sizes, between stream breaks, lost samples, new epochs,
// the station's own transmissions and the host's controls. Both runtimes run their workers
// inline (settled after every step), so a finding reproduces from its input.
//
// Nothing may crash, hang or throw; every frame the station hands up with a
// good check must be one the peer or the station sent.
//
// Byte 0: the peer's traffic (bits 0..1 its kind, the rest how). Byte 1: the
// air (bits 0..2 the peer's mode, 3..4 its FEC, 5..6 the sound cards' rate,
// bit 7 the station's adaptive equaliser). Then steps of two bytes, an
// operation and its argument; a push carries its noise in the bytes after it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ax25/file_store.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "core/hx48/hx48_service_session.h"
#include "core/hx48/multi_receive_fanout.h"
#include "fuzz/audio_noise_support.h"
#include "fuzz/hx48_channel_support.h"
#include "fuzz/input_folder.h"

namespace {

using namespace tandrel;
using RtClock = std::chrono::steady_clock;

constexpr std::uint32_t kRtRates[4] = {48000, 44100, 24000, 16000};
constexpr std::size_t kRtMaxBlock = 4096;

// The peer's frames as its session hands them to a channel: every one is
// taken and reported sent at once.
class RtCaptureChannel final : public keldrin::fuzz::Hx48TakingChannel {
 public:
  std::vector<std::vector<std::uint8_t>> sent;

 private:
  void take(PacketView frame) override { sent.emplace_back(frame.data, frame.data + frame.size); }
  bool went_out(std::uint64_t) const override { return true; }
};

::tandrel::hx48::Hx48ServiceSessionOptions rt_session_options(const std::string& call,
                                                              const std::filesystem::path& root) {
  ::tandrel::hx48::Hx48ServiceSessionOptions o;
  o.callsign = call;
  o.subscribed_groups = {"#club"};
  o.presence_at_start = false;
  o.station_action_profile.qth = "JO62QM";
  o.receive_store_root = root / call / "partial";
  o.receive_store_layout.received_directory = root / call / "received";
  o.file_session_entropy = 1;
  // Ids from a fixed wall time: the peer's frames carry them, so a seed
  // replays the same frames whenever it runs.
  o.ids_seeded_at = std::chrono::system_clock::time_point{} + std::chrono::seconds(1767225600);
  return o;
}

void rt_drain(::tandrel::hx48::Hx48ServiceSession& session) {
  ZvkServiceEvent event;
  for (int n = 0; n < 1024 && session.poll_event(event); ++n) {
  }
}

// The peer's traffic, as its session writes it: a chat, a station action,
// a file (its offer, and the blocks the station's session asks for once it
// has taken the offer) or a probe and the station's answer.
std::vector<std::vector<std::uint8_t>> rt_peer_frames(std::uint8_t how, RtClock::time_point now) {
  keldrin::fuzz::InputFolder folder("keldrin-fuzz-hx48-runtime-");
  RtCaptureChannel a_air;
  RtCaptureChannel b_air;
  ::tandrel::hx48::Hx48ServiceSession a(a_air, rt_session_options("aa1aaa", folder.root),
                                        BearerCapabilities{});
  ::tandrel::hx48::Hx48ServiceSession b(b_air, rt_session_options("bb2bbb", folder.root),
                                        BearerCapabilities{});
  a.tick(now);
  b.tick(now);
  const std::string to = (how & 0x80) != 0 ? "#club" : "bb2bbb";
  switch (how & 0x03) {
    case 0: {
      ZvkChatCommand chat;
      chat.destination = to;
      chat.text = std::string(12u + 70u * ((how >> 2) & 0x07), static_cast<char>('a' + (how >> 5)));
      chat.verified = (how & 0x20) != 0;
      (void)a.submit(chat);
      break;
    }
    case 1: {
      std::string refusal;
      (void)a.send_station_action("bb2bbb", static_cast<StationActionKind>(((how >> 2) & 0x1F) % 18),
                                  (how & 0x80) != 0 ? "30 later" : "", &refusal);
      break;
    }
    case 2: {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(40u + 150u * ((how >> 2) & 0x07));
      for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 13u + how);
      std::string refusal;
      (void)a.send_file("bb2bbb",
                        std::make_shared<transport::ax25::ZvkAx25FileSourceAdapter>(
                            std::make_shared<transport::ax25::MemoryAx25FileSource>(std::move(bytes))),
                        "log.txt", "text/plain", &refusal);
      break;
    }
    default:
      if ((how & 0x04) != 0) {
        (void)a.submit(ZvkHeardRequestCommand{"bb2bbb", static_cast<std::uint8_t>(how >> 3)});
      } else {
        (void)a.submit(ZvkCapabilityProbeCommand{"bb2bbb"});
      }
      break;
  }
  // The two sessions talk until the traffic is done (a file's blocks come
  // only after the offer is taken).
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t a_seen = 0;
  std::size_t b_seen = 0;
  for (int round = 0; round < 12 && frames.size() < 6; ++round) {
    now += std::chrono::milliseconds(700);
    // Each hears the other's frames after the tick that took its own
    // outcomes, as it would after its turnaround on the air.
    a.tick(now);
    for (; b_seen < b_air.sent.size(); ++b_seen) {
      // The station's answers are on the air too (the probes' kind only).
      if ((how & 0x03) == 3) frames.push_back(b_air.sent[b_seen]);
      a.test_receive_envelope(b_air.sent[b_seen], now);
    }
    for (; a_seen < a_air.sent.size(); ++a_seen) {
      frames.push_back(a_air.sent[a_seen]);
      b.test_receive_envelope(a_air.sent[a_seen], now);
    }
    b.tick(now);
    rt_drain(a);
    rt_drain(b);
  }
  if (frames.size() > 6) frames.resize(6);
  return frames;
}

Hx48RadioRuntimeOptions rt_options(std::uint32_t rate, bool adaptive) {
  Hx48RadioRuntimeOptions o;
  o.device_sample_rate_hz = rate;
  o.max_audio_block = kRtMaxBlock;
  o.ptt_lead = std::chrono::milliseconds(0);
  o.ptt_tail = std::chrono::milliseconds(0);
  o.receive_backlog_seconds = 4;
  o.inline_workers = true;
  // A recovery that ran out of wall time under a loaded machine would make
  // an input's outcome, and the seeds' reach, depend on the machine.
  o.recovery_wall_budgets = false;
  o.modem.hx48_tx_amplitude = 0.5f;
  o.modem.hx48_adaptive_rx_equalization = adaptive;
  return o;
}

// Keys the runtime, plays out what it rendered and lets it go back to
// receive; the audio it gave the sound card, if `out`.
void rt_play_out(Hx48RadioRuntime& rt, std::uint32_t rate, RtClock::time_point& now,
                 std::vector<float>* out) {
  // The first tick asks for the burst to be rendered, the next keys it.
  rt.tick(now);
  rt.settle();
  rt.tick(now);
  if (rt.transmit_phase() != RadioTransmitPhase::Pending) return;
  rt.set_ptt_asserted(true, now);
  rt.tick(now);
  std::vector<float> block(1024);
  for (int n = 0; n < 4096 && rt.tx_audio_pending(); ++n) {
    rt.settle();
    const std::size_t got = rt.pull_tx_audio(block.data(), block.size(), now);
    if (out != nullptr)
      out->insert(out->end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    now += std::chrono::microseconds(got * 1000000 / rate);
  }
  rt.set_tx_output_backlog(0, now);
  rt.tick(now);
  rt.set_ptt_asserted(false, now);
  rt.tick(now);
}

// The peer's transmission of its frames as it leaves its sound card, with a
// little quiet either side.
std::vector<float> rt_peer_audio(const std::vector<std::vector<std::uint8_t>>& frames, std::uint8_t air,
                                 RtClock::time_point& now) {
  const std::uint32_t rate = kRtRates[(air >> 5) & 0x03];
  Hx48RadioRuntimeOptions o = rt_options(rate, false);
  o.audio_lead_ms = (air & 0x80) != 0 ? 40 : 0;
  Hx48RadioRuntime peer(o);
  peer.set_transmit_enabled(true, now);
  std::vector<PacketView> views;
  for (const auto& f : frames) views.push_back(PacketView{f.data(), f.size()});
  const Hx48ChannelProfile profile{static_cast<Hx48Mode>((air & 0x07) % 7),
                                   static_cast<Hx48Fec>((air >> 3) & 0x03)};
  std::vector<float> audio(rate / 4, 0.0f);
  // At most four frames a burst, as the sessions send them.
  for (std::size_t first = 0; first < views.size(); first += 4) {
    const std::size_t n = std::min<std::size_t>(4, views.size() - first);
    if (peer.submit_frames_at(std::span<const PacketView>(views.data() + first, n), profile) == 0) break;
    rt_play_out(peer, rate, now, &audio);
    while (peer.poll_frame_outcome()) {
    }
    now += std::chrono::milliseconds(300);
  }
  audio.resize(audio.size() + rate * 6 / 10, 0.0f);
  return audio;
}

struct RtPeer {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<float> audio;
};

// Noise of a level from 0.01 to 0.5 (the first byte) seeded by the rest.
void rt_white_noise(std::vector<float>& block, const std::uint8_t* bytes, std::size_t count) {
  const float level = 0.01f + 0.49f * static_cast<float>(bytes[0]) / 255.0f;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 1; i < count; ++i) state = (state ^ bytes[i]) * 0x100000001B3ULL;
  for (float& x : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    x += level * (static_cast<float>(state >> 40) / static_cast<float>(1ULL << 23) - 1.0f);
  }
}

void rt_check(bool ok) {
  if (!ok) std::abort();
}

struct RtStation {
  Hx48RadioRuntime runtime;
  const std::vector<std::vector<std::uint8_t>>& frames;
  std::uint64_t last_ticket = 0;
  std::uint64_t index = 0;  // the next sample's device index

  RtStation(std::uint32_t rate, bool adaptive, const std::vector<std::vector<std::uint8_t>>& peer_frames)
      : runtime(rt_options(rate, adaptive)), frames(peer_frames) {}

  // Everything the runtime has for the host, as the hub takes it.
  void drain() {
    runtime.settle();
    while (auto e = runtime.poll_frame_event()) {
      if (e->kind != FrameEvent::kFrame || !e->body_valid) continue;
      const std::vector<std::uint8_t> got(e->frame.bytes.begin(), e->frame.bytes.begin() + e->frame.length);
      rt_check(std::find(frames.begin(), frames.end(), got) != frames.end() || got == own_frame());
    }
    while (runtime.poll_late_measurement()) {
    }
    while (runtime.poll_frame_outcome()) {
    }
    while (runtime.poll_event()) {
    }
    while (auto a = runtime.poll_receive_attempt()) {
      rt_check(a->receive_attempt.modem_start_sample <= a->receive_attempt.modem_end_sample);
    }
    while (runtime.poll_modem_status_event()) {
    }
  }

  static std::vector<std::uint8_t> own_frame() {
    const std::string text = "station under test";
    return {text.begin(), text.end()};
  }

  // The station's own traffic: one of the peer's frames or one of its own.
  void send(std::uint8_t how) {
    const std::vector<std::uint8_t> own = own_frame();
    const std::vector<std::uint8_t>& f =
        frames.empty() || (how & 0x08) != 0 ? own : frames[how % frames.size()];
    const PacketView view{f.data(), f.size()};
    const PacketView views[3] = {view, view, view};
    switch ((how >> 4) & 0x03) {
      case 0:
        last_ticket = runtime.submit_frame(view);
        break;
      case 1:
        last_ticket =
            runtime.submit_frames(std::span<const PacketView>(views, 1u + (how & 0x01) + (how & 0x02) / 2));
        break;
      case 2:
        last_ticket =
            runtime.submit_frame_at(view, {static_cast<Hx48Mode>(how % 8), static_cast<Hx48Fec>(how >> 6)});
        break;
      default:
        last_ticket =
            runtime.submit_frames_at(std::span<const PacketView>(views, 2),
                                     {static_cast<Hx48Mode>(how % 7), static_cast<Hx48Fec>(how >> 6)});
        break;
    }
  }

  // What the host does to the station between blocks, and its reads.
  void control(std::uint8_t what, RtClock::time_point now) {
    switch (what & 0x0F) {
      case 0:
        runtime.emergency_stop(now);
        runtime.set_transmit_enabled(true, now);
        break;
      case 1:
        runtime.report_ptt_failure(now);
        break;
      case 2:
        (void)runtime.cancel_ticket(last_ticket);
        break;
      case 3:
        runtime.set_transmit_start_permitted((what & 0x10) != 0);
        break;
      case 4:
        (void)runtime.set_transmit_profile(static_cast<Hx48Mode>((what >> 4) % 7),
                                           static_cast<Hx48Fec>(what >> 6));
        break;
      case 5:
        runtime.set_tx_gain(static_cast<float>(what >> 4) / 8.0f);
        break;
      case 6:
        runtime.set_transmit_turnaround(std::chrono::milliseconds(100 * (what >> 4)));
        runtime.set_receive_turnaround(std::chrono::milliseconds(50 * (what >> 4)));
        break;
      case 7:
        runtime.set_ptt_tail(std::chrono::milliseconds(20 * (what >> 4)));
        break;
      case 8:
        runtime.set_transmit_enabled((what & 0x10) != 0, now);
        break;
      case 9:
        // The key let go or pressed by itself.
        runtime.set_ptt_asserted((what & 0x10) != 0, now);
        break;
      case 10:
        // The sound card holds back what it was given.
        runtime.set_tx_output_backlog(64u * (what >> 4), now);
        break;
      case 11: {
        std::vector<float> block(kRtMaxBlock + 1);
        (void)runtime.pull_tx_audio(block.data(), (what & 0x10) != 0 ? block.size() : 256, now);
        runtime.push_rx_audio(block.data(), block.size(), now);
        break;
      }
      default: {
        (void)runtime.runtime_stats();
        (void)runtime.counters();
        (void)runtime.frame_sync_stats();
        (void)runtime.receive_counters();
        (void)runtime.modem_runtime_stats();
        (void)runtime.latest_diagnostics();
        (void)runtime.submission_diagnostics(last_ticket);
        (void)runtime.rx_sample_on_air(48000u * (what >> 4));
        (void)runtime.start_gates_open(now);
        (void)runtime.channel_busy();
        (void)runtime.packet_signal_active();
        (void)runtime.transmit_queue_room();
        (void)runtime.recovery_jobs_pending();
        const std::uint64_t tickets[1] = {last_ticket};
        (void)runtime.transmit_work_pending_besides(tickets);
        (void)runtime.transmit_work_pending_among(tickets);
        break;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  RtClock::time_point now = RtClock::time_point{} + std::chrono::hours(1);
  // The peer's frames and audio are the same every time for its two bytes
  // (its sessions and runtime start afresh on a fixed clock), so they are
  // made once for each pair: a fifth of a run's time otherwise.
  static std::map<std::uint16_t, RtPeer> peers;
  const std::uint16_t key = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  if (peers.size() >= 64 && peers.count(key) == 0) peers.clear();
  const auto [it, made] = peers.try_emplace(key);
  if (made) {
    RtClock::time_point peer_now = now;
    it->second.frames = rt_peer_frames(data[0], peer_now);
    it->second.audio = rt_peer_audio(it->second.frames, data[1], peer_now);
  }
  const std::vector<std::vector<std::uint8_t>>& frames = it->second.frames;
  const std::vector<float>& peer = it->second.audio;
  // The station starts after the peer's sessions are done.
  now += std::chrono::minutes(1);
  const std::uint32_t rate = kRtRates[(data[1] >> 5) & 0x03];
  RtStation station(rate, (data[1] & 0x80) != 0, frames);
  station.runtime.set_transmit_enabled(true, now);
  // The capture stream reaches the runtime through the receive fan-out, as
  // the sound card's does; some blocks go to the runtime directly.
  MultiReceiveFanoutOptions fan_options;
  fan_options.device_sample_rate_hz = rate;
  fan_options.maximum_block = kRtMaxBlock;
  fan_options.guard_ms = 40;
  MultiReceiveFanout fanout(fan_options, nullptr, nullptr, &station.runtime);
  std::size_t played = 0;
  std::vector<float> block;
  const auto fill = [&](std::size_t count, const std::uint8_t* noise, std::size_t noise_bytes, float level) {
    keldrin::fuzz::peer_block_with_noise(block, count, peer, played, noise, noise_bytes, level);
    now += std::chrono::microseconds(count * 1000000 / rate);
  };
  // The station keys, plays its own traffic and lets go, the fan-out told.
  const auto own_turn = [&] {
    fanout.set_local_transmitting(true, now);
    rt_play_out(station.runtime, rate, now, nullptr);
    fanout.set_local_transmitting(false, now);
  };
  std::size_t at = 2;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::uint8_t arg = data[at + 1];
    at += 2;
    try {
      switch (op & 0x07) {
        case 0:
        case 1: {
          // A block of up to 4096 samples with up to 30 bytes of noise,
          // through the fan-out (op 0) or straight in, samples lost before it
          // (op 1): the bytes as quiet samples over and over, or (bit 7)
          // white noise as loud as the first byte says, the rest its seed.
          const std::size_t noise = std::min<std::size_t>(std::size_t{(op >> 3) & 0x0Fu} * 2, size - at);
          const bool white = (op & 0x80) != 0 && noise > 0;
          fill(16u * (arg + 1u), data + at, white ? 0 : noise, 0.05f);
          if (white) rt_white_noise(block, data + at, noise);
          at += noise;
          if ((op & 1) == 0) {
            fanout.push_rx_audio(block.data(), block.size(), now);
          } else {
            station.index += 16u * (arg & 0x0F);
            station.runtime.push_rx_audio_indexed(block.data(), block.size(), station.index, now);
            station.index += block.size();
          }
          break;
        }
        case 2:
          if ((arg & 0x80) != 0) {
            station.runtime.reset_rx_continuity(static_cast<AudioFaultReason>(arg % 3));
          } else if ((arg & 0x40) != 0) {
            fanout.skip_rx_samples(16u * (arg & 0x3F));
          } else {
            fanout.reset_rx_continuity();
          }
          break;
        case 3:
          if ((arg & 0x80) != 0) {
            fanout.new_epoch(static_cast<AudioFaultReason>(arg % 3));
          } else if ((arg & 0x40) != 0) {
            fanout.set_local_transmitting((arg & 1) != 0, now);
            if ((arg & 2) != 0) fanout.end_local_transmission_at(fanout.sample_index() + 16u * (arg & 0x3C));
          } else {
            // A new epoch of the runtime's own indexes.
            station.runtime.reset_rx_continuity(AudioFaultReason::None);
            station.index = 16u * arg;
          }
          break;
        case 4:
          station.send(arg);
          break;
        case 5:
          now += std::chrono::milliseconds(10 * (arg & 0x7F));
          if ((arg & 0x80) != 0) {
            own_turn();
          } else {
            station.runtime.tick(now);
          }
          break;
        default:
          station.control(arg, now);
          break;
      }
    } catch (const std::overflow_error&) {
      // Documented for an index past 2^64.
    }
    station.drain();
    while (fanout.poll_event()) {
    }
  }
  // The rest of the peer's transmission, then time for what it decodes.
  while (played < peer.size()) {
    fill(std::min<std::size_t>(2048, peer.size() - played), nullptr, 0, 0.0f);
    fanout.push_rx_audio(block.data(), block.size(), now);
  }
  for (int s = 0; s < 4; ++s) {
    now += std::chrono::milliseconds(250);
    own_turn();
    station.drain();
  }
  while (fanout.poll_event()) {
  }
  return 0;
}
