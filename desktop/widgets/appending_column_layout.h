#pragma once

// A column of widgets, top to bottom, each as wide as the column and as
// tall as it asks for that width, with the layout's spacing between those
// shown; what is left below the last goes unused. It lays out as a vertical
// box layout ending in a stretch does, but a pass sets the geometry only of
// the items whose place or size changed: a box layout sets every item's
// again, so one line added at the end of a thread of hundreds moved and
// resized each of them (and laid each one's own children out again).
// Every pass still asks each item its height, which its layout item keeps
// until the widget's geometry changes.

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

#include <cstdint>

class QLayoutItem;
class QWidget;

namespace tandrel::desktop {

class AppendingColumnLayout : public QLayout {
 public:
  explicit AppendingColumnLayout(QWidget* parent = nullptr);
  ~AppendingColumnLayout() override;
  AppendingColumnLayout(const AppendingColumnLayout&) = delete;
  AppendingColumnLayout& operator=(const AppendingColumnLayout&) = delete;

  // Puts the widget at `index` (at the end when out of range).
  void insertWidget(int index, QWidget* widget);

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

  // How many item geometries passes have set, for tests and benchmarks.
  std::uint64_t geometriesSet() const { return geometriesSet_; }

 private:
  struct Item {
    QLayoutItem* item = nullptr;
    QRect placed;  // the geometry last given; empty when not given since it came
  };
  // An item's height at the column's inner width.
  static int itemHeight(QLayoutItem* item, int width);
  // The whole column's height at an inner width.
  int innerHeight(int width) const;
  void measureHints() const;

  QList<Item> items_;
  // Answers kept until the next invalidate.
  mutable bool hintsValid_ = false;
  mutable QSize hint_;
  mutable QSize minimum_;
  mutable int hfwWidth_ = -1;
  mutable int hfwHeight_ = 0;
  std::uint64_t geometriesSet_ = 0;
};

}  // namespace tandrel::desktop
