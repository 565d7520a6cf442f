#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/pages/common/ack_pairing.h"

namespace tandrel::desktop {

class ChatsView;

// A row time as a local date and time, to the millisecond, in the zone the
// page last read (shownZone()).
QDateTime rowTime(WallTime t);
// The system's time zone as the page last read it. A time in this zone keeps
// its offset, so reading or comparing it does not ask the system's zone
// again, as a local time does each time (tzset, and stat calls on the zone
// file when TZ is unset).
const QTimeZone& shownZone();
// Reads the system's zone again; a refresh calls it once, so a change of
// zone shows from the next refresh on.
void readShownZone();
// The present moment in shownZone().
QDateTime shownNow();

// What the index files one history row under.

// The index keeps one of these a row, so it is kept small: the shown time
// is read from `at` instead of kept beside it, the flags sit together at
// the end (spread between the wider fields, each took eight bytes), and the
// signal figure and the link station, which most rows lack, take eight
// bytes each.
struct ConversationRowFacts {
  WallTime at{};
  QStringList threads;  // own name removed
  QString sender;
  std::uint64_t slot = 0;
  QString signalStation;
  OptionalReal snrDb;
  SharedText linkStation;
  double linkFigure = 0.0;
  QStringList members;  // own name kept
  std::optional<acks::PairingKey> pairingKey;
  QString station;
  std::uint64_t filedAt = 0;  // the index's change number when the row was last filed
  bool chat = false;
  bool incoming = false;
  bool snrAboveRange = false;
  bool mailboxLetter = false;  // a received mailbox message: the list counts the unread ones
  // Reached this station through a relay: filed under its origin (`station`)
  // as heard via the relay, with no figure; the figure is the relay's.
  bool relayedArrival = false;

  QDateTime time() const { return rowTime(at); }
};

struct ConversationThreadSummary {
  QDateTime lastAt;
  QDateTime lastFromPeerAt;
  QDateTime lastIncomingChatAt;
  bool hasChat = false;
  QDateTime lastChatAt;
  QString preview;
  std::optional<std::uint64_t> lastIncomingChatSlot;
  std::optional<FsqMode> lastIncomingChatMode;  // the mode that slot was heard in
  std::uint64_t changeNumber = 0;
};

// A station's newest reception: its figure, or for a station heard only
// through a relay, the relay (`via`, may be empty) and no figure.
struct ConversationSignal {
  QDateTime at;
  std::optional<double> snrDb;
  bool snrAboveRange = false;
  bool relayed = false;
  QString via;
};

// A row's place in one of the index's sets: its time in ns and its id, which
// is the key of its facts in the index's `rows` (a row sits in several sets,
// and an id copy in each cost more than the rest of the entry).
struct ConversationRowPoint {
  std::int64_t at = 0;
  const RowId* id = nullptr;
  bool operator<(const ConversationRowPoint& other) const {
    return at != other.at ? at < other.at : *id < *other.id;
  }
};

// An ordered set of row places, read as a std::set is, kept in sorted runs
// of a few hundred: a tree node a place took 64 bytes where a place in a run
// takes 16, and a row sits in about eight sets. Changes are in time order
// mostly, at the end of the last run.
class ConversationRowSet {
  using Run = std::vector<ConversationRowPoint>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = ConversationRowPoint;
    using difference_type = std::ptrdiff_t;
    using pointer = const ConversationRowPoint*;
    using reference = const ConversationRowPoint&;
    const_iterator() = default;
    reference operator*() const { return (*runs_)[run_][at_]; }
    pointer operator->() const { return &(*runs_)[run_][at_]; }
    const_iterator& operator++() {
      if (++at_ == (*runs_)[run_].size()) {
        ++run_;
        at_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    const_iterator& operator--() {
      if (at_ == 0) {
        --run_;
        at_ = (*runs_)[run_].size();
      }
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --*this;
      return was;
    }
    bool operator==(const const_iterator& other) const { return run_ == other.run_ && at_ == other.at_; }

   private:
    friend class ConversationRowSet;
    const_iterator(const std::vector<Run>* runs, std::size_t run, std::size_t at) : runs_(runs), run_(run), at_(at) {}
    const std::vector<Run>* runs_ = nullptr;
    std::size_t run_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  // False when the place was there already.
  bool insert(const ConversationRowPoint& point);
  // How many places left: 0 or 1.
  std::size_t erase(const ConversationRowPoint& point);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const_iterator begin() const { return const_iterator(&runs_, 0, 0); }
  const_iterator end() const { return const_iterator(&runs_, runs_.size(), 0); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

 private:
  static constexpr std::size_t kRunMost = 512;
  // The run that holds or would hold the place: the first whose last place
  // is not before it, else the last run.
  std::size_t runFor(const ConversationRowPoint& point) const;

  std::vector<Run> runs_;
  std::size_t size_ = 0;
};

// The Chats page's incremental index over the history: every row filed
// under its conversations, members, stations and pairing key, and the
// summaries of what a change touched.
class ConversationIndex {
 public:
  using RowPoint = ConversationRowPoint;
  using RowSet = ConversationRowSet;
  using FactsFunction = std::function<ConversationRowFacts(const SlotMessage&)>;
  using PreviewFunction = std::function<QString(const SlotMessage&, const QString&)>;

  // False when nothing had to be done.
  bool update(const ChatsView& engine, const QString& key, const FactsFunction& facts,
              const PreviewFunction& preview);
  void reset();

  std::uint64_t memberChangedAt(const QString& member) const;
  std::vector<std::string> memberRowIds(const QString& member) const;
  std::vector<std::string> stationRowIds(const QString& station) const;
  // The station's rows newest first (of equal times the later id first),
  // until `visit` says to stop: a question for the newest row of some kind
  // reads the few rows after it, not the whole station.
  void visitStationRowsNewestFirst(const QString& station, const std::function<bool(const std::string&)>& visit) const;

  bool built = false;
  QString indexKey;
  std::uint64_t historyCursor = 0;
  std::uint64_t changeNumber = 0;
  // By the hub's own id of each row: the key shares the row's text.
  std::unordered_map<RowId, ConversationRowFacts, SharedTextHash, std::equal_to<>> rows;
  std::map<QString, RowSet> threadRows;
  std::map<QString, RowSet> signalRows;
  std::map<std::string, RowSet> linkRows;
  std::set<QString> dirtyThreads;
  std::set<QString> dirtySignals;
  std::set<std::string> dirtyLinks;
  std::map<QString, RowSet> memberRows;
  std::map<QString, std::uint64_t> memberChanges;
  std::set<QString> dirtyMembers;
  std::map<acks::PairingKey, RowSet> pairingRows;
  std::map<acks::PairingKey, acks::Pairing> pairings;
  std::set<acks::PairingKey> dirtyPairingKeys;
  std::set<std::string> acknowledgedIds;
  std::set<std::string> receiptIds;
  std::set<std::string> mailboxLetterIds;
  std::map<QString, RowSet> stationRows;
  std::map<QString, ConversationThreadSummary> threadSummaries;
  std::map<QString, ConversationSignal> stationSignals;
  std::map<std::string, StoredLinkFigure> linkFigures;
  std::uint64_t fullRebuilds = 0;
  std::uint64_t rowsFiled = 0;
  // The conversation and station keys updates re-summarised since a reader
  // last took them, or every key after a full rebuild; the list redraws only these.
  std::set<QString> touchedKeys;
  bool touchedAll = true;

 private:
  // The rows of a thread that give its summary, so a summary reads the
  // newest of each instead of walking the thread.
  struct ThreadParts {
    RowSet chat;
    RowSet incomingChat;
    RowSet fromPeer;
  };

  // Files the row at `place` in the sets (the hub's rowPlace: its time, or
  // where it arrived when it is stamped ahead of the clock).
  void fileRow(const RowId& id, ConversationRowFacts facts, WallTime place);
  void unfileRow(const std::string& id);
  // The row's place in the sets as it was filed.
  ConversationRowPoint pointOf(const RowId& id, const ConversationRowFacts& facts) const;
  void summarizeThread(const ChatsView& engine, const QString& key, const PreviewFunction& preview);
  void summarizeSignal(const ChatsView& engine, const QString& station);
  void summarizeLink(const std::string& station);
  void pairKey(const ChatsView& engine, const acks::PairingKey& key);
  void summarizeMembers(const QString& member);
  void clearContents();

  std::map<QString, ThreadParts> threadParts;
  // The few rows filed at a place other than their time, in ns.
  std::unordered_map<std::string, std::int64_t> placedApart;
  QStringList lastThreads;
  QStringList lastMembers;
};

}  // namespace tandrel::desktop
