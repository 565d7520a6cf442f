#pragma once

#include <QDateTime>
#include <QTimeZone>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtimes/radio_technology.h"
#include "core/station/network_map.h"
#include "desktop/engine/hub/waiting_item.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/engine/services/station_figure.h"
#include "desktop/engine/words/capability_words.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/chats/chats_thread_model.h"
#include "desktop/pages/chats/compose_history.h"
#include "desktop/pages/chats/conversation_index.h"
#include "desktop/pages/chats/link_figure.h"
#include "desktop/pages/chats/route_store.h"
#include "desktop/pages/chats/routed_delivery.h"
#include "desktop/profile/stamped_settings.h"

class QAbstractScrollArea;
class QFontMetrics;
class QFrame;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QScrollArea;
class QSplitter;

namespace tandrel::desktop {

class AppendingColumnLayout;
class ChatsThreadView;
struct AxTransferItem;
enum class Theme : int;
enum class UiTextSize : int;
class ChatsView;
class Ics213Dialog;
struct ComposeRelay;
struct ComposeSyntax;

// The header line of facts about the open station: a lead, capability parts
// and a tail note, dropping detail in a fixed order to fit its width.
class HeaderMetaLabel : public QLabel {
  Q_OBJECT
 public:
  explicit HeaderMetaLabel(QWidget* parent = nullptr);
  // Parts empty: the plain text, elided at the right.
  void setLine(const QString& lead, const QStringList& parts, const QString& tail, const QString& text);
  QString shownText() const;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void noteShown();
  QString lead;
  QStringList parts;
  QString tail;
};

QString heardHereText(const HeardStation& station, bool recent, bool earlierSession, const QDateTime& now);
QString heardHereToolTip(const HeardStation& station, bool recent, bool earlierSession);
// Why a station reached through a relay shows the relay, not a signal.
QString relayedArrivalTip(const QString& relay, const QDateTime& at);
QString heardHeaderText(const HeardStation* station, bool recent, bool earlierSession, const QDateTime& relayedAt,
                        const QString& relay, const QDateTime& now);
QString heardHeaderToolTip(const HeardStation* station, bool recent, bool earlierSession, const QDateTime& relayedAt,
                           const QString& relay);

// A tool button that shows a short text when it is narrower than its full one.
class CompactTextButton : public QToolButton {
  Q_OBJECT
 public:
  explicit CompactTextButton(QWidget* parent = nullptr);
  // Any tool button holding the "compactText" property is treated alike.
  static void setCompactText(QToolButton* button, const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Drawing the compact text now.
  bool compacted() const;
  // The words drawn now, and whether a leading symbol the font lacks is
  // drawn before them as a picture (desktop/widgets/glyph_stand_in.h).
  QString drawnText() const;
  bool drawsStandIn() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Squeezed, the tooltip leads with the full text the chip cannot show.
  bool event(QEvent* event) override;
};

// A '#' mailbox note line: the file name between brackets (empty when none)
// and the rest of the line, both trimmed.
struct ComposeMailbox {
  QString name;
  QString text;
};
std::optional<ComposeMailbox> parse_compose_mailbox(const QString& line);

QString message_display_text(const ConversationMessage& m);
// The mailbox folder's file a received mailbox message was filed in, or empty.
QString local_mailbox_file(const ConversationMessage& m, const OwnNames& own);
// Takes a deleted mailbox message's letter out of the mailbox.
void bin_mailbox_file(ChatsView& engine, const ConversationMessage& m, const QString& fileName);
// The plain text a reader sees in a piece of HTML, for searching.
QString searchable_text(const QString& html);
QString callsign_display(const QString& name);
QColor ink(const char* role);
QString viaRelayWords(const QString& relay);
QString relay_path_prose(const QStringList& hops);
QString bubble_footer_html(const SlotMessage& row, FooterContext context);
// The failure and progress details of a sent AX1200 message.
QStringList ax1200_sent_detail(const ConversationMessage& m);
struct Ics213;
// The ICS-213 form as a card: for the screen, or for paper and PDF.
QString ics_card_html(const Ics213& form, bool forPaper);
void save_ics_form(QWidget* parent, const Ics213& form);
QString presenceRowText(const QDateTime& heard, const QDateTime& now);

// On FSQ a text goes out as one transmission: true when it would outlast the
// transmitter's budget, after telling the operator; nothing is then sent.
bool refuse_overlong_fsq_transmission(QWidget* parent, const ChatsView* engine, const QString& text);

class ChatsPage : public QWidget {
  Q_OBJECT
 public:
  explicit ChatsPage(ChatsView* engine, QWidget* parent = nullptr);
  ~ChatsPage() override;

  struct ConversationSignalSeen {
    QDateTime at;
    std::optional<double> snrDb;
    bool snrAboveRange = false;
    bool relayed = false;  // reached this station only through the relay `via`
    QString via;
  };
  struct ConversationPreview {
    QDateTime at;
    QString text;
    std::optional<std::uint64_t> slot;
    std::optional<FsqMode> mode;  // the mode that slot was heard in
  };
  struct ConversationData {
    std::map<QString, ConversationSignalSeen> signals;
    std::map<QString, ConversationPreview> previews;
    std::set<QString> peers;
    std::set<QString> listedGroups;
    std::set<QString> dismissable;
    std::map<QString, QDateTime> heardWhen;
    std::map<std::string, StoredLinkFigure> links;
    QHash<QString, QDateTime> newestIncoming;
    std::map<QString, QDateTime> newestTraffic;
    std::map<QString, QDateTime> newestReception;
    std::map<QString, QString> live;
  };
  struct ConversationRow {
    QString peer;
    bool unread = false;
    int mailboxUnread = 0;
    QString slotText;
    QString slotTip;
    QString signalText;
    QString signalTip;
    QString linkBadge;
    QString linkTip;
    bool hasTime = false;
    QString timeText;
    QString timeTip;
    QString preview;
    bool hasHeard = false;
    QDateTime heardAt;
    QString heardTip;
    bool live = false;
    // The second line is the station's presence, not a message.
    bool presence = false;
    // The moments behind the time words and tips, which are worded when the
    // row is painted or its tip is shown.
    QDateTime timeAt;
    QDateTime signalAt;
    QString key;
  };

  // Names each step of a refresh as it runs (tests follow the order).
  using TraceHook = std::function<void(const char* step)>;
  static void setTraceHook(TraceHook hook);
  // Answers the page's popup menus in place of the operator (headless tests):
  // the action chosen, or null for a menu closed without a choice.
  using MenuHook = std::function<QAction*(QMenu&)>;
  static void setMenuHookForTest(MenuHook hook);
  // Answers the ICS-213 form dialog in place of the operator: fills it and
  // gives true for a form sent, false for a cancelled dialog.
  using FormHook = std::function<bool(Ics213Dialog&)>;
  static void setFormHookForTest(FormHook hook);
  // How many row lines the thread's builds have filled.
  std::uint64_t testLinesFilled() const;
  // How many drawn lines the thread's builds have keyed.
  std::uint64_t testLinesKeyed() const;
  // How many times the header walked a station's rows for its relayed arrival.
  std::uint64_t testRelayedArrivalScans() const { return relayedArrivalScans; }
  // How many times the search filter has run.
  std::uint64_t testSearchFilterRuns() const;

  static QString conversationIndexKey(const OwnNames& own, bool projectAllcall);
  static QList<QString> conversationOrder(const QList<QString>& keys);
  OwnNames ownNames() const;
  QStringList ownEndpoints() const;
  ConversationData collectConversationData(bool projectAllcall);
  ConversationData collectConversationDataByWalk(bool projectAllcall) const;
  void syncConversationIndex(bool projection);
  const ConversationIndex& conversationIndex() const { return index; }

  // ---- Compose chips: routes, local-only, delivery and slot (chats_page_chips.cpp) ----
  // The standing route of a conversation on the running waveform, empty when none.
  QString standingRoute(const QString& address) const;
  // The relay route a send to the destination takes: the open conversation's
  // standing route for its own station, empty for Direct, groups and allcall.
  QString routeForSend(const QString& destination) const;
  // The local-only flag of a send; empty: the station default applies.
  std::optional<bool> localOnlyForSend(const QString& destination) const;
  // A chat to the open conversation goes out Verified.
  bool verifiedDeliverySelected() const;
  static QString routesNeedFullFormatText();
  static bool isRoutedSharedFolderRequest(DirectedCommand command, const QString& text, const QStringList& hops);
  // ---- end of compose chips ----

  // Why the last start failed and how to mend it, for the note under a
  // compose bar the stopped radio holds; empty once a start succeeds.
  void noteStartFailure(const QString& reasonAndMend);

 public Q_SLOTS:
  void openChat(const QString& peer);
  void focusSearch();
  void composeMailboxReply(const QString& peer);
  void refresh();
  void noteSnapshot();
  void reloadForProfile();
  void noteSlotHop(const QString& peer, int slot, double centerHz);
  void noteMailActivity(const QString& peer, const QString& text);
  void showEarlierMessages();
  void deleteConversation(const QString& peer);
  void testAssumeRadioRunning(bool running);
  void testArmMailboxRead();
  bool testConversationDataMatches(QString* why);
  bool testThreadIndexMatches(QString* why);
  std::uint64_t testMemberChangedAt(const QString& thread);
  std::size_t testPairedCount();
  std::map<QString, std::pair<QString, std::uint64_t>> testThreadDigests();
  std::uint64_t testIndexFullReads() const;
  std::uint64_t testIndexRowsRead() const;
  std::uint64_t testThreadRenders() const;
  std::uint64_t testLineWidgetsBuilt() const;
  std::uint64_t testRefreshes() const;
  std::uint64_t testConversationBuilds() const;

 Q_SIGNALS:
  void switchWaveformRequested(tandrel::desktop::RadioTechnology technology);
  void stationInfoRequested(QString station);
  void fileTransferRequested(QString station);
  void browseFilesRequested(QString station);
  void groupSubscriptionRequested(QString group);
  void serviceNoticeRequested(QString text);
  void unreadChatCountChanged(int count);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The capability detail as tall as its wrapped lines at its width.
  void fitCapabilityDetail();
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Line;

  // Shell.
  void buildTree();
  void connectTree();
  void reageTimeWords();
  void selectRow(QListWidgetItem* current);
  void loadSavedLists();
  bool projectionSetting() const;
  // The stored settings a refresh and its steps read.
  struct StoredChatSettings {
    bool projection = false;
    int activeMinutes = 120;
    RadioTechnology technology = RadioTechnology::Fsq;
    bool stationIdentityValid = true;
    QString stationIdentityProblem;
    bool aprsCoexistence = false;
    std::optional<bool> defaultVerified;
    int defaultDelivery = 1;
    bool allowRelay = true;
    int hx48Mode = 6;
    int hx48Fec = 0;
  };
  const StoredChatSettings& storedSettings() const;

  // Index side.
  ConversationRowFacts rowFacts(const SlotMessage& row, const OwnNames& own, bool projection) const;
  QString previewText(const SlotMessage& row, const QString& key) const;

  // List.
  void installListDelegate();
  QStringList conversationRowTips(const ConversationRow& row) const;
  void rebuildConversationList();
  // `changed`: the positions whose rows may differ, when the rest are known
  // to be those shown; else every row is compared.
  void applyConversationRows(const std::vector<const ConversationRow*>& rows, int width, bool sameOrder,
                             const std::vector<int>* changed = nullptr);
  void patchConversationData(ConversationData& data, const std::set<QString>& keys) const;
  // Puts the hub's figure of each station (all, or those of `keys`) in the
  // signals, where a relayed arrival newer than it is left to name its relay.
  static void applyStationFigures(ConversationData& data, const std::map<std::string, StationFigure>& figures,
                                  const std::set<QString>* keys);
  void updateUnreadWhileHidden();

  // Thread.
  void renderThread();
  // What one thread build reads once for every line it fills.
  struct ThreadBuild {
    std::map<std::string, int> answerCounts;
    std::map<std::string, FsqCapabilityAnswer> capabilityAnswers;
  };
  void fillLine(Line& line, const FooterContext& base, const ThreadBuild& build) const;
  // The model's row of a drawn line, its buttons' work captured.
  ThreadItem lineItem(const Line& line, const QString& key);
  ThreadItem headingItem(const QDate& day, const QDate& today) const;
  // What every filled line of a build is filled and keyed with.
  struct LineFill {
    FooterContext base;
    QString prefix;   // the head of every line key
    QString context;  // a filled line is kept across builds while this holds
  };
  LineFill lineFillFor(Theme theme, UiTextSize textSize, const QDate& today, bool projection) const;
  static QString lineKeyOf(const QString& prefix, const Line& line);
  // Fills a row's line afresh: its time, texts and searchable texts.
  void fillLineTexts(Line& line, const LineFill& fill, const ThreadBuild& build);
  // Fills a row's line afresh and returns its key: the same for a whole
  // build and for new rows appended.
  QString fillAndKeyLine(Line& line, const LineFill& fill, const ThreadBuild& build);
  // The key of a row's line while a search draws every line: made from what
  // the line is filled from, so a line is keyed the same filled or not.
  QString searchLineKey(const Line& line, const QString& state) const;
  // Fills the unfilled line of model row `row`, which a search now shows;
  // false when its history row is gone.
  bool fillShownLine(int row, std::optional<LineFill>& fill);
  // Beside the row itself, what a kept filled line depends on; empty when
  // the line is filled on every build.
  QString filledState(const ConversationMessage& m, const ThreadBuild& build) const;
  // The received files of the open conversation that are downloads of their own.
  std::vector<const AxTransferItem*> finishedDownloads() const;
  // Draws `count` lines after the drawn ones, each with its day heading
  // when its day differs from the line's before.
  void appendThreadLines(const Line* lines, const QString* keys, int count, const QDate& today);
  // A build that only adds rows at the end of the conversation draws only
  // them; false when anything else may have changed.
  bool appendNewRows(const QString& key, const QDate& today, Theme theme, UiTextSize textSize, bool projection);
  // The scroll restore's values, set before the rows change.
  void beginThreadDraw();
  void finishThreadBuild();
  void deleteOneMessage(const std::string& id, const QString& description, const QString& mailboxFile);
  void clearThreadRows();
  bool ask(const QString& title, const QString& text);
  QString askSavePath(const QString& title, const QString& suggested);

  // Scroll following.
  void userTookScrollbar();
  void applyPendingScroll();
  void updateNewestButton();
  void placeNewestButton();
  bool atThreadEnd() const;
  void restoreAfterBuild(std::uint64_t generation, const QString& peer, bool last);

  // Header.
  void updateHeaderMeta();
  // The station's newest relayed arrival, of equal times the later row.
  // Kept across refreshes: only rows the history says changed can make
  // another one the newest.
  struct RelayedArrivalMemo {
    bool valid = false;
    QString origin;
    std::uint64_t history = 0;
    std::uint64_t indexRebuilds = 0;
    std::string id;  // empty when the station has none
    RelayedArrival arrival;
  };
  RelayedArrivalMemo relayedArrivalMemo;
  std::uint64_t relayedArrivalScans = 0;
  const RelayedArrivalMemo& newestRelayedArrival(const QString& origin);
  void updateCapabilityDetail();
  void reagePresenceRows();
  CapabilityWaveform headerCapabilityWaveform() const;
  QString peerCapabilityHeader() const;
  std::optional<CapabilityHeaderParts> peerCapabilityHeaderParts() const;
  // What the two capability forms of the header are made from.
  struct CapabilityFacts {
    bool station = false;  // a single station's conversation is open
    QString badge;         // its shared-files badge
    std::optional<CapabilityRecordView> record;
  };
  CapabilityFacts capabilityFacts() const;
  static QString peerCapabilityHeader(const CapabilityFacts& facts);
  static std::optional<CapabilityHeaderParts> peerCapabilityHeaderParts(const CapabilityFacts& facts);
  // The first heard-list record of exactly this call, or none; a copy, as
  // the hub hands the heard list out by value.
  std::optional<HeardStation> heardStationFor(const QString& call) const;

  // Compose share, built with the compose bar.
  void refreshWaiting();
  void updateSlotChip();
  // The FSQ radio runs and a conversation is open: only then has the slot
  // chip a slot to choose.
  bool slotChipApplies() const;
  void updateActionState();
  void updateComposeAvailability();
  void updateWaveformMismatch();
  void updateWaitingBar();
  void applySearchFilter();
  void clearArmedAction();
  void sendCurrent();
  void updateComposeHint();
  void showSlotMenu();
  void newConversation();
  void showConversationMenu(const QPoint& pos);
  void rebuildRouteMenu();
  void updateLocalOnlyChip();
  void chooseLocalOnly(int choice);
  // Empty: Direct. A relay this station cannot use is refused in the note.
  void chooseRoute(const QString& route);
  // The waveform-mismatch bar's "Reply via" button.
  void replyViaOfferedRelay();
  // A popup menu run modally at a point, or answered by the test hook.
  QAction* runMenu(QMenu& menu, const QPoint& at);

  // ---- Compose box behaviours (chats_page_compose_box.cpp) ----
  // Called by the send paths with the trimmed line once a send was accepted.
  // The settings file is written a little later, one write for a burst of
  // sends, and at the latest when the page goes or the application quits.
  void rememberComposed(const QString& line);
 public:
  // Hands the unsaved compose history to the settings writer now.
  void saveComposeHistory();

 private:
  // -1 older, +1 newer.
  void recallHistory(int step);
  // ---- end of compose box behaviours ----

  // ---- Compose cost hints (chats_page_costs.cpp) ----
 public:
  // What the compose text costs on the running AX1200 or HX48 radio; empty
  // when that radio does not run or there is nothing to say.
  QString ax1200ComposeCost() const;
  QString hx48ComposeCost() const;

 private:
  // ---- end of compose cost hints ----

  // ---- Waveform and relay warning, HX48 mode advice (chats_page_warning.cpp) ----
  void updateModeAdvice();
  // The relay that carried the open station's newest message, upper case,
  // when a reply through it is worth offering.
  std::optional<QString> relayReplyOffer() const;
  void dismissWaveformWarning();
  bool waveformWarningActive = false;
  RadioTechnology warnedWaveform = RadioTechnology::Fsq;
  std::optional<QString> warnedRelay;
  QHash<QString, std::pair<RadioTechnology, RadioTechnology>> waveformWarningDismissals;
  QHash<QString, QString> relayWarningDismissals;
  QString sendNote;
  // ---- end of waveform warning ----

  // ---- Chat search (chats_page_search.cpp) ----
  // The searchable text of one history row, case-folded: what its bubble
  // shows, its raw body and, for a row with a footer, the footer as read.
  QString searchTextOf(const SlotMessage& row, const FooterContext& context);
  // Brings the cache up to the history: only the rows the change journal
  // names are dropped, the whole cache only when the journal cannot say.
  void syncSearchCache(std::uint64_t slots, bool requirement);
  std::unordered_map<std::string, QString> searchFooterCache;  // every searchable text, per row id
  // The same texts in the order of the hub's rows, so a keystroke walks one
  // array instead of looking each row up; checked against the row's id.
  struct SearchRow {
    std::string id;
    QString text;
    bool valid = false;
  };
  std::vector<SearchRow> searchRows;
  std::unordered_map<std::string, std::size_t> searchRowAt;
  std::uint64_t searchCacheHistory = 0;
  std::uint64_t searchCacheSlots = 0;
  bool searchCacheRequirement = false;
  bool searchCacheValid = false;
  // ---- end of chat search ----

  // ---- Conversation membership and deletion (chats_page_membership.cpp) ----
  void loadManualPeers();
  void saveManualPeers();
  void loadDismissedPeers();
  void saveDismissedPeers();
  // Puts a conversation on the list for good and ends its dismissal.
  void keepConversation(const QString& peer);
  void dismissPeer(const QString& peer);
  void forgetManualPeer(const QString& peer);
  // Every per-conversation memory of the page loses the peer.
  void forgetPeerCaches(const QString& peer);
  // ---- end of membership ----

  // ---- Station actions menu and armed actions (chats_page_actions.cpp) ----
 public:
  // Also named elsewhere Request, BrowseSharedFiles, Transmit and
  // RepeatMessage for Query, BrowseFiles, Payload and Repeat.
  enum class ArmedAction : int { None = 0, Query = 1, Alert = 2, MailboxRead = 3, BrowseFiles = 4, Payload = 5, Repeat = 6 };
  // What blocks sending the armed action with this line; empty when it may go.
  QString armedBlockerFor(const QString& line) const;
  QString armedBlocker() const;
  QString armedActionPhrase() const;
  QString armedStyleKey() const;

 private:
  void buildActionsMenu();
  void rebuildFilesMenu();
  void applyComposeStyle(const QString& key);
  void applySendTooltip();
  // Loads a directed line for the command, keeping a typed route and words.
  void loadComposeSyntax(int command, const QString& argument, bool placeholder);
  QString echoPrefill() const;
  void actionAnnouncePresence();
  void actionMailboxNote();
  // Arming (the rows' operations).
  void armAction(ArmedAction kind, int command, const QString& hint);
  void actionSimpleCommand(int command);
  void actionAlert();
  void actionAskToRepeat(bool later);
  void actionLibraryBrowse();
  // Prefills a one-hop route through a heard station for this message only.
  void actionRelay();
  // Stages a small text file (FSQ) or hands the station to the Files page.
  void actionSendFile();
  // Stages an ICS-213 form, or sends one too long for a frame as a file.
  void actionSendForm();
  // With a test menu hook set, a press on a menu button runs its menu
  // through the hook instead of a popup that would wait for a person.
  bool popupMenuThroughHook(QToolButton* button);
  // The menu rows' enabled state, texts and tooltips for the open conversation.
  void refreshActionRows();
  // Why the armed action cannot go yet, as a tooltip under the box.
  void explainArmedBlock(const QString& reason);
  // The armed action with the trimmed compose line; only sendCurrent calls it.
  void sendArmedAction(const QString& text);
  QMenu* actionsMenu = nullptr;
  QAction* presenceAction = nullptr;
  ArmedAction armedAction = ArmedAction::None;  // elsewhere armedKind
  int armedCommand = 0;
  QString armedHint;          // elsewhere armedDescription
  QString armedPayload;       // elsewhere stagedText
  QString armedPayloadLabel;
  QString stagedName;       // the name the far end files a staged text under
  QString stagedFilePath;   // the file a staged text came from
  QString composeStyleKey;
  QString repeatDelayToken;  // "{seconds}" of a delayed repeat, else empty
  // ---- end of station actions ----

  // ---- Routed chat and its room line (chats_page_routed.cpp) ----
 public:
  // The relayed chat the compose line stands for, if any.
  std::optional<RoutedChatDraft> routedChatDraft() const;

 private:
  // The routed-room line, its "over" property, the Send button's state and
  // tool tip.
  void updateRoutedRoom();
  bool routedOver = false;
  // ---- end of routed chat ----

  // ---- Waiting bar (chats_page_waiting.cpp) ----
  // One item is cancelled, several go through the cancel-all question; the
  // outcome stays on the bar for 8 seconds.
  void cancelFromWaitingBar();
  QString waitingNote;
  QString waitingNotePeer;
  std::uint64_t waitingNoteGeneration = 0;
  // ---- end of waiting bar ----

  // ---- Compose chips (chats_page_chips.cpp) ----
  void loadChatRoutes();
  void saveChatRoutes();
  void loadChatLocalOnly();
  void saveChatLocalOnly();
  void updateRouteChip();
  void updateDeliveryChip();
  void chooseDelivery(bool verified);
  // The waveform the open conversation's station is reached on; sets
  // peerWaveformFromCapability.
  std::optional<RadioTechnology> peerWaveform();
  ChatRouteTable routeTable;
  // What the route menu knows of who hears whom, with the rows folded into it.
  NetworkMap routeMap;
  std::set<std::string> routeMapFolded;
  LocalOnlyTable localOnlyTable;
  QHash<QString, bool> deliveryByPeer;  // for the life of the page, never saved
  QMenu* deliveryMenu = nullptr;
  QAction* liveAction = nullptr;
  QAction* verifiedAction = nullptr;
  QAction* deliveryInfoAction = nullptr;
  bool peerWaveformFromCapability = false;
  // ---- end of compose chips ----
  // --- Sending from the compose bar (chats_page_send.cpp) ---
  // `sendCurrent` above reads the line and picks one of these by its kind.
  void sendDirectedRequest(const QString& line, const ComposeSyntax& syntax);
  void sendRelayedChat(const QString& line, const ComposeRelay& relay);
  void sendMailboxNote(const QString& line, const QString& name, const QString& note);
  void sendPlainChat(const QString& line);
  // History, kept conversation, empty box, then the destination's thread.
  void afterSent(const QString& line, const QString& destination);
  // Each of these reads one choice the compose bar's chips and menus make:
  // the page's local-only, delivery and armed-action state.
  std::optional<bool> composeLocalOnlyFor(const QString& destination) const;
  bool composeVerifiedNow() const;
  // Whether what the box would send now goes through a relay on a bearer
  // that sends relayed chat Live, and so whether it goes Verified: the
  // delivery chip, the cost line and the send read the one answer.
  bool composeRelayGoesLive() const;
  bool composeSendsVerified() const;
  bool armedActionNow() const;
  // True when the routed-room line says the draft cannot be relayed.
  bool composeRoutedDraftBlocked();
  // The checks and boxes the send path shares with the rest of the bar.
  bool sendRefusesOverlongFsq(const QString& text);
  bool sendWarnsUnaddressable(const QString& destination, const QStringList& hops);
  void sendShowRefusal(const QString& title, const QString& reason);
  void sendRemember(const QString& line);
  void sendKeepConversation(const QString& peer);
  // The note under the box (chats_page_hint.cpp): what the typed line does.
  // The note and its style key.
  std::pair<QString, QString> composeHintFor(const QString& line) const;
  // Tints the box and the note by kind of action; re-polished only on change.
  void setComposeStyle(const QString& key);
  // The air cost of the typed text, from the cost hints; none yet.
  QString composeCostLine() const;
  // --- end of sending ---

  ChatsView* engine;
  QString currentPeer;
  bool refreshPending = false;
  std::uint64_t refreshCount = 0;
  // Read again only when the settings file may have changed; a refresh holds
  // the reading it started with, so its steps do not look at the file again.
  mutable StampedSettings<StoredChatSettings> storedSettings_;
  // Set only while a refresh runs: that refresh runs the search filter as its
  // last step.
  const StoredChatSettings* refreshSettings = nullptr;
  int listViewportWidth = -1;
  QTimer ageTimer;
  QDateTime pageStartedAt;
  ComposeHistory composeHistory;
  QTimer composeHistorySaveTimer;
  // The settings file of the profile the unsaved lines were sent in.
  QString composeHistoryFile;
  bool composeHistoryUnsaved = false;

  // Index.
  ConversationIndex index;
  std::uint64_t indexFullReads = 0;
  std::uint64_t indexRowsRead = 0;

  // List.
  QString listSignature;
  // The stations' figures the list was last built with: a figure that
  // changes without a new time rewords that station's row alone.
  std::map<std::string, StationFigure> listFigures;
  QString listLiveText;  // the receptions in progress the list last showed
  QList<QString> listRowKeys;
  QString listLayoutKey;
  QDateTime timeWordsDueAt;
  int timeWordsGeneration = 0;
  std::uint64_t listBuildCount = 0;
  QHash<QString, QDateTime> seenIncoming;
  // The rows of the last rebuild and the order of its keys, reused for the
  // conversations nothing touched since.
  std::unordered_map<QString, ConversationRow> rowCache;  // node-based: rows are pointed to
  ConversationData listData;
  std::set<QString> listedCache;
  QHash<QString, QDateTime> rowDueCache;
  QString rowCacheInputs;
  std::set<QString> orderedKeys;
  QList<QString> orderCache;
  // Of the last rebuild, so that a change to a few conversations in an
  // unchanged list costs those rows: the rows in order, each key's
  // position, the unread count and the earliest time a row words anew.
  std::vector<const ConversationRow*> listRows;
  QHash<QString, int> orderPosition;
  int listUnread = 0;
  QDateTime listDue;
  std::set<QString> manualPeers;
  QHash<QString, QDateTime> dismissedPeers;
  std::uint64_t dismissedRevision = 0;

  // Thread.
  QString threadRenderKey;
  std::uint64_t threadBuildCount = 0;
  std::uint64_t searchFilterRuns = 0;
  bool threadBuiltSearching = false;  // the last build drew the lines of a search
  bool listRowsFiltered = false;  // the search may have hidden conversation rows
  int firstDrawnLine = 0;
  int drawnLineCount = 0;  // lines of the last build, before the window
  QString drawnConversation;
  std::uint64_t lineWidgetsBuilt = 0;
  std::uint64_t linesFilled = 0;
  std::uint64_t linesKeyed = 0;
  // The last build's end, against which a later one may only add rows.
  struct ThreadTail {
    bool valid = false;
    std::uint64_t listings = 0;
    std::uint64_t replaced = 0;
    std::size_t rows = 0;
    std::int64_t lastMs = 0;  // the latest line's time
    std::int64_t lastAskMs = std::numeric_limits<std::int64_t>::min();  // the latest software question sent on FSQ
    std::size_t acknowledged = 0;
    std::size_t receipts = 0;
  };
  ThreadTail threadTail;
  QStringList lineKeys;
  std::vector<int> lineItemCounts;
  std::vector<std::int64_t> lineDays;
  // The filled row lines of the last build and their keys: a refresh fills
  // again only the rows that changed (or whose receipt, answers or waiting
  // state did).
  struct FilledLines;
  std::shared_ptr<FilledLines> filledLines;
  // What the last build filled its lines with, for the lines a search
  // shows later.
  ThreadBuild shownBuild;
  // The open conversation's history rows in the index's order, kept between
  // builds: a build after one new message looks that message up, not every
  // row. A row the engine takes out or changes is in its change journal.
  struct ConversationRows {
    bool valid = false;
    QString peer;
    std::uint64_t indexRebuilds = 0;
    std::uint64_t history = 0;
    std::vector<const SlotMessage*> rows;
    std::vector<std::pair<std::int64_t, std::string>> points;  // (place, id): the index's order
    std::unordered_map<std::string, std::size_t> at;
    std::uint64_t listings = 0;  // full listings made
    std::uint64_t replaced = 0;  // listed rows that changed in place
  };
  ConversationRows conversationRows;
  const std::vector<const SlotMessage*>& conversationRowsOf(const QString& peer);
  bool extendConversationRows(const QString& peer, const std::vector<std::string>& changed);
  QHash<QString, QList<std::pair<QDateTime, QString>>> threadNotes;
  std::vector<WaitingItem> waitingItems;
  bool assumeRadioRunning = false;
  QString lastStartFailure;

  // Scroll.
  QHash<QString, int> scrollPositions;
  QHash<QString, bool> followNewest;
  bool scrollByProgram = false;
  bool scrollPending = false;
  std::uint64_t scrollGeneration = 0;
  bool restoreFollows = true;
  int restorePosition = 0;

  // Widgets.
  QSplitter* splitter = nullptr;
  QWidget* threadsPane = nullptr;
  QWidget* paneHeaderRow = nullptr;
  QLabel* paneHeader = nullptr;
  QToolButton* newConvButton = nullptr;
  QLineEdit* chatSearch = nullptr;
  QLabel* sysLine = nullptr;
  QListWidget* conversationList = nullptr;
  QWidget* chatHead = nullptr;
  QLabel* peerHeader = nullptr;
  HeaderMetaLabel* peerMeta = nullptr;
  QToolButton* peerCapabilityInfo = nullptr;
  QLabel* peerLinkBadge = nullptr;
  CompactTextButton* routeChip = nullptr;
  QMenu* routeMenu = nullptr;
  CompactTextButton* localOnlyChip = nullptr;
  QMenu* localOnlyMenu = nullptr;
  CompactTextButton* filesButton = nullptr;
  QMenu* filesMenu = nullptr;
  QToolButton* actionsButton = nullptr;
  QToolButton* deleteButton = nullptr;
  QLabel* peerCapabilityDetail = nullptr;
  QWidget* earlierBar = nullptr;
  QLabel* earlierNote = nullptr;
  QPushButton* earlierButton = nullptr;
  // The thread's view, as the scroll following reads it.
  QAbstractScrollArea* threadScroll = nullptr;
  ChatsThreadModel* threadModel = nullptr;
  ChatsThreadView* threadView = nullptr;
  QWidget* composeBar = nullptr;
  QWidget* waveformMismatchBar = nullptr;
  QLabel* waveformMismatchNote = nullptr;
  QPushButton* relayReplyButton = nullptr;
  QPushButton* waveformSwitchButton = nullptr;
  QToolButton* waveformDismissButton = nullptr;
  QLabel* modeAdvice = nullptr;
  QWidget* waitingBar = nullptr;
  QLabel* waitingBarNote = nullptr;
  QPushButton* waitingBarCancel = nullptr;
  QPushButton* waitingBarDetails = nullptr;
  QToolButton* slotChip = nullptr;
  QToolButton* deliveryChip = nullptr;
  // The compose line's limit, the line's own default made explicit.
  static constexpr int kComposeMaxLength = 32767;
  QString composeLimitNote() const;
  QLineEdit* composeInput = nullptr;
  QPushButton* sendButton = nullptr;
  QLabel* composeNote = nullptr;
  QLabel* routedRoom = nullptr;
  QPushButton* chatNewestButton = nullptr;
};

// The first line of a conversation row as its delegate paints it in `area`
// (the row less its padding): the name, the badges that fit before the time,
// in their order, and the time at the right end.
struct ConversationRowLine {
  enum Kind { Unread, Mailbox, Slot, Signal, Link };
  struct Badge {
    Kind kind;
    QString text;
    QRect box;
  };
  QString name;
  QRect nameBox;
  std::vector<Badge> badges;
  QString time;
  QRect timeBox;
};
// A list row's second line as drawn in `width` pixels: a message elides; a
// presence sentence short of room keeps its first clause whole instead of a
// cut word (the row's tip holds the whole sentence).
QString conversationSecondLine(const ChatsPage::ConversationRow& row, const QFontMetrics& metrics, int width,
                               const QDateTime& now);
ConversationRowLine layOutConversationRowLine(const ChatsPage::ConversationRow& row, const QRect& area, int rowWidth,
                                              const QFontMetrics& plain, const QFontMetrics& name,
                                              const QDateTime& now);

}  // namespace tandrel::desktop

// List rows travel in their items, painted by the list's delegate.
Q_DECLARE_METATYPE(tandrel::desktop::ChatsPage::ConversationRow)
