#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/wall_time.h"
#include "desktop/engine/services/station_service.h"

namespace tandrel::desktop {

// Whether a station heard at `lastHeard` counts as recent at `now`.
bool heardRecently(WallTime lastHeard, WallTime now, int windowMinutes);
// The background of a link-quality figure, compared before rounding.
QColor linkFigureColor(double percent, bool stale);
// The time as local time, "d MMM yyyy hh:mm:ss".
QString stamp(WallTime at);
// What a station's Last RX rests on: the waveform the hub would reach it
// on, and its software's latest traffic of its own.
struct LastRxEvidence {
  std::optional<StationWaveform> waveform;
  std::optional<StationTraffic> automatic;
};
bool sameLastRxEvidence(const LastRxEvidence& a, const LastRxEvidence& b);

QString lastRxLabel(const HeardStation& station, const LastRxEvidence& evidence);
QString lastRxTooltip(const HeardStation& station);
QString lastRxTooltip(const HeardStation& station, const LastRxEvidence& evidence);

// What a row shows beside the heard entry itself.
struct HeardRowMarks {
  LastRxEvidence evidence;
  // The shared-files badge; empty when the station is not known to share.
  QString sharedFiles;
  // Restored from the saved heard list, not heard since the radio started.
  bool remembered = false;
};
bool sameHeardRowMarks(const HeardRowMarks& a, const HeardRowMarks& b);

// A station's link-quality figure as its row shows it.
struct HeardLinkCell {
  double percent = 0;
  bool stale = false;
  // Made when a tip is asked for: a rebuild writes no tip for rows never hovered.
  std::function<QString()> toolTip;
};

// The stations-heard table: one row per shown station.
class HeardStationsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { Station = 0, LastRx = 1, Signal = 2, Link = 3, Heard = 4 };

  explicit HeardStationsModel(QObject* parent = nullptr);

  // `links` and `marks` hold each row's figure and marks, in row order;
  // missing entries have none.
  void setRows(std::vector<HeardStation> rows, WallTime now, int windowMinutes,
               std::vector<std::optional<HeardLinkCell>> links = {}, std::vector<HeardRowMarks> marks = {});
  int rowOf(const QString& call) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const HeardLinkCell* linkOf(int row) const;
  const HeardRowMarks& marksOf(int row) const;

  std::vector<HeardStation> rows_;
  std::vector<std::optional<HeardLinkCell>> links_;
  std::vector<HeardRowMarks> marks_;
  WallTime now_{};
  int windowMinutes_ = 120;
};

}  // namespace tandrel::desktop
