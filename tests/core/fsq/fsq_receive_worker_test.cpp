#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_receive_worker.h"
#include "tests/support/fsq_air.h"
#include "tests/support/gaussian_noise.h"
#include "tests/support/temp_dir.h"

namespace {
namespace rx_worker_test {

using keldrin::test::FsqAir;
using keldrin::test::fsq_chat;
using keldrin::test::fsq_station;
using keldrin::test::GaussianNoise;
using keldrin::test::TempDir;
using tandrel::FsqEngine;
using tandrel::FsqEngineOptions;
using tandrel::FsqMode;
using namespace std::chrono_literals;

constexpr std::size_t kRate = 48000;
constexpr std::size_t kTurn = kRate / 50;

// What a station sends for one chat, at the sound card's rate, as the air
// test's station renders it.
std::vector<float> chat_audio(const TempDir& dir, FsqMode mode, const std::string& from, const std::string& to,
                              const std::string& text) {
  FsqEngine tx(fsq_station(from, dir, mode));
  FsqAir air(60.0);
  FsqAir::Station& st = air.add(tx);
  st.record = true;
  EXPECT_FALSE(tx.send(fsq_chat(to, text)).empty());
  EXPECT_TRUE(air.run_until([&] { return st.samples_sent > 0 && !tx.transmitting(); }, 90s));
  return st.sent;
}

// One turn of a quiet channel: faint white noise.
std::vector<float> quiet_turn(std::uint32_t seed) {
  std::vector<float> air(kTurn);
  GaussianNoise noise(seed, 0.01);
  noise.add_to(air);
  return air;
}

// A recorded stretch of channel: frames at three speeds between quiet
// spells, white noise over all of it, and where in it the listener restarts
// its continuity and sends.
struct Recording {
  std::vector<float> audio;
  std::size_t reset_turn = 0;
  std::size_t send_turn = 0;
};

// Adds white noise, about 10 dB in 3 kHz against the level the stations send at.
void add_channel_noise(Recording& rec) {
  const double sigma = std::sqrt(0.25 / 10.0 * (kRate / 2.0) / 3000.0);
  GaussianNoise noise(11, sigma);
  noise.add_to(rec.audio);
}

void add_quiet(Recording& rec, double seconds) {
  rec.audio.resize(rec.audio.size() + static_cast<std::size_t>(seconds * kRate));
}

void add_frame(Recording& rec, const std::vector<float>& a) { rec.audio.insert(rec.audio.end(), a.begin(), a.end()); }

const Recording& long_recording() {
  static const Recording r = [] {
    TempDir dir("fsq-rx-worker-rec");
    Recording rec;
    add_quiet(rec, 1.5);
    add_frame(rec, chat_audio(dir, FsqMode::fsq3, "k1abc", "allcall", "first at the own speed"));
    add_quiet(rec, 1.0);
    add_frame(rec, chat_audio(dir, FsqMode::fsq6, "w2xyz", "allcall", "second one faster"));
    add_quiet(rec, 1.0);
    const std::vector<float> third = chat_audio(dir, FsqMode::fsq4_5, "k1abc", "allcall", "third broken by a restart");
    rec.reset_turn = (rec.audio.size() + third.size() / 2) / kTurn;
    add_frame(rec, third);
    add_quiet(rec, 1.0);
    add_frame(rec, chat_audio(dir, FsqMode::fsq3, "k1abc", "w2xyz", "fourth before the send"));
    rec.send_turn = rec.audio.size() / kTurn + 10;
    add_quiet(rec, 12.0);
    add_frame(rec, chat_audio(dir, FsqMode::fsq3, "w2xyz", "allcall", "fifth after the send"));
    add_quiet(rec, 2.0);
    add_channel_noise(rec);
    return rec;
  }();
  return r;
}

// A few seconds at the fastest speed, for the sanitizer's build.
const Recording& short_recording() {
  static const Recording r = [] {
    TempDir dir("fsq-rx-worker-short");
    Recording rec;
    add_quiet(rec, 1.0);
    add_frame(rec, chat_audio(dir, FsqMode::fsq6, "k1abc", "allcall", "one"));
    add_quiet(rec, 0.5);
    const std::vector<float> second = chat_audio(dir, FsqMode::fsq6, "w2xyz", "allcall", "two cut");
    rec.reset_turn = (rec.audio.size() + second.size() / 2) / kTurn;
    add_frame(rec, second);
    rec.send_turn = rec.audio.size() / kTurn + 5;
    add_quiet(rec, 6.0);
    add_frame(rec, chat_audio(dir, FsqMode::fsq6, "k1abc", "allcall", "three"));
    add_quiet(rec, 1.0);
    add_channel_noise(rec);
    return rec;
  }();
  return r;
}

std::string number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string number(const std::optional<double>& v) { return v ? number(*v) : "-"; }

// Everything the listener heard, in the order it came out: channel packets
// as they are polled after each turn, then the conversation, the monitor, the
// meters and the transmissions.
struct Heard {
  std::vector<std::string> lines;
  std::size_t incoming = 0;
  std::size_t sent = 0;
};

// Plays the recording into a listener, `group` captured blocks a turn before
// the tick (one a turn from the send on, so the transmission starts at the
// same block whichever way the receiver runs). The worker is caught up before
// each tick, or with `tick_first` only once the tick has returned, as the
// station's pump and the on-air harness leave it.
Heard listen(const Recording& rec, FsqMode mode, tandrel::HeadPlanOptions heads, bool worker, std::size_t group,
             bool uneven = false, bool tick_first = false) {
  TempDir dir("fsq-rx-worker");
  FsqEngineOptions o = fsq_station("n3lis", dir, mode);
  o.head_plan = heads;
  o.receive_worker = worker;
  FsqEngine e(o);
  e.set_monitor_squelch_db(2.0);
  EXPECT_GT(e.heads().size(), e.plan().size());

  Heard heard;
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<float> out(kTurn);
  std::vector<std::pair<std::size_t, tandrel::native::RxEmphasisEvent>> emphasis;
  const std::size_t turns = rec.audio.size() / kTurn;
  std::size_t pushed = 0;
  std::string last_meters;
  double meters_read = 0.0;
  bool keyed = false;
  for (std::size_t turn = 0; turn < turns; ++turn) {
    e.push_rx_audio(rec.audio.data() + turn * kTurn, kTurn, t);
    ++pushed;
    if (worker && uneven) {
      // The meters read while the worker runs; what they show then is not
      // compared, as the worker may be ahead of the last block handed over.
      for (const auto& d : e.decoder_head_snapshots()) meters_read += d.metrics.snr_db;
      for (std::size_t s = 0; s < e.plan().size(); ++s) meters_read += e.noise_stats(s).snr_db;
      for (std::size_t h = 0; h < e.heads().size(); ++h) {
        meters_read += e.head_noise_stats(h).snr_db + e.rx_emphasis_db_per_octave(h);
      }
      meters_read += e.whole_channel_clear() ? 1.0 : 0.0;
      // Gaps of 1 to 16 ms after every other push, so that now and then a
      // block finishes while the next one is still in the worker, and its
      // session half runs beside it.
      if (turn % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1 << (turn / 2 % 5)));
    }
    if (turn == rec.reset_turn) e.reset_rx_continuity(true);
    if (turn == rec.send_turn) {
      EXPECT_FALSE(e.send(fsq_chat("k1abc", "listener answers")).empty());
    }
    const std::size_t every = turn >= rec.send_turn ? 1 : group;
    if (pushed % every == 0) {
      if (!tick_first) e.settle_receive();
      e.tick(t);
      if (tick_first) e.settle_receive();
      if (e.transmitting() && !keyed) heard.lines.push_back("keyed at turn " + std::to_string(turn));
      keyed = e.transmitting();
      while (e.transmitting()) {
        const std::size_t got = e.pull_tx_audio(out.data(), out.size(), t);
        e.set_tx_output_backlog(0, t);
        heard.sent += got;
        if (got == 0) break;
      }
      while (e.poll_action()) {
      }
      FsqEngine::ChannelPacket p;
      while (e.poll_channel_packet(p)) {
        const auto& ob = p.observation;
        heard.lines.push_back("packet " + std::to_string(p.slot) + "/" + std::to_string(p.head) + " " +
                              std::to_string(p.kind) + " " + ob.sender + ">" + ob.destination + " " + ob.body +
                              " d" + std::to_string(ob.disposition) + " burst " +
                              (ob.channel_candidate ? std::to_string(ob.channel_candidate->burst) + "." +
                                                          std::to_string(ob.channel_candidate->ordinal)
                                                    : std::string("-")) + " snr " + number(ob.snr_db) + " at " +
                              std::to_string((p.at - t).count()) + " " + p.text);
      }
      e.take_rx_emphasis_events(emphasis);
      // The meters as a page reads them at this turn, when they change.
      std::string meters = "meters";
      for (const auto& d : e.decoder_head_snapshots()) {
        meters += " " + std::to_string(d.activity) + ":" + number(d.metrics.snr_db);
      }
      for (std::size_t s = 0; s < e.plan().size(); ++s) meters += " " + number(e.noise_stats(s).snr_db);
      meters += e.whole_channel_clear() ? " clear" : " busy";
      if (meters != last_meters) heard.lines.push_back(meters);
      last_meters = std::move(meters);
    }
    t += 20ms;
  }
  e.settle_receive();
  for (const auto& m : e.snapshot().messages) {
    if (m.message.incoming) ++heard.incoming;
    heard.lines.push_back("message " + std::to_string(m.slot) + " " + m.message.source.value_or("") + " " +
                          m.message.body + " snr " + number(m.message.snr) + (m.message.incoming ? " in" : " out"));
  }
  for (const auto& h : e.snapshot().heard) {
    heard.lines.push_back("heard " + h.call + " " + number(h.last_snr_db) + " " + number(h.best_snr_db));
  }
  for (std::size_t h = 0; h < e.heads().size(); ++h) {
    heard.lines.push_back("monitor " + std::to_string(h) + " " + e.monitor_text(h));
    const auto n = e.head_noise_stats(h);
    heard.lines.push_back("head " + std::to_string(h) + " " + number(n.snr_db) + " " + number(n.floor) + " " +
                          number(e.rx_emphasis_db_per_octave(h)));
  }
  for (std::size_t s = 0; s < e.plan().size(); ++s) {
    const auto n = e.noise_stats(s);
    heard.lines.push_back("slot " + std::to_string(s) + " " + number(n.band) + " " + number(n.floor) + " " +
                          number(n.snr_db) + (n.busy ? " busy" : " clear"));
  }
  heard.lines.push_back("emphasis events " + std::to_string(emphasis.size()));
  heard.lines.push_back("sent " + std::to_string(heard.sent));
  EXPECT_EQ(e.rx_samples_dropped(), 0u);
  EXPECT_FALSE(std::isnan(meters_read));
  return heard;
}

void expect_same(const Heard& alone, const Heard& worked) {
  EXPECT_EQ(worked.lines.size(), alone.lines.size());
  const std::size_t n = std::min(alone.lines.size(), worked.lines.size());
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(worked.lines[i], alone.lines[i]) << "line " << i;
}

// The receive worker changes where the signal work runs, never what is
// heard: the same audio gives the same packets, texts, SNRs and meters, in
// the same order, with the session half of a block run up to three pushes
// after it was handed over. Frames at three speeds into a listener with a
// head for each, a restart in the middle of a frame, and a transmission.
// (Run by the optimised build only: tests/CMakeLists.txt says why.)
TEST(FsqReceiveWorker, HearsBitForBitWhatTheEngineHearsAlone) {
  const Heard alone = listen(long_recording(), FsqMode::fsq3, tandrel::HeadPlanOptions{}, false, 4);
  ASSERT_GE(alone.incoming, 3u) << ::testing::PrintToString(alone.lines);
  ASSERT_GT(alone.sent, 0u);
  expect_same(alone, listen(long_recording(), FsqMode::fsq3, tandrel::HeadPlanOptions{}, true, 4));
}

// The same on a short stretch with fewer heads: the case the sanitizer's build runs.
TEST(FsqReceiveWorker, ShortStretchHeardTheSameWay) {
  const tandrel::HeadPlanOptions heads{true, true, false, 0};
  const Heard alone = listen(short_recording(), FsqMode::fsq6, heads, false, 3);
  ASSERT_GE(alone.incoming, 2u) << ::testing::PrintToString(alone.lines);
  ASSERT_GT(alone.sent, 0u);
  expect_same(alone, listen(short_recording(), FsqMode::fsq6, heads, true, 3, true));
}

// The turn at which a listener without the worker first shows a slot busy,
// and how many turns after a send in quiet it keys.
struct Onset {
  std::size_t busy_turn = 0;
  std::size_t key_delay = 0;
};

Onset probe_onset(const Recording& rec, FsqMode mode, tandrel::HeadPlanOptions heads) {
  TempDir dir("fsq-rx-worker-probe");
  FsqEngineOptions o = fsq_station("n3lis", dir, mode);
  o.head_plan = heads;
  FsqEngine quiet(o);
  FsqEngine busy(o);
  Onset onset;
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  const std::vector<float> silence(kTurn);
  std::vector<float> out(kTurn);
  bool keyed = false;
  EXPECT_FALSE(quiet.send(fsq_chat("k1abc", "listener answers")).empty());
  for (std::size_t turn = 0; turn < rec.audio.size() / kTurn && (!keyed || onset.busy_turn == 0); ++turn) {
    quiet.push_rx_audio(silence.data(), kTurn, t);
    quiet.tick(t);
    if (!keyed && quiet.transmitting()) {
      keyed = true;
      onset.key_delay = turn;
    }
    while (quiet.transmitting() && quiet.pull_tx_audio(out.data(), out.size(), t) > 0) quiet.set_tx_output_backlog(0, t);
    busy.push_rx_audio(rec.audio.data() + turn * kTurn, kTurn, t);
    busy.tick(t);
    for (std::size_t s = 0; s < busy.plan().size() && onset.busy_turn == 0; ++s) {
      if (busy.noise_stats(s).busy) onset.busy_turn = turn;
    }
    t += 20ms;
  }
  EXPECT_TRUE(keyed);
  EXPECT_GT(onset.busy_turn, onset.key_delay);
  return onset;
}

// Pumped as the station pumps it, the tick right after the push and the
// worker caught up only at the turn's end: a tick that may key still decides
// on every block pushed before it. The listener's answer comes due just as
// a frame begins (without the wait it keys over the frame's first block, which
// the engine alone has seen busy), or a turn or two later (it would key a
// turn late once the frame has gone).
TEST(FsqReceiveWorker, ATickThatMayKeyHasHeardEveryBlockPushedBeforeIt) {
  const tandrel::HeadPlanOptions heads{true, true, false, 0};
  TempDir dir("fsq-rx-worker-onset");
  Recording rec;
  add_quiet(rec, 4.0);
  add_frame(rec, chat_audio(dir, FsqMode::fsq6, "k1abc", "allcall", "one"));
  add_quiet(rec, 6.0);
  add_channel_noise(rec);
  rec.reset_turn = rec.audio.size();
  const Onset onset = probe_onset(rec, FsqMode::fsq6, heads);
  for (const std::size_t after : {0u, 2u}) {
    SCOPED_TRACE(after);
    rec.send_turn = onset.busy_turn - onset.key_delay + after;
    const Heard alone = listen(rec, FsqMode::fsq6, heads, false, 1, false, true);
    ASSERT_EQ(alone.incoming, 1u) << ::testing::PrintToString(alone.lines);
    ASSERT_GT(alone.sent, 0u);
    // Alone, the listener waits for the frame to pass.
    const auto key = std::find_if(alone.lines.begin(), alone.lines.end(),
                                  [](const std::string& l) { return l.starts_with("keyed at turn "); });
    ASSERT_NE(key, alone.lines.end());
    EXPECT_GT(std::stoul(key->substr(14)), onset.busy_turn + 10);
    expect_same(alone, listen(rec, FsqMode::fsq6, heads, true, 1, false, true));
  }
}

// A tick that may key waits for the channel's reading without holding the
// caller's thread: with the worker held inside a block, the tick returns and
// keys nothing; once the block is taken, the tick's decision is made.
TEST(FsqReceiveWorker, ATickThatMayKeyReturnsWhileTheWorkerIsInsideABlock) {
  TempDir dir("fsq-rx-worker-held");
  FsqEngineOptions o = fsq_station("n3lis", dir, FsqMode::fsq6);
  o.receive_worker = true;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool inside = false;
  bool released = false;
  o.receive_worker_entry = [&] {
    std::unique_lock lock(mu);
    if (!hold) return;
    hold = false;
    inside = true;
    cv.notify_all();
    // Bounded, so a tick that waits for the worker fails the test instead
    // of hanging it.
    cv.wait_for(lock, 5s, [&] { return released; });
    inside = false;
  };
  FsqEngine e(o);
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  const std::vector<float> air = quiet_turn(7);
  std::vector<float> out(kTurn);
  auto turn = [&] {
    e.push_rx_audio(air.data(), air.size(), t);
    e.settle_receive();
    e.tick(t);
    t += 20ms;
  };
  for (int i = 0; i < 10; ++i) turn();
  ASSERT_FALSE(e.send(fsq_chat("k1abc", "held worker")).empty());

  int keyed_after = -1;
  for (int i = 0; i < 200 && keyed_after < 0; ++i) {
    {
      std::lock_guard lock(mu);
      hold = true;
    }
    e.push_rx_audio(air.data(), air.size(), t);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inside; }));
    }
    e.tick(t);
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(inside) << "the tick waited for the worker's block, turn " << i;
    }
    ASSERT_FALSE(e.transmitting()) << "keyed before the block pushed ahead of the tick was heard";
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    e.settle_receive();
    {
      std::lock_guard lock(mu);
      released = false;
    }
    if (e.transmitting()) keyed_after = i;
    while (e.transmitting() && e.pull_tx_audio(out.data(), out.size(), t) > 0) e.set_tx_output_backlog(0, t);
    while (e.poll_action()) {
    }
    t += 20ms;
  }
  EXPECT_GE(keyed_after, 0) << "the held ticks never came to key";
}

// A worker that keeps up, however slowly within a turn, leaves the tick's
// decision in its own turn: the station keys at the same turn as one that
// decodes on the caller's thread, each turn barred, ticked, granted and
// ticked again as the hub does.
TEST(FsqReceiveWorker, ATickWhoseWorkerKeepsUpKeysInItsOwnTurn) {
  const auto keyed_turn = [](bool worker) {
    TempDir dir("fsq-rx-worker-own-turn");
    FsqEngineOptions o = fsq_station("n3lis", dir, FsqMode::fsq6);
    o.receive_worker = worker;
    o.receive_worker_entry = [] { std::this_thread::sleep_for(5ms); };
    // Slow, but keeping up: on a loaded machine a 5 ms sleep and a block's
    // work can take longer than the station's 20 ms, which is not what is
    // asked here.
    o.receive_worker_tick_wait = 10s;
    FsqEngine e(o);
    auto t = std::chrono::steady_clock::time_point{} + 1000s;
    const std::vector<float> air = quiet_turn(13);
    std::vector<float> out(kTurn);
    for (int turn = 0; turn < 120; ++turn) {
      if (turn == 10) {
        EXPECT_FALSE(e.send(fsq_chat("k1abc", "in its own turn")).empty());
      }
      e.session().set_transmit_start_permitted(false);
      e.push_rx_audio(air.data(), air.size(), t);
      e.tick(t);
      e.session().set_transmit_start_permitted(true);
      e.tick(t);
      if (turn >= 10 && e.transmitting()) return turn;
      while (e.poll_action()) {
      }
      t += 20ms;
    }
    return -1;
  };
  const int inline_turn = keyed_turn(false);
  ASSERT_GE(inline_turn, 10) << "the station without the worker never keyed";
  EXPECT_EQ(keyed_turn(true), inline_turn);
}

// The hub bars every start before it pushes a turn's audio and grants them
// again just before its tick. A held tick's decision therefore waits for the
// next tick, never a push, even when its block has finished by then; and
// the transmission it starts does not wait for a block pushed after it. The
// worker is held in every block until the turn is over, and only the time
// limit of that hold would let a caller's wait for it end. With a PTT lead
// the key-up starts a reservation tone; without one the message itself
// starts on the held tick. The hub also ticks once before it grants.
TEST(FsqReceiveWorker, AHeldTickDecidesUnderTheGrantOfTheTickThatRunsIt) {
  struct Case {
    std::uint64_t lead_ms;
    bool tick_before_grant;
  };
  for (const Case c : {Case{100, false}, Case{0, false}, Case{100, true}, Case{0, true}}) {
    SCOPED_TRACE(std::to_string(c.lead_ms) + (c.tick_before_grant ? " ms, a tick before the grant" : " ms"));
    const std::uint64_t lead_ms = c.lead_ms;
    TempDir dir("fsq-rx-worker-grant");
    FsqEngineOptions o = fsq_station("n3lis", dir, FsqMode::fsq6);
    o.receive_worker = true;
    o.ptt_lead_ms = lead_ms;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int waited_out = 0;
    o.receive_worker_entry = [&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 3s, [&] { return released; })) ++waited_out;
    };
    FsqEngine e(o);
    auto t = std::chrono::steady_clock::time_point{} + 1000s;
    const std::vector<float> air = quiet_turn(11);
    std::vector<float> out(kTurn);
    bool sent = false;
    int keyed_at = -1;
    for (int turn = 0; turn < 120 && keyed_at < 0; ++turn) {
      if (turn == 10) {
        ASSERT_FALSE(e.send(fsq_chat("k1abc", "granted at the tick")).empty());
        sent = true;
      }
      e.session().set_transmit_start_permitted(false);
      e.push_rx_audio(air.data(), air.size(), t);
      if (c.tick_before_grant) e.tick(t);
      e.session().set_transmit_start_permitted(true);
      e.tick(t);
      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
      // Waits for the worker to finish its block without taking it, as a
      // page reading the raw monitor does between turns.
      (void)e.raw_monitor_text(0);
      {
        std::lock_guard lock(mu);
        released = false;
        ASSERT_EQ(waited_out, 0) << "a call waited for the worker's block, turn " << turn;
      }
      if (sent && e.transmitting()) keyed_at = turn;
      while (e.transmitting() && e.pull_tx_audio(out.data(), out.size(), t) > 0) e.set_tx_output_backlog(0, t);
      while (e.poll_action()) {
      }
      t += 20ms;
    }
    EXPECT_GE(keyed_at, 0) << "no held tick ran under a grant";
  }
}

// A worker that cannot keep up drops whole blocks, counts them, and restarts
// the receive side after them as after a capture loss; it still decodes what
// comes after, and the pushes never wait for it.
TEST(FsqReceiveWorker, AFullQueueDropsCountsAndRecovers) {
  TempDir dir("fsq-rx-worker-full");
  const std::vector<float> frame = chat_audio(dir, FsqMode::fsq3, "k1abc", "allcall", "after the flood");
  FsqEngineOptions o = fsq_station("n3lis", dir, FsqMode::fsq3);
  o.receive_worker = true;
  FsqEngine e(o);
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  // Half a second of audio a push, far more than the worker gets through
  // while the pushes come.
  std::vector<float> flood(kRate / 2);
  GaussianNoise noise(3, 0.05);
  noise.add_to(flood);
  for (int i = 0; i < 120; ++i) {
    e.push_rx_audio(flood.data(), flood.size(), t);
    t += 20ms;
  }
  e.settle_receive();
  const std::uint64_t dropped = e.rx_samples_dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped % flood.size(), 0u);

  std::vector<float> air(2 * kRate);
  air.insert(air.end(), frame.begin(), frame.end());
  air.resize(air.size() + 2 * kRate);
  GaussianNoise quiet(5, 0.01);
  quiet.add_to(air);
  for (std::size_t at = 0; at + kTurn <= air.size(); at += kTurn) {
    e.push_rx_audio(air.data() + at, kTurn, t);
    e.settle_receive();
    e.tick(t);
    t += 20ms;
  }
  EXPECT_EQ(e.rx_samples_dropped(), dropped);
  EXPECT_TRUE(keldrin::test::fsq_has_incoming(e, "k1abc", "after the flood"));
}

// A finished block handed back comes out again as the next one to fill: its
// buffers kept, so listening allocates nothing a block, and nothing of the
// block before in it, so the signal half sees only the samples just put in
// and fills events and measures from empty, whatever the sizes of the blocks.
TEST(FsqReceiveWorker, ARecycledBlockKeepsItsBuffersAndNothingOfTheBlockBefore) {
  using tandrel::FsqReceiveBlock;
  std::vector<std::vector<float>> seen;
  std::vector<std::string> dirty;
  std::vector<bool> losses;
  tandrel::FsqReceiveWorker worker(4, [&](FsqReceiveBlock& b) {
    seen.push_back(b.samples);
    losses.push_back(b.after_loss);
    if (!b.events.empty() || !b.emphasis_events.empty() || !b.measures.slots.empty() ||
        !b.measures.head_metrics.empty() || !b.measures.head_noise.empty() || !b.measures.head_rx_emphasis.empty() ||
        b.measures.whole_present || !b.measures.whole_busy.empty()) {
      dirty.push_back("block " + std::to_string(seen.size() - 1));
    }
    // What the signal half leaves in a block.
    b.emphasis_events.resize(2);
    b.measures.slots.resize(5);
    b.measures.head_metrics.resize(7);
    b.measures.head_noise.resize(7);
    b.measures.head_rx_emphasis.assign(7, 1.5);
    b.measures.whole_present = true;
    b.measures.whole_busy.assign(1, true);
  });
  const std::size_t sizes[] = {960, 100, 2000, 7, 960, 4096};
  std::vector<std::vector<float>> sent;
  const float* kept = nullptr;
  std::size_t kept_capacity = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    FsqReceiveBlock b = worker.spare();
    if (i > 0) {
      EXPECT_EQ(b.samples.data(), kept) << "block " << i;
      EXPECT_EQ(b.samples.capacity(), kept_capacity) << "block " << i;
      EXPECT_TRUE(b.samples.empty()) << "block " << i;
      EXPECT_FALSE(b.after_loss) << "block " << i;
      EXPECT_EQ(b.now, FsqReceiveBlock::TimePoint{}) << "block " << i;
    }
    std::vector<float> audio(sizes[i]);
    for (std::size_t k = 0; k < audio.size(); ++k) audio[k] = static_cast<float>(i * 10000 + k);
    b.samples.assign(audio.begin(), audio.end());
    b.after_loss = i == 3;
    b.now = FsqReceiveBlock::TimePoint{} + std::chrono::seconds(i + 1);
    sent.push_back(audio);
    ASSERT_TRUE(worker.submit(b));
    worker.wait_idle();
    std::optional<FsqReceiveBlock> done = worker.take_finished();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->samples, audio);
    kept = done->samples.data();
    kept_capacity = done->samples.capacity();
    worker.recycle(std::move(*done));
  }
  EXPECT_EQ(seen, sent);
  EXPECT_EQ(losses, (std::vector<bool>{false, false, false, true, false, false}));
  EXPECT_TRUE(dirty.empty()) << ::testing::PrintToString(dirty);
}

// Blocks not asked for at once wait until together they make a batch, and
// then run one by one in order; a prompt block, a block held past a time,
// and anything that waits for the worker start what waits at once.
// Each "still waiting" below is certain, not a race: the worker sleeps only
// after it has looked at what waits, under the lock the submit takes.
TEST(FsqReceiveWorker, BlocksWaitForABatchUnlessSomethingHurriesThem) {
  using tandrel::FsqReceiveBlock;
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = false;
  bool first_started = false;
  std::vector<float> order;
  tandrel::FsqReceiveWorker worker(16, [&](FsqReceiveBlock& b) {
    std::unique_lock lock(m);
    order.push_back(b.samples.front());
    if (b.samples.front() == 0.0f) {
      first_started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return gate_open; });
    }
  }, 100);
  const auto block = [](float tag, std::size_t size, int at_s) {
    FsqReceiveBlock b;
    b.samples.assign(size, tag);
    b.now = FsqReceiveBlock::TimePoint{} + std::chrono::seconds(at_s);
    return b;
  };
  const auto finish = [&](std::size_t count) {
    for (std::size_t n = 0; n < count;) {
      if (worker.take_finished()) {
        ++n;
      } else {
        std::this_thread::yield();
      }
    }
  };

  // A prompt block starts alone; two smaller ones submitted while it runs
  // stay after it, short of a batch (60 of 100 samples).
  FsqReceiveBlock b = block(0, 30, 1);
  ASSERT_TRUE(worker.submit(b, true));
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first_started; });
  }
  for (float tag : {1.0f, 2.0f}) {
    b = block(tag, 30, 2);
    ASSERT_TRUE(worker.submit(b, false));
  }
  {
    std::lock_guard lock(m);
    gate_open = true;
  }
  cv.notify_all();
  finish(1);
  EXPECT_EQ(worker.waiting(), 2u);
  b = block(3, 30, 3);
  ASSERT_TRUE(worker.submit(b, false));
  EXPECT_EQ(worker.waiting(), 3u);
  // The fourth makes the batch: all four run, in order.
  b = block(4, 30, 4);
  ASSERT_TRUE(worker.submit(b, false));
  finish(4);
  EXPECT_EQ(worker.waiting(), 0u);

  // Held since 5 s: a hurry for blocks held since before then leaves it.
  b = block(5, 30, 5);
  ASSERT_TRUE(worker.submit(b, false));
  worker.hurry_if_waiting_since(FsqReceiveBlock::TimePoint{} + std::chrono::milliseconds(4999));
  EXPECT_EQ(worker.waiting(), 1u);
  worker.hurry_if_waiting_since(FsqReceiveBlock::TimePoint{} + std::chrono::seconds(5));
  finish(1);
  // Waiting for the worker starts what waits.
  b = block(6, 30, 6);
  ASSERT_TRUE(worker.submit(b, false));
  EXPECT_EQ(worker.waiting(), 1u);
  worker.wait_idle();
  finish(1);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<float>{0, 1, 2, 3, 4, 5, 6}));
}

// Four turns of a quiet channel heard, then a fifth pushed and ticked alone,
// short of a batch: the slot meters show nothing until that fifth turn is
// heard (they need about 100 ms of audio). Returns the time after it.
std::chrono::steady_clock::time_point leave_a_turn_short_of_a_batch(FsqEngine& e, std::uint32_t seed) {
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  const std::vector<float> turn = quiet_turn(seed);
  for (int i = 0; i < 5; ++i) {
    if (i == 4) e.settle_receive();
    e.push_rx_audio(turn.data(), turn.size(), t);
    e.tick(t);
    t += 20ms;
  }
  EXPECT_EQ(e.noise_stats(0).band, 0.0);
  return t;
}

// A station with nothing to send takes its blocks in batches, but none waits
// long: the fifth turn of a quiet channel, the first the slot meters show
// anything after, pushed alone after the first four were heard, is heard by
// a tick well after it with no settle and no more audio behind it.
TEST(FsqReceiveWorker, ABlockShortOfABatchIsHeardByALaterTickWithoutMoreAudio) {
  TempDir dir("fsq-rx-worker-hold");
  FsqEngineOptions o = fsq_station("n3lis", dir, FsqMode::fsq3);
  o.receive_worker = true;
  FsqEngine e(o);
  const auto t = leave_a_turn_short_of_a_batch(e, 11);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (e.noise_stats(0).band <= 0.0 && std::chrono::steady_clock::now() < deadline) {
    e.tick(t + 200ms);
    std::this_thread::yield();
  }
  EXPECT_GT(e.noise_stats(0).band, 0.0);
}

// Another waveform about to key reads FSQ's carrier: asking for prompt
// receive first hears the block still waiting for a batch.
TEST(FsqReceiveWorker, APromptAskedForHearsTheBlocksWaitingForABatchFirst) {
  TempDir dir("fsq-rx-worker-prompt");
  FsqEngineOptions o = fsq_station("n3lis", dir, FsqMode::fsq3);
  o.receive_worker = true;
  // However slow the machine, the wait for the worker does not run out.
  o.receive_worker_tick_wait = 60s;
  FsqEngine e(o);
  leave_a_turn_short_of_a_batch(e, 12);
  e.set_receive_prompt(true);
  EXPECT_GT(e.noise_stats(0).band, 0.0);
}

}  // namespace rx_worker_test
}  // namespace
