#include "desktop/widgets/run_wrapping_label.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QTextOption>

#include <gtest/gtest.h>

#include <vector>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using tandrel::desktop::breakLongRuns;
using tandrel::desktop::RunWrappingLabel;

const QChar kBreak(0x200B);

// Ctrl+C, as the keyboard sends it to the focused label.
void pressCopy(QWidget& widget) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
  QApplication::sendEvent(&widget, &press);
}

// `text` with a break after each of its characters but the last.
QString brokenEvery(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    out += text[i];
    if (i + 1 < text.size()) out += kBreak;
  }
  return out;
}

TEST(RunWrappingLabel, BreaksOnlyRunsLongerThanTheLimit) {
  const QString five = QStringLiteral("abcde");
  const QString six = QStringLiteral("abcdef");
  const QString pair = QString::fromUtf8("\xF0\x9F\x93\xA1");        // U+1F4E1, two UTF-16 units
  const QString accented = QStringLiteral("e") + QChar(0x0301);      // e and a combining acute
  struct Case {
    const char* what;
    QString html;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"short words stay", QStringLiteral("abcde fghij"), QStringLiteral("abcde fghij")},
      {"a run at the limit stays", five, five},
      {"a longer run breaks after each character", six, brokenEvery(six)},
      {"runs either side of a space", six + u' ' + five, brokenEvery(six) + u' ' + five},
      {"inline tags do not end a run", QStringLiteral("abc<b>def</b>"),
       QStringLiteral("a") + kBreak + u'b' + kBreak + u'c' + kBreak + QStringLiteral("<b>d") + kBreak + u'e' + kBreak +
           QStringLiteral("f</b>")},
      {"a line break ends a run", QStringLiteral("abc<br>def"), QStringLiteral("abc<br>def")},
      {"attributes are never broken", QStringLiteral("<span style='color:#123456'>ab</span>"),
       QStringLiteral("<span style='color:#123456'>ab</span>")},
      {"an entity is one character, kept whole", QStringLiteral("a&amp;b&lt;cd"),
       QStringLiteral("a") + kBreak + QStringLiteral("&amp;") + kBreak + u'b' + kBreak + QStringLiteral("&lt;") +
           kBreak + u'c' + kBreak + u'd'},
      {"a no-break space joins", QStringLiteral("abc&nbsp;def"),
       brokenEvery(QStringLiteral("abc")) + kBreak + QStringLiteral("&nbsp;") + kBreak + brokenEvery(QStringLiteral("def"))},
      {"a surrogate pair is one character", pair + pair + pair + pair + pair + pair,
       pair + kBreak + pair + kBreak + pair + kBreak + pair + kBreak + pair + kBreak + pair},
      {"a mark stays with its letter", accented + accented + accented + accented + accented + accented,
       accented + kBreak + accented + kBreak + accented + kBreak + accented + kBreak + accented + kBreak + accented},
      {"a break already there ends a run", QStringLiteral("abc") + kBreak + QStringLiteral("def"),
       QStringLiteral("abc") + kBreak + QStringLiteral("def")},
      {"a lone '<' is text", QStringLiteral("a<bcdef"), brokenEvery(QStringLiteral("a<bcdef"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(breakLongRuns(c.html, 5), c.expected);
  }
}

// A word far wider than the label is drawn whole, on lines of its own, and a
// copy of it reads exactly as it came.
TEST(RunWrappingLabel, ALongWordWrapsAndCopiesWhole) {
  keldrin::test::qtApp();
  const QString word = QString(180, u'x') + QStringLiteral("END");
  const QString html = QStringLiteral("see <b>") + word + QStringLiteral("</b> now");
  RunWrappingLabel label;
  label.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label.setBody(html);
  EXPECT_EQ(label.body(), html);
  label.setFixedWidth(200);
  label.show();
  QApplication::processEvents();
  // Laid out as the label lays it out: nothing wider than the label.
  QTextDocument shown;
  shown.setDefaultFont(label.font());
  shown.setDocumentMargin(0);
  shown.setHtml(label.text());
  QTextOption wrap = shown.defaultTextOption();
  wrap.setWrapMode(QTextOption::WordWrap);
  shown.setDefaultTextOption(wrap);
  shown.setTextWidth(label.contentsRect().width());
  const double height = shown.size().height();  // lays the text out
  EXPECT_LE(shown.idealWidth(), label.contentsRect().width());
  EXPECT_GE(height, 4 * QFontMetricsF(label.font()).lineSpacing());  // on lines of its own
  EXPECT_GE(label.height(), static_cast<int>(height));
  EXPECT_GE(label.heightForWidth(200), static_cast<int>(shown.size().height()));

  label.setFocus();
  label.setSelection(0, static_cast<int>(shown.characterCount() - 1));
  ASSERT_TRUE(label.hasSelectedText());
  QGuiApplication::clipboard()->clear();
  pressCopy(label);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("see ") + word + QStringLiteral(" now"));

  // A body with breaks of its own keeps them all in a copy: none is lost.
  const QString own = QStringLiteral("ab") + kBreak + QString(40, u'y');
  label.setBody(own);
  label.setSelection(0, static_cast<int>(label.text().size()));
  pressCopy(label);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("ab") + kBreak + u'y'));
}

}  // namespace
