/*
 * Draws a radio channel's history as a scrolling list, with its own row layout, painting, hit
 * testing and keyboard handling on top of Qt's item views. The delegate turns a row and a width
 * into a layout of rectangles and wrapped texts. That one layout gives the row's height, its
 * painting and the place of the action buttons, so the three agree. The view adds the heights up
 * into a table of row tops, which scrolling, painting and selection read. New data comes in
 * through applyFeedChange, which either follows the newest entry or holds the reader's place.
 * Changes of font, theme or mode alter a style key and a generation number, by which measured
 * heights and kept layouts are recognised as out of date.
 */
#include "desktop/pages/channel/channel_feed_view.h"

#include <QApplication>
#include <QGuiApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QTextLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QItemSelection>

#include <algorithm>
#include <cmath>

#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"

namespace tandrel::desktop {

namespace {

// Gives null for an index of another model, an invalid one or a row past the end, so callers need
// one check. The pointer is to the model's own row and not to a copy.
const ChannelFeedRow* feedRowOf(const QModelIndex& index) {
  const auto* model = qobject_cast<const ChannelFeedModel*>(index.model());
  if (!model || !index.isValid() || index.row() >= model->rowCount()) return nullptr;
  return &model->row(index.row());
}

int feedLineHeight(const QFont& font) { return QFontMetrics(font).height(); }

int feedAdvance(const QFont& font, const QString& text) { return QFontMetrics(font).horizontalAdvance(text); }

// Fractional width, for places where a rounded one could cut text that fits. A text 57.3 wide is
// given a box of 58 by feedCeil, and feedFitted then finds 57.3 <= 58 and leaves it whole.
qreal feedAdvanceF(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }

int feedCeil(qreal value) { return static_cast<int>(std::ceil(value)); }

QString feedElided(const QFont& font, const QString& text, int width) {
  return QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
}

// The text shown whole when it fits, else cut with an ellipsis.
QString feedFitted(const QFont& font, const QString& text, int width) {
  return feedAdvanceF(font, text) <= width ? text : feedElided(font, text, width);
}

QColor feedAlpha(QColor colour, int alpha) {
  colour.setAlpha(alpha);
  return colour;
}

// Lays text out in lines of the width, one under the other; the height.
std::unique_ptr<QTextLayout> feedWrapped(const QString& text, const QFont& font, int width, int& height,
                                         const QList<QTextLayout::FormatRange>& formats = {}) {
  // The height comes back through the reference, rounded up so that the last line is not cut by a
  // fraction of a pixel. Colours given in formats become part of the layout, which must then be
  // built again when the theme changes.
  auto layout = std::make_unique<QTextLayout>(text, font);
  // Kept shaped, so that a layout painted again is not shaped again.
  layout->setCacheEnabled(true);
  QTextOption option;
  // Breaks between words where it can, but also inside a word, so a long unbroken run of
  // characters cannot run out of the row.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout->setTextOption(option);
  if (!formats.isEmpty()) layout->setFormats(formats);
  layout->beginLayout();
  qreal y = 0;
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
    // The floor of 20 keeps a line usable when the margins have eaten up the width.
    line.setLineWidth(std::max(width, 20));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout->endLayout();
  height = feedCeil(y);
  return layout;
}

// A text wrapped to at most three lines; what is cut off is counted in a
// note after a line separator, so a long frame cannot take over the feed.
std::unique_ptr<QTextLayout> feedWrappedCapped(const QString& text, const QFont& font, int width, int& height,
                                               QString& note) {
  // Wraps the whole text once to find where the third line ends, then wraps the shortened text
  // with the note added. The returned height therefore includes the note's line. A text of three
  // lines or fewer comes back as first wrapped, with an empty note.
  auto layout = feedWrapped(text, font, width, height);
  note.clear();
  if (layout->lineCount() <= 3) return layout;
  const QTextLine third = layout->lineAt(2);
  // A character offset into text: the start of the third line plus its length is the first
  // character that is not shown.
  const int cut = third.textStart() + third.textLength();
  // Counts the rest in UTF-8 bytes and not in characters: ten hidden letters "é" are reported as
  // 20.
  note = QCoreApplication::translate("ChannelFeedDelegate", "\u2026 %1 more bytes").arg(text.mid(cut).toUtf8().size());
  // Trimming takes off the space at which the third line broke, and U+2028 starts a new line
  // without ending the paragraph.
  return feedWrapped(text.left(cut).trimmed() + QChar(0x2028) + note, font, width, height);
}

QString feedCopyLineText(const ChannelFeedCopy& copy) {
  QString line = copy.head + kChannelFactSeparator + copy.outcome;
  if (!copy.text.isEmpty()) line += kChannelFactSeparator + copy.text;
  return line;
}

// The lowest painted line of a wrapped block: its rectangle or its text,
// whichever reaches further.
int feedBlockBottom(const QRect& rect, const QTextLayout* layout) {
  // An absent block counts as 0, so probe can take the maximum over the blocks without asking
  // which of them the row has.
  if (!rect.isValid() || !layout) return 0;
  return rect.top() + std::max(rect.height(), feedCeil(layout->boundingRect().height()));
}

}  // namespace

// A row's layout at one width and its lines of text, ready to paint.
struct ChannelFeedPainted {
  // Width, style and generation are the key under which this was built. paintedFor uses it again
  // only when the three still match.
  int width = 0;
  int style = 0;
  int generation = 0;
  std::unique_ptr<ChannelFeedDelegate::Layout> layout;
  ChannelFeedDelegate::TextLine heading;
  ChannelFeedDelegate::TextLine routeFrom;
  ChannelFeedDelegate::TextLine routeTo;
  ChannelFeedDelegate::TextLine title;
  ChannelFeedDelegate::TextLine time;
  ChannelFeedDelegate::TextLine tag;
  ChannelFeedDelegate::TextLine operation;
  ChannelFeedDelegate::TextLine badge;
  ChannelFeedDelegate::TextLine controlLabel;
  // Runs parallel to layout->copyLines: paint takes the text of copy line i from here and its
  // rectangle from there.
  std::vector<ChannelFeedDelegate::TextLine> copies;
};

// --- Row actions ---

ChannelFeedActions::ChannelFeedActions(const ChannelFeedDetails& details, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  openChatButton_ = new QPushButton(tr("Open in Chats ›"), this);
  openChatButton_->setObjectName(QStringLiteral("channelOpenChat"));
  diagnosticsButton_ = new QPushButton(tr("Show diagnostics ›"), this);
  diagnosticsButton_->setObjectName(QStringLiteral("channelShowDiagnostics"));
  diagnosticsButton_->setToolTip(tr("Switch the Channel to Advanced, with this entry still selected, and read the "
                                    "decoder's evidence for it."));
  layout->addWidget(openChatButton_);
  layout->addWidget(diagnosticsButton_);
  layout->addStretch(1);
  // The peer is read at the moment of the click, so setDetails can point the button at another
  // station without connecting it again.
  connect(openChatButton_, &QPushButton::clicked, this, [this] {
    if (!peer_.isEmpty()) Q_EMIT openChatRequested(peer_);
  });
  connect(diagnosticsButton_, &QPushButton::clicked, this, &ChannelFeedActions::diagnosticsRequested);
  setDetails(details);
}

// Called by the constructor and again when the same row's details change. Without a peer the
// button stays in place but is disabled and carries the general label.
void ChannelFeedActions::setDetails(const ChannelFeedDetails& details) {
  peer_ = details.chatPeer;
  openChatButton_->setEnabled(!peer_.isEmpty());
  openChatButton_->setText(peer_.isEmpty() ? tr("Open in Chats ›") : tr("Open chat with %1 ›").arg(peer_.toUpper()));
}

// --- Delegate ---

ChannelFeedDelegate::ChannelFeedDelegate(ChannelFeedView* view) : QStyledItemDelegate(view), view_(view) {
  // Starting values; refreshStyle replaces both, the height from a real button and the minimum
  // from a trial layout.
  actionsHeight_ = 30;
  routeMinimum_ = 0;
  refreshStyle();
}

// Rebuilds whatever depends on the saved theme and text size: fonts, colours, strip height, style
// key and route minimum. The order matters, since measureRouteMinimum lays out a row and needs the
// new fonts in place. The view must schedule a new items layout afterwards, as its changeEvent
// does.
void ChannelFeedDelegate::refreshStyle() {
  const Theme theme = savedTheme();
  switch (savedTextSize()) {
    case UiTextSize::Large:
      messageBase_ = 15;
      metaSize_ = 12;
      tinyBase_ = 11;
      break;
    case UiTextSize::ExtraLarge:
      messageBase_ = 17;
      metaSize_ = 13;
      tinyBase_ = 12;
      break;
    default:
      messageBase_ = 13;
      metaSize_ = 11;
      tinyBase_ = 10;
      break;
  }
  const QFont base = view_ ? view_->font() : QApplication::font();
  // Copies the base font and changes its pixel size, so family and other traits follow the view.
  const auto sized = [&base](int pixels) {
    QFont font = base;
    font.setPixelSize(pixels);
    return font;
  };
  messageFont_ = sized(messageBase_ + 1);
  metaFont_ = sized(metaSize_);
  metaBoldFont_ = sized(metaSize_ + 1);
  metaBoldFont_.setWeight(QFont::Bold);
  tinyFont_ = sized(tinyBase_ + 1);
  tinyBoldFont_ = tinyFont_;
  tinyBoldFont_.setWeight(QFont::Bold);
  monoFont_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  monoFont_.setPixelSize(tinyBase_ + 1);
  // Pairs each theme colour name with the member that receives it; a new colour needs an entry
  // here to be refreshed with the rest.
  const std::pair<const char*, QColor*> colours[] = {{"text", &text_}, {"dim", &dim_},     {"line", &line_},
                                                     {"accent", &accent_}, {"good", &good_}, {"warn", &warn_},
                                                     {"bad", &bad_},   {"accent2", &accent2_}};
  for (const auto& [key, colour] : colours) *colour = QColor::fromString(themeColor(theme, QString::fromLatin1(key)));
  {
    // The strip is as tall as a button of the style in force; a child of
    // the view takes the view's own style sheet as well as the program's.
    QPushButton sample(tr("Open in Chats ›"), view_);
    // Applies the style sheet before the size is asked for; without it the hint could be that of
    // an unstyled button.
    sample.ensurePolished();
    actionsHeight_ = sample.sizeHint().height();
  }
  // Packs mode, theme and text size into one number that rows store beside their measured height.
  // With a base of 13 in the light theme and simple mode it is 13 * 256 + 16 = 3344, and in
  // advanced mode 3345. setAdvanced uses the same formula, and the two must stay alike.
  currentStyleKey_ = (advanced_ ? 1 : 0) + messageBase_ * 256 + (theme == Theme::Light ? 16 : 0);
  // Layouts in the old fonts and colours are of no more use.
  ++paintGeneration_;
  paintedKept_.clear();
  // The emptied ring fills from the start again, so the next slot to overwrite goes back to 0 with
  // it.
  paintedNext_ = 0;
  measureRouteMinimum();
}

// The new key makes rows measure again and the new generation makes paintedFor refuse old layouts.
// Those still in the ring are replaced in turn as new ones are made. The route minimum stays as it
// is, because it is measured for advanced mode whatever the current one.
void ChannelFeedDelegate::setAdvanced(bool advanced) {
  advanced_ = advanced;
  ++paintGeneration_;
  currentStyleKey_ = (advanced_ ? 1 : 0) + messageBase_ * 256 + (savedTheme() == Theme::Light ? 16 : 0);
}

QColor ChannelFeedDelegate::toneColor(ChannelTone tone) const {
  switch (tone) {
    case ChannelTone::good: return good_;
    case ChannelTone::accent: return accent_;
    case ChannelTone::warn: return warn_;
    case ChannelTone::bad: return bad_;
    case ChannelTone::accent2: return accent2_;
    default: return dim_;
  }
}

// Takes off 10 pixels on either side, with a floor of 100. The two branches meet at 120, where
// both give 100.
int ChannelFeedDelegate::messageWidthFor(int width) { return width < 120 ? 100 : width - 20; }

// One and a half line heights, but at least 18: a line of 12 gives 18, one of 16 gives 24.
int ChannelFeedDelegate::routeArrowWidth(int lineHeight) { return 3 * lineHeight < 38 ? 18 : 3 * lineHeight / 2; }

// Grows with the text in whole pixels: 2 below a line height of 24, 3 at 24, 4 at 32.
int ChannelFeedDelegate::routeArrowThickness(int lineHeight) { return lineHeight < 24 ? 2 : lineHeight / 8; }

// Finds by halving the narrowest width at which a long sample route is shown uncut beside a time,
// a badge and a tag. This relies on a wider row not cutting what a narrower one shows whole. The
// search covers 120 to 4000, so its first trial is 120 + 3880 / 2 = 2060.
void ChannelFeedDelegate::measureRouteMinimum() {
  ChannelFeedRow sample;
  sample.kind = ChannelFeedRowKind::Message;
  const QString station = QStringLiteral("WB9WWW-15");
  sample.route = station + QStringLiteral(" \u2192 ") + station;
  sample.time = QStringLiteral("88:88:88");
  sample.result = QStringLiteral("LEGACY CHECKED");
  sample.waveformTag = QStringLiteral("HX48-FM 1400/F3");
  int lo = 120;
  int hi = 4000;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    // Advanced is asked for outright, since in that mode time, badge and tag all take room from
    // the title.
    const auto layout = layoutFor(sample, mid, true);
    if (layout->routeFromText == station && layout->routeToText == station) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  routeMinimum_ = lo;
}

// Places the header line. M and R are its left and right edges, B, TW and G the widths of badge,
// time and tag, and L the point that the run from the left may not pass. The title gets the room T
// and the time follows it directly. Rectangles that do not fit stay invalid, and paintedFor and
// paint take that as "not shown".
void ChannelFeedDelegate::layoutHeader(const ChannelFeedRow& r, int width, bool advanced, Layout& out) const {
  const int W = std::max(width, 120);
  const int M = r.inFold ? 28 : 10;
  const int R = W - 10;
  const int B = r.result.isEmpty() ? 0 : feedAdvance(tinyBoldFont_, r.result) + 16;
  // The badge is 4 pixels taller than its text, hence the 4 here. Items are centred in this
  // height, starting 6 pixels below the row's top. layoutFor works out the same value to place
  // what comes below, so both must change together.
  const int LH = std::max(feedLineHeight(tinyBoldFont_) + 4, feedLineHeight(metaBoldFont_));
  const int TW = feedAdvance(tinyFont_, r.time);
  const int G = r.waveformTag.isEmpty() ? 0 : feedAdvance(tinyFont_, r.waveformTag) + 12;
  const int hTitle = feedLineHeight(metaBoldFont_);
  const int hTiny = feedLineHeight(tinyFont_);
  const int hTinyBold = feedLineHeight(tinyBoldFont_);
  const int titleY = (LH - hTitle) / 2 + 6;
  const int timeY = (LH - hTiny) / 2 + 6;
  const int tagY = (LH - hTiny - 2) / 2 + 6;
  const int badgeY = (LH - hTinyBold - 4) / 2 + 6;
  int L = R;
  int T = 0;
  if (advanced) {
    if (G > 0) {
      out.tagRect = QRect(R - G, tagY, G, hTiny + 2);
      L = R - G - 8;
    }
    // The badge will follow the time, so its room is taken from the title beforehand. With L =
    // 392, M = 10, TW = 50 and B = 70 the title gets 392 - 10 - 50 - 8 - 78 = 246. Time then
    // starts at 264, the badge at 322, and it ends exactly at 392.
    T = std::max(48, L - M - TW - 8 - (B > 0 ? B + 8 : 0));
  } else {
    if (B > 0) {
      out.badgeRect = QRect(R - B, badgeY, B, hTinyBold + 4);
      L = R - B - 8;
    }
    // The tag is not counted here: in simple mode it is shown when the title leaves room for it.
    // The floor of 48 keeps something of the title on narrow rows.
    T = std::max(48, L - M - TW - 8);
  }
  // The title: a route split around its arrow, or one text.
  int U = 0;
  const ChannelRouteSplit split = channelFeedSplitRoute(r.route);
  if (split.split) {
    const int A = routeArrowWidth(hTitle);
    int f = feedCeil(feedAdvanceF(metaBoldFont_, split.from));
    int g = feedCeil(feedAdvanceF(metaBoldFont_, split.to));
    // The room for both names together: the arrow and a gap of 5 pixels on either side of it are
    // taken off.
    const int S = std::max(32, T - A - 10);
    // The shorter name keeps its width and the longer one gives way; if both exceed half, they
    // share evenly. With S = 200, widths 150 and 80 become 120 and 80, widths 60 and 180 become 60
    // and 140, and 150 and 130 become 100 and 100.
    if (f + g > S) {
      const int half = S / 2;
      if (g <= half) {
        f = S - g;
      } else if (f > half) {
        f = half;
        g = S - half;
      } else {
        g = S - f;
      }
    }
    out.routeFromText = feedFitted(metaBoldFont_, split.from, f);
    out.routeToText = feedFitted(metaBoldFont_, split.to, g);
    // Measured again, because a shortened text can be narrower than the room it was given. The
    // arrow then stands right behind the name with no hole between them.
    const int fw = feedCeil(feedAdvanceF(metaBoldFont_, out.routeFromText));
    const int tw = feedCeil(feedAdvanceF(metaBoldFont_, out.routeToText));
    out.routeFromRect = QRect(M, titleY, fw, hTitle);
    out.arrowRect = QRect(M + fw + 5, titleY, A, hTitle);
    out.routeToRect = QRect(M + fw + A + 10, titleY, tw, hTitle);
    U = fw + A + tw + 10;
    out.titleRect = QRect(M, titleY, U, hTitle);
    out.hasRoute = true;
  } else {
    out.titleText = feedFitted(metaBoldFont_, r.route, T);
    U = feedCeil(feedAdvanceF(metaBoldFont_, out.titleText));
    out.titleRect = QRect(M, titleY, U, hTitle);
  }
  const int timeX = M + U + 8;
  out.timeRect = QRect(timeX, timeY, TW, hTiny);
  if (!advanced) {
    // Drops the tag unless it ends before L. A title that uses its full room puts the end of the
    // time exactly at L, which leaves no place for the tag.
    if (G > 0 && timeX + TW + 8 + G <= L) out.tagRect = QRect(timeX + TW + 8, tagY, G, hTiny + 2);
    return;
  }
  int x = timeX + TW + 8;
  // Still checked although T left room, because the floors under the title's width can push the
  // time further right on a narrow row.
  if (B > 0 && x + B <= L) {
    out.badgeRect = QRect(x, badgeY, B, hTinyBold + 4);
    x += B + 8;
  }
  // In 40 pixels or less little more than an ellipsis would be readable, so the operation is left
  // out.
  if (!r.operation.isEmpty() && L - x > 40) {
    out.operationText = feedFitted(tinyFont_, r.operation, L - x);
    out.operationRect = QRect(x, timeY, feedCeil(feedAdvanceF(tinyFont_, out.operationText)), hTiny);
  }
}

// Works from the row, the width, the mode and the current fonts, and draws nothing. Measuring,
// painting, probing and placing the buttons all go through here. Rectangles are relative to the
// row's top left corner, and widths under 120 are laid out as 120. Headings, sessions and file
// runs return early; what follows the switch is for messages.
std::unique_ptr<ChannelFeedDelegate::Layout> ChannelFeedDelegate::layoutFor(const ChannelFeedRow& r, int width,
                                                                            bool advanced) const {
  auto out = std::make_unique<Layout>();
  const int W = std::max(width, 120);
  const int M = r.inFold ? 28 : 10;
  const int R = W - 10;
  const int C = R - M;
  const int hMeta = feedLineHeight(metaFont_);
  const int hMetaBold = feedLineHeight(metaBoldFont_);
  switch (r.kind) {
    case ChannelFeedRowKind::DayHeading:
      out->headingRect = QRect(10, 4, C, hMetaBold);
      out->headingText = r.text;
      out->height = hMetaBold + 8;
      return out;
    case ChannelFeedRowKind::Session:
      out->headingRect = QRect(10, 5, C, hMeta);
      out->headingText = feedElided(metaFont_, r.text, C);
      out->height = hMeta + 10;
      return out;
    case ChannelFeedRowKind::FileRun: {
      const int Tf = std::max(40, R - M - 16);
      // Centres the 8 pixel mark on the text line, which starts at 6: for a line of 16 the mark
      // begins at 10.
      out->foldMarkRect = QRect(M, (hMeta - 8) / 2 + 6, 8, 8);
      out->headingRect = QRect(M + 16, 6, Tf, hMeta);
      out->headingText = feedElided(metaFont_, r.text, Tf);
      out->height = hMeta + 12;
      return out;
    }
    case ChannelFeedRowKind::Message: break;
  }
  layoutHeader(r, width, advanced, *out);
  const int LH = std::max(feedLineHeight(tinyBoldFont_) + 4, hMetaBold);
  // The header line covers 6 to LH + 6, and 3 pixels of space follow it.
  const int Y = LH + 9;
  // The bottom of what has been placed so far. Each block below starts from it and moves it on, so
  // their order here is their order on screen.
  int b = 0;
  if (r.control != ChannelControlKind::none) {
    // At least the icon's 14 pixels, so that the icon sets the height when the text is smaller.
    const int IH = std::max(hMeta, 14);
    const int CL = std::max(40, R - M - 20);
    out->controlIconRect = QRect(M, Y + IH / 2 - 7, 14, 14);
    out->controlLabelRect = QRect(M + 20, Y + (IH - hMeta) / 2, CL, hMeta);
    out->controlLabel = feedElided(metaFont_, r.text, CL);
    b = Y + IH;
  } else if (r.text.isEmpty()) {
    b = LH + 6;
  } else {
    int height = 0;
    // Advanced mode and folded rows cap the text; elsewhere in simple mode a message is shown in
    // full.
    out->bodyLayout = advanced || r.inFold ? feedWrappedCapped(r.text, messageFont_, C, height, out->bodyNote)
                                           : feedWrapped(r.text, messageFont_, C, height);
    out->bodyRect = QRect(M, Y, C, height);
    b = Y + height;
  }
  if (advanced) {
    if (!r.summary.isEmpty()) {
      b += 2;
      int height = 0;
      out->summaryLayout = feedWrappedCapped(r.summary, monoFont_, C, height, out->summaryNote);
      out->summaryRect = QRect(M, b, C, height);
      b += height;
    }
    const int hTiny = feedLineHeight(tinyFont_);
    for (const ChannelFeedCopy& copy : r.copies) {
      b += 2;
      // The rectangle leaves 8 pixels at the left, in which paint draws the coloured bar. The text
      // is cut to C - 16 because paintedFor moves it 4 pixels in, which leaves C - 12 for it.
      out->copyLines.push_back(
          {QRect(M + 8, b, C - 8, hTiny + 2), feedElided(tinyFont_, feedCopyLineText(copy), C - 16), copy.rejected});
      b += hTiny + 2;
    }
  } else if (r.details.valid) {
    // Each label in the dim colour, its value in the text colour.
    QString facts;
    QList<QTextLayout::FormatRange> formats;
    const QString between = QStringLiteral("   \u00b7   ");
    for (const ChannelFeedFact& fact : channelFeedFacts(r.details)) {
      if (!facts.isEmpty()) facts += between;
      QTextLayout::FormatRange label;
      // Taken after the separator has been added, since the range must point at the label itself.
      // If the first fact is 5 characters long and the separator 7, the second label starts at 12.
      // The length takes in the space behind the label.
      label.start = static_cast<int>(facts.size());
      label.length = static_cast<int>(fact.label.size()) + 1;
      label.format.setForeground(dim_);
      formats << label;
      facts += fact.label + u' ' + fact.value;
    }
    b += 6;
    int height = 0;
    out->factsLayout = feedWrapped(facts, metaFont_, C, height, formats);
    out->factsRect = QRect(M, b, C, height);
    const int S = b + height + 6;
    // Space for the buttons is part of the height whenever details are valid, whether or not the
    // strip exists yet. Putting the strip in therefore does not change the row's height.
    out->actionsRect = QRect(M, S, C, actionsHeight_);
    b = S + actionsHeight_;
  }
  out->height = b + 7;
  return out;
}

std::unique_ptr<ChannelFeedDelegate::Layout> ChannelFeedDelegate::layoutFor(const ChannelFeedRow& row,
                                                                            int width) const {
  return layoutFor(row, width, advanced_);
}

QRect ChannelFeedDelegate::routeArrowRect(const ChannelFeedRow& row, int width) const {
  const auto layout = layoutFor(row, width);
  return layout->hasRoute ? layout->arrowRect : QRect();
}

// Reports what a layout would show without painting it. Comparing lowestPainted with height tells
// whether some text reaches below its row. For a route the title holds just the first name.
ChannelFeedDelegate::Probe ChannelFeedDelegate::probe(const ChannelFeedRow& row, int width) const {
  const auto layout = layoutFor(row, width);
  Probe out;
  out.title = layout->hasRoute ? layout->routeFromText : layout->titleText;
  out.operationText = layout->operationText;
  out.bodyNote = layout->bodyNote;
  out.height = layout->height;
  int lowest = std::max({feedBlockBottom(layout->bodyRect, layout->bodyLayout.get()),
                         feedBlockBottom(layout->summaryRect, layout->summaryLayout.get()),
                         feedBlockBottom(layout->factsRect, layout->factsLayout.get())});
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge below it,
  // as feedBlockBottom gives it.
  if (layout->controlLabelRect.isValid()) lowest = std::max(lowest, layout->controlLabelRect.bottom() + 1);
  for (const CopyLine& copy : layout->copyLines) lowest = std::max(lowest, copy.rect.bottom() + 1);
  out.lowestPainted = lowest;
  return out;
}

// The height is kept in the row with its width and style key, so asking again costs a comparison.
// The viewport's width is preferred to the option's, as that is the width the view places rows at.
QSize ChannelFeedDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const ChannelFeedModel*>(index.model());
  if (!model || !index.isValid()) return QStyledItemDelegate::sizeHint(option, index);
  const ChannelFeedRow& r = model->row(index.row());
  const int width = std::max(view_ ? view_->viewport()->width() : option.rect.width(), 120);
  if (r.hintWidth == width && r.hintStyle == currentStyleKey_) return {width, r.hintHeight};
  const int height = layoutFor(r, width, advanced_)->height;
  model->setHint(index.row(), width, height, currentStyleKey_);
  return {width, height};
}

// Qt calls this to place the strip that syncActions sets as index widget. The strip's rectangle is
// relative to the row and is moved to where the row stands in the viewport.
void ChannelFeedDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
  const ChannelFeedRow* r = feedRowOf(index);
  if (!r) return;
  editor->setGeometry(layoutFor(*r, option.rect.width())->actionsRect.translated(option.rect.topLeft()));
}

// Prepares a line so that repainting it need not shape the text again. Without a layout in the
// result, drawTextLine falls back to drawText, so returning early is a valid outcome.
ChannelFeedDelegate::TextLine ChannelFeedDelegate::textLine(const QFont& font, const QRect& rect, int flags,
                                                            const QString& text, Qt::LayoutDirection direction) {
  TextLine line;
  line.rect = rect;
  line.flags = flags;
  line.text = text;
  line.direction = direction;
  // What drawText turns into other text (line breaks, tabs, length
  // variants), the trailing spaces it counts and mirrored alignment are
  // left to drawText itself.
  const bool plain = std::none_of(text.begin(), text.end(), [](QChar c) {
    return c == u'\n' || c == u'\r' || c == u'\t' || c == QChar(0x9c) || c == QChar::LineSeparator;
  });
  if (text.isEmpty() || !plain || text.endsWith(u' ') || direction != Qt::LeftToRight || (flags & Qt::AlignRight) ||
      (flags & Qt::AlignJustify) || (flags & ~(Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask)) != 0) {
    return line;
  }
  auto layout = std::make_unique<QTextLayout>(text, font);
  layout->setCacheEnabled(true);
  QTextOption option;
  option.setTextDirection(direction);
  option.setAlignment(Qt::AlignLeft);
  layout->setTextOption(option);
  layout->beginLayout();
  QTextLine first = layout->createLine();
  if (!first.isValid()) {
    layout->endLayout();
    return line;
  }
  first.setLineWidth(0x01000000);
  first.setPosition(QPointF(0, 0));
  // A second line means the text broke after all; such a text is left to drawText.
  const bool more = layout->createLine().isValid();
  layout->endLayout();
  if (more) return line;
  // Placed and clipped as drawText places one line in its rectangle.
  const qreal height = first.ascent() + first.descent();
  const qreal width = first.naturalTextWidth();
  qreal y = 0;
  if (flags & Qt::AlignBottom) {
    y = rect.height() - height;
  } else if (flags & Qt::AlignVCenter) {
    y = (rect.height() - height) / 2;
  }
  const qreal boundsX = (flags & Qt::AlignHCenter) ? (rect.width() - width) / 2 : 0;
  // Records whether the text sticks out of its rectangle, so that drawTextLine sets a clip only
  // for lines that need one. A text 14 high in a rectangle 16 high sits at y = 1 and needs none in
  // height.
  line.clip = !QRectF(rect).contains(QRectF(rect.x() + boundsX, rect.y() + y, width, height));
  const qreal x = (flags & Qt::AlignHCenter) ? (rect.width() - first.horizontalAdvance()) / 2 : 0;
  line.at = QPointF(rect.x() + x, rect.y() + y);
  line.layout = std::move(layout);
  return line;
}

// The caller sets pen and font first. The pen colours the text on both paths, while the font
// matters for drawText, since a prepared layout carries its own.
void ChannelFeedDelegate::drawTextLine(QPainter* p, const TextLine& line) {
  if (line.text.isEmpty()) return;
  // A layout was placed for one reading direction; a painter with another one goes through
  // drawText, which aligns the text itself.
  if (!line.layout || p->layoutDirection() != line.direction) {
    p->drawText(line.rect, line.flags, line.text);
    return;
  }
  if (p->pen().style() == Qt::NoPen) return;
  if (line.clip) {
    p->save();
    // Intersecting keeps the clip to the row that paint has set; replacing it would let text spill
    // into a neighbouring row.
    p->setClipRect(QRectF(line.rect), Qt::IntersectClip);
  }
  line.layout->lineAt(0).draw(p, line.at);
  if (line.clip) p->restore();
}

// Gives the row's kept layout if width, style key and generation still match, otherwise builds a
// new one. The row holds it weakly, and the ring of kPaintedKept entries keeps it alive. Callers
// hold the returned pointer while they draw, because a later call may push the layout out of the
// ring.
std::shared_ptr<const ChannelFeedPainted> ChannelFeedDelegate::paintedFor(const ChannelFeedRow& r, int width) const {
  if (auto held = r.painted.get();
      held && held->width == width && held->style == currentStyleKey_ && held->generation == paintGeneration_) {
    return held;
  }
  // Not make_shared: the rows' weak holds must not keep a let-go layout's memory.
  std::shared_ptr<ChannelFeedPainted> made(new ChannelFeedPainted);
  made->width = width;
  made->style = currentStyleKey_;
  made->generation = paintGeneration_;
  made->layout = layoutFor(r, width, advanced_);
  const Layout& l = *made->layout;
  const Qt::LayoutDirection direction = view_ ? view_->layoutDirection() : QGuiApplication::layoutDirection();
  const int textFlags = Qt::AlignLeft | Qt::AlignVCenter;
  switch (r.kind) {
    case ChannelFeedRowKind::DayHeading:
      made->heading = textLine(metaBoldFont_, l.headingRect, textFlags, l.headingText, direction);
      break;
    case ChannelFeedRowKind::Session:
      made->heading = textLine(metaFont_, l.headingRect, Qt::AlignCenter, l.headingText, direction);
      break;
    case ChannelFeedRowKind::FileRun:
      made->heading = textLine(metaFont_, l.headingRect, textFlags, l.headingText, direction);
      break;
    case ChannelFeedRowKind::Message:
      if (l.hasRoute) {
        made->routeFrom = textLine(metaBoldFont_, l.routeFromRect, textFlags, l.routeFromText, direction);
        made->routeTo = textLine(metaBoldFont_, l.routeToRect, textFlags, l.routeToText, direction);
      } else {
        made->title = textLine(metaBoldFont_, l.titleRect, textFlags, l.titleText, direction);
      }
      made->time = textLine(tinyFont_, l.timeRect, textFlags, r.time, direction);
      if (l.tagRect.isValid()) made->tag = textLine(tinyFont_, l.tagRect, Qt::AlignCenter, r.waveformTag, direction);
      if (l.operationRect.isValid()) {
        made->operation = textLine(tinyFont_, l.operationRect, textFlags, l.operationText, direction);
      }
      if (l.badgeRect.isValid()) made->badge = textLine(tinyBoldFont_, l.badgeRect, Qt::AlignCenter, r.result, direction);
      if (r.control != ChannelControlKind::none) {
        made->controlLabel = textLine(metaFont_, l.controlLabelRect, textFlags, l.controlLabel, direction);
      }
      for (const CopyLine& copy : l.copyLines) {
        const QRect& line = copy.rect;
        made->copies.push_back(textLine(tinyFont_, QRect(QPoint(line.left() + 4, line.top()), line.bottomRight()),
                                        textFlags, copy.text, direction));
      }
      break;
  }
  // The ring first grows to its full size; after that the oldest entry is overwritten and
  // paintedNext_ moves on by one, going round to 0 at the end.
  if (paintedKept_.size() < kPaintedKept) {
    paintedKept_.push_back(made);
  } else {
    paintedKept_[paintedNext_] = made;
    paintedNext_ = (paintedNext_ + 1) % kPaintedKept;
  }
  r.painted.set(made);
  return made;
}

void ChannelFeedDelegate::paintRouteArrow(QPainter* p, const QRectF& r, const QColor& c) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing, true);
  p->setPen(QPen(c, routeArrowThickness(static_cast<int>(r.height())), Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin));
  const qreal cy = r.y() + r.height() / 2;
  const QPointF tip(r.x() + r.width(), cy);
  // The length of the head, bound by both height and width so that it stays in proportion: in 24
  // by 16 it is min(9.92, 10.8) = 9.92.
  const qreal m = std::min(0.62 * r.height(), 0.45 * r.width());
  // The shaft stops 0.6 of a head's length before the tip. That lies inside the head, which hides
  // the blunt end and keeps the tip sharp.
  p->drawLine(QPointF(r.x(), cy), QPointF(r.x() + r.width() - 0.6 * m, cy));
  p->setPen(Qt::NoPen);
  p->setBrush(c);
  const QPointF head[] = {tip, QPointF(r.x() + r.width() - m, cy - 0.62 * m),
                          QPointF(r.x() + r.width() - m, cy + 0.62 * m)};
  p->drawPolygon(head, 3);
  p->restore();
}

// Icons are drawn on a grid of 14 by 14 units and scaled to the rectangle, strokes included. A new
// kind needs its own case and must lie within the range checked first, or nothing is drawn.
void ChannelFeedDelegate::paintControlIcon(QPainter* p, ChannelControlKind kind, const QRectF& r, const QColor& c) {
  const int value = static_cast<int>(kind);
  if (value < 1 || value > 9) return;
  p->save();
  p->setRenderHint(QPainter::Antialiasing, true);
  p->translate(r.topLeft());
  const qreal scale = std::min(r.width(), r.height()) / 14.0;
  p->scale(scale, scale);
  p->setPen(QPen(c, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p->setBrush(Qt::NoBrush);
  const auto polyline = [p](std::initializer_list<QPointF> points) {
    const std::vector<QPointF> v(points);
    p->drawPolyline(v.data(), static_cast<int>(v.size()));
  };
  switch (kind) {
    case ChannelControlKind::sounding:
      p->save();
      p->setPen(Qt::NoPen);
      p->setBrush(c);
      p->drawEllipse(QRectF(1.6, 9.6, 2.8, 2.8));
      p->restore();
      // Angles are in sixteenths of a degree: from 5 degrees, over 80 degrees counter-clockwise.
      // Both arcs and the dot have their centre at (3, 11), which makes them look like waves
      // spreading from it.
      p->drawArc(QRectF(-1, 7, 8, 8), 5 * 16, 80 * 16);
      p->drawArc(QRectF(-5, 3, 16, 16), 5 * 16, 80 * 16);
      break;
    case ChannelControlKind::presence:
      p->drawEllipse(QRectF(4.4, 1.9, 5.2, 5.2));
      p->drawArc(QRectF(2, 8.5, 10, 9), 20 * 16, 140 * 16);
      break;
    case ChannelControlKind::request: {
      // The changed font does not leak out, as the restore at the end brings back the painter's
      // earlier state.
      QFont font = p->font();
      font.setPixelSize(13);
      font.setWeight(QFont::Bold);
      p->setFont(font);
      p->drawText(QRectF(0, -0.5, 14, 14), Qt::AlignCenter, QStringLiteral("?"));
      break;
    }
    case ChannelControlKind::answer:
      polyline({{12, 3}, {12, 8}, {3.5, 8}});
      polyline({{6.5, 4.8}, {3.5, 8}, {6.5, 11.2}});
      break;
    case ChannelControlKind::capability:
      for (const qreal y : {3.5, 7.0, 10.5}) {
        p->drawLine(QPointF(6, y), QPointF(12, y));
        // The round cap of the pen turns a single point into a visible dot.
        p->drawPoint(QPointF(3, y));
      }
      break;
    case ChannelControlKind::file: {
      const QPointF outline[] = {{3, 1.5}, {8.5, 1.5}, {11, 4}, {11, 12.5}, {3, 12.5}};
      p->drawPolygon(outline, 5);
      polyline({{8.5, 1.5}, {8.5, 4}, {11, 4}});
      break;
    }
    case ChannelControlKind::mail:
      p->drawRoundedRect(QRectF(1.5, 3, 11, 8), 1.2, 1.2);
      polyline({{1.8, 3.6}, {7, 7.6}, {12.2, 3.6}});
      break;
    case ChannelControlKind::receipt: {
      const qreal offset = (14 - 10.4) / 2;
      p->drawEllipse(QRectF(offset, offset, 10.4, 10.4));
      polyline({{4.5, 7.2}, {6.4, 9}, {9.6, 5.2}});
      break;
    }
    case ChannelControlKind::localNote:
      p->drawRoundedRect(QRectF(2, 2, 10, 10), 1.5, 1.5);
      p->drawLine(QPointF(4.5, 5.5), QPointF(9.5, 5.5));
      p->drawLine(QPointF(4.5, 8.5), QPointF(8, 8.5));
      break;
    default: break;
  }
  p->restore();
}

// Paints from the back to the front: background, fold line, texts, dividing line, focus ring. The
// row's rectangles and texts come from paintedFor, and this method sets pen and font before each
// text.
void ChannelFeedDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChannelFeedRow* r = feedRowOf(index);
  if (!r) return;
  // Must stay in scope until the end, since layout is a bare pointer into it.
  const auto painted = paintedFor(*r, option.rect.width());
  const Layout* layout = painted->layout.get();
  const bool focusRing = option.state.testFlag(QStyle::State_HasFocus) && view_ && view_->hasFocus();
  p->save();
  p->setClipRect(option.rect);
  // From here on coordinates are relative to the row, as layoutFor gives them.
  p->translate(option.rect.topLeft());
  p->setRenderHint(QPainter::Antialiasing, true);
  const QRect local(0, 0, option.rect.width(), option.rect.height());
  if (r->kind == ChannelFeedRowKind::DayHeading) {
    p->fillRect(local, QColor(127, 127, 127, 48));
    p->setFont(metaBoldFont_);
    p->setPen(text_);
    drawTextLine(p, painted->heading);
    p->restore();
    return;
  }
  // A selected row shows the stronger tint alone; the weaker one for transmitted rows is not laid
  // over it.
  if (option.state.testFlag(QStyle::State_Selected)) {
    p->fillRect(local, feedAlpha(accent_, 46));
  } else if (r->transmitted) {
    p->fillRect(local, feedAlpha(accent_, 20));
  }
  // Stands at 14 to 16, in the wider left margin of 28 that rows inside a fold get.
  if (r->inFold) p->fillRect(QRect(14, 0, 2, local.height()), feedAlpha(line_, 200));
  switch (r->kind) {
    case ChannelFeedRowKind::Session:
      p->setFont(metaFont_);
      p->setPen(dim_);
      drawTextLine(p, painted->heading);
      break;
    case ChannelFeedRowKind::FileRun: {
      const QRectF m = layout->foldMarkRect;
      const qreal x = m.x();
      const qreal y = m.y();
      const qreal w = m.width();
      const qreal h = m.height();
      p->setPen(Qt::NoPen);
      p->setBrush(dim_);
      if (r->foldExpanded) {
        const QPointF down[] = {{x, y + 1}, {x + w / 2, y + h}, {x + w, y + 1}};
        p->drawPolygon(down, 3);
      } else {
        const QPointF right[] = {{x + 1, y}, {x + w, y + h / 2}, {x + 1, y + h}};
        p->drawPolygon(right, 3);
      }
      p->setBrush(Qt::NoBrush);
      p->setFont(metaFont_);
      p->setPen(dim_);
      drawTextLine(p, painted->heading);
      break;
    }
    default: {
      p->setFont(metaBoldFont_);
      p->setPen(text_);
      if (layout->hasRoute) {
        drawTextLine(p, painted->routeFrom);
        paintRouteArrow(p, layout->arrowRect, text_);
        drawTextLine(p, painted->routeTo);
      } else {
        drawTextLine(p, painted->title);
      }
      p->setFont(tinyFont_);
      p->setPen(dim_);
      drawTextLine(p, painted->time);
      if (layout->tagRect.isValid()) {
        p->setPen(QPen(feedAlpha(dim_, 150), 1, Qt::SolidLine));
        p->setBrush(Qt::NoBrush);
        const QRectF plate = QRectF(layout->tagRect).adjusted(0.5, 0.5, -0.5, -0.5);
        p->drawRoundedRect(plate, 3, 3);
        p->setPen(dim_);
        drawTextLine(p, painted->tag);
      }
      if (layout->operationRect.isValid()) {
        p->setPen(dim_);
        drawTextLine(p, painted->operation);
      }
      if (layout->badgeRect.isValid()) {
        const QColor tone = toneColor(r->tone);
        const qreal radius = layout->badgeRect.height() / 2.0;
        p->setPen(Qt::NoPen);
        p->setBrush(feedAlpha(tone, 40));
        p->drawRoundedRect(layout->badgeRect, radius, radius);
        p->setBrush(Qt::NoBrush);
        p->setFont(tinyBoldFont_);
        p->setPen(tone);
        drawTextLine(p, painted->badge);
      }
      if (r->control != ChannelControlKind::none) {
        paintControlIcon(p, r->control, layout->controlIconRect, dim_);
        p->setFont(metaFont_);
        p->setPen(dim_);
        drawTextLine(p, painted->controlLabel);
      } else if (layout->bodyLayout) {
        // The pen gives the text its colour, so a damaged message is dimmed without building
        // another layout.
        p->setPen(r->damaged ? dim_ : text_);
        layout->bodyLayout->draw(p, layout->bodyRect.topLeft());
      }
      if (layout->summaryLayout) {
        p->setPen(dim_);
        layout->summaryLayout->draw(p, layout->summaryRect.topLeft());
      }
      p->setFont(tinyFont_);
      for (std::size_t i = 0; i < layout->copyLines.size(); ++i) {
        const CopyLine& copy = layout->copyLines[i];
        const QRect& line = copy.rect;
        p->fillRect(QRect(line.left() - 5, line.top(), 3, line.height()), copy.rejected ? bad_ : feedAlpha(dim_, 120));
        p->setPen(copy.rejected ? bad_ : dim_);
        drawTextLine(p, painted->copies[i]);
      }
      if (layout->factsLayout) {
        // The pen colours the values; the labels keep the dim colour that layoutFor wrote into
        // their format ranges.
        p->setPen(text_);
        layout->factsLayout->draw(p, layout->factsRect.topLeft());
      }
      break;
    }
  }
  // On the middle of the last pixel row, so the line stays one crisp pixel.
  p->setPen(QPen(feedAlpha(line_, 110), 1));
  p->drawLine(QPointF(0, local.height() - 0.5), QPointF(local.width(), local.height() - 0.5));
  if (focusRing) {
    p->setPen(QPen(accent_, 2));
    p->setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on the rectangle. On a row 40 high the ring covers 0 to 39 and
    // leaves the last pixel row to the dividing line.
    p->drawRect(local.adjusted(1, 1, -1, -2));
  }
  p->restore();
}

// --- View ---

ChannelFeedView::ChannelFeedView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("channelHistory"));
  setAccessibleName(tr("Channel history"));
  model_ = new ChannelFeedModel(this);
  setModel(model_);
  delegate_ = new ChannelFeedDelegate(this);
  setItemDelegate(delegate_);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUniformItemSizes(false);
  setResizeMode(QListView::Adjust);
  setTabKeyNavigation(false);
  setFocusPolicy(Qt::StrongFocus);
  setAutoScroll(false);
  verticalScrollBar()->setSingleStep(28);
  emptyNote_ = new QLabel(tr("Nothing heard yet. Every frame the radio hears or sends on the channel appears here, "
                             "newest at the bottom, with who sent it, its waveform and how well it was received. "
                             "Start the radio to listen."),
                          viewport());
  emptyNote_->setObjectName(QStringLiteral("channelFeedEmpty"));
  emptyNote_->setTextFormat(Qt::PlainText);
  emptyNote_->setWordWrap(true);
  emptyNote_->setAlignment(Qt::AlignCenter);
  auto* emptyLayout = new QVBoxLayout(viewport());
  emptyLayout->setContentsMargins(40, 24, 40, 24);
  emptyLayout->addWidget(emptyNote_);
  // Checked after each kind of model change connected below, so the note shows exactly while there
  // are no rows.
  const auto showEmptyNote = [this] { emptyNote_->setVisible(model_->rowCount() == 0); };
  for (auto change : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(model_, change, emptyNote_, showEmptyNote);
  }
  connect(model_, &QAbstractItemModel::modelReset, emptyNote_, showEmptyNote);
  connect(model_, &QAbstractItemModel::layoutChanged, emptyNote_, showEmptyNote);
  showEmptyNote();
  newestButton_ = new QPushButton(tr("\u2193 Newest"), this);
  newestButton_->setObjectName(QStringLiteral("channelNewestButton"));
  newestButton_->setAccessibleName(tr("Jump to the newest entry"));
  newestButton_->setToolTip(tr("Scroll to the newest entry."));
  newestButton_->hide();
  connect(newestButton_, &QPushButton::clicked, this, [this] {
    scrollToNewest();
    setFocus(Qt::OtherFocusReason);
  });
  // A scroll by the user decides whether the view stays pinned to the newest entry. Moves made by
  // the view itself are marked with programmaticScroll_ and leave pinned_ to the code that made
  // them.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (!programmaticScroll_) {
      const bool now = atBottom();
      if (now != pinned_) {
        pinned_ = now;
        Q_EMIT pinnedChanged(pinned_);
      }
    }
    updateNewestButton();
  });
  // When content grows or the view shrinks while pinned, the end moves and the view goes after it.
  // During applyFeedChange quiet_ holds this back, since that method sets the position itself.
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    if (pinned_ && !quiet_) scrollToNewest();
    updateNewestButton();
  });
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!quiet_) Q_EMIT selectedIdChanged(selectedId());
  });
  // Rows after a removal move up; the base view hears of it after the fact.
  connect(model_, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int) {
    staleFrom(first);
  });
  // A new order can move any row, so the tops are counted again from the first.
  connect(model_, &QAbstractItemModel::layoutChanged, this, [this] { staleFrom(0); });
  connect(model_, &QAbstractItemModel::rowsMoved, this, [this] { staleFrom(0); });
}

// --- Row layout ---

void ChannelFeedView::staleFrom(int row) { validTops_ = std::min(validTops_, std::max(row, 0)); }

// Brings tops_ up to date; whoever reads tops_ must call it first. Entry i is the top of row i,
// and one extra entry at the end holds the total height: heights 30, 50 and 20 give 0, 30, 80,
// 100. The first validTops_ rows are still right, so after a change in row 1 the entry 30 is kept
// and the later ones are added up again.
void ChannelFeedView::ensureTops() const {
  const int count = model_->rowCount();
  const int width = viewport()->width();
  const int style = delegate_->styleKey();
  // Another width or style can change any height, so nothing of the old table is kept.
  if (width != topsWidth_ || style != topsStyle_) {
    topsWidth_ = width;
    topsStyle_ = style;
    validTops_ = 0;
  }
  validTops_ = std::min(validTops_, count);
  if (validTops_ == count && tops_.size() == static_cast<std::size_t>(count) + 1) return;
  tops_.resize(static_cast<std::size_t>(count) + 1);
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = QRect(0, 0, width, 0);
  for (int i = validTops_; i < count; ++i) {
    const ChannelFeedRow& row = model_->row(i);
    // Rows measured before cost a read; only new or changed ones are measured.
    const int height = row.hintWidth == width && row.hintStyle == style
                           ? row.hintHeight
                           : delegate_->sizeHint(option, model_->index(i, 0)).height();
    tops_[static_cast<std::size_t>(i) + 1] = tops_[static_cast<std::size_t>(i)] + height;
  }
  validTops_ = count;
}

// Never reads an empty table: ensureTops leaves at least one entry, and that is 0 when there are
// no rows.
int ChannelFeedView::contentHeight() const {
  ensureTops();
  return tops_.back();
}

// The first top greater than y belongs to the next row, hence the - 1. With tops 0, 30, 80, 100, y
// = 29 gives row 0 and y = 30 gives row 1. Above the first row and from 100 on it gives -1.
int ChannelFeedView::rowAtContentY(int y) const {
  ensureTops();
  if (y < 0 || y >= tops_.back()) return -1;
  const auto at = std::upper_bound(tops_.begin(), tops_.end(), y);
  return static_cast<int>(at - tops_.begin()) - 1;
}

// Turns content coordinates into viewport coordinates by taking off the scroll position, so a row
// scrolled out at the top has a negative y.
QRect ChannelFeedView::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != model_ || index.row() >= model_->rowCount()) return {};
  ensureTops();
  const auto r = static_cast<std::size_t>(index.row());
  return {0, tops_[r] - verticalOffset(), viewport()->width(), tops_[r + 1] - tops_[r]};
}

QModelIndex ChannelFeedView::indexAt(const QPoint& point) const {
  if (point.x() < 0 || point.x() >= viewport()->width()) return {};
  const int row = rowAtContentY(point.y() + verticalOffset());
  return row < 0 ? QModelIndex() : model_->index(row, 0);
}

void ChannelFeedView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.model() != model_ || index.row() >= model_->rowCount()) return;
  ensureTops();
  const auto r = static_cast<std::size_t>(index.row());
  const int top = tops_[r];
  const int bottom = tops_[r + 1];
  const int height = viewport()->height();
  QScrollBar* bar = verticalScrollBar();
  int value = bar->value();
  switch (hint) {
    case PositionAtTop: value = top; break;
    case PositionAtBottom: value = bottom - height; break;
    case PositionAtCenter: value = top - (height - (bottom - top)) / 2; break;
    case EnsureVisible:
      if (top < value) {
        value = top;
      } else if (bottom > value + height) {
        // A row taller than the viewport is shown from its top: top 500, bottom 900 and height 300
        // give min(500, 600) = 500. A smaller row is moved up just far enough to show its end.
        value = std::min(top, bottom - height);
      }
      break;
  }
  // The scroll bar limits the value to its range, so the sums above need no bounds of their own.
  bar->setValue(value);
}

void ChannelFeedView::doItemsLayout() {
  ensureTops();
  // Goes past QListView to its base, because rows are placed from tops_ and not by the list view's
  // own arrangement.
  QAbstractItemView::doItemsLayout();
  // The scroll bar comes or goes now rather than at the next paint, so the
  // rows are measured again at once for the width they will show at.
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(this, &request);
  if (viewport()->width() != topsWidth_) {
    ensureTops();
    QAbstractItemView::doItemsLayout();
  }
}

// The tops are marked first, so that geometry asked for during the base reset is measured for the
// new content.
void ChannelFeedView::reset() {
  staleFrom(0);
  QAbstractItemView::reset();
}

void ChannelFeedView::updateGeometries() {
  QScrollBar* bar = verticalScrollBar();
  const int height = viewport()->height();
  bar->setPageStep(height);
  // The furthest position is the one that shows the end of the content: 1000 of content in 400 of
  // height gives 0 to 600. Content that fits gives an empty range, which atBottom takes as being
  // at the end.
  bar->setRange(0, std::max(0, contentHeight() - height));
  horizontalScrollBar()->setRange(0, 0);
  QAbstractItemView::updateGeometries();
}

int ChannelFeedView::horizontalOffset() const { return 0; }

int ChannelFeedView::verticalOffset() const { return verticalScrollBar()->value(); }

// Shifts the pixels already painted, and child widgets such as the action strip with them; just
// the uncovered part is painted again.
void ChannelFeedView::scrollContentsBy(int dx, int dy) { viewport()->scroll(dx, dy); }

// Paints the rows that cross the area to be redrawn, starting from the one at its top edge.
void ChannelFeedView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  // Selection, focus and hover are taken out of the shared state; selection and focus are then set
  // again for each row that has them.
  const QStyle::State base = option.state & ~(QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver);
  const QRect area = event->rect();
  const int offset = verticalOffset();
  const int count = model_->rowCount();
  ensureTops();
  int first = rowAtContentY(area.top() + offset);
  // No row at that point means either below the content, with nothing to paint, or above it, where
  // painting starts at the first row.
  if (first < 0) {
    if (area.top() + offset >= 0) return;
    first = 0;
  }
  const QModelIndex current = currentIndex();
  const bool focus = hasFocus() || viewport()->hasFocus();
  for (int r = first; r < count && tops_[static_cast<std::size_t>(r)] - offset <= area.bottom(); ++r) {
    const QModelIndex index = model_->index(r, 0);
    option.rect = visualRect(index);
    option.state = base;
    if (selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
    if (focus && index == current) option.state |= QStyle::State_HasFocus;
    delegate_->paint(&painter, option, index);
  }
}

// Searches from the neighbour of from and not from from itself, so -1 with a step of 1 finds the
// first stop. The step must not be 0. It gives -1 when there is no stop in that direction.
int ChannelFeedView::nearestStop(int from, int step) const {
  for (int i = from + step; i >= 0 && i < model_->rowCount(); i += step) {
    if (rowIsStop(i)) return i;
  }
  return -1;
}

// Serves the base class's own cursor movement; plain keys are handled by moveCurrent. Day headings
// are passed over, and when there is no stop to go to the current row stays.
QModelIndex ChannelFeedView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
  const int count = model_->rowCount();
  if (count == 0) return {};
  const int cur = currentIndex().isValid() ? currentIndex().row() : -1;
  int target = cur;
  switch (action) {
    case MoveUp:
    case MovePrevious: target = cur < 0 ? lastStop() : nearestStop(cur, -1); break;
    case MoveDown:
    case MoveNext: target = cur < 0 ? lastStop() : nearestStop(cur, 1); break;
    case MoveHome: target = nearestStop(-1, 1); break;
    case MoveEnd: target = lastStop(); break;
    case MovePageUp:
    case MovePageDown: {
      ensureTops();
      const int from = cur < 0 ? contentHeight() - 1 : tops_[static_cast<std::size_t>(cur)];
      const int y = from + (action == MovePageUp ? -1 : 1) * viewport()->height();
      const int row = rowAtContentY(std::clamp(y, 0, std::max(contentHeight() - 1, 0)));
      // Landing on a heading, it looks back towards where the cursor came from. Paging up onto a
      // heading in row 0 thus goes to row 1, where searching further up would find nothing.
      target = rowIsStop(row) ? row : nearestStop(row, action == MovePageUp ? 1 : -1);
      break;
    }
    case MoveLeft:
    case MoveRight: break;
  }
  if (target < 0) target = cur;
  return target < 0 ? QModelIndex() : model_->index(target, 0);
}

// Takes a rectangle in viewport coordinates and selects the selectable rows it touches. An empty
// selection is passed on too, so a command that clears still clears when the rectangle meets no
// row.
void ChannelFeedView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  const QRect area = rect.normalized();
  QItemSelection selection;
  if (area.right() >= 0 && area.left() < viewport()->width()) {
    const int offset = verticalOffset();
    const int height = contentHeight();
    const int a = rowAtContentY(std::max(area.top() + offset, 0));
    const int b = rowAtContentY(std::min(area.bottom() + offset, height - 1));
    for (int r = a; a >= 0 && b >= 0 && r <= b; ++r) {
      const QModelIndex index = model_->index(r, 0);
      if (model_->flags(index).testFlag(Qt::ItemIsSelectable)) selection.select(index, index);
    }
  }
  selectionModel()->select(selection, command);
}

QRegion ChannelFeedView::visualRegionForSelection(const QItemSelection& selection) const {
  QRegion region;
  const QRect shown = viewport()->rect();
  for (const QItemSelectionRange& range : selection) {
    if (range.model() != model_ || range.parent().isValid()) continue;
    const int last = std::min(range.bottom(), model_->rowCount() - 1);
    if (range.top() > last) continue;
    const QRect top = visualRect(model_->index(range.top(), 0));
    const QRect bottom = visualRect(model_->index(last, 0));
    // The rows of a range lie directly under one another, so one rectangle from the first to the
    // last covers them without visiting each.
    region += QRect(top.topLeft(), bottom.bottomRight()).intersected(shown);
  }
  return region;
}

void ChannelFeedView::rowsInserted(const QModelIndex& parent, int start, int end) {
  if (!parent.isValid()) staleFrom(start);
  QAbstractItemView::rowsInserted(parent, start, end);
  scheduleDelayedItemsLayout();
}

void ChannelFeedView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  // The rows are still in the model here. If the tops are counted again before the removal is
  // done, they cover the old rows, which is why the constructor marks them once more on
  // rowsRemoved.
  if (!parent.isValid()) staleFrom(start);
  QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
  scheduleDelayedItemsLayout();
}

void ChannelFeedView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                  const QList<int>& roles) {
  // A changed row may have changed its height (details, a new copy).
  if (topLeft.isValid() && !topLeft.parent().isValid()) {
    staleFrom(topLeft.row());
    scheduleDelayedItemsLayout();
  }
  QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

bool ChannelFeedView::atBottom() const {
  const QScrollBar* bar = verticalScrollBar();
  if (bar->maximum() <= bar->minimum()) return true;
  // A few pixels short of the end still count as the end, and a little more with larger text: with
  // a maximum of 600 and normal text, 592 is enough.
  int tolerance = 8;
  const UiTextSize size = savedTextSize();
  if (size == UiTextSize::Large) tolerance = 9;
  if (size == UiTextSize::ExtraLarge) tolerance = 10;
  return bar->value() >= bar->maximum() - tolerance;
}

// Pins the view as well as scrolling it. The flag keeps the scroll bar's handler from judging the
// pin during the move, and the signal is sent only when the view was not pinned before.
void ChannelFeedView::scrollToNewest() {
  programmaticScroll_ = true;
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  programmaticScroll_ = false;
  if (!pinned_) {
    pinned_ = true;
    Q_EMIT pinnedChanged(true);
  }
  updateNewestButton();
}

void ChannelFeedView::showNewest() {
  scrollToNewest();
  // Goes to the end a second time for content that settles later. If the reader has scrolled away
  // in the meantime, pinned_ is false and the view is left alone.
  QTimer::singleShot(150, this, [this] {
    if (model_->rowCount() > 0 && pinned_) scrollToNewest();
  });
}

void ChannelFeedView::settleLayout() { executeDelayedItemsLayout(); }

void ChannelFeedView::updateNewestButton() {
  if (pinned_ || model_->rowCount() == 0) {
    // isVisibleTo asks whether the button itself is hidden, even while the view as a whole is not
    // on screen.
    if (newestButton_->isVisibleTo(this)) newestButton_->hide();
    reserveNewestStrip(false);
    return;
  }
  newestButton_->show();
  // The strip must be reserved before the button is placed, since placeNewestButton reads its
  // height from the margins.
  reserveNewestStrip(true);
  placeNewestButton();
  newestButton_->raise();
}

int ChannelFeedView::newestStripHeight() const { return newestButton_->sizeHint().height() + 2 * kNewestStripPad; }

void ChannelFeedView::reserveNewestStrip(bool reserve) {
  // The button sits in a strip of its own under the rows: floating over the
  // viewport it hid whatever row stood at the bottom.
  const int strip = reserve ? newestStripHeight() : 0;
  // New margins resize the viewport, so they are set just when the value differs; repeated calls
  // from the scroll handlers then cause no new layout.
  if (viewportMargins().bottom() != strip) setViewportMargins(0, 0, 0, strip);
}

void ChannelFeedView::placeNewestButton() {
  newestButton_->adjustSize();
  const QRect g = viewport()->geometry();
  const int strip = viewportMargins().bottom();
  // Centred in the strip: a viewport ending at 400 with a strip of 36 and a button of 28 gives
  // 404. Without a strip the button stands 12 pixels inside the viewport's lower right corner.
  const int y = strip > 0 ? g.y() + g.height() + (strip - newestButton_->height()) / 2
                          : g.y() + g.height() - 1 - newestButton_->height() - 12;
  newestButton_->move(g.x() + g.width() - 1 - newestButton_->width() - 12, y);
}

void ChannelFeedView::setFeed(std::vector<ChannelFeedRow> rows) { setFeedFrom(0, std::move(rows)); }

void ChannelFeedView::setFeedFrom(int from, std::vector<ChannelFeedRow> rows) {
  ChannelFeedChange change;
  change.from = from;
  change.tail = std::move(rows);
  applyFeedChange(std::move(change));
}

// Applies new data without moving what the reader looks at. A pinned or empty view goes to the
// end; otherwise the row at the top edge is remembered by id and put back at the same height
// afterwards. The id is used because the change may give the row another number.
void ChannelFeedView::applyFeedChange(ChannelFeedChange change) {
  const bool follow = pinned_ || model_->rowCount() == 0;
  QString anchorId;
  int anchorTop = 0;
  if (!follow) {
    QModelIndex hit = indexAt(QPoint(viewport()->width() / 2, 0));
    if (!hit.isValid()) hit = indexAt(QPoint(viewport()->width() / 2, 4));
    // A day heading at the top passes the role of anchor to the row below it, if there is one.
    if (hit.isValid() && model_->row(hit.row()).kind == ChannelFeedRowKind::DayHeading &&
        hit.row() + 1 < model_->rowCount()) {
      hit = model_->index(hit.row() + 1, 0);
    }
    if (hit.isValid()) {
      anchorId = model_->row(hit.row()).id;
      anchorTop = visualRect(hit).top();
    }
  }
  // Until the position is settled, selection changes are not announced and the range handler does
  // not scroll.
  quiet_ = true;
  model_->applyChange(std::move(change));
  // Runs the pending layout now. Scroll range and row tops below would otherwise still be those of
  // the old content.
  settleLayout();
  if (follow) {
    programmaticScroll_ = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    programmaticScroll_ = false;
    pinned_ = true;
    quiet_ = false;
    updateNewestButton();
    return;
  }
  if (!anchorId.isEmpty()) {
    const int at = model_->indexOfId(anchorId);
    if (at >= 0) {
      programmaticScroll_ = true;
      // If the anchor stood at -12 and 80 pixels of rows came in above it, it now stands at 68.
      // The difference of 80 is added to the scroll position and brings it back to -12.
      const int moved = visualRect(model_->index(at, 0)).top() - anchorTop;
      verticalScrollBar()->setValue(verticalScrollBar()->value() + moved);
      programmaticScroll_ = false;
    }
    // The content may have become shorter, so the place that was kept can now be the end.
    pinned_ = atBottom();
  }
  quiet_ = false;
  updateNewestButton();
}

// The delegate changes mode before the layout is scheduled, since its style key decides which
// stored heights still hold. syncActions removes the strip, which advanced mode does not show.
void ChannelFeedView::setAdvanced(bool advanced) {
  if (advanced == advanced_) return;
  advanced_ = advanced;
  delegate_->setAdvanced(advanced);
  syncActions();
  scheduleDelayedItemsLayout();
  viewport()->update();
}

QString ChannelFeedView::selectedId() const {
  const QModelIndexList selected = selectionModel()->selectedIndexes();
  return selected.isEmpty() ? QString() : selected.first().data(ChannelFeedModel::IdRole).toString();
}

QString ChannelFeedView::currentId() const {
  return currentIndex().isValid() ? currentIndex().data(ChannelFeedModel::IdRole).toString() : QString();
}

// Selects from code without sending selectedIdChanged. An empty or unknown id clears the
// selection, and a row already selected is left as it is.
void ChannelFeedView::selectId(const QString& id) {
  const int at = id.isEmpty() ? -1 : model_->indexOfId(id);
  quiet_ = true;
  if (at >= 0) {
    if (selectedId() != id) {
      selectionModel()->setCurrentIndex(model_->index(at, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
  } else if (selectionModel()->hasSelection()) {
    selectionModel()->clearSelection();
  }
  quiet_ = false;
}

void ChannelFeedView::clearSelectionQuietly() {
  quiet_ = true;
  selectionModel()->clearSelection();
  quiet_ = false;
}

// Setting a null index widget makes the view let go of the old strip, so the pointer is cleared at
// once and not used again.
void ChannelFeedView::dropActions() {
  if (actionsIndex_.isValid() && actions_) setIndexWidget(actionsIndex_, nullptr);
  actions_ = nullptr;
  actionsIndex_ = QPersistentModelIndex();
}

// Makes the strip match the selection at the time of the call: there is one in simple mode, for a
// selected row with valid details. The persistent index follows its row when rows are added above
// it.
void ChannelFeedView::syncActions() {
  const QModelIndexList selected = selectionModel()->selectedIndexes();
  if (advanced_ || selected.isEmpty()) return dropActions();
  const QModelIndex index = selected.first();
  const ChannelFeedRow& row = model_->row(index.row());
  if (!row.details.valid) return dropActions();
  // The same row keeps its strip and just gets new details, so a button that has the keyboard
  // focus does not lose it.
  if (actions_ && actionsIndex_ == index) {
    actions_->setDetails(row.details);
    return;
  }
  dropActions();
  auto* strip = new ChannelFeedActions(row.details);
  connect(strip, &ChannelFeedActions::openChatRequested, this, &ChannelFeedView::openChatRequested);
  connect(strip, &ChannelFeedActions::diagnosticsRequested, this, &ChannelFeedView::diagnosticsRequested);
  // The strip was made without a parent; from here on the view owns it and places it through
  // updateEditorGeometry.
  setIndexWidget(index, strip);
  actions_ = strip;
  actionsIndex_ = index;
  // Tab goes from the list to the first button and then to the second, wherever the strip was
  // created.
  setTabOrder(this, strip->openChatButton());
  setTabOrder(strip->openChatButton(), strip->diagnosticsButton());
}

// Adds the frame on both sides and the scroll bar to the row width that the delegate measured, as
// the rows get what those leave.
int ChannelFeedView::routeMinimumWidth() const {
  return delegate_->routeMinimum() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
}

// The rows a cursor may rest on. Positions outside the model give false, so callers can pass the
// -1 of a failed search.
bool ChannelFeedView::rowIsStop(int position) const {
  return position >= 0 && position < model_->rowCount() &&
         model_->row(position).kind != ChannelFeedRowKind::DayHeading;
}

int ChannelFeedView::lastStop() const {
  for (int i = model_->rowCount() - 1; i >= 0; --i) {
    if (rowIsStop(i)) return i;
  }
  return -1;
}

// Handles plain navigation keys. Without a current row, up and down start at the last stop. It
// does nothing if there is no stop at all or none in that direction.
void ChannelFeedView::moveCurrent(int key) {
  const int count = model_->rowCount();
  if (count == 0) return;
  const int cur = currentIndex().isValid() ? currentIndex().row() : -1;
  int first = -1;
  for (int i = 0; i < count && first < 0; ++i) {
    if (rowIsStop(i)) first = i;
  }
  const int last = lastStop();
  if (last < 0) return;
  int target = -1;
  switch (key) {
    case Qt::Key_Home: target = first; break;
    case Qt::Key_End: target = last; break;
    case Qt::Key_Up: target = cur < 0 ? last : nearestStop(cur, -1); break;
    case Qt::Key_Down: target = cur < 0 ? last : nearestStop(cur, 1); break;
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
      const int step = key == Qt::Key_PageUp ? -1 : 1;
      int s = cur < 0 ? last : cur;
      int acc = 0;
      while (true) {
        const int p = nearestStop(s, step);
        // The rows ran out before a page was full, so the last stop reached becomes the target.
        if (p < 0) {
          target = s;
          break;
        }
        acc += visualRect(model_->index(p, 0)).height();
        // A page is the viewport's height less 24 pixels. In a viewport of 324, rows of 100 add up
        // to 300 at the third, which becomes the target. Headings passed on the way are not
        // counted.
        if (acc >= viewport()->height() - 24) {
          target = p;
          break;
        }
        s = p;
      }
      break;
    }
    default: return;
  }
  if (target < 0) return;
  const QModelIndex index = model_->index(target, 0);
  const bool fold = model_->row(target).kind == ChannelFeedRowKind::FileRun;
  // In advanced mode the selection moves with the cursor. In simple mode, and on a file run, just
  // the current row moves and the selection stays.
  if (advanced_ && !fold) {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  } else {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  }
  scrollTo(index, QAbstractItemView::EnsureVisible);
}

// Toggles the selection of the current row, or asks for a fold to be opened or closed. Without a
// current row it first takes the last stop and then acts on it.
void ChannelFeedView::activateCurrent() {
  if (!currentIndex().isValid()) {
    const int last = lastStop();
    if (last < 0) return;
    selectionModel()->setCurrentIndex(model_->index(last, 0), QItemSelectionModel::NoUpdate);
  }
  const QModelIndex index = currentIndex();
  const ChannelFeedRow& row = model_->row(index.row());
  if (row.kind == ChannelFeedRowKind::FileRun) {
    Q_EMIT foldActivated(row.id);
    return;
  }
  if (row.kind == ChannelFeedRowKind::DayHeading) return;
  const auto command = selectionModel()->isSelected(index) ? QItemSelectionModel::Deselect
                                                           : QItemSelectionModel::ClearAndSelect;
  selectionModel()->select(index, command | QItemSelectionModel::Rows);
  const QString id = row.id;
  // Waits for the next turn of the event loop, so that changes set off by the selection are in
  // place. The id is looked up again then, as the row may have moved or gone.
  QTimer::singleShot(0, this, [this, id] {
    const int at = model_->indexOfId(id);
    if (at >= 0) scrollTo(model_->index(at, 0), QAbstractItemView::EnsureVisible);
  });
}

// File runs fold and day headings swallow the click. In simple mode a plain click on the selected
// row takes the selection away; other clicks are left to QListView.
void ChannelFeedView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  if (!index.isValid()) return QListView::mousePressEvent(event);
  const ChannelFeedRow& row = model_->row(index.row());
  if (row.kind == ChannelFeedRowKind::FileRun) {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    Q_EMIT foldActivated(row.id);
    event->accept();
    return;
  }
  if (row.kind == ChannelFeedRowKind::DayHeading) {
    event->accept();
    return;
  }
  if (advanced_ || event->modifiers() != Qt::NoModifier || !selectionModel()->isSelected(index)) {
    return QListView::mousePressEvent(event);
  }
  selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  // The row stays current after it is deselected, so the keyboard goes on from where the click
  // was.
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  event->accept();
}

void ChannelFeedView::keyPressEvent(QKeyEvent* event) {
  // Keys on the number pad carry a modifier of their own, which is masked out so that they work
  // like the main ones. Combinations with Shift, Ctrl or Alt go to the base class.
  if ((event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    switch (event->key()) {
      case Qt::Key_Space:
      case Qt::Key_Return:
      case Qt::Key_Enter:
        activateCurrent();
        event->accept();
        return;
      case Qt::Key_Home:
      case Qt::Key_End:
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
        moveCurrent(event->key());
        event->accept();
        return;
      default: break;
    }
  }
  QAbstractItemView::keyPressEvent(event);
}

void ChannelFeedView::focusInEvent(QFocusEvent* event) {
  // Coming in by keyboard, the newest stop becomes current so that there is a row to carry the
  // focus ring; nothing is selected. A mouse click picks its own row and is left out.
  if (!currentIndex().isValid() && event->reason() != Qt::MouseFocusReason) {
    const int last = lastStop();
    if (last >= 0) selectionModel()->setCurrentIndex(model_->index(last, 0), QItemSelectionModel::NoUpdate);
  }
  QListView::focusInEvent(event);
}

void ChannelFeedView::resizeEvent(QResizeEvent* event) {
  const int oldWidth = event->oldSize().width();
  QListView::resizeEvent(event);
  // Wrapping depends on the width alone, so a change of height needs no new layout of the rows.
  if (oldWidth != event->size().width()) scheduleDelayedItemsLayout();
  placeNewestButton();
}

// Font, palette and style changes all lead to refreshStyle. The rows are then laid out again, and
// the new minimum width is announced if it differs from the last one announced here.
void ChannelFeedView::changeEvent(QEvent* event) {
  QListView::changeEvent(event);
  const auto type = event->type();
  if (type == QEvent::PaletteChange || type == QEvent::FontChange || type == QEvent::StyleChange) {
    delegate_->refreshStyle();
    scheduleDelayedItemsLayout();
    viewport()->update();
    const int width = routeMinimumWidth();
    if (width != lastRouteMinimum_) {
      lastRouteMinimum_ = width;
      Q_EMIT routeMinimumWidthChanged(width);
    }
  }
}

}  // namespace tandrel::desktop
