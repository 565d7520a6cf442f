/*
 * Turns a channel entry into labels, a presentation class and yes-or-no answers for the feed's
 * filters. channelPresentationClass is the hub: it reduces packet flags, or a disposition with its
 * reasons, to one class that the basic filters and the assurance label read. The plain parts unit
 * calls back into this one for the class, the waveform and the cleaned text, while the filters
 * here ask it for unreadable rows, so the two have to change together. No state is kept between
 * calls.
 */
#include "desktop/pages/channel/channel_row_words.h"

#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/channel/channel_plain_parts.h"
#include "desktop/widgets/plain_text.h"

#include <QCoreApplication>
#include <QStringList>

#include <cmath>

namespace tandrel::desktop {

namespace {

QString rowTr(const char* text) { return QCoreApplication::translate("ChannelRowWords", text); }

// The waveform's name, then the speed or profile heard after the fact
// separator, when there is one that says more than the name itself.
QString joinProfile(const QString& label, const QString& detail) {
  const QString d = detail.trimmed();
  if (d.isEmpty() || d.compare(label, Qt::CaseInsensitive) == 0) return label;
  return label + kChannelFactSeparator + d;
}

// Disposition 0 is damaged unless its reasons are exactly 0x200, which means notForUs; 0x201 is
// damaged again, because the test is for equality and not for a bit. Unknown dispositions also
// count as damaged.
ChannelPresentationClass verdictClass(std::int64_t disposition, std::uint32_t reasons) {
  using C = ChannelPresentationClass;
  switch (disposition) {
    case 0:
      if (reasons == 0) return C::damaged;
      return reasons == 0x200 ? C::notForUs : C::damaged;
    case 1: return C::neutral;
    case 2: return C::needsEye;
    case 3: return C::checked;
    default: return C::damaged;
  }
}

}  // namespace

// The order matters: a local note is neutral whatever else it holds, and a packet's flags win over
// an observation, which wins over the summary. An admitted packet is checked even if rejected is
// set too. A partial reception skips its disposition, and an entry with text only is neutral.
ChannelPresentationClass channelPresentationClass(const ChannelHistoryItem& item) {
  using C = ChannelPresentationClass;
  const ChannelLog::Entry& s = item.selected();
  if (s.localNote) return C::neutral;
  if (s.packet) return s.packet->admitted ? C::checked : (s.packet->rejected ? C::damaged : C::neutral);
  if (s.observation) {
    if (s.observation->partial_rx) return s.observation->partial_known ? C::needsEye : C::neutral;
    return verdictClass(s.observation->disposition, s.observation->reasons);
  }
  if (s.hasSummary) return verdictClass(s.disposition, s.reasonFlags);
  return C::neutral;
}

bool channelRowIsOutgoing(const ChannelHistoryItem& item) {
  return item.selected().kind == ChannelLog::kKindTransmitted;
}

bool channelRowIsLocalNote(const ChannelHistoryItem& item) { return item.selected().localNote.has_value(); }

bool channelRowIsOverheard(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  if (s.kind == ChannelLog::kKindTransmitted || !s.packet) return false;
  if (s.packet->bearer != 0 || s.packet->admitted || s.packet->rejected) return false;
  // The decision rests on the literal wording of the entry's text. Relayed frames and zvk mail
  // start with the same general prefix, so they have to be excluded by their longer ones.
  return s.text.startsWith(QLatin1String("AX1200 overheard ")) &&
         !s.text.startsWith(QLatin1String("AX1200 overheard relayed frame ")) &&
         !s.text.startsWith(QLatin1String("AX1200 overheard zvk mail ")) &&
         !s.text.contains(QLatin1String("(held to relay)"));
}

QString channelBasicResult(ChannelPresentationClass presentation, bool incoming) {
  if (!incoming) return rowTr("Sent");
  switch (presentation) {
    case ChannelPresentationClass::needsEye: return rowTr("Needs your eye");
    case ChannelPresentationClass::notForUs: return rowTr("Presence");
    case ChannelPresentationClass::damaged: return rowTr("Damaged");
    default: return rowTr("Received");
  }
}

QString channelBasicUnreadableText() { return rowTr("Signal heard, message unreadable"); }

QString channelLocalNoteName() { return rowTr("Local note"); }

// FSQ is the fallback for whatever is not recognised, an empty speed included, and
// channelIsFsqNoiseDecode relies on the exact label.
QString channelWaveformLabel(const ChannelLog::Entry& e) {
  if (e.kind == ChannelLog::kKindDivider) return {};
  if (e.packet) return e.packet->bearer == 1 ? QStringLiteral("HX48") : QStringLiteral("AX1200");
  const QString speed = e.speed.trimmed();
  if (speed.startsWith(QLatin1String("HX"), Qt::CaseInsensitive)) return QStringLiteral("HX48");
  if (speed.startsWith(QLatin1String("AX1200"), Qt::CaseInsensitive)) return QStringLiteral("AX1200");
  return QStringLiteral("FSQ");
}

QString channelBearerProfileText(const ChannelLog::Entry& e) {
  if (e.kind == ChannelLog::kKindDivider) return {};
  const QString p = e.speed.trimmed();
  if (e.packet) {
    // The entry's speed wins over the packet's profile. A speed of "hx48" gives plain "HX48",
    // while "HX48-2" is added after the separator.
    if (e.packet->bearer == 1) return joinProfile(QStringLiteral("HX48"), p.isEmpty() ? e.packet->physicalProfile : p);
    return QStringLiteral("AX1200");
  }
  if (p.startsWith(QLatin1String("AX1200"), Qt::CaseInsensitive)) return QStringLiteral("AX1200");
  if (p.startsWith(QLatin1String("HX"), Qt::CaseInsensitive)) return joinProfile(QStringLiteral("HX48"), p);
  // The observation's mode only fills in for an empty speed here; channelHeardByText asks them in
  // the opposite order.
  if (p.isEmpty() && e.observation) return joinProfile(QStringLiteral("FSQ"), QString::fromStdString(e.observation->fsq_mode));
  return joinProfile(QStringLiteral("FSQ"), p);
}

QString channelHeardByText(const ChannelLog::Entry& e) {
  if (e.kind == ChannelLog::kKindTransmitted || e.kind == ChannelLog::kKindDivider || e.localNote) return {};
  const QString label = channelWaveformLabel(e);
  if (label != QLatin1String("FSQ")) return rowTr("%1 receiver").arg(label);
  QString mode;
  if (e.observation) {
    mode = QString::fromStdString(e.observation->fsq_mode);
    if (mode.isEmpty()) mode = e.speed.trimmed();
  } else if (!e.hasSummary) {
    return rowTr("slot %1").arg(e.slot + 1);
  } else {
    mode = e.speed.trimmed();
  }
  // Slot and head are stored from zero and shown from one, so slot 0 and head 2 read "slot 1, head
  // 3".
  if (mode.isEmpty()) return rowTr("slot %1, head %2").arg(e.slot + 1).arg(e.head + 1);
  return rowTr("slot %1, head %2 (%3)").arg(e.slot + 1).arg(e.head + 1).arg(mode);
}

std::optional<QString> channelRowSnrText(const ChannelLog::Entry& e) {
  if (e.kind == ChannelLog::kKindTransmitted || e.kind == ChannelLog::kKindDivider || e.localNote) return std::nullopt;
  std::optional<double> value;
  bool above = false;
  if (e.packet) {
    value = e.packet->snrDb;
    above = e.packet->snrAboveRange;
    if (!value && !above) {
      // Fallback for a packet with neither a value nor the above-range flag. "SNR: 12.5 dB" loses
      // its first 4 characters, is trimmed and cut at the space, and reads as 12.5. Only the first
      // such line counts, even when its number does not parse.
      for (const QString& line : e.packet->detail.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("SNR:"))) continue;
        bool ok = false;
        const double read = line.mid(4).trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&ok);
        if (ok) value = read;
        break;
      }
    }
  } else if (e.observation) {
    value = e.observation->snr_db;
    above = e.observation->snr_above_range;
  }
  return rowTr("%1 dB").arg(snr_value_text(value, above));
}

// The identity stored with the entry wins over the station's present ones, which are chosen by
// waveform.
QString channelRowLocalIdentity(const ChannelLog::Entry& e, const ChannelLocalStation& station) {
  if (!e.localIdentity.trimmed().isEmpty()) return e.localIdentity.trimmed().toUpper();
  if (e.packet) return e.packet->bearer == 1 ? station.fsqIdentity : station.axSource;
  return e.speed.startsWith(QLatin1String("AX1200"), Qt::CaseInsensitive) ? station.axSource : station.fsqIdentity;
}

bool channelHistoryMatches(const ChannelHistoryItem& item, int f) {
  if (f == 0) return true;
  const ChannelLog::Entry& s = item.selected();
  if (s.localNote) return false;
  if (s.packet) {
    if (f == 1) return s.packet->admitted;
    if (f == 4) return s.packet->rejected;
    if (f == 3) return !s.packet->admitted && !s.packet->rejected;
    return false;
  }
  std::int64_t d = 0;
  if (s.observation) {
    if (s.observation->partial_rx) return f == (s.observation->partial_known ? 2 : 3);
    d = s.observation->disposition;
  } else if (!s.hasSummary) {
    return f == 3;
  } else {
    d = s.disposition;
  }
  // Filters 1 to 4 take dispositions 3, 2, 1 and 0 in that order, so a disposition outside that
  // range matches none of the four.
  return (f == 1 && d == 3) || (f == 2 && d == 2) || (f == 3 && d == 1) || (f == 4 && d == 0) || f > 4;
}

bool axChannelMatches(const ChannelHistoryItem& item, int f) {
  if (f == 0) return true;
  const ChannelLog::Entry& s = item.selected();
  if (!s.packet) return false;
  // A rejected packet shows only under 0 and 5. The next line keeps it out of the traffic filters
  // even when its traffic number fits.
  if (f == 5) return s.packet->rejected;
  if (s.packet->rejected) return false;
  if (f >= 1 && f <= 4) return s.packet->traffic == f;
  return true;
}

bool basicChannelMatches(const ChannelHistoryItem& item, int f) {
  if (f == 0) return true;
  const ChannelLog::Entry& s = item.selected();
  if (s.kind == ChannelLog::kKindDivider || s.localNote) return false;
  // A frame whose checks passed but whose service envelope would not decode
  // is as lost to the operator as a damaged one.
  const bool bad = channelPresentationClass(item) == ChannelPresentationClass::damaged || channelRowIsUnreadable(item);
  const bool sent = s.kind == ChannelLog::kKindTransmitted;
  switch (f) {
    case 1: return !sent && !bad;
    case 2: return sent;
    case 3: return !sent && bad;
    default: return true;
  }
}

bool combinedChannelMatches(const ChannelHistoryItem& item, int f) {
  switch (f) {
    case 0: return true;
    case 1:
    case 2:
    case 3: return basicChannelMatches(item, f);
    // Going through filter 1 first drops sent rows and undecodable envelopes, which the class
    // alone would let in: a sent row with text only is neutral and would pass filter 5.
    case 4: return basicChannelMatches(item, 1) && channelPresentationClass(item) == ChannelPresentationClass::needsEye;
    case 5: return basicChannelMatches(item, 1) && channelPresentationClass(item) == ChannelPresentationClass::neutral;
    default: return false;
  }
}

bool channelRowIsDamaged(const ChannelHistoryItem& item) { return basicChannelMatches(item, 3); }

bool channelIsServiceOnlyRejection(const MonitorCandidateObservation& o) {
  // The same pair that verdictClass maps to notForUs; keep the two in step.
  return o.disposition == 0 && o.reasons == 0x200;
}

QString channelAssuranceLabel(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  if (s.kind == ChannelLog::kKindTransmitted) return QStringLiteral("TRANSMITTED");
  if (s.localNote) return channelLocalNoteName().toUpper();
  if (s.packet) {
    const QString prefix = s.packet->bearer == 1 ? QStringLiteral("HX48") : QStringLiteral("AX.25");
    // Tested before admitted, so a partial packet is never labelled as checked.
    if (s.packet->eventType == 8) return prefix + QStringLiteral(" PARTIAL");
    if (s.packet->admitted) return prefix + QStringLiteral(" CHECKED");
    if (channelRowIsOverheard(item)) return prefix + QStringLiteral(" OVERHEARD");
    if (s.packet->rejected) return prefix + QStringLiteral(" REJECTED");
    return prefix + QStringLiteral(" MONITOR");
  }
  if (s.observation && s.observation->partial_rx) {
    return s.observation->partial_known ? QStringLiteral("PARTIAL \u2014 VERIFY") : QStringLiteral("PARTIAL COPY");
  }
  const auto c = channelPresentationClass(item);
  // Borrowed from the entry, not owned. When decoded metadata exists the five values below come
  // from it, otherwise from the entry's own summary fields, so the two sources are never mixed.
  const transport::FsqMessageMetadata* m = s.observation && s.observation->fsq ? &*s.observation->fsq : nullptr;
  const int shape = m ? m->header_class : s.frameShape;
  const int scope = m ? m->routing.scope : s.routingScope;
  const bool crc16 = m ? (m->crc16_state == 2 && m->crc16_verified) : s.assuranceClass == 4;
  const int recovery = m ? m->admission_override : s.senderRecovery;
  const int integrity = m ? m->logical_integrity_state : s.logicalIntegrity;
  using C = ChannelPresentationClass;
  if (c == C::checked) {
    // Scope is tested before shape, so a checked sounding with scope 6 reads as not for us.
    if (scope == 6) return crc16 ? QStringLiteral("CRC16 VERIFIED \u2014 NOT FOR US") : QStringLiteral("LEGACY CHECKED \u2014 NOT FOR US");
    if (shape == 1) return QStringLiteral("SOUNDING CHECKED");
    if (shape == 3) return QStringLiteral("CHANNEL MESSAGE CHECKED");
    return crc16 ? QStringLiteral("CRC16 VERIFIED") : QStringLiteral("LEGACY CHECKED");
  }
  if (c == C::needsEye) {
    if (recovery == 2) return integrity == 3 ? QStringLiteral("VERIFY \u2014 CRC FAILED") : QStringLiteral("VERIFY");
    return QStringLiteral("REVIEW");
  }
  if (c == C::neutral) return QStringLiteral("MONITOR");
  if (c == C::notForUs) return QStringLiteral("CHECKED \u2014 NOT FOR US");
  return QStringLiteral("REJECTED");
}

// Line feeds and backspaces become the visible two-character texts "\n" and "\b", so a caller's
// simplified() cannot swallow them as blanks. Other codes below 32, and 127, vanish without
// leaving a space: a tab between "a" and "b" gives "ab".
QString sanitizedFrameText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == u'\n') {
      out += QLatin1String("\\n");
    } else if (u == 8) {
      out += QLatin1String("\\b");
    } else if (u >= 32 && u != 127) {
      out += c;
    }
  }
  // A bidirectional control from the air is shown, not applied.
  return visibleBidiControls(out);
}

QString channelHexValue(quint16 value, int width) {
  return QStringLiteral("0x%1").arg(value, width, 16, QLatin1Char('0')).toUpper();
}

}  // namespace tandrel::desktop
