/*
 * Turns the shared-folder settings into a library configuration and keeps the state behind
 * answering requests for that folder. A finished index reaches the decision maker through
 * applyIndex(), which acts once per revision; listings that had to wait for a scan are then
 * released by takeCoveredListings(). Listing text is cut to a byte limit before it is encoded. The
 * tables are plain members shared with the owner, so reset() must delete the temporary files they
 * name before it clears them.
 */
#include "desktop/engine/services/library_service.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace tandrel::desktop {

QString libraryBearerKey(const LibrarySessionRef& session) {
  // The case numbers are positions in LibrarySessionRef, so reordering that variant changes the
  // answer here. A null session pointer gives an empty key, the same as no session.
  switch (session.index()) {
    case 1: return std::get<1>(session) ? QStringLiteral("zvk-fsq") : QString();
    case 2: return std::get<2>(session) ? QStringLiteral("ax1200") : QString();
    case 3: return std::get<3>(session) ? QStringLiteral("zvk-hx48") : QString();
    default: return {};
  }
}

transport::FileLibraryConfig libraryConfigFrom(const SharedFilesSettings& settings) {
  using transport::FileLibraryAudience;
  transport::FileLibraryConfig config;
  config.enabled = settings.enabled && !settings.folder.trimmed().isEmpty();
  // Values other than 0 and 2 fall to heard, so an unknown setting does not open the folder to
  // everyone.
  config.audience = settings.audience == 0   ? FileLibraryAudience::everyone
                    : settings.audience == 2 ? FileLibraryAudience::listed
                                             : FileLibraryAudience::heard;
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  for (const QString& part : settings.allowlist.split(separators, Qt::SkipEmptyParts)) {
    const QString call = part.trimmed().toLower();
    if (!call.isEmpty()) config.allow_list.push_back(call.toUtf8().toStdString());
  }
  config.auto_serve = settings.autoServe;
  config.approval_for_heard = false;
  config.max_file_bytes = settings.maximumFileBytes();
  // Negative settings become 0 before the unsigned cast, which would otherwise wrap to a huge
  // allowance. 5 MB gives 5242880 bytes, computed in 64 bits.
  config.max_period_bytes = static_cast<std::uint64_t>(std::max(0, settings.mbPerDay)) * 1048576U;
  config.max_period_files = static_cast<std::uint32_t>(std::max(0, settings.filesPerDay));
  config.max_concurrent = static_cast<std::uint32_t>(std::max(0, settings.concurrent));
  config.min_interval_s = static_cast<std::uint32_t>(std::max(0, settings.minIntervalS));
  config.period_minutes = 1440;
  return config;
}

bool libraryAdvertised(const SharedFilesSettings& settings) {
  const transport::FileLibraryConfig config = libraryConfigFrom(settings);
  return config.enabled && (settings.audience != 2 || !config.allow_list.empty());
}

namespace {

std::size_t decimalDigits(std::uint64_t value) {
  // Starts at one because zero is still written as one digit.
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

std::string libraryListingText(const std::vector<transport::FileLibraryListedEntry>& rows, std::size_t limit,
                               std::size_t* left) {
  // "ZVK-LIBRARY-LIST/1\nEntries: N\n\n", then "index fingerprint size name\n".
  const auto header = [](std::size_t count) { return 19 + 9 + decimalDigits(count) + 2; };
  std::size_t body = 0;
  std::size_t fit = 0;
  for (const transport::FileLibraryListedEntry& row : rows) {
    // Counts each separator and the newline: index 1, size 2048 and name a.txt take
    // 1+1+8+1+4+1+5+1 = 22 bytes. With the 31-byte header for one entry the listing needs 53.
    const std::size_t line = decimalDigits(row.index) + 1 + 8 + 1 + decimalDigits(row.size) + 1 + row.name.size() + 1;
    // The header is measured for the count including this row, since going from 9 to 10 entries
    // adds a digit. Stopping at the first misfit keeps the result an unbroken run from the start,
    // even if a later row is shorter.
    if (header(fit + 1) + body + line > limit) break;
    body += line;
    ++fit;
  }
  if (left) *left = rows.size() - fit;
  if (fit == rows.size()) return transport::encode_library_listing(rows);
  return transport::encode_library_listing(
      std::vector<transport::FileLibraryListedEntry>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(fit)));
}

bool libraryFileUnchanged(const transport::FileLibraryEntry& entry) {
  const QString path = QString::fromUtf8(entry.path.data(), static_cast<qsizetype>(entry.path.size()));
  const QFileInfo info(path);
  // The canonical path must equal the indexed one, so a path that now leads through a symbolic
  // link to another file fails even when size and time match.
  return info.exists() && info.isFile() && static_cast<std::uint64_t>(info.size()) == entry.size &&
         info.lastModified().toMSecsSinceEpoch() == entry.modified_ms && info.canonicalFilePath() == path;
}

LibraryService::LibraryService(std::function<void()> onIndexBuilt) : index(std::move(onIndexBuilt)) {}

bool LibraryService::applyIndex() {
  if (index.revision == appliedIndexRevision) return false;
  appliedIndexRevision = index.revision;
  // An unbuilt index is reported as unavailable, which is different from a built index with no
  // files.
  if (!index.built) {
    files.set_entries_unavailable();
  } else {
    files.set_entries(index.entries);
  }
  return true;
}

void LibraryService::noteScanProgress() {
  const std::uint64_t ticks = index.scanProgress.load();
  // The time moves only when the counter does, so a stalled scan shows as an ageing
  // lastScanProgressAt.
  if (ticks == lastScanProgressTicks) return;
  lastScanProgressTicks = ticks;
  lastScanProgressAt = clock();
}

std::optional<int> LibraryService::offeredCount() const {
  if (!index.built) return std::nullopt;
  return static_cast<int>(index.entries.size());
}

bool LibraryService::mayRefuse(const QString& key, Clock::time_point now) {
  if (key.isEmpty()) return false;
  for (auto it = refusalTimes.begin(); it != refusalTimes.end();) {
    // Entries dated after now are dropped too, or they would block their station for longer than
    // the pause.
    if (now - it->second >= kRefusalPause || it->second > now) {
      it = refusalTimes.erase(it);
    } else {
      ++it;
    }
  }
  // A full table refuses new stations rather than evicting one, which would lose that station's
  // pacing. A refusal at 0 s blocks another at 59 s and allows it at 60 s.
  if (refusalTimes.count(key) || refusalTimes.size() >= kMaxRefusalStations) return false;
  refusalTimes.emplace(key, now);
  return true;
}

std::vector<LibraryService::AwaitingIndex> LibraryService::takeCoveredListings() {
  std::vector<AwaitingIndex> ready;
  std::vector<AwaitingIndex> rest;
  // Both halves keep their queue order. Listings handed out are no longer known to reset(), so
  // their files become the caller's to remove.
  for (AwaitingIndex& waiting : listingsAwaitingIndex) {
    (waiting.refresh <= index.deliveredRefresh ? ready : rest).push_back(std::move(waiting));
  }
  listingsAwaitingIndex = std::move(rest);
  return ready;
}

std::map<std::pair<QString, std::uint64_t>, LibraryService::Serving>::iterator LibraryService::findServing(
    const QString& bearer, std::uint64_t id) {
  const auto exact = servings.find({bearer, id});
  // A named bearer never falls back to another one, because ids are unique only together with the
  // bearer. No match is servings.end().
  if (exact != servings.end() || !bearer.isEmpty()) return exact;
  return std::find_if(servings.begin(), servings.end(), [id](const auto& serving) { return serving.first.second == id; });
}

std::vector<std::uint64_t> LibraryService::reset() {
  ++epoch;
  for (const auto& [id, send] : pendingListingSends) QFile::remove(send.path);
  pendingListingSends.clear();
  for (const AwaitingIndex& waiting : listingsAwaitingIndex) QFile::remove(waiting.path);
  listingsAwaitingIndex.clear();
  for (const auto& [key, serving] : servings) {
    // Only listings carry a temporary file; for a shared file the field is empty and the
    // operator's own file stays.
    if (!serving.tempFile.isEmpty()) QFile::remove(serving.tempFile);
  }
  servings.clear();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, approval] : approvals) ids.push_back(id);
  approvals.clear();
  return ids;
}

void LibraryService::retireListingTransfer(const ListingWait& wait) {
  if (!wait.transfer) return;
  for (const ListingTransfer& retired : retiredListingTransfers) {
    if (retired.sameTransfer(*wait.transfer)) return;
  }
  if (retiredListingTransfers.size() >= kMaxRetiredListingTransfers) {
    // The transfer is not stored once the table is full; the flag records that the retired list is
    // incomplete.
    listingTransfersOverflowed = true;
    return;
  }
  retiredListingTransfers.push_back(*wait.transfer);
}

}  // namespace tandrel::desktop
