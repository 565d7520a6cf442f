#pragma once

// A word-wrapped rich-text label whose long unbroken runs (a pasted link, a
// checksum, a key held down) wrap too instead of running out of sight: a
// label wraps only at word boundaries and clips a word wider than itself.
// Such runs get invisible break points (U+200B) in what is drawn, which a
// copy of the selection leaves out again.

#include <QLabel>
#include <QString>

class QContextMenuEvent;
class QKeyEvent;
class QMouseEvent;

namespace tandrel::desktop {

// Runs of visible characters longer than this get break points.
inline constexpr int kLongestUnbrokenRun = 24;

// `html` with a U+200B after every character of each run of more than
// `longest` characters without a break (outside tags; an entity is one
// character; spaces and block tags end a run). The same string when no run
// is that long.
QString breakLongRuns(const QString& html, int longest = kLongestUnbrokenRun);

class RunWrappingLabel : public QLabel {
 public:
  explicit RunWrappingLabel(QWidget* parent = nullptr);

  // Rich text, drawn with its long runs breakable.
  void setBody(const QString& html);
  const QString& body() const { return body_; }
  // The selection as the text holds it, without the added break points.
  QString selectedBodyText() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void copySelection() const;

  QString body_;
  // The body held break characters of its own, so none are taken out.
  bool bodyHasBreaks_ = false;
};

}  // namespace tandrel::desktop
