#include "desktop/pages/chats/mode_advice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

QString profile(const std::optional<Hx48ProfileThreshold>& row) {
  if (!row) return QStringLiteral("none");
  return QStringLiteral("%1/F%2").arg(1200 + 200 * int(row->mode)).arg(int(row->fec));
}

TEST(ChatsModeAdvice, EachStepOfTheRecommendation) {
  struct Step {
    double from;
    const char* profile;
    const char* below;  // 0.01 dB less
  };
  const std::vector<Step> steps = {
      {4.7, "1200/F3", "none"},     {5.7, "1400/F3", "1200/F3"},  {7.0, "1600/F3", "1400/F3"},
      {8.2, "2400/F3", "1600/F3"},  {8.5, "1400/F0", "2400/F3"},  {10.2, "1800/F0", "1400/F0"},
      {12.5, "2200/F0", "1800/F0"}, {13.5, "2400/F0", "2200/F0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.from);
    EXPECT_EQ(profile(hx48RecommendedProfile(s.from)), s.profile);
    EXPECT_EQ(profile(hx48RecommendedProfile(s.from - 0.01)), s.below);
  }
  EXPECT_EQ(profile(hx48RecommendedProfile(40.0)), "2400/F0");
  EXPECT_EQ(profile(hx48RecommendedProfile(std::numeric_limits<double>::quiet_NaN())), "none");
  EXPECT_EQ(profile(hx48ModeThreshold(Hx48Mode::b1800, Hx48Fec::F0)), "1800/F0");
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b1800, Hx48Fec::F0)->neededSnrDb, 8.2);
  EXPECT_FALSE(hx48ModeThreshold(Hx48Mode::b1800, Hx48Fec::F1));
  EXPECT_FALSE(hx48ModeThreshold(static_cast<Hx48Mode>(7), Hx48Fec::F0));
}

// Row i's need at a tilt, and where a recommendation sits in the table.
double need(std::size_t i, double tilt) {
  return hx48ModeThreshold(kHx48ModeThresholds[i].mode, kHx48ModeThresholds[i].fec, tilt)->neededSnrDb;
}
std::size_t rowOf(const Hx48ProfileThreshold& row) {
  std::size_t i = 0;
  while (i < kHx48ModeThresholds.size() &&
         (kHx48ModeThresholds[i].mode != row.mode || kHx48ModeThresholds[i].fec != row.fec)) {
    ++i;
  }
  return i;
}

// On audio received through de-emphasis the advice goes by what each
// profile needs there, as the bench swept it: never a profile whose figure
// at the measured tilt lies above the signal less the margin, and on a flat
// path the table as it stands.
TEST(ChatsModeAdvice, RecommendationFollowsTheMeasuredTilt) {
  struct Case {
    double snr;
    double tilt;
    const char* profile;
  };
  const std::vector<Case> cases = {
      // Flat: the table as it stands.
      {12.0, 0.0, "1800/F0"},
      {12.5, 0.0, "2200/F0"},
      {10.5, 0.0, "1800/F0"},
      // Speaker audio, 6 dB/octave either way: every profile delivers below
      // its flat figure there, so 12 dB is still not enough for 2200/F0.
      {12.0, 6.0, "1800/F0"},
      {12.5, 6.0, "2200/F0"},
      {13.5, 6.0, "2400/F0"},
      {10.5, -6.0, "1800/F0"},
      {10.5, 3.0, "1800/F0"},
      {8.2, 6.0, "2400/F3"},
      {8.1, 6.0, "1600/F3"},
      {4.6, 6.0, "none"},
      // 9 dB/octave: 1600/F0 needs 12 dB there, so 12 dB gets a coded
      // profile (the figure taken on from 6 dB/octave named 1600/F0).
      {12.0, 9.0, "1600/F3"},
      {14.0, 9.0, "1600/F0"},
      {8.0, 9.0, "1600/F3"},
      {7.9, 9.0, "none"},
      {20.0, 9.0, "2200/F0"},
      {40.0, 12.0, "2200/F0"},
      // Half way from 6 to 9: 1400/F0 at 9.25 dB, 1600/F0 at 10.4.
      {12.0, 7.5, "1400/F0"},
      {10.5, std::numeric_limits<double>::quiet_NaN(), "1800/F0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.snr << " dB, " << c.tilt << " dB/octave");
    EXPECT_EQ(profile(hx48RecommendedProfile(c.snr, c.tilt)), c.profile);
  }
  // Straight lines through the flat figure and each swept tilt's, never
  // below a gentler tilt's, and beyond the steepest on at the last step's
  // rate.
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b1800, Hx48Fec::F0, 6.0)->neededSnrDb, 8.2);
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b1800, Hx48Fec::F0, 3.0)->neededSnrDb, 8.2);
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b1800, Hx48Fec::F0)->neededSnrDb, 8.2);
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b2200, Hx48Fec::F0, 6.0)->neededSnrDb, 10.5);
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b1600, Hx48Fec::F0, 9.0)->neededSnrDb, 12.0);
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b1600, Hx48Fec::F0, 7.5)->neededSnrDb, 10.4);
  EXPECT_NEAR(hx48ModeThreshold(Hx48Mode::b1600, Hx48Fec::F0, 10.5)->neededSnrDb, 13.6, 1e-12);
  EXPECT_DOUBLE_EQ(hx48ModeThreshold(Hx48Mode::b1200, Hx48Fec::F3, 9.0)->neededSnrDb, 7.0);
  // The need never falls as the tilt grows, whatever a sweep read at a
  // steeper tilt, and is the same either way of the tilt.
  for (std::size_t i = 0; i < kHx48ModeThresholds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(need(i, 0.0), kHx48ModeThresholds[i].neededSnrDb);
    for (double tilt = 0.25; tilt <= 15.0; tilt += 0.25) {
      EXPECT_GE(need(i, tilt), need(i, tilt - 0.25)) << tilt;
      EXPECT_DOUBLE_EQ(need(i, -tilt), need(i, tilt)) << tilt;
    }
  }
  // At each swept tilt, whatever the signal, the profile named leaves the
  // margin over what that sweep measured for it (and over the figures of
  // the gentler tilts).
  for (std::size_t k = 0; k < kHx48TiltTablesDbPerOctave.size(); ++k) {
    for (double snr = 0.0; snr <= 40.0; snr += 0.25) {
      SCOPED_TRACE(testing::Message() << snr << " dB, " << kHx48TiltTablesDbPerOctave[k] << " dB/octave");
      const auto rec = hx48RecommendedProfile(snr, kHx48TiltTablesDbPerOctave[k]);
      const std::size_t i = rec ? rowOf(*rec) : 0;
      ASSERT_LT(i, kHx48ModeThresholds.size());
      double figure = kHx48ModeThresholds[i].neededSnrDb;
      for (std::size_t j = 0; j <= k; ++j) figure = std::max(figure, kHx48TiltedNeededSnrDb[j][i]);
      EXPECT_LE(rec ? figure + kHx48AdviceMarginDb : -1.0, snr) << profile(rec).toStdString();
    }
  }
}

TEST(ChatsModeAdvice, Sentences) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
  auto at = [&](double snr, qint64 ago, bool above = false, double tilt = 0.0) {
    return std::optional<ModeAdviceReading>(ModeAdviceReading{snr, above, now.addSecs(-ago), tilt});
  };
  struct Case {
    std::optional<ModeAdviceReading> reading;
    Hx48Mode mode;
    Hx48Fec fec;
    const char* advice;
  };
  const std::vector<Case> cases = {
      {at(12.5, 60), Hx48Mode::b1800, Hx48Fec::F0,
       "Signal from Q1AAA about 13 dB, 1 min ago: HX48-FM 2200/F0 should work and is faster than your 1800/F0."},
      {at(12.0, 60), Hx48Mode::b1800, Hx48Fec::F0,
       "Signal from Q1AAA about 12 dB, 1 min ago: your HX48-FM 1800/F0 should work."},
      {at(9.0, 60), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 9 dB, 1 min ago: HX48-FM 1400/F0 should work; 2400/F0 needs about 12 dB."},
      {at(10.5, 60, false, 6.0), Hx48Mode::b1800, Hx48Fec::F0,
       "Signal from Q1AAA about 11 dB, 1 min ago: your HX48-FM 1800/F0 should work."},
      {at(9.0, 60, false, 6.0), Hx48Mode::b1800, Hx48Fec::F0,
       "Signal from Q1AAA about 9 dB, 1 min ago: HX48-FM 1400/F0 should work; 1800/F0 has little to spare."},
      {at(12.0, 60, false, 6.0), Hx48Mode::b2200, Hx48Fec::F0,
       "Signal from Q1AAA about 12 dB, 1 min ago: HX48-FM 1800/F0 should work; 2200/F0 has little to spare."},
      {at(10.5, 60, false, 9.0), Hx48Mode::b1800, Hx48Fec::F0,
       "Signal from Q1AAA about 11 dB, 1 min ago: HX48-FM 1600/F3 should work; 1800/F0 needs about 16 dB."},
      {at(13.0, 60, false, 9.0), Hx48Mode::b1600, Hx48Fec::F0,
       "Signal from Q1AAA about 13 dB, 1 min ago: HX48-FM 2400/F3 should work; 1600/F0 has little to spare."},
      {at(12.0, 60, false, 9.0), Hx48Mode::b1200, Hx48Fec::F3,
       "Signal from Q1AAA about 12 dB, 1 min ago: HX48-FM 1600/F3 should work and is faster than your 1200/F3."},
      {at(7.5, 60, false, 9.0), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 8 dB, 1 min ago: only HX48-FM 1200/F3 might work, with little to spare."},
      {at(5.0, 60, false, 9.0), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 5 dB, 1 min ago: weaker than HX48 needs; even 1200/F3 needs about 7 dB."},
      {at(12.0, 60, false, 6.0), Hx48Mode::b2200, Hx48Fec::F3,
       "Signal from Q1AAA about 12 dB, 1 min ago: HX48-FM 1800/F0 should work and is faster than your 2200/F3."},
      {at(5.0, 60, false, 6.0), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 5 dB, 1 min ago: HX48-FM 1200/F3 should work; 2400/F0 needs about 12 dB."},
      {at(4.0, 60, false, 6.0), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 4 dB, 1 min ago: only HX48-FM 1200/F3 might work, with little to spare."},
      {at(2.0, 60, false, 6.0), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 2 dB, 1 min ago: weaker than HX48 needs; even 1200/F3 needs about 3 dB."},
      {at(12.5, 60), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 13 dB, 1 min ago: HX48-FM 2200/F0 should work; 2400/F0 has little to spare."},
      {at(14.0, 60), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 14 dB, 1 min ago: your HX48-FM 2400/F0 should work."},
      {at(3.0, 60), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 3 dB, 1 min ago: only HX48-FM 1200/F3 might work, with little to spare."},
      {at(2.0, 60), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 2 dB, 1 min ago: weaker than HX48 needs; even 1200/F3 needs about 3 dB."},
      {at(14.0, 60), Hx48Mode::b2400, Hx48Fec::F1, "Signal from Q1AAA about 14 dB, 1 min ago: HX48-FM 2400/F0 should work."},
      {at(0.0, 60, true), Hx48Mode::b1200, Hx48Fec::F3,
       "Signal from Q1AAA 40+ dB, 1 min ago: HX48-FM 2400/F0 should work and is faster than your 1200/F3."},
      {at(55.0, 60), Hx48Mode::b2400, Hx48Fec::F0, "Signal from Q1AAA 40+ dB, 1 min ago: your HX48-FM 2400/F0 should work."},
      {at(14.0, 1800), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA about 14 dB, 30 min ago: your HX48-FM 2400/F0 should work."},
      {at(14.0, 1860), Hx48Mode::b2400, Hx48Fec::F0, ""},
      {at(14.0, -10), Hx48Mode::b2400, Hx48Fec::F0, ""},
      {at(std::numeric_limits<double>::quiet_NaN(), 60), Hx48Mode::b2400, Hx48Fec::F0, ""},
      {at(-std::numeric_limits<double>::infinity(), 60), Hx48Mode::b2400, Hx48Fec::F0, ""},
      {at(std::numeric_limits<double>::infinity(), 60), Hx48Mode::b2400, Hx48Fec::F0,
       "Signal from Q1AAA 40+ dB, 1 min ago: your HX48-FM 2400/F0 should work."},
      {std::nullopt, Hx48Mode::b2400, Hx48Fec::F0, ""},
      {ModeAdviceReading{14.0, false, QDateTime()}, Hx48Mode::b2400, Hx48Fec::F0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advice);
    EXPECT_EQ(hx48ModeAdvice("Q1AAA", c.reading, c.mode, c.fec, now), QString::fromUtf8(c.advice));
  }
}

}  // namespace
