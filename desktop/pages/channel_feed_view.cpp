/*
 * Draws a scrolling feed of rows of differing heights and keeps the reader's place in it while
 * rows are added, changed or removed. The delegate computes one geometry per row, used both for
 * its height and for painting, and stores the height in the model under a width and a style key.
 * The view sums those heights into a table of row tops that scrolling, hit tests, painting and
 * selection read, and rebuilds the table from the first stale row when next asked. A new feed
 * enters through applyFeedChange, which either follows the newest row or holds the row at the top
 * still. Current index and selection are separate states: the current row is the keyboard
 * position, while selection is what selectedIdChanged reports.
 */
#include "desktop/pages/channel_feed_view.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QTextLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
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

// Measuring and painting share these pixel sizes, so a change here moves row heights, text and the
// button strip together.
constexpr int kPad = 6;
constexpr int kStripe = 4;
constexpr int kActionsHeight = 34;
constexpr int kGap = 8;

// The tone's number is the index into the names, so their order has to follow the enum's; a value
// outside 0 to 5 is clamped to the nearest end. The theme is read on each call, so a new theme
// shows at the next paint.
QColor toneColor(ChannelTone tone) {
  static const char* names[] = {"dim", "good", "accent", "warn", "bad", "accent2"};
  const int at = std::clamp(static_cast<int>(tone), 0, 5);
  return QColor(themeColor(savedTheme(), QString::fromLatin1(names[at])));
}

// Gives null for an index of another model, an invalid index or a row past the end, which paint
// takes as nothing to draw. The pointer leads into the model's own row, so don't keep it across a
// model change.
const ChannelFeedRow* rowOf(const QModelIndex& index) {
  const auto* model = qobject_cast<const ChannelFeedModel*>(index.model());
  if (!model || !index.isValid() || index.row() >= model->rowCount()) return nullptr;
  return &model->row(index.row());
}

QString factsLine(const ChannelFeedDetails& d) {
  QStringList parts;
  // Empty facts are left out together with their separator, so no doubled separators appear.
  for (const QString& part : {d.signal, d.waveform, d.heardBy, d.kind, d.length}) {
    if (!part.isEmpty()) parts << part;
  }
  return parts.join(kChannelFactSeparator);
}

QString headLine(const ChannelFeedRow& r) {
  // The time goes in unconditionally and stays first; the tag and the route join it only when they
  // have text.
  QStringList parts{r.time};
  if (!r.waveformTag.isEmpty()) parts << r.waveformTag;
  if (!r.route.isEmpty()) parts << r.route;
  return parts.join(QStringLiteral("  "));
}

QFont boldOf(QFont font) {
  font.setBold(true);
  return font;
}

// Height of text under the same wrap flags that paint passes to drawText; if the two sets of flags
// differ, text is cut off or leaves a gap. The box is 1 << 20 pixels tall so that height is no
// limit, and a width of zero or less counts as 1.
int wrappedHeight(const QFont& font, int width, const QString& text) {
  if (text.isEmpty()) return 0;
  return QFontMetrics(font).boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), Qt::TextWordWrap | Qt::TextWrapAnywhere, text).height();
}

// Lays text out in lines of the width, one under the other; the height.
int feedWrapLines(QTextLayout& layout, int width) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Lines are at least 20 pixels wide, so a very narrow or negative width still gives a usable
    // layout.
    line.setLineWidth(std::max(width, 20));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  // Line heights can be fractions; rounding the sum up keeps the last line from losing a pixel
  // row.
  return static_cast<int>(std::ceil(y));
}

// A text wrapped to at most three lines; what is cut off is counted in a
// note after a line separator, so a long frame cannot take over the feed.
struct FeedCappedText {
  QString shown;
  // Empty when the whole text fits; otherwise shown already ends with it, so painting shown is
  // enough.
  QString note;
  int height = 0;
};

// Wraps once to find where the third line ends, then wraps the shortened text again, because the
// note adds a line and so changes the height. A text that fits in three lines comes back
// unchanged.
FeedCappedText feedCappedWrap(const QString& text, const QFont& font, int width) {
  FeedCappedText out{text, {}, 0};
  QTextLayout layout(text, font);
  out.height = feedWrapLines(layout, width);
  if (layout.lineCount() <= 3) return out;
  const QTextLine third = layout.lineAt(2);
  // If the third line starts at character 80 and holds 40, the cut is at 120: characters 0 to 119
  // stay, and the note counts the rest from 120 on.
  const int cut = third.textStart() + third.textLength();
  // Counted in UTF-8 bytes rather than characters, so one accented letter in the cut part can add
  // two.
  out.note = QCoreApplication::translate("ChannelFeedDelegate", "\u2026 %1 more bytes").arg(text.mid(cut).toUtf8().size());
  // U+2028 forces a line break inside the layout without starting a new paragraph, which puts the
  // note on a line of its own.
  out.shown = text.left(cut).trimmed() + QChar(0x2028) + out.note;
  QTextLayout capped(out.shown, font);
  out.height = feedWrapLines(capped, width);
  return out;
}

QString feedCopyLineText(const ChannelFeedCopy& copy) {
  QString line = copy.head + kChannelFactSeparator + copy.outcome;
  if (!copy.text.isEmpty()) line += kChannelFactSeparator + copy.text;
  return line;
}

}  // namespace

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
  // The peer is read at the time of the click, so setDetails can point an existing strip at other
  // details without connecting again.
  connect(openChatButton_, &QPushButton::clicked, this, [this] {
    if (!peer_.isEmpty()) Q_EMIT openChatRequested(peer_);
  });
  connect(diagnosticsButton_, &QPushButton::clicked, this, &ChannelFeedActions::diagnosticsRequested);
  // Comes last because setDetails writes to the button created above.
  setDetails(details);
}

// Without a peer the chat button goes grey and takes its general label. Upper case is for the
// label alone; the signal carries the peer as it was given.
void ChannelFeedActions::setDetails(const ChannelFeedDetails& details) {
  peer_ = details.chatPeer;
  openChatButton_->setEnabled(!peer_.isEmpty());
  openChatButton_->setText(peer_.isEmpty() ? tr("Open in Chats ›") : tr("Open chat with %1 ›").arg(peer_.toUpper()));
}

// --- Delegate ---

ChannelFeedDelegate::ChannelFeedDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Advanced mode changes what a row shows and so its height. Raising the key makes the heights
// stored under the old one count as stale; setting the same mode again keeps them.
void ChannelFeedDelegate::setAdvanced(bool advanced) {
  if (advanced_ == advanced) return;
  advanced_ = advanced;
  ++styleKey_;
}

// For changes the delegate can't detect itself, such as a new font: stored heights stop matching
// and rows are measured again when next needed.
void ChannelFeedDelegate::refreshStyle() { ++styleKey_; }

// Measures a sample head line in the bold application font and adds the stripe and both side pads,
// as layoutFor takes them off the row width.
int ChannelFeedDelegate::routeMinimum() const {
  const QFontMetrics bold(boldOf(QApplication::font()));
  return kStripe + 2 * kPad + bold.horizontalAdvance(QStringLiteral("00:00:00  AX1200  W0WWW-15 \u2192 W0WWW-15"));
}

// QRect's bottom is the last pixel inside, hence the + 1. A row 100 high at top 0 has bottom 99,
// so the strip starts at 60, ends at 93 and leaves the 6 pixels of padding below it.
QRect ChannelFeedDelegate::actionsRect(const QRect& row) {
  return QRect(row.left() + kStripe + kPad, row.bottom() - kPad - kActionsHeight + 1,
               std::max(row.width() - kStripe - 2 * kPad, 1), kActionsHeight);
}

QFont ChannelFeedDelegate::summaryFont(const QFont& font) {
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Takes the pixel size from smallFont, which has set one explicitly, so the fixed-width text
  // matches the other small text.
  mono.setPixelSize(smallFont(font).pixelSize());
  return mono;
}

QFont ChannelFeedDelegate::smallFont(const QFont& font) {
  QFont small = font;
  // QFontInfo gives a pixel size even for a font set in points, where QFont::pixelSize would
  // return -1. A 13 pixel font becomes 11, and a 10 pixel font stops at 9.
  small.setPixelSize(std::max(QFontInfo(font).pixelSize() - 2, 9));
  return small;
}

// Works out a row's geometry relative to its own top left corner. measure takes just the height,
// and paint shifts the rectangles to where the row stands, so both agree as long as they pass the
// same width and font. Kinds other than Message return early with a height and no rectangles.
ChannelFeedDelegate::Layout ChannelFeedDelegate::layoutFor(const ChannelFeedRow& r, int width,
                                                           const QFont& font) const {
  Layout out;
  const QFontMetrics fm(font);
  const int line = fm.height();
  const int left = kStripe + kPad;
  const int inner = width - kStripe - 2 * kPad;
  switch (r.kind) {
    // The extra kGap is the blank space above the heading, which paint leaves out of the band it
    // draws in.
    case ChannelFeedRowKind::DayHeading: out.height = line + 2 * kPad + kGap; return out;
    case ChannelFeedRowKind::Session:
    case ChannelFeedRowKind::FileRun:
      out.height = std::max(line, wrappedHeight(font, inner, r.text)) + 2 * kPad;
      return out;
    case ChannelFeedRowKind::Message: break;
  }
  const QFont bold = boldOf(font);
  const QFontMetrics boldMetrics(bold);
  // What the right-aligned result leaves for the head line. At width 400 inner is 384, so a result
  // 60 wide leaves 384 - 60 - 6 = 318; a result wider than the row gives 0, not a negative width.
  const int room = std::max(inner - boldMetrics.horizontalAdvance(r.result) - kPad, 0);
  const QString head = headLine(r);
  out.headText = boldMetrics.elidedText(head, Qt::ElideRight, room);
  if (advanced_ && !r.operation.isEmpty()) {
    // What the frame carried follows the route on the header line when it has room there.
    const int x = left + std::min(boldMetrics.horizontalAdvance(head), room) + kGap;
    // With left 10, room 318 and a head 200 wide, x is 218 and spare is 110. A head that fills the
    // room makes spare -8, so the operation is dropped.
    const int spare = left + room - x;
    if (spare > 40) {
      const QFontMetrics small(smallFont(font));
      out.operationText = small.horizontalAdvance(r.operation) <= spare
                              ? r.operation
                              : small.elidedText(r.operation, Qt::ElideRight, spare);
      out.operationRect = QRect(x, kPad, small.horizontalAdvance(out.operationText), line);
    }
  }
  // From here y runs down the row, and each block below adds its own gap and height. The order of
  // blocks has to match the order in paint.
  int y = kPad + line + 2;
  const int th = wrappedHeight(font, inner, r.text);
  out.bodyRect = QRect(left, y, inner, th);
  y += th;
  // End of the lowest block so far, without the bottom padding. A row with no body text has it at
  // the end of the head line.
  out.lowestPainted = th > 0 ? y : kPad + line;
  if (advanced_ && !r.summary.isEmpty()) {
    y += 2;
    // The summary font must be the one paint uses for its layout, or the lines would break
    // elsewhere than was measured here.
    const FeedCappedText summary = feedCappedWrap(r.summary, summaryFont(font), inner);
    out.summaryText = summary.shown;
    out.summaryNote = summary.note;
    out.summaryRect = QRect(left, y, inner, summary.height);
    y += summary.height;
    out.lowestPainted = y;
  }
  if (advanced_) {
    const QFont small = smallFont(font);
    const QFontMetrics sm(small);
    for (const ChannelFeedCopy& copy : r.copies) {
      y += 2;
      // The 8 pixels on the left make room for the bar that paint draws in front of the line. The
      // text is cut to inner - 16, narrower than the inner - 12 it is drawn in.
      out.copyLines.push_back(
          {QRect(left + 8, y, inner - 8, sm.height() + 2), sm.elidedText(feedCopyLineText(copy), Qt::ElideRight, inner - 16),
           copy.rejected});
      y += sm.height() + 2;
      out.lowestPainted = y;
    }
  }
  // Room for the facts line and the button strip: 4 pixels, the facts, 4 pixels, the strip. paint
  // places the facts from the top and actionsRect places the strip from the bottom, so they meet
  // without overlap only while this sum matches both. It depends on details.valid, not on the
  // selection.
  if (!advanced_ && r.details.valid) y += 4 + wrappedHeight(font, inner, factsLine(r.details)) + 4 + kActionsHeight;
  out.height = y + kPad;
  return out;
}

// Gives the geometry without painting, in the font of the parent widget, or the application's font
// when the parent is no widget.
ChannelFeedDelegate::Layout ChannelFeedDelegate::probe(const ChannelFeedRow& row, int width) const {
  const auto* widget = qobject_cast<const QWidget*>(parent());
  return layoutFor(row, width, widget ? widget->font() : QApplication::font());
}

int ChannelFeedDelegate::measure(const ChannelFeedRow& r, int width, const QFont& font) const {
  return layoutFor(r, width, font).height;
}

QSize ChannelFeedDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const ChannelFeedModel*>(index.model());
  if (!model || !index.isValid()) return {};
  const ChannelFeedRow& r = model->row(index.row());
  // An option without a width is measured as if it were 400 wide.
  const int width = option.rect.width() > 0 ? option.rect.width() : 400;
  // The stored height holds for exactly one width and one style key, so a resize or a style change
  // leads to a fresh measurement.
  if (r.hintWidth == width && r.hintStyle == styleKey_) return {width, r.hintHeight};
  const int height = measure(r, width, option.font);
  // Stored in the model beside the row, where ensureTops reads it directly without calling back
  // into the delegate.
  model->setHint(index.row(), width, height, styleKey_);
  return {width, height};
}

// Qt calls this for widgets set with setIndexWidget too, which is how the action buttons get to
// the foot of their row instead of covering it.
void ChannelFeedDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                               const QModelIndex&) const {
  editor->setGeometry(actionsRect(option.rect));
}

void ChannelFeedDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const ChannelFeedRow* r = rowOf(index);
  if (!r) return;
  // Paired with the restore at the end; the rows of one paint event share a painter, so pens and
  // fonts must not leak into the next row.
  p->save();
  const QRect rect = option.rect;
  const bool selected = option.state.testFlag(QStyle::State_Selected);
  const QFont font = option.font;
  const QFont bold = boldOf(font);
  const QFontMetrics fm(font);
  const int line = fm.height();
  // Text follows the widget's palette (the style sheet sets it); the tones
  // come from the theme.
  const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  const QColor base = option.palette.color(selected ? QPalette::Highlight : QPalette::Base);
  // Three parts text colour to two parts background. Black on white gives 0.4 per channel, a mid
  // grey, and a selected row mixes its highlight colours the same way.
  const QColor dim = QColor::fromRgbF((text.redF() * 3 + base.redF() * 2) / 5, (text.greenF() * 3 + base.greenF() * 2) / 5,
                                      (text.blueF() * 3 + base.blueF() * 2) / 5);
  if (selected) p->fillRect(rect, option.palette.highlight());
  const QRect inner = rect.adjusted(kStripe + kPad, kPad, -kPad, -kPad);
  switch (r->kind) {
    case ChannelFeedRowKind::DayHeading: {
      p->setFont(bold);
      p->setPen(dim);
      // The top edge moves down by kGap, the same amount layoutFor added to the height of a
      // heading.
      const QRect band = rect.adjusted(kPad, kGap, -kPad, 0);
      p->drawText(band, Qt::AlignHCenter | Qt::AlignVCenter, r->text);
      const int y = band.center().y();
      // Half the text width plus a pad, so the rules on both sides stop 6 pixels short of the
      // text.
      const int half = QFontMetrics(bold).horizontalAdvance(r->text) / 2 + kPad;
      p->drawLine(band.left(), y, band.center().x() - half, y);
      p->drawLine(band.center().x() + half, y, band.right(), y);
      break;
    }
    case ChannelFeedRowKind::Session: {
      QFont italic = font;
      italic.setItalic(true);
      p->setFont(italic);
      p->setPen(dim);
      p->drawText(inner, Qt::AlignHCenter | Qt::TextWordWrap | Qt::TextWrapAnywhere, r->text);
      break;
    }
    case ChannelFeedRowKind::FileRun: {
      p->fillRect(QRect(rect.left(), rect.top(), kStripe, rect.height()), dim);
      p->setPen(text);
      p->setFont(font);
      // The triangle points down while the run is open and right while it is folded.
      const QString mark = r->foldExpanded ? QStringLiteral("\u25be ") : QStringLiteral("\u25b8 ");
      p->drawText(inner, Qt::TextWordWrap | Qt::TextWrapAnywhere,
                  mark + r->time + QStringLiteral("  ") + r->waveformTag + QStringLiteral("  ") + r->text);
      break;
    }
    case ChannelFeedRowKind::Message: {
      const QColor tone = toneColor(r->tone);
      p->fillRect(QRect(rect.left(), rect.top(), kStripe, rect.height()), tone);
      // A second thin bar beside the stripe marks rows that belong to a fold.
      if (r->inFold) p->fillRect(QRect(rect.left() + kStripe + 2, rect.top(), 2, rect.height()), dim);
      // Result on the right, the head line in what is left.
      p->setFont(bold);
      const int resultWidth = QFontMetrics(bold).horizontalAdvance(r->result);
      p->setPen(tone);
      p->drawText(QRect(inner.right() - resultWidth, inner.top(), resultWidth + 1, line), Qt::AlignRight, r->result);
      p->setPen(text);
      // Computed again at each paint rather than stored. The row's width equals the width it was
      // measured at, so the rectangles fit the row's height.
      const Layout layout = layoutFor(*r, rect.width(), font);
      const QPoint at = rect.topLeft();
      const QRect head(inner.left(), inner.top(), std::max(inner.width() - resultWidth - kPad, 0), line);
      p->drawText(head, Qt::AlignLeft, layout.headText);
      // A default QRect is invalid, so this also covers rows whose operation was empty or had no
      // room.
      if (layout.operationRect.isValid()) {
        p->setFont(smallFont(font));
        p->setPen(dim);
        p->drawText(layout.operationRect.translated(at), Qt::AlignLeft | Qt::AlignVCenter, layout.operationText);
        p->setPen(text);
      }
      p->setFont(font);
      const QRect body = layout.bodyRect.translated(at);
      p->drawText(body, Qt::TextWordWrap | Qt::TextWrapAnywhere, r->text);
      // Stays at the end of the body although summary and copies are drawn after it. Only the
      // facts line uses it, and layoutFor fills in summary and copies in advanced mode alone, when
      // no facts are drawn.
      int y = body.bottom() + 1;
      p->setPen(dim);
      if (layout.summaryRect.isValid()) {
        QTextLayout summary(layout.summaryText, summaryFont(font));
        // The layout has to be wrapped again at the measured width before it can be drawn; it
        // takes its colour from the dim pen set above.
        feedWrapLines(summary, layout.summaryRect.width());
        summary.draw(p, layout.summaryRect.translated(at).topLeft());
      }
      if (!layout.copyLines.empty()) {
        const QColor bad = toneColor(ChannelTone::bad);
        QColor faint = dim;
        faint.setAlpha(120);
        p->setFont(smallFont(font));
        for (const CopyLine& copy : layout.copyLines) {
          // A bar in front says which copies a head turned down.
          const QRect lineRect = copy.rect.translated(at);
          // The bar takes 3 of the pixels left free before the line, with 2 between it and the
          // line's own rectangle.
          p->fillRect(QRect(lineRect.left() - 5, lineRect.top(), 3, lineRect.height()), copy.rejected ? bad : faint);
          p->setPen(copy.rejected ? bad : dim);
          p->drawText(QRect(lineRect.left() + 4, lineRect.top(), lineRect.width() - 4, lineRect.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, copy.text);
        }
      }
      if (!advanced_ && r->details.valid) {
        p->setFont(font);
        const QString facts = factsLine(r->details);
        // Same text, font and width as in layoutFor, so this height is the one already reserved in
        // the row.
        const int fh = wrappedHeight(font, inner.width(), facts);
        p->drawText(QRect(inner.left(), y + 4, inner.width(), fh), Qt::TextWordWrap | Qt::TextWrapAnywhere, facts);
      }
      break;
    }
  }
  p->restore();
}

// --- View ---

ChannelFeedView::ChannelFeedView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("channelHistory"));
  setAccessibleName(tr("Channel history"));
  model_ = new ChannelFeedModel(this);
  // Must come before the connections below: setModel installs a new selection model, and a
  // connection made to an earlier one would be lost.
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
  // With this off, the base view does not scroll to a row just because it became current, so the
  // code here calls scrollTo where it wants that.
  setAutoScroll(false);
  verticalScrollBar()->setSingleStep(28);
  newestButton_ = new QPushButton(tr("\u2193 Newest"), this);
  newestButton_->setObjectName(QStringLiteral("channelNewestButton"));
  newestButton_->setAccessibleName(tr("Jump to the newest entry"));
  newestButton_->setToolTip(tr("Scroll to the newest entry."));
  newestButton_->hide();
  // Scrolling to the newest row hides the button, so the focus goes back to the list and the keys
  // keep working.
  connect(newestButton_, &QPushButton::clicked, this, [this] {
    scrollToNewest();
    setFocus(Qt::OtherFocusReason);
  });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    // A scroll made by this class must not be read as the user leaving or reaching the bottom.
    // Only other scrolls change pinned_ here.
    if (!programmaticScroll_) {
      const bool now = atBottom();
      if (now != pinned_) {
        pinned_ = now;
        Q_EMIT pinnedChanged(pinned_);
      }
    }
    updateNewestButton();
  });
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    // Keeps a pinned feed at the bottom when rows grow or the viewport shrinks. While quiet_ is
    // set, applyFeedChange places the scroll bar itself.
    if (pinned_ && !quiet_) scrollToNewest();
    updateNewestButton();
  });
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    // quiet_ holds back the signal for changes made by the program, so a caller of selectId does
    // not get its own choice back as news.
    if (!quiet_) Q_EMIT selectedIdChanged(selectedId());
  });
  // Rows after a removal move up; the base view hears of it after the fact.
  connect(model_, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int) {
    // Repeats what rowsAboutToBeRemoved did, because an ensureTops call made while the rows were
    // still there would have marked the table valid again.
    staleFrom(first);
  });
  // A new order or a move can shift a row at either end, so the whole table is given up.
  connect(model_, &QAbstractItemModel::layoutChanged, this, [this] { staleFrom(0); });
  connect(model_, &QAbstractItemModel::rowsMoved, this, [this] { staleFrom(0); });
}

// --- Row layout ---

void ChannelFeedView::staleFrom(int row) { validTops_ = std::min(validTops_, std::max(row, 0)); }

// Brings tops_ up to date: entry i is the top of row i, and one extra entry at the end holds the
// full height. Rows of 30, 50 and 20 give 0, 30, 80, 100. If row 1 changes, validTops_ is 1,
// entries 0 and 1 stay and summing resumes at row 1. Call it before reading tops_ directly.
void ChannelFeedView::ensureTops() const {
  const int count = model_->rowCount();
  const int width = viewport()->width();
  const int style = delegate_->styleKey();
  // A new width or style key affects all heights, so nothing of the table is kept.
  if (width != topsWidth_ || style != topsStyle_) {
    topsWidth_ = width;
    topsStyle_ = style;
    validTops_ = 0;
  }
  validTops_ = std::min(validTops_, count);
  // The size is checked as well: an empty model matches on count alone, yet the table still needs
  // its single 0 entry for back() to work.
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
    // Builds on the entry before it, so the loop must run upwards from the first stale row. Entry
    // 0 is the zero that resize put there.
    tops_[static_cast<std::size_t>(i) + 1] = tops_[static_cast<std::size_t>(i)] + height;
  }
  validTops_ = count;
}

int ChannelFeedView::contentHeight() const {
  ensureTops();
  return tops_.back();
}

// Finds the first top greater than y and steps back one. With tops 0, 30, 80, 100, y = 30 finds
// entry 2 and so row 1. Above the content, or at y = 100 and beyond, the answer is -1.
int ChannelFeedView::rowAtContentY(int y) const {
  ensureTops();
  if (y < 0 || y >= tops_.back()) return -1;
  const auto at = std::upper_bound(tops_.begin(), tops_.end(), y);
  return static_cast<int>(at - tops_.begin()) - 1;
}

// Viewport coordinates, so a row outside the visible part gets a rectangle above or below it, not
// an empty one. A row with its top at 80 stands at 30 when the feed is scrolled by 50.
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

// Works in content pixels, which are also the scroll bar's units. Values outside the range need no
// check here because setValue clamps them.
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
    // For a row from 30 to 80 in a viewport of 200 this is 30 - 75 = -45, which the scroll bar
    // turns into 0.
    case PositionAtCenter: value = top - (height - (bottom - top)) / 2; break;
    case EnsureVisible:
      if (top < value) {
        value = top;
      } else if (bottom > value + height) {
        // A row taller than the viewport shows its top. From 100 to 500 in a viewport of 300,
        // bottom - height is 200, so min picks 100.
        value = std::min(top, bottom - height);
      }
      break;
  }
  bar->setValue(value);
}

void ChannelFeedView::doItemsLayout() {
  ensureTops();
  // Goes past QListView to the base class, since row positions come from tops_ and not from
  // QListView's own layout. The base call runs updateGeometries, which sets the scroll range.
  QAbstractItemView::doItemsLayout();
  // The scroll bar comes or goes now rather than at the next paint, so the
  // rows are measured again at once for the width they will show at.
  QEvent request(QEvent::LayoutRequest);
  QCoreApplication::sendEvent(this, &request);
  // Runs one more pass at most, so a scroll bar that comes and goes with the width can't keep this
  // going forever.
  if (viewport()->width() != topsWidth_) {
    ensureTops();
    QAbstractItemView::doItemsLayout();
  }
}

void ChannelFeedView::reset() {
  staleFrom(0);
  QAbstractItemView::reset();
}

// The largest scroll value is the content less one viewport: 1000 pixels of rows in a viewport of
// 300 scroll from 0 to 700. setRange may emit rangeChanged at once, which moves a pinned feed to
// its end.
void ChannelFeedView::updateGeometries() {
  QScrollBar* bar = verticalScrollBar();
  const int height = viewport()->height();
  bar->setPageStep(height);
  bar->setRange(0, std::max(0, contentHeight() - height));
  horizontalScrollBar()->setRange(0, 0);
  QAbstractItemView::updateGeometries();
}

int ChannelFeedView::horizontalOffset() const { return 0; }

int ChannelFeedView::verticalOffset() const { return verticalScrollBar()->value(); }

// Moves the pixels already drawn together with the viewport's child widgets, so the button strip
// travels with its row and just the uncovered part is painted.
void ChannelFeedView::scrollContentsBy(int dx, int dy) { viewport()->scroll(dx, dy); }

void ChannelFeedView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  // These three states belong to single rows; they are cleared here and set again for each row in
  // the loop.
  const QStyle::State base = option.state & ~(QStyle::State_Selected | QStyle::State_HasFocus | QStyle::State_MouseOver);
  const QRect area = event->rect();
  const int offset = verticalOffset();
  const int count = model_->rowCount();
  // The loop condition reads tops_ directly, so the table has to be current by now.
  ensureTops();
  int first = rowAtContentY(area.top() + offset);
  if (first < 0) {
    // No row was hit. At or past zero that means the area lies below the last row and there is
    // nothing to draw; above zero, drawing starts at row 0.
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

// Searches from the neighbour of from in the direction of step, so from itself is not a candidate.
// A start of -1 with step 1 therefore finds the first stop. The result is -1 when no stop lies
// that way.
int ChannelFeedView::nearestStop(int from, int step) const {
  for (int i = from + step; i >= 0 && i < model_->rowCount(); i += step) {
    if (rowIsStop(i)) return i;
  }
  return -1;
}

// Qt's own keyboard handling asks this for the next row, for keys that keyPressEvent passes on,
// such as those with a modifier. With no current row, up and down both start from the last stop.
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
      // When the page lands on a day heading, the search turns back towards the starting row, so
      // the jump gets a little shorter instead of longer.
      target = rowIsStop(row) ? row : nearestStop(row, action == MovePageUp ? 1 : -1);
      break;
    }
    case MoveLeft:
    case MoveRight: break;
  }
  // No stop in that direction leaves the current row as it is.
  if (target < 0) target = cur;
  return target < 0 ? QModelIndex() : model_->index(target, 0);
}

void ChannelFeedView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  const QRect area = rect.normalized();
  QItemSelection selection;
  if (area.right() >= 0 && area.left() < viewport()->width()) {
    const int offset = verticalOffset();
    const int height = contentHeight();
    // Both ends are pulled inside the content, so a rectangle reaching past the first or last row
    // still selects the rows it covers. In an empty feed both are -1 and the loop does not run.
    const int a = rowAtContentY(std::max(area.top() + offset, 0));
    const int b = rowAtContentY(std::min(area.bottom() + offset, height - 1));
    for (int r = a; a >= 0 && b >= 0 && r <= b; ++r) {
      const QModelIndex index = model_->index(r, 0);
      if (model_->flags(index).testFlag(Qt::ItemIsSelectable)) selection.select(index, index);
    }
  }
  // Applied even when nothing was hit, so a command that clears still clears.
  selectionModel()->select(selection, command);
}

QRegion ChannelFeedView::visualRegionForSelection(const QItemSelection& selection) const {
  QRegion region;
  const QRect shown = viewport()->rect();
  for (const QItemSelectionRange& range : selection) {
    if (range.model() != model_ || range.parent().isValid()) continue;
    // The range is cut to the rows the model has now, so no index past the end is asked for.
    const int last = std::min(range.bottom(), model_->rowCount() - 1);
    if (range.top() > last) continue;
    const QRect top = visualRect(model_->index(range.top(), 0));
    const QRect bottom = visualRect(model_->index(last, 0));
    region += QRect(top.topLeft(), bottom.bottomRight()).intersected(shown);
  }
  return region;
}

void ChannelFeedView::rowsInserted(const QModelIndex& parent, int start, int end) {
  // Rows above start keep their tops. Marking comes before the base call, so anything that asks
  // for geometry from there on sees fresh tops.
  if (!parent.isValid()) staleFrom(start);
  QAbstractItemView::rowsInserted(parent, start, end);
  scheduleDelayedItemsLayout();
}

void ChannelFeedView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  if (!parent.isValid()) staleFrom(start);
  QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
  scheduleDelayedItemsLayout();
}

void ChannelFeedView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                  const QList<int>& roles) {
  // A changed row may have changed its height (details, a new copy).
  if (topLeft.isValid() && !topLeft.parent().isValid()) {
    // Drops the tops but not the heights stored in the rows. A row is measured again only when its
    // hint no longer matches, so the model needs to clear the hint of a row whose height changes.
    staleFrom(topLeft.row());
    scheduleDelayedItemsLayout();
  }
  QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

bool ChannelFeedView::atBottom() const {
  const QScrollBar* bar = verticalScrollBar();
  // A feed that fits without scrolling counts as being at the bottom.
  if (bar->maximum() <= bar->minimum()) return true;
  int tolerance = 8;
  const UiTextSize size = savedTextSize();
  if (size == UiTextSize::Large) tolerance = 9;
  if (size == UiTextSize::ExtraLarge) tolerance = 10;
  // The tolerance of 8 to 10 pixels grows with the text size. With a maximum of 700 and a
  // tolerance of 8, values from 692 count as the bottom.
  return bar->value() >= bar->maximum() - tolerance;
}

void ChannelFeedView::scrollToNewest() {
  // The flag keeps the valueChanged handler from touching pinned_, which is set below, so
  // pinnedChanged is emitted once and only on a real change.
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
  // Scrolls a second time after 150 ms to catch a layout that grew in between. A user who scrolled
  // away by then has cleared pinned_ and is left alone.
  QTimer::singleShot(150, this, [this] {
    if (model_->rowCount() > 0 && pinned_) scrollToNewest();
  });
}

// Runs a pending layout now, so that the scroll range and row positions read next belong to the
// new rows.
void ChannelFeedView::settleLayout() { executeDelayedItemsLayout(); }

void ChannelFeedView::updateNewestButton() {
  if (pinned_ || model_->rowCount() == 0) {
    // isVisibleTo asks about the button relative to this view, so the answer holds even while the
    // view itself is hidden.
    if (newestButton_->isVisibleTo(this)) newestButton_->hide();
    reserveNewestStrip(false);
    return;
  }
  newestButton_->show();
  // The margin has to be set before the button is placed, because placeNewestButton reads the
  // strip's height from it.
  reserveNewestStrip(true);
  placeNewestButton();
  newestButton_->raise();
}

int ChannelFeedView::newestStripHeight() const { return newestButton_->sizeHint().height() + 2 * kNewestStripPad; }

void ChannelFeedView::reserveNewestStrip(bool reserve) {
  // The button sits in a strip of its own under the rows: floating over the
  // viewport it hid whatever row stood at the bottom.
  const int strip = reserve ? newestStripHeight() : 0;
  // Changing the margins resizes the viewport, which can change the scroll range and lead back
  // here through rangeChanged; the comparison ends that circle.
  if (viewportMargins().bottom() != strip) setViewportMargins(0, 0, 0, strip);
}

// The button is a child of the view, not of the viewport, so it is placed by the viewport's
// geometry within the view. Below a viewport 300 high, a button of 30 in a strip of 40 lands at y
// = 305. Without a strip it sits 12 pixels inside the lower right corner.
void ChannelFeedView::placeNewestButton() {
  newestButton_->adjustSize();
  const QRect g = viewport()->geometry();
  const int strip = viewportMargins().bottom();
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

// Replaces the tail of the feed without a visible jump. A pinned or empty feed goes to its end.
// Otherwise the id and position of the row at the top edge are noted first, and after the change
// the scroll bar moves by as much as that row did.
void ChannelFeedView::applyFeedChange(ChannelFeedChange change) {
  const bool follow = pinned_ || model_->rowCount() == 0;
  QString anchorId;
  int anchorTop = 0;
  if (!follow) {
    QModelIndex hit = indexAt(QPoint(viewport()->width() / 2, 0));
    if (!hit.isValid()) hit = indexAt(QPoint(viewport()->width() / 2, 4));
    // A day heading hands the role of anchor to the row after it.
    if (hit.isValid() && model_->row(hit.row()).kind == ChannelFeedRowKind::DayHeading &&
        hit.row() + 1 < model_->rowCount()) {
      hit = model_->index(hit.row() + 1, 0);
    }
    if (hit.isValid()) {
      anchorId = model_->row(hit.row()).id;
      anchorTop = visualRect(hit).top();
    }
  }
  // Set before the model changes: otherwise rangeChanged would scroll a pinned feed and selection
  // changes would be announced halfway through the update.
  quiet_ = true;
  model_->applyChange(std::move(change));
  // Must run before the scroll bar is touched, since its maximum and the row tops still describe
  // the old rows.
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
    // If the anchor row is gone, the scroll value stays where it is.
    if (at >= 0) {
      programmaticScroll_ = true;
      // A row that stood at -10 and now stands at 90 gives 100, so the bar moves on by 100 and the
      // row is back at -10.
      const int moved = visualRect(model_->index(at, 0)).top() - anchorTop;
      verticalScrollBar()->setValue(verticalScrollBar()->value() + moved);
      programmaticScroll_ = false;
    }
    // The feed may have shrunk until the reader is at its end, so the state is taken again from
    // the position.
    pinned_ = atBottom();
  }
  quiet_ = false;
  updateNewestButton();
}

void ChannelFeedView::setAdvanced(bool advanced) {
  if (advanced == advanced_) return;
  advanced_ = advanced;
  // This raises the delegate's style key, which makes ensureTops measure all rows anew at the
  // layout scheduled below.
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

// Selects without announcing it. An empty or unknown id clears the selection but leaves the
// current row, and so the keyboard position, in place. An id that is already selected changes
// nothing.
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

void ChannelFeedView::dropActions() {
  // Passing null makes the view remove the strip and delete it later, so it is not deleted here as
  // well.
  if (actionsIndex_.isValid() && actions_) setIndexWidget(actionsIndex_, nullptr);
  actions_ = nullptr;
  actionsIndex_ = QPersistentModelIndex();
}

// Keeps at most one button strip, on the selected row, and only outside advanced mode with valid
// details. In all other cases the strip is dropped.
void ChannelFeedView::syncActions() {
  const QModelIndexList selected = selectionModel()->selectedIndexes();
  if (advanced_ || selected.isEmpty()) return dropActions();
  const QModelIndex index = selected.first();
  const ChannelFeedRow& row = model_->row(index.row());
  if (!row.details.valid) return dropActions();
  // For the same row the strip is updated in place, so a button that has the focus keeps it.
  if (actions_ && actionsIndex_ == index) {
    actions_->setDetails(row.details);
    return;
  }
  dropActions();
  // Created without a parent; setIndexWidget puts it into the viewport and takes ownership.
  auto* strip = new ChannelFeedActions(row.details);
  connect(strip, &ChannelFeedActions::openChatRequested, this, &ChannelFeedView::openChatRequested);
  connect(strip, &ChannelFeedActions::diagnosticsRequested, this, &ChannelFeedView::diagnosticsRequested);
  setIndexWidget(index, strip);
  actions_ = strip;
  actionsIndex_ = index;
  // Must follow setIndexWidget, because Qt orders tabs only between widgets of the same window.
  setTabOrder(this, strip->openChatButton());
  setTabOrder(strip->openChatButton(), strip->diagnosticsButton());
}

// Adds what surrounds the rows: the frame on both sides and a scroll bar, counted whether or not
// it is showing.
int ChannelFeedView::routeMinimumWidth() const {
  return delegate_->routeMinimum() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
}

// Keyboard movement stops at everything except day headings. Positions out of range, including -1,
// give false, so callers may pass a failed search straight in.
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
      // Adds up the heights of the stops passed until they come within 24 pixels of a viewport. In
      // a viewport of 324 the limit is 300, so rows of 100 move three stops. If the feed ends
      // first, the last stop reached is taken.
      while (true) {
        const int p = nearestStop(s, step);
        if (p < 0) {
          target = s;
          break;
        }
        acc += visualRect(model_->index(p, 0)).height();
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
  // In advanced mode the arrow keys select as they go. Otherwise, and on a file run in either
  // mode, only the current row moves and the selection stays.
  if (advanced_ && !fold) {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  } else {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  }
  scrollTo(index, QAbstractItemView::EnsureVisible);
}

// Toggles the current row: a selected one is deselected, another becomes the only selection. With
// no current row the last stop is taken, a file run asks for its fold to be switched instead, and
// a heading does nothing.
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
  // Waits for the next turn of the event loop, so that row heights changed by the selection can
  // take effect first. The row is looked up by id because its position may differ by then.
  QTimer::singleShot(0, this, [this, id] {
    const int at = model_->indexOfId(id);
    if (at >= 0) scrollTo(model_->index(at, 0), QAbstractItemView::EnsureVisible);
  });
}

void ChannelFeedView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
  const QModelIndex index = indexAt(event->position().toPoint());
  if (!index.isValid()) return QListView::mousePressEvent(event);
  const ChannelFeedRow& row = model_->row(index.row());
  if (row.kind == ChannelFeedRowKind::FileRun) {
    // The run becomes current but is not selected, so the keyboard carries on from it while the
    // selected entry stays.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    Q_EMIT foldActivated(row.id);
    event->accept();
    return;
  }
  if (row.kind == ChannelFeedRowKind::DayHeading) {
    event->accept();
    return;
  }
  // Qt handles the ordinary press. What remains below is a plain click on the selected row outside
  // advanced mode, which deselects it.
  if (advanced_ || event->modifiers() != Qt::NoModifier || !selectionModel()->isSelected(index)) {
    return QListView::mousePressEvent(event);
  }
  selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
  // Keeps the clicked row current after it is deselected, so the arrow keys go on from there.
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  event->accept();
}

void ChannelFeedView::keyPressEvent(QKeyEvent* event) {
  // The keypad flag is ignored, so Enter and the arrows on the number pad work like the main keys.
  // Any other modifier sends the key to the base class.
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
  // Arriving by keyboard with no current row starts at the newest stop, without selecting it. A
  // mouse click is left out since the press that follows picks its own row.
  if (!currentIndex().isValid() && event->reason() != Qt::MouseFocusReason) {
    const int last = lastStop();
    if (last >= 0) selectionModel()->setCurrentIndex(model_->index(last, 0), QItemSelectionModel::NoUpdate);
  }
  QListView::focusInEvent(event);
}

void ChannelFeedView::resizeEvent(QResizeEvent* event) {
  const int oldWidth = event->oldSize().width();
  QListView::resizeEvent(event);
  // Row heights depend on the width alone, so a change of height needs no new layout.
  if (oldWidth != event->size().width()) scheduleDelayedItemsLayout();
  placeNewestButton();
}

void ChannelFeedView::changeEvent(QEvent* event) {
  QListView::changeEvent(event);
  const auto type = event->type();
  if (type == QEvent::PaletteChange || type == QEvent::FontChange || type == QEvent::StyleChange) {
    // Has to come before the layout, which would otherwise find the old style key and reuse the
    // old heights.
    delegate_->refreshStyle();
    scheduleDelayedItemsLayout();
    viewport()->update();
    const int width = routeMinimumWidth();
    // Announced only when the number really changes, so a new palette with the same font does not
    // trigger the signal again.
    if (width != lastRouteMinimum_) {
      lastRouteMinimum_ = width;
      Q_EMIT routeMinimumWidthChanged(width);
    }
  }
}

}  // namespace tandrel::desktop
