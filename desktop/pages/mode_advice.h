#pragma once

// Which HX48 transmit profile should work at the signal a station was last
// heard with, said as one line of advice; it never changes a setting.

#include <QDateTime>
#include <QString>

#include <array>
#include <optional>

#include "core/hx48/hx48_mode.h"

namespace tandrel::desktop {

struct Hx48ProfileThreshold {
  Hx48Mode mode = Hx48Mode::b1200;
  Hx48Fec fec = Hx48Fec::F0;
  double neededSnrDb = 0.0;
  double relativeTime = 0.0;  // for the same traffic; smaller is faster
};

// The signal each profile with no FEC and with rate 1/2 needs.
inline constexpr std::array<Hx48ProfileThreshold, 14> kHx48ModeThresholds = {{
    {Hx48Mode::b1200, Hx48Fec::F0, 11.5, 16.7},
    {Hx48Mode::b1400, Hx48Fec::F0, 6.5, 15.4},
    {Hx48Mode::b1600, Hx48Fec::F0, 8.8, 14.4},
    {Hx48Mode::b1800, Hx48Fec::F0, 8.2, 13.6},
    {Hx48Mode::b2000, Hx48Fec::F0, 11.0, 13.0},
    {Hx48Mode::b2200, Hx48Fec::F0, 9.0, 12.5},
    {Hx48Mode::b2400, Hx48Fec::F0, 11.5, 12.1},
    {Hx48Mode::b1200, Hx48Fec::F3, 2.7, 26.0},
    {Hx48Mode::b1400, Hx48Fec::F3, 3.7, 23.3},
    {Hx48Mode::b1600, Hx48Fec::F3, 5.0, 21.3},
    {Hx48Mode::b1800, Hx48Fec::F3, 6.4, 19.8},
    {Hx48Mode::b2000, Hx48Fec::F3, 7.8, 18.6},
    {Hx48Mode::b2200, Hx48Fec::F3, 7.8, 17.6},
    {Hx48Mode::b2400, Hx48Fec::F3, 6.2, 16.7},
}};

// A profile is recommended only with this much signal to spare.
inline constexpr double kHx48AdviceMarginDb = 2.0;

struct ModeAdviceReading {
  double snrDb = 0.0;
  bool aboveRange = false;  // stronger than the measurement range: snrDb not used
  QDateTime heardAt;
};

std::optional<Hx48ProfileThreshold> hx48ModeThreshold(Hx48Mode mode, Hx48Fec fec);
std::optional<Hx48ProfileThreshold> hx48RecommendedProfile(double snrDb);
// Empty when there is nothing to advise.
QString hx48ModeAdvice(const QString& shownName, const std::optional<ModeAdviceReading>& reading, Hx48Mode mode,
                       Hx48Fec fec, const QDateTime& now);

}  // namespace tandrel::desktop
