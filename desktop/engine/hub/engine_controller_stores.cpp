// The active profile's stores: opening, reopening after a profile switch,
// the lazily opened service stores and the mirror of received mailbox
// letters into the mail store and the file history.

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/ax25/path_safety.h"
#include "core/fsq/multi_channel_session.h"
#include "core/station/protocol_triggers.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_loading_parts.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "desktop/stores/store_health.h"

namespace tandrel::desktop {

namespace {

constexpr std::uint64_t kEngineStoreNameLimit = 255;

// Below this many rows a thread costs more than it saves.
std::atomic<std::size_t> engineStoresPartsFrom{20'000};

// The letters one sync writes at most once the stores are open: a new own
// address makes every letter due, and a new letter costs the GUI thread 30
// to 70 us (its line, its views, the mailbox name checked on disk), the more
// the more rows are held.
std::atomic<std::size_t> engineMirrorSliceLetters{32};

// What a mailbox letter is apart from its addressee.
bool engineMayBeMailboxLetter(const ConversationMessage& row) {
  return row.incoming && row.command == DirectedCommand::MailboxWrite && row.source.has_value();
}

bool engineIsMailboxLetter(const EngineController& hub, const ConversationMessage& row) {
  return engineMayBeMailboxLetter(row) && hub.addressedToMe(row);
}

QDateTime engineWallToQt(const WallTime& when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// A row the operator approved, as the stores mark it.
bool engineStoresApproved(const ConversationMessage& m) {
  return m.incoming && m.assurance == MessageAssurance::trusted && m.assurance_flags != 0 &&
         (m.assurance_flags & 0x40000u) == 0 && m.assurance_flags != 2;
}

// How many contiguous parts engineStoresSplit cuts [0, n) into, and where
// part k begins.
std::size_t engineStoresParts(std::size_t n) {
  if (n < engineStoresPartsFrom.load() || n < 2) return 1;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

std::size_t engineStoresPartBegin(std::size_t n, std::size_t parts, std::size_t k) { return n * k / parts; }

// Runs `work` over each part k of [0, n) at once, one of them on the
// calling thread, and returns when all are done.
void engineStoresSplit(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)>& work) {
  const std::size_t parts = engineStoresParts(n);
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < parts; ++k) {
    helpers.emplace_back([&work, n, parts, k] {
      work(k, engineStoresPartBegin(n, parts, k), engineStoresPartBegin(n, parts, k + 1));
    });
  }
  work(0, 0, engineStoresPartBegin(n, parts, 1));
  for (std::thread& helper : helpers) helper.join();
}

// Work beside the calling thread's own: on a thread of its own when the
// rows are many, else done at once where it is made.
class EngineStoresHelper {
 public:
  EngineStoresHelper(bool threaded, const std::function<void()>& work) {
    if (threaded) {
      thread_ = std::thread(work);
    } else {
      work();
    }
  }
  EngineStoresHelper(const EngineStoresHelper&) = delete;
  EngineStoresHelper& operator=(const EngineStoresHelper&) = delete;
  ~EngineStoresHelper() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

void engineTestLoadPartsFrom(std::size_t rows) { engineStoresPartsFrom.store(rows); }
std::size_t engineTestMirrorSlice(std::size_t letters) { return engineMirrorSliceLetters.exchange(letters); }

// A file name from a received row is joined to the mailbox folder only when
// it is one safe entry of that folder: another station chose it.
bool engineMailboxNameSafe(const QString& folder, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (transport::sanitize_path_component(name, "x", kEngineStoreNameLimit) != name) return false;
  if (transport::is_reserved_device_name(name)) return false;
  const std::filesystem::path root = folder.toStdString();
  return transport::is_contained_component_path(root, root / name, kEngineStoreNameLimit);
}

void EngineController::openStores() {
  const QString dir = paths::historyDir();
  QDir().mkpath(dir);
  historyStore = std::make_unique<HistoryStore>(QDir(dir).filePath(QStringLiteral("history.sqlite")));
  // Before anything is filed: its room is made while the disk has some.
  if (historyStore->available()) openUnsavedMarker(QDir(dir).filePath(QStringLiteral("history.sqlite")));
  historyStore->purgeExpired(30);
  ensureServiceStores();
  if (mailStore) {
    for (const MailMessage& letter : mailStore->purgeExpiredDeleted(30, QDateTime::currentDateTimeUtc())) {
      removeMailBackingFiles(letter);
    }
  }
  binnedMessageIds = historyStore->deletedIds();
  ++binnedRevision;
  HistoryStore::LoadedRows loaded = historyStore->loadAllRows();
  // Rows stamped ahead of the clock stand where they arrived: the table's
  // order is the order of arrival.
  arrivalOrder_.placeWritten(
      [&loaded](const ArrivalOrder::Visit& visit) {
        loaded.visitAsWritten([&visit](const SlotMessage& row) { visit(row.message); });
      },
      WallTime(std::chrono::milliseconds(wallNowMs())));
  // The rows come oldest first: with no row held before them, the sorted
  // list is built from them as they are filed, instead of from a walk of
  // the map afterwards.
  bool listing = historyRows.empty();
  // What filing a loaded row notes beside the map, on either road.
  const auto noteLoadedRow = [this](const ConversationMessage& m) {
    if (engineStoresApproved(m)) approvedMessageIds.insert(m.id);
    ++historyRevision;
    noteHistoryTouch(m.id);
  };
  // Rows an ended run left unfinished, found while the rows are filed.
  std::optional<std::vector<SlotMessage>> settled;
  // The rows that may be mailbox letters, found as the list is made.
  std::optional<std::vector<std::string>> letters;
  if (listing) {
    // The old list's places, left by a reopening, are assigned over.
    std::vector<CachedRowPool::Block> reusable = messagesCachePool.takeBlocks();
    startMessagesCache(loaded.size());
    const std::vector<SlotMessage*> rows = loaded.inOrder();
    const std::size_t n = rows.size();
    // The map takes the loaded nodes and the rows to settle are found, each
    // on a thread of its own, while the list's places are made: linking a
    // node into the map leaves its row where it is, and the rest only read
    // the rows.
    const bool threaded = engineStoresParts(n) > 1;
    bool repeated = false;
    EngineStoresHelper byMap(threaded, [&] { repeated = !loaded.moveInto(historyRows); });
    EngineStoresHelper bySettle(threaded, [&] {
      std::vector<SlotMessage>& found = settled.emplace();
      for (const SlotMessage* row : rows) {
        if (std::optional<SlotMessage> copy = settledFromEndedRun(row->message.id, *row)) {
          found.push_back(std::move(*copy));
        }
      }
      // In the map's order, as a walk of it would find them.
      std::sort(found.begin(), found.end(),
                [](const SlotMessage& a, const SlotMessage& b) { return a.message.id < b.message.id; });
    });
    // A row's place, keys and pair in the order are its own work: made on a
    // few threads at once, each part's in a pool of its own, taken
    // into the pool in order.
    std::vector<CachedRow*> copies(n);
    std::vector<char> approved(n, 0);
    messagesCache.order.resize(n);
    std::vector<CachedRowPool> partPools(engineStoresParts(n));
    for (std::size_t k = 0; k < partPools.size(); ++k) {
      const auto first = reusable.begin() + static_cast<std::ptrdiff_t>(reusable.size() * k / partPools.size());
      const auto last = reusable.begin() + static_cast<std::ptrdiff_t>(reusable.size() * (k + 1) / partPools.size());
      partPools[k].reuse(std::vector<CachedRowPool::Block>(std::make_move_iterator(first), std::make_move_iterator(last)));
    }
    std::vector<std::vector<std::string>> partLetters(partPools.size());
    std::vector<std::size_t> partKeyEntries(partPools.size(), 0);
    engineStoresSplit(n, [&](std::size_t part, std::size_t from, std::size_t to) {
      CachedRowPool& pool = partPools[part];
      for (std::size_t i = from; i < to; ++i) {
        const SlotMessage& row = *rows[i];
        CachedRow& cached = pool.make();
        cached.live = &row;
        cached.keys = cachedRowKeys(row.message);
        partKeyEntries[part] += cached.keys.indexEntries();
        cached.stamp = row.message.timestamp.time_since_epoch().count();
        copies[i] = &cached;
        messagesCache.order[i] = MessageList::Entry{cached.stamp, &cached};
        approved[i] = engineStoresApproved(row.message) ? 1 : 0;
        if (engineMayBeMailboxLetter(row.message)) partLetters[part].push_back(row.message.id);
      }
    });
    for (CachedRowPool& pool : partPools) {
      // Places of a larger list than this one that no row came to go now.
      (void)pool.takeUnused();
      messagesCachePool.append(std::move(pool));
    }
    letters.emplace();
    for (std::vector<std::string>& found : partLetters) {
      letters->insert(letters->end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    // Room for the entries the rows take and half as many again for rows
    // filed later: a received row takes none, so a received history's table
    // stays small.
    std::size_t keyEntries = 0;
    for (const std::size_t entries : partKeyEntries) keyEntries += entries;
    messagesCacheByKey.reserve(keyEntries + keyEntries / 2 + 64);
    EngineStoresHelper byKey(threaded, [&] {
      for (const CachedRow* cached : copies) indexCachedRow(cached->keys, cached->live->message.id);
    });
    EngineStoresHelper byId(threaded, [&] {
      for (CachedRow* cached : copies) messagesCacheTimes.add(cached);
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (approved[i] != 0) approvedMessageIds.insert(rows[i]->message.id);
    }
    byMap.join();
    noteHistoryTouches(rows);
    // Ids are the table's key, so a repeat cannot happen; were it to, the
    // list would hold one id twice and is built afresh instead.
    byKey.join();
    byId.join();
    bySettle.join();
    if (repeated) {
      listing = false;
      settled.reset();
      letters.reset();
    }
  } else {
    loaded.takeEach([&](SlotMessage& row) {
      noteLoadedRow(row.message);
      RowId id = row.message.id;
      // Moved into its node, not into a default row made first; the key
      // shares the row's text.
      historyRows.insert_or_assign(std::move(id), std::move(row));
    });
  }
  if (listing) {
    finishMessagesCache();
    messagesCacheRevision = historyRevision;
    messagesCacheValid = true;
    messagesCacheTouched.clear();
    messagesCacheTouchedAll = false;
  } else {
    messagesCacheValid = false;
  }
  if (settled) {
    fileSettledRows(*settled);
  } else {
    settleRowsFromEndedRuns();
  }
  // Settling changes only rows sent from here, never a letter; anything
  // else that files a row before the sync below makes the sync walk them all.
  const std::uint64_t lettersFoundAt = historyRevision;
  // The sorted list's first build belongs to opening, not to a pump turn.
  (void)messages();
  channelLog = std::make_unique<ChannelLog>(QDir(dir).filePath(QStringLiteral("channel.sqlite")));
  channelLog->purgeExpired(channelRetentionHours());
  backgroundWriter.drain();
  if (fileHistoryStore) fileHistoryStore->setBackgroundWriter(nullptr);
  mailStore.reset();
  fileHistoryStore.reset();
  receiptStore.reset();
  serviceStoreDir.clear();
  serviceSyncValid = false;
  syncServiceStores(letters && historyRevision == lettersFoundAt ? &*letters : nullptr);
  maintainMailService();
  heardStationStore = std::make_unique<HeardStationStore>(QDir(dir).filePath(QStringLiteral("heard_stations.jsonl")));
  restoreHeardStations();
  if (capabilityMemory) {
    capabilityMemory->flush();
    // Its last write lands before the file is read again.
    capabilityMemory->setBackgroundWriter(nullptr);
  }
  capabilityMemory =
      std::make_unique<CapabilityRecordMemory>(QDir(dir).filePath(QStringLiteral("capability_records.jsonl")));
  capabilityMemory->load();
  capabilityMemory->setSaveAtOnce(false);
  capabilityMemory->setClock([this] { return now(); });
  routeStoreWrites();
  capabilityMemoryLoadedAt = std::chrono::system_clock::now();
  presenceArmed = false;
  freeLoadedRows(std::move(loaded));
  armProfileFolderWatch(dir);
}

QString EngineController::setDamagedStoreAside(const QString& path) {
  if (running()) return {};
  // Closed first: the connections would go on writing to the moved file.
  closeUnsavedMarker();
  historyStore.reset();
  channelLog.reset();
  const QString aside = storehealth::setAside(path, QDateTime::currentDateTime());
  reopenStores();
  return aside;
}

QString EngineController::damagedStoreKeepingNothing() const {
  const QDir dir(paths::historyDir());
  const QStringList own = {dir.filePath(QStringLiteral("history.sqlite")), dir.filePath(QStringLiteral("channel.sqlite"))};
  for (const storehealth::Problem& p : storehealth::problems()) {
    if (p.kind == storehealth::Problem::Kind::unusable && p.damaged && own.contains(p.path)) return p.path;
  }
  return {};
}

bool EngineController::reopenStores() {
  if (running()) return false;
  saveHeardStations(false);
  // What the old file could not take is told by its marker at its next
  // opening; the new file starts with nothing owed.
  closeUnsavedMarker();
  unsavedRowIds.clear();
  unsavedReported = false;
  historyStore.reset();
  channelLog.reset();
  ++historyRevision;
  // The old rows and the old list's tables are a million nodes each, which
  // take a third of a second to free: moved out whole and freed on the
  // writer's thread while the new rows are read. Nothing else holds them,
  // and the opening drains the writer before it returns, so a reopen never
  // finds the last one's rows still waiting. The old list's places stay in
  // the pool for the opening to assign the new ones over.
  struct SpentList {
    SlotMessagesById rows;
    RowsById<CachedRow> times{&CachedRow::idOf};
    CachedKeyIndex byKey;
  };
  auto spent = std::make_shared<SpentList>();
  std::swap(spent->rows, historyRows);
  std::swap(spent->times, messagesCacheTimes);
  std::swap(spent->byKey, messagesCacheByKey);
  messagesCache.order.clear();
  messagesCacheFreeRows.clear();
  messagesCacheValid = false;
  historyRowsLeaving.clear();
  historyRowsLeft.clear();
  if (spent->rows.size() >= engineStoresPartsFrom.load()) {
    // A refused job leaves them to go here, when `spent` does.
    backgroundWriter.submit(
        "history-spent-rows",
        [spent] {
          *spent = SpentList{};
          return true;
        },
        {});
  }
  spent.reset();
  noteHistoryCleared();
  binnedMessageIds.clear();
  ++binnedRevision;
  approvedMessageIds.clear();
  fsqChannelCursors.clear();
  fsqMonitorCursors.clear();
  resetLibraryService();
  installLibraryEntryCheck();
  reloadLibrarySettings();
  runIdPrefix.clear();
  linkQualityKept = LinkQualityTracker{};
  radioConfigLoaded = false;
  stations_->activeMinutesGiven.reset();
  openStores();
  return true;
}

void EngineController::freeLoadedRows(HistoryStore::LoadedRows loaded) {
  if (loaded.size() < engineStoresPartsFrom.load()) return;
  // The writer's long-lived thread, not one made for this: a thread made and
  // ended beside a child process being started is what the sanitizer trips on.
  auto spent = std::make_shared<HistoryStore::LoadedRows>(std::move(loaded));
  backgroundWriter.submit(
      "history-loaded-rows",
      [spent] {
        *spent = HistoryStore::LoadedRows{};
        return true;
      },
      {});
}

void EngineController::ensureServiceStores() const {
  const QString dir = paths::historyDir();
  if (mailStore && serviceStoreDir == dir) return;
  serviceStoreDir = dir;
  const_cast<BackgroundWriter&>(backgroundWriter).drain();
  if (fileHistoryStore) fileHistoryStore->setBackgroundWriter(nullptr);
  const QDir folder(dir);
  mailStore = std::make_unique<MailStore>(folder.filePath(QStringLiteral("zvk_mail_store.jsonl")));
  fileHistoryStore = std::make_unique<FileHistoryStore>(folder.filePath(QStringLiteral("zvk_file_history.jsonl")));
  receiptStore = std::make_unique<ReceiptStore>(folder.filePath(QStringLiteral("zvk_mail_receipts.jsonl")));
  routeStoreWrites();
}

void EngineController::retryOwedStoreWrites(SteadyTime turnNow) {
  // A disk that refuses refuses fast, but a retry builds a whole file's text.
  if (pumpTimer.isActive() && turnNow < storeRetryDue) return;
  storeRetryDue = turnNow + std::chrono::seconds(1);
  if (mailStore) mailStore->retryWrite();
  if (fileHistoryStore && fileHistoryStore->writeOwed()) fileHistoryStore->saveSoon();
  if (receiptStore && receiptStore->writeOwed()) receiptStore->save();
  if (capabilityMemory && capabilityMemory->writeOwed()) capabilityMemory->save();
  if (stations_->heardWrites.failed()) {
    stations_->heardListDirty = true;
    saveHeardStations(pumpTimer.isActive());
  }
}

QStringList EngineController::saveStoresBeforeExit() {
  // What the writer holds lands first, and its outcomes are known after.
  backgroundWriter.drain();
  retryOwedStoreWrites(now());
  backgroundWriter.drain();
  QStringList left;
  if (mailStore) {
    if (const std::size_t letters = mailStore->unsavedLetters(); letters > 0) {
      left << tr("%1 (%n letter(s))", nullptr, int(letters)).arg(storehealth::storeName(mailStore->path()));
    }
  }
  const auto owed = [&left](bool failed, const QString& path) {
    if (failed) left << storehealth::storeName(path);
  };
  if (heardStationStore) owed(stations_->heardWrites.failed(), heardStationStore->path());
  if (capabilityMemory) owed(capabilityMemory->writeOwed(), capabilityMemory->path());
  if (receiptStore) owed(receiptStore->writeOwed(), receiptStore->path());
  if (fileHistoryStore) owed(fileHistoryStore->writeOwed(), fileHistoryStore->path());
  return left;
}

void EngineController::routeStoreWrites() const {
  BackgroundWriter* const writer = pumpTimer.isActive() ? const_cast<BackgroundWriter*>(&backgroundWriter) : nullptr;
  if (fileHistoryStore) fileHistoryStore->setBackgroundWriter(writer);
  if (mailStore) mailStore->setBackgroundWriter(writer);
  if (channelLog) channelLog->setBackgroundWriter(writer);
  if (historyStore) historyStore->setBackgroundWriter(writer);
  if (capabilityMemory) capabilityMemory->setBackgroundWriter(writer);
  if (receiptStore) receiptStore->setBackgroundWriter(writer);
}

std::array<QString, 5> EngineController::serviceSyncKeyNow() const {
  return {serviceStoreDir, receiveEndpointForBearer(QStringLiteral("fsq")),
          receiveEndpointForBearer(QStringLiteral("ax1200")), endpointFor(ReceiveSource::fsq),
          endpointFor(ReceiveSource::ax1200)};
}

bool EngineController::mirrorTouchedLetters(const std::array<QString, 5>& key) {
  if (!serviceSyncValid) return false;
  const TouchedRows* touched = touchedRowsSince(serviceSyncCursor);
  if (!touched) return false;
  // Under another key the next sync classifies every candidate afresh (also
  // should the key come back before it); the candidates themselves do not
  // depend on the own addresses.
  if (key != serviceSyncKey) mirrorRebuildDue = true;
  for (std::size_t i = 0; i < touched->ids.size(); ++i) {
    const std::string& id = touched->ids[i];
    const SlotMessage* row = touched->rows[i];
    if (row && engineMayBeMailboxLetter(row->message)) {
      mirrorCandidateIds.insert(id);
    } else {
      mirrorCandidateIds.erase(id);
    }
    if (mirrorRebuildDue) continue;
    if (row && engineIsMailboxLetter(*this, row->message)) {
      mirroredLetterIds.insert(id);
      mirrorDueIds.insert(id);
    } else {
      mirroredLetterIds.erase(id);
      mirrorDueIds.erase(id);
      mirrorRecheckIds.erase(id);
    }
  }
  serviceSyncCursor = historyRevision;
  return true;
}

void EngineController::followMirroredLetters() {
  // Each touched row is classified as it is now; a later change is touched
  // again, so the set comes out as the sync alone would leave it.
  if (serviceSyncValid && serviceSyncCursor != historyRevision) mirrorTouchedLetters(serviceSyncKeyNow());
}

bool EngineController::mirrorLetter(const std::string& id, const QString& mailboxFolder) {
  auto it = historyRows.find(id);
  if (it == historyRows.end() || !engineIsMailboxLetter(*this, it->second.message)) return false;
  const ConversationMessage& m = it->second.message;
  const bool ax = m.transport_kind == transport::LinkTransportKind::ax25;
  const bool named = m.filename && !m.filename->empty();
  // A file's record is written once; what it names stays as first found.
  const std::string recordId = "legacy-" + id;
  if (named && fileHistoryStore->contains(recordId)) return true;
  // The row's name was chosen by the sending station: the mailbox entry
  // file is looked for only when that name is one safe entry as it stands.
  const std::string fallback = m.source.value_or(std::string());
  const std::string rawName = named ? *m.filename : fallback;
  const bool joinable = engineMailboxNameSafe(mailboxFolder, rawName);
  const std::string entryName = mailbox_entry_name(m.filename, fallback);
  // The entry file matters to a letter only when an older name of its entry
  // may be found instead (the file then names the letter's entry); else the
  // entry's name is the same whether the file is there or not.
  const bool legacyName = mailbox::legacyEntryName(m.filename, fallback) != entryName;
  const bool entryFileMatters = named || (!ax && joinable && legacyName);
  QString entryFile;
  if (joinable && entryFileMatters) {
    const QString candidate = mailbox::entryFileFor(mailboxFolder, m.filename, fallback, m.timestamp);
    if (!candidate.isEmpty() && QFileInfo(candidate).isFile()) entryFile = candidate;
  }
  if (!named) {
    MailMessage letter;
    letter.id = id;
    letter.origin = QString::fromStdString(*m.source).toLower();
    letter.final_recipient = m.dest && !m.dest->empty() ? QString::fromStdString(*m.dest).toLower()
                                                         : endpointFor(ax ? ReceiveSource::ax1200 : ReceiveSource::fsq);
    letter.custodian = letter.final_recipient;
    if (m.relay_via && !m.relay_via->empty()) letter.via = QString::fromStdString(*m.relay_via).toLower();
    letter.body = QString::fromStdString(m.body);
    letter.received_at = engineWallToQt(m.timestamp);
    letter.source_transport = ax ? QStringLiteral("ax1200") : QStringLiteral("fsq");
    letter.origin_kind = QStringLiteral("chat");
    letter.assurance = static_cast<std::int32_t>(m.assurance);
    if (!ax) {
      if (!entryFile.isEmpty()) {
        letter.mailbox_file = QFileInfo(entryFile).fileName();
      } else if (joinable) {
        letter.mailbox_file = QString::fromStdString(entryName);
      }
    }
    letter.received_on = QString::fromStdString(m.physical_profile.value_or(std::string()));
    mailStore->upsertDeferred(letter);
    return joinable && entryFileMatters;
  }
  FileHistoryRecord record;
  record.id = recordId;
  record.transport = ax ? QStringLiteral("mailbox-ax1200") : QStringLiteral("legacy-fsq");
  record.incoming = true;
  record.station = QString::fromStdString(*m.source).toLower();
  record.filename = QString::fromStdString(*m.filename);
  record.local_path = entryFile;
  record.file_size = m.body.size();
  record.file_size_known = true;
  record.completed_at = engineWallToQt(m.timestamp);
  record.status = QStringLiteral("completed");
  if (QString::fromStdString(m.body).trimmed().startsWith(QLatin1String("ICS-213"))) record.purpose = FilePurpose::Form;
  fileHistoryStore->upsertDeferred(record);
  ++fileHistoryRevision;
  return true;
}

void EngineController::syncServiceStores(const std::vector<std::string>* letterCandidates) {
  ensureServiceStores();
  // Opening writes the mirror whole. After it a sync writes a slice of the
  // letters due and leaves the rest to the syncs that follow: were the
  // program to stop before they ran, the next opening writes them all.
  const std::size_t slice = serviceSyncValid ? engineMirrorSliceLetters.load() : std::numeric_limits<std::size_t>::max();
  const std::array<QString, 5> key = serviceSyncKeyNow();
  // Asked every sync, on the window's thread: a pending settings write of this
  // process leaves the folder the file gave before (the next sync after the
  // write lands sees a moved folder and mirrors again).
  const QString mailboxFolder = paths::mailboxDirHeldWhileWriting();
  const bool followed = mirrorTouchedLetters(key);
  if (!followed) {
    mirrorCandidateIds.clear();
    if (letterCandidates) {
      for (const std::string& id : *letterCandidates) {
        const auto row = historyRows.find(id);
        if (row != historyRows.end() && engineMayBeMailboxLetter(row->second.message)) mirrorCandidateIds.insert(id);
      }
    } else {
      for (const auto& [id, row] : historyRows) {
        if (engineMayBeMailboxLetter(row.message)) mirrorCandidateIds.insert(id);
      }
    }
  }
  if (!followed || mirrorRebuildDue || key != serviceSyncKey || mailboxFolder != mirrorMailboxFolder) {
    // Every candidate is looked at afresh, a slice a sync like the writes.
    mirroredLetterIds.clear();
    mirrorDueIds.clear();
    mirrorRecheckIds.clear();
    mirrorClassifying = true;
    mirrorClassifyFrom.clear();
  } else if (const std::optional<std::vector<std::string>> changed = mailStore->changedSince(mirrorMailMark)) {
    // A mirrored letter changed in the mail store since is written again,
    // as when every letter was written each sync.
    for (const std::string& id : *changed) {
      if (mirroredLetterIds.count(id) != 0) mirrorDueIds.insert(id);
    }
  } else {
    mirrorDueIds = mirroredLetterIds;
  }
  serviceSyncValid = true;
  serviceSyncCursor = historyRevision;
  serviceSyncKey = key;
  mirrorMailboxFolder = mailboxFolder;
  mirrorRebuildDue = false;

  // The letters whose rows or letters changed, and those whose mirror
  // depends on files or the file history, which change without a row.
  std::vector<std::string> recheck;
  for (const std::string& id : mirrorRecheckIds) {
    if (mirrorDueIds.count(id) == 0) recheck.push_back(id);
  }
  const auto mirror = [&](const std::string& id) {
    if (mirrorLetter(id, mailboxFolder)) {
      mirrorRecheckIds.insert(id);
    } else {
      mirrorRecheckIds.erase(id);
    }
  };
  // A candidate filed meanwhile was looked at as its row was touched; one
  // left behind the cursor needs no second look.
  if (mirrorClassifying) {
    auto it = mirrorCandidateIds.lower_bound(mirrorClassifyFrom);
    for (std::size_t classified = 0; it != mirrorCandidateIds.end() && classified < slice; ++it, ++classified) {
      const auto row = historyRows.find(*it);
      if (row != historyRows.end() && engineIsMailboxLetter(*this, row->second.message)) {
        mirroredLetterIds.insert(*it);
        mirrorDueIds.insert(*it);
      }
    }
    mirrorClassifying = it != mirrorCandidateIds.end();
    mirrorClassifyFrom = mirrorClassifying ? *it : std::string();
  }
  std::size_t written = 0;
  for (auto it = mirrorDueIds.begin(); it != mirrorDueIds.end() && written < slice; ++written) {
    mirror(*it);
    it = mirrorDueIds.erase(it);
  }
  for (const std::string& id : recheck) mirror(id);
  mirrorWrittenLastSync = written + recheck.size();
  // The letters still due are in the mail store's changes after this mark
  // only if they change again, and written by the next syncs either way.
  mirrorMailMark = mailStore->changeMark();
  fileHistoryStore->saveDeferred();
  mailStore->saveDeferred();
  if (mirrorWorkLeft()) {
    mirrorSliceTimer.start();
  } else {
    mirrorSliceTimer.stop();
  }
}

void EngineController::continueMirror() {
  if (!mirrorWorkLeft()) return;
  syncServiceStores();
  // The pages are told once the letters are all in.
  if (!mirrorWorkLeft()) notifySnapshot();
}

}  // namespace tandrel::desktop
