// A chat from the air that gives this station's own address as its sender,
// through a KISS TNC on the loopback: another station is using the
// callsign. It is filed as received and marked, and the thread and the list
// say so; it is never shown as a chat this station sent.

#include <QDir>
#include <QListWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/chats_thread_model.h"
#include "desktop/pages/chats/chats_thread_view.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/engine/engine_kiss_support.h"
#include "tests/desktop/pages/chats/chats_test_support.h"
#include "tests/support/kiss_frames.h"

namespace {

using tandrel::desktop::ChatsPage;

TEST(ChatsOwnCall, AChatSentAsThisStationsAddressIsMarkedAsAnotherStations) {
  keldrin::test::chatsApp();
  keldrin::test::KissTncRig rig;
  ASSERT_NE(rig.peer, nullptr);
  struct Case {
    std::string source;
    std::string words;
    bool marked;
  };
  const Case cases[] = {
      {"AB1CD-7", "spoofed_words", true},   // our address exactly, as the TNC may write it
      {"ab1cd-7", "spoofed_lower", true},   // in other letters' case
      {"AB1CD-9", "other_ssid_words", false},  // the same call, another station of ours
      {"N0SND", "plain_words", false},
  };
  std::uint64_t number = 1;
  for (const Case& c : cases) rig.peer->write(keldrin::test::kissTdn1Chat(c.source, "ALLCALL", number++, c.words));
  rig.peer->flush();
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return rig.hub().history().size() >= std::size(cases); },
                                       std::chrono::seconds(10)));

  qApp->setStyleSheet(tandrel::desktop::styleSheetFor(tandrel::desktop::savedTheme(), tandrel::desktop::savedTextSize()));
  ChatsPage page(&rig.hub());
  page.resize(1140, 660);
  page.show();
  page.openChat("allcall");
  QApplication::processEvents();

  const tandrel::desktop::ChatsThreadModel& model = keldrin::test::chatsThreadModel(page);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    int found = -1;
    for (int row = 0; row < model.rowCount(); ++row) {
      if (model.item(row).html.contains(QString::fromStdString(c.words))) found = row;
    }
    ASSERT_GE(found, 0);
    const tandrel::desktop::ThreadItem& item = model.item(found);
    EXPECT_TRUE(item.incoming);  // never our own outgoing bubble
    const QString note = QStringLiteral("Another station is sending as AB1CD-7");
    EXPECT_EQ(item.verdict == note, c.marked) << item.verdict.toStdString();
  }

  // The list's preview of "allcall" is the newest chat, marked.
  const auto keys = keldrin::test::chatsListKeys(page);
  auto* list = keldrin::test::chatsChild<QListWidget>(page, "conversationList");
  ASSERT_GE(keys.indexOf("allcall"), 0);
  rig.peer->write(keldrin::test::kissTdn1Chat("AB1CD-7", "ALLCALL", number++, "newest_spoof"));
  rig.peer->flush();
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return rig.hub().history().size() > std::size(cases); },
                                       std::chrono::seconds(10)));
  page.refresh();
  const auto row = list->item(static_cast<int>(keldrin::test::chatsListKeys(page).indexOf("allcall")))
                       ->data(Qt::UserRole + 1)
                       .value<ChatsPage::ConversationRow>();
  EXPECT_EQ(row.preview, "Another station as AB1CD-7: newest_spoof");
  // No conversation of our own address.
  EXPECT_EQ(keldrin::test::chatsListKeys(page).indexOf("ab1cd-7"), -1);

  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    page.resize(size);
    QApplication::processEvents();
    EXPECT_TRUE(page.grab().toImage().save(
        QDir(dir).filePath(QStringLiteral("chats_own_call_%1x%2.png").arg(size.width()).arg(size.height()))));
  }
  qApp->setStyleSheet(QString());
  rig.hub().stop();

  // On disk: received, watched, and the mark kept for the next start.
  EXPECT_EQ(keldrin::test::engineSqlite(keldrin::test::engineHistoryFile(),
                                        QStringLiteral("SELECT body, incoming, assurance, assurance_flags & 8388608 "
                                                       "FROM messages WHERE body LIKE '%_words' OR body LIKE "
                                                       "'spoofed%' ORDER BY body")),
            "other_ssid_words|1|0|0\nplain_words|1|0|0\nspoofed_lower|1|2|8388608\nspoofed_words|1|2|8388608");
}

}  // namespace
