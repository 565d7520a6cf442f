#pragma once

#include <QThread>

namespace tandrel::desktop {

// Ends a link's worker thread: quits it and waits up to `boundMs`; a thread
// still inside a call the system has not returned from (an open, a GATT
// request) is left to finish and deletes itself then, so the GUI thread
// never hangs on it. The objects living on it go when it finishes.
void finishLinkThread(QThread* thread, int boundMs);

}  // namespace tandrel::desktop
