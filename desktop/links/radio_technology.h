#pragma once

#include <QByteArray>
#include <QList>
#include <QSettings>
#include <QString>

#include "core/hx48/receive_source.h"
#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

// "radio/technology": 1 is AX1200, 2 is HX48, anything else (missing, out of
// range, not a number) FSQ.
RadioTechnology savedRadioTechnology(const QSettings& settings);
void saveRadioTechnology(QSettings& settings, RadioTechnology technology);
// The "radio/technology" value as the file has it when it names no
// waveform (out of range, not a number); empty when it is missing or names one.
QString unknownRadioTechnologyValue(const QSettings& settings);

// "FSQ", "AX1200" or "HX48"; any value other than 1 and 2 reads as FSQ.
QString radioTechnologyLabel(RadioTechnology technology);
// The receive source of a technology; any value other than 1 and 2 is FSQ.
ReceiveSource receiveSourceOf(RadioTechnology technology);

// Translated (context "AxLink"); "Unknown" and an empty note past kind 3.
QString ax25_link_kind_label(Ax25LinkKind kind);
QString ax25_link_kind_note(Ax25LinkKind kind);
// Names the serial and network link kinds this build lacks; empty when it
// has them all.
QString ax25_link_unavailable_note();

// The digipeater path setting: comma-separated, trimmed, upper-cased, empty
// pieces dropped; no check of the entries' form.
QList<QByteArray> parseAx25Path(const QString& text);
// "WIDE2-1, RELAY".
QString formatAx25Path(const QList<QByteArray>& path);

}  // namespace tandrel::desktop
