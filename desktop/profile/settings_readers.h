#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <vector>

namespace tandrel::desktop {

// A stored value a reader could not use: the key, the text found and what is
// used instead. Pages list them so the operator sees what Save will write.
struct SettingsValueNote {
  QString key;
  QString stored;
  QString shown;
  friend bool operator==(const SettingsValueNote&, const SettingsValueNote&) = default;
};
using SettingsValueNotes = std::vector<SettingsValueNote>;

// The one set of readers for the profile's values, shared by every page and
// the main window so a bad value reads the same everywhere. An absent key
// gives the fallback silently; a present value of the wrong type gives the
// fallback and a note.
// true, false, 1 or 0.
bool readSettingBool(const QSettings& settings, const QString& key, bool fallback,
                     SettingsValueNotes* notes = nullptr);
// A whole number; one outside low..high is clamped to the nearer end.
int readSettingInt(const QSettings& settings, const QString& key, int fallback, int low, int high,
                   SettingsValueNotes* notes = nullptr);
// One of the given words, compared exactly.
QString readSettingWord(const QSettings& settings, const QString& key, const QString& fallback,
                        const QStringList& words, SettingsValueNotes* notes = nullptr);

// "key: “stored” shows as shown" lines, one per note, plain text.
QString settingsValueNotesText(const SettingsValueNotes& notes);

}  // namespace tandrel::desktop
