#pragma once

// The ten worst kinds of slow GUI event, by event type and receiving class,
// for the diagnostic bundle's session text. GUI thread only: no lock.

#include <QString>

#include <vector>

namespace tandrel::desktop::watchdog {

struct Offender {
  QString name;  // "<event name> @ <receiver class>"
  int count = 0;
  double worstMs = 0.0;
  double totalMs = 0.0;
};

// Qt's name of an event type: "User+N" from 1000 on, "event N" when Qt has none.
QString eventTypeName(int type);
// Counts one slow event; the caller has already decided it was slow.
void record(int eventType, const char* receiverClass, double ms);
// A copy of the table, largest total first.
std::vector<Offender> offenders();
QString noteLine(const Offender& offender);
void reset();

}  // namespace tandrel::desktop::watchdog
