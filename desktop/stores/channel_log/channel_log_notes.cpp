// The lines the station itself writes into the channel log.

#include <QObject>
#include <QStringList>

#include "core/hx48/hx48_modem.h"
#include "desktop/stores/channel_log/channel_log.h"

namespace tandrel::desktop {

namespace {

// Both arguments are cut to their low 8 bits before use, so a mode of 257 looks up table entry 1
// and a fec of 258 prints as "/F2". The table test has to come after that cut, because it is the
// narrowed mode that indexes the table.
QString chanlog_hx_side(int mode, int fec) {
  const auto mode8 = static_cast<std::uint8_t>(mode);
  const auto fec8 = static_cast<std::uint8_t>(fec);
  // A mode beyond the table reads as the slowest speed.
  const std::uint32_t rate = mode8 < hx48::kModes.size() ? hx48::kModes[mode8].bit_rate : 1200;
  QString side = QStringLiteral("HX48-FM ");
  side += QString::number(rate);
  side += QStringLiteral("/F");
  side += QString::number(fec8);
  return side;
}

// The field must be a whole decimal number. Text that is no number and a number without a case of
// its own both end in the general "station action", so an unknown command still gives a readable
// note.
QString chanlog_request_name(const QString& field) {
  bool ok = false;
  const int command = field.toInt(&ok);
  if (!ok) {
    return QObject::tr("station action");
  }
  switch (command) {
    case 1:
      return QObject::tr("signal report");
    case 2:
      return QObject::tr("repeat");
    case 3:
      return QObject::tr("delayed repeat");
    case 4:
      return QObject::tr("location");
    case 5:
      return QObject::tr("news");
    case 6:
      return QObject::tr("alert");
    case 9:
      return QObject::tr("mailbox write");
    case 10:
      return QObject::tr("mailbox read");
    case 12:
      return QObject::tr("software");
    case 14:
      return QObject::tr("heard list");
    case 17:
      return QObject::tr("wake");
    default:
      return QObject::tr("station action");
  }
}

}  // namespace

// The time is converted to UTC before it is formatted, so the label holds whatever time zone the
// argument carries.
QString channelDividerText(const QDateTime& when) {
  return QStringLiteral("---------- %1 UTC ----------\n")
      .arg(when.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

QString channelHxProfileChangeText(int oldMode, int oldFec, int newMode, int newFec) {
  return QStringLiteral("---------- %1 \u2192 %2 ----------\n")
      .arg(chanlog_hx_side(oldMode, oldFec), chanlog_hx_side(newMode, newFec));
}

// The key has the form station|command|outcome, with an optional destination as its last field.
// Fewer than three fields give no entry; empty fields are kept, so they count and the positions
// stay fixed.
std::optional<ChannelLog::Entry> channelAutoReplyNoteEntry(const QString& key, std::uint64_t slot,
                                                           std::int64_t atMs) {
  const QStringList fields = key.split(QLatin1Char('|'), Qt::KeepEmptyParts);
  if (fields.size() < 3) {
    return std::nullopt;
  }
  const QString station = fields.at(0).trimmed().toUpper();
  const QString request = chanlog_request_name(fields.at(1));
  QString outcome;
  QString destination;
  if (fields.size() == 3) {
    outcome = fields.at(2);
  } else {
    destination = fields.back().trimmed().toUpper();
    // The outcome may itself contain the separator, so all between the command and the last field
    // is joined again. With "st1|2|a|b|st2" there are five fields: mid(2, 2) gives "a|b", and the
    // destination is ST2.
    outcome = fields.mid(2, fields.size() - 3).join(QLatin1Char('|'));
  }
  const bool held = outcome.startsWith(QLatin1String("deferred"));

  ChannelLog::Entry entry;
  entry.slot = slot;
  entry.atMs = atMs;
  if (held) {
    entry.kind = ChannelLog::kKindReceived;
    entry.text = QObject::tr("%1 asked: %2 \u2014 answering shortly (%3)").arg(station, request, outcome);
  } else {
    entry.kind = ChannelLog::kKindOther;
    entry.text = QObject::tr("%1 asked: %2 \u2014 not answered (%3)").arg(station, request, outcome);
  }
  // These outcomes replace the general wording chosen above. The refused case sets no kind, as it
  // does not begin with "deferred" and so already has kKindOther.
  if (outcome == QLatin1String("echoed")) {
    entry.kind = ChannelLog::kKindReceived;
    entry.text = QObject::tr("Repeated for %1").arg(station);
  } else if (outcome == QLatin1String("echo deferred")) {
    entry.kind = ChannelLog::kKindReceived;
    entry.text = QObject::tr("Repeating for %1 shortly").arg(station);
  } else if (outcome.startsWith(QLatin1String("echo refused"))) {
    const qsizetype colon = outcome.indexOf(QLatin1Char(':'));
    // "echo refused: too long" gives "too long"; without a colon the whole outcome serves as the
    // reason.
    const QString why = colon < 0 ? outcome.trimmed() : outcome.mid(colon + 1).trimmed();
    entry.text = QObject::tr("%1 asked you to repeat a message \u2014 not repeated (%2)").arg(station, why);
  }
  // The note keeps the outcome as it stood in the key, not the shortened reason shown in the text.
  entry.localNote = ChannelLocalNote{station, destination, request, outcome, held};
  entry.disposition = 1;
  return entry;
}

}  // namespace tandrel::desktop
