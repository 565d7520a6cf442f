/*
 * Checks the lines a channel log writes about itself: time dividers, HX profile changes and
 * automatic replies. The first two tests compare finished text, and the divider test runs under a
 * temporary time zone so that the conversion to UTC shows. The last turns bar-separated keys into
 * whole entries, compares their text and fields, then sends each note through its JSON evidence
 * and back.
 */
#include <QDateTime>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/channel_log/channel_log_evidence.h"

namespace {

using tandrel::desktop::ChannelLocalNote;
using tandrel::desktop::ChannelLog;
using tandrel::desktop::channelAutoReplyNoteEntry;
using tandrel::desktop::channelDividerText;
using tandrel::desktop::channelHxProfileChangeText;

// Local time two hours ahead of UTC for the duration of a test.
class ChannelNoteZone {
 public:
  ChannelNoteZone() {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", "EET-2", 1);  // POSIX sign: two hours east of UTC, no summer time
    tzset();
  }
  // Runs even when an ASSERT leaves the test early, so later tests in the process get their own
  // zone back.
  ~ChannelNoteZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty string, which old_ alone could not.
  bool had_ = false;
  std::string old_;
};

TEST(ChannelNotes, DividerShowsUtcMinutesForALocalTimeTwoHoursAhead) {
  ChannelNoteZone zone;
  const QDateTime local(QDate(2026, 3, 1), QTime(1, 30, 59), Qt::LocalTime);
  // Stops here if Qt did not pick up the new TZ, since the expected text below depends on the 7200
  // seconds.
  ASSERT_EQ(local.offsetFromUtc(), 7200);
  // 01:30:59 on 1 March less two hours is 23:30:59 on 28 February: the date moves back too, and
  // the seconds are dropped, not rounded.
  EXPECT_EQ(channelDividerText(local), QStringLiteral("---------- 2026-02-28 23:30 UTC ----------\n"));
  // A time with its own offset is converted by that offset, not by the local zone: 01:30 plus five
  // hours is 06:30.
  const QDateTime elsewhere(QDate(2026, 3, 1), QTime(1, 30, 59), QTimeZone(-5 * 3600));
  EXPECT_EQ(channelDividerText(elsewhere), QStringLiteral("---------- 2026-03-01 06:30 UTC ----------\n"));
}

TEST(ChannelNotes, HxProfileChangeText) {
  struct Case {
    int oldMode, oldFec, newMode, newFec;
    const char* middle;
  };
  // Modes 0 to 6 here follow 1200 + 200 * mode, so 5 gives 2200, while 9 falls back to 1200. In
  // the last case 258 and 257 keep their low bytes, 2 and 1, giving 1600/F1.
  for (const Case& c : std::vector<Case>{
           {0, 0, 6, 3, "HX48-FM 1200/F0 \u2192 HX48-FM 2400/F3"},
           {2, 2, 9, 1, "HX48-FM 1600/F2 \u2192 HX48-FM 1200/F1"},
           {9, 0, 5, 7, "HX48-FM 1200/F0 \u2192 HX48-FM 2200/F7"},
           {258, 257, 1, 0, "HX48-FM 1600/F1 \u2192 HX48-FM 1400/F0"},  // taken as 8-bit values
       }) {
    SCOPED_TRACE(c.middle);
    EXPECT_EQ(channelHxProfileChangeText(c.oldMode, c.oldFec, c.newMode, c.newFec),
              QStringLiteral("---------- ") + QString::fromUtf8(c.middle) +
                  QStringLiteral(" ----------\n"));
  }
}

TEST(ChannelNotes, AutoReplyNoteEntries) {
  struct Case {
    const char* key;
    const char* station;
    const char* destination;
    const char* request;
    const char* outcome;
    // True where the outcome starts with lower-case "deferred"; "echo deferred" and "Deferred"
    // both give false.
    bool held;
    int kind;
    const char* text;
  };
  // A key is station, request number, outcome and an optional destination. With four or more parts
  // the last is the destination, so "busy|x" keeps its bar. The station is trimmed and
  // upper-cased; the outcome keeps its trailing space in the note but loses it in the text.
  // 4294967297 is 2^32 + 1 and must not wrap to request 1, "signal report". The "%2" and "%1"
  // values must come through as plain text, not be filled in as placeholders.
  const std::vector<Case> cases = {
      {"k1abc|14|deferred until idle", "K1ABC", "", "heard list", "deferred until idle", true, 2,
       "K1ABC asked: heard list \u2014 answering shortly (deferred until idle)"},
      {" k1abc |17|busy|x|w1xyz ", "K1ABC", "W1XYZ", "wake", "busy|x", false, 0,
       "K1ABC asked: wake \u2014 not answered (busy|x)"},
      {"k1abc|2|echoed", "K1ABC", "", "repeat", "echoed", false, 2, "Repeated for K1ABC"},
      {"k1abc|2|echo deferred", "K1ABC", "", "repeat", "echo deferred", false, 2,
       "Repeating for K1ABC shortly"},
      {"k1abc|2|echo refused: too long ", "K1ABC", "", "repeat", "echo refused: too long ", false, 0,
       "K1ABC asked you to repeat a message \u2014 not repeated (too long)"},
      {"k1abc|2|echo refused", "K1ABC", "", "repeat", "echo refused", false, 0,
       "K1ABC asked you to repeat a message \u2014 not repeated (echo refused)"},
      {"k1abc|2|deferred echo refused", "K1ABC", "", "repeat", "deferred echo refused", true, 2,
       "K1ABC asked: repeat \u2014 answering shortly (deferred echo refused)"},
      {"k1abc|99|busy", "K1ABC", "", "station action", "busy", false, 0,
       "K1ABC asked: station action \u2014 not answered (busy)"},
      {"k1abc|abc|busy", "K1ABC", "", "station action", "busy", false, 0,
       "K1ABC asked: station action \u2014 not answered (busy)"},
      {"k1abc|-1|busy", "K1ABC", "", "station action", "busy", false, 0,
       "K1ABC asked: station action \u2014 not answered (busy)"},
      {"k1abc|4294967297|busy", "K1ABC", "", "station action", "busy", false, 0,
       "K1ABC asked: station action \u2014 not answered (busy)"},
      {"k1abc|1|Deferred", "K1ABC", "", "signal report", "Deferred", false, 0,
       "K1ABC asked: signal report \u2014 not answered (Deferred)"},
      {"k1abc|10||", "K1ABC", "", "mailbox read", "", false, 0,
       "K1ABC asked: mailbox read \u2014 not answered ()"},
      {"%2|9|%1", "%2", "", "mailbox write", "%1", false, 0,
       "%2 asked: mailbox write \u2014 not answered (%1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto entry = channelAutoReplyNoteEntry(QString::fromUtf8(c.key), 3, 1'700'000'000'123);
    // The checks below dereference the entry, so an empty result has to end the test here.
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->text, QString::fromUtf8(c.text));
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(entry->slot, 3U);
    EXPECT_EQ(entry->atMs, 1'700'000'000'123);
    ASSERT_TRUE(entry->localNote);
    const ChannelLocalNote expected{QString::fromUtf8(c.station), QString::fromUtf8(c.destination),
                                    QString::fromUtf8(c.request), QString::fromUtf8(c.outcome), c.held};
    EXPECT_EQ(*entry->localNote, expected);
    EXPECT_EQ(entry->disposition, 1);
    EXPECT_FALSE(entry->hasSummary);
    EXPECT_FALSE(entry->observation);
    EXPECT_FALSE(entry->packet);
    EXPECT_TRUE(entry->localIdentity.isEmpty());
    EXPECT_TRUE(entry->speed.isEmpty());
    EXPECT_EQ(entry->head, 0U);
    EXPECT_EQ(entry->centerHz, 0.0);
    // The row it becomes carries the note as its evidence.
    EXPECT_EQ(tandrel::desktop::channel_evidence::local_note_from_json(
                  tandrel::desktop::channel_evidence::entry_evidence_json(*entry)),
              expected);
  }
  // Without a second bar there is no outcome part and no entry is made, unlike "k1abc|10||", whose
  // outcome is present but empty.
  EXPECT_FALSE(channelAutoReplyNoteEntry(QStringLiteral("k1abc|14"), 0, 0));
  EXPECT_FALSE(channelAutoReplyNoteEntry(QString(), 0, 0));
}

}  // namespace
