#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/station/wall_time.h"

// The FSQ mailbox entries other stations left for this station, one text
// file per entry in the profile's mailbox folder. Entry names come from the
// air, so every path is checked to be one plain file directly inside it.
namespace tandrel::desktop::mailbox {

inline constexpr std::size_t kEntryCapBytes = 16384;

// Where a letter sat in its entry file when it was taken out.
struct LetterPlace {
  std::int64_t beforeBytes = 0;
  QString beforeDigest;
  std::int64_t afterBytes = 0;
  QString afterDigest;
};

QString entryPath(const QString& folder, const QString& name);
QString existingEntryPath(const QString& folder, const QString& name);
std::string legacyEntryName(const std::optional<std::string>& name, const std::string& fallback);
QString entryFileFor(const QString& folder, const std::optional<std::string>& name, const std::string& fallback,
                     const WallTime& when);
QString suggestedSaveName(const QString& wanted, const QString& fallback);

std::vector<std::pair<std::string, std::string>> loadEntries(const QString& folder);
std::optional<std::string> readEntry(const QString& path);
bool writeEntry(const QString& folder, const std::string& name, const std::string& text);

std::string letterText(const std::string& body);
std::optional<std::size_t> findLetter(const std::string& file, const std::string& letter,
                                      const std::uint64_t& bytesAfter, const std::vector<std::string>& others);
LetterPlace placeOf(const std::string& file, const std::uint64_t& offset, const std::uint64_t& length);
bool letterInPlace(const std::string& file, const LetterPlace& place, const std::string& letter);
std::size_t placeIn(const std::string& file, const LetterPlace& place);
std::string mergedEntry(const std::string& current, const std::string& binned);

}  // namespace tandrel::desktop::mailbox
