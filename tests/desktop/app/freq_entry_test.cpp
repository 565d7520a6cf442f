/*
 * Tables of typed text and expected hertz pin down how a dial entry is read, a second table pins
 * down how hertz are written as dotted groups, and a last check sends values through both
 * directions to show that they agree.
 */
#include "desktop/app/freq_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using tandrel::desktop::formatDialHz;
using tandrel::desktop::parseDialEntry;

TEST(DialEntry, ParsesWhatOperatorsType) {
  struct Case {
    QString typed;
    std::optional<double> hz;
  };
  const std::optional<double> none;
  // A bare number is taken as MHz up to 500, as kHz up to 500000 and as Hz above that, and the
  // result must lie from 100 kHz to 470 MHz: 501 gives 501000, while 500 means 500 MHz and is
  // refused. A single decimal point without a unit means MHz, so 14071.000 is refused too.
  const std::vector<Case> cases = {
      {"14.071.000", 14071000},
      {"14.071", 14071000},
      {"14,071", 14071000},
      {"14,071,000", 14071000},
      {"14..071", 14071000},
      {"14.071.000 MHz", 14071000},
      {"14.071.000 mhz", 14071000},
      {"14.071.000MHZ", 14071000},
      {"14.", 14000000},
      {".5", 500000},
      {"0.1", 100000},
      {"0.09", none},
      {"14071.000", none},
      {"14071.000 kHz", 14071000},
      {"7.104 kHz", none},
      {"7104", 7104000},
      {"7 104", 7104000},
      {"  7104  ", 7104000},
      {"14", 14000000},
      {"470", 470000000},
      {"500", none},
      {"501", 501000},
      {"470000", 470000000},
      {"470001", none},
      {"500000", none},
      {"500001", 500001},
      {"14071000", 14071000},
      {"100 kHz", 100000},
      {"99.999 khz", none},
      {"7104000 Hz", 7104000},
      {"1e7", 10000000},
      {"+7104", 7104000},
      {"-7104", none},
      {"-14.071", none},
      {"+14.071", none},
      {"1.4e7", none},
      {"7104k", none},
      {"14.07a", none},
      {"abc", none},
      {"", none},
      {"   ", none},
      {"mhz", none},
      {"nan", none},
      {"inf", none},
      // Fraction digits of another script count with their digit values.
      {QStringLiteral("14.\u0660\u0667\u0661"), 14071000},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = parseDialEntry(c.typed);
    // A mismatch ends the test here, so below this line a parsed value implies that *c.hz exists.
    ASSERT_EQ(got.has_value(), c.hz.has_value()) << c.typed.toStdString();
    if (got) {
      EXPECT_NEAR(*got, *c.hz, 1e-3) << c.typed.toStdString();
    }
  }
}

TEST(DialEntry, FormatsToTheNearestHertz) {
  const std::vector<std::pair<double, QString>> cases = {
      {14071000, "14.071.000"}, {3588000, "3.588.000"},     {7104500.4, "7.104.500"},
      {7104500.5, "7.104.501"}, {145500000, "145.500.000"}, {500000, "0.500.000"},
      {0, "0.000.000"},
  };
  for (const auto& [hz, text] : cases) EXPECT_EQ(formatDialHz(hz), text) << hz;
}

TEST(DialEntry, FormattedTextReadsBackToTheSameFrequency) {
  // The first and last values are the two ends of the accepted range.
  for (double hz : {100000.0, 3588000.0, 14071000.0, 470000000.0}) {
    const std::optional<double> back = parseDialEntry(formatDialHz(hz));
    ASSERT_TRUE(back.has_value()) << hz;
    EXPECT_NEAR(*back, hz, 1e-3);
  }
}

}  // namespace
