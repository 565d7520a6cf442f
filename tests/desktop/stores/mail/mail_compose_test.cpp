/*
 * Checks how an outgoing letter is built or refused, and which file contents may become letter
 * text. The letter tests mostly go through a local helper that fixes the clock and fills in
 * defaults, so a case spells out just what it varies. A refusal comes back as a missing letter or
 * false, with its reason in a string the caller may leave null; the wording is compared exactly.
 */
#include "desktop/stores/mail/mail_compose.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/desktop/stores/store_test_support.h"

namespace tandrel::desktop::mailcompose {
namespace {

// Exactly 30'000'000 minutes since the epoch, so ids made at this time carry 30000000 and those
// made 60 seconds later 30000001.
const QDateTime kComposeNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

std::optional<MailMessage> compose(const QString& own, const QString& to, const QString& text, QString* why,
                                   std::uint64_t limit = 768, const QString& wave = "FSQ",
                                   const std::function<bool(const std::string&)>& taken = {}) {
  // Calling an empty std::function throws, so an omitted check is replaced by one that reports
  // each id as free.
  return make_parked_mail(own, to, text, kComposeNow, taken ? taken : [](const std::string&) { return false; }, why,
                          limit, wave);
}

TEST(MailCompose, RefusalsInTheirOrder) {
  struct Case {
    QString own;
    QString to;
    QString text;
    std::uint64_t limit;
    QString wave;
    QString refusal;
  };
  const QString own_set = "Set this station's callsign before holding mail.";
  // The limit counts UTF-8 bytes, not characters: five U+00E9 are 10 bytes and fail a limit of 9.
  // An empty waveform name switches that refusal to the wording for held mail.
  const std::vector<Case> cases = {
      {"", "w2xyz", "hi", 768, "FSQ", own_set},
      {"k1.abc", "w2xyz", "hi", 768, "FSQ", own_set},
      {"  K1ABC ", " #club ", "hi", 768, "FSQ",
       "\u201c#club\u201d is not a callsign mail can be held for. A letter is directed \u2014 one station, not a group."},
      {"k1abc", "", "hi", 768, "FSQ",
       "\u201c\u201d is not a callsign mail can be held for. A letter is directed \u2014 one station, not a group."},
      {"k1abc", "@all", "hi", 768, "FSQ",
       "\u201c@all\u201d is not a callsign mail can be held for. A letter is directed \u2014 one station, not a group."},
      {"k1abc", "K1ABC", "hi", 768, "FSQ", "That is this station's own callsign."},
      {"k1abc", "w2xyz", " \n\t \r\n", 768, "FSQ", "The letter is empty."},
      {"k1abc", "w2xyz", QString(769, 'x'), 768, "FSQ",
       "The letter is 769 bytes; FSQ can carry 768 inline. Longer content travels better as a file."},
      {"k1abc", "w2xyz", QString(5, QChar(0x00E9)), 9, "",
       "The letter is 10 bytes; held mail is capped at 9 for now. Longer content travels better as a file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.toStdString());
    QString why;
    EXPECT_FALSE(compose(c.own, c.to, c.text, &why, c.limit, c.wave).has_value());
    EXPECT_EQ(why, c.refusal);
    EXPECT_FALSE(compose(c.own, c.to, c.text, nullptr, c.limit, c.wave).has_value());
  }
}

TEST(MailCompose, MakesAHeldLetterWithAFreshId) {
  QString why;
  // The text is 15 bytes as typed and 11 once trimmed, so it passes a limit of 11 only if trimming
  // comes before the size check.
  const auto letter = compose("  K1ABC ", "W2XYZ", "  hello there \n", &why, 11);
  ASSERT_TRUE(letter.has_value()) << why.toStdString();
  const std::string minute = std::to_string(1'800'000'000 / 60);
  EXPECT_EQ(letter->id, "k1abc-" + minute + "-0");
  EXPECT_EQ(letter->origin, "k1abc");
  EXPECT_EQ(letter->custodian, "k1abc");
  EXPECT_EQ(letter->final_recipient, "w2xyz");
  EXPECT_EQ(letter->body, "hello there");  // exactly the 11-byte limit passes too
  EXPECT_EQ(letter->received_at, kComposeNow);
  // Seven days from receipt: 7 * 86400 seconds.
  EXPECT_EQ(letter->received_at.secsTo(letter->expires_at), 604800);
  EXPECT_TRUE(letter->folder.isEmpty());
  EXPECT_TRUE(letter->custody_state.isEmpty());
  EXPECT_FALSE(letter->deleted_at.isValid());
  EXPECT_FALSE(letter->custody_changed_at.isValid());
  EXPECT_TRUE(compose("k1abc", "w2xyz", QString(768, 'x'), nullptr).has_value());

  // Suffixes 0 and 1 are in use, so the search moves on to 2. The check is given the whole id, not
  // just the suffix.
  std::set<std::string> taken = {"k1abc-" + minute + "-0", "k1abc-" + minute + "-1"};
  const auto third = compose("k1abc", "w2xyz", "x", nullptr, 768, "FSQ",
                             [&](const std::string& id) { return taken.count(id) > 0; });
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->id, "k1abc-" + minute + "-2");

  int tests = 0;
  // With every id taken the search must still end: 1000 ids are tried, then the letter is refused.
  EXPECT_FALSE(compose("k1abc", "w2xyz", "x", &why, 768, "FSQ", [&](const std::string&) {
                 ++tests;
                 return true;
               }).has_value());
  EXPECT_EQ(why, "Too many letters in one minute.");
  EXPECT_EQ(tests, 1000);

  // Called directly because the helper pins the time. A new minute starts again at suffix 0.
  const auto next_minute = make_parked_mail("k1abc", "w2xyz", "x", kComposeNow.addSecs(60),
                                            [](const std::string&) { return false; }, nullptr, 768, "FSQ");
  EXPECT_EQ(next_minute->id, "k1abc-" + std::to_string(1'800'000'000 / 60 + 1) + "-0");
}

TEST(MailCompose, FilesThatTravelAsLetterText) {
  struct Case {
    QByteArray bytes;
    QString refusal;  // empty: passes
  };
  // The explicit length 5 keeps the NUL inside the array. The literal is split after \xFF because
  // b is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {QByteArray(), "That file is empty."},
      {QByteArray("text\0", 5), "That file is not text \u2014 it contains binary data."},
      {QByteArray("a\xFF" "b"), "That file is not valid UTF-8 text."},
      {QByteArray("\xEF\xBB\xBFplain"), "That file would not survive being carried as text."},
      {QByteArray("plain ascii\n"), ""},
      {QByteArray("gr\xC3\xBC\xC3\x9F \xE6\x97\xA5"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.toStdString());
    QString why;
    EXPECT_EQ(relayable_as_mail_body(c.bytes, &why), c.refusal.isEmpty());
    EXPECT_EQ(why, c.refusal);
    EXPECT_EQ(relayable_as_mail_body(c.bytes, nullptr), c.refusal.isEmpty());
  }
}

}  // namespace
}  // namespace tandrel::desktop::mailcompose
