#pragma once

// The Files page: sending a file, every transfer of every waveform in one
// table, browsing another station's shared files, the station's own sharing
// and the log of library requests. One class; its sections live in
// ax_transfers_page_*.cpp.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/services/file_library.h"
#include "desktop/engine/services/file_transfer_service.h"
#include "desktop/stores/memory/files_seen_store.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QToolButton;
class QVBoxLayout;

namespace tandrel::desktop {

class FilesView;
class FittedColumns;
struct SharedFilesSettings;

struct FilesBadgeResult {
  int unread = 0;
  QSet<QString> newIds;
};

// Which finished arrivals the operator has not seen yet, and which rows show
// as new during this visit.
struct FilesBadgeTally {
  FilesSeenState seenState;
  QSet<QString> seenThisVisit;
  QHash<QString, qint64> arrivals;  // id to finish time (ms), filled before each tally
  bool changed = false;

  FilesBadgeResult finish(bool lookedAt, std::chrono::system_clock::time_point now);
};

class AxTransfersPage : public QWidget {
  Q_OBJECT
 public:
  struct CachedListing {
    std::vector<transport::FileLibraryListedEntry> entries;
    QDateTime receivedAt;
  };
  struct DownloadRequest {
    QString fileName;
    QDateTime requestedAt;
    QString outcome;
    bool busyRetried = false;
    QDateTime retryingSince;
    bool answered = false;
  };
  struct FolderTarget {
    QString folder;
    QString missingPath;
    bool missing = false;
  };
  // How far the activity section has read the library's event log.
  struct ActivityCursor {
    bool read = false;
    std::size_t events = 0;
    std::uint64_t lastSequence = 0;
  };
  // Lists kept for the page's life, and the largest list text taken.
  static constexpr int kCachedListingLimit = 32;

  explicit AxTransfersPage(FilesView* engine, QWidget* parent = nullptr);

  int unreadFileCount() const { return unreadCount; }
  bool lookedAt() const;

  static QString stateText(const AxTransferItem& item);
  static QString consumedText(const AxTransferItem& item);
  static QString locationText(const AxTransferItem& item);
  static QString retriesText(const AxTransferItem& item);
  static QString retriesTip(const AxTransferItem& item);
  static FolderTarget folderTarget(const AxTransferItem& item);
  static QString downloadKey(const QString& stationKey, quint16 entry, quint32 fingerprint);
  static QString chooseFileTitle();
  static QString subtitleText();

  QStringList checkedTransferIds() const;
  void openFoldersFor(const QStringList& ids);

  // Where the rows come from (the engine's list unless a test or bench sets
  // another), the clock the browse card ages its requests by, and how a
  // folder is opened.
  std::function<const std::vector<AxTransferItem>&()> transferRows;
  std::function<QDateTime()> clock;
  std::function<void(const QString&)> openFolder;
  // Runs `then` once after `wait` on the page (a coarse single-shot timer
  // unless a test sets another): how a failed save of the seen files is
  // tried again.
  std::function<void(std::chrono::milliseconds wait, std::function<void()> then)> startRetryTimer;
  static constexpr std::chrono::milliseconds kSeenSaveRetry{5000};
  // The library's log of what other stations asked, oldest first.
  std::function<const std::deque<transport::FileLibraryEvent>&()> activitySource;

  // How many table passes the refresh cycle ran (a skipped pass counts none).
  std::uint64_t tablePasses() const { return tablePasses_; }
  const std::map<QString, CachedListing>& listings() const { return cachedListings; }

 public Q_SLOTS:
  void noteSnapshot();
  void refresh();
  void reloadForProfile();
  void prepareFor(const QString& station);
  void focusSharing();
  void focusBrowse();
  void browseFor(const QString& station);
  void setSharedFolder(const QString& folder);
  void refreshSharing();
  void showListing(const QString& station, const QString& listingText);
  void handleLibraryAnswer(const QString& station, bool isFetch, int status, bool invalidatesListing, int waveform,
                           quint16 entry, quint32 fingerprint);
  void handleLibraryRetryAbandoned(const QString& station, quint16 entry, quint32 fingerprint);
  void handleLibraryFetchReleased(const QString& station, quint16 entry, quint32 fingerprint);
  void handleLibraryUndelivered(const QString& station, bool failedInTransfer);
  void refreshActivity();
  void noteDownloadRequested(const QString& station, quint16 entry, quint32 fingerprint, const QString& fileName,
                             const QDateTime& at = QDateTime());
  void downloadSelected();

 Q_SIGNALS:
  void unreadFileCountChanged(int count);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refreshImpl(bool full);
  // Shell and table.
  void buildTransferTable(QVBoxLayout* column);
  void fillTransferTable(const std::vector<AxTransferItem>& rows, const QSet<QString>& newIds,
                         const QSet<QString>& ticked);
  void fillTransferRow(int row, const AxTransferItem& item, bool isNew, bool ticked);
  void fillGroupRow(int row, int carried);
  void keepShownTexts();
  bool tableUnchanged(const std::vector<AxTransferItem>& rows, const QSet<QString>& newIds) const;
  void toggleCarriedGroup(int row);
  // Actions.
  void updateActions();
  // What the chosen file costs on FSQ's air at the mode in use.
  void updateSendEstimate();
  void pauseSelected();
  void resumeSelected();
  void cancelSelected();
  void deleteSelected();
  void openSelectedFolder();
  void cancelRow(const QString& transferId, const QString& transferRun);
  // Sending.
  void buildActionBar(QVBoxLayout* column);
  void buildSendSection(QVBoxLayout* column);
  void chooseFile();
  void sendFile();
  void fillStationCombo(QComboBox* box);
  void populateDestinations();
  // Seen files.
  void loadSeenState();
  void saveSeenStateIfChanged();
  // Sharing.
  void buildSharingSection(QVBoxLayout* column);
  void chooseSharedFolder();
  void applySharingChange();
  void renderSharedFiles(const SharedFilesSettings& settings);
  void handleLibraryIndexChanged();
  void showHowSharingWorks();
  // Browsing.
  void buildBrowseSection(QVBoxLayout* column);
  void browseStation();
  void requestListing(bool again);
  void renderListing();
  // Activity.
  void buildActivitySection(QVBoxLayout* column);

  FilesView* engine;
  QScrollArea* filesScroll = nullptr;
  QLabel* axFilePolicyLabel = nullptr;
  QComboBox* axFileDestination = nullptr;
  QLineEdit* axFilePath = nullptr;
  QToolButton* axFileBrowseButton = nullptr;
  QPushButton* axFileSendButton = nullptr;
  QLabel* axFileEstimate = nullptr;
  QString axFileEstimateKey;
  QTableWidget* axTransferTable = nullptr;
  QToolButton* axFilePauseButton = nullptr;
  QToolButton* axFileResumeButton = nullptr;
  QToolButton* axFileCancelButton = nullptr;
  QLabel* axFileCancelNote = nullptr;
  QToolButton* axFileDeleteButton = nullptr;
  QToolButton* axFileOpenFolderButton = nullptr;
  bool refreshing = false;
  bool carriedRowsExpanded = false;
  FilesBadgeTally badgeTally;
  FilesSeenStore seenStore;
  int unreadCount = 0;
  bool lastLookedAt = false;
  QPointer<QWidget> watchedWindow;
  bool seenSaveWarned = false;
  bool seenSaveRetryPending = false;
  QPushButton* filesShareAction = nullptr;
  QFrame* sharedFilesCard = nullptr;
  QFormLayout* sharedFilesForm = nullptr;
  QFrame* sharingEmptyState = nullptr;
  QPushButton* sharingChooseFolder = nullptr;
  QLabel* sharingEmptyNote = nullptr;
  QCheckBox* sharingSwitch = nullptr;
  QLabel* sharingFolderLabel = nullptr;
  QComboBox* whoMayBrowseBox = nullptr;
  QLineEdit* allowedStationsEdit = nullptr;
  QComboBox* publishFromBox = nullptr;
  QLineEdit* libraryPublishFrom = nullptr;
  QComboBox* libraryAuto = nullptr;
  QLabel* sharingCountLabel = nullptr;
  QLabel* sharingWarningsLabel = nullptr;
  bool sharingLoading = false;
  std::map<QString, CachedListing> cachedListings;
  std::map<QString, QString> listingNotes;
  QString browsedStation;
  std::map<QString, DownloadRequest> downloadRequests;
  QFrame* browseSection = nullptr;
  QComboBox* browseStationBox = nullptr;
  QPushButton* browseButton = nullptr;
  QPushButton* browseRefreshButton = nullptr;
  QLabel* browseStatus = nullptr;
  QTableWidget* browseTable = nullptr;
  QString listingSizedFor;
  QPushButton* browseDownloadButton = nullptr;
  QFrame* sharingActivity = nullptr;
  QLabel* activityHeader = nullptr;
  QTableWidget* activityTable = nullptr;
  ActivityCursor activityCursor;

  // What the last table pass showed, so a snapshot that changed nothing the
  // table shows costs no pass (the engine rebuilds its list every pump turn).
  std::vector<AxTransferItem> shownRows_;
  QList<QString> shownKeys_;
  std::vector<int> shownOrder_;  // table row to its item in shownRows_ (-1: the group row)
  QSet<QString> shownNewIds_;
  bool shownExpanded_ = false;
  bool shownValid_ = false;
  std::uint64_t shownCancelRevision_ = 0;
  std::string shownRun_;
  std::uint64_t tablePasses_ = 0;
  FittedColumns* fittedColumns_ = nullptr;
  // The list the browse table holds rows for, and their keys.
  mutable std::optional<QStringList> checkedCache_;
  QString drawnListing_;
  QList<QString> drawnKeys_;
  std::vector<QString> drawnDownloadKeys_;
};

}  // namespace tandrel::desktop
