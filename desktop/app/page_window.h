#pragma once

// A page in a window of its own, its station strip, and the Ctrl+Space
// emergency stop that works from every window.

#include <QFrame>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <chrono>
#include <functional>
#include <vector>

class QLabel;
class QScrollArea;
class QTimer;
class QToolButton;

namespace tandrel::desktop {

class EngineController;

// 0 radio off, 1 listening, 2 receiving with the channel busy, 3 transmitting.
enum class StripState : int { Off = 0, Listening = 1, Busy = 2, Transmitting = 3 };

// What the running waveform says of the channel: one busy flag per slot
// (one for AX1200 and HX48, none readable through a KISS TNC) and whether a
// runtime transmits.
struct EngineChannelReading {
  std::vector<bool> slotBusy;
  bool transmitting = false;
};
EngineChannelReading engineChannelReading(const EngineController& engine);

// Style-sheet rules keyed on a dynamic property: re-polishes the widget, and
// sets the property only when its value changes (then re-polishes).
void repolishWidget(QWidget* widget);
void restyleWidget(QWidget* widget, const char* name, const QVariant& value);

// The PTT is keyed (or its state unknown), or a runtime says it transmits;
// false while the radio is stopped.
bool rigIsKeyed(const EngineController& engine);
QString stripStateWord(StripState state);
QString stopTxTooltip();
// The station's callsign in upper case: the running address, else the saved
// identity for the saved waveform; empty when there is none.
QString stationCallsignText(const EngineController* engine);
// 0:07, 59:59, 1:00:05.
QString elapsedText(std::chrono::seconds elapsed);
// The strip's state for a running engine's reading.
StripState stripStateFor(const EngineController& engine);

class StationStrip : public QFrame {
  Q_OBJECT
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  StationStrip(EngineController* engine, std::function<QString()> waveformText, QWidget* parent);

  void refresh();
  QToolButton* backButton() const { return back_button_; }
  void setClockForTest(Clock clock);

 Q_SIGNALS:
  void backRequested();

 private:
  EngineController* engine_;
  std::function<QString()> waveform_text_;
  Clock now_;
  QLabel* callsign_label_ = nullptr;
  QLabel* waveform_label_ = nullptr;
  QLabel* state_label_ = nullptr;
  QToolButton* stop_tx_button_ = nullptr;
  QToolButton* back_button_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  StripState state_ = StripState::Off;
  std::chrono::steady_clock::time_point state_since_{};
  QString callsign_;

 public:
  const QString& callsignText() const { return callsign_; }
};

class PageWindow : public QWidget {
  Q_OBJECT
 public:
  PageWindow(EngineController* engine, const QString& key, const QString& title,
             std::function<QString()> waveformText);

  void adoptPage(QWidget* page);
  QWidget* releasePage();
  void raiseAndActivate();
  void refresh();
  QString titleText() const;
  const QString& key() const { return key_; }
  StationStrip* strip() const { return strip_; }
  QWidget* page() const { return page_; }

 Q_SIGNALS:
  void dockRequested(tandrel::desktop::PageWindow* window);
  void geometryChanged();

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  EngineController* engine_;
  QString key_;
  QString title_;
  StationStrip* strip_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* page_ = nullptr;
};

// Installed on the application: Ctrl+Space stops transmitting while the rig
// is keyed, whichever window has the focus; otherwise it passes on.
class StopTxKeyFilter : public QObject {
  Q_OBJECT
 public:
  StopTxKeyFilter(EngineController* engine, QObject* parent);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  EngineController* engine_;
};

}  // namespace tandrel::desktop
