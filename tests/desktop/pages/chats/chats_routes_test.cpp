/*
 * Checks how stored text lines become tables of relay routes and local-only choices and are
 * written back, which hops each radio technology accepts, and how possible relays are ranked by
 * when they last heard a station. It calls free functions on plain values, so it needs no page and
 * no application object. Reading drops a bad line without losing the others and brings addresses
 * to one lower-case form. Writing does its own checks, because a table can also be filled without
 * going through the reader.
 */
#include "desktop/pages/chats/route_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/station/network_map.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using std::chrono::minutes;

constexpr auto Fsq = RadioTechnology::Fsq;
constexpr auto Ax = RadioTechnology::Ax1200;
constexpr auto Hx = RadioTechnology::Hx48;

// Given in capitals while some lines below use small letters: a route to or through this station
// is refused whatever the case.
const QStringList kOwn = {QStringLiteral("AB1CD"), QStringLiteral("AB1CD-7")};

struct StoredRoute {
  const char* line;
  std::vector<std::pair<ChatRouteKey, QString>> loads;  // empty: the line is dropped
};

TEST(ChatsRoutes, StoredLinesLoadOrDrop) {
  // Two fields mean the route holds for all three technologies, three fields name one. An empty
  // middle field is not the short form, so "q1aaa||q2bbb" is dropped. Blanks and a "-0" go:
  // "Q2BBB-0 ; Q3CCC" loads as "q2bbb;q3ccc". A route that names a hop twice, or the
  // conversation's own peer, is dropped whole.
  const std::vector<StoredRoute> cases = {
      {"Q1AAA|Q2BBB", {{{"q1aaa", Fsq}, "q2bbb"}, {{"q1aaa", Ax}, "q2bbb"}, {{"q1aaa", Hx}, "q2bbb"}}},
      {"q1aaa|ax1200|Q2BBB-0 ; Q3CCC", {{{"q1aaa", Ax}, "q2bbb;q3ccc"}}},
      {"Q1AAA|AX1200|q2bbb", {{{"q1aaa", Ax}, "q2bbb"}}},
      {" q1aaa | HX48 | q2bbb ", {{{"q1aaa", Hx}, "q2bbb"}}},
      // An AX.25 SSID only fits AX1200; the two-field form keeps what fits.
      {"q1aaa|q2bbb-12", {{{"q1aaa", Fsq}, "q2bbb-12"}, {{"q1aaa", Ax}, "q2bbb-12"}, {{"q1aaa", Hx}, "q2bbb-12"}}},
      {"q1aaa|ax1200|q2bbb-16", {}},
      {"q1aaa|q2bbb-16", {}},
      {"q1aaa|m17|q2bbb", {}},
      {"q1aaa||q2bbb", {}},
      {"q1aaa|fsq|q2bbb|q3ccc", {}},
      {"q1aaa", {}},
      {"|fsq|q2bbb", {}},
      {"q1aaa|fsq|", {}},
      {"allcall|fsq|q2bbb", {}},
      {"q1aaa|fsq|allcall", {}},
      {"q1aaa|fsq|#net", {}},
      {"q1aaa|fsq|ab1cd", {}},       // through this station
      {"q1aaa|ax1200|AB1CD-7", {}},  // through this station's AX.25 address
      {"ab1cd|fsq|q2bbb", {}},       // a conversation with this station
      {"q1aaa|fsq|q2bbb;q1aaa", {}},
      {"q1aaa|fsq|q2bbb;q3ccc;Q2BBB", {}},
  };
  for (const StoredRoute& c : cases) {
    SCOPED_TRACE(c.line);
    // Each line is read alone and the whole table compared, so an entry too many fails as surely
    // as a missing one.
    const ChatRouteTable table = decode_chat_routes({QString::fromUtf8(c.line)}, kOwn);
    ChatRouteTable expected;
    for (const auto& [key, route] : c.loads) expected.insert(key, route);
    EXPECT_EQ(table, expected);
  }
}

TEST(ChatsRoutes, LaterLineWinsAndWritingIsSortedThreeFieldForm) {
  const ChatRouteTable table =
      decode_chat_routes({"q1aaa|ax1200|q2bbb", "Q9ZZZ|Q2BBB", "q1aaa|ax1200|q3ccc", "q1aaa|bad|x"}, kOwn);
  EXPECT_EQ(table.value({"q1aaa", Ax}), "q3ccc");
  // The two-field line for Q9ZZZ comes back as three lines, sorted by their text, so ax1200 stands
  // before fsq. The bad line at the end does not disturb the q1aaa route read before it.
  EXPECT_EQ(encode_chat_routes(table),
            QStringList({"q1aaa|ax1200|q3ccc", "q9zzz|ax1200|q2bbb", "q9zzz|fsq|q2bbb", "q9zzz|hx48|q2bbb"}));
  EXPECT_EQ(decode_chat_routes(encode_chat_routes(table), kOwn), table);

  // Filled directly, past the reader's checks. A route without hops is not written, nor is a key
  // or route containing a bar, which would read back as one field more. The last entry is written,
  // with "-0" and "-00" removed.
  ChatRouteTable unwritable;
  unwritable.insert({"q1aaa", Fsq}, " ; ");
  unwritable.insert({"q1|aaa", Fsq}, "q2bbb");
  unwritable.insert({"q1aaa", Ax}, "q2bbb|q3ccc");
  unwritable.insert({"Q4DDD-0", Ax}, "Q2BBB-00");
  EXPECT_EQ(encode_chat_routes(unwritable), QStringList({"q4ddd|ax1200|q2bbb"}));
}

TEST(ChatsRoutes, HopValidityPerWaveform) {
  struct Hop {
    const char* hop;
    bool fsq, ax, hx;
  };
  // SSIDs pass up to 15 and fail at 16. A bare "-0" passes on AX1200 only, "/p" everywhere but
  // there, and the twelve-character call on HX48 only.
  const std::vector<Hop> cases = {
      {"q2bbb", true, true, true},     {" Q2BBB ", true, true, true},  {"q2bbb-5", true, true, true},
      {"q2bbb-15", true, true, true},  {"q2bbb-16", false, false, false}, {"q2bbb-0", false, true, false},
      {"q2bbb/p", true, false, true},  {"allcall", false, false, false}, {"#net", false, false, false},
      {"@club", false, false, false},  {"", false, false, false},         {"toolongcall7", false, false, true},
  };
  for (const Hop& c : cases) {
    SCOPED_TRACE(c.hop);
    EXPECT_EQ(route_hop_valid_on(c.hop, Fsq), c.fsq);
    EXPECT_EQ(route_hop_valid_on(c.hop, Ax), c.ax);
    EXPECT_EQ(route_hop_valid_on(c.hop, Hx), c.hx);
  }
  // A value that is none of the three accepts no hop, yet its word still falls back to "fsq", so
  // the word alone does not show that a technology is known.
  EXPECT_FALSE(route_hop_valid_on("q2bbb", static_cast<RadioTechnology>(7)));
  EXPECT_EQ(route_waveform_word(static_cast<RadioTechnology>(7)), "fsq");
  // Empty parts between semicolons are skipped, but at least one hop has to remain, and a single
  // bad hop spoils the route.
  EXPECT_FALSE(route_valid_on(" ; ", Fsq));
  EXPECT_TRUE(route_valid_on("q2bbb;;q3ccc", Fsq));
  EXPECT_FALSE(route_valid_on("q2bbb;allcall", Fsq));
}

TEST(ChatsRoutes, LocalOnlyLines) {
  // A stored "default" leaves no entry, the same as having no line. For q6fff the later line wins.
  const LocalOnlyTable table = decode_chat_local_only(
      {"q1aaa|LOCAL", "Q2BBB-0| relay ", "q3ccc|default", "q4ddd", "q5eee|local|x", "|local", "q6fff|relay",
       "q6fff|local"});
  LocalOnlyTable expected;
  expected.insert("q1aaa", LocalOnlyChoice::Local);
  expected.insert("q2bbb", LocalOnlyChoice::Relay);
  expected.insert("q6fff", LocalOnlyChoice::Local);
  EXPECT_EQ(table, expected);

  LocalOnlyTable written = table;
  written.insert("q7ggg", LocalOnlyChoice::Default);
  written.insert("q8|hhh", LocalOnlyChoice::Local);
  EXPECT_EQ(encode_chat_local_only(written), QStringList({"q1aaa|local", "q2bbb|relay", "q6fff|local"}));
  // This map is not text, so the bar in "q8|hhh" does no harm and the entry stays, though the
  // writer left it out. The Default entry is missing from both.
  EXPECT_EQ(local_only_by_peer(written),
            (std::map<std::string, bool>{{"q1aaa", true}, {"q2bbb", false}, {"q6fff", true}, {"q8|hhh", true}}));

  EXPECT_EQ(local_only_for_send(LocalOnlyChoice::Local), std::optional<bool>(true));
  EXPECT_EQ(local_only_for_send(LocalOnlyChoice::Relay), std::optional<bool>(false));
  EXPECT_EQ(local_only_for_send(LocalOnlyChoice::Default), std::nullopt);
  // The second argument counts only for Default; an explicit choice overrides it in either
  // direction.
  EXPECT_TRUE(effective_local_only(LocalOnlyChoice::Default, true));
  EXPECT_FALSE(effective_local_only(LocalOnlyChoice::Relay, true));
  EXPECT_TRUE(effective_local_only(LocalOnlyChoice::Local, false));
}

TEST(ChatsRoutes, RelayHintsRankByHeardTime) {
  // A fixed time far from zero keeps the ages exact and sets the empty WallTime{} of q5eee apart
  // as no time at all.
  const WallTime now = WallTime(std::chrono::hours(500000));
  NetworkMap map;
  map.add_own_observation("q3ccc", "Q1AAA", std::nullopt, now - minutes(20), false);
  map.add_own_observation("Q2BBB", "q1aaa", std::nullopt, now - minutes(5), false);
  map.add_own_observation("q4ddd", "q1aaa", std::nullopt, now - minutes(200), false);
  map.add_own_observation("q5eee", "q1aaa", std::nullopt, WallTime{}, false);
  map.add_own_observation("q6fff", "q9zzz", std::nullopt, now, false);
  map.add_own_observation("q1aaa", "q1aaa", std::nullopt, now, false);
  map.add_own_observation("q7ggg", "q1aaa", std::nullopt, now + minutes(3), false);
  const QStringList candidates = {"q6fff", "q4ddd", "q3ccc", "q5eee", "Q2BBB", "q1aaa", "q7ggg"};

  auto relays = [](const std::vector<RelayHeardHint>& hints) {
    QStringList out;
    for (const RelayHeardHint& h : hints) out << h.relay + (h.heard ? "+" : "");
    return out;
  };
  // The window is in seconds: 7200 leaves out q4ddd, heard 200 minutes ago. Heard relays come
  // first, newest at the top, with q7ggg leading from three minutes ahead of now. The rest keep
  // the order they were given in, and the peer does not count as having heard itself.
  EXPECT_EQ(relays(route_heard_hints(candidates, "Q1AAA", map, false, now, 120 * 60)),
            QStringList({"q7ggg+", "Q2BBB+", "q3ccc+", "q6fff", "q4ddd", "q5eee", "q1aaa"}));
  // A window of 0 sets no limit, so q4ddd counts again; q5eee still does not, having no time.
  EXPECT_EQ(relays(route_heard_hints(candidates, "q1aaa", map, false, now, 0)),
            QStringList({"q7ggg+", "Q2BBB+", "q3ccc+", "q4ddd+", "q6fff", "q5eee", "q1aaa"}));
  // With true the given order stays and only the marks are added.
  EXPECT_EQ(relays(route_heard_hints(candidates, "q1aaa", map, true, now, 120 * 60)),
            QStringList({"q6fff", "q4ddd", "q3ccc+", "q5eee", "Q2BBB+", "q1aaa", "q7ggg+"}));
  EXPECT_EQ(relays(route_heard_hints(candidates, "", map, false, now, 0)), candidates);
  // An age exactly at the window still counts.
  EXPECT_EQ(relays(route_heard_hints({"q3ccc"}, "q1aaa", map, false, now, 20 * 60)), QStringList({"q3ccc+"}));
  // The sighting is 1200 seconds old, so a window of 1199 just misses it.
  EXPECT_EQ(relays(route_heard_hints({"q3ccc"}, "q1aaa", map, false, now, 20 * 60 - 1)), QStringList({"q3ccc"}));

  const auto hints = route_heard_hints({"q2bbb"}, "q1aaa", map, false, now, 0);
  EXPECT_EQ(hints.front().heardAt, now - minutes(5));
  EXPECT_FALSE(hints.front().byTheirClock);
  EXPECT_EQ(route_heard_phrase(hints.front(), "q1aaa", now), "heard Q1AAA 5 min ago");
  EXPECT_EQ(route_heard_phrase(hints.front(), "", now), "");
  EXPECT_EQ(route_heard_phrase(RelayHeardHint{"q9zzz", false, {}, false}, "q1aaa", now), "");
}

TEST(ChatsRoutes, KeyHashFollowsBothFields) {
  // Equal keys with the same seed have to hash alike or lookups fail. The two inequalities hold
  // for these samples; a hash may still let other keys collide.
  EXPECT_EQ(qHash(ChatRouteKey{"q1aaa", Ax}, 3), qHash(ChatRouteKey{"q1aaa", Ax}, 3));
  EXPECT_NE(qHash(ChatRouteKey{"q1aaa", Ax}, 3), qHash(ChatRouteKey{"q1aaa", Fsq}, 3));
  EXPECT_NE(qHash(ChatRouteKey{"q1aaa", Ax}, 3), qHash(ChatRouteKey{"q1aab", Ax}, 3));
}

}  // namespace
