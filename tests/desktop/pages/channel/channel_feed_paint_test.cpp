// The feed's delegate: the geometry of each kind of row at the narrow and
// wide ends, its fonts by text size, and what paint puts where.

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

#include <set>

#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"

namespace {

using namespace tandrel::desktop;

// Fills all parts of the header, which a test clears when it wants the room for something else.
// The id comes from route and text, so two rows alike in both share an id.
ChannelFeedRow paintMessage(const QString& route, const QString& text) {
  ChannelFeedRow row;
  row.kind = ChannelFeedRowKind::Message;
  row.id = QStringLiteral("row:%1").arg(qHash(route + text));
  row.route = route;
  row.time = QStringLiteral("09:01");
  row.waveformTag = QStringLiteral("6");
  row.result = QStringLiteral("Received");
  row.tone = ChannelTone::good;
  row.text = text;
  return row;
}

// The weights add up to 1000, so the result stays within 0 to 255 and white gives 255.
int paintLuma(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

// Two colours alike but for the rounding of blending.
bool paintAlike(QRgb a, QRgb b) {
  // Allows a difference of two steps in each channel; alpha is not compared.
  return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 && std::abs(qBlue(a) - qBlue(b)) <= 2;
}

// Holds a real view and uses its delegate both to lay a row out and to paint it. The rectangles of
// the layout then tell a test which pixels of the image to look at.
class ChannelFeedPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    feedtest::feedApp();
    // The style sheet comes from the same saved theme that colour() reads, so expected and painted
    // colours have one source.
    view.setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
    view.resize(520, 300);
  }
  ChannelFeedDelegate& delegate() { return *view.feedDelegate(); }
  // One row painted on black at a width, as the view would paint it.
  QImage paint(const ChannelFeedRow& row, int width, QStyle::State state = QStyle::State_Enabled) {
    // paint() reads its row through the model index, so the view must hold the row first. This
    // replaces whatever feed an earlier call left.
    view.setFeed({row});
    // Without a third argument layoutFor follows the delegate's current mode, as paint does. The
    // image height and the painted row therefore agree in basic and advanced mode.
    const auto layout = delegate().layoutFor(row, width);
    QImage image(width, layout->height, QImage::Format_ARGB32);
    // On black, a pixel that nothing painted reads exactly qRgb(0, 0, 0), and a tint can be
    // computed with over().
    image.fill(Qt::black);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, width, layout->height);
    option.state = state;
    delegate().paint(&painter, option, view.feedModel()->index(0, 0));
    return image;
  }
  QColor colour(const char* key) const { return QColor::fromString(themeColor(savedTheme(), QString::fromLatin1(key))); }
  // The area is clipped to the image first; one that lies wholly outside gives 0.
  static int brightestIn(const QImage& image, const QRect& area) {
    int best = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) best = std::max(best, paintLuma(image.pixel(x, y)));
    }
    return best;
  }
  // Lets QPainter blend a single pixel, so the expected value is rounded the way the painted row
  // is and most checks can compare exactly.
  static QRgb over(const QColor& top, QRgb ground) {
    QImage one(1, 1, QImage::Format_ARGB32);
    one.fill(ground);
    QPainter p(&one);
    p.fillRect(QRect(0, 0, 1, 1), top);
    p.end();
    return one.pixel(0, 0);
  }

  // Members are built in the order they are declared, and a widget needs an application, so this
  // must stay above `view`.
  QApplication& app = feedtest::feedApp();
  ChannelFeedView view;
};

TEST(ChannelFeedDelegateSizes, WidthsArrowsAndThickness) {
  const struct {
    int in;
    int messageWidth;
  } widths[] = {{0, 100}, {119, 100}, {120, 100}, {121, 101}, {1200, 1180}};
  for (const auto& w : widths) EXPECT_EQ(ChannelFeedDelegate::messageWidthFor(w.in), w.messageWidth) << w.in;
  const struct {
    int line;
    int width;
    int thickness;
  } arrows[] = {{12, 18, 2}, {13, 19, 2}, {20, 30, 2}, {23, 34, 2}, {24, 36, 3}, {32, 48, 4}};
  for (const auto& a : arrows) {
    EXPECT_EQ(ChannelFeedDelegate::routeArrowWidth(a.line), a.width) << a.line;
    EXPECT_EQ(ChannelFeedDelegate::routeArrowThickness(a.line), a.thickness) << a.line;
  }
}

// Pixel sizes by text size, and a style key that changes with the mode, the
// text size and the theme, so that every cached height goes stale.
TEST_F(ChannelFeedPainting, FontsAndStyleKeyFollowTextSizeAndTheme) {
  // The test overwrites the saved settings and puts them back further down. The checks in between
  // are EXPECT, since a failing ASSERT would return before the restore.
  const UiTextSize savedSize = savedTextSize();
  const Theme savedLook = savedTheme();
  const struct {
    UiTextSize size;
    int message, meta, metaBold, tiny;
  } sizes[] = {{UiTextSize::Normal, 14, 11, 12, 11}, {UiTextSize::Large, 16, 12, 13, 12},
               {UiTextSize::ExtraLarge, 18, 13, 14, 13}};
  std::set<int> keys;
  for (const Theme theme : {Theme::Dark, Theme::Light}) {
    saveTheme(theme);
    for (const auto& s : sizes) {
      saveTextSize(s.size);
      // Makes the delegate take up the settings just saved; fonts and style key are read only
      // after it.
      delegate().refreshStyle();
      EXPECT_EQ(delegate().messagePixelSize(), s.message);
      EXPECT_EQ(delegate().metaFont().pixelSize(), s.meta);
      EXPECT_EQ(delegate().metaBoldFont().pixelSize(), s.metaBold);
      EXPECT_EQ(delegate().metaBoldFont().weight(), QFont::Bold);
      EXPECT_EQ(delegate().tinyPixelSize(), s.tiny);
      EXPECT_EQ(delegate().tinyBoldFont().pixelSize(), s.tiny);
      EXPECT_EQ(delegate().tinyBoldFont().weight(), QFont::Bold);
      EXPECT_EQ(delegate().monoFont().pixelSize(), s.tiny);
      // In basic mode, message size 14 gives 13 * 256 = 3328 in the dark theme and 3344 in the
      // light one.
      EXPECT_EQ(delegate().styleKey(), (s.message - 1) * 256 + (theme == Theme::Light ? 16 : 0));
      keys.insert(delegate().styleKey());
      delegate().setAdvanced(true);
      keys.insert(delegate().styleKey());
      // Back to basic, because the formula above has no part for the mode and the next pass checks
      // it again.
      delegate().setAdvanced(false);
    }
  }
  // Two themes, three sizes and two modes give twelve keys; any two alike would make the set
  // smaller, and a change between them would leave old heights in use.
  EXPECT_EQ(keys.size(), 12u);
  saveTheme(savedLook);
  saveTextSize(savedSize);
  delegate().refreshStyle();
  EXPECT_EQ(delegate().toneColor(ChannelTone::bad), colour("bad"));
  EXPECT_EQ(delegate().toneColor(ChannelTone::accent2), colour("accent2"));
  EXPECT_EQ(delegate().toneColor(ChannelTone::dim), colour("dim"));
  // A number without a tone of its own falls back to dim.
  EXPECT_EQ(delegate().toneColor(static_cast<ChannelTone>(9)), colour("dim"));
  // A sample route shows whole from the measured width on, not below it.
  const int minimum = delegate().routeMinimum();
  EXPECT_GT(minimum, 200);
  // Time, result and tag are all filled because each takes room from the route. The measured
  // minimum is exact for these texts: one pixel less must cut a side.
  ChannelFeedRow sample = paintMessage(QStringLiteral("WB9WWW-15 \u2192 WB9WWW-15"), QString());
  sample.time = QStringLiteral("88:88:88");
  sample.result = QStringLiteral("LEGACY CHECKED");
  sample.waveformTag = QStringLiteral("HX48-FM 1400/F3");
  EXPECT_EQ(delegate().layoutFor(sample, minimum, true)->routeToText, QStringLiteral("WB9WWW-15"));
  const auto narrower = delegate().layoutFor(sample, minimum - 1, true);
  // Either side may be the one that loses the pixel, so one cut side is enough.
  EXPECT_TRUE(narrower->routeFromText != QStringLiteral("WB9WWW-15") ||
              narrower->routeToText != QStringLiteral("WB9WWW-15"));
}

// The header line at the narrow end (119 is laid out as 120) and wide open.
TEST_F(ChannelFeedPainting, HeaderLineAtNarrowAndWideWidths) {
  const ChannelFeedRow row =
      paintMessage(QStringLiteral("W2XYZ-15 \u2192 K1ABCD-15"), QStringLiteral("good morning from the shack"));
  const auto at119 = delegate().layoutFor(row, 119);
  const auto at120 = delegate().layoutFor(row, 120);
  const auto at121 = delegate().layoutFor(row, 121);
  const auto at1200 = delegate().layoutFor(row, 1200);
  EXPECT_EQ(delegate().probe(row, 119).height, delegate().probe(row, 120).height);
  EXPECT_EQ(at119->badgeRect, at120->badgeRect);
  EXPECT_EQ(at119->routeFromText, at120->routeFromText);
  // The badge sits at the right edge: it moves with the width, one for one.
  EXPECT_EQ(at120->badgeRect.right(), 120 - 11);
  EXPECT_EQ(at121->badgeRect.right(), 121 - 11);
  EXPECT_EQ(at1200->badgeRect.right(), 1200 - 11);
  // Narrow, both sides of the route are cut; wide, both show whole, the
  // arrow between them and the time after them.
  for (const auto* l : {at120.get(), at1200.get()}) EXPECT_TRUE(l->hasRoute);
  // An elided side differs from the full call; how much is cut depends on the font and is not
  // checked here.
  EXPECT_NE(at120->routeFromText, QStringLiteral("W2XYZ-15"));
  EXPECT_NE(at120->routeToText, QStringLiteral("K1ABCD-15"));
  // For a route, the probe's title is the first side alone; for the title without a route below it
  // is the whole text.
  EXPECT_EQ(delegate().probe(row, 1200).title, QStringLiteral("W2XYZ-15"));
  EXPECT_EQ(at1200->routeToText, QStringLiteral("K1ABCD-15"));
  // The 1 steps past the last pixel of the rectangle before, and the 5 is the gap on either side
  // of the arrow. The time and the tag below each follow with a gap of 8.
  EXPECT_EQ(at1200->arrowRect.left(), at1200->routeFromRect.right() + 1 + 5);
  EXPECT_EQ(at1200->routeToRect.left(), at1200->arrowRect.right() + 1 + 5);
  EXPECT_EQ(delegate().routeArrowRect(row, 1200), at1200->arrowRect);
  EXPECT_EQ(at1200->timeRect.left(), at1200->titleRect.right() + 1 + 8);
  EXPECT_EQ(at1200->tagRect.left(), at1200->timeRect.right() + 1 + 8);
  EXPECT_LT(at1200->tagRect.right(), at1200->badgeRect.left());
  EXPECT_LT(at1200->timeRect.right(), at1200->badgeRect.left());
  for (const auto* l : {at120.get(), at121.get(), at1200.get()}) {
    // The header is as high as the taller of the badge, which is its font plus 4, and the bold
    // route line. With font heights of 13 and 14 the body starts at max(17, 14) + 9 = 26.
    EXPECT_EQ(l->bodyRect.top(), std::max(QFontMetrics(delegate().tinyBoldFont()).height() + 4,
                                          QFontMetrics(delegate().metaBoldFont()).height()) + 9);
    // Seven pixels stay free below the body.
    EXPECT_EQ(l->height, l->bodyRect.bottom() + 1 + 7);
  }
  // Narrow, the tag does not fit before the badge and is left out.
  EXPECT_FALSE(at120->tagRect.isValid());
  // A title that is no route is one text.
  const ChannelFeedRow plain = paintMessage(QStringLiteral("\u2192 K1ABC"), QStringLiteral("x"));
  EXPECT_FALSE(delegate().layoutFor(plain, 1200)->hasRoute);
  EXPECT_EQ(delegate().probe(plain, 1200).title, QStringLiteral("\u2192 K1ABC"));
  EXPECT_FALSE(delegate().routeArrowRect(plain, 1200).isValid());
}

// Both sides wider than half the room: each gets half, the second the odd
// pixel; one short side keeps its width and the other gets the rest.
TEST_F(ChannelFeedPainting, RouteSidesShareTheRoom) {
  const QString wide = QStringLiteral("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW");
  ChannelFeedRow both = paintMessage(wide + QStringLiteral(" \u2192 ") + wide, QStringLiteral("x"));
  // With result, tag and time empty, the route has the header line to itself, and its room can be
  // worked out below.
  both.result.clear();
  both.waveformTag.clear();
  both.time.clear();
  const QFontMetrics bold(delegate().metaBoldFont());
  for (const int width : {301, 302, 600}) {
    const auto l = delegate().layoutFor(both, width, false);
    // Margins of 10 on both sides and a gap of 8 come off the width, and the 0 is the place of the
    // missing badge. A width of 301 leaves 273.
    const int T = std::max(48, (width - 10) - 10 - 0 - 8);
    const int S = std::max(32, T - ChannelFeedDelegate::routeArrowWidth(bold.height()) - 10);
    // Each elided side is no wider than its share.
    EXPECT_LE(l->routeFromRect.width(), S / 2 + 1) << width;
    EXPECT_LE(l->routeToRect.width(), S - S / 2 + 1) << width;
    // The lower bound shows that a side fills its share: eliding may lose about one letter, not
    // more.
    EXPECT_GT(l->routeFromRect.width(), S / 2 - bold.horizontalAdvance(u'W') - 2) << width;
    EXPECT_EQ(l->routeFromText, bold.elidedText(wide, Qt::ElideRight, S / 2)) << width;
    EXPECT_EQ(l->routeToText, bold.elidedText(wide, Qt::ElideRight, S - S / 2)) << width;
  }
  ChannelFeedRow shortTo = both;
  shortTo.route = wide + QStringLiteral(" \u2192 K1");
  const auto l = delegate().layoutFor(shortTo, 400, false);
  EXPECT_EQ(l->routeToText, QStringLiteral("K1"));
  EXPECT_NE(l->routeFromText, wide);
}

TEST_F(ChannelFeedPainting, HeadingsSessionsAndFolds) {
  // Expected heights are built from the metrics of the delegate's own fonts, so they hold whatever
  // font the machine supplies.
  const int meta = QFontMetrics(delegate().metaFont()).height();
  const int metaBold = QFontMetrics(delegate().metaBoldFont()).height();
  ChannelFeedRow day;
  day.kind = ChannelFeedRowKind::DayHeading;
  day.text = QStringLiteral("Today \u2014 19 Jan 2026");
  ChannelFeedRow session;
  session.kind = ChannelFeedRowKind::Session;
  // Repeated so that the text outgrows the narrow widths and has to be cut to the room checked
  // below.
  session.text = QStringLiteral("\u2014 radio started 19 Jan 2026 09:00 \u2014").repeated(4);
  ChannelFeedRow fold;
  fold.kind = ChannelFeedRowKind::FileRun;
  fold.text = QStringLiteral("6 file blocks, 09:09\u201309:09 \u00b7 1 damaged");
  for (const int width : {119, 120, 121, 1200}) {
    // Repeats the lower limit of the layout, so 119 and 120 expect the same rectangles.
    const int W = std::max(width, 120);
    const auto d = delegate().layoutFor(day, width);
    EXPECT_EQ(d->height, metaBold + 8);
    EXPECT_EQ(d->headingRect, QRect(10, 4, W - 20, metaBold));
    EXPECT_EQ(d->headingText, day.text);
    const auto s = delegate().layoutFor(session, width);
    EXPECT_EQ(s->height, meta + 10);
    EXPECT_EQ(s->headingRect, QRect(10, 5, W - 20, meta));
    EXPECT_LE(QFontMetrics(delegate().metaFont()).horizontalAdvance(s->headingText), W - 20);
    const auto f = delegate().layoutFor(fold, width);
    EXPECT_EQ(f->height, meta + 12);
    EXPECT_EQ(f->foldMarkRect, QRect(10, (meta - 8) / 2 + 6, 8, 8));
    // The text starts at 26: the margin of 10, the mark of 8 and a gap of 8.
    EXPECT_EQ(f->headingRect, QRect(26, 6, std::max(40, W - 10 - 10 - 16), meta));
  }
  // A fold's triangle points right while folded and down once expanded.
  const QColor dim = colour("dim");
  for (const bool expanded : {false, true}) {
    fold.foldExpanded = expanded;
    const QImage image = paint(fold, 400);
    const QRect m = delegate().layoutFor(fold, 400)->foldMarkRect;
    // A triangle pointing right covers the lower left sample and leaves the upper right one bare;
    // one pointing down does the reverse.
    const int lowLeft = paintLuma(image.pixel(m.left() + 2, m.bottom() - 1));
    const int topRight = paintLuma(image.pixel(m.right() - 1, m.top() + 2));
    // The covered sample must exceed half the dim brightness and the bare one stay under a
    // quarter, which leaves room for softened edges.
    EXPECT_GT(expanded ? topRight : lowLeft, paintLuma(dim.rgb()) / 2) << expanded;
    EXPECT_LT(expanded ? lowLeft : topRight, paintLuma(dim.rgb()) / 4) << expanded;
  }
  // The day band is tinted grey and has no separator under it.
  const QImage band = paint(day, 400);
  // The bottom pixel row, where a separator would be, still shows the bare tint. Column 2 lies
  // left of the heading text, which starts at 10.
  EXPECT_EQ(band.pixel(2, band.height() - 1), over(QColor(127, 127, 127, 48), qRgb(0, 0, 0)));
  // A session row is meta + 10 high, so meta + 9 is its last pixel row and holds the separator.
  EXPECT_EQ(paint(session, 400).pixel(2, meta + 9), over(QColor(colour("line").red(), colour("line").green(),
                                                                 colour("line").blue(), 110),
                                                          qRgb(0, 0, 0)));
}

// Bodies: whole in basic mode, three lines and a note in advanced mode or
// under a fold; a control row shows its icon and label, no body.
TEST_F(ChannelFeedPainting, BodiesControlRowsAndDetails) {
  const QString longText = QStringLiteral("the antenna is up and the feed line is new ").repeated(8);
  const ChannelFeedRow row = paintMessage(QStringLiteral("W2XYZ \u2192 you"), longText);
  const auto basic = delegate().layoutFor(row, 300, false);
  ASSERT_TRUE(basic->bodyLayout);
  EXPECT_GT(basic->bodyLayout->lineCount(), 3);
  EXPECT_TRUE(basic->bodyNote.isEmpty());
  for (const bool inFold : {false, true}) {
    ChannelFeedRow r = row;
    r.inFold = inFold;
    // Each pass caps the body for one reason alone: advanced mode outside a fold, then a fold in
    // basic mode.
    const auto capped = delegate().layoutFor(r, 300, !inFold);
    ASSERT_TRUE(capped->bodyLayout);
    ASSERT_FALSE(capped->bodyNote.isEmpty());
    EXPECT_TRUE(capped->bodyNote.startsWith(QStringLiteral("\u2026 ")));
    const QString shown = capped->bodyLayout->text();
    // Shown text and note share one layout, divided by a Unicode line separator. Its position is
    // also the number of characters shown.
    const qsizetype cut = shown.indexOf(QChar(0x2028));
    ASSERT_GT(cut, 0);
    EXPECT_EQ(shown.mid(cut + 1), capped->bodyNote);
    // What shows and what the note counts make up the whole text.
    const auto count = QRegularExpression(QStringLiteral("^\u2026 (\\d+) more bytes$")).match(capped->bodyNote);
    ASSERT_TRUE(count.hasMatch()) << capped->bodyNote.toStdString();
    ASSERT_TRUE(longText.startsWith(shown.left(cut)));
    const QString rest = longText.mid(cut);
    // The note counts UTF-8 bytes, not characters, and leaves out one space at the cut: a rest of
    // " is up" counts 5, not 6.
    EXPECT_EQ(count.captured(1).toInt(), rest.toUtf8().size() - (rest.startsWith(u' ') ? 1 : 0));
    EXPECT_EQ(capped->bodyRect.left(), inFold ? 28 : 10);
    // The probe takes no mode and follows the delegate's own. In basic mode only the row in a fold
    // has a note.
    EXPECT_EQ(delegate().probe(r, 300).bodyNote.isEmpty(), delegate().advanced() == false && !inFold);
  }

  ChannelFeedRow control = paintMessage(QStringLiteral("W2XYZ \u2192 you"), QStringLiteral("file block 4, 118 bytes"));
  control.control = ChannelControlKind::file;
  for (const bool advanced : {false, true}) {
    const auto l = delegate().layoutFor(control, 400, advanced);
    EXPECT_FALSE(l->bodyLayout) << advanced;
    EXPECT_EQ(l->controlLabel, control.text) << advanced;
    EXPECT_EQ(l->controlIconRect.size(), QSize(14, 14)) << advanced;
    // The icon is 14 wide, which leaves 6 pixels before the label.
    EXPECT_EQ(l->controlLabelRect.left(), l->controlIconRect.left() + 20) << advanced;
  }
  control.text = QStringLiteral("a very long label ").repeated(10);
  const auto elided = delegate().layoutFor(control, 200, false);
  EXPECT_TRUE(elided->controlLabel.endsWith(QChar(0x2026)));
  // Nothing of a control row is painted below its label, so the label's bottom edge is the lowest
  // point reported.
  EXPECT_EQ(delegate().probe(control, 200).lowestPainted, elided->controlLabelRect.bottom() + 1);

  // The selected basic row: a facts line with dim labels, then the strip.
  ChannelFeedRow selected = row;
  selected.text = QStringLiteral("hello");
  selected.operation = QStringLiteral("TDN2 \u00b7 chat");
  selected.copies.push_back({QStringLiteral("3 head"), QStringLiteral("Shadow"), QStringLiteral("hello"), false});
  selected.summary = QStringLiteral("AX1200 \u00b7 FCS VALID");
  selected.details.valid = true;
  selected.details.signal = QStringLiteral("7 dB");
  selected.details.kind = QStringLiteral("Chat, direct");
  const auto b = delegate().layoutFor(selected, 400, false);
  ASSERT_TRUE(b->factsLayout);
  EXPECT_EQ(b->factsLayout->text(), QStringLiteral("Signal: 7 dB   \u00b7   Kind: Chat, direct"));
  // There is one format for each label and none for the values. "Signal: " is 8 long; "Signal: 7
  // dB" is 12 and the separator 7, so "Kind: " starts at 19 and is 6 long.
  ASSERT_EQ(b->factsLayout->formats().size(), 2);
  EXPECT_EQ(b->factsLayout->formats()[0].start, 0);
  EXPECT_EQ(b->factsLayout->formats()[0].length, 8);
  EXPECT_EQ(b->factsLayout->formats()[1].start, 19);
  EXPECT_EQ(b->factsLayout->formats()[1].length, 6);
  EXPECT_EQ(b->factsLayout->formats()[0].format.foreground().color(), colour("dim"));
  // Facts and strip each keep 6 pixels from the part above, and the row ends 7 below the strip.
  EXPECT_EQ(b->factsRect.top(), b->bodyRect.bottom() + 1 + 6);
  EXPECT_EQ(b->actionsRect.top(), b->factsRect.bottom() + 1 + 6);
  EXPECT_EQ(b->actionsRect.height(), delegate().actionsHeight());
  EXPECT_EQ(b->height, b->actionsRect.bottom() + 1 + 7);
  // Operation, copies and summary are all set on this row, so their absence here comes from basic
  // mode and not from missing data.
  EXPECT_FALSE(b->operationRect.isValid());
  EXPECT_TRUE(b->copyLines.empty());
  EXPECT_FALSE(b->summaryLayout);
  // Advanced: the operation, summary and copies, but no facts or strip.
  const auto a = delegate().layoutFor(selected, 600, true);
  EXPECT_TRUE(a->operationRect.isValid());
  EXPECT_TRUE(a->summaryLayout);
  EXPECT_EQ(a->copyLines.size(), 1u);
  EXPECT_FALSE(a->factsLayout);
  EXPECT_FALSE(a->actionsRect.isValid());
  // The badge follows the time in advanced mode, the tag stands at the edge.
  EXPECT_EQ(a->tagRect.right(), 600 - 11);
  EXPECT_EQ(a->badgeRect.left(), a->timeRect.right() + 1 + 8);
}

TEST_F(ChannelFeedPainting, PaintedColoursOfTheRow) {
  const QColor accent = colour("accent");
  const QColor bad = colour("bad");
  const QColor dim = colour("dim");
  ChannelFeedRow row = paintMessage(QStringLiteral("W2XYZ \u2192 you"), QStringLiteral("hello there, how is the band"));
  // Selected, an own transmission shows the selection tint alone.
  row.transmitted = true;
  // Pixel (3, 3) lies in the margin, clear of text, and shows the bare background. Had the tint
  // for own transmissions been laid under the selection, the blend would differ from alpha 46
  // alone.
  const QRgb selectedOwn = paint(row, 400, QStyle::State_Selected).pixel(3, 3);
  EXPECT_EQ(selectedOwn, over(QColor(accent.red(), accent.green(), accent.blue(), 46), qRgb(0, 0, 0)));
  EXPECT_EQ(paint(row, 400).pixel(3, 3), over(QColor(accent.red(), accent.green(), accent.blue(), 20), qRgb(0, 0, 0)));
  row.transmitted = false;
  EXPECT_EQ(paint(row, 400).pixel(3, 3), qRgb(0, 0, 0));
  // A damaged body is dim, its header is not.
  const auto layout = delegate().layoutFor(row, 400);
  const int text = brightestIn(paint(row, 400), layout->bodyRect);
  row.damaged = true;
  const QImage damaged = paint(row, 400);
  EXPECT_LE(brightestIn(damaged, layout->bodyRect), paintLuma(dim.rgb()) + 2);
  // The undamaged body has to be clearly brighter than dim, or the check on the damaged one would
  // prove nothing.
  EXPECT_GT(text, paintLuma(dim.rgb()) + 20);
  EXPECT_GT(brightestIn(damaged, layout->routeFromRect), paintLuma(dim.rgb()) + 20);
  // The badge is a pill in the row's tone.
  const QRect pill = layout->badgeRect;
  const QColor good = colour("good");
  // Half a pill height in from the left, the rounded end is over, and one pixel below the top no
  // letter is in the way, so only the fill is read.
  EXPECT_TRUE(paintAlike(damaged.pixel(pill.left() + pill.height() / 2, pill.top() + 1),
                         over(QColor(good.red(), good.green(), good.blue(), 40), qRgb(0, 0, 0))));
  EXPECT_EQ(damaged.pixel(pill.left(), pill.top()), qRgb(0, 0, 0)) << "rounded ends";
  // Copy lines: a full bar for a rejected copy, a faint one for a shadow.
  row.damaged = false;
  row.copies = {{QStringLiteral("3 head"), QStringLiteral("Rejected"), QStringLiteral("CRC: hel"), true},
                {QStringLiteral("6 head"), QStringLiteral("Shadow"), QStringLiteral("hello"), false}};
  // Copy lines exist only in advanced mode. Both layoutFor and paint pick the mode up from here,
  // so it has to be set before them.
  view.setAdvanced(true);
  const auto copies = delegate().layoutFor(row, 400);
  ASSERT_EQ(copies->copyLines.size(), 2u);
  const QImage withCopies = paint(row, 400);
  const QRect rejected = copies->copyLines[0].rect;
  const QRect shadow = copies->copyLines[1].rect;
  // The bar stands to the left of the line's rectangle, so it is sampled 4 pixels outside it,
  // halfway down.
  EXPECT_EQ(withCopies.pixel(rejected.left() - 4, rejected.center().y()), bad.rgb());
  EXPECT_EQ(withCopies.pixel(shadow.left() - 4, shadow.center().y()),
            over(QColor(dim.red(), dim.green(), dim.blue(), 120), qRgb(0, 0, 0)));
  view.setAdvanced(false);
}

// The focus ring goes round the current row only while the view has the
// keyboard focus; the separator under the row stays either way.
TEST_F(ChannelFeedPainting, FocusRingOnlyWithKeyboardFocus) {
  const QColor accent = colour("accent");
  const ChannelFeedRow row = paintMessage(QStringLiteral("W2XYZ \u2192 you"), QStringLiteral("hello"));
  view.show();
  view.activateWindow();
  view.setFocus(Qt::OtherFocusReason);
  // Activation and focus arrive as events, so they must be processed before the focus can be
  // checked.
  QApplication::processEvents();
  ASSERT_TRUE(view.hasFocus());
  // The state marks the current row, but the ring also needs the view's own focus: the same state
  // paints no ring once the focus is cleared below.
  const QImage focused = paint(row, 400, QStyle::State_HasFocus);
  EXPECT_EQ(focused.pixel(1, focused.height() / 2), accent.rgb());
  EXPECT_EQ(focused.pixel(200, 1), accent.rgb());
  EXPECT_EQ(paint(row, 400).pixel(1, focused.height() / 2), qRgb(0, 0, 0));
  view.clearFocus();
  QApplication::processEvents();
  EXPECT_EQ(paint(row, 400, QStyle::State_HasFocus).pixel(1, focused.height() / 2), qRgb(0, 0, 0));
  const QColor line = colour("line");
  // Read from the focused image, which shows that the ring does not cover the separator.
  EXPECT_EQ(focused.pixel(200, focused.height() - 1), over(QColor(line.red(), line.green(), line.blue(), 110), qRgb(0, 0, 0)));
}

// The arrow's shaft thickens with the line; the icons draw on a 14 grid
// scaled to the smaller side of their rectangle.
TEST(ChannelFeedDelegateDrawing, ArrowAndIcons) {
  feedtest::feedApp();
  const auto shaft = [](int height) {
    QImage image(60, height, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    ChannelFeedDelegate::paintRouteArrow(&p, QRectF(0, 0, 60, height), Qt::white);
    p.end();
    int rows = 0;
    // Counts the bright pixels of column 5, which lies on the shaft well before the arrow head.
    // The results match the thickness table above: 2 for a height of 20 and 4 for 32.
    for (int y = 0; y < height; ++y) rows += qRed(image.pixel(5, y)) > 128 ? 1 : 0;
    return rows;
  };
  EXPECT_EQ(shaft(20), 2);
  EXPECT_EQ(shaft(32), 4);
  // Returns the box around all pixels brighter than 60, low enough to take in softened edges. A
  // null box means that nothing was drawn.
  const auto inked = [](ChannelControlKind kind, QRectF rect) {
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    ChannelFeedDelegate::paintControlIcon(&p, kind, rect, Qt::white);
    p.end();
    QRect box;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) {
        if (qRed(image.pixel(x, y)) > 60) box |= QRect(x, y, 1, 1);
      }
    }
    return box;
  };
  EXPECT_TRUE(inked(ChannelControlKind::none, QRectF(0, 0, 14, 14)).isNull());
  // A number past the last kind draws nothing, just like `none`.
  EXPECT_TRUE(inked(static_cast<ChannelControlKind>(10), QRectF(0, 0, 14, 14)).isNull());
  // Covers kinds 1 to 9 by number, so a kind added after them needs the upper bound raised here
  // and the number 10 above changed.
  for (int kind = 1; kind <= 9; ++kind) {
    const QRect box = inked(static_cast<ChannelControlKind>(kind), QRectF(0, 0, 14, 14));
    EXPECT_FALSE(box.isNull()) << kind;
    // The icon's square runs from 0 to 13; the larger box lets a stroke spill over by one pixel.
    EXPECT_TRUE(QRect(-1, -1, 16, 16).contains(box)) << kind;
  }
  // The note's square, 2 to 12 on the grid, at scale 20/14 in a 28 x 20 box.
  const QRect note = inked(ChannelControlKind::localNote, QRectF(0, 0, 28, 20));
  // The smaller side, 20, sets the scale, so grid 2 and 12 fall near 2.9 and 17.1. Scaling by the
  // width would put the right edge at 24, and centring would shift it by 4; both are outside the
  // tolerance of 1.6.
  const double scale = 20.0 / 14.0;
  EXPECT_NEAR(note.left(), 2 * scale, 1.6);
  EXPECT_NEAR(note.right(), 12 * scale, 1.6);
  EXPECT_NEAR(note.top(), 2 * scale, 1.6);
  EXPECT_NEAR(note.bottom(), 12 * scale, 1.6);
}

// A line laid out once draws the very pixels drawText draws in its
// rectangle: left and centred, rectangles that fit, that cut the text and
// that are lower than the font, and texts left to drawText.
TEST(ChannelFeedDelegateDrawing, TextLinesDrawAsDrawTextDoes) {
  feedtest::feedApp();
  QFont bold = QApplication::font();
  bold.setPixelSize(12);
  bold.setWeight(QFont::Bold);
  QFont small = QApplication::font();
  small.setPixelSize(11);
  const int left = Qt::AlignLeft | Qt::AlignVCenter;
  struct Case {
    const char* name;
    // Points at the fonts declared above, which therefore must outlive the table.
    const QFont* font;
    QRect rect;
    int flags;
    QString text;
    // Whether textLine makes a layout of its own. Tabs, line breaks, trailing spaces, right
    // alignment and empty text are expected to leave it null.
    bool laidOut;
  };
  const QString route = QStringLiteral("W2XYZ-7");
  const std::vector<Case> cases = {
      {"left, fits", &bold, QRect(10, 6, 80, 15), left, route, true},
      {"left, cut short", &bold, QRect(10, 6, 20, 15), left, route, true},
      {"left, lower than the font", &small, QRect(3, 2, 90, 7), left, QStringLiteral("09:01:00"), true},
      {"centred badge", &bold, QRect(5, 4, 70, 18), Qt::AlignCenter, QStringLiteral("REJECTED"), true},
      {"centred, odd room", &small, QRect(5, 4, 41, 13), Qt::AlignCenter, QStringLiteral("6"), true},
      {"centred, too narrow", &small, QRect(5, 4, 12, 13), Qt::AlignCenter, QStringLiteral("HX48 QPSK"), true},
      {"at the top", &small, QRect(2, 3, 90, 30), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("good morning"), true},
      {"non-Latin and an ellipsis", &small, QRect(0, 0, 120, 14), left,
       QStringLiteral("\u2014 radio \u00e9t\u00e9 \u2026"), true},
      {"a tab", &small, QRect(0, 0, 120, 14), left, QStringLiteral("a\tb"), false},
      {"a line break", &small, QRect(0, 0, 120, 30), left, QStringLiteral("a\nb"), false},
      {"a trailing space", &small, QRect(0, 0, 120, 14), Qt::AlignCenter, QStringLiteral("ab "), false},
      {"right-aligned", &small, QRect(0, 0, 120, 14), Qt::AlignRight | Qt::AlignVCenter, route, false},
      {"empty", &small, QRect(0, 0, 120, 14), left, QString(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelFeedDelegate::TextLine line =
        ChannelFeedDelegate::textLine(*c.font, c.rect, c.flags, c.text, Qt::LeftToRight);
    EXPECT_EQ(line.layout != nullptr, c.laidOut);
    // Both ways share ground, font, pen and render hint, so a differing pixel can only come from
    // how the text is drawn.
    const auto draw = [&](bool kept) {
      QImage image(140, 40, QImage::Format_ARGB32);
      image.fill(QColor(20, 24, 30));
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setFont(*c.font);
      p.setPen(QColor(230, 230, 210));
      if (kept) {
        // Also called for lines without a layout, which must then come out just as drawText paints
        // them.
        ChannelFeedDelegate::drawTextLine(&p, line);
      } else {
        p.drawText(c.rect, c.flags, c.text);
      }
      p.end();
      return image;
    };
    const QImage drawn = draw(false);
    // The images are compared pixel for pixel without tolerance.
    EXPECT_TRUE(draw(true) == drawn);
    // Something was drawn to compare.
    QImage blank(drawn.size(), drawn.format());
    blank.fill(QColor(20, 24, 30));
    // Two blank images would also be equal, so a case with text must differ from the bare ground,
    // and the empty one must not.
    EXPECT_EQ(drawn == blank, c.text.isEmpty());
  }
}

}  // namespace
