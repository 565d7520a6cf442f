#pragma once

// The Channel page: everything the receivers heard and the transmitters sent,
// as kept in the channel log, with its filters, two modes (basic and
// advanced), history paging and clearing, the FSQ decoder rack and the
// inspector of one reception.

#include <QSet>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "desktop/pages/channel/channel_feed.h"
#include "desktop/widgets/pending_change_gate.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QSplitter;
class QTimer;
class QToolButton;
class QTreeWidget;
class QVBoxLayout;

namespace tandrel::desktop {

class ChannelView;
class ChannelFeedView;

// The station's own names as the feed and the details word them.
ChannelLocalStation channel_local_station(const ChannelView* engine);

class ChannelPage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPageSize = 4000;

  explicit ChannelPage(ChannelView* engine, QWidget* parent = nullptr);

  bool advancedMode() const;
  bool decoderRackShown() const;
  int feedMinimumWidth() const;
  void applyFeedMinimum();
  void applyChannelMode();
  void applyHistoryFilter();
  void updateShowDamagedText();
  ChannelFeedOptions feedOptions() const;
  void restoreHistorySplitter();
  void applyInspectorVisibility();
  void rebuildColourKey();
  static QString showDamagedKey(bool advanced);
  static bool showDamagedDefault(bool advanced) { return advanced; }

  // History (loading, paging, clearing).
  void reloadHistory();
  // The refresh that waited while nobody saw the page, once it is seen.
  void catchUpWhenSeen();
  void loadOlderHistory();
  void updateScopedClearButton();
  void clearHistory(int slot, const QString& waveform);

  // Decoder rack and slot selector.
  void rebuildDecoderSlotSelector();
  void refreshDecoderSlotSelector();
  void rebuildDecoderRack();
  void refreshDecoderRack();
  void applyDecoderRackVisibility();

  // The selected reception.
  void onFeedSelection(const QString& rowId);
  void showInspector(const QString& serializedId);
  void showBasicDetails(const ChannelHistoryId& id, bool scroll);
  // Reads the detailed form of a summary-only item; true when it changed.
  bool ensureDetailed(ChannelHistoryItem& item);

  // Diagnostic bundle.
  QString saveBundleBlockedReason() const;
  void updateSaveBundleButton();
  void setRecordDiagnostics(bool on);

  ChannelFeedView* feedView() const { return feed_; }
  const std::deque<ChannelLog::Entry>& loadedEntries() const { return loadedEntries_; }
  const std::vector<ChannelHistoryItem>& historyItems() const { return historyItems_; }
  bool olderHistoryAvailable() const { return olderHistoryAvailable_; }
  int hiddenDamagedCount() const { return hiddenDamagedCount_; }
  int decoderSlot() const { return decoderSlot_; }
  int decoderFilterHead() const { return decoderFilterHead_; }
  const QSet<QString>& expandedFolds() const { return expandedFolds_; }
  std::optional<ChannelHistoryId> selectedHistoryId() const { return selectedHistoryId_; }
  QMenu* moreMenu() const { return moreMenu_; }
  QMenu* colourKeyMenu() const { return colourKey_; }
  QAction* squelchAction() const { return squelchAction_; }
  QAction* clearAllAction() const { return clearAllAction_; }
  QSplitter* historySplitter() const { return historySplitter_; }
  QWidget* inspectorPane() const;

 public Q_SLOTS:
  void refresh();
  void rebuild();
  void modeChanged();
  void updateChannelFilterLabels();
  void saveDiagnosticBundleDialog();

 Q_SIGNALS:
  void openChatRequested(QString station);
  void reportProblemRequested();
  void saveBundleAvailabilityChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void buildTopRow(QVBoxLayout* page);
  void buildMoreMenu();
  void buildBenchControls(QVBoxLayout* page);
  void buildInspector();
  void connectFeed();
  void startDayTimer();
  void keepHistoryEdited();
  void setLoaded(std::vector<ChannelLog::Entry> entries);
  void regroupAll();
  std::size_t appendLoaded(std::vector<ChannelLog::Entry> entries);
  bool rebuildFeedTail(std::size_t span, const std::vector<ChannelHistoryId>& reread = {});
  std::vector<ChannelHistoryId> rereadRewritten(const ChannelLog& log, const std::vector<std::uint64_t>& ids);
  bool trimExpired(std::int64_t nowMs, bool force);
  void fillRuntimeDiagnostics();
  void resetInspector();
  void chooseDecoderSlot(int slot);
  void toggleDecoderFilter(int head);
  ChannelHistoryItem* findItem(const ChannelHistoryId& id);
  void copyParsedMessage();
  void exportPacketDetail();
  void bundleSaved(const QString& path, const QString& error);

  ChannelView* engine_;
  AdvancedVisibility visibility_;
  QCheckBox* advancedToggle_ = nullptr;
  QButtonGroup* filterGroup_ = nullptr;
  QComboBox* waveformFilter_ = nullptr;
  QCheckBox* showDamaged_ = nullptr;
  QToolButton* moreButton_ = nullptr;
  QMenu* moreMenu_ = nullptr;
  QMenu* colourKey_ = nullptr;
  QAction* squelchAction_ = nullptr;
  QAction* clearAllAction_ = nullptr;
  QDoubleSpinBox* squelch_ = nullptr;
  QSpinBox* keepHistory_ = nullptr;
  QWidget* benchControls_ = nullptr;
  QWidget* decoderSlots_ = nullptr;
  QCheckBox* showUnparsed_ = nullptr;
  QCheckBox* recordDiagnostics_ = nullptr;
  QPushButton* saveBundleButton_ = nullptr;
  QPushButton* reportProblemButton_ = nullptr;
  QPushButton* scopedClearButton_ = nullptr;
  QScrollArea* decoderRack_ = nullptr;
  QWidget* rackInner_ = nullptr;
  QLabel* runtimeDiagnosticsLabel_ = nullptr;
  QSplitter* historySplitter_ = nullptr;
  QWidget* feedPane_ = nullptr;
  QPushButton* loadOlderButton_ = nullptr;
  ChannelFeedView* feed_ = nullptr;
  QScrollArea* inspectorPane_ = nullptr;
  QLabel* inspectorTitle_ = nullptr;
  QLabel* inspectorExplanation_ = nullptr;
  QTreeWidget* checklist_ = nullptr;
  QTreeWidget* evidence_ = nullptr;
  QLabel* confidenceLabel_ = nullptr;
  QTreeWidget* decoders_ = nullptr;
  QPlainTextEdit* rawFrame_ = nullptr;
  QWidget* copyRow_ = nullptr;
  QPushButton* exportButton_ = nullptr;
  QTimer* dayTimer_ = nullptr;

  int filterId_ = 0;
  // A deque: a hundred thousand rows of a kilobyte each are never moved
  // to a larger block when one more arrives, nor when an older page comes.
  std::deque<ChannelLog::Entry> loadedEntries_;
  // Holds the grouping of loadedEntries_, so rows that arrive join it.
  ChannelHistoryGrouper grouper_;
  // False once an older page was grouped on its own: the grouping then
  // holds only the newer rows (the ones arriving rows can join).
  bool grouperWhole_ = true;
  std::vector<ChannelHistoryItem> historyItems_;
  ChannelFeedBuilder builder_;
  // The last item made detailed: re-selecting it reads nothing again.
  std::optional<ChannelHistoryItem> detailCache_;
  std::int64_t loadedRevision_ = -1;
  // The log's revision as of the last load, kept when a reload is forced:
  // what the log rewrote in place since then is read again.
  std::uint64_t rewritesReadThrough_ = 0;
  std::int64_t loadedDestructiveRevision_ = -1;
  bool olderHistoryAvailable_ = false;
  std::optional<ChannelHistoryId> selectedHistoryId_;
  QString detailsRowId_;
  QSet<QString> expandedFolds_;
  int hiddenDamagedCount_ = 0;
  bool filterPending_ = false;
  std::int64_t lastRefreshMs_ = 0;
  // A refresh came while nobody saw the page: it runs once the page is seen.
  bool refreshDue_ = false;
  std::int64_t lastTrimMs_ = 0;
  int keptHours_ = 24;
  int decoderSlot_ = 0;
  int decoderFilterHead_ = -1;
  bool bundleSaving_ = false;
  bool diagnosticsRecorded_ = false;

  std::vector<QToolButton*> slotButtons_;
  struct Card {
    QToolButton* button = nullptr;
    QLabel* state = nullptr;
    QLabel* detail = nullptr;
    QLabel* metrics = nullptr;
    int head = -1;
  };
  std::vector<Card> cards_;
};

}  // namespace tandrel::desktop
