/*
 * Checks how a sent message's row follows what is learned about it later: receipts from the
 * destination, relays overheard passing it on, and AX.25 delivery events. The tests put rows into
 * the hub's history, feed it one piece of evidence, and read the row back from memory or from the
 * SQLite file. Receipts and carries name no row, so the hub has to find it by station and text and
 * acts when exactly one recent row fits. An unchanged history revision shows that no row was
 * touched. The last test covers the maps from request numbers to rows.
 */
#include <gtest/gtest.h>

#include <QProcess>

#include "core/services/zvk_receipt_protocol.h"
#include "core/station/inbound_message_adapt.h"
#include "core/station/message_route.h"
#include "desktop/stores/history/history_store.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using tandrel::DeliveryState;
using tandrel::SlotMessage;
using tandrel::desktop::EngineController;
using tandrel::transport::LinkTransportKind;

// The same prefix and number give the same string again, so a test can name a row or an earlier
// text without storing it: "t" and 12 give "t12".
std::string deliveryNumbered(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

struct DeliveryHub {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::unique_ptr<EngineController> hub;
  // The start gives the hub its callsign AB1CD, the one the receipts below are addressed to.
  // Unless told otherwise it then stops, as history rows can be changed and matched without a
  // running radio.
  explicit DeliveryHub(bool keepRunning = false) {
    hub = std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
    hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
    if (!keepRunning) hub->stop();
  }
};

// Counts back from the system clock, not from the rig's SimulatedClock. The cast is needed where
// the system clock's own unit isn't the nanosecond.
tandrel::WallTime deliveryAgo(std::int64_t seconds) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() -
                                                                std::chrono::seconds(seconds));
}

// A row from ab1cd to w1aw, so the evidence that fits it is a receipt from w1aw addressed to
// ab1cd. Callsigns are in lower case, as the history holds them.
SlotMessage deliverySent(const std::string& id, const std::string& body, std::int64_t ageS) {
  SlotMessage row;
  row.message.id = id;
  row.message.source = "ab1cd";
  row.message.dest = "w1aw";
  row.message.body = body;
  row.message.delivery = DeliveryState::sent;
  row.message.timestamp = deliveryAgo(ageS);
  return row;
}

// Taken over the exact bytes of the text without a terminator, so one changed character gives a
// digest that no longer matches.
std::uint32_t deliveryDigest(const std::string& body) {
  return tandrel::transport::zvk_receipt_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Columns come back joined by a bar, as sqlite3 prints them by default.
std::string deliverySqlite(const std::string& sql) {
  // What waits for the background writer is in the file first.
  tandrel::desktop::HistoryStore::commitEveryStoreForTest();
  QProcess process;
  const QString db = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite"));
  process.start(QStringLiteral("sqlite3"), {db, QString::fromStdString(sql)});
  if (!process.waitForFinished(60000)) return "<sqlite3 did not finish>";
  return process.readAllStandardOutput().trimmed().toStdString();
}

TEST(EngineDelivery, ReceiptEvidenceMatchesExactlyOneFreshRow) {
  // One sent row before the receipt arrives. The age is in seconds, and a null filename makes it a
  // plain text message.
  struct Row {
    const char* id;
    const char* body;
    std::int64_t ageS;
    bool confirmed;
    const char* filename;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* from;
    const char* addressee;
    const char* messageId;
    const char* digestOf;  // null: digest 0
    const char* expectConfirmed;  // null: nothing changes
  };
  // Freshness ends at an hour: 3601 s is past it, and 3590 s leaves ten seconds for a slow run. A
  // twin already confirmed still makes the match ambiguous, since the receipt may be a repeat of
  // its own; a twin past the hour doesn't count. A file is found by its name in either case of
  // letters, but a digest that is given has to agree as well.
  const std::vector<Case> cases = {
      {"one fresh by digest", {{"r1", "hi", 10, false, nullptr}}, "w1aw", "ab1cd", "", "hi", "r1"},
      {"sender in capitals", {{"r1", "hi", 10, false, nullptr}}, "W1AW", "AB1CD", "", "hi", "r1"},
      {"two fresh: ambiguous, dropped",
       {{"r1", "hi", 10, false, nullptr}, {"r2", "hi", 20, false, nullptr}}, "w1aw", "ab1cd", "", "hi", nullptr},
      {"one fresh, one confirmed: dropped",
       {{"r1", "hi", 10, false, nullptr}, {"r2", "hi", 20, true, nullptr}}, "w1aw", "ab1cd", "", "hi", nullptr},
      {"3601 s old: ignored", {{"r1", "hi", 3601, false, nullptr}}, "w1aw", "ab1cd", "", "hi", nullptr},
      {"3590 s old: applied", {{"r1", "hi", 3590, false, nullptr}}, "w1aw", "ab1cd", "", "hi", "r1"},
      {"old twin does not make it ambiguous",
       {{"r1", "hi", 10, false, nullptr}, {"r2", "hi", 3601, false, nullptr}}, "w1aw", "ab1cd", "", "hi", "r1"},
      {"no id and no digest", {{"r1", "hi", 10, false, nullptr}}, "w1aw", "ab1cd", "", nullptr, nullptr},
      {"another addressee", {{"r1", "hi", 10, false, nullptr}}, "w1aw", "k1abc", "", "hi", nullptr},
      {"from another station", {{"r1", "hi", 10, false, nullptr}}, "k1abc", "ab1cd", "", "hi", nullptr},
      {"by file name, no digest", {{"r1", "file", 10, false, "notes.txt"}}, "w1aw", "ab1cd", "NOTES.TXT", nullptr,
       "r1"},
      {"file name with a wrong digest", {{"r1", "file", 10, false, "notes.txt"}}, "w1aw", "ab1cd", "notes.txt",
       "other", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases use the ids r1 and r2 again, so each gets a hub of its own.
    DeliveryHub h;
    for (const Row& r : c.rows) {
      SlotMessage row = deliverySent(r.id, r.body, r.ageS);
      row.message.end_to_end = r.confirmed ? 1 : 0;
      if (r.filename) row.message.filename = std::string(r.filename);
      h.hub->upsertAxMessage(row);
    }
    tandrel::transport::ZvkReceipt receipt;
    receipt.addressee = c.addressee;
    receipt.message_id = c.messageId;
    // Digest 0 stands for none given. With an empty message id too, the receipt has nothing to be
    // matched by.
    receipt.digest = c.digestOf ? deliveryDigest(c.digestOf) : 0;
    // Read after the rows are in, so that from here on the receipt alone can move it.
    const std::uint64_t revision = h.hub->currentHistoryRevision();
    h.hub->applyReceipt(c.from, receipt, LinkTransportKind::fsq);
    for (const Row& r : c.rows) {
      const auto& m = h.hub->history().at(r.id).message;
      // A row confirmed beforehand stays so. In the case with one fresh and one confirmed row, r2
      // keeps its 1 and r1 stays at 0.
      const bool expected = r.confirmed || (c.expectConfirmed && std::string(c.expectConfirmed) == r.id);
      EXPECT_EQ(m.end_to_end, expected ? 1u : 0u) << r.id;
    }
    if (c.expectConfirmed) {
      const auto& m = h.hub->history().at(c.expectConfirmed).message;
      EXPECT_EQ(m.delivered_evidence, tandrel::RouteEvidenceKind::destination_receipt);
      EXPECT_TRUE(m.delivered_at.has_value());
      // The destination's receipt is delivery: the row's state says so too.
      EXPECT_EQ(m.delivery, DeliveryState::delivered);
      std::string sql = "SELECT end_to_end, delivered_evidence, delivery FROM messages WHERE id = '";
      sql += c.expectConfirmed;
      sql += "';";
      // The second and third numbers are the stored codes of destination_receipt and delivered.
      // Renumbering either enum would change the meaning of rows already on disk, and this check
      // would fail.
      EXPECT_EQ(deliverySqlite(sql), "1|4|8");
    } else {
      // A receipt that is dropped doesn't even rewrite a row with the same content.
      EXPECT_EQ(h.hub->currentHistoryRevision(), revision);
    }
  }
}

TEST(EngineDelivery, CarryEvidenceMatchesExactlyOneFreshRoutedRow) {
  std::string nextDest;
  std::string nextBody;
  // Works out what k1abc sends when it passes "hi" on to w1aw. The cases play this back as heard
  // on the air, so they don't depend on how the relayed text is laid out.
  ASSERT_TRUE(tandrel::expected_first_hop_retransmission({"k1abc"}, "w1aw", tandrel::DirectedCommand::None, "hi",
                                                         std::nullopt, nextDest, nextBody));
  struct Case {
    const char* name;
    // Progress 1 is a row handed to its relay and not yet heard again; 2 is one heard being
    // carried.
    std::vector<std::pair<std::int64_t, std::uint32_t>> rows;  // age, relay progress
    const char* relay;
    bool heardRight;
    int expectCarried;  // index, -1 none
  };
  // The rule is the one for receipts: one fresh row or none. A row carried before still counts as
  // a twin, and the relay's callsign matches in either case of letters.
  const std::vector<Case> cases = {
      {"one fresh", {{10, 1}}, "K1ABC", true, 0},
      {"two fresh: ambiguous", {{10, 1}, {20, 1}}, "k1abc", true, -1},
      {"one already carried", {{10, 1}, {20, 2}}, "k1abc", true, -1},
      {"3601 s old", {{3601, 1}}, "k1abc", true, -1},
      {"another relay", {{10, 1}}, "n0call", true, -1},
      {"other text heard", {{10, 1}}, "k1abc", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryHub h;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      SlotMessage row = deliverySent(deliveryNumbered("c", i), "hi", c.rows[i].first);
      row.message.relay_via = "k1abc";
      row.message.relay_progress = c.rows[i].second;
      h.hub->upsertAxMessage(row);
    }
    // One extra character is enough to make it another message.
    h.hub->applyFsqCarry(c.relay, nextDest, c.heardRight ? nextBody : nextBody + "x");
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto& m = h.hub->history().at(deliveryNumbered("c", i)).message;
      // The matched row goes from 1 to 2 and the others keep their number: with one already
      // carried, c0 stays at 1 and c1 at 2.
      const std::uint32_t expected = static_cast<int>(i) == c.expectCarried ? 2u : c.rows[i].second;
      EXPECT_EQ(m.relay_progress, expected) << i;
      if (static_cast<int>(i) == c.expectCarried) {
        EXPECT_EQ(m.carried_evidence, tandrel::RouteEvidenceKind::relay_overheard);
      }
    }
  }
  DeliveryHub h;
  // Neither a relay nor a row: the call must return without adding anything to the history.
  h.hub->applyFsqCarry("", nextDest, nextBody);  // nothing to match on
  EXPECT_TRUE(h.hub->history().empty());
}

// The look-ups read the list's keys: a row changed after the list was built
// is matched by what it holds now.
TEST(EngineDelivery, ReceiptsAndCarriesMatchRowsAsTheyAreNow) {
  DeliveryHub h;
  h.hub->upsertAxMessage(deliverySent("r1", "first text", 10));
  SlotMessage routed = deliverySent("c1", "hi", 10);
  routed.message.relay_via = "k1abc";
  routed.message.relay_progress = 1;
  h.hub->upsertAxMessage(routed);
  (void)h.hub->messages();
  // The list was built just above, with "first text" among its keys. The same id replaces the row,
  // and its key has to change with it.
  h.hub->upsertAxMessage(deliverySent("r1", "second text", 10));
  routed.message.relay_via = "n0call";
  h.hub->upsertAxMessage(routed);

  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = "ab1cd";
  receipt.digest = deliveryDigest("first text");
  h.hub->applyReceipt("w1aw", receipt, LinkTransportKind::fsq);
  // A key left over from the first text would confirm a message that now says something else.
  EXPECT_EQ(h.hub->history().at("r1").message.end_to_end, 0u);
  receipt.digest = deliveryDigest("second text");
  h.hub->applyReceipt("w1aw", receipt, LinkTransportKind::fsq);
  EXPECT_EQ(h.hub->history().at("r1").message.end_to_end, 1u);

  std::string nextDest;
  std::string nextBody;
  // The row is now routed through n0call, so the expected transmission is worked out afresh for
  // that relay.
  ASSERT_TRUE(tandrel::expected_first_hop_retransmission({"n0call"}, "w1aw", tandrel::DirectedCommand::None, "hi",
                                                         std::nullopt, nextDest, nextBody));
  // k1abc was this row's relay when the list was built. Hearing it must no longer count, though
  // the text is right.
  h.hub->applyFsqCarry("k1abc", nextDest, nextBody);
  EXPECT_EQ(h.hub->history().at("c1").message.relay_progress, 1u);
  h.hub->applyFsqCarry("N0CALL", nextDest, nextBody);
  EXPECT_EQ(h.hub->history().at("c1").message.relay_progress, 2u);
  h.hub->purgeMessage("c1");
  // Read after the purge, so that the purge's own change isn't taken for one made by the carry.
  const std::uint64_t revision = h.hub->currentHistoryRevision();
  h.hub->applyFsqCarry("n0call", nextDest, nextBody);
  EXPECT_EQ(h.hub->currentHistoryRevision(), revision);
}

// A receipt reads only the rows filed under its key beside the list: through
// patches that change, move and delete rows, the larger patch past the
// bound, and the stores opened again, every row stays filed under what it
// holds now, once, and no row that left stays filed.
TEST(EngineDelivery, ReceiptsFindTheirRowsThroughPatchesRebuildsAndDeletions) {
  DeliveryHub h;
  constexpr int kRows = 200;
  // The text each row holds at present, which the receipts at the end are made from; an empty one
  // marks a deleted row.
  std::vector<std::string> bodies(kRows);
  const auto id = [](int i) { return deliveryNumbered("r", i); };
  // Changes the text and its record together and keeps the id and the time, so the row moves to
  // another key but not to another place in the list.
  const auto rewrite = [&](int i, const char* tag) {
    bodies[i] = deliveryNumbered(tag, i);
    SlotMessage row = h.hub->history().at(id(i));
    row.message.body = bodies[i];
    h.hub->upsertAxMessage(row);
  };
  for (int i = 0; i < kRows; ++i) {
    bodies[i] = deliveryNumbered("t", i);
    // Ages run from 600 to 799 seconds: all within the hour in which a receipt counts, and no two
    // alike, so the order of the list is settled.
    h.hub->upsertAxMessage(deliverySent(id(i), bodies[i], 600 + i));
  }
  SlotMessage heard = deliverySent("heard", "t0", 10);  // no receipt names a received row
  // Has the text of r0 and is just as fresh. Filed with the sent rows, it would make the receipt
  // for "t0" ambiguous and leave r0 unconfirmed.
  heard.message.incoming = true;
  h.hub->upsertAxMessage(heard);
  (void)h.hub->messages();
  EXPECT_EQ(h.hub->messagesKeyIndexSize(), static_cast<std::size_t>(kRows));

  // The new time moves these rows while their text, and so their key, stays: a change of place
  // must not file them twice or lose them.
  for (int i = 0; i < 10; ++i) {  // to the end of the list
    SlotMessage row = h.hub->history().at(id(i));
    row.message.timestamp = deliveryAgo(5);
    h.hub->upsertAxMessage(row);
  }
  for (int i = 10; i < 20; ++i) rewrite(i, "u");
  // Ten rows leave, so the index has to shrink from 200 to 190.
  for (int i = 20; i < 30; ++i) {
    ASSERT_TRUE(h.hub->deleteMessage(id(i)));
    bodies[i].clear();
  }
  (void)h.hub->messages();
  EXPECT_EQ(h.hub->messagesKeyIndexSize(), static_cast<std::size_t>(kRows - 10));
  // The bound comes to 25 + 64 = 89. These 100 changes exceed it, while the 30 before stayed
  // below, so both ways of bringing the list up to date are used.
  for (int i = 30; i < 130; ++i) rewrite(i, "v");  // more than 200 / 8 + 64 at once
  (void)h.hub->messages();
  EXPECT_EQ(h.hub->messagesKeyIndexSize(), static_cast<std::size_t>(kRows - 10));
  // The rows now come from the stores again, and the index must reach the same 190 without the
  // patches that led there.
  ASSERT_TRUE(h.hub->reopenStores());
  (void)h.hub->messages();
  EXPECT_EQ(h.hub->messagesKeyIndexSize(), static_cast<std::size_t>(kRows - 10));

  tandrel::transport::ZvkReceipt receipt;
  receipt.addressee = "ab1cd";
  // Rows 10 to 19 were rewritten and 20 to 29 deleted, so a key left behind by either would show
  // as a changed revision.
  for (int i = 10; i < 30; ++i) {  // texts no row holds any more
    SCOPED_TRACE(i);
    receipt.digest = deliveryDigest(deliveryNumbered("t", i));
    const std::uint64_t revision = h.hub->currentHistoryRevision();
    h.hub->applyReceipt("w1aw", receipt, LinkTransportKind::fsq);
    EXPECT_EQ(h.hub->currentHistoryRevision(), revision);
  }
  // The texts left are t0 to t9, u10 to u19, v30 to v129 and t130 to t199: 190, all different.
  // Each receipt therefore fits one row, and one filed twice or not at all would stay unconfirmed.
  for (int i = 0; i < kRows; ++i) {
    if (bodies[i].empty()) continue;
    SCOPED_TRACE(i);
    receipt.digest = deliveryDigest(bodies[i]);
    h.hub->applyReceipt("w1aw", receipt, LinkTransportKind::fsq);
    EXPECT_EQ(h.hub->history().at(id(i)).message.end_to_end, 1u);
  }
  // Confirming a row writes it again, which must not file it a second time.
  EXPECT_EQ(h.hub->messagesKeyIndexSize(), static_cast<std::size_t>(kRows - 10));
  EXPECT_EQ(h.hub->history().at("heard").message.end_to_end, 0u);
}

// A relay heard carrying a row that was carried before changes no row, but
// still tells the request's turn that it was passed on.
TEST(EngineDelivery, ACarryOfACarriedRowStillReachesItsTurn) {
  // Kept running, as the row's id starts with the prefix of this run and a turn is opened for it.
  DeliveryHub h(true);
  SlotMessage routed = deliverySent(h.hub->runPrefix() + "q1", "?", 10);
  routed.message.relay_via = "k1abc";
  // Carried already, so the overheard relay has nothing left to change in the row.
  routed.message.relay_progress = 2;
  h.hub->upsertAxMessage(routed);
  h.hub->openRequestTurn(QString::fromStdString(routed.message.id), QStringLiteral("w1aw"), {"k1abc"},
                         tandrel::DirectedCommand::None, {});
  ASSERT_EQ(h.hub->openRequestTurns().size(), 1u);
  // The turn must start out unmarked, or the last check would pass without the carry.
  ASSERT_FALSE(h.hub->openRequestTurns().front().carriedAt.has_value());
  std::string nextDest;
  std::string nextBody;
  ASSERT_TRUE(tandrel::expected_first_hop_retransmission({"k1abc"}, "w1aw", tandrel::DirectedCommand::None, "?",
                                                         std::nullopt, nextDest, nextBody));
  const std::uint64_t revision = h.hub->currentHistoryRevision();
  h.hub->applyFsqCarry("k1abc", nextDest, nextBody);
  // The row is left alone and the turn is marked even so: telling the turn can't depend on a row
  // having changed.
  EXPECT_EQ(h.hub->currentHistoryRevision(), revision);
  EXPECT_TRUE(h.hub->openRequestTurns().front().carriedAt.has_value());
}

TEST(EngineDelivery, AxEventsMoveTheRowOfTheirRequest) {
  using tandrel::transport::ax25::Ax25DeliveryEvent;
  using tandrel::transport::ax25::Ax25DeliveryState;
  using tandrel::transport::ax25::Ax25FailureReason;
  DeliveryHub h;
  tandrel::SendRequest request;
  request.text = "ping";
  request.filename = std::string("log.txt");
  // Request number 7 goes into the row's id and into the map, which is how the later events find
  // their row.
  const QString id = h.hub->recordAxActionRow(QStringLiteral("W1AW"), request, 7, DeliveryState::queued, {});
  EXPECT_TRUE(id.endsWith(QStringLiteral("ax-act-7")));
  EXPECT_EQ(h.hub->axRequestRowMap().at(7), id.toStdString());
  struct Step {
    std::uint8_t state;
    Ax25FailureReason reason;
    const char* text;
    DeliveryState delivery;
    const char* detail;
    const char* body;
  };
  // The steps act on one row in turn, so each begins with what the last one left. The failure
  // replaces the text with "File failed: log.txt", and it stays when later states say held or
  // sent. The detail is the event's own text if it has one, otherwise the words for its reason,
  // and it is emptied when there is neither.
  const std::vector<Step> steps = {
      {3, Ax25FailureReason::none, "", DeliveryState::partly_delivered, "", "ping"},
      {6, Ax25FailureReason::no_acknowledgement, "", DeliveryState::failed,
       "No acknowledgement came back, even after retrying", "File failed: log.txt"},
      {5, Ax25FailureReason::none, "", DeliveryState::held, "", "File failed: log.txt"},
      {2, Ax25FailureReason::none, "on its way", DeliveryState::sent, "on its way", "File failed: log.txt"},
      {8, Ax25FailureReason::none, "", DeliveryState::failed, "", "File failed: log.txt"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.state));
    Ax25DeliveryEvent event;
    event.request_id = 7;
    event.state = static_cast<Ax25DeliveryState>(s.state);
    event.reason = s.reason;
    event.text = s.text;
    event.acknowledged_units = 2;
    event.total_units = 5;
    event.session_id = 11;
    event.object_id = 12;
    h.hub->applyAxDelivery(event);
    const auto& m = h.hub->history().at(id.toStdString()).message;
    EXPECT_EQ(m.delivery, s.delivery);
    EXPECT_EQ(m.delivery_detail, s.detail);
    EXPECT_EQ(m.body, s.body);
    EXPECT_EQ(m.ax_acknowledged_units, 2u);
    EXPECT_EQ(m.ax_total_units, 5u);
    // The link's own state is kept beside the broader one: 6 and 8 both read as failed and can be
    // told apart here.
    EXPECT_EQ(m.ax_delivery_state, std::optional<std::uint8_t>(s.state));
  }
  // An event for a request no row knows changes nothing.
  const std::uint64_t revision = h.hub->currentHistoryRevision();
  Ax25DeliveryEvent stray;
  stray.request_id = 99;
  h.hub->applyAxDelivery(stray);
  EXPECT_EQ(h.hub->currentHistoryRevision(), revision);
}

TEST(EngineDelivery, ActionRowMapsStayBounded) {
  DeliveryHub h;
  tandrel::SendRequest request;
  request.text = "?";
  // One more than the map holds. Ticket 1, the lowest, is dropped, which leaves 2 to 257.
  for (std::uint32_t ticket = 1; ticket <= 257; ++ticket) {
    h.hub->recordHxActionRow(QStringLiteral("W1AW"), request, ticket, DeliveryState::queued, {});
  }
  EXPECT_EQ(h.hub->hxActionRowMap().size(), 256u);
  EXPECT_EQ(h.hub->hxActionRowMap().begin()->first, 2u);
  // 1500 requests against room for 1024: the first 476 go, and 477 is the lowest left.
  for (std::uint64_t id = 1; id <= 1500; ++id) {
    h.hub->recordAxActionRow(QStringLiteral("W1AW"), request, id, DeliveryState::queued, {});
  }
  EXPECT_EQ(h.hub->axRequestRowMap().size(), EngineController::kAxRequestRowLimit);
  EXPECT_EQ(h.hub->axRequestRowMap().begin()->first, 1500u - 1024u + 1u);
  // Looking at the number doesn't use it up. The row recorded next takes it, and the one after is
  // higher by one.
  const std::uint64_t sequence = h.hub->nextLocalSequence();
  // Ticket 0 can't tell one refused request from another, so the id is built from the local
  // sequence number with an "f" before it.
  const QString refused = h.hub->recordHxActionRow(QStringLiteral("W1AW"), request, 0, DeliveryState::failed,
                                                   QStringLiteral("refused"));
  EXPECT_TRUE(refused.endsWith(QStringLiteral("hx-act-f-%1").arg(sequence)));
  EXPECT_EQ(h.hub->nextLocalSequence(), sequence + 1);
  const auto& m = h.hub->history().at(refused.toStdString()).message;
  // The name was given as W1AW. It is stored in lower case, the form the other rows here use.
  EXPECT_EQ(m.dest, std::optional<std::string>("w1aw"));
  EXPECT_EQ(m.delivery_detail, "refused");
  EXPECT_EQ(m.transport_kind, LinkTransportKind::hx48);
  EXPECT_FALSE(m.relay_via.has_value());
}

}  // namespace
