#pragma once

#include <QString>

#include <optional>

namespace tandrel::desktop {

// A dial frequency as operators type it ("14.071.000", "14,071", "7104",
// "3.588 MHz") in hertz; no value when it is not a frequency the dial takes
// (100 kHz to 470 MHz). Not rounded: callers pass the value on unchanged.
std::optional<double> parseDialEntry(const QString& text);

// The dial's fixed form "MHz.kHz.Hz" of a frequency, to the nearest hertz.
QString formatDialHz(double hz);

}  // namespace tandrel::desktop
