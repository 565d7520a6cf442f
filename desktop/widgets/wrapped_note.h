#pragma once

#include <QLabel>
#include <QString>

class QResizeEvent;

namespace tandrel::desktop {

// A word-wrapped note that always asks for the height its text needs at its
// current width, and tells its layout when that height changes.
class WrappedNote : public QLabel {
 public:
  explicit WrappedNote(const QString& text, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Refreshes the cached height when the width or the text changed.
  void refreshCachedHeight() const;

  mutable int cached_width_ = -1;
  mutable int cached_height_ = 0;
  mutable QString cached_text_;
};

}  // namespace tandrel::desktop
