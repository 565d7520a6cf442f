#pragma once

// The small widgets the radio page builds its rows with: a spin box whose
// calibrated value reads "Auto", a pair of equal-width sound-card pickers,
// a spacer that keeps room for a button, label columns shared by several
// forms, and the "More options" fold.

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <initializer_list>
#include <vector>

#include "desktop/pages/common/more_options.h"
#include "desktop/pages/common/settings_card.h"

class QFormLayout;
class QLabel;
class QTabWidget;
class QLayout;
class QToolButton;

namespace tandrel::desktop {

class AutoDoubleSpinBox : public QDoubleSpinBox {
  Q_OBJECT
 public:
  explicit AutoDoubleSpinBox(double autoValue, QWidget* parent = nullptr);
  double autoValue() const { return autoValue_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QValidator::State validate(QString& text, int& pos) const override;
  double valueFromText(const QString& text) const override;
  QString textFromValue(double value) const override;

 private:
  int autoPrefixWidth() const;
  const double autoValue_;
};

class DeviceComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit DeviceComboBox(QWidget* parent = nullptr);
  void setPartner(QComboBox* partner) { partner_ = partner; }
  QComboBox* partner() const { return partner_; }

  bool event(QEvent* event) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QComboBox* partner_ = nullptr;
};

// Takes exactly the width of its target, so a row without the target's
// button lines up with the row that has it.
class RoomFor : public QWidget {
  Q_OBJECT
 public:
  explicit RoomFor(QWidget* target, QWidget* parent = nullptr);
  bool eventFilter(QObject* watched, QEvent* event) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QPointer<QWidget> target_;
};

class SettingsTextField : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;
  QSize sizeHint() const override;
};

// Keeps a tab widget whose pages are scroll areas no taller than its open
// page's content: on a tall window what follows the tabs (the page's Start
// row) stands right under the content instead of at the foot of an empty
// band; on a short one the tabs shrink and the page scrolls.
class TabsFitContent : public QObject {
  Q_OBJECT
 public:
  explicit TabsFitContent(QTabWidget* tabs);
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The height the open page's content needs at the tabs' width, with the tab bar.
  int neededHeight() const;
  void fit();

 private:
  void fitLater();
  QTabWidget* tabs_;
  bool pending_ = false;
};

// Gives the labels of several forms one common width.
class FormLabelColumn : public QObject {
  Q_OBJECT
 public:
  FormLabelColumn(QObject* parent, std::initializer_list<QFormLayout*> forms);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void align();

 private:
  std::vector<QPointer<QLabel>> labels_;
  bool pending_ = false;
};

class RadioMoreOptions : public QWidget {
  Q_OBJECT
 public:
  struct Entry {
    QWidget* widget = nullptr;
    QLayout* layout = nullptr;
    QStringList words;
    bool visible = true;
  };

  RadioMoreOptions(const QString& toggleName, const QString& title, QWidget* parent = nullptr);
  void addRow(const QString& label, QWidget* field, const QString& word);
  void addRow(const QString& label, QLayout* field, const QString& word);
  void refresh();
  bool event(QEvent* event) override;

  QString title;
  QToolButton* toggle = nullptr;
  QWidget* body = nullptr;
  QFormLayout* form = nullptr;
  std::vector<Entry> entries;
  int visibleCount = 0;
  bool open = false;
  bool forcedOpen = false;
};

// A form for a block inside a card: no margins, 18 px beside, 8 px between
// rows, labels left and centred, fields at their size hint.
QFormLayout* blockForm(QWidget* owner);
// Rows of a label beside its field and of wrapping widgets: `labelledBox`
// and `flowRowOf` of the settings pages' more_options.
// Selects the item carrying value, appending one labelled `label` when none does.
void selectStoredInt(QComboBox* combo, int value, const QString& label);

}  // namespace tandrel::desktop
