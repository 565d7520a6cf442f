/*
 * Turns one typed compose line into relay hops, destination, command, argument and body, and
 * writes such a line back from those parts. A single left-to-right scan, scan_compose, ends in one
 * of three outcomes: a parsed line, a mistyped AX.25 address to tell the user about, or nothing,
 * which leaves the line as plain text. The two public readers each run that scan and keep one
 * outcome, so no line yields both a parse and a problem. Names leave the scan in canonical lower
 * case; the builder writes them in upper case.
 */
#include "desktop/pages/chats/compose_syntax.h"

#include <QCoreApplication>

#include <variant>

#include "core/ax25/ax25_frame.h"
#include "core/station/callsign.h"

namespace tandrel::desktop {
namespace {

std::optional<link::ax25::Ax25Address> parse_ax25(const QString& upper) {
  link::ax25::Ax25Address address;
  if (!link::ax25::Ax25Address::parse(upper.toStdString(), address)) return std::nullopt;
  return address;
}

// Only a token whose part before the first hyphen is a valid callsign counts, so a hyphen alone
// does not make a word a mistyped address.
bool looks_like_address_attempt(const QString& token) {
  const auto hyphen = token.indexOf(u'-');
  if (token.isEmpty() || hyphen < 0) return false;
  return is_valid_callsign(token.left(hyphen).toStdString());
}

// Letters and digits beyond ASCII stay in the token, so a name is judged whole and never cut in
// front of one.
bool is_name_char(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '/') return true;
  return u >= 0x80 && c.isLetterOrNumber();
}

bool is_white(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || c.isSpace();
}

bool valid_name(const QString& name) {
  if (!name.contains(u'-')) return is_valid_callsign(name.toStdString());
  return looks_like_address_attempt(name) && parse_ax25(name.toUpper()).has_value();
}

QString composeSyntaxTr(const char* text) { return QCoreApplication::translate("ComposeSyntax", text); }

// Expects a name with a hyphen that failed valid_name. The tests run in order and the first match
// picks the sentence: in N0CALL-1-2 the rest after the first hyphen is "1-2", which also fails the
// digit test but is reported as two SSIDs. N0CALL-16 matches none of them and keeps the range
// message.
ComposeSyntaxProblem problem_for(const QString& name) {
  const QString u = name.toUpper();
  const auto hyphen = u.indexOf(u'-');
  const QString call = u.left(hyphen);
  const QString ssid = u.mid(hyphen + 1);
  const char* text = "%1 is not a valid AX.25 address (SSID 0–15).";
  bool digitsOnly = true;
  for (QChar c : ssid) digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
  if (ssid.contains(u'-')) {
    text = "%1 has two SSIDs — an AX.25 address carries one.";
  } else if (call.contains(u'/')) {
    text = "%1 is not a valid AX.25 address — a suffix like /P and an SSID cannot be combined.";
  } else if (call.size() > 6) {
    text = "%1 is not a valid AX.25 address — the callsign part is at most 6 characters.";
  } else if (ssid.isEmpty()) {
    text = "%1 ends in a hyphen with no SSID behind it.";
  } else if (!digitsOnly) {
    text = "%1 is not a valid AX.25 address — the SSID is a number from 0 to 15.";
  }
  return {u, composeSyntaxTr(text).arg(u)};
}

using ScanOutcome = std::variant<std::monostate, ComposeSyntax, ComposeSyntaxProblem>;

ScanOutcome report(const QString& name) {
  if (looks_like_address_attempt(name)) return problem_for(name);
  return std::monostate{};
}

ScanOutcome scan_compose(const QString& line) {
  const qsizetype n = line.size();
  qsizetype pos = 0;
  while (pos < n && is_white(line.at(pos))) ++pos;
  QStringList names;
  // Skips U+0020 only, so a tab in front of a ';' does not continue the route.
  auto skipSpaces = [&](qsizetype at) {
    while (at < n && line.at(at) == u' ') ++at;
    return at;
  };
  for (;;) {
    const qsizetype start = pos;
    while (pos < n && is_name_char(line.at(pos))) ++pos;
    if (pos == start) return std::monostate{};
    const QString name = line.mid(start, pos - start);
    const bool atEnd = pos == n;
    if (!valid_name(name)) {
      const qsizetype after = skipSpaces(pos);
      // A lone bad name at the end of the line stays silent, as it may still be half typed; after
      // a relay hop the same name is reported.
      if (atEnd) return names.isEmpty() ? ScanOutcome{} : report(name);
      if (after < n && line.at(after) == u';') return report(name);
      const QChar next = line.at(pos);
      if (next != u';' && trigger_to_command(next.toLatin1()) != DirectedCommand::Unknown && next.unicode() < 0x80)
        return report(name);
      return names.isEmpty() ? ScanOutcome{} : report(name);
    }
    names << canonical_compose_address(name);
    if (atEnd) {
      // One name alone is not a directed line. Two or more are a route without a message: "a;b;c"
      // gives relays a and b and destination c.
      if (names.size() < 2) return std::monostate{};
      ComposeSyntax s;
      s.destination = names.takeLast();
      s.relays = names;
      return s;
    }
    const qsizetype after = skipSpaces(pos);
    if (after < n && line.at(after) == u';') {
      pos = skipSpaces(after + 1);
      continue;
    }
    break;
  }
  ComposeSyntax s;
  // A name at the end of the line has returned above, so there is a character here. The ASCII test
  // comes first because toLatin1 turns characters outside Latin-1 into 0.
  const QChar next = line.at(pos);
  const DirectedCommand trigger =
      next.unicode() < 0x80 ? trigger_to_command(next.toLatin1()) : DirectedCommand::Unknown;
  if (next != u';' && trigger != DirectedCommand::Unknown) {
    s.command = trigger;
    ++pos;
  } else if (is_white(next) && names.size() >= 2) {
    s.command = DirectedCommand::None;
  } else {
    return std::monostate{};
  }
  s.destination = names.takeLast();
  s.relays = names;
  if ((s.command == DirectedCommand::MailboxWrite || s.command == DirectedCommand::MailboxRead) && pos < n &&
      line.at(pos) == u'[') {
    s.bracketed = true;
    // A missing ']' takes the rest of the line as the argument: "[12] hi" gives argument "12" and
    // body "hi", while "[12 hi" gives argument "12 hi" and an empty body.
    const qsizetype close = line.indexOf(u']', pos + 1);
    const qsizetype end = close < 0 ? n : close;
    s.argument = line.mid(pos + 1, end - pos - 1).trimmed();
    pos = close < 0 ? n : close + 1;
  }
  s.body = line.mid(pos).trimmed();
  return s;
}

}  // namespace

// Text without a hyphen, or one the AX.25 parse refuses, comes back merely trimmed and in lower
// case, so the result does not prove the address valid.
QString canonical_compose_address(const QString& text) {
  const QString lower = text.trimmed().toLower();
  if (lower.isEmpty() || !lower.contains(u'-')) return lower;
  const auto address = parse_ax25(lower.toUpper());
  if (!address) return lower;
  QString call = QString::fromLatin1(address->callsign.data(), static_cast<qsizetype>(address->callsign.size()));
  call = call.trimmed().toLower();
  // SSID 0 is left out, so n0call-0 and n0call compare equal.
  if (address->ssid != 0) call += u'-' + QString::number(address->ssid);
  return call;
}

QString canonical_compose_route(const QString& route) {
  QStringList hops;
  for (const QString& part : route.split(u';', Qt::SkipEmptyParts)) {
    // The split drops only zero-length parts; a part of blanks becomes empty here and is dropped
    // next, so "a; ;b" gives "a;b".
    const QString hop = canonical_compose_address(part);
    if (!hop.isEmpty()) hops << hop;
  }
  return hops.join(u';');
}

std::optional<ComposeSyntax> parse_compose_syntax(const QString& line) {
  auto outcome = scan_compose(line);
  if (auto* s = std::get_if<ComposeSyntax>(&outcome)) return std::move(*s);
  return std::nullopt;
}

std::optional<ComposeSyntaxProblem> compose_syntax_problem(const QString& line) {
  auto outcome = scan_compose(line);
  if (auto* p = std::get_if<ComposeSyntaxProblem>(&outcome)) return std::move(*p);
  return std::nullopt;
}

QString build_compose_syntax(const QStringList& relays, const QString& destination, DirectedCommand command,
                             const QString& argument, const QString& body, bool placeholder) {
  QString line;
  for (const QString& relay : relays) line += relay.toUpper() + u';';
  line += destination.toUpper();
  const char trigger = command_to_trigger(command);
  // command_to_trigger answers a space for a command that has no trigger character.
  const bool hasTrigger = trigger != ' ';
  if (hasTrigger) line += QLatin1Char(trigger);
  if (command == DirectedCommand::MailboxWrite || command == DirectedCommand::MailboxRead) {
    if (!argument.isEmpty()) {
      line += u'[' + argument + u']';
    } else if (placeholder) {
      // The empty brackets are what compose_caret_for looks for to place the caret.
      line += QStringLiteral("[]");
    }
  }
  if (!body.isEmpty()) {
    // A body glued to a bare destination would read back as part of the name.
    const bool glued = hasTrigger && (command == DirectedCommand::MailboxWrite || command == DirectedCommand::Alert);
    if (!glued) line += u' ';
    line += body;
  }
  return line;
}

int compose_caret_for(const QString& line) {
  const auto at = line.indexOf(QStringLiteral("[]"));
  return static_cast<int>(at < 0 ? line.size() : at + 1);
}

}  // namespace tandrel::desktop
