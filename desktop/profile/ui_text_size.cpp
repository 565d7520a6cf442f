/*
 * Stores the interface text size under one key in workstation.ini and keeps the last value read in
 * a mutex-guarded cache, so repeated calls to savedTextSize() skip the file. Both writers drop the
 * cache before touching the file, and the next read fills it again. The raw pair below bypasses
 * the cache and the key parsing.
 */
#include "desktop/profile/ui_text_size.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Guards the three cache variables below; they are valid only together.
QMutex g_text_size_mutex;
QString g_cached_text_size_path;
UiTextSize g_cached_text_size = UiTextSize::Normal;
bool g_text_size_cache_valid = false;

const QString kUiTextSizeKey = QStringLiteral("ui/text_size");

// Built anew on each call, so a changed data root gives another path and the cached entry no
// longer matches.
QString uiTextSizeFile() { return QDir::cleanPath(paths::rootDir() + QStringLiteral("/workstation.ini")); }

void uiTextSizeForget() {
  QMutexLocker lock(&g_text_size_mutex);
  g_text_size_cache_valid = false;
}

}  // namespace

QString ui_text_size_key(UiTextSize size) {
  switch (size) {
    case UiTextSize::Large:
      return QStringLiteral("large");
    case UiTextSize::ExtraLarge:
      return QStringLiteral("extra_large");
    default:
      return QStringLiteral("normal");
  }
}

QString ui_text_size_label(UiTextSize size) {
  switch (size) {
    case UiTextSize::Large:
      return QCoreApplication::translate("UiTextSize", "Large");
    case UiTextSize::ExtraLarge:
      return QCoreApplication::translate("UiTextSize", "Extra Large");
    default:
      return QCoreApplication::translate("UiTextSize", "Normal");
  }
}

// Accepts stray spaces and capitals, so " LARGE " gives Large; empty or unknown text falls back to
// Normal.
UiTextSize ui_text_size_from_key(const QString& text) {
  const QString key = text.trimmed().toLower();
  if (key == QLatin1String("large")) return UiTextSize::Large;
  if (key == QLatin1String("extra_large")) return UiTextSize::ExtraLarge;
  return UiTextSize::Normal;
}

UiTextSize savedTextSize() {
  const QString path = uiTextSizeFile();
  {
    QMutexLocker lock(&g_text_size_mutex);
    if (g_text_size_cache_valid && g_cached_text_size_path == path) return g_cached_text_size;
  }
  // The file is read without the mutex held, so a slow disk does not block other callers.
  const QSettings file(path, QSettings::IniFormat);
  const UiTextSize size = ui_text_size_from_key(file.value(kUiTextSizeKey, QStringLiteral("normal")).toString());
  QMutexLocker lock(&g_text_size_mutex);
  g_cached_text_size_path = path;
  g_cached_text_size = size;
  g_text_size_cache_valid = true;
  return size;
}

void saveTextSize(UiTextSize size) {
  uiTextSizeForget();
  QSettings file(uiTextSizeFile(), QSettings::IniFormat);
  file.setValue(kUiTextSizeKey, ui_text_size_key(size));
  file.sync();
}

QVariant storedTextSizeValue() {
  const QSettings file(uiTextSizeFile(), QSettings::IniFormat);
  return file.value(kUiTextSizeKey);
}

void restoreStoredTextSizeValue(const QVariant& value) {
  uiTextSizeForget();
  QSettings file(uiTextSizeFile(), QSettings::IniFormat);
  const QVariant current = file.value(kUiTextSizeKey);
  // Comparing validity as well keeps a missing key distinct from a stored value. When nothing
  // changed, the file is left untouched.
  if (current == value && current.isValid() == value.isValid()) return;
  if (value.isValid()) {
    file.setValue(kUiTextSizeKey, value);
  } else {
    file.remove(kUiTextSizeKey);
  }
  file.sync();
}

}  // namespace tandrel::desktop
