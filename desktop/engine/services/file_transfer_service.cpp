/*
 * Turns transfer snapshots into list rows, answers questions about file paths and names, and keeps
 * the bounded memories of FileTransferService. The note methods fill those memories as transfers
 * go on, and a full map is emptied whole to take a new key, so a lookup that finds nothing means
 * "not known now", not "never noted". Digests are kept by path and checked against size and time:
 * digestOf fills them and noteMoved carries one to a new path.
 */
#include "desktop/engine/services/file_transfer_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/ax25/sha256.h"
#include "core/services/zvk_file_transfer_manager.h"

namespace tandrel::desktop {

namespace {

// The length is passed along, so a zero byte inside the text does not cut it short; bytes that are
// not valid UTF-8 become replacement characters.
QString serviceText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

AxTransferItem zvk_live_transfer_item(const transport::ZvkFileTransferSnapshot& s,
                                      std::chrono::system_clock::time_point now) {
  AxTransferItem item;
  item.peer = serviceText(s.station).toUpper();
  item.fileName = serviceText(s.file_name);
  item.displayName = item.fileName;
  item.localPath = serviceText(s.local_path);
  item.incoming = !s.outgoing;
  // A settling transfer has done its work and waits only for its final event.
  item.active = s.active && !s.settling;
  item.paused = s.paused;
  item.confirmedBlocks = s.blocks_done;
  item.totalBlocks = s.block_count;
  item.sentBlocks = s.blocks_on_air;
  item.framesSent = s.data_transmitted;
  item.framesRepeated = s.repeats_transmitted;
  item.attempt = s.offer_attempt;
  item.attemptLimit = s.offer_attempts;
  item.lastActivity = s.last_activity;
  item.rateBps = s.rate;
  item.sizeBytes = s.file_size;
  item.objectId = s.object_id;
  // Stays unset for an incoming transfer, which keeps "no count" apart from a count of zero.
  if (s.outgoing) item.retries = s.retries;
  if (!s.outgoing) {
    item.state = 7;
  } else if (s.restart_pending) {
    item.state = 9;
  } else {
    item.state = s.was_accepted ? 7 : 0;
  }
  // A start of 0 stands for no start time, and the row then takes the caller's clock; otherwise it
  // would be dated 1970.
  item.at = s.started_ms != 0 ? std::chrono::system_clock::time_point(std::chrono::milliseconds(s.started_ms)) : now;
  return item;
}

QString zvk_outgoing_source(const std::map<std::pair<QString, std::uint64_t>, QString>& sources,
                            const QString& waveformKey, std::uint64_t transferId, const std::string& fileName) {
  const auto it = sources.find({waveformKey, transferId});
  if (it == sources.end()) return {};
  return QFileInfo(it->second).fileName().toUtf8().toStdString() == fileName ? it->second : QString();
}

bool path_is_under(const QString& path, const QString& folder) {
  if (path.isEmpty() || folder.isEmpty()) return false;
  const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  const QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
  constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
  constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
  // The closing slash keeps "/data/shared2" from counting as inside "/data/shared". A root folder
  // already ends in a slash, and a second one would match nothing.
  const QString prefix = f.endsWith(QLatin1Char('/')) ? f : f + QLatin1Char('/');
  return p.size() > prefix.size() && p.startsWith(prefix, kCase);
}

// Goes through UTF-16, which the path type converts itself, so on Windows a name never passes
// through the narrow code page.
std::filesystem::path fs_path(const QString& text) { return std::filesystem::path(text.toStdU16String()); }

std::optional<std::vector<std::uint8_t>> receipt_prefix_of(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  transport::ax25::Sha256 hash;
  QByteArray block;
  for (;;) {
    block = file.read(65536);
    // An empty block comes both at the end of the file and on a read error, and only error() tells
    // the two apart. Without that check a half-read file would yield the digest of its first part.
    // An empty file still gets a digest, that of no input.
    if (block.isEmpty()) {
      if (file.error() != QFileDevice::NoError) return std::nullopt;
      break;
    }
    hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.constData()),
                                              static_cast<std::size_t>(block.size())));
  }
  const auto digest = hash.finish();
  return std::vector<std::uint8_t>(digest.begin(), digest.begin() + 8);
}

QString published_row_path(const FileHistoryStore& store, const std::string& sender, std::uint32_t transferId,
                           std::optional<std::uint32_t> sessionId) {
  const std::string base = "zvkin-" + std::to_string(transferId) + "-" + sender;
  for (int n = 1; n <= 1000; ++n) {
    // For transfer 7 from "AB" the ids tried are zvkin-7-AB, zvkin-7-AB#2, zvkin-7-AB#3 and so on.
    // A record that exists but does not fit is stepped over, and the first that fits wins. Without
    // a session id any session fits, but the file must still be on disk.
    const auto record = store.find(n == 1 ? base : base + "#" + std::to_string(n));
    if (!record) break;
    if (record->incoming && record->published && (!sessionId || record->session_id == *sessionId) &&
        !record->local_path.isEmpty() && QFileInfo::exists(record->local_path)) {
      return record->local_path;
    }
  }
  return {};
}

// A label outside the two pairs comes back unchanged.
std::string mail_body_bearer(const std::string& label) {
  if (label == "zvk-fsq" || label == "fsq") return "fsq";
  if (label == "zvk-hx48" || label == "hx48") return "hx48";
  return label;
}

bool shared_folder_listing_filename(const std::string& name) {
  static const std::string head = "zvk-library-";
  static const std::string tail = ".lst";
  return name.size() >= head.size() + tail.size() && name.rfind(head, 0) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

void FileTransferService::notePurpose(const QString& absolutePath, FilePurpose purpose) {
  // Only a new path can empty the map. With 256 paths held, changing the purpose of one of them
  // keeps the rest, while a 257th path clears all 256, adds 256 to `dropped` and is then stored
  // alone.
  if (outgoingPurposes.size() > kPurposeLimit - 1 && !outgoingPurposes.count(absolutePath)) {
    dropped += outgoingPurposes.size();
    outgoingPurposes.clear();
  }
  outgoingPurposes[absolutePath] = purpose;
}

FilePurpose FileTransferService::purposeOf(const QString& absolutePath) const {
  if (absolutePath.isEmpty()) return FilePurpose::NoPurpose;
  const auto it = outgoingPurposes.find(absolutePath);
  return it == outgoingPurposes.end() ? FilePurpose::NoPurpose : it->second;
}

namespace {

// The same bound as in notePurpose, for the other maps. `limit` must be at least 1: at 0 the
// unsigned subtraction wraps round and the map would never be cleared.
template <typename Map, typename Key, typename Value>
void boundedPut(Map& map, const Key& key, Value value, std::size_t limit, std::uint64_t& dropped) {
  if (map.size() > limit - 1 && !map.count(key)) {
    dropped += map.size();
    map.clear();
  }
  map[key] = std::move(value);
}

}  // namespace

// A station noted with no mode still gets an entry, which differs from a station that has none. It
// also overwrites a mode noted earlier.
void FileTransferService::noteFsqReception(const std::string& station, std::optional<FsqMode> mode) {
  if (station.empty()) return;
  boundedPut(fsqFileReceptionModes, station, mode, kStationMemoryLimit, dropped);
}

void FileTransferService::noteHxProfile(const std::string& station, const std::string& profile) {
  if (station.empty()) return;
  boundedPut(hxFileFrameProfiles, station, profile, kStationMemoryLimit, dropped);
}

void FileTransferService::noteOutgoingSource(const QString& key, std::uint64_t id, const QString& path) {
  boundedPut(zvkOutgoingSources, std::make_pair(key, id), path, kTransferMapLimit, dropped);
}

void FileTransferService::noteAxFileRow(std::uint64_t requestId, const std::string& rowId) {
  boundedPut(axFileRowIds, requestId, rowId, kTransferMapLimit, dropped);
}

void FileTransferService::noteIncomingTransferId(const std::pair<std::string, std::uint32_t>& key,
                                                 const std::string& id) {
  boundedPut(incomingTransferIds, key, id, kTransferMapLimit, dropped);
}

std::vector<std::string> FileTransferService::noteFailedIncoming(const std::string& id) {
  std::vector<std::string> gone;
  if (id.empty()) return gone;
  failedIncoming.push_back(id);
  // With 512 ids held, one more pushes out the single oldest. The loop also brings a list that was
  // filled past the bound from elsewhere back down to it.
  while (failedIncoming.size() > kFailedIncomingLimit) {
    gone.push_back(failedIncoming.front());
    failedIncoming.pop_front();
    ++dropped;
  }
  return gone;
}

std::optional<std::vector<std::uint8_t>> FileTransferService::digestOf(const QString& path) const {
  const QFileInfo info(path);
  // Size and time are read before the hashing. If the file changes while it is read, the entry
  // keeps the older values, so the next call sees a mismatch and hashes again.
  const qint64 size = info.size();
  const qint64 modified = info.lastModified().toMSecsSinceEpoch();
  if (const auto it = digests.find(path);
      it != digests.end() && it->second.size == size && it->second.modifiedMs == modified) {
    return it->second.prefix;
  }
  auto prefix = receipt_prefix_of(path);
  // A failed read leaves no entry, so the next call tries the file again.
  if (!prefix) return std::nullopt;
  if (digests.size() >= kDigestLimit) digests.clear();
  digests[path] = Digest{size, modified, *prefix};
  return prefix;
}

// Call this after the move, because the size and time of `to` are read from the disk. The time is
// taken afresh, since the file may carry another one at its new place and digestOf would then
// reject the entry. A differing size drops the digest, and the next digestOf hashes the file.
void FileTransferService::noteMoved(const QString& from, const QString& to) const {
  const auto it = digests.find(from);
  if (it == digests.end()) return;
  Digest moved = it->second;
  digests.erase(it);
  const QFileInfo info(to);
  if (info.size() != moved.size) return;
  moved.modifiedMs = info.lastModified().toMSecsSinceEpoch();
  if (digests.size() >= kDigestLimit) digests.clear();
  digests[to] = std::move(moved);
}

QString FileTransferService::stagedNotePath(const QString& folder, const QString& baseName, std::int64_t nowMs) {
  // The millisecond alone is not unique: two notes of one name staged in one
  // millisecond would share a file, and the second would cut the first short.
  for (;;) {
    // With base name "note", time 5000 and a counter at 0 the name is note-5000-1.txt. The counter
    // rises on every try, so two calls differ even if the first file was never created; the check
    // on disk covers files left by an earlier run, whose counter also began at 0.
    const QString path = QStringLiteral("%1/%2-%3-%4.txt")
                             .arg(folder, baseName)
                             .arg(nowMs)
                             .arg(++stagedNoteCounter);
    if (!QFileInfo::exists(path)) return path;
  }
}

}  // namespace tandrel::desktop
