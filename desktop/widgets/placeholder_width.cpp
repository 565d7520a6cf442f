/*
 * Raises a combo box's width limits until its placeholder text fits, once on request and again on
 * each polish, font or style event. An event filter owned by the box does the repeats with the
 * same measurement. The limits are only ever raised, so a smaller font later does not narrow the
 * box.
 */
#include "desktop/widgets/placeholder_width.h"

#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace tandrel::desktop {

namespace {

// Measures again whenever the box's font or style changes.
class PlaceholderWidth : public QObject {
 public:
  // The box is the parent, so the watcher is deleted with it and combo_ cannot outlive its target.
  explicit PlaceholderWidth(QComboBox* combo) : QObject(combo), combo_(combo) { combo_->installEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched == combo_ && (type == QEvent::Polish || type == QEvent::FontChange || type == QEvent::StyleChange)) {
      const int width = placeholderWidth(combo_);
      if (combo_->minimumWidth() < width) combo_->setMinimumWidth(width);
      // Raising the maximum too keeps the limits in order when the box was capped narrower.
      if (combo_->maximumWidth() < width) combo_->setMaximumWidth(width);
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QComboBox* combo_;
};

}  // namespace

int placeholderWidth(const QComboBox* combo) {
  const QLineEdit* edit = combo->lineEdit();
  // A box that is not editable needs 0, which leaves both limits alone.
  if (!edit) return 0;
  const QFontMetrics metrics(edit->font());
  // The line edit's own text margins and frame, then the box's padding,
  // border and drop-down button as the style adds them.
  const QMargins margins = edit->textMargins();
  const int text = metrics.horizontalAdvance(edit->placeholderText()) + margins.left() + margins.right() + 8;
  QStyleOptionComboBox option;
  option.initFrom(combo);
  option.editable = true;
  option.frame = combo->hasFrame();
  return combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(text, metrics.height()), combo).width();
}

void keepPlaceholderWhole(QComboBox* combo) {
  if (!combo) return;
  new PlaceholderWidth(combo);
  const int width = placeholderWidth(combo);
  if (combo->minimumWidth() < width) combo->setMinimumWidth(width);
  if (combo->maximumWidth() < width) combo->setMaximumWidth(width);
}

}  // namespace tandrel::desktop
