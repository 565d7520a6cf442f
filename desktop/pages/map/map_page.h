#pragma once

#include <QButtonGroup>
#include <QDateTime>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/network_map.h"
#include "core/station/network_mapper.h"
#include "desktop/engine/hub/message_list.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/pages/map/map_heard_table.h"
#include "desktop/pages/map/network_work_profile.h"

namespace tandrel::desktop {

class MapView;
class NetworkGraphWidget;
class RelayActivityModel;
class RelayLedger;

// The Network page: who hears whom as a graph, the stations heard, relayed
// traffic and the network crawl.
class MapPage : public QWidget {
  Q_OBJECT
 public:
  explicit MapPage(MapView* engine, QWidget* parent = nullptr);
  ~MapPage() override;

  Q_INVOKABLE bool showsAllHeard() const { return showAllHeard; }
  void refreshStations();
  void selectStation(const QString& station);
  QString selectedStation() const;
  void showSelectionInList();
  void setWorkProfilingEnabled(bool on);
  void resetWorkProfile();
  NetworkWorkProfile workProfile() const;

  // Runs the heard table's menu in place of the modal one: it gets the menu
  // and returns the action to take, or null. Null hook: the menu runs.
  using MenuHook = std::function<QAction*(QMenu&)>;
  static void setMenuHookForTest(MenuHook hook);

  // Folding, also reached by whoever embeds the page without a radio.
  void foldTrafficIntoMap(const MessageList& rows);
  bool foldObservations(const MessageList& rows);
  const NetworkMap& networkMap() const { return map; }
  NetworkGraphWidget* graphWidget() const { return graph; }
  bool crawlRunning() const { return mapper != nullptr; }
  // Steps the crawl at a given moment; the timer steps it at the wall clock.
  void stepCrawlAt(const QDateTime& now);
  // The status line of a page nobody has used yet.
  static QString firstVisitText();

 public Q_SLOTS:
  void refresh();
  void noteSnapshot();
  void resetMap();
  void reloadForProfile();
  void showHeardStations(const std::vector<tandrel::HeardStation>& stations);
  void setShowAllHeard(bool all);

 Q_SIGNALS:
  void openChatRequested(QString peer);
  void browseFilesRequested(QString peer);
  void fileTransferRequested(QString peer);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct TrafficFold {
    std::set<std::string> foldedRows;
    bool valid = false;
    std::uint64_t historyRevision = 0;
    std::string ownEndpoint;
    QStringList names;
    // Kept across passes so that a pass over the changed rows alone sees
    // every request sent before them.
    std::multimap<std::string, WallTime> requests;
  };
  // The heard list as last folded into the map.
  struct OwnFold {
    bool valid = false;
    std::string ownEndpoint;
    std::vector<HeardStation> heard;
  };
  struct ReceiptFold {
    std::set<std::string> foldedFiles;
    std::set<std::string> foldedAnswers;
    bool valid = false;
    std::uint64_t historyRevision = 0;
    std::uint64_t fileHistoryRevision = 0;
  };
  struct MailFold {
    std::set<std::string> foldedLetters;
    bool valid = false;
    std::uint64_t generation = 0;
  };

  // The link figures the history's receptions left, kept by row so that a
  // refresh reads only the rows touched since the last one.
  struct StoredLinks {
    std::optional<std::uint64_t> revision;
    QString own;
    // Row id -> the station it scores and its time.
    std::unordered_map<std::string, std::pair<std::string, WallTime>> rows;
    // Station -> its figures by (time, row id): the last is the newest, the
    // later row of equal times as the history lists them.
    std::map<std::string, std::map<std::pair<WallTime, std::string>, double>> byStation;
    std::map<std::string, StoredLinkFigure> newest;
  };

  // What the heard rows' marks were read against. Between the 30 s steps,
  // which read them all again, they move only with the heard list, the
  // history, the mail, the file history and the capability and shared-files
  // news the hub signals.
  struct MarksKey {
    std::uint64_t history = 0;
    std::uint64_t fileHistory = 0;
    std::uint64_t mail = 0;
    std::uint64_t news = 0;
    bool operator==(const MarksKey&) const = default;
  };

  // A heard station's Last RX words and tip as the graph shows them, with
  // what they were made from.
  struct RxModeText {
    HeardStation station;
    LastRxEvidence evidence;
    QString label;
    QString tip;
  };

  MarksKey marksKeyNow() const;
  QStringList ownNames() const;
  // Brings `storedLinks` up to the history; whether a station's newest figure moved.
  bool syncStoredLinks();
  void buildTopBar(QVBoxLayout* root);
  void buildMiddle(QVBoxLayout* root);
  void buildRelayArea(QVBoxLayout* root);
  void heardAgeStep();
  void openHeardMenu(const QPoint& pos);
  void loadHeardFilter();
  // Each station's Last RX evidence, shared-files badge and saved-list mark.
  std::vector<HeardRowMarks> heardMarks(const std::vector<HeardStation>& stations) const;
  // The marks against `key`: when only the history moved since the last
  // reading and it names its changed rows, only the stations those rows
  // name, or whose entry moved, are read again; the others keep theirs.
  std::vector<HeardRowMarks> heardMarksSince(const std::vector<HeardStation>& stations, const MarksKey& key) const;
  // One station's marks.
  HeardRowMarks heardRowMarks(const HeardStation& h) const;
  void showHeardWithMarks(const std::vector<HeardStation>& stations, std::vector<HeardRowMarks> marks);
  void startCrawl();
  void stepCrawl();
  void stopCrawl(const QString& reason);
  void syncButton();
  void refreshRelayActivity(const MessageList& rows);
  void setRelayNote(const QString& note);
  void handGraphData();
  int foldTrafficPass(const MessageList& rows, const std::string& own, const QStringList& names);
  void updateOmittedNote();

  MapView* engine;
  bool workProfilingEnabled = false;
  NetworkWorkProfile workCounters{};
  NetworkGraphWidget* graph = nullptr;
  QTableView* heardTable = nullptr;
  HeardStationsModel* heardModel = nullptr;
  QPushButton* recentButton = nullptr;
  QPushButton* allHeardButton = nullptr;
  QButtonGroup* heardFilterGroup = nullptr;
  QLabel* heardHintLabel = nullptr;
  bool showAllHeard = false;
  std::vector<HeardStation> lastHeard;
  std::vector<HeardRowMarks> lastMarks;
  std::optional<MarksKey> lastMarksKey;
  std::uint64_t stationNews = 0;
  bool heardShown = false;
  std::map<std::string, RxModeText> rxModeTexts;
  QTimer* heardAgeTimer = nullptr;
  bool refreshPending = false;
  bool heardRefreshPending = false;
  bool mapDirty = false;
  QString graphOwn;
  QStringList graphNames;
  QTableView* relayTable = nullptr;
  RelayActivityModel* relayModel = nullptr;
  QToolButton* relayToggle = nullptr;
  QLabel* relayNote = nullptr;
  QPushButton* mapButton = nullptr;
  QPushButton* resetButton = nullptr;
  QLabel* statusLabel = nullptr;
  QTimer crawlTimer;
  QString highlight;
  QDateTime relaySince;
  NetworkMap map;
  std::unique_ptr<NetworkMapper> mapper;
  QString awaitedStation;
  QDateTime awaitedSince;
  // Stations this sweep asked that never answered, in asking order, upper-cased.
  QStringList unanswered;
  std::set<std::string> usedHeardReplies;
  TrafficFold trafficFold;
  OwnFold ownFold;
  ReceiptFold receiptFold;
  MailFold mailFold;
  StoredLinks storedLinks;
  std::uint64_t relayRevision_ = 0;
  bool relayValid_ = false;
  QDateTime relayShownSince_;
  std::unique_ptr<RelayLedger> relayLedger_;
};

}  // namespace tandrel::desktop
