#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace tandrel::desktop {

class EngineController;

// What is known of one station; a placeholder until the channel widgets are
// built.
class StationPanel : public QWidget {
  Q_OBJECT
 public:
  explicit StationPanel(EngineController* engine, QWidget* parent = nullptr);

  QString station() const { return station_; }

 public Q_SLOTS:
  void showStation(const QString& station);

 Q_SIGNALS:
  void openChatRequested(QString station);

 private:
  EngineController* engine_;
  QString station_;
  QLabel* text_ = nullptr;
};

}  // namespace tandrel::desktop
