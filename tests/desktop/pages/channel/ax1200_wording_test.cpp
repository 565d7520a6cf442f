// The AX1200 wording, chat fragment assembly and mailbox notes.

#include <gtest/gtest.h>

#include "desktop/engine/words/ax1200_diagnostics_words.h"
#include "desktop/engine/words/ax1200_wording.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using R = transport::ax25::Ax25FailureReason;

// A reason's numeric value is its index in `texts`, so the order of the strings is the order of
// the enum. Entry 5 is the missing acknowledgement, entry 12 the chat format that cannot carry a
// route. Inserting a reason in the middle of the enum shifts each later string and has to be
// matched here.
TEST(Ax1200Wording, FailureTextsByReason) {
  const char* texts[] = {
      "",
      "Could not confirm what the other station supports",
      "The radio link would not take the packet",
      "Keldrin could not build the packet",
      "The other station does not support this kind of delivery",
      "No acknowledgement came back, even after retrying",
      "Could not save the transfer on this computer",
      "What arrived failed its integrity check",
      "What was being sent is no longer available",
      "The message's details were not valid",
      "Cancelled by the operator",
      "Too much is already waiting to transmit on AX1200",
      "This chat format cannot carry a relayed route",
      "Relayed messages are sent Live",
      "Too long to relay",
      "That station doesn't relay for others right now.",
      ("That station didn't answer when asked whether it relays for others. Try again in a minute, or choose "
       "another relay."),
      "Not sent: transmitting was stopped (Stop TX)",
      "The file is larger than this station or the other station allows, or its name is too long to send.",
      "Not sent: the transmitter is off",
      "AX1200 delivery failed for an unknown reason",
  };
  // The bound is the table's last index: 21 strings, 0 to 20. A new reason needs both a new string
  // and a higher bound, or it goes unchecked.
  for (int reason = 0; reason <= 20; ++reason) {
    EXPECT_EQ(ax1200FailureText(static_cast<R>(reason)), QString::fromUtf8(texts[reason])) << reason;
    // Route failures sit in one unbroken run, 12 to 16. Entry 17, the Stop TX text, must already
    // answer false, and so must 11, the full queue.
    EXPECT_EQ(ax1200RouteFailureWorded(static_cast<R>(reason)), reason >= 12 && reason <= 16) << reason;
  }
  // A value outside the enum falls back to the unknown-reason text, the same one that reason 20
  // has.
  EXPECT_EQ(ax1200FailureText(static_cast<R>(255)), QString::fromUtf8(texts[20]));
}

// One refusal is reused for each row with just its reason changed, so size 300 and limit 185 are
// set even where the sentence has no use for them. The relay is given in lower case to show that
// the wording puts it in capitals.
TEST(Ax1200Wording, RouteRefusals) {
  transport::ax25::Ax25RouteRefusal refusal;
  refusal.relay = "w2xyz";
  refusal.size = 300;
  refusal.limit = 185;
  struct Case {
    R reason;
    const char* text;
  } cases[] = {
      {R::too_long_to_relay, "Too long to relay: 300 of 185 bytes. Shorten it, or send it direct."},
      {R::relay_live_only, "Relayed messages are sent Live. Turn off Verified for this message, or send it direct."},
      {R::relay_declines, "W2XYZ doesn't relay for others right now."},
      {R::relay_silent,
       "W2XYZ didn't answer when asked whether it relays for others. Try again in a minute, or choose another relay."},
      {R::no_acknowledgement, "No acknowledgement came back, even after retrying"},
  };
  // The last row is no route failure (reason 5 in the table above), and it gets the general
  // failure text without the relay's name.
  for (const auto& c : cases) {
    refusal.reason = c.reason;
    EXPECT_EQ(ax1200RouteRefusalText(refusal, QDateTime()), QString::fromUtf8(c.text));
  }
  // A separate refusal with no relay, size or limit. Its text is checked by its opening words
  // alone, so the rest of the sentence can change without touching this line.
  transport::ax25::Ax25RouteRefusal cannotRoute;
  cannotRoute.reason = R::format_cannot_route;
  EXPECT_TRUE(ax1200RouteRefusalText(cannotRoute, QDateTime()).startsWith("Can't send through"));
  // Unlike the refusal text, which falls back to the general wording, this function answers with
  // an empty string for a reason that has nothing to do with the route.
  EXPECT_EQ(ax1200RouteFailureText(R::no_acknowledgement, "w2xyz", QDateTime()), QString());
  EXPECT_EQ(ax1200RelayCheckingText("w2xyz"), "Checking whether W2XYZ relays for others. Try again in half a minute.");
}

TEST(Ax1200Wording, LiteralWordsAndAnswers) {
  EXPECT_EQ(ax1200PresentationText(transport::ax25::Ax25PresentationAction::live_append_with_gap),
            "live append with gap");
  // 9 and, below, delivery mode 3 are cast from outside the named values: the two functions must
  // return a word for them, in lower case here and capitalised for the mode.
  EXPECT_EQ(ax1200PresentationText(static_cast<transport::ax25::Ax25PresentationAction>(9)), "unknown");
  EXPECT_EQ(ax1200DeliveryModeText(transport::Ax25DeliveryMode::verified), "Verified");
  EXPECT_EQ(ax1200DeliveryModeText(static_cast<transport::Ax25DeliveryMode>(3)), "Unknown");

  transport::ax25::Tdn2SignalMetricsReport report;
  // A fresh report has neither measurement flag set, so the answer says that the station heard us
  // without giving a number.
  EXPECT_EQ(formatSignalReportAnswer("k1abc", report), "K1ABC heard you, but could not measure the signal");
  report.has_snr = true;
  report.snr_db = 7.26;
  // With no callsign the sentence starts with "The station". The ratio is rounded to one decimal,
  // 7.26 to 7.3, and the offset below to whole hertz, -12.4 to -12.
  EXPECT_EQ(formatSignalReportAnswer({}, report), "The station heard you at 7.3 dB");
  // Each number needs its own flag: the offset is added to the sentence once this is set, not
  // because the field holds a value.
  report.has_frequency_offset = true;
  report.frequency_offset_hz = -12.4;
  EXPECT_EQ(formatSignalReportAnswer({}, report), "The station heard you at 7.3 dB, offset -12 Hz");
}

TEST(Ax1200Wording, RuntimeFaults) {
  // A skipped stretch of audio that is not marked as an error gets friendly wording in place of
  // the raw message "gap". Marked as an error, the same fault shows its raw message.
  RadioRuntimeFault gap{AudioFaultReason::SampleIndexDiscontinuity, "gap", false};
  const auto notice = runtimeFaultWording(gap);
  EXPECT_FALSE(notice.error);
  EXPECT_TRUE(notice.text.startsWith("Receive audio skipped a moment"));
  gap.is_error = true;
  EXPECT_EQ(runtimeFaultWording(gap).text, "gap");
  EXPECT_TRUE(runtimeFaultWording(gap).error);
  // The flag is false here too, yet the result is an error: the mild treatment belongs to the
  // discontinuity reason, not to the flag by itself.
  const auto other = runtimeFaultWording({AudioFaultReason::None, "Sound card lost", false});
  EXPECT_EQ(other.text, "Sound card lost");
  EXPECT_TRUE(other.error);
}

TEST(Ax1200Wording, Diagnostics) {
  Ax1200RadioRuntimeStats runtime;
  transport::ax25::Ax25ExtendedRuntimeStats endpoint;
  EXPECT_EQ(formatAx1200DiagnosticsSummary(runtime, endpoint, false, false, RadioTransmitPhase::Idle),
            "Channel clear - idle - queue 0 - RX 0 / TX 0 - retries 0");
  // The retries figure is a sum over both structs: 2 stalls plus 3 retransmitted fragments give
  // the 5 expected below. The other counters all differ, so a swapped pair would show.
  runtime.stalls = 2;
  endpoint.chat_fragments_retransmitted = 3;
  endpoint.scheduler_stats.queued = 4;
  endpoint.link_stats.received = 5;
  endpoint.link_stats.transmitted = 6;
  EXPECT_EQ(formatAx1200DiagnosticsSummary(runtime, endpoint, true, true, RadioTransmitPhase::Transmitting),
            "Channel busy - packet signal - queue 4 - RX 5 / TX 6 - retries 5");
  runtime.rescued_by_conditioning = 9;
  endpoint.frames_recovered = 8;
  const QStringList lines =
      formatAx1200DiagnosticsDetail(runtime, endpoint, false, false, RadioTransmitPhase::PttTail).split('\n');
  ASSERT_EQ(lines.size(), 10);
  EXPECT_EQ(lines[2], "Transmit phase: PTT tail");
  EXPECT_EQ(lines[4], "Link: received 5, transmitted 6, rejected 0, dropped 0");
  EXPECT_EQ(lines[7], "Rescued: 8 frames on the inner CRC (AX.25 FCS failed), 0 with no closing flag");
  EXPECT_EQ(lines[9], "Rescued by receive conditioning: 9 frames");
}

// Builds the metadata of one fragment. The index counts from 0, while the texts shown to the
// operator count from 1. Presentation 0 stands for the complete text, 3 for a gap repair.
transport::Ax25MessageMetadata piece(std::uint32_t index, std::uint32_t count, std::uint8_t presentation = 1) {
  transport::Ax25MessageMetadata d;
  d.fragment_index = index;
  d.fragment_count = count;
  d.presentation = presentation;
  return d;
}

TEST(Ax1200ChatFragments, AssemblyTable) {
  struct Step {
    std::uint32_t index, count;
    std::uint8_t presentation;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* body;
    bool partial, gap;
    const char* progress;
  };
  // In "range gap" pieces 0 and 3 of 4 arrive, so indexes 1 and 2 are named as packets 2-3. A
  // missing tail is no gap: "first two of three" is partial without a marker. Index 2 with a count
  // of 2 raises the count to 3. A count of 5000, or index 4096, leaves the message as it was.
  const std::vector<Case> cases = {
      {"second of three", {{1, 3, 1, "B"}}, "[missing packet 1]\nB", true, true, "1/3 packets"},
      {"first two of three", {{0, 3, 1, "A"}, {1, 3, 1, "B"}}, "AB", true, false, "2/3 packets"},
      {"range gap", {{0, 4, 2, "A"}, {3, 4, 2, "D"}}, "A\n[missing packets 2-3]\nD", true, true, "2/4 packets"},
      {"repeat keeps the later", {{0, 2, 1, "A"}, {0, 2, 1, "a"}}, "a", true, false, "1/2 packets"},
      {"complete replaces", {{0, 3, 1, "A"}, {2, 3, 1, "C"}, {0, 3, 0, "ABC"}}, "ABC", false, false, "3/3 packets"},
      {"gap repaired", {{0, 3, 1, "A"}, {2, 3, 2, "C"}, {1, 3, 3, "B"}}, "ABC", false, false, "3/3 packets"},
      {"index past count grows", {{0, 2, 1, "A"}, {2, 2, 1, "C"}}, "A\n[missing packet 2]\nC", true, true,
       "2/3 packets"},
      {"count above the limit ignored", {{0, 2, 1, "A"}, {1, 5000, 1, "X"}}, "A", true, false, "1/2 packets"},
      {"index above the limit ignored", {{0, 2, 1, "A"}, {4096, 4096, 1, "X"}}, "A", true, false, "1/2 packets"},
  };
  for (const auto& c : cases) {
    // Pieces pile up inside the message, so each case needs a new one.
    ConversationMessage m;
    for (const auto& s : c.steps) applyAx1200Fragment(m, s.text, piece(s.index, s.count, s.presentation));
    EXPECT_EQ(m.body, c.body) << c.name;
    EXPECT_EQ(m.partial, c.partial) << c.name;
    EXPECT_EQ(m.gap_before, c.gap) << c.name;
    EXPECT_EQ(ax1200DeliveryProgressText(m), QString::fromUtf8(c.progress)) << c.name;
  }
}

TEST(Ax1200ChatFragments, FlagsStickAndCompleteResetsTheMap) {
  ConversationMessage m;
  // Presentation 3 sets `repaired`. The next piece changes `ax_presentation` to 1 but must not
  // clear that mark, and neither may the complete text.
  applyAx1200Fragment(m, "A", piece(0, 3, 3));
  applyAx1200Fragment(m, "B", piece(1, 3, 1));
  EXPECT_TRUE(m.repaired);
  EXPECT_EQ(m.ax_presentation, 1);
  applyAx1200Fragment(m, "ABC", piece(0, 3, 0));
  // The complete text takes the place of the collected pieces, as one entry under index 0.
  // Progress still reads 3/3 below, so for a complete message it cannot be the number of stored
  // entries.
  ASSERT_EQ(m.ax_fragments.size(), 1u);
  EXPECT_EQ(m.ax_fragments.at(0), "ABC");
  EXPECT_TRUE(m.repaired);
  m.ax_retries = 2;
  EXPECT_EQ(ax1200DeliveryProgressText(m), "3/3 packets - retry 2");
  // A message that never had a fragment has no progress text at all, rather than "0/0".
  EXPECT_EQ(ax1200DeliveryProgressText(ConversationMessage{}), QString());
}

TEST(Ax1200MailboxNote, WrapAndUnwrap) {
  // The body has a blank line of its own on purpose: the first blank line ends the header, and
  // later ones belong to the body.
  const QString note = wrapAxMailboxNote("Field Day", "line one\n\nline three");
  EXPECT_EQ(note, "TDN2-MAILBOX/1\nName: Field Day\n\nline one\n\nline three");
  const auto back = unwrapAxMailboxNote(note);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "Field Day");
  EXPECT_EQ(back->second, "line one\n\nline three");
  // A name that would break the header is refused.
  EXPECT_EQ(wrapAxMailboxNote("Field\nDay", "x"), QString());
  // A carriage return is refused like a line feed, because unwrapping accepts header lines that
  // end in both.
  EXPECT_EQ(wrapAxMailboxNote("Field\rDay", "x"), QString());

  struct Case {
    const char* name;
    const char* text;
    std::optional<std::pair<QString, QString>> result;
  };
  // The key "Name" matches in any case, its value is trimmed, other header lines are skipped and
  // the last name wins. The first line is stricter: in lower case it is not a header. An empty
  // name or a missing blank line gives no result.
  const std::vector<Case> cases = {
      {"upper-case name, blanks", "TDN2-MAILBOX/1\nNAME:  Field Day \n\nhello", std::pair{QString("Field Day"), QString("hello")}},
      {"carriage-return header, blank line in the body", "TDN2-MAILBOX/1\r\nName: Net\r\n\r\nfirst\n\nsecond",
       std::pair{QString("Net"), QString("first\n\nsecond")}},
      {"lower-case name, extra header line", "TDN2-MAILBOX/1\nFrom: x\nname: a\n\nb", std::pair{QString("a"), QString("b")}},
      {"last name wins", "TDN2-MAILBOX/1\nName: a\nName: b\n\nc", std::pair{QString("b"), QString("c")}},
      {"empty name", "TDN2-MAILBOX/1\nName:\n\nhello", std::nullopt},
      {"no blank line", "TDN2-MAILBOX/1\nName: a\nhello", std::nullopt},
      {"no header", "tdn2-mailbox/1\nName: a\n\nhello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrapAxMailboxNote(QString::fromUtf8(c.text)), c.result) << c.name;
}

}  // namespace
