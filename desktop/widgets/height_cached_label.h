#pragma once

// A label that remembers its height for the last few widths it was asked.
// QLabel lays its text out afresh for every height-for-width question, and
// one layout pass asks the same width several times (the minimum and the
// preferred height, then the bubble's, the row's and the thread's own
// layouts), so a thread of word-wrapped rich-text labels spent most of a
// send laying the same texts out again. What is answered is what QLabel
// answers; the memory goes when anything that shapes the text changes.
//
// A rich-text label is measured on a document of its own: QLabel measures on
// the document it paints, and puts that one back to its painted width after
// every question, so each answer cost two layouts of the text and its first
// size hints about ten. The painted document is laid out when it is painted.

#include <QLabel>
#include <QMargins>
#include <QSize>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class QEvent;
class QTextDocument;

namespace tandrel::desktop {

class HeightCachedLabel : public QLabel {
 public:
  explicit HeightCachedLabel(QWidget* parent = nullptr);
  ~HeightCachedLabel() override;
  HeightCachedLabel(const HeightCachedLabel&) = delete;
  HeightCachedLabel& operator=(const HeightCachedLabel&) = delete;

  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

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
  // Drops what was measured when the shape changed since.
  void followShape() const;
  void forget() const;
  // Measured here rather than by QLabel: rich text whose size no indent,
  // frame or mnemonic changes.
  bool measuresItself() const;
  // QLabel's size for a width (-1: the size it prefers), from the document
  // kept for measuring.
  QSize sizeForWidth(int width) const;

  struct Measured {
    int width = -1;
    int height = 0;
  };
  mutable Shape measuredShape_;
  mutable std::array<Measured, 6> measured_{};
  mutable std::size_t nextSlot_ = 0;
  mutable bool hintsValid_ = false;
  mutable QSize hint_;
  mutable QSize minimumHint_;
  mutable std::unique_ptr<QTextDocument> document_;
};

}  // namespace tandrel::desktop
