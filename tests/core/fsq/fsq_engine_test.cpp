/*
 * Builds engines from a test station's options and checks the translation of options into service
 * settings, the transmit level, the advertised name, and the timing of what is sent. Where no
 * signal is needed, a test calls the engine directly. Where one is, an FsqAir object or a
 * hand-written turn moves a simulated clock: time is passed into the calls, so the 3 s stall watch
 * takes no 3 s of real time. A transmission starts with send, shows its length through
 * tx_rendered_duration, gives its samples to pull_tx_audio and reports its steps as actions.
 * Stations keep their files under a TempDir made per test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/services/capability_token.h"
#include "core/station/callsign.h"
#include "tests/support/fsq_air.h"
#include "tests/support/temp_dir.h"

namespace {

using keldrin::test::FsqAir;
using keldrin::test::fsq_chat;
using keldrin::test::fsq_station;
using keldrin::test::TempDir;
using tandrel::FsqEngine;
using tandrel::FsqEngineOptions;
using tandrel::FsqMode;
using tandrel::ProtocolActionType;
using tandrel::SendRequest;
using namespace std::chrono_literals;

// A slip of one position in the custody block or the file timers shows up
// as a wrong named value: every position holds a value of its own.
TEST(FsqEngineOptions, PositionalBlocksLandOnTheirNamedFields) {
  FsqEngineOptions o;
  o.callsign = "k1abc";
  // The list is positional, so inserting or reordering a member of the block shifts what follows.
  // The numbers name their own position, 101 to 110 and then 116. The five flags in between
  // alternate, so a slip by one place turns each checked flag into its opposite.
  o.custody = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, true, false, true, false, true, 116};
  o.mail_seed = 77;
  o.accept_custody = false;
  const auto c = tandrel::fsq_engine_custody_config(o);
  EXPECT_EQ(c.station, "k1abc");
  EXPECT_EQ(c.schedule_jitter_ms, 101);
  EXPECT_EQ(c.announce_spacing_ms, 102);
  EXPECT_EQ(c.max_attempts, 103);
  EXPECT_EQ(c.answer_idle_ms, 104);
  EXPECT_EQ(c.confirm_idle_ms, 105);
  EXPECT_EQ(c.answer_deadline_ms, 106);
  EXPECT_EQ(c.retention_hours, 107);
  EXPECT_EQ(c.receipt_hours, 108);
  EXPECT_EQ(c.silence_ms, 109);
  EXPECT_EQ(c.acknowledged_keep_hours, 110);
  EXPECT_TRUE(c.honor_letter_expiry);
  EXPECT_FALSE(c.accept_body_objects);
  EXPECT_TRUE(c.rearm_when_addressed);
  EXPECT_FALSE(c.announce_on_accept);
  EXPECT_TRUE(c.serial_fetch);
  EXPECT_EQ(c.quiet_delay_ms, 116);
  EXPECT_EQ(c.seed, 77u);
  EXPECT_FALSE(c.accept_custody);

  // The defaults are the block's documented values.
  const auto d = tandrel::fsq_engine_custody_config(FsqEngineOptions{});
  // In larger units these are 2 minutes between announcements, 7 days of retention, 30 days for
  // receipts and 10 minutes of silence. The defaults come from an options object with nothing set,
  // not from o, which still holds the numbered values.
  EXPECT_EQ(d.announce_spacing_ms, 120000);
  EXPECT_EQ(d.retention_hours, 168);
  EXPECT_EQ(d.receipt_hours, 720);
  EXPECT_EQ(d.silence_ms, 600000);

  o.receive_files = false;
  o.max_incoming_transfers = 3;
  o.max_incoming_per_sender = 2;
  o.incoming_quota_bytes = 12345;
  // The second argument is the random seed and must come out as rng_seed. The timings below are
  // not set by this test, so they pin what the engine itself chooses for file transfers; the
  // incoming limits are the values set just above.
  const auto f = tandrel::fsq_engine_file_config(o, 99);
  EXPECT_EQ(f.own_station, "k1abc");
  EXPECT_EQ(f.rng_seed, 99u);
  EXPECT_EQ(f.burst_limit, 4);
  EXPECT_EQ(f.stall_round_limit, 6u);
  EXPECT_EQ(f.offer_timing.quiet_timeout_ms, 30000);
  EXPECT_EQ(f.offer_timing.total_timeout_ms, 600000);
  EXPECT_EQ(f.offer_timing.retries, 5);
  EXPECT_EQ(f.poll_timing.quiet_timeout_ms, 20000);
  EXPECT_EQ(f.poll_timing.total_timeout_ms, 600000);
  EXPECT_EQ(f.finish_timing.quiet_timeout_ms, 30000);
  EXPECT_EQ(f.abort_timing.quiet_timeout_ms, 20000);
  EXPECT_EQ(f.abort_timing.total_timeout_ms, 300000);
  EXPECT_EQ(f.abort_timing.retries, 5);
  // Without bounded_busy_budget the busy window stays 0. The last part of the test turns the
  // option on and expects a positive window.
  EXPECT_EQ(f.busy_window_ms, 0);
  EXPECT_EQ(f.ready_probe_ms, 15000);
  EXPECT_FALSE(f.accept_incoming);
  EXPECT_EQ(f.max_incoming, 3u);
  EXPECT_EQ(f.max_incoming_per_station, 2u);
  EXPECT_EQ(f.max_incoming_bytes, 12345u);

  o.bounded_busy_budget = true;
  const auto bounded = tandrel::fsq_engine_file_config(o, 99);
  // The budget is worked out from a configuration whose busy window is still 0. The copy is
  // therefore cleared before the same function is asked for the expected value; handing it the
  // finished configuration would feed the result back in as an input.
  auto expected = bounded;
  expected.busy_window_ms = 0;
  EXPECT_EQ(bounded.busy_window_ms, tandrel::transport::zvk_file_bounded_busy_budget(expected));
  EXPECT_GT(bounded.busy_window_ms, 0);
}

TEST(FsqEngineOptions, SeedsAndStoreFolder) {
  FsqEngineOptions o;
  o.callsign = "ab";
  // With no seed set, the callsign is folded with a multiplier of 31: 'a' is 97 and 'b' is 98, so
  // "ab" gives 97 * 31 + 98 = 3105. Session and mail arrive at the same number until seeds of
  // their own are given.
  EXPECT_EQ(tandrel::fsq_engine_session_seed(o), 3105u);
  EXPECT_EQ(tandrel::fsq_engine_mail_seed(o), 3105u);
  o.seed = 40;
  o.mail_seed = 41;
  EXPECT_EQ(tandrel::fsq_engine_session_seed(o), 40u);
  EXPECT_EQ(tandrel::fsq_engine_mail_seed(o), 41u);
  // The file session identity starts from the session seed, here 40, and for each letter
  // multiplies first and adds second. The product wraps modulo 2^64, which is why h has to be an
  // unsigned 64-bit value. Swapping the two steps would give another identity.
  std::uint64_t h = 40;
  h = h * 1099511628211ULL + 'a';
  h = h * 1099511628211ULL + 'b';
  EXPECT_EQ(tandrel::fsq_engine_file_session_identity(o), h);
  // An empty callsign has no letters to fold, yet the seed must come out as 1 and not 0.
  EXPECT_EQ(tandrel::fsq_engine_session_seed(FsqEngineOptions{}), 1u);

  FsqEngineOptions unnamed;
  // Without a callsign the folder takes the name "station" below the temporary directory. A store
  // root that is set is used exactly as given, with nothing appended.
  EXPECT_EQ(tandrel::fsq_engine_store_folder(unnamed),
            std::filesystem::temp_directory_path() / "tandrel-fsq" / "station");
  unnamed.store_root = "/somewhere/else";
  EXPECT_EQ(tandrel::fsq_engine_store_folder(unnamed), std::filesystem::path("/somewhere/else"));
}

TEST(FsqEngineOptions, ApplyModeTakesTheSinglePlanOnlyForWholeChannelModes) {
  for (const auto& info : tandrel::fsq_modes()) {
    FsqEngineOptions o;
    // Starting from the dense plan makes both outcomes visible: a whole-channel mode has to
    // replace it with the single slot, the others have to leave it alone. Reading the mode back
    // with fsq_mode_of shows that speed and lanes identify it even after the plan was changed.
    o.slot_plan_mode = tandrel::SlotPlanMode::dense;
    tandrel::apply_fsq_mode(o, info.mode);
    EXPECT_EQ(o.speed, info.speed);
    EXPECT_EQ(o.lanes, info.lanes);
    EXPECT_EQ(o.slot_plan_mode, info.whole_channel ? tandrel::SlotPlanMode::single_slot : tandrel::SlotPlanMode::dense)
        << info.label;
    EXPECT_EQ(tandrel::fsq_mode_of(o), info.mode);
  }
}

TEST(FsqEngine, AssemblyRefusesAPlanWithoutSlots) {
  TempDir dir("fsq-engine");
  FsqEngineOptions o = fsq_station("k1abc", dir, FsqMode::fsq3);
  // A band 10 Hz wide has no room for a slot, so the constructor has to throw. FAIL leaves the
  // test when it does not, and an exception of another type passes the handler and is reported by
  // the test framework as a failure.
  o.slot_plan.low_edge_hz = 1000.0;
  o.slot_plan.high_edge_hz = 1010.0;
  try {
    FsqEngine e(o);
    FAIL() << "built an engine without slots";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "FsqEngine: slot plan is empty");
  }
}

// A gain that is not a number must not reach the samples: NaN keys silence,
// infinities land on the nearer bound.
TEST(FsqEngine, NonFiniteTransmitGainGivesADefinedLevel) {
  TempDir dir("fsq-engine");
  FsqEngine e(fsq_station("k1abc", dir, FsqMode::fsq3));
  struct Case {
    float gain;
    float stored;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {-std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {std::numeric_limits<float>::infinity(), 1.0f},
      {-std::numeric_limits<float>::infinity(), 0.0f},
  };
  for (const Case& c : cases) {
    // The level is put back to 0.5 before each case. As 0.5 is none of the expected results, a
    // call that merely ignored the odd value would be noticed.
    e.set_tx_gain(0.5f);
    e.set_tx_gain(c.gain);
    EXPECT_EQ(e.tx_gain(), c.stored) << "gain " << c.gain;
  }
}

TEST(FsqEngine, SettingsClampAndAdvertise) {
  TempDir dir("fsq-engine");
  FsqEngine e(fsq_station("k1abc", dir, FsqMode::fsq3));
  e.set_tx_gain(1.5f);
  EXPECT_EQ(e.tx_gain(), 1.0f);
  e.set_tx_gain(-0.2f);
  EXPECT_EQ(e.tx_gain(), 0.0f);

  // The pair holds the software name to send and the token on its own. For the program's own name
  // the token goes between the name and the signature; a name chosen by the user, as in the next
  // engine, gets the token and no signature.
  const auto [software, token] = e.capability_advertisement();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(software, tandrel::keldrin_software_name() + " " + token + " by Q9ABC");

  FsqEngineOptions other = fsq_station("w2xyz", dir, FsqMode::fsq3);
  other.auto_reply.software = "Homebrew 2";
  FsqEngine plain(other);
  EXPECT_EQ(plain.capability_advertisement().first, "Homebrew 2 " + plain.capability_advertisement().second);
  other.auto_reply.software = "Keldrin 9 by Q9ABC";
  FsqEngine signed_name(other);
  const std::string s = signed_name.capability_advertisement().first;
  // The first and the last position of the signature agree as long as it does not occur twice, so
  // a name that already carries one must not be signed again.
  EXPECT_EQ(s.find("by Q9ABC"), s.rfind("by Q9ABC"));

  // With a record the record carries the shared-files flag; its tag follows.
  e.set_shared_files_advertised(true);
  const std::string shared_token = e.capability_advertisement().second;
  EXPECT_NE(shared_token, token);
  tandrel::CapabilityRecord record;
  record.capabilities = tandrel::kCapabilityGroups;
  record.counter = 3;
  e.set_capability_record(record);
  const auto [with_record, record_token] = e.capability_advertisement();
  // The last argument is the counter of the record set above, 3. The token is rebuilt from the
  // plan's size, so the check holds for whatever number of slots the mode gives.
  EXPECT_EQ(record_token, tandrel::format_capability_token(e.plan().size(), 0, 1, true, false, 3));
  EXPECT_TRUE(with_record.ends_with(" " + tandrel::format_capability_record_tag(record)));
}

// The lookup is a function object that can be kept longer than the engine it came from. It is
// copied out of the inner scope, so the last call happens after the engine's destructor has run
// and has to report an unknown callsign instead of reaching into the destroyed engine.
TEST(FsqEngine, KnownCallsignLookupOutlivesNothing) {
  TempDir dir("fsq-engine");
  tandrel::transport::KnownCallsignLookup lookup;
  {
    FsqEngine e(fsq_station("k1abc", dir, FsqMode::fsq3));
    ASSERT_TRUE(e.test_learn_known_callsign("w2xyz", tandrel::KnownCallsignSource::learned, 1000));
    lookup = e.known_callsign_lookup();
    const auto found = lookup("w2xyz");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->source, tandrel::KnownCallsignSource::learned);
  }
  EXPECT_FALSE(lookup("w2xyz"));
}

TEST(FsqEngine, SendRefusesDirectedCommandsToBroadcastsAndMostGroups) {
  TempDir dir("fsq-engine");
  FsqEngine e(fsq_station("k1abc", dir, FsqMode::fsq3));
  // An empty return value from send means the request was refused. The same request is changed
  // step by step: a signal report is refused for allcall but accepted for a group, a location
  // request is refused for the group, and plain chat to allcall goes through.
  SendRequest r = fsq_chat("allcall", "");
  r.command = tandrel::DirectedCommand::SignalReport;
  EXPECT_TRUE(e.send(r).empty());
  r.destination = "#club";
  EXPECT_FALSE(e.send(r).empty());
  r.command = tandrel::DirectedCommand::Location;
  EXPECT_TRUE(e.send(r).empty());
  EXPECT_FALSE(e.send(fsq_chat("allcall", "hello all")).empty());
}

TEST(FsqEngine, TuneCarrierAtTheSlotCentre) {
  TempDir dir("fsq-engine");
  FsqEngine e(fsq_station("k1abc", dir));
  ASSERT_EQ(e.plan().size(), 1u);
  const double f = e.plan()[0].center_hz;
  std::vector<float> out(960);
  const auto now = std::chrono::steady_clock::now();
  // An idle engine hands out no samples. The two refused tunes below cover a slot index past the
  // one-slot plan and a length of 0 ms; neither may leave a tune running.
  EXPECT_EQ(e.pull_tx_audio(out.data(), out.size(), now), 0u);
  EXPECT_FALSE(e.begin_tune(1, 1000));
  EXPECT_FALSE(e.begin_tune(0, 0));
  e.set_tx_gain(0.5f);
  ASSERT_TRUE(e.begin_tune(0, 1000));
  std::size_t total = 0;
  double worst = 0.0;
  while (const std::size_t n = e.pull_tx_audio(out.data(), out.size(), now)) {
    for (std::size_t i = 0; i < n; ++i) {
      // The expected sample is computed from its place in the whole tone, total + i, not in the
      // current buffer. A carrier whose phase started over at each pull would drift away from it.
      // With the gain at 0.5 the tone starts at its peak of 0.5, and 1000 ms at 48000 Hz end after
      // 48000 samples, or 50 full buffers.
      const double want = 0.5 * std::cos(2.0 * std::numbers::pi * f * static_cast<double>(total + i) / 48000.0);
      worst = std::max(worst, std::abs(want - out[i]));
    }
    total += n;
  }
  EXPECT_EQ(total, 48000u);
  EXPECT_LT(worst, 1e-3);
  EXPECT_FALSE(e.tuning());
}

// Reservation tone, message and post-roll: the tone's samples stay in front
// of the message, the post-roll follows it, and nothing is lost at the end.
TEST(FsqEngine, TransmissionFollowsItsReservationAndDrainsCompletely) {
  TempDir dir("fsq-engine");
  auto rendered = [&](std::uint64_t lead_ms, std::uint64_t postroll_ms) {
    FsqEngineOptions o = fsq_station("k1abc", dir);
    o.ptt_lead_ms = lead_ms;
    o.postroll_ms = postroll_ms;
    // Each run gets a folder named after its two lengths, so no run opens the store an earlier one
    // left behind.
    o.store_root = dir / ("k1abc-" + std::to_string(lead_ms) + "-" + std::to_string(postroll_ms));
    FsqEngine e(o);
    FsqAir air(30.0);
    auto& s = air.add(e);
    EXPECT_FALSE(e.send(fsq_chat("w2xyz", "hi")).empty());
    std::optional<std::chrono::milliseconds> length;
    EXPECT_TRUE(air.run_until(
        [&] {
          // The length is read inside the condition, at the turn where it first appears, and kept
          // for the sums after the transmission has ended.
          length = e.tx_rendered_duration();
          return length.has_value();
        },
        20s));
    EXPECT_TRUE(air.run_until([&] { return !e.transmitting(); }, 20s));
    // At 48000 Hz every 16 kHz sample comes out as three, and the 128-sample
    // flush pushes the resampler's delayed last samples out after them.
    const double message = static_cast<double>(length->count()) * 16.0;
    // A length of 1000 ms, for example, is 16000 samples at 16 kHz, so between 3 * 16064 = 48192
    // and 3 * 16144 = 48432 samples must have gone out. The 16 in the upper bound is one
    // millisecond, the most that a length in whole milliseconds can hide.
    EXPECT_GE(static_cast<double>(s.samples_sent), 3.0 * (message + 64.0));
    EXPECT_LE(static_cast<double>(s.samples_sent), 3.0 * (message + 16.0 + 128.0));
    const bool keyed = std::any_of(s.actions.begin(), s.actions.end(),
                                   [](const auto& a) { return a.action.type == ProtocolActionType::Prepare; });
    EXPECT_TRUE(keyed);
    return length->count();
  };
  const auto plain = rendered(0, 0);
  EXPECT_EQ(rendered(100, 0) - plain, 100);
  EXPECT_EQ(rendered(0, 250) - plain, 250);
}

// A message rendered a few blocks per pump turn sounds exactly like one
// rendered at once (which the engine does when a lead-in tone needs the
// message's level first): only the 16-sample lead-in differs.
TEST(FsqEngine, RenderingInPiecesKeepsTheAudio) {
  TempDir dir("fsq-engine");
  auto sent = [&](std::uint64_t lead_tone_ms) {
    FsqEngineOptions o = fsq_station("k1abc", dir, FsqMode::fsq6);
    o.store_root = dir / ("k1abc-" + std::to_string(lead_tone_ms));
    o.device_sample_rate = 16000;
    o.ptt_lead_ms = 0;
    o.lead_tone_ms = lead_tone_ms;
    o.preroll_ms = 20;
    // Both runs use the same fixed seed, and 16000 Hz at the device. Otherwise the comparison
    // sample by sample could fail for reasons that have nothing to do with how the message was
    // rendered.
    o.seed = 5;
    FsqEngine e(o);
    FsqAir air(30.0, 16000);
    auto& s = air.add(e);
    s.record = true;
    EXPECT_FALSE(e.send(fsq_chat("w2xyz", "a message long enough to take several pump turns to render")).empty());
    // The start has to be awaited first. Before it the engine is not transmitting either, so the
    // second wait would end at once and the recording would be empty.
    EXPECT_TRUE(air.run_until([&] { return e.transmitting(); }, 20s));
    EXPECT_TRUE(air.run_until([&] { return !e.transmitting(); }, 60s));
    return s.sent;
  };
  const std::vector<float> pieces = sent(0);
  const std::vector<float> whole = sent(1);
  // More than 16384 samples, a little over a second at 16000 Hz, make sure the message is long
  // enough to be rendered in several pieces. The 1 ms lead tone accounts for the 16 extra samples,
  // and behind them the floats must be equal exactly, with no tolerance.
  ASSERT_GT(pieces.size(), 4u * 4096u);
  ASSERT_EQ(whole.size(), pieces.size() + 16);
  EXPECT_TRUE(std::equal(pieces.begin(), pieces.end(), whole.begin() + 16));
}

// A sound card that stops taking samples: the reservation tone gives way to
// the message, and the stall watch ends the message 3 s later, so the
// transmitter is released even though the card never drains.
TEST(FsqEngine, StalledSoundCardEndsTheTransmissionByTheWatch) {
  TempDir dir("fsq-engine");
  FsqEngine e(fsq_station("k1abc", dir));
  FsqAir air(30.0);
  auto& s = air.add(e);
  s.card_stalled = true;
  // The card keeps reporting 4800 samples, 100 ms at 48000 Hz, and takes none. The time held is
  // counted from the turn where the message has its length, and may exceed the 3 s of the watch by
  // less than 100 ms.
  s.stalled_backlog = 4800;
  ASSERT_FALSE(e.send(fsq_chat("w2xyz", "are you there")).empty());
  ASSERT_TRUE(air.run_until([&] { return e.tx_rendered_duration().has_value(); }, 20s));
  const auto started = air.now;
  ASSERT_TRUE(air.run_until([&] { return !e.transmitting(); }, 10s));
  const auto held = air.now - started;
  EXPECT_GE(held, 3s);
  EXPECT_LT(held, 3s + 100ms);
  EXPECT_EQ(e.tx_drain_stalls(), 1u);
  EXPECT_EQ(s.samples_sent, 0u);
  // One more second shows that the engine does not key again after the watch has ended the
  // message, and gives the Finished action time to appear.
  air.run_for(1s);
  EXPECT_FALSE(e.transmitting());
  const bool released = std::any_of(s.actions.begin(), s.actions.end(),
                                    [](const auto& a) { return a.action.type == ProtocolActionType::Finished; });
  EXPECT_TRUE(released);
}

// The pump stalls 400 ms at the turn that would find the card empty. The
// 100 ms tail counts from when the card played its last sample, so the line
// is released at the first turns after the stall, not a tail later.
TEST(FsqEngine, ATurnThatSeesTheDrainLateCountsTheTailFromTheCardsEnd) {
  TempDir dir("fsq-engine");
  FsqEngine e(fsq_station("k1abc", dir));
  ASSERT_FALSE(e.send(fsq_chat("w2xyz", "are you there")).empty());
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint now = std::chrono::steady_clock::now();
  const std::vector<float> quiet(960, 0.0f);
  std::vector<float> out(960);
  // The card plays 48 samples a millisecond from the first write on.
  std::uint64_t written = 0;
  std::optional<TimePoint> first_write;
  const auto unplayed = [&](TimePoint t) -> std::uint64_t {
    if (!first_write) return 0;
    // The multiplication comes before the division so that fractions of a millisecond count. A
    // turn of 20 ms gives 20000 * 48 / 1000 = 960 samples, one full buffer. The result stops at 0,
    // because the unsigned difference would otherwise wrap to a huge backlog once the card has run
    // dry.
    const auto played = static_cast<std::uint64_t>((t - *first_write) / 1us) * 48 / 1000;
    return written > played ? written - played : 0;
  };
  std::optional<TimePoint> released;
  bool sending = false;  // the message itself, after the reservation tone
  bool handed_out = false;
  const auto turn = [&] {
    e.push_rx_audio(quiet.data(), quiet.size(), now);
    e.tick(now);
    std::size_t filled = 0;
    while (e.transmitting() && filled < out.size()) {
      const std::size_t got = e.pull_tx_audio(out.data(), out.size() - filled, now);
      if (got == 0) {
        // An empty pull also happens between the reservation tone and the message. It counts as
        // the end when the Transmit action has been seen in an earlier turn; actions are polled
        // after the pulls, so sending is not yet set in the turn that brings it.
        handed_out = sending;
        break;
      }
      if (!first_write) first_write = now;
      written += got;
      filled += got;
      e.set_tx_output_backlog(unplayed(now), now);
    }
    // The backlog is reported again at the end of the turn, even when nothing was pulled. This is
    // how the engine learns that the card is playing out its last samples.
    if (e.transmitting()) e.set_tx_output_backlog(unplayed(now), now);
    while (auto a = e.poll_action()) {
      sending = sending || a->action.type == ProtocolActionType::Transmit;
      if (a->action.type == ProtocolActionType::Finished && !released) released = now;
    }
  };
  for (int i = 0; i < 3000 && !handed_out; ++i, now += 20ms) turn();
  ASSERT_TRUE(handed_out);
  ASSERT_TRUE(e.transmitting());
  // This holds because the simulated card plays without a gap from the first write: 48000 samples
  // written, for example, end 1000000 microseconds later. The stall starts from the later of this
  // moment and the next turn, so the first turn after it comes at least 400 ms past the drain,
  // well beyond the 100 ms tail.
  const TimePoint drained = *first_write + std::chrono::microseconds(written * 1000 / 48);
  now = std::max(now, drained) + 400ms;
  const TimePoint stalled = now;
  for (int i = 0; i < 50 && !released; ++i, now += 20ms) turn();
  ASSERT_TRUE(released.has_value());
  // Two turns of 20 ms are allowed. A tail counted from the turn that notices the empty card would
  // release no earlier than 100 ms after the stall and miss this limit.
  EXPECT_LE(*released, stalled + 40ms) << "released " << (*released - stalled) / 1ms << " ms after the stall";
}

TEST(FsqEngine, EmergencyStopSilencesAtOnce) {
  TempDir dir("fsq-engine");
  FsqEngine e(fsq_station("k1abc", dir));
  FsqAir air(30.0);
  air.add(e);
  ASSERT_FALSE(e.send(fsq_chat("w2xyz", "a longer message that takes a while")).empty());
  // Waiting for the rendered length puts the stop in the middle of a transmission. No tick follows
  // the stop, so the engine has to be silent from the call itself and not from the next turn.
  ASSERT_TRUE(air.run_until([&] { return e.tx_rendered_duration().has_value(); }, 20s));
  e.emergency_stop(air.now);
  EXPECT_FALSE(e.transmitting());
  std::vector<float> out(960);
  EXPECT_EQ(e.pull_tx_audio(out.data(), out.size(), air.now), 0u);
}

}  // namespace
