/*
 * Translates between the stored or typed form of the radio settings and the values the program
 * works with, and supplies the texts shown for them. The waveform is kept as a number under one
 * settings key, which the load, save and unknown-value functions share. Numbers that match no case
 * fall through to a default, so the switches give a result for any input. Link texts go through
 * axLinkTr, while the waveform names are left untranslated.
 */
#include "desktop/links/radio_technology.h"

#include <QCoreApplication>
#include <QStringList>

namespace tandrel::desktop {

namespace {

const QString kRadioTechnologyKey = QStringLiteral("radio/technology");

QString axLinkTr(const char* text) { return QCoreApplication::translate("AxLink", text); }

}  // namespace

RadioTechnology savedRadioTechnology(const QSettings& settings) {
  bool ok = false;
  const int value = settings.value(kRadioTechnologyKey, 0).toInt(&ok);
  // Text that is no number stops here. A missing key reads as 0 with ok set and reaches FSQ
  // through the default case instead.
  if (!ok) return RadioTechnology::Fsq;
  switch (value) {
    case 1: return RadioTechnology::Ax1200;
    case 2: return RadioTechnology::Hx48;
    default: return RadioTechnology::Fsq;
  }
}

QString unknownRadioTechnologyValue(const QSettings& settings) {
  if (!settings.contains(kRadioTechnologyKey)) return QString();
  const QString written = settings.value(kRadioTechnologyKey).toString().trimmed();
  bool ok = false;
  const int value = written.toInt(&ok);
  // 0 counts as known here although savedRadioTechnology has no case of its own for it. A stored 2
  // gives an empty string, while 7 or "fast" comes back as written, without outer spaces.
  if (ok && value >= 0 && value <= 2) return QString();
  return written;
}

void saveRadioTechnology(QSettings& settings, RadioTechnology technology) {
  settings.setValue(kRadioTechnologyKey, static_cast<int>(technology));
}

QString radioTechnologyLabel(RadioTechnology technology) {
  switch (technology) {
    case RadioTechnology::Ax1200:
      return QStringLiteral("AX1200");
    case RadioTechnology::Hx48:
      return QStringLiteral("HX48");
    default:
      return QStringLiteral("FSQ");
  }
}

ReceiveSource receiveSourceOf(RadioTechnology technology) {
  switch (technology) {
    case RadioTechnology::Ax1200:
      return ReceiveSource::ax1200;
    case RadioTechnology::Hx48:
      return ReceiveSource::hx48;
    default:
      return ReceiveSource::fsq;
  }
}

QString ax25_link_kind_label(Ax25LinkKind kind) {
  // Switching on the number instead of the enumerators lets a value outside the enum, such as one
  // cast from a setting, end in the default case.
  switch (static_cast<std::uint8_t>(kind)) {
    case 0: return axLinkTr("Built-in modem (sound card)");
    case 1: return axLinkTr("Bluetooth KISS TNC");
    case 2: return axLinkTr("Serial KISS TNC");
    case 3: return axLinkTr("Network KISS TNC");
    default: return axLinkTr("Unknown");
  }
}

QString ax25_link_kind_note(Ax25LinkKind kind) {
  switch (static_cast<std::uint8_t>(kind)) {
    case 0:
      return axLinkTr(
          "Keldrin generates the 1200-baud audio and keys your transmitter. Choose the sound card and PTT below.");
    case 1:
      return axLinkTr(
          "For a TNC that exposes KISS as a Bluetooth <i>Low Energy</i> service.<br><br>"
          "<b>This is not how most handhelds work.</b> Handhelds such as the BTECH UV-PRO carry KISS over the "
          "Bluetooth serial port profile: pairing creates COM ports and no Low Energy service. Use "
          "<i>Serial KISS TNC</i> for those.<br><br>"
          "Choose this only for a TNC whose documentation describes a KISS GATT service.");
    case 2:
      return axLinkTr(
          "The TNC does the modulation, listens to the channel and keys the transmitter itself. No sound card and "
          "no PTT wiring are used.<br><br>"
          "Frequency, power and TX delay are set on the radio.<br><br>"
          "<b>On a BTECH UV-PRO:</b> switch <i>KISS TNC</i> on and <i>Digital Mode Enable</i> off, then pair the "
          "radio. Pairing creates two COM ports; the higher-numbered one is normally the KISS port and is offered "
          "first. Close the radio's programming software, which holds the same port.");
    case 3:
      return axLinkTr(
          "The TNC is a program on the network rather than a device on a wire: Dire Wolf on this computer, on a "
          "Raspberry Pi beside the radio, or a shared TNC. It modulates and keys the transmitter by itself."
          "<br><br>"
          "<b>Point this at the KISS port, not the AGW port.</b> Dire Wolf listens for KISS on the "
          "<tt>KISSPORT</tt> line of its configuration, 8001 by default, while <tt>AGWPORT</tt> (8000) speaks "
          "another protocol: a station aimed at it connects but never passes a frame.");
    default:
      return QString();
  }
}

QString ax25_link_unavailable_note() {
  QStringList missing;
  // Just these two kinds are checked, so the note does not mention the sound-card or Bluetooth
  // kind even if one is unavailable.
  for (const Ax25LinkKind kind : {Ax25LinkKind::SerialKiss, Ax25LinkKind::NetworkKiss}) {
    if (!ax25_link_kind_available(kind)) missing << ax25_link_kind_label(kind);
  }
  QStringList lines;
  if (!missing.isEmpty()) lines << axLinkTr("Not implemented yet: %1.").arg(missing.join(QStringLiteral(", ")));
  // Joining an empty list gives an empty string, which is how callers learn that nothing is
  // missing.
  return lines.join(QStringLiteral("<br>"));
}

QList<QByteArray> parseAx25Path(const QString& text) {
  QList<QByteArray> path;
  for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QString entry = piece.trimmed().toUpper();
    // SkipEmptyParts drops only pieces of zero length. A piece of blanks gets through the split
    // and is empty after trimming, so "wide2-1, ,relay" gives WIDE2-1 and RELAY.
    if (!entry.isEmpty()) path.append(entry.toUtf8());
  }
  return path;
}

QString formatAx25Path(const QList<QByteArray>& path) {
  QStringList entries;
  // Upper-cases again, so a list that did not come from parseAx25Path is shown in the same form.
  for (const QByteArray& entry : path) entries << QString::fromUtf8(entry).toUpper();
  return entries.join(QStringLiteral(", "));
}

}  // namespace tandrel::desktop
