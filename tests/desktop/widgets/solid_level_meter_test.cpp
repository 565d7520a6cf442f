// The top bar's level meter paints its rounded corners itself: it looks as
// the style's own progress bar does on the bar, pixel for pixel, and a new
// level repaints the meter without the bar beneath it.

#include "desktop/widgets/solid_level_meter.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFrame>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <functional>

#include <gtest/gtest.h>

#include "desktop/widgets/theme.h"

namespace {

using namespace tandrel::desktop;

struct MeterPaints : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Events for a while: posted repaints are painted and flushed.
void settleMeters(int ms = 150) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void likeTheTopMeter(QProgressBar& meter, int x) {
  meter.setObjectName(QStringLiteral("rxMeterTop"));
  meter.setRange(-60, 0);
  meter.setValue(-60);
  meter.setFormat(QStringLiteral("%v dBFS"));
  meter.setTextVisible(true);
  meter.setFixedSize(120, 18);
  meter.move(x, 7);
}

// The top bar with the style's own progress bar and the solid meter side by
// side, both as the main window makes its meter.
struct MeterBar {
  QFrame frame;
  QProgressBar styled{&frame};
  SolidLevelMeter solid{&frame};
  MeterBar() {
    frame.setObjectName(QStringLiteral("topBar"));
    frame.resize(300, 34);
    likeTheTopMeter(styled, 12);
    likeTheTopMeter(solid, 160);
  }
  void set(int value, const QString& format, bool enabled) {
    for (QProgressBar* meter : {static_cast<QProgressBar*>(&styled), static_cast<QProgressBar*>(&solid)}) {
      meter->setFormat(format);
      meter->setValue(value);
      meter->setEnabled(enabled);
    }
  }
};

QImage rgbImage(const QPixmap& pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_RGB32); }

TEST(SolidLevelMeter, LooksAsTheStylesMeterDoesOnTheBar) {
  const QString before = qApp->styleSheet();
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    qApp->setStyleSheet(styleSheetFor(theme, UiTextSize::Normal));
    MeterBar bar;
    bar.frame.show();
    settleMeters();
    EXPECT_TRUE(bar.solid.testAttribute(Qt::WA_OpaquePaintEvent));
    const QColor panel(themeColor(theme, QStringLiteral("panel")));
    struct Case {
      int value;
      const char* format;
      bool enabled;
    };
    const Case cases[] = {{-60, "%v dBFS", true}, {-41, "%v dBFS", true}, {-17, "%v dBFS", true},
                          {0, "%v dBFS", true},   {-23, "%v dBFS", false}, {-60, "no audio", true}};
    QImage empty;
    QImage full;
    for (const Case& c : cases) {
      bar.set(c.value, QString::fromLatin1(c.format), c.enabled);
      settleMeters(30);
      const QImage styled = rgbImage(bar.frame.grab(bar.styled.geometry()));
      // The meter alone: an opaque widget's grab starts from no background,
      // so its corners are what it paints there itself.
      const QImage solid = rgbImage(bar.solid.grab());
      ASSERT_EQ(solid.size(), QSize(120, 18));
      int differing = 0;
      for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 120; ++x) differing += styled.pixel(x, y) != solid.pixel(x, y);
      EXPECT_EQ(differing, 0) << "theme " << static_cast<int>(theme) << " value " << c.value << " " << c.format
                              << (c.enabled ? "" : " disabled");
      // The very corner is outside the rounded border: the bar's colour.
      EXPECT_EQ(QColor(solid.pixel(0, 0)), panel);
      if (c.value == -60 && c.enabled && QString::fromLatin1(c.format) == QStringLiteral("%v dBFS")) empty = solid;
      if (c.value == 0) full = solid;
    }
    // The cases compare meters that draw something: a full meter is not an
    // empty one.
    EXPECT_NE(empty, full);
    EXPECT_TRUE(rgbImage(bar.frame.grab())
                    .save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                              .filePath(QStringLiteral("solid_level_meter_%1.png").arg(static_cast<int>(theme)))));
  }
  qApp->setStyleSheet(before);
}

// Pixels of the meter on screen that differ from the style's own meter
// beside it.
int differingFromTheStyled(MeterBar& bar) {
  const auto onScreen = [&](const QWidget& meter) {
    const QRect r = meter.geometry();
    return rgbImage(bar.frame.screen()->grabWindow(bar.frame.winId(), r.x(), r.y(), r.width(), r.height()));
  };
  const QImage styled = onScreen(bar.styled);
  const QImage solid = onScreen(bar.solid);
  if (solid.size() != styled.size()) return solid.width() * solid.height();
  int differing = 0;
  for (int y = 0; y < solid.height(); ++y)
    for (int x = 0; x < solid.width(); ++x) differing += styled.pixel(x, y) != solid.pixel(x, y);
  return differing;
}

// Levels come back while the meter runs: a level painted before is painted
// again as the style draws it now, after a resize, a new theme (the bar
// beneath changes colour with it), a disabled spell and a new text, not as
// it was first.
TEST(SolidLevelMeter, ALevelPaintedBeforeLooksAsTheStyleDrawsItNow) {
  const QString before = qApp->styleSheet();
  qApp->setStyleSheet(styleSheetFor(Theme::Dark, UiTextSize::Normal));
  MeterBar bar;
  bar.frame.show();
  settleMeters();
  const auto resize = [&](int width, int height) {
    for (QProgressBar* meter : {static_cast<QProgressBar*>(&bar.styled), static_cast<QProgressBar*>(&bar.solid)})
      meter->setFixedSize(width, height);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"levels again", [] {}},
      {"wider", [&] { resize(140, 18); }},
      {"narrower and taller", [&] { resize(96, 22); }},
      {"light theme", [&] { qApp->setStyleSheet(styleSheetFor(Theme::Light, UiTextSize::Normal)); }},
      {"disabled", [&] { bar.set(-60, QStringLiteral("%v dBFS"), false); }},
      {"enabled", [&] { bar.set(-60, QStringLiteral("%v dBFS"), true); }},
      {"new format", [&] { bar.set(-60, QStringLiteral("%v dB"), true); }},
      {"dark theme", [&] { qApp->setStyleSheet(styleSheetFor(Theme::Dark, UiTextSize::Normal)); }},
  };
  QImage previous;
  for (const Step& step : steps) {
    step.change();
    settleMeters(30);
    for (const int value : {-23, -24, -22, -23, -60, -1, -23, 0, -24}) {
      for (QProgressBar* meter : {static_cast<QProgressBar*>(&bar.styled), static_cast<QProgressBar*>(&bar.solid)})
        meter->setValue(value);
      settleMeters(20);
      EXPECT_EQ(differingFromTheStyled(bar), 0) << step.what << " at " << value;
    }
    // Each step changes what is shown: they do not all compare one picture.
    const QImage now = rgbImage(bar.solid.grab());
    EXPECT_NE(now, previous) << step.what;
    previous = now;
  }
  qApp->setStyleSheet(before);
}

TEST(SolidLevelMeter, ANewLevelRepaintsTheMeterAloneNotTheBarBeneath) {
  const QString before = qApp->styleSheet();
  qApp->setStyleSheet(styleSheetFor(Theme::Dark, UiTextSize::Normal));
  MeterBar bar;
  MeterPaints frame;
  MeterPaints solid;
  bar.frame.installEventFilter(&frame);
  bar.solid.installEventFilter(&solid);
  bar.frame.show();
  settleMeters();
  ASSERT_GT(frame.paints, 0);  // the bar is on screen and painted

  // The style's own meter, with its rounded corners, repaints the bar too.
  frame.paints = 0;
  bar.styled.setValue(-30);
  settleMeters();
  EXPECT_GT(frame.paints, 0);

  for (const int value : {-30, -12, -45}) {
    frame.paints = 0;
    solid.paints = 0;
    bar.solid.setValue(value);
    settleMeters();
    EXPECT_GT(solid.paints, 0) << value;
    EXPECT_EQ(frame.paints, 0) << value;
  }

  // A new style sheet (another theme chosen) polishes the meter again; it
  // stays opaque, painted in the new bar's colour.
  qApp->setStyleSheet(styleSheetFor(Theme::Light, UiTextSize::Normal));
  settleMeters();
  EXPECT_TRUE(bar.solid.testAttribute(Qt::WA_OpaquePaintEvent));
  frame.paints = 0;
  bar.solid.setValue(-20);
  settleMeters();
  EXPECT_EQ(frame.paints, 0);
  EXPECT_EQ(QColor(rgbImage(bar.solid.grab()).pixel(0, 0)), QColor(themeColor(Theme::Light, QStringLiteral("panel"))));
  qApp->setStyleSheet(before);
}

}  // namespace
