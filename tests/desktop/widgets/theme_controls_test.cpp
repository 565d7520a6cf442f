// The common controls as the application's style sheet draws them, in both
// themes: what a control shows (checked, which side of a slider is filled,
// where a spin box's arrows are, whether a button can be pressed) reads from
// the picture, not from its fill alone.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSpinBox>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "desktop/widgets/theme.h"
#include "tests/desktop/widgets/sheet_support.h"

namespace {

using namespace tandrel::desktop;

using keldrin::test::SheetOf;

int distance(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

QColor palette(Theme theme, const char* name) { return QColor(themeColor(theme, QLatin1String(name))); }

// Pixels of `image` within `area` no farther than `slack` from `colour`.
int pixelsNear(const QImage& image, const QRect& area, const QColor& colour, int slack = 40) {
  int n = 0;
  for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y)
    for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x)
      n += distance(image.pixel(x, y), colour.rgb()) <= slack;
  return n;
}

// The relative luminance of WCAG 2 and the contrast of two colours.
double luminance(const QColor& c) {
  const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QImage shot(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

const Theme kThemes[] = {Theme::Dark, Theme::Light};

// Checked is told from unchecked by a tick, not by the fill alone, and a
// disabled checked box keeps its tick.
TEST(ThemeControls, ACheckedBoxShowsItsTick) {
  for (const Theme theme : kThemes) {
    SCOPED_TRACE(int(theme));
    const SheetOf sheet(theme);
    struct Case {
      const char* what;
      bool checked;
      bool enabled;
      bool tick;
    };
    const Case cases[] = {{"checked", true, true, true}, {"unchecked", false, true, false},
                          {"checked, disabled", true, false, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      QCheckBox box(QStringLiteral("Show all advanced options"));
      box.setChecked(c.checked);
      box.setEnabled(c.enabled);
      box.adjustSize();
      box.show();
      QCoreApplication::processEvents();
      QStyleOptionButton option;
      option.initFrom(&box);
      const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
      ASSERT_FALSE(indicator.isEmpty());
      const int white = pixelsNear(shot(box), indicator.adjusted(2, 2, -2, -2), Qt::white, 15);
      if (c.tick) {
        EXPECT_GE(white, 6) << "no tick";
      } else {
        EXPECT_EQ(white, 0);
      }
    }
  }
}

// The focus shows on a chosen box or radio button too, not only on one
// left unchosen: its ring takes the bright accent.
TEST(ThemeControls, AFocusedChoiceShowsTheFocusWhetherCheckedOrNot) {
  for (const Theme theme : kThemes) {
    SCOPED_TRACE(int(theme));
    const SheetOf sheet(theme);
    for (const bool radio : {true, false}) {
      for (const bool checked : {true, false}) {
        SCOPED_TRACE(std::string(radio ? "radio" : "box") + (checked ? ", checked" : ", unchecked"));
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        QAbstractButton* choice = radio ? static_cast<QAbstractButton*>(new QRadioButton(QStringLiteral("Yes")))
                                        : static_cast<QAbstractButton*>(new QCheckBox(QStringLiteral("Yes")));
        auto* other = new QPushButton(QStringLiteral("Elsewhere"));
        layout->addWidget(choice);
        layout->addWidget(other);
        choice->setCheckable(true);
        choice->setChecked(checked);
        window.show();
        window.activateWindow();
        for (int turn = 0; turn < 20 && !window.isActiveWindow(); ++turn) QCoreApplication::processEvents();
        ASSERT_TRUE(window.isActiveWindow());
        QStyleOptionButton option;
        option.initFrom(choice);
        const QRect indicator = choice->style()->subElementRect(
            radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &option, choice);
        ASSERT_FALSE(indicator.isEmpty());
        const auto ring = [&] {
          QCoreApplication::processEvents();
          return pixelsNear(shot(*choice), indicator, palette(theme, "accentBright"), 30);
        };
        other->setFocus(Qt::TabFocusReason);
        const int unfocused = ring();
        choice->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(choice->hasFocus());
        EXPECT_GE(ring(), unfocused + 8) << "unfocused " << unfocused;
      }
    }
  }
}

// A spin box's up and down buttons and a list's drop-down button show their
// arrows, in a colour that stands out from the button in either theme.
TEST(ThemeControls, SpinAndDropDownArrowsAreDrawn) {
  const QColor arrow(0x6b, 0x7a, 0x8c);
  for (const Theme theme : kThemes) {
    SCOPED_TRACE(int(theme));
    const SheetOf sheet(theme);
    EXPECT_GE(contrast(arrow, palette(theme, "accentWash2")), 2.9);
    EXPECT_GE(contrast(arrow, palette(theme, "panel2")), 2.9);
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* spin = new QDoubleSpinBox;
    spin->setSuffix(QStringLiteral(" dB"));
    auto* whole = new QSpinBox;
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("Balanced"), QStringLiteral("Strict")});
    layout->addWidget(spin);
    layout->addWidget(whole);
    layout->addWidget(combo);
    host.show();
    QCoreApplication::processEvents();
    for (QAbstractSpinBox* box : {static_cast<QAbstractSpinBox*>(spin), static_cast<QAbstractSpinBox*>(whole)}) {
      QStyleOptionSpinBox option;
      option.initFrom(box);
      option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame;
      option.buttonSymbols = box->buttonSymbols();
      const QImage image = shot(*box);
      for (const auto part : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
        const QRect button = box->style()->subControlRect(QStyle::CC_SpinBox, &option, part, box);
        ASSERT_FALSE(button.isEmpty());
        EXPECT_GE(pixelsNear(image, button, arrow, 30), 4)
            << "blank " << (part == QStyle::SC_SpinBoxUp ? "up" : "down");
      }
    }
    const QImage image = shot(*combo);
    EXPECT_GE(pixelsNear(image, QRect(image.width() - 22, 0, 22, image.height()), arrow, 30), 4) << "blank drop-down";
  }
}

// A level slider fills from its low end up to the handle, on the left, also
// when it runs inverted (the drive sliders hold an attenuation: full scale at
// the right): the handle's left is the level, its right the room above it.
TEST(ThemeControls, ASliderIsFilledFromTheLeftUpToItsHandle) {
  for (const Theme theme : kThemes) {
    SCOPED_TRACE(int(theme));
    const SheetOf sheet(theme);
    const QColor fill = palette(theme, "accent");
    for (const bool inverted : {false, true}) {
      SCOPED_TRACE(inverted ? "inverted" : "plain");
      QSlider slider(Qt::Horizontal);
      slider.setRange(0, 45);
      slider.setInvertedAppearance(inverted);
      slider.setValue(inverted ? 35 : 10);  // the handle at a fifth of the way, either way
      slider.resize(300, 28);
      slider.show();
      QCoreApplication::processEvents();
      const QImage image = shot(slider);
      const int y = image.height() / 2;
      const auto filledAt = [&](double share) {
        const int x = static_cast<int>(share * image.width());
        return pixelsNear(image, QRect(x - 2, y - 2, 5, 5), fill, 40) > 0;
      };
      EXPECT_TRUE(filledAt(0.1)) << "left of the handle";
      EXPECT_FALSE(filledAt(0.6)) << "right of the handle";
      EXPECT_FALSE(filledAt(0.9)) << "right of the handle";
    }
  }
}

// A button that cannot be pressed looks so, and still reads: its words stand
// at least 3.5:1 against the bar it sits on (the Deleted page's toolbar), and
// Send without anything to send is not drawn as the action to take.
TEST(ThemeControls, DisabledButtonsReadAndLookDisabled) {
  for (const Theme theme : kThemes) {
    SCOPED_TRACE(int(theme));
    const SheetOf sheet(theme);
    QWidget bar;
    bar.setObjectName(QStringLiteral("inboxToolbar"));
    auto* layout = new QVBoxLayout(&bar);
    auto* restore = new QPushButton(QStringLiteral("Delete forever"));
    restore->setProperty("inboxAction", true);
    restore->setEnabled(false);
    auto* send = new QPushButton(QStringLiteral("Send"));
    send->setObjectName(QStringLiteral("sendButton"));
    auto* sendOff = new QPushButton(QStringLiteral("Send"));
    sendOff->setObjectName(QStringLiteral("sendButton"));
    sendOff->setEnabled(false);
    layout->addWidget(restore);
    layout->addWidget(send);
    layout->addWidget(sendOff);
    bar.show();
    QCoreApplication::processEvents();
    const QImage image = shot(*restore);
    const QRgb ground = image.pixel(image.width() / 2, 3);
    QRgb ink = ground;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (distance(image.pixel(x, y), ground) > distance(ink, ground)) ink = image.pixel(x, y);
    EXPECT_GE(contrast(QColor(ink), QColor(ground)), 3.5) << QColor(ink).name().toStdString() << " on "
                                                          << QColor(ground).name().toStdString();
    const QColor accent = palette(theme, "accent");
    const QImage on = shot(*send);
    const QImage off = shot(*sendOff);
    const QRect middle(on.width() / 2 - 20, 2, 40, 4);
    EXPECT_GT(pixelsNear(on, middle, accent, 20), 20) << "an enabled Send is the accent";
    EXPECT_EQ(pixelsNear(off, QRect(off.width() / 2 - 20, 2, 40, 4), accent, 20), 0) << "a disabled Send is not";
  }
}

}  // namespace
