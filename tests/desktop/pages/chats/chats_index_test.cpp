/*
 * Holds the conversation index to slower but simpler references: the page's own self-checks, a
 * newly built page and a std::set. Rows are added, edited and deleted through the hub; the index
 * follows these changes one by one and reads everything again after a journal overflow or a
 * changed key. Counters tell which of the two happened, so a right answer reached by a needless
 * full read fails as well. The final test covers the rule that assigns a message to its threads.
 */
#include <gtest/gtest.h>

#include <QListWidget>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "desktop/pages/chats/conversation_index.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::ChatsHub;
using tandrel::DirectedCommand;
using tandrel::SlotMessage;
using tandrel::desktop::ChatsPage;

// Calls one of the page's methods by name through Qt's meta-object system. If the name or the
// argument types do not match, the expectation fails with the name and the caller gets R{}, such
// as false or 0. The connection is direct because a queued call cannot return a value.
template <typename R, typename... A>
R invoke(ChatsPage& page, const char* name, A... args) {
  R result{};
  EXPECT_TRUE(QMetaObject::invokeMethod(&page, name, Qt::DirectConnection,
                                        QReturnArgument<R>(QMetaType::fromType<R>().name(), result), args...))
      << name;
  return result;
}

// Keys in the order the list shows them, taken from the row data stored on each item, so comparing
// two pages compares order as well as content.
QStringList listRows(ChatsPage& page) {
  QStringList rows;
  auto* list = page.findChild<QListWidget*>("conversationList");
  for (int i = 0; i < list->count(); ++i) {
    const auto row = list->item(i)->data(Qt::UserRole + 1).value<ChatsPage::ConversationRow>();
    rows << row.key;
  }
  return rows;
}

// Asks the page to compare its index and conversation data with a fresh computation, and prints
// the page's own explanation on failure. It also serves as a read of the index: the tests compare
// the read counters right after it.
void expectSelfChecks(ChatsPage& page) {
  QString why;
  EXPECT_TRUE(invoke<bool>(page, "testThreadIndexMatches", Q_ARG(QString*, &why))) << why.toStdString();
  EXPECT_TRUE(invoke<bool>(page, "testConversationDataMatches", Q_ARG(QString*, &why))) << why.toStdString();
  const auto digests = invoke<std::map<QString, std::pair<QString, std::uint64_t>>>(page, "testThreadDigests");
  for (const auto& [key, digest] : digests) EXPECT_GT(digest.second, 0U) << key.toStdString();
}

TEST(ChatsIndex, RandomChurnKeepsTheIndexEqualToAFullWalk) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  // A fixed seed, with % in place of a standard distribution, whose results differ between
  // libraries. A failing round can be run again as it was.
  std::mt19937 random(47);
  const std::vector<std::string> stations = {"w1aw", "q1aaa", "k9zz", "#club", "allcall", "ab1cd"};
  std::vector<std::string> ids;
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto fullReads = [&] { return invoke<std::uint64_t>(page, "testIndexFullReads"); };
  const auto readsAtStart = fullReads();
  for (int round = 0; round < 30; ++round) {
    for (int step = 0; step < 12; ++step) {
      // Of ten values 0 to 4 add a row, 5 to 7 edit one and 8 and 9 delete one. While no row
      // exists yet, each step adds.
      const int what = static_cast<int>(random() % 10);
      // Whole seconds within 100,000, a little over a day, so rows arrive out of time order and
      // some share a time.
      const std::int64_t ms = 1'700'000'000'000 + static_cast<std::int64_t>(random() % 100000) * 1000;
      if (what < 5 || ids.empty()) {
        // Ids are not removed from the list on deletion, so its size gives a new id each time.
        const std::string id = "r" + std::to_string(ids.size());
        const bool mine = random() % 3 == 0;
        std::string peer = pick(stations);
        // The station's own call is replaced, so no row here is sent to itself or arrives from
        // itself.
        if (peer == "ab1cd") peer = "w1aw";
        // A group or allcall cannot be a sender, so w1aw sends in its place. About a quarter of
        // the incoming rows go to a random destination, which brings in traffic between other
        // stations.
        SlotMessage row = mine ? chatRow(id, ms, "ab1cd", peer, "out " + id)
                               : chatRow(id, ms, peer[0] == '#' || peer == "allcall" ? "w1aw" : peer,
                                         random() % 4 == 0 ? pick(stations) : "ab1cd", "in " + id);
        if (mine && random() % 3 == 0) row.message.command = DirectedCommand::Alert;
        if (!mine && random() % 3 == 0) row.message.body = "ack";
        if (!mine && random() % 4 == 0) row.message.snr = -5.0 + static_cast<double>(random() % 20);
        if (!mine && random() % 4 == 0) row.message.link_quality = static_cast<double>(random() % 100);
        if (random() % 6 == 0) row.message.automatic = true;
        h.add(row);
        ids.push_back(id);
      } else if (what < 8) {
        const std::string id = pick(ids);
        // The picked id may have been deleted earlier; the hub then has no row for it and the step
        // does nothing.
        if (const SlotMessage* row = h.hub->historyRow(id)) {
          SlotMessage edited = *row;
          edited.message.body += " edited";
          edited.message.delivery = static_cast<tandrel::DeliveryState>(random() % 10);
          h.add(edited);
        }
      } else {
        h.hub->deleteMessage(pick(ids));
      }
    }
    expectSelfChecks(page);
    page.refresh();  // the list follows the changes row by row
    // This page has no history of changes to follow, so its list shows what a build from scratch
    // gives for the same rows.
    ChatsPage fresh(h.hub.get());
    fresh.resize(page.size());
    fresh.show();
    fresh.openChat("w1aw");
    EXPECT_EQ(listRows(page), listRows(fresh)) << "round " << round;
  }
  // Only the first read walked everything; every later one followed the journal.
  EXPECT_EQ(fullReads(), readsAtStart);
  const auto rowsBefore = invoke<std::uint64_t>(page, "testIndexRowsRead");
  // A journal overflow: more rows than the journal keeps between two reads.
  for (int i = 0; i < 4200; ++i) h.add(chatRow("bulk" + std::to_string(i), 1'600'000'000'000 + i, "w1aw", "ab1cd", "x"));
  expectSelfChecks(page);
  EXPECT_EQ(fullReads(), readsAtStart + 1);
  // More than the 4200 new rows, because a full read goes over the older ones again too.
  EXPECT_GT(invoke<std::uint64_t>(page, "testIndexRowsRead"), rowsBefore + 4200);
  EXPECT_GT(invoke<std::size_t>(page, "testPairedCount"), 0U);
  // A changed key: the projection setting.
  {
    tandrel::desktop::AppSettings settings;
    tandrel::desktop::saveAllcallSenderProjection(settings, true);
  }
  expectSelfChecks(page);
  // The changed key costs exactly one more full read. The row added next is followed singly, so
  // the count stays at two above the start.
  EXPECT_EQ(fullReads(), readsAtStart + 2);
  h.add(chatRow("late", 1'800'000'000'000, "w1aw", "allcall", "to all"));
  expectSelfChecks(page);
  EXPECT_EQ(fullReads(), readsAtStart + 2);
}

// The index files each row under the hub's own id: its key shares the
// row's text instead of copying it, and keeps that text readable after the
// hub let go of the row, until the index follows.
TEST(ChatsIndex, RowsAreFiledUnderTheHubsOwnIdText) {
  ChatsHub h;
  // The ids are too long for std::string's inline buffer, so their text lives on the heap, where
  // sharing and freeing matter.
  for (int i = 0; i < 40; ++i) {
    h.add(chatRow("a-row-id-longer-than-a-small-string-" + std::to_string(i), 1'700'000'000'000 + i * 1000,
                  i % 2 == 0 ? "w1aw" : "k9zz", "ab1cd", "hello " + std::to_string(i)));
  }
  tandrel::desktop::ConversationIndex index;
  // A minimal rule in place of the page's own: each row belongs to the one thread named after its
  // source. It reads the source unchecked, so each row here must have one.
  const auto facts = [](const SlotMessage& row) {
    tandrel::desktop::ConversationRowFacts f;
    f.at = row.message.timestamp;
    f.station = QString::fromStdString(*row.message.source);
    f.threads << f.station;
    f.members << f.station;
    f.chat = true;
    return f;
  };
  const auto preview = [](const SlotMessage& row, const QString&) { return QString::fromStdString(row.message.body); };
  // The index's key, the row's message and the hub's map key must all hold the same text, not
  // equal copies. A failed ASSERT leaves this lambda, not the test.
  const auto expectShared = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(index.rows.size(), h.hub->history().size());
    for (const auto& [id, f] : index.rows) {
      const SlotMessage* row = h.hub->historyRow(id);
      ASSERT_NE(row, nullptr) << id;
      EXPECT_TRUE(id.shares_text_with(row->message.id)) << id;
      EXPECT_TRUE(id.shares_text_with(h.hub->history().find(id)->first)) << id;
    }
  };
  ASSERT_TRUE(index.update(*h.hub, "key", facts, preview));
  expectShared("a full read");
  h.add(chatRow("a-row-id-longer-than-a-small-string-new", 1'700'000'100'000, "w1aw", "ab1cd", "later"));
  SlotMessage edited = *h.hub->historyRow("a-row-id-longer-than-a-small-string-3");
  edited.message.body = "edited";
  h.add(edited);
  // The same key as before, so the new row and the edited one are taken over singly; fullRebuilds
  // stays at 1, from the first read.
  ASSERT_TRUE(index.update(*h.hub, "key", facts, preview));
  EXPECT_EQ(index.fullRebuilds, 1u);
  expectShared("rows followed one by one");
  // A row the hub let go of while the index lags: the index's key still
  // holds its text (a freed text would be a use after free under ASan).
  const std::string gone = "a-row-id-longer-than-a-small-string-7";
  // Deleted without an update() after it, which leaves the index behind the hub on purpose.
  h.hub->deleteMessage(gone);
  ASSERT_EQ(h.hub->historyRow(gone), nullptr);
  const auto lagging = index.rows.find(gone);
  ASSERT_NE(lagging, index.rows.end());
  EXPECT_EQ(lagging->first.str(), gone);
  EXPECT_GE(lagging->first.holders(), 1u);
  // Row 7 is odd and so came from k9zz. That station's points refer to the id by pointer, and
  // following it must still reach readable text.
  const auto station = index.stationRows.find(QStringLiteral("k9zz"));
  ASSERT_NE(station, index.stationRows.end());
  bool found = false;
  for (const auto& point : station->second) found = found || *point.id == gone;
  EXPECT_TRUE(found);
  ASSERT_TRUE(index.update(*h.hub, "key", facts, preview));
  EXPECT_EQ(index.rows.find(gone), index.rows.end());
  expectShared("a row deleted");
}

// The index's row sets against a std::set of the same places: inserts and
// erases in time order, out of order and at random, across run splits.
TEST(ChatsIndex, RowSetsKeepTheOrderAndPlacesOfASet) {
  std::mt19937 random(86);
  std::vector<tandrel::RowId> ids;
  // All ids are made before the first point is taken: a point stores the address of its id, and a
  // growing vector would move them.
  for (int i = 0; i < 3000; ++i) ids.push_back("id" + std::to_string(i));
  using Point = tandrel::desktop::ConversationRowPoint;
  tandrel::desktop::ConversationRowSet runs;
  std::set<Point> reference;
  // Three ids in a row share one time, so 6, 7 and 8 all lie at 2. Time alone does not order the
  // points.
  const auto point = [&](std::size_t i) { return Point{static_cast<std::int64_t>(i / 3), &ids[i]}; };
  const auto expectSame = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(runs.size(), reference.size());
    ASSERT_EQ(runs.empty(), reference.empty());
    std::vector<std::string> forward, expected, backward, expectedBackward;
    for (const Point& p : runs) forward.push_back(*p.id);
    for (const Point& p : reference) expected.push_back(*p.id);
    for (auto p = runs.rbegin(); p != runs.rend(); ++p) backward.push_back(*p->id);
    for (auto p = reference.rbegin(); p != reference.rend(); ++p) expectedBackward.push_back(*p->id);
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(backward, expectedBackward);
    if (!reference.empty()) {
      EXPECT_EQ(*runs.rbegin()->id, *reference.rbegin()->id);
    }
  };
  // Compares the results too: inserting a point already there and erasing an absent one must
  // report the same as the std::set.
  const auto both = [&](bool insert, std::size_t i) {
    if (insert) {
      EXPECT_EQ(runs.insert(point(i)), reference.insert(point(i)).second) << i;
    } else {
      EXPECT_EQ(runs.erase(point(i)), reference.erase(point(i))) << i;
    }
  };
  for (std::size_t i = 0; i < 1500; ++i) both(true, i);
  expectSame("appended in order");
  // Counts down from 2999 to 1500. Each point after the first lands between the older half and
  // those just inserted, not at the end.
  for (std::size_t i = 2999; i >= 1500; --i) both(true, i);
  expectSame("inserted newest first");
  for (int step = 0; step < 6000; ++step) both(random() % 2 == 0, random() % ids.size());
  expectSame("at random");
  for (std::size_t i = 0; i < ids.size(); i += 2) both(false, i);
  expectSame("every other one erased");
  for (std::size_t i = 0; i < ids.size(); ++i) both(false, i);
  expectSame("emptied");
  // The set must still take a point after its last one was erased.
  both(true, 7);
  expectSame("one again");
}

TEST(ChatsIndex, MembershipRules) {
  const tandrel::desktop::OwnNames own{"ab1cd", "ab1cd-7"};
  // chatRow() takes a plain string, so a missing destination goes in as an empty one and is then
  // reset, which makes it absent and not merely empty.
  auto in = [](std::string from, std::optional<std::string> to, std::string body = "hi") {
    SlotMessage row = chatRow("x", 0, from, to.value_or(""), body);
    if (!to) row.message.dest.reset();
    return row.message;
  };
  auto automatic = in("w1aw", "allcall");
  automatic.automatic = true;
  auto command = in("w1aw", "allcall");
  command.command = DirectedCommand::SignalReport;
  auto sentToSelf = chatRow("x", 0, "ab1cd", "AB1CD", "me").message;
  struct Case {
    const char* name;
    tandrel::ConversationMessage m;
    bool projection;
    QStringList threads;
  };
  // The threads are compared as a list, so order counts: with projection on, W1AW's call to all is
  // in allcall first and then in w1aw. Traffic between two other stations belongs to no thread,
  // and a message without a destination goes to allcall.
  const std::vector<Case> cases = {
      {"allcall, projection off", in("W1AW", "CQCQCQ"), false, {"allcall"}},
      {"allcall, projection on", in("W1AW", "allcall"), true, {"allcall", "w1aw"}},
      {"automatic stays in allcall", automatic, true, {"allcall"}},
      {"a command stays in allcall", command, true, {"allcall"}},
      {"a group sender is never projected", in("#net", "allcall"), true, {"allcall"}},
      {"own name is never projected", in("ab1cd", "allcall"), true, {"allcall"}},
      {"no destination", in("w1aw", std::nullopt), false, {"allcall"}},
      {"to another station", in("w1aw", "k9zz"), true, {}},
      {"to this station", in("W1AW", "ab1cd"), false, {"w1aw"}},
      {"sent to this station's own name", sentToSelf, false, {"ab1cd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tandrel::desktop::message_threads(c.m, own, c.projection), c.threads) << c.name;
  }
}

}  // namespace
