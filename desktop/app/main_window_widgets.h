#pragma once

// The main window's own small widgets: a label that falls back to shorter
// forms, a combo that shows short names in a narrow bar, the cell the channel
// pill shares with Stop TX, the page stack sized to the page on show, and the
// notice line with its Cancel send button.

#include <QComboBox>
#include <QLabel>
#include <QStackedWidget>
#include <QWidget>

class QAbstractButton;
class QToolButton;

namespace tandrel::desktop {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class ShortNameCombo : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  static constexpr int kShortNameRole = Qt::UserRole + 1;

  int shortWidth() const;
  bool compact() const { return compact_; }
  void setCompact(bool compact);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool compact_ = false;
};

class PillSlot : public QWidget {
  Q_OBJECT
 public:
  PillSlot(QWidget* pill, QAbstractButton* stopButton, QWidget* parent = nullptr);

  bool eventFilter(QObject* watched, QEvent* event) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QWidget* pill_;
  QAbstractButton* stop_button_;
  bool pill_was_shown_ = false;
};

class CurrentPageStack : public QStackedWidget {
  Q_OBJECT
 public:
  explicit CurrentPageStack(QWidget* parent = nullptr);

  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;
};

class NoticeHost : public QWidget {
  Q_OBJECT
 public:
  NoticeHost(QLabel* label, QToolButton* button, int spacing, QWidget* parent = nullptr);

  bool eventFilter(QObject* watched, QEvent* event) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void measure();
  void fit();

  QLabel* label_;
  QToolButton* button_;
  int spacing_;
  QString full_text_;
  int full_button_width_ = 0;
  int compact_button_width_ = 0;
  bool measuring_ = false;
  bool remeasure_queued_ = false;
};

}  // namespace tandrel::desktop
