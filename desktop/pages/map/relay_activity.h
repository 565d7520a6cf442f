#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/hub/message_list.h"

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

// The relay rows of the history and their pairing, kept between refreshes
// so that a change reads only the rows it touched, and rows appended after
// every held forward pair on their own (what a whole pass gives them).
class RelayLedger {
 public:
  // Every row again without `changed` (or for another own name); else only
  // the rows it names.
  void update(const SlotMessageRows& rows, const std::optional<std::vector<std::string>>& changed,
              const QString& ownEndpoint);
  // Newest first.
  const std::vector<RelayErrand>& errands() const { return errands_; }

 private:
  struct Held {
    RelayRecord record;
    std::size_t place = 0;  // in the history's order
  };
  // Where an errand came from: a forward, or a request listed as not passed on.
  struct Source {
    bool request = false;
    std::size_t place = 0;
    qint64 atMs = 0;  // the errand's time, read once: a local time costs a zone lookup per comparison
  };
  struct Request {
    std::size_t place = 0;
    QString from;
    QString to;
    QString carried;
    QDateTime at;
    bool used = false;
  };
  using PairKey = std::tuple<QString, QString, QString>;

  void readAll(const SlotMessageRows& rows, const QString& own);
  void pairAll();
  bool pairAppended(const std::vector<std::size_t>& places);
  // The forward's errand and the request it took, if any.
  std::pair<RelayErrand, std::optional<std::size_t>> pairForward(const RelayRecord& forward);
  void insertErrand(RelayErrand errand, bool request, std::size_t place);
  static bool listedBefore(const Source& a, const Source& b);
  static Source sourceOf(const RelayErrand& errand, bool request, std::size_t place);
  void addRequest(const RelayRecord& request, std::size_t place);

  QString own_;
  std::vector<std::string> order_;
  std::unordered_map<std::string, Held> records_;
  // The pairing of records_: requests in history order, found by key; the
  // errands newest first and what each came from.
  std::vector<Request> requests_;
  std::map<PairKey, std::vector<std::size_t>> byKey_;
  std::vector<RelayErrand> errands_;
  std::vector<Source> sources_;
  std::optional<qint64> newestForwardMs_;
  // How many history rows the last update saw.
  std::size_t rowsRead_ = 0;
  // Every record paired has a place below this.
  std::size_t pairedPlaces_ = 0;
};

// Pairs each forward with the request it answered; newest first.
std::vector<RelayErrand> pair_relay_errands(const SlotMessageRows& rows, const QString& ownEndpoint);
// Whether the errand is kept by a cut-off (null: every errand is).
bool errand_since(const RelayErrand& errand, const QDateTime& since);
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
