#pragma once

// The mailbox contract without files: the same checks and the same
// recognition of repeated writes, held in memory.

#include "core/ax25/mailbox_store.h"

#include <map>
#include <string>
#include <vector>

namespace tandrel::transport::ax25 {

class MemoryAx25MailboxStore : public IAx25MailboxStore {
 public:
  explicit MemoryAx25MailboxStore(Ax25MailboxLimits limits);

  Ax25MailboxStatus store(const Ax25MailboxEntry& entry, const Ax25MailboxTransaction& transaction) override;
  Ax25MailboxStatus load(std::string_view name, Ax25MailboxEntry& entry) const override;
  Ax25MailboxStatus remove(std::string_view name) override;
  std::size_t size() const override { return entries_.size(); }
  std::vector<Ax25MailboxEntry> list_all() const override;

 private:
  Ax25MailboxLimits limits_;
  std::map<std::string, Ax25MailboxEntry, std::less<>> entries_;
  std::map<Ax25MailboxTransaction, bool> applied_;  // only grows
};

}  // namespace tandrel::transport::ax25
