#pragma once

#include <QJsonObject>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

// The traffic slots of a heard station, in slot order FSQ, HX48, AX1200.
inline constexpr std::array<transport::LinkTransportKind, 3> kTrafficBearers = {
    transport::LinkTransportKind::fsq, transport::LinkTransportKind::hx48, transport::LinkTransportKind::ax25};

QJsonObject heardStationToJson(const HeardStation& station);
std::optional<HeardStation> heardStationFromJson(const QJsonObject& object);

// The remembered heard stations of a profile ("heard_stations.jsonl"). Holds
// only the path: a save job builds its own store from a copy of it.
class HeardStationStore {
 public:
  explicit HeardStationStore(QString path) : path_(std::move(path)) {}
  const QString& path() const { return path_; }

  // Every valid record, newest last-heard first; the first line of a call wins.
  std::vector<HeardStation> load() const;
  // Rewrites the whole file; records with an empty call are left out.
  bool save(const std::vector<HeardStation>& stations) const;

  static void setSaveDelayForTest(std::chrono::milliseconds delay);
  static void setSaveFailsForTest(bool fail);
  static int savesStartedForTest();

 private:
  QString path_;
};

// The hub's memory of heard stations, which outlives their presence on the air.
struct HeardMemory {
  std::map<std::string, HeardStation> stations;
  // Calls put back into the heard list from `stations` and not heard since,
  // with the last-heard time they were put back with.
  std::map<std::string, WallTime> remembered;
};

// Folds the heard list into the memory, forgets stations not heard within
// the window (0 or less: never), keeps both within the limit and puts
// remembered stations back into the list. True when `stations` changed.
bool reconcileHeardList(std::vector<HeardStation>& list, HeardMemory& memory, WallTime now,
                        std::chrono::seconds forgetWindow, std::uint64_t limit);

}  // namespace tandrel::desktop
