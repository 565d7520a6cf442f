// The in-memory history: the row map's change journal, the sorted message
// cache every page reads, and the operator's delete, restore, purge and
// approve.

#include <QDateTime>

#include <algorithm>

#include "desktop/engine/engine_controller.h"

namespace tandrel::desktop {

namespace {

std::int64_t historyCacheStamp(const WallTime& t) { return t.time_since_epoch().count(); }

// (stamp, id) order; std::string compares bytes as unsigned, a prefix first.
bool historyCacheLess(std::int64_t stampA, const std::string& idA, std::int64_t stampB, const std::string& idB) {
  if (stampA != stampB) return stampA < stampB;
  return idA < idB;
}

}  // namespace

// --- Change journal ---

void EngineController::noteHistoryTouch(const std::string& id) {
  historyJournal.push_back(HistoryTouch{historyRevision, id});
  while (historyJournal.size() > kHistoryJournalLimit) {
    historyJournalBase = std::max(historyJournalBase, historyJournal.front().revision);
    historyJournal.pop_front();
  }
}

void EngineController::noteHistoryCleared() {
  historyJournal.clear();
  historyJournalBase = historyRevision;
  unansweredRowIds.clear();
  unansweredRowIdsSeeded = false;
}

std::optional<std::vector<std::string>> EngineController::historyChangesSince(std::uint64_t counter) const {
  if (counter < historyJournalBase || counter > historyRevision) return std::nullopt;
  auto it = std::upper_bound(historyJournal.begin(), historyJournal.end(), counter,
                             [](std::uint64_t r, const HistoryTouch& t) { return r < t.revision; });
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (; it != historyJournal.end(); ++it) {
    if (seen.insert(it->id).second) ids.push_back(it->id);
  }
  return ids;
}

// --- Message cache ---

const std::vector<SlotMessage>& EngineController::messages() const {
  if (!messagesCacheValid) {
    rebuildMessagesCache();
  } else if (messagesCacheRevision != historyRevision) {
    const auto changed = historyChangesSince(messagesCacheRevision);
    if (!changed || changed->size() > messagesCache.size() / 8 + 64) {
      rebuildMessagesCache();
    } else {
      for (const std::string& id : *changed) updateMessagesCacheRow(id);
    }
  }
  messagesCacheRevision = historyRevision;
  messagesCacheValid = true;
  return messagesCache;
}

void EngineController::rebuildMessagesCache() const {
  ++messagesCacheRebuilds;
  // Each row's stamp is read once into a contiguous key; ranks follow the
  // map's id order, so sorting (stamp, rank) is the stable sort by stamp.
  struct Key {
    std::int64_t stamp;
    std::size_t rank;
    const std::pair<const std::string, SlotMessage>* entry;
  };
  std::vector<Key> order;
  order.reserve(historyRows.size());
  for (const auto& entry : historyRows) {
    order.push_back(Key{historyCacheStamp(entry.second.message.timestamp), order.size(), &entry});
  }
  const auto before = [](const Key& a, const Key& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.rank < b.rank; };
  // Often the id order already is the time order: then nothing is sorted.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  // Room for the rows that come in after the rebuild: the first of them
  // should not move every cached copy to a larger block.
  const std::size_t room = order.size() + order.size() / 8 + 64;
  messagesCache.clear();
  messagesCacheIds.clear();
  messagesCacheTimes.clear();
  messagesCache.reserve(room);
  messagesCacheIds.reserve(room);
  messagesCacheTimes.reserve(order.size());
  for (const Key& key : order) {
    const auto& [id, row] = *key.entry;
    messagesCache.push_back(row);
    messagesCacheIds.push_back(id);
    messagesCacheTimes.emplace(id, row.message.timestamp);
  }
}

void EngineController::updateMessagesCacheRow(const std::string& id) const {
  const auto live = historyRows.find(id);
  auto position = [this](std::int64_t stamp, const std::string& key) {
    std::size_t lo = 0;
    std::size_t hi = messagesCache.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (historyCacheLess(historyCacheStamp(messagesCache[mid].message.timestamp), messagesCacheIds[mid], stamp,
                           key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  const auto cached = messagesCacheTimes.find(id);
  if (cached != messagesCacheTimes.end()) {
    const std::int64_t oldStamp = historyCacheStamp(cached->second);
    std::size_t p = position(oldStamp, id);
    if (p < messagesCache.size() && messagesCacheIds[p] == id) {
      if (live == historyRows.end()) {
        messagesCache.erase(messagesCache.begin() + static_cast<std::ptrdiff_t>(p));
        messagesCacheIds.erase(messagesCacheIds.begin() + static_cast<std::ptrdiff_t>(p));
        messagesCacheTimes.erase(cached);
        return;
      }
      const std::int64_t newStamp = historyCacheStamp(live->second.message.timestamp);
      if (newStamp != oldStamp) {
        // Same as erasing at p and inserting at the new place, but only the
        // rows in between move: a stamp nudged a little costs little.
        const std::size_t q = position(newStamp, id);
        const auto at = [](auto& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
        if (q > p) {
          std::rotate(at(messagesCache, p), at(messagesCache, p + 1), at(messagesCache, q));
          std::rotate(at(messagesCacheIds, p), at(messagesCacheIds, p + 1), at(messagesCacheIds, q));
          p = q - 1;
        } else if (q < p) {
          std::rotate(at(messagesCache, q), at(messagesCache, p), at(messagesCache, p + 1));
          std::rotate(at(messagesCacheIds, q), at(messagesCacheIds, p), at(messagesCacheIds, p + 1));
          p = q;
        }
        cached->second = live->second.message.timestamp;
      }
      messagesCache[p] = live->second;
      return;
    }
  }
  if (live == historyRows.end()) {
    messagesCacheTimes.erase(id);
    return;
  }
  const std::size_t q = position(historyCacheStamp(live->second.message.timestamp), id);
  messagesCache.insert(messagesCache.begin() + static_cast<std::ptrdiff_t>(q), live->second);
  messagesCacheIds.insert(messagesCacheIds.begin() + static_cast<std::ptrdiff_t>(q), id);
  messagesCacheTimes[id] = live->second.message.timestamp;
}

// --- Read operations ---

const SlotMessage* EngineController::historyRow(const std::string& id) const {
  const auto it = historyRows.find(id);
  return it == historyRows.end() ? nullptr : &it->second;
}

bool EngineController::historyAvailable() const { return historyStore && historyStore->available(); }

bool EngineController::messageIdBinned(const std::string& id) const {
  if (binnedMessageIds.count(id) != 0) return true;
  return historyStore && historyStore->deletedIds().count(id) != 0;
}

std::vector<HistoryStore::Binned> EngineController::deletedMessages() const {
  if (!historyStore) return {};
  return historyStore->loadDeleted();
}

bool EngineController::operatorApproved(const std::string& id) const { return approvedMessageIds.count(id) != 0; }

// --- Delete, restore, purge and approve ---

bool EngineController::deleteMessage(const std::string& id) {
  // A held turn request lives only in memory: deleting it discards the
  // request and its row, and nothing is binned.
  const auto heldBefore = heldTurnRequests.size();
  std::erase_if(heldTurnRequests, [&](const HeldTurnRequest& held) { return held.rowId == id; });
  if (heldTurnRequests.size() != heldBefore) {
    ++historyRevision;
    noteHistoryTouch(id);
    historyRows.erase(id);
    notifySnapshot();
    return true;
  }
  ++historyRevision;
  noteHistoryTouch(id);
  bool saved = true;
  const auto row = historyRows.find(id);
  if (row == historyRows.end()) {
    binnedMessageIds.insert(id);
  } else {
    if (historyAvailable()) {
      if (!historyStore->remove(id)) {
        reportDeletionNotSaved();
        return false;
      }
    } else {
      // Nothing on disk took the deletion: the row leaves the view for this
      // run, but the operator is told it may come back.
      saved = false;
    }
    binnedMessageIds.insert(id);
    noteHistoryTouch(id);
    historyRows.erase(row);
    unsavedRowIds.erase(id);
  }
  ensureServiceStores();
  if (mailStore) {
    mailStore->bin(id, QDateTime::currentDateTime());
  }
  if (!saved) reportDeletionNotSaved();
  notifySnapshot();
  return saved;
}

bool EngineController::restoreMessage(const std::string& id) {
  if (historyStore && historyStore->deletedIds().count(id) != 0) {
    if (!historyStore->restore(id)) {
      reportDeletionNotSaved();
      return false;
    }
  }
  binnedMessageIds.erase(id);
  ensureServiceStores();
  if (mailStore) mailStore->restore(id);
  if (historyStore) {
    for (SlotMessage& row : historyStore->loadAll()) {
      ++historyRevision;
      const std::string rowId = row.message.id;
      noteHistoryTouch(rowId);
      historyRows[rowId] = std::move(row);
    }
    unansweredRowIdsSeeded = false;  // reloaded rows may show the no-answer text
    syncServiceStores();
  }
  notifySnapshot();
  return true;
}

bool EngineController::purgeMessage(const std::string& id) {
  if (historyStore && historyStore->deletedIds().count(id) != 0) {
    if (!historyStore->purge(id)) {
      reportDeletionNotSaved();
      return false;
    }
  }
  ++historyRevision;
  noteHistoryTouch(id);
  historyRows.erase(id);
  unsavedRowIds.erase(id);
  ensureServiceStores();
  if (mailStore && mailStore->find(id)) {
    const MailMessage letter = *mailStore->find(id);
    if (mailStore->purge(id)) removeMailBackingFiles(letter);
  }
  notifySnapshot();
  return true;
}

bool EngineController::purgeAllDeletedMessages() {
  // Rows first: a store that refuses leaves the whole bin as it was, letters
  // included, instead of half emptied.
  if (historyStore) {
    const std::vector<HistoryStore::Binned> binned = historyStore->loadDeleted();
    if (!historyStore->purgeAll()) {
      reportDeletionNotSaved();
      return false;
    }
    for (const HistoryStore::Binned& entry : binned) {
      ++historyRevision;
      noteHistoryTouch(entry.row.message.id);
      historyRows.erase(entry.row.message.id);
    }
  }
  ensureServiceStores();
  if (mailStore) {
    for (const MailMessage& letter : mailStore->purgeAllDeleted()) removeMailBackingFiles(letter);
  }
  notifySnapshot();
  return true;
}

void EngineController::approveMessage(const std::string& id) {
  ++historyRevision;
  noteHistoryTouch(id);
  const auto row = historyRows.find(id);
  if (row != historyRows.end()) {
    if (row->second.message.assurance == MessageAssurance::trusted) return;
    row->second.message.assurance = MessageAssurance::trusted;
    approvedMessageIds.insert(id);
    if (historyStore) storeHistoryRows({row->second});
    syncServiceStores();
    notifySnapshot();
    return;
  }
  ensureServiceStores();
  if (!mailStore) return;
  std::optional<MailMessage> letter = mailStore->find(id);
  if (!letter || letter->assurance == 0) return;
  letter->assurance = 0;
  mailStore->upsert(*letter);
  notifySnapshot();
}

void EngineController::reportDeletionNotSaved() {
  Q_EMIT mailActivity(QString(), tr("Could not save the deletion; the entry may return after restart."),
                      ServiceNoticeBrief{});
}

}  // namespace tandrel::desktop
