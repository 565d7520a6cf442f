// A station and a sender that both restart, over a KISS TNC on the loopback:
// the sender numbers its chats afresh, so a number it used before may come
// with other words. Those are another chat with a row of its own; the same
// words again are the stored chat, not filed twice.

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/desktop/engine/engine_kiss_support.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/support/kiss_frames.h"

namespace {

using keldrin::test::KissTncRig;

// The TNC hears `frame`; the hub's own timer files it.
bool hear(KissTncRig& rig, const QByteArray& frame, const std::string& words, std::size_t rowsWithWords) {
  if (rig.peer == nullptr || frame.isEmpty()) return false;
  rig.peer->write(frame);
  rig.peer->flush();
  return keldrin::test::spinUntil(
      [&] {
        const auto& rows = rig.hub().history();
        return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& row) {
                 return row.second.message.body == words;
               })) == rowsWithWords;
      },
      std::chrono::seconds(10));
}

TEST(EngineKissRestart, ANumberReusedAfterARestartNeverWritesOverAStoredChat) {
  KissTncRig rig;
  const std::uint64_t number = 4242;
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number, "original_text_one"),
                   "original_text_one", 1));

  rig.restart();
  // Other words under the same number: a row of its own.
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number, "original_text_two"),
                   "original_text_two", 1));
  EXPECT_EQ(std::count_if(rig.hub().messages().begin(), rig.hub().messages().end(),
                          [](const tandrel::SlotMessage& m) { return m.message.body == "original_text_one"; }),
            1);
  // The first chat's words again, from before either restart: that chat,
  // not a second row; a frame after it shows the hub has read past it.
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number, "original_text_one"),
                   "original_text_one", 1));
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number + 1, "after"), "after", 1));
  rig.hub().stop();

  const QString history = keldrin::test::engineHistoryFile();
  EXPECT_EQ(keldrin::test::engineSqlite(history, QStringLiteral("SELECT body, count(*) FROM messages WHERE source = "
                                                                "'n0snd' AND body LIKE 'original%' GROUP BY body "
                                                                "ORDER BY body")),
            "original_text_one|1\noriginal_text_two|1");
  // The first chat kept its id under the first run's prefix.
  EXPECT_EQ(keldrin::test::engineSqlite(history, QStringLiteral("SELECT count(DISTINCT substr(id, 1, instr(id, '/'))) "
                                                                "FROM messages WHERE body LIKE 'original%'")),
            "2");
}

// Only the sender restarts: the station runs on and hears the reused
// number with other words once the TNC's own memory of the number has
// passed. That is another chat with a row of its own, under the same run;
// the first chat's words again are that chat.
TEST(EngineKissRestart, ANumberReusedWhileTheStationRunsNeverWritesOverAStoredChat) {
  KissTncRig rig;
  const std::uint64_t number = 4242;
  const auto pastTheTncsMemory = [&] { rig.clock.advance(std::chrono::minutes(11)); };
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number, "original_text_one"),
                   "original_text_one", 1));
  pastTheTncsMemory();
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number, "original_text_two"),
                   "original_text_two", 1));
  pastTheTncsMemory();
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number, "original_text_one"),
                   "original_text_one", 1));
  ASSERT_TRUE(hear(rig, keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", number + 1, "after"), "after", 1));
  const std::string prefix = rig.hub().runPrefix();
  rig.hub().stop();

  const QString history = keldrin::test::engineHistoryFile();
  EXPECT_EQ(keldrin::test::engineSqlite(history,
                                        QStringLiteral("SELECT id, body FROM messages WHERE source = 'n0snd' "
                                                       "AND body LIKE 'original%' ORDER BY id")),
            prefix + "ax-rx-n0snd-0-0-4242|original_text_one\n" + prefix +
                "ax-rx-n0snd-0-0-4242-2|original_text_two");
}

// What the history holds of the chats a sender filed under one number, the
// second's and third's words included, answers for their repeats: within
// the run once the TNC's memory of the number has passed, and after the
// program restarts, when the history on disk is all the station knows of
// them. A repeat changes no stored row, not even its time, and adds none.
TEST(EngineKissRestart, RepeatsOfChatsFiledUnderOneNumberChangeNoStoredRow) {
  KissTncRig rig;
  const std::uint64_t number = 7;
  const std::vector<std::string> words = {"first_words", "second_words", "third_words"};
  const auto pastTheTncsMemory = [&] { rig.clock.advance(std::chrono::minutes(11)); };
  const auto chat = [](std::uint64_t n, const std::string& text) {
    return keldrin::test::kissTdn1Chat("N0SND", "AB1CD-7", n, text);
  };
  for (const std::string& text : words) {
    ASSERT_TRUE(hear(rig, chat(number, text), text, 1));
    pastTheTncsMemory();
  }
  ASSERT_TRUE(hear(rig, chat(number + 1, "fourth_words"), "fourth_words", 1));
  const std::string prefix = rig.hub().runPrefix();

  const QString history = keldrin::test::engineHistoryFile();
  const QString rows = QStringLiteral("SELECT id, ts_ms, body FROM messages WHERE source = 'n0snd' AND body LIKE "
                                      "'%_words' ORDER BY id");
  const std::string filed = keldrin::test::engineSqlite(history, rows);
  ASSERT_EQ(keldrin::test::engineSqlite(history, QStringLiteral("SELECT id, body FROM messages WHERE source = "
                                                                "'n0snd' ORDER BY id")),
            prefix + "ax-rx-n0snd-0-0-7|first_words\n" + prefix + "ax-rx-n0snd-0-0-7-2|second_words\n" + prefix +
                "ax-rx-n0snd-0-0-7-3|third_words\n" + prefix + "ax-rx-n0snd-0-0-8|fourth_words");

  // Every chat again, each time followed by a frame that shows the hub has
  // read past them.
  const auto repeatAll = [&](const std::string& marker) {
    for (const std::string& text : words) rig.peer->write(chat(number, text));
    rig.peer->write(chat(number + 1, "fourth_words"));
    return hear(rig, chat(number + 2, marker), marker, 1);
  };
  ASSERT_TRUE(repeatAll("read_past_in_the_run"));
  EXPECT_EQ(keldrin::test::engineSqlite(history, rows), filed);

  rig.restart();
  ASSERT_TRUE(repeatAll("read_past_after_the_restart"));
  EXPECT_EQ(std::count_if(rig.hub().messages().begin(), rig.hub().messages().end(),
                          [](const tandrel::SlotMessage& m) { return m.message.body.ends_with("_words"); }),
            4);
  rig.hub().stop();
  EXPECT_EQ(keldrin::test::engineSqlite(history, rows), filed);
}

}  // namespace
