/*
 * Turns one packet record into readable text: an address line, the header fields with short
 * explanations, then the body with its control characters made visible. The bearer decides which
 * fields appear, since HX48 frames have a CRC-32C and sizes where AX.25 frames have path, control,
 * PID and FCS.
 */
#include "desktop/pages/channel/ax25_frame_dump.h"

#include <QStringList>

namespace tandrel::desktop {

namespace {

// Only the digits are upper-cased, so the prefix stays lower case: 240 gives 0xF0 and 3 gives
// 0x03.
QString byteHex(std::uint8_t value) {
  return QStringLiteral("0x") + QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper();
}

QString orQuestion(const QString& name) { return name.isEmpty() ? QStringLiteral("?") : name.toUpper(); }

// Control characters but tab and line feed made visible, so a dump never
// carries a carriage return or escape into the box.
QString visibleText(const QString& body) {
  QString out;
  out.reserve(body.size());
  for (const QChar c : body) {
    const char16_t u = c.unicode();
    // Codes 9 and 10, tab and line feed, pass through. A carriage return, 13, becomes \x0d and 127
    // becomes \x7f.
    if ((u <= 8) || (u >= 11 && u <= 31) || u == 127) {
      out += QStringLiteral("\\x%1").arg(static_cast<int>(u), 2, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

QString checkText(bool valid) {
  return valid ? QStringLiteral("valid") : QStringLiteral("INVALID - the body below may be corrupt");
}

}  // namespace

QString formatAx25Frame(const Ax25PacketRecord& packet) {
  const bool hx = packet.bearer == 1;
  // Such a record holds no frame, so its body is followed by a note and the field lines are
  // skipped.
  if (hx && packet.eventType == 3) {
    return packet.body +
           QStringLiteral("\n\n[A HX48 receive attempt that decoded no frame, so there are no frame fields to show.]");
  }
  const QString src = orQuestion(packet.source);
  const QString dst = orQuestion(packet.destination);
  QString address = src + QLatin1Char('>') + dst;
  if (!hx && !packet.path.isEmpty()) address += QLatin1Char(',') + packet.path.toUpper();
  address += QLatin1Char(':');
  QStringList lines{address, QStringLiteral("  Source:      %1").arg(src),
                    QStringLiteral("  Destination: %1").arg(dst)};
  // Counts the stored text encoded as UTF-8, so a character outside ASCII counts as two or more
  // bytes.
  const qsizetype textBytes = packet.body.toUtf8().size();
  if (hx) {
    lines << QStringLiteral("  CRC-32C:     %1").arg(checkText(packet.fcsValid));
    if (packet.frameBytes != 0) lines << QStringLiteral("  Frame:       %1 bytes").arg(packet.frameBytes);
    if (packet.payloadBytes != 0) lines << QStringLiteral("  Payload:     %1 bytes").arg(packet.payloadBytes);
    // Left out when the text is empty but a payload size is known; with neither, it reads 0 bytes.
    if (textBytes != 0 || packet.payloadBytes == 0) lines << QStringLiteral("  Text:        %1 bytes").arg(textBytes);
  } else {
    lines << QStringLiteral("  Path:        %1")
                 .arg(packet.path.isEmpty() ? QStringLiteral("(direct)") : packet.path.toUpper());
    // Masks out the poll/final bit, so both 0x03 and 0x13 are recognised as UI.
    const bool ui = (packet.control & ~0x10) == 0x03;
    lines << QStringLiteral("  Control:     %1 (%2)")
                 .arg(byteHex(packet.control), ui ? QStringLiteral("UI") : QStringLiteral("non-UI"));
    lines << QStringLiteral("  PID:         %1 (%2)")
                 .arg(byteHex(packet.pid),
                      packet.pid == 0xF0 ? QStringLiteral("no layer 3") : QStringLiteral("layer 3 protocol"));
    lines << QStringLiteral("  FCS:         %1").arg(checkText(packet.fcsValid));
    lines << QStringLiteral("  Info:        %1 bytes").arg(textBytes);
  }
  // The empty strings become blank lines around the body when the list is joined.
  lines << QString() << visibleText(packet.body) << QString()
        << QStringLiteral("[Decoded from the parsed frame fields. Keldrin does not retain the received octets, so "
                          "this is not a byte capture.]");
  return lines.join(QLatin1Char('\n'));
}

}  // namespace tandrel::desktop
