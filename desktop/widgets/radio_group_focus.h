#pragma once

class QButtonGroup;

namespace tandrel::desktop {

// Makes an exclusive group of radio buttons one Tab stop, on its checked
// button (the first one not hidden while none is checked), and keeps it there
// whenever the choice changes, by click, by key or from code. Tab then lands
// where the choice is, and the arrow keys move the choice along the group.
void tabStopOnCheckedButton(QButtonGroup* group);

}  // namespace tandrel::desktop
