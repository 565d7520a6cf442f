/*
 * Pins how letters and session snapshots become custody rows, and how rows and stored states
 * become the words shown. merge_custody_overview matches snapshots to letters by message id and
 * gives each row a phase number. mail_custody_phase_text and mail_activity_lines choose their text
 * by that number, so its meaning must stay the same in all three. The sent-state and arrival texts
 * work from plain strings instead of rows.
 */
#include "desktop/stores/mail/mail_overview.h"

#include <gtest/gtest.h>

#include "tests/desktop/stores/store_test_support.h"

namespace tandrel::desktop {
namespace {

using transport::ZvkMailDepositSnapshot;
using transport::ZvkMailHoldingSnapshot;

MailMessage overview_letter(const std::string& id, const QString& via = {}) {
  MailMessage m;
  m.id = id;
  m.final_recipient = "w2xyz";
  m.via = via;
  m.body = "hello";
  m.custody_state = "";
  return m;
}

// The phase argument is the session's own state, numbered differently from a row's phase: state 1
// becomes row phase 2, and state 2 becomes 3, or 4 when another station is delivering.
ZvkMailHoldingSnapshot holding(const std::string& id, std::uint8_t phase, std::uint8_t count, bool standing = false) {
  ZvkMailHoldingSnapshot h;
  h.record.message_id = id;
  h.state = phase;
  h.attempts = count;
  h.other_delivering = standing;
  return h;
}

// The waiting flag separates row phase 5, waiting for the custodian, from 6, offering the letter
// to it.
ZvkMailDepositSnapshot deposit(const std::string& id, const std::string& to, std::uint8_t count, bool waiting) {
  ZvkMailDepositSnapshot d;
  d.record.message_id = id;
  d.custodian = to;
  d.attempts = count;
  d.idle = waiting;
  return d;
}

TEST(MailOverview, PhasesFromTheSessionsSnapshots) {
  struct Case {
    const char* name;
    std::vector<ZvkMailHoldingSnapshot> holdings;
    std::vector<ZvkMailDepositSnapshot> deposits;
    bool radio;
    int limit;
    std::int32_t phase;
    std::int32_t tries;
    QString via;
  };
  // Three tries at limit 3 are used up, phase 1, while limit 0 means no limit and leaves the same
  // holding at phase 0. A deposit outranks a holding and brings its own tries, 4 instead of 2. Of
  // two holdings for one id the later replaces the earlier, so tries is 5, not a sum of 6.
  const std::vector<Case> cases = {
      {"deposit wins over holding", {holding("m", 1, 2)}, {deposit("m", "n0box", 4, true)}, true, 3, 5, 4, "N0BOX"},
      {"deposit being offered", {}, {deposit("m", "n0box", 1, false)}, true, 3, 6, 1, "N0BOX"},
      {"tries used up", {holding("m", 0, 3)}, {}, true, 3, 1, 3, ""},
      {"no limit", {holding("m", 0, 3)}, {}, true, 0, 0, 3, ""},
      {"announced", {holding("m", 1, 1)}, {}, true, 3, 2, 1, ""},
      {"delivering", {holding("m", 2, 1)}, {}, true, 3, 3, 1, ""},
      {"standing by", {holding("m", 2, 1, true)}, {}, true, 3, 4, 1, ""},
      {"later snapshot decides", {holding("m", 1, 1), holding("m", 2, 5)}, {}, true, 9, 3, 5, ""},
      {"no session holds it", {}, {}, true, 3, 7, 0, "K9VIA"},
      {"radio stopped", {}, {}, false, 3, 8, 0, "K9VIA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The letter's own k9via shows in the cases without a snapshot; a holding blanks it and a
    // deposit puts its custodian there.
    const auto rows = merge_custody_overview({overview_letter("m", "k9via")}, {}, c.holdings, c.deposits, c.radio,
                                             c.limit);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].phase, c.phase);
    EXPECT_EQ(rows[0].tries, c.tries);
    EXPECT_EQ(rows[0].via, c.via);
    EXPECT_EQ(rows[0].recipient, "W2XYZ");
    EXPECT_EQ(rows[0].tryLimit, c.limit);
  }
  MailMessage done = overview_letter("d");
  done.custody_state = "delivered";
  // Rows follow list order, first list before second, and an id in both lists yields two rows. The
  // delivered letter gets phase 9 even though a holding snapshot for it is present.
  const auto rows = merge_custody_overview({overview_letter("m")}, {done, overview_letter("m")},
                                           {holding("d", 1, 1)}, {}, true, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].phase, 9);
  EXPECT_EQ(rows[1].state, "delivered");
  EXPECT_EQ(rows[2].id, "m");
}

TEST(MailOverview, PhaseTexts) {
  keldrin::test::ensure_qt_app();
  const auto text = [](std::int32_t phase, const QString& state = {}, const QString& via = "N0BOX", int tries = 2,
                       bool held = false, const QString& peer = {}) {
    MailCustodyRow row;
    row.phase = phase;
    row.recipient = "W2XYZ";
    row.via = via;
    row.state = state;
    row.tries = tries;
    row.heldForFile = held;
    row.fileExchangePeer = peer;
    return mail_custody_phase_text(row);
  };
  // The held flag adds a note in phases 0, 2 and 5, but not in 4. A named exchange peer changes
  // the note's wording.
  EXPECT_EQ(text(0), "Parked \u2014 waiting for W2XYZ");
  EXPECT_EQ(text(0, {}, {}, 0, true), "Parked \u2014 waiting for W2XYZ (held while a file is being received)");
  EXPECT_EQ(text(5, {}, "N0BOX", 0, true, "K1FILE"),
            "Waiting for N0BOX (held until the file exchange with K1FILE is done)");
  EXPECT_EQ(text(1, {}, {}, 3), "Not delivered \u2014 no answer from W2XYZ after 3 tries");
  EXPECT_EQ(text(2, {}, {}, 0, true), "Announced \u2014 waiting for reply (held while a file is being received)");
  EXPECT_EQ(text(3), "Delivering \u2014 waiting for confirmation");
  EXPECT_EQ(text(4, {}, {}, 0, true), "Standing by \u2014 another station is delivering it");
  EXPECT_EQ(text(6), "Offering to N0BOX");
  EXPECT_EQ(text(7), "Not sent on this waveform (too large or unreachable)");
  EXPECT_EQ(text(8), "Radio stopped \u2014 resumes on start");
  EXPECT_EQ(text(9, "transferred"), "Left with N0BOX");
  EXPECT_EQ(text(9, "transferred", ""), "Left with a mailbox station");
  EXPECT_EQ(text(9, "delivered"), "Delivered");
  EXPECT_EQ(text(9, "Delivered"), "Delivered");
  // No trimming here: the leading blank makes the state an unknown one, which is shown as it
  // stands.
  EXPECT_EQ(text(9, " delivered"), " delivered");
  EXPECT_EQ(text(9, "cancelled"), "Given up");
  EXPECT_EQ(text(9, "expired"), "Expired undelivered");
  EXPECT_EQ(text(9, "lost at sea"), "lost at sea");
  EXPECT_EQ(text(10), "");
}

TEST(MailOverview, ActivityLines) {
  keldrin::test::ensure_qt_app();
  std::vector<MailCustodyRow> rows;
  for (std::int32_t phase = 0; phase <= 9; ++phase) {
    MailCustodyRow row;
    row.phase = phase;
    row.recipient = "W2XYZ";
    row.via = phase == 5 ? "%2" : "N0BOX";  // a value holding a placeholder is not filled again
    rows.push_back(row);
  }
  // Ten rows give five lines, so some phases report nothing. Equal lines are not merged, as the
  // first two show.
  EXPECT_EQ(mail_activity_lines(rows),
            (std::vector<QString>{"Sending mail to W2XYZ", "Sending mail to W2XYZ",
                                  "Another station is delivering mail to W2XYZ", "Waiting for %2 to take mail for W2XYZ",
                                  "Sending mail to W2XYZ via N0BOX"}));
}

TEST(MailOverview, SentStatesAndArrivalNotices) {
  keldrin::test::ensure_qt_app();
  // Unlike the phase text, this check ignores surrounding blanks. A transferred letter is not
  // final: it has been left with a carrier, not delivered.
  EXPECT_TRUE(mail_sent_state_is_final(" EXPIRED "));
  EXPECT_TRUE(mail_sent_state_is_final("Delivered"));
  EXPECT_FALSE(mail_sent_state_is_final("transferred"));
  EXPECT_FALSE(mail_sent_state_is_final(""));
  struct Case {
    QString state, custodian, via, own, by, text;
  };
  // With an empty state the custodian decides. If it equals the own callsign, ignoring case and
  // outer blanks, the letter is being held; another callsign gives With N0BOX; an unset own
  // callsign falls back to holding.
  const std::vector<Case> cases = {
      {"Delivered", "", "", "k1abc", " AX1200 ", "Delivered by AX1200"},
      {"delivered", "", "", "k1abc", "  ", "Delivered"},
      {" cancelled", "", "", "", "", "Given up"},
      {"EXPIRED", "", "", "", "", "Expired undelivered"},
      {"transferred", "", "", "k1abc", "", "Left with a carrier"},
      {"transferred", "", "n0box", "k1abc", "", "Left with N0BOX"},
      {"", "k1abc", "", "K1ABC ", "", "Holding \u2014 waiting to deliver"},
      {"", "n0box ", "", "k1abc", "", "With N0BOX"},
      {"", "n0box", "", "", "", "Holding \u2014 waiting to deliver"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mail_sent_state_text(c.state, c.custodian, c.via, c.own, c.by), c.text) << c.state.toStdString();
  }
  EXPECT_EQ(mail_arrival_notice("k1abc", ""), "Mail from K1ABC arrived \u2014 see Inbox.");
  EXPECT_EQ(mail_arrival_notice("k1abc", "n0box"), "Mail from K1ABC arrived via N0BOX \u2014 see Inbox.");
  // An empty carrier drops the via part, but a single blank is printed as given.
  EXPECT_EQ(mail_arrival_notice("k1abc", " "), "Mail from K1ABC arrived via   \u2014 see Inbox.");
}

}  // namespace
}  // namespace tandrel::desktop
