// Before any Qt header: it names a member "slots", which Qt defines away.
#include "core/fsq/multi_channel_session.h"

#include "desktop/stores/mail/mailbox_folder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <filesystem>

#include "core/ax25/path_safety.h"

namespace tandrel::desktop::mailbox {
namespace {

// Counted in UTF-8 bytes, not characters. The same limit serves the name check, the containment
// check and the suggested save name: 128 bytes pass and 129 do not.
constexpr std::uint64_t kMailboxNameLimit = 128;

std::filesystem::path fs_path(const QString& path) { return std::filesystem::path(path.toStdWString()); }

// The two dot tests refuse "." and ".." as well as hidden names, and the byte test lets through
// nothing outside the safe set. A name refused here can still be read through the folder listing
// in existingEntryPath.
bool mailbox_plain_name(const std::string& name) {
  if (name.empty() || name.size() > kMailboxNameLimit) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return transport::is_safe_component_byte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return !transport::is_reserved_device_name(name);
}

// A symbolic link, or a link to a folder (what a junction is elsewhere).
bool mailbox_is_link(const QString& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(fs_path(path), ec);
  return !ec && status.type() == std::filesystem::file_type::symlink;
}

bool mailbox_exists(const QString& path) {
  std::error_code ec;
  // The status is that of the link itself, not of its target, so a link whose target is gone still
  // counts as present and loadEntries does not rename a file onto it.
  const auto status = std::filesystem::symlink_status(fs_path(path), ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// True for an empty text too, because there is then nothing to find.
bool mailbox_only_line_feeds(const std::string& text) { return text.find_first_not_of('\n') == std::string::npos; }

bool mailbox_line_start(const std::string& text, std::size_t p) { return p == 0 || text[p - 1] == '\n'; }

// Only matches at a line start count. The search resumes one byte further on, so overlapping
// matches are all listed: "a\na\n" in "a\na\na\n" gives 0 and 2. An empty needle gives none, as it
// would otherwise match everywhere.
std::vector<std::size_t> letter_starts(const std::string& text, const std::string& needle) {
  std::vector<std::size_t> out;
  if (needle.empty() || needle.size() > text.size()) return out;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
    if (mailbox_line_start(text, p)) out.push_back(p);
  }
  return out;
}

// The caller must keep start + count within the text, since the bytes are taken by pointer without
// a check. A count of zero gives the digest of no bytes.
QString digest_of(const std::string& text, std::size_t start, std::size_t count) {
  const QByteArray bytes(text.data() + start, static_cast<qsizetype>(count));
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Bytes that are not valid UTF-8 come back as replacement characters, so the text, and every
// offset later counted in it, can differ from the bytes on disk.
std::string mailbox_utf8_round_trip(const QByteArray& bytes) { return QString::fromUtf8(bytes).toUtf8().toStdString(); }

}  // namespace

// An empty result means refusal. The file need not exist, so the result serves for a new entry as
// well.
QString entryPath(const QString& folder, const QString& name) {
  if (folder.isEmpty() || name.isEmpty()) return {};
  if (!mailbox_plain_name(name.toUtf8().toStdString())) return {};
  const QString base = QDir::cleanPath(QDir(folder).absolutePath());
  const QString candidate = base + QLatin1Char('/') + name;
  if (!transport::is_contained_component_path(fs_path(base), fs_path(candidate), kMailboxNameLimit)) return {};
  // Opening a link would read or write its target, which may lie outside the folder.
  if (mailbox_is_link(candidate)) return {};
  return candidate;
}

QString existingEntryPath(const QString& folder, const QString& name) {
  if (folder.isEmpty() || name.isEmpty()) return {};
  const QString plain = entryPath(folder, name);
  if (!plain.isEmpty()) return mailbox_exists(plain) ? plain : QString();
  if (mailbox_plain_name(name.toUtf8().toStdString())) return {};  // refused for being a link
  const QFileInfoList files =
      QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDir::Unsorted);
  for (const QFileInfo& info : files) {
    if (info.fileName() != name) continue;
    if (info.isSymLink() || !info.isFile()) return {};
    return info.absoluteFilePath();
  }
  return {};
}

// The ending is added only when ".txt" occurs nowhere in the name: "notes" becomes "notes.txt",
// while "notes.txt.old" stays. Nothing is sanitized, so the result may not be a plain name and is
// looked up with existingEntryPath.
std::string legacyEntryName(const std::optional<std::string>& name, const std::string& fallback) {
  std::string chosen = name && !name->empty() ? *name : fallback;
  if (chosen.find(".txt") == std::string::npos) chosen += ".txt";
  return chosen;
}

QString entryFileFor(const QString& folder, const std::optional<std::string>& name, const std::string& fallback,
                     const WallTime& when) {
  const QString current = QString::fromStdString(mailbox_entry_name(name, fallback));
  const QString legacy = QString::fromStdString(legacyEntryName(name, fallback));
  if (legacy != current) {
    const QString old = existingEntryPath(folder, legacy);
    if (!old.isEmpty()) {
      const QDateTime modified = QFileInfo(old).lastModified();
      const std::int64_t when_ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
      // The old file is kept in use unless it was last changed more than two seconds before the
      // given time. With a time of 10000 ms, a file changed at 8000 is returned and one changed at
      // 7999 is passed over.
      if (modified.isValid() && modified.toMSecsSinceEpoch() + 2000 >= when_ms) return old;
    }
  }
  return entryPath(folder, current);
}

QString suggestedSaveName(const QString& wanted, const QString& fallback) {
  return QString::fromStdString(
      transport::sanitize_path_component(wanted.toStdString(), fallback.toStdString(), kMailboxNameLimit));
}

std::vector<std::pair<std::string, std::string>> loadEntries(const QString& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  QDir dir(folder);
  const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.txt")}, QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
  for (const QFileInfo& info : files) {
    if (info.isSymLink() || !info.isFile()) continue;
    QString name = info.fileName();
    QString path = info.absoluteFilePath();
    if (!mailbox_plain_name(name.toUtf8().toStdString())) {
      const QString renamed = QString::fromStdString(mailbox_entry_name(name.toStdString(), std::string()));
      const QString target = entryPath(folder, renamed);
      // Renames only onto a free name, so no other entry is replaced. If that fails, the letter is
      // still loaded under its old name and path.
      if (!target.isEmpty() && !mailbox_exists(target) && QFile::rename(path, target)) {
        path = target;
        name = renamed;
      }
    }
    QFile file(path);
    // Text mode turns CRLF into a single line feed, which the line-start searches rely on. A file
    // that cannot be opened is left out of the result.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) continue;
    out.emplace_back(name.toStdString(), mailbox_utf8_round_trip(file.readAll()));
  }
  return out;
}

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readEntry(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  return mailbox_utf8_round_trip(file.readAll());
}

bool writeEntry(const QString& folder, const std::string& name, const std::string& text) {
  if (text.size() > kEntryCapBytes) {
    qWarning("mailbox: refusing to write %zu bytes to one entry (cap %zu)", text.size(), kEntryCapBytes);
    return false;
  }
  const QString path = entryPath(folder, QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  if (path.isEmpty()) {
    qWarning("mailbox: refusing an entry name that is not one plain file in the mailbox folder");
    return false;
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  // The bytes go to a temporary file that takes the entry's place at the commit, so a failure
  // before that leaves the old entry as it was.
  QSaveFile file(path);
  // Unbuffered: a buffered write's failure would only come at the commit,
  // which does not look at it and puts a file cut short in place.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

// The closing line feed makes the next letter appended begin at a line start, the only place
// findLetter looks. An empty body becomes a single line feed.
std::string letterText(const std::string& body) {
  if (body.empty() || body.back() != '\n') return body + '\n';
  return body;
}

std::optional<std::size_t> findLetter(const std::string& file, const std::string& letter,
                                      const std::uint64_t& bytesAfter, const std::vector<std::string>& others) {
  // Bare line feeds would match at almost any blank line, so such a letter has no place that could
  // be told apart.
  if (mailbox_only_line_feeds(letter)) return std::nullopt;
  std::vector<bool> claimed(file.size(), false);
  const auto free_at = [&](std::size_t p, std::size_t n) {
    return std::none_of(claimed.begin() + static_cast<std::ptrdiff_t>(p),
                        claimed.begin() + static_cast<std::ptrdiff_t>(p + n), [](bool b) { return b; });
  };
  std::vector<const std::string*> claimants;
  for (const std::string& other : others) {
    if (!mailbox_only_line_feeds(other)) claimants.push_back(&other);
  }
  // Longest first: a long letter holding a short one claims its own text first.
  std::stable_sort(claimants.begin(), claimants.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* other : claimants) {
    for (std::size_t p : letter_starts(file, *other)) {
      // Each other letter claims its first free match and no more, so two equal letters claim two
      // places. In "a\nb\nb\n" the other letter "a\nb\n" claims bytes 0 to 3, which leaves "b\n"
      // only the match at 4.
      if (!free_at(p, other->size())) continue;
      std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(p),
                claimed.begin() + static_cast<std::ptrdiff_t>(p + other->size()), true);
      break;
    }
  }
  std::vector<std::size_t> candidates;
  for (std::size_t p : letter_starts(file, letter)) {
    if (free_at(p, letter.size())) candidates.push_back(p);
  }
  if (candidates.empty()) return std::nullopt;
  for (std::size_t c : candidates) {
    // The count of bytes after the letter chooses between equal copies: in "hi\nhi\nbye\n" (10
    // bytes), "hi\n" with 4 bytes after it is the copy at 3. When no copy fits the count, the last
    // free one is taken.
    if (c + letter.size() + bytesAfter == file.size()) return c;
  }
  return candidates.back();
}

// Only the lengths and digests of the text around the letter are kept. For a 10-byte file, offset
// 3 and length 3 give 3 bytes before and 4 after; an offset past the end is clamped to it.
LetterPlace placeOf(const std::string& file, const std::uint64_t& offset, const std::uint64_t& length) {
  const std::size_t start = std::min<std::size_t>(offset, file.size());
  const std::size_t end = std::min<std::uint64_t>(file.size(), offset + length);
  LetterPlace place;
  place.beforeBytes = static_cast<std::int64_t>(start);
  place.beforeDigest = digest_of(file, 0, start);
  place.afterBytes = static_cast<std::int64_t>(file.size() - end);
  place.afterDigest = digest_of(file, end, file.size() - end);
  return place;
}

bool letterInPlace(const std::string& file, const LetterPlace& place, const std::string& letter) {
  if (place.beforeBytes < 0 || place.afterBytes < 0) return false;
  const auto before = static_cast<std::size_t>(place.beforeBytes);
  const auto after = static_cast<std::size_t>(place.afterBytes);
  // Must come before the comparisons, which read these ranges. The file may be longer than the
  // sum, so text appended since does not matter.
  if (file.size() < before + after + letter.size()) return false;
  return file.compare(before, letter.size(), letter) == 0 && digest_of(file, 0, before) == place.beforeDigest &&
         digest_of(file, before + letter.size(), after) == place.afterDigest;
}

std::size_t placeIn(const std::string& file, const LetterPlace& place) {
  const std::size_t offset = place.beforeBytes < 0 ? 0 : static_cast<std::size_t>(place.beforeBytes);
  const std::size_t after = place.afterBytes < 0 ? 0 : static_cast<std::size_t>(place.afterBytes);
  // An offset inside a line is not used, as a letter put there would split that line.
  const bool usable = offset <= file.size() && mailbox_line_start(file, offset);
  const bool head_matches = usable && digest_of(file, 0, offset) == place.beforeDigest;
  // Nothing followed the letter, so only the text before it can confirm the place; otherwise it
  // goes to the end.
  if (place.afterBytes <= 0) return head_matches ? offset : file.size();
  if (head_matches && file.size() >= offset + after && digest_of(file, offset, after) == place.afterDigest) {
    return offset;
  }
  // The letter belongs just before the text that followed it.
  for (std::size_t p = after > file.size() ? 0 : file.size() - after;; --p) {
    if (mailbox_line_start(file, p) && p + after <= file.size() && digest_of(file, p, after) == place.afterDigest) {
      return p;
    }
    // The index is unsigned, so the loop must stop here before the decrement wraps.
    if (p == 0) break;
  }
  return head_matches ? offset : file.size();
}

std::string mergedEntry(const std::string& current, const std::string& binned) {
  if (binned.empty() || findLetter(current, binned, 0, {})) return current;
  if (current.empty()) return binned;
  // The binned text already holds all of the current one, so appending would repeat it.
  if (findLetter(binned, current, 0, {})) return binned;
  std::string merged = current;
  // Without this the binned text would continue the last line: "a" and "b\n" must give "a\nb\n".
  if (merged.back() != '\n') merged += '\n';
  merged += binned;
  return merged;
}

}  // namespace tandrel::desktop::mailbox
