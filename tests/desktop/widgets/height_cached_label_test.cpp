#include "desktop/widgets/height_cached_label.h"

#include <QFont>
#include <QLabel>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using tandrel::desktop::HeightCachedLabel;

// After each change made to both labels, the remembering label answers every
// width as a plain label does, asked twice so the second answer is the
// remembered one.
TEST(HeightCachedLabel, AnswersAsAPlainLabelAfterEveryChange) {
  keldrin::test::qtApp();
  HeightCachedLabel cached;
  QLabel plain;
  const QString body = QStringLiteral("<b>QSL</b> and thanks for the report, see you on the net tonight at 20:00 "
                                      "local; bring the antenna analyser");
  struct Change {
    const char* what;
    std::function<void(QLabel&)> apply;
  };
  const std::vector<Change> changes = {
      {"rich text, word-wrapped", [&](QLabel& l) { l.setTextFormat(Qt::RichText); l.setWordWrap(true); l.setText(body); }},
      {"another text", [](QLabel& l) { l.setText(QStringLiteral("short")); }},
      {"a longer text again", [&](QLabel& l) { l.setText(body + body); }},
      {"a larger font", [](QLabel& l) { QFont f = l.font(); f.setPointSizeF(f.pointSizeF() * 2); l.setFont(f); }},
      {"a margin", [](QLabel& l) { l.setMargin(9); }},
      {"an indent", [](QLabel& l) { l.setIndent(30); }},
      {"contents margins", [](QLabel& l) { l.setContentsMargins(20, 3, 40, 3); }},
      {"plain text", [](QLabel& l) { l.setTextFormat(Qt::PlainText); }},
      {"a style sheet's font", [](QLabel& l) { l.setStyleSheet(QStringLiteral("font-size: 31px")); }},
      {"no wrapping", [](QLabel& l) { l.setWordWrap(false); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(cached);
    change.apply(plain);
    for (int round = 0; round < 2; ++round) {
      for (int width : {60, 333, 2000}) {
        EXPECT_EQ(cached.heightForWidth(width), plain.heightForWidth(width)) << "width " << width;
      }
    }
  }
}

}  // namespace
