/*
 * Draws and sizes small widgets whose text or height adapts to the room they get. ElidedLabel and
 * ShortNameCombo keep their full text and swap in a shorter form only while painting, whereas
 * NoticeHost changes its button's actual text. PillSlot and NoticeHost watch a button through an
 * event filter, so they react to changes made to it elsewhere. NoticeHost must measure both button
 * widths before it can choose between them. CurrentPageStack takes its height from the page on
 * show, so it has to announce new geometry on each page change.
 */
#include "desktop/app/main_window_widgets.h"

#include <QAbstractButton>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include <algorithm>

namespace tandrel::desktop {

// Asks only for room for "MM…" plus margins and frame, so a layout can squeeze the label well
// below its text width and leave paintEvent() to shorten it.
QSize ElidedLabel::minimumSizeHint() const {
  ensurePolished();
  const int frame = width() - contentsRect().width();
  const int w = fontMetrics().horizontalAdvance(QStringLiteral("MM…")) + 2 * margin() + frame;
  return {w, QLabel::minimumSizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const QFontMetrics metrics = fontMetrics();
  QString shown = text();
  if (metrics.horizontalAdvance(shown) > area.width()) {
    // The first form that fits wins, so the list must run from longest to shortest. If none fits,
    // the last one is elided, or the full text when there is no list.
    const QStringList forms = property("shortForms").toStringList();
    bool fitted = false;
    for (const QString& form : forms) {
      if (metrics.horizontalAdvance(form) <= area.width()) {
        shown = form;
        fitted = true;
        break;
      }
    }
    if (!fitted) shown = metrics.elidedText(forms.isEmpty() ? text() : forms.last(), Qt::ElideRight, area.width());
  }
  // Setting a dynamic property sends an event, so an unchanged value is not written again on every
  // repaint.
  if (property("shownText").toString() != shown) setProperty("shownText", shown);
  const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
  style()->drawItemText(&painter, area, int(align), palette(), isEnabled(), shown, foregroundRole());
}

// Takes the normal hint, which includes frame and arrow, and removes the difference between the
// widest full text and the widest short name. With a hint of 160, texts up to 120 and short names
// up to 45, the result is 160 - 75 = 85.
int ShortNameCombo::shortWidth() const {
  const QFontMetrics metrics = fontMetrics();
  int full = 0;
  int shortest = 0;
  for (int i = 0; i < count(); ++i) {
    const QString text = itemText(i);
    QString brief = itemData(i, kShortNameRole).toString();
    if (brief.isEmpty()) brief = text;
    full = std::max(full, metrics.horizontalAdvance(text));
    shortest = std::max(shortest, metrics.horizontalAdvance(brief));
  }
  return sizeHint().width() - std::max(0, full - shortest);
}

// Only repaints; the caller has to apply shortWidth() itself.
void ShortNameCombo::setCompact(bool compact) {
  if (compact_ == compact) return;
  compact_ = compact;
  update();
}

bool ShortNameCombo::event(QEvent* event) {
  if (compact_ && event->type() == QEvent::ToolTip) {
    QString tip = QStringLiteral("<b>%1</b>").arg(currentText().toHtmlEscaped());
    const QString own = toolTip();
    if (!own.isEmpty()) {
      QString extra = own;
      // The tip is rich text, where plain line breaks would collapse and a stray "<" would start a
      // tag.
      if (!Qt::mightBeRichText(own)) extra = own.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
      tip += QStringLiteral("<br><br>") + extra;
    }
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
    return true;
  }
  return QComboBox::event(event);
}

void ShortNameCombo::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  if (compact_) {
    const QString brief = currentData(kShortNameRole).toString();
    // Changes only the style option, so currentText() still returns the full name.
    if (!brief.isEmpty()) option.currentText = brief;
  }
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void ShortNameCombo::changeEvent(QEvent* event) {
  QComboBox::changeEvent(event);
  // The fixed width was computed from the old font or style metrics, so it is taken again.
  if (compact_ && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) {
    setFixedWidth(shortWidth());
  }
}

PillSlot::PillSlot(QWidget* pill, QAbstractButton* stopButton, QWidget* parent)
    : QWidget(parent), pill_(pill), stop_button_(stopButton) {
  stop_button_->installEventFilter(this);
}

bool PillSlot::eventFilter(QObject* watched, QEvent* event) {
  if (watched == stop_button_) {
    if (event->type() == QEvent::ShowToParent) {
      // Read before hiding, so a pill that was already hidden stays hidden when the button goes
      // away. isVisibleTo() also gives the right answer while the slot itself is hidden.
      pill_was_shown_ = pill_->isVisibleTo(this);
      pill_->hide();
    } else if (event->type() == QEvent::HideToParent && pill_was_shown_) {
      pill_->show();
    }
  }
  return QWidget::eventFilter(watched, event);
}

QSize PillSlot::sizeHint() const { return pill_->sizeHint().expandedTo(stop_button_->sizeHint()); }

// Both hints cover pill and button together, so swapping one for the other doesn't move the
// neighbours.
QSize PillSlot::minimumSizeHint() const { return pill_->minimumSizeHint().expandedTo(stop_button_->sizeHint()); }

CurrentPageStack::CurrentPageStack(QWidget* parent) : QStackedWidget(parent) {
  connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
}

QSize CurrentPageStack::minimumSizeHint() const {
  const QSize own = QStackedWidget::minimumSizeHint();
  const QWidget* page = currentWidget();
  if (!page) return own;
  // The width still comes from the whole stack; only the height follows the current page.
  return {own.width(), std::max(page->minimumSizeHint().height(), page->minimumHeight())};
}

int CurrentPageStack::heightForWidth(int width) const {
  const QWidget* page = currentWidget();
  if (!page) return -1;
  int h = std::max(page->minimumSizeHint().height(), page->minimumHeight());
  if (page->layout() && page->layout()->hasHeightForWidth()) h = std::max(h, page->layout()->totalMinimumHeightForWidth(width));
  return h;
}

// The button must already carry its full text here, since full_text_ is copied once and restored
// from that copy.
NoticeHost::NoticeHost(QLabel* label, QToolButton* button, int spacing, QWidget* parent)
    : QWidget(parent), label_(label), button_(button), spacing_(spacing), full_text_(button->text()) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->addWidget(label_, 1);
  layout->addWidget(button_, 0);
  button_->installEventFilter(this);
}

// Tries both texts on the button to get their widths, then puts the shown one back. Meanwhile
// measuring_ keeps eventFilter() from queuing another round.
void NoticeHost::measure() {
  measuring_ = true;
  const QString shown = button_->text();
  button_->setText(full_text_);
  full_button_width_ = button_->sizeHint().width();
  button_->setText(QStringLiteral("×"));
  compact_button_width_ = button_->sizeHint().width();
  button_->setText(shown);
  measuring_ = false;
  updateGeometry();
}

void NoticeHost::fit() {
  if (full_button_width_ <= 0) return;
  // With a label minimum of 40, spacing 8 and full button 90, the text shrinks to "×" below 138
  // and stays full at exactly 138.
  const bool narrow = width() < label_->minimumSizeHint().width() + spacing_ + full_button_width_;
  const QString text = narrow ? QStringLiteral("×") : full_text_;
  if (button_->text() != text) button_->setText(text);
}

bool NoticeHost::event(QEvent* event) {
  if (event->type() == QEvent::Polish) measure();
  return QWidget::event(event);
}

bool NoticeHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == button_ && !measuring_ && !remeasure_queued_ &&
      (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) {
    remeasure_queued_ = true;
    // The filter sees the event before the button does, so measuring waits for the event loop. The
    // flag folds a burst of changes into one pass.
    QTimer::singleShot(0, this, [this] {
      remeasure_queued_ = false;
      measure();
      fit();
    });
  }
  return QWidget::eventFilter(watched, event);
}

void NoticeHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fit();
}

QSize NoticeHost::sizeHint() const {
  // Uses the compact width so the host may become narrow enough for fit() to switch. Before the
  // first measurement it falls back to the button's current hint.
  const int button = compact_button_width_ > 0 ? compact_button_width_ : button_->sizeHint().width();
  return {label_->minimumSizeHint().width() + spacing_ + button,
          std::max(label_->minimumHeight(), button_->sizeHint().height())};
}

QSize NoticeHost::minimumSizeHint() const { return sizeHint(); }

}  // namespace tandrel::desktop
