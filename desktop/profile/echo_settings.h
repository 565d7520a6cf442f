#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>

#include "core/services/echo_policy.h"
#include "core/station/protocol_triggers.h"

namespace tandrel::desktop {

// Who may ask this station to repeat a message to everyone.
enum class EchoFor : int { Nobody = 0, Listed = 1, Everyone = 2 };

struct EchoSettings {
  EchoFor echoFor = EchoFor::Everyone;
  QStringList stations;  // lower-case, no duplicates; used when echoFor is Listed
  int stationIntervalSeconds = 30;
  int duplicateMinutes = 5;
  bool oneTransmission = true;
  bool countBudget = true;

  friend bool operator==(const EchoSettings&, const EchoSettings&) = default;
};

// One echo request, as typed or as received on FSQ.
struct EchoAsk {
  bool valid = false;
  std::optional<std::chrono::seconds> delay;
  QByteArray text;  // UTF-8
};

QString echoForValue(EchoFor echoFor);
EchoFor echoForFrom(const QString& text);
EchoSettings loadEchoSettings(const QSettings& settings);
void saveEchoSettings(QSettings& settings, const EchoSettings& echo);
EchoOptions echoOptionsFor(const EchoSettings& echo);

EchoAsk readEchoAsk(DirectedCommand command, const QByteArray& argument);
QByteArray fsqEchoBody(const EchoAsk& ask, bool delayFormAllowed);
QByteArray echoActionArgument(const EchoAsk& ask);
std::pair<DirectedCommand, QByteArray> echoRowFromArgument(const QByteArray& argument);

}  // namespace tandrel::desktop
