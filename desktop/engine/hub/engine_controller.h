#pragma once

// The engine hub: the one object through which every page reaches the radio
// and the profile's stores. Its source is cut by topic:
//   engine_controller.cpp            construction, accessors, batching
//   engine_controller_addresses.cpp  own addresses
//   engine_controller_stores.cpp     profile stores and the service-store mirror
//   engine_controller_start.cpp      radio start: runtime and session
//   engine_controller_start_io.cpp   radio start: stream, fan-out, rig, PTT, run identity
//   engine_controller_stop.cpp       stop, rebuild and the restart on the same cards
//   engine_controller_companions.cpp the multi-receive companions
//   engine_controller_neighbours.cpp link quality, repeat memory, HX48 presence options
//   engine_controller_pump.cpp       the pump turn
//   engine_controller_intake.cpp     receive audio intake, catch-up and recovery

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/audio/duplex_audio_stream.h"
#include "core/ax25/mailbox_store.h"
#include "core/fsq/fsq_file_airtime.h"
#include "core/fsq/fsq_mode.h"
#include "core/fsq/multi_channel_snapshot.h"
#include "core/fsq/rx_equalizer.h"
#include "core/hx48/hx48_mode.h"
#include "core/hx48/hx48_receive_records.h"
#include "core/hx48/receive_source.h"
#include "core/rig/ptt_controller.h"
#include "core/rig/rig_ptt_controller.h"
#include "core/runtimes/bearer_ids.h"
#include "core/services/file_library.h"
#include "core/services/repeat_memory.h"
#include "core/station/air_intake_budget.h"
#include "core/station/automatic_tx_budget.h"
#include "core/station/conversation.h"
#include "core/station/group_signal_report.h"
#include "core/station/link_quality.h"
#include "core/station/service_session.h"
#include "desktop/engine/hub/message_list.h"
#include "desktop/engine/hub/rows_by_id.h"
#include "desktop/engine/hub/waiting_item.h"
#include "desktop/engine/radio/display_audio_ring.h"
#include "desktop/engine/radio/late_measurement_ledger.h"
#include "desktop/engine/radio/multi_bearer_tx_arbiter.h"
#include "desktop/engine/radio/pump_turn_histogram.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/radio/rx_audio_level.h"
#include "desktop/engine/radio/rx_emphasis.h"
#include "desktop/engine/services/arrival_order.h"
#include "desktop/engine/services/file_transfer_service.h"
#include "desktop/engine/services/library_service.h"
#include "desktop/engine/services/link_left_out.h"
#include "desktop/engine/services/mail_hold.h"
#include "desktop/engine/services/profile_folder_watch.h"
#include "desktop/engine/services/station_figure.h"
#include "desktop/engine/views/channel_view.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/views/files_view.h"
#include "desktop/engine/views/history_view.h"
#include "desktop/engine/views/link_figure_view.h"
#include "desktop/engine/views/mail_view.h"
#include "desktop/engine/views/map_view.h"
#include "desktop/engine/views/radio_view.h"
#include "desktop/engine/views/spectrum_view.h"
#include "desktop/engine/views/station_panel_view.h"
#include "desktop/engine/views/wizard_view.h"
#include "desktop/engine/words/service_notice_brief.h"
#include "desktop/engine/words/waveform_status.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/rig/ptt_safety.h"
#include "desktop/rig/ptt_safety_timer.h"
#include "desktop/rig/rig_service.h"
#include "desktop/rig/transmit_test.h"
#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/stores/history/unsaved_messages_marker.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/memory/capability_record_memory.h"
#include "desktop/stores/memory/file_history_store.h"
#include "desktop/stores/memory/heard_station_store.h"
#include "desktop/stores/memory/receipt_store.h"

class QFileInfo;
class QJsonObject;
class QSettings;

// The runtimes, sessions and modems the hub runs live behind its `Impl`;
// here they are only named, so that a change to one of their headers
// compiles the hub's own files again and not every page that sees the hub.
namespace tandrel {
class Ax1200RadioRuntime;
class Ax25ApplicationSession;
class Ax25KissRuntime;
class AxServiceSessionAdapter;
class FsqEngine;
class FsqServiceSessionAdapter;
class Hx48RadioRuntime;
class MultiReceiveFanout;
struct Ax1200RadioRuntimeOptions;
struct Ax25AutomaticAnswer;
struct FsqEngineOptions;
struct Hx48RadioRuntimeOptions;
struct Hx48ReceiveAttemptRecord;
struct MonitorCandidateObservation;
struct ProtocolAction;
struct RadioRuntimeFault;
struct SlotAction;
}  // namespace tandrel
namespace tandrel::hx48 {
class Hx48ServiceSession;
struct HostHeardStation;
struct Hx48ServiceSessionOptions;
}  // namespace tandrel::hx48
namespace tandrel::transport::ax25 {
struct Ax25EndpointConfig;
struct Ax25FileEvent;
struct Ax25FileManifest;
struct Ax25RelayCarryObservation;
struct Ax25RelayForwardObservation;
struct Ax25StoreLayout;
}  // namespace tandrel::transport::ax25

namespace tandrel::desktop {

class TcpKissClient;
class DiagnosticRecorder;
class StationService;
class MailService;
struct StationTraffic;
struct StationWaveform;
struct RelaySettings;
struct EchoSettings;
struct SharedFilesSettings;
class SerialKissClient;
class BleKissClient;
struct Hx48EpochSummary;

// What the hub builds its sound card, keying and rig control with, and the
// one clock all its timing reads. Tests hand in a loopback stream, a fake
// PTT and a simulated clock; two hubs can then share one process.
struct EngineSeams {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using PttFactory =
      std::function<std::unique_ptr<PttController>(const RadioConfig& config, std::shared_ptr<RigPttChannel> cat)>;
  using RigFactory = std::function<std::unique_ptr<RigService>()>;
  using WallClockMs = std::function<qint64()>;

  platform::DuplexAudioStreamFactory stream;
  PttFactory ptt;
  RigFactory rig;
  Clock clock;
  // Milliseconds since the epoch, for the run's row-id prefix.
  WallClockMs wallClockMs;
  // How often the hub's own timer pumps it while the radio runs. Tests that
  // pump several hubs themselves, each under its own profile, set it long,
  // so no hub is pumped from the event loop under another's folders.
  int pumpIntervalMs = 20;
};

// PortAudio, the real PTT controllers, a real rig service, the steady clock.
EngineSeams defaultEngineSeams();
// VOX, a serial line or CAT keying for the configuration's `pttMode`. A
// serial port that did not open, or CAT keying without a rig channel, still
// gives a controller; it refuses every key.
std::unique_ptr<PttController> makeConfiguredPtt(const RadioConfig& config, std::shared_ptr<RigPttChannel> cat);

// Canonical group names of a subscription text, split at commas,
// semicolons and white space.
std::vector<std::string> parseAxGroups(const QString& text);

// The custody mail message an FSQ body carries after its first "zvkm1:" tag.
std::optional<transport::ZvkMailMessage> fsq_mail_in_body(std::string_view body);

// True when a name another station chose can be joined to the mailbox
// folder: one safe entry directly inside it.
bool engineMailboxNameSafe(const QString& folder, const std::string& name);

// `station/allow_relay`, default true.
bool loadAllowRelay(const QSettings& settings);

// The AX.25 source a companion uses; throws std::invalid_argument.
QString companionAxSource(const RadioConfig& config);
// The refusal of an AX.25 source whose call is not the station callsign.
std::string axSourceNotCallsignText(const QString& base, const QString& source);

// AX1200 carrier and signal-edge messages, never written to the channel log.
bool isAxCarrierChatter(const std::string& text);

// Fixed values of a radio start, by name.
struct RadioStartValues {
  // Both AX.25 station-action mailboxes (the AX1200 one and the HX48 one).
  static transport::ax25::Ax25MailboxLimits mailboxLimits();
  // The per-waveform duration of a custody record on the air, in ms: the
  // custody manager's quiet delay after another station's transmission.
  static std::int64_t fsqCustodyRecordMs(FsqMode mode);
  static constexpr std::int64_t kAxCustodyRecordMs = 4000;
  static constexpr std::int64_t kHxCustodyRecordMs = 6000;
  // The HX48 service-offer flags (8 bits) and capability word (16 bits).
  static std::uint8_t hx48OfferFlags(const RadioConfig& config, bool sharedFolderOffered, bool relayBit);
  static std::uint16_t hx48CapabilityWord(const RadioConfig& config, bool relayBit);
  static constexpr std::uint16_t kHx48CapabilityBase = 0x1DB;
};

// The hub is every page's view; a page sees it through its own.
class EngineController final : public HubSignals,
                               public ChannelView,
                               public ChatsView,
                               public FilesView,
                               public MailView,
                               public MapView,
                               public RadioView,
                               public SpectrumView,
                               public StationPanelView,
                               public WizardView {
  Q_OBJECT

 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using PrimaryRuntime = std::variant<std::monostate, std::unique_ptr<FsqEngine>, std::unique_ptr<Ax1200RadioRuntime>,
                                      std::unique_ptr<Ax25KissRuntime>, std::unique_ptr<Hx48RadioRuntime>>;

  explicit EngineController(QObject* parent = nullptr);
  explicit EngineController(EngineSeams seams, QObject* parent = nullptr);
  ~EngineController() override;
  EngineController(const EngineController&) = delete;
  EngineController& operator=(const EngineController&) = delete;

  // The alternative index of the primary runtime: 0 none, 1 FSQ, 2 AX1200,
  // 3 KISS, 4 HX48.
  int primaryKind() const override;
  bool running() const override { return primaryKind() != 0; }
  // The primary runtime's own reading: whether it transmits (a KISS TNC keys
  // itself: never), and its channel's busy flags, one an FSQ slot (a KISS
  // TNC senses its own channel: one, never busy). False and none without one.
  bool primaryTransmitting() const;
  std::vector<bool> primaryChannelBusy() const;
  HubSignals& hubSignals() override { return *this; }
  // HX48's for the HX48 runtime, AX1200's for the sound-card and KISS AX1200
  // runtimes, FSQ's for the FSQ engine or a stopped radio.
  BearerPolicy runningPolicy() const override;
  SteadyTime uiRefreshClock() const override { return now(); }
  void noteUiRefresh(const char* name, std::int64_t us) override;

  FsqEngine* engine();
  const FsqEngine* engine() const;
  Ax1200RadioRuntime* axRuntime();
  const Ax1200RadioRuntime* axRuntime() const;
  Ax25KissRuntime* kissRuntime() override;
  const Ax25KissRuntime* kissRuntime() const;
  Hx48RadioRuntime* hxRuntime();
  const Hx48RadioRuntime* hxRuntime() const;
  FsqEngine* rxFsq();
  Ax1200RadioRuntime* rxAx();
  const Ax1200RadioRuntime* rxAx() const;
  Hx48RadioRuntime* rxHx();
  const Hx48RadioRuntime* rxHx() const;
  bool hx48Receiving() const override { return rxHx() != nullptr; }
  hx48::Hx48ServiceSession* rxHxService();
  Ax25ApplicationSession* axSession();
  const Ax25ApplicationSession* axSession() const;

  // Read views for the pages and tests.
  const RadioConfig& runningConfig() const override { return radioConfig; }
  // The KISS TNC clients the radio page owns and attaches on `started`; the
  // hub opens a client of its own only for a link kind none was handed for
  // (hubs without a page). Null hands a kind back.
  void useKissClients(TcpKissClient* tcp, SerialKissClient* serial, BleKissClient* ble) override {
    pageTcpKissClient = tcp;
    pageSerialKissClient = serial;
    pageBleKissClient = ble;
  }
  bool configLoaded() const { return radioConfigLoaded; }
  const std::string& runPrefix() const override { return runIdPrefix; }
  bool isReceiveOnly() const { return receiveOnly; }
  int owedRelease() const { return owedReleaseKind; }
  const QString& owedReleaseLineIdentity() const { return owedReleaseLine; }
  bool pumpActive() const override { return pumpTimer.isActive(); }
  const platform::IDuplexAudioStream* stream() const;
  platform::IDuplexAudioStream* streamForTest();
  const PttController* pttController() const { return ptt.get(); }
  PttController* pttForTest() { return ptt.get(); }
  const RigService* rig() const { return rigService.get(); }
  const MultiReceiveFanout* receiveFanout() const;
  IZvkServiceSession* primaryServiceSession() const;
  FsqEngine* fsqCompanion() const;
  Ax1200RadioRuntime* axCompanion() const;
  Hx48RadioRuntime* hxCompanion() const;
  IZvkServiceSession* fsqCompanionSession() const;
  IZvkServiceSession* axCompanionSession() const;
  hx48::Hx48ServiceSession* hxCompanionSession() const;
  const transport::ax25::FileSystemAx25MailboxStore* axMailbox() const { return axMailboxStore.get(); }
  const transport::ax25::FileSystemAx25MailboxStore* hxMailbox() const { return hxMailboxStore.get(); }
  std::shared_ptr<SharedRepeatMemory> sharedRepeatMemory() const { return repeatMemory; }
  const SlotMessagesById& history() const { return historyRows; }
  HistoryStore* historyDatabase() const { return historyStore.get(); }
  ChannelLog* channelLogStore() const override { return channelLog.get(); }
  MailStore* mailStoreForTest() const { return mailStore.get(); }
  FileHistoryStore* fileHistoryForTest() const { return fileHistoryStore.get(); }
  // The background writer's jobs are done: while the radio runs the channel
  // log's rows reach its file through them.
  void drainBackgroundWriterForTest() { backgroundWriter.drain(); }
  // What a turn of the profile folder's timer does.
  void profileFolderTurnForTest() { lookAtProfileFolder(); }
  BackgroundWriter& backgroundWriterForTest() { return backgroundWriter; }
  const std::set<std::string>& mirroredLetters() const { return mirroredLetterIds; }
  // How many letters the last store sync wrote (or found unchanged).
  std::size_t mirrorLettersWrittenLastSync() const { return mirrorWrittenLastSync; }
  // Whether the syncs still have letters to write or candidates to look at.
  bool mirrorWorkLeft() const { return !mirrorDueIds.empty() || mirrorClassifying; }
  const std::set<std::string>& approvedIds() const { return approvedMessageIds; }
  bool pttUnusable() const { return pttUnavailable; }
  bool waitingFsqModeChange() const { return pendingFsqModeChange.has_value(); }
  void setNetModeForTest(bool on) { netMode = on; }
  void setRecoveryAudioScan(std::function<std::vector<platform::AudioDeviceInfo>()> scan) {
    recovery_audio_scan_ = std::move(scan);
  }
  // Stands for the FSQ mode request of the outgoing-traffic topic: holds a
  // mode change back as the engine would while it transmits.
  void holdFsqModeChangeForTest(FsqMode mode) { pendingFsqModeChange = mode; }

  // Batched emission of the two high-rate signals.
  void notifySnapshot();
  void notifyIncoming();

  class EmitBatch {
   public:
    explicit EmitBatch(EngineController& controller);
    ~EmitBatch();
    EmitBatch(const EmitBatch&) = delete;
    EmitBatch& operator=(const EmitBatch&) = delete;

   private:
    EngineController& controller_;
  };

  class TurnRefresh {
   public:
    explicit TurnRefresh(EngineController& controller) : controller_(controller) {}
    ~TurnRefresh();
    TurnRefresh(const TurnRefresh&) = delete;
    TurnRefresh& operator=(const TurnRefresh&) = delete;

   private:
    EngineController& controller_;
  };

  // Own addresses: trimmed, lower-case, empty when unknown.
  QString endpointFor(ReceiveSource source) const override;
  QString localEndpoint() const override;
  QString savedIdentity() const override;
  QString receiveEndpointForBearer(const QString& bearer) const;
  bool addressedToMe(const ConversationMessage& row) const;
  bool addressedToThisStation(const ConversationMessage& row) const;

  // Profile stores.
  void openStores();
  bool reopenStores();
  // Moves a store file that could not be opened (the history or the channel
  // log) aside, renamed and kept, and opens the stores again with a new one.
  // The name it now has, or empty when the radio runs or it could not move.
  QString setDamagedStoreAside(const QString& path);
  // The history or channel log of this profile that is damaged and so keeps
  // nothing (empty when both keep what arrives): the radio is not started
  // while one is, for what it heard would be shown and then lost.
  QString damagedStoreKeepingNothing() const;
  void ensureServiceStores() const;
  // `letterCandidates`, when given, holds every row id that could be a
  // mailbox letter (an opening finds them while it files the rows), so the
  // full sync looks at those rows instead of walking the map.
  void syncServiceStores(const std::vector<std::string>* letterCandidates = nullptr);
  // The next slice of letters a sync left due, on a timer of its own so that
  // it goes on with the radio stopped too.
  void continueMirror();
  // Brings the mirrored letters up to the rows touched since the last store
  // sync, so the sync itself is left with one turn's ids.
  void followMirroredLetters();
  // The stores' folder and own endpoints: a change starts the mirrored letters afresh.
  std::array<QString, 5> serviceSyncKeyNow() const;
  // Classifies the rows touched since the sync cursor and moves it on, when
  // the journal still holds them all (under another key than the last
  // sync's only the candidates are followed).
  bool mirrorTouchedLetters(const std::array<QString, 5>& key);
  // Writes one mirrored letter into the mail store or the file history;
  // false when the row is no letter. Returns whether what it wrote depends
  // on more than the row and the letter (the entry's file, the file history).
  bool mirrorLetter(const std::string& id, const QString& mailboxFolder);
  void routeStoreWrites() const;

  bool restartOnSameAudioDevices(const QString& reason);

  // Companions and their option builders.
  void startAudioCompanions(const RadioConfig& config);
  FsqEngineOptions companionFsqOptions(const RadioConfig& config) const;
  Ax1200RadioRuntimeOptions companionAxOptions(const RadioConfig& config) const;
  hx48::Hx48ServiceSessionOptions companionHxServiceOptions(const RadioConfig& config) const;

  // The option builders of the primary runtimes, shared with the companions.
  FsqEngineOptions primaryFsqOptions(const RadioConfig& config) const;
  Hx48RadioRuntimeOptions hxRuntimeOptions(const RadioConfig& config) const;
  // The AX1200 sound-card runtime's options, the session's among them.
  Ax1200RadioRuntimeOptions ax1200Options(const RadioConfig& config) const;
  hx48::Hx48ServiceSessionOptions hxServiceOptions(const RadioConfig& config) const;
  // Checks the addresses and fills the AX.25 endpoint and station-action
  // options; throws std::invalid_argument with the operator's text.
  void fillAxSessionOptions(const RadioConfig& config, transport::ax25::Ax25EndpointConfig& endpoint,
                            StationActionPolicy& policy, StationActionProfile& profile) const;

  // --- Conversation history and channel-log feeding (subsystem 25) ---
  void noteHistoryTouch(const std::string& id);
  // noteHistoryTouch for each row in turn, each under the next revision, as
  // an opening files them: only the touches the journal keeps are written.
  void noteHistoryTouches(const std::vector<SlotMessage*>& rows);
  void noteHistoryCleared();
  std::optional<std::vector<std::string>> historyChangesSince(std::uint64_t counter) const override;
  // The same ids sorted and each once: the order the row map is searched best.
  std::optional<std::vector<std::string>> historyChangesSinceSorted(std::uint64_t counter) const;
  void settleRowsFromEndedRuns();
  // A row an ended run left unfinished as it is settled; none for any other
  // row. Reads only the row and the run's prefix, so opening asks it on a
  // helper thread.
  std::optional<SlotMessage> settledFromEndedRun(const std::string& id, const SlotMessage& row) const;
  // Files and stores the settled rows.
  void fileSettledRows(const std::vector<SlotMessage>& settled);
  bool upsertAxMessage(SlotMessage row, bool incoming = false);
  // Where an id stands in the rows: its row, or where a new one goes. A
  // caller that looked the row up hands the place on to the write of the
  // same id, which walks down again only if the rows changed since.
  struct HistoryPlace {
    SlotMessagesById::iterator at;
    bool found = false;
    std::uint64_t revision = 0;
  };
  HistoryPlace historyPlace(const std::string& id);
  bool upsertAxMessage(SlotMessage row, bool incoming, const HistoryPlace& place);
  void drainChannelLog();
  int channelRetentionHours() const override;
  bool historyAvailable() const;
  void writeSessionDivider();
  void writeChannelNote(const QString& text) override;
  // --- history: cache, rows, delivery, questions and receipts, channel log ---
  struct HistoryTouch {
    std::uint64_t revision = 0;
    std::string id;
  };
  struct WaitingQuestion {
    std::string peer;  // lower case
    SteadyTime deadline{};
  };
  static constexpr std::size_t kHistoryJournalLimit = 4096;
  static constexpr std::size_t kWaitingQuestionLimit = 64;
  static constexpr std::size_t kReceiptedIdLimit = 4096;
  static constexpr std::size_t kAxRequestRowLimit = 1024;
  static constexpr std::size_t kHxActionRowLimit = 256;
  // The change counter the pages compare with their last look.
  std::uint64_t currentHistoryRevision() const override { return historyRevision; }
  std::uint64_t historyChangeCounter() const { return historyRevision; }
  // Raised on every change of the file-transfer history.
  std::uint64_t currentFileHistoryRevision() const override { return fileHistoryRevision; }
  // Raised whenever the set of binned history ids changes: the inbox and
  // the sent list leave those letters out.
  std::uint64_t binnedMessagesRevision() const override { return binnedRevision; }
  // Raised by every cancel of waiting traffic and every file cancel, pause or resume.
  std::uint64_t cancelRevision() const override { return waitingRevision; }
  // Moves on whenever a transfer event, a received or forgotten file, a
  // custody-mail event or the stored service state changes what the file
  // views show: the sum of the counters each of those raises.
  std::uint64_t fileRevision() const override;
  // Every live row, oldest first (time stamp, then id byte-wise).
  const MessageList& messages() const override;
  std::uint64_t messagesCacheRebuildCount() const { return messagesCacheRebuilds; }
  // Whether the copies' stamps are being handed to a larger table (tests).
  bool messagesCacheStampsHandingOver() const { return messagesCacheTimes.handingOver(); }
  // Entries of the receipt and relay-carry index beside the list (tests).
  std::size_t messagesKeyIndexSize() const { return messagesCacheByKey.size(); }
  std::size_t messagesKeyIndexBuckets() const { return messagesCacheByKey.buckets(); }
  const SlotMessage* historyRow(const std::string& id) const override;
  // Where the row stands among the others: its time stamp, or, for a row
  // stamped ahead of the clock, where it arrived (ArrivalOrder).
  WallTime rowPlace(const SlotMessage& row) const override {
    return arrivalOrder_.placeOf(row.message.id.view(), row.message.timestamp);
  }
  // Rows stamped ahead of the clock (it was put back) are placed before
  // now, each a touch of its own; done once a second.
  void placeRowsAheadOfClock();
  bool messageIdBinned(const std::string& id) const;
  std::vector<HistoryStore::Binned> deletedMessages() const override;
  bool operatorApproved(const std::string& id) const;
  bool deleteMessage(const std::string& id) override;
  bool restoreMessage(const std::string& id) override;
  bool purgeMessage(const std::string& id) override;
  bool purgeAllDeletedMessages() override;
  void approveMessage(const std::string& id) override;
  void reportDeletionNotSaved();
  // Rows whose store write failed and are written again on the next turn.
  const std::set<std::string>& unsavedHistoryIds() const { return unsavedRowIds; }
  bool retryUnsavedHistoryRows();
  // The messages shown that the history file does not hold: the rows kept
  // for the retry and those the store's writer still holds after a failed
  // commit, oldest first.
  std::vector<const SlotMessage*> unsavedMessages() const;
  // At the program's end: every write still owed is tried once more; the
  // number of messages the file still does not hold.
  std::size_t saveHistoryBeforeExit();
  // The stores beside the history (the mail store, the heard list, the
  // capability records, the receipts, the file history) whose latest write
  // failed write again: through the writer while the radio runs (the pump
  // asks each turn, a store is tried once a second), here otherwise.
  void retryOwedStoreWrites(SteadyTime turnNow);
  // At the program's end, with the radio stopped: each write still owed is
  // tried once more; the operator's names of the stores whose file still
  // lacks what was kept here (the mail store with its count of letters).
  QStringList saveStoresBeforeExit();
  // What the last run of this profile said it could not keep, read when the
  // stores opened (count 0: nothing was lost).
  const UnsavedMessagesMarker::Said& lastRunUnkept() const { return lastRunUnkept_; }
  // The error told when a history write fails; historySavedAgain follows
  // once every row it kept back is written.
  static QString historyNotSavedText();
  void absorbSnapshotIntoHistory(FsqEngine* fsq);
  void setFsqSnapshotForTest(MultiChannelSnapshot snapshot) { lastFsqSnapshot = std::move(snapshot); }
  // Whether a live row, or one in the bin, has the id.
  bool rowIdTaken(const std::string& id) const;
  std::string freshStableMessageId(const std::string& base) const;
  // What a received message carries, to tell it again from another message
  // that happens to come under the same numbers: its sender and text, and
  // for one piece of a message sent in several, the piece's index and how
  // many pieces the message has.
  struct ReceivedText {
    std::string_view source;
    std::string_view text;
    std::optional<std::uint32_t> fragment;
    std::uint32_t pieces;
  };
  // One run's rows, live or deleted, under the numbers `base` (the run's
  // prefix and the numbers, then base-2, base-3 ... for other words): how
  // many ids the run took, and among the newest of them the one holding
  // `received` (its sender, and its text or the piece's) and the one whose
  // pieces it completes.
  struct ReceivedFit {
    std::uint64_t taken = 0;
    std::optional<std::string> holds;
    std::optional<std::string> open;
  };
  ReceivedFit receivedFit(const std::string& base, const ReceivedText& received) const;
  // The id of a row, live or deleted, that an earlier radio run or program
  // run filed under its run prefix followed by `tail`, any of the -2, -3 ...
  // it gave other words included, and that holds `received`; none when no
  // earlier run holds that text.
  std::optional<std::string> earlierRunRowId(const std::string& tail, const ReceivedText& received) const;
  // The row a message received under the numbers `tail` goes to. This
  // run's rows under them come first: the one holding `received` takes the
  // repeat, else the one whose pieces it completes. Then, when
  // `earlierRuns`, an earlier run's row holding it (earlierRunRowId). Else
  // the first id of this run's that is free: other words never write over
  // a received message.
  struct ReceivedRow {
    std::string id;
    // The row holds these words already, this run's or an earlier run's,
    // kept or deleted since: a repeat, which changes no row.
    bool repeat = false;
  };
  ReceivedRow receivedRowId(const std::string& tail, const ReceivedText& received, bool earlierRuns) const;
  QString recordAxActionRow(const QString& peer, const SendRequest& request, std::uint64_t requestId,
                            DeliveryState state, const QString& detail);
  QString recordHxActionRow(const QString& peer, const SendRequest& request, std::uint32_t ticket,
                            DeliveryState state, const QString& detail);
  // Files an AX.25 request id's row id, keeping the map bounded.
  void noteAxRequestRow(std::uint64_t requestId, const std::string& rowId);
  const std::map<std::uint64_t, std::string>& axRequestRowMap() const { return axRequestRows; }
  const std::map<std::uint32_t, std::string>& hxActionRowMap() const { return hxActionRows; }
  std::uint64_t nextLocalSequence() const { return localSequence; }
  void applyAxDelivery(const transport::ax25::Ax25DeliveryEvent& event);
  void applyReceipt(const std::string& station, const transport::ZvkReceipt& receipt,
                    transport::LinkTransportKind bearer);
  void applyFsqCarry(const std::string& relay, const std::string& dest, const std::string& text);
  void noteQuestionState(const ConversationMessage& row);
  void noteFsqAnswerHeard(const ConversationMessage& row);
  void maybeSendReceipt(const ConversationMessage& row);
  void runQuestionExpiry(SteadyTime now) { expireQuestions(now); }
  const std::map<std::string, WaitingQuestion>& questionsWaiting() const { return waitingQuestions; }
  const std::set<std::string>& receiptedIds() const { return receiptedMessageIds; }
  std::uint64_t receiptedIdsDropped() const { return receiptedDropped; }
  std::uint64_t receiptsRefusedByBudget() const { return receiptBudgetRefusals; }
  const std::shared_ptr<transport::AutomaticTxBudget>& automaticBudget() const { return txBudget; }
  void drainFsqChannelLog(FsqEngine& fsq, std::vector<std::uint64_t>& cursors, const std::vector<QString>& labels);
  ChannelLog::Entry hxChannelRow(const ZvkChannelFrame& frame) const;
  void clearChannelHistory(int slot) override;
  void clearChannelBearerHistory(const QString& bearer, int slot) override;
  // The FSQ decoder rack's reads and the monitor squelch.
  bool fsqPrimaryRunning() const override { return engine() != nullptr; }
  void setFsqMonitorSquelchDb(double db) override;
  std::optional<FsqDecoderPlan> fsqDecoderPlan() const override;
  std::vector<FsqHeadFigures> fsqHeadFigures() const override;
  ChannelActivity channelActivity() const override;
  std::vector<Slot> fsqSlots() const override;
  NoiseStats fsqSlotNoise(std::size_t slot) const override;
  std::uint64_t channelCursor(std::uint64_t slot) const;

  // --- Outgoing traffic and transmitter supervision (subsystem 26) ---
  int stopOutcomeFor(const std::string& id, const SlotMessage& row) const;
  void cancelHeldTurnRequests(const QString& reason);
  void forgetTurnTransfers();
  // --- Sending, waiting traffic, waiting changes, automatic traffic and request turns ---
  // --- automatic-traffic policy ---
  // The operator's HF rule and band claim: stored in the running
  // configuration, then the transmit policy is worked out again with the
  // rig's last reading.
  void setHfAutomaticRule(HfAutomaticRule rule);
  void setRadioBandClaim(bool fsqRadioOnFm, bool radioOnHf) override;
  const CompanionTxPolicy& companionTransmitPolicy() const { return companionPolicy; }
  std::optional<double> policyDialHz() const { return policyDial; }
  std::optional<QString> policyRigModeName() const { return policyRigMode; }
  // Why automatic traffic is limited as it is, and what the band evidence is.
  QString automaticRuleText() const;
  QString bandEvidenceText() const;
  // What each waveform is doing now (running, selected, answering, and why).
  WaveformStatus waveformStatusFor(ReceiveSource source, bool running) const;
  WaveformStatus waveformStatus(ReceiveSource source) const override {
    return waveformStatusFor(source, this->running());
  }
  WaveformStatus testWaveformStatusRunning(ReceiveSource source) const { return waveformStatusFor(source, true); }
  RelayStatusInput relayStatusInput() const override;
  // The same for a stopped radio as it would start with `planned` (the
  // running radio's own while it runs).
  RelayStatusInput plannedRelayStatusInput(const RadioConfig& planned) const override;
  // The applied modem configurations, as JSON and as text lines; the AX1200
  // path's one-line summary and its detail (empty with no AX1200 primary).
  QJsonObject ax1200ConfigurationJson() const;
  QJsonObject hx48ConfigurationJson() const;
  QString ax1200ConfigurationText() const;
  QString hx48ConfigurationText() const;
  QString ax1200DiagnosticsSummary() const override;
  QString ax1200DiagnosticsDetail() const override;
  // One HX48 receive attempt as JSON object members (no braces), and its
  // readable channel-log row.
  QString hx48AttemptJson(const Hx48ReceiveAttemptRecord& record) const;
  // How the HX48 receiver and transmitter are doing (empty with no HX48
  // receiver), and the frames waiting for the background recovery decode.
  QString hx48DiagnosticsSummary() const override;
  QString hx48DiagnosticsDetail() const override;
  std::optional<std::uint64_t> hx48RecoveryJobsPending() const override;
  void logHxReceiveAttemptRow(const Hx48ReceiveAttemptRecord& record);
  // Diagnostic recording: the recorder is made when first switched on and
  // kept, with all it holds, for the hub's life.
  void setDiagnosticRecording(bool on) override;
  bool diagnosticRecording() const;
  DiagnosticRecorder* recorder() const { return diagnosticRecorder.get(); }
  // What a diagnostic bundle holds besides the recorder's own window.
  struct DiagnosticBundleParts {
    QString sessionText;
    QByteArray channelHistory;  // JSON lines
    QByteArray hx48Summary;
  };
  DiagnosticBundleParts diagnosticBundleParts();
  // What a save will hold, in plain sentences, asked before the file is chosen.
  QString diagnosticBundleContents() const override;
  // Empty on success, else a sentence for the operator.
  QString saveDiagnosticBundle(const QString& path);
  // Empty when the save has started; its result comes with diagnosticBundleSaved.
  QString saveDiagnosticBundleInBackground(const QString& path) override;
  bool savingDiagnosticBundle() const { return bundleSaving; }
  // What the HX48 receiver has done, as the bundle's JSON document: live
  // while a receiver runs, else from the finished epochs (empty with none).
  QByteArray hx48SummaryJson() const;
  QByteArray hx48StoppedSummaryJson() const;
  void rememberFinishedHxEpoch(const Hx48EpochSummary& summary);
  std::uint64_t hx48Epoch() const { return hxEpoch; }
  void setRigEvidenceCurrentForTest(bool current) { rigEvidenceCurrent = current; }
  // --- end of automatic-traffic policy ---
  // One open request turn: a sent request whose answer the stations on it owe.
  struct RequestTurn {
    std::string id;  // the request's history row id; may be empty
    std::string station;
    std::vector<std::string> stations;  // addressee, then the relays
    DirectedCommand command = DirectedCommand::None;
    SteadyTime openedAt{};
    std::optional<SteadyTime> sentAt;
    SteadyTime lastAnswerAt{};
    std::int64_t windowMs = 0;
    bool answered = false;
    bool hasRelays = false;
    std::optional<SteadyTime> carriedAt;
    std::uint64_t relayCount = 0;
    std::optional<SendRequest> resendRequest;
    std::uint8_t attempt = 1;
    FsqMode fsqMode = FsqMode::fsq3;
    bool carrierAfterSend = false;
  };
  // One request held back until its stations are free: 0 station action,
  // 1 library listing, 2 library fetch.
  struct HeldTurnRequest {
    std::uint8_t kind = 0;
    std::string rowId;  // its "turn-" placeholder row
    std::vector<std::string> stations;
    SendRequest request;
    bool relaysStanding = false;
    QString station;
    QStringList relays;
    std::uint16_t entryIndex = 0;
    std::uint32_t fingerprint = 0;
    QString fileName;
  };
  // The last waiting list built, with the key it was built under.
  struct WaitingCache {
    std::uint64_t pumpTurn = 0;
    std::uint64_t historyRevision = 0;
    std::uint64_t transferRevision = 0;
    std::uint64_t mailGeneration = 0;
    std::uint64_t waitingRevision = 0;
    std::string runPrefix;
    std::vector<WaitingItem> items;
  };
  using AxTransferItem = tandrel::desktop::AxTransferItem;


  // Sending chats and requests; every operator operation returns its refusal, empty when queued.
  Q_INVOKABLE QString sendMessage(const QString& destination, const QString& body, bool allcall,
                                  std::optional<bool> verified, const QString& relay_via,
                                  std::optional<bool> local_only) override;
  QString sendRequest(const SendRequest& request);
  Q_INVOKABLE QString transmitAddressWarning(const QString& destination) const override;
  Q_INVOKABLE QString axTransmitAddressWarning(const QString& destination) const override;
  Q_INVOKABLE QString hx48HyphenProblem(const QString& destination) const;
  Q_INVOKABLE QString hx48AddressNote(const QString& destination) const override;
  std::optional<std::size_t> ax1200ChatFragmentCapacity() const override;
  std::optional<std::size_t> axRoutedChatCapacity(const QString& route) const override;
  bool axRoutesNeedFullFormat() const override;
  static bool isQueueFullRefusal(const QString& text);
  bool refusalIsQueueFull(const QString& text) const override { return isQueueFullRefusal(text); }
  static std::string coordinatorKey(const QString& callsign);
  Q_INVOKABLE void pinSlot(const QString& callsign, int slot) override;
  FsqSlotChoice fsqSlotChoice(const QString& peer) const override;
  bool transmitAllowed(QString* reason) const;
  CapabilityRefusal capabilityGate(const QString& station, CapabilityWaveform waveform, std::uint16_t bits, bool ask);
  static QString capabilityRefusalWords(CapabilityRefusal refusal, const QString& station);
  const std::map<std::uint64_t, std::string>& hxChatRowIds() const { return hxChatRows; }
  const std::set<std::string>& hxVerifiedRowIds() const { return hxVerifiedRows; }

  // Waiting traffic and taking it back.
  std::vector<WaitingItem> waitingTraffic(bool withLetters) const override;
  std::vector<WaitingItem> scanWaitingTraffic(bool withLetters) const;
  void appendWaitingLetters(std::vector<WaitingItem>& items, const QString& run) const;
  WaitingCancel cancelWaiting(const WaitingItem& item) override;
  WaitingCancel cancelWaitingNow(const WaitingItem& item);
  std::vector<std::pair<WaitingItem, WaitingCancel>> cancelWaitingItems(
      const std::vector<WaitingItem>& items) override;
  int cancelAllWaiting(const QString& station);
  bool cancelMessage(const QString& id);
  QString cancelNote(const QString& key) const override;
  bool cancelTakenBack(const QString& key) const override;
  static bool cancellable(DeliveryState state);
  // Queued, held or on its way: a row the waiting-traffic list may show.
  static bool stillGoing(DeliveryState state);
  static int stopOutcomeForState(const SlotMessage& row, bool verifiedAwaitingAck);
  int messagesAStopWouldFail() const;
  void cancelHxDeferredTransmissions();
  void cancelCompanionHxDeferredTransmissions();
  // --- Files: sending, rows, controls, events, placement (engine_controller_files*.cpp) ---
  std::uint64_t sendReliableFile(const QString& destination, const QString& path, QString* refusal) override;
  std::uint64_t sendZvkFile(const QString& destination, const QString& path, QString* refusal) override;
  // The air time the file at `path` takes to `destination` on FSQ at the
  // mode in use; empty unless FSQ is the waveform that would carry it.
  std::optional<FsqFileAirtime> fsqFileAirtime(const QString& destination, const QString& path) const override;
  std::optional<FsqMode> fsqPrimaryMode() const override;
  std::uint64_t sendAxFile(const QString& destination, const QString& path, QString* refusal);
  bool zvkFileSendAvailable(QString* refusal) const override;
  static QString fileTransmitError(transport::TransportTransmitResult result);
  static QString ax1200FailureText(transport::ax25::Ax25FailureReason reason);
  void recordAxFileRow(std::uint64_t requestId, const QString& destination, const QFileInfo& file,
                       const QString& sender);
  QString sendHxNoteAsFile(const QString& destination, const SendRequest& request, const QString& noteName);
  QString sendAxNoteAsFile(const QString& destination, const SendRequest& request, const QString& noteName);
  void noteOutgoingFilePurpose(const QString& path, const QString& text) override;
  FilePurpose stagedOutgoingPurpose(const QString& path) const;
  // The list lives until the next change rebuilds it.
  const std::vector<AxTransferItem>& fileTransfers() const override;
  std::vector<AxTransferItem> liveFileRows() const;
  std::vector<AxTransferItem> axTransfers() const;
  std::vector<AxTransferItem> zvkLiveTransferRows(const std::vector<transport::ZvkFileTransferSnapshot>& snapshots,
                                                  const QString& prefix, const QString& key) const;
  bool pauseZvkFile(const QString& rowId) override;
  bool resumeZvkFile(const QString& rowId) override;
  bool cancelZvkFile(const QString& rowId) override;
  bool pauseAxFile(const QString& rowId);
  bool pauseAxFileOn(Ax25ApplicationSession* session, const QString& rowId);
  bool resumeAxFile(const QString& rowId);
  bool cancelAxFile(const QString& rowId);
  std::uint64_t axEventTransferId(const Ax25ApplicationSession* session, std::uint64_t requestId) const;
  // Whether a live row carries the station's own service traffic (a served
  // shared-folder transfer, or the body of a letter carried for another
  // station); `identities` are the own mail names, trimmed and lower case.
  bool serviceFileTransfer(const AxTransferItem& row, const std::set<QString>& identities) const;
  bool forgetFileTransfer(const QString& id) override;
  std::vector<FileHistoryRecord> fileHistoryRecords() const override;
  bool fileRecordIsBinned(const std::string& id) const;
  SlotMessage zvkCarriedMessage(const FileHistoryRecord& record, std::uint32_t objectId, const std::string& station,
                                const QString& text, const std::optional<std::pair<QString, QString>>& note,
                                bool fresh);
  std::string incomingTransferHistoryId(const transport::ax25::Ax25FileEvent& event, const std::string& station);
  // Labels of the waveform and speed of traffic ("FSQ-6", "AX1200",
  // "HX48-FM 2400/F0"); empty when none applies. Bearers are "fsq",
  // "ax1200" and "hx48"; transfer modes "zvk-fsq", "ax1200" and "zvk-hx48".
  QString fileTransferModeLabel(const QString& transport, bool incoming, const std::string& station) const;
  QString mailSendProfileLabel(const QString& bearer) const;
  QString mailReceiveProfileLabel(const QString& bearer, const QString& sender) const;
  // `kind` 3 is the station's own frame, 2 a received one.
  QString hxRowSpeedLabel(MonitorKind kind, const QString& text) const;
  std::filesystem::path placeReceivedObject(const std::string& bearer,
                                            const transport::ax25::Ax25FileManifest& manifest) const;
  static QString receivedAttachmentPath(const std::string& letterId);
  static QString legacyReceivedAttachmentPath(const std::string& letterId);
  bool consumeReceivedFile(const QString& path, const std::string& sender, std::uint32_t transferId);
  bool receiptNames(const QString& path, const std::string& sender, std::uint32_t transferId) const;
  QString relocateReceivedFile(const QString& path, const std::string& sender, std::uint32_t transferId,
                               const QString& folder);
  const FileTransferService& fileService() const { return fileTransfers_; }
  // Where a mail or file event came from.
  using FileEventSource = std::variant<std::monostate, FsqEngine*, Ax25ApplicationSession*, hx48::Hx48ServiceSession*>;
  void recordZvkFileEvent(const transport::ZvkFileTransferEvent& event, const char* bearer,
                          const FileEventSource& source);
  void fileZvkTransferRow(const transport::ZvkFileTransferEvent& event, const FileHistoryRecord& record,
                          const std::string& recordId);
  void handleAxFileEvent(const transport::ax25::Ax25FileEvent& event);
  void noteFsqFileReception(const std::string& station, std::optional<FsqMode> mode);
  void noteHxFileFrameReceived(const ZvkChannelFrame& frame);
  QString publishReceivedFile(const QString& path, const std::string& sender, std::uint32_t transferId,
                              std::uint64_t attempt, unsigned long* retryWait);
  void publishFiledArrival(const std::string& recordId, const std::string& sender, std::uint32_t transferId,
                           std::uint64_t attempt);
  void publishLegacyAxArrival(const transport::ax25::Ax25FileEvent& event, const std::string& sender,
                              std::uint64_t attempt);
  void putAwayCarriedArrival(const std::string& recordId, const std::string& station, std::uint32_t transferId,
                             bool filed);
  FilePurpose adoptAxFormIfRecognised(ConversationMessage& row);
  SlotMessage axCarriedRetryRow(const FileHistoryRecord& record);
  void retryPendingAdoptions();
  void cleanUpCarriedFilesOnce();

  // FSQ mode and HX48 transmit profile changes that wait for a quiet channel:
  // 0 applied at once, 1 waiting, 2 the waveform is not running.
  int requestFsqMode(FsqMode mode);
  bool landPendingFsqMode(SteadyTime now);
  std::optional<FsqMode> pendingFsqMode() const;
  QString fsqModeWaitReason() const;
  void clearFsqModeWait();
  int requestHx48TransmitProfile(Hx48Mode mode, Hx48Fec fec) override;
  std::optional<std::pair<Hx48Mode, Hx48Fec>> pendingHx48TransmitProfile() const;
  QString hx48ProfileWaitReason() const;
  bool hx48FileTransferRunning() const;

  // Automatic traffic.
  Q_INVOKABLE void setNetMode(bool netMode);
  bool netModeOn() const { return netMode; }
  void applyAirtimePolicy(const AirtimeSettings& settings);
  const std::array<bool, 4>& automaticTrafficHolds() const { return automaticHolds; }

  // Request turns.
  static bool turnRequest(DirectedCommand command, const std::optional<std::string>& name);
  std::int64_t requestTurnWindow(bool withRelays) const;
  static std::vector<std::string> turnStations(const QString& station, const std::vector<std::string>& relays);
  std::optional<QString> turnWaitFor(const std::vector<std::string>& stations,
                                     const HeldTurnRequest* notBefore) const;
  QString turnWaitSentence(const std::vector<std::string>& stations, const HeldTurnRequest* notBefore) const;
  void openRequestTurn(const QString& rowId, const QString& station, const std::vector<std::string>& relays,
                       DirectedCommand command, const std::string& argument);
  QString holdForTurn(HeldTurnRequest held, const SendRequest& request, const QString& waitStation);
  void noteTurnAnswerHeard(const ConversationMessage& message);
  void noteTurnCarried(const std::string& rowId, SteadyTime now);
  QString sendStationAction(const SendRequest& request, bool& sent, QString& error) override;
  QString sendStationActionNow(const SendRequest& request, bool& sent, QString& error);
  const std::vector<RequestTurn>& openRequestTurns() const { return requestTurns; }
  const std::deque<HeldTurnRequest>& heldRequests() const { return heldTurnRequests; }
  void refreshTurnTransfers(SteadyTime now, bool force);
  void noteTurnTransferEvent(const transport::ZvkFileTransferEvent& event, const std::string& bearer);
  void noteTurnTransferPause(const std::string& bearer, const std::string& station, std::uint64_t transferId,
                             bool paused);
  const std::set<std::string>& turnBusyStations() const { return turnTransferStations; }
  bool receiverHearsCarrier(SteadyTime now) const;
  void serviceRequestTurnsForTest(SteadyTime at) { serviceRequestTurns(at); }
  // Tests put a scripted session in the primary's place and later take it back out.
  std::unique_ptr<IZvkServiceSession> swapPrimaryServiceSessionForTest(std::unique_ptr<IZvkServiceSession> session);
  // --- end of sending and request turns ---
  void unkeyPtt(UnkeyReason reason);
  void publishPttState();
  // The marker in the profile folder that stands while the transmitter may
  // be keyed, so a run killed while keyed is released by the next start.
  void writePttMarkerBeforeKeying();
  void settlePttMarker();
  // Whether this turn must wait for the start's PTT reading over the rig
  // link before anything is received or sent; bounded by kStartPttWait.
  bool awaitingStartPtt(SteadyTime now);
  static constexpr std::chrono::milliseconds kStartPttWait{1500};
  static QString pttLineIdentity(const RadioConfig& config);
  void abandonOwedRelease(const QString& reason);
  void dropWaitingModeChanges();
  void refreshCompanionTxPolicy(std::optional<double> rigFrequencyHz, std::optional<QString> rigMode);
  RelayStatusInput relayStatusInputFor(const RadioConfig& config, const CompanionTxPolicy& policy) const;
  QString bandEvidenceTextFor(const CompanionTxPolicy& policy, const RadioConfig& config) const;
  QString automaticRuleTextFor(const CompanionTxPolicy& policy, const RadioConfig& config) const;
  void readCatForBandGate();
  std::int32_t derivedPttTail() const;
  void applyHx48TransmitOptions(const RadioConfig& config, Hx48RadioRuntimeOptions& options) const;
  void applyTxGain(ReceiveSource source);
  void applyAutomaticTrafficHold();
  void applyAutomaticTrafficPolicy();
  void openPtt(const RadioConfig& config);
  void seedOwedCatRelease(const RadioConfig& config);
  void finishTransmitTest(int outcome, const QString& detail);
  bool transmitAllowed() const { return !receiveOnly; }
  bool pttKeyed() const override;
  // --- what the main window reads ---
  // Receive audio as the meters show it: whether captured audio arrives
  // (judged when asked, so not const), its level over the last block read,
  // the input device for the warnings and the stream's health counters.
  RxAudioArrival rxAudioArrival() override;
  double rxLevelDbfs() const override;
  QString rxInputDeviceName() const override;
  platform::AudioStreamHealth audioHealth() const override;
  void resetAudioHealth() override;
  // A page refresh timed for the stall report: while a radio runs, the
  // longest one over the hub's life is kept with its name.
  using UiRefreshTimer = tandrel::desktop::UiRefreshTimer;
  const char* slowestUiRefreshName() const { return slowestUiRefresh.first; }
  std::int64_t slowestUiRefreshUs() const { return slowestUiRefresh.second; }
  // The inbox: the station's mail names, the letters delivered to them and
  // how many of those carry no read mark.
  std::vector<QString> mailProfileIdentities() const override;
  std::vector<MailMessage> inboxMail() const;
  // Each letter inboxMail lists, mailbox by mailbox, visited where the store
  // holds it instead of copied.
  void forEachInboxLetter(const std::function<void(const MailMessage&)>& visit) const override;
  // The letters of forEachInboxLetter from one station (any case), in its
  // order, found through the store's letters of that origin.
  void forEachInboxLetterFrom(const QString& origin,
                              const std::function<void(const MailMessage&)>& visit) const override;
  // One letter as inboxMail and sentMail list it; none when it is not theirs.
  std::optional<MailMessage> inboxLetter(const std::string& id) const override;
  std::optional<MailMessage> sentLetter(const std::string& id) const override;
  // Where the mail store's changes stand, and the letters changed since.
  MailStore::ChangeMark mailChangeMark() const override;
  std::optional<std::vector<std::string>> mailChangedSince(const MailStore::ChangeMark& mark) const override;
  // Whether custodyMail lists the letter: held here for another station.
  bool inCustodyHere(const std::string& id) const override;
  // Whether inboxMail keeps a letter its store lists for one of the names.
  bool inboxKeeps(const MailMessage& letter, bool noIdentity) const;
  int unreadInboxCount() const;
  // --- Custody mail: the members the mail pages, Holding and the main
  // window call; the work is the mail service's (mail_service.h) ---
  QString parkMail(const QString& recipient, const QString& text, QString* error) override;
  QString depositMail(const QString& recipient, const QString& custodian, const QString& text,
                      QString* error) override;
  QString depositAttachment(const QString& recipient, const QString& relay, const QFileInfo& file,
                            const QByteArray& bytes, QString* error) override;
  QString lastMailNotice() const override;
  QString mailObjectPath(const std::string& id, const QString& name) const;
  void removeMailObject(const std::string& id);
  QString mailAttachmentPath(const std::string& id) const override;
  bool saveMailAttachmentCopy(const std::string& id, const QString& target, QString* error) const override;
  std::vector<MailCustodyRow> custodyOverview(bool finished) const override;
  std::vector<MailMessage> custodyMail() const;
  std::vector<MailMessage> sentMail() const override;
  std::vector<MailMessage> deletedMail() const override;
  bool isRead(const std::string& id) const override;
  void markRead(const std::string& id) override;
  void markUnread(const std::string& id) override;
  int readMarkCount() const override;
  QStringList mailFolders() const override;
  bool createMailFolder(const QString& name, QString* error) override;
  bool deleteMailFolder(const QString& name, QString* error) override;
  bool setMailFolder(const std::string& id, const QString& folder) override;
  QString mailboxDir() const;
  void forgetFsqMailboxEntry(const QString& name);
  void reloadFsqMailboxEntry(const QString& name) override;
  bool letterDeliveredHere(const std::string& id) const;
  MailSendNow nudgeMail(const std::string& id, QString* refusal) override;
  void nudgeHeldMail();
  bool cancelCustody(const std::string& id) override;
  bool stopMailDelivery(const std::string& id);
  bool queryMailFor(const QString& station, QString* refusal) override;
  QStringList mailAskGroups() const override;
  std::optional<int> mailAskAvailableIn() const override;
  std::optional<QDateTime> lastMailAsk() const override;
  int mailAskInterval() const override;
  RadioTechnology mailWaveform() const;
  MailService& mailService() { return *mail_; }
  const MailService& mailService() const { return *mail_; }
  // Settings applied on the Settings page that take effect at once: the
  // interval between group signal-report requests (0 switches the limit
  // off), and the active window of the heard list: while a radio
  // configuration is in use the last window given stands, else the setting
  // is read; the call re-marks the list at once.
  void setGroupSignalReportLimit(std::chrono::minutes limit);
  std::chrono::nanoseconds groupSignalReportLimit() const { return groupSignalReports.request_interval(); }
  void setActiveWindowMinutes(int minutes);
  // What a restart now would cost the run's own traffic, for the restart
  // questions; empty when nothing would be lost or no radio runs.
  QString restartCostWarning() const override;
  // --- end of what the main window reads ---
  // --- Transmitter supervision: keying, watchdog, owed release, transmit audio, test, tune, rig commands ---
  enum class StopCause : std::uint8_t { operatorStop = 0, fault = 1 };
  // True only when a PTT safety trip was taken instead (everything stopped).
  bool keyPtt(SteadyTime now);
  // Keys for an AX1200 or HX48 runtime and runs exactly one callback; false
  // only after a safety trip.
  bool keyRuntimePtt(SteadyTime now, const std::function<void()>& onKeyed, const std::function<void()>& onFailed);
  bool takePttSafetyTrip(SteadyTime now);
  void checkPttWatchdog(SteadyTime now);
  // The one way every transmitter of every waveform is stopped.
  void stopTransmitters(StopCause cause, SteadyTime now);
  // The Stop TX button and Ctrl+Space.
  void emergencyStop() override;
  bool pttAlarmActive() const override;
  bool pttReady() const override;
  QString pttDescription() const override;
  QString pttError() const override;
  // Why the running radio's KISS TNC cannot be reached: its client's last
  // error while the link is down. Empty while it is up or still connecting,
  // and for a radio without a TNC.
  QString kissTncUnreachable() const override;
  bool keptTransmitWork() const;
  void notePttFault(SteadyTime now);
  void endKeptTransmitWork(SteadyTime now);
  // Before every operator-initiated send.
  void rearmRuntimeTransmit();
  void noteHxTransmitterFault();
  bool transmittersHeld() const override { return transmittersStopped; }
  SteadyTime pttKeyedTime() const { return pttKeyedAt; }
  // Owed release and release at drain.
  void settleOwedSerialRelease(const RadioConfig& config, bool portOpened);
  bool owedReleaseConfirmed();
  // The Radio page's "The radio is receiving - clear the PTT alarm".
  void confirmPttReleasedByOperator() override;
  bool transmitAudioHandedOver() const;
  void notePttDrain(SteadyTime now, bool handedOver, unsigned long long unplayedSamples, unsigned sampleRateHz);
  std::optional<SteadyTime> pttDrainReleasedAt() const;
  std::optional<SteadyTime> plannedPttReleaseTime() const { return plannedPttRelease; }
  // Which waveform holds the transmitter.
  const MultiBearerTxArbiter& transmitArbiter() const { return txArbiter; }
  std::optional<ReceiveSource> transmitHolder() const { return txArbiter.holder(); }
  MultiBearerTxInput transmitArbiterInput(SteadyTime now);
  // The arbitration of a pump turn: decides, notes long companion waits and
  // grants the starts; `drained` is false when receive audio was left queued.
  void arbitrateTransmitStarts(SteadyTime now, bool drained);
  // Whether anything bars every waveform's new starts: Stop TX, receive only,
  // the PTT fault latch, a transmit test, the retry bound or a rig change.
  bool transmitStartsPermitted(SteadyTime now) const;
  std::optional<ChannelLog::Entry> companionTxWaitNote(ReceiveSource source, const MultiBearerTxInput& in,
                                                       const MultiBearerTxDecision& decision, bool transmitOpen,
                                                       SteadyTime now);
  void noteCompanionTxWaits(const MultiBearerTxInput& in, const MultiBearerTxDecision& decision, bool transmitOpen,
                            SteadyTime now);
  // Rig commands: refused while transmitting or while the rig link is down.
  RigSnapshot rigSnapshot() const override;
  bool setRigFrequency(double hz);
  bool setRigMode(const QString& mode, int passbandHz) override;
  bool setRigPower(double fraction);
  bool rigEvidenceIsCurrent() const override { return rigEvidenceCurrent; }
  RigService* rigForTest() { return rigService.get(); }
  // Transmit audio display, level and gain.
  void resetTransmitDisplay();
  // Rendered transmit audio, shown once the sound card has played it.
  void queueTransmitDisplay(const float* samples, std::size_t n);
  void revealPlayedTransmitAudio();
  double measureTxLevel(const float* samples, std::size_t n);
  void displayAudio(std::size_t newest, std::vector<float>& into, bool& transmitting) const override;
  double txLevelDbfs() const override;
  bool txClippingSeen() const override { return txClipping; }
  float txGainFor(ReceiveSource source) const;
  void setTxAttenuationDb(ReceiveSource source, int db) override;
  void setTxAttenuationDb(int db);
  static int hx48VoxAudioLead(const RadioConfig& config);
  // Transmit test and tune.
  TransmitTestGates transmitTestGates() const;
  TransmitTestKeying transmitTestKeying() const;
  float transmitTestAmplitude() const;
  TransmitTestPttReading transmitTestReading() const;
  void startTransmitTest(TransmitTestKind kind) override;
  void stopTransmitTest() override;
  bool transmitTestActive() const override { return transmitTestRunning; }
  const QString& transmitTestText() const override { return transmitTestResultText; }
  TransmitTestKind transmitTestKind() const override { return transmitTest.kind(); }
  TransmitTestOutcome transmitTestOutcome() const override { return transmitTest.outcome(); }
  bool startTune() override;
  void stopTune() override;
  bool tuning() const override;
  bool tuneWaiting() const { return tuneRequested; }
  bool tuneCarrier() const { return tuneCarrierOn; }
  SteadyTime tuneRequestTime() const { return tuneRequestedAt; }
  // The pump's tune step for an FSQ primary: after the PTT lead since the
  // Tune keyed, the carrier on the first transmit slot; its end by itself.
  void serviceTune(SteadyTime now);
  std::optional<double> rigDialHz() const { return catDialHz; }
  // True while a rig change queued to the rig worker is not carried out yet,
  // for at most kRigChangeHold: no transmission starts meanwhile.
  bool rigChangeHolding(SteadyTime now) const;
  static constexpr std::chrono::milliseconds kRigChangeHold{2000};

  // --- Stations, presence and capability records (subsystem 32) ---
  void ageHeardStations(std::chrono::system_clock::time_point now);
  void writeKnownCallsigns(FsqEngine& engine, SteadyTime now);
  void flushKnownCallsigns();
  void reconcileHeardStations();
  void saveHeardStations(bool background);
  void restoreHeardStations();
  void armPresenceStart();
  void disarmPresenceStart();
  void shareRepeatMemory();
  void applyLocalOnlyByPeer();
  void refreshLocalCapabilityRecords();
  void applyHxPresenceOptions(hx48::Hx48ServiceSessionOptions& options, const RadioConfig& config) const;
  // Heard list.
  int activeWindowMinutes() const override;
  int forgetAfterMinutes() const;
  static bool heardRecentlyWithin(const HeardStation& station, WallTime now, int windowMinutes);
  bool heardRecently(const HeardStation& station, WallTime now) const override;
  bool refreshHeardActivity(WallTime now);
  bool heardStationRemembered(const std::string& call) const override;
  void noteRowFigure(const SlotMessage& row, const std::vector<std::string>& ownNames) const;
  void syncRowFigures() const;
  void forgetRowFigures();
  static void takeHeardFigure(const HeardStation& h, std::optional<StationFigure>& best);
  // How reliably a station decodes here: the running waveform's tracker,
  // else the figures kept from earlier runs.
  std::optional<LinkQualityTracker::State> linkQuality(const std::string& station) const override;
  // The figure as it stood at the station's latest reception.
  std::optional<LinkQualityTracker::State> linkQualityAtReception(const std::string& station,
                                                                  const FsqEngine* fsq) const;
  // The steady clock the trackers' reception times are read on.
  std::chrono::steady_clock::time_point steadyNow() const override { return now(); }
  HeardStation* heardEntryFor(const std::string& call, WallTime when);
  void noteHeardTrafficPending(const std::string& station, std::size_t slot, WallTime when);
  // Hearings inside a pump turn are reconciled once, when the turn ends.
  void beginHeardTurn();
  void endHeardTurn();
  void forgetSharedFilesStation(const std::string& station);
  const StationService& stationService() const { return *stations_; }
  // Station actions: what can be asked of a station and why not.
  bool stationActionAvailable(const QString& peer, DirectedCommand command, QString* reason) const override;
  static std::optional<std::uint16_t> stationActionService(DirectedCommand command);
  static QString axActionRefusal(transport::TransportTransmitResult result);
  QString groupSignalReportRefusal(const QString& group) const;
  std::optional<int> groupSignalReportAvailableIn(const QString& group) const override;
  bool isGroupPeer(const QString& peer) const override;
  // Capability records: this station's own, the gate and what is learned.
  struct CapabilityAnswerFacts {
    std::optional<std::string> software;
    std::optional<double> snr;
    bool snrAboveRange = false;
    std::optional<double> rxSeconds;
    std::string physicalProfile;
    std::string via;
    std::optional<ZvkReceptionFacts> receptionFacts;
  };
  static std::array<std::optional<CapabilityRecord>, 3> composeLocalCapabilityRecords(const RadioConfig& config,
                                                                                      bool sharedFolder);
  void giveNewSessionsTheirCapabilityRecords();
  std::vector<hx48::HostHeardStation> hxHostHeardStations() const;
  RadioConfig capabilitySwitches() const;
  std::optional<CapabilityRecord> localCapabilityRecord(CapabilityWaveform waveform) const;
  CapabilityWaveform currentCapabilityWaveform() const;
  CapabilityRefusal capabilityGateRefusal(const QString& station, CapabilityWaveform waveform, std::uint16_t bits,
                                          bool* ask) const;
  CapabilityRefusal routedCapabilityGate(const QString& station, std::uint16_t bits, const MessageRoute& route);
  bool requestCapabilityRecord(const std::string& station, CapabilityWaveform waveform, bool urgent, bool forced,
                               const std::optional<MessageRoute>& route);
  CapabilityRefusal stationActionRecordRefusal(const QString& station, DirectedCommand command) const;
  std::optional<bool> peerRepeatsForOthers(const QString& station) const;
  void noteCapabilityRecordWith(const std::string& station, CapabilityWaveform waveform, const CapabilityRecord& record,
                                CapabilityRecordSource source, const CapabilityAnswerFacts* facts);
  void noteCapabilityQuestion(const std::string& station, CapabilityWaveform waveform, bool forced);
  bool fileCapabilityAnswer(const std::string& station, CapabilityWaveform waveform, const CapabilityRecord& record,
                            const CapabilityAnswerFacts* facts);
  std::optional<CapabilityRecordView> capabilityRecord(const QString& station,
                                                       CapabilityWaveform waveform) const override;
  std::vector<CapabilityRecordView> capabilityRecords(const QString& station) const override;
  using CapabilityArrival = tandrel::desktop::CapabilityArrival;
  std::vector<CapabilityArrival> capabilityArrivals(const QString& station) const override;
  void noteCapabilityArrival(const std::string& station, const CapabilityArrival& arrival, bool flush);
  std::vector<std::pair<std::string, QDateTime>> capabilityAnswersSeen() const override;
  void flushCapabilityArrivals(bool force);
  void notePendingEcho(const std::string& station, const std::string& text);
  // Presence.
  void armPresenceStart(const std::array<std::optional<CapabilityRecord>, 3>& records);
  void announceCapabilityChangesSince(const std::array<std::optional<CapabilityRecord>, 3>& records);
  bool sendAutomaticPresence(SteadyTime now);
  bool announcePresenceNow(QString* whyNot) override;
  bool presenceAnnounceAvailable(QString* whyNot) const override;
  bool presenceStillWaiting() const;
  bool presenceOfferWanted(const QString& status) const;
  std::optional<std::chrono::system_clock::time_point> lastPresenceSent() const;
  bool presenceStartPending() const;
  // Relay, echo, local-only and group choices for the running sessions.
  void applyRelayPolicy(const RelaySettings& relay, bool allowRelay);
  void applyEchoPolicy(const EchoSettings& echo);
  void setLocalOnlyByPeer(std::map<std::string, bool> choices) override;
  void applyLiveAxGroups(const QString& text);
  bool stationIsKnown(const QString& station) const;
  // Requests not answered while answers are held, noted in the channel log.
  struct HeldRequest {
    QString station;
    QString destination;
    QString request;
    QString sentence;
    std::uint64_t slot = 0;
  };
  QString answerHoldReason(ReceiveSource waveform, bool companion) const;
  bool answersHeld(ReceiveSource waveform, bool companion) const;
  std::optional<ChannelLog::Entry> rateLimitedChannelNote(ReceiveSource waveform, const HeldRequest& request,
                                                          const QString& keyText, const QString& text,
                                                          const QString& outcome, bool held) const;
  std::optional<ChannelLog::Entry> heldAnswerNote(ReceiveSource waveform, bool companion,
                                                  const HeldRequest& request) const;
  // Names a held mail announce (kind 1) or delivery (kind 2) of
  // `request.station`; false for any other kind.
  static bool heldMailRequest(int mailKind, HeldRequest& request);
  // Operator traffic and the waveform a station is best reached on.
  void refreshTrafficMaps() const;
  bool followTrafficJournal() const;
  std::optional<StationTraffic> lastOperatorTraffic(const QString& station) const;
  std::optional<StationTraffic> lastAutomaticTraffic(const QString& station) const override;
  static bool newestHearingIsOperatorTraffic(const HeardStation& entry, const StationTraffic& traffic);
  std::optional<StationWaveform> stationWaveform(const QString& station, const HeardStation* entry) const override;
  std::optional<transport::LinkTransportKind> lastMessageBearerFrom(const std::string& call, WallTime now) const;

  // --- Mail custody (subsystem 33) ---
  void removeMailBackingFiles(const MailMessage& letter);
  void maintainMailService();
  void seedMailBearer();

  // --- Files and the shared library (subsystem 35) ---
  void settleFileTransfersBeforeTeardown();
  void resetLibraryService();
  void installLibraryEntryCheck();
  void reloadLibrarySettings() override;
  // As reloadLibrarySettings for the readers inside a turn (the Files page's
  // refresh, the air's listing and fetch requests): while a settings write
  // of this process is on its way, the settings last read stand.
  void reloadLibrarySettingsInTurn();
  void applyLibrarySettings(const SharedFilesSettings& settings);
  void checkLibraryListingGiveBack();
  void onLibraryIndexBuilt();
  QString receiveStoreRoot() const;
  transport::ax25::Ax25StoreLayout receiveStoreLayout(const QString& bearer) const;
  // Mail and library asks of placement and filing (their topics own the tables).
  bool mailBodyAwaited(const std::string& bearer, const std::string& station, std::uint32_t transferId) const;
  bool libraryListingObjectExpected(const std::string& station, const std::string& bearer, std::uint32_t transferId,
                                    SteadyTime at) const;
  bool sharedFolderOffered() const;
  // The same, for the refresh of the station's own records every second: the
  // value held stands while a settings write is with the writer.
  bool sharedFolderOfferedHeldWhileWriting() const;
  void installLibraryHost();
  void installCompanionLibraryHosts();
  void primeLibraryIndex();
  void noteLegacyReceiveFolders();

  // --- Diagnostics (subsystem 40) ---
  void captureHxEpochSummary();
  void publishWaveformStatus();
  // Seeds the engine options from the path's stored record and notes what it
  // chose (the options are built by const builders, hence mutable state).
  void configureFsqRxEmphasis(FsqEngineOptions& options, const RadioConfig& config) const;
  std::optional<RxEmphasisRecord> loadRxEmphasisRecord(const RxEmphasisPath& path) const;
  void storeRxEmphasisRecord(const RxEmphasisPath& path, const RxEmphasisRecord& record);
  // JSON object members without the braces, for the rx-emphasis log.
  QString rxEmphasisStateJson() const;
  const RxEmphasisState& rxEmphasisState() const { return rxEmphasis; }
  double receiveTiltDbPerOctave() const override;
  void beginHxReceiveEpoch();
  std::vector<QString> selectedFsqSpeedLabels(const FsqEngine& engine) const;

  // --- Pump turn ---
  // How long a turn took and its slowest timed section.
  struct PumpTurnTiming {
    std::int64_t durationUs = 0;
    const char* slowestSection = nullptr;
    std::int64_t slowestSectionUs = 0;
  };
  struct PumpStall {
    std::int64_t gapMs = 0;
    std::int64_t insideMs = 0;
    const char* slowestSection = nullptr;
    std::int64_t slowestSectionMs = 0;
  };
  std::uint64_t pumpStallCount() const { return stallCount; }
  const PumpStall& worstPumpStall() const { return worstStall; }
  const PumpTurnTiming& lastTurnTiming() const { return previousTurnTiming; }
  // The durations of the turns since the radio started; logged at its stop.
  const PumpTurnHistogram& pumpTurnHistogram() const { return turnHistogram; }
  std::uint64_t pumpTurnGeneration() const { return pumpGeneration; }
  bool turnRunning() const { return (pumpGeneration & 1U) != 0; }
  // Called with the name of each step as a turn reaches it.
  void setTurnTraceForTest(std::function<void(const char*)> trace) { turnTrace_ = std::move(trace); }
  // True when a receive-audio restart ended the turn; receive intake.
  bool maybeRecoverRxAudio(SteadyTime now);

  // --- Receive audio intake ---
  struct RxCatchUp {
    SteadyTime start{};  // zero: no catch-up runs
    std::int64_t pausedNs = 0;
    std::uint64_t baseline = 0;
    std::int64_t progressNs = 0;
  };
  struct RxWatch {
    bool started = false;
    SteadyTime startedAt{};
    SteadyTime lastAdvanceAt{};
    std::uint64_t lastCount = 0;
    std::uint64_t counted = 0;
  };
  // Automatic restarts in a row, each after a run under a minute, before the
  // radio stays stopped.
  static constexpr int kMaxQuickRxRestarts = 3;
  std::uint64_t rxDrained() const { return rxDrainedTotal; }
  std::uint64_t rxDiscarded() const { return rxDiscardedTotal; }
  std::uint64_t rxCatchUpTurnCount() const { return rxCatchUpTurns; }
  std::uint64_t rxCatchUpGiveUpCount() const { return rxCatchUpGiveUps; }
  std::uint64_t rxRecoveryCount() const { return rxRecoveries; }
  const RxCatchUp& rxCatchUpState() const { return rxCatchUp; }
  bool rxBacklogLeftThisTurn() const { return rxBacklogLeft; }

  // --- Waveform pumps and filing ---
  // Where a mail or file event came from.
  using EventSource = std::variant<std::monostate, FsqEngine*, Ax25ApplicationSession*, hx48::Hx48ServiceSession*>;
  // Fills the event and answers true while the queue has one.
  using HxEventPoll = std::function<bool(ZvkServiceEvent&)>;
  // Files at most 16 events of an HX48 service session (null: the primary's).
  bool fileHxServiceEvents(const HxEventPoll& poll, hx48::Hx48ServiceSession* session);
  bool drainHxServiceEvents();
  bool drainFsqServiceEvents(FsqEngine& engine);
  void handleAxInbound(const transport::InboundMessage& message);
  void handleAxMonitor(const transport::MonitorEvent& event);
  void handleCompanionFsqAction(FsqEngine& engine, const SlotAction& action, SteadyTime now);
  std::size_t hxCapabilityStationCount() const { return hxCapabilityBits.size(); }
  std::optional<std::uint16_t> hxCapabilityBitsOf(const std::string& station) const;
  std::size_t operatorTrafficStationCount() const { return pendingOperatorTraffic.size(); }
  // Stations turned away from the tables keyed by callsigns from the air.
  std::uint64_t airKeyedDropCount() const { return airKeyedDrops; }
  const LateMeasurementLedger& lateMeasurementLedger() const { return lateMeasurements; }
  const std::map<std::uint32_t, std::string>& hxActionRowsForTest() const { return hxActionRows; }
  void noteHxActionRowForTest(std::uint32_t action, std::string rowId) { hxActionRows[action] = std::move(rowId); }
  void noteHxChatSubmissionForTest(std::uint64_t submission, const std::string& rowId, bool verified);
  const std::map<std::uint64_t, std::string>& hxChatSubmissions() const { return hxChatRows; }
  const std::set<std::string>& hxOpenChats() const { return hxVerifiedRows; }
  const MultiChannelSnapshot& channelSnapshot() const { return lastFsqSnapshot; }
  // A named section of a pump turn: when it ends, its own time becomes the
  // turn's slowest section if it is the longest so far. A section's own time
  // leaves out the sections timed inside it, so an enclosing step is not
  // named for work its inner sections did.
  class SectionTimer {
   public:
    SectionTimer(EngineController& controller, const char* name);
    ~SectionTimer();
    SectionTimer(const SectionTimer&) = delete;
    SectionTimer& operator=(const SectionTimer&) = delete;

   private:
    EngineController& controller_;
    const char* name_;
    SteadyTime began_;
    std::int64_t enclosingInnerUs_;
  };

  // --- What the mail pages ask beside the mail service ---
  // The stations heard now, and taking a letter out of the mailbox folder
  // into the deleted-items bin (cut out of a file other letters share).
  std::vector<HeardStation> heardStations() const override;
  // The figure of a station's last direct reception with its time, slot,
  // mode and waveform: the newer of its newest row with a figure and the
  // heard list's reception. The list, the header, the map and the heard-list
  // answers read this one figure. The call as the heard list keys it.
  std::optional<StationFigure> stationFigure(const std::string& call) const override;
  // Every station's figure, by call.
  std::map<std::string, StationFigure> stationFigures() const override;
  // The FSQ receptions in progress: per hearing head, the station and the
  // text heard so far.
  const std::vector<SlotReception>& liveReceptions() const override { return lastFsqSnapshot.receptions; }
  bool binFsqMailboxLetter(const QString& path, const std::string& id) override;
  // True when the named AX.25 mailbox entry is gone (removed or absent).
  bool removeAxMailboxEntry(const QString& name) override;
  // --- end of the mail pages' asks ---
  // --- The shared library, serving side (subsystem 35) ---
  // The state lives in `library()`; these are the operations on it.
  using SessionRef = LibrarySessionRef;
  LibraryService& library() { return *library_; }
  const LibraryService& library() const { return *library_; }
  bool libraryEntryUnchanged(const transport::FileLibraryEntry& entry);
  void applyLibraryIndex();
  void syncLibraryIndex();
  // Rescans when the index is older than maxAge (the Files page: 15 s).
  void refreshLibraryIndex(std::chrono::seconds maxAge) override;
  void noteLibraryScanProgress();
  std::optional<int> libraryOfferedCount() const;
  transport::FileLibraryOutcome answerLibraryListing(const QString& station, SessionRef session, bool fsqRequest);
  void handleFsqLibraryRequest(const QString& station, const QString& relay, const QString& argument,
                               FsqEngine* engine);
  std::optional<QString> createLibraryListingFile(const QString& station);
  std::optional<std::uint64_t> fillLibraryListingFile(const QString& station, const QString& path,
                                                      SessionRef session);
  void startLibraryListingSend(std::uint64_t id);
  void abandonLibraryListingGrant(const QString& station, const QString& reason);
  void sendLibraryRefusal(const QString& station, const QString& relay, const QString& text, SessionRef session);
  void sendLibraryControlText(const QString& station, const QString& relay, const QString& text,
                              SessionRef session);
  transport::FileLibraryOutcome answerLibraryFetch(const QString& station, std::uint16_t index,
                                                   std::uint32_t fingerprint, bool fsqRequest,
                                                   transport::FileLibraryEntry* entryOut, SessionRef session);
  // The operator's answer to `libraryApprovalRequested`.
  void libraryApprove(quint64 id);
  void libraryDeny(quint64 id);
  void expireLibraryApproval(quint64 id);
  void startLibraryFileSend(const QString& station, const transport::FileLibraryEntry& entry, SessionRef session);
  // Starts a listing or shared file on the session the request came on, or
  // on the running waveform when none is known; the transfer id, 0 on refusal.
  std::uint64_t sendLibraryFileOn(const QString& station, const QString& path, SessionRef session, QString* error);
  void armLibraryListingGiveBack();
  bool sharedFilesAvailableFor(const QString& station) const;
  // --- The shared library, asking side ---
  // Asks a station for its list; false with the refusal when it cannot.
  bool requestLibraryListing(const QString& station, const QList<QString>& hops, QString* refusal) override;
  QString libraryRouteRefusal(const QString& station, const QList<QString>& hops) const override;
  // What stops any library ask before it goes: nothing when it may go, an
  // empty text for an empty station, else the refusal.
  std::optional<QString> libraryAskRefusal(const QString& station, const QList<QString>& hops) const;
  // Holds the ask while a turn or file exchange involves the station; true when held.
  bool holdLibraryAsk(HeldTurnRequest held, const SendRequest& request);
  // The ask on the running waveform: its row id, or nothing with the refusal.
  // `reference` gets the AX.25 request number or the HX48 action id (0 on FSQ).
  std::optional<QString> sendLibraryAsk(const QString& station, const SendRequest& request, bool fetch,
                                        const std::string& argument, std::uint64_t* reference, QString* refusal);
  void noteLibraryListingAsked(const std::string& station);
  void armLibraryListingDeadline(const std::string& station, std::uint64_t sequence, std::uint64_t delayMs);
  // 0 nothing to do, 1 again after the milliseconds given, 2 overdue.
  std::pair<int, std::uint64_t> checkLibraryListingDeadline(const std::string& station, std::uint64_t sequence,
                                                            SteadyTime at) const;
  void handleLibraryListingDeadline(const std::string& station, std::uint64_t sequence, SteadyTime at);
  void endLibraryListingWait(const std::string& station);
  void noteLibraryListingUndelivered(const std::string& station, bool transferFailed);
  // The list text of a received listing file; empty when it is not one.
  static QString readLibraryListingFile(const QString& path);
  // A station action for another station's shared folder ("zvk-lib", or
  // "zvk-lib" with an entry number and fingerprint): asks for the list or
  // the entry; false with the sentence when it cannot.
  bool sendLibraryStationAction(const SendRequest& request, QString* sentence);
  // Asks a station for one entry of its list; false with the refusal when it cannot.
  bool requestLibraryFetch(const QString& station, std::uint16_t index, std::uint32_t fingerprint, QString* refusal,
                           const QString& name) override;
  void noteLibraryFetchAsked(const std::string& station, std::uint16_t index, std::uint32_t fingerprint,
                             std::uint64_t reference, const QString& name);
  bool arrivalWasRequested(const std::string& station, std::uint32_t objectId, const QString& name);
  std::optional<QString> libraryFetchWaitingFor(const QString& station, std::uint16_t index,
                                                std::uint32_t fingerprint) const override;
  std::optional<LibraryService::UnansweredFetch> takeOldestUnansweredFetch(const std::string& station);
  void saveRequestedDownloads() const;
  void loadRequestedDownloads();
  // --- Whether other stations share files, and their answers ---
  SharedFilesRecord sharedFilesEvidence(const QString& station) const override;
  std::optional<std::int64_t> sinceSharedFolderListing(const std::string& station) const;
  static std::pair<std::uint16_t, std::uint32_t> fetchIdentityOf(const std::optional<std::string>& text);
  void noteSharedFolderAnswer(const std::string& station, SharedFolderAnswerSource source, bool fetch,
                              std::uint8_t status, std::uint16_t index, std::uint32_t fingerprint);
  bool maybeRetryLibraryFetch(const std::string& station, std::uint64_t reference, SharedFolderAnswerSource source);
  // Whether a list was asked of the station on this bearer within a day.
  bool libraryListingAskedOf(const std::string& station, const std::string& bearer) const;
  // Whether this event's transfer may carry the list awaited from its station.
  bool libraryListingTransferExpected(const transport::ZvkFileTransferEvent& event, const std::string& bearer,
                                      SteadyTime at) const;
  // Binds the transfer that carries an awaited list and follows it; true
  // when the event belonged to a list no longer awaited and ends here.
  bool noteLibraryListingTransferEvent(const transport::ZvkFileTransferEvent& event, const std::string& bearer,
                                       SteadyTime at);
  // Reads a received file as the list awaited from the station: true when it
  // was one and went to the pages. An unreadable file ends the wait when
  // `reportUnreadable` or a transfer was bound.
  bool takeLibraryListingFile(const std::string& station, const QString& path, std::uint32_t objectId,
                              bool reportUnreadable);
  // The transfer carrying the awaited list failed.
  void noteLibraryListingTransferFailed(const std::string& station);

  using LibraryIndexView = tandrel::desktop::LibraryIndexView;
  LibraryIndexView libraryIndexView() const override;
  const std::deque<transport::FileLibraryEvent>& libraryActivityLog() const override;
 public Q_SLOTS:
  // One turn of the station's main loop; the 20 ms pump timer calls it.
  void pump();
  void start(const tandrel::desktop::RadioConfig& config) override;
  void rebuild(const tandrel::desktop::RadioConfig& config) override;
  void stop() override;

  // Every path's learned receive emphasis; a running engine keeps its slope.
  void resetLearnedRxEmphasis() override;

 private:
  // Where a bundle's channel history comes from: the window's start, and
  // the log's file to read on a connection of the saver's own, or (where
  // the log cannot be read that way) the rows read already.
  struct DiagnosticBundleRows {
    std::optional<long long> audioStartMs;
    ChannelLog::OwnReader reader;
    std::vector<ChannelLog::Entry> rows;
  };
  // The parts but the channel history, which whoever saves reads and writes
  // from `rows`, so a background save keeps it off the GUI thread.
  DiagnosticBundleParts gatherDiagnosticBundle(DiagnosticBundleRows& rows);
  // Any thread.
  static QByteArray diagnosticBundleChannelHistory(const DiagnosticBundleRows& rows);
  void construct();
  void startRadio(const RadioConfig& config);
  // The second half of the start, from the companions to `started`.
  void startRadioIo();
  void buildPrimaryRuntime(RuntimeProductKind kind);
  void buildPrimarySession(const QString& providerId);
  void buildAxPrimary(RuntimeProductKind kind);
  void startKissLink(Ax25KissRuntime& runtime);
  void tearDownFailedStart();
  void reportStartException(const std::exception& error);
  SteadyTime now() const { return seams_.clock(); }
  std::unique_ptr<transport::ax25::FileSystemAx25MailboxStore> openActionMailbox(const char* folder) const;
  void loadFsqMailboxEntries(FsqEngine& engine) const;
  void clearRunBookkeeping();
  void settleRunRows();

  EngineSeams seams_;

  // Pump turn.
  void traceTurn(const char* step) const {
    if (turnTrace_) turnTrace_(step);
  }
  void recordPumpStall(std::int64_t gapNs, SteadyTime now);
  void superviseTransmitter(SteadyTime now);
  void servicePttRetryBound(SteadyTime now);
  void tickTransmitTest(SteadyTime now);
  // Lands a waiting HX48 transmit profile once nothing is on its way.
  bool landPendingHx48Profile();
  void expireQuestions(SteadyTime now);
  void serviceRequestTurns(SteadyTime now);
  void servicePresenceStart(SteadyTime now);
  bool runtimeTransmitting() const;
  void rearmAutomaticTransmit();
  // The PTT safety timer's release at drain, when one is due this turn.
  std::optional<SteadyTime> catchUpDrainRelease();
  void planPttReleaseAtDrain();
  void observeRuntimePttFaults(SteadyTime now);
  void runReceivePath(std::int64_t gapNs, SteadyTime now, std::optional<SteadyTime> drainRelease);
  void fsqCompanionBeforeArbitration(SteadyTime now);
  void fsqCompanionAfterArbitration(SteadyTime now);
  bool pumpAxSession(Ax25ApplicationSession& session, SteadyTime now, bool channelBusy);
  bool recordDeliveringMail(const std::vector<transport::ZvkMailHoldingSnapshot>& holdings, const char* bearer);
  // The same, given only the ids of the letters being delivered.
  bool recordDeliveringMail(const std::vector<std::string>& delivering, const char* bearer);
  void tickHxRuntimeThenService(SteadyTime now);
  // The timed tick and session drain of the per-waveform pumps.
  bool drainAxSession(Ax1200RadioRuntime& ax, SteadyTime now);
  void tickHxTimed(Hx48RadioRuntime& hx, SteadyTime now);
  // The HX48 service session in play: tick, event filing, mail being
  // delivered; true when the filing changed something.
  bool serviceHxSession(SteadyTime now);
  void pumpAx1200(SteadyTime now);
  void pumpHx48(SteadyTime now);
  void pumpAx25Kiss(SteadyTime now);
  void fsqPrimaryTurn(SteadyTime now);
  // A start or stop asked for from a slot the turn runs waits for the
  // turn's end: the turn still holds the runtimes it would free.
  bool deferUntilTurnEnd(std::function<void()> call);
  void runDeferredRadioCalls();
  std::function<void(const char*)> turnTrace_;
  std::vector<std::function<void()>> deferredRadioCalls;
  SteadyTime lastPumpAt{};
  PumpTurnTiming currentTurnTiming;
  PumpTurnTiming previousTurnTiming;
  std::int64_t sectionInnerUs = 0;  // time of the sections inside the open one
  void noteTurnSection(const char* name, std::int64_t us);
  // While a turn runs, the channel-log rows it writes wait for its end and
  // go to the log in one write, in the order they were written; anything
  // else done to the log writes them first.
  std::vector<ChannelLog::Entry>* turnChannelRows = nullptr;
  void appendChannelRows(std::vector<ChannelLog::Entry> rows);
  void flushTurnChannelRows();
  std::uint64_t stallCount = 0;
  PumpStall worstStall;
  PumpTurnHistogram turnHistogram;
  SteadyTime txAudioStartedAt{};
  bool rxBacklogLeft = false;
  // --- Waveform pumps and filing ---
  // --- FSQ transmit steps of the pump ---
  // The FSQ transmit fill of a turn; true when the card took fewer samples
  // than offered.
  bool fillFsqTransmit(FsqEngine& fsq, SteadyTime now, std::uint64_t generation, bool primary);
  bool fsqTxAudioHandedOver = false;  // the current FSQ transmission has audio at the card
  // --- end of FSQ transmit steps ---
  using ChannelRows = std::vector<ChannelLog::Entry>;
  void fileHxEvent(const ZvkServiceEvent& event, hx48::Hx48ServiceSession* session, ChannelRows& rows);
  void fileHxActionEvent(const ZvkServiceEvent& event);
  SlotMessage newHxRow(const std::string& kind, const std::string& station, const std::string& number) const;
  void fillHxReception(ConversationMessage& row, const ZvkReceptionFacts& facts);
  void noteAirKeyed(std::map<std::string, std::uint16_t>& table, const std::string& station, std::uint16_t value);
  std::int64_t wallNowMs() const { return seams_.wallClockMs(); }
  std::map<std::string, std::uint16_t> hxCapabilityBits;
  std::map<std::string, std::uint16_t> pendingOperatorTraffic;  // station to the transport kinds heard
  std::uint64_t airKeyedDrops = 0;
  // HX48 rows and hearings still waiting for their late SNR and span.
  LateMeasurementLedger lateMeasurements;
  void applyLateMeasurement(const ZvkReceptionMeasured& measured);
  Ax25ApplicationSession* pumpingAxSession = nullptr;
  SteadyTime knownCallsignsWrittenAt{};
  ChannelRows* axMonitorRows = nullptr;  // the monitor rows of the drain that runs
  bool handleFsqActionCommon(FsqEngine& engine, const SlotAction& action, bool primary);
  void fsqCarriesAndReceipts(FsqEngine& engine);
  void takeFsqEmphasisRecords(FsqEngine& engine);
  std::vector<std::pair<std::size_t, native::RxEmphasisEvent>> rxEmphasisEvents;
  mutable RxEmphasisState rxEmphasis;
  // The arbiter's holder owns the sound card's output.
  bool ownsOutput(ReceiveSource waveform) const { return txArbiter.holder() == waveform; }
  // True when a primary's pump should synchronise the stores this turn.
  bool quietTurnDue(bool changed);
  void publishRuntimeChannel(bool busy, bool transmitting);
  // Records and announces a change of the transmitting state (to the rig
  // worker and the window); false when it did not change.
  bool noteTransmitState(bool transmitting, int slot);
  bool publishTransmitting(bool transmitting, SteadyTime now);
  void refreshStoresAfterPump(bool changed);
  template <typename Runtime>
  void fillRuntimeTransmit(Runtime& runtime, SteadyTime now, std::uint64_t generation);
  template <typename Runtime>
  void releaseRuntimePtt(Runtime& runtime, SteadyTime now);
  std::uint64_t txUnderrunMark = 0;
  bool txUnderrunReported = false;
  // Every waiting HX48 receive attempt to the diagnostic recorder, and a
  // failed one as a readable channel-log row while recording is on.
  void drainHxReceiveAttempts();
  // What the filing asks of the stations and capabilities topic.
  void noteHxStation(const std::string& station, std::optional<double> snr, bool aboveRange,
                     std::optional<std::string> profile);
  void handleHxStationHeard(const ZvkStationHeard& event);
  std::optional<ChannelLog::Entry> heldHxNote(const ZvkServiceEvent& event, hx48::Hx48ServiceSession* session) const;
  bool forgetStaleHeardStations(WallTime now);
  void noteCapabilityRecord(const std::string& station, CapabilityWaveform waveform, const CapabilityRecord& record,
                            int source, std::optional<ZvkReceptionFacts> facts);
  void noteLegacyCapabilityRecord(const std::string& station, CapabilityWaveform waveform,
                                  const CapabilityRecord& record, const ZvkReceptionFacts& facts);
  void noteCapabilityCounter(const std::string& station, CapabilityWaveform waveform, std::uint16_t counter);
  void noteCapabilityFromRelayedAnswer(const std::string& station, CapabilityWaveform waveform, std::uint16_t bits);
  void notePresenceSent();
  void noteHeardOperatorTraffic(const std::string& station, transport::LinkTransportKind kind);
  void noteEchoOnChannel(const std::string& station, bool repeated);
  void absorbAxCapabilityRecords(Ax25ApplicationSession& session);
  bool refreshAxHeardStations(Ax25ApplicationSession& session);
  // A heard station's advertisement, as the refresh takes it; false when the
  // session has none for it (or it ran out).
  bool noteAxAdvertisement(Ax25ApplicationSession& session, const std::string& station);
  void applyAxRelayCarry(const transport::ax25::Ax25RelayCarryObservation& observation);
  void recordAxRelayForward(const transport::ax25::Ax25RelayForwardObservation& observation);
  void handleAxStationAction(const transport::ax25::Ax25StationActionEvent& event);
  void noteHeldAxRequest(const transport::ax25::Ax25StationActionEvent& event);
  void recordAxAutomaticAnswer(const Ax25AutomaticAnswer& answer);
  void raiseFsqAlert(const ProtocolAction& action);
  void raiseFsqWake(const std::string& text);
  void noteFsqCapabilityPayload(const std::string& payload);
  void persistKnownCallsigns(SteadyTime now);
  void adoptFsqSnapshot(FsqEngine& engine);
  void clearUnansweredOutcome(ConversationMessage& row) const;
  bool handleMailEvent(const transport::ZvkMailEvent& event, const char* bearer, const EventSource& source);
  bool recordMailTransmission(const std::string& letterId, const char* bearer);
  // A file transfer that carried, or was to carry, a letter's body ended.
  void noteMailBodyTransferEnded(const std::string& bearer, const std::string& station, std::uint32_t objectId,
                                 std::uint64_t transferId, bool incoming, bool completed, const QString& path,
                                 const EventSource& source);
  void noteHeldAxMail(const transport::MonitorEvent& event);
  void noteHxPresenceFlags(const std::string& station, std::uint8_t flags);
  void noteHxSharedFilesAdvert(const std::string& station, bool advertised);
  // An AX.25 station's capability flags: it shares files with us for as long
  // as the record they came in lasts (until `expires`, on the hub's clock).
  void noteAxSharedFilesAdvert(const std::string& station, std::uint32_t flags, SteadyTime expires);
  void noteFsqCapabilityToken(const std::string& token);
  void noteBearerSharedFolderAnswer(const std::string& station, std::uint8_t flags, bool fetch, std::uint8_t status,
                                    const std::optional<std::string>& requestFile, std::uint32_t action);
  std::string answerStatusText(const ConversationMessage& row, const std::string& station) const;
  void handleFsqLibraryRequest(const std::string& station, const std::string& route, const std::string& argument,
                               FsqEngine* engine);
  void applyAx1200Fragment(ConversationMessage& row, const transport::Ax25MessageMetadata& metadata,
                           const std::string& text) const;
  std::pair<QString, bool> runtimeFaultWording(const RadioRuntimeFault& fault) const;
  // Receive intake.
  void resetReceiveIntake();
  // Received samples the FSQ and AX1200 receive workers turned away.
  std::uint64_t receiverWorkerDrops() const;
  void applyRxPreemphasis(float* samples, std::uint64_t count);
  void feedDisplayAudio(const float* samples, std::uint64_t count);
  std::uint64_t rxSampleIndex = 0;
  std::uint64_t rxDrainedTotal = 0;
  std::uint64_t rxDiscardedTotal = 0;
  std::uint64_t rxHealthMark = 0;
  std::uint64_t rxCatchUpTurns = 0;
  std::uint64_t rxCatchUpGiveUps = 0;
  std::uint64_t rxWorkerDropMark = 0;
  RxCatchUp rxCatchUp;
  RxWatch rxWatch;
  bool rxWatchArmed = false;
  std::uint64_t rxRecoveries = 0;
  SteadyTime rxRunStartedAt{};
  SteadyTime lastRuntimeTxAt{};
  bool companionPolicyRefreshPending = false;
  std::optional<double> rigDialFrequency;
  std::optional<QString> rigModeName;

  bool capturingStartError = false;
  QString startErrorText;
  std::function<std::vector<platform::AudioDeviceInfo>()> recovery_audio_scan_;
  int emitBatchDepth = 0;
  bool snapshotPending = false;
  bool incomingPending = false;
  // Receive-audio recovery of the pump (armed by the start).
  bool rxRecoveryCheckPending = false;
  int rxRecoveryRestarts = 0;
  std::unique_ptr<transport::ax25::FileSystemAx25MailboxStore> axMailboxStore;
  std::unique_ptr<transport::ax25::FileSystemAx25MailboxStore> hxMailboxStore;
  RadioConfig radioConfig;
  // The runtimes, their sessions, the KISS links the hub opened itself, the
  // fan-out and the sound card's stream.
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TcpKissClient* pageTcpKissClient = nullptr;
  SerialKissClient* pageSerialKissClient = nullptr;
  BleKissClient* pageBleKissClient = nullptr;
  std::unique_ptr<RigService> rigService;
  std::shared_ptr<RigPttChannel> rigPttChannel;
  // Set at a start with rig control, until its PTT is read or the wait ends.
  std::optional<SteadyTime> startPttWaitBegan;
  std::unique_ptr<PttController> ptt;
  PttSafetyTimer* pttSafety = nullptr;
  QTimer pumpTimer;
  QTimer heardAgeTimer;
  // Looks whether the stores' files are still the profile folder's.
  QTimer profileFolderTimer;
  ProfileFolderWatch profileFolderWatch_;
  ArrivalOrder arrivalOrder_;
  void armProfileFolderWatch(const QString& dir);
  // A look (at once when `now`), and the mend when the folder went.
  void lookAtProfileFolder(bool now = false);
  // Makes the folder again and puts back into it what the program holds:
  // the history and the channel log copied from the files still open, the
  // settings, the lock, the stores kept in memory. False, with why, when it
  // could not; nothing is closed then.
  bool mendProfileFolder(QString& why);
  MultiChannelSnapshot lastFsqSnapshot;  // the last snapshot taken from the FSQ engine
  LinkQualityTracker linkQualityKept;  // figures kept across radio restarts
  // What the AX.25 air may add a minute: monitor rows to the channel log and
  // received messages to the history; a flood beyond is counted, not kept.
  AirIntakeBudget airMonitorIntake;
  AirIntakeBudget airMessageIntake;
  // Writes the channel-log row that counts what a minute of flood left out.
  void noteAirIntakeDrops(SteadyTime now);
  // What the session dropped from its full queues before the budgets saw it
  // (the link's received frames, the endpoint's monitor and inbound events),
  // added to their counts: none of it was logged or kept either.
  void countAirLinkDrops(const Ax25ApplicationSession& session, SteadyTime now);
  const Ax25ApplicationSession* airLinkDropsSession = nullptr;
  std::array<std::uint64_t, 3> airLinkDropsSeen{};
  // Frames the TNC link left out (too long, for another KISS port), told
  // in the channel log a minute after the first.
  LinkLeftOut airLinkLeftOut;
  void noteAirLinkLeftOut(SteadyTime now);
  // A note of the station's own in the channel log: `text` in the
  // Advanced view, the note's station, request and outcome in both.
  void appendAirNote(const QString& text, ChannelLocalNote note);
  HeardMemory heardMemory;
  std::unique_ptr<HeardStationStore> heardStationStore;
  BackgroundWriter backgroundWriter;
  std::unique_ptr<CapabilityRecordMemory> capabilityMemory;
  std::chrono::system_clock::time_point capabilityMemoryLoadedAt{};
  bool radioConfigLoaded = false;
  std::shared_ptr<transport::AutomaticTxBudget> txBudget;
  std::optional<bool> autoreplySwitch;
  bool receiveOnly = false;
  SteadyTime lastPresenceAt{};
  std::uint64_t nextClientRequestId = 1;
  bool multiReceiveOn = true;
  std::array<bool, 3> companionTxAllowed{true, true, true};  // FSQ, AX1200, HX48
  bool netMode = false;
  std::optional<FsqMode> pendingFsqModeChange;                // the waiting FSQ mode change
  std::optional<Hx48ChannelProfile> pendingHx48ProfileChange;  // the pending HX48 transmit profile
  std::vector<float> rxBuffer;
  std::vector<float> txBuffer;
  // Transmitter supervision.
  PttFaultLatch pttFaultLatch;
  PttRetryBound pttRetryBound;
  OutputStallDetector outputStallDetector;
  int owedReleaseKind = 0;  // 0 none, 1 serial line, 2 CAT
  QString owedReleaseLine;
  bool pttUnavailable = false;       // noWorkingPtt of the radio start
  bool pttFaultNoted = false;
  bool transmittersStopped = false;  // txStopHold of the radio start
  bool reportedTransmitting = false;
  bool lastPublishedPtt = false;
  QString pttMarkerFile;  // set while the marker stands
  int quietTurnCount = 0;
  bool tuneRequested = false;
  bool tuneCarrierOn = false;
  SteadyTime tuneRequestedAt{};
  bool transmitTestRunning = false;
  double transmitLevelDbfs = -120.0;
  // --- what the main window reads ---
  struct RxArrivalTracker {
    bool armed = false;
    SteadyTime armedAt{};
    SteadyTime lastAdvanceAt{};
    std::uint64_t lastCount = 0;
  };
  void armRxArrival();
  void disarmRxArrival();
  RxArrivalTracker rxArrival;
  std::vector<float> rxLevelWindow;  // the last block read while not transmitting
  std::pair<const char*, std::int64_t> slowestUiRefresh{nullptr, 0};
  // --- end of what the main window reads ---
  // --- Transmitter supervision ---
  SteadyTime pttKeyedAt{};
  // When the line was last released after a keying: the receivers' guard
  // after a transmission counts from it.
  std::optional<SteadyTime> pttReleasedAt;
  std::optional<std::chrono::milliseconds> watchedFsqAirtime;
  SteadyTime watchedFsqAirtimeSince{};
  bool receiveOnlyRefusalShown = false;
  bool pttFaultThisKeying = false;
  // The last PTT failure count seen per runtime: primary and companion
  // AX1200, primary and companion HX48.
  std::array<std::pair<const void*, std::uint64_t>, 4> runtimePttFaultCounts{};
  std::optional<SteadyTime> plannedPttRelease;
  bool plannedReleaseSettled = false;
  SteadyTime plannedReleaseKeyedAt{};
  SteadyTime caughtUpDrainRelease{};
  MultiBearerTxArbiter txArbiter;
  std::array<std::optional<SteadyTime>, 3> companionWaitSince{};
  std::array<bool, 3> companionWaitNoted{};
  std::array<std::optional<SteadyTime>, 3> companionWaitNoteAt{};
  bool transmitTestKeyingNow = false;  // only inside the transmit test's own keying
  // Rig evidence for the band policy.
  bool rigEvidenceCurrent = true;
  SteadyTime catReadAt{};
  std::optional<double> catDialHz;
  std::optional<std::string> catMode;
  SteadyTime rigChangeQueuedAt{};
  void serviceRigEvidence(SteadyTime now);
  // Transmit audio display.
  DisplayAudioRing displayAudioRing{8192};  // the newest 8192 samples
  std::vector<float> txDisplayQueue;
  // Samples at the front of txDisplayQueue already revealed: a transmission
  // is queued whole and revealed a block a turn, so the front is dropped
  // only once it is half the queue, not moved down every turn.
  std::size_t txDisplayHead = 0;
  std::uint64_t txDisplayQueuedTotal = 0;
  std::uint64_t txDisplayRevealedTotal = 0;
  bool txClipping = false;
  // Transmit test.
  TransmitTestSequence transmitTest;
  TransmitTestTone transmitTestTone;
  QString transmitTestResultText;
  std::uint64_t transmitTestToneGeneration = 0;
  // The waveform that transmits: the arbiter's holder, else the primary's.
  std::optional<ReceiveSource> transmittingWaveform() const;
  void actOnPttLatch(PttFaultLatch::Event event, SteadyTime now);
  bool owedReleaseFault();
  void forgetCompanionWaits();
  void resetTransmitArbitration();
  std::set<std::string> awaitingAckIds;
  int queuedCountedAtStop = 0;
  std::uint64_t pumpGeneration = 0;  // pump turns; also the turn count of the page cache key
  // --- Sending, waiting traffic, waiting changes, automatic traffic and request turns ---
  // --- automatic-traffic policy ---
  // The automatic-control fields of the policy the last "automatic
  // traffic:" line reported.
  struct LoggedAutomaticRule {
    bool answerOnly = false;
    int automaticVerdict = 0;
    const part97::FrequencySegment* segment = nullptr;
    double answerBandwidthLimitHz = 0.0;
    bool answerLimitApplies = false;
    bool freeAutomaticAllowed = true;
    bool blocksAx1200Automatic = false;
    bool blocksHx48Automatic = false;
    bool operator==(const LoggedAutomaticRule&) const = default;
  };
  void logAutomaticRuleChange();
  CompanionTxPolicy companionPolicy;
  std::optional<double> policyDial;
  std::optional<QString> policyRigMode;
  LoggedAutomaticRule loggedAutomaticRule;
  // The rows last published for FSQ, AX1200 and HX48, to emit only on change.
  std::array<WaveformStatus, 3> publishedWaveformStatus{};
  // --- end of automatic-traffic policy ---
  void announceSnapshotAfterFsqSend();
  bool axRequestKeyed(const ConversationMessage& row) const;
  // Live reliable transfers of every running FSQ and HX48 service, primary and companion.
  std::vector<AxTransferItem> zvkServiceTransferRows() const;
  // The outgoing transfers still under way on every session, the AX.25
  // session's file requests among them: what the waiting list offers to
  // take back.
  std::vector<AxTransferItem> waitingFileRows() const;
  void fileRecordWritten();
  QString sendNoteAsFile(bool ax, const QString& destination, const SendRequest& request, const QString& noteName);
  FileHistoryRecord axArrivalRecord(const transport::ax25::Ax25FileEvent& event, const std::string& station,
                                    const QString& path) const;
  void retargetAxArrivalPath(const std::string& sender, std::uint32_t transferId, const QString& oldPath,
                             const QString& newPath);
  void noteCarriedAxArrival(const std::string& station, std::uint32_t transferId, const std::string& recordId,
                            bool fromAxFileEvent);
  std::optional<FileTransferService::CarriedArrivalNote> takeCarriedAxArrival(const std::string& station,
                                                                              std::uint32_t transferId,
                                                                              bool fromAxFileEvent);
  void settleAxCarriedArrival(const std::string& station, const transport::ax25::Ax25FileEvent& event,
                              FilePurpose purpose, bool putAwayNow, bool filed);
  FileTransferService fileTransfers_;
  QStringList standingRelaysFor(const QString& station) const;
  static bool sameRelays(const std::vector<std::string>& relays, const QStringList& names);
  mutable std::array<std::optional<WaitingCache>, 2> waitingCaches;
  // Ids of rows whose delivery may still list them, kept up to date from the
  // history journal so that a scan need not walk every row.
  mutable std::set<std::string> waitingCandidates;
  mutable std::optional<std::uint64_t> waitingCandidatesRevision;
  std::uint64_t waitingRevision = 0;
  std::uint64_t transferRevision = 0;
  std::map<QString, std::pair<WaitingCancel, QString>> cancelOutcomes;
  std::int32_t fsqModeWaitCode = 0;
  std::optional<SteadyTime> fsqModeBusySince;
  bool fsqModeBusyOverMinute = false;
  std::array<bool, 4> automaticHolds{false, false, false, false};  // primary, FSQ, AX1200, HX48 companions
  AirtimeSettings airtimeSettings;
  std::vector<RequestTurn> requestTurns;
  std::deque<HeldTurnRequest> heldTurnRequests;
  bool releasingHeldTurn = false;
  std::uint64_t turnRowCounter = 0;
  std::set<std::string> turnTransferStations;
  SteadyTime turnTransfersRefreshedAt{};
  std::map<std::string, SteadyTime> turnTransferEventAt;
  std::set<std::string> turnTransferEventStations;
  std::set<std::tuple<std::string, std::string, std::uint64_t>> pausedTurnTransfers;
  std::map<std::string, SteadyTime> turnTransferFirstSeen;
  std::map<std::string, std::pair<std::uint64_t, SteadyTime>> turnTransferProgress;
  SteadyTime turnLastTransmitAt{};
  SteadyTime turnLastCarrierAt{};
  void notPassedOn(const RequestTurn& turn);
  void releaseHeldTurnRequests();
  // --- end of sending and request turns ---
  // History.
  std::unique_ptr<HistoryStore> historyStore;
  SlotMessagesById historyRows;
  std::uint64_t historyRevision = 0;
  std::deque<HistoryTouch> historyJournal;
  std::uint64_t historyJournalBase = 0;
  std::shared_ptr<SharedRepeatMemory> repeatMemory;
  std::string repeatMemoryCallsign;
  std::set<std::string> binnedMessageIds;    // deletedHistoryIds of the stores
  std::uint64_t binnedRevision = 0;          // raised with each change of binnedMessageIds
  std::set<std::string> approvedMessageIds;  // operatorApprovedIds of the stores
  std::map<std::uint64_t, std::string> hxChatRows;
  std::set<std::string> hxVerifiedRows;
  std::uint64_t mailClaimGeneration = 0;
  // --- history: cache, rows, delivery, questions and receipts, channel log ---
  // --- batched history writes ---
  // While one is open, upsertAxMessage leaves the store write to it: the rows
  // of a whole drain go to the history file in one transaction instead of
  // one each. The rows written are those live when it closes.
  class HistoryWriteBatch {
   public:
    explicit HistoryWriteBatch(EngineController& controller);
    ~HistoryWriteBatch();
    HistoryWriteBatch(const HistoryWriteBatch&) = delete;
    HistoryWriteBatch& operator=(const HistoryWriteBatch&) = delete;

   private:
    EngineController& controller_;
    std::vector<std::string> ids_;
    bool outermost_;
    std::uint64_t openedAt_;  // the revision when it opened
  };
  std::vector<std::string>* pendingHistoryWriteIds = nullptr;
  void rebuildMessagesCache() const;
  // Writes rows to the store; a refused write keeps them for the next turn.
  bool storeHistoryRows(std::vector<SlotMessage> rows);
  bool receiptAirtimeCharged(transport::LinkTransportKind kind);
  // Hooks of the station, mail and file topics the history calls.
  void noteEchoHeard(const ConversationMessage& row);
  void noteRelayRefusalHeard(const ConversationMessage& row);
  void stampReceptionLinkQuality(ConversationMessage& row, const ConversationMessage* previous,
                                 const FsqEngine* fsq) const;
  void noteFsqRelayedAnswer(const ConversationMessage& row);
  void noteHeldFsqRequest(FsqEngine* fsq, const ConversationMessage& row, std::uint64_t slot);
  void noteFsqSharedFolderRefusal(const ConversationMessage& row);
  void noteHeldFsqMail(FsqEngine& fsq, const MonitorCandidateObservation& observation, std::uint64_t slot,
                       std::vector<ChannelLog::Entry>& batch);
  void noteUnfetchedFsqMail(FsqEngine& fsq, const MonitorCandidateObservation& observation, std::uint64_t slot,
                            std::vector<ChannelLog::Entry>& batch);
  void finishServedLibraryTransfer(std::uint64_t requestId, bool reached, std::uint64_t value, const QString& bearer);
  void retireStagedFile(const QString& path);
  mutable MessageList messagesCache;
  mutable std::uint64_t messagesCacheRevision = 0;
  mutable bool messagesCacheValid = false;
  mutable std::uint64_t messagesCacheRebuilds = 0;
  // Beside each cached copy: what the receipt, relay-carry, waiting-traffic
  // and late-answer look-ups test before they read a row.
  struct CachedRowKeys {
    static constexpr std::uint32_t kReceipt = 1u;      // outgoing, no special role; kind in bits 8-15
    static constexpr std::uint32_t kWire = 2u;         // `wire` holds the receipt's message id
    static constexpr std::uint32_t kCarry = 4u;        // `carry` holds the first hop's expected retransmission
    static constexpr std::uint32_t kWaiting = 8u;      // its delivery may list it as waiting traffic
    static constexpr std::uint32_t kUnanswered = 16u;  // it shows the no-answer text
    static constexpr std::uint32_t kReceiptKindMask = kReceipt | 0xff00u;
    // kReceipt with the row's transport kind, as a receipt on that bearer looks for it.
    static constexpr std::uint32_t receiptKind(transport::LinkTransportKind kind) {
      return kReceipt | (static_cast<std::uint32_t>(kind) & 0xffu) << 8;
    }
    std::uint32_t flags = 0;
    std::uint32_t bodyDigest = 0;
    std::uint64_t dest = 0;
    std::uint64_t wire = 0;
    std::uint64_t carry = 0;
    bool operator==(const CachedRowKeys&) const = default;
    // Where a row sits in messagesCacheByKey: a receipt by text, a receipt
    // by message id, a relay carry. Zero: the row is not filed there.
    static std::uint64_t indexKey(std::uint64_t kind, std::uint64_t a, std::uint64_t b);
    std::uint64_t digestIndexKey() const;
    std::uint64_t wireIndexKey() const;
    std::uint64_t carryIndexKey() const;
    // How many entries of messagesCacheByKey the row takes.
    std::size_t indexEntries() const {
      return (digestIndexKey() != 0 ? 1u : 0u) + (wireIndexKey() != 0 ? 1u : 0u) + (carryIndexKey() != 0 ? 1u : 0u);
    }
  };
  static CachedRowKeys cachedRowKeys(const ConversationMessage& m);
  // One listed row with its keys. The places live in a pool where they never
  // move (a left place is handed to the next row listed), and the list's
  // order points at them; each points at its row in historyRows.
  struct CachedRow : MessageListRow {
    CachedRowKeys keys;
    // The stamp of its pair in the order, so that the pair is found by
    // binary search from the row.
    std::int64_t stamp = 0;
    const std::string& id() const { return live->message.id; }
    static const std::string& idOf(const CachedRow& row) { return row.id(); }
  };
  static CachedRow& cachedRowAt(const MessageList::Entry& entry) { return *static_cast<CachedRow*>(entry.row); }
  // The listed copies by id, each with the stamp it is listed under: the
  // id's stamp is found without a copy of the id.
  mutable RowsById<CachedRow> messagesCacheTimes{&CachedRow::idOf};
  // The listed rows' places: blocks that never move, so the order's
  // pointers stay good, made one block at a time instead of one at a time.
  class CachedRowPool {
   public:
    using Block = std::unique_ptr<CachedRow[]>;
    CachedRow& make();
    void clear();
    // Takes over `other`'s places after this pool's own; the next copy made
    // goes where `other` would have put its next one.
    void append(CachedRowPool&& other);
    // Every block, emptying the pool, for another pool to reuse.
    std::vector<Block> takeBlocks();
    // Blocks whose places the next copies are assigned over before a block
    // is made: their texts keep their room, and no page is new.
    void reuse(std::vector<Block> blocks);
    // The blocks given to reuse that no copy came to.
    std::vector<Block> takeUnused();

   private:
    static constexpr std::size_t kBlockRows = 1024;
    std::vector<Block> blocks_;
    std::vector<Block> spare_;
    std::size_t usedInLast_ = kBlockRows;
  };
  mutable CachedRowPool messagesCachePool;
  // Rows taken out of historyRows while the list may still point at them:
  // kept until a refresh has let go of them and one more has passed, so that
  // a reader still holding a row from the list before that reads no freed
  // memory.
  mutable std::vector<SlotMessagesById::node_type> historyRowsLeaving;
  mutable std::vector<SlotMessagesById::node_type> historyRowsLeft;
  // Takes the row out of historyRows as a touch of its id, kept alive for the list.
  void eraseHistoryRow(SlotMessagesById::iterator row);
  void eraseHistoryRow(const std::string& id);
  mutable std::vector<CachedRow*> messagesCacheFreeRows;
  CachedRow* takeCachedRow() const;
  // A whole build of the list: emptied with room for `rows` rows, then
  // rows appended in (stamp, id) order, or by stamp alone when the build is
  // finished by finishMessagesCache, which puts equal stamps in id order.
  void startMessagesCache(std::size_t rows) const;
  void appendCachedRow(const RowId& id, const SlotMessage& row) const;
  void finishMessagesCache() const;
  // The cached ids by the keys above, kept with each copy's keys: a
  // receipt or a relay carry reads the few rows its key names, not every
  // row's keys. A full table hands its entries to one of twice the buckets
  // a slice per look instead of rehashing all at once.
  class CachedKeyIndex {
   public:
    void add(std::uint64_t key, const RowId& id);
    void drop(std::uint64_t key, const std::string& id);
    void clear();
    void reserve(std::size_t n);
    void step();
    std::size_t size() const { return current.size() + leaving.size(); }
    std::size_t buckets() const { return current.bucket_count() + leaving.bucket_count(); }
    template <typename Visit>
    void forEachFiled(std::uint64_t key, Visit&& visit) const {
      for (const auto* table : {&current, &leaving}) {
        const auto [first, last] = table->equal_range(key);
        for (auto it = first; it != last; ++it) visit(it->second);
      }
    }

   private:
    // Each id shares its row's text.
    std::unordered_multimap<std::uint64_t, RowId> current;
    std::unordered_multimap<std::uint64_t, RowId> leaving;
  };
  mutable CachedKeyIndex messagesCacheByKey;
  // The loaded rows an opening has emptied into the map: a million of them
  // take a third of a second to free, left to the background writer when
  // there are many.
  void freeLoadedRows(HistoryStore::LoadedRows loaded);
  void indexCachedRow(const CachedRowKeys& keys, const RowId& id) const;
  void unindexCachedRow(const CachedRowKeys& keys, const std::string& id) const;
  // Ids touched since the cache was last brought up to date, kept beyond the
  // journal's bound so that a rebuild copies only those rows and moves the
  // others; "all" once the list would outgrow the rows or the rows were
  // emptied.
  mutable std::vector<std::string> messagesCacheTouched;
  mutable bool messagesCacheTouchedAll = true;
  // Brings the copies of these ids (sorted, each once) up to date; `rows`,
  // when given, holds each id's live row at the same index (null: gone).
  void refreshMessagesCacheRows(const std::vector<std::string>& ids,
                                const std::vector<const SlotMessage*>* rows = nullptr) const;
  // The ids touched after a revision, sorted and each once, with the live
  // row of each (null: gone). The mirrored letters and the message cache
  // both ask after each turn, mostly from the same revision: the answer is
  // kept until the next touch, since any row that leaves is touched, so the
  // row pointers stay good until then.
  struct TouchedRows {
    bool valid = false;
    std::uint64_t after = 0;
    std::uint64_t touchCount = 0;
    std::vector<std::string> ids;
    std::vector<const SlotMessage*> rows;
  };
  const TouchedRows* touchedRowsSince(std::uint64_t counter) const;
  mutable TouchedRows touchedRows;
  std::uint64_t historyTouchCount = 0;
  std::set<std::string> unsavedRowIds;
  SteadyTime storeRetryDue{};
  bool unsavedReported = false;
  // Says beside the history how many messages it does not hold, so that a
  // run that ends before they are saved leaves word for the next one.
  UnsavedMessagesMarker unsavedMarker;
  std::vector<std::string> unsavedMarkerIds;  // the rows it says, oldest first
  static constexpr int kUnsavedMarkerLines = 64;
  UnsavedMessagesMarker::Said lastRunUnkept_;
  void openUnsavedMarker(const QString& historyFile);
  // Writes what the marker says now: the count and a line per message.
  void noteUnsavedMessages();
  // No row kept for a retry, none waiting after a failed commit, and the
  // marker's last lines list none.
  bool nothingUnsaved() const;
  // The history closes: a last try, then the marker goes, or stays saying
  // what was not kept.
  void closeUnsavedMarker();
  // After a write: once no row waits, a told failure is over.
  void noteHistoryRowsSaved();
  std::uint64_t localSequence = 0;
  std::map<std::uint64_t, std::string> axRequestRows;
  std::map<std::uint32_t, std::string> hxActionRows;
  std::map<std::string, WaitingQuestion> waitingQuestions;
  std::set<std::string> receiptedMessageIds;
  std::deque<std::string> receiptedOrder;  // oldest first, to bound the set
  std::uint64_t receiptedDropped = 0;
  std::uint64_t receiptBudgetRefusals = 0;
  // Rows that may show the no-answer text, so a received message need not
  // look through every row for one; seeded by one walk after the stores open.
  std::set<std::string> unansweredRowIds;
  bool unansweredRowIdsSeeded = false;
  // Service stores.
  mutable std::unique_ptr<MailStore> mailStore;
  mutable std::unique_ptr<FileHistoryStore> fileHistoryStore;
  mutable std::unique_ptr<ReceiptStore> receiptStore;
  mutable QString serviceStoreDir;
  std::set<std::string> mirroredLetterIds;
  // The rows that may be letters whatever the own addresses, so that an
  // address change classifies these instead of every row.
  std::set<std::string> mirrorCandidateIds;
  // Mirrored letters the next sync writes: their rows or letters changed.
  std::set<std::string> mirrorDueIds;
  // Since the mirror was started afresh the candidates are looked at in id
  // order, a slice a sync: the next one's id, while some are left.
  bool mirrorClassifying = false;
  std::string mirrorClassifyFrom;
  // Mirrored letters written every sync: what they hold depends on the
  // mailbox folder's files or on the file history, which change without a row.
  std::set<std::string> mirrorRecheckIds;
  // The mail store's changes as the last sync left them.
  MailStore::ChangeMark mirrorMailMark;
  QString mirrorMailboxFolder;
  // Rows were followed under another key since the last sync.
  bool mirrorRebuildDue = false;
  std::size_t mirrorWrittenLastSync = 0;
  // Runs while a sync left letters due.
  QTimer mirrorSliceTimer;
  std::uint64_t serviceSyncCursor = 0;
  bool serviceSyncValid = false;
  std::array<QString, 5> serviceSyncKey;
  std::uint64_t fileHistoryRevision = 0;
  // Run identity and channel-log feeding.
  std::string runIdPrefix;
  std::uint64_t runCounter = 0;
  std::vector<std::uint64_t> fsqChannelCursors;
  std::vector<std::uint64_t> fsqMonitorCursors;  // companionFsqChannelCursors of the radio start
  std::vector<QString> fsqChannelLabels;
  std::vector<QString> fsqHeadSpeedLabels;  // companionFsqChannelLabels of the radio start
  bool capabilityRefreshStarted = false;
  bool presenceArmed = false;
  std::uint64_t knownCallsignRevision = 0;
  bool rebuilding = false;
  bool restartingOnSameDevices = false;
  GroupSignalReportLedger groupSignalReports{std::chrono::seconds(300)};
  QTimer libraryGiveBackTimer;
  std::unique_ptr<ChannelLog> channelLog;
  std::unique_ptr<DiagnosticRecorder> diagnosticRecorder;
  // HX48 reception epochs: the current or latest one's number and start
  // (the 8 latest finished ones are the Impl's).
  std::uint64_t hxEpoch = 0;
  std::optional<SteadyTime> hxEpochStartedAt;
  // The last background bundle save; joined before the hub goes.
  std::thread bundleThread;
  bool bundleSaving = false;
  std::unique_ptr<StationService> stations_;
  // Custody mail; it reaches into the hub's sessions and stores.
  friend class MailService;
  std::unique_ptr<MailService> mail_;
  std::uint64_t readMarkRevision = 0;
  std::unique_ptr<LibraryService> library_;
};

// An audio device named for the diagnostic report ("system default",
// the device key, or how the list changed since Start).
QString audioDeviceForBundle(int index, const QString& savedKey, const std::vector<platform::AudioDeviceInfo>& devices);

// Names of HX48 receive outcomes and modes as the diagnostics write them
// ("body_crc_failed", "HX2000"); a mode past the table is named as the first.
QString hx48OutcomeName(hx48::Hx48ReceiveOutcome outcome);
QString hx48ModeName(Hx48Mode mode);

}  // namespace tandrel::desktop
