/*
 * Declares a page that is driven through public slots and answers through signals, so its host can
 * connect both sides without reaching inside it.
 */
#pragma once

#include <QString>
#include <QWidget>

#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

class EngineController;

// The conversations page (list, thread and compose); a placeholder until
// the chat pages are built.
class ChatsPage : public QWidget {
  Q_OBJECT
 public:
  explicit ChatsPage(EngineController* engine, QWidget* parent = nullptr);

 public Q_SLOTS:
  void noteSnapshot();
  void refresh();
  void reloadForProfile();
  void openChat(const QString& station);
  void focusSearch();
  void noteMailActivity(const QString& station, const QString& text);
  void noteSlotHop(const QString& label, int slot, double hz);
  void composeMailboxReply(const QString& station);

 Q_SIGNALS:
  void unreadChatCountChanged(int count);
  void stationInfoRequested(QString station);
  void serviceNoticeRequested(QString text);
  // The type is spelled with its full namespace because moc records parameter types as written,
  // and connections made by name compare that text.
  void switchWaveformRequested(tandrel::desktop::RadioTechnology technology);
  void fileTransferRequested(QString station);
  void browseFilesRequested(QString station);
  void groupSubscriptionRequested(QString group);

 private:
  // Borrowed: the class has no destructor of its own that would delete it.
  EngineController* engine_;
};

}  // namespace tandrel::desktop
