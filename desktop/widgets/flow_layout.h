#pragma once

#include <QLayout>
#include <QRect>
#include <QSize>

#include <vector>

namespace tandrel::desktop {

// Items left to right, wrapping onto new rows when the width runs out; each
// row is as tall as its tallest item, items centred in it. Answers
// height-for-width, so the rows follow the width it is given.
class FlowLayout : public QLayout {
 public:
  FlowLayout(QWidget* parent, int hSpacing, int vSpacing);
  ~FlowLayout() override;
  FlowLayout(const FlowLayout&) = delete;
  FlowLayout& operator=(const FlowLayout&) = delete;

  void addItem(QLayoutItem* item) override;
  Qt::Orientations expandingDirections() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 private:
  // Measures (and with apply, places) the items in rect; the height used.
  int arrange(const QRect& rect, bool apply) const;

  std::vector<QLayoutItem*> items_;
  int h_spacing_;
  int v_spacing_;
};

}  // namespace tandrel::desktop
