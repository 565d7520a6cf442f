// The in-memory history: the row map's change journal, the sorted message
// cache every page reads, and the operator's delete, restore, purge and
// approve.

#include <QDateTime>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "desktop/engine/hub/engine_controller.h"

namespace tandrel::desktop {

namespace {

std::int64_t historyCacheStamp(const WallTime& t) { return t.time_since_epoch().count(); }

// (stamp, id) order; std::string compares bytes as unsigned, a prefix first.
bool historyCacheLess(std::int64_t stampA, const std::string& idA, std::int64_t stampB, const std::string& idB) {
  if (stampA != stampB) return stampA < stampB;
  return idA < idB;
}

// The first journal entry after `counter`.
auto historyTouchesAfter(const std::deque<EngineController::HistoryTouch>& journal, std::uint64_t counter) {
  return std::upper_bound(journal.begin(), journal.end(), counter,
                          [](std::uint64_t r, const EngineController::HistoryTouch& t) { return r < t.revision; });
}

void historySortedOnce(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

// --- Change journal ---

void EngineController::noteHistoryTouch(const std::string& id) {
  ++historyTouchCount;
  historyJournal.push_back(HistoryTouch{historyRevision, id});
  while (historyJournal.size() > kHistoryJournalLimit) {
    historyJournalBase = std::max(historyJournalBase, historyJournal.front().revision);
    historyJournal.pop_front();
  }
  if (!messagesCacheTouchedAll) {
    // Bounded by the rows: past that a rebuild lists everything anyway.
    if (messagesCacheTouched.size() >= std::max(kHistoryJournalLimit, historyRows.size())) {
      messagesCacheTouchedAll = true;
      std::vector<std::string>().swap(messagesCacheTouched);
    } else {
      messagesCacheTouched.push_back(id);
    }
  }
}

void EngineController::noteHistoryTouches(const std::vector<SlotMessage*>& rows) {
  if (!messagesCacheTouchedAll) {
    for (const SlotMessage* row : rows) {
      ++historyRevision;
      noteHistoryTouch(row->message.id);
    }
    return;
  }
  // One by one the journal would take each touch and drop its oldest past
  // the bound: the same entries and base come from dropping them first.
  const std::size_t n = rows.size();
  const std::uint64_t first = historyRevision + 1;  // rows[0]'s revision
  const std::size_t total = historyJournal.size() + n;
  std::size_t skipped = 0;
  if (total > kHistoryJournalLimit) {
    const std::size_t drop = total - kHistoryJournalLimit;
    const std::size_t fromJournal = std::min(drop, historyJournal.size());
    if (fromJournal > 0) {
      historyJournalBase = std::max(historyJournalBase, historyJournal[fromJournal - 1].revision);
      historyJournal.erase(historyJournal.begin(), historyJournal.begin() + static_cast<std::ptrdiff_t>(fromJournal));
    }
    skipped = drop - fromJournal;
    if (skipped > 0) historyJournalBase = std::max(historyJournalBase, first + skipped - 1);
  }
  for (std::size_t i = skipped; i < n; ++i) historyJournal.push_back(HistoryTouch{first + i, rows[i]->message.id});
  historyRevision += n;
  historyTouchCount += n;
}

void EngineController::noteHistoryCleared() {
  touchedRows = TouchedRows{};
  historyJournal.clear();
  historyJournalBase = historyRevision;
  unansweredRowIds.clear();
  unansweredRowIdsSeeded = false;
  // The rows were emptied without a touch each: no listed row is known good.
  messagesCacheTouchedAll = true;
  std::vector<std::string>().swap(messagesCacheTouched);
}

std::optional<std::vector<std::string>> EngineController::historyChangesSince(std::uint64_t counter) const {
  if (counter < historyJournalBase || counter > historyRevision) return std::nullopt;
  std::vector<std::string> ids;
  // Views of the journal's own ids: a second touch is found by hash, not by
  // comparing long ids that share their run's prefix.
  std::unordered_set<std::string_view> seen;
  for (auto it = historyTouchesAfter(historyJournal, counter); it != historyJournal.end(); ++it) {
    if (seen.insert(it->id).second) ids.push_back(it->id);
  }
  return ids;
}

std::optional<std::vector<std::string>> EngineController::historyChangesSinceSorted(std::uint64_t counter) const {
  const TouchedRows* touched = touchedRowsSince(counter);
  if (!touched) return std::nullopt;
  return touched->ids;
}

const EngineController::TouchedRows* EngineController::touchedRowsSince(std::uint64_t counter) const {
  if (counter < historyJournalBase || counter > historyRevision) return nullptr;
  TouchedRows& t = touchedRows;
  if (t.valid && t.after == counter && t.touchCount == historyTouchCount) return &t;
  t.ids.clear();
  for (auto it = historyTouchesAfter(historyJournal, counter); it != historyJournal.end(); ++it) {
    t.ids.push_back(it->id);
  }
  historySortedOnce(t.ids);
  // In key order each lookup walks down next to the last one, through nodes
  // still in cache.
  t.rows.clear();
  t.rows.reserve(t.ids.size());
  for (const std::string& id : t.ids) {
    const auto row = historyRows.find(id);
    t.rows.push_back(row == historyRows.end() ? nullptr : &row->second);
  }
  t.valid = true;
  t.after = counter;
  t.touchCount = historyTouchCount;
  return &t;
}

// --- Message cache ---

std::uint64_t EngineController::CachedRowKeys::indexKey(std::uint64_t kind, std::uint64_t a, std::uint64_t b) {
  std::uint64_t key = kind * 0x9e3779b97f4a7c15ull;
  for (const std::uint64_t part : {a, b}) key ^= part + 0x9e3779b97f4a7c15ull + (key << 6) + (key >> 2);
  // Zero stands for "not filed".
  return key == 0 ? 1 : key;
}

std::uint64_t EngineController::CachedRowKeys::digestIndexKey() const {
  if ((flags & kReceipt) == 0) return 0;
  return indexKey(2ull << 32 | (flags & kReceiptKindMask), dest, bodyDigest);
}

std::uint64_t EngineController::CachedRowKeys::wireIndexKey() const {
  if ((flags & kReceipt) == 0 || (flags & kWire) == 0) return 0;
  return indexKey(3ull << 32 | (flags & kReceiptKindMask), dest, wire);
}

std::uint64_t EngineController::CachedRowKeys::carryIndexKey() const {
  if ((flags & kCarry) == 0) return 0;
  return indexKey(4ull << 32, carry, 0);
}

void EngineController::indexCachedRow(const CachedRowKeys& keys, const RowId& id) const {
  for (const std::uint64_t key : {keys.digestIndexKey(), keys.wireIndexKey(), keys.carryIndexKey()}) {
    if (key != 0) messagesCacheByKey.add(key, id);
  }
}

void EngineController::unindexCachedRow(const CachedRowKeys& keys, const std::string& id) const {
  for (const std::uint64_t key : {keys.digestIndexKey(), keys.wireIndexKey(), keys.carryIndexKey()}) {
    if (key != 0) messagesCacheByKey.drop(key, id);
  }
}

const MessageList& EngineController::messages() const {
  const bool changed = !messagesCacheValid || messagesCacheRevision != historyRevision;
  if (!messagesCacheValid) {
    rebuildMessagesCache();
  } else if (messagesCacheRevision != historyRevision) {
    // The ids touched since the last look, unless the journal forgot some.
    const TouchedRows* changed = touchedRowsSince(messagesCacheRevision);
    if (!changed || changed->ids.size() > messagesCache.size() / 8 + 64) {
      // A rebuild; when every touched id is known, only their rows are
      // placed afresh and the others stay or move, which gives the same list.
      if (changed) {
        ++messagesCacheRebuilds;
        refreshMessagesCacheRows(changed->ids, &changed->rows);
      } else if (!messagesCacheTouchedAll) {
        ++messagesCacheRebuilds;
        historySortedOnce(messagesCacheTouched);
        refreshMessagesCacheRows(messagesCacheTouched);
      } else {
        rebuildMessagesCache();
      }
    } else {
      refreshMessagesCacheRows(changed->ids, &changed->rows);
    }
  }
  messagesCacheRevision = historyRevision;
  messagesCacheValid = true;
  messagesCacheTouched.clear();
  messagesCacheTouchedAll = false;
  if (changed) {
    messagesCacheTimes.step();
    messagesCacheByKey.step();
    // The rows taken out before this refresh are no longer listed; those of
    // the one before are freed now.
    historyRowsLeft.clear();
    historyRowsLeft.swap(historyRowsLeaving);
  }
  return messagesCache;
}

void EngineController::eraseHistoryRow(SlotMessagesById::iterator row) {
  // A touch of its own: the next look at the list lets go of the row even
  // when the list was brought up to date after the caller's touch.
  ++historyRevision;
  noteHistoryTouch(row->first);
  historyRowsLeaving.push_back(historyRows.extract(row));
}

void EngineController::eraseHistoryRow(const std::string& id) {
  if (const auto row = historyRows.find(id); row != historyRows.end()) eraseHistoryRow(row);
}

void EngineController::placeRowsAheadOfClock() {
  const WallTime now{std::chrono::milliseconds(wallNowMs())};
  ArrivalOrder& order = arrivalOrder_;
  if (order.looked && order.lookedAtRevision == historyRevision && now >= order.lookedAt) return;
  const MessageList& list = messages();
  // Oldest first: the rows ahead of the clock are at the end, and with the
  // clock right there are none.
  std::vector<std::string> placed;
  if (!list.empty() && (list.end() - 1)->message.timestamp > now + ArrivalOrder::kAhead) {
    // Rows that came since the last look, a second ago at most, arrived
    // after those ahead: the earliest of them (an older row changed since
    // has an older stamp and is not one of them).
    WallTime before = now;
    const WallTime recent = now - 2 * ProfileFolderWatch::kInterval;
    if (const auto since = historyChangesSince(order.lookedAtRevision)) {
      for (const std::string& id : *since) {
        const auto row = historyRows.find(id);
        if (row == historyRows.end()) continue;
        const WallTime stamp = row->second.message.timestamp;
        if (stamp >= recent && stamp <= now + ArrivalOrder::kAhead) before = std::min(before, stamp);
      }
    }
    placed = order.placeBefore(
        [&list](const ArrivalOrder::VisitWhile& visit) {
          for (auto it = list.end(); it != list.begin();) {
            if (!visit((--it)->message)) return;
          }
        },
        now, before);
  }
  // The pages file the rows again at their new places.
  for (const std::string& id : placed) {
    ++historyRevision;
    noteHistoryTouch(id);
  }
  order.looked = true;
  order.lookedAtRevision = historyRevision;
  order.lookedAt = now;
  if (!placed.empty()) notifySnapshot();
}

EngineController::CachedRow& EngineController::CachedRowPool::make() {
  if (usedInLast_ == kBlockRows) {
    if (spare_.empty()) {
      blocks_.push_back(std::make_unique<CachedRow[]>(kBlockRows));
    } else {
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    usedInLast_ = 0;
  }
  return blocks_.back()[usedInLast_++];
}

std::vector<EngineController::CachedRowPool::Block> EngineController::CachedRowPool::takeBlocks() {
  std::vector<Block> blocks = std::move(blocks_);
  for (Block& block : spare_) blocks.push_back(std::move(block));
  clear();
  return blocks;
}

void EngineController::CachedRowPool::reuse(std::vector<Block> blocks) {
  // Taken from the back: the first given is the first reused.
  std::reverse(blocks.begin(), blocks.end());
  for (Block& block : spare_) blocks.insert(blocks.begin(), std::move(block));
  spare_ = std::move(blocks);
}

std::vector<EngineController::CachedRowPool::Block> EngineController::CachedRowPool::takeUnused() {
  std::vector<Block> unused = std::move(spare_);
  spare_.clear();
  return unused;
}

void EngineController::CachedRowPool::append(CachedRowPool&& other) {
  if (other.blocks_.empty()) return;
  blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  usedInLast_ = other.usedInLast_;
  other.clear();
}

void EngineController::CachedRowPool::clear() {
  blocks_.clear();
  spare_.clear();
  usedInLast_ = kBlockRows;
}

EngineController::CachedRow* EngineController::takeCachedRow() const {
  if (messagesCacheFreeRows.empty()) return &messagesCachePool.make();
  CachedRow* row = messagesCacheFreeRows.back();
  messagesCacheFreeRows.pop_back();
  return row;
}

void EngineController::startMessagesCache(std::size_t rows) const {
  ++messagesCacheRebuilds;
  // Room in the order for the rows that come in after the build, so the
  // first of them does not move it to a larger block.
  const std::size_t room = rows + rows / 2 + 64;
  messagesCache.order.clear();
  messagesCacheFreeRows.clear();
  messagesCachePool.clear();
  messagesCacheTimes.clear();
  messagesCacheByKey.clear();
  messagesCache.order.reserve(room);
  messagesCacheTimes.reserve(room);
}

void EngineController::appendCachedRow(const RowId& id, const SlotMessage& row) const {
  CachedRow& cached = messagesCachePool.make();
  cached.live = &row;
  cached.keys = cachedRowKeys(row.message);
  cached.stamp = historyCacheStamp(row.message.timestamp);
  messagesCache.order.push_back(MessageList::Entry{cached.stamp, &cached});
  indexCachedRow(cached.keys, id);
  messagesCacheTimes.add(&cached);
}

void EngineController::finishMessagesCache() const {
  std::vector<MessageList::Entry>& entries = messagesCache.order;
  const auto byId = [](const MessageList::Entry& a, const MessageList::Entry& b) {
    return cachedRowAt(a).id() < cachedRowAt(b).id();
  };
  for (std::size_t from = 0; from < entries.size();) {
    std::size_t to = from + 1;
    while (to < entries.size() && entries[to].stamp == entries[from].stamp) ++to;
    if (to - from > 1) {
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.begin() + static_cast<std::ptrdiff_t>(to),
                byId);
    }
    from = to;
  }
}

void EngineController::rebuildMessagesCache() const {
  // Each row's stamp is read once into a contiguous key; ranks follow the
  // map's id order, so sorting (stamp, rank) is the stable sort by stamp.
  struct Key {
    std::int64_t stamp;
    std::size_t rank;
    const SlotMessagesById::value_type* entry;
  };
  std::vector<Key> order;
  order.reserve(historyRows.size());
  for (const auto& entry : historyRows) {
    order.push_back(Key{historyCacheStamp(entry.second.message.timestamp), order.size(), &entry});
  }
  const auto before = [](const Key& a, const Key& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.rank < b.rank; };
  // Often the id order already is the time order: then nothing is sorted.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  startMessagesCache(order.size());
  // Most sent rows are filed under one key or two; a received row under none.
  messagesCacheByKey.reserve(2 * (order.size() + order.size() / 2 + 64));
  for (const Key& key : order) appendCachedRow(key.entry->first, key.entry->second);
}

void EngineController::refreshMessagesCacheRows(const std::vector<std::string>& ids,
                                                const std::vector<const SlotMessage*>* rows) const {
  std::vector<MessageList::Entry>& entries = messagesCache.order;
  const std::size_t n = entries.size();
  // (stamp, id) at cache position i is less than (stamp, key).
  const auto cachedLess = [&entries](std::size_t i, std::int64_t stamp, const std::string& key) {
    return historyCacheLess(entries[i].stamp, cachedRowAt(entries[i]).id(), stamp, key);
  };
  const auto position = [&entries](std::int64_t stamp, const std::string& key) {
    const auto stampLess = [](const MessageList::Entry& e, std::int64_t t) { return e.stamp < t; };
    const auto first = std::lower_bound(entries.begin(), entries.end(), stamp, stampLess);
    const auto last = std::upper_bound(first, entries.end(), stamp,
                                       [](std::int64_t t, const MessageList::Entry& e) { return t < e.stamp; });
    std::size_t lo = static_cast<std::size_t>(first - entries.begin());
    std::size_t hi = static_cast<std::size_t>(last - entries.begin());
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (cachedRowAt(entries[mid]).id() < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  std::vector<std::size_t> gone;  // cache positions whose rows leave
  struct Add {
    const std::string* id;
    const SlotMessage* row;
  };
  std::vector<Add> adds;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::string& id = ids[k];
    const SlotMessage* live = nullptr;
    if (rows) {
      live = (*rows)[k];
    } else if (const auto it = historyRows.find(id); it != historyRows.end()) {
      live = &it->second;
    }
    CachedRow* const cached = messagesCacheTimes.find(id);
    if (cached) {
      const std::size_t p = position(cached->stamp, id);
      if (p < n && &cachedRowAt(entries[p]) == cached) {
        CachedRow& at = *cached;
        if (live) {
          // A row whose (stamp, id) still lies between its neighbours stays
          // where it is: a stamp nudged a little costs no move.
          const std::int64_t t = historyCacheStamp(live->message.timestamp);
          if (t == entries[p].stamp ||
              ((p == 0 || cachedLess(p - 1, t, id)) &&
               (p + 1 == n || historyCacheLess(t, id, entries[p + 1].stamp, cachedRowAt(entries[p + 1]).id())))) {
            at.live = live;
            entries[p].stamp = t;
            at.stamp = t;
            const CachedRowKeys keys = cachedRowKeys(live->message);
            if (!(keys == at.keys)) {
              unindexCachedRow(at.keys, id);
              indexCachedRow(keys, live->message.id);
              at.keys = keys;
            }
            continue;
          }
          adds.push_back(Add{&id, live});
        }
        unindexCachedRow(at.keys, id);
        gone.push_back(p);
        messagesCacheTimes.erase(id, cached);
        continue;
      }
    }
    if (!live) continue;
    adds.push_back(Add{&id, live});
  }
  if (gone.empty() && adds.empty()) return;
  const auto addLess = [](const Add& a, const Add& b) {
    return historyCacheLess(historyCacheStamp(a.row->message.timestamp), *a.id,
                            historyCacheStamp(b.row->message.timestamp), *b.id);
  };
  std::sort(adds.begin(), adds.end(), addLess);
  // An id touched twice after its row left is added once.
  adds.erase(std::unique(adds.begin(), adds.end(), [](const Add& a, const Add& b) { return a.row == b.row; }),
             adds.end());

  // The rows that leave free their places in the pool and the pairs after
  // them close up; the adds are then merged in from the back, where the new
  // size ends. Pairs before the first change stay.
  if (!gone.empty()) {
    std::sort(gone.begin(), gone.end());
    std::size_t out = gone.front();
    for (std::size_t g = 0; g < gone.size(); ++g) {
      CachedRow& left = cachedRowAt(entries[gone[g]]);
      left.live = nullptr;
      messagesCacheFreeRows.push_back(&left);
      // The run up to the next leaving row closes up in one block copy.
      const std::size_t runEnd = g + 1 < gone.size() ? gone[g + 1] : n;
      const auto first = entries.begin() + static_cast<std::ptrdiff_t>(gone[g] + 1);
      const auto last = entries.begin() + static_cast<std::ptrdiff_t>(runEnd);
      std::copy(first, last, entries.begin() + static_cast<std::ptrdiff_t>(out));
      out += runEnd - gone[g] - 1;
    }
    entries.resize(out);
  }
  const std::size_t kept = entries.size();
  entries.resize(kept + adds.size());
  // Both in order: each step places the larger of the last kept pair and
  // the last add.
  std::size_t from = kept;
  std::size_t dest = kept + adds.size();
  std::size_t j = adds.size();
  while (j > 0) {
    const Add& a = adds[j - 1];
    const std::int64_t t = historyCacheStamp(a.row->message.timestamp);
    if (from > 0 && !cachedLess(from - 1, t, *a.id)) {
      entries[--dest] = entries[--from];
      continue;
    }
    CachedRow* row = takeCachedRow();
    row->live = a.row;
    row->keys = cachedRowKeys(a.row->message);
    row->stamp = t;
    indexCachedRow(row->keys, a.row->message.id);
    messagesCacheTimes.add(row);
    entries[--dest] = MessageList::Entry{t, row};
    --j;
  }
}

void EngineController::CachedKeyIndex::add(std::uint64_t key, const RowId& id) {
  historyTableMakeRoom(current, leaving);
  current.emplace(key, id);
}

void EngineController::CachedKeyIndex::drop(std::uint64_t key, const std::string& id) {
  for (auto* table : {&current, &leaving}) {
    auto [it, last] = table->equal_range(key);
    for (; it != last; ++it) {
      if (it->second == id) {
        table->erase(it);
        return;
      }
    }
  }
}

void EngineController::CachedKeyIndex::clear() {
  current.clear();
  leaving.clear();
}

void EngineController::CachedKeyIndex::reserve(std::size_t n) { current.reserve(n); }

void EngineController::CachedKeyIndex::step() { historyTableHandOverSlice(current, leaving); }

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
    eraseHistoryRow(id);
    notifySnapshot();
    return true;
  }
  ++historyRevision;
  noteHistoryTouch(id);
  bool saved = true;
  const auto row = historyRows.find(id);
  if (row == historyRows.end()) {
    binnedMessageIds.insert(id);
    ++binnedRevision;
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
    ++binnedRevision;
    noteHistoryTouch(id);
    eraseHistoryRow(row);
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
  // Only the restored row comes back from the file: reading every live row
  // again cost seconds on a large history and put the file's older copy
  // over a row kept in memory after a failed write.
  std::optional<SlotMessage> restored;
  if (historyStore && historyStore->deletedIds().count(id) != 0) {
    for (HistoryStore::Binned& binned : historyStore->loadDeleted()) {
      if (binned.row.message.id == id) {
        restored = std::move(binned.row);
        break;
      }
    }
    if (!historyStore->restore(id)) {
      reportDeletionNotSaved();
      return false;
    }
  }
  binnedMessageIds.erase(id);
  ++binnedRevision;
  ensureServiceStores();
  if (mailStore) mailStore->restore(id);
  if (historyStore) {
    if (restored) {
      ++historyRevision;
      noteHistoryTouch(id);
      historyRows[id] = std::move(*restored);
    }
    unansweredRowIdsSeeded = false;  // the restored row may show the no-answer text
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
  eraseHistoryRow(id);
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
      eraseHistoryRow(entry.row.message.id);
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
