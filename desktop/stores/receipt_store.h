#pragma once

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::desktop {

// The custody letters this station acknowledged, and when
// ("zvk_mail_receipts.jsonl"). GUI thread only.
class ReceiptStore {
 public:
  explicit ReceiptStore(QString path);

  void load();
  // Writes the whole file; false leaves the store dirty, so that the next
  // change or mail maintenance writes it (a lost acknowledgement would mean
  // a duplicate delivery after a restart).
  bool save();
  bool lastSaveOk() const { return lastSaveOk_; }
  bool dirty() const { return dirty_; }

  bool contains(const std::string& id) const;
  std::vector<std::pair<std::string, QDateTime>> all() const;
  bool record(const std::string& id, const QDateTime& when);
  bool remove(const std::string& id);
  // Also writes a file left behind by a failed save, when nothing is removed.
  std::size_t purgeOlderThan(const QDateTime& cutoff);

  // Process-wide test switch: saves abandoned before their commit.
  static void testFailSaves(bool fail);

 private:
  QString path_;
  std::map<std::string, QDateTime> entries_;
  bool lastSaveOk_ = true;
  bool dirty_ = false;
};

}  // namespace tandrel::desktop
