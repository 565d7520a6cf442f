/*
 * Turns what a custody manager queues into short strings, so a test can compare whole sequences as
 * vectors of text. The fixture holds a steady fake clock and a wall time that advance() moves
 * together. A test hands letters to a manager, calls turn() for one pass at the current times,
 * then drains the results with actions() and events().
 */
#pragma once

// Shared helpers for the custody manager tests: a clock pair, letters, and
// a one-line description of every queued action so sequences read as tables.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/services/zvk_mail_custody_manager.h"
#include "tests/support/fake_clock.h"

namespace tandrel::transport::testing {

using namespace std::chrono_literals;

inline std::string ids_of(const std::vector<ZvkMailHeadline>& headlines) {
  std::string out;
  for (const auto& h : headlines) out += (out.empty() ? "" : ",") + h.message_id;
  return out;
}

// "<station> <WORD> <detail>", e.g. "w1aw ANNOUNCE a-1,a-2".
inline std::string describe(const ZvkMailAction& a) {
  // Drops the first five characters of the message's words; a text shorter than that would make
  // substr throw.
  std::string word = zvk_mail_message_words(a.message).substr(5);
  std::string detail = std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ZvkMailAnnounce>) {
          return ids_of(m.headlines);
        } else if constexpr (std::is_same_v<T, ZvkMailEnumerate>) {
          return ids_of(m.headlines) + (m.more ? " more" : "");
        } else if constexpr (std::is_same_v<T, ZvkMailQuery>) {
          return "";
        } else if constexpr (std::is_same_v<T, ZvkMailDepositAck>) {
          return m.message_id + (m.accepted ? " yes" : " no");
        } else {
          // The remaining message types must each have a message_id member, or this branch stops
          // compiling when a type is added.
          return m.message_id;
        }
      },
      a.message);
  std::string out = a.station + " " + word;
  if (!detail.empty()) out += " " + detail;
  if (a.charged_exchange) out += " charged";
  return out;
}

inline std::string event_name(ZvkMailEventType t) {
  // Indexed by the enum's numeric value without a check, so the names must stay in the enum's
  // order and a new value needs its name here.
  static const char* kNames[] = {"letter_received", "body_offered",     "query_answered",
                                 "query_unanswered", "receipt",         "body_to_send",
                                 "body_rebind_needed", "delivered",     "expired",
                                 "cancelled",        "no_answer",       "announcing",
                                 "delivered_notice", "transferred",     "record_updated",
                                 "deposit_offered"};
  return kNames[static_cast<int>(t)];
}

// "<type> <id> <peer>", e.g. "delivered a-1 w1aw".
inline std::string describe(const ZvkMailEvent& e) {
  return event_name(e.type) + " " + e.message_id + " " + e.peer;
}

class CustodyTest : public ::testing::Test {
 protected:
  static ZvkMailCustodyConfig config(std::string station = "n0call") {
    ZvkMailCustodyConfig c;
    c.station = std::move(station);
    c.schedule_jitter_ms = 0;
    return c;
  }

  ZvkSteadyTime now() const { return clock.now(); }

  ZvkMailCustodyRecord letter(std::string id, std::string to = "w1aw", std::string origin = "n0call",
                              std::string body = "hello") const {
    ZvkMailCustodyRecord r;
    r.message_id = std::move(id);
    r.origin = std::move(origin);
    r.final_recipient = std::move(to);
    r.body = std::move(body);
    // Equals the minute at which wall starts and stays fixed, while expires_at counts 24 hours
    // from wall as it stands when the letter is made.
    r.sent_at_min = 29000000;
    r.expires_at = wall + 24h;
    return r;
  }

  // The body stays empty; the record carries an object number, a size and a digest in its place.
  ZvkMailCustodyRecord object_letter(std::string id, std::uint32_t object_id,
                                     std::string to = "w1aw") const {
    ZvkMailCustodyRecord r = letter(std::move(id), std::move(to), "n0call", "");
    r.object_id = object_id;
    r.body_kind = 1;
    r.body_size = 1200;
    r.body_digest = {1, 2, 3, 4, 5, 6, 7, 8};
    return r;
  }

  // Polling empties the queue, so a second call returns only what was queued since the first.
  static std::vector<std::string> actions(ZvkMailCustodyManager& m) {
    std::vector<std::string> out;
    while (auto a = m.poll_action()) out.push_back(describe(*a));
    return out;
  }

  static std::vector<std::string> events(ZvkMailCustodyManager& m) {
    std::vector<std::string> out;
    while (auto e = m.poll_event()) out.push_back(describe(*e));
    return out;
  }

  // One host service turn on a free channel.
  void turn(ZvkMailCustodyManager& m) {
    m.channel_busy(false, now(), false);
    m.tick(now(), wall);
  }

  void advance(std::chrono::nanoseconds d) {
    // Both times must move by the same step, or expiry on wall time would drift from work timed on
    // the steady clock. The cast drops what is finer than the wall clock's tick.
    clock.advance(d);
    wall += std::chrono::duration_cast<ZvkWallTime::duration>(d);
  }

  keldrin::test::FakeClock clock;
  ZvkWallTime wall = ZvkWallTime{} + std::chrono::minutes(29000000);
};

using Strings = std::vector<std::string>;

}  // namespace tandrel::transport::testing
