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
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/station/conversation.h"
#include "desktop/engine/radio/reception_evidence.h"

class QFormLayout;
class QLabel;
class QPushButton;
class QTimer;

namespace tandrel::desktop {

class StationPanelView;

QString stationPanelPresenceText(bool recent, bool remembered, WallTime lastHeard, const QDateTime& now);
QString stationPanelWhenText(WallTime when, const QDateTime& now);

class StationPanel : public QDialog {
  Q_OBJECT
 public:
  explicit StationPanel(StationPanelView* engine, QWidget* parent = nullptr);

  QString station() const { return callsign_; }
  void repopulate();
  // Walks over the whole message cache so far (tests: a refresh after one
  // new row folds that row alone).
  std::uint64_t historyFullWalks() const { return share_.fullWalks; }

 public Q_SLOTS:
  void showStation(const QString& station);

 Q_SIGNALS:
  void openChatRequested(QString station);

 private:
  // What the texts are built from besides the clock: the history and the
  // station's heard entry. A snapshot that moves neither rebuilds nothing.
  QString heardKey() const;
  // Brings the station's share of the history up to the engine's revision:
  // the rows touched since the last look when the engine can name them,
  // else one walk over the whole cache.
  void syncHistoryShare();

  // The rows exchanged with the shown station, and those of its rows that
  // leave a link figure, by id: a refresh folds in only what changed.
  struct HistoryShare {
    std::optional<std::uint64_t> revision;
    std::string call;
    QString own;
    std::unordered_set<std::string> exchanged;
    std::unordered_map<std::string, StoredLinkFigure> figures;
    std::uint64_t fullWalks = 0;
  };

  StationPanelView* engine_;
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
  HistoryShare share_;
};

}  // namespace tandrel::desktop
