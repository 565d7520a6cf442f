/*
 * Loads the file-sharing choices into one value, saves them, and derives from them whether files
 * are served, where published files go and from whom, and what the pages say. Missing keys take
 * defaults, and the numeric limits get their lower bounds on reading only, since save() writes
 * them as held. The publish subfolder passes the same name check on reading, saving and use, so a
 * value set directly in the struct is checked too.
 */
#include "desktop/engine/services/shared_files_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/size_text.h"
#include "desktop/profile/callsign_list.h"

namespace tandrel::desktop {

namespace {

// The context string is part of the translation lookup; changing it would leave these texts
// untranslated.
QString sharedText(const char* text) { return QCoreApplication::translate("shared_files", text); }

}  // namespace

SharedFilesSettings SharedFilesSettings::load() {
  const AppSettings settings;
  return read(settings);
}

SharedFilesSettings SharedFilesSettings::read(const QSettings& s) {
  SharedFilesSettings r;
  r.enabled = s.value(QStringLiteral("library/enabled"), false).toBool();
  r.folder = s.value(QStringLiteral("library/folder")).toString().trimmed();
  r.audience = s.value(QStringLiteral("library/audience"), 1).toInt();
  r.allowlist = s.value(QStringLiteral("library/allowlist")).toString().trimmed();
  r.autoServe = s.value(QStringLiteral("library/auto"), true).toBool();
  r.publishFrom = s.value(QStringLiteral("library/publish_from")).toString().trimmed();
  const QString mode = s.value(QStringLiteral("library/publish_mode")).toString();
  if (mode == QLatin1String("none")) {
    r.publishMode = 0;
  } else if (mode == QLatin1String("listed")) {
    r.publishMode = 1;
  } else if (mode == QLatin1String("everyone")) {
    r.publishMode = 2;
  } else {
    // A missing or unknown mode is settled by the list: with entries it means listed stations,
    // without them nobody. It never becomes everyone.
    r.publishMode = r.publishFrom.isEmpty() ? 0 : 1;
  }
  r.publishSubfolder =
      sharedFilesPublishSubfolder(s.value(QStringLiteral("library/publish_subfolder"), QStringLiteral("Received")).toString());
  r.subfolders = s.value(QStringLiteral("library/subfolders"), false).toBool();
  // Negative limits become 0. The default applies to a missing key only; text that is no number
  // reads as 0.
  r.maxFileKb = std::max(0, s.value(QStringLiteral("library/max_file_kb"), 256).toInt());
  r.mbPerDay = std::max(0, s.value(QStringLiteral("library/mb_per_day"), 1).toInt());
  r.filesPerDay = std::max(0, s.value(QStringLiteral("library/files_per_day"), 20).toInt());
  r.concurrent = std::max(0, s.value(QStringLiteral("library/concurrent"), 1).toInt());
  r.minIntervalS = std::max(0, s.value(QStringLiteral("library/min_interval_s"), 10).toInt());
  // The floor is 5 seconds, so a stored 0 gives 5, not the default 120.
  r.approvalTimeoutS = std::max(5, s.value(QStringLiteral("library/approval_timeout_s"), 120).toInt());
  return r;
}

void SharedFilesSettings::save() const {
  AppSettings s;
  s.setValue(QStringLiteral("library/enabled"), enabled);
  s.setValue(QStringLiteral("library/folder"), QDir::fromNativeSeparators(folder.trimmed()));
  s.setValue(QStringLiteral("library/audience"), audience);
  s.setValue(QStringLiteral("library/allowlist"), allowlist.trimmed());
  s.setValue(QStringLiteral("library/auto"), autoServe);
  s.setValue(QStringLiteral("library/publish_from"), publishFrom.trimmed());
  // The mode is stored as a word, and any value but 1 or 2 as "none". That explicit word lets
  // publishing stay off while the list keeps its entries, which read() would otherwise take as
  // listed.
  s.setValue(QStringLiteral("library/publish_mode"),
             publishMode == 2 ? QStringLiteral("everyone") : publishMode == 1 ? QStringLiteral("listed")
                                                                                : QStringLiteral("none"));
  s.setValue(QStringLiteral("library/publish_subfolder"), sharedFilesPublishSubfolder(publishSubfolder));
  s.setValue(QStringLiteral("library/subfolders"), subfolders);
  s.setValue(QStringLiteral("library/max_file_kb"), maxFileKb);
  s.setValue(QStringLiteral("library/mb_per_day"), mbPerDay);
  s.setValue(QStringLiteral("library/files_per_day"), filesPerDay);
  s.setValue(QStringLiteral("library/concurrent"), concurrent);
  s.setValue(QStringLiteral("library/min_interval_s"), minIntervalS);
  s.setValue(QStringLiteral("library/approval_timeout_s"), approvalTimeoutS);
  // Writes the values out now instead of leaving it to Qt's later automatic sync.
  s.sync();
}

bool SharedFilesSettings::served() const { return enabled && !folder.trimmed().isEmpty(); }

// With audience 2 and an empty allow list nobody could be admitted, so the station does not
// advertise, though served() stays true.
bool SharedFilesSettings::advertisable() const {
  return served() && (audience != 2 || !allowlist.trimmed().isEmpty());
}

std::uint64_t SharedFilesSettings::maximumFileBytes() const {
  // Widened before multiplying, as a large int times 1024 would overflow. A negative value set
  // directly counts as 0 instead of wrapping to a huge limit; 256 gives 262144 bytes.
  return static_cast<std::uint64_t>(std::max(0, maxFileKb)) * 1024U;
}

QString SharedFilesSettings::publishFolder() const {
  const QString base = QDir::fromNativeSeparators(folder.trimmed());
  if (base.isEmpty()) return {};
  if (!subfolders) return base;
  // cleanPath drops a trailing slash, so "/srv/share/" with "Received" gives
  // "/srv/share/Received". Without subfolders the base folder itself is the target.
  return QDir::cleanPath(base) + QLatin1Char('/') + sharedFilesPublishSubfolder(publishSubfolder);
}

bool SharedFilesSettings::publishesFrom(const QString& station) const {
  switch (publishMode) {
    case 1: return sharedFilesPublishMatches(publishFrom, station);
    // Even with everyone admitted, a blank station name is refused.
    case 2: return !station.trimmed().isEmpty();
    default: return false;
  }
}

QString sharedFilesPublishSubfolder(const QString& name) {
  const QString n = name.trimmed();
  const auto refused = [](QChar c) { return c.unicode() < 32 || QStringLiteral("/\\:*?\"<>|").contains(c); };
  // Separators and ".." would lead out of the one level allowed; the other characters and a
  // trailing dot are not usable in Windows names. "a/b" thus becomes "Received", while "My files"
  // passes.
  if (n.isEmpty() || n == QLatin1String(".") || n == QLatin1String("..") || n.endsWith(QLatin1Char('.')) ||
      std::any_of(n.begin(), n.end(), refused)) {
    return QStringLiteral("Received");
  }
  return n;
}

QString sharedFilesElidedPath(const QString& path, int maximum) {
  if (maximum < 5 || path.size() <= maximum) return path;
  // The ellipsis takes one place and the tail gets the odd one: a maximum of 48 keeps 23
  // characters, the ellipsis and 24 more, so the end of the path stays visible.
  const int head = (maximum - 1) / 2;
  const int tail = maximum - head - 1;
  return path.left(head) + QChar(0x2026) + path.right(tail);
}

QString sharedFilesCountText(int count) {
  return count == 1 ? sharedText("1 file") : sharedText("%1 files").arg(count);
}

QString sharedFilesSizeText(std::uint64_t bytes) { return size_text(bytes); }

QString sharedFilesSummary(const SharedFilesSettings& settings, std::optional<int> offeredCount) {
  if (!settings.enabled) return sharedText("File sharing: Off");
  const QString folder = settings.folder.trimmed();
  if (folder.isEmpty()) return sharedText("File sharing: On, but no folder is chosen — nothing is offered");
  const QString shown = sharedFilesElidedPath(QDir::toNativeSeparators(folder), 48);
  if (offeredCount) {
    // Both values go in through one arg() call, so a "%1" inside the folder name is not replaced
    // in turn.
    return sharedText("File sharing: On · %1 offered · folder %2").arg(sharedFilesCountText(*offeredCount), shown);
  }
  return sharedText("File sharing: On · folder %1").arg(shown);
}

QStringList sharedFilesWarnings(const std::vector<transport::FileLibraryEntry>& entries,
                                const SharedFilesSettings& settings) {
  QStringList warnings;
  // A limit of 0 gives no warnings at all, rather than one for every file that is not empty.
  if (settings.maxFileKb <= 0) return warnings;
  const std::uint64_t limit = settings.maximumFileBytes();
  for (const auto& e : entries) {
    // A file exactly at the limit passes: with 256 KB, 262144 bytes is fine and 262145 is warned
    // about.
    if (e.size <= limit) continue;
    warnings << sharedText("%1 is over the %2 limit — a download will be refused")
                    .arg(QString::fromUtf8(e.name.data(), static_cast<qsizetype>(e.name.size())),
                         sharedFilesSizeText(limit));
  }
  return warnings;
}

bool sharedFilesPublishMatches(const QString& list, const QString& station) {
  return callsignListMatches(list, station);
}

}  // namespace tandrel::desktop
