/*
 * Turns typed dial text into hertz, and hertz back into grouped text. The parser strips a unit,
 * unifies the separators and then takes one of two paths: text with a dot is read by position, a
 * bare number by its size. Both refuse results outside the dial's range by returning no value.
 */
#include "desktop/app/freq_entry.h"

#include <QLocale>

#include <cmath>

namespace tandrel::desktop {

namespace {

constexpr double kFreqEntryLowestHz = 100'000.0;
constexpr double kFreqEntryHighestHz = 470'000'000.0;

bool freqEntryIsDigit(QChar c) {
  if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) return true;
  return c.unicode() > 0x7F && c.category() == QChar::Number_DecimalDigit;
}

// "14.071.000" and "14.071" alike: the first dot ends the whole part, later
// dots only group the fraction's digits.
std::optional<double> freqEntryDotted(const QString& text, std::optional<double> scale) {
  QString digits = text;
  digits.remove(QLatin1Char('.'));
  if (digits.isEmpty()) return std::nullopt;
  for (const QChar c : digits) {
    if (!freqEntryIsDigit(c)) return std::nullopt;
  }
  // For "14.071.000" whole is 14 and digits is 14071000; skipping whole's two characters leaves
  // 071000, read as 0.071, so the result is 14.071 MHz. An empty whole part, as in ".5", counts as
  // 0.
  const QString whole = text.left(text.indexOf(QLatin1Char('.')));
  double wholeValue = 0.0;
  if (!whole.isEmpty()) {
    bool ok = false;
    wholeValue = QLocale::c().toDouble(whole, &ok);
    if (!ok) return std::nullopt;
  }
  double fraction = 0.0;
  double weight = 0.1;
  for (const QChar c : digits.mid(whole.size())) {
    fraction += c.digitValue() * weight;
    weight *= 0.1;
  }
  // A dotted number without a unit is always megahertz.
  const double hz = (wholeValue + fraction) * scale.value_or(1'000'000.0);
  if (hz < kFreqEntryLowestHz || hz > kFreqEntryHighestHz) return std::nullopt;
  return hz;
}

std::optional<double> freqEntryPlain(const QString& text, std::optional<double> scale) {
  bool ok = false;
  const double value = QLocale::c().toDouble(text, &ok);
  if (!ok || !(value > 0.0) || !std::isfinite(value)) return std::nullopt;
  double hz = 0.0;
  // Without a unit the size decides: 14 is taken as MHz, 7104 as kHz and 14071000 as Hz. The last
  // two cases need no lower check, as both already lie above 500 kHz.
  if (scale) {
    hz = value * *scale;
    if (hz < kFreqEntryLowestHz) return std::nullopt;
  } else if (value <= 500.0) {
    hz = value * 1'000'000.0;
    if (hz < kFreqEntryLowestHz) return std::nullopt;
  } else if (value <= 500'000.0) {
    hz = value * 1'000.0;
  } else {
    hz = value;
  }
  if (hz > kFreqEntryHighestHz) return std::nullopt;
  return hz;
}

}  // namespace

std::optional<double> parseDialEntry(const QString& text) {
  QString t = text.trimmed().toLower();
  // The unit comes off before the spaces do, so "14.071 MHz" is allowed.
  std::optional<double> scale;
  // The longer units are tried first, since "mhz" and "khz" also end in "hz".
  if (t.endsWith(QLatin1String("mhz"))) {
    t.chop(3);
    scale = 1'000'000.0;
  } else if (t.endsWith(QLatin1String("khz"))) {
    t.chop(3);
    scale = 1'000.0;
  } else if (t.endsWith(QLatin1String("hz"))) {
    t.chop(2);
    scale = 1.0;
  }
  t.remove(QLatin1Char(' '));
  t.replace(QLatin1Char(','), QLatin1Char('.'));
  if (t.isEmpty()) return std::nullopt;
  if (t.contains(QLatin1Char('.'))) return freqEntryDotted(t, scale);
  return freqEntryPlain(t, scale);
}

QString formatDialHz(double hz) {
  // Rounding comes before the split so that a carry reaches the higher groups: 13999999.6 gives
  // 14.000.000.
  const long long n = std::llround(hz);
  return QStringLiteral("%1.%2.%3")
      .arg(n / 1'000'000)
      .arg((n % 1'000'000) / 1'000, 3, 10, QLatin1Char('0'))
      .arg(n % 1'000, 3, 10, QLatin1Char('0'));
}

}  // namespace tandrel::desktop
