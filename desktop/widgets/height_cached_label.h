#pragma once

// A label that remembers its height for the last few widths it was asked.
// QLabel lays its text out afresh for every height-for-width question, and
// a layout pass asks the same width several times (the minimum and the
// preferred height, then each enclosing layout's). What is answered is what
// QLabel answers; the memory goes when anything that shapes the text changes.

#include <QLabel>
#include <QMargins>
#include <QSize>
#include <QString>

#include <array>
#include <cstddef>

class QEvent;

namespace tandrel::desktop {

class HeightCachedLabel : public QLabel {
 public:
  explicit HeightCachedLabel(QWidget* parent = nullptr);

  int heightForWidth(int width) const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // What QLabel's answer depends on besides the font and style, which come
  // as change events.
  struct Shape {
    QString text;
    bool wordWrap = false;
    int margin = 0;
    int indent = 0;
    int format = 0;
    int alignment = 0;
    QMargins contents;
    QSize minimum;
    bool operator==(const Shape& other) const;
  };
  Shape shapeNow() const;

  struct Measured {
    int width = -1;
    int height = 0;
  };
  mutable Shape measuredShape_;
  mutable std::array<Measured, 6> measured_{};
  mutable std::size_t nextSlot_ = 0;
};

}  // namespace tandrel::desktop
