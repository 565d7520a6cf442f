#pragma once

// The hub's file-transfer bookkeeping: what each outgoing transfer reads,
// what a staged file is for, which history row an AX.25 file request or an
// incoming AX.25 transfer has, the per-station reception memories and the
// cached list of transfer rows. Everything here is touched on the GUI thread
// only; every map the air can grow is bounded.

#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fsq/fsq_mode.h"
#include "desktop/stores/memory/file_history_store.h"

namespace tandrel::transport {
struct ZvkFileTransferSnapshot;
}

namespace tandrel::desktop {

// One file-transfer row, whatever the waveform carried it. The names in the
// comments are what the waiting list and the request turns called the
// fields before the rows of every waveform met here.
struct AxTransferItem {
  QString id;           // "zvk-"/"hxf-" + number, an AX.25 row id, or a stored record's id
  QString peer;         // was `station`
  QString fileName;
  QString displayName;  // the advertised name of a stored record, else fileName
  QString mimeType;
  QString localPath;    // the file on this station
  QString sourcePath;   // the file an outgoing transfer reads
  QString detail;       // AX.25: delivery detail; stored record: its transport key
  bool incoming = false;
  bool active = false;  // was `live`
  bool paused = false;
  std::uint64_t requestId = 0;
  std::uint32_t confirmedBlocks = 0;  // was `blocksConfirmed`
  std::uint32_t totalBlocks = 0;
  std::optional<std::uint64_t> sizeBytes;
  // 0 offered, 5 failed, 6 cancelled, 7 under way, 8 completed, 9 offered again.
  std::int32_t state = 0;
  std::chrono::system_clock::time_point at{};
  std::optional<std::uint8_t> retries;
  std::uint8_t attempt = 0;       // was `offerTry`
  std::uint8_t attemptLimit = 0;  // was `offerTries`
  std::optional<std::chrono::steady_clock::time_point> lastActivity;  // was `latestActivity`
  bool parityRecovered = false;
  std::uint32_t objectId = 0;
  std::uint32_t sentBlocks = 0;        // was `blocksSent`
  std::uint64_t framesSent = 0;        // was `bytesSent` (data transmitted)
  std::uint64_t framesRepeated = 0;    // was `framesResent`
  std::optional<double> rateBps;
  QString mode;
  std::uint8_t purpose = 0;  // a FilePurpose
  bool published = false;
};

// A live reliable transfer of a snapshot as a row (no id, source or mode yet).
AxTransferItem zvk_live_transfer_item(const transport::ZvkFileTransferSnapshot& snapshot,
                                      std::chrono::system_clock::time_point now);

// The file an outgoing reliable transfer reads; it counts only while the
// stored file's name is the one the transfer reports, so a transfer id that
// a restarted service reuses for another file finds nothing.
QString zvk_outgoing_source(const std::map<std::pair<QString, std::uint64_t>, QString>& sources,
                            const QString& waveformKey, std::uint64_t transferId, const std::string& fileName);

// Whether `path` lies inside `folder` (a folder is not inside itself).
// Letter case counts where the file system tells names apart by case.
bool path_is_under(const QString& path, const QString& folder);
std::filesystem::path fs_path(const QString& text);
// The first 8 bytes of the SHA-256 of the whole file.
std::optional<std::vector<std::uint8_t>> receipt_prefix_of(const QString& path);

// The path of a published arrival, looked up through the record ids of its
// repeated attempts (base, base#2, ... stopping at the first missing id).
QString published_row_path(const FileHistoryStore& store, const std::string& sender, std::uint32_t transferId,
                           std::optional<std::uint32_t> sessionId);

// "fsq", "hx48" or "ax1200" for a waveform or transport label.
std::string mail_body_bearer(const std::string& label);
// "zvk-library-" + at least one byte + ".lst", exactly.
bool shared_folder_listing_filename(const std::string& name);


class FileTransferService {
 public:
  static constexpr std::size_t kPurposeLimit = 256;
  static constexpr std::size_t kStationMemoryLimit = 256;
  static constexpr std::size_t kFailedIncomingLimit = 512;
  static constexpr std::size_t kTransferMapLimit = 4096;

  // (waveform key, transfer id) -> the file read.
  std::map<std::pair<QString, std::uint64_t>, QString> zvkOutgoingSources;
  std::map<QString, FilePurpose> outgoingPurposes;
  std::map<std::uint64_t, std::string> axFileRowIds;
  std::uint64_t axRequestCounter = 1;
  std::map<std::pair<std::string, std::uint32_t>, std::string> incomingTransferIds;
  std::map<std::string, std::optional<FsqMode>> fsqFileReceptionModes;
  std::map<std::string, std::string> hxFileFrameProfiles;
  std::set<std::uint64_t> pausedAxRequests;
  std::uint64_t waitingTrafficGeneration = 0;
  std::uint64_t serviceStoreGeneration = 0;
  // Ids of the stored failed incoming records, oldest first.
  std::deque<std::string> failedIncoming;
  // What the bounds above dropped.
  std::uint64_t dropped = 0;
  // AX.25 file rows, kept up from the history journal, so that listing them
  // need not walk every row; the history revision they are good for.
  mutable std::set<std::string> axFileRows;
  mutable std::optional<std::uint64_t> axFileRowsRevision;
  std::uint64_t stagedNoteCounter = 0;
  // An AX.25 arrival is reported twice, by either side first; the note lets
  // the second report reuse the record the first one wrote.
  struct CarriedArrivalNote {
    std::string historyId;
    bool fromAxFileEvent = false;
    std::chrono::steady_clock::time_point notedAt{};
  };
  std::map<std::pair<std::string, std::uint32_t>, CarriedArrivalNote> carriedArrivals;
  // (sender, transfer id) -> where a received file was published.
  std::map<std::pair<std::string, std::uint32_t>, QString> publishedPaths;

  void notePurpose(const QString& absolutePath, FilePurpose purpose);
  FilePurpose purposeOf(const QString& absolutePath) const;
  void noteFsqReception(const std::string& station, std::optional<FsqMode> mode);
  void noteHxProfile(const std::string& station, const std::string& profile);
  void noteOutgoingSource(const QString& key, std::uint64_t id, const QString& path);
  void noteAxFileRow(std::uint64_t requestId, const std::string& rowId);
  void noteIncomingTransferId(const std::pair<std::string, std::uint32_t>& key, const std::string& id);
  // A failed incoming record was filed; returns the ids of the oldest that
  // pass the bound, for the caller to remove from the store.
  std::vector<std::string> noteFailedIncoming(const std::string& id);
  // A staged note's path, unique within the process even within one millisecond.
  QString stagedNotePath(const QString& folder, const QString& baseName, std::int64_t nowMs);

  // The cached list of rows and the key it was built under.
  struct RowsCache {
    std::uint64_t pumpTurn = 0;
    std::uint64_t historyRevision = 0;
    std::uint64_t fileHistoryRevision = 0;
    std::uint64_t serviceGeneration = 0;
    std::uint64_t controls = 0;
    int primary = 0;
    const void* store = nullptr;
    std::vector<AxTransferItem> rows;
  };
  mutable std::optional<RowsCache> rowsCache;
  // The rows of the stored records, rebuilt only when the records or the
  // bin change, not on every pump turn.
  struct StoredRows {
    std::uint64_t fileHistoryRevision = 0;
    std::uint64_t serviceGeneration = 0;
    std::size_t binned = 0;
    const void* store = nullptr;
    std::vector<AxTransferItem> rows;
  };
  mutable std::optional<StoredRows> storedRows;
  // Digest prefixes of received files, so that the receipt operations on one
  // arrival (publish, put away, consume) hash it once; an entry counts only
  // while the file keeps its size and time.
  struct Digest {
    qint64 size = 0;
    qint64 modifiedMs = 0;
    std::vector<std::uint8_t> prefix;
  };
  static constexpr std::size_t kDigestLimit = 64;
  mutable std::map<QString, Digest> digests;
  std::optional<std::vector<std::uint8_t>> digestOf(const QString& path) const;
  void noteMoved(const QString& from, const QString& to) const;
};

}  // namespace tandrel::desktop
