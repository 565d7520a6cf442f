#pragma once

// The station's file-sharing choices, kept under the profile's library/ keys,
// and the words the pages show for them.

#include <QString>
#include <QStringList>

class QSettings;

#include <cstdint>
#include <optional>
#include <vector>

#include "core/services/file_library.h"

namespace tandrel::desktop {

struct SharedFilesSettings {
  bool enabled = false;
  QString folder;
  int audience = 1;  // 0 everyone, 1 stations heard, 2 only the allow list
  QString allowlist;
  bool autoServe = true;
  std::uint8_t publishMode = 0;  // 0 none, 1 listed stations, 2 everyone
  QString publishFrom;
  QString publishSubfolder = QStringLiteral("Received");
  bool subfolders = false;
  int maxFileKb = 256;
  int mbPerDay = 1;
  int filesPerDay = 20;
  int concurrent = 1;
  int minIntervalS = 10;
  int approvalTimeoutS = 120;

  static SharedFilesSettings load();
  // The same from settings already open.
  static SharedFilesSettings read(const QSettings& settings);
  void save() const;
  bool served() const;
  bool advertisable() const;
  std::uint64_t maximumFileBytes() const;
  QString publishFolder() const;
  bool publishesFrom(const QString& station) const;
};

// A safe one-level folder name; "Received" for anything else.
QString sharedFilesPublishSubfolder(const QString& name);
// Whether a callsign list (commas, semicolons or white space between entries)
// names a station. An entry without an SSID matches the callsign with any SSID;
// one with an SSID only that exact station. Case is ignored.
bool sharedFilesPublishMatches(const QString& list, const QString& station);
QString sharedFilesSummary(const SharedFilesSettings& settings, std::optional<int> offeredCount);
QStringList sharedFilesWarnings(const std::vector<transport::FileLibraryEntry>& entries,
                                const SharedFilesSettings& settings);
QString sharedFilesElidedPath(const QString& path, int maximum);
QString sharedFilesCountText(int count);
QString sharedFilesSizeText(std::uint64_t bytes);

}  // namespace tandrel::desktop
