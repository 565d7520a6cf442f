/*
 * Reads single profile values as a bool, a bounded whole number or one of a set of words, and
 * never writes to the settings. An absent key returns the fallback at once; a value that can't be
 * used as stored is replaced and, if the caller passed a list, recorded as a note.
 * settingsValueNotesText then turns the collected notes into lines for display.
 */
#include "desktop/profile/settings_readers.h"

#include <QCoreApplication>
#include <QVariant>

#include <limits>

namespace tandrel::desktop {

namespace {

// QSettings reads an INI value with unquoted commas as a string list, and toString() on a list of
// several gives nothing, so the parts are joined to show the operator what was found.
QString settingsReaderStored(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
  return value.toString();
}

void settingsReaderNote(SettingsValueNotes* notes, const QString& key, const QVariant& stored, const QString& shown) {
  if (notes) notes->push_back({key, settingsReaderStored(stored), shown});
}

}  // namespace

bool readSettingBool(const QSettings& settings, const QString& key, bool fallback, SettingsValueNotes* notes) {
  if (!settings.contains(key)) return fallback;
  const QVariant value = settings.value(key);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // INI values arrive as text, while ones set in this process may still carry their own type. The
  // match is exact: "True" or a number such as 2 gives the fallback and a note.
  const QString text = value.typeId() == QMetaType::QString ? value.toString() : QString();
  if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
  if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
  if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong) {
    const qlonglong number = value.toLongLong();
    if (number == 0 || number == 1) return number == 1;
  }
  settingsReaderNote(notes, key, value, fallback ? QStringLiteral("true") : QStringLiteral("false"));
  return fallback;
}

int readSettingInt(const QSettings& settings, const QString& key, int fallback, int low, int high,
                   SettingsValueNotes* notes) {
  if (!settings.contains(key)) return fallback;
  const QVariant value = settings.value(key);
  bool ok = false;
  // Text may have spaces around it, but "1.5" or an empty string fails. A list leaves ok false and
  // so takes the fallback.
  const qlonglong number = value.typeId() == QMetaType::QString ? value.toString().trimmed().toLongLong(&ok)
                           : value.canConvert<qlonglong>() && value.typeId() != QMetaType::QStringList
                               ? value.toLongLong(&ok)
                               : 0;
  if (!ok) {
    settingsReaderNote(notes, key, value, QString::number(fallback));
    return fallback;
  }
  // Checked in 64 bits before the cast, so 5000000000 becomes high instead of wrapping. The
  // fallback itself is not clamped.
  if (number < low || number > high) {
    const int clamped = number < low ? low : high;
    settingsReaderNote(notes, key, value, QString::number(clamped));
    return clamped;
  }
  return static_cast<int>(number);
}

QString readSettingWord(const QSettings& settings, const QString& key, const QString& fallback,
                        const QStringList& words, SettingsValueNotes* notes) {
  if (!settings.contains(key)) return fallback;
  const QVariant value = settings.value(key);
  const QString text = value.typeId() == QMetaType::QString ? value.toString() : QString();
  if (words.contains(text)) return text;
  settingsReaderNote(notes, key, value, fallback);
  return fallback;
}

QString settingsValueNotesText(const SettingsValueNotes& notes) {
  QStringList lines;
  for (const SettingsValueNote& note : notes) {
    // All three go in with one arg() call, so a stored text containing %3 is shown as it is and
    // not filled in.
    lines << QCoreApplication::translate("SettingsReaders", "%1: “%2” shows as %3")
                 .arg(note.key, note.stored, note.shown);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace tandrel::desktop
