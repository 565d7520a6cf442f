#pragma once

#include <QString>

class QWidget;

namespace tandrel::desktop {

// The body of a page whose full form comes later: its title and one plain
// sentence saying what will be there.
void fillPlaceholderPage(QWidget* page, const QString& title, const QString& text);

}  // namespace tandrel::desktop
