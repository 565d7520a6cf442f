// The plain parts of channel rows and the plain words made from them.

#include <gtest/gtest.h>

#include <string>

#include "core/station/callsign.h"
#include "desktop/pages/channel/channel_message_words.h"
#include "desktop/pages/channel/channel_plain_parts.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using Entry = ChannelLog::Entry;

// Wraps one entry as the sole copy of a history item, the shape most functions under test take.
// The entry comes in by value and is moved on, so a test that passes a named entry can still use
// or alter its own afterwards.
ChannelHistoryItem wordsItem(Entry e) {
  ChannelHistoryItem item;
  item.copies.push_back(std::move(e));
  return item;
}

// A received FSQ row in its summary form: sender, addressee, body and the
// frame text the addressee's trigger is read from.
Entry summaryRow(const QString& sender, const QString& destination, const QString& body, const QString& text) {
  // The fields are set independently and nothing here checks them against each other, so a caller
  // that wants a trigger must repeat the addressee in text, followed directly by the trigger
  // character.
  Entry e;
  e.kind = ChannelLog::kKindReceived;
  e.hasSummary = true;
  e.disposition = 3;
  e.sender = sender;
  e.destination = destination;
  e.body = body;
  e.text = text;
  return e;
}

// Leaves hasSummary, sender, destination and body at their defaults, so whatever a test reads from
// such a row must have been parsed out of text.
Entry rawRow(const QString& text) {
  Entry e;
  e.kind = ChannelLog::kKindOther;
  e.text = text;
  return e;
}

// Puts the words in the packet record and leaves the entry's own body and text unset. Callers pick
// the traffic value and, where a case needs another bearer, event type or size, overwrite the
// packet field before wrapping the entry. The addressee n0abc matches the local callsign of the
// tests that pass identities, so these rows count as addressed to the user there.
Entry axPacketRow(std::uint8_t traffic, const QString& body, const QString& detail = {}) {
  Entry e;
  e.kind = ChannelLog::kKindReceived;
  Ax25PacketRecord p;
  p.bearer = 0;
  p.traffic = traffic;
  p.eventType = 4;  // a frame heard
  p.admitted = true;
  p.source = QStringLiteral("k2xyz");
  p.destination = QStringLiteral("n0abc");
  p.body = body;
  p.detail = detail;
  e.packet = p;
  return e;
}

// Computes the check digits rather than spelling them out, so the raw rows stay valid for whatever
// callsign a test puts before the colon.
QString crcHex(const char* callsign) { return QString::fromStdString(callsign_crc8_hex(callsign)); }

// Each pair pins the complete output. Object and session numbers go, B becomes bytes, and a file
// name after the dot moves to the front. The DEPOSITED case guards word boundaries: it must not be
// taken for DEPOSIT, yet its object and session parts are still cut from the middle, which leaves
// "mail DEPOSITED later".
TEST(ChannelMessageWords, PlainServiceWords) {
  const struct {
    const char* words;
    const char* plain;
  } cases[] = {
      {"file OFFER, 2048 B in 1 block, object 5", "file offer, 2048 bytes in 1 block"},
      {"file OFFER, 2048 B in 3 blocks, object 5", "file offer, 2048 bytes in 3 blocks"},
      {"file OFFER, 2048 B in 1 block, object 5 \u00b7 notes.txt", "file offer: notes.txt, 2048 bytes in 1 block"},
      {"file DATA block 4, 118 B, object 5", "file block 4, 118 bytes"},
      {"file POLL round 2, object 5", "file progress check, round 2"},
      {"action answer: heard list, 40 bytes", "action answer: heard list"},
      {"mail DEPOSIT ACK, object 7", "mail hand-over receipt"},
      {"mail DELIVER \u00b7 for the net", "mail delivery \u00b7 for the net"},
      {"file ABORT", "file transfer cancelled"},
      {"file ABORT REPLY, object 3", "file cancellation confirmed"},
      {"mail (undecodable)", "mail (unreadable)"},
      {"mail DEPOSITED, object 9, session 12 later", "mail DEPOSITED later"},
      {"presence beacon object 4", "presence beacon"},
  };
  for (const auto& c : cases) {
    // Both sides go through fromUtf8 because some cases hold the middle dot, which is not ASCII.
    EXPECT_EQ(plain_service_words(QString::fromUtf8(c.words)), QString::fromUtf8(c.plain)) << c.words;
  }
}

TEST(ChannelMessageWords, FsqRawReceptionAndNoise) {
  // The text has the order the reader expects: callsign, colon, check digits, a space, addressee,
  // trigger character, body. Here the trigger is the plain space after w1aw, so the body starts at
  // "hello".
  const QString good = QStringLiteral("n0abc:") + crcHex("n0abc") + QStringLiteral(" w1aw hello there");
  const auto read = channelFsqRawReception(rawRow(good));
  // Stops the test when nothing was read, since the lines below dereference the optional.
  ASSERT_TRUE(read.has_value());
  // The station comes back in upper case, while the destination below keeps the case it had in the
  // text.
  EXPECT_EQ(read->station, QStringLiteral("N0ABC"));
  EXPECT_TRUE(read->crcValid);
  EXPECT_EQ(read->destination, QStringLiteral("w1aw"));
  EXPECT_EQ(read->trigger, QChar(u' '));
  EXPECT_EQ(read->body, QStringLiteral("hello there"));
  EXPECT_FALSE(channelIsFsqNoiseDecode(rawRow(good)));

  // Picks digits certain to be wrong: "00", unless that happens to be the real checksum of n0abc,
  // in which case "01". A fixed wrong value could turn valid if the callsign were changed.
  const QString wrongDigits = crcHex("n0abc") == QLatin1String("00") ? QStringLiteral("01") : QStringLiteral("00");
  const auto bad = channelFsqRawReception(rawRow(QStringLiteral("n0abc:") + wrongDigits + QStringLiteral(" hi")));
  // A failed check still yields a reading, flagged by crcValid, so that the page can quote the
  // claimed callsign without presenting it as the sender.
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->crcValid);
  EXPECT_EQ(channelBasicUncheckedStation(*bad), QStringLiteral("unknown (text names N0ABC)"));

  const struct {
    const char* text;
    bool reads;
    bool noise;
  } cases[] = {
      {"no callsign shape here", false, true},
      {"", false, true},
      {"   \t ", false, true},
      {"n0abc-99:3f hello", false, true},  // not an FSQ SSID station
      {"n0abc:3", false, true},
  };
  // In every case here the two answers are opposites: text that gives no reading is noise. The
  // valid row above shows the other side, a reading that is not noise.
  for (const auto& c : cases) {
    EXPECT_EQ(channelFsqRawReception(rawRow(QString::fromUtf8(c.text))).has_value(), c.reads) << c.text;
    EXPECT_EQ(channelIsFsqNoiseDecode(rawRow(QString::fromUtf8(c.text))), c.noise) << c.text;
  }
  // Evidence or an own transmission is never noise.
  Entry sent = rawRow(QStringLiteral("garbage"));
  sent.kind = ChannelLog::kKindTransmitted;
  EXPECT_FALSE(channelIsFsqNoiseDecode(sent));

  // Text with no callsign shape still has to reach the reader: the parts stay empty, but the words
  // are kept and are not marked as described. The exact spacing of the result is left open.
  const BasicParts shapeless = basic_parts(wordsItem(rawRow(QStringLiteral("  no\ncallsign   shape "))));
  EXPECT_TRUE(shapeless.sender.isEmpty());
  EXPECT_TRUE(shapeless.destination.isEmpty());
  EXPECT_TRUE(shapeless.trigger.isNull());
  EXPECT_FALSE(shapeless.text.isEmpty());
  EXPECT_FALSE(shapeless.described);
}

TEST(ChannelMessageWords, FsqPartsRelaysAndRequests) {
  // Relay kind 1 is a message relayed from origin, 2 a request to pass it on to target, 0 neither.
  // With "[" the origin runs up to "]"; without that bracket the body stays whole. With ";" the
  // first word is the target, unless it has no callsign shape, as in "!hello". For "k2xyz]?
  // anything" the "?" after the bracket acts as the trigger, so the text becomes the signal report
  // request and "anything" is dropped.
  const struct {
    const char* name;
    const char* body;
    const char* trigger;  // the character after the addressee in the frame text
    int relay;
    const char* origin;
    const char* target;
    const char* text;
    bool described;
  } cases[] = {
      {"relayed from", "k2xyz] hello there", "[", 1, "K2XYZ", "", "hello there", false},
      {"relayed, trigger after the bracket", "k2xyz]? anything", "[", 1, "K2XYZ", "", "action request: signal report",
       true},
      {"no closing bracket", "k2xyz hello", "[", 0, "", "", "k2xyz hello", false},
      {"relay request", "k2xyz hello", ";", 2, "", "K2XYZ", "hello", false},
      {"no relay request", "!hello", ";", 0, "", "", "!hello", false},
      {"signal report", "whatever follows", "?", 0, "", "", "action request: signal report", true},
      {"alert", "wake up", "|", 0, "", "", "action request: alert: wake up", true},
      {"shared folder fetch", "zvk-lib 3", "+", 0, "", "", "action request: shared folder fetch", true},
      {"shared folder list", "ZVK-LIB", "+", 0, "", "", "action request: shared folder list", true},
      {"mailbox read", "inbox", "+", 0, "", "", "action request: mailbox read: inbox", true},
      {"file envelope", "zvkf1:qqqq", " ", 0, "", "", "file (undecodable)", true},
      {"plain chat", "good evening", " ", 0, "", "", "good evening", false},
  };
  for (const auto& c : cases) {
    // Joins the trigger directly to the addressee, for example "n0abc:00 w1aw[k2xyz] hello there",
    // while the body field passed below starts after the trigger.
    const QString text = QStringLiteral("n0abc:00 w1aw") + QString::fromUtf8(c.trigger) + QString::fromUtf8(c.body);
    const auto item = wordsItem(summaryRow(QStringLiteral("n0abc"), QStringLiteral("w1aw"), QString::fromUtf8(c.body), text));
    const BasicParts p = basic_parts(item);
    EXPECT_EQ(p.relay.kind, c.relay) << c.name;
    EXPECT_EQ(p.relay.origin, QString::fromUtf8(c.origin)) << c.name;
    EXPECT_EQ(p.relay.target, QString::fromUtf8(c.target)) << c.name;
    // Only a request names a via station: the addressee, which is the one asked to relay.
    if (c.relay == 2) {
      EXPECT_EQ(p.relay.via, QStringLiteral("W1AW")) << c.name;
    }
    EXPECT_EQ(p.text, QString::fromUtf8(c.text)) << c.name;
    EXPECT_EQ(p.described, c.described) << c.name;
  }
  const auto relayed = wordsItem(summaryRow(QStringLiteral("n0abc"), QStringLiteral("w1aw"),
                                            QStringLiteral("k2xyz] hello"), QStringLiteral("n0abc:00 w1aw[k2xyz] hello")));
  // Once the relay part is peeled off, the trigger is the inner message's own, the space after
  // "]", and not the "[" that marked the relay.
  EXPECT_EQ(basic_parts(relayed).trigger, QChar(u' '));
  EXPECT_EQ(channelRelayInnerBody(relayed), QStringLiteral("hello"));
  // An undecodable file envelope makes the row unreadable.
  const auto envelope = wordsItem(summaryRow(QStringLiteral("n0abc"), QStringLiteral("w1aw"),
                                             QStringLiteral("zvkf1:qqqq"), QStringLiteral("n0abc:00 w1aw zvkf1:qqqq")));
  // Rules out the damaged class first, so the unreadable verdict below can only stem from the
  // envelope.
  ASSERT_NE(channelPresentationClass(envelope), ChannelPresentationClass::damaged);
  EXPECT_TRUE(channelRowIsUnreadable(envelope));
  EXPECT_EQ(channelBasicRowResult(envelope), QStringLiteral("Unreadable"));
  EXPECT_FALSE(channelRowIsUnreadable(relayed));
}

// With traffic 3 the "relayed from" prefix moves into the relay part and the remaining words are
// then put in plain form. Body and text must agree afterwards, so no reader of either one sees the
// prefix again.
TEST(ChannelMessageWords, AxRelayPeeling) {
  const BasicParts p = basic_parts(wordsItem(axPacketRow(3, QStringLiteral("relayed from K2XYZ: capability request"))));
  EXPECT_EQ(p.relay.kind, 1);
  EXPECT_EQ(p.relay.origin, QStringLiteral("K2XYZ"));
  EXPECT_EQ(p.text, QStringLiteral("capability request from k2xyz"));
  EXPECT_EQ(p.body, p.text);
  // The sender's own words are not peeled.
  EXPECT_EQ(basic_parts(wordsItem(axPacketRow(1, QStringLiteral("relayed from K2XYZ: hi")))).relay.kind, 0);
}

TEST(ChannelMessageWords, StationsAndRelayLeads) {
  const ChannelLocalIdentities me(QStringLiteral("N0ABC"));
  // The incoming flag decides what an empty sender means: for w1aw, an outgoing row is from you,
  // an incoming one is "unknown" with no addressee shown. CQ, allcall and an empty addressee all
  // read as everyone, and the user's own callsign matches regardless of case.
  const struct {
    const char* from;
    const char* to;
    bool incoming;
    const char* words;
  } cases[] = {
      {"", "CQ", false, "you \u2192 everyone"},
      {"", "w1aw", false, "you \u2192 W1AW"},
      {"", "w1aw", true, "unknown"},
      {"k2xyz", "allcall", true, "K2XYZ \u2192 everyone"},
      {"k2xyz", "", true, "K2XYZ \u2192 everyone"},
      {"k2xyz", "n0abc", true, "K2XYZ \u2192 you"},
      {"k2xyz", "w1aw", true, "K2XYZ \u2192 W1AW"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channelBasicStation(QString::fromUtf8(c.from), QString::fromUtf8(c.to), me, c.incoming),
              QString::fromUtf8(c.words))
        << c.from << " " << c.to;
  }
  EXPECT_EQ(channelLocalNoteStation(ChannelLocalNote{QStringLiteral("k2xyz"), {}, {}, {}, false}, me),
            QStringLiteral("K2XYZ"));
  // These initialisers go by position: kind, origin, target, via. The last three are all strings,
  // so swapping them in the struct would still compile and change what is tested here.
  EXPECT_EQ(channelRelayLead(ChannelRelay{1, QStringLiteral("N0ABC"), {}, {}}, me), QStringLiteral("relayed from you: "));
  EXPECT_EQ(channelRelayLead(ChannelRelay{1, {}, {}, {}}, me), QStringLiteral("relayed: "));
  EXPECT_EQ(channelRelayLead(ChannelRelay{2, {}, QStringLiteral("K2XYZ"), QStringLiteral("W1AW")}, me),
            QStringLiteral("via W1AW: "));
  // A row without a relay gives an empty lead, not a bare "relayed: ".
  EXPECT_TRUE(channelRelayLead(ChannelRelay{}, me).isEmpty());
}

TEST(ChannelMessageWords, MessagesAndKindWords) {
  const ChannelLocalIdentities me(QStringLiteral("N0ABC"));
  const auto relayed = wordsItem(summaryRow(QStringLiteral("k2xyz"), QStringLiteral("n0abc"),
                                            QStringLiteral("w1aw] hello"), QStringLiteral("k2xyz:00 n0abc[w1aw] hello")));
  EXPECT_EQ(channelBasicMessage(relayed, me), QStringLiteral("relayed from W1AW: hello"));
  EXPECT_EQ(channelBasicKindWords(relayed, me), QStringLiteral("Chat, via relay"));
  const auto emptyRelay = wordsItem(summaryRow(QStringLiteral("k2xyz"), QStringLiteral("n0abc"), QStringLiteral("w1aw]"),
                                               QStringLiteral("k2xyz:00 n0abc[w1aw]")));
  // With nothing after the bracket the lead stands alone and loses its trailing colon and space.
  EXPECT_EQ(channelBasicMessage(emptyRelay, me), QStringLiteral("relayed from W1AW"));
  const auto direct = wordsItem(summaryRow(QStringLiteral("k2xyz"), QStringLiteral("n0abc"), QStringLiteral("hello"),
                                           QStringLiteral("k2xyz:00 n0abc hello")));
  EXPECT_EQ(channelBasicKindWords(direct, me), QStringLiteral("Chat, direct"));
  EXPECT_EQ(channelBasicMessage(direct, me), QStringLiteral("hello"));
  // An own transmission with neither summary nor sender: the addressee is read from the start of
  // text and dropped from the message, and the kind says neither "direct" nor "via relay".
  Entry sent;
  sent.kind = ChannelLog::kKindTransmitted;
  sent.text = QStringLiteral("w1aw hello");
  EXPECT_EQ(channelBasicKindWords(wordsItem(sent), me), QStringLiteral("Chat"));
  EXPECT_EQ(channelBasicMessage(wordsItem(sent), me), QStringLiteral("hello"));

  // Kind words, control kind and message come from three functions and may differ on one row:
  // DEPOSIT ACK begins with "mail" but counts as a receipt. Words that match nothing fall back to
  // "Control" and none, with the message unchanged.
  const struct {
    std::uint8_t traffic;
    const char* body;
    const char* kind;
    ChannelControlKind control;
    const char* message;
  } packets[] = {
      {4, "file DATA block 4, 118 B, object 5", "File block", ChannelControlKind::file, "file block 4, 118 bytes"},
      // The prefix stays on the message: only the kind words look past it.
      {4, "TDN2 file OFFER, 10 B in 1 block, object 5", "File offer", ChannelControlKind::file,
       "TDN2 file OFFER, 10 B in 1 block"},
      {3, "mail DELIVER, object 2", "Mail for you", ChannelControlKind::mail, "mail delivery"},
      {3, "mail DEPOSIT ACK, object 2", "Mail service", ChannelControlKind::receipt, "mail hand-over receipt"},
      {2, "action request: heard list, 12 bytes", "Request", ChannelControlKind::request, "action request: heard list"},
      {3, "delivery receipt", "Delivery receipt", ChannelControlKind::receipt, "delivery receipt"},
      {3, "odd control", "Control", ChannelControlKind::none, "odd control"},
  };
  for (const auto& c : packets) {
    const auto item = wordsItem(axPacketRow(c.traffic, QString::fromUtf8(c.body)));
    EXPECT_EQ(channelBasicKindWords(item, me), QString::fromUtf8(c.kind)) << c.body;
    EXPECT_EQ(channelControlKind(item, me), c.control) << c.body;
    EXPECT_EQ(channelBasicMessage(item, me), QString::fromUtf8(c.message)) << c.body;
  }
}

TEST(ChannelMessageWords, FileFacts) {
  // The verb must be a whole word after "file", so STATUSX gives 0. A non-zero object number in
  // the packet wins over the words: DATA names object 4, but the record says 9, so "9" is
  // reported. At zero the number is taken from the words, and without one there it stays empty.
  const struct {
    const char* body;
    std::uint32_t objectId;
    int verb;
    const char* object;
  } cases[] = {
      {"file STATUS, object 12", 0, 5, "12"},
      {"file STATUSX", 0, 0, ""},
      {"file OFFER REPLY, object 3", 0, 2, "3"},
      {"file DATA block 1, 10 B, object 4", 9, 3, "9"},
      {"file FINISH", 0, 6, ""},
      {"chat about a file", 0, 0, ""},
  };
  for (const auto& c : cases) {
    Entry e = axPacketRow(4, QString::fromUtf8(c.body));
    e.packet->objectId = c.objectId;
    const ChannelFileFacts facts = channelFileFacts(wordsItem(e));
    EXPECT_EQ(facts.verb, c.verb) << c.body;
    EXPECT_EQ(facts.object, QString::fromUtf8(c.object)) << c.body;
  }
}

TEST(ChannelMessageWords, LengthTexts) {
  // With this bearer and event type the row shows no length even though frameBytes is set, and its
  // text keeps only the first two of the three dotted parts.
  Entry hxAttempt = axPacketRow(0, QStringLiteral("a · b · c"));
  hxAttempt.packet->bearer = 1;
  hxAttempt.packet->eventType = 3;
  hxAttempt.packet->frameBytes = 40;
  EXPECT_TRUE(channelRowLengthText(hxAttempt).isEmpty());
  EXPECT_EQ(channelControlKind(wordsItem(hxAttempt), ChannelLocalIdentities{}), ChannelControlKind::none);
  EXPECT_EQ(basic_parts(wordsItem(hxAttempt)).text, QStringLiteral("a \u00b7 b"));
  // The frame size takes precedence over the length of the text, and the payload is mentioned only
  // when it is not zero.
  Entry framed = axPacketRow(1, QStringLiteral("hi"));
  framed.packet->frameBytes = 40;
  framed.packet->payloadBytes = 12;
  EXPECT_EQ(channelRowLengthText(framed), QStringLiteral("40 bytes on the air, 12 of them payload"));
  framed.packet->payloadBytes = 0;
  EXPECT_EQ(channelRowLengthText(framed), QStringLiteral("40 bytes on the air"));
  // Counts UTF-8 bytes, not characters: "h" takes one and "é" two, so two characters give 3.
  EXPECT_EQ(channelRowLengthText(axPacketRow(1, QStringLiteral("h\u00e9"))), QStringLiteral("3 bytes of text"));
  EXPECT_EQ(channelRowLengthText(summaryRow({}, {}, QStringLiteral("hello"), {})), QStringLiteral("5 bytes of text"));
  // An empty body gives no words at all instead of "0 bytes of text".
  EXPECT_TRUE(channelRowLengthText(summaryRow({}, {}, {}, {})).isEmpty());
}

TEST(ChannelMessageWords, RowMemoServesTheItsOwnCopyOnly) {
  auto first = wordsItem(summaryRow(QStringLiteral("k2xyz"), {}, QStringLiteral("one"), {}));
  const auto second = wordsItem(summaryRow(QStringLiteral("k2xyz"), {}, QStringLiteral("two"), {}));
  // basic_parts takes no memo argument, so a live memo affects its calls until the end of the
  // scope. Reading "one" before the body is altered fixes what the memo holds, so this order must
  // stay.
  const ChannelRowMemo memo(first);
  EXPECT_EQ(basic_parts(first).text, QStringLiteral("one"));
  // The memo keeps the first parts of its copy.
  first.copies.front().body = QStringLiteral("changed");
  EXPECT_EQ(basic_parts(first).text, QStringLiteral("one"));
  EXPECT_EQ(basic_parts(second).text, QStringLiteral("two"));
  {
    // A nested memo takes the place of the outer one. While it lives, first is worked out afresh
    // and shows "changed"; when it ends, the outer memo is back with its old parts, so "one"
    // returns below.
    const ChannelRowMemo inner(second);
    EXPECT_EQ(basic_parts(second).text, QStringLiteral("two"));
    EXPECT_EQ(basic_parts(first).text, QStringLiteral("changed"));
  }
  EXPECT_EQ(basic_parts(first).text, QStringLiteral("one"));
}

}  // namespace

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

TEST(ChannelMessageWords, WaveformTags) {
  // Sets the disposition on the observation, not on the entry as summaryRow does, because the tag
  // of a damaged row depends on it.
  const auto fsqRow = [](std::uint32_t disposition, const char* speed) {
    ChannelLog::Entry e;
    e.kind = ChannelLog::kKindReceived;
    e.speed = QString::fromUtf8(speed);
    MonitorCandidateObservation o;
    o.disposition = disposition;
    e.observation = o;
    return e;
  };
  // Only the pairing of FSQ-6 with disposition 0 adds "head"; plain FSQ with the same disposition
  // does not, and an empty speed falls back to "FSQ". The AX1200 row sets no speed, so its tag has
  // to come from the packet.
  const struct {
    const char* name;
    ChannelLog::Entry entry;
    const char* tag;
  } cases[] = {
      {"damaged FSQ-6", fsqRow(0, "FSQ-6"), "FSQ-6 head"},
      {"FSQ-6", fsqRow(3, "FSQ-6"), "FSQ-6"},
      {"plain FSQ", fsqRow(0, "FSQ"), "FSQ"},
      {"no speed", fsqRow(0, ""), "FSQ"},
      {"AX1200", wordsItem(axPacketRow(1, QStringLiteral("hi"))).copies.front(), "AX1200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channelWaveformTag(wordsItem(c.entry)), QString::fromUtf8(c.tag)) << c.name;
  }
}

}  // namespace
