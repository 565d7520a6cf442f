#include "core/ax25/afsk1200_conditioner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/ax25/afsk1200_demodulator.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::ax1200 {
namespace {

using link::ax25::test::ui_frame;

// Audio after the last frame that lets the bank's recovery paths, which run
// behind, catch up and release every frame.
constexpr std::size_t kBankCatchUp = detail::RxConditioner::kGridDeferredSamples + 2 * detail::RxConditioner::kPiece;

std::vector<float> padded_frame(const std::vector<std::uint8_t>& frame) {
  Ax25Afsk1200Modem tx(test::afsk_config(48000));
  const auto audio = test::render_frame(tx, frame);
  std::vector<float> all(9600, 0.0f);
  all.insert(all.end(), audio.begin(), audio.end());
  all.insert(all.end(), 24000, 0.0f);
  return all;
}

// Noise over the whole band at about the tone's own amplitude: beyond the
// bank's RAW, within reach of the recovery paths.
std::vector<float> deep_noise_frame(const std::vector<std::uint8_t>& frame, unsigned seed) {
  auto audio = padded_frame(frame);
  test::add_noise(audio, 0.8, seed);
  return audio;
}

// A bank at 48 kHz beside its main demodulator.
struct BankAt48k {
  ModemConfig config = test::afsk_config(48000, true);
  detail::Demodulator main{config, detail::DemodRole::main};
  detail::RxConditioner bank{config, 0};
  BankAt48k() { main.start(); }

  // All of `audio` in blocks of `block` samples through RAW and the bank as
  // the modem feeds them, the paths behind RAW flushed: the good frames.
  std::vector<FrameEvent> hear(const std::vector<float>& audio, std::size_t block) {
    std::vector<std::uint8_t> mask(block);
    for (std::size_t at = 0; at < audio.size(); at += block) {
      const AudioFrameView piece{audio.data() + at, std::min(block, audio.size() - at), 48000, at};
      std::fill(mask.begin(), mask.end(), 0);
      main.feed(piece, mask.data());
      bank.process_recovery(piece, main, mask.data());
      bank.process_branches(piece, main);
    }
    bank.flush_recovery(main);
    std::vector<FrameEvent> good;
    while (auto f = bank.poll_frame(main))
      if (f->kind == FrameEvent::kFrame) good.push_back(*f);
    return good;
  }
};

// The octets of every frame the bank has ready.
std::vector<std::vector<std::uint8_t>> delivered_frames(detail::RxConditioner& bank, detail::Demodulator& main) {
  std::vector<std::vector<std::uint8_t>> out;
  while (auto f = bank.poll_frame(main)) out.emplace_back(f->frame.bytes.begin(), f->frame.bytes.begin() + f->frame.length);
  return out;
}

TEST(Afsk1200Bank, NoisyFramesOnlyTheBankRecoversAreDeliveredOnceAsRescued) {
  // RAW inside the bank reads the wide-band audio and gets none of these, so
  // every frame delivered must come from a recovery path, once.
  std::size_t good = 0;
  std::size_t rescued = 0;
  std::uint64_t counted = 0;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const auto frame = ui_frame("deep in the noise, frame " + std::to_string(seed));
    const auto audio = deep_noise_frame(frame, seed);
    Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
    test::Feeder rx(modem);
    rx.feed(audio, 1024);
    rx.silence(kBankCatchUp);
    for (const FrameEvent& f : rx.frames) {
      if (f.kind != FrameEvent::kFrame) continue;
      ++good;
      EXPECT_EQ(f.frame.length, frame.size());
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), f.frame.bytes.begin()));
      if (f.branch != 1) {
        ++rescued;
        EXPECT_GE(f.branch, 2);
        EXPECT_LE(f.branch, 5);
        EXPECT_EQ(f.epoch, modem.runtime_stats().epoch);
      }
    }
    counted += modem.runtime_stats().frames_rescued;
  }
  EXPECT_EQ(good, 3u);
  EXPECT_EQ(rescued, 3u);
  EXPECT_EQ(counted, 3u);
}

// A frame only the paths behind RAW hear comes out soon after its closing
// flag: they go through the audio as soon as RAW may deliver no frame from
// it, not a fixed window behind it. After it come silence, a frame RAW
// hears at once (whose flags RAW holds a capture on), or the same frame
// again, in the blocks of a pump turn.
TEST(Afsk1200Bank, AFrameOnlyThePathsBehindRawHearLeavesWithin250MsOfItsEnd) {
  constexpr std::uint64_t kWithin = 48000 / 4;
  enum class After { silence, raw_frame, same_frame };
  for (const After after : {After::silence, After::raw_frame, After::same_frame}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << "after " << static_cast<int>(after) << ", seed " << seed);
      const auto frame = ui_frame("deep in the noise, frame " + std::to_string(seed));
      auto audio = deep_noise_frame(frame, seed);
      audio.resize(audio.size() - 24000 + 4800);
      const auto heard = padded_frame(ui_frame("heard by RAW after it"));
      if (after == After::raw_frame) audio.insert(audio.end(), heard.begin() + 9600, heard.end());
      if (after == After::same_frame) {
        const auto again = deep_noise_frame(frame, seed + 10);
        audio.insert(audio.end(), again.begin() + 9600, again.end());
      }
      audio.resize(audio.size() + 48000, 0.0f);
      Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
      test::Feeder rx(modem);
      std::size_t rescued = 0;
      for (std::size_t at = 0; at < audio.size(); at += 960) {
        const std::size_t seen = rx.frames.size();
        rx.feed(std::span<const float>(audio.data() + at, std::min<std::size_t>(960, audio.size() - at)));
        for (std::size_t i = seen; i < rx.frames.size(); ++i) {
          const FrameEvent& f = rx.frames[i];
          if (f.kind != FrameEvent::kFrame || f.branch == 1) continue;
          ++rescued;
          EXPECT_LE(rx.index - f.modem_sample, kWithin) << "path " << static_cast<int>(f.branch);
        }
      }
      // Two copies of one frame far apart are two frames; RAW may read the second.
      EXPECT_GE(rescued, 1u);
      EXPECT_EQ(rx.good_frames(), after == After::silence ? 1u : 2u);
    }
  }
}

// With no bank beside it RAW band-limits its input, so the same frames the
// bank's RAW cannot read wide-band are mostly RAW's own.
TEST(Afsk1200Bank, RawAloneReadsBandLimitedAudio) {
  std::size_t good = 0;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const auto frame = ui_frame("deep in the noise, frame " + std::to_string(seed));
    const auto audio = deep_noise_frame(frame, seed);
    Ax25Afsk1200Modem modem(test::afsk_config(48000, false));
    test::Feeder rx(modem);
    rx.feed(audio, 1024);
    for (const FrameEvent& f : rx.frames) {
      if (f.kind != FrameEvent::kFrame) continue;
      ++good;
      EXPECT_EQ(f.branch, 1);
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), f.frame.bytes.begin()));
    }
  }
  EXPECT_GE(good, 2u);
}

TEST(Afsk1200Bank, CleanFrameDecodedByEveryPathIsDeliveredOnceAsRaw) {
  const auto frame = ui_frame("heard by every receive path");
  const auto audio = padded_frame(frame);
  Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
  test::Feeder rx(modem);
  rx.feed(audio, 4800);
  // The recovery paths catch up on a frame RAW delivered: it waits for nothing.
  ASSERT_EQ(rx.frames.size(), 1u);
  EXPECT_EQ(rx.frames[0].branch, 1);
  EXPECT_EQ(modem.runtime_stats().frames_rescued, 0u);
  // The same frame again later is a new frame, not a duplicate.
  rx.feed(audio, 4800);
  EXPECT_EQ(rx.good_frames(), 2u);
}

// The bank's paths report the carrier as the main demodulator does; no one
// reads their reports, and every poll after they heard audio, were reset or
// caught up throws them away.
TEST(Afsk1200Bank, APollThrowsAwayWhatTheBanksPathsReportedSinceTheLast) {
  Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
  while (modem.poll_event()) {
  }
  EXPECT_FALSE(modem.bank_holds_events());
  const auto audio = padded_frame(ui_frame("heard by every receive path"));
  std::uint64_t index = 0;
  bool held = false;
  std::size_t main_events = 0;
  for (std::size_t at = 0; at < audio.size(); at += 4800) {
    const std::size_t n = std::min<std::size_t>(4800, audio.size() - at);
    modem.process_receive_audio(AudioFrameView{audio.data() + at, n, 48000, index});
    index += n;
    held = held || modem.bank_holds_events();
    while (modem.poll_event()) ++main_events;
    EXPECT_FALSE(modem.bank_holds_events()) << "after the block at " << at;
  }
  EXPECT_TRUE(held);
  EXPECT_GT(main_events, 0u);
  modem.reset_receive();
  while (modem.poll_event()) {
  }
  EXPECT_FALSE(modem.bank_holds_events());
}

// The recovery paths leave out the audio of a frame RAW delivered: they
// offer none of its captures (the flags around it are too short to offer),
// while a frame RAW cannot read they still hear whole.
TEST(Afsk1200Bank, RecoveryPathsLeaveOutWhatRawDelivered) {
  constexpr std::uint64_t kNothingOffered = 0xcbf29ce484222325ull;
  struct Case {
    const char* name;
    bool deep;
    bool raw_reads_it;
  };
  for (const Case& c : {Case{"clean", false, true}, Case{"deep in the noise", true, false}}) {
    SCOPED_TRACE(c.name);
    const auto frame = ui_frame("deep in the noise, frame 1");
    const auto audio = c.deep ? deep_noise_frame(frame, 1) : padded_frame(frame);
    Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
    test::Feeder rx(modem);
    rx.feed(audio, 1024);
    rx.silence(kBankCatchUp);
    ASSERT_EQ(rx.good_frames(), 1u);
    const auto good = std::find_if(rx.frames.begin(), rx.frames.end(),
                                   [](const FrameEvent& f) { return f.kind == FrameEvent::kFrame; });
    EXPECT_EQ(good->branch == 1, c.raw_reads_it);
    EXPECT_EQ(modem.recovery_candidate_digest() == kNothingOffered, c.raw_reads_it);
  }
}

TEST(Afsk1200Bank, GridAndTheFilteredBranchesLeaveOutWhatTrackDelivered) {
  // Frames deep in the noise that TRACK reads: GRID and the filtered
  // branches go through all the audio TRACK goes through but the frame's,
  // up to the stretch before its end where the paths start again, and but
  // the run of flags TRACK's slicer heard before the frame (in this noise a
  // stretch of the 45 flags sent).
  constexpr std::uint64_t kPreambleSamples = 45 * 8 * 40;
  std::uint64_t flags_left_out = 0;
  std::uint64_t branch_flags_left_out = 0;
  for (unsigned seed = 2; seed <= 7; ++seed) {
    SCOPED_TRACE(seed);
    auto audio = deep_noise_frame(ui_frame("deep in the noise, frame " + std::to_string(seed)), seed);
    audio.resize(audio.size() + kBankCatchUp, 0.0f);
    BankAt48k b;
    const std::vector<FrameEvent> good = b.hear(audio, detail::RxConditioner::kPiece);
    ASSERT_EQ(good.size(), 1u);
    ASSERT_EQ(good[0].branch, 5u);
    const std::uint64_t frame = good[0].span_end_sample - good[0].span_start_sample;
    const std::uint64_t track = b.bank.recovered_samples(false);
    const std::uint64_t grid = b.bank.recovered_samples(true);
    EXPECT_GT(frame, 12000u);
    EXPECT_LE(grid + frame, track + 2400);
    EXPECT_GE(grid + frame + kPreambleSamples, track);
    if (track > grid + frame) flags_left_out += track - grid - frame;
    const std::uint64_t branches = b.bank.branch_samples();
    EXPECT_LE(branches + frame, track + 2400);
    EXPECT_GE(branches + frame + kPreambleSamples, track);
    if (track > branches + frame) branch_flags_left_out += track - branches - frame;
  }
  EXPECT_GT(flags_left_out, kPreambleSamples);
  EXPECT_GT(branch_flags_left_out, kPreambleSamples);
}

// The audio `audio` would be if the sender's clock ran `ratio` times as
// fast: read at ratio times the rate, between samples by a straight line.
std::vector<float> off_rate(const std::vector<float>& audio, double ratio) {
  std::vector<float> out;
  for (double at = 0.0; at + 1.0 < static_cast<double>(audio.size()); at += ratio) {
    const auto i = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(i);
    out.push_back(static_cast<float>((1.0 - f) * audio[i] + f * audio[i + 1]));
  }
  return out;
}

// The paths behind RAW go through the audio only where a frame may be: on
// long noise with no frame TRACK, GRID and the filtered branches go through
// next to none of it and offer no capture, while a frame deep in noise
// after it that RAW cannot read (on the sender's rate, 1 % fast or slow,
// tilted) is still delivered whole by a path behind RAW, which went
// through the frame's audio and not much more. The noise before the frame
// is the same in every case.
TEST(Afsk1200Bank, PathsBehindRawGoThroughOnlyWhereAFrameMayBe) {
  constexpr std::uint64_t kNothingOffered = 0xcbf29ce484222325ull;
  constexpr std::size_t kNoise = 4 * 48000;
  // What the end of the audio leaves them to go through unseen: the last
  // pieces, of which what follows has not come.
  constexpr std::uint64_t kUnseenTail = detail::RxConditioner::kDeferredSamples + 2 * detail::RxConditioner::kPiece;
  struct Case {
    const char* name;
    bool frame;
    double ratio;
    bool tilted;
    double noise;  // over the frame, RMS
  };
  const auto sent = ui_frame("after the noise");
  for (const Case& c : {Case{"noise alone", false, 1.0, false, 0.0}, Case{"on the rate", true, 1.0, false, 0.8},
                        Case{"1 % fast", true, 1.01, false, 0.8}, Case{"1 % slow", true, 0.99, false, 0.8},
                        Case{"tilted up", true, 1.0, true, 0.3}, Case{"tilted up, deeper", true, 1.0, true, 0.4}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> audio(kNoise);
    test::add_noise(audio, 0.5, 11);
    std::size_t frame_audio = 0;
    if (c.frame) {
      auto frame = off_rate(padded_frame(sent), c.ratio);
      if (c.tilted) {
        // About +4 dB per octave between the tones.
        float previous = 0.0f;
        for (float& x : frame) x = 2.0f * (x - 0.9f * std::exchange(previous, x));
      }
      test::add_noise(frame, c.noise, 1);
      frame_audio = frame.size();
      audio.insert(audio.end(), frame.begin(), frame.end());
    }
    audio.resize(audio.size() + kBankCatchUp, 0.0f);
    BankAt48k b;
    const std::vector<FrameEvent> good = b.hear(audio, 960);
    const std::uint64_t track = b.bank.recovered_samples(false);
    const std::uint64_t grid = b.bank.recovered_samples(true);
    const std::uint64_t branches = b.bank.branch_samples();
    if (!c.frame) {
      EXPECT_TRUE(good.empty());
      EXPECT_EQ(b.bank.candidate_digest(), kNothingOffered);
      for (const std::uint64_t heard : {track, grid, branches}) EXPECT_LE(heard, kUnseenTail);
      continue;
    }
    ASSERT_EQ(good.size(), 1u);
    EXPECT_GE(good[0].branch, 4u);
    ASSERT_EQ(good[0].frame.length, sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), good[0].frame.bytes.begin()));
    // At least the frame's own audio; at most that, the noise a scout looks
    // ahead and holds on over, and the tail.
    EXPECT_GE(track, frame_audio - 24000 - 9600);
    for (const std::uint64_t heard : {track, grid, branches}) EXPECT_LE(heard, frame_audio + 2 * 48000 + kUnseenTail);
  }
}

// A receive reset (the end of a transmission's tail, a stream break) comes
// while the paths behind RAW still hold the last of the audio, right at the
// end of a frame: a frame only they hear there is decoded at the reset and
// delivered once, and what comes after the reset is heard on its own.
TEST(Afsk1200Bank, AResetDeliversWhatThePathsBehindRawStillHeld) {
  struct Case {
    const char* name;
    bool deep;  // RAW misses the frame
    bool restart_index;  // the stream after the reset starts again at index 0, as the runtime's does
    std::ptrdiff_t after_end;  // samples between the end of the frame's audio and the reset
  };
  for (const Case& c : {Case{"only the paths behind RAW hear it", true, false, 0},
                        Case{"the same, the index starting again", true, true, 0},
                        Case{"the same, the reset in the flags after it", true, false, -1500},
                        Case{"RAW hears it", false, false, 12000}}) {
    SCOPED_TRACE(c.name);
    const auto frame = ui_frame("deep in the noise, frame 1");
    auto audio = c.deep ? deep_noise_frame(frame, 1) : padded_frame(frame);
    audio.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(audio.size()) - 24000 + c.after_end));
    Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
    test::Feeder rx(modem);
    rx.feed(audio, 1024);
    if (c.deep) {
      EXPECT_EQ(rx.good_frames(), 0u) << "held behind RAW before the reset";
    }
    modem.reset_receive();
    rx.drain();
    ASSERT_EQ(rx.good_frames(), 1u);
    const auto good = std::find_if(rx.frames.begin(), rx.frames.end(),
                                   [](const FrameEvent& f) { return f.kind == FrameEvent::kFrame; });
    EXPECT_EQ(good->branch == 1, !c.deep);
    EXPECT_EQ(good->frame.length, frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), good->frame.bytes.begin()));
    if (c.deep) {
      EXPECT_EQ(good->epoch, modem.runtime_stats().epoch);
    }
    // Another reset and the audio after it deliver it no second time.
    modem.reset_receive();
    if (c.restart_index) rx.index = 0;
    rx.silence(kBankCatchUp);
    EXPECT_EQ(rx.good_frames(), 1u);
    // A frame after the reset is heard as any other.
    rx.feed(padded_frame(ui_frame("after the reset")), 1024);
    rx.silence(kBankCatchUp);
    EXPECT_EQ(rx.good_frames(), 2u);
  }
}

// A frame TRACK delivers lets GRID catch up, so it waits for TRACK's delay
// alone, not for GRID's: the station's answer to it leaves within the
// sender's wait for one.
TEST(Afsk1200Bank, AFrameTrackDeliversWaitsOnlyForTrack) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const auto audio = deep_noise_frame(ui_frame("deep in the noise, frame " + std::to_string(seed)), seed);
    Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
    test::Feeder rx(modem);
    for (std::size_t at = 0; rx.good_frames() == 0 && rx.index < audio.size() + kBankCatchUp; at += 960) {
      if (at < audio.size()) {
        rx.feed(std::span<const float>(audio.data() + at, std::min<std::size_t>(960, audio.size() - at)), 960);
      } else {
        rx.silence(960);
      }
    }
    ASSERT_EQ(rx.good_frames(), 1u);
    const FrameEvent& f = rx.frames.back();
    ASSERT_EQ(f.branch, 5u);
    EXPECT_LE(rx.index - f.modem_sample, detail::RxConditioner::kDeferredSamples + 2 * detail::RxConditioner::kPiece);
  }
}

// After a reset the host's stream index starts again from 0: where RAW
// delivered a frame before the reset says nothing of the audio at the same
// index after it, which the paths behind RAW still hear whole.
TEST(Afsk1200Bank, AfterAResetThePathsHearWhereRawDeliveredBeforeIt) {
  const auto clean = ui_frame("heard by RAW before the reset");
  const auto deep = ui_frame("deep in the noise, frame 1");
  Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
  test::Feeder rx(modem);
  rx.feed(padded_frame(clean), 1024);
  ASSERT_EQ(rx.good_frames(), 1u);
  modem.reset_receive();
  rx.index = 0;
  rx.feed(deep_noise_frame(deep, 1), 1024);
  rx.silence(kBankCatchUp);
  ASSERT_EQ(rx.good_frames(), 2u);
  const auto f = std::find_if(rx.frames.rbegin(), rx.frames.rend(),
                              [](const FrameEvent& e) { return e.kind == FrameEvent::kFrame; });
  EXPECT_EQ(f->frame.length, deep.size());
  EXPECT_TRUE(std::equal(deep.begin(), deep.end(), f->frame.bytes.begin()));
}

TEST(Afsk1200Bank, BuiltOnlyAt48000WhenAskedFor) {
  struct Case {
    std::uint32_t rate;
    bool ask;
    bool exists;
  };
  for (const Case tc : {Case{48000, true, true}, Case{48000, false, false}, Case{24000, true, false}}) {
    ModemConfig c = test::afsk_config(tc.rate, tc.ask);
    detail::RxConditioner bank(c, 0);
    EXPECT_EQ(bank.exists(), tc.exists) << tc.rate << " " << tc.ask;
  }
  ModemConfig c = test::afsk_config(48000, true);
  c.afsk_phase_grid_branch = false;
  c.afsk_tracking_branch = false;
  detail::RxConditioner filtered_only(c, 0);
  EXPECT_TRUE(filtered_only.exists());
  EXPECT_FALSE(filtered_only.has_recovery());
}

TEST(Afsk1200Bank, GridSlicersVoteForOneCandidate) {
  const ModemConfig c = test::afsk_config(48000, true);
  detail::Demodulator main(c, detail::DemodRole::main);
  main.start();
  ModemConfig grid_only = c;
  grid_only.afsk_tracking_branch = false;
  detail::RxConditioner grid(grid_only, 0);
  const auto frame = ui_frame("votes of the phase grid");
  const auto audio = padded_frame(frame);
  // The grid leaves out what RAW delivered: told of a main demodulator that
  // heard nothing, it hears the whole frame.
  const detail::Demodulator unheard(c, detail::DemodRole::main);
  std::vector<std::uint8_t> mask(detail::RxConditioner::kPiece);
  for (std::size_t at = 0; at < audio.size(); at += mask.size()) {
    const std::size_t n = std::min(mask.size(), audio.size() - at);
    const AudioFrameView piece{audio.data() + at, n, 48000, at};
    std::fill(mask.begin(), mask.end(), 0);
    main.feed(piece, mask.data());
    grid.process_recovery(piece, main, mask.data());
    grid.flush_recovery(unheard);
  }
  std::size_t delivered = 0;
  for (const auto& slot : grid.slots()) {
    if (slot.state == 0) continue;
    EXPECT_EQ(slot.state, 2);  // upheld once old enough
    EXPECT_GE(slot.score, 2u);
    ++delivered;
  }
  EXPECT_EQ(delivered, 1u);
  // RAW decoded the same frame: the GRID copy is shadowed and one frame leaves.
  auto first = grid.poll_frame(main);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->branch, 1);
  EXPECT_FALSE(grid.poll_frame(main).has_value());
}

// Two different recovery candidates close together: the one with more votes
// wins, and on a tie the earlier one, whichever was offered first.
TEST(Afsk1200BankVote, MoreVotesThenTheEarlierKeyWins) {
  struct Case {
    const char* name;
    std::uint64_t key_a, key_b;
    unsigned votes_a, votes_b;
    bool a_upheld, b_upheld;
  };
  const Case cases[] = {
      {"more votes win", 10000, 10300, 3, 5, false, true},
      {"more votes win, earlier", 10000, 10300, 5, 3, true, false},
      {"tie: earlier key", 10000, 10300, 4, 4, true, false},
      {"tie: earlier key offered last", 10300, 10000, 4, 4, false, true},
      {"far apart: both", 10000, 10500, 2, 6, true, true},
  };
  const auto a = ui_frame("first reading of the capture");
  const auto b = ui_frame("second reading of the capture");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModemConfig config = test::afsk_config(48000, true);
    detail::Demodulator main(config, detail::DemodRole::main);
    main.start();
    detail::RxConditioner bank(config, 0);
    ASSERT_TRUE(bank.has_recovery());
    bank.test_offer(a, c.key_a, c.votes_a);
    bank.test_offer(b, c.key_b, c.votes_b);
    // A candidate is decided once it is 960 samples old, not before.
    bank.test_arbitrate(std::min(c.key_a, c.key_b) + 959);
    for (const auto& slot : bank.slots()) EXPECT_EQ(slot.state, slot.key == 0 ? 0 : 1);
    bank.test_arbitrate(std::max(c.key_a, c.key_b) + 960);
    for (const auto& slot : bank.slots()) {
      if (slot.state == 0) continue;
      const bool upheld = slot.key == c.key_a ? c.a_upheld : c.b_upheld;
      EXPECT_EQ(slot.state, upheld ? 2 : 3) << slot.key;
      EXPECT_EQ(slot.score, slot.key == c.key_a ? c.votes_a : c.votes_b);
    }
    const auto delivered = delivered_frames(bank, main);
    std::vector<std::vector<std::uint8_t>> expected;
    const bool a_first = c.key_a < c.key_b;
    for (int i = 0; i < 2; ++i) {
      const bool take_a = (i == 0) == a_first;
      if (take_a && c.a_upheld) expected.push_back(a);
      if (!take_a && c.b_upheld) expected.push_back(b);
    }
    EXPECT_EQ(delivered, expected);
  }
}

// With all eight slots pending, a ninth candidate leaves at once, unvoted.
TEST(Afsk1200BankVote, NinthCandidateIsDeliveredWithoutAVote) {
  const ModemConfig config = test::afsk_config(48000, true);
  detail::Demodulator main(config, detail::DemodRole::main);
  main.start();
  detail::RxConditioner bank(config, 0);
  for (unsigned i = 0; i < 8; ++i) bank.test_offer(ui_frame("pending " + std::to_string(i)), 20000 + 100 * i, 1);
  EXPECT_FALSE(bank.poll_frame(main).has_value());
  const auto ninth = ui_frame("the ninth");
  bank.test_offer(ninth, 20900, 1);
  for (const auto& slot : bank.slots()) {
    EXPECT_EQ(slot.state, 1);
    EXPECT_NE(slot.key, 20900u);
  }
  // Held like every frame until the recovery paths have decided what ended
  // before it; the eight single votes of the grid are then outvoted.
  EXPECT_FALSE(bank.poll_frame(main).has_value());
  bank.test_arbitrate(20900 + 960);
  EXPECT_EQ(delivered_frames(bank, main), std::vector<std::vector<std::uint8_t>>{ninth});
}

// A GRID candidate needs the same octets from two slicers: one alone is
// outvoted by nobody and still not delivered.
TEST(Afsk1200BankVote, GridCandidateNeedsTwoVotes) {
  BankAt48k b;
  detail::Demodulator& main = b.main;
  detail::RxConditioner& bank = b.bank;
  const auto single = ui_frame("heard by one slicer");
  const auto pair = ui_frame("heard by two slicers");
  bank.test_offer(single, 30000, 1);
  bank.test_offer(pair, 40000, 2);
  bank.test_arbitrate(50000);
  const auto delivered = delivered_frames(bank, main);
  EXPECT_EQ(delivered, std::vector<std::vector<std::uint8_t>>{pair});
  for (const auto& slot : bank.slots()) {
    if (slot.key == 30000) {
      EXPECT_EQ(slot.state, 3);
    }
  }
}

// TRACK decides a candidate two of its slicers heard alike at once, so that
// GRID can leave out its audio; one heard by a single slicer waits for GRID,
// whose votes may outvote it, and is decided with GRID's.
TEST(Afsk1200BankVote, SingleTrackCandidateWaitsForGrid) {
  BankAt48k b;
  const auto single = ui_frame("heard by one tracking slicer");
  const auto pair = ui_frame("heard by two tracking slicers");
  b.bank.test_offer_track(single, 30000, 1);
  b.bank.test_offer_track(pair, 40000, 2);
  b.bank.test_arbitrate_track(50000);
  const auto state_at = [&](std::uint64_t key) {
    for (const auto& slot : b.bank.slots())
      if (slot.key == key && slot.state != 0) return slot.state;
    return std::uint8_t{0};
  };
  EXPECT_EQ(state_at(30000), 1);
  EXPECT_EQ(state_at(40000), 2);
  b.bank.test_arbitrate(50000);
  EXPECT_EQ(state_at(30000), 2);
  EXPECT_EQ(delivered_frames(b.bank, b.main), (std::vector<std::vector<std::uint8_t>>{single, pair}));
}

// The frame with its check sequence, bits flipped at `bits` (bit b of the
// whole: octet b / 8, least significant first).
std::vector<std::uint8_t> with_fcs_flipped(const std::vector<std::uint8_t>& frame, std::initializer_list<std::size_t> bits) {
  std::vector<std::uint8_t> out = frame;
  const std::uint16_t fcs = link::ax25::ax25_fcs(frame);
  out.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
  out.push_back(static_cast<std::uint8_t>(fcs >> 8));
  for (const std::size_t b : bits) out[b / 8] ^= static_cast<std::uint8_t>(1u << (b % 8));
  return out;
}

// A GRID candidate one slicer alone read is still delivered when the failed
// captures beside it (16 at least) read nearly all its bits as it does; not
// when their majority reads more than six of its bits otherwise, nor with
// too few of them.
// A candidate that ended just before a receive reset is decided at it and
// delivered at once: no audio after the reset may decide it.
TEST(Afsk1200BankVote, CandidateEndingJustBeforeAResetIsDeliveredAtIt) {
  BankAt48k b;
  const std::vector<float> quiet(3 * detail::RxConditioner::kPiece, 0.0f);
  std::vector<std::uint8_t> mask(detail::RxConditioner::kPiece);
  for (std::size_t at = 0; at < quiet.size(); at += mask.size()) {
    const AudioFrameView piece{quiet.data() + at, mask.size(), 48000, at};
    std::fill(mask.begin(), mask.end(), 0);
    b.main.feed(piece, mask.data());
    b.bank.process_recovery(piece, b.main, mask.data());
    b.bank.process_branches(piece, b.main);
  }
  const auto frame = ui_frame("ended just before the reset");
  b.bank.test_offer(frame, quiet.size() - 200, 2);
  EXPECT_TRUE(delivered_frames(b.bank, b.main).empty());
  b.bank.reset(b.main);
  EXPECT_EQ(delivered_frames(b.bank, b.main), (std::vector<std::vector<std::uint8_t>>{frame}));
}

TEST(Afsk1200BankVote, SingleGridCandidateUpheldByTheFailedCapturesBesideIt) {
  struct Case {
    const char* name;
    std::size_t captures;
    std::size_t against;  // bits every capture reads otherwise
    bool delivered;
  };
  const Case cases[] = {
      {"scattered errors", 20, 0, true},
      {"six bits the noise took from most slicers", 20, 6, true},
      {"seven bits", 20, 7, false},
      {"too few captures", 15, 0, false},
  };
  const auto frame = ui_frame("one slicer read it whole");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BankAt48k b;
    b.bank.test_offer(frame, 30000, 1);
    for (std::size_t k = 0; k < c.captures; ++k) {
      // Each capture has one error of its own beside the shared ones, so
      // that none is a vote.
      auto capture = with_fcs_flipped(frame, {200 + 3 * k});
      for (std::size_t j = 0; j < c.against; ++j) capture[20 + j] ^= 0x01;
      b.bank.test_offer_failed(capture, 30000 + k);
    }
    b.bank.test_arbitrate(40000);
    const auto delivered = delivered_frames(b.bank, b.main);
    EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u);
  }
}

// A candidate whose check sequence passes and which decodes as a UI frame,
// but whose text does not fit (control characters), takes no slot and is not
// delivered; the plain path, which searches nothing, still delivers it.
TEST(Afsk1200BankVote, CandidateNotWellFormedIsIgnored) {
  BankAt48k b;
  detail::Demodulator& main = b.main;
  detail::RxConditioner& bank = b.bank;
  const auto odd = ui_frame(std::string("text\x01\x02", 6));
  const auto fine = ui_frame("text");
  bank.test_offer(odd, 30000, 3);
  bank.test_offer(fine, 40000, 2);
  for (const auto& slot : bank.slots()) EXPECT_NE(slot.key, 30000u);
  bank.test_arbitrate(50000);
  const auto delivered = delivered_frames(bank, main);
  EXPECT_EQ(delivered, std::vector<std::vector<std::uint8_t>>{fine});

  Ax25Afsk1200Modem plain(test::afsk_config(48000, false));
  test::Feeder rx(plain);
  rx.silence(4800);
  rx.feed(test::render_frame(plain, odd));
  rx.silence(24000);
  ASSERT_EQ(rx.good_frames(), 1u);
  EXPECT_TRUE(std::equal(odd.begin(), odd.end(), rx.frames.front().frame.bytes.begin()));
}

// A recovery candidate that ends where RAW's different frame ended is a wrong
// copy of that transmission and is not delivered, however many votes it has;
// a different frame a frame's length later is.
TEST(Afsk1200BankVote, CandidateContradictingAnotherPathIsIgnored) {
  BankAt48k b;
  detail::Demodulator& main = b.main;
  detail::RxConditioner& bank = b.bank;
  const auto sent = ui_frame("the frame on the air");
  const auto audio = padded_frame(sent);
  main.feed(AudioFrameView{audio.data(), audio.size(), 48000, 0});
  // RAW's frame waits for the recovery paths to reach it.
  EXPECT_FALSE(bank.poll_frame(main).has_value());
  bank.test_arbitrate(audio.size());
  auto raw = bank.poll_frame(main);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->branch, 1);
  const std::uint64_t key = raw->modem_sample;
  const auto copy = ui_frame("the frame on the aiR");
  const auto later = ui_frame("the next frame");
  bank.test_offer(copy, key + 300, 5);
  bank.test_offer(later, key + 9000, 2);
  bank.test_arbitrate(key + 20000);
  const auto delivered = delivered_frames(bank, main);
  EXPECT_EQ(delivered, std::vector<std::vector<std::uint8_t>>{later});
}

// The mask's below-floor bit: input power under the noise floor times e^2
// (e = 0.75 at the default open ratio of 3, so about 0.56 of the floor).
// Steady noise sits at its floor and is not below it; the same noise
// dropped to a quarter of its amplitude is.
TEST(Afsk1200Bank, BelowFloorMaskBitMeansBelowTheNoiseFloor) {
  const ModemConfig c = test::afsk_config(48000, true);
  detail::Demodulator main(c, detail::DemodRole::main);
  main.start();
  std::vector<float> audio(4 * 48000, 0.0f);
  test::add_noise(audio, 0.05, 11);
  const std::size_t drop = 3 * 48000;
  for (std::size_t i = drop; i < audio.size(); ++i) audio[i] *= 0.25f;
  std::vector<std::uint8_t> mask(audio.size());
  for (std::size_t at = 0; at < audio.size(); at += detail::RxConditioner::kPiece) {
    const std::size_t n = std::min(detail::RxConditioner::kPiece, audio.size() - at);
    main.feed(AudioFrameView{audio.data() + at, n, 48000, at}, mask.data() + at);
  }
  // Share of the measurable samples in [from, to) that are marked below the floor.
  const auto below = [&](std::size_t from, std::size_t to) {
    std::size_t measurable = 0;
    std::size_t marked = 0;
    for (std::size_t i = from; i < to; ++i) {
      if ((mask[i] & detail::kMaskPowerMeasurable) == 0) continue;
      ++measurable;
      marked += (mask[i] & detail::kMaskBelowFloor) != 0;
    }
    EXPECT_GT(measurable, (to - from) / 2) << from;
    return static_cast<double>(marked) / static_cast<double>(std::max<std::size_t>(1, measurable));
  };
  EXPECT_LT(below(2 * 48000, drop), 0.1);
  EXPECT_GT(below(drop + 2400, drop + 12000), 0.9);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if ((mask[i] & detail::kMaskPowerMeasurable) == 0) {
      EXPECT_EQ(mask[i] & detail::kMaskBelowFloor, 0) << i;
    }
  }
}

TEST(Afsk1200Bank, FilterTablesHaveTheirLengthsAndTilts) {
  const auto gain_db = [](std::span<const double> taps, double hz) {
    double re = 0;
    double im = 0;
    for (std::size_t k = 0; k < taps.size(); ++k) {
      re += taps[k] * std::cos(2 * std::numbers::pi * hz * static_cast<double>(k) / 48000);
      im -= taps[k] * std::sin(2 * std::numbers::pi * hz * static_cast<double>(k) / 48000);
    }
    return 20 * std::log10(std::hypot(re, im));
  };
  const auto gentle = detail::gentle_branch_taps();
  const auto strong = detail::strong_branch_taps();
  EXPECT_EQ(gentle.size(), 129u);
  EXPECT_EQ(strong.size(), 383u);
  EXPECT_NEAR(gain_db(gentle, 1200), -0.66, 0.25);
  EXPECT_NEAR(gain_db(gentle, 2200), -0.22, 0.25);
  EXPECT_NEAR(gain_db(gentle, 4000), 0.0, 0.25);
  EXPECT_NEAR(gain_db(strong, 1200), -17.7, 1.5);
  EXPECT_NEAR(gain_db(strong, 2200), -6.3, 1.0);
  EXPECT_LT(gain_db(strong, 3000), -40.0);
  EXPECT_LT(gain_db(strong, 300), -60.0);
}


// The bank picks the AVX2 dot product at run time; it must give bit for bit
// the plain form's result, or frames would move between machines.
TEST(Afsk1200Bank, AvxDotProductMatchesThePlainFormBitForBit) {
  if (!detail::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> a(520);
  std::vector<float> b(520);
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 57u, 129u, 383u, 417u, 511u}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(len);
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Wide magnitudes, so that any change in the order of additions shows.
        a[i] = n(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
        b[i] = n(rng);
      }
      const std::size_t offset = static_cast<std::size_t>(round % 3);  // unaligned starts too
      const float plain = detail::fir_dot_plain(a.data() + offset, b.data(), len);
      const float avx = detail::fir_dot_avx2(a.data() + offset, b.data(), len);
      EXPECT_EQ(std::memcmp(&plain, &avx, sizeof plain), 0) << plain << " vs " << avx;
      // Four and eight at a time (the bank's block filters, whose windows
      // overlap): each as the single form.
      const auto expect_each_single = [&](const float* const* windows, std::size_t count, const float* plain_out,
                                          const float* avx_out) {
        for (std::size_t q = 0; q < count; ++q) {
          const float single = detail::fir_dot_plain(windows[q], b.data(), len);
          EXPECT_EQ(std::memcmp(&plain_out[q], &single, sizeof single), 0);
          EXPECT_EQ(std::memcmp(&avx_out[q], &single, sizeof single), 0) << avx_out[q] << " vs " << single;
        }
      };
      const float* const windows[8] = {a.data() + offset, a.data() + 1,     a.data() + 2 + offset, a.data() + 5,
                                       a.data() + 4 + offset, a.data() + 6, a.data() + 7,          a.data() + 8};
      float plain_out[8];
      float avx_out[8];
      detail::fir_dot4_plain(windows, b.data(), len, plain_out);
      detail::fir_dot4_avx2(windows, b.data(), len, avx_out);
      expect_each_single(windows, 4, plain_out, avx_out);
      detail::fir_dot8_plain(windows, b.data(), len, plain_out);
      detail::fir_dot8_avx2(windows, b.data(), len, avx_out);
      expect_each_single(windows, 8, plain_out, avx_out);
    }
  }
}

// The bank's block filters over sound, silence (zeros of either sign) and
// lone samples in it, in uneven blocks, asked for runs of outputs and for
// spread positions: every output is the dot product of its own window to
// the bit, +0 where the window holds only zeros, and a lone sample is in
// every output whose window reaches it, the last of a block included.
TEST(Afsk1200Bank, BlockFiltersGiveEachWindowsOwnSumThroughSilence) {
  std::mt19937 rng(17);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (const std::size_t taps : {std::size_t{57}, std::size_t{129}, std::size_t{417}}) {
    SCOPED_TRACE(taps);
    std::vector<double> coefficients(taps);
    for (double& c : coefficients) c = noise(rng);
    std::vector<float> input(9000, 0.0f);
    for (std::size_t i = 0; i < 1500; ++i) input[i] = noise(rng);
    for (std::size_t i = 4000; i < 5000; ++i) input[i] = -0.0f;
    for (const std::size_t at : {std::size_t{2999}, std::size_t{3000}, std::size_t{4500}, std::size_t{6143}}) {
      input[at] = 0.5f;
    }
    for (std::size_t i = 8000; i < input.size(); ++i) input[i] = noise(rng);
    for (const bool spread : {false, true}) {
      SCOPED_TRACE(spread ? "spread positions" : "runs");
      detail::FirBlock fir;
      fir.set_taps(coefficients, 1024);
      std::vector<float> line(taps - 1, 0.0f);  // the written-out history
      std::size_t from = 0;
      std::size_t block = 1;
      while (from < input.size()) {
        const std::size_t n = std::min(block, input.size() - from);
        // Blocks that end on a lone sample as well as in the silence.
        block = from + n == 2999 ? 1 : block * 7 % 1023 + 1;
        fir.load(input.data() + from, n);
        line.insert(line.end(), input.begin() + static_cast<std::ptrdiff_t>(from),
                    input.begin() + static_cast<std::ptrdiff_t>(from + n));
        std::vector<std::size_t> at;
        for (std::size_t i = spread ? n % 2 : 0; i < n; i += spread ? 2 : 1) at.push_back(i);
        std::vector<float> got(at.size(), -1.0f);
        if (spread) {
          fir.outputs(at.data(), at.size(), got.data());
        } else {
          fir.outputs(n, got.data());
        }
        for (std::size_t q = 0; q < at.size(); ++q) {
          const float* window = line.data() + at[q];
          const float want = detail::fir_dot_plain(window, fir.taps_reversed.data(), taps);
          ASSERT_EQ(std::memcmp(&got[q], &want, sizeof want), 0)
              << "output at " << from + at[q] << ": " << got[q] << " vs " << want;
        }
        fir.finish();
        line.erase(line.begin(), line.end() - static_cast<std::ptrdiff_t>(taps - 1));
        from += n;
      }
    }
  }
}

// TRACK's slicers of one gain go through each piece side by side; a bank
// built to run them one after another must be in the same state after
// every block: every slicer's clock, score and lock, every deframer's bits
// and marks, every capture offered, every frame delivered with its
// measurements. On noise (every slicer runs and offers in noise) and on
// frames deep in it that TRACK reads, in blocks of the station's size.
TEST(Afsk1200Bank, TrackSlicersSideBySideEndInTheStatesTheyReachOneByOne) {
  std::vector<float> audio(3 * 48000);
  test::add_noise(audio, 0.5, 41);
  for (unsigned seed : {3u, 5u}) {
    const auto frame = deep_noise_frame(ui_frame("side by side, frame " + std::to_string(seed)), seed);
    audio.insert(audio.end(), frame.begin(), frame.end());
  }
  audio.resize(audio.size() + kBankCatchUp, 0.0f);
  struct OneByOne {
    OneByOne() { detail::prefer_track_slicers_one_by_one(true); }
    ~OneByOne() { detail::prefer_track_slicers_one_by_one(false); }
  };
  std::optional<BankAt48k> reference;
  {
    OneByOne one_by_one;
    reference.emplace();
  }
  ASSERT_FALSE(detail::track_slicers_one_by_one());
  BankAt48k side_by_side;
  const std::uint64_t fresh = side_by_side.bank.track_state_digest();
  std::size_t moved = 0;
  std::vector<FrameEvent> frames[2];
  for (std::size_t at = 0; at < audio.size(); at += 960) {
    SCOPED_TRACE(at);
    BankAt48k* banks[2] = {&*reference, &side_by_side};
    const AudioFrameView block{audio.data() + at, std::min<std::size_t>(960, audio.size() - at), 48000, at};
    for (std::size_t k = 0; k < 2; ++k) {
      std::vector<std::uint8_t> mask(block.count, 0);
      banks[k]->main.feed(block, mask.data());
      banks[k]->bank.process_recovery(block, banks[k]->main, mask.data());
      banks[k]->bank.process_branches(block, banks[k]->main);
      while (auto f = banks[k]->bank.poll_frame(banks[k]->main)) frames[k].push_back(*f);
    }
    const std::uint64_t state = side_by_side.bank.track_state_digest();
    ASSERT_EQ(reference->bank.track_state_digest(), state);
    ASSERT_EQ(reference->bank.candidate_digest(), side_by_side.bank.candidate_digest());
    moved += state != fresh;
  }
  for (std::size_t k = 0; k < 2; ++k) {
    BankAt48k& b = k == 0 ? *reference : side_by_side;
    b.bank.flush_recovery(b.main);
    while (auto f = b.bank.poll_frame(b.main)) frames[k].push_back(*f);
  }
  EXPECT_EQ(reference->bank.track_state_digest(), side_by_side.bank.track_state_digest());
  EXPECT_EQ(reference->bank.candidate_digest(), side_by_side.bank.candidate_digest());
  EXPECT_EQ(reference->bank.recovered_samples(false), side_by_side.bank.recovered_samples(false));
  // The slicers did run wherever TRACK went through the audio (the frames,
  // the noise around them and the noise before the first that TRACK hears
  // as it may hold a frame), and TRACK delivered.
  const std::uint64_t tracked = side_by_side.bank.recovered_samples(false);
  EXPECT_GT(tracked, 2 * 48000u);
  EXPECT_GT(moved * 960, tracked / 2);
  ASSERT_EQ(frames[0].size(), frames[1].size());
  std::size_t by_track = 0;
  for (std::size_t i = 0; i < frames[0].size(); ++i) {
    SCOPED_TRACE(i);
    const FrameEvent& a = frames[0][i];
    EXPECT_TRUE(test::same_frame_event(a, frames[1][i]));
    by_track += a.kind == FrameEvent::kFrame && a.branch == 5;
  }
  EXPECT_GE(by_track, 1u);
}

// TRACK's lock (mask bit 3, what GRID borrows) is taken and dropped at a
// pull-in, and pull-ins come at decimated samples alone: those of even
// stream index. A sample's bit is the lock as the decimated samples before
// it left it, so every run of the bit starts and ends at an odd index, one
// after the decimated sample whose pull-in took or dropped the lock. Where
// TRACK starts afresh (after audio it left out) it starts unlocked. Frames
// deep in noise that RAW cannot read, and noise around them in which the
// slicers lock and lose their lock by chance.
TEST(Afsk1200Bank, TrackLockMaskBitChangesOneSampleAfterThePullInThatTookOrDroppedTheLock) {
  std::vector<float> audio;
  for (unsigned seed : {7u, 9u}) {
    const auto frame = deep_noise_frame(ui_frame("lock runs, frame " + std::to_string(seed)), seed);
    audio.insert(audio.end(), frame.begin(), frame.end());
  }
  std::vector<float> tail(kBankCatchUp, 0.0f);
  test::add_noise(tail, 0.8, 13);
  audio.insert(audio.end(), tail.begin(), tail.end());
  BankAt48k b;
  std::vector<detail::RxConditioner::MaskStretch> stretches;
  b.bank.test_log_track_masks(&stretches);
  const std::vector<FrameEvent> frames = b.hear(audio, 960);
  b.bank.test_log_track_masks(nullptr);
  ASSERT_FALSE(stretches.empty());

  const auto locked = [](std::uint8_t m) { return (m & detail::kMaskTrackLocked) != 0; };
  std::vector<bool> lock(audio.size(), false);
  std::size_t rises = 0;
  std::size_t falls = 0;
  std::uint64_t next = 0;
  bool before = false;
  for (const auto& st : stretches) {
    SCOPED_TRACE(st.first_sample_index);
    // Audio left out before the stretch: TRACK starts afresh, unlocked.
    if (st.first_sample_index != next) {
      EXPECT_FALSE(locked(st.mask.front()));
      before = false;
    }
    for (std::size_t k = 0; k < st.mask.size(); ++k) {
      const std::uint64_t at = st.first_sample_index + k;
      const bool now = locked(st.mask[k]);
      if (now != before) {
        EXPECT_EQ(at % 2, 1u) << (now ? "taken at " : "dropped at ") << at;
        (now ? rises : falls) += 1;
      }
      before = now;
      lock[at] = now;
    }
    next = st.first_sample_index + st.mask.size();
  }
  EXPECT_GE(rises, 4u);
  EXPECT_GE(falls, 4u);
  // TRACK was locked through nearly all of each frame it delivered.
  std::size_t by_track = 0;
  for (const FrameEvent& f : frames) {
    if (f.branch != 5) continue;
    ++by_track;
    ASSERT_NE(f.span_sample_rate_hz, 0u);
    const auto held = std::count(lock.begin() + static_cast<std::ptrdiff_t>(f.span_start_sample),
                                 lock.begin() + static_cast<std::ptrdiff_t>(f.span_end_sample), true);
    EXPECT_GT(static_cast<double>(held), 0.9 * static_cast<double>(f.span_end_sample - f.span_start_sample));
  }
  EXPECT_GE(by_track, 1u);
}

// A TRACK slicer's lock score at a pull-in: one up (to 16) on time, two
// down (to 0) otherwise; locked above 11, unlocked at 4 or below.
TEST(Afsk1200Bank, TrackLockScoreRisesByOneFallsByTwoAndLocksWithHysteresis) {
  struct Row {
    std::uint32_t score;
    bool locked;
    bool on_time;
    std::uint32_t score_after;
    bool locked_after;
  };
  const Row rows[] = {
      {0, false, true, 1, false},   {0, false, false, 0, false},  {1, false, false, 0, false},
      {2, false, false, 0, false},  {3, false, false, 1, false},  {10, false, true, 11, false},
      {11, false, true, 12, true},  {12, false, false, 10, false}, {12, true, false, 10, true},
      {7, true, false, 5, true},    {6, true, false, 4, false},   {5, true, true, 6, true},
      {4, true, true, 5, true},     {15, true, true, 16, true},   {16, true, true, 16, true},
      {16, true, false, 14, true},  {13, false, false, 11, false}, {14, false, false, 12, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.score << (r.locked ? " locked" : " unlocked")
                                      << (r.on_time ? " on time" : " late"));
    const detail::TrackLock after = detail::track_lock_step({r.score, r.locked}, r.on_time);
    EXPECT_EQ(after.score, r.score_after);
    EXPECT_EQ(after.locked, r.locked_after);
  }
  // Every score a slicer can hold stays within 0 to 16.
  for (std::uint32_t score = 0; score <= 16; ++score) {
    for (const bool locked : {false, true}) {
      for (const bool on_time : {false, true}) {
        const detail::TrackLock after = detail::track_lock_step({score, locked}, on_time);
        EXPECT_LE(after.score, 16u);
        EXPECT_EQ(after.score, on_time ? std::min<std::uint32_t>(16, score + 1) : (score >= 2 ? score - 2 : 0));
      }
    }
  }
}

// The gains whose decision is mark: GRID takes them for its four windows at
// once and TRACK for four samples at once, one a lane. Each lane must be the
// mask of its own pair, at the ties (a product exactly at its threshold, and
// the doubles either side), at zero, infinities, NaN and the smallest
// doubles, in every lane.
TEST(Afsk1200Bank, GainMasksFourAtOnceAreEachPairsOwn) {
  // TRACK's slicer gains and GRID's, ascending.
  const std::vector<double> track_gains = {0.125, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.6,
                                           0.75,  1.0, 1.5,  2.0, 2.5,  4.0, 8.0};
  const std::vector<double> grid_gains = {0.125, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.75, 1.0, 1.5, 2.0, 4.0, 8.0};
  // By hand: energy 1 against 0.5 passes the gains from 0.5 on, or above it.
  EXPECT_EQ(detail::gains_passing_mask(false, false, 1.0, 0.5), 0x7FC0u);
  EXPECT_EQ(detail::gains_passing_mask(false, true, 1.0, 0.5), 0x7F80u);
  EXPECT_EQ(detail::gains_passing_mask(true, false, 1.0, 0.5), 0x1FC0u);
  EXPECT_EQ(detail::gains_passing_mask(true, true, 1.0, 0.5), 0x1F80u);
  EXPECT_EQ(detail::gains_passing_masks(false, false, {1.0, 1.0, 0.0, 1.0}, {0.5, 9.0, 0.0, 0.125}),
            (std::array<std::uint32_t, 4>{0x7FC0u, 0u, 0x7FFFu, 0x7FFFu}));
  EXPECT_EQ(detail::gains_passing_masks(true, true, {1.0, 1.0, 0.0, std::nan("")}, {0.5, 7.9, 0.0, 0.0}),
            (std::array<std::uint32_t, 4>{0x1F80u, 0x1000u, 0u, 0u}));

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<double, double>> pairs;
  for (const double e : {1.0, 3.0, 0.1, 7.3e-5, 1e300, 4.9e-324, 2.2250738585072014e-308}) {
    for (const std::vector<double>* gains : {&track_gains, &grid_gains}) {
      for (const double g : *gains) {
        const double tie = g * e;
        for (const double t : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, inf)}) pairs.emplace_back(e, t);
      }
    }
  }
  for (const double e : {0.0, -0.0, inf, nan, 1.0}) {
    for (const double t : {0.0, -0.0, inf, nan, 1.0, 4.9e-324}) pairs.emplace_back(e, t);
  }
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 400; ++i) pairs.emplace_back(unit(rng), unit(rng));
  std::size_t checked = 0;
  for (const bool grid : {false, true}) {
    for (const bool strict : {false, true}) {
      // Every pair in every lane: four lanes from four places of the list.
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::array<double, 4> energies{};
        std::array<double, 4> thresholds{};
        for (std::size_t q = 0; q < 4; ++q) {
          const auto& [e, t] = pairs[(i + q * 97) % pairs.size()];
          energies[q] = e;
          thresholds[q] = t;
        }
        const std::array<std::uint32_t, 4> masks = detail::gains_passing_masks(grid, strict, energies, thresholds);
        for (std::size_t q = 0; q < 4; ++q) {
          SCOPED_TRACE(::testing::Message() << (grid ? "GRID" : "TRACK") << (strict ? " strict " : " ") << energies[q]
                                            << " against " << thresholds[q] << " in lane " << q);
          const std::uint32_t own = detail::gains_passing_mask(grid, strict, energies[q], thresholds[q]);
          ASSERT_EQ(masks[q], own);
          // The passing gains, one by one.
          const std::vector<double>& gains = grid ? grid_gains : track_gains;
          std::uint32_t expected = 0;
          for (std::size_t k = 0; k < gains.size(); ++k) {
            const double product = gains[k] * energies[q];
            if (strict ? product > thresholds[q] : product >= thresholds[q]) expected |= 1u << k;
          }
          ASSERT_EQ(own, expected);
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 16 * pairs.size());
}

// Recovery captures are judged and unstuffed 32 bits at a time; the
// judgement and the octets must be the bit-by-bit unstuffing's, at every
// chunk edge, with junk past the capture's end, and at the length limit.
TEST(Afsk1200Bank, ChunkedUnstuffOutcomeIsTheBitwiseOne) {
  std::mt19937 rng(11);
  const auto check = [](const std::vector<bool>& bits, std::size_t count) {
    SCOPED_TRACE(count);
    const auto bit_at = [&bits](std::size_t i) { return static_cast<bool>(bits[i]); };
    const auto chunk = [&bits](std::size_t c) {
      std::uint32_t out = 0;
      for (std::size_t j = 0; j < 32; ++j)
        if (32 * c + j < bits.size() && bits[32 * c + j]) out |= std::uint32_t{1} << j;
      return out;
    };
    std::array<std::uint8_t, detail::kMaxCaptureOctets + 1> octets{};
    const detail::UnstuffResult want = detail::unstuff_with(bit_at, count, octets);
    const detail::UnstuffResult got = detail::unstuff_outcome(chunk, count);
    EXPECT_EQ(got.data_bits, want.data_bits);
    EXPECT_EQ(got.aborted, want.aborted);
    EXPECT_EQ(got.overlong, want.overlong);
    std::array<std::uint8_t, detail::kMaxCaptureOctets + 1> chunked{};
    chunked.fill(0xA5);
    const detail::UnstuffResult with_octets = detail::unstuff_chunked(chunk, count, &chunked);
    EXPECT_EQ(with_octets.data_bits, want.data_bits);
    EXPECT_EQ(with_octets.aborted, want.aborted);
    EXPECT_EQ(with_octets.overlong, want.overlong);
    EXPECT_EQ(chunked, octets);
  };
  // Runs of exactly five ones and a stuffed zero never abort; shifted by
  // every offset they cross each chunk edge, and long ones reach the limit.
  for (std::size_t offset = 0; offset < 40; ++offset) {
    std::vector<bool> bits(6200, true);
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = i < offset ? (i % 2 == 0) : (i - offset) % 6 != 5;
    for (std::size_t count : {offset, offset + 31, offset + 64, std::size_t{3700}, std::size_t{3706},
                              std::size_t{3712}, std::size_t{6144}})
      check(bits, count);
  }
  // Random captures of every density, from early aborts to none.
  for (const double density : {0.3, 0.5, 0.7, 0.8, 0.85}) {
    std::bernoulli_distribution one(density);
    for (int round = 0; round < 60; ++round) {
      std::vector<bool> bits(6200);
      for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = one(rng);
      const std::size_t count = 144 + rng() % 600;
      check(bits, count);
      // The same with its first six-ones run broken: the judgement goes on.
      for (std::size_t i = 0, run = 0; i < count; ++i) {
        run = bits[i] ? run + 1 : 0;
        if (run == 6) {
          bits[i] = false;
          run = 0;
        }
      }
      check(bits, count);
    }
  }
}

}  // namespace
}  // namespace tandrel::ax1200
