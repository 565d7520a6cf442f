/*
 * Writes an ICS-213 message as labelled plain text, reads such text back, names its mailbox file
 * and works out how many bytes a form may take on each bearer. serialize and parse share the same
 * labels, so a label changed in one must be changed in the other. The budget functions are
 * separate from the form itself: one covers a single recipient, where the mailbox name also costs
 * room, and the other covers a group.
 */
#include "desktop/engine/words/ics213_form.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include "core/ax25/tdn2_packet.h"
#include "core/hx48/hx48_envelope.h"

namespace tandrel::desktop {
namespace {

// Matches only at the start of the text, in any letter case, so callers trim the line first. rest
// is written only on a match and comes back trimmed.
bool labelled(const QString& t, const char* label, QString* rest) {
  const QLatin1String l(label);
  if (!t.startsWith(l, Qt::CaseInsensitive)) return false;
  *rest = t.mid(l.size()).trimmed();
  return true;
}

// Takes the used bytes and one more from the room. Room 100 with 20 used leaves 79; room 21 with
// 20 used leaves 0. The test comes before the subtraction because these unsigned values would
// otherwise wrap to a huge budget.
std::uint64_t roomLess(std::size_t room, std::size_t used) {
  return used + 1 < room ? static_cast<std::uint64_t>(room - used - 1) : 0;
}

}  // namespace

QString Ics213::serialize() const {
  QString out = QStringLiteral("ICS-213 GENERAL MESSAGE\n");
  out += QStringLiteral("TO: %1\n").arg(to.trimmed());
  out += QStringLiteral("FROM: %1\n").arg(from.trimmed());
  out += QStringLiteral("SUBJECT: %1\n").arg(subject.trimmed());
  out += QStringLiteral("DATE: %1  TIME: %2\n").arg(date, time);
  out += QStringLiteral("MESSAGE:\n%1\n").arg(message.trimmed());
  // A blank signature leaves out its line altogether, whereas the other fields keep their labels
  // even when empty.
  if (!signature.trimmed().isEmpty()) out += QStringLiteral("SIGNATURE: %1\n").arg(signature.trimmed());
  return out;
}

bool Ics213::parse(const QString& text, Ics213& form) {
  // Text that is not a form returns before the reset, so the caller's form keeps its old contents.
  if (!looksLikeForm(text)) return false;
  form = Ics213{};
  bool inMessage = false;
  auto addLine = [&form](const QString& line) {
    // The separator is added only once there is text, so blank lines ahead of the message vanish
    // while those inside it are kept.
    if (!form.message.isEmpty()) form.message += QLatin1Char('\n');
    form.message += line;
  };
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString t = line.trimmed();
    QString rest;
    if (inMessage) {
      // Within the message only this label is recognised, so a body line such as "TO: the bridge"
      // stays part of the text.
      if (labelled(t, "SIGNATURE:", &rest)) {
        form.signature = rest;
        inMessage = false;
      } else {
        // The untrimmed line is stored to preserve indentation inside the message.
        addLine(line);
      }
      continue;
    }
    if (labelled(t, "TO:", &rest)) {
      form.to = rest;
    } else if (labelled(t, "FROM:", &rest)) {
      form.from = rest;
    } else if (labelled(t, "SUBJECT:", &rest)) {
      form.subject = rest;
    } else if (labelled(t, "DATE:", &rest)) {
      // Date and time share one line: "DATE: X  TIME: 14:30" gives date "X" and time "14:30". The
      // offset 5 is the length of "TIME:".
      const qsizetype at = rest.indexOf(QLatin1String("TIME:"), 0, Qt::CaseInsensitive);
      if (at >= 0) {
        form.date = rest.left(at).trimmed();
        form.time = rest.mid(at + 5).trimmed();
      } else {
        form.date = rest;
        form.time.clear();
      }
    } else if (labelled(t, "MESSAGE:", &rest)) {
      inMessage = true;
      // A message begun on the label's own line keeps that text as its first line.
      if (!rest.isEmpty()) addLine(rest);
    } else if (labelled(t, "SIGNATURE:", &rest)) {
      form.signature = rest;
    }
  }
  form.message = form.message.trimmed();
  return true;
}

bool Ics213::looksLikeForm(const QString& text) {
  return text.trimmed().startsWith(QStringLiteral("ICS-213"), Qt::CaseInsensitive);
}

QString Ics213::mailboxName() const {
  static const QRegularExpression notDigit(QStringLiteral("[^0-9]"));
  static const QRegularExpression notName(QStringLiteral("[^a-z0-9]"));
  // Only digits of date and time are kept, and at most the last ten: 123456789012 becomes
  // 3456789012.
  QString stamp = date + time;
  stamp.remove(notDigit);
  if (stamp.size() > 10) stamp = stamp.right(10);
  // Lowercasing must come before the removal, because the pattern would strip capitals too.
  // "N0CALL-1" becomes "n0call1", and a sender with nothing left becomes "form".
  QString sender = from.trimmed().toLower().remove(notName);
  if (sender.isEmpty()) sender = QStringLiteral("form");
  return QStringLiteral("ics213-%1-%2.txt").arg(stamp, sender);
}

QString ics213_reader_hint(FormBearer bearer) {
  switch (bearer) {
    case FormBearer::Fsq:
      return QCoreApplication::translate("Ics213", "Sent as labeled plain text — readable by any FSQ station.");
    case FormBearer::Ax1200:
      return QCoreApplication::translate("Ics213", "Sent as labeled plain text on AX1200. Keldrin stations show it "
                                                   "as a form. FSQ stations cannot receive AX1200.");
    case FormBearer::Hx48:
      return QCoreApplication::translate("Ics213", "Sent as labeled plain text on HX48. Keldrin stations show it as "
                                                   "a form. FSQ stations cannot receive HX48.");
  }
  return {};
}

std::uint64_t ics213_byte_budget(FormBearer bearer, const QString& own, const QString& recipient,
                                 const QString& mailboxName) {
  const std::string from = own.trimmed().toLower().toStdString();
  const std::string to = recipient.trimmed().toLower().toStdString();
  // The name is measured in UTF-8 bytes, not characters, to match the byte capacities it is
  // subtracted from. The FSQ budget ignores it.
  const auto name = static_cast<std::size_t>(mailboxName.toUtf8().size());
  switch (bearer) {
    case FormBearer::Fsq:
      return 2048;
    case FormBearer::Ax1200:
      return roomLess(transport::ax25::tdn2_maximum_station_action_payload(to), name);
    case FormBearer::Hx48:
      return roomLess(transport::hx48::hx48_payload_capacity(transport::hx48::Hx48PacketType::action_request, from, to), name);
  }
  return 0;
}

std::uint64_t ics213_group_byte_budget(FormBearer bearer, const QString& own, const QString& group) {
  switch (bearer) {
    case FormBearer::Fsq:
      return 2048;
    case FormBearer::Ax1200:
      return 4096;
    case FormBearer::Hx48: {
      const std::size_t c = transport::hx48::hx48_payload_capacity(transport::hx48::Hx48PacketType::chat, own.trimmed().toLower().toStdString(),
                                                        group.trimmed().toLower().toStdString());
      // Two bytes come off one chat payload's capacity and the rest counts three times: a capacity
      // of 100 gives 294. Below 2 the unsigned subtraction would wrap, so the budget is 0.
      return c < 2 ? 0 : static_cast<std::uint64_t>((c - 2) * 3);
    }
  }
  return 0;
}

}  // namespace tandrel::desktop
