/*
 * Measures, paints and answers the mouse for the rows of a chat thread: day headings, system lines
 * and bubbles. Sizes, painting, hit tests, tips and editor geometry all go through laidOut, which
 * lays a row out on first need and keeps the result by row uid, so what is drawn and what is
 * clicked share the same rectangles. Beneath that, measures are also kept by item key for the
 * latest widths, so a row can be sized without building its text documents; paint has
 * makeDocuments build them when they are missing. Rectangles are relative to the row's top left
 * corner, and callers shift by option.rect. The width comes from setWidth, and a row whose item
 * changes at an unchanged width must go through forget, or its old layout stays.
 */
#include "desktop/pages/chats/chats_thread_delegate.h"

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QToolButton>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>
#include <QTextOption>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "desktop/widgets/run_wrapping_label.h"

namespace tandrel::desktop {
namespace {

// A bubble's measures, as its frame and column lay it out.
constexpr int kBubbleMaxWidth = 540;
// Caps what the body text alone may ask for. A full bubble has 540 - 13 - 13 = 514 pixels inside,
// so a footer line or verdict can still widen it past 500.
constexpr int kBodyMaxMinimum = 500;
constexpr int kPadLeft = 13;
constexpr int kPadTop = 9;
constexpr int kPadRight = 13;
constexpr int kPadBottom = 8;
constexpr int kInnerSpacing = 4;
constexpr int kFootSpacing = 4;
constexpr int kActionSpacing = 2;
constexpr int kActionPadX = 6;
constexpr int kActionPadY = 2;
constexpr int kActionPx = 13;
constexpr qreal kRadius = 14;
constexpr qreal kTail = 4;
constexpr int kHeadingTop = 10;
constexpr int kHeadingBottom = 6;
constexpr int kHeadingSide = 18;
constexpr int kHeadingSpacing = 10;
constexpr int kEdge = 3;

QFont pxFont(int px, bool bold = false) {
  QFont font;
  font.setPixelSize(px);
  font.setBold(bold);
  return font;
}

// Builds a document with no margin of its own, since the bubble's padding is added by the layout.
// The wrap mode breaks inside a word when the word does not fit a line, so long words do not run
// out of the bubble.
std::unique_ptr<QTextDocument> document(const QString& html, int px, Qt::Alignment alignment = Qt::AlignLeft) {
  auto doc = std::make_unique<QTextDocument>();
  doc->setDefaultFont(pxFont(px));
  doc->setDocumentMargin(0);
  QTextOption option(alignment);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  doc->setDefaultTextOption(option);
  doc->setHtml(html);
  return doc;
}

// Rounds up to whole pixels but forgives floating point noise: 20.0000001 gives 20 where a plain
// ceil would give 21, and 20.2 still gives 21.
int ceilOf(qreal value) { return static_cast<int>(std::ceil(value - 1e-6)); }

// Gives null for an invalid index, a row out of range or an index of another model, such as a
// proxy's, so callers test the result before use. The pointer leads into the model and is not to
// be kept past a change there.
const ThreadItem* itemOf(const QModelIndex& index) {
  const auto* model = qobject_cast<const ChatsThreadModel*>(index.model());
  if (!model || index.row() < 0 || index.row() >= model->rowCount()) return nullptr;
  return &model->item(index.row());
}

// The colour goes in through the palette, so it reaches text that the HTML gives no colour of its
// own. The painter's state is put back, so callers can go on in row coordinates.
void drawDocument(QPainter* painter, QTextDocument& doc, QPoint at, const QColor& text) {
  painter->save();
  painter->translate(at);
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette.setColor(QPalette::Text, text);
  doc.documentLayout()->draw(painter, context);
  painter->restore();
}

}  // namespace

// Turns a theme and a text size into the colours and pixel sizes the delegate uses. The side
// margin and row spacing are not set here and keep ThreadLook's own values.
ThreadLook threadLookFor(Theme theme, UiTextSize textSize) {
  auto colour = [theme](const char* role) { return QColor(themeColor(theme, QString::fromLatin1(role))); };
  ThreadLook look;
  look.theirs = colour("bubbleTheirs");
  look.mine = colour("bubbleMine");
  look.reviewWash = colour("warnWash2");
  look.reviewEdge = colour("warn");
  look.watchWash = colour("panelSunken");
  look.watchEdge = colour("scrollThumb");
  look.text = colour("text");
  look.watchText = colour("dimAlt");
  look.dim = colour("dim");
  look.dimmer = colour("dimmer");
  look.action = colour("dimBright");
  look.actionDanger = colour("dimAlt");
  look.actionDangerHover = colour("bad");
  look.actionApprove = colour("goodBright");
  look.receipt = colour("goodText");
  look.cancel = colour("badTextDim");
  look.rule = colour("lineSoft");
  look.focus = colour("accentWash");
  look.contentPx = themeFontPx(textSize, QStringLiteral("content"));
  look.secondaryPx = themeFontPx(textSize, QStringLiteral("secondary"));
  look.tinyPx = themeFontPx(textSize, QStringLiteral("tiny"));
  return look;
}

// One row's layout at one width. The width of -1 matches no width that setWidth can set, so a
// fresh entry is measured at its first question. While documents is false, body and footer are
// null and makeDocuments must run before they are drawn.
struct ChatsThreadDelegate::Laid {
  int width = -1;
  QSize size;
  ThreadRowPlaces places;
  bool footLine = false;  // a footer document stands on the footer line
  bool documents = true;  // the documents below are made
  std::unique_ptr<QTextDocument> body;
  std::unique_ptr<QTextDocument> footer;
  QString heading;
};

// The part of a Laid that rows with the same item key can share. It holds no documents, which
// keeps it small enough to hold for thousands of rows.
struct ChatsThreadDelegate::Measured {
  QSize size;
  ThreadRowPlaces places;
  bool footLine = false;
};

namespace {
// Measures kept before they are let go all at once: several searches' lines.
constexpr qsizetype kMeasuredKept = 60'000;
}  // namespace

ChatsThreadDelegate::ChatsThreadDelegate(ThreadLook look, QObject* parent)
    : QStyledItemDelegate(parent), look_(std::move(look)) {}

// Defined here because destroying the kept layouts needs the full Laid type.
ChatsThreadDelegate::~ChatsThreadDelegate() = default;

// Drops the laid rows but keeps the measures, which are filed by width, so going back to a recent
// width need not measure the text again.
void ChatsThreadDelegate::setWidth(int width) {
  width = std::max(width, 1);
  if (width == width_) return;
  width_ = width;
  // Every row is laid out again at its next question, each once.
  laid_.clear();
}

// Kept measures are not filed by look, so a new font size, margin or style would otherwise meet
// sizes taken under the old one. Everything kept has to go together.
void ChatsThreadDelegate::setLook(ThreadLook look) {
  look_ = std::move(look);
  laid_.clear();
  measured_.clear();
  styledSizes_.clear();
}

// Drops the layouts of the given rows. Measures filed under an item's key stay, so a change that
// alters a row's size must also change its key, or the old measures come back.
void ChatsThreadDelegate::forget(const QList<std::uint64_t>& uids) {
  for (const std::uint64_t uid : uids) laid_.erase(uid);
}

// Looks first at the row's own layout, then at the measures kept for its key, and measures afresh
// when both fail. The reference lasts until the row is forgotten or the width or look changes.
ChatsThreadDelegate::Laid& ChatsThreadDelegate::laidOut(const QModelIndex& index) const {
  // Shared by all calls whose index has no item. Its size is invalid and its rectangles are null,
  // so hit tests on it find nothing; callers must not write to it.
  static Laid none;
  const ThreadItem* item = itemOf(index);
  if (!item) return none;
  const std::uint64_t uid = index.data(ChatsThreadModel::UidRole).toULongLong();
  std::unique_ptr<Laid>& laid = laid_[uid];
  if (!laid) laid = std::make_unique<Laid>();
  // Width is the sole test of freshness here: a change in the item's content is not noticed.
  if (laid->width == width_) return *laid;
  laid->width = width_;
  // An unfilled line is never shown; its measures would not be its own.
  if (item->unfilled) return *laid;
  QHash<QString, Measured>& measured = measuredAt(width_);
  // Known measures are enough for sizing and hit tests, so the documents are left unmade until the
  // row is painted. The heading is set here because it is not part of the measures.
  if (const auto known = measured.constFind(item->key); known != measured.cend()) {
    laid->size = known->size;
    laid->places = known->places;
    laid->footLine = known->footLine;
    laid->heading = item->kind == ThreadItemKind::dayHeading ? item->html.toUpper() : QString();
    laid->body.reset();
    laid->footer.reset();
    laid->documents = false;
    return *laid;
  }
  layOut(*laid, *item);
  ++layoutsMade_;
  // Bounds the memory kept for a width. The entry just measured goes in after the clearing, so it
  // survives.
  if (measured.size() >= kMeasuredKept) measured.clear();
  measured.insert(item->key, Measured{laid->size, laid->places, laid->footLine});
  return *laid;
}

// Holds measures for at most two widths. With 700 and 500 kept, asking for 600 drops 700, the one
// added first. The reference holds until the next call that adds or drops a width.
QHash<QString, ChatsThreadDelegate::Measured>& ChatsThreadDelegate::measuredAt(int width) const {
  for (auto& [at, measured] : measured_)
    if (at == width) return measured;
  if (measured_.size() >= 2) measured_.erase(measured_.begin());
  measured_.emplace_back(width, QHash<QString, Measured>());
  return measured_.back().second;
}

// Builds the documents for a row sized from kept measures. It must repeat the fonts, alignment and
// run breaking of laidAt, or the text would wrap differently from the rectangles already handed
// out. Day headings have no document, as they are drawn as plain text.
void ChatsThreadDelegate::makeDocuments(Laid& laid, const ThreadItem& item) const {
  if (laid.documents) return;
  laid.documents = true;
  // Made at the widths the row was measured at, they lay out as they did.
  if (item.kind == ThreadItemKind::systemLine) {
    laid.body = document(item.html, look_.secondaryPx, Qt::AlignHCenter);
    laid.body->setTextWidth(laid.places.body.width());
  } else if (item.kind == ThreadItemKind::bubble) {
    laid.body = document(breakLongRuns(item.html), look_.contentPx);
    laid.body->setTextWidth(laid.places.body.width());
    if (laid.footLine) {
      laid.footer = document(item.footer, look_.tinyPx);
      laid.footer->setTextWidth(laid.places.footer.width());
    }
  }
}

const ThreadRowPlaces& ChatsThreadDelegate::places(const QModelIndex& index) const { return laidOut(index).places; }

// Measures within the column between the side margins, then shifts the result into the row. With a
// width of 800 and a side of 20, laidAt works at 760 and the rectangles move right by 20, while
// the row's size goes back to the full 800.
void ChatsThreadDelegate::layOut(Laid& laid, const ThreadItem& item) const {
  laidAt(laid, item, std::max(1, width_ - 2 * look_.side));
  // The column's sides are the row's own margin.
  ThreadRowPlaces& at = laid.places;
  const QPoint side(look_.side, 0);
  for (QRect* rect : {&at.bubble, &at.verdict, &at.body, &at.footer, &at.receipt, &at.takeBack})
    if (!rect->isNull()) rect->translate(side);
  for (auto& button : at.buttons) button.second.translate(side);
  laid.size.setWidth(width_);
}

// Measures one item from scratch in a column that starts at x = 0. All earlier results are reset
// first, so parts the item lacks end as null rectangles.
void ChatsThreadDelegate::laidAt(Laid& laid, const ThreadItem& item, int width) const {
  laid.places = {};
  laid.body.reset();
  laid.footer.reset();
  laid.documents = true;
  laid.footLine = false;
  if (item.kind == ThreadItemKind::dayHeading) {
    laid.heading = item.html.toUpper();
    const QFontMetrics metrics(pxFont(look_.tinyPx));
    const QSize label = styledSize("dayRuleLabel", laid.heading, true,
                                   QSize(metrics.horizontalAdvance(laid.heading), metrics.height()));
    const int height = kHeadingTop + label.height() + kHeadingBottom;
    // The rule before the words takes the odd pixel, as the box gave it.
    laid.places.body = QRect((width - label.width() + 1) / 2, kHeadingTop, label.width(), label.height());
    // The gap between rows is part of the row's height, here and for the other kinds, but lies
    // outside the rectangles.
    laid.size = QSize(width, height + look_.spacing);
    return;
  }
  if (item.kind == ThreadItemKind::systemLine) {
    laid.body = document(item.html, look_.secondaryPx, Qt::AlignHCenter);
    laid.body->setTextWidth(width);
    const int height = ceilOf(laid.body->size().height());
    laid.places.body = QRect(0, 0, width, height);
    laid.size = QSize(width, height + look_.spacing);
    return;
  }
  // The widest the text may be: a 760 pixel column gives 540 - 26 = 514, and a 300 pixel one gives
  // 274. The floor of 1 keeps the clamp below valid in a very narrow column.
  const int innerMax = std::max(1, std::min(kBubbleMaxWidth, width) - kPadLeft - kPadRight);
  laid.body = document(breakLongRuns(item.html), look_.contentPx);
  // Asked before a text width is set, while the ideal width is still that of the longest unwrapped
  // line. An ideal width of 120.4 becomes 121 + 6 = 127.
  const int bodyWanted = std::min(kBodyMaxMinimum, ceilOf(laid.body->idealWidth()) + 6);

  // The footer line: footer text, the take-back part, the receipt, the buttons.
  const QFontMetrics tiny(pxFont(look_.tinyPx));
  const QFontMetrics glyphs(pxFont(kActionPx));
  std::vector<std::pair<BubbleAction, QSize>> buttons;
  for (const BubbleAction action : bubbleActions(item)) {
    const QString text = bubbleActionText(action);
    buttons.emplace_back(action, styledSize("bubbleAction", text, false,
                                            QSize(glyphs.horizontalAdvance(text) + 2 * kActionPadX,
                                                  glyphs.height() + 2 * kActionPadY)));
  }
  const TakeBack takeBack = takeBackOf(item);
  QSize takeBackSize;
  // The cancel part can be clicked and is measured as a button; the on air part is mere text and
  // is measured as a label.
  if (takeBack == TakeBack::cancel)
    takeBackSize = styledSize("bubbleCancel", bubbleActionText(BubbleAction::cancel), false,
                              QSize(tiny.horizontalAdvance(bubbleActionText(BubbleAction::cancel)) + 2 * kActionPadX,
                                    tiny.height() + 2 * kActionPadY));
  else if (takeBack == TakeBack::onAir)
    takeBackSize = styledSize("bubbleCancelState", onAirText(), true,
                              QSize(tiny.horizontalAdvance(onAirText()), tiny.height()));
  const QSize receiptSize = item.receipt.isEmpty() ? QSize()
                                                   : QSize(tiny.horizontalAdvance(item.receipt), tiny.height());
  const bool footLine = !item.footer.isEmpty() || takeBack != TakeBack::none || !item.receipt.isEmpty() ||
                        !buttons.empty();
  // Collects the width of all that stands to the right of the footer text, gaps included. A
  // take-back part of 40, a receipt of 20 and two buttons of 20 give 44 + 24 + (4 + 42) = 114.
  int rest = 0;
  int footHeight = 0;
  auto addPart = [&rest, &footHeight](QSize size) {
    if (size.isEmpty()) return;
    rest += kFootSpacing + size.width();
    footHeight = std::max(footHeight, size.height());
  };
  addPart(takeBackSize);
  addPart(receiptSize);
  int buttonsWidth = 0;
  for (const auto& [action, size] : buttons) {
    buttonsWidth += (buttonsWidth ? kActionSpacing : 0) + size.width();
    footHeight = std::max(footHeight, size.height());
  }
  if (buttonsWidth) rest += kFootSpacing + buttonsWidth;
  int footerWanted = 0;
  laid.footLine = footLine;
  if (footLine) {
    laid.footer = document(item.footer, look_.tinyPx);
    footerWanted = ceilOf(laid.footer->idealWidth()) + rest;
  }
  int verdictWanted = 0;
  int verdictHeight = 0;
  if (!item.verdict.isEmpty()) {
    verdictWanted = tiny.horizontalAdvance(item.verdict);
    verdictHeight = tiny.height();
  }
  // A bubble takes half the column, as much as its text and footer line
  // need if that is more, and never more than its widest.
  const int wanted = std::max({bodyWanted, footerWanted, verdictWanted, width / 2 - kPadLeft - kPadRight});
  const int inner = std::clamp(wanted, 1, innerMax);
  // The height is known only once the final width is set, as the width decides the wrapping.
  laid.body->setTextWidth(inner);
  const int bodyHeight = ceilOf(laid.body->size().height());

  const int bubbleWidth = inner + kPadLeft + kPadRight;
  // Incoming bubbles stand at the left; the others end at the column's right edge, so a 380 pixel
  // bubble in a 760 pixel column starts at 380.
  const int left = item.incoming ? 0 : width - bubbleWidth;
  int y = kPadTop;
  if (!item.verdict.isEmpty()) {
    laid.places.verdict = QRect(left + kPadLeft, y, inner, verdictHeight);
    y += verdictHeight + kInnerSpacing;
  }
  laid.places.body = QRect(left + kPadLeft, y, inner, bodyHeight);
  y += bodyHeight;
  if (footLine) {
    y += kInnerSpacing;
    // The footer text gets what the other parts leave and wraps when that is too little: with 354
    // inside and a rest of 114 it gets 240. The line then grows to the taller of text and parts,
    // and each is centred in it.
    const int footerWidth = std::max(1, inner - rest);
    laid.footer->setTextWidth(footerWidth);
    const int footerHeight = ceilOf(laid.footer->size().height());
    footHeight = std::max(footHeight, footerHeight);
    laid.places.footer = QRect(left + kPadLeft, y + (footHeight - footerHeight) / 2, footerWidth, footerHeight);
    // The parts after the footer stand at the line's right end, in order.
    int x = left + kPadLeft + inner - rest;
    auto place = [&x, y, footHeight](QSize size) {
      if (size.isEmpty()) return QRect();
      x += kFootSpacing;
      const QRect rect(x, y + (footHeight - size.height()) / 2, size.width(), size.height());
      x += size.width();
      return rect;
    };
    laid.places.takeBack = place(takeBackSize);
    laid.places.receipt = place(receiptSize);
    // The loop adds an action gap before each button, the first included, so that gap is taken off
    // here. With the parts above, x stands at 68, goes to 70, and the buttons cover 72 to 92 and
    // 94 to 114, ending exactly at the rest's width.
    if (buttonsWidth) x += kFootSpacing - kActionSpacing;
    for (const auto& [action, size] : buttons) {
      x += kActionSpacing;
      laid.places.buttons.emplace_back(action, QRect(x, y + (footHeight - size.height()) / 2, size.width(),
                                                     size.height()));
      x += size.width();
    }
    y += footHeight;
  }
  y += kPadBottom;
  laid.places.bubble = QRect(left, 0, bubbleWidth, y);
  laid.size = QSize(width, y + look_.spacing);
}

// Asks a hidden widget with the given object name for its size, so style sheet rules for that name
// count. Without a parent widget the plain font measures in fallback are used. The key leaves out
// label, so an object name must stay with one kind of widget.
QSize ChatsThreadDelegate::styledSize(const char* objectName, const QString& text, bool label,
                                      QSize fallback) const {
  auto* host = qobject_cast<QWidget*>(parent());
  if (!host) return fallback;
  const QString key = QLatin1String(objectName) + u'\n' + text;
  if (const auto at = styledSizes_.constFind(key); at != styledSizes_.cend()) return *at;
  std::unique_ptr<QWidget> probe;
  if (label) {
    probe = std::make_unique<QLabel>(text, host);
  } else {
    auto button = std::make_unique<QToolButton>(host);
    button->setText(text);
    probe = std::move(button);
  }
  probe->setObjectName(QLatin1String(objectName));
  probe->hide();
  // The style is applied before the size is asked for; a widget not yet shown may otherwise answer
  // without its style sheet's fonts and padding.
  probe->ensurePolished();
  const QSize size = probe->sizeHint();
  styledSizes_.insert(key, size);
  return size;
}

// The option's rectangle is ignored, so setWidth must have been given the view's width before
// sizes are asked for.
QSize ChatsThreadDelegate::sizeHint(const QStyleOptionViewItem& /*option*/, const QModelIndex& index) const {
  return laidOut(index).size;
}

// Paints from the kept rectangles with the painter moved to the row's corner. Each way out after
// the first save has to restore the painter, since the same one goes on to other rows.
void ChatsThreadDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  const ThreadItem* item = itemOf(index);
  if (!item || item->unfilled) return;
  Laid& laid = laidOut(index);
  makeDocuments(laid, *item);
  const ThreadRowPlaces& at = laid.places;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->translate(option.rect.topLeft());
  if (item->kind == ThreadItemKind::dayHeading) {
    painter->setFont(pxFont(look_.tinyPx));
    painter->setPen(look_.dimmer);
    painter->drawText(at.body, Qt::AlignLeft | Qt::AlignVCenter, laid.heading);
    const int ruleY = at.body.center().y();
    painter->fillRect(QRect(look_.side + kHeadingSide, ruleY, std::max(0, at.body.left() - kHeadingSpacing - kHeadingSide - look_.side), 1),
                      look_.rule);
    // QRect's right() is the last pixel inside, hence the added 1: a label at 40 with width 50 has
    // right() 89, and the rule starts at 89 + 1 + 10 = 100. The max with 0 below drops the rule
    // when no room is left.
    const int right = at.body.right() + 1 + kHeadingSpacing;
    painter->fillRect(QRect(right, ruleY, std::max(0, laid.size.width() - look_.side - kHeadingSide - right), 1),
                      look_.rule);
    painter->restore();
    return;
  }
  if (item->kind == ThreadItemKind::systemLine) {
    drawDocument(painter, *laid.body, at.body.topLeft(), look_.dim);
    painter->restore();
    return;
  }
  // Assurance values matter for incoming bubbles alone; an outgoing one keeps its usual colour and
  // shape whatever its value.
  const bool review = item->incoming && item->assurance == 1;
  const bool watch = item->incoming && item->assurance == 2;
  const QColor wash = review ? look_.reviewWash : watch ? look_.watchWash : item->incoming ? look_.theirs : look_.mine;
  const QRectF box(at.bubble);
  QPainterPath path;
  if (review || watch) {
    path.addRoundedRect(box, kRadius, kRadius);
  } else {
    // The corner toward the speaker's side is the bubble's tail.
    const qreal bl = item->incoming ? kTail : kRadius;
    const qreal br = item->incoming ? kRadius : kTail;
    // Runs clockwise from the top left, each arc a quarter turn; arcTo draws the straight side up
    // to the next arc by itself.
    path.moveTo(box.left() + kRadius, box.top());
    path.arcTo(QRectF(box.right() - 2 * kRadius, box.top(), 2 * kRadius, 2 * kRadius), 90, -90);
    path.arcTo(QRectF(box.right() - 2 * br, box.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.arcTo(QRectF(box.left(), box.top(), 2 * kRadius, 2 * kRadius), 180, -90);
    path.closeSubpath();
  }
  painter->setPen(Qt::NoPen);
  painter->setBrush(wash);
  painter->drawPath(path);
  if (review || watch) {
    painter->save();
    // The edge strip is a plain rectangle, so it is clipped to the bubble's rounded shape. The
    // inner save and restore keep that clip off the text drawn afterwards.
    painter->setClipPath(path);
    painter->fillRect(QRect(at.bubble.left(), at.bubble.top(), kEdge, at.bubble.height()),
                      review ? look_.reviewEdge : look_.watchEdge);
    painter->restore();
  }
  const QColor text = watch ? look_.watchText : look_.text;
  if (!item->verdict.isEmpty()) {
    painter->setFont(pxFont(look_.tinyPx));
    painter->setPen(text);
    painter->drawText(at.verdict, Qt::AlignLeft | Qt::AlignVCenter, item->verdict);
  }
  // The label from createEditor has a see-through background, so text painted beneath it would
  // show through. The row in liveBody_ therefore leaves its body out.
  if (!liveBody_.isValid() || liveBody_ != index) drawDocument(painter, *laid.body, at.body.topLeft(), text);
  if (laid.footer) drawDocument(painter, *laid.footer, at.footer.topLeft(), look_.dimmer);
  painter->setFont(pxFont(look_.tinyPx));
  if (!at.receipt.isEmpty()) {
    painter->setPen(look_.receipt);
    painter->drawText(at.receipt, Qt::AlignCenter, item->receipt);
  }
  const bool hoveredRow = hovered_.isValid() && hovered_ == index;
  // Includes the test that focusedAction_ holds a value, which is what allows the dereferences
  // below.
  const bool focusedRow = focusedAction_ && focusedRow_.isValid() && focusedRow_ == index;
  if (!at.takeBack.isEmpty()) {
    const bool cancel = takeBackOf(*item) == TakeBack::cancel;
    if (cancel && focusedRow && *focusedAction_ == BubbleAction::cancel) painter->fillRect(at.takeBack, look_.focus);
    painter->setPen(cancel ? look_.cancel : look_.dimmer);
    painter->drawText(at.takeBack, Qt::AlignCenter, cancel ? bubbleActionText(BubbleAction::cancel) : onAirText());
  }
  painter->setFont(pxFont(kActionPx));
  for (const auto& [action, rect] : at.buttons) {
    QColor ink = look_.action;
    if (action == BubbleAction::approve) ink = look_.actionApprove;
    if (action == BubbleAction::remove)
      ink = hoveredRow && hoveredAction_ == action ? look_.actionDangerHover : look_.actionDanger;
    if (focusedRow && *focusedAction_ == action) painter->fillRect(rect, look_.focus);
    painter->setPen(ink);
    painter->drawText(rect, Qt::AlignCenter, bubbleActionText(action));
  }
  painter->restore();
}

// Finds the action under a point given in row coordinates. The take-back place counts only while
// the item can be cancelled; in the on air state the same place gives no action.
std::optional<BubbleAction> ChatsThreadDelegate::actionAt(const QModelIndex& index, QPoint point) const {
  const ThreadRowPlaces& at = places(index);
  for (const auto& [action, rect] : at.buttons)
    if (rect.contains(point)) return action;
  const ThreadItem* item = itemOf(index);
  if (item && takeBackOf(*item) == TakeBack::cancel && at.takeBack.contains(point)) return BubbleAction::cancel;
  return std::nullopt;
}

// Tries the parts in order: an action's tip, then the on air text, the verdict and the footer. A
// part with no tip text falls through to an empty string, which helpEvent takes as a sign to hide
// the tip.
QString ChatsThreadDelegate::tipAt(const QModelIndex& index, QPoint point) const {
  const ThreadItem* item = itemOf(index);
  if (!item) return {};
  const ThreadRowPlaces& at = places(index);
  if (const auto action = actionAt(index, point)) return bubbleActionTip(*action, *item);
  if (takeBackOf(*item) == TakeBack::onAir && at.takeBack.contains(point)) return onAirTip();
  if (!item->verdictTip.isEmpty() && at.verdict.contains(point)) return item->verdictTip;
  if (!item->tip.isEmpty() && at.footer.contains(point)) return item->tip;
  return {};
}

bool ChatsThreadDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
  switch (event->type()) {
    case QEvent::MouseMove: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      const auto action = actionAt(index, mouse->position().toPoint() - option.rect.topLeft());
      // Repaints when the row or the action under the pointer changes, not at each move. Returning
      // false leaves the move unhandled for the view.
      if (hovered_ != index || hoveredAction_ != action) {
        hovered_ = index;
        hoveredAction_ = action;
        if (auto* view = qobject_cast<QAbstractItemView*>(parent())) view->viewport()->update(option.rect);
      }
      return false;
    }
    case QEvent::MouseButtonRelease: {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return false;
      const auto action = actionAt(index, mouse->position().toPoint() - option.rect.topLeft());
      // A release outside the actions is left unhandled; one on an action is reported through the
      // signal and counts as used up.
      if (!action) return false;
      Q_EMIT actionTriggered(index, *action);
      return true;
    }
    default:
      return QStyledItemDelegate::editorEvent(event, model, option, index);
  }
}

// Gives a bubble a read-only label over its painted text, so that the text can be selected. Its
// font and colour follow paint, so the words look the same once the label takes over. Other kinds
// of row get no editor.
QWidget* ChatsThreadDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                           const QModelIndex& index) const {
  const ThreadItem* item = itemOf(index);
  if (!item || item->kind != ThreadItemKind::bubble) return nullptr;
  auto* label = new RunWrappingLabel(parent);
  label->setObjectName(QStringLiteral("bubbleBody"));
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Reached by a click only: Tab walks the bubbles' buttons, the view's own.
  label->setFocusPolicy(Qt::ClickFocus);
  label->setCursor(Qt::IBeamCursor);
  label->setAutoFillBackground(false);
  label->setAttribute(Qt::WA_TranslucentBackground);
  label->setFont(pxFont(look_.contentPx));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, item->incoming && item->assurance == 2 ? look_.watchText : look_.text);
  label->setPalette(palette);
  setEditorData(label, index);
  return label;
}

void ChatsThreadDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* label = dynamic_cast<RunWrappingLabel*>(editor);
  const ThreadItem* item = itemOf(index);
  if (!label || !item) return;
  // An unchanged text is not set again, so a refresh of the accessible texts leaves the shown body
  // alone.
  if (label->body() != item->html) label->setBody(item->html);
  label->setAccessibleName(item->accessibleName);
  label->setAccessibleDescription(item->bodyDescription);
}

// The body is read, never written back.
void ChatsThreadDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

void ChatsThreadDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const {
  // The same rectangle the body is painted in, moved from row to view coordinates.
  editor->setGeometry(places(index).body.translated(option.rect.topLeft()));
}

bool ChatsThreadDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  const QString tip = tipAt(index, event->pos() - option.rect.topLeft());
  if (tip.isEmpty()) {
    QToolTip::hideText();
  } else {
    QToolTip::showText(event->globalPos(), tip, view);
  }
  // Handled even when there is no tip, so the base class does not show one of its own.
  return true;
}

}  // namespace tandrel::desktop
