/*
 * Keeps a column of dismissible notices in which each row carries its key as a dynamic property,
 * so the layout itself is the list of what is shown. Posting finds or builds the row for a key and
 * then fills in its texts; dismissing takes the row out and hides the bar once the layout is
 * empty.
 */
#include "desktop/widgets/notice_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

const char* const kKeyProperty = "noticeKey";

}  // namespace

NoticeBar::NoticeBar(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("noticeBar"));
  setAccessibleName(tr("Notices"));
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(16, 6, 16, 6);
  rows_->setSpacing(4);
  hide();
}

QWidget* NoticeBar::rowOf(const QString& key) const {
  for (int i = 0; i < rows_->count(); ++i) {
    QWidget* row = rows_->itemAt(i)->widget();
    if (row && row->property(kKeyProperty).toString() == key) return row;
  }
  return nullptr;
}

void NoticeBar::post(const QString& key, const QString& text, const QString& toolTip) {
  QWidget* row = rowOf(key);
  if (!row) {
    row = new QWidget(this);
    row->setObjectName(QStringLiteral("noticeBarRow"));
    row->setProperty(kKeyProperty, key);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    auto* label = new QLabel(row);
    label->setObjectName(QStringLiteral("noticeBarText"));
    makePlainLabel(label);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(label, 1);
    auto* button = new QToolButton(row);
    button->setObjectName(QStringLiteral("noticeBarDismiss"));
    button->setText(tr("Dismiss"));
    button->setFocusPolicy(Qt::StrongFocus);
    line->addWidget(button, 0, Qt::AlignTop);
    // The key is captured by copy, as the caller's string may be gone by the time of the click.
    connect(button, &QToolButton::clicked, this, [this, key] { dismiss(key); });
    rows_->addWidget(row);
  }
  // New and existing rows both get their texts here, so a repeated key keeps its place and its one
  // connection.
  auto* label = row->findChild<QLabel*>(QStringLiteral("noticeBarText"));
  label->setText(text);
  setPlainToolTip(label, toolTip);
  auto* button = row->findChild<QToolButton*>(QStringLiteral("noticeBarDismiss"));
  button->setAccessibleName(tr("Dismiss: %1").arg(text));
  show();
}

void NoticeBar::dismiss(const QString& key) {
  QWidget* row = rowOf(key);
  if (!row) return;
  // Leaving the layout at once keeps rowOf(), keys() and count() right. Deletion waits for the
  // event loop because the call may come from this row's own button, whose click is still being
  // handled.
  rows_->removeWidget(row);
  row->hide();
  row->deleteLater();
  if (rows_->count() == 0) hide();
  // Sent last, so a receiver that posts the same key again gets a new row and a shown bar.
  Q_EMIT dismissed(key);
}

QStringList NoticeBar::keys() const {
  QStringList keys;
  for (int i = 0; i < rows_->count(); ++i) {
    if (QWidget* row = rows_->itemAt(i)->widget()) keys << row->property(kKeyProperty).toString();
  }
  return keys;
}

QString NoticeBar::textOf(const QString& key) const {
  const QWidget* row = rowOf(key);
  const auto* label = row ? row->findChild<QLabel*>(QStringLiteral("noticeBarText")) : nullptr;
  return label ? label->text() : QString();
}

}  // namespace tandrel::desktop
