#pragma once

class QComboBox;

namespace tandrel::desktop {

// Keeps an editable combo box at least as wide as its grey example text (the
// line edit's placeholder), measured in the font and style it is drawn with,
// so the example reads whole wherever the row has that room.
void keepPlaceholderWhole(QComboBox* combo);

// The width `combo` needs to show its placeholder whole.
int placeholderWidth(const QComboBox* combo);

}  // namespace tandrel::desktop
