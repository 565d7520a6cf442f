/*
 * Adds up slow events in a small in-memory table, one row per pairing of event name and receiver
 * class. Recording either updates a matching row or competes for a place, so the table stays
 * bounded; reports work on a sorted copy and leave the stored order alone.
 */
#include "desktop/diagnostics/event_loop_watchdog.h"

#include <QEvent>
#include <QMetaEnum>

#include <algorithm>

namespace tandrel::desktop::watchdog {

namespace {

constexpr std::size_t kMaxOffenders = 10;

std::vector<Offender>& table() {
  static std::vector<Offender> offenders;
  return offenders;
}

}  // namespace

QString eventTypeName(int type) {
  // Qt names 1000 "User", but every user type reads as an offset from it.
  if (type >= 1000) return QStringLiteral("User+%1").arg(type - 1000);
  const QMetaEnum types = QMetaEnum::fromType<QEvent::Type>();
  // The first key with this value: several Qt names share one number.
  for (int i = 0; i < types.keyCount(); ++i) {
    if (types.value(i) == type) return QString::fromLatin1(types.key(i));
  }
  return QStringLiteral("event %1").arg(type);
}

void record(int eventType, const char* receiverClass, double ms) {
  const QString event = eventTypeName(eventType);
  const QString receiver = receiverClass != nullptr ? QString::fromLatin1(receiverClass) : QStringLiteral("(unknown)");
  const QString key = QStringLiteral("%1 @ %2").arg(event, receiver);
  std::vector<Offender>& offenders = table();
  for (Offender& o : offenders) {
    if (o.name == key) {
      ++o.count;
      o.worstMs = std::max(o.worstMs, ms);
      o.totalMs += ms;
      return;
    }
  }
  // When the table is full, a new kind gets in only by beating the smallest accumulated total with
  // its single event. With a smallest total of 120 ms, an event of 120 ms is dropped and one of
  // 130 ms replaces that row, whose count and totals are lost.
  if (offenders.size() >= kMaxOffenders) {
    auto smallest = offenders.begin();
    for (auto it = offenders.begin(); it != offenders.end(); ++it) {
      if (it->totalMs < smallest->totalMs) smallest = it;
    }
    if (ms <= smallest->totalMs) return;
    offenders.erase(smallest);
  }
  offenders.push_back(Offender{key, 1, ms, ms});
}

std::vector<Offender> offenders() {
  std::vector<Offender> copy = table();
  // Stable, so kinds with equal totals keep their table order.
  std::stable_sort(copy.begin(), copy.end(), [](const Offender& a, const Offender& b) { return a.totalMs > b.totalMs; });
  return copy;
}

QString noteLine(const Offender& o) {
  return QStringLiteral("%1: %2 slow event(s) over %3 ms; worst %4 ms, total %5 ms")
      .arg(o.name)
      .arg(o.count)
      .arg(100)
      .arg(o.worstMs, 0, 'f', 1)
      .arg(o.totalMs, 0, 'f', 1);
}

void reset() { table().clear(); }

}  // namespace tandrel::desktop::watchdog
