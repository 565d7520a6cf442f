#include "core/ax25/memory_mailbox_store.h"

#include <algorithm>

namespace tandrel::transport::ax25 {

MemoryAx25MailboxStore::MemoryAx25MailboxStore(Ax25MailboxLimits limits) : limits_(limits) {}

Ax25MailboxStatus MemoryAx25MailboxStore::store(const Ax25MailboxEntry& entry,
                                                const Ax25MailboxTransaction& transaction) {
  if (!is_valid_mailbox_name(entry.name)) return Ax25MailboxStatus::invalid_name;
  if (!is_valid_mailbox_field(entry.owner) || !is_valid_mailbox_field(transaction.station)) {
    return Ax25MailboxStatus::invalid_name;
  }
  if (applied_.count(transaction) != 0) return Ax25MailboxStatus::ok;
  if (entry.text.size() > limits_.max_text_bytes) return Ax25MailboxStatus::too_large;
  if (entries_.find(entry.name) == entries_.end()) {
    if (entries_.size() >= limits_.max_entries) return Ax25MailboxStatus::quota_exceeded;
    if (limits_.max_entries_per_owner != 0) {
      const auto owned = std::count_if(entries_.begin(), entries_.end(),
                                       [&](const auto& item) { return item.second.owner == entry.owner; });
      if (static_cast<std::uint64_t>(owned) >= limits_.max_entries_per_owner) return Ax25MailboxStatus::quota_exceeded;
    }
  }
  entries_[entry.name] = entry;
  applied_[transaction] = true;
  return Ax25MailboxStatus::ok;
}

Ax25MailboxStatus MemoryAx25MailboxStore::load(std::string_view name, Ax25MailboxEntry& entry) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return Ax25MailboxStatus::not_found;
  entry = it->second;
  return Ax25MailboxStatus::ok;
}

Ax25MailboxStatus MemoryAx25MailboxStore::remove(std::string_view name) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return Ax25MailboxStatus::not_found;
  entries_.erase(it);
  return Ax25MailboxStatus::ok;
}

std::vector<Ax25MailboxEntry> MemoryAx25MailboxStore::list_all() const {
  std::vector<Ax25MailboxEntry> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry);
  return out;
}

}  // namespace tandrel::transport::ax25
