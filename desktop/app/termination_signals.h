#pragma once

#include <QObject>

class QSocketNotifier;

namespace tandrel::desktop {

// Turns SIGINT (Ctrl+C in the terminal) and SIGTERM into a Qt signal on the
// GUI thread, so the program ends through the window's own close: radio
// stopped, transmitter released, stores closed, profile lock released. The
// handler only writes one byte to a socket pair; a notifier reads it in the
// event loop. One object at a time; it puts the previous handlers back when
// it goes.
class TerminationSignals final : public QObject {
  Q_OBJECT
 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // False when the socket pair or the handlers could not be set up.
  bool installed() const { return notifier_ != nullptr; }

 Q_SIGNALS:
  // The signal's number (SIGINT or SIGTERM).
  void terminationRequested(int signalNumber);

 private:
  void readPending();

  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tandrel::desktop
