#pragma once

class QAbstractScrollArea;

namespace tandrel::desktop {

// Over a scrolling page the wheel scrolls the page: a combo box, spin box or
// slider inside the area takes a wheel turn only while it has the keyboard
// focus, and the wheel no longer gives it that focus. One filter on the
// application serves every area marked here, so controls added to the page
// later are covered too.
void scrollWheelPassesUnfocusedControls(QAbstractScrollArea* area);

}  // namespace tandrel::desktop
