#pragma once

#include <QByteArray>
#include <QString>

namespace tandrel::desktop {

// Writes the file in one piece or not at all: an existing file is replaced
// only by a complete one. Empty on success, else one sentence for the operator.
QString saveFileWhole(const QString& path, const QByteArray& bytes, bool textMode = false);

}  // namespace tandrel::desktop
