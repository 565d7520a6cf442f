#pragma once

// The rounded settings card the Settings and Radio pages build their rows in.

#include <QFormLayout>
#include <QString>
#include <QVariant>

class QComboBox;
class QFrame;
class QLabel;
class QWidget;

namespace tandrel::desktop {

// The form of a card: labels stand 18 px from their fields and rows 8 px
// apart. A row's own layout (buttons side by side, a choice and its button)
// asks the form for its spacing, which a plain form with two different
// spacings answers with none, so such parts touched; here they stand as far
// apart as the rows.
class CardFormLayout : public QFormLayout {
 public:
  explicit CardFormLayout(QWidget* parent = nullptr);
  int spacing() const override;
};

// A card frame ("settingsCard", property settingsCard true) with its title
// ("cardTitle") and, for a help key, a "?" button that opens the operator
// guide there; `form` receives the card's form layout.
QFrame* makeSettingsCard(const QString& title, QFormLayout*& form, const QString& helpKey);
// A word-wrapped note of a card ("cardNote", "fieldNote" and the like by
// `objectName`) that takes the width of its row, however short its text.
QLabel* makeCardNote(const QString& objectName, const QString& text = QString());
// Marks the plain containers inside every card under root ("cardPart") so the
// card's background shows through them.
void letCardsShowThrough(QWidget* root);
// Makes every item carrying value current in turn (the last wins); none: unchanged.
void selectByData(QComboBox* combo, const QVariant& value);

}  // namespace tandrel::desktop
