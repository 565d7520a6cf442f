/*
 * Turns one stored reception into text for the inspector: an explanation sentence, rows in a
 * QTreeWidget and a coloured confidence string. The fill functions append to the tree they are
 * given and never clear it, so filling twice gives doubled rows. Packet functions branch on
 * bearer, where 1 means HX48 and anything else takes the AX.25 path; the FSQ functions read the
 * observation and its fsq metadata instead. Nothing here checks that the packet, observation or
 * metadata is present, except the confidence string, so the caller must pick the function that
 * matches the row. No state is kept between calls.
 */
#include "desktop/pages/channel/channel_page_packet.h"

#include <QCoreApplication>
#include <QTreeWidget>

#include <algorithm>

#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/pages/channel/channel_evidence_labels.h"
#include "desktop/pages/channel/channel_row_words.h"

namespace tandrel::desktop {

namespace {

// Free functions have no tr(), so the context is spelled out. The QT_TRANSLATE_NOOP entries in the
// FSQ routing table must name the same context, or their lookup here finds no translation.
QString packetTr(const char* text) { return QCoreApplication::translate("ChannelInspector", text); }

// Passing the tree as parent appends the item at the top level and gives the tree ownership.
// Spanning and expanding act through the tree's view, so they must come after the item has joined
// it.
QTreeWidgetItem* section(QTreeWidget* tree, const QString& title) {
  auto* item = new QTreeWidgetItem(tree, {title});
  item->setFirstColumnSpanned(true);
  item->setExpanded(true);
  return item;
}

// The parent item takes ownership through the constructor, so the new pointer needs no keeping.
// Rows show in creation order, which makes the call order in the fill functions the display order.
void row(QTreeWidgetItem* parent, const QString& label, const QString& value) {
  new QTreeWidgetItem(parent, {label, value});
}

void row(QTreeWidget* tree, const QString& label, const QString& value) { new QTreeWidgetItem(tree, {label, value}); }

QString check(bool pass) { return pass ? packetTr("Pass") : packetTr("Failed"); }

// Used where an empty address would otherwise leave a blank cell; the placeholder itself is not
// upper-cased.
QString upperOr(const QString& text) { return text.isEmpty() ? packetTr("Unavailable") : text.toUpper(); }

// The link section both bearers open with: the frame check, how the frame
// was rescued when it was (empty when it was not), and the two addresses.
QTreeWidgetItem* frameSection(QTreeWidget* tree, const Ax25PacketRecord& p, const QString& title,
                              const QString& checkLabel, const QString& rescued) {
  QTreeWidgetItem* frame = section(tree, title);
  row(frame, checkLabel, check(p.fcsValid));
  if (!rescued.isEmpty()) row(frame, packetTr("Rescued"), rescued);
  row(frame, packetTr("Source address"), upperOr(p.source));
  row(frame, packetTr("Destination address"), upperOr(p.destination));
  return frame;
}

}  // namespace

// The tests run from the most specific to the most general and the first match wins. Transmitted
// and marker rows are settled by the entry's kind before any admission flag is read, since those
// flags describe received frames.
QString channelPacketExplanation(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& copy = item.selected();
  // The selected copy must carry a packet, because it is dereferenced before the kind is looked
  // at, even for a session marker.
  const Ax25PacketRecord& p = *copy.packet;
  const bool hx = p.bearer == 1;
  if (copy.kind == ChannelLog::kKindTransmitted)
    return hx ? packetTr("This station transmitted this HX48 frame.")
              : packetTr("This station transmitted this AX.25 frame. It was never a candidate for admission; the "
                         "link facts below describe the frame as it was built.");
  if (copy.kind == ChannelLog::kKindDivider)
    return packetTr("A session marker: the radio started here. Nothing was sent or received.");
  // Each path in this block returns, so an HX48 row never reaches the overheard test or the AX.25
  // wording below it.
  if (hx) {
    if (p.admitted) return packetTr("The HX48 frame passed its CRC-32C and its Keldrin envelope decoded, so it was admitted.");
    // A rejected frame with a valid check failed later, at the envelope, so it gets its own
    // sentence. This must stay ahead of the plain rejected test, which would match it too.
    if (p.rejected && p.fcsValid)
      return packetTr("The HX48 frame passed its CRC-32C, but its Keldrin envelope would not decode, so it was "
                      "refused. The packet detail below records what arrived.");
    if (p.rejected) return packetTr("The HX48 candidate was rejected. The packet detail below records the available link evidence.");
    return packetTr("This is HX48 link or runtime evidence, not an admitted chat message.");
  }
  // Asked before admitted and rejected, so a frame meant for another station is described as
  // overheard whatever those two flags say.
  if (channelRowIsOverheard(item))
    return packetTr("Overheard: the AX.25 frame passed its checks and was addressed to %1, not this station, so this "
                    "station does not answer it.")
        .arg(p.destination.isEmpty() ? packetTr("another station") : p.destination.toUpper());
  if (p.admitted) return packetTr("The AX.25 frame passed link and Keldrin validation and was admitted.");
  if (p.rejected)
    return packetTr("The AX.25/Keldrin candidate was rejected. The immutable packet detail below records the "
                    "available link evidence.");
  return packetTr("This is AX1200 link or runtime evidence, not an admitted chat message.");
}

// Parses the packet's detail text line by line. Lines starting with "Branch " go under their own
// heading and the rest stay under the attempt, even when the two kinds are mixed.
void fillChannelReceiveAttempt(QTreeWidget* tree, const Ax25PacketRecord& packet) {
  QTreeWidgetItem* attempt = section(tree, packetTr("Receive attempt"));
  QTreeWidgetItem* branches = nullptr;
  for (const QString& line : packet.detail.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    QTreeWidgetItem* under = attempt;
    if (line.startsWith(QLatin1String("Branch "))) {
      // Made on the first branch line, so an attempt without branches shows no empty heading.
      if (!branches) branches = section(tree, packetTr("Branches"));
      under = branches;
    }
    // Only the first colon splits the line, so a value may hold more of them: "Branch 2: score:
    // 0.8" gives the label "Branch 2" and the value "score: 0.8". A line without a colon becomes a
    // label with an empty value.
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    if (colon < 0) {
      row(under, line.trimmed(), QString());
    } else {
      row(under, line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
  }
}

// HX48 gets two short sections and returns early; the digipeater, fragment, repair and FEC rows
// further down are for the AX.25 path alone.
void fillChannelPacketChecklist(QTreeWidget* tree, const Ax25PacketRecord& p) {
  if (p.bearer == 1) {
    frameSection(tree, p, packetTr("HX48 frame"), packetTr("Frame CRC-32C"),
                 p.adaptiveFallbackUsed
                     ? packetTr("Decoded on a fallback equalization branch. The best-scoring branch could not produce "
                                "this frame, which means the receive emphasis is off from what this path wants.")
                     : QString());
    // For HX48 the detail field holds the service name, and an empty one is shown as "Chat".
    row(section(tree, packetTr("HX48 service")), packetTr("Service"), p.detail.isEmpty() ? packetTr("Chat") : p.detail);
    return;
  }
  // The returned section is kept so the digipeater row can join it. The rescue note depends only
  // on recoveredOuterFcs, not on fcsValid, so the check row above it can read "Failed" for a frame
  // that was still delivered.
  QTreeWidgetItem* link = frameSection(
      tree, p, packetTr("AX.25 link"), packetTr("Frame check sequence"),
      p.recoveredOuterFcs
          ? packetTr("Delivered on the Keldrin envelope's own CRC-32. The frame check failed, which means the end of "
                     "the transmission was damaged \u2014 an early unkey, a squelch tail, or a discriminator transient.")
          : QString());
  row(link, packetTr("Digipeater path"), p.path.isEmpty() ? packetTr("Direct") : p.path);
  QTreeWidgetItem* packet = section(tree, packetTr("Keldrin packet"));
  // Any version other than 1 or 2, zero included, reads as unknown or link-only.
  row(packet, packetTr("Protocol"),
      p.protocolVersion == 2 ? QStringLiteral("TDN2") : p.protocolVersion == 1 ? QStringLiteral("TDN1")
                                                                               : packetTr("Unknown / link-only"));
  // The record's delivery mode and presentation are cast to the transport enums, so their numbers
  // must stay aligned with those enums for the wording to be right.
  row(packet, packetTr("Delivery mode"), ax1200DeliveryModeText(static_cast<transport::Ax25DeliveryMode>(p.deliveryMode)));
  row(packet, packetTr("Presentation"),
      ax1200PresentationText(static_cast<transport::ax25::Ax25PresentationAction>(p.presentation)));
  // The index counts from zero and the display from one: index 0 with count 3 reads "1 of 3". A
  // count of zero marks a packet that has no fragments to number.
  row(packet, packetTr("Fragment"),
      p.fragmentCount != 0 ? packetTr("%1 of %2").arg(p.fragmentIndex + 1).arg(p.fragmentCount)
                           : packetTr("Not applicable"));
  row(packet, packetTr("Live gap"), p.gapBefore ? packetTr("Present") : packetTr("No"));
  row(packet, packetTr("Repair"), p.repaired ? packetTr("Applied") : packetTr("No"));
  row(packet, packetTr("FEC recovery"), p.fecRecovered ? packetTr("Recovered") : packetTr("Not used"));
  row(packet, packetTr("Duplicate"), p.duplicateSuppressed ? packetTr("Suppressed") : packetTr("No"));
}

// Rows go straight under the tree's top level without sections. Addresses appear as recorded,
// whereas the checklist upper-cases them and names an empty one "Unavailable".
void fillChannelPacketEvidence(QTreeWidget* tree, const ChannelHistoryItem& item) {
  const Ax25PacketRecord& p = *item.selected().packet;
  const bool hx = p.bearer == 1;
  row(tree, packetTr("Stable history ID"), item.id.serialized());
  row(tree, packetTr("Source"), p.source);
  row(tree, packetTr("Destination"), p.destination);
  row(tree, packetTr("Application profile"),
      p.applicationProfile == 3 ? packetTr("APRS coexistence") : packetTr("Keldrin native"));
  row(tree, packetTr("Physical profile"), p.physicalProfile.isEmpty() ? packetTr("Not recorded") : p.physicalProfile);
  if (hx) {
    // On HX48 a zero size or identifier means there is nothing to show, so its row is left out.
    // The AX.25 branch prints its identifiers even when zero, giving "0 / 0" for session and
    // object.
    if (p.frameBytes != 0) row(tree, packetTr("Frame size"), packetTr("%1 bytes").arg(p.frameBytes));
    if (p.payloadBytes != 0) row(tree, packetTr("Payload size"), packetTr("%1 bytes").arg(p.payloadBytes));
    if (p.messageId != 0) row(tree, packetTr("Message ID"), QString::number(p.messageId));
    if (p.sessionId != 0) row(tree, packetTr("Session"), QString::number(p.sessionId));
    if (p.objectId != 0) row(tree, packetTr("Object"), QString::number(p.objectId));
  } else {
    row(tree, packetTr("Message ID"), QString::number(p.messageId));
    row(tree, packetTr("Session / object"), QStringLiteral("%1 / %2").arg(p.sessionId).arg(p.objectId));
    row(tree, packetTr("Control / PID"),
        QStringLiteral("0x%1 / 0x%2")
            .arg(p.control, 2, 16, QLatin1Char('0'))
            .arg(p.pid, 2, 16, QLatin1Char('0'))
            .toUpper());
    row(tree, packetTr("APRS wrapper"), p.aprsWrapper ? packetTr("Yes") : packetTr("No"));
  }
  row(tree, packetTr("Packet detail"), p.detail.isEmpty() ? packetTr("None") : p.detail);
}

namespace {

// "Recovered" when recovered, else "Pass" or "Failed".
QString checkRow(bool pass, bool recovered = false) {
  return recovered ? packetTr("Recovered") : check(pass);
}

}  // namespace

// Reads the decoder's recorded flags and words them; the decisions themselves were made earlier. A
// few rows mix the observation's own fields, such as reasons and destination, with the fsq
// metadata, which must be present.
void fillChannelFsqChecklist(QTreeWidget* tree, const MonitorCandidateObservation& o) {
  const transport::FsqMessageMetadata& m = *o.fsq;
  // A partial reception ended before its checks could run, so it returns here instead of listing
  // them as failed. Only the sender's standing and the two confidence figures are shown.
  if (o.partial_rx) {
    QTreeWidgetItem* partial = section(tree, packetTr("Partial reception"));
    row(partial, packetTr("What happened"),
        packetTr("The station was identified, but the frame ended before it could be checked. Nothing was delivered "
                 "and no automatic action ran."));
    row(partial, packetTr("Sender known to this station"), o.partial_known ? packetTr("Yes") : packetTr("No"));
    row(partial, packetTr("Minimum character confidence"), QString::number(m.minimum_confidence, 'f', 2));
    row(partial, packetTr("Mean character confidence"), QString::number(m.mean_confidence, 'f', 2));
    return;
  }
  // Lower-cased so "ALLCALL" and "allcall" both match the two broadcast names compared below.
  const QString destination = QString::fromStdString(o.destination).toLower();
  const bool broadcast = destination == QLatin1String("allcall") || destination == QLatin1String("cqcqcq");
  const bool sounding = m.header_class == 1;
  const QString na = packetTr("Not applicable");

  QTreeWidgetItem* framing = section(tree, packetTr("Framing"));
  // In checkRow a recovery outranks a pass. A line feed first or a recovered start therefore reads
  // "Recovered" here even with full_bot set.
  row(framing, packetTr("Full BOT present"), checkRow(m.full_bot, m.recovered_start != 0 || m.linefeed_first));
  // Here a line feed alone counts as a plain pass, unlike the row above; only a nonzero
  // recovered_start reads "Recovered".
  row(framing, packetTr("Start boundary accepted"),
      checkRow(m.full_bot || m.linefeed_first || m.recovered_start != 0, m.recovered_start != 0));
  row(framing, packetTr("End boundary accepted"), checkRow(m.terminator_kind != 0, m.recovered_end != 0));
  // Bit 0x1000 of the reasons marks boundaries that were not unique, so the row passes while the
  // bit is clear.
  row(framing, packetTr("Candidate boundaries unique"), checkRow((o.reasons & 0x1000u) == 0));

  QTreeWidgetItem* header = section(tree, packetTr("Header"));
  row(header, packetTr("Sender text received"), checkRow(m.sender_text_received));
  row(header, packetTr("Sender syntax valid"), checkRow(m.sender_syntax_valid));
  row(header, packetTr("Exact known-callsign match"), checkRow(m.exact_known_callsign_match));
  row(header, packetTr("Sender CRC encoding valid"), checkRow(m.sender_crc_encoding_valid));
  row(header, packetTr("Sender CRC matched"), checkRow(m.callsign_crc_valid));
  // Bit 0x10 of the reasons marks a bad destination. It is consulted only when the frame shape has
  // a destination at all.
  row(header, packetTr("Destination syntax valid"),
      m.destination_applicable ? ((o.reasons & 0x10u) ? packetTr("Failed") : packetTr("Pass")) : na);
  // Scope 2 is tested first, so it passes whatever the header class. Broadcasts, soundings and
  // undirected chat have no local addressee, so they read "Not applicable" rather than "No".
  row(header, packetTr("Local addressing"),
      m.routing.scope == 2 ? packetTr("Pass") : (broadcast || m.header_class == 1 || m.header_class == 3) ? na
                                                                                                        : packetTr("No"));
  row(header, packetTr("Broadcast grammar"), broadcast ? packetTr("Pass") : na);

  QTreeWidgetItem* integrity = section(tree, packetTr("Integrity"));
  row(integrity, packetTr("Message CRC required"),
      sounding ? na : (m.logical_crc_required ? packetTr("Pass") : packetTr("Not required")));
  // A CRC that is present passes whether or not it was required; absence counts as a failure only
  // when it was required. The next two rows apply only if one is present, so a missing CRC is not
  // also reported as a mismatch.
  row(integrity, packetTr("Message CRC present"),
      sounding ? na
      : m.logical_crc_present ? packetTr("Pass")
      : m.logical_crc_required ? packetTr("Failed")
                               : packetTr("Not required"));
  row(integrity, packetTr("Message CRC matched"),
      m.logical_crc_present ? (m.crc16_verified ? packetTr("Pass") : packetTr("Failed")) : na);
  row(integrity, packetTr("Message CRC encoding valid"),
      m.logical_crc_present ? (m.logical_crc_encoding_valid ? packetTr("Pass") : packetTr("Malformed")) : na);
  row(integrity, packetTr("Sender CRC overridden by CRC-16"), m.admission_override == 1 ? packetTr("Yes") : packetTr("No"));
  row(integrity, packetTr("Verification required"), m.admission_override == 2 ? packetTr("Yes") : packetTr("No"));

  QTreeWidgetItem* physical = section(tree, packetTr("Physical reception"));
  row(physical, packetTr("Continuity complete"), checkRow(m.continuity_complete));
  row(physical, packetTr("Delivery complete"), checkRow(m.delivery_complete));
  row(physical, packetTr("No erasure in protected span"), checkRow(!m.erasure));
  row(physical, packetTr("Tail complete"), checkRow(m.tail_complete));
  row(physical, packetTr("Minimum confidence above hard floor"), checkRow(m.minimum_confidence >= 0.35));

  QTreeWidgetItem* routing = section(tree, packetTr("Routing and action"));
  // Indexed by the routing disposition, so the order of the entries is the meaning of the numbers.
  // The macro only marks the literals for translation; packetTr looks them up when the row is
  // made.
  const char* routes[] = {QT_TRANSLATE_NOOP("ChannelInspector", "No delivery"),
                          QT_TRANSLATE_NOOP("ChannelInspector", "Heard/presence update"),
                          QT_TRANSLATE_NOOP("ChannelInspector", "Local conversation"),
                          QT_TRANSLATE_NOOP("ChannelInspector", "Channel/general conversation"),
                          QT_TRANSLATE_NOOP("ChannelInspector", "Channel only")};
  // A disposition above 4 falls back to entry 0, so 7 reads "No delivery". A new entry needs this
  // bound raised with it.
  row(routing, packetTr("Routing"), packetTr(routes[m.routing.disposition <= 4 ? m.routing.disposition : 0]));
  // A missing decision is kept apart from one that was not applicable (0). Values other than 0 and
  // 1 read as denied.
  row(routing, packetTr("Automatic action"),
      !o.automatic_action                    ? packetTr("Unavailable")
      : o.automatic_action->disposition == 0 ? na
      : o.automatic_action->disposition == 1 ? packetTr("Permitted")
                                             : packetTr("Denied"));
}

void fillChannelFsqEvidence(QTreeWidget* tree, const ChannelHistoryItem& item) {
  const MonitorCandidateObservation& o = *item.selected().observation;
  const transport::FsqMessageMetadata& m = *o.fsq;
  // Pads with zeros to the given width and does not cut longer values: 5 at width 2 gives "05".
  const auto hex = [](unsigned value, int width) { return QStringLiteral("%1").arg(value, width, 16, QLatin1Char('0')); };
  row(tree, packetTr("Stable history ID"), item.id.serialized());
  row(tree, packetTr("Frame shape"),
      m.header_class == 1   ? packetTr("Sounding")
      : m.header_class == 2 ? packetTr("Directed")
      : m.header_class == 3 ? packetTr("Undirected channel chat")
                            : packetTr("Unknown / historical"));
  row(tree, packetTr("Destination"),
      m.destination_applicable ? QString::fromStdString(o.destination) : packetTr("Not applicable"));
  // The candidate key is optional, and rows without one say so instead of showing zeros.
  row(tree, packetTr("Shared candidate key"),
      m.channel_candidate ? packetTr("epoch %1 \u00b7 burst %2 \u00b7 slot %3 \u00b7 frame %4")
                                .arg(m.channel_candidate->stream_epoch)
                                .arg(m.channel_candidate->burst)
                                .arg(m.channel_candidate->slot)
                                .arg(m.channel_candidate->ordinal)
                          : packetTr("Unavailable for legacy row"));
  row(tree, packetTr("Start evidence"), channelStartEvidence(m));
  row(tree, packetTr("End evidence"), channelEndEvidence(m));
  row(tree, packetTr("Sender CRC-8"),
      packetTr("received 0x%1 \u00b7 calculated 0x%2 \u00b7 %3")
          .arg(hex(m.sender_crc_received, 2), hex(m.sender_crc_calculated, 2),
               m.callsign_crc_valid ? packetTr("valid") : packetTr("failed")));
  QString message;
  // State 0 means no CRC arrived and state 1 means one arrived that could not be read, so the
  // received and calculated values are printed only for the other states.
  if (m.logical_integrity_state == 0) {
    message = m.logical_crc_required ? packetTr("Missing (required)") : packetTr("Absent (not required)");
  } else if (m.logical_integrity_state == 1) {
    message = packetTr("Malformed encoding");
  } else {
    message = packetTr("received 0x%1 \u00b7 calculated 0x%2 \u00b7 %3")
                  .arg(hex(m.logical_crc_received, 4), hex(m.logical_crc_calculated, 4),
                       m.crc16_verified ? packetTr("matched") : packetTr("failed"));
  }
  row(tree, packetTr("Message CRC"), message);
  row(tree, packetTr("Recovery path"),
      m.admission_override == 1   ? packetTr("CRC-16 sender override")
      : m.admission_override == 2 ? packetTr("Exact known-callsign review")
                                  : packetTr("None"));
  row(tree, packetTr("Recovery hypotheses"),
      packetTr("%1 tested \u00b7 %2 CRC-16 valid \u00b7 %3 roster")
          .arg(m.recovery_hypotheses_tested)
          .arg(m.crc16_valid_hypotheses)
          .arg(m.known_callsign_hypotheses));
  // Two decimals are a rounded view: a minimum of 0.347 prints as 0.35, although the checklist
  // compares the unrounded value with its floor of 0.35.
  row(tree, packetTr("Decoder confidence"),
      packetTr("minimum %1 \u00b7 mean %2 \u00b7 low run %3")
          .arg(m.minimum_confidence, 0, 'f', 2)
          .arg(m.mean_confidence, 0, 'f', 2)
          .arg(m.maximum_low_run));
  row(tree, packetTr("Confidence span"),
      packetTr("bytes %1\u2013%2 (protected logical frame)").arg(m.confidence_first).arg(m.confidence_last));
  row(tree, packetTr("Admission policy"), QStringLiteral("%1.%2").arg(m.policy_version.major).arg(m.policy_version.minor));
  row(tree, packetTr("FSQ transport"), QStringLiteral("1.7"));
  // Eight digits keep the bits in fixed columns: 0x1010, the boundary and destination bits
  // together, prints as 0x00001010.
  row(tree, packetTr("Reason mask"), QStringLiteral("0x") + hex(m.reasons, 8));
}

// Builds the string piece by piece, escaping each text before it joins the markup. Each return
// closes the monospace span opened at the start; a new early return must do the same.
QString channelConfidenceMarkup(const transport::FsqMessageMetadata* m) {
  QString html = QStringLiteral("<b>%1</b><br><span style='font-family:monospace'>")
                     .arg(packetTr("Per-character confidence").toHtmlEscaped());
  // Null metadata and metadata without scores are both accepted and give the same "Unavailable"
  // text.
  if (!m || m->evidence.empty()) return html + packetTr("Unavailable").toHtmlEscaped() + QStringLiteral("</span>");
  const ChannelConfidenceMapping mapping = channelConfidenceMapping(*m);
  if (!mapping.available) return html + mapping.error.toHtmlEscaped() + QStringLiteral("</span>");
  const std::size_t shown = std::min<std::size_t>(m->raw_frame.size(), 96);
  for (std::size_t i = 0; i < shown; ++i) {
    // Going through uchar keeps a byte above 0x7F in the range 0x80 to 0xFF, where a negative char
    // would widen to an unrelated code point.
    const QChar byte(static_cast<uchar>(m->raw_frame[i]));
    const QString character = (byte.isPrint() ? QString(byte) : QStringLiteral("\u00b7")).toHtmlEscaped();
    // The offset test must come first, because the subtraction is unsigned and would wrap for
    // earlier bytes. With an offset of 4 and 10 scores, bytes 4 to 13 are coloured and the others
    // stay grey.
    if (i < mapping.rawOffset || i - mapping.rawOffset >= m->evidence.size()) {
      html += QStringLiteral("<span title='Unscored byte' style='color:#6b7280'>%1</span>").arg(character);
      continue;
    }
    // Scores are stored as float: the bands compare in float, so a stored 0.35 is amber.
    const float c = m->evidence[i - mapping.rawOffset];
    // The bounds are exclusive from below: 0.34 is red, 0.59 amber, and a stored 0.6 already
    // green.
    const QLatin1String colour(c < 0.35f ? "#b42318" : c < 0.6f ? "#9a6700" : "#16794b");
    // All four values go in through one arg call, so a "%1" formed by frame text is not taken for
    // a placeholder, as it could be with chained calls.
    html += QStringLiteral("<span title='raw %1: %2' style='color:%3'>%4</span>")
                .arg(QString::number(i), QString::number(c, 'f', 2), colour, character);
  }
  return html + QStringLiteral("</span>");
}

}  // namespace tandrel::desktop
