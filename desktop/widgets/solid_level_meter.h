#pragma once

#include <QProgressBar>

class QEvent;
class QPaintEvent;

namespace tandrel::desktop {

// A level meter that paints every pixel of its rectangle: the corners its
// style rounds off are first filled with its parent's background, and it
// tells Qt it is opaque, so a new level repaints the meter alone instead of
// every widget beneath it as well. For a meter whose parent fills itself
// with one colour (a style sheet background), which is what shows in those
// corners otherwise.
class SolidLevelMeter : public QProgressBar {
 public:
  explicit SolidLevelMeter(QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tandrel::desktop
