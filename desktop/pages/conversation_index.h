#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/pages/ack_pairing.h"
#include "desktop/engine/reception_evidence.h"

namespace tandrel::desktop {

class EngineController;

// What the index files one history row under.
struct ConversationRowFacts {
  WallTime at{};
  QDateTime time;
  QStringList threads;  // own name removed
  QString sender;
  bool chat = false;
  bool incoming = false;
  std::uint64_t slot = 0;
  QString signalStation;
  std::optional<double> snrDb;
  bool snrAboveRange = false;
  std::string linkStation;
  double linkFigure = 0.0;
  QStringList members;  // own name kept
  std::optional<acks::PairingKey> pairingKey;
  QString station;
  bool mailboxLetter = false;  // a received mailbox message: the list counts the unread ones
  std::uint64_t filedAt = 0;    // the index's change number when the row was last filed
};

struct ConversationThreadSummary {
  QDateTime lastAt;
  QDateTime lastFromPeerAt;
  QDateTime lastIncomingChatAt;
  bool hasChat = false;
  QDateTime lastChatAt;
  QString preview;
  std::optional<std::uint64_t> lastIncomingChatSlot;
  std::uint64_t changeNumber = 0;
};

struct ConversationSignal {
  QDateTime at;
  std::optional<double> snrDb;
  bool snrAboveRange = false;
};

// The Chats page's incremental index over the history: every row filed
// under its conversations, members, stations and pairing key, and the
// summaries of what a change touched.
class ConversationIndex {
 public:
  // A row's place in a set: its time in ns and its id, which is the key of
  // its facts in `rows` (a row sits in several sets, and an id copy in each
  // cost more than the rest of the entry).
  struct RowPoint {
    std::int64_t at = 0;
    const std::string* id = nullptr;
    bool operator<(const RowPoint& other) const { return at != other.at ? at < other.at : *id < *other.id; }
  };
  using RowSet = std::set<RowPoint>;
  using FactsFunction = std::function<ConversationRowFacts(const SlotMessage&)>;
  using PreviewFunction = std::function<QString(const SlotMessage&, const QString&)>;

  // False when nothing had to be done.
  bool update(const EngineController& engine, const QString& key, const FactsFunction& facts,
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
  std::unordered_map<std::string, ConversationRowFacts> rows;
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

  void fileRow(const std::string& id, ConversationRowFacts facts);
  void unfileRow(const std::string& id);
  void summarizeThread(const EngineController& engine, const QString& key, const PreviewFunction& preview);
  void summarizeSignal(const QString& station);
  void summarizeLink(const std::string& station);
  void pairKey(const EngineController& engine, const acks::PairingKey& key);
  void summarizeMembers(const QString& member);
  void clearContents();

  std::map<QString, ThreadParts> threadParts;
};

}  // namespace tandrel::desktop
