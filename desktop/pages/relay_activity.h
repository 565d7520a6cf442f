#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/message_list.h"

namespace tandrel::desktop {

// One piece of traffic this station carried for other stations.
struct RelayErrand {
  QString from;
  QString to;
  QString carried;
  QDateTime heardAt;
  QDateTime passedOnAt;
  int state = 4;
  QString detail;
  bool notPassedOn = false;

  QDateTime at() const { return passedOnAt.isValid() ? passedOnAt : heardAt; }
};

// One relay row read from the history before pairing.
struct RelayRecord {
  bool request = false;  // heard from another station, else this station's forward
  QString from;
  QString to;
  QString key;
  QString carried;
  QDateTime at;
  int state = 4;
  QString detail;
  bool used = false;
  QDateTime relayHeardAt;
};

// The relay rows of the history, kept between refreshes so that a change
// reads only the rows it touched.
class RelayLedger {
 public:
  // Every row again without `changed` (or for another own name); else only
  // the rows it names.
  void update(const SlotMessageRows& rows, const std::optional<std::vector<std::string>>& changed,
              const QString& ownEndpoint);
  std::vector<RelayErrand> errands() const;

 private:
  QString own_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, RelayRecord> records_;
};

// Pairs each forward with the request it answered; newest first.
std::vector<RelayErrand> pair_relay_errands(const SlotMessageRows& rows, const QString& ownEndpoint);
std::vector<RelayErrand> errands_since(std::vector<RelayErrand> errands, const QDateTime& since);
// Local time as "MMM d hh:mm:ss".
QString dated_stamp(const QDateTime& at);
QString relayStateText(const RelayErrand& errand);

// The relay-activity table.
class RelayActivityModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  static constexpr int kShown = 50;
  explicit RelayActivityModel(QObject* parent = nullptr);
  void setErrands(std::vector<RelayErrand> errands);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<RelayErrand> errands_;
};

}  // namespace tandrel::desktop
