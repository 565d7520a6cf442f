#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace tandrel::desktop {

// The readers of files that another run or program left: a letter's body or
// an attachment to send, and a small text file that arrived by transfer.

// The largest file read as a carried text: a note or form is small, and a
// larger file is an attachment, kept as a file.
inline constexpr qint64 kCarriedReadLimit = 65536;

// The whole file; nothing when it cannot be opened, is larger than `cap`
// (0: no limit) or changed size while it was read.
std::optional<QByteArray> readWhole(const QString& path, qint64 cap);

// The text of a small received file; nothing when it cannot be read or is too large.
std::optional<QString> readCarriedText(const QString& path);

}  // namespace tandrel::desktop
