#include "desktop/app/base_callsign.h"

#include <gtest/gtest.h>

namespace tandrel::desktop {
namespace {

TEST(BaseCallsign, Forms) {
  struct Case {
    const char* name;
    const char* base;
  };
  const Case cases[] = {
      {"ea8/n0call", "N0CALL"},
      {"N0CALL-7", "N0CALL"},
      {"  EA8/N0CALL/P ", "N0CALL"},
      {"/N0CALL", "/N0CALL"},  // fewer than two parts: the whole text
      {"AB/CDE", "AB"},        // no callsign-shaped part: the first part
      {"K1ABC/W2XYZ", "K1ABC"},
      {"n0call - 3", "N0CALL"},
      {"", ""},
      {"\xc3\xa9" "a1b/x", "\xc3\x89" "A1B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_callsign(QString::fromUtf8(c.name)).toStdString(), c.base) << c.name;
  }
}

}  // namespace
}  // namespace tandrel::desktop
