#pragma once

#include <QString>
#include <QWidget>

namespace tandrel::desktop {

class EngineController;

// The mail inbox; a placeholder until the mail pages are built.
class InboxPage : public QWidget {
  Q_OBJECT
 public:
  explicit InboxPage(EngineController* engine, QWidget* parent = nullptr);

 public Q_SLOTS:
  void refresh();

 Q_SIGNALS:
  void openChatRequested(QString station);
  void replyByMailRequested(QString station);

 private:
  EngineController* engine_;
};

}  // namespace tandrel::desktop
