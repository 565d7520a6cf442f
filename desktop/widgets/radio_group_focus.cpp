/*
 * Picks the group's one Tab stop at once and again each time a button becomes checked.
 */
#include "desktop/widgets/radio_group_focus.h"

#include <QAbstractButton>
#include <QButtonGroup>

namespace tandrel::desktop {

namespace {

// Hidden by the page, not merely not placed in a window yet.
bool putAway(const QWidget* widget) {
  // A fresh button counts as hidden before its page is shown, so isHidden() alone would pass over
  // every button of a new page.
  return widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

void placeTabStop(const QButtonGroup* group) {
  QAbstractButton* stop = group->checkedButton();
  if (!stop) {
    for (QAbstractButton* button : group->buttons()) {
      if (!putAway(button)) {
        stop = button;
        break;
      }
    }
  }
  for (QAbstractButton* button : group->buttons()) {
    const int policy = button->focusPolicy();
    // Only the Tab bit changes, so focus by click stays as it was.
    button->setFocusPolicy(static_cast<Qt::FocusPolicy>(button == stop ? policy | Qt::TabFocus
                                                                       : policy & ~Qt::TabFocus));
  }
}

}  // namespace

void tabStopOnCheckedButton(QButtonGroup* group) {
  if (!group) return;
  QObject::connect(group, &QButtonGroup::buttonToggled, group, [group](QAbstractButton*, bool on) {
    if (on) placeTabStop(group);
  });
  placeTabStop(group);
}

}  // namespace tandrel::desktop
