/*
 * Checks that a label which remembers its heights and size hints never gives an outdated answer. A
 * HeightCachedLabel and a plain QLabel go through the same list of changes, and after each one
 * both are asked for the same measurements. The plain label is the reference, so no pixel values
 * are written down and the test holds for whatever fonts are installed.
 */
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
// width and both size hints as a plain label does, asked twice so the second
// answer is the remembered one. The cases cover what shapes the text:
// wrapping, margins, alignment, a minimum width, tables, selectable text, a
// font and a style sheet.
TEST(HeightCachedLabel, AnswersAsAPlainLabelAfterEveryChange) {
  keldrin::test::qtApp();
  HeightCachedLabel cached;
  QLabel plain;
  const QString body = QStringLiteral("<b>QSL</b> and thanks for the report, see you on the net tonight at 20:00 "
                                      "local; bring the antenna analyser");
  const QString card = QStringLiteral("<table width='100%' cellspacing='0' cellpadding='4'><tr><td colspan='2' "
                                      "bgcolor='#2f6fb3'><b>&nbsp;ICS-213 GENERAL MESSAGE</b></td></tr><tr><td><b>TO"
                                      "</b>&nbsp;&nbsp;</td><td>Net control, county EOC</td></tr></table>");
  const QString run = QString(QStringLiteral("0123456789abcdef")).repeated(6);
  QString broken;
  // A zero-width space after each of the 96 characters lets the line break anywhere, though the
  // run has no visible gap.
  for (const QChar c : run) {
    broken += c;
    broken += QChar(0x200B);
  }
  struct Change {
    const char* what;
    std::function<void(QLabel&)> apply;
  };
  // The changes add up: each acts on the labels as the earlier entries left them, so moving or
  // removing one alters what the later ones test. The margin, for example, is set on selectable
  // text in the doubled font.
  const std::vector<Change> changes = {
      {"rich text, word-wrapped", [&](QLabel& l) { l.setTextFormat(Qt::RichText); l.setWordWrap(true); l.setText(body); }},
      {"another text", [](QLabel& l) { l.setText(QStringLiteral("short")); }},
      {"a longer text again", [&](QLabel& l) { l.setText(body + body); }},
      {"lines, a footer's spans and entities",
       [](QLabel& l) {
         l.setText(QStringLiteral("12:04 · FSQ 4.5 · S3 <span style='color:#5a6672'>|</span>&#8288;&nbsp;&nbsp;"
                                  "<span style='color:#e0a030'>waits for a free slot</span><br>2nd line"));
       }},
      {"a table", [&](QLabel& l) { l.setText(card); }},
      {"a long run with break points", [&](QLabel& l) { l.setText(broken); }},
      {"a minimum width with a new text",
       [&](QLabel& l) { l.setMinimumWidth(180); l.setText(body + QStringLiteral(" 73")); }},
      {"a larger font", [](QLabel& l) { QFont f = l.font(); f.setPointSizeF(f.pointSizeF() * 2); l.setFont(f); }},
      {"selectable", [](QLabel& l) { l.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard); }},
      {"a margin", [](QLabel& l) { l.setMargin(9); }},
      {"centred", [](QLabel& l) { l.setAlignment(Qt::AlignCenter); }},
      {"an indent", [](QLabel& l) { l.setIndent(30); }},
      {"no indent", [](QLabel& l) { l.setIndent(0); }},
      {"contents margins", [](QLabel& l) { l.setContentsMargins(20, 3, 40, 3); }},
      {"plain text", [](QLabel& l) { l.setTextFormat(Qt::PlainText); }},
      {"rich text again", [](QLabel& l) { l.setTextFormat(Qt::RichText); }},
      {"a style sheet's font", [](QLabel& l) { l.setStyleSheet(QStringLiteral("font-size: 31px")); }},
      {"no wrapping", [](QLabel& l) { l.setWordWrap(false); }},
      {"automatic format", [&](QLabel& l) { l.setTextFormat(Qt::AutoText); l.setText(body); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // The change arrives through a QLabel reference, and setters such as setText are not virtual.
    // The remembering label therefore has to notice the change by other means than its own
    // versions of them.
    change.apply(cached);
    change.apply(plain);
    // The first round may compute and remember; the second must repeat the same answers.
    for (int round = 0; round < 2; ++round) {
      // The widths run from nothing, through 1 pixel, which is less than the margins set later, to
      // the largest a widget may have. Asking several in turn also catches an answer remembered
      // for one width and given for another.
      for (int width : {0, 1, 60, 333, 2000, QWIDGETSIZE_MAX}) {
        EXPECT_EQ(cached.heightForWidth(width), plain.heightForWidth(width)) << "width " << width;
      }
      // The hints are asked after the heights, so measuring at a given width must not disturb
      // them.
      EXPECT_EQ(cached.sizeHint(), plain.sizeHint());
      EXPECT_EQ(cached.minimumSizeHint(), plain.minimumSizeHint());
    }
  }
}

}  // namespace
