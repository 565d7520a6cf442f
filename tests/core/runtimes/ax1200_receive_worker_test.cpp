// The AX1200 runtime with its receive worker against the runtime without it:
// one recording of a peer's chats in noise, with a continuity reset, a skip
// and the station's own answers keyed between them, gives the session the
// same frames, in the same order, with the same measurements.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtimes/ax1200_radio_runtime.h"
#include "core/runtimes/ax1200_receive_worker.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/core/runtimes/ax1200_runtime_bench.h"
#include "tests/support/gaussian_noise.h"

namespace tandrel::ax1200_test {
namespace {

constexpr std::size_t kBlock = 960;

// One chat from Q9BBB to Q9AAA as it leaves the peer's sound card.
std::vector<float> peer_chat(const std::string& text, std::uint64_t seed, TimePoint& now) {
  Ax1200RadioRuntimeOptions o = runtime_options("Q9BBB");
  o.endpoint.random_seed = seed;
  Ax1200RadioRuntime peer(o);
  peer.set_transmit_enabled(true, now);
  (void)peer.submit_outbound(session_test::session_chat("Q9AAA", text));
  std::vector<float> audio;
  std::vector<float> block(kBlock);
  for (int step = 0; step < 500 && audio.empty(); ++step) {
    peer.tick(now);
    while (peer.poll_event()) {
    }
    if (peer.transmitting()) {
      peer.set_ptt_asserted(true, now);
      for (int i = 0; i < 50; ++i) peer.tick(now += 20ms);
      while (peer.tx_audio_pending()) {
        if (peer.pull_tx_audio(block.data(), block.size(), now) == 0) break;
        audio.insert(audio.end(), block.begin(), block.end());
      }
    }
    now += 20ms;
  }
  return audio;
}

struct Recording {
  std::vector<float> audio;
  // The middle of the gap after each chat.
  std::vector<std::size_t> gaps;
};

// Five chats with gaps, one of them faint, in white noise.
const Recording& recording() {
  static const Recording r = [] {
    Recording out;
    TimePoint now = std::chrono::steady_clock::now();
    out.audio.assign(24000, 0.0f);
    for (int i = 0; i < 5; ++i) {
      std::vector<float> chat = peer_chat("worker check " + std::to_string(i) + " de Q9BBB", 10 + i, now);
      const float level = i % 3 == 2 ? 0.08f : 0.5f;
      for (float& v : chat) out.audio.push_back(v * level);
      const std::size_t gap = 24000 + 4000 * static_cast<std::size_t>(i);
      out.gaps.push_back(out.audio.size() + gap / 2);
      out.audio.insert(out.audio.end(), gap, 0.0f);
    }
    keldrin::test::GaussianNoise noise(87, 0.03);
    noise.add_to(out.audio);
    return out;
  }();
  return r;
}

std::string describe(const transport::Ax25MessageMetadata& a) {
  std::ostringstream s;
  s << " ax25[" << a.source_address << ">" << a.destination_address << " seq " << a.frame_sequence;
  // (an own message's key is drawn when it is sent)
  if (a.sample_rate != 0) s << " key " << a.message_key;
  s << " fcs " << a.fcs_ok << " rec " << a.recovered << " span " << a.start_sample << "-"
    << a.end_sample << "@" << a.sample_rate << " snr " << (a.snr_db ? *a.snr_db : -999.0) << " "
    << a.physical_profile << "]";
  return s.str();
}

std::string describe(const RadioRuntimeEvent& e) {
  std::ostringstream s;
  if (const auto* m = std::get_if<transport::MonitorEvent>(&e.value)) {
    s << "monitor " << m->kind << "/" << m->sub_kind << " " << m->source << ">" << m->destination << " '" << m->text
      << "' '" << m->body << "' verdict " << m->verdict << " reasons " << m->reasons << " dup "
      << int{m->duplicate} << " snr " << (m->snr_db ? *m->snr_db : -999.0) << " report";
    for (std::uint8_t b : m->signal_report_metrics) s << " " << int{b};
    if (m->reception) s << " rx " << m->reception->stream_epoch << ":" << m->reception->reception;
    if (m->ax25) s << describe(*m->ax25);
  } else if (const auto* in = std::get_if<transport::InboundMessage>(&e.value)) {
    s << "inbound " << in->source << ">" << in->destination << " type " << in->message_type << " '"
      << std::string(in->payload.begin(), in->payload.end()) << "'";
    if (const auto* a = std::get_if<transport::Ax25MessageMetadata>(&in->metadata)) s << describe(*a);
  } else if (const auto* p = std::get_if<RadioTransmitEvent>(&e.value)) {
    s << "phase " << static_cast<int>(p->phase) << " #" << p->sequence;
  } else if (const auto* f = std::get_if<RadioRuntimeFault>(&e.value)) {
    s << "fault " << static_cast<int>(f->reason) << " " << f->message;
  }
  return s.str();
}

struct Pass {
  std::vector<std::string> lines;  // every event, with the turn it came at when settled
  std::vector<std::string> inbound;  // running free, the messages apart: their hand-over waits on the session's clock
  std::vector<float> played;
  ModemRuntimeStats modem;
  Ax1200RadioRuntimeStats runtime;
  std::size_t heard_frames = 0;  // frames received from the air
};

// The recording in 20 ms blocks as the pump pushes them, a turn after each:
// a continuity reset in one gap and 0.1 s never pushed in another, and a
// chat of the station's own keyed and played out in a third. `settle` waits
// for the worker before each turn, so that a frame comes at the very turn it
// would without it. Otherwise the worker runs free (its queue takes the whole
// recording, which goes in far faster than real time) and only the order is
// compared; the station then sends nothing (its transmission would start a
// turn later and mute the receiver a turn later), and the worker is let catch
// up before the reset and the skip, as it keeps up with real time.
Pass drive(bool worker, bool bank, bool settle) {
  Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
  o.receive_worker = worker;
  o.modem.afsk_multi_branch_rx = bank;
  if (!settle) o.receive_worker_queue_blocks = 1000;
  Ax1200RadioRuntime runtime(o);
  const std::vector<float>& audio = recording().audio;
  TimePoint now = std::chrono::steady_clock::now();
  runtime.set_transmit_enabled(settle, now);
  Pass run;
  std::vector<float> out(kBlock);
  std::uint64_t index = 0;
  std::size_t turn = 0;
  const std::size_t reset_at = recording().gaps[1] / kBlock;
  const std::size_t send_at = recording().gaps[2] / kBlock;
  const std::size_t skip_at = recording().gaps[3] / kBlock;
  const auto collect = [&] {
    runtime.tick(now);
    while (auto e = runtime.poll_event()) {
      const std::string line = describe(*e);
      if (!settle && line.rfind("phase", 0) == 0) continue;
      if (!settle && line.rfind("inbound", 0) == 0) {
        run.inbound.push_back(line);
        continue;
      }
      run.lines.push_back(settle ? std::to_string(turn) + ": " + line : line);
      const auto* m = std::get_if<transport::MonitorEvent>(&e->value);
      if (m != nullptr && m->ax25 && m->ax25->sample_rate != 0) ++run.heard_frames;
    }
  };
  for (std::size_t at = 0; at + kBlock <= audio.size(); at += kBlock, index += kBlock, ++turn) {
    if (turn == send_at && settle) {
      EXPECT_EQ(runtime.submit_outbound(session_test::session_chat("Q9BBB", "answer from the worker check")),
                transport::TransportTransmitResult::accepted);
    }
    if (turn == reset_at) runtime.reset_rx_continuity(AudioFaultReason::SampleIndexDiscontinuity);
    if (turn == skip_at) index += 4800;
    runtime.push_rx_audio_indexed(audio.data() + at, kBlock, index, now);
    if (settle || turn + 1 == reset_at || turn + 1 == skip_at) runtime.settle_receive();
    collect();
    if (runtime.transmitting() != runtime.ptt_asserted()) runtime.set_ptt_asserted(runtime.transmitting(), now);
    if (runtime.transmitting()) {
      const std::size_t n = runtime.pull_tx_audio(out.data(), out.size(), now);
      if (runtime.transmit_phase() == RadioTransmitPhase::Transmitting) {
        run.played.insert(run.played.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
      }
      runtime.set_tx_output_backlog(0, now);
    }
    now += 20ms;
  }
  runtime.settle_receive();
  collect();
  run.modem = runtime.modem_runtime_stats();
  run.runtime = runtime.runtime_stats();
  return run;
}

void expect_same_stats(const Pass& a, const Pass& b) {
  EXPECT_EQ(a.modem.frames_decoded, b.modem.frames_decoded);
  EXPECT_EQ(a.modem.captures_rejected, b.modem.captures_rejected);
  EXPECT_EQ(a.modem.frames_salvaged, b.modem.frames_salvaged);
  EXPECT_EQ(a.modem.frames_rescued, b.modem.frames_rescued);
  EXPECT_EQ(a.modem.receive_discontinuities, b.modem.receive_discontinuities);
  EXPECT_EQ(a.modem.epoch, b.modem.epoch);
  EXPECT_EQ(a.modem.last_sequence, b.modem.last_sequence);
  EXPECT_EQ(a.runtime.receive_discontinuities, b.runtime.receive_discontinuities);
  EXPECT_EQ(a.runtime.receive_blanked_blocks, b.runtime.receive_blanked_blocks);
  EXPECT_EQ(b.runtime.receive_worker_dropped_blocks, 0u);
}

TEST(Ax1200ReceiveWorker, DeliversWhatTheWindowThreadsReceiverDeliversBitForBit) {
  for (const bool bank : {true, false}) {
    SCOPED_TRACE(bank ? "conditioning bank" : "main demodulator alone");
    const Pass sync = drive(false, bank, true);
    // The recording is worth comparing: most chats heard, answers keyed, and
    // the reset and the skip each reported.
    ASSERT_GE(sync.heard_frames, 4u);
    ASSERT_FALSE(sync.played.empty());
    ASSERT_EQ(sync.runtime.receive_discontinuities, 2u);
    const Pass settled = drive(true, bank, true);
    EXPECT_EQ(settled.lines, sync.lines);
    EXPECT_EQ(settled.played, sync.played);
    expect_same_stats(sync, settled);
  }
}

TEST(Ax1200ReceiveWorker, RunningFreeKeepsTheFramesAndTheirOrder) {
  const Pass sync = drive(false, true, false);
  const Pass free = drive(true, true, false);
  // The reset and the skip fall where no frame is on the air: a frame the
  // worker still held at a reset would be dropped, as a frame not yet polled
  // is at a modem's restart.
  ASSERT_GE(sync.heard_frames, 4u);
  ASSERT_GE(sync.inbound.size(), 4u);
  EXPECT_EQ(free.lines, sync.lines);
  EXPECT_EQ(free.inbound, sync.inbound);
  expect_same_stats(sync, free);
}

// Half a second of digital silence, then one frame as the peer keys it.
std::vector<float> silence_then_frame(const ModemConfig& config, const std::string& text) {
  ax1200::Ax25Afsk1200Modem sender(config);
  std::vector<float> audio(4800, 0.0f);
  const std::vector<float> keyed = ax1200::test::render_frame(sender, link::ax25::test::ui_frame(text));
  audio.insert(audio.end(), keyed.begin(), keyed.end());
  return audio;
}

// Offers the audio before `head` in blocks of `block` samples; false when
// the worker refused one.
bool offer_before(ax1200::Ax1200ReceiveWorker& worker, const std::vector<float>& audio, std::size_t head,
                  std::size_t block) {
  for (std::size_t at = 0; at < head; at += block) {
    if (!worker.offer(AudioFrameView{audio.data() + at, std::min(block, head - at), 48000, at})) return false;
  }
  return true;
}

// A frame as the tests compare it: its octets, kind and span on the stream's clock.
std::string describe_frame(const FrameEvent& f) {
  return std::string(f.frame.bytes.begin(), f.frame.bytes.begin() + f.frame.length) + " kind " +
         std::to_string(f.kind) + " span " + std::to_string(f.span_start_sample) + "-" +
         std::to_string(f.span_end_sample) + "@" + std::to_string(f.span_sample_rate_hz);
}

// The good frames the worker hands out now; its status events are dropped.
std::size_t good_frames_of(ax1200::Ax1200ReceiveWorker& worker) {
  std::size_t n = 0;
  while (auto f = worker.poll_frame_event()) n += f->kind == FrameEvent::kFrame ? 1 : 0;
  while (worker.poll_event()) {
  }
  return n;
}

// A frame only the modem's paths behind RAW hear, right before a receive
// reset: the modem decodes it at the reset, and the worker hands it out then,
// as the same modem on the caller's thread polled after the reset would.
TEST(Ax1200ReceiveWorker, HandsOutTheFrameTheResetDecodes) {
  const ModemConfig config = ax1200::test::afsk_config(48000, true);
  const std::vector<std::uint8_t> frame = link::ax25::test::ui_frame("deep in the noise, frame 1");
  ax1200::Ax25Afsk1200Modem sender(config);
  std::vector<float> audio(9600, 0.0f);
  const std::vector<float> keyed = ax1200::test::render_frame(sender, frame);
  audio.insert(audio.end(), keyed.begin(), keyed.end());
  ax1200::test::add_noise(audio, 0.8, 1);
  ax1200::Ax25Afsk1200Modem transmitter(config);
  ax1200::Ax1200ReceiveWorker worker(transmitter, 64, 1024);
  const auto good_frames = [&] {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto f = worker.poll_frame_event())
      if (f->kind == FrameEvent::kFrame) out.emplace_back(f->frame.bytes.begin(), f->frame.bytes.begin() + f->frame.length);
    while (worker.poll_event()) {
    }
    return out;
  };
  ASSERT_TRUE(offer_before(worker, audio, audio.size(), 1024));
  worker.settle();
  EXPECT_TRUE(good_frames().empty()) << "held behind RAW before the reset";
  worker.reset_receive();
  worker.settle();
  EXPECT_EQ(good_frames(), (std::vector<std::vector<std::uint8_t>>{frame}));
}

// The worker wakes for 40 ms of audio at a time, but a short block no second
// follows is not left waiting: the block with a frame's closing flag, offered alone
// while the worker waits for more (just after it went idle) or after it has
// waited for nothing, hands out the frame without a settle.
TEST(Ax1200ReceiveWorker, ALoneLastBlockIsStillDecoded) {
  const ModemConfig config = ax1200::test::afsk_config(48000, false);
  const std::vector<float> audio = silence_then_frame(config, "the last block alone");
  constexpr std::size_t kLast = 4096;
  const std::size_t head = audio.size() - kLast;
  for (const bool long_idle : {false, true}) {
    SCOPED_TRACE(long_idle ? "after a long idle" : "just after the worker went idle");
    ax1200::Ax25Afsk1200Modem transmitter(config);
    ax1200::Ax1200ReceiveWorker worker(transmitter, 64, kLast);
    const auto good = [&] { return good_frames_of(worker); };
    ASSERT_TRUE(offer_before(worker, audio, head, kBlock));
    worker.settle();
    ASSERT_EQ(good(), 0u) << "the closing flag lies in the last block";
    if (long_idle) std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(worker.offer(AudioFrameView{audio.data() + head, kLast, 48000, head}));
    std::size_t heard = 0;
    for (int wait = 0; wait < 400 && heard == 0; ++wait) {
      std::this_thread::sleep_for(5ms);
      heard = good();
    }
    EXPECT_EQ(heard, 1u);
  }
}

// A sound card that hands over 80 ms at a time: the block with a frame's
// closing flag is taken as it comes, not held back for a second block the
// worker would wait 60 ms for. The best of three tries, so that a busy
// machine's one late wake does not decide it.
TEST(Ax1200ReceiveWorker, ALargeBlockIsTakenAsItComes) {
  const ModemConfig config = ax1200::test::afsk_config(48000, false);
  const std::vector<float> audio = silence_then_frame(config, "a card's large block");
  constexpr std::size_t kCardBlock = 3840;
  const std::size_t head = audio.size() - kCardBlock;
  auto best = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    ax1200::Ax25Afsk1200Modem transmitter(config);
    ax1200::Ax1200ReceiveWorker worker(transmitter, 16, kCardBlock);
    const auto good = [&] { return good_frames_of(worker); };
    ASSERT_TRUE(offer_before(worker, audio, head, kCardBlock));
    worker.settle();
    ASSERT_EQ(good(), 0u) << "the closing flag lies in the last block";
    // The worker has gone idle, as between two blocks of the card.
    std::this_thread::sleep_for(100ms);
    const auto offered = std::chrono::steady_clock::now();
    ASSERT_TRUE(worker.offer(AudioFrameView{audio.data() + head, kCardBlock, 48000, head}));
    std::size_t heard = 0;
    while (heard == 0 && std::chrono::steady_clock::now() - offered < 2s) {
      std::this_thread::sleep_for(1ms);
      heard = good();
    }
    ASSERT_EQ(heard, 1u);
    best = std::min(best, std::chrono::steady_clock::now() - offered);
  }
  EXPECT_LT(best, 40ms) << "best of three: " << std::chrono::duration_cast<std::chrono::milliseconds>(best).count()
                        << " ms";
}

// A card's 80 ms blocks, one every 80 ms: the worker wakes once for each
// and sleeps between them, where a timed wait for a second block would wake
// it once more in every gap. Small blocks still wake it two at a time.
TEST(Ax1200ReceiveWorker, WakesOncePerLargeBlockAndOncePerTwoSmallOnes) {
  const ModemConfig config = ax1200::test::afsk_config(48000, false);
  const std::vector<float> audio = silence_then_frame(config, "paced by the card");
  struct Case {
    std::size_t block;
    std::chrono::milliseconds every;
    std::size_t blocks;
    std::uint64_t most_wakes;
  };
  // Ten wakes each when all goes to plan; an extra wake comes only from a gap
  // over the 60 ms wait, which a busy machine's late sleep can make, and one
  // wake more per block would make twenty.
  for (const Case c : {Case{3840, 80ms, 10, 15}, Case{960, 20ms, 20, 15}}) {
    SCOPED_TRACE(c.block);
    ax1200::Ax25Afsk1200Modem transmitter(config);
    ax1200::Ax1200ReceiveWorker worker(transmitter, 16, c.block);
    // Past its first timed wait, idle as a listening worker is.
    std::this_thread::sleep_for(100ms);
    const std::uint64_t before = worker.wakes();
    for (std::size_t i = 0; i < c.blocks; ++i) {
      const std::size_t at = (i * c.block) % (audio.size() - c.block);
      ASSERT_TRUE(worker.offer(AudioFrameView{audio.data() + at, c.block, 48000, i * c.block}));
      std::this_thread::sleep_for(c.every);
    }
    EXPECT_LE(worker.wakes() - before, c.most_wakes);
    EXPECT_GE(worker.wakes() - before, c.blocks / 2) << "every block was taken";
  }
}

// A muted sound card for a minute, then a frame in light noise: after ten
// seconds the worker passes the silence instead of hearing it, and the frame
// comes out as from a modem that heard it all, its span on the stream's own
// clock and no break in the stream reported.
TEST(Ax1200ReceiveWorker, SilencePassedAtRestLeavesTheNextFrameAsHeard) {
  const ModemConfig config = ax1200::test::afsk_config(48000, true);
  const std::vector<std::uint8_t> frame = link::ax25::test::ui_frame("after a minute of quiet");
  ax1200::Ax25Afsk1200Modem sender(config);
  constexpr std::size_t kSilence = 60 * 48000;
  std::vector<float> audio(kSilence, 0.0f);
  std::vector<float> keyed(24000, 0.0f);
  const std::vector<float> rendered = ax1200::test::render_frame(sender, frame);
  keyed.insert(keyed.end(), rendered.begin(), rendered.end());
  keyed.insert(keyed.end(), 24000, 0.0f);
  ax1200::test::add_noise(keyed, 0.05, 3);
  audio.insert(audio.end(), keyed.begin(), keyed.end());
  audio.insert(audio.end(), 48000, 0.0f);

  struct Heard {
    std::vector<std::string> frames;
    std::uint64_t discontinuities = 0;
  };
  Heard reference;
  {
    ax1200::Ax25Afsk1200Modem modem(config);
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
      modem.process_receive_audio(AudioFrameView{audio.data() + at, std::min(kBlock, audio.size() - at), 48000, at});
      while (auto f = modem.poll_frame_event()) reference.frames.push_back(describe_frame(*f));
      while (modem.poll_event()) {
      }
    }
    reference.discontinuities = modem.runtime_stats().receive_discontinuities;
  }
  // The frame, and whatever captures RAW rejected in the noise around it.
  ASSERT_EQ(std::count_if(reference.frames.begin(), reference.frames.end(),
                          [](const std::string& f) { return f.find(" kind 0 ") != std::string::npos; }),
            1);

  ax1200::Ax25Afsk1200Modem transmitter(config);
  ax1200::Ax1200ReceiveWorker worker(transmitter, 64, kBlock);
  Heard passed;
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    ASSERT_TRUE(worker.offer(AudioFrameView{audio.data() + at, std::min(kBlock, audio.size() - at), 48000, at}));
    if (at % (50 * kBlock) == 0) worker.settle();
    while (auto f = worker.poll_frame_event()) passed.frames.push_back(describe_frame(*f));
    while (worker.poll_event()) {
    }
  }
  worker.settle();
  while (auto f = worker.poll_frame_event()) passed.frames.push_back(describe_frame(*f));
  passed.discontinuities = worker.runtime_stats().receive_discontinuities;
  // The minute but its first ten seconds; the second after the frame is heard.
  EXPECT_GE(worker.silence_passed(), kSilence - 11 * 48000);
  EXPECT_LE(worker.silence_passed(), kSilence - 10 * 48000 + 48000);
  EXPECT_EQ(passed.frames, reference.frames);
  EXPECT_EQ(passed.discontinuities, reference.discontinuities);
}

// Silence passed at rest, then a receive reset (a break in the stream, or the
// radio's stop): the stream after it starts again at index 0, so the silence
// passed before it is not taken off its indexes. Taken off, they went below
// zero and wrapped round, and the reset at the end never finished the piece
// that crossed zero. The frame after the reset comes out as from a modem that
// heard only that stream, and the reset at the end finishes.
TEST(Ax1200ReceiveWorker, SilencePassedBeforeAResetIsNotTakenOffTheNextStream) {
  const ModemConfig config = ax1200::test::afsk_config(48000, true);
  ax1200::Ax25Afsk1200Modem transmitter(config);
  ax1200::Ax1200ReceiveWorker worker(transmitter, 64, kBlock);
  const std::vector<float> quiet(12 * 48000, 0.0f);
  for (std::size_t at = 0; at < quiet.size(); at += kBlock) {
    ASSERT_TRUE(worker.offer(AudioFrameView{quiet.data() + at, kBlock, 48000, at}));
    if (at % (50 * kBlock) == 0) worker.settle();
  }
  worker.settle();
  const std::uint64_t passed = worker.silence_passed();
  ASSERT_GE(passed, 48000u) << "the silence after its first ten seconds is passed";

  // After the reset, a frame in light noise across the index the silence
  // passed would have taken to zero.
  ax1200::Ax25Afsk1200Modem sender(config);
  const std::vector<float> rendered = ax1200::test::render_frame(sender, link::ax25::test::ui_frame("after a reset"));
  ASSERT_LT(rendered.size() / 2, passed);
  std::vector<float> audio(passed - rendered.size() / 2, 0.0f);
  audio.insert(audio.end(), rendered.begin(), rendered.end());
  audio.insert(audio.end(), 48000, 0.0f);
  ax1200::test::add_noise(audio, 0.05, 5);
  std::vector<std::string> reference;
  {
    ax1200::Ax25Afsk1200Modem modem(config);
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
      modem.process_receive_audio(AudioFrameView{audio.data() + at, std::min(kBlock, audio.size() - at), 48000, at});
      while (auto f = modem.poll_frame_event()) reference.push_back(describe_frame(*f));
      while (modem.poll_event()) {
      }
    }
    modem.reset_receive();
    while (auto f = modem.poll_frame_event()) reference.push_back(describe_frame(*f));
  }
  ASSERT_EQ(std::count_if(reference.begin(), reference.end(),
                          [](const std::string& f) { return f.find(" kind 0 ") != std::string::npos; }),
            1);

  // A reset that never finishes would hold the test for ever: it fails instead.
  std::atomic<bool> done{false};
  std::thread watchdog([&done] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done.load()) {
      std::fprintf(stderr, "the receive reset after the frame did not finish in two minutes\n");
      std::_Exit(1);
    }
  });
  std::vector<std::string> heard;
  const auto take = [&] {
    while (auto f = worker.poll_frame_event()) heard.push_back(describe_frame(*f));
    while (worker.poll_event()) {
    }
  };
  worker.reset_receive();
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    EXPECT_TRUE(worker.offer(AudioFrameView{audio.data() + at, std::min(kBlock, audio.size() - at), 48000, at}));
    if (at % (50 * kBlock) == 0) worker.settle();
    take();
  }
  // What was decoded before the reset is taken first: the reset drops it.
  worker.settle();
  take();
  worker.reset_receive();
  worker.settle();
  done.store(true);
  watchdog.join();
  take();
  EXPECT_EQ(heard, reference);
}

// The window's thread polls the worker several times a turn, most times with
// nothing decoded since: after a minute of such polls, the frame the worker
// hands back is out at the first poll after it.
TEST(Ax1200ReceiveWorker, AFrameAfterAMinuteOfEmptyPollsIsOutAtTheFirstPoll) {
  const ModemConfig config = ax1200::test::afsk_config(48000, false);
  constexpr std::size_t kQuiet = 3000 * kBlock;
  std::vector<float> audio(kQuiet, 0.0f);
  const std::vector<float> keyed = silence_then_frame(config, "after a minute of empty polls");
  audio.insert(audio.end(), keyed.begin(), keyed.end());
  ax1200::Ax25Afsk1200Modem transmitter(config);
  ax1200::Ax1200ReceiveWorker worker(transmitter, 64, kBlock);
  for (std::size_t at = 0; at < audio.size(); at += kBlock) {
    ASSERT_TRUE(worker.offer(AudioFrameView{audio.data() + at, std::min(kBlock, audio.size() - at), 48000, at}));
    if (at % (50 * kBlock) == 0) worker.settle();
    if (at + kBlock >= audio.size()) break;
    for (int poll = 0; poll < 3; ++poll) {
      ASSERT_FALSE(worker.poll_frame_event()) << "at sample " << at;
      while (worker.poll_event()) {
      }
    }
  }
  worker.settle();
  std::optional<FrameEvent> first;
  while ((first = worker.poll_frame_event()) && first->kind != FrameEvent::kFrame) {
  }
  ASSERT_TRUE(first) << "the frame waits for a later poll";
  const std::vector<std::uint8_t> sent = link::ax25::test::ui_frame("after a minute of empty polls");
  EXPECT_EQ(std::vector<std::uint8_t>(first->frame.bytes.begin(), first->frame.bytes.begin() + first->frame.length),
            sent);
}

TEST(Ax1200ReceiveWorker, AFullQueueLosesTheBlockAsACaptureBreak) {
  Ax1200RadioRuntimeOptions o = runtime_options("Q9AAA");
  o.receive_worker = true;
  o.receive_worker_queue_blocks = 2;
  Ax1200RadioRuntime runtime(o);
  const std::vector<float>& audio = recording().audio;
  TimePoint now = std::chrono::steady_clock::now();
  // Pushed far faster than the worker decodes: some blocks find it full.
  std::uint64_t pushed = 0;
  for (std::size_t at = 0; at + 4096 <= audio.size() && pushed < 200; at += 4096, ++pushed) {
    runtime.push_rx_audio(audio.data() + at, 4096, now);
  }
  runtime.settle_receive();
  const Ax1200RadioRuntimeStats s = runtime.runtime_stats();
  ASSERT_GT(s.receive_worker_dropped_blocks, 0u);
  EXPECT_LT(s.receive_worker_dropped_blocks, pushed);
  EXPECT_EQ(s.receive_worker_dropped_samples, 4096 * s.receive_worker_dropped_blocks);
  EXPECT_EQ(runtime.receive_worker_dropped_samples(), s.receive_worker_dropped_samples);
  EXPECT_EQ(s.receive_discontinuities, s.receive_worker_dropped_blocks);
  std::vector<RadioRuntimeFault> faults;
  runtime.tick(now);
  while (auto e = runtime.poll_event()) {
    if (const auto* f = std::get_if<RadioRuntimeFault>(&e->value)) faults.push_back(*f);
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].reason, AudioFaultReason::SampleIndexDiscontinuity);
}

}  // namespace
}  // namespace tandrel::ax1200_test
