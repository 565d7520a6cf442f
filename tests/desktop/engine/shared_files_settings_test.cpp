#include "desktop/engine/shared_files_settings.h"

#include <gtest/gtest.h>

namespace {

struct PublishCase {
  const char* list;
  const char* station;
  bool matches;
};

TEST(SharedFilesPublishMatches, NamesTheStation) {
  const PublishCase cases[] = {
        // An entry without an SSID takes the callsign from any SSID.
        PublishCase{"n0call", "N0CALL", true}, PublishCase{"N0CALL", "n0call-7", true},
        PublishCase{"n0call", "N0CALL-15", true},
        // An entry with an SSID names only that station.
        PublishCase{"n0call-7", "N0CALL-7", true}, PublishCase{"n0call-7", "N0CALL", false},
        PublishCase{"n0call-7", "N0CALL-8", false},
        // Runs of commas, semicolons and white space separate entries.
        PublishCase{"  q9abc,,;  n0call\tk1xyz ", "k1xyz", true}, PublishCase{"q9abc;;n0call", " N0CALL ", true},
        // Not an SSID: three digits or a letter after the dash, or a dash first.
        PublishCase{"n0call", "N0CALL-123", false}, PublishCase{"n0call-123", "N0CALL-123", true},
        PublishCase{"n0call", "N0CALL-A", false}, PublishCase{"-7", "-7", true},
        // An empty station matches nothing, not even an empty list entry.
        PublishCase{"n0call", "   ", false}, PublishCase{"", "", false}, PublishCase{"", "N0CALL", false},
        // A prefix is not a match.
        PublishCase{"n0cal", "N0CALL", false}, PublishCase{"n0call", "N0CAL", false}};
  for (const PublishCase& c : cases) {
    EXPECT_EQ(tandrel::desktop::sharedFilesPublishMatches(QString::fromUtf8(c.list), QString::fromUtf8(c.station)),
              c.matches)
        << "list '" << c.list << "' station '" << c.station << "'";
  }
}

}  // namespace
