/*
 * Checks the receive preemphasis filter and the learned slope records kept for each receive path.
 * The filter is measured first on its own, with tones and split blocks, then inside a running hub
 * by the level it reports. The record tests start from a device list: device, profile and rate
 * give a path, the path gives a key, and a record found under that key is either taken as the
 * starting slope or refused with a named reason. The last tests write, read and clear records
 * through the hub and parse the state text it reports.
 */
#include "desktop/engine/radio/rx_emphasis.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace desk = tandrel::desktop;
using desk::RxEmphasisPath;
using desk::RxEmphasisRecord;
using desk::RxEmphasisSeedSource;

namespace {

// The ids 0, 3 and 5 differ from the positions in the list, so a lookup by position instead of by
// id fails: there is no fourth entry for id 3. The microphone is the entry that the id -1 resolves
// to below.
std::vector<tandrel::platform::AudioDeviceInfo> devices() {
  tandrel::platform::AudioDeviceInfo out{0, "Speakers", "ALSA", 0, 2, 48000, false, true};
  tandrel::platform::AudioDeviceInfo usb{3, "USB Audio CODEC", "ALSA", 1, 2, 48000, false, false};
  tandrel::platform::AudioDeviceInfo mic{5, "Built-in Mic", "ALSA", 2, 0, 48000, true, false};
  return {out, usb, mic};
}

// The level of a tone through the filter, in steady state.
double gainDb(double toneHz, double cornerHz, double rate = 48000.0) {
  // At the default rate this is one second of audio. The amplitude of 0.5 has no effect on the
  // result, because input and output energy are divided by each other.
  const std::size_t n = 48000;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = float(0.5 * std::sin(2 * std::numbers::pi * toneHz * double(i) / rate));
  std::vector<float> y = x;
  // The filter's memory between calls. It starts at zero, as if silence came before the tone.
  double previous = 0.0;
  desk::rx_preemphasis_apply(y.data(), n, rate, cornerHz, previous);
  double ex = 0, ey = 0;
  // The first 1000 samples are left out of both sums so that the jump from silence does not count.
  // Both sums cover the same samples, so their ratio is a power ratio and takes 10 log10, not 20.
  for (std::size_t i = 1000; i < n; ++i) {
    ex += double(x[i]) * x[i];
    ey += double(y[i]) * y[i];
  }
  return 10 * std::log10(ey / ex);
}

TEST(RxEmphasisPreemphasis, KeepsTheMiddleAndRisesSixDbAnOctave) {
  // The gain is set to 1 at 1500 Hz for whatever corner is chosen, so moving the corner tilts the
  // response around that tone and does not change its level.
  EXPECT_NEAR(gainDb(1500, 150), 0.0, 0.1);
  EXPECT_NEAR(gainDb(1500, 210), 0.0, 0.1);
  // Taking the difference of two gains cancels the scaling at 1500 Hz and leaves the slope alone.
  // Doubling the frequency well above the corner doubles the amplitude, which is 6.02 dB.
  EXPECT_NEAR(gainDb(1200, 150) - gainDb(600, 150), 6.0, 0.5);
  EXPECT_NEAR(gainDb(2400, 150) - gainDb(1200, 150), 6.0, 0.5);
  EXPECT_LT(gainDb(300, 210), -10.0);  // lower tones are cut
}

TEST(RxEmphasisPreemphasis, CornersAreClampedAndTheCoefficientsAreExact) {
  // Corners are held to 50 to 1000 Hz: 20 gives the same a as 50, and 5000 the same as 1000. Exact
  // equality is right here because a clamped corner goes through the same arithmetic as the limit
  // itself.
  const auto at50 = desk::rx_preemphasis_coefficients(50, 48000);
  EXPECT_EQ(desk::rx_preemphasis_coefficients(20, 48000).a, at50.a);
  EXPECT_EQ(desk::rx_preemphasis_coefficients(5000, 48000).a, desk::rx_preemphasis_coefficients(1000, 48000).a);
  // a is exp(-2π·50/48000). p is the squared gain of the unscaled filter at 1500 Hz, 1 + a² -
  // 2a·cos(2π·1500/48000), about 0.0382, so g = 1/sqrt(p) brings that tone back to unity.
  EXPECT_DOUBLE_EQ(at50.a, 0.9934763870659812);
  EXPECT_DOUBLE_EQ(at50.p, 0.03822129793268214);
  EXPECT_DOUBLE_EQ(at50.g, 1.0 / std::sqrt(at50.p));
}

TEST(RxEmphasisPreemphasis, OneBlockEqualsTwoHalves) {
  std::vector<float> whole(960);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = float(std::sin(0.07 * double(i)));
  std::vector<float> halves = whole;
  // The same nonzero start for both runs, so the first sample depends on the state passed in. The
  // second half must continue from the b left by the first; a state reset to zero would change
  // sample 480 and fail the exact comparison.
  double a = 0.25, b = 0.25;
  desk::rx_preemphasis_apply(whole.data(), whole.size(), 48000, 210, a);
  desk::rx_preemphasis_apply(halves.data(), 480, 48000, 210, b);
  desk::rx_preemphasis_apply(halves.data() + 480, 480, 48000, 210, b);
  EXPECT_EQ(whole, halves);
  EXPECT_EQ(a, b);
}

// The hub filters every block it reads before the level meter sees it:
// white noise of RMS 0.1 (-20 dBFS) comes out lifted by the filter's noise
// gain, g^2 (1 + a^2), when the manual switch is on, and as it was when off.
TEST(RxEmphasisPreemphasis, TheHubFiltersWhatItReadsOnlyWhenSwitchedOn) {
  struct Case {
    bool manual;
    int corner;
  };
  // With the switch off the corner must have no effect. The lift is about 17.1 dB at 210 Hz and
  // 15.6 dB at 1000 Hz, so the expected levels are near -2.9 and -4.4 dBFS. They differ by more
  // than the 1 dB allowed, so using the wrong corner is noticed.
  for (const Case c : {Case{false, 210}, Case{true, 210}, Case{true, 1000}}) {
    SCOPED_TRACE(c.manual ? c.corner : 0);
    keldrin::test::EngineScratch scratch;
    keldrin::test::LoopbackAudioPair pair{48000, 0.1};
    keldrin::test::SimulatedClock clock;
    auto line = std::make_shared<keldrin::test::FakePttController::State>();
    // Declared after the pair, clock and line that its seams are built from, so it is destroyed
    // before them.
    desk::EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
    desk::RadioConfig config = keldrin::test::fsqConfig();
    config.rxPreemphasis = c.manual;
    config.rxPreemphasisCornerHz = c.corner;
    hub.start(config);
    ASSERT_TRUE(hub.running());
    for (int i = 0; i < 5; ++i) {
      // Audio and simulated time move by the same 20 ms before each pump, 100 ms in all.
      pair.advance(std::chrono::milliseconds(20));
      clock.advance(std::chrono::milliseconds(20));
      hub.pump();
    }
    const auto k = desk::rx_preemphasis_coefficients(c.corner, 48000);
    const double lift = c.manual ? 10 * std::log10(k.g * k.g * (1 + k.a * k.a)) : 0.0;
    EXPECT_NEAR(hub.rxLevelDbfs(), -20.0 + lift, 1.0);
    hub.stop();
  }
}

TEST(RxEmphasisRecords, PathsAndKeys) {
  const auto d = devices();
  const RxEmphasisPath usb = desk::rx_emphasis_path_for(3, tandrel::RxProfile::Balanced, 48000, d);
  // This text is also what gets hashed into the key and stored beside the record, so a change to
  // its wording gives every path a new key and leaves earlier records unfound.
  EXPECT_EQ(usb.describe(), QStringLiteral("ALSA/USB Audio CODEC | rx-profile 2 | 48000 Hz"));
  EXPECT_EQ(desk::rx_emphasis_path_for(-1, tandrel::RxProfile::Balanced, 48000, d).identity,
            QStringLiteral("ALSA/Built-in Mic"));
  // An output-only device is no receive path.
  const RxEmphasisPath none = desk::rx_emphasis_path_for(0, tandrel::RxProfile::Balanced, 48000, d);
  EXPECT_FALSE(none.identified());
  EXPECT_EQ(none.describe(), QStringLiteral("(unidentified)"));
  EXPECT_TRUE(none.key().isEmpty());
  // The key is the digest's first 16 hex digits, whoever computes it.
  QProcess python;
  // Needs python3 on the PATH. The text goes over as an argument of its own, without a shell, so
  // the bars and spaces in it arrive unchanged.
  python.start(QStringLiteral("python3"),
               {QStringLiteral("-c"), QStringLiteral("import hashlib, sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:16])"),
                usb.describe()});
  ASSERT_TRUE(python.waitForFinished(30000));
  EXPECT_EQ(usb.key(), QString::fromUtf8(python.readAllStandardOutput()).trimmed());
  // A slope learned under one profile or sample rate must not be applied under another, so either
  // change gives another key for the same device.
  EXPECT_NE(usb.key(), desk::rx_emphasis_path_for(3, tandrel::RxProfile::Clean, 48000, d).key());
  EXPECT_NE(usb.key(), desk::rx_emphasis_path_for(3, tandrel::RxProfile::Balanced, 44100, d).key());
}

TEST(RxEmphasisRecords, SeedDecisions) {
  const RxEmphasisPath path = desk::rx_emphasis_path_for(3, tandrel::RxProfile::Balanced, 48000, devices());
  const std::int64_t now = 1'800'000'000;
  const std::int64_t day = 86400;
  struct Case {
    bool adaptive;
    bool identified;
    bool present;
    RxEmphasisRecord record;
    RxEmphasisSeedSource want;
  };
  // The first two rows spoil one condition of an otherwise usable input. The others probe the
  // record: a slope of 0 counts as nothing learned, 24 windows are enough and 23 are not, and the
  // age limit of 30 days is inclusive. With now at 1,800,000,000, an update at 1,797,408,000 is
  // accepted and one second earlier is stale.
  const Case cases[] = {
      {false, true, true, {-6, 100, now - day}, RxEmphasisSeedSource::AdaptiveOff},
      {true, false, true, {-6, 100, now - day}, RxEmphasisSeedSource::NeutralUnknownPath},
      {true, true, false, {}, RxEmphasisSeedSource::NeutralDefault},
      {true, true, true, {0, 100, now - day}, RxEmphasisSeedSource::NeutralDefault},
      {true, true, true, {-6, 23, now - day}, RxEmphasisSeedSource::NeutralInsufficientEvidence},
      {true, true, true, {-6, 24, now - 29 * day}, RxEmphasisSeedSource::PersistedExactPath},
      {true, true, true, {-6, 24, now - 30 * day - 1}, RxEmphasisSeedSource::NeutralStaleRecord},
      {true, true, true, {-6, 24, now - 30 * day}, RxEmphasisSeedSource::PersistedExactPath},
      {true, true, true, {-6, 24, now + 60}, RxEmphasisSeedSource::NeutralStaleRecord},  // from the future
      {true, true, true, {-6, 24, 0}, RxEmphasisSeedSource::NeutralStaleRecord},
  };
  for (const Case& c : cases) {
    const RxEmphasisPath p = c.identified ? path : RxEmphasisPath{};
    EXPECT_EQ(desk::rx_emphasis_seed_decision(p, c.adaptive, c.present, c.record, now), c.want)
        << desk::rx_emphasis_seed_source_name(c.want).toStdString() << " windows " << c.record.windows;
  }
  // A value outside the enum still gets a name, that of the neutral default.
  EXPECT_EQ(desk::rx_emphasis_seed_source_name(static_cast<RxEmphasisSeedSource>(9)), QStringLiteral("neutral-default"));
}

TEST(RxEmphasisRecords, StoreLoadAndForgetThroughTheHub) {
  keldrin::test::SoloHub solo;
  const RxEmphasisPath path = desk::rx_emphasis_path_for(3, tandrel::RxProfile::Balanced, 48000, devices());
  solo.hub.storeRxEmphasisRecord(path, RxEmphasisRecord{-4.5, 30, 1'700'000'000});
  {
    // A separate settings object reads what the hub wrote. The group is joined straight to "path",
    // so any separator between them has to come from rx_emphasis_group.
    const desk::AppSettings settings;
    EXPECT_EQ(settings.value(desk::rx_emphasis_group(path.key()) + QStringLiteral("path")).toString(), path.describe());
  }
  const auto back = solo.hub.loadRxEmphasisRecord(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->slope, -4.5);
  EXPECT_EQ(back->windows, 30u);
  EXPECT_EQ(back->updatedAt, 1'700'000'000);
  solo.hub.resetLearnedRxEmphasis();
  EXPECT_FALSE(solo.hub.loadRxEmphasisRecord(path).has_value());
  EXPECT_FALSE(solo.hub.loadRxEmphasisRecord(RxEmphasisPath{}).has_value());
}

TEST(RxEmphasisRecords, TheStateFragmentIsJsonInBraces) {
  keldrin::test::SoloHub solo;
  solo.start(desk::RadioTechnology::Fsq);
  const QString fragment = solo.hub.rxEmphasisStateJson();
  QJsonParseError error;
  // The fragment comes without outer braces, so they are added here before parsing.
  const QJsonDocument doc = QJsonDocument::fromJson(("{" + fragment + "}").toUtf8(), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << fragment.toStdString();
  const QJsonObject o = doc.object();
  EXPECT_EQ(o["kind"].toString(), QStringLiteral("initial"));
  // The loopback card is no device of the machine's list: an unknown path.
  EXPECT_EQ(o["source"].toString(), QStringLiteral("neutral-unknown-path"));
  EXPECT_FALSE(o["identified"].toBool());
  EXPECT_EQ(o["path"].toString(), QString());
  // With no record the member is left out altogether, not written as null or 0.
  EXPECT_FALSE(o.contains("recordSlope"));
  EXPECT_TRUE(o["seeded"].isDouble());
}

}  // namespace
