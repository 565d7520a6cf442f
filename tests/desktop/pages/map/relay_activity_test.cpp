// Relay errands paired from the history, the heard filter's cut and the link
// figure's colours.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "desktop/pages/map/map_heard_table.h"
#include "desktop/pages/map/relay_activity.h"
#include "tests/desktop/pages/map/map_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using keldrin::test::mapAt;
using keldrin::test::mapRow;
using keldrin::test::slotted;

// Builds relay rows by hand and checks that two routes to the errand list agree:
// pair_relay_errands reads a whole row list at once, while RelayLedger keeps its list between
// calls and is told which row ids changed. A request comes from W1AW with the destination as the
// first word of its body; a forward goes out from k1own and names W1AW in relayed_from, so the
// default pair matches on sender, destination and text. Times are seconds after one shared base,
// and errands come out newest first. The last two tests check the heard cut and the link colours
// by themselves and use no rows.
SlotMessage request(std::string id, std::int64_t at, std::string body = "W9FAR hello there") {
  ConversationMessage m = mapRow(std::move(id), true, "W1AW", "k1own", std::move(body), at);
  m.role = MessageRole::carried;
  return slotted(m);
}

// The body is the request's without its leading "W9FAR ", which is how the two texts come to
// match. Pass a different body to get a forward that pairs by something other than text, or not at
// all.
SlotMessage forward(std::string id, std::int64_t at, std::string body = "hello there") {
  ConversationMessage m = mapRow(std::move(id), false, "k1own", "W9FAR", std::move(body), at);
  m.role = MessageRole::carried;
  m.relayed_from = "W1AW";
  m.delivery = DeliveryState::sent;
  return slotted(m);
}

// A row that is not marked as carried. Pairing must skip it, so it adds no errand of its own.
SlotMessage mapRowSlot(std::string id, std::int64_t at) {
  return slotted(mapRow(std::move(id), true, "W1AW", "k1own", "just a chat", at));
}

// The base has to stay equal to the one behind mapAt and mapRow: expected times come from here and
// actual times from the rows.
QDateTime when(std::int64_t at) { return QDateTime::fromSecsSinceEpoch(1'800'000'000 + at); }

TEST(RelayActivity, PairsWithinTenMinutes) {
  struct Case {
    const char* name;
    std::vector<SlotMessage> rows;
    // The heard time, then the time passed on. An invalid QDateTime stands for a half that was not
    // found.
    std::vector<std::pair<QDateTime, QDateTime>> heardAndPassed;  // newest first
  };
  // The limit is inclusive: 600 s still pairs, while 601 s leaves two errands, the forward at 601
  // listed before the request at 0. A request later than the forward is never its cause. With two
  // equal requests at 0 and 20, the forward at 30 takes the nearer one and the request at 0 stays
  // unpaired.
  const std::vector<Case> cases = {
      {"30 s apart", {request("r", 0), forward("f", 30)}, {{when(0), when(30)}}},
      {"600 s apart", {request("r", 0), forward("f", 600)}, {{when(0), when(600)}}},
      {"601 s apart", {request("r", 0), forward("f", 601)}, {{QDateTime(), when(601)}, {when(0), QDateTime()}}},
      {"request after the forward", {forward("f", 0), request("r", 5)}, {{when(5), QDateTime()}, {QDateTime(), when(0)}}},
      {"two identical requests",
       {request("r1", 0), request("r2", 20), forward("f", 30)},
       {{when(20), when(30)}, {when(0), QDateTime()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Upper case and a trailing space here against "k1own" in the rows: the own callsign must
    // match regardless of both.
    const auto errands = pair_relay_errands(c.rows, "K1OWN ");
    ASSERT_EQ(errands.size(), c.heardAndPassed.size());
    for (std::size_t i = 0; i < errands.size(); ++i) {
      EXPECT_EQ(errands[i].heardAt, c.heardAndPassed[i].first) << i;
      EXPECT_EQ(errands[i].passedOnAt, c.heardAndPassed[i].second) << i;
      EXPECT_EQ(errands[i].notPassedOn, !c.heardAndPassed[i].second.isValid()) << i;
      // Both names come out in lower case, and also for a lone half: a lone forward takes the
      // sender from relayed_from, a lone request takes the destination from its body.
      EXPECT_EQ(errands[i].from, QString("w1aw"));
      EXPECT_EQ(errands[i].to, QString("w9far"));
    }
  }
}

TEST(RelayActivity, AxKeysAndTheHeardTimeTheForwardCarries) {
  SlotMessage f = forward("f", 100, "a file");
  // Session 7 and object 42 together form the key that a request body spells as "7/42".
  f.message.ax_session_id = 7;
  f.message.ax_object_id = 42;
  // The forward's text "a file" equals neither request's text, so only the key can pair it. It
  // picks r2 and leaves r1 as a second errand.
  auto errands = pair_relay_errands(std::vector<SlotMessage>{request("r1", 90), request("r2", 95, "W9FAR 7/42"), f}, "k1own");
  ASSERT_EQ(errands.size(), 2u);
  EXPECT_EQ(errands[0].heardAt, when(95));  // only the request keyed 7/42
  EXPECT_EQ(errands[0].carried, QString("a file"));
  EXPECT_TRUE(errands[1].notPassedOn);
  EXPECT_EQ(errands[1].carried, QString("a message"));
  // A heard time carried by the forward itself wins over the lookup: heardAt becomes 50 although
  // the request at 95 has the right key.
  f.message.relay_heard_at = mapAt(50);
  errands = pair_relay_errands(std::vector<SlotMessage>{request("r2", 95, "W9FAR 7/42"), f}, "k1own");
  ASSERT_EQ(errands.size(), 2u);
  EXPECT_EQ(errands[0].heardAt, when(50));
  EXPECT_TRUE(errands[1].notPassedOn);  // no request was looked up
}

TEST(RelayActivity, OwnOriginSinceAndStates) {
  SlotMessage own = request("r", 0);
  // A request whose source is this station is not relaying for someone else, so it gives no
  // errand. The case differs from "k1own" on purpose of the same comparison.
  own.message.source = "K1OWN";
  EXPECT_TRUE(pair_relay_errands(std::vector<SlotMessage>{own}, "k1own").empty());
  // 700 s is past the pairing limit, so this gives two errands, one at 700 and one at 0. A cut at
  // 600 keeps the first; an invalid cut time keeps both.
  const auto errands = pair_relay_errands(std::vector<SlotMessage>{request("r", 0), forward("f", 700)}, "k1own");
  EXPECT_EQ(errands_since(errands, when(600)).size(), 1u);
  EXPECT_EQ(errands_since(errands, QDateTime()).size(), 2u);
  // The numbers are delivery states as integers. Two of them, 4 and 8, share the text "passed on".
  const std::vector<std::pair<int, const char*>> states = {
      {0, "waiting for the channel"}, {3, "transmitting"}, {5, "failed"}, {6, "cancelled"},
      {9, "retrying"},               {8, "passed on"},    {4, "passed on"}};
  for (const auto& [state, text] : states) {
    RelayErrand e;
    e.state = state;
    EXPECT_EQ(relayStateText(e), QString(text)) << state;
  }
  RelayErrand heardOnly;
  heardOnly.notPassedOn = true;
  EXPECT_EQ(relayStateText(heardOnly), QString("not passed on"));
}

TEST(RelayActivity, LedgerFollowsChangedRowsAsAWholePassWould) {
  std::vector<SlotMessage> rows = {request("r1", 0), mapRowSlot("chat", 5), forward("f1", 30)};
  RelayLedger ledger;
  // With nullopt in place of a list of ids the ledger reads the rows from scratch.
  ledger.update(rows, std::nullopt, "k1own");
  ASSERT_EQ(ledger.errands().size(), 1u);
  // A new request and its forward arrive; the first forward fails.
  rows.push_back(request("r2", 100, "W9FAR second"));
  rows.push_back(forward("f2", 110, "second"));
  rows[2].message.delivery = DeliveryState::failed;
  // f1 was rewritten in place, so its id must be listed beside the new ones. The ids need not
  // follow row order.
  ledger.update(rows, std::vector<std::string>{"r2", "f2", "f1"}, "k1own");
  const auto incremental = ledger.errands();
  const auto whole = pair_relay_errands(rows, "k1own");
  ASSERT_EQ(incremental.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(incremental[i].heardAt, whole[i].heardAt) << i;
    EXPECT_EQ(incremental[i].passedOnAt, whole[i].passedOnAt) << i;
    EXPECT_EQ(incremental[i].state, whole[i].state) << i;
  }
  EXPECT_EQ(incremental.size(), 2u);
  // The older errand sits at index 1, and state 5 is the failed delivery just written to f1.
  EXPECT_EQ(incremental[1].state, 5);
  // A row that stops being relay traffic leaves the list.
  rows[0].message.role = MessageRole::none;
  // Only the request half goes. The forward f1 keeps its errand, now without a heard time.
  ledger.update(rows, std::vector<std::string>{"r1"}, "k1own");
  EXPECT_FALSE(ledger.errands()[1].heardAt.isValid());
}

// Rows arriving one or a few at a time, some of them half a second after a
// forward (whole seconds pair them), with now and then an older forward's
// state or a row's role rewritten: after each update the ledger lists what
// a whole pass over the same rows lists, field for field and in order.
TEST(RelayActivity, LedgerAfterManyUpdatesEqualsAWholePass) {
  // Fixed seeds with mt19937 and a plain modulo repeat the same rows on each run, so a failing
  // seed and step can be replayed.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::vector<SlotMessage> rows;
    RelayLedger ledger;
    // This first full pass sees no rows, so everything later reaches the ledger through the
    // changed ids.
    ledger.update(rows, std::nullopt, "k1own");
    std::int64_t ms = 0;
    int serial = 0;
    for (int step = 0; step < 160; ++step) {
      std::vector<std::string> changed;
      for (int k = 1 + pick(3); k > 0; --k) {
        // The clock never runs backwards. One step in four adds 500 ms, the others 0 to 399 s, so
        // two steps of 399 s already exceed the 600 s limit while shorter ones stay inside it.
        ms += pick(4) == 0 ? 500 : 1000 * pick(400);
        const std::string id = "row" + std::to_string(serial++);
        // Just three texts, so equal requests compete for the same forward often.
        const std::string text = "text" + std::to_string(pick(3));
        SlotMessage row = pick(2) == 0 ? request(id, 0, "W9FAR " + text) : forward(id, 0, text);
        // The builders take whole seconds, so the half seconds have to be written over their
        // timestamp.
        row.message.timestamp = mapAt(0) + std::chrono::milliseconds(ms);
        if (pick(8) == 0) row = mapRowSlot(id, ms / 1000);
        rows.push_back(row);
        changed.push_back(id);
      }
      if (pick(5) == 0 && rows.size() > 4) {
        // The last two rows are left out of the draw: with 5 rows the index is 0 to 2. After three
        // arrivals the first of them can still be drawn, and its id is then listed twice.
        SlotMessage& old = rows[static_cast<std::size_t>(pick(static_cast<int>(rows.size()) - 2))];
        if (pick(4) == 0) {
          old.message.role = old.message.role == MessageRole::carried ? MessageRole::none : MessageRole::carried;
        } else {
          old.message.delivery = DeliveryState::failed;
        }
        changed.push_back(old.message.id);
      }
      ledger.update(rows, changed, "k1own");
      const auto incremental = ledger.errands();
      const auto whole = pair_relay_errands(rows, "k1own");
      ASSERT_EQ(incremental.size(), whole.size()) << step;
      for (std::size_t i = 0; i < whole.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(incremental[i].from, whole[i].from);
        EXPECT_EQ(incremental[i].to, whole[i].to);
        EXPECT_EQ(incremental[i].carried, whole[i].carried);
        EXPECT_EQ(incremental[i].heardAt, whole[i].heardAt);
        EXPECT_EQ(incremental[i].passedOnAt, whole[i].passedOnAt);
        EXPECT_EQ(incremental[i].state, whole[i].state);
        EXPECT_EQ(incremental[i].notPassedOn, whole[i].notPassedOn);
      }
      // The EXPECT checks let the loop go on, so stop at the first step that differs instead of
      // repeating it in later steps.
      if (::testing::Test::HasFailure()) return;
    }
    // Two empty or unpaired lists would also be equal. More than ten full pairs per seed shows
    // that pairing took place.
    EXPECT_GT(std::count_if(ledger.errands().begin(), ledger.errands().end(),
                            [](const RelayErrand& e) { return e.heardAt.isValid() && e.passedOnAt.isValid(); }),
              10);
  }
}

TEST(HeardTable, RecentCut) {
  const WallTime now = mapAt(100'000);
  struct Case {
    WallTime heard;
    int window;
    bool recent;
  };
  // The window includes its edge: 120 minutes passes and 121 does not. A window of 0 sets no
  // limit, so 99 hours passes, but a default WallTime, meaning never heard, still fails. A time in
  // the future counts as recent.
  const std::vector<Case> cases = {
      {now - std::chrono::minutes(120), 120, true}, {now - std::chrono::minutes(121), 120, false},
      {now - std::chrono::hours(99), 0, true},      {WallTime{}, 0, false},
      {now + std::chrono::hours(1), 120, true},
  };
  for (const Case& c : cases) EXPECT_EQ(heardRecently(c.heard, now, c.window), c.recent);
}

TEST(HeardTable, LinkFigureColours) {
  // Both bounds belong to the better colour, 80 and 50 alike. With the second argument true the
  // figure no longer matters, and even 95 gets the neutral grey.
  EXPECT_EQ(linkFigureColor(80, false), QColor("#16794b"));
  EXPECT_EQ(linkFigureColor(79.6, false), QColor("#9a6700"));  // reads 80 % but compares unrounded
  EXPECT_EQ(linkFigureColor(50, false), QColor("#9a6700"));
  EXPECT_EQ(linkFigureColor(49.9, false), QColor("#b42318"));
  EXPECT_EQ(linkFigureColor(95, true), QColor("#6b7280"));
}

}  // namespace
