// Small behaviours of the compose bar: the sent-line history behind Up and
// Down, and the chip buttons that shorten their text when squeezed.

#include <QHelpEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTextDocument>
#include <QToolTip>

#include "desktop/pages/chats_page.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

CompactTextButton::CompactTextButton(QWidget* parent) : QToolButton(parent) {}

// Keeps the short text as a dynamic property, so it works on any QToolButton. An unset property
// reads as an empty string, so giving empty text to a fresh button changes nothing. The layout
// must be told as well, because minimumSizeHint depends on this text.
void CompactTextButton::setCompactText(QToolButton* button, const QString& text) {
  if (!button || button->property("compactText").toString() == text) return;
  button->setProperty("compactText", text);
  button->updateGeometry();
  button->update();
}

// Lets a layout squeeze the button by the difference between the two texts: with a hint of 120, a
// full text of 80 and a short one of 30, the minimum is 70. A short text wider than the full one
// leaves the hint as it is.
QSize CompactTextButton::minimumSizeHint() const {
  QSize hint = sizeHint();
  const QString compact = property("compactText").toString();
  if (compact.isEmpty()) return hint;
  const QFontMetrics metrics(font());
  hint.setWidth(hint.width() - std::max(0, metrics.horizontalAdvance(text()) - metrics.horizontalAdvance(compact)));
  return hint;
}

// At exactly the hinted width the full text still fits, so the comparison is strict.
bool CompactTextButton::compacted() const {
  return !property("compactText").toString().isEmpty() && width() < sizeHint().width();
}

void CompactTextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  QStyleOptionToolButton option;
  initStyleOption(&option);
  // Only the style option gets the short text. text() stays full, so sizeHint, and with it
  // compacted(), does not change through painting.
  if (compacted()) option.text = property("compactText").toString();
  style()->drawComplexControl(QStyle::CC_ToolButton, &option, &painter, this);
}

bool CompactTextButton::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip || !compacted()) return QToolButton::event(event);
  const QString tip = toolTip();
  // A plain tip is escaped before its newlines become breaks; the other way round the break tags
  // would be escaped too.
  const QString rest = Qt::mightBeRichText(tip) ? tip : tip.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
  QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                     QStringLiteral("<p><b>%1</b></p>%2").arg(text().toHtmlEscaped(), rest), this);
  return true;
}

void ChatsPage::rememberComposed(const QString& line) {
  // Settings are written only when the history accepted the line.
  if (!composeHistory.remember(line)) return;
  AppSettings settings;
  settings.setValue(QStringLiteral("chats/compose_history"), composeHistory.storedLines());
}

void ChatsPage::recallHistory(int step) {
  const std::optional<QString> line = composeHistory.recall(step, composeInput->text());
  if (!line) return;
  composeInput->setText(*line);
  composeInput->setCursorPosition(static_cast<int>(line->size()));
}

// sendCurrent accepts this flag in place of a running engine, but still needs an engine and an
// open conversation.
void ChatsPage::testAssumeRadioRunning(bool running) {
  assumeRadioRunning = running;
  updateWaveformMismatch();
}

}  // namespace tandrel::desktop
