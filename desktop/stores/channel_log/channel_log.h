#pragma once

// The channel log: one row per line that a receiver decoded, a transmitter
// sent or the station wrote itself, kept in "channel.sqlite" with the
// evidence behind each row as compact JSON.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/fsq/monitor_stream.h"
#include "core/station/transport_messages.h"

namespace tandrel::desktop {

struct ChannelLogUnstoredClears;

// Packet evidence of an AX1200 or HX48 row.
struct Ax25PacketRecord {
  std::uint8_t bearer = 0;  // 0 AX1200, 1 HX48
  std::int32_t eventType = 3;
  std::int32_t applicationProfile = 1;
  QString source;
  QString destination;
  QString body;
  QString detail;
  QString path;
  QString physicalProfile;
  std::uint64_t messageId = 0;
  std::uint32_t sessionId = 0;
  std::uint32_t objectId = 0;
  std::uint32_t fragmentIndex = 0;
  std::uint32_t fragmentCount = 0;
  std::uint8_t deliveryMode = 0;
  std::uint8_t presentation = 0;
  std::uint8_t control = 0;
  std::uint8_t pid = 0;
  std::uint8_t protocolVersion = 0;
  bool fcsValid = false;
  bool aprsWrapper = false;
  bool partial = false;
  bool gapBefore = false;
  bool repaired = false;
  bool fecRecovered = false;
  bool recoveredOuterFcs = false;
  bool adaptiveFallbackUsed = false;
  bool duplicateSuppressed = false;
  std::uint8_t traffic = 0;
  std::uint8_t direction = 0;  // 1 transmitted, 2 received
  bool admitted = false;
  bool rejected = false;
  std::uint32_t frameBytes = 0;
  std::uint32_t payloadBytes = 0;
  std::optional<double> snrDb;
  bool snrAboveRange = false;
  std::uint64_t measuredFrame = 0;  // HX48 frame a late signal reading belongs to
  QByteArray signalReportMetrics;
  QByteArray capabilityRecord;
  std::uint8_t rxBranch = 0;

  friend bool operator==(const Ax25PacketRecord&, const Ax25PacketRecord&) = default;
};

// A note the station writes about its own handling of a request.
struct ChannelLocalNote {
  QString station;
  QString destination;
  QString request;
  QString outcome;
  bool held = false;

  friend bool operator==(const ChannelLocalNote&, const ChannelLocalNote&) = default;
};

struct ChannelLogClearing;
struct ChannelLogQueuedRows;
class BackgroundWriter;

class ChannelLog {
 public:
  // Row kinds as stored.
  static constexpr std::int32_t kKindOther = 0;
  static constexpr std::int32_t kKindOverheard = 1;
  static constexpr std::int32_t kKindReceived = 2;
  static constexpr std::int32_t kKindTransmitted = 3;
  static constexpr std::int32_t kKindDivider = 4;
  static constexpr std::int32_t kKindRejected = 5;

  // The page loads ask for at most this many rows at once.
  static constexpr int kLoadLimit = 4000;

  struct Entry {
    std::uint64_t id = 0;  // assigned by the database
    std::uint64_t slot = 0;
    std::int32_t kind = 0;
    std::int64_t atMs = 0;
    QString text;
    QString speed;
    std::uint64_t head = 0;
    double centerHz = 0.0;
    // At most one of the four is stored; observation wins, then packet,
    // then note, then a non-empty identity.
    std::optional<MonitorCandidateObservation> observation;
    std::optional<Ax25PacketRecord> packet;
    std::optional<ChannelLocalNote> localNote;
    QString localIdentity;
    // Summary of an FSQ observation, filled only by the summary loads.
    bool hasSummary = false;
    QString sender;
    QString destination;
    QString body;
    std::int32_t disposition = 1;
    std::uint32_t reasonFlags = 0;
    std::uint8_t assuranceClass = 0;
    std::uint8_t senderRecovery = 0;
    std::uint8_t logicalIntegrity = 0;
    bool knownCallsign = false;
    bool assuranceUpgrade = false;
    std::uint8_t frameShape = 0;
    std::uint8_t routingScope = 0;
    std::uint8_t routingDisposition = 0;
    bool destinationPresent = false;
    bool destinationApplicable = false;
    std::optional<transport::ChannelCandidateKey> candidateKey;
  };

  explicit ChannelLog(const QString& path);
  ~ChannelLog();
  ChannelLog(const ChannelLog&) = delete;
  ChannelLog& operator=(const ChannelLog&) = delete;

  bool available() const;
  // A whole copy of the log as this store reads it, what waits for the
  // writer committed first, made at `path` (which must not exist).
  bool copyTo(const QString& path);
  std::uint64_t revision() const;
  std::uint64_t destructiveRevision() const;

  // Writing, retention and clearing.
  void append(const std::vector<Entry>& entries);
  // With a writer, append keeps its rows in memory, where every load of
  // this log sees them at once, and leaves their commit to the writer's
  // thread; the clears, the purge, a late reading and ownReader commit what
  // waits first. Without one (null), append commits at once. Leaving a
  // writer commits what waits for it.
  void setBackgroundWriter(BackgroundWriter* writer);
  // Appends since the open whose commit is over (see failedCommits for
  // those that failed).
  std::uint64_t appendsCommitted() const;
  void purgeExpired(int hours);
  void clear(std::uint64_t slot);
  void clearAll();
  void clearBearerSlot(const QString& waveform, int slot);
  bool applyLateReading(std::uint64_t measuredFrame, std::optional<double> snrDb,
                        bool aboveRange, std::int64_t notBeforeMs);
  // The ids of the rows rewritten in place (by a late reading) after
  // `revision`, a value revision() gave, oldest first, each once; nullopt
  // when more were rewritten since than the log keeps track of, so that a
  // copy of the log must be read again whole.
  std::optional<std::vector<std::uint64_t>> rewrittenSince(std::uint64_t revision) const;

  // Reading back.
  std::vector<Entry> loadSummaries(int hours, std::uint64_t afterId, int limit,
                                   std::uint64_t beforeId) const;
  std::vector<Entry> loadAfter(std::uint64_t afterId, int hours, int limit) const;
  std::vector<Entry> loadBefore(std::uint64_t beforeId, int hours, int limit) const;
  std::vector<Entry> load(std::uint64_t slot, int hours) const;
  std::vector<Entry> loadAll(int hours) const;
  std::optional<Entry> loadDetailed(std::uint64_t id) const;

  // What a reader on a connection of its own needs: the file, and a count
  // that rises each time a clear or purge has hidden or deleted rows in it.
  // The path is empty while the log is unavailable or not in write-ahead
  // mode, where a second reader would hold the station's writes back.
  struct OwnReader {
    QString path;
    std::shared_ptr<const std::atomic<std::uint64_t>> clearsMade;
    // The deletions the file does not hold as pending yet; their rows are
    // hidden all the same.
    std::shared_ptr<ChannelLogUnstoredClears> unstored;
  };
  OwnReader ownReader() const;
  // loadAll's rows that are at or after notBeforeMs (ms since 1970), read on
  // a read-only connection of the caller's own, so from any thread, without
  // holding back the log's own writes. The rows a clear or purge has hidden
  // are left out; when one is made during the read, the read is done again.
  static std::vector<Entry> loadAllOnOwnConnection(const OwnReader& reader, int hours, std::int64_t notBeforeMs);
  // Run by each read of loadAllOnOwnConnection inside its snapshot, before
  // the rows are read.
  static void setOwnReadHookForTest(std::function<void()> hook);
  std::vector<Entry> loadDetailedForCandidate(const transport::ChannelCandidateKey& key) const;

  // Failures that would otherwise go unseen; the diagnostics read them.
  std::uint64_t failedInserts() const;
  std::uint64_t failedCommits() const;

  // Deletions too large for one statement are hidden from the loads at once
  // and deleted in slices on a thread of the log's own: statements of
  // clearSliceRows() rows until the slice's time is spent. A deletion counts
  // as pending until the GUI thread's event loop has been told it is done.
  // These count, size and (for tests) pace or hold the slices.
  std::size_t pendingClearsForTest() const;
  static void setClearSliceForTest(int rows, std::chrono::microseconds turn,
                                   std::chrono::microseconds rest = std::chrono::microseconds(0));
  // Holds the slicer's storing of new deletions (a close still stores them).
  static void holdClearStoresForTest(bool held);
  static void holdClearSlicesForTest(bool held);
  // A file of more rows than this leaves the indexes it lacks and the
  // repair of the rows written since its last open to the slicer; whether
  // that work is still to be told done.
  static void setOpenInlineRowsForTest(std::int64_t rows);
  bool openWorkPendingForTest() const;
  static int clearSliceRows();
  static std::chrono::microseconds clearTurn();

  void checkpointNowForTest();
  std::uint64_t checkpointsDoneForTest() const;
  std::uint64_t openIdCeilingForTest() const;
  QString connectionNameForTest() const;

 private:
  friend struct ChannelLogClearing;
  friend struct ChannelLogQueuedRows;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The line written into every slot at radio start.
QString channelDividerText(const QDateTime& when);
// The note of an HX48 transmit-profile change.
QString channelHxProfileChangeText(int oldMode, int oldFec, int newMode, int newFec);
// The local-note row for an automatic-reply note key "station|command|outcome[|destination]".
std::optional<ChannelLog::Entry> channelAutoReplyNoteEntry(const QString& key, std::uint64_t slot,
                                                           std::int64_t atMs);

}  // namespace tandrel::desktop
