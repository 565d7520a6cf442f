#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>

class QVBoxLayout;

namespace tandrel::desktop {

// Notices the operator must read and put away: one line each across the
// window, word-wrapped, with a tooltip that says more and a Dismiss
// button. A notice stays until it is dismissed; the bar hides when none is
// left. Texts are shown as plain text.
class NoticeBar : public QFrame {
  Q_OBJECT
 public:
  explicit NoticeBar(QWidget* parent = nullptr);

  // Shows `text` under `key` until it is dismissed; a later post under the
  // same key replaces it in place.
  void post(const QString& key, const QString& text, const QString& toolTip);
  void dismiss(const QString& key);
  // The keys shown, top first, and the text under one (empty when none).
  QStringList keys() const;
  QString textOf(const QString& key) const;

 Q_SIGNALS:
  void dismissed(const QString& key);

 private:
  QWidget* rowOf(const QString& key) const;

  QVBoxLayout* rows_ = nullptr;
};

}  // namespace tandrel::desktop
