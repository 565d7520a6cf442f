#pragma once

#include <QMessageBox>
#include <QString>

class QLabel;
class QWidget;

namespace tandrel::desktop {

// Text from the air (callsigns, bodies, file names) is shown as text only:
// never as rich text or links, and with invisible or reordering characters
// shown as visible "⟨U+XXXX⟩" marks instead of acting on the display.

bool isBidiControlCharacter(char32_t cp);
bool isInvisibleOrFormatCharacter(char32_t cp);
QString visibleCodePoint(char32_t cp);
// Every invisible or format character marked; the same string when none.
QString visibleName(const QString& text);
// Every bidirectional control marked; the same string when none.
QString visibleBidiControls(const QString& text);

QString plainToolTip(const QString& text);
// The tip set only when it differs from the one the widget has.
void setChangedToolTip(QWidget* widget, const QString& tip);
void setPlainToolTip(QWidget* widget, const QString& text);
void makePlainLabel(QLabel* label);
QLabel* plainLabel(const QString& text, QWidget* parent);

// A new box, not shown yet; the parent owns it.
QMessageBox* plainMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons, QWidget* parent);
void setPlainInformativeText(QMessageBox* box, const QString& text);

// Modal plain boxes; the button chosen (Cancel when the box was closed).
QMessageBox::StandardButton plainWarning(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                         QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QMessageBox::StandardButton plainInformation(QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                             QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QMessageBox::StandardButton plainQuestion(QWidget* parent, const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                          QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
QMessageBox::StandardButton plainCritical(QWidget* parent, const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                          QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

}  // namespace tandrel::desktop
