/*
 * Bounded shutdown of a worker thread, which is deleted here if it stops in time.
 */
#include "desktop/links/link_thread.h"

#include <QDeadlineTimer>

namespace tandrel::desktop {

void finishLinkThread(QThread* thread, int boundMs) {
  thread->quit();
  if (thread->wait(QDeadlineTimer(boundMs))) {
    delete thread;
    return;
  }
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  // Covers a thread that finished after the wait timed out but before the connect, whose signal
  // would be missed.
  if (thread->isFinished()) thread->deleteLater();
}

}  // namespace tandrel::desktop
