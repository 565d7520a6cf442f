/*
 * Tests the words shown for what a station says it can do, and the readers that recover such
 * reports from stored rows. Capability bits, a hop count and a waveform go in, and phrases,
 * refusal sentences or row texts come out. The other direction starts from bytes, row ids and
 * message bodies and rebuilds a record or pairs an answer with its question. The last two tests
 * cover the tables between commands, action kinds and bearers, and a small map that limits its own
 * size.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "core/services/capability_token.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/engine/words/capability_words.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

// Fields other than these two keep their defaults, so a test that needs a counter sets it
// afterwards.
CapabilityRecord record(std::uint16_t bits, std::uint8_t hops = 0) {
  CapabilityRecord r;
  r.capabilities = bits;
  r.relay_hops = hops;
  return r;
}

TEST(CapabilityWords, PhrasesShowOnlyWhatTheWaveformShows) {
  struct Case {
    std::uint16_t bits;
    std::uint8_t hops;
    CapabilityWaveform waveform;
    bool withHops;
    const char* phrase;
  };
  // The same bits can read differently by waveform: 0x0100 is "plain chat only" on fsq and
  // "groups" on ax1200. 0x04C0 is 0x0400, 0x0080 and 0x0040 together and gives three phrases
  // joined by commas. A hop count is added only when asked for, with 1 in the singular and 15
  // worded as "chains".
  const Case cases[] = {
      {0x0003, 0, CapabilityWaveform::fsq, false, "chat with receipts"},
      {0x0003, 0, CapabilityWaveform::hx48, false, "verified chat"},
      {0x0200, 2, CapabilityWaveform::hx48, true, "relays for others (up to 2 hops)"},
      {0x0200, 2, CapabilityWaveform::hx48, false, "relays for others"},
      {0x0200, 15, CapabilityWaveform::fsq, true, "relays for others (chains)"},
      {0x0200, 1, CapabilityWaveform::ax1200, true, "relays for others (up to 1 hop)"},
      {0x0100, 0, CapabilityWaveform::fsq, false, "plain chat only"},
      {0x0100, 0, CapabilityWaveform::ax1200, false, "groups"},
      {0x04C0, 0, CapabilityWaveform::fsq, false, "station actions, heard list, repeats for others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phrase);
    EXPECT_EQ(capabilityPhrase(record(c.bits, c.hops), c.waveform, c.withHops).toStdString(), c.phrase);
  }
}

TEST(CapabilityWords, RefusalSentencesNameTheStation) {
  struct Case {
    CapabilityRefusal refusal;
    const char* station;
    const char* sentence;
  };
  // The call is trimmed and put in capitals, and an empty one becomes "That station". With no
  // refusal the sentence is empty, so it needs no station at all.
  const Case cases[] = {
      {CapabilityRefusal::none, "w1aw", ""},
      {CapabilityRefusal::no_relay, " w1aw ", "W1AW doesn't relay for others right now."},
      {CapabilityRefusal::checking_relay, "w1aw",
       "Checking whether W1AW relays for others. Try again in half a minute."},
      {CapabilityRefusal::no_station_actions, "k1abc", "K1ABC doesn't answer station actions."},
      {CapabilityRefusal::checking_station_actions, "k1abc",
       "Checking whether K1ABC answers station actions. Try again in half a minute."},
      {CapabilityRefusal::no_heard_list, "", "That station doesn't share its heard list."},
      {CapabilityRefusal::checking_heard_list, "k1abc",
       "Checking whether K1ABC shares its heard list. Try again in half a minute."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(capabilityRefusalSentence(c.refusal, QString::fromUtf8(c.station)).toStdString(), c.sentence);
  }
}

TEST(CapabilityWords, RoutedCallsAndRowTexts) {
  // A relay that is the destination itself, compared without case or blanks, is no relay, so the
  // "via" part is dropped.
  EXPECT_EQ(routedCall(QStringLiteral(" w1aw "), QStringLiteral("W1Aw")), QStringLiteral("W1AW"));
  EXPECT_EQ(routedCall(QStringLiteral("w1aw"), QStringLiteral(" k1abc ")), QStringLiteral("W1AW via K1ABC"));
  // Without a destination the result is empty; the relay alone is not shown.
  EXPECT_EQ(routedCall(QString(), QStringLiteral("k1abc")), QString());
  EXPECT_EQ(capabilityRowText(CapabilityRowKind::Request, true, QStringLiteral("w1aw"), std::nullopt,
                              CapabilityWaveform::fsq, {}),
            QStringLiteral("capability request to W1AW"));
  EXPECT_EQ(capabilityRowText(CapabilityRowKind::Announcement, true, QStringLiteral("w1aw"), record(0x0001),
                              CapabilityWaveform::fsq, {}),
            QStringLiteral("capabilities announced: chat with receipts"));
  // With no record there are no phrases to list, so the bare word stands without a colon.
  EXPECT_EQ(capabilityRowText(CapabilityRowKind::Answer, false, {}, std::nullopt, CapabilityWaveform::fsq, {}),
            QStringLiteral("capabilities"));
  EXPECT_EQ(capabilityAnswerBubbleLines({}, std::nullopt, CapabilityWaveform::hx48),
            QStringList({QStringLiteral("Software: not reported"), QStringLiteral("Supports: not reported")}));
}

TEST(CapabilityWords, AsOfShowsTheDateOnlyForEarlierDays) {
  const QDateTime now(QDate(2026, 3, 4), QTime(12, 0));
  EXPECT_EQ(capabilityAsOfText(QDateTime(QDate(2026, 3, 4), QTime(9, 5)), now), QStringLiteral("as of 09:05"));
  // The day has no leading zero, while the hour keeps its own.
  EXPECT_EQ(capabilityAsOfText(QDateTime(QDate(2026, 3, 3), QTime(9, 5)), now), QStringLiteral("as of Mar 3 09:05"));
}

TEST(CapabilityWords, RecordBytesOfChannelEntries) {
  struct Case {
    QByteArray bytes;
    // An empty value marks bytes that must be refused; it is not a record without hops.
    std::optional<std::uint8_t> hops;
    std::optional<CapabilityWaveform> on;
  };
  // The first byte chooses how the fourth is read. For 2 it is split: 0x2f gives 15 hops from the
  // low half and hx48 from the high half. A high half of 0 names no waveform, and 4 refuses the
  // whole record. For 1 the byte is the hop count as it stands, so 0x40 is 64. A first byte of 3
  // or a record of five bytes is refused.
  const Case cases[] = {
      {QByteArray::fromHex("020041400001"), std::nullopt, std::nullopt},
      {QByteArray::fromHex("0200412f0001"), 15, CapabilityWaveform::hx48},
      {QByteArray::fromHex("0200410f0000"), 15, std::nullopt},
      {QByteArray::fromHex("010041400007"), 0x40, std::nullopt},
      {QByteArray::fromHex("0300410f0001"), std::nullopt, std::nullopt},
      {QByteArray::fromHex("0200410f00"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.toHex().toStdString());
    const std::optional<CapabilityRecord> r = capabilityRecordFromRowBytes(c.bytes);
    // Compared first, so that a row wrongly refused fails here and is not passed over by the
    // continue below.
    ASSERT_EQ(r.has_value(), c.hops.has_value());
    if (!r) continue;
    EXPECT_EQ(r->capabilities, 0x0041);
    EXPECT_EQ(r->relay_hops, *c.hops);
    EXPECT_EQ(r->works_on, c.on);
  }
}

TEST(CapabilityWords, FiledAnswerRowsAreRecognisedByIdAndTag) {
  CapabilityRecord r = record(0x0041);
  r.counter = 0;
  ConversationMessage row;
  row.id = "run-cap-answer-ax1200-w1aw-7-1000";
  row.incoming = true;
  row.role = MessageRole::automatic;
  row.transport_kind = transport::LinkTransportKind::ax25;
  // The double blank in the program name is deliberate: the text read back has a single one.
  row.body = capabilityAnswerRowBody(std::string("Some  Program 1.2"), r);
  const auto answer = capability_answer_row(row);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->softwareText, QStringLiteral("Some Program 1.2"));
  ASSERT_TRUE(answer->record);
  EXPECT_EQ(answer->record->capabilities, 0x0041);
  EXPECT_EQ(answer->record->counter, 1) << "a counter of 0 is written as 1";
  ConversationMessage other = row;
  // Each copy breaks one condition. Here the body still carries the tag but the id is not that of
  // an answer row; below, the id is right again and the tag is missing.
  other.id = "run-ax-act-3";
  EXPECT_FALSE(capability_answer_row(other));
  other = row;
  other.body = "Some Program 1.2";
  EXPECT_FALSE(capability_answer_row(other));
}

TEST(CapabilityWords, FsqAnswersArePairedWithTheOperatorsQuestion) {
  using std::chrono::minutes;
  const WallTime t0(std::chrono::hours(400000));
  std::vector<ConversationMessage> rows;
  // Builds one row of the talk with w1aw. A question is an outgoing row with the Software command;
  // answers are incoming rows.
  const auto row = [&](const char* id, bool incoming, WallTime at, std::string body,
                       DirectedCommand command = DirectedCommand::None, MessageRole role = MessageRole::none) {
    ConversationMessage m;
    m.id = id;
    m.incoming = incoming;
    m.timestamp = at;
    m.body = std::move(body);
    m.command = command;
    m.role = role;
    m.source = "w1aw";
    rows.push_back(m);
  };
  const std::string own = software_string_with_capabilities("Keldrin 1.2", 4, 1, 1, true, false, 0);
  // The first pair is 5 minutes apart and counts as question and answer. The second is 11 minutes
  // apart, which is too long, yet the answer is still listed because its text carries
  // capabilities.
  row("q1", false, t0, "", DirectedCommand::Software);
  row("a1", true, t0 + minutes(5), own, DirectedCommand::None, MessageRole::automatic);
  row("q2", false, t0 + minutes(20), "", DirectedCommand::Software);
  row("a2", true, t0 + minutes(31), own, DirectedCommand::None, MessageRole::automatic);
  // Sent automatically, not by the operator. The plain text one minute later is therefore listed
  // as an answer, but not as one to the operator's question.
  row("q3", false, t0 + minutes(40), "", DirectedCommand::Software, MessageRole::automatic);
  row("p1", true, t0 + minutes(41), "fldigi 4.1.23");
  row("q4", false, t0 + minutes(50), "", DirectedCommand::Software);
  // Too long for a program name, so it is taken as ordinary talk and ends the wait for an answer.
  // The good name one minute later then comes too late.
  row("p2", true, t0 + minutes(51), "one two three four five six seven");
  row("p3", true, t0 + minutes(52), "fldigi 4.1.23");
  std::vector<const ConversationMessage*> pointers;
  // Taken only after all rows are in place, since push_back may move the rows and leave earlier
  // pointers dangling.
  for (const auto& m : rows) pointers.push_back(&m);
  const auto answers = fsq_capability_answers(pointers);
  // Checked with ASSERT because at() throws for a missing key, which would hide the real failure.
  ASSERT_EQ(answers.count("a1"), 1u);
  EXPECT_TRUE(answers.at("a1").answersQuestion);
  EXPECT_EQ(answers.at("a1").softwareText, QStringLiteral("Keldrin 1.2"));
  ASSERT_EQ(answers.count("a2"), 1u);
  EXPECT_FALSE(answers.at("a2").answersQuestion) << "11 minutes after the question";
  ASSERT_EQ(answers.count("p1"), 1u);
  EXPECT_TRUE(answers.at("p1").plainAnswer);
  EXPECT_FALSE(answers.at("p1").answersQuestion);
  EXPECT_EQ(answers.count("p2"), 0u) << "seven words close the question";
  EXPECT_EQ(answers.count("p3"), 0u) << "no question was open any more";
}

TEST(StationActionTables, Hx48KindsAndBearerWords) {
  // Commands without an hx48 kind are skipped; for the others the way to the kind and back must
  // return the same command. Commands numbered above 18 are outside this loop.
  for (int c = 0; c <= 18; ++c) {
    const auto command = static_cast<DirectedCommand>(c);
    const auto kind = hx48_action_kind_for(command);
    if (!kind) continue;
    EXPECT_EQ(hx48_command_for_kind(*kind), command) << c;
  }
  EXPECT_FALSE(hx48_action_kind_for(DirectedCommand::HeardList));
  EXPECT_EQ(hx48_command_for_kind(StationActionKind::shared_file_fetch), DirectedCommand::MailboxRead);
  EXPECT_EQ(hx48_command_for_kind(StationActionKind::link_slower), DirectedCommand::SpeedDown);
  // The heard list has no hx48 form in either direction.
  EXPECT_FALSE(hx48_command_for_kind(StationActionKind::heard_list));
  // The bearer is found at the end of a longer name, without regard to case or outer blanks. What
  // stands before the dash does not matter, as the made-up "zvk" shows.
  EXPECT_EQ(bearerNamedIn("  MAILBOX-AX1200 "), transport::LinkTransportKind::ax25);
  EXPECT_EQ(bearerNamedIn("Legacy-FSQ"), transport::LinkTransportKind::fsq);
  EXPECT_EQ(bearerNamedIn("zvk-hx48"), transport::LinkTransportKind::hx48);
  EXPECT_FALSE(bearerNamedIn("kiss"));
}

TEST(StationActionTables, BoundedStampsDropTheOldest) {
  using Clock = std::chrono::steady_clock;
  BoundedStamps<std::string, Clock::time_point> stamps(2);
  const Clock::time_point t0{};
  // The stamps are set out of time order on purpose. When "c" exceeds the limit of two, "b" goes
  // because its stamp is the oldest, although "a" was put in first.
  stamps.set("a", t0 + std::chrono::seconds(3));
  stamps.set("b", t0 + std::chrono::seconds(1));
  stamps.set("c", t0 + std::chrono::seconds(2));
  EXPECT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps.drops(), 1u);
  EXPECT_EQ(stamps.find("b"), nullptr);
  ASSERT_NE(stamps.find("a"), nullptr);
  // Gives "a" an earlier time than it had. The new value replaces the old one, so the size does
  // not grow and nothing is dropped.
  stamps.set("a", t0);
  EXPECT_EQ(stamps.drops(), 1u) << "an existing key is updated in place";
}

}  // namespace
