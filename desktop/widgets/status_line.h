#pragma once

#include <QStatusBar>
#include <QString>
#include <QStringList>

class QFont;
class QPaintEvent;
class QResizeEvent;

namespace tandrel::desktop {

// `text` laid out in lines at most `width` pixels wide, broken between words
// (a word wider than a line is broken where it must), at most `maxLines` of
// them; the last is elided when the text runs on. `elided`, when given, says
// whether anything was left out.
QStringList wrappedLines(const QFont& font, const QString& text, int width, int maxLines,
                         bool* elided = nullptr);

// The window's status bar. A message too long for one line beside the
// permanent widgets goes on over a second line, the bar growing for it, and
// only a message too long for both is elided (its whole text is then the bar's
// tool tip). The message always stands a little apart from those widgets.
class StatusLine : public QStatusBar {
 public:
  explicit StatusLine(QWidget* parent = nullptr);

  // The lines the message is drawn in now.
  QStringList shownLines() const;
  // Where the message is drawn: left of the first permanent widget shown.
  QRect messageArea() const;

  static constexpr int kMaxLines = 2;
  static constexpr int kGap = 16;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitToMessage();
};

}  // namespace tandrel::desktop
