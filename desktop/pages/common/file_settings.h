#pragma once

#include <QStringList>

#include "desktop/profile/settings_readers.h"

class QSettings;

namespace tandrel::desktop {

// The file-transfer limits every waveform that carries files obeys.
struct FileSettings {
  bool receiveFiles = true;
  int incomingQuotaMib = 64;
  int outgoingQuotaMib = 64;
  int maxIncomingTransfers = 16;
  int maxIncomingPerSender = 4;
  int maxOutgoingFiles = 16;
  friend bool operator==(const FileSettings&, const FileSettings&) = default;
};

// "files/" keys, each falling back to its older "ax1200/" key, kept in range.
// A value of the wrong type reads as the default (and is noted).
FileSettings loadFileSettings(const QSettings& settings, SettingsValueNotes* notes = nullptr);
// Both key sets, as given, so older readers see the same limits.
void saveFileSettings(QSettings& settings, const FileSettings& files);
// The subscribed groups of both lists, cut at commas, semicolons and white
// space, lower-cased, each once, in the order stored (AX1200's list first).
QStringList loadSubscribedGroups(const QSettings& settings);
// chat/default_verified when stored, else ax1200/default_delivery 2.
bool loadDefaultChatVerified(const QSettings& settings);

}  // namespace tandrel::desktop
