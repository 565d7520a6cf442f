// The active profile's stores: opening, reopening after a profile switch,
// the lazily opened service stores and the mirror of received mailbox
// letters into the mail store and the file history.

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/ax25/path_safety.h"
#include "core/station/protocol_triggers.h"
#include "desktop/profile/app_paths.h"
#include "desktop/engine/engine_controller.h"
#include "desktop/engine/engine_loading_parts.h"
#include "desktop/stores/mailbox_folder.h"

namespace tandrel::desktop {

namespace {

constexpr std::uint64_t kEngineStoreNameLimit = 255;

// Below this many rows a thread costs more than it saves.
std::atomic<std::size_t> engineStoresPartsFrom{20'000};

bool engineIsMailboxLetter(const EngineController& hub, const ConversationMessage& row) {
  return row.incoming && row.command == DirectedCommand::MailboxWrite && row.source.has_value() &&
         hub.addressedToMe(row);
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
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

std::size_t engineStoresPartBegin(std::size_t n, std::size_t parts, std::size_t k) { return n * k / parts; }

// Runs `work` over each part of [0, n) at once, one of them on the calling
// thread, and returns when all are done.
void engineStoresSplit(std::size_t n, const std::function<void(std::size_t, std::size_t)>& work) {
  const std::size_t parts = engineStoresParts(n);
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < parts; ++k) {
    helpers.emplace_back([&work, n, parts, k] {
      work(engineStoresPartBegin(n, parts, k), engineStoresPartBegin(n, parts, k + 1));
    });
  }
  work(0, engineStoresPartBegin(n, parts, 1));
  for (std::thread& helper : helpers) helper.join();
}

// The loaded rows' places in id order, so that the map's inserts go each
// beside the last one instead of a search from the root: sorted part by
// part on the helpers, then merged. Both sorts are stable, so a repeated id
// (which the table's key rules out) keeps the later row last.
std::vector<std::uint32_t> engineStoresIdOrder(const std::vector<SlotMessage*>& rows) {
  const std::size_t n = rows.size();
  std::vector<std::uint32_t> byId(n);
  for (std::size_t i = 0; i < n; ++i) byId[i] = static_cast<std::uint32_t>(i);
  const auto idLess = [&rows](std::uint32_t a, std::uint32_t b) { return rows[a]->message.id < rows[b]->message.id; };
  engineStoresSplit(n, [&](std::size_t from, std::size_t to) {
    std::stable_sort(byId.begin() + static_cast<std::ptrdiff_t>(from), byId.begin() + static_cast<std::ptrdiff_t>(to),
                     idLess);
  });
  const std::size_t parts = engineStoresParts(n);
  for (std::size_t k = 1; k < parts; ++k) {
    std::inplace_merge(byId.begin(), byId.begin() + static_cast<std::ptrdiff_t>(engineStoresPartBegin(n, parts, k)),
                       byId.begin() + static_cast<std::ptrdiff_t>(engineStoresPartBegin(n, parts, k + 1)), idLess);
  }
  return byId;
}

}  // namespace

void engineTestLoadPartsFrom(std::size_t rows) { engineStoresPartsFrom.store(rows); }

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
  if (listing) {
    startMessagesCache(loaded.size());
    const std::vector<SlotMessage*> rows = loaded.inOrder();
    std::vector<CachedRow*> copies(rows.size());
    for (CachedRow*& place : copies) place = &messagesCachePool.make();
    // A row's copy and keys are its own work: made on a few threads at once.
    engineStoresSplit(rows.size(), [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        CachedRow& cached = *copies[i];
        cached.copy = *rows[i];
        cached.id = rows[i]->message.id;
        cached.keys = cachedRowKeys(rows[i]->message);
      }
    });
    // The look-up tables beside the list and the rows to settle are found
    // on threads of their own while the rows move into the map here; they
    // read only the copies.
    std::thread byKey([&] {
      for (const CachedRow* cached : copies) indexCachedRow(cached->keys, cached->id);
    });
    std::thread byTime([&] {
      for (const CachedRow* cached : copies) messagesCacheTimes.add(cached->id, cached->copy.message.timestamp);
    });
    std::thread bySettle([&] {
      std::vector<SlotMessage>& found = settled.emplace();
      for (const CachedRow* cached : copies) {
        if (std::optional<SlotMessage> row = settledFromEndedRun(cached->id, cached->copy)) {
          found.push_back(std::move(*row));
        }
      }
      // In the map's order, as a walk of it would find them.
      std::sort(found.begin(), found.end(),
                [](const SlotMessage& a, const SlotMessage& b) { return a.message.id < b.message.id; });
    });
    const std::vector<std::uint32_t> byId = engineStoresIdOrder(rows);
    for (CachedRow* cached : copies) {
      messagesCache.order.push_back(MessageList::Entry{cached->copy.message.timestamp.time_since_epoch().count(), cached});
      noteLoadedRow(cached->copy.message);
    }
    bool repeated = false;
    for (const std::uint32_t i : byId) {
      SlotMessage& row = *rows[i];
      std::string id = row.message.id;
      const std::size_t before = historyRows.size();
      historyRows.insert_or_assign(historyRows.end(), std::move(id), std::move(row));
      if (historyRows.size() == before) repeated = true;
    }
    // Ids are the table's key, so a repeat cannot happen; were it to, the
    // list would hold two copies of one id and is built afresh instead.
    byKey.join();
    byTime.join();
    bySettle.join();
    if (repeated) {
      listing = false;
      settled.reset();
    }
  } else {
    loaded.takeEach([&](SlotMessage& row) {
      noteLoadedRow(row.message);
      std::string id = row.message.id;
      // Moved into its node, not into a default row made first.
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
  syncServiceStores();
  maintainMailService();
  heardStationStore = std::make_unique<HeardStationStore>(QDir(dir).filePath(QStringLiteral("heard_stations.jsonl")));
  restoreHeardStations();
  if (capabilityMemory) capabilityMemory->flush();
  capabilityMemory =
      std::make_unique<CapabilityRecordMemory>(QDir(dir).filePath(QStringLiteral("capability_records.jsonl")));
  capabilityMemory->load();
  capabilityMemory->setSaveAtOnce(false);
  capabilityMemory->setClock([this] { return now(); });
  capabilityMemoryLoadedAt = std::chrono::system_clock::now();
  presenceArmed = false;
  freeLoadedRows(std::move(loaded));
}

bool EngineController::reopenStores() {
  if (running()) return false;
  saveHeardStations(false);
  historyStore.reset();
  channelLog.reset();
  ++historyRevision;
  historyRows.clear();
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
  linkQuality = LinkQualityTracker{};
  radioConfigLoaded = false;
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

void EngineController::routeStoreWrites() const {
  BackgroundWriter* const writer = pumpTimer.isActive() ? const_cast<BackgroundWriter*>(&backgroundWriter) : nullptr;
  if (fileHistoryStore) fileHistoryStore->setBackgroundWriter(writer);
  if (mailStore) mailStore->setBackgroundWriter(writer);
}

std::array<QString, 5> EngineController::serviceSyncKeyNow() const {
  return {serviceStoreDir, receiveEndpointForBearer(QStringLiteral("fsq")),
          receiveEndpointForBearer(QStringLiteral("ax1200")), endpointFor(ReceiveSource::fsq),
          endpointFor(ReceiveSource::ax1200)};
}

bool EngineController::mirrorTouchedLetters(const std::array<QString, 5>& key) {
  if (!serviceSyncValid || key != serviceSyncKey) return false;
  const TouchedRows* touched = touchedRowsSince(serviceSyncCursor);
  if (!touched) return false;
  for (std::size_t i = 0; i < touched->ids.size(); ++i) {
    const std::string& id = touched->ids[i];
    const SlotMessage* row = touched->rows[i];
    if (row && engineIsMailboxLetter(*this, row->message)) {
      mirroredLetterIds.insert(id);
    } else {
      mirroredLetterIds.erase(id);
    }
  }
  serviceSyncCursor = historyRevision;
  return true;
}

void EngineController::followMirroredLetters() {
  // Each touched row is classified as it is now; a later change is touched
  // again, so the set comes out as the sync alone would leave it. Under
  // another key the sync starts the set afresh and nothing is done here.
  if (serviceSyncValid && serviceSyncCursor != historyRevision) mirrorTouchedLetters(serviceSyncKeyNow());
}

void EngineController::syncServiceStores() {
  ensureServiceStores();
  const std::array<QString, 5> key = serviceSyncKeyNow();
  const bool incremental = mirrorTouchedLetters(key);
  if (!incremental) {
    mirroredLetterIds.clear();
    for (const auto& [id, row] : historyRows) {
      if (engineIsMailboxLetter(*this, row.message)) mirroredLetterIds.insert(id);
    }
  }
  serviceSyncValid = true;
  serviceSyncCursor = historyRevision;
  serviceSyncKey = key;

  const QString mailboxFolder = paths::mailboxDir();
  for (const std::string& id : mirroredLetterIds) {
    auto it = historyRows.find(id);
    if (it == historyRows.end() || !engineIsMailboxLetter(*this, it->second.message)) continue;
    const ConversationMessage& m = it->second.message;
    const bool ax = m.transport_kind == transport::LinkTransportKind::ax25;
    // The row's name was chosen by the sending station: the mailbox entry
    // file is looked for only when that name is one safe entry as it stands.
    const std::string fallback = m.source.value_or(std::string());
    const std::string rawName = m.filename && !m.filename->empty() ? *m.filename : fallback;
    const bool joinable = engineMailboxNameSafe(mailboxFolder, rawName);
    const std::string entryName = mailbox_entry_name(m.filename, fallback);
    QString entryFile;
    if (joinable) {
      const QString candidate = mailbox::entryFileFor(mailboxFolder, m.filename, fallback, m.timestamp);
      if (!candidate.isEmpty() && QFileInfo(candidate).isFile()) entryFile = candidate;
    }
    if (!m.filename || m.filename->empty()) {
      MailMessage letter;
      letter.id = id;
      letter.origin = QString::fromStdString(*m.source).toLower();
      letter.final_recipient = m.dest && !m.dest->empty()
                                   ? QString::fromStdString(*m.dest).toLower()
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
      continue;
    }
    const std::string recordId = "legacy-" + id;
    if (fileHistoryStore->contains(recordId)) continue;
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
  }
  fileHistoryStore->saveDeferred();
  mailStore->saveDeferred();
}

}  // namespace tandrel::desktop
