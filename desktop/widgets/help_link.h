#pragma once

#include <QByteArray>
#include <QString>

class QToolButton;

namespace tandrel::desktop {

// The operator guide, written out of the program's resources and opened in
// the browser, at a section when an anchor is given. The sentence returned
// tells the operator what happened (for the status bar).
QString openOperatorGuide(const QString& anchor = QString());

// A small "?" button that opens the guide at the anchor; no parent yet.
QToolButton* makeHelpButton(const QString& anchor, const QString& topic = QString());

QByteArray operatorGuideHtml();
// The page that forwards the browser to the guide's section.
QByteArray helpRedirectPage(const QString& anchor);
// The anchor when it is valid (letters, digits, "-" and "_") or empty, else empty.
QString cleanHelpAnchor(const QString& anchor);

// The guide's folders: the data root's "help", and a folder of the user's
// own under the system temporary folder (empty when none can be had safely).
QString helpGuideFolder();
QString helpFallbackFolder();

}  // namespace tandrel::desktop
