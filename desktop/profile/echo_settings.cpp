#include "desktop/profile/echo_settings.h"

#include <algorithm>
#include <string>

#include "desktop/profile/callsign_list.h"

namespace tandrel::desktop {

namespace {

constexpr std::uint64_t kOneFsqTransmission = 256;

bool echoHasContent(const QByteArray& text) {
  return std::any_of(text.cbegin(), text.cend(),
                     [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
}

bool echoIsShortNumber(const QByteArray& text) {
  const QByteArray t = text.trimmed();
  if (t.isEmpty() || t.size() > 3) return false;
  return std::all_of(t.cbegin(), t.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

QByteArray echoBytes(const std::string& text) { return QByteArray(text.data(), qsizetype(text.size())); }

std::string_view echoView(const QByteArray& bytes) { return {bytes.constData(), std::size_t(bytes.size())}; }

}  // namespace

QString echoForValue(EchoFor echoFor) {
  switch (echoFor) {
    case EchoFor::Nobody:
      return QStringLiteral("none");
    case EchoFor::Listed:
      return QStringLiteral("listed");
    default:
      return QStringLiteral("everyone");
  }
}

EchoFor echoForFrom(const QString& text) {
  const QString t = text.trimmed().toLower();
  if (t == QLatin1String("none")) return EchoFor::Nobody;
  if (t == QLatin1String("listed")) return EchoFor::Listed;
  return EchoFor::Everyone;
}

EchoSettings loadEchoSettings(const QSettings& settings) {
  EchoSettings e;
  e.echoFor = echoForFrom(settings.value(QStringLiteral("relay/echo_for")).toString());
  for (const QString& entry : settings.value(QStringLiteral("relay/echo_stations")).toStringList()) {
    const QString station = entry.trimmed().toLower();
    if (!station.isEmpty() && !e.stations.contains(station)) e.stations << station;
  }
  e.stationIntervalSeconds =
      std::clamp(settings.value(QStringLiteral("relay/echo_station_interval_s"), 30).toInt(), 0, 3600);
  e.duplicateMinutes = std::clamp(settings.value(QStringLiteral("relay/echo_duplicate_min"), 5).toInt(), 0, 120);
  e.oneTransmission = settings.value(QStringLiteral("relay/echo_one_transmission"), true).toBool();
  e.countBudget = settings.value(QStringLiteral("relay/echo_count_budget"), true).toBool();
  return e;
}

void saveEchoSettings(QSettings& settings, const EchoSettings& echo) {
  settings.setValue(QStringLiteral("relay/echo_for"), echoForValue(echo.echoFor));
  settings.setValue(QStringLiteral("relay/echo_stations"), echo.stations);
  settings.setValue(QStringLiteral("relay/echo_station_interval_s"), echo.stationIntervalSeconds);
  settings.setValue(QStringLiteral("relay/echo_duplicate_min"), echo.duplicateMinutes);
  settings.setValue(QStringLiteral("relay/echo_one_transmission"), echo.oneTransmission);
  settings.setValue(QStringLiteral("relay/echo_count_budget"), echo.countBudget);
}

EchoOptions echoOptionsFor(const EchoSettings& echo) {
  EchoOptions options;
  options.enabled = echo.echoFor == EchoFor::Everyone || (echo.echoFor == EchoFor::Listed && !echo.stations.isEmpty());
  if (echo.echoFor == EchoFor::Listed) {
    // A copy: the options outlive the settings they came from.
    const QString list = echo.stations.join(QLatin1Char(' '));
    options.allow = [list](std::string_view station) {
      return callsignListMatches(list, QString::fromUtf8(station.data(), qsizetype(station.size())));
    };
  }
  options.station_interval_s = std::max(0, echo.stationIntervalSeconds);
  options.duplicate_window_s = std::int64_t(std::max(0, echo.duplicateMinutes)) * 60;
  options.max_text_bytes = echo.oneTransmission ? kOneFsqTransmission : 0;
  options.count_against_budget = echo.countBudget;
  return options;
}

EchoAsk readEchoAsk(DirectedCommand command, const QByteArray& argument) {
  EchoAsk ask;
  if (command != DirectedCommand::Repeat && command != DirectedCommand::DelayedRepeat) return ask;
  qsizetype start = 0;
  while (start < argument.size() && argument.at(start) == ' ') ++start;
  QByteArray text = argument.mid(start);
  if (command == DirectedCommand::DelayedRepeat) {
    if (const auto form = parse_echo_delay_form(echoView(text))) {
      const QByteArray rest = echoBytes(form->text);
      if (!echoHasContent(rest)) return ask;
      ask.delay = form->delay;
      text = rest;
    } else {
      // A bare number is taken for a mistyped delay, not a text to repeat.
      if (echoIsShortNumber(text)) return ask;
      ask.delay = std::chrono::seconds(15);
    }
  }
  if (!echoHasContent(text)) return EchoAsk{};
  ask.valid = true;
  ask.text = text;
  return ask;
}

QByteArray fsqEchoBody(const EchoAsk& ask, bool delayFormAllowed) {
  if (ask.delay && delayFormAllowed) return echoBytes(format_echo_delay_form(*ask.delay, echoView(ask.text)));
  return ask.text;
}

QByteArray echoActionArgument(const EchoAsk& ask) {
  return echoBytes(encode_echo_request(EchoRequest{ask.delay, ask.text.toStdString()}));
}

std::pair<DirectedCommand, QByteArray> echoRowFromArgument(const QByteArray& argument) {
  const auto request = decode_echo_request(echoView(argument));
  if (!request) return {DirectedCommand::Repeat, argument};
  if (!request->delay) return {DirectedCommand::Repeat, echoBytes(request->text)};
  return {DirectedCommand::DelayedRepeat, echoBytes(format_echo_delay_form(*request->delay, request->text))};
}

}  // namespace tandrel::desktop
