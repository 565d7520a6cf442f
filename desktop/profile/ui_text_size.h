#pragma once

#include <QString>
#include <QVariant>

namespace tandrel::desktop {

// The size of the interface's words; a per-workstation choice kept in
// "workstation.ini" at the data root, shared by every profile.
enum class UiTextSize : int { Normal = 0, Large = 1, ExtraLarge = 2 };

QString ui_text_size_key(UiTextSize size);
QString ui_text_size_label(UiTextSize size);
UiTextSize ui_text_size_from_key(const QString& text);

// Cached per data root; every repaint of a painted page asks.
UiTextSize savedTextSize();
void saveTextSize(UiTextSize size);
// The raw stored value, invalid when the key is missing; and putting such a
// value back (an invalid one removes the key), for a wizard that is cancelled.
QVariant storedTextSizeValue();
void restoreStoredTextSizeValue(const QVariant& value);

}  // namespace tandrel::desktop
