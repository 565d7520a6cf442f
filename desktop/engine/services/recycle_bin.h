#pragma once

// The deleted-items bin: files and mailbox letters kept for a while in the
// files folder's "deleted" folder, each described in its "index.json", so
// that they can be put back where they came from.

#include <QDateTime>
#include <QJsonArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/mail/mailbox_folder.h"

namespace tandrel::desktop::recycle {

struct BinnedFile {
  QString stored;
  QString original;
  QDateTime deletedAt;
  std::int64_t bytes = 0;
  bool mailboxLetter = false;
  mailbox::LetterPlace place;
  // The index's place for the file when it lay outside the files folder
  // (not trusted: `original` is then in the files folder, under its name).
  QString untrustedOriginal;
};

// Where a restore put the file, and what the operator is told about it.
struct RestoreOutcome {
  bool restored = false;
  QString path;
  QString notice;
  explicit operator bool() const { return restored; }
};

bool binFile(const QString& path);
std::optional<BinnedFile> binMailboxLetter(const QString& mailboxFile, const std::string& letter,
                                           const mailbox::LetterPlace& place);
bool isMailboxEntry(const BinnedFile& entry);
std::vector<BinnedFile> listFiles();
RestoreOutcome restoreFile(const BinnedFile& entry);
bool purgeFile(const BinnedFile& entry);
void purgeAllFiles();
void purgeExpiredFiles(int days);

// The index as read (a damaged one set aside, the backup in its place), an
// index without one stored file, and a whole write of it.
QJsonArray readIndex();
QJsonArray indexWithout(const QJsonArray& index, const QString& stored);
bool writeIndex(const QJsonArray& index);

// Process-wide test switch: every index write fails before its commit.
void testFailIndexWrites(bool fail);

// The other letters kept in the same mailbox file as `entry`.
struct EntrySharers {
  int count = 0;
  std::vector<std::string> texts;
  std::uint64_t bytesAfter = 0;
};

}  // namespace tandrel::desktop::recycle

namespace tandrel::desktop {
recycle::EntrySharers entry_sharers(const std::vector<MailMessage>& all, const MailMessage& entry);
}  // namespace tandrel::desktop
