/*
 * Wraps the status message over the room left of the bar's widgets. A new message or a new width
 * sets the tool tip and minimum height and asks for a repaint; painting works out the lines again
 * from the same font, text and area, so no layout is stored that could go stale.
 */
#include "desktop/widgets/status_line.h"

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOption>
#include <QTextLayout>

#include <algorithm>

namespace tandrel::desktop {

QStringList wrappedLines(const QFont& font, const QString& text, int width, int maxLines, bool* elided) {
  if (elided) *elided = false;
  const QFontMetrics metrics(font);
  QStringList lines;
  if (text.isEmpty() || width <= 0 || maxLines <= 0) return lines;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // With `maxLines` 2, the first line is taken as laid out, and the second gets all the
    // remaining text, which is cut only if wider than `width`.
    if (lines.size() + 1 == maxLines) {
      // The last line takes the rest, elided when it does not fit.
      const QString rest = text.mid(line.textStart()).trimmed();
      const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
      if (elided && shown != rest) *elided = true;
      lines << shown;
      break;
    }
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

StatusLine::StatusLine(QWidget* parent) : QStatusBar(parent) {
  connect(this, &QStatusBar::messageChanged, this, [this] { fitToMessage(); });
}

QRect StatusLine::messageArea() const {
  const QRect inside = contentsRect();
  int right = inside.right();
  for (const QObject* child : children()) {
    const auto* widget = qobject_cast<const QWidget*>(child);
    if (!widget || widget->isWindow() || !widget->isVisible()) continue;
    // A widget starting at x = 300 ends the message's area at 284 or before; the leftmost visible
    // one decides.
    right = std::min(right, widget->geometry().left() - kGap);
  }
  const int left = inside.left() + 6;
  return {left, inside.top(), std::max(0, right - left), inside.height()};
}

QStringList StatusLine::shownLines() const {
  return wrappedLines(font(), currentMessage(), messageArea().width(), kMaxLines);
}

void StatusLine::fitToMessage() {
  bool elided = false;
  const QStringList lines = wrappedLines(font(), currentMessage(), messageArea().width(), kMaxLines, &elided);
  const QString tip = elided ? currentMessage() : QString();
  if (toolTip() != tip) setToolTip(tip);
  // Two lines with a spacing of 15 ask for 38 pixels; for one line or none, 0 lets the bar shrink
  // back.
  const int wanted = lines.size() > 1 ? int(lines.size()) * fontMetrics().lineSpacing() + 8 : 0;
  if (minimumHeight() != wanted) setMinimumHeight(wanted);
  update();
}

void StatusLine::resizeEvent(QResizeEvent* event) {
  QStatusBar::resizeEvent(event);
  // A change of height alone is passed over, as fitToMessage() itself can cause one.
  if (event->size().width() != event->oldSize().width()) fitToMessage();
}

void StatusLine::paintEvent(QPaintEvent* event) {
  // The base draws the bar, the frames of its widgets and the message on one
  // line; the message's part is drawn again, wrapped.
  QStatusBar::paintEvent(event);
  if (currentMessage().isEmpty()) return;
  const QRect area = messageArea();
  QPainter painter(this);
  // Stops just short of the nearest widget, so drawing the panel again wipes the base's one-line
  // message but not that widget's frame.
  painter.setClipRect(QRect(0, 0, area.right() + kGap, height()));
  QStyleOption option;
  option.initFrom(this);
  style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, this);
  const QStringList lines = shownLines();
  const int step = fontMetrics().lineSpacing();
  int y = area.top() + (area.height() - int(lines.size()) * step) / 2;
  painter.setPen(palette().windowText().color());
  for (const QString& line : lines) {
    painter.drawText(QRect(area.left(), y, area.width(), step), Qt::AlignLeading | Qt::AlignVCenter, line);
    y += step;
  }
}

}  // namespace tandrel::desktop
