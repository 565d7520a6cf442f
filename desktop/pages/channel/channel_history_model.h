#pragma once

// History items: the copies of one reception that the receive heads logged,
// grouped into one item with a selected (best-assured) copy.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/station/transport_messages.h"
#include "desktop/stores/channel_log/channel_log.h"

namespace tandrel::desktop {

struct ChannelHistoryId {
  std::optional<transport::ChannelCandidateKey> candidate;
  std::uint64_t row = 0;
  // Set on an item whose plain id an earlier item of the same history
  // already holds, so that selection and row matching stay on this item.
  bool shared = false;

  QString serialized() const;
  // The id without the tie-breaker: the key of the candidate index.
  QString plainSerialized() const;
  friend bool operator==(const ChannelHistoryId&, const ChannelHistoryId&) = default;
};

struct ChannelHistoryItem {
  ChannelHistoryId id;
  std::int64_t latestAtMs = 0;
  std::uint64_t slot = 0;
  std::vector<ChannelLog::Entry> copies;
  std::size_t selectedIndex = 0;
  bool disagreement = false;
  bool contentDisagreement = false;
  bool assuranceDisagreement = false;
  bool assuranceUpgraded = false;

  // Throws std::out_of_range when selectedIndex is outside the copies.
  const ChannelLog::Entry& selected() const;
};

struct ChannelLocalIdentities {
  QStringList names;

  ChannelLocalIdentities() = default;
  explicit ChannelLocalIdentities(const QList<QString>& names);
  explicit ChannelLocalIdentities(const QString& name);
  bool matches(const QString& name) const;
  bool isEmpty() const { return names.isEmpty(); }
};

struct ChannelLocalStation {
  ChannelLocalIdentities identities;
  QString fsqIdentity;
  QString axSource;
};

// The candidate key and upgrade flag of one copy, read the same way
// everywhere: observation first, then its metadata, then the summary.
std::optional<transport::ChannelCandidateKey> channelCopyCandidate(const ChannelLog::Entry& entry);
bool channelCopyUpgrade(const ChannelLog::Entry& entry);
// Higher is better assured.
int channelAssuranceRank(const ChannelLog::Entry& entry);
// The content key of a copy; empty for rows that carry no FSQ content.
QString channelCopyIdentity(const ChannelLog::Entry& entry);

// Groups a growing history: the indexes stay with the items, so rows that
// arrive later (in time order) join without regrouping what is held.
class ChannelHistoryGrouper {
 public:
  // Joins a batch; its entries must not be older than those joined before
  // for the result to equal grouping everything at once.
  void join(std::vector<ChannelLog::Entry> entries);
  // Items in the order they were made.
  const std::vector<ChannelHistoryItem>& made() const { return items_; }
  // Indexes into made() of the items the last join created or changed.
  const std::vector<std::size_t>& touched() const { return touched_; }
  // The items newest first, as sorted() orders them, without copying them;
  // valid until the next join or clear.
  std::vector<const ChannelHistoryItem*> newestFirst() const;
  // The items the last join created or changed, in made() order; valid as
  // newestFirst() is.
  std::vector<const ChannelHistoryItem*> changed() const;
  // Items newest first.
  std::vector<ChannelHistoryItem> sorted() const;
  // Moves the items out, newest first, and starts empty.
  std::vector<ChannelHistoryItem> takeSorted();
  void clear();
  // Puts `entry` in place of the joined copy with its id; for a row the
  // log rewrote in place without touching what grouping reads (a
  // measurement read late). False when no item holds that id.
  bool replaceCopy(const ChannelLog::Entry& entry);

 private:
  void add(ChannelLog::Entry entry);
  void make(ChannelLog::Entry entry);
  void receive(std::size_t index, ChannelLog::Entry entry);
  void index(std::size_t index);
  // Puts the touched items in their places in order_; items from `known`
  // on are new.
  void reorder(std::size_t known);
  bool newer(std::size_t a, std::size_t b) const;

  std::vector<ChannelHistoryItem> items_;
  std::vector<QString> identities_;  // of each item's selected copy
  std::vector<std::size_t> touched_;
  // Indexes into items_, oldest first (newest first read backwards, equal
  // times then in the order made).
  std::vector<std::size_t> order_;
  QSet<QString> markers_;
  QHash<QString, std::vector<std::size_t>> byCandidate_;
  QHash<QString, std::vector<std::size_t>> byIdentity_;
  QHash<QString, int> plainIds_;
};

// Newest item first.
std::vector<ChannelHistoryItem> groupChannelHistory(std::vector<ChannelLog::Entry> entries);

}  // namespace tandrel::desktop
