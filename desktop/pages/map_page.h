#pragma once

#include <QString>
#include <QWidget>

namespace tandrel::desktop {

class EngineController;

// The network map; a placeholder until the map page is built.
class MapPage : public QWidget {
  Q_OBJECT
 public:
  explicit MapPage(EngineController* engine, QWidget* parent = nullptr);

 public Q_SLOTS:
  void noteSnapshot();
  void reloadForProfile();

 Q_SIGNALS:
  void openChatRequested(QString station);
  void fileTransferRequested(QString station);
  void browseFilesRequested(QString station);

 private:
  EngineController* engine_;
};

}  // namespace tandrel::desktop
