#pragma once

#include <QWidget>

class QLabel;

namespace tandrel::desktop {

class EngineController;

// The receive spectrum above the pages; a placeholder strip until the live
// channel widgets are built.
class SpectrumWidget : public QWidget {
  Q_OBJECT
 public:
  explicit SpectrumWidget(EngineController* engine, QWidget* parent = nullptr);

 public Q_SLOTS:
  void refreshIdleState();

 Q_SIGNALS:
  void startListeningRequested();
  void callsignSetupRequested();

 private:
  EngineController* engine_;
  QLabel* idle_label_ = nullptr;
};

}  // namespace tandrel::desktop
