/*
 * Keeps acknowledged letter ids with their times in a map and rewrites the whole file after each
 * change. With a writer set, `save` hands over a snapshot and the outcome arrives later;
 * otherwise, or if the writer refuses the job, it writes before returning. Both ways end in the
 * shared outcome, whose dirty flag lets a later purge retry a failed write.
 */
#include "desktop/stores/memory/receipt_store.h"

#include <algorithm>
#include <atomic>

#include "desktop/stores/json_lines.h"
#include "desktop/stores/memory/background_writer.h"

namespace tandrel::desktop {
namespace {

std::atomic<bool> receipt_test_fail_saves{false};

}  // namespace

ReceiptStore::ReceiptStore(QString path) : path_(std::move(path)) { load(); }

void ReceiptStore::testFailSaves(bool fail) { receipt_test_fail_saves.store(fail); }

void ReceiptStore::setBackgroundWriter(BackgroundWriter* writer) {
  // Draining the old writer first keeps one of its queued snapshots from landing after a newer
  // write made by other means.
  if (writer != writer_ && writer_ != nullptr) writer_->drain();
  writer_ = writer;
}

void ReceiptStore::load() {
  entries_.clear();
  outcome_->dirty = false;
  const auto objects = jsonlines::read(path_);
  if (!objects) return;
  for (const QJsonObject& o : *objects) {
    const std::string id = jsonlines::text(o.value("id")).toUtf8().toStdString();
    const std::int64_t ms = jsonlines::truncated(o.value("acked_at"), 0);
    // A missing or unusable time reads as 0, and such a line is skipped.
    if (id.empty() || ms == 0) continue;
    entries_[id] = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
  }
}

bool ReceiptStore::save() {
  std::vector<QJsonObject> lines;
  lines.reserve(entries_.size());
  for (const auto& [id, when] : entries_) {
    QJsonObject o;
    o.insert("id", QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
    o.insert("acked_at", qint64{when.toMSecsSinceEpoch()});
    lines.push_back(o);
  }
  const bool failCommit = receipt_test_fail_saves.load();
  if (writer_ != nullptr) {
    // Only the newest snapshot waits; the outcomes come back in order.
    outcome_->dirty = true;
    // The job owns copies of the path, the lines and the test switch, so later changes to the
    // store don't alter a queued write.
    const bool queued = writer_->submit(
        path_.toStdString(),
        latest_.noting([path = path_, lines, failCommit] { return jsonlines::write(path, lines, failCommit); }),
        [outcome = outcome_](bool ok) {
          outcome->lastOk = ok;
          outcome->dirty = !ok;
        });
    if (queued) return true;
    // Full or stopping: written here, after everything already queued.
    writer_->drain();
  }
  outcome_->lastOk = latest_.note(jsonlines::write(path_, lines, failCommit));
  outcome_->dirty = !outcome_->lastOk;
  return outcome_->lastOk;
}

bool ReceiptStore::contains(const std::string& id) const { return entries_.count(id) > 0; }

std::vector<std::pair<std::string, QDateTime>> ReceiptStore::all() const {
  std::vector<std::pair<std::string, QDateTime>> out(entries_.begin(), entries_.end());
  // Newest first; equal times stay in id order, as the map supplied them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

bool ReceiptStore::record(const std::string& id, const QDateTime& when) {
  // A repeated id keeps its first time and causes no write.
  if (id.empty() || !when.isValid() || entries_.count(id) > 0) return false;
  entries_.emplace(id, when);
  // The result is not passed on: true means the entry is held in memory, and a failed write shows
  // in `dirty`.
  save();
  return true;
}

bool ReceiptStore::remove(const std::string& id) {
  if (entries_.erase(id) == 0) return false;
  save();
  return true;
}

std::size_t ReceiptStore::purgeOlderThan(const QDateTime& cutoff) {
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly at the cutoff stays.
    if (it->second < cutoff) {
      it = entries_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0 || outcome_->dirty) save();
  return removed;
}

}  // namespace tandrel::desktop
