/*
 * Builds settings cards as a frame holding a column: an optional title, then the form the caller
 * fills with rows. Once the rows are in place, letCardsShowThrough walks the finished widget tree
 * and marks plain containers by a property that style sheets can select on.
 */
#include "desktop/pages/common/settings_card.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/widgets/help_link.h"
#include "desktop/widgets/wrapped_note.h"

namespace tandrel::desktop {

CardFormLayout::CardFormLayout(QWidget* parent) : QFormLayout(parent) {
  setHorizontalSpacing(18);
  setVerticalSpacing(8);
  setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
}

int CardFormLayout::spacing() const { return verticalSpacing(); }

QFrame* makeSettingsCard(const QString& title, QFormLayout*& form, const QString& helpKey) {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("settingsCard"));
  card->setProperty("settingsCard", true);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 12, 16, 14);
  column->setSpacing(8);
  if (!title.isEmpty()) {
    auto* label = new QLabel(title);
    label->setObjectName(QStringLiteral("cardTitle"));
    // A help key has an effect only together with a title. The title row then is a QHBoxLayout and
    // the column's first item, which is the shape addAppliesAtOnceChip looks for.
    if (helpKey.isEmpty()) {
      column->addWidget(label);
    } else {
      auto* row = new QHBoxLayout;
      row->setContentsMargins(0, 0, 0, 0);
      row->addWidget(label);
      row->addStretch(1);
      row->addWidget(makeHelpButton(helpKey, title));
      column->addLayout(row);
    }
  }
  form = new CardFormLayout;
  column->addLayout(form);
  return card;
}

QLabel* makeCardNote(const QString& objectName, const QString& text) {
  auto* note = new WrappedNote(text);
  note->setObjectName(objectName);
  return note;
}

void letCardsShowThrough(QWidget* root) {
  if (!root) return;
  for (QFrame* card : root->findChildren<QFrame*>()) {
    if (!card->property("settingsCard").toBool()) continue;
    for (QWidget* widget : card->findChildren<QWidget*>()) {
      // Labels, buttons and other widget classes with their own meta-object are passed over.
      // Containers already marked are skipped too, so the call can be repeated after rows are
      // added.
      if (widget->metaObject() != &QWidget::staticMetaObject || widget->property("cardPart").toBool()) continue;
      bool inScrollArea = false;
      for (QWidget* up = widget->parentWidget(); up && up != card; up = up->parentWidget()) {
        // Anything inside a scroll area within the card is left unmarked and keeps its own
        // background.
        if (qobject_cast<QAbstractScrollArea*>(up)) inScrollArea = true;
      }
      if (inScrollArea) continue;
      widget->setProperty("cardPart", true);
      // A style sheet does not notice a changed property on a widget it has already styled, so the
      // style is applied anew. Widgets not yet polished pick the property up when first shown.
      if (widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
      }
    }
  }
}

void selectByData(QComboBox* combo, const QVariant& value) {
  for (int i = 0; i < combo->count(); ++i) {
    if (combo->itemData(i) == value) combo->setCurrentIndex(i);
  }
}

}  // namespace tandrel::desktop
