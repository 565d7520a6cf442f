#pragma once

// The hub's shared-folder state: the decision maker over the folder's files,
// the index that scans the folder on its own thread, the listings waiting
// for a scan or a transfer, what is being sent to whom, the operator's open
// approvals and the pacing of refusals. The hub owns one and keeps the
// library's operations as members; everything here is touched on the GUI
// thread only, and every table a station on the air can grow is bounded.

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/services/file_library.h"
#include "core/services/station_action_service.h"
#include "desktop/engine/services/library_index.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/profile/stamped_settings.h"

namespace tandrel {
class FsqEngine;
class Ax25ApplicationSession;
namespace hx48 {
class Hx48ServiceSession;
}
}  // namespace tandrel

namespace tandrel::desktop {

class EngineController;

// The session a library request came on and its answer goes back on.
using LibrarySessionRef =
    std::variant<std::monostate, FsqEngine*, Ax25ApplicationSession*, hx48::Hx48ServiceSession*>;

// "zvk-fsq", "ax1200", "zvk-hx48", or empty when no session is known.
QString libraryBearerKey(const LibrarySessionRef& session);
transport::FileLibraryConfig libraryConfigFrom(const SharedFilesSettings& settings);
// Whether the folder is advertised: sharing on, a folder, and for the allow
// list audience a list that names someone.
bool libraryAdvertised(const SharedFilesSettings& settings);
// The listing text of the rows that fit in `limit` bytes (the asker throws a
// longer one away); `left` gets how many rows did not fit.
std::string libraryListingText(const std::vector<transport::FileLibraryListedEntry>& rows, std::size_t limit,
                               std::size_t* left);
// Whether the file on disk is still the one indexed (size, time, canonical path).
bool libraryFileUnchanged(const transport::FileLibraryEntry& entry);

// The host a session's station-action service asks about the shared folder.
class LibraryActionHost final : public StationActionLibraryHost {
 public:
  LibraryActionHost(EngineController* engine, LibrarySessionRef on) : owner(engine), session(on) {}
  Tdn2ActionStatus library_list(std::string_view station, bool relayed) override;
  Tdn2ActionStatus library_fetch(std::string_view station, bool relayed, std::uint16_t index,
                                 std::uint32_t fingerprint) override;
  EngineController* owner;
  LibrarySessionRef session;
};

class LibraryService {
 public:
  using Clock = std::chrono::steady_clock;

  // A granted listing whose file waits for the next scan.
  struct AwaitingIndex {
    std::uint64_t refresh = 0;
    QString station;
    LibrarySessionRef session;
    std::uint64_t epoch = 0;
    QString path;
    Clock::time_point queuedAt{};
    bool fsqRequest = false;
  };
  // A filled listing file waiting to be handed to a transfer.
  struct PendingSend {
    QString station;
    QString path;
    std::uint64_t bytes = 0;
    LibrarySessionRef session;
  };
  // A listing or shared file being sent, keyed by its transfer.
  struct Serving {
    QString station;  // trimmed, lower case
    QString name;     // empty for a listing
    std::uint64_t bytes = 0;
    QString tempFile;  // the listing file to delete at the end
  };
  // A fetch held for the operator.
  struct Approval {
    QString station;
    transport::FileLibraryEntry entry;
    bool fsqRequest = false;
    LibrarySessionRef session;
  };

  // The incoming transfer that carries a list this station asked for.
  struct ListingTransfer {
    std::string station;
    std::string bearer;
    std::uint32_t objectId = 0;
    std::uint32_t sessionId = 0;
    // Cancelled by the sender to be offered again: waits for the new offer
    // of the same object.
    bool suspended = false;
    bool sameTransfer(const ListingTransfer& other) const {
      return station == other.station && bearer == other.bearer && objectId == other.objectId &&
             sessionId == other.sessionId;
    }
  };
  // This station's ask for another station's list, until the list arrives,
  // the answer refuses, or the deadline passes.
  struct ListingWait {
    Clock::time_point askedAt{};
    Clock::time_point deadline{};
    std::uint64_t sequence = 0;
    std::string bearer;  // "fsq", "ax1200" or "hx48"
    std::optional<ListingTransfer> transfer;
  };
  // A list asked of a station, remembered past its wait so that a file
  // named like a list from it is known for one.
  struct AskedListing {
    Clock::time_point askedAt{};
    std::string bearer;
  };

  // A file this station asked another for, remembered so its arrival is
  // known as a download (and never published).
  struct RequestedDownload {
    std::string station;
    QString name;
    std::uint16_t index = 0;
    std::uint32_t fingerprint = 0;
    std::chrono::system_clock::time_point askedAt{};
  };
  struct FetchAttempt {
    std::uint16_t index = 0;
    std::uint32_t fingerprint = 0;
    Clock::time_point askedAt{};
    bool retried = false;
    std::uint64_t requestRef = 0;
  };
  struct UnansweredFetch {
    std::uint16_t index = 0;
    std::uint32_t fingerprint = 0;
    QString name;
    Clock::time_point askedAt{};
  };
  static constexpr std::size_t kMaxRequestedDownloads = 64;
  static constexpr std::size_t kMaxSolicitedArrivals = 256;
  static constexpr std::size_t kMaxUnansweredPerStation = 16;
  static constexpr std::size_t kMaxAskedListings = 256;
  static constexpr std::size_t kMaxRetiredListingTransfers = 384;

  static constexpr std::size_t kMaxRefusalStations = 256;
  // Beyond these the service answers busy, whatever `library/concurrent`
  // says: each approval is a question box, each waiting listing a file.
  static constexpr std::size_t kMaxApprovals = 8;
  static constexpr std::size_t kMaxWaitingListings = 16;
  // The largest listing an asking station reads.
  static constexpr std::size_t kListingLimit = 524288;
  static constexpr std::chrono::seconds kRefusalPause{60};

  explicit LibraryService(std::function<void()> onIndexBuilt);

  // Whether the settings offer the shared folder to others, read again only
  // when the settings file may have changed: the station's own capability
  // records ask every second.
  StampedSettings<bool> folderOffered;

  // Hands a new index result to the decision maker; true when it was new.
  bool applyIndex();
  void noteScanProgress();
  std::optional<int> offeredCount() const;
  // At most one refusal per station a minute, and a bounded memory of them.
  bool mayRefuse(const QString& key, Clock::time_point now);
  // The waiting listings the last delivered scan covers, out of the list.
  std::vector<AwaitingIndex> takeCoveredListings();
  bool waitingListingsFull() const { return listingsAwaitingIndex.size() + pendingListingSends.size() >= kMaxWaitingListings; }
  // The serving of a transfer: by bearer and id, or for an empty bearer the
  // first with that id. Null when there is none.
  std::map<std::pair<QString, std::uint64_t>, Serving>::iterator findServing(const QString& bearer, std::uint64_t id);
  // Drops every transient record and its files; the approval ids that were
  // open, lowest first.
  std::vector<std::uint64_t> reset();

  transport::FileLibraryService files;
  LibraryIndex index;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  // The shared-files settings as last read: the Files page's refresh and
  // the listing requests of the air read them in a turn, where waiting for
  // a settings write still with the writer held the window.
  StampedSettings<SharedFilesSettings> sharedSettings;
  QString folder;
  bool subfolders = false;
  std::uint64_t appliedIndexRevision = 0;
  std::uint64_t epoch = 0;
  std::uint64_t lastScanProgressTicks = 0;
  Clock::time_point lastScanProgressAt{};
  std::vector<AwaitingIndex> listingsAwaitingIndex;
  std::map<std::uint64_t, PendingSend> pendingListingSends;
  std::uint64_t nextListingSendId = 1;
  std::map<QString, Clock::time_point> refusalTimes;
  std::map<std::pair<QString, std::uint64_t>, Serving> servings;
  std::map<std::uint64_t, Approval> approvals;
  std::uint64_t nextApprovalId = 1;
  // Replaces the starter of a listing transfer (tests); returns the
  // transfer id, or 0 with an error text.
  std::function<std::uint64_t(const QString& station, const QString& path, QString* error)> fileSender;
  // The hosts of the running sessions; made at the radio start, gone at the stop.
  std::unique_ptr<LibraryActionHost> primaryHost;
  std::unique_ptr<LibraryActionHost> companionAxHost;
  std::unique_ptr<LibraryActionHost> companionHxHost;
  void dropHosts() {
    primaryHost.reset();
    companionAxHost.reset();
    companionHxHost.reset();
  }
  // The asking side: keyed by station, trimmed and lower case. Only the
  // operator opens a wait, so the air cannot grow this.
  std::map<std::string, ListingWait> listingWaits;
  std::uint64_t nextListingSequence = 1;
  std::map<std::string, AskedListing> askedListings;
  // Transfers of lists no longer waited for: their later events are
  // swallowed, so a late list never reaches the page.
  std::vector<ListingTransfer> retiredListingTransfers;
  // Too many retired transfers to tell them apart: no list is expected
  // until the library is reset.
  bool listingTransfersOverflowed = false;
  // Keeps a copy of the wait's transfer among the retired ones.
  void retireListingTransfer(const ListingWait& wait);
  std::vector<RequestedDownload> requestedDownloads;
  std::set<std::pair<std::string, std::uint32_t>> solicitedArrivals;
  bool requestedDownloadsLoaded = false;
  std::map<std::string, FetchAttempt> fetchAttempts;
  std::map<std::string, std::deque<UnansweredFetch>> unansweredFetches;
  SharedFilesRegistry evidence;
  // Rows of the last listing that did not fit.
  std::size_t lastListingLeftOut = 0;
};

}  // namespace tandrel::desktop
