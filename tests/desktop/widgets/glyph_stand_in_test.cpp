/*
 * Checks the pictures that stand in for symbols a font cannot draw. The tests first cover the test
 * for whole text and the icon drawing by themselves, then a tool button passed to
 * keepGlyphReadable, which must switch between text and icon according to its font. The last test
 * recolours the palette and counts pixels to see that the picture follows the button's enabled
 * state. What a button shows depends on the machine's fonts, so those tests ask textDrawsWhole
 * before choosing what to expect.
 */
#include "desktop/widgets/glyph_stand_in.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QToolButton>

#include <gtest/gtest.h>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using tandrel::desktop::glyphStandInIcon;
using tandrel::desktop::keepGlyphReadable;
using tandrel::desktop::textDrawsWhole;

// A private-use code point no font of any test machine draws.
const QString kNoFontHasIt = QString::fromUcs4(U"\U0010FFFD", 1);

TEST(GlyphStandIn, TellsWhetherATextDrawsWhole) {
  keldrin::test::qtApp();
  const QFont font = QApplication::font();
  EXPECT_TRUE(textDrawsWhole(QStringLiteral("Files ▾ ×"), font));
  EXPECT_TRUE(textDrawsWhole(QString(), font));
  EXPECT_FALSE(textDrawsWhole(kNoFontHasIt, font));
  // One missing character is enough to make the whole text fail, while the empty text above has
  // nothing missing.
  EXPECT_FALSE(textDrawsWhole(QStringLiteral("Files ") + kNoFontHasIt, font));
}

TEST(GlyphStandIn, DrawsThePicturesItKnowsInTheColourAsked) {
  keldrin::test::qtApp();
  for (const char32_t glyph : {U'\u24D8', U'\U0001F5D1', U'\U0001F4CE', U'\uFF0B'}) {
    const QIcon icon = glyphStandInIcon(glyph, QColor(200, 30, 40), 16, 2.0);
    EXPECT_TRUE(tandrel::desktop::hasGlyphStandIn(glyph));
    ASSERT_FALSE(icon.isNull()) << static_cast<unsigned>(glyph);
    // 16 logical pixels at a ratio of 2.0 make an image 32 pixels wide.
    const QImage image = icon.pixmap(QSize(16, 16), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(image.width(), 32);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Only opaque pixels are compared: smoothed edges are partly transparent, and their colour
        // can be rounded when it is multiplied by the alpha.
        if (c.alpha() == 255) {
          ++inked;
          EXPECT_EQ(c.rgb(), QColor(200, 30, 40).rgb());
        }
      }
    }
    EXPECT_GT(inked, 20) << static_cast<unsigned>(glyph);
    EXPECT_LT(inked, 32 * 32 / 2) << static_cast<unsigned>(glyph);  // a line drawing, not a filled square
  }
  EXPECT_FALSE(tandrel::desktop::hasGlyphStandIn(U'a'));
  EXPECT_TRUE(glyphStandInIcon(U'a', Qt::black, 16, 1).isNull());
  // A size of 0 gives a null icon even for a glyph that has a picture.
  EXPECT_TRUE(glyphStandInIcon(U'\u24D8', Qt::black, 0, 1).isNull());
}

TEST(GlyphStandIn, AButtonShowsThePictureOnlyWhileItsFontLacksTheSymbol) {
  keldrin::test::qtApp();
  QToolButton button;
  button.setText(QStringLiteral("\u24D8"));
  keepGlyphReadable(&button);
  button.show();
  QApplication::processEvents();
  EXPECT_EQ(button.text(), QStringLiteral("\u24D8"));  // the text stays what it was set to
  // Either branch can be right, depending on the fonts installed, so the function under test above
  // decides which one applies here.
  if (textDrawsWhole(button.text(), button.font())) {
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextOnly);
    EXPECT_TRUE(button.icon().isNull());
  } else {
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_FALSE(button.icon().isNull());
  }
  // A symbol without a picture is left as text, drawn or not.
  QToolButton other;
  other.setText(kNoFontHasIt);
  keepGlyphReadable(&other);
  other.show();
  QApplication::processEvents();
  EXPECT_EQ(other.toolButtonStyle(), Qt::ToolButtonTextOnly);
  EXPECT_TRUE(other.icon().isNull());
}

// Pixels of the widget's picture in exactly that colour.
int glyphInkOf(QWidget& widget, const QColor& colour) {
  // Edge pixels blended with the background differ from the exact colour and are not counted, so
  // the result is lower than the area the eye sees.
  const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y).rgb() == colour.rgb() ? 1 : 0;
  }
  return n;
}

TEST(GlyphStandIn, ThePictureFollowsTheButtonsStateWhicheverStateItWasDrawnIn) {
  keldrin::test::qtApp();
  const QColor enabledInk(200, 30, 40);
  const QColor disabledInk(90, 140, 60);
  for (const bool drawnEnabled : {false, true}) {
    SCOPED_TRACE(drawnEnabled);
    QToolButton button;
    QPalette palette = button.palette();
    // Active and Inactive get the same ink, so the result does not depend on whether the window is
    // active.
    palette.setColor(QPalette::Active, QPalette::ButtonText, enabledInk);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, enabledInk);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabledInk);
    button.setPalette(palette);
    button.setText(QString::fromUcs4(U"\U0001F5D1", 1));
    button.setEnabled(drawnEnabled);
    keepGlyphReadable(&button);
    button.show();
    QApplication::processEvents();
    // With a font that has the symbol no picture is used, so there is nothing to measure.
    if (textDrawsWhole(button.text(), button.font())) GTEST_SKIP() << "this machine's fonts draw the symbol";
    ASSERT_EQ(button.toolButtonStyle(), Qt::ToolButtonIconOnly);
    // Switched after the picture was drawn, as a page does when a
    // conversation opens or closes.
    for (const bool enabled : {!drawnEnabled, drawnEnabled, !drawnEnabled}) {
      // The button leaves the state it was drawn in, returns and leaves again, so a picture that
      // is right only for its first state or its first switch fails.
      SCOPED_TRACE(enabled);
      button.setEnabled(enabled);
      QApplication::processEvents();
      EXPECT_GT(glyphInkOf(button, enabled ? enabledInk : disabledInk), 10);
      // Not a single pixel may keep the other state's ink.
      EXPECT_EQ(glyphInkOf(button, enabled ? disabledInk : enabledInk), 0);
    }
  }
}

}  // namespace
