// Two stations on one simulated channel: a chat sent from station A's hub
// reaches station B's Chats page as a new, unread conversation with its bubble.

#include <QLabel>
#include <QListWidget>

#include <gtest/gtest.h>

#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/chats_test_support.h"


namespace {

using tandrel::desktop::ChatsPage;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// The order of the bases matters: ChatsAppFirst is constructed before the stations and destroyed
// after them.
struct ChatsOnAir : keldrin::test::ChatsAppFirst, keldrin::test::StationsOnAir {
  ChatsOnAir() : StationsOnAir(2) {}
  void start(RadioTechnology technology) {
    RadioConfig ca = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    ca.technology = technology;
    ca.otherWaveforms = 0;
    ca.presenceEnabled = false;
    ca.fsqMode = tandrel::FsqMode::fsq6;
    // Copied once the shared settings are in place, so both stations use the same technology and
    // mode and differ in their names alone.
    RadioConfig cb = ca;
    cb.callsign = cb.fsqIdentity = QStringLiteral("W1AW");
    cb.axSource = QStringLiteral("W1AW-7");
    StationsOnAir::start(0, ca);
    StationsOnAir::start(1, cb);  // B's profile stays the active one: its page reads it
  }
};

TEST(ChatsOnAir, AChatFromAnotherHubOpensAnUnreadConversationWithItsBubble) {
  struct Case {
    RadioTechnology technology;
    QString destination;
    QString conversation;  // on B's page
    std::string body;
    const char* stored;  // source|incoming|transport_kind in B's history
  };
  // The Ax1200 case addresses W1AW-7, the source address given to station B. B files the chat
  // under the sender's address in lower case, with its SSID when it has one.
  const Case cases[] = {
      {RadioTechnology::Fsq, QStringLiteral("W1AW"), QStringLiteral("ab1cd"), "hello by fsq", "ab1cd|1|0"},
      {RadioTechnology::Ax1200, QStringLiteral("W1AW-7"), QStringLiteral("ab1cd-7"), "hello by ax1200",
       "ab1cd-7|1|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Fresh stations for each case, so no message or unread count carries over.
    ChatsOnAir air;
    air.start(c.technology);
    auto& a = air.hub(0);
    auto& b = air.hub(1);
    ChatsPage page(&b);
    QObject::connect(&b, &tandrel::desktop::EngineController::snapshotUpdated, &page, &ChatsPage::noteSnapshot);
    std::vector<int> unread;
    // Connected before the page is first shown, so that counts sent while it fills are recorded
    // too.
    QObject::connect(&page, &ChatsPage::unreadChatCountChanged, &page, [&](int n) { unread.push_back(n); });
    page.resize(900, 600);
    page.show();
    page.refresh();
    // No signal yet is taken as a count of 0.
    const int before = unread.empty() ? 0 : unread.back();
    // An empty string means the send was accepted; otherwise it would hold an error text.
    ASSERT_EQ(a.sendMessage(c.destination, QString::fromStdString(c.body), false, std::nullopt, QString(), std::nullopt),
              QString());
    auto listed = [&] { return keldrin::test::chatsListKeys(page).contains(c.conversation); };
    // Must hold before going on, because the row is looked up by its key below and a missing key
    // would give index -1.
    ASSERT_TRUE(air.pumpUntil([&] { return listed(); }, 1500));
    page.refresh();
    auto* list = keldrin::test::chatsChild<QListWidget>(page, "conversationList");
    const int at = static_cast<int>(keldrin::test::chatsListKeys(page).indexOf(c.conversation));
    const auto row = list->item(at)->data(Qt::UserRole + 1).value<ChatsPage::ConversationRow>();
    // The unread state is checked before the row is selected, so opening the conversation cannot
    // affect it.
    EXPECT_TRUE(row.unread);
    EXPECT_EQ(row.preview, QString::fromStdString(c.body));
    ASSERT_FALSE(unread.empty());
    EXPECT_EQ(unread.back(), before + 1);
    list->setCurrentRow(at);  // the operator clicks the row
    const auto bodies = page.findChildren<QLabel*>("bubbleBody");
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies[0]->text(), QString::fromStdString(c.body));
    const auto footers = page.findChildren<QLabel*>("bubbleMeta");
    ASSERT_EQ(footers.size(), 1);
    EXPECT_TRUE(footers[0]->text().contains("SNR")) << footers[0]->text().toStdString();
    // The body goes into the SQL between single quotes, so a new case must not have a quote in its
    // text.
    const QString where = QStringLiteral(" FROM messages WHERE body = '%1'").arg(QString::fromStdString(c.body));
    // Read from station B's own database, which shows that the message was stored as well as
    // displayed.
    EXPECT_EQ(keldrin::test::engineSqlite(air.histories[1], QStringLiteral("SELECT source, incoming, transport_kind") + where),
              c.stored);
  }
}

}  // namespace
