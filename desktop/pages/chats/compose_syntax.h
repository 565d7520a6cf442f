#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/station/protocol_triggers.h"

namespace tandrel::desktop {

// One directed compose line: relay hops, destination, trigger, argument, body.
struct ComposeSyntax {
  QStringList relays;  // canonical addresses, in order
  QString destination;
  DirectedCommand command = DirectedCommand::None;
  QString argument;
  bool bracketed = false;
  QString body;

  friend bool operator==(const ComposeSyntax&, const ComposeSyntax&) = default;
};

// A token meant as an AX.25 address that is not one.
struct ComposeSyntaxProblem {
  QString token;  // upper case
  QString message;
};

// Trimmed, lower case; a CALL-SSID is rewritten from its AX.25 parse.
QString canonical_compose_address(const QString& text);
// Canonical hops joined by ';', empty hops dropped.
QString canonical_compose_route(const QString& route);

std::optional<ComposeSyntax> parse_compose_syntax(const QString& line);
std::optional<ComposeSyntaxProblem> compose_syntax_problem(const QString& line);

QString build_compose_syntax(const QStringList& relays, const QString& destination, DirectedCommand command,
                             const QString& argument, const QString& body, bool placeholder);
// Between the brackets of the first "[]", else the end of the line.
int compose_caret_for(const QString& line);

}  // namespace tandrel::desktop
