#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QDateTime>

#include <optional>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/wall_time.h"

namespace tandrel::desktop {

// Whether a station heard at `lastHeard` counts as recent at `now`.
bool heardRecently(WallTime lastHeard, WallTime now, int windowMinutes);
// The background of a link-quality figure, compared before rounding.
QColor linkFigureColor(double percent, bool stale);
// The time as local time, "d MMM yyyy hh:mm:ss".
QString stamp(WallTime at);
QString lastRxLabel(const HeardStation& station);
QString lastRxTooltip(const HeardStation& station);

// The stations-heard table: one row per shown station.
class HeardStationsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { Station = 0, LastRx = 1, Signal = 2, Link = 3, Heard = 4 };

  explicit HeardStationsModel(QObject* parent = nullptr);

  void setRows(std::vector<HeardStation> rows, WallTime now, int windowMinutes);
  int rowOf(const QString& call) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<HeardStation> rows_;
  WallTime now_{};
  int windowMinutes_ = 120;
};

}  // namespace tandrel::desktop
