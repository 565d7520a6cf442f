#pragma once

// The "More options" fold of each settings card, and the small builders the
// cards' rows are made with.

#include <QString>

#include <deque>
#include <functional>
#include <initializer_list>
#include <vector>

class QComboBox;
class QFormLayout;
class QFrame;
class QLabel;
class QSpinBox;
class QToolButton;
class QWidget;

namespace tandrel::desktop {

class MoreOptions {
 public:
  struct Row {
    QFormLayout* form = nullptr;
    QWidget* field = nullptr;
    std::function<bool()> applies;  // empty: always
    bool counts = true;
  };
  struct Group {
    QFrame* card = nullptr;
    QToolButton* toggle = nullptr;
    QString title;
    std::vector<Row> rows;
    bool open = false;
  };

  // The pointer stays valid while later groups are added.
  Group* addGroup(QFrame* card, const QString& title, const QString& helpKey);
  void addRow(Group* group, QFormLayout* form, QWidget* field, std::function<bool()> applies = {},
              bool counts = true);
  void refresh();
  void setShowAll(bool on) { showAll_ = on; }
  bool showAll() const { return showAll_; }
  // The group and row holding this field, or null.
  Group* groupOf(const QWidget* field, const Row** row = nullptr);
  const std::deque<Group>& groups() const { return groups_; }

 private:
  std::deque<Group> groups_;
  bool showAll_ = false;
};

// Two items: the "on" text with true, then the "off" text with false.
QComboBox* makeBoolCombo(const QString& onText, const QString& offText);
QSpinBox* makeLimitSpin(const QString& objectName, const QString& accessibleName, int minimum, int maximum,
                        const QString& suffix);
// The "Applies at once" chip in the card's title row.
QLabel* addAppliesAtOnceChip(QFrame* card);
// Label and field side by side, the label the field's buddy.
QWidget* labelledBox(QLabel* label, QWidget* field);
// The widgets in a row that wraps when the card is narrow.
QWidget* flowRowOf(std::initializer_list<QWidget*> widgets);

}  // namespace tandrel::desktop
