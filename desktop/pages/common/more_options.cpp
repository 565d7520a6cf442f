/*
 * Folds the less used rows of settings cards behind a button, and builds small widgets for such
 * rows. Callers add a group to a card, then its rows, then call refresh, which alone works out
 * what is visible and what the button says. A click records the group's open state and runs
 * refresh itself; setShowAll only stores its flag, so a refresh must follow it.
 */
#include "desktop/pages/common/more_options.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/widgets/flow_layout.h"

namespace tandrel::desktop {

MoreOptions::Group* MoreOptions::addGroup(QFrame* card, const QString& title, const QString& helpKey) {
  groups_.push_back(Group{card, nullptr, title, {}, false});
  // The address is kept by callers and by the click handler. It holds because a deque does not
  // move its elements when more are pushed at the end; a vector would.
  Group* group = &groups_.back();
  auto* toggle = new QToolButton(card);
  toggle->setObjectName(QStringLiteral("moreOptionsToggle"));
  toggle->setProperty("moreOptionsFor", helpKey);
  toggle->setCheckable(true);
  toggle->setAutoRaise(true);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setCursor(Qt::PointingHandCursor);
  toggle->setAccessibleName(QObject::tr("More options, %1").arg(title));
  group->toggle = toggle;
  if (auto* column = qobject_cast<QVBoxLayout*>(card->layout())) column->addWidget(toggle, 0, Qt::AlignLeft);
  // The handler listens to clicked, which setChecked does not emit, so refresh can set the button
  // without calling itself again. It captures this, so the MoreOptions object must stay in place
  // for as long as the button can be clicked.
  QObject::connect(toggle, &QToolButton::clicked, toggle, [this, group](bool checked) {
    group->open = checked;
    refresh();
  });
  return group;
}

void MoreOptions::addRow(Group* group, QFormLayout* form, QWidget* field, std::function<bool()> applies,
                         bool counts) {
  if (!group) return;
  group->rows.push_back(Row{form, field, std::move(applies), counts});
  // The field must already be in the form. Its row stays hidden until the next refresh decides.
  form->setRowVisible(field, false);
}

void MoreOptions::refresh() {
  for (Group& group : groups_) {
    const bool shows = group.open || showAll_;
    int applying = 0;
    int counted = 0;
    for (const Row& row : group.rows) {
      // Applying rows keep the button visible, while only those that count enter its number. Of
      // three rows, one not applying and one with counts false, the button shows and reads "More
      // options (1)".
      const bool applies = !row.applies || row.applies();
      if (applies) {
        ++applying;
        if (row.counts) ++counted;
      }
      row.form->setRowVisible(row.field, applies && shows);
    }
    if (!group.toggle) continue;
    group.toggle->setVisible(applying > 0);
    group.toggle->setText(QObject::tr("More options (%1)").arg(counted));
    group.toggle->setAccessibleName(QObject::tr("More options, %1 (%2)").arg(group.title).arg(counted));
    group.toggle->setArrowType(shows ? Qt::DownArrow : Qt::RightArrow);
    // Under showAll_ the button looks open and is disabled, but group.open is untouched, so each
    // group returns to its own state when the flag goes off.
    group.toggle->setChecked(shows);
    group.toggle->setEnabled(!showAll_);
    group.toggle->setToolTip(showAll_ ? QObject::tr("Show all advanced options is on") : QString());
  }
}

MoreOptions::Group* MoreOptions::groupOf(const QWidget* field, const Row** found) {
  for (Group& group : groups_) {
    for (const Row& row : group.rows) {
      if (row.field != field) continue;
      // This points into the group's vector, so a later addRow to that group can make it invalid.
      if (found) *found = &row;
      return &group;
    }
  }
  return nullptr;
}

QComboBox* makeBoolCombo(const QString& onText, const QString& offText) {
  auto* combo = new QComboBox;
  combo->addItem(onText, true);
  combo->addItem(offText, false);
  return combo;
}

QSpinBox* makeLimitSpin(const QString& objectName, const QString& accessibleName, int minimum, int maximum,
                        const QString& suffix) {
  auto* spin = new QSpinBox;
  spin->setObjectName(objectName);
  spin->setAccessibleName(accessibleName);
  spin->setRange(minimum, maximum);
  if (!suffix.isEmpty()) spin->setSuffix(suffix);
  return spin;
}

QLabel* addAppliesAtOnceChip(QFrame* card) {
  auto* chip = new QLabel(QObject::tr("Applies at once"));
  chip->setObjectName(QStringLiteral("appliesAtOnceChip"));
  chip->setToolTip(QObject::tr("Changes on this card are used at once; no Save needed."));
  auto* column = qobject_cast<QVBoxLayout*>(card->layout());
  // Without a QVBoxLayout the chip is placed nowhere and has no parent, so it is the caller's to
  // place or delete.
  if (!column) return chip;
  if (auto* titleRow = column->count() > 0 ? qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout()) : nullptr) {
    // The chip goes before the last item of the row: with title, stretch and help button it lands
    // at index 2, next to the button. After a lone title it is appended.
    titleRow->insertWidget(titleRow->count() > 1 ? titleRow->count() - 1 : titleRow->count(), chip);
  } else {
    // A title that is a bare label has no row to join, so the chip goes beneath it at index 1.
    column->insertWidget(column->count() > 0 ? 1 : 0, chip, 0, Qt::AlignLeft);
  }
  return chip;
}

QWidget* labelledBox(QLabel* label, QWidget* field) {
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // Adding them to the layout makes label and field children of box, which itself has no parent
  // until the caller places it.
  row->addWidget(label);
  row->addWidget(field);
  label->setBuddy(field);
  return box;
}

QWidget* flowRowOf(std::initializer_list<QWidget*> widgets) {
  auto* row = new QWidget;
  auto* flow = new FlowLayout(row, 18, 6);
  flow->setContentsMargins(0, 0, 0, 0);
  for (QWidget* widget : widgets) flow->addWidget(widget);
  return row;
}

}  // namespace tandrel::desktop
