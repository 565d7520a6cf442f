#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QDateTime>
#include <QString>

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

// A station's link-quality figure as its row shows it.
struct HeardLinkCell {
  double percent = 0;
  bool stale = false;
  QString toolTip;
};

// The stations-heard table: one row per shown station.
class HeardStationsModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { Station = 0, LastRx = 1, Signal = 2, Link = 3, Heard = 4 };

  explicit HeardStationsModel(QObject* parent = nullptr);

  // `links` holds each row's figure, in row order; missing entries have none.
  void setRows(std::vector<HeardStation> rows, WallTime now, int windowMinutes,
               std::vector<std::optional<HeardLinkCell>> links = {});
  int rowOf(const QString& call) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const HeardLinkCell* linkOf(int row) const;

  std::vector<HeardStation> rows_;
  std::vector<std::optional<HeardLinkCell>> links_;
  WallTime now_{};
  int windowMinutes_ = 120;
};

}  // namespace tandrel::desktop
