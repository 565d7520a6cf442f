/*
 * Pins how a station's callsign, suffix and SSID become the names it sends, and which single
 * problem is reported for a bad combination. Text is trimmed and upper-cased before a name is
 * built from it, so the identities below are deliberately given in untidy forms. Validation
 * answers with one Problem value, and the last test turns such values into a code and a sentence.
 */
#include "core/station/station_identity.h"

#include <gtest/gtest.h>

namespace tandrel::station_identity {
namespace {

TEST(StationIdentity, Normalizing) {
  EXPECT_EQ(normalized("\t n0call/p \r"), "N0CALL/P");
  // Only ASCII letters change case: the two UTF-8 bytes of the accented letter pass through, while
  // x becomes X.
  EXPECT_EQ(normalized("\xc3\xa9x"), "\xc3\xa9X");
  EXPECT_EQ(normalized_suffix(" //p"), "P");
  EXPECT_TRUE(fits_an_ax25_address("n0CALL"));
  EXPECT_FALSE(fits_an_ax25_address("N0CALLX"));
  EXPECT_FALSE(fits_an_ax25_address(""));
  EXPECT_FALSE(fits_an_ax25_address("N0-1"));
  EXPECT_TRUE(is_ax_or_fsq_suffix_character('/'));
  EXPECT_FALSE(is_ax_or_fsq_suffix_character('p'));
}

TEST(StationIdentity, Names) {
  StationIdentity id{" n0call ", "", 7, false};
  EXPECT_EQ(id.ax_source(), "N0CALL-7");
  id.ssid = 0;
  EXPECT_EQ(id.ax_source(), "N0CALL");
  // SSIDs end at 15, so 16 is left out of the name, just as 0 is.
  id.ssid = 16;
  EXPECT_EQ(id.ax_source(), "N0CALL");

  StationIdentity fsq{"N0CALL", "//p", 7, false};
  EXPECT_EQ(fsq.fsq_identity(), "N0CALL/P");
  // With the flag set the SSID takes the suffix's place: "//p" no longer shows.
  fsq.fsq_name_uses_ssid = true;
  EXPECT_EQ(fsq.fsq_identity(), "N0CALL-7");
  EXPECT_TRUE(StationIdentity{}.empty());
  EXPECT_EQ(StationIdentity{}.fsq_identity(), "");
}

TEST(StationIdentity, Validation) {
  struct Case {
    StationIdentity id;
    Problem expected;
  };
  // "P-1" is refused as a suffix but passes once the flag puts the SSID in its place. The
  // ten-letter suffix makes 6 + 1 + 10 = 17 characters, which is too long.
  const Case cases[] = {
      {{"", "", 0, false}, Problem::base_empty},
      {{"N0CALL/P", "", 0, false}, Problem::base_has_separator},
      {{"N0CALL-7", "", 0, false}, Problem::base_has_separator},
      {{"HELLO", "", 0, false}, Problem::base_not_callsign},
      {{"AB1CDEF", "", 0, false}, Problem::base_not_ax},
      {{"N0CALL", "P-1", 0, false}, Problem::suffix_has_hyphen},
      {{"N0CALL", "\xc3\x89", 0, false}, Problem::suffix_invalid},
      {{"N0CALL", "ABCDEFGHIJ", 0, false}, Problem::identity_too_long},
      {{"N0CALL", "", 16, false}, Problem::ssid_out_of_range},
      {{"N0CALL", "P-1", 7, true}, Problem::none},
      {{"N0CALL", "P", 3, false}, Problem::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_station_identity(c.id), c.expected) << c.id.base << " / " << c.id.suffix;
  }
}

TEST(StationIdentity, ProblemTexts) {
  EXPECT_EQ(problem_code(Problem::none), "");
  EXPECT_EQ(problem_code(Problem::ssid_out_of_range), "ssid_out_of_range");
  EXPECT_EQ(problem_code(static_cast<Problem>(9)), "base_empty");
  EXPECT_EQ(describe_problem(Problem::none), "");
  EXPECT_EQ(describe_problem(static_cast<Problem>(200)), "");
  EXPECT_EQ(describe_problem(Problem::suffix_has_hyphen),
            "a packet SSID such as -7 is not an FSQ suffix; set ssid instead");
}

}  // namespace
}  // namespace tandrel::station_identity
