/*
 * Words the selected copy of a history item as short facts joined by kChannelFactSeparator. Each
 * of the two summaries tries the forms an entry can take in a fixed order and returns at the first
 * that fits, so moving a branch changes which facts a row shows. Packets are worded from their
 * record's fields. For other rows the operation summary searches the text for a Zvk envelope, cuts
 * it out, decodes it and hands the message to the file or mail wording. No state is kept between
 * calls.
 */
#include "desktop/pages/channel/channel_history_summaries.h"

#include <QStringList>

#include <string>
#include <type_traits>
#include <variant>

#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/services/zvk_file_protocol.h"
#include "core/services/zvk_mail_protocol.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/pages/channel/channel_row_words.h"

namespace tandrel::desktop {

namespace {

// A text without a newline comes back whole, and an empty one stays empty.
QString summaryFirstLine(const QString& text) { return text.section(QLatin1Char('\n'), 0, 0); }

QString summaryObject(std::uint32_t id) { return QStringLiteral("object %1").arg(id); }

// The last branch tests no type: it words each alternative not named above it as an abort reply. A
// new alternative of ZvkFileMessage therefore needs its own branch ahead of it.
QString summaryFileOperation(const transport::ZvkFileMessage& message) {
  QStringList parts{QStringLiteral("zvkf1")};
  std::visit(
      [&parts](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // The test has to be made at compile time because the alternatives differ in their fields:
        // with a plain if, m.manifest would have to exist in each of them.
        if constexpr (std::is_same_v<T, transport::ZvkFileOffer>) {
          // The file name gets a string of its own, so a "%1" inside it cannot be taken for a
          // place marker by a later arg(). A 300 byte file in 5 blocks reads "300 B in 5 blocks".
          parts << QStringLiteral("file OFFER")
                << QStringLiteral("\"%1\"").arg(QString::fromStdString(m.manifest.file_name))
                << QStringLiteral("%1 B in %2 blocks").arg(m.manifest.file_size).arg(m.manifest.block_count)
                << summaryObject(m.manifest.object_id);
        } else if constexpr (std::is_same_v<T, transport::ZvkFileOfferReply>) {
          parts << QStringLiteral("file OFFER REPLY") << summaryObject(m.object_id);
        } else if constexpr (std::is_same_v<T, transport::ZvkFileData>) {
          // The size here is that of this block's bytes, not of the whole file.
          parts << QStringLiteral("file DATA") << QStringLiteral("block %1").arg(m.block_index)
                << QStringLiteral("%1 B").arg(m.bytes.size()) << summaryObject(m.object_id);
        } else if constexpr (std::is_same_v<T, transport::ZvkFilePoll>) {
          parts << QStringLiteral("file POLL") << QStringLiteral("round %1").arg(m.round) << summaryObject(m.object_id);
        } else if constexpr (std::is_same_v<T, transport::ZvkFileStatus>) {
          parts << QStringLiteral("file STATUS") << summaryObject(m.object_id);
        } else if constexpr (std::is_same_v<T, transport::ZvkFileFinish>) {
          parts << QStringLiteral("file FINISH") << summaryObject(m.object_id);
        } else if constexpr (std::is_same_v<T, transport::ZvkFileFinishReply>) {
          parts << QStringLiteral("file FINISH REPLY") << summaryObject(m.object_id);
        } else if constexpr (std::is_same_v<T, transport::ZvkFileAbort>) {
          parts << QStringLiteral("file ABORT") << summaryObject(m.object_id);
        } else {
          parts << QStringLiteral("file ABORT REPLY") << summaryObject(m.object_id);
        }
      },
      message);
  return parts.join(kChannelFactSeparator);
}

QString summaryMailOperation(const transport::ZvkMailMessage& message) {
  return QStringLiteral("zvkm1") + kChannelFactSeparator + QString::fromStdString(transport::zvk_mail_message_words(message));
}

}  // namespace

// The caller must pass the index of a six-character prefix, since `at` is not checked. In "x
// zvkf1:abcQ" with at 2, end starts at 8, stops at the Q at 11, and the nine characters
// "zvkf1:abc" are returned. Prefix and letters are ASCII, so toLatin1 loses nothing.
std::string channelEnvelopeText(const QString& text, qsizetype at) {
  // The scan starts behind the prefix because its digit and colon would end the run of letters at
  // once.
  qsizetype end = at + 6;
  while (end < text.size() && text.at(end) >= QLatin1Char('a') && text.at(end) <= QLatin1Char('z')) ++end;
  return text.mid(at, end - at).toLatin1().toStdString();
}

QString channelProtocolWord(const Ax25PacketRecord& p, const QString& fallback) {
  if (p.protocolVersion == 2) return QStringLiteral("TDN2");
  if (p.protocolVersion == 1) return QStringLiteral("TDN1");
  return fallback;
}

QString channelHistorySummary(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  if (s.localNote) return s.localNote->outcome;
  // This test must come before the general packet branch, which would add the FCS, delivery mode
  // and presentation facts.
  if (s.packet && s.packet->bearer == 1) {
    // For event type 3 the first two fields of the body's first line are dropped: "a", "b" and "c"
    // leave "c", and a line of two fields or fewer gives an empty summary.
    const Ax25PacketRecord& p = *s.packet;
    // A receive attempt's report leads with its two stage words; the rest says how far it got.
    if (p.eventType == 3) return summaryFirstLine(p.body).section(kChannelFactSeparator, 2).simplified();
    return summaryFirstLine(p.detail).simplified();
  }
  if (s.packet) {
    const Ax25PacketRecord& p = *s.packet;
    QStringList parts{channelProtocolWord(p, QStringLiteral("AX.25")),
                      p.fcsValid ? QStringLiteral("FCS valid") : QStringLiteral("FCS invalid")};
    if (!p.path.isEmpty()) parts << QStringLiteral("via %1").arg(p.path);
    // The index counts from zero and is shown from one: index 0 of 3 reads "packet 1/3". A count
    // of zero leaves the fact out.
    if (p.fragmentCount != 0)
      parts << QStringLiteral("packet %1/%2").arg(p.fragmentIndex + 1).arg(p.fragmentCount);
    parts << ax1200DeliveryModeText(static_cast<transport::Ax25DeliveryMode>(p.deliveryMode))
          << ax1200PresentationText(static_cast<transport::ax25::Ax25PresentationAction>(p.presentation));
    if (!p.detail.isEmpty()) parts << summaryFirstLine(p.detail).simplified();
    return parts.join(kChannelFactSeparator);
  }
  if (s.observation && s.observation->fsq) {
    const transport::FsqMessageMetadata& m = *s.observation->fsq;
    // The state numbers are not in order of severity: 2 is valid, 1 malformed, 3 failed, and any
    // other value, such as 0, reads "absent".
    const int integrity = m.logical_integrity_state;
    QString text = QStringLiteral("Min %1 \u00b7 Avg %2 \u00b7 SRC CRC %3 \u00b7 MSG CRC %4")
                       .arg(QString::number(m.minimum_confidence, 'f', 2), QString::number(m.mean_confidence, 'f', 2),
                            m.callsign_crc_valid ? QStringLiteral("valid") : QStringLiteral("failed"),
                            integrity == 2   ? QStringLiteral("valid")
                            : integrity == 1 ? QStringLiteral("malformed")
                            : integrity == 3 ? QStringLiteral("failed")
                                             : QStringLiteral("absent"));
    // A single copy has nothing to agree with. Three copies without a disagreement add "3 heads
    // agreed".
    if (item.copies.size() > 1) {
      text += QStringLiteral(" \u00b7 %1 heads %2")
                  .arg(item.copies.size())
                  .arg(item.disagreement ? QStringLiteral("disagreed") : QStringLiteral("agreed"));
    }
    return text;
  }
  // Also reached by an observation without FSQ metadata. simplified() turns line breaks into
  // spaces, which keeps the summary on one line.
  return sanitizedFrameText(s.text).simplified();
}

QString channelOperationSummary(const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  // A packet is summed up from its fields alone; its text is not searched for an envelope.
  if (s.packet) {
    const Ax25PacketRecord& p = *s.packet;
    QStringList parts{p.bearer == 1 ? QStringLiteral("HX48") : channelProtocolWord(p, QStringLiteral("AX.25"))};
    switch (p.traffic) {
      case 1: parts << QStringLiteral("chat"); break;
      case 2: parts << QStringLiteral("station action"); break;
      case 3: parts << QStringLiteral("control"); break;
      case 4: parts << QStringLiteral("file"); break;
      // Other traffic codes add no word, but the object, session and packet facts below can still
      // follow.
      default: break;
    }
    if (p.objectId != 0) parts << summaryObject(p.objectId);
    if (p.sessionId != 0) parts << QStringLiteral("session %1").arg(p.sessionId);
    if (p.fragmentCount != 0)
      parts << QStringLiteral("packet %1/%2").arg(p.fragmentIndex + 1).arg(p.fragmentCount);
    // The protocol word by itself says nothing about the operation, so a list of one becomes an
    // empty string. Bearer 1 with traffic 4 and object 12 gives "HX48", "file" and "object 12".
    return parts.size() > 1 ? parts.join(kChannelFactSeparator) : QString();
  }
  // The file envelope is looked for first: a text holding both is file traffic.
  if (const qsizetype at = s.text.indexOf(QLatin1String("zvkf1:")); at >= 0) {
    const auto message = transport::fsq_legacy::decode_zvk_file_fsq(channelEnvelopeText(s.text, at));
    // An envelope that does not decode still names its protocol, so the row is not left blank.
    return message ? summaryFileOperation(*message) : QStringLiteral("zvkf1 \u00b7 file (undecodable)");
  }
  // indexOf finds the first envelope, so a second one in the same text is not reported.
  if (const qsizetype at = s.text.indexOf(QLatin1String("zvkm1:")); at >= 0) {
    const auto message = transport::fsq_legacy::decode_zvk_mail_fsq(channelEnvelopeText(s.text, at));
    return message ? summaryMailOperation(*message) : QStringLiteral("zvkm1 \u00b7 mail (undecodable)");
  }
  return {};
}

}  // namespace tandrel::desktop
