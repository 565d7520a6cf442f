#pragma once

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/stores/memory/background_writer.h"

namespace tandrel::desktop {


// The custody letters this station acknowledged, and when
// ("zvk_mail_receipts.jsonl"). GUI thread only.
class ReceiptStore {
 public:
  explicit ReceiptStore(QString path);

  void load();
  // Writes the whole file; false leaves the store dirty, so that the next
  // change or mail maintenance writes it (a lost acknowledgement would mean
  // a duplicate delivery after a restart). With a background writer set the
  // write is its job: true once queued, the store dirty until the job's
  // outcome comes back through the event loop.
  bool save();
  bool lastSaveOk() const { return outcome_->lastOk; }
  bool dirty() const { return outcome_->dirty; }
  const QString& path() const { return path_; }
  // The latest write (here or the writer's) failed: the file lacks entries
  // held here until `save` succeeds. Known once the writer has run the job.
  bool writeOwed() const { return latest_.failed(); }
  // While a radio runs the hub's writer takes the saves: a letter filed here
  // held the window's turn for the file's rewrite and sync. Setting another
  // (or none) waits for the jobs of the one before.
  void setBackgroundWriter(BackgroundWriter* writer);

  bool contains(const std::string& id) const;
  std::vector<std::pair<std::string, QDateTime>> all() const;
  bool record(const std::string& id, const QDateTime& when);
  bool remove(const std::string& id);
  // Also writes a file left behind by a failed save, when nothing is removed.
  std::size_t purgeOlderThan(const QDateTime& cutoff);

  // Process-wide test switch: saves abandoned before their commit.
  static void testFailSaves(bool fail);

 private:
  struct Outcome {
    bool lastOk = true;
    bool dirty = false;
  };
  QString path_;
  std::map<std::string, QDateTime> entries_;
  // Shared with the writer's completions, which may come after the store.
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
  BackgroundWriter* writer_ = nullptr;
  LatestWrite latest_;
};

}  // namespace tandrel::desktop
