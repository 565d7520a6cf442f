#pragma once

// The rounded settings card the Settings and Radio pages build their rows in.

#include <QString>

class QFormLayout;
class QFrame;
class QWidget;

namespace tandrel::desktop {

// A card frame ("settingsCard", property settingsCard true) with its title
// ("cardTitle") and, for a help key, a "?" button that opens the operator
// guide there; `form` receives the card's form layout.
QFrame* makeSettingsCard(const QString& title, QFormLayout*& form, const QString& helpKey);
// Marks the plain containers inside every card under root ("cardPart") so the
// card's background shows through them.
void letCardsShowThrough(QWidget* root);

}  // namespace tandrel::desktop
