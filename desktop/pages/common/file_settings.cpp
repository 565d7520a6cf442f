/*
 * Reads and writes the file-transfer limits, the subscribed groups and the chat default in
 * QSettings. Loading picks a source key for each setting on its own and hands it to the shared
 * readers with a fallback and, for numbers, bounds. The numeric limits are driven by one table,
 * which load and save walk beside their own arrays.
 */
#include "desktop/pages/common/file_settings.h"

#include <QRegularExpression>
#include <QSettings>


namespace tandrel::desktop {

namespace {

struct FileSettingsKey {
  const char* name;
  int fallback;
  int high;
};

// The order here is matched by index alone with fields in loadFileSettings and values in
// saveFileSettings. A moved or added entry must change in all three, or a limit ends up under
// another's name.
constexpr FileSettingsKey kFileLimitKeys[] = {{"incoming_quota_mib", 64, 4096},
                                              {"outgoing_quota_mib", 64, 4096},
                                              {"max_incoming_transfers", 16, 128},
                                              {"max_incoming_per_sender", 4, 32},
                                              {"max_outgoing_files", 16, 128}};

QString fileSettingsKey(const char* prefix, const char* name) {
  return QStringLiteral("%1/%2").arg(QLatin1String(prefix), QLatin1String(name));
}

// The newer key when stored, else the older one.
QString fileSettingsSource(const QSettings& settings, const char* newer, const char* older) {
  // Presence alone decides, so a stored newer key is used even when its value cannot be read as
  // the wanted type.
  const QString key = fileSettingsKey("files", newer);
  return settings.contains(key) ? key : fileSettingsKey("ax1200", older);
}

}  // namespace

FileSettings loadFileSettings(const QSettings& settings, SettingsValueNotes* notes) {
  FileSettings files;
  files.receiveFiles = readSettingBool(settings, fileSettingsSource(settings, "receive", "receive_files"), true, notes);
  int* const fields[] = {&files.incomingQuotaMib, &files.outgoingQuotaMib, &files.maxIncomingTransfers,
                         &files.maxIncomingPerSender, &files.maxOutgoingFiles};
  for (std::size_t i = 0; i < std::size(kFileLimitKeys); ++i) {
    const FileSettingsKey& key = kFileLimitKeys[i];
    *fields[i] = readSettingInt(settings, fileSettingsSource(settings, key.name, key.name), key.fallback, 1, key.high, notes);
  }
  return files;
}

void saveFileSettings(QSettings& settings, const FileSettings& files) {
  const int values[] = {files.incomingQuotaMib, files.outgoingQuotaMib, files.maxIncomingTransfers,
                        files.maxIncomingPerSender, files.maxOutgoingFiles};
  for (const char* prefix : {"files", "ax1200"}) {
    // Only this setting is named differently under the two prefixes: files/receive and
    // ax1200/receive_files.
    settings.setValue(fileSettingsKey(prefix, prefix[0] == 'f' ? "receive" : "receive_files"), files.receiveFiles);
    for (std::size_t i = 0; i < std::size(kFileLimitKeys); ++i)
      settings.setValue(fileSettingsKey(prefix, kFileLimitKeys[i].name), values[i]);
  }
}

QStringList loadSubscribedGroups(const QSettings& settings) {
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  const QString joined = settings.value(QStringLiteral("ax1200/subscribed_groups")).toString() +
                         QStringLiteral(", ") + settings.value(QStringLiteral("fsq/subscribed_groups")).toString();
  QStringList groups;
  for (const QString& piece : joined.split(separators, Qt::SkipEmptyParts)) {
    const QString name = piece.trimmed().toLower();
    // Names are compared after lower-casing, so "Ops; net" in the first list and "NET dx" in the
    // second give ops, net, dx.
    if (!name.isEmpty() && !groups.contains(name)) groups.append(name);
  }
  return groups;
}

bool loadDefaultChatVerified(const QSettings& s) {
  const QString key = QStringLiteral("chat/default_verified");
  if (s.contains(key)) return readSettingBool(s, key, false);
  // A missing older key reads as 1 and so gives false.
  return readSettingInt(s, QStringLiteral("ax1200/default_delivery"), 1, 0, 2) == 2;
}

}  // namespace tandrel::desktop
