#pragma once

#include <QString>
#include <QWidget>

#include <vector>

#include "desktop/rig/rig_service.h"

class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QSlider;
class QTimer;

namespace tandrel::desktop {

class EngineController;

// The rig dial of the top bar: link health, dial frequency, mode and width;
// a click opens an editor (frequency, band presets, power), the wheel tunes.
// It never talks to the rig itself: it reads the hub's rig snapshot and asks
// the hub for changes, and refuses to move the rig while transmitting.
class RigFrequencyControl : public QWidget {
  Q_OBJECT
 public:
  RigFrequencyControl(EngineController* engine, QWidget* parent);

  void refresh();
  void setCompact(bool compact);
  bool isCompact() const { return compact; }
  bool editable() const;
  bool modeMenuAvailable() const;
  bool transmitting() const;
  QSize minimumSizeHint() const override;
  double dialFrequency() const { return dialHz; }

  void openEditor();
  void applyEntry();
  void openModeMenu();
  void openWidthMenu(QWidget* anchor);
  void fillWidthMenu(QMenu& menu, const QString& mode, int current, const std::vector<int>& widths);
  QFrame* editorFrame() const { return editor; }
  QLineEdit* entryField() const { return entry; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void arrangeReadout();
  RigSnapshot snapshot() const;
  bool requestFrequency(double hz);
  void requestMode(const QString& mode, int passbandHz);
  void requestPower(double fraction);
  void showDial(double hz);

  EngineController* engine;
  bool compact = false;
  QString modeText;
  QString modeShortText;
  QLabel* dotLabel = nullptr;
  QLabel* digitsLabel = nullptr;
  QLabel* unitLabel = nullptr;
  QFrame* divider = nullptr;
  QLabel* modeLabel = nullptr;
  QLabel* widthLabel = nullptr;
  QFrame* editor = nullptr;
  QLineEdit* entry = nullptr;
  QLabel* metersLabel = nullptr;
  QWidget* powerRow = nullptr;
  QLabel* powerCaption = nullptr;
  QSlider* powerSlider = nullptr;
  QLabel* powerValueLabel = nullptr;
  QTimer* powerTimer = nullptr;
  double dialHz = 0.0;
};

}  // namespace tandrel::desktop
