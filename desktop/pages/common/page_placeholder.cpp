/*
 * Fills a page with a heading and a wrapped sentence, held at the top by a stretch below them.
 */
#include "desktop/pages/common/page_placeholder.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace tandrel::desktop {

void fillPlaceholderPage(QWidget* page, const QString& title, const QString& text) {
  // The page must not have a layout yet, since Qt does not replace an existing one.
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(8);
  auto* heading = new QLabel(page);
  heading->setObjectName(QStringLiteral("pageTitle"));
  // Plain text keeps any markup characters visible as typed.
  heading->setTextFormat(Qt::PlainText);
  heading->setText(title);
  auto* body = new QLabel(page);
  body->setObjectName(QStringLiteral("pageSub"));
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  body->setText(text);
  layout->addWidget(heading);
  layout->addWidget(body);
  layout->addStretch(1);
}

}  // namespace tandrel::desktop
