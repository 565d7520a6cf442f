// The evidence words of a reception (reason names, start and end, the
// confidence mapping), its two summaries, and the decode diagnostics
// document of HX48, AX1200 and FSQ items, line for line.

#include <QTextDocument>

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "desktop/pages/channel/channel_diagnostics_document.h"
#include "desktop/pages/channel/channel_evidence_labels.h"
#include "desktop/pages/channel/channel_feed.h"
#include "desktop/pages/channel/channel_history_summaries.h"
#include "desktop/pages/channel/channel_page_packet.h"
#include "desktop/pages/channel/channel_row_words.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using Entry = ChannelLog::Entry;
using transport::FsqMessageMetadata;

// Expected texts hold characters outside ASCII, such as the middle dot and the accented e, so they
// are decoded as UTF-8 before they are compared or joined.
QString ddText(const char* text) { return QString::fromUtf8(text); }

// Wraps one entry as an item with a single copy. The entry is taken by value, so later changes to
// the caller's entry do not reach an item already built. Row 42 is the id that `ddHead` expects by
// default.
ChannelHistoryItem ddItem(Entry e, std::uint64_t row = 42) {
  ChannelHistoryItem item;
  item.id.row = row;
  item.latestAtMs = feedtest::kBaseMs;
  // Has to come before the move below, which leaves `e` in an unspecified state.
  item.slot = e.slot;
  item.copies.push_back(std::move(e));
  return item;
}

// The head every document starts with, for an item of row 42 at the
// fixture's base time in slot 1.
QString ddHead(const char* decoder, const char* disposition, const char* id = "row:42") {
  // The three texts go into one `arg` call, which fills the places in a single pass, so a percent
  // sign in one of them is not taken for a place. No fixture here sets a slot, so "Slot: 1" is how
  // the default one prints.
  return ddText("## Keldrin decode diagnostics\n\n- Stable history id: `%1`\n"
           "- Timestamp: 2026-01-18T09:00:00.000Z (Sun 18 Jan 2026 09:00:00 UTC)\n"
           "- Slot: 1\n- Selected decoder: %2\n- Disposition: %3\n")
      .arg(ddText(id), ddText(decoder), ddText(disposition));
}

// Closes the expected document of a one-copy item that is not a packet. The HX48 and AX1200
// documents end without these two lines.
const char* const kDdNoCopiesTail = "- Decoder observations: 1\n- Content disagreement: no; assurance disagreement: no\n";

// A received HX48 frame with the optional lines filled. Bearer 1 is what makes it HX48 instead of
// AX1200, and event type 4 makes it a frame instead of a receive attempt.
Entry ddHxFrame() {
  Entry e;
  e.kind = ChannelLog::kKindReceived;
  e.speed = QStringLiteral("HX48 QPSK");
  e.centerHz = 1500.0;
  Ax25PacketRecord p;
  p.bearer = 1;
  p.eventType = 4;
  p.source = QStringLiteral("W2XYZ");
  p.destination = QStringLiteral("K1ABC");
  // The "%1" must come out as it is. A document built by chained `arg` calls would put a later
  // value in its place.
  p.body = QStringLiteral("hello %1 there");
  p.fcsValid = true;
  // Produces the "Rescued" line about the fallback equalization branch.
  p.adaptiveFallbackUsed = true;
  p.physicalProfile = QStringLiteral("QPSK 2400 FEC 1/2");
  p.frameBytes = 64;
  p.payloadBytes = 40;
  // The largest 64-bit unsigned value: printed through a signed type it would read -1.
  p.messageId = 18446744073709551615ull;
  p.sessionId = 7;
  // Two lines on purpose. The diagnostics document prints both, while the history line stops after
  // "chat delivered".
  p.detail = QStringLiteral("chat delivered\nsecond line");
  p.traffic = 1;
  p.admitted = true;
  e.packet = p;
  return e;
}

// An HX48 receive attempt that gave no frame. `detail` is the multi-line report, which the
// document quotes in a code block and leaves out when there is none.
Entry ddHxAttempt(const QString& detail) {
  Entry e;
  e.kind = ChannelLog::kKindOther;
  e.speed = QStringLiteral("HX48");
  e.centerHz = 1500.0;
  Ax25PacketRecord p;
  p.bearer = 1;
  p.eventType = 3;
  // Profile 3 prints as "APRS coexistence"; the other packet fixtures leave the default, which
  // prints as "Keldrin native".
  p.applicationProfile = 3;
  // The history line is cut from this body: split at the middle dots, take the third field, keep
  // its first line and collapse the spaces. That gives "sync lost after header" and drops "more".
  p.body = QStringLiteral("no frame \u00b7 SNR 3 dB \u00b7 sync lost  after   header\nmore");
  p.detail = detail;
  e.packet = p;
  return e;
}

// A rejected AX1200 frame that fills each optional line of the document. `fcsValid` is left unset,
// which is why the FCS reads invalid.
Entry ddAxFrame() {
  Entry e;
  e.kind = ChannelLog::kKindRejected;
  e.speed = QStringLiteral("AX1200");
  e.centerHz = 1700.0;
  e.text = QStringLiteral("AX1200 rejected frame");
  Ax25PacketRecord p;
  p.bearer = 0;
  p.eventType = 4;
  p.source = QStringLiteral("N3QRP-2");
  p.destination = QStringLiteral("APZTV1");
  p.body = QStringLiteral("beacon text");
  p.protocolVersion = 2;
  p.path = QStringLiteral("WIDE1-1,WIDE2-1");
  p.physicalProfile = QStringLiteral("AFSK 1200");
  // Branch 4 prints as "phase_grid". Branch 0, the default, prints no line at all.
  p.rxBranch = 4;
  p.messageId = 9;
  p.sessionId = 3;
  p.objectId = 77;
  // Counts from 0, so index 1 of 3 is shown as fragment 2/3.
  p.fragmentIndex = 1;
  p.fragmentCount = 3;
  p.deliveryMode = 2;
  // Prints "Presentation: gap repair", yet the flags line still says "repair no", because that
  // flag comes from the separate `repaired` field, which stays unset here.
  p.presentation = 3;
  p.control = 0x03;
  p.pid = 0xf0;
  p.aprsWrapper = true;
  p.gapBefore = true;
  p.fecRecovered = true;
  // The document shows both lines, but the history line takes the first one alone, to stay on one
  // line.
  p.detail = QStringLiteral("RS repaired 2 bytes\nblock 4");
  p.traffic = 4;
  p.rejected = true;
  e.packet = p;
  return e;
}

// The least an AX1200 frame can carry. Its document shows which lines stay even when the value is
// zero, such as "Message id: 0" and "Session/object: 0/0". Bearer and protocol version keep their
// defaults, so the protocol reads "unknown" there and "AX.25" in the history line.
Entry ddAxBare() {
  Entry e;
  e.kind = ChannelLog::kKindReceived;
  e.speed = QStringLiteral("AX1200");
  e.centerHz = 1700.0;
  Ax25PacketRecord p;
  p.eventType = 4;
  p.source = QStringLiteral("W2XYZ-7");
  p.destination = QStringLiteral("K1ABC-1");
  p.body = QStringLiteral("hi");
  p.fcsValid = true;
  p.admitted = true;
  e.packet = p;
  return e;
}

// Evidence of a candidate let through for review on a known callsign although both checks failed.
// Several tests start from it and change single facts, so a new value here moves many expected
// texts.
FsqMessageMetadata ddReviewedMetadata() {
  FsqMessageMetadata m;
  m.modem = 1;
  m.epoch = 2;
  m.reception = 3;
  m.candidate = 4;
  m.completed_monotonic_ns = 123456789;
  // `first` and the two confidence positions count on the same scale, and their difference places
  // the scores: 104 - 100 = 4, so the first score belongs to byte 4 of the raw frame.
  m.first = 100;
  m.confidence_first = 104;
  m.confidence_last = 107;
  // Ten bytes, with the newline as byte 2. Bytes 4 to 7, the ones with scores, are "defg". The
  // document escapes the newline so that the frame stays on one line.
  m.raw_frame = "ab\ncdefghi";
  // One score for each position from 104 to 107. The values fall in all three colour bands of the
  // markup: 0.20 low, 0.35 and 0.50 middle, 0.60 high.
  m.evidence = {0.2f, 0.35f, 0.5f, 0.6f};
  m.header_class = 2;
  m.routing.scope = 2;
  m.trigger = '?';
  m.start_kind = 2;
  m.discarded_prefix = 5;
  m.terminator_kind = 2;
  m.discarded_suffix = 3;
  // Received and calculated values are just printed. Whether the check reads valid or failed comes
  // from `callsign_crc_valid`, unset here, and not from comparing the two.
  m.sender_crc_received = 0x3a;
  m.sender_crc_calculated = 0x3b;
  m.logical_crc_received = 0x1a2b;
  m.logical_crc_calculated = 0x1a2c;
  m.logical_crc_present = true;
  // State 3 reads "failed"; 0 is absent, 1 malformed and 2 valid.
  m.logical_integrity_state = 3;
  // 2 stands for the review of an exact known callsign, 1 for an override by the CRC-16, and 0 for
  // no recovery. The value picks both the recovery line and the explanation in the document.
  m.admission_override = 2;
  m.exact_known_callsign_match = true;
  m.learned_callsign_match = true;
  m.known_callsign_source = 1;
  m.recovery_hypotheses_tested = 4;
  m.known_callsign_hypotheses = 1;
  // Shows the two precisions: 0.312 in the document, 0.31 in the history line.
  m.minimum_confidence = 0.3124;
  m.mean_confidence = 0.75;
  m.maximum_low_run = 2;
  m.continuity_complete = true;
  m.erasure = true;
  m.policy_version.major = 1;
  m.policy_version.minor = 3;
  return m;
}

// An FSQ row with an observation. `disposition` 0 is rejected, 2 is held for verification and 3 is
// accepted. Without metadata the document leaves out the whole evidence block and the history line
// falls back to the entry's text.
Entry ddFsqObserved(std::optional<FsqMessageMetadata> metadata, std::uint32_t disposition, std::uint32_t reasons) {
  Entry e;
  e.kind = ChannelLog::kKindReceived;
  e.speed = QStringLiteral("6");
  e.centerHz = 1000.0;
  e.text = QStringLiteral("w2xyz:k1abc good morning");
  MonitorCandidateObservation o;
  o.sender = "w2xyz";
  o.destination = "k1abc";
  // Holds a "%1" that must survive formatting and the two UTF-8 bytes of an accented e, which must
  // come out as one character.
  o.body = "good %1 morning \xc3\xa9";
  o.disposition = disposition;
  o.reasons = reasons;
  o.fsq = std::move(metadata);
  e.observation = o;
  return e;
}

// One candidate logged by three heads. The reviewed copy is the middle one, so a document that
// took the first copy instead of the selected one would lack the evidence block.
ChannelHistoryItem ddReviewedItem() {
  // 0x80008 is 0x80000 plus 0x8, the known-callsign review and the failed sender CRC-8. The
  // document names them from the lowest bit up.
  Entry selected = ddFsqObserved(ddReviewedMetadata(), 2, 0x80008);
  selected.observation->channel_candidate = transport::ChannelCandidateKey{11, 4, 0, 1};
  selected.observation->automatic_action = transport::AutomaticActionVerdict{3, 0};
  ChannelHistoryItem item = ddItem(ddFsqObserved(std::nullopt, 0, 0x8));
  // With a candidate key in its id the item is named "candidate:11:4:0:1" instead of "row:42".
  item.id.candidate = transport::ChannelCandidateKey{11, 4, 0, 1};
  item.copies.push_back(selected);
  item.copies.push_back(ddFsqObserved(std::nullopt, 3, 0));
  item.selectedIndex = 1;
  // This flag gives "(disagreement)" after the number of observations. With the assurance flag set
  // as well, the last line reads content no, assurance yes: the three bodies are the same, but the
  // dispositions are 0, 2 and 3.
  item.disagreement = true;
  item.assuranceDisagreement = true;
  return item;
}

// Compares whole documents, so an added, lost or moved line fails the case. The expected text is
// the head, the block of the transport and, for rows that are not packets, the tail.
TEST(ChannelDiagnosticsDocument, EveryKindOfItemLineForLine) {
  feedtest::feedApp();
  Entry attemptWithReport = ddHxAttempt(QStringLiteral("stage 1: sync found\nstage 2: header failed"));
  Entry axOdd = ddAxBare();
  // No branch has this number. The line must then read "unknown", which differs from the missing
  // line of branch 0.
  axOdd.packet->rxBranch = 9;
  Entry sent;
  sent.kind = ChannelLog::kKindTransmitted;
  // Rounds to 1234.6 in the head. No speed is set, so the decoder is named "own mode".
  sent.centerHz = 1234.56;
  sent.text = QStringLiteral("k1abc:w2xyz thanks");
  Entry note;
  note.kind = ChannelLog::kKindDivider;
  note.speed = QStringLiteral("6");
  note.localNote = ChannelLocalNote{QStringLiteral("w2xyz"), QStringLiteral("k1abc"), QStringLiteral("snr?"),
                                    QStringLiteral("answered"), false};
  Entry summary;
  summary.kind = ChannelLog::kKindReceived;
  summary.speed = QStringLiteral("3");
  // There is no observation behind this row, just the summary fields. They are enough for the
  // label "CRC16 VERIFIED", but they add no reason or CRC lines to the document.
  summary.hasSummary = true;
  summary.disposition = 3;
  summary.assuranceClass = 4;
  summary.reasonFlags = 0x200;
  // Accepted but without metadata, key or verdict, as in an older row. The document must say that
  // these are unavailable instead of printing zeros as if they had been measured.
  Entry legacy = ddFsqObserved(std::nullopt, 3, 0);
  legacy.observation->destination = "allcall";

  struct Case {
    const char* name;
    ChannelHistoryItem item;
    QString document;
  };
  const std::vector<Case> cases = {
      {"HX48 frame", ddItem(ddHxFrame()),
       ddHead("HX48 QPSK at 1500.0 Hz", "HX48 CHECKED") +
           ddText("- Transport: HX48\n- Application profile: Keldrin native\n- Sender: `W2XYZ`\n- Destination: `K1ABC`\n"
             "- Body: `hello %1 there`\n- Frame CRC-32C: valid\n"
             "- Rescued: decoded on a fallback equalization branch\n- Physical profile: QPSK 2400 FEC 1/2\n"
             "- Frame size: 64 bytes\n- Payload size: 40 bytes\n- Message id: 18446744073709551615\n"
             "- Session: 7\n- Service detail: chat delivered\nsecond line\n")},
      {"HX48 receive attempt, no report", ddItem(ddHxAttempt({})),
       ddHead("HX48 at 1500.0 Hz", "HX48 MONITOR") +
           ddText("- Transport: HX48\n- Application profile: APRS coexistence\n- Receive attempt: no frame decoded\n")},
      {"HX48 receive attempt with its report", ddItem(attemptWithReport),
       ddHead("HX48 at 1500.0 Hz", "HX48 MONITOR") +
           ddText("- Transport: HX48\n- Application profile: APRS coexistence\n- Receive attempt: no frame decoded\n"
             "- Receive report:\n```\nstage 1: sync found\nstage 2: header failed\n```\n")},
      {"AX1200 frame, every line", ddItem(ddAxFrame()),
       ddHead("AX1200 at 1700.0 Hz", "AX.25 REJECTED") +
           ddText("- Transport: AX1200 / AX.25\n- Application profile: Keldrin native\n- Sender: `N3QRP-2`\n"
             "- Destination: `APZTV1`\n- Body: `beacon text`\n- Protocol: TDN2\n- AX.25 FCS: invalid\n"
             "- Digipeater path: `WIDE1-1,WIDE2-1`\n- Physical profile: AFSK 1200\n- Receive branch: phase_grid\n"
             "- Message id: 9\n- Session/object: 3/77\n- Fragment: 2/3\n- Delivery mode: Verified\n"
             "- Presentation: gap repair\n- Link control/PID: `0x03` / `0xf0`\n"
             "- Flags: APRS wrapper yes; partial no; gap yes; repair no; FEC recovered yes; duplicate no\n"
             "- Link detail: RS repaired 2 bytes\nblock 4\n")},
      {"AX1200 frame, the lines that always stand", ddItem(ddAxBare()),
       ddHead("AX1200 at 1700.0 Hz", "AX.25 CHECKED") +
           ddText("- Transport: AX1200 / AX.25\n- Application profile: Keldrin native\n- Sender: `W2XYZ-7`\n"
             "- Destination: `K1ABC-1`\n- Body: `hi`\n- Protocol: unknown\n- AX.25 FCS: valid\n- Message id: 0\n"
             "- Session/object: 0/0\n- Delivery mode: Automatic\n- Presentation: complete\n"
             "- Link control/PID: `0x00` / `0x00`\n"
             "- Flags: APRS wrapper no; partial no; gap no; repair no; FEC recovered no; duplicate no\n")},
      {"AX1200 frame of an unknown receive branch", ddItem(axOdd),
       ddHead("AX1200 at 1700.0 Hz", "AX.25 CHECKED") +
           ddText("- Transport: AX1200 / AX.25\n- Application profile: Keldrin native\n- Sender: `W2XYZ-7`\n"
             "- Destination: `K1ABC-1`\n- Body: `hi`\n- Protocol: unknown\n- AX.25 FCS: valid\n"
             "- Receive branch: unknown\n- Message id: 0\n"
             "- Session/object: 0/0\n- Delivery mode: Automatic\n- Presentation: complete\n"
             "- Link control/PID: `0x00` / `0x00`\n"
             "- Flags: APRS wrapper no; partial no; gap no; repair no; FEC recovered no; duplicate no\n")},
      {"FSQ candidate of three heads, reviewed", ddReviewedItem(),
       ddHead("6 at 1000.0 Hz", "VERIFY \u2014 CRC FAILED", "candidate:11:4:0:1") +
           ddText("- Sender: `w2xyz`\n- Destination: `k1abc`\n- Body: `good %1 morning \u00e9`\n- Trigger: `?`\n"
             "- Shared candidate key: 11/4/slot-0/frame-1\n- Automatic action: Denied - sender CRC\n"
             "- Reason flags: `0x00080008` (Sender CRC-8 failed, Exact known-callsign review)\n"
             "- Reception: 1/2/3; candidate 4\n- Candidate completion monotonic ns: 123456789\n"
             "- Start: Recovered after 5-byte acquisition prefix\n- End: Recovered before 3-byte damaged suffix\n"
             "- Sender CRC-8: received 0X3A, calculated 0X3B, failed\n"
             "- Message CRC: received 0X1A2B, calculated 0X1A2C, failed or absent\n"
             "- Sender recovery: exact known-callsign review\n"
             "- Known callsign: exact yes, configured no, learned yes, source learned CRC-16\n"
             "- Recovery hypotheses: tested 4, CRC-16 valid 0, known callsign 1\n"
             "- Explanation: The received sender text exactly matched a trusted roster entry. Neither integrity "
             "check validated. The message may contain incorrect characters and must be verified by radio before "
             "action.\n"
             "- Confidence: min 0.312, mean 0.750, low run 2, span 104..107\n- Confidence raw-frame offset: 4\n"
             "- Continuity: complete; delivery: incomplete; erasure: present; tail: uncertain\n"
             "- Admission policy: 1.3\n- FSQ transport: 1.7\n- Raw frame: `ab\\ncdefghi`\n"
             "- Decoder observations: 3 (disagreement)\n- Content disagreement: no; assurance disagreement: yes\n")},
      {"FSQ observation without metadata, legacy row", ddItem(legacy),
       ddHead("6 at 1000.0 Hz", "LEGACY CHECKED") +
           ddText("- Sender: `w2xyz`\n- Destination: `allcall`\n- Body: `good %1 morning \u00e9`\n"
             "- Shared candidate key: unavailable (legacy row)\n"
             "- Automatic action: Unavailable in this historical record\n- Reason flags: `0x00000000` ()\n") +
           ddText(kDdNoCopiesTail)},
      {"own transmission without evidence", ddItem(sent),
       ddHead("own mode at 1234.6 Hz", "TRANSMITTED") + ddText(kDdNoCopiesTail)},
      {"local note", ddItem(note), ddHead("6 at 0.0 Hz", "LOCAL NOTE") + ddText(kDdNoCopiesTail)},
      {"summary-only FSQ row", ddItem(summary), ddHead("3 at 0.0 Hz", "CRC16 VERIFIED") + ddText(kDdNoCopiesTail)},
  };
  for (const Case& c : cases) {
    const QString document = channelDiagnosticsMarkdown(c.item);
    EXPECT_EQ(document.toStdString(), c.document.toStdString()) << c.name;
    // Takes what follows "- Disposition: " up to the end of that line and compares it with the
    // label function, so the document and the label cannot drift apart even if the expected texts
    // are edited.
    EXPECT_EQ(document.section(QStringLiteral("- Disposition: "), 1).section(QLatin1Char('\n'), 0, 0),
              channelAssuranceLabel(c.item))
        << c.name;
  }
}

// The lines of the FSQ block that depend on one fact each.
TEST(ChannelDiagnosticsDocument, FsqLinesByFact) {
  feedtest::feedApp();
  // Returns the first line that starts with the prefix, or an empty string if there is none, so
  // comparing with `QString()` means that the line is absent. Prefixes must be long enough to tell
  // neighbours apart: "- Sender" alone would find the callsign line before the CRC-8 one.
  const auto line = [](const ChannelHistoryItem& item, const char* prefix) {
    for (const QString& l : channelDiagnosticsMarkdown(item).split(QLatin1Char('\n')))
      if (l.startsWith(QLatin1String(prefix))) return l;
    return QString();
  };
  FsqMessageMetadata keyed = ddReviewedMetadata();
  // The observation has no key of its own yet, so this one is printed. Further down the
  // observation gets one, and that one wins.
  keyed.channel_candidate = transport::ChannelCandidateKey{7, 8, 2, 9};
  // A zero trigger means none and prints as "not applicable" rather than as a null character
  // inside the code span.
  keyed.trigger = 0;
  keyed.admission_override = 1;
  keyed.known_callsign_source = 5;
  // The values are still 0x3A and 0x3B, yet the line must now read "valid": the flag decides. The
  // message CRC follows `crc16_verified` in the same way, although the integrity state is still 3.
  keyed.callsign_crc_valid = true;
  keyed.crc16_verified = true;
  keyed.evidence.resize(7);  // seven scores do not fit the six bytes after the offset
  keyed.continuity_complete = false;
  keyed.delivery_complete = true;
  keyed.erasure = false;
  keyed.tail_complete = true;
  Entry e = ddFsqObserved(keyed, 3, 0);
  // A verdict outside the named range reads "Unavailable". A missing verdict has a longer text,
  // the one about the historical record.
  e.observation->automatic_action = transport::AutomaticActionVerdict{9, 0};
  const ChannelHistoryItem item = ddItem(e);
  EXPECT_EQ(line(item, "- Trigger"), ddText("- Trigger: `not applicable`"));
  EXPECT_EQ(line(item, "- Shared candidate key"), ddText("- Shared candidate key: 7/8/slot-2/frame-9"));
  EXPECT_EQ(line(item, "- Automatic action"), ddText("- Automatic action: Unavailable"));
  EXPECT_EQ(line(item, "- Sender CRC-8"), ddText("- Sender CRC-8: received 0X3A, calculated 0X3B, valid"));
  EXPECT_EQ(line(item, "- Message CRC"), ddText("- Message CRC: received 0X1A2B, calculated 0X1A2C, valid"));
  EXPECT_EQ(line(item, "- Sender recovery"), ddText("- Sender recovery: CRC-16 override"));
  EXPECT_EQ(line(item, "- Known callsign"), ddText("- Known callsign: exact yes, configured no, learned yes, source "
                                               "learned legacy"));
  EXPECT_EQ(line(item, "- Explanation"),
            ddText("- Explanation: The sender CRC-8 was invalid, but the logical CRC-16 validated over the received "
              "sender, destination, trigger, and body. The candidate had one unique bounded interpretation."));
  EXPECT_EQ(line(item, "- Confidence mapping"),
            ddText("- Confidence mapping: Confidence mapping unavailable: recorded span does not fit raw frame."));
  // When the span does not fit, the mapping line stands in place of the offset line, even though
  // the offset of 4 could be worked out.
  EXPECT_EQ(line(item, "- Confidence raw-frame"), QString());
  EXPECT_EQ(line(item, "- Continuity"), ddText("- Continuity: broken; delivery: complete; erasure: none; tail: complete"));

  // The observation's own key wins over the metadata's.
  e.observation->channel_candidate = transport::ChannelCandidateKey{1, 2, 3, 4};
  // `item` holds a copy made earlier, so a new item is built from `e` for each change from here
  // on.
  EXPECT_EQ(line(ddItem(e), "- Shared candidate key"), ddText("- Shared candidate key: 1/2/slot-3/frame-4"));
  // Neither recovery kind: no explanation line.
  e.observation->fsq->admission_override = 0;
  // The override also chose the explanation, so clearing it removes that line, while the recovery
  // line stays and reads "none".
  EXPECT_EQ(line(ddItem(e), "- Explanation"), QString());
  EXPECT_EQ(line(ddItem(e), "- Sender recovery"), ddText("- Sender recovery: none"));

  // Indexed by the number of the verdict. The last entry, 9, is the text for a number without a
  // name.
  const char* const actions[] = {"Not applicable",
                                 "Permitted",
                                 "Denied - packet not admitted",
                                 "Denied - sender CRC",
                                 "Denied - not addressed locally",
                                 "Denied - service policy",
                                 "Denied - authentication",
                                 "Denied - replay protection",
                                 "Denied - other gate",
                                 "Unavailable"};
  for (std::uint32_t d = 0; d < 10; ++d) {
    e.observation->automatic_action = transport::AutomaticActionVerdict{d, 0};
    EXPECT_EQ(line(ddItem(e), "- Automatic action"), ddText("- Automatic action: ") + ddText(actions[d])) << d;
  }
  // Branch 0 has no text because its line must be missing; the condition below keeps the null
  // pointer from being used. 6 is the first number without a name.
  const char* const branches[] = {nullptr, "raw", "gentle", "strong", "phase_grid", "tracking", "unknown"};
  for (std::uint8_t b = 0; b < 7; ++b) {
    Entry ax = ddAxBare();
    ax.packet->rxBranch = b;
    // The counter is a `uint8_t`, which a stream would print as a character, so the message casts
    // it to `int`.
    EXPECT_EQ(line(ddItem(ax), "- Receive branch"), b == 0 ? QString() : ddText("- Receive branch: ") + ddText(branches[b]))
        << int(b);
  }
}

// Gives each bit alone, then all at once, to pin both the name and the place of each reason.
// `names` has to stay in ascending bit order, since `all` is built from it and compared as a list.
TEST(ChannelEvidenceLabels, ReasonNamesInTableOrder) {
  const std::vector<std::pair<std::uint32_t, const char*>> names = {
      {0x1, "Incomplete framing"},
      {0x2, "Linefeed-first framing"},
      {0x4, "Invalid sender syntax"},
      {0x8, "Sender CRC-8 failed"},
      {0x10, "Invalid destination syntax"},
      {0x20, "Continuity break"},
      {0x40, "Delivery gap"},
      {0x80, "Uncertain tail"},
      {0x100, "Decoder quality below threshold"},
      {0x200, "Service not permitted"},
      {0x400, "Candidate size invalid"},
      {0x800, "Confidence below normal threshold"},
      {0x1000, "Ambiguous candidate boundaries"},
      {0x2000, "Required message CRC-16 missing"},
      {0x4000, "Message CRC failed"},
      {0x8000, "Erasure in protected span"},
      {0x10000, "Abnormal physical completion"},
      {0x20000, "Automatic action not authorized"},
      {0x40000, "Sender CRC-8 overridden by CRC-16"},
      {0x80000, "Exact known-callsign review"},
      {0x100000, "Operator verification required"},
      {0x200000, "Message CRC malformed"},
      {0x400000, "Invalid frame grammar"},
  };
  QStringList all;
  for (const auto& [mask, name] : names) {
    EXPECT_EQ(channelReasonLabels(mask), QStringList{ddText(name)}) << mask;
    all << ddText(name);
  }
  // 23 names fill bits 0 to 22, and 0x7fffff is just those bits. A reason added at bit 23 needs a
  // larger mask here.
  EXPECT_EQ(channelReasonLabels(0x7fffff), all);
  EXPECT_EQ(channelReasonLabels(0xffffffffu), all);  // bits above the table are ignored
  EXPECT_TRUE(channelReasonLabels(0).isEmpty());
  // Top bit plus 0x200: the unnamed bit adds neither an empty entry nor a number.
  EXPECT_EQ(channelReasonLabels(0x80000200u), QStringList{ddText("Service not permitted")});
  // The list follows the bits, not their weight to a reader, so 0x8 comes before 0x4000.
  EXPECT_EQ(channelReasonLabels(0x4008), (QStringList{ddText("Sender CRC-8 failed"), ddText("Message CRC failed")}));
}

TEST(ChannelEvidenceLabels, StartAndEndEvidence) {
  FsqMessageMetadata m;
  // Prefix and suffix lengths differ, so mixing up the two fields would show. Of all the kinds,
  // just kind 2 prints a length, at either end.
  m.discarded_prefix = 7;
  m.discarded_suffix = 12;
  const std::vector<std::pair<int, const char*>> starts = {
      {0, "Full BOT"},
      {1, "Linefeed-first accepted at physical boundary"},
      {2, "Recovered after 7-byte acquisition prefix"},
      {3, "Unknown"},
      {255, "Unknown"},
  };
  for (const auto& [kind, text] : starts) {
    // The cast matches the width of the field; 255 is the largest value it can hold and still has
    // to give "Unknown".
    m.start_kind = static_cast<std::uint8_t>(kind);
    EXPECT_EQ(channelStartEvidence(m), ddText(text)) << kind;
  }
  // Kind 0 at the end means that no terminator was found and reads "Missing or unknown", while a
  // number past the table, such as 5, reads "Unknown". At the start, kind 0 is the good case,
  // "Full BOT".
  const std::vector<std::pair<int, const char*>> ends = {
      {0, "Missing or unknown"},
      {1, "Exact EOT"},
      {2, "Recovered before 12-byte damaged suffix"},
      {3, "Valid CRC-16 before clean carrier release"},
      {4, "Before next independently valid frame"},
      {5, "Unknown"},
  };
  for (const auto& [kind, text] : ends) {
    m.terminator_kind = static_cast<std::uint8_t>(kind);
    EXPECT_EQ(channelEndEvidence(m), ddText(text)) << kind;
  }
}

TEST(ChannelEvidenceLabels, ConfidenceMapping) {
  const QString error = ddText("Confidence mapping unavailable: recorded span does not fit raw frame.");
  struct Case {
    const char* name;
    std::uint64_t first, confidenceFirst, confidenceLast;
    std::size_t length, scores;
    bool available;
    std::uint64_t offset;
  };
  // The offset is the first confidence position minus `first`, and offset plus scores must not
  // pass the frame's length. "Fits": 104 - 100 = 4, and 4 + 4 is within 10. With scores, the last
  // position must be first plus scores minus one: 104 + 4 - 1 = 107, so 108 fails. Without scores
  // the last position is ignored. An offset inside the frame is reported even if the scores do not
  // fit; otherwise it is 0. In the last row, adding one to the huge offset would wrap to 0 and
  // seem to fit.
  const std::vector<Case> cases = {
      {"fits", 100, 104, 107, 10, 4, true, 4},
      {"too many scores, offset kept", 100, 104, 107, 10, 7, false, 4},
      {"scores run to the frame's end", 100, 104, 109, 10, 6, true, 4},
      {"span disagrees with the scores", 100, 104, 108, 10, 4, false, 4},
      {"confidence before the frame", 100, 99, 102, 10, 4, false, 0},
      {"offset past the frame", 100, 111, 111, 10, 0, false, 0},
      {"offset at the frame's end, no scores", 100, 110, 0, 10, 0, true, 10},
      {"no scores, span ignored", 5, 5, 999, 3, 0, true, 0},
      {"huge positions do not wrap", 0, ~std::uint64_t{0}, ~std::uint64_t{0}, 4, 1, false, 0},
  };
  for (const Case& c : cases) {
    FsqMessageMetadata m;
    m.first = c.first;
    m.confidence_first = c.confidenceFirst;
    m.confidence_last = c.confidenceLast;
    // Just the lengths matter to the mapping, so the bytes and the scores are filler.
    m.raw_frame.assign(c.length, 'x');
    m.evidence.assign(c.scores, 0.5f);
    const ChannelConfidenceMapping mapping = channelConfidenceMapping(m);
    EXPECT_EQ(mapping.available, c.available) << c.name;
    EXPECT_EQ(mapping.rawOffset, c.offset) << c.name;
    // The error text is set exactly when the mapping is unavailable, so a caller may test either.
    EXPECT_EQ(mapping.error, c.available ? QString() : error) << c.name;
  }
}

// The inspector's coloured characters: the mapped span by its scores'
// bands, the rest grey, at most 96 bytes.
TEST(ChannelEvidenceLabels, PerCharacterConfidenceMarkup) {
  const QString lead = ddText("<b>Per-character confidence</b><br><span style='font-family:monospace'>");
  // A row without metadata still gets the title, with a plain "Unavailable" beneath it.
  EXPECT_EQ(channelConfidenceMarkup(nullptr), lead + ddText("Unavailable</span>"));
  FsqMessageMetadata m = ddReviewedMetadata();  // "ab\ncdefghi", four scores from byte 4
  // Grey marks a byte without a score, which is different from a low score. The scored form below
  // also gives the byte's index in the raw frame and its score with two decimals.
  const QString grey = ddText("<span title='Unscored byte' style='color:#6b7280'>%1</span>");
  const QString scored = ddText("<span title='raw %1: %2' style='color:%3'>%4</span>");
  // Bytes 0 to 3 are grey, 4 to 7 take their scores' colours and 8 and 9 are grey again. The
  // newline at byte 2 appears as a middle dot, so the row of characters is not broken.
  EXPECT_EQ(channelConfidenceMarkup(&m),
            lead + grey.arg(ddText("a")) + grey.arg(ddText("b")) + grey.arg(ddText("\u00b7")) + grey.arg(ddText("c")) +
                scored.arg(ddText("4"), ddText("0.20"), ddText("#b42318"), ddText("d")) +
                scored.arg(ddText("5"), ddText("0.35"), ddText("#9a6700"), ddText("e")) +
                scored.arg(ddText("6"), ddText("0.50"), ddText("#9a6700"), ddText("f")) +
                scored.arg(ddText("7"), ddText("0.60"), ddText("#16794b"), ddText("g")) + grey.arg(ddText("h")) + grey.arg(ddText("i")) +
                ddText("</span>"));
  m.raw_frame = std::string(120, '<');
  // Without scores the markup says "Unavailable", although the mapping itself counts an empty span
  // inside the frame as available, so the markup must look at the scores too.
  m.evidence.clear();
  EXPECT_EQ(channelConfidenceMarkup(&m), lead + ddText("Unavailable</span>"));
  m.evidence = {0.9f};
  // One score needs a span of one position, 104 to 104; leaving 107 here would end in the mapping
  // error instead of the characters.
  m.confidence_last = 104;
  // The frame is 120 characters that HTML reserves. Counting the escaped form checks both the
  // escaping and the limit of 96.
  EXPECT_EQ(channelConfidenceMarkup(&m).count(ddText("&lt;")), 96);
  // From offset 4, 116 bytes are left in the frame, too few for 200 scores. The cut at 96 does not
  // hide this: the error replaces the characters.
  m.evidence.assign(200, 0.9f);
  EXPECT_EQ(channelConfidenceMarkup(&m),
            lead + ddText("Confidence mapping unavailable: recorded span does not fit raw frame.</span>"));
}

// Backticks in texts from the air stay inside their code spans and code
// block: the document read back by a Markdown reader gives them whole.
TEST(ChannelDiagnosticsDocument, BackticksFromTheAirStayQuoted) {
  feedtest::feedApp();
  // Renders the Markdown and returns what a reader would see, so the checks concern the result and
  // not the way the quoting is written.
  const auto readBack = [](const QString& markdown) {
    QTextDocument document;
    document.setMarkdown(markdown);
    return document.toPlainText();
  };
  const auto lines = [](const QString& text) { return text.split(QLatin1Char('\n')); };
  Entry frame = ddFsqObserved(std::nullopt, 3, 0);
  // Three hard cases for a code span: a single backtick inside, a text made of nothing but
  // backticks, and one that begins with a backtick, holds a run of three and ends in two spaces.
  // Markdown closes a span at the next run of the same length, so the delimiter must differ in
  // length from the runs in the text.
  frame.observation->sender = "w2`xyz";
  frame.observation->destination = "``";
  frame.observation->body = "`run` then ```three``` and  ";
  const QStringList fsq = lines(readBack(channelDiagnosticsMarkdown(ddItem(frame))));
  EXPECT_TRUE(fsq.contains(QStringLiteral("Sender: w2`xyz"))) << fsq.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(fsq.contains(QStringLiteral("Destination: ``"))) << fsq.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(fsq.contains(QStringLiteral("Body: `run` then ```three``` and  "))) << fsq.join(QLatin1Char('|')).toStdString();
  // A report holding its own fence neither ends the block early nor takes the lines after it.
  const QString report = QStringLiteral("stage 1\n```\n- Transport: forged\nstage 2");
  const QString markdown = channelDiagnosticsMarkdown(ddItem(ddHxAttempt(report)));
  // The report has a line of three backticks, so its block needs a fence of four. With three, the
  // block would end at that line and the rest would be read as part of the document.
  EXPECT_TRUE(markdown.contains(QStringLiteral("````\n") + report + QStringLiteral("\n````\n")));
  const QString plain = readBack(markdown);
  EXPECT_TRUE(plain.contains(report)) << plain.toStdString();
  // Inside the code block the line keeps its leading dash. As a list item it would appear without
  // the dash, exactly as searched for here, and pass for a line of the document.
  EXPECT_EQ(lines(plain).count(QStringLiteral("Transport: forged")), 0) << plain.toStdString();
  EXPECT_TRUE(lines(plain).contains(QStringLiteral("Transport: HX48"))) << plain.toStdString();
  // Plain texts keep the single backticks they always had.
  EXPECT_TRUE(channelDiagnosticsMarkdown(ddItem(ddAxBare())).contains(QStringLiteral("- Sender: `W2XYZ-7`\n")));
}

// The evidence badges of every kind of row, in the order the feed shows them.
TEST(ChannelEvidenceLabels, EvidenceBadgesInOrder) {
  using transport::ZvkFileData;
  Entry hxAttempt = ddHxAttempt({});
  hxAttempt.packet->protocolVersion = 2;  // nothing follows "NO FRAME"
  hxAttempt.packet->path = QStringLiteral("WIDE1-1");
  hxAttempt.packet->gapBefore = true;
  // A failed checksum alone does not turn a frame into an attempt: the badge reads "CRC-32C
  // INVALID", and the protocol version still adds "TDN1".
  Entry hxBad = ddHxFrame();
  hxBad.packet->fcsValid = false;
  hxBad.packet->protocolVersion = 1;
  Entry axRepaired = ddAxBare();
  axRepaired.packet->repaired = true;
  axRepaired.packet->duplicateSuppressed = true;
  // A count of 1 still gives a badge, "PACKET 1/1"; a count of 0 gives none.
  axRepaired.packet->fragmentCount = 1;
  Entry axSent = ddAxBare();
  // A frame we sent keeps its checksum badge, the same pair as the received one.
  axSent.kind = ChannelLog::kKindTransmitted;

  // A clean channel message, not for this station, turned down only for its service.
  FsqMessageMetadata clean;
  clean.full_bot = true;
  clean.terminator_kind = 1;
  clean.callsign_crc_valid = true;
  clean.sender_crc_present = true;
  clean.logical_integrity_state = 2;
  clean.continuity_complete = true;
  clean.tail_complete = true;
  clean.header_class = 3;
  // Scope 6 gives "NOT FOR US". In `agreed` that badge appears twice, while `failed` below, with
  // the same scope but no reason flags, has it once.
  clean.routing.scope = 6;
  clean.duplicate_suppressed = true;
  // The heads gave dispositions 0 and 3, but nobody sets the item's `disagreement`, so the badge
  // reads "DECODER AGREEMENT". It takes that flag, not a comparison of the copies, and needs more
  // than one copy.
  ChannelHistoryItem agreed = ddItem(ddFsqObserved(clean, 0, 0x200));
  agreed.copies.push_back(ddFsqObserved(clean, 3, 0));
  agreed.assuranceUpgraded = true;
  // A recovered sounding: both ends recovered, the sender check overridden.
  FsqMessageMetadata recovered;
  recovered.full_bot = true;  // the recovery wins
  recovered.recovered_start = 1;
  recovered.recovered_end = 1;
  // Kind 1 would read "EOT EXACT", but here as at the start the recovery wins.
  recovered.terminator_kind = 1;
  // Changes the sender badge from "SENDER CRC-8 FAILED" to "SENDER CRC-8 OVERRIDDEN". Continuity
  // and the message CRC are left unset, which gives "CONTINUITY BREAK" and "MESSAGE CRC ABSENT".
  recovered.admission_override = 1;
  recovered.sender_crc_present = true;
  recovered.header_class = 1;
  recovered.tail_complete = true;
  // No start or end evidence at all, so both ends read missing. The sender check is present but
  // not valid, which is a failure and not an absence.
  FsqMessageMetadata failed;
  failed.sender_crc_present = true;
  failed.logical_integrity_state = 1;
  failed.continuity_complete = true;
  failed.tail_complete = true;
  failed.routing.scope = 6;
  // Encoded by the real codec below, because the badge promises an intact envelope and a
  // handwritten string would tie the test to the wire format.
  ZvkFileData block;
  block.session_id = 5;
  block.object_id = 77;
  block.block_index = 3;
  block.bytes.assign(40, 0x41);
  Entry zvkIntact = ddFsqObserved(failed, 3, 0);
  // The envelope stands between the callsigns and a closing "73", so it must be found inside the
  // text and not just at its start or as the whole of it.
  zvkIntact.text = QStringLiteral("w2xyz:k1abc ") +
                   QString::fromStdString(*transport::fsq_legacy::encode_zvk_file_fsq(block, 4000)) +
                   QStringLiteral(" 73");
  Entry zvkAtEnd = ddFsqObserved(failed, 3, 0);
  // The bare prefix at the very end has nothing behind it to decode; the row gets no file badge,
  // not even one about damage.
  zvkAtEnd.text = QStringLiteral("w2xyz:k1abc zvkf1:");
  Entry summaryOnly;
  summaryOnly.kind = ChannelLog::kKindReceived;
  summaryOnly.hasSummary = true;
  summaryOnly.disposition = 3;
  // Upgrade marks on the row and on the item, and two copies as well, yet no badge is expected:
  // without packet or metadata there is no evidence to show.
  summaryOnly.assuranceUpgrade = true;
  ChannelHistoryItem summaryItem = ddItem(summaryOnly);
  summaryItem.copies.push_back(summaryOnly);
  summaryItem.assuranceUpgraded = true;
  Entry note;
  note.kind = ChannelLog::kKindDivider;
  note.localNote = ChannelLocalNote{QStringLiteral("w2xyz"), QStringLiteral("k1abc"), QStringLiteral("snr?"),
                                    QStringLiteral("answered"), false};

  struct Case {
    const char* name;
    ChannelHistoryItem item;
    QStringList badges;
  };
  // Order is part of the check, since the lists are compared whole. For packets it is transport,
  // checksum, protocol, path, fragment and then the flags; for FSQ it is start, end, sender,
  // message CRC and then the rest.
  const std::vector<Case> cases = {
      {"HX48 attempt", ddItem(hxAttempt), {"HX48", "NO FRAME"}},
      {"HX48 frame", ddItem(ddHxFrame()), {"HX48", "CRC-32C VALID"}},
      {"HX48 bad frame", ddItem(hxBad), {"HX48", "CRC-32C INVALID", "TDN1"}},
      {"AX1200 rejected",
       ddItem(ddAxFrame()),
       {"AX1200", "FCS INVALID", "TDN2", "PATH WIDE1-1,WIDE2-1", "PACKET 2/3", "LIVE GAP", "FEC RECOVERED"}},
      {"AX1200 bare", ddItem(ddAxBare()), {"AX1200", "FCS VALID"}},
      {"AX1200 repaired", ddItem(axRepaired), {"AX1200", "FCS VALID", "PACKET 1/1", "REPAIR", "DUPLICATE"}},
      {"AX1200 sent", ddItem(axSent), {"AX1200", "FCS VALID"}},
      {"FSQ reviewed",
       ddItem(ddFsqObserved(ddReviewedMetadata(), 2, 0x80008)),
       {"BOT MISSING", "EOT MISSING", "KNOWN CALLSIGN", "MESSAGE CRC FAILED", "ERASURE", "TAIL UNCERTAIN"}},
      {"FSQ three heads disagree",
       ddReviewedItem(),
       {"BOT MISSING", "EOT MISSING", "KNOWN CALLSIGN", "MESSAGE CRC FAILED", "DECODER DISAGREEMENT", "ERASURE",
        "TAIL UNCERTAIN"}},
      {"FSQ two heads agree",
       agreed,
       {"BOT EXACT", "EOT EXACT", "SENDER CRC VALID", "MESSAGE CRC VALID", "DECODER AGREEMENT", "NOT FOR US",
        "DUPLICATE", "CHANNEL MESSAGE", "NOT FOR US", "ASSURANCE UPGRADED"}},
      {"FSQ recovered sounding",
       ddItem(ddFsqObserved(recovered, 3, 0)),
       {"BOT RECOVERED", "EOT RECOVERED", "SENDER CRC-8 OVERRIDDEN", "MESSAGE CRC ABSENT", "CONTINUITY BREAK",
        "SOUNDING"}},
      {"FSQ sender failed",
       ddItem(ddFsqObserved(failed, 3, 0)),
       {"BOT MISSING", "EOT MISSING", "SENDER CRC-8 FAILED", "MESSAGE CRC MALFORMED", "NOT FOR US"}},
      {"FSQ Zvk block",
       ddItem(zvkIntact),
       {"BOT MISSING", "EOT MISSING", "SENDER CRC-8 FAILED", "MESSAGE CRC MALFORMED", "ZVK FILE: ENVELOPE INTACT",
        "NOT FOR US"}},
      {"FSQ Zvk prefix at the end",
       ddItem(zvkAtEnd),
       {"BOT MISSING", "EOT MISSING", "SENDER CRC-8 FAILED", "MESSAGE CRC MALFORMED", "NOT FOR US"}},
      {"FSQ without metadata", ddItem(ddFsqObserved(std::nullopt, 3, 0x200)), {}},
      {"summary only", summaryItem, {}},
      {"local note", ddItem(note), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(channelEvidenceBadges(c.item), c.badges) << c.name;
}

TEST(ChannelHistorySummaries, HistoryLine) {
  feedtest::feedApp();
  Entry note;
  note.localNote = ChannelLocalNote{};
  Entry hxShort = ddHxAttempt({});
  // Splits into two fields, so there is no third to show, and the line must be empty instead of
  // repeating the signal figure.
  hxShort.packet->body = QStringLiteral("no frame \u00b7 SNR 3 dB");
  Entry fsq = ddFsqObserved(ddReviewedMetadata(), 2, 0);
  // The reviewed fixture has a failed sender check; this turns just that part of the line to
  // "valid" and leaves "MSG CRC failed".
  fsq.observation->fsq->callsign_crc_valid = true;
  ChannelHistoryItem twoHeads = ddItem(fsq);
  // The number of heads appears from two copies on. Whether they agreed is read from the item's
  // flag, which is the one difference between `twoHeads` and `disagreed`.
  twoHeads.copies.push_back(fsq);
  ChannelHistoryItem disagreed = twoHeads;
  disagreed.disagreement = true;
  Entry integrity = fsq;
  Entry plain;
  // Outer spaces go and inner runs shrink to one. The newline and the backspace become visible
  // escapes, and the control byte 0x01 is dropped, which leaves one printable line.
  plain.text = QStringLiteral("  w2xyz:k1abc  hi\nthere\x08\x01  ");
  struct Case {
    const char* name;
    ChannelHistoryItem item;
    QString line;
  };
  // Not const, because the loop below adds one case for each integrity state.
  std::vector<Case> cases = {
      {"local note, empty outcome", ddItem(note), ""},
      {"HX48 attempt from its third field", ddItem(ddHxAttempt({})), "sync lost after header"},
      {"HX48 attempt of two fields", ddItem(hxShort), ""},
      {"HX48 frame", ddItem(ddHxFrame()), "chat delivered"},
      {"AX1200 every part", ddItem(ddAxFrame()),
       "TDN2 \u00b7 FCS invalid \u00b7 via WIDE1-1,WIDE2-1 \u00b7 packet 2/3 \u00b7 Verified \u00b7 gap repair \u00b7 RS "
       "repaired 2 bytes"},
      {"AX1200 the four parts", ddItem(ddAxBare()), "AX.25 \u00b7 FCS valid \u00b7 Automatic \u00b7 complete"},
      {"FSQ one head", ddItem(fsq), "Min 0.31 \u00b7 Avg 0.75 \u00b7 SRC CRC valid \u00b7 MSG CRC failed"},
      {"FSQ two heads agreed", twoHeads,
       "Min 0.31 \u00b7 Avg 0.75 \u00b7 SRC CRC valid \u00b7 MSG CRC failed \u00b7 2 heads agreed"},
      {"FSQ two heads disagreed", disagreed,
       "Min 0.31 \u00b7 Avg 0.75 \u00b7 SRC CRC valid \u00b7 MSG CRC failed \u00b7 2 heads disagreed"},
      {"observation without metadata: the text", ddItem(ddFsqObserved(std::nullopt, 3, 0)), "w2xyz:k1abc good morning"},
      {"bare text sanitized", ddItem(plain), "w2xyz:k1abc hi\\nthere\\b"},
  };
  // State 3, "failed", is covered by the cases above. 7 has no name and must read "absent" like 0,
  // so that an unknown state never looks valid.
  const std::vector<std::pair<int, const char*>> states = {{0, "absent"}, {1, "malformed"}, {2, "valid"}, {7, "absent"}};
  for (const auto& [state, word] : states) {
    integrity.observation->fsq->logical_integrity_state = static_cast<std::uint8_t>(state);
    integrity.observation->fsq->callsign_crc_valid = false;
    // `ddItem` copies the entry, so each case keeps the state set in its own round although
    // `integrity` is changed again in the next.
    cases.push_back({"FSQ integrity state", ddItem(integrity),
                     ddText("Min 0.31 \u00b7 Avg 0.75 \u00b7 SRC CRC failed \u00b7 MSG CRC ") + ddText(word)});
  }
  for (const Case& c : cases) EXPECT_EQ(channelHistorySummary(c.item), c.line) << c.name;
}

TEST(ChannelHistorySummaries, OperationLine) {
  using namespace tandrel::transport;
  // An entry with nothing but text: the file and mail operations must be recognised from the text
  // itself, without packet or observation.
  const auto fsqText = [](const std::string& text) {
    Entry e;
    e.text = QString::fromStdString(text);
    return ddItem(e);
  };
  const auto fileText = [](const ZvkFileMessage& message) {
    return *fsq_legacy::encode_zvk_file_fsq(message, 4000);
  };
  ZvkFileOffer offer;
  offer.session_id = 5;
  offer.manifest.object_id = 77;
  // Accented letters check that the name passes through encoding, decoding and display as UTF-8.
  offer.manifest.file_name = "log \xc3\xa9t\xc3\xa9.txt";
  offer.manifest.file_size = 5000;
  offer.manifest.block_count = 25;
  ZvkFileData data;
  data.session_id = 5;
  data.object_id = 77;
  data.block_index = 3;
  // The summary gives the number of bytes in the block, 180, and not the length of the encoded
  // text.
  data.bytes.assign(180, 0x41);
  ZvkFilePoll poll;
  poll.session_id = 5;
  poll.object_id = 77;
  poll.round = 2;
  Entry hxAttemptEntry = ddHxAttempt({});
  Entry axPlain = ddAxBare();
  Entry axCounted = ddAxBare();
  // Three facts are enough for a line: version 1, traffic kind 2 and session 5 give "TDN1",
  // "station action" and "session 5". Object and fragment stay zero and are left out. `axPlain`
  // has none of them and gives no line.
  axCounted.packet->protocolVersion = 1;
  axCounted.packet->traffic = 2;
  axCounted.packet->sessionId = 5;
  struct Case {
    const char* name;
    ChannelHistoryItem item;
    QString line;
  };
  // An envelope counts wherever it stands in the text, and text after it does no harm. A file
  // prefix wins over a mail prefix even when the mail comes first, and prefixes match in lower
  // case alone. A prefix whose content cannot be decoded is still reported, as "(undecodable)".
  const std::vector<Case> cases = {
      {"HX48 chat", ddItem(ddHxFrame()), ddText("HX48 \u00b7 chat \u00b7 session 7")},
      {"HX48 attempt", ddItem(hxAttemptEntry), QString()},
      {"AX1200 nothing counted", ddItem(axPlain), QString()},
      {"AX1200 file fragment", ddItem(ddAxFrame()), ddText("TDN2 \u00b7 file \u00b7 object 77 \u00b7 session 3 \u00b7 packet 2/3")},
      {"TDN1 station action", ddItem(axCounted), ddText("TDN1 \u00b7 station action \u00b7 session 5")},
      {"file offer", fsqText("w2xyz:k1abc " + fileText(offer)),
       ddText("zvkf1 \u00b7 file OFFER \u00b7 \"log \u00e9t\u00e9.txt\" \u00b7 5000 B in 25 blocks \u00b7 object 77")},
      {"file data", fsqText(fileText(data) + " more text"),
       ddText("zvkf1 \u00b7 file DATA \u00b7 block 3 \u00b7 180 B \u00b7 object 77")},
      {"file poll", fsqText(fileText(poll)), ddText("zvkf1 \u00b7 file POLL \u00b7 round 2 \u00b7 object 77")},
      {"file abort reply", fsqText(fileText(ZvkFileAbortReply{1, 9, 0})), ddText("zvkf1 \u00b7 file ABORT REPLY \u00b7 object 9")},
      {"file prefix alone", fsqText("zvkf1:"), ddText("zvkf1 \u00b7 file (undecodable)")},
      {"file before mail", fsqText("zvkm1:abc zvkf1:abc"), ddText("zvkf1 \u00b7 file (undecodable)")},
      {"mail undecodable", fsqText("x zvkm1:qq"), ddText("zvkm1 \u00b7 mail (undecodable)")},
      {"upper-case prefix is no envelope", fsqText("ZVKF1:abc"), QString()},
      {"plain text", fsqText("w2xyz:k1abc hello"), QString()},
  };
  for (const Case& c : cases) EXPECT_EQ(channelOperationSummary(c.item), c.line) << c.name;

  // Runs parallel to `mails` below: the same index must mean the same kind of message in both.
  const char* const mailWords[] = {"mail ANNOUNCE", "mail QUERY",   "mail ENUMERATE",   "mail FETCH",
                                   "mail DELIVER",  "mail ACK",     "mail DEPOSIT",     "mail DEPOSIT ACK",
                                   "mail DELIVERED NOTICE"};
  ZvkMailMessage mails[] = {ZvkMailAnnounce{}, ZvkMailQuery{},   ZvkMailEnumerate{},
                            ZvkMailFetch{},    ZvkMailDeliver{}, ZvkMailAck{},
                            ZvkMailDeposit{},  ZvkMailDepositAck{}, ZvkMailDeliveredNotice{}};
  for (std::size_t i = 0; i < std::size(mails); ++i) {
    // Just enough of every message for the mail codec to accept it.
    std::visit(
        [](auto& m) {
          // The lambda is compiled for each message type, and the `requires` test drops the
          // assignment where the field does not exist. A new mail type with these field names is
          // filled without further code.
          if constexpr (requires { m.message_id; }) m.message_id = "k1abc-29000000-1";
          if constexpr (requires { m.origin; }) m.origin = "k1abc";
          if constexpr (requires { m.final_recipient; }) m.final_recipient = "w2xyz";
          if constexpr (requires { m.body; }) m.body = "hi";
          if constexpr (requires { m.headlines; }) m.headlines = {ZvkMailHeadline{"k1abc-29000000-1", "k1abc", 2}};
        },
        mails[i]);
    const auto text = fsq_legacy::encode_zvk_mail_fsq(mails[i], 4000);
    // Without this stop a message that the codec refuses would be dereferenced below; the index
    // tells which kind it was.
    ASSERT_TRUE(text) << i;
    EXPECT_EQ(channelOperationSummary(fsqText("n3qrp:k1abc " + *text)), ddText("zvkm1 \u00b7 ") + ddText(mailWords[i])) << i;
  }
}

// The other copies under an advanced row: a rejected copy carries the
// names of its reasons in front of what it decoded.
TEST(ChannelFeedCopies, RejectedCopiesLeadWithTheirReasons) {
  feedtest::feedApp();
  Entry selected = ddFsqObserved(std::nullopt, 3, 0);
  // 0x4008 gives two reasons, joined by a comma. The body of 150 characters is cut to 99 and an
  // ellipsis, 100 in all, and the reasons in front do not count towards that limit.
  Entry longRejected = ddFsqObserved(std::nullopt, 0, 0x4008);
  longRejected.observation->body = std::string(150, 'x');
  // Rejected without a reason: no prefix and no colon, just the body with its spaces collapsed.
  Entry bareRejected = ddFsqObserved(std::nullopt, 0, 0);
  bareRejected.observation->body = "  two   words ";
  Entry reasonsOnly = ddFsqObserved(std::nullopt, 0, 0x200);
  // With no body left, the reason stands alone, without the colon that would lead to a text.
  reasonsOnly.observation->body.clear();
  Entry summaryRejected;
  summaryRejected.kind = ChannelLog::kKindReceived;
  summaryRejected.hasSummary = true;
  summaryRejected.disposition = 0;
  // Without an observation the reasons and the body come from the entry's own fields, and the
  // result has the same form, "Incomplete framing: half".
  summaryRejected.reasonFlags = 0x1;
  summaryRejected.body = QStringLiteral("half");
  // Disposition 2 with a reason set. It shows its body without the reason, since the prefix
  // belongs to rejected copies, and its outcome reads "Shadow".
  Entry shadow = ddFsqObserved(std::nullopt, 2, 0x8);
  ChannelHistoryItem item = ddItem(selected);
  for (const Entry& e : {longRejected, bareRejected, reasonsOnly, summaryRejected, shadow}) item.copies.push_back(e);
  ChannelFeedOptions options;
  options.advanced = true;
  // The day of the fixture's base time, fixed so that the feed does not depend on the clock of the
  // machine.
  options.today = QDate(2026, 1, 18);
  const auto feed = buildChannelFeed({item}, options, feedtest::station());
  const ChannelFeedRow* row = nullptr;
  // The feed may hold other rows than messages, so the row is looked up by its id. The pointer
  // leads into `feed.rows` and is good for as long as `feed` lives.
  for (const ChannelFeedRow& r : feed.rows)
    if (r.id == item.id.serialized()) row = &r;
  ASSERT_NE(row, nullptr);
  QStringList texts;
  for (const ChannelFeedCopy& c : row->copies) texts << c.text;
  // Five texts for six copies: the selected one is the row itself and is not listed again. The
  // others keep the order in which they were logged.
  EXPECT_EQ(texts, (QStringList{ddText("Sender CRC-8 failed, Message CRC failed: ") + QString(99, QLatin1Char('x')) +
                                    QChar(0x2026),
                                ddText("two words"), ddText("Service not permitted"), ddText("Incomplete framing: half"),
                                ddText("good %1 morning \u00e9")}));
  QStringList heads;
  for (const ChannelFeedCopy& c : row->copies) heads << c.head + "|" + c.outcome;
  // The summary-only copy has no speed: its head is counted from one.
  EXPECT_EQ(heads, (QStringList{"6 head|Rejected", "6 head|Rejected", "6 head|Rejected", "Head 1|Rejected",
                                "6 head|Shadow"}));
  // However many heads logged it, eight other copies at most go under the row.
  ChannelHistoryItem many = ddItem(selected, 43);
  // With the selected copy this makes twelve, eleven of them others, of which eight may be listed.
  for (int i = 0; i < 11; ++i) many.copies.push_back(shadow);
  const auto manyFeed = buildChannelFeed({many}, options, feedtest::station());
  EXPECT_EQ(manyFeed.rows.back().copies.size(), 8u);
  ChannelHistoryItem three = ddItem(selected, 44);
  three.copies.push_back(shadow);
  three.copies.push_back(shadow);
  // The selected copy is in the middle here. The two left show that it is skipped by its index and
  // not by being first.
  three.selectedIndex = 1;
  EXPECT_EQ(buildChannelFeed({three}, options, feedtest::station()).rows.back().copies.size(), 2u);
}

}  // namespace
