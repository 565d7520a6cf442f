#pragma once

#include <QBrush>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QRect>
#include <QString>
#include <QStyle>

#include <map>
#include <optional>
#include <utility>

class QEvent;
class QPaintEvent;

namespace tandrel::desktop {

// A level meter that paints every pixel of its rectangle: the corners its
// style rounds off are first filled with its parent's background, and it
// tells Qt it is opaque, so a new level repaints the meter alone instead of
// every widget beneath it as well. For a meter whose parent fills itself
// with one colour (a style sheet background), which is what shows in those
// corners otherwise.
//
// A meter several times a second goes back and forth between a few levels:
// each level's look is kept as a pixmap and copied, while everything else
// the style draws from (size, state, palette, font, style sheet, the
// background beneath) stays as it was.
class SolidLevelMeter : public QProgressBar {
 public:
  explicit SolidLevelMeter(QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // What a level's pixmap depends on besides the level and its text.
  struct Look {
    QRect rect;
    qreal dpr = 1;
    QStyle::State state;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    qint64 palette = 0;
    QBrush background;
    QFont font;
    QStyle* style = nullptr;
    int minimum = 0;
    int maximum = 0;
    Qt::Alignment textAlignment;
    bool textVisible = false;
    bool invertedAppearance = false;
    bool bottomToTop = false;
    int styleGeneration = 0;
    bool operator==(const Look&) const = default;
  };

  std::optional<Look> look_;
  std::map<std::pair<int, QString>, QPixmap> levels_;
  // Counts polishes and style changes: a style sheet's rules may change what
  // is drawn without any of the look's other inputs changing.
  int styleGeneration_ = 0;
};

}  // namespace tandrel::desktop
