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

// The signal each profile with no FEC and with rate 1/2 needs: at it the
// sensitivity bench delivers 90 % of the frames on a flat channel (2200/F0
// took 9.7 to 10.3 dB over the sweeps, rounded up to half a dB as the tilted
// figures are).
inline constexpr std::array<Hx48ProfileThreshold, 14> kHx48ModeThresholds = {{
    {Hx48Mode::b1200, Hx48Fec::F0, 11.5, 16.7},
    {Hx48Mode::b1400, Hx48Fec::F0, 6.5, 15.4},
    {Hx48Mode::b1600, Hx48Fec::F0, 8.8, 14.4},
    {Hx48Mode::b1800, Hx48Fec::F0, 8.2, 13.6},
    {Hx48Mode::b2000, Hx48Fec::F0, 11.0, 13.0},
    {Hx48Mode::b2200, Hx48Fec::F0, 10.5, 12.5},
    {Hx48Mode::b2400, Hx48Fec::F0, 11.5, 12.1},
    {Hx48Mode::b1200, Hx48Fec::F3, 2.7, 26.0},
    {Hx48Mode::b1400, Hx48Fec::F3, 3.7, 23.3},
    {Hx48Mode::b1600, Hx48Fec::F3, 5.0, 21.3},
    {Hx48Mode::b1800, Hx48Fec::F3, 6.4, 19.8},
    {Hx48Mode::b2000, Hx48Fec::F3, 7.8, 18.6},
    {Hx48Mode::b2200, Hx48Fec::F3, 7.8, 17.6},
    {Hx48Mode::b2400, Hx48Fec::F3, 6.2, 16.7},
}};

// The tilts the sensitivity bench swept for the figures below, in dB per
// octave of de-emphasis: a frame sent flat and received on a radio's
// speaker audio (6), and steeper where the audio path rolls the highs off
// further (9).
inline constexpr std::array<double, 2> kHx48TiltTablesDbPerOctave = {{6.0, 9.0}};
// What each row of kHx48ModeThresholds, in its order, needs through each of
// those tilts: the higher of two sweeps' SNRs (30 frames a point, each its
// own seeds) at which the sensitivity bench delivers 90 % of the frames
// there, rounded up to half a dB; 99 where a sweep never reached 90 % (up
// to the profile's flat figure plus 14 dB). The advice never takes a
// figure below that of a gentler tilt, the flat one first: through
// 6 dB/octave every profile delivers below its flat figure, through 9 each
// needs 1 to 8 dB more than flat and 2400/F0 never gets there, as the
// highest tones fall into the noise (the noise comes after the tilt, so no
// receive filter gives a tone back its own SNR). A tilt the other way
// (highs lifted) costs less than the same tilt downwards, so the advice
// goes by the tilt's size.
inline constexpr std::array<std::array<double, 14>, 2> kHx48TiltedNeededSnrDb = {{
    {{
        10.0, 5.0, 6.5, 8.0, 10.0, 9.0, 9.5,  // 6 dB/octave: F0, 1200 to 2400 b/s
        2.0, 2.0, 2.5, 5.0, 5.0, 6.5, 3.5,    // F3
    }},
    {{
        17.0, 12.0, 12.0, 16.0, 18.0, 17.0, 99.0,  // 9 dB/octave: F0
        7.0, 6.0, 6.0, 11.0, 11.0, 13.0, 11.0,     // F3
    }},
}};

// A profile is recommended only with this much signal to spare.
inline constexpr double kHx48AdviceMarginDb = 2.0;

struct ModeAdviceReading {
  double snrDb = 0.0;
  bool aboveRange = false;  // stronger than the measurement range: snrDb not used
  QDateTime heardAt;
  // The receive audio's measured tilt in dB per octave (positive: the highs
  // are lost, as through de-emphasis); 0 for a flat or unmeasured path.
  double tiltDbPerOctave = 0.0;
};

// The rows carry what the profile needs on a channel of that tilt: the flat
// figure, rising with the tilt's size in straight lines through each swept
// tilt's figure, and beyond the steepest on at the rate of the last step.
std::optional<Hx48ProfileThreshold> hx48ModeThreshold(Hx48Mode mode, Hx48Fec fec, double tiltDbPerOctave = 0.0);
std::optional<Hx48ProfileThreshold> hx48RecommendedProfile(double snrDb, double tiltDbPerOctave = 0.0);
// Empty when there is nothing to advise.
QString hx48ModeAdvice(const QString& shownName, const std::optional<ModeAdviceReading>& reading, Hx48Mode mode,
                       Hx48Fec fec, const QDateTime& now);

}  // namespace tandrel::desktop
