#include "desktop/widgets/status_line.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMainWindow>

#include <gtest/gtest.h>

#include <string>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using tandrel::desktop::StatusLine;
using tandrel::desktop::wrappedLines;

QFont statusFont() {
  QFont font;
  font.setPixelSize(13);
  return font;
}

// Lines break between words, a word too long for a line is broken where it
// must, and only the last line allowed is elided.
TEST(StatusLine, TextIsWrappedBetweenWordsAndOnlyTheLastLineElided) {
  keldrin::test::qtApp();
  const QFont font = statusFont();
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("The radio did not start")) + 2;
  struct Case {
    const char* text;
    int maxLines;
    QStringList lines;
    bool elided;
  };
  const Case cases[] = {
      {"", 2, {}, false},
      {"Radio running.", 2, {"Radio running."}, false},
      {"The radio did not start (try 1): no input.", 2, {"The radio did not start", "(try 1): no input."}, false},
      {"The radio did not start (try 1): no input.", 1, {}, true},
      {"The radio did not start (try 1): no audio input device available.", 2, {"The radio did not start"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.maxLines));
    bool elided = !c.elided;
    const QStringList lines = wrappedLines(font, QString::fromUtf8(c.text), width, c.maxLines, &elided);
    EXPECT_EQ(elided, c.elided);
    ASSERT_LE(lines.size(), c.maxLines);
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
    if (!c.elided) {
      EXPECT_EQ(lines, c.lines);
    } else {
      ASSERT_FALSE(lines.isEmpty());
      EXPECT_TRUE(lines.last().endsWith(QChar(0x2026))) << lines.last().toStdString();
      for (int i = 0; i < c.lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]);
    }
  }
  // A path with no spaces is broken too, rather than run past the edge.
  const QStringList path = wrappedLines(font, QStringLiteral("/home/operator/.local/share/Keldrin/Keldrin/help"),
                                        metrics.horizontalAdvance(QStringLiteral("/home/operator/")), 4);
  EXPECT_GT(path.size(), 1);
}

// In a window at its first width a long message goes on over a second line,
// the bar growing for it, and stands clear of the indicator at its right; a
// short one takes one line and the bar its usual height again. One too long
// even for two lines is elided and its whole text is the bar's tool tip.
TEST(StatusLine, ALongMessageTakesASecondLineClearOfTheIndicators) {
  keldrin::test::qtApp();
  QMainWindow window;
  auto* line = new StatusLine(&window);
  window.setStatusBar(line);
  line->setFont(statusFont());
  auto* rx = new QLabel(QStringLiteral("RX"));
  line->addPermanentWidget(rx);
  window.setCentralWidget(new QWidget);
  window.resize(1140, 660);
  window.show();
  QCoreApplication::processEvents();
  const int oneLine = line->height();

  const QString failed = QStringLiteral(
      "The radio did not start (try 2, at 12:00:00): The input (ALSA) and output (JACK Audio Connection Kit) must use "
      "the same audio system. Pick matching devices on the Radio page. Choose the radio's sound card or link on the "
      "Radio page (Ctrl+6), then press Start radio again.");
  line->showMessage(failed);
  QCoreApplication::processEvents();
  QStringList shown = line->shownLines();
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown.join(QLatin1Char(' ')), failed) << "nothing left out";
  EXPECT_GE(line->height(), 2 * line->fontMetrics().lineSpacing());
  EXPECT_TRUE(line->toolTip().isEmpty());
  const QRect area = line->messageArea();
  EXPECT_LE(area.right() + StatusLine::kGap, rx->geometry().left());
  for (const QString& text : shown) EXPECT_LE(line->fontMetrics().horizontalAdvance(text), area.width());

  line->showMessage(QStringLiteral("Radio running."));
  QCoreApplication::processEvents();
  EXPECT_EQ(line->shownLines(), QStringList{"Radio running."});
  EXPECT_EQ(line->height(), oneLine);

  const QString endless = (failed + QLatin1Char(' ')).repeated(3);
  line->showMessage(endless);
  QCoreApplication::processEvents();
  shown = line->shownLines();
  ASSERT_EQ(shown.size(), 2);
  EXPECT_TRUE(shown.last().endsWith(QChar(0x2026)));
  EXPECT_EQ(line->toolTip(), endless);
  line->clearMessage();
  QCoreApplication::processEvents();
  EXPECT_EQ(line->height(), oneLine);
  EXPECT_TRUE(line->toolTip().isEmpty());
}

}  // namespace
