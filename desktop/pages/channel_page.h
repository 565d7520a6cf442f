#pragma once

#include <QString>
#include <QWidget>

class QPushButton;

namespace tandrel::desktop {

class EngineController;

// The channel page (decoded traffic, decoders, inspector); a placeholder
// until the channel page is built.
class ChannelPage : public QWidget {
  Q_OBJECT
 public:
  explicit ChannelPage(EngineController* engine, QWidget* parent = nullptr);

  bool savingDiagnosticBundle() const { return false; }
  bool hasRecordedMaterial() const { return false; }
  // The checkable diagnostic-recording switch.
  QPushButton* diagnosticRecordingSwitch() const { return recording_switch_; }

 public Q_SLOTS:
  void refresh();
  void rebuild();
  void modeChanged();
  void updateChannelFilterLabels();
  void saveDiagnosticBundleDialog();

 Q_SIGNALS:
  void openChatRequested(QString station);
  void reportProblemRequested();
  void saveBundleAvailabilityChanged();

 private:
  EngineController* engine_;
  QPushButton* recording_switch_ = nullptr;
};

}  // namespace tandrel::desktop
