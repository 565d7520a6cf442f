/*
 * Turns the signal a station was last heard with into one line on which HX48 profile to send with.
 * Each profile's needed SNR is first adjusted for the measured tilt; the fastest profile that
 * clears it with the margin is then compared with the one chosen by the user, which decides the
 * wording. A missing or stale reading gives an empty string. Nothing is kept between calls.
 */
#include "desktop/pages/chats/mode_advice.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

#include "desktop/profile/age_phrase.h"

namespace tandrel::desktop {
namespace {

QString adviceTr(const char* text) { return QCoreApplication::translate("ModeAdvice", text); }

// Steps of 200 b/s from 1200, so value 3 gives 1800; a value above 6 is shown as 1200.
int bitRate(Hx48Mode mode) {
  const int m = static_cast<int>(mode);
  return m > 6 ? 1200 : 1200 + 200 * m;
}

QString aboutDb(double value) { return adviceTr("about %1 dB").arg(static_cast<long long>(std::llround(value))); }

QString shortProfile(Hx48Mode mode, Hx48Fec fec) {
  return adviceTr("%1/F%2").arg(bitRate(mode)).arg(static_cast<int>(fec));
}

QString longProfile(Hx48Mode mode, Hx48Fec fec) {
  return adviceTr("HX48-FM %1/F%2").arg(bitRate(mode)).arg(static_cast<int>(fec));
}

// Row i with its need on a channel of the given tilt; a tilt that is not a
// number counts as speaker audio's, the first swept.
Hx48ProfileThreshold tiltedRow(std::size_t i, double tiltDbPerOctave) {
  Hx48ProfileThreshold row = kHx48ModeThresholds[i];
  const double tilt = std::isfinite(tiltDbPerOctave) ? std::abs(tiltDbPerOctave) : kHx48TiltTablesDbPerOctave[0];
  double fromTilt = 0.0;
  double fromNeed = row.neededSnrDb;
  for (std::size_t k = 0; k < kHx48TiltTablesDbPerOctave.size(); ++k) {
    const double toTilt = kHx48TiltTablesDbPerOctave[k];
    // The need never falls as the tilt grows: 1200/F3 keeps its flat 2.7 at 6 dB/octave though the
    // table has 2.0.
    const double toNeed = std::max(fromNeed, kHx48TiltedNeededSnrDb[k][i]);
    if (tilt <= toTilt || k + 1 == kHx48TiltTablesDbPerOctave.size()) {
      // At 7.5 dB/octave 1200/F3 lies halfway from 2.7 to 7.0 and needs 4.85; the last step also
      // serves steeper tilts, so 12 gives 11.3.
      row.neededSnrDb = fromNeed + (tilt - fromTilt) / (toTilt - fromTilt) * (toNeed - fromNeed);
      break;
    }
    fromTilt = toTilt;
    fromNeed = toNeed;
  }
  return row;
}

}  // namespace

std::optional<Hx48ProfileThreshold> hx48ModeThreshold(Hx48Mode mode, Hx48Fec fec, double tiltDbPerOctave) {
  for (std::size_t i = 0; i < kHx48ModeThresholds.size(); ++i) {
    if (kHx48ModeThresholds[i].mode == mode && kHx48ModeThresholds[i].fec == fec) return tiltedRow(i, tiltDbPerOctave);
  }
  return std::nullopt;
}

std::optional<Hx48ProfileThreshold> hx48RecommendedProfile(double snrDb, double tiltDbPerOctave) {
  std::optional<Hx48ProfileThreshold> best;
  for (std::size_t i = 0; i < kHx48ModeThresholds.size(); ++i) {
    const Hx48ProfileThreshold row = tiltedRow(i, tiltDbPerOctave);
    // The negated >= makes a NaN signal reject every row. At 9 dB on a flat channel 1400/F0 (6.5 +
    // 2) is the fastest row left.
    if (!(snrDb >= row.neededSnrDb + kHx48AdviceMarginDb)) continue;
    if (!best || row.relativeTime < best->relativeTime) best = row;
  }
  return best;
}

QString hx48ModeAdvice(const QString& shownName, const std::optional<ModeAdviceReading>& reading, Hx48Mode mode,
                       Hx48Fec fec, const QDateTime& now) {
  if (!reading || !reading->heardAt.isValid() || !now.isValid()) return {};
  const qint64 age = reading->heardAt.secsTo(now);
  // Tolerates a reading up to 5 seconds ahead of now and drops one older than 30 minutes.
  if (age < -5 || age > 1800) return {};
  double signal = reading->snrDb;
  QString header;
  // Comes before the finite check, since snrDb is not used when aboveRange is set.
  if (reading->aboveRange || signal > 40.0) {
    signal = 40.0;
    header = adviceTr("Signal from %1 40+ dB, %2").arg(shownName, elapsedPhrase(reading->heardAt, now));
  } else if (!std::isfinite(signal)) {
    return {};
  } else {
    header = adviceTr("Signal from %1 %2, %3").arg(shownName, aboutDb(signal), elapsedPhrase(reading->heardAt, now));
  }
  const double tilt = reading->tiltDbPerOctave;
  const std::optional<Hx48ProfileThreshold> rec = hx48RecommendedProfile(signal, tilt);
  const std::optional<Hx48ProfileThreshold> chosen = hx48ModeThreshold(mode, fec, tilt);
  if (!rec) {
    // The dereference relies on the 1200/F3 row being in the table.
    const double least = hx48ModeThreshold(Hx48Mode::b1200, Hx48Fec::F3, tilt)->neededSnrDb;
    if (signal < least) {
      return adviceTr("%1: weaker than HX48 needs; even %2 needs %3.")
          .arg(header, shortProfile(Hx48Mode::b1200, Hx48Fec::F3), aboutDb(least));
    }
    return adviceTr("%1: only %2 might work, with little to spare.").arg(header, longProfile(Hx48Mode::b1200, Hx48Fec::F3));
  }
  const QString recommended = longProfile(rec->mode, rec->fec);
  if (rec->mode == mode && rec->fec == fec) return adviceTr("%1: your %2 should work.").arg(header, recommended);
  if (!chosen) return adviceTr("%1: %2 should work.").arg(header, recommended);
  const QString yours = shortProfile(mode, fec);
  // The chosen profile has the margin too, so it lost on relativeTime alone.
  if (signal >= chosen->neededSnrDb + kHx48AdviceMarginDb) {
    return adviceTr("%1: %2 should work and is faster than your %3.").arg(header, recommended, yours);
  }
  if (signal < chosen->neededSnrDb) {
    return adviceTr("%1: %2 should work; %3 needs %4.").arg(header, recommended, yours, aboutDb(chosen->neededSnrDb));
  }
  // At 9 dB flat 1800/F0 ends here: above its 8.2 but short of 10.2.
  return adviceTr("%1: %2 should work; %3 has little to spare.").arg(header, recommended, yours);
}

}  // namespace tandrel::desktop
