// The full receive bank on a long noisy recording must deliver exactly the
// frames it delivered when the fixture was written: same paths, same order,
// same modem samples and spans. Speed work on the bank must not move a frame.
//
// The digest of every capture the recovery paths offered for a vote is
// recorded too: most slicer changes move no delivered frame, but they do
// change what was offered.
//
// To rewrite the fixtures after a deliberate change of the receiver:
//   KELDRIN_AFSK_GOLDEN_WRITE=<the folder of this file> <test binary>
//     --gtest_filter='Afsk1200BankGolden.*'

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ax25/afsk1200_conditioner.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::ax1200 {
namespace {

struct GoldenFrame {
  std::uint32_t kind;
  std::uint32_t branch;
  std::uint64_t modem_sample;
  std::uint64_t span_start;
  std::uint64_t span_end;
  std::uint32_t raw_length;
  std::uint32_t length;
  std::uint64_t sequence;
  std::uint64_t hash;
};

constexpr GoldenFrame kGoldenFrames[] = {
#include "tests/core/ax25/afsk1200_bank_golden.inc"
};

constexpr std::uint64_t kGoldenCandidateDigest =
#include "tests/core/ax25/afsk1200_bank_golden_digest.inc"
    ;

// About 45 s: 40 frames of different lengths at levels from plainly
// decodable to lost, in white noise over the whole band; two thirds of them
// tilted and every fifth frame sent 200 ppm fast.
std::vector<float> golden_recording() {
  std::vector<float> all(12000, 0.0f);
  for (unsigned i = 0; i < 40; ++i) {
    Ax25Afsk1200Modem tx(test::afsk_config(48000));
    std::string info = "golden frame " + std::to_string(i) + " ";
    info.append(8 + (i * 7) % 60, static_cast<char>('a' + i % 26));
    const auto frame = link::ax25::test::ui_frame(info);
    std::vector<float> audio = test::render_frame(tx, frame);
    if (i % 5 == 4) {
      // Resampled by linear interpolation: the sender's clock 200 ppm fast.
      std::vector<float> fast;
      for (double t = 0; t + 1 < static_cast<double>(audio.size()); t += 1.0002) {
        const auto k = static_cast<std::size_t>(t);
        const double f = t - static_cast<double>(k);
        fast.push_back(static_cast<float>(audio[k] * (1 - f) + audio[k + 1] * f));
      }
      audio = fast;
    }
    const double level = 0.25 + 0.05 * static_cast<double>((i * 3) % 20);
    for (float& s : audio) s = static_cast<float>(s * level);
    all.insert(all.end(), audio.begin(), audio.end());
    all.insert(all.end(), 4800 + 97 * i, 0.0f);
  }
  // Second third pre-emphasised (about 6 dB per octave), last third
  // de-emphasised twice over, where the filtered branches earn their keep.
  const std::size_t third = all.size() / 3;
  double prev = 0.0;
  double low = 0.0;
  double lower = 0.0;
  for (std::size_t k = third; k < all.size(); ++k) {
    const double x = all[k];
    if (k < 2 * third) {
      all[k] = static_cast<float>(2.0 * (x - 0.9 * prev));
    } else {
      low = 0.1 * x + 0.9 * low;
      lower = 0.1 * low + 0.9 * lower;
      all[k] = static_cast<float>(12.0 * lower);
    }
    prev = x;
  }
  test::add_noise(all, 0.2, 33);
  return all;
}

struct RecordedRun {
  std::vector<FrameEvent> frames;
  std::uint64_t digest = 0;
};

// The recording, or its first `fraction` of it; `track` off leaves TRACK out of the bank.
RecordedRun decode_recording(double fraction = 1.0, bool track = true) {
  static const std::vector<float> recording = golden_recording();
  const std::span<const float> audio(recording.data(),
                                     static_cast<std::size_t>(fraction * static_cast<double>(recording.size())));
  ModemConfig config = test::afsk_config(48000, true);
  config.afsk_tracking_branch = track;
  Ax25Afsk1200Modem modem(config);
  test::Feeder feeder(modem);
  // Uneven blocks, some longer than a recovery piece.
  const std::size_t blocks[] = {960, 5000, 333, 4096, 12001};
  std::size_t at = 0;
  for (std::size_t b = 0; at < audio.size(); ++b) {
    const std::size_t n = std::min(blocks[b % 5], audio.size() - at);
    feeder.feed(std::span<const float>(audio.data() + at, n), n);
    at += n;
  }
  feeder.silence(48000);
  return {feeder.frames, modem.recovery_candidate_digest()};
}

void expect_recorded(const RecordedRun& run) {
  std::vector<GoldenFrame> got;
  for (const FrameEvent& e : run.frames) {
    got.push_back({e.kind, e.branch, e.modem_sample, e.span_start_sample, e.span_end_sample, e.raw_length,
                   e.frame.length, e.sequence, detail::octets_fnv1a(e.frame.bytes.data(), e.frame.length)});
  }
  const std::uint64_t digest = run.digest;
  if (const char* folder = std::getenv("KELDRIN_AFSK_GOLDEN_WRITE")) {
    std::string path = folder;
    path += "/afsk1200_bank_golden.inc";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "// kind, branch, modem_sample, span start, span end, raw length, length, sequence, hash\n");
    for (const GoldenFrame& g : got)
      std::fprintf(f, "{%u, %u, %llu, %llu, %llu, %u, %u, %llu, 0x%016llxull},\n", g.kind, g.branch,
                   static_cast<unsigned long long>(g.modem_sample), static_cast<unsigned long long>(g.span_start),
                   static_cast<unsigned long long>(g.span_end), g.raw_length, g.length,
                   static_cast<unsigned long long>(g.sequence), static_cast<unsigned long long>(g.hash));
    std::fclose(f);
    path = folder;
    path += "/afsk1200_bank_golden_digest.inc";
    f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "0x%016llxull\n", static_cast<unsigned long long>(digest));
    std::fclose(f);
  }
  EXPECT_EQ(digest, kGoldenCandidateDigest);

  // The recording must exercise the paths the bank adds, or it proves little.
  std::size_t by_branch[6] = {};
  for (const GoldenFrame& g : kGoldenFrames)
    if (g.kind == FrameEvent::kFrame && g.branch < 6) ++by_branch[g.branch];
  // The filtered branches, behind TRACK, are left with no frame of their
  // own here; the test below has them deliver.
  EXPECT_GT(by_branch[1], 0u);
  EXPECT_GT(by_branch[4] + by_branch[5], 0u);

  ASSERT_EQ(got.size(), std::size(kGoldenFrames));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const GoldenFrame& g = got[i];
    const GoldenFrame& w = kGoldenFrames[i];
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.branch, w.branch);
    EXPECT_EQ(g.modem_sample, w.modem_sample);
    EXPECT_EQ(g.span_start, w.span_start);
    EXPECT_EQ(g.span_end, w.span_end);
    EXPECT_EQ(g.raw_length, w.raw_length);
    EXPECT_EQ(g.length, w.length);
    EXPECT_EQ(g.sequence, w.sequence);
    EXPECT_EQ(g.hash, w.hash);
  }
}

TEST(Afsk1200BankGolden, LongNoisyRecordingDeliversTheRecordedFramesUnchanged) {
  expect_recorded(decode_recording());
}

// Without TRACK ahead of them the filtered branches hear the frames it
// would have taken: they deliver some, and every frame of that bank is one
// the full bank delivers, heard no more than a frame's flags apart.
TEST(Afsk1200BankGolden, WithoutTrackTheFilteredBranchesDeliverTheirFrames) {
  const RecordedRun run = decode_recording(1.0, false);
  std::size_t by_branches = 0;
  for (const FrameEvent& e : run.frames) {
    if (e.kind != FrameEvent::kFrame) continue;
    SCOPED_TRACE(e.modem_sample);
    if (e.branch == 2 || e.branch == 3) ++by_branches;
    const std::uint64_t hash = detail::octets_fnv1a(e.frame.bytes.data(), e.frame.length);
    bool delivered = false;
    for (const GoldenFrame& g : kGoldenFrames) {
      const std::uint64_t apart = g.modem_sample > e.modem_sample ? g.modem_sample - e.modem_sample
                                                                  : e.modem_sample - g.modem_sample;
      delivered = delivered || (g.kind == FrameEvent::kFrame && g.hash == hash && apart < 400);
    }
    EXPECT_TRUE(delivered);
  }
  EXPECT_GT(by_branches, 0u);
}

// The receive loops also have AVX2 forms, taken where the processor has
// them; the plain forms, which other processors take (and which the test
// above then checks against the fixture), must deliver the same frames,
// measured to the last bit, and offer the same captures. A third of the
// recording keeps the plain forms cheap under the sanitizers.
TEST(Afsk1200BankGolden, PlainKernelsDeliverWhatTheAvx2FormsDeliver) {
  if (!detail::avx2_kernels()) GTEST_SKIP() << "the plain forms are the ones tested above";
  const RecordedRun fast = decode_recording(0.34);
  RecordedRun plain;
  {
    struct PlainForms {
      PlainForms() { detail::prefer_plain_kernels(true); }
      ~PlainForms() { detail::prefer_plain_kernels(false); }
    } forms;
    ASSERT_FALSE(detail::avx2_kernels());
    plain = decode_recording(0.34);
  }
  EXPECT_EQ(plain.digest, fast.digest);
  ASSERT_EQ(plain.frames.size(), fast.frames.size());
  EXPECT_GT(plain.frames.size(), 10u);
  for (std::size_t i = 0; i < plain.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(test::same_frame_event(plain.frames[i], fast.frames[i]));
  }
}

}  // namespace
}  // namespace tandrel::ax1200
