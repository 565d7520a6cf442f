#pragma once

// A small tool window of what is known of one station: callsign, link
// quality, presence, first and last heard, SNR, mode, callsign checksum and
// how many messages were exchanged, with "Open chat".

#include <QDateTime>
#include <QDialog>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/station/conversation.h"

class QFormLayout;
class QLabel;
class QPushButton;
class QTimer;

namespace tandrel::desktop {

class EngineController;

QString stationPanelPresenceText(bool recent, bool remembered, WallTime lastHeard, const QDateTime& now);
QString stationPanelWhenText(WallTime when, const QDateTime& now);

class StationPanel : public QDialog {
  Q_OBJECT
 public:
  explicit StationPanel(EngineController* engine, QWidget* parent = nullptr);

  QString station() const { return callsign_; }
  void repopulate();

 public Q_SLOTS:
  void showStation(const QString& station);

 Q_SIGNALS:
  void openChatRequested(QString station);

 private:
  // What the texts are built from besides the clock: the history and the
  // station's heard entry. A snapshot that moves neither rebuilds nothing.
  QString heardKey() const;

  EngineController* engine_;
  QString callsign_;
  QLabel* headerLabel_ = nullptr;
  QLabel* linkBadge_ = nullptr;
  QLabel* presenceLabel_ = nullptr;
  QLabel* firstHeardLabel_ = nullptr;
  QLabel* lastHeardLabel_ = nullptr;
  QLabel* lastSnrLabel_ = nullptr;
  QLabel* bestSnrLabel_ = nullptr;
  QLabel* lastModeLabel_ = nullptr;
  QLabel* crcLabel_ = nullptr;
  QFormLayout* factsForm_ = nullptr;
  QLabel* messagesLabel_ = nullptr;
  QPushButton* openChatButton_ = nullptr;
  QTimer* timer_ = nullptr;
  std::optional<std::uint64_t> shownRevision_;
  QString shownHeardKey_;
};

}  // namespace tandrel::desktop
