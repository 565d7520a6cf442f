// What the feed rows say of a reception beyond its text: signal-report
// answers, who sent a row to whom, the facts of a selected row, routes split
// at their arrow, and receptions that passed their checks but cannot be read.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/ax25/tdn2_packet.h"
#include "core/station/callsign.h"
#include "desktop/pages/channel/channel_feed.h"
#include "desktop/pages/channel/channel_message_words.h"
#include "desktop/pages/channel/channel_row_words.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"

namespace {

using namespace tandrel::desktop;
using feedtest::Entry;
using feedtest::station;

// Checks the exact words the channel feed gives its rows, by building log entries with known
// fields and comparing the results. Small helpers make an FSQ copy or a packet, a test changes one
// or two fields, and this function wraps the entry as a history item with a single copy for the
// functions that take an item. Where grouping matters, entries go through groupChannelHistory and
// the items then feed buildChannelFeed. The item id and its copy share row 7, so an entry's own id
// is lost here, and tests that need distinct rows set ids themselves.
ChannelHistoryItem feedWordsItem(Entry e) {
  ChannelHistoryItem item;
  e.id = 7;
  item.id.row = 7;
  item.latestAtMs = feedtest::kBaseMs;
  item.copies.push_back(std::move(e));
  return item;
}

// The figure and the flag are passed separately because zero is a valid reading: the unmeasured
// case encodes 0 with withSnr false and expects words without a number.
QByteArray feedWordsMetrics(double snr, bool withSnr) {
  tandrel::transport::ax25::Tdn2SignalMetricsReport report;
  report.snr_db = snr;
  report.has_snr = withSnr;
  std::array<std::uint8_t, tandrel::transport::ax25::kTdn2SignalMetricsBytes> bytes{};
  tandrel::transport::ax25::encode_tdn2_signal_metrics(report, bytes);
  // The size is given explicitly so that zero bytes inside the report are kept. QByteArray copies
  // the data, so the result outlives the local array.
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// A station-action packet from W2XYZ to this station.
Entry feedWordsAction(std::uint8_t bearer, const QString& detail, const QString& body, const QByteArray& metrics) {
  // Bearer 1 stands for HX48 and 0 for AX1200 in the cases below. An empty body makes the last
  // argument fall back to the detail, so the entry still carries some text.
  Entry e = feedtest::axPacket(feedtest::kBaseMs, bearer, QStringLiteral("W2XYZ"), QStringLiteral("K1ABC"), body, true,
                               body.isEmpty() ? detail : body);
  // Traffic 2 marks a station action. The chat case below sets it to 1, leaves the rest alone and
  // expects no answer.
  e.packet->traffic = 2;
  e.packet->detail = detail;
  e.packet->signalReportMetrics = metrics;
  return e;
}

// A copy sent by w2xyz. The trigger is set afterwards on the FSQ metadata, which must therefore be
// present in what fsqCopy returns; a space makes plain text and '?' a request.
Entry feedWordsFsq(const std::string& dest, const std::string& body, char trigger) {
  Entry e = feedtest::fsqCopy(feedtest::kBaseMs, 0, "w2xyz", dest, body, 3, std::nullopt);
  e.observation->fsq->trigger = trigger;
  return e;
}

// Answers to this station's signal-report requests read as sentences, and
// the row is an answer; everything else is no answer.
TEST(ChannelFeedWords, SignalReportAnswers) {
  feedtest::feedApp();
  // 4.4 is expected to read as "4 dB" in the sentences below, so they give whole decibels.
  const QByteArray metrics = feedWordsMetrics(4.4, true);
  Entry own = feedWordsFsq("w2xyz", "snr=+6 dB", ' ');
  own.kind = ChannelLog::kKindTransmitted;
  // Without the local note this entry equals the first case and would read "W2XYZ heard you at 6
  // dB". The note alone must turn it into no answer.
  Entry note = feedWordsFsq("k1abc", "snr=+6 dB", ' ');
  note.localNote = ChannelLocalNote{QStringLiteral("W2XYZ"), {}, QStringLiteral("snr?"), {}, false};
  // Differs from the HX48 report that does give a sentence only in its event type, so a receive
  // attempt must not pass for an answer even with good metrics.
  Entry attempt = feedWordsAction(1, QStringLiteral("action answer: signal report"), QStringLiteral("x"), metrics);
  attempt.packet->eventType = 3;
  Entry chat = feedWordsAction(1, QStringLiteral("action answer: signal report"), QStringLiteral("x"), metrics);
  chat.packet->traffic = 1;
  const struct {
    const char* name;
    Entry entry;
    // An empty sentence means the row is no answer. Among the packet cases, the wording of the
    // detail matters as well as the metrics: "signal report (4 dB)" gives nothing although its
    // metrics are valid, and two stray bytes as metrics give nothing either.
    const char* sentence;
  } cases[] = {
      {"FSQ answer to us", feedWordsFsq("k1abc", "snr=+6 dB", ' '), "W2XYZ heard you at 6 dB"},
      {"FSQ answer, unmeasured", feedWordsFsq("k1abc", "snr=? dB", ' '),
       "W2XYZ heard you, but could not measure the signal"},
      {"FSQ answer to another station", feedWordsFsq("n3qrp", "snr=+6 dB", ' '), ""},
      {"FSQ request, not an answer", feedWordsFsq("k1abc", "snr=+6 dB", '?'), ""},
      {"FSQ plain chat", feedWordsFsq("k1abc", "good morning", ' '), ""},
      {"own FSQ row not sent automatically", own, ""},
      {"local note", note, ""},
      {"HX48 report from its metrics",
       feedWordsAction(1, QStringLiteral("action answer: signal report"), QStringLiteral("x"), metrics),
       "W2XYZ heard you at 4 dB"},
      {"HX48 report, unmeasured",
       feedWordsAction(1, QStringLiteral("action answer: signal report"), QStringLiteral("x"),
                       feedWordsMetrics(0, false)),
       "W2XYZ heard you, but could not measure the signal"},
      {"HX48 report with a figure in brackets",
       feedWordsAction(1, QStringLiteral("action answer: signal report (4 dB)"), QStringLiteral("x"), metrics), ""},
      {"HX48 report without metrics",
       feedWordsAction(1, QStringLiteral("action answer: signal report"), QStringLiteral("x"), QByteArray()), ""},
      {"HX48 report with broken metrics",
       feedWordsAction(1, QStringLiteral("action answer: signal report"), QStringLiteral("x"), QByteArray("\x01\x02")),
       ""},
      {"HX48 ok answer in its own words",
       feedWordsAction(1, QStringLiteral("action answer: ok\nmore"), QStringLiteral("snr 3.0 dB, offset 12 Hz"), {}),
       "W2XYZ heard you at 3 dB"},
      {"HX48 ok answer without figures",
       feedWordsAction(1, QStringLiteral("action answer: ok"), QStringLiteral("ok"), {}), ""},
      {"AX1200 report read from its body", feedWordsAction(0, QString(), QStringLiteral("action answer: signal report"), metrics),
       "W2XYZ heard you at 4 dB"},
      {"other action answer", feedWordsAction(1, QStringLiteral("action answer: heard list"), QStringLiteral("x"), metrics),
       ""},
      {"receive attempt", attempt, ""},
      {"chat traffic", chat, ""},
  };
  for (const auto& c : cases) {
    const ChannelHistoryItem item = feedWordsItem(c.entry);
    const QString want = QString::fromUtf8(c.sentence);
    // basic_parts supplies the row's sender, addressee and text, and the identities decide whether
    // the addressee is this station. That is why the same "snr=+6 dB" is an answer when sent to
    // k1abc and none when sent to n3qrp. QString treats null and empty as equal, so either result
    // passes for an empty sentence.
    EXPECT_EQ(signal_report_sentence(item.selected(), basic_parts(item), station().identities), want) << c.name;
    if (want.isEmpty()) {
      // For the rest only the kind is checked, since their message and control depend on what sort
      // of row each one is.
      EXPECT_NE(channelBasicKindWords(item, station().identities), QStringLiteral("Answer")) << c.name;
      continue;
    }
    // The answer is the row's message, kind and control.
    EXPECT_EQ(channelBasicMessage(item, station().identities), want) << c.name;
    EXPECT_EQ(channelBasicKindWords(item, station().identities), QStringLiteral("Answer")) << c.name;
    EXPECT_EQ(channelControlKind(item, station().identities), ChannelControlKind::answer) << c.name;
  }
}

// The basic route names the stations the log recorded, whichever form the
// row was stored in; the advanced route keeps them as sent.
TEST(ChannelFeedWords, RowAddressesMakeTheRoutes) {
  feedtest::feedApp();
  // A raw FSQ frame starts with the sender, a colon and the sender's checksum as two hex digits.
  // Computing it here makes the first raw case one whose sender checks out.
  const std::string crc = tandrel::callsign_crc8_hex("w2xyz");
  // No observation, summary or packet is attached, so the stations can only come from the text
  // itself.
  Entry raw;
  raw.kind = ChannelLog::kKindReceived;
  raw.atMs = feedtest::kBaseMs;
  raw.speed = QStringLiteral("6");
  raw.text = QString::fromStdString("w2xyz:" + crc + "k1abc hello from raw");
  Entry rawBad = raw;
  rawBad.text = QStringLiteral("w2xyz:00k1abc hello from raw");
  // "w2xyz:" is six characters long, so the checksum digits stand at positions 6 and 7. Should the
  // true checksum be 00, they become 01, which keeps this row's checksum wrong in either case.
  if (QString::fromStdString(crc) == QLatin1String("00")) rawBad.text.replace(6, 2, QStringLiteral("01"));
  Entry sent;
  sent.kind = ChannelLog::kKindTransmitted;
  sent.atMs = feedtest::kBaseMs;
  sent.speed = QStringLiteral("6");
  // The leading callsign is the addressee: the advanced view moves it into the route and leaves
  // "hello there" as the text. The beacon below starts with an ordinary word, so it goes to
  // everyone and keeps its full text.
  sent.text = QStringLiteral("w2xyz hello there");
  Entry sentAll = sent;
  sentAll.text = QStringLiteral("just a beacon");
  // With the ';' trigger the addressed station is the relay and the first word of the body is the
  // final addressee. So n3qrp with "ve3abc hello" becomes a route to VE3ABC and the text "via
  // N3QRP: hello".
  Entry viaRelay = feedWordsFsq("n3qrp", "ve3abc hello", ';');
  Entry summary;
  summary.kind = ChannelLog::kKindReceived;
  summary.atMs = feedtest::kBaseMs;
  summary.hasSummary = true;
  summary.disposition = 3;
  summary.sender = QStringLiteral("w2xyz");
  summary.destination = QStringLiteral("k1abc");
  summary.body = QStringLiteral("from the summary");
  summary.text = QStringLiteral("w2xyz:k1abc from the summary");
  const struct {
    const char* name;
    Entry entry;
    const char* basicRoute;
    const char* advancedRoute;
    const char* advancedText;
    // The peer is the other station in lower case, whichever way the row went. It is empty for a
    // beacon and for a sender whose checksum failed: such a name may be shown, but no chat is
    // offered with it.
    const char* peer;
  } cases[] = {
      {"raw reception, sender checked", raw, "W2XYZ \u2192 you", "Unparsed reception", "", "w2xyz"},
      {"raw reception, sender unchecked", rawBad, "unknown (text names W2XYZ)", "Unparsed reception", "", ""},
      {"own FSQ transmission", sent, "you \u2192 W2XYZ", "K1ABC \u2192 W2XYZ", "hello there", "w2xyz"},
      {"own FSQ beacon", sentAll, "you \u2192 everyone", "K1ABC", "just a beacon", ""},
      {"sent through a relay", viaRelay, "W2XYZ \u2192 VE3ABC", "W2XYZ \u2192 VE3ABC", "via N3QRP: hello", "w2xyz"},
      {"summary form", summary, "W2XYZ \u2192 you", "W2XYZ \u2192 K1ABC", "from the summary", "w2xyz"},
  };
  for (const auto& c : cases) {
    std::vector<ChannelLog::Entry> rows{c.entry};
    // The id has to be set before grouping, because the serialized id that selects the row is made
    // from it.
    rows[0].id = 1;
    const auto items = groupChannelHistory(rows);
    ASSERT_EQ(items.size(), 1u) << c.name;
    ChannelFeedOptions options;
    options.selectedId = items[0].id.serialized();
    const auto basic = buildChannelFeed(items, options, station());
    // One item gives two feed rows and its own is the second. The assertion stops the test before
    // rows[1] is read from a shorter list.
    ASSERT_EQ(basic.rows.size(), 2u) << c.name;
    EXPECT_EQ(basic.rows[1].route, QString::fromUtf8(c.basicRoute)) << c.name;
    EXPECT_EQ(basic.rows[1].details.chatPeer, QString::fromUtf8(c.peer)) << c.name;
    options.advanced = true;
    const auto advanced = buildChannelFeed(items, options, station());
    ASSERT_EQ(advanced.rows.size(), 2u) << c.name;
    EXPECT_EQ(advanced.rows[1].route, QString::fromUtf8(c.advancedRoute)) << c.name;
    // An empty string in the table means the advanced text is not checked, as for the raw
    // receptions.
    if (*c.advancedText) {
      EXPECT_EQ(advanced.rows[1].text, QString::fromUtf8(c.advancedText)) << c.name;
    }
  }
}

TEST(ChannelFeedWords, DetailsFactsAndSpokenText) {
  feedtest::feedApp();
  // Default details are not valid and must give neither facts nor spoken text, so a caller can
  // pass them on without a test of its own.
  EXPECT_TRUE(channelFeedFacts(ChannelFeedDetails{}).empty());
  EXPECT_TRUE(channelFeedSpokenDetails(ChannelFeedDetails{}).isEmpty());
  ChannelFeedDetails d;
  d.valid = true;
  d.time = QStringLiteral("Sun 18 Jan 2026 09:00:00 UTC");
  d.signal = QStringLiteral("7 dB");
  // Fields that are still empty are left out, and the separator stands between facts only, with no
  // full stop at the end.
  EXPECT_EQ(channelFeedSpokenDetails(d), QStringLiteral("Time: Sun 18 Jan 2026 09:00:00 UTC. Signal: 7 dB"));
  d.waveform = QStringLiteral("FSQ \u00b7 6");
  d.heardBy = QStringLiteral("slot 1, head 1 (6)");
  d.kind = QStringLiteral("Chat, direct");
  d.length = QStringLiteral("5 bytes of text");
  // The peer is set but must not appear among the facts: the list below has six entries, in
  // display order, and none names it.
  d.chatPeer = QStringLiteral("w2xyz");
  QStringList labels;
  for (const ChannelFeedFact& f : channelFeedFacts(d)) labels << f.label + u'=' + f.value;
  EXPECT_EQ(labels, (QStringList{QStringLiteral("Time:=Sun 18 Jan 2026 09:00:00 UTC"), QStringLiteral("Signal:=7 dB"),
                                 QStringLiteral("Waveform:=FSQ \u00b7 6"), QStringLiteral("Heard by:=slot 1, head 1 (6)"),
                                 QStringLiteral("Kind:=Chat, direct"), QStringLiteral("Length:=5 bytes of text")}));

  // A reception's details come from its row; a note's say what was asked.
  const ChannelFeedDetails heard =
      channelFeedDetails(feedWordsItem(feedWordsFsq("k1abc", "hello", ' ')), station());
  EXPECT_TRUE(heard.valid);
  EXPECT_EQ(heard.kind, QStringLiteral("Chat, direct"));
  // The length counts the message text "hello" alone, without the addresses.
  EXPECT_EQ(heard.length, QStringLiteral("5 bytes of text"));
  EXPECT_EQ(heard.waveform, QStringLiteral("FSQ \u00b7 3"));
  EXPECT_EQ(heard.signal, QStringLiteral("7 dB"));
  for (const bool held : {true, false}) {
    Entry note = feedWordsFsq("k1abc", "hello", ' ');
    // The entry underneath is still a full FSQ copy from W2XYZ, so these checks prove that a local
    // note takes precedence over the reception data it is attached to.
    note.localNote = ChannelLocalNote{QStringLiteral("W2XYZ"), {}, QStringLiteral("snr?"), {}, held};
    const ChannelFeedDetails n = channelFeedDetails(feedWordsItem(note), station());
    EXPECT_TRUE(n.valid);
    EXPECT_EQ(n.kind, held ? QStringLiteral("Answer to a snr? request, held") : QStringLiteral("snr? request, not answered"));
    EXPECT_TRUE(n.signal.isEmpty() && n.waveform.isEmpty() && n.heardBy.isEmpty() && n.length.isEmpty());
    EXPECT_TRUE(n.chatPeer.isEmpty());
    // With signal, waveform, heard-by and length empty, just the time and the kind are left of the
    // six facts, so the kind is at index 1.
    ASSERT_EQ(channelFeedFacts(n).size(), 2u);
    EXPECT_EQ(channelFeedFacts(n)[1].label, QStringLiteral("Kind:"));
  }
  Entry divider;
  divider.kind = ChannelLog::kKindDivider;
  divider.text = QStringLiteral("Radio started");
  // A divider is no reception, so its details stay invalid and, as checked at the top, would yield
  // no facts.
  EXPECT_FALSE(channelFeedDetails(feedWordsItem(divider), station()).valid);
}

// A right-to-left override from the air is shown as a mark in both
// registers and in the raw frame text, as the Chats page shows it: the row
// is drawn in the order it was sent.
TEST(ChannelFeedWords, BidirectionalControlsFromTheAirAreShownNotApplied) {
  feedtest::feedApp();
  // The literal is split after \xae because a hex escape takes in every hex digit that follows;
  // joined up, the "e" of "exe" would become part of it.
  const std::string body = "get \xe2\x80\xae" "exe.txt now";  // U+202E before "exe.txt"
  const QString marked = QStringLiteral("get \u27e8U+202E\u27e9exe.txt now");
  const std::vector<ChannelHistoryItem> items{feedWordsItem(feedWordsFsq("k1abc", body, ' '))};
  for (const bool advanced : {false, true}) {
    SCOPED_TRACE(advanced ? "advanced" : "basic");
    ChannelFeedOptions options;
    options.today = QDate(2026, 1, 19);
    options.advanced = advanced;
    const ChannelFeedResult feed = buildChannelFeed(items, options, station());
    bool found = false;
    for (const ChannelFeedRow& row : feed.rows) {
      EXPECT_FALSE(row.text.contains(QChar(0x202E))) << row.text.toStdString();
      EXPECT_FALSE(row.route.contains(QChar(0x202E))) << row.route.toStdString();
      EXPECT_FALSE(row.accessibleText.contains(QChar(0x202E)));
      // The result is gathered over the rows because the feed also holds a row that is not this
      // message. The mark has to turn up in at least one of them, while the raw character may be
      // in none.
      found = found || row.text.contains(marked);
    }
    EXPECT_TRUE(found);
  }
  // The raw frame text goes through a different function, which must produce the very same mark.
  EXPECT_EQ(sanitizedFrameText(QString::fromStdString(body)), marked);
}

TEST(ChannelFeedWords, RoutesSplitAtTheirFirstArrow) {
  const struct {
    const char* route;
    const char* from;
    const char* to;
    bool split;
  } cases[] = {
      {"W2XYZ \u2192 K1ABC", "W2XYZ", "K1ABC", true},
      {"A \u2192 B \u2192 C", "A", "B \u2192 C", true},
      {" \u2192 K1ABC", " \u2192 K1ABC", "", false},
      {"W2XYZ \u2192 ", "W2XYZ \u2192 ", "", false},
      {"W2XYZ\u2192K1ABC", "W2XYZ\u2192K1ABC", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    const ChannelRouteSplit s = channelFeedSplitRoute(QString::fromUtf8(c.route));
    EXPECT_EQ(s.from, QString::fromUtf8(c.from)) << c.route;
    EXPECT_EQ(s.to, QString::fromUtf8(c.to)) << c.route;
    EXPECT_EQ(s.split, c.split) << c.route;
  }
  // The prefix "day:" alone decides, with case respected and nothing required after it.
  EXPECT_TRUE(channelFeedIdIsDayHeading(QStringLiteral("day:2026-01-18")));
  EXPECT_TRUE(channelFeedIdIsDayHeading(QStringLiteral("day:")));
  EXPECT_FALSE(channelFeedIdIsDayHeading(QStringLiteral("Day:2026-01-18")));
  EXPECT_FALSE(channelFeedIdIsDayHeading(QStringLiteral("fold:77:row:3")));
  EXPECT_FALSE(channelFeedIdIsDayHeading(QStringLiteral("row:3")));
}

// A frame whose checks passed but whose file, mail or receipt envelope would
// not decode is shown with the damaged rows, not with the received ones.
TEST(ChannelFeedWords, UnreadableRowsCountAsDamaged) {
  feedtest::feedApp();
  // The body begins with the envelope marker but the rest does not decode. The last case has the
  // same marker in mid-sentence and stays readable, so finding the marker somewhere in the text is
  // not enough.
  const Entry envelope = feedWordsFsq("k1abc", "zvkf1:notanenvelope", ' ');
  Entry ownEnvelope = envelope;
  ownEnvelope.kind = ChannelLog::kKindTransmitted;
  Entry axEnvelope = feedtest::axPacket(feedtest::kBaseMs, 0, QStringLiteral("W2XYZ"), QStringLiteral("K1ABC"), {}, true,
                                        QStringLiteral("x"));
  // For a packet it is the wording of the detail that marks it unreadable, as the body is empty
  // here.
  axEnvelope.packet->detail = QStringLiteral("mail (undecodable)");
  const struct {
    const char* name;
    Entry entry;
    bool unreadable;
    bool damaged;
  } cases[] = {
      {"FSQ file envelope that does not decode", envelope, true, true},
      {"the same sent by this station", ownEnvelope, false, false},
      {"AX1200 mail words that did not decode", axEnvelope, true, true},
      {"readable chat", feedWordsFsq("k1abc", "hello", ' '), false, false},
      {"chat that names an envelope", feedWordsFsq("k1abc", "send me a zvkf1: file", ' '), false, false},
  };
  for (const auto& c : cases) {
    const ChannelHistoryItem item = feedWordsItem(c.entry);
    EXPECT_EQ(channelRowIsUnreadable(item), c.unreadable) << c.name;
    EXPECT_EQ(channelRowIsDamaged(item), c.damaged) << c.name;
    // Filter 3 picks the damaged rows and filter 1 the received ones. A row must not match both,
    // and a transmission of this station matches neither, even when its body is the same broken
    // envelope.
    EXPECT_EQ(basicChannelMatches(item, 3), c.damaged) << c.name;
    EXPECT_EQ(combinedChannelMatches(item, 3), c.damaged) << c.name;
    EXPECT_EQ(basicChannelMatches(item, 1), !c.damaged && c.entry.kind != ChannelLog::kKindTransmitted) << c.name;
  }
  // In the feed: hidden with the damaged rows, shown dim and "Unreadable".
  std::vector<ChannelLog::Entry> rows{envelope, feedWordsFsq("k1abc", "hello", ' ')};
  // The two entries need different ids, since each item's id is built from its row.
  rows[0].id = 1;
  rows[1].id = 2;
  rows[1].atMs += 60000;
  const auto items = groupChannelHistory(rows);
  ChannelFeedOptions options;
  options.showDamaged = false;
  const auto hidden = buildChannelFeed(items, options, station());
  // The count tells how many rows were left out, so hiding them is not silent. The two rows that
  // remain belong to the readable message.
  EXPECT_EQ(hidden.hiddenDamaged, 1);
  EXPECT_EQ(hidden.rows.size(), 2u);
  options.showDamaged = true;
  // The damaged filter now drops the readable message instead, which makes rows[1] the envelope.
  options.filter = 3;
  const auto shown = buildChannelFeed(items, options, station());
  ASSERT_EQ(shown.rows.size(), 2u);
  EXPECT_EQ(shown.rows[1].result, QStringLiteral("Unreadable"));
  EXPECT_EQ(shown.rows[1].tone, ChannelTone::dim);
  EXPECT_TRUE(shown.rows[1].damaged);
}

}  // namespace
