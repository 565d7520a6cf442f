// Two stations on one simulated channel: a chat sent from station A's hub
// reaches station B's Chats page as a new, unread conversation with its bubble.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QLabel>
#include <QListWidget>
#include <QToolButton>

#include <memory>

#include <gtest/gtest.h>

#include <optional>

#include "core/fsq/fsq_engine.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/chats/mode_advice.h"
#include "desktop/pages/inbox/forms.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using tandrel::DirectedCommand;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct ChatsOnAir : keldrin::test::ChatsAppFirst, keldrin::test::StationsOnAir {
  ChatsOnAir() : StationsOnAir(2) {}
  void start(RadioTechnology technology, bool presence = false) {
    RadioConfig ca = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    ca.technology = technology;
    ca.otherWaveforms = 0;
    ca.presenceEnabled = presence;
    ca.presenceIntervalMinutes = presence ? 60 : 0;
    ca.fsqMode = tandrel::FsqMode::fsq6;
    RadioConfig cb = ca;
    cb.callsign = cb.fsqIdentity = QStringLiteral("W1AW");
    cb.axSource = QStringLiteral("W1AW-7");
    StationsOnAir::start(0, ca);
    StationsOnAir::start(1, cb);  // B's profile stays the active one: its page reads it
  }
  // Station i's Chats page, shown.
  std::unique_ptr<ChatsPage> page(std::size_t i) {
    auto made = std::make_unique<ChatsPage>(&hub(i));
    made->resize(900, 600);
    made->show();
    return made;
  }
};

ChatsPage::ConversationRow listRow(ChatsPage& page, const QString& key) { return keldrin::test::chatsListRow(page, key); }

TEST(ChatsOnAir, AChatFromAnotherHubOpensAnUnreadConversationWithItsBubble) {
  struct Case {
    RadioTechnology technology;
    QString destination;
    QString conversation;  // on B's page
    std::string body;
    const char* stored;  // source|incoming|transport_kind in B's history
  };
  const Case cases[] = {
      {RadioTechnology::Fsq, QStringLiteral("W1AW"), QStringLiteral("ab1cd"), "hello by fsq", "ab1cd|1|0"},
      {RadioTechnology::Ax1200, QStringLiteral("W1AW-7"), QStringLiteral("ab1cd-7"), "hello by ax1200",
       "ab1cd-7|1|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ChatsOnAir air;
    air.start(c.technology);
    auto& a = air.hub(0);
    auto& b = air.hub(1);
    ChatsPage page(&b);
    QObject::connect(&b, &tandrel::desktop::EngineController::snapshotUpdated, &page, &ChatsPage::noteSnapshot);
    std::vector<int> unread;
    QObject::connect(&page, &ChatsPage::unreadChatCountChanged, &page, [&](int n) { unread.push_back(n); });
    page.resize(900, 600);
    page.show();
    page.refresh();
    const int before = unread.empty() ? 0 : unread.back();
    ASSERT_EQ(a.sendMessage(c.destination, QString::fromStdString(c.body), false, std::nullopt, QString(), std::nullopt),
              QString());
    // The row is listed while the text is still being received: wait for
    // the message itself.
    const QString filed = QStringLiteral("SELECT count(*) FROM messages WHERE body = '%1'").arg(QString::fromStdString(c.body));
    bool seenLive = false;
    ASSERT_TRUE(air.pumpUntil(
        [&] {
          page.refresh();
          const ChatsPage::ConversationRow row = listRow(page, c.conversation);
          if (row.live && row.preview.startsWith(QStringLiteral("▸ "))) seenLive = true;
          return keldrin::test::engineSqlite(air.histories[1], filed) == "1";
        },
        1500));
    // FSQ shows the text while it is being received.
    if (c.technology == RadioTechnology::Fsq) {
      EXPECT_TRUE(seenLive);
    }
    page.refresh();
    ASSERT_TRUE(keldrin::test::chatsListKeys(page).contains(c.conversation));
    page.refresh();
    auto* list = keldrin::test::chatsChild<QListWidget>(page, "conversationList");
    const int at = static_cast<int>(keldrin::test::chatsListKeys(page).indexOf(c.conversation));
    const auto row = list->item(at)->data(Qt::UserRole + 1).value<ChatsPage::ConversationRow>();
    EXPECT_TRUE(row.unread);
    EXPECT_EQ(row.preview, QString::fromStdString(c.body));
    ASSERT_FALSE(unread.empty());
    EXPECT_EQ(unread.back(), before + 1);
    list->setCurrentRow(at);  // the operator clicks the row
    const QStringList bodies = keldrin::test::chatsThreadTexts(page, "bubbleBody");
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies[0], QString::fromStdString(c.body));
    const QStringList footers = keldrin::test::chatsThreadTexts(page, "bubbleMeta");
    ASSERT_EQ(footers.size(), 1);
    EXPECT_TRUE(footers[0].contains("SNR")) << footers[0].toStdString();
    const QString where = QStringLiteral(" FROM messages WHERE body = '%1'").arg(QString::fromStdString(c.body));
    EXPECT_EQ(keldrin::test::engineSqlite(air.histories[1], QStringLiteral("SELECT source, incoming, transport_kind") + where),
              c.stored);
    // The list at the page's size in the window's first size: the row's
    // signal badges stand clear of its time.
    page.resize(1064, 540);
    QCoreApplication::processEvents();
    page.refresh();
    const ChatsPage::ConversationRow shown = listRow(page, c.conversation);
    ASSERT_TRUE(shown.hasTime);
    const QFontMetrics plain(list->font());
    const int width = list->viewport()->width() - 26;
    const auto line = tandrel::desktop::layOutConversationRowLine(shown, QRect(14, 8, width, plain.height()), width,
                                                                  plain, plain, QDateTime::currentDateTime());
    for (const auto& badge : line.badges) EXPECT_FALSE(badge.box.intersects(line.timeBox)) << badge.text.toStdString();
    const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(page.grab().save(dir + QStringLiteral("/chats_on_air_list_1064_%1.png").arg(int(c.technology))));
    }
  }
}

using keldrin::test::headerLine;

// B hears A directly: B's header says so with the signal and shows A's link
// figure, stamped on the received row; after A answers B's capability
// question the header names what A offers in place of "Not known yet".
TEST(ChatsOnAir, TheHeaderSaysHowThePeerWasHeardItsLinkAndWhatItOffers) {
  ChatsOnAir air;
  air.start(RadioTechnology::Fsq);
  auto& a = air.hub(0);
  auto& b = air.hub(1);
  const auto shown = air.page(1);
  ChatsPage& page = *shown;
  ASSERT_EQ(a.sendMessage(QStringLiteral("W1AW"), QStringLiteral("header check"), false, std::nullopt, QString(),
                          std::nullopt),
            QString());
  ASSERT_TRUE(air.pumpUntil([&] { return keldrin::test::engineSqlite(air.histories[1], "SELECT count(*) FROM messages "
                                                                     "WHERE body = 'header check'") == "1"; },
                            1500));
  // The figure at the reception is kept with the row.
  EXPECT_EQ(keldrin::test::engineSqlite(air.histories[1], "SELECT link_quality BETWEEN 0 AND 100 FROM messages "
                                                          "WHERE body = 'header check'"),
            "1");
  page.openChat(QStringLiteral("ab1cd"));
  EXPECT_TRUE(headerLine(page).startsWith("signal ")) << headerLine(page).toStdString();
  EXPECT_TRUE(headerLine(page).contains(" dB · heard here ")) << headerLine(page).toStdString();
  EXPECT_TRUE(headerLine(page).contains("Not known yet")) << headerLine(page).toStdString();
  auto* badge = keldrin::test::chatsChild<QLabel>(page, "peerLinkBadge");
  EXPECT_TRUE(badge->isVisible());
  EXPECT_TRUE(badge->text().contains("%&nbsp;</span>")) << badge->text().toStdString();
  EXPECT_TRUE(badge->toolTip().startsWith("Link quality ")) << badge->toolTip().toStdString();

  tandrel::SendRequest question;
  question.destination = "ab1cd";
  question.command = DirectedCommand::Software;
  bool sent = false;
  QString error;
  b.sendStationAction(question, sent, error);
  ASSERT_TRUE(sent) << error.toStdString();
  ASSERT_TRUE(air.pumpUntil([&] { return b.capabilityRecord("ab1cd", b.currentCapabilityWaveform()).has_value(); },
                            3000));
  page.refresh();
  const QString line = headerLine(page);
  EXPECT_FALSE(line.contains("Not known yet")) << line.toStdString();
  EXPECT_TRUE(line.contains("chat with receipts, files")) << line.toStdString();
  EXPECT_TRUE(line.startsWith("signal ")) << line.toStdString();
  // A's answer is worded in its bubble: its software, then what it supports.
  const QStringList bodies = keldrin::test::chatsThreadTexts(page, "bubbleBody");
  EXPECT_TRUE(bodies.filter(QRegularExpression("^Keldrin .*<br>Supports: chat with receipts")).size() == 1)
      << bodies.join(" / ").toStdString();
  ASSERT_TRUE(air.pumpUntil(
      [&] {
        page.refresh();
        return !listRow(page, "ab1cd").live;
      },
      1500));
  EXPECT_TRUE(listRow(page, "ab1cd").preview.startsWith("AB1CD runs Keldrin ")) << listRow(page, "ab1cd").preview.toStdString();
  auto* info = keldrin::test::chatsChild<QToolButton>(page, "peerCapabilityInfo");
  info->click();
  auto* detail = keldrin::test::chatsChild<QLabel>(page, "peerCapabilityDetail");
  EXPECT_TRUE(detail->isVisible());
  EXPECT_TRUE(detail->text().startsWith("FSQ: ")) << detail->text().toStdString();
  QCoreApplication::processEvents();  // the layout the window shows after the click
  // Its wrapped lines fit in it, below the header's rows.
  EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
  const QWidget* infoButton = keldrin::test::chatsChild<QToolButton>(page, "peerCapabilityInfo");
  EXPECT_GE(detail->mapTo(&page, QPoint(0, 0)).y(), infoButton->mapTo(&page, QPoint(0, infoButton->height())).y());
  const QImage image = page.grab().toImage();
  EXPECT_GE(keldrin::test::chatsColours(image), 4);
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(QDir(dir).filePath("chats_on_air_header.png")));
}

// A and C out of each other's range, B relaying: C's header says A last
// reached it through B and that C never heard A directly.
// The application first: the pages of these hubs are widgets.
struct ThreeOnAir : keldrin::test::ChatsAppFirst, keldrin::test::StationsOnAir {
  ThreeOnAir() : StationsOnAir(3) {}
};

// A writes through B from its page with Verified chosen: the delivery chip
// and the cost line say Live, as the relayed chat goes. C's list names the
// relay for A, with no signal of A's own; the signal is B's, and C's map
// draws A as B's report. C's receipt makes A's row delivered, its state and
// its journey alike.
TEST(ChatsOnAir, TheHeaderOfAStationOnlyRelayedNamesTheRelay) {
  ThreeOnAir air;
  air.air.set_hears(0, 2, false);
  air.air.set_hears(2, 0, false);
  auto config = [](const QString& call) {
    RadioConfig c = keldrin::test::airConfig(RadioTechnology::Ax1200, call);
    c.otherWaveforms = 0;
    return c;
  };
  RadioConfig relay = config(QStringLiteral("K1ABC"));
  relay.relayForwardAx1200 = true;
  RadioConfig sender = config(QStringLiteral("AB1CD"));
  sender.axDeliveryMode = tandrel::transport::Ax25DeliveryMode::verified;
  air.start(0, sender);
  air.start(1, relay);
  air.start(2, config(QStringLiteral("W1AW")));
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  ChatsPage pageA(&air.hub(0));
  pageA.resize(1140, 660);
  pageA.show();
  pageA.openChat(QStringLiteral("w1aw-7"));
  pageA.refresh();  // as the window does when the page shows
  auto* chip = keldrin::test::chatsChild<QToolButton>(pageA, "deliveryChip");
  EXPECT_EQ(chip->text(), "Verified") << "straight to C it would go Verified";
  auto* box = keldrin::test::chatsChild<QLineEdit>(pageA, "composeInput");
  QTest::keyClicks(box, QStringLiteral("k1abc-7;w1aw-7 relayed header"));
  EXPECT_EQ(chip->text(), "Live");
  const QString costNote = keldrin::test::chatsChild<QLabel>(pageA, "composeNote")->text();
  EXPECT_TRUE(costNote.startsWith("29 bytes · 1 packet · Live")) << costNote.toStdString();
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_TRUE(box->text().isEmpty());
  ASSERT_TRUE(air.pumpUntil([&] { return keldrin::test::engineSqlite(air.histories[2], "SELECT count(*) FROM messages "
                                                                     "WHERE body = 'relayed header'") == "1"; },
                            1500));
  tandrel::desktop::paths::setActiveProfile(air.profiles[2]);
  ChatsPage page(&air.hub(2));
  page.resize(900, 600);
  page.show();
  page.openChat(QStringLiteral("ab1cd-7"));
  EXPECT_TRUE(headerLine(page).contains(" via K1ABC-7")) << headerLine(page).toStdString();
  EXPECT_FALSE(headerLine(page).contains("heard here", Qt::CaseInsensitive)) << headerLine(page).toStdString();
  const QString tip = keldrin::test::chatsChild<QLabel>(page, "peerMeta")->toolTip();
  EXPECT_TRUE(tip.contains("Not heard directly by this receiver.")) << tip.toStdString();
  auto* reply = keldrin::test::chatsChild<QPushButton>(page, "relayReplyButton");
  EXPECT_TRUE(reply->isVisible());
  EXPECT_EQ(reply->text(), "Reply via K1ABC-7");
  // The relay it heard offers itself in the route menu with its live figure.
  QMenu* routes = keldrin::test::chatsChild<QToolButton>(page, "routeChip")->menu();
  Q_EMIT routes->aboutToShow();
  QAction* via = nullptr;
  for (QAction* action : routes->actions()) {
    if (action->text().startsWith("via K1ABC-7")) via = action;
  }
  ASSERT_NE(via, nullptr);
  EXPECT_TRUE(via->toolTip().contains("Link quality ")) << via->toolTip().toStdString();
  // The list: A reached C through B and has no signal of its own; B has one.
  page.refresh();
  const ChatsPage::ConversationRow origin = listRow(page, "ab1cd-7");
  EXPECT_EQ(origin.signalText, "via K1ABC-7");
  EXPECT_TRUE(origin.linkBadge.isEmpty()) << origin.linkBadge.toStdString();
  EXPECT_TRUE(listRow(page, "k1abc-7").signalText.endsWith(" dB")) << listRow(page, "k1abc-7").signalText.toStdString();
  // The map: B, heard first-hand, reports A; C is never drawn hearing A.
  tandrel::desktop::MapPage map(&air.hub(2));
  map.refresh();
  const auto edge = [&](const std::string& hearer, const std::string& heard) -> const tandrel::NetworkEdge* {
    for (const tandrel::NetworkEdge& e : map.graphWidget()->graphEdges())
      if (e.hearer == hearer && e.heard == heard) return &e;
    return nullptr;
  };
  ASSERT_NE(edge("k1abc-7", "ab1cd-7"), nullptr);
  EXPECT_FALSE(edge("k1abc-7", "ab1cd-7")->first_hand);
  EXPECT_EQ(edge("w1aw-7", "ab1cd-7"), nullptr);
  ASSERT_NE(edge("w1aw-7", "k1abc-7"), nullptr);
  EXPECT_TRUE(edge("w1aw-7", "k1abc-7")->first_hand);
  // C's receipt comes back through B: A's row, sent Live (1), is delivered,
  // and says so.
  const QString sentRow = QStringLiteral("SELECT delivery, ax_delivery_mode, end_to_end FROM messages WHERE body = "
                                         "'relayed header' AND incoming = 0");
  ASSERT_TRUE(air.pumpUntil([&] { return keldrin::test::engineSqlite(air.histories[0], sentRow) == "8|1|1"; }, 1500))
      << keldrin::test::engineSqlite(air.histories[0], sentRow);
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  pageA.refresh();
  const QStringList footers = keldrin::test::chatsThreadTexts(pageA, "bubbleMeta");
  ASSERT_EQ(footers.size(), 1);
  EXPECT_TRUE(footers[0].contains(">Delivered<")) << footers[0].toStdString();
  EXPECT_TRUE(footers[0].contains("·&nbsp;delivered&nbsp;")) << footers[0].toStdString();
  EXPECT_FALSE(footers[0].contains("Sent")) << footers[0].toStdString();
  tandrel::desktop::paths::setActiveProfile(air.profiles[2]);

  // A and C come into range, the relay leaves, and A writes to C directly:
  // C's header says it heard A here, and the page no longer offers the
  // relay for a reply.
  air.air.set_hears(0, 2, true);
  air.air.set_hears(2, 0, true);
  for (const auto& [listener, talker] : {std::pair{0, 1}, {1, 0}, {1, 2}, {2, 1}}) {
    air.air.set_hears(listener, talker, false);
  }
  ASSERT_EQ(air.hub(0).sendMessage(QStringLiteral("W1AW-7"), QStringLiteral("direct now"), false, true, QString(),
                                   std::nullopt),
            QString());
  const QString direct = QStringLiteral("SELECT count(*) FROM messages WHERE body = 'direct now' AND ifnull(relayed_from, '') = ''");
  ASSERT_TRUE(air.runSeconds([&] { return keldrin::test::engineSqlite(air.histories[2], direct) == "1"; }, 120))
      << keldrin::test::engineSqlite(air.histories[2], "SELECT group_concat(body || ':' || ifnull(relayed_from, '-'), ' / ') FROM messages")
      << " A: " << keldrin::test::engineSqlite(air.histories[0], "SELECT group_concat(body || ':' || delivery || ':' || ifnull(relay_via, '-'), ' / ') FROM messages");
  page.refresh();
  EXPECT_TRUE(headerLine(page).contains("heard here", Qt::CaseInsensitive)) << headerLine(page).toStdString();
  EXPECT_FALSE(reply->isVisible());
}

// A and C out of each other's range, B relaying A's chat to C: the signal C
// measured on the copy is B's, so C's bubble shows it as B's ("via K1ABC"),
// never as A's, and the HX48 mode advice says nothing of A's signal.
TEST(ChatsOnAir, ARelayedChatsSignalIsShownAsTheRelays) {
  struct Case {
    const char* name;
    RadioTechnology technology;
    const char* dest;
    const char* relay;
    const char* origin;  // C's conversation key for A
    const char* via;     // C's relay mark
  };
  const Case cases[] = {
      {"ax1200", RadioTechnology::Ax1200, "W1AW-7", "K1ABC-7", "ab1cd-7", "via K1ABC-7"},
      {"hx48", RadioTechnology::Hx48, "W1AW", "K1ABC", "ab1cd", "via K1ABC"},
      {"fsq", RadioTechnology::Fsq, "W1AW", "K1ABC", "ab1cd", "via K1ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeOnAir air;
    air.air.set_hears(0, 2, false);
    air.air.set_hears(2, 0, false);
    const char* const calls[] = {"AB1CD", "K1ABC", "W1AW"};
    for (std::size_t i = 0; i < 3; ++i) {
      RadioConfig config = keldrin::test::airConfig(c.technology, QString::fromLatin1(calls[i]));
      config.otherWaveforms = 0;
      config.fsqMode = tandrel::FsqMode::fsq12;
      config.relayForwardAx1200 = config.relayForwardHx48 = config.relayForwardFsq = i == 1;
      air.start(i, config);
    }
    ASSERT_EQ(air.hub(0).sendMessage(QString::fromLatin1(c.dest), QStringLiteral("relayed figures"), false,
                                     std::nullopt, QString::fromLatin1(c.relay), std::nullopt),
              QString());
    const QString arrived = QStringLiteral("SELECT count(*) FROM messages WHERE incoming = 1 AND body = 'relayed figures'");
    ASSERT_TRUE(air.runSeconds([&] { return keldrin::test::engineSqlite(air.histories[2], arrived) == "1"; }, 180))
        << keldrin::test::engineSqlite(air.histories[1], "SELECT id, incoming, source, dest, body FROM messages");
    EXPECT_EQ(keldrin::test::engineSqlite(
                  air.histories[2], "SELECT snr IS NOT NULL OR snr_above_range = 1 FROM messages WHERE body = 'relayed figures'"),
              "1")
        << "C measured the copy it heard";
    tandrel::desktop::paths::setActiveProfile(air.profiles[2]);
    ChatsPage page(&air.hub(2));
    for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
      page.resize(size);
      page.show();
      page.openChat(QString::fromLatin1(c.origin));
      page.refresh();
      const QStringList footers = keldrin::test::chatsThreadTexts(page, "bubbleMeta");
      ASSERT_EQ(footers.size(), 1) << footers.join(" / ").toStdString();
      QString plain = footers[0];
      plain.remove(QRegularExpression("<[^>]*>"));
      plain.replace("&nbsp;", " ").replace("&#8288;", "");
      // One SNR field, and it names the relay it was measured on.
      EXPECT_EQ(plain.count("SNR "), 1) << plain.toStdString();
      EXPECT_TRUE(QRegularExpression(QStringLiteral("SNR (--|40\\+|-?\\d+) dB %1( |$)")
                                         .arg(QRegularExpression::escape(QString::fromLatin1(c.via))))
                      .match(plain)
                      .hasMatch())
          << plain.toStdString();
      EXPECT_EQ(plain.count(QString::fromLatin1(c.via)), 1) << plain.toStdString();
      QString tip;
      for (int row = 0; row < keldrin::test::chatsThreadModel(page).rowCount(); ++row)
        if (!keldrin::test::chatsThreadModel(page).item(row).footer.isEmpty())
          tip = keldrin::test::chatsThreadModel(page).item(row).tip;
      EXPECT_TRUE(tip.contains(QStringLiteral("the signal and link figures are those of %1").arg(c.relay)))
          << tip.toStdString();
      auto* advice = keldrin::test::chatsChild<QLabel>(page, "modeAdvice");
      EXPECT_FALSE(advice->isVisible() && advice->text().contains("AB1CD")) << advice->text().toStdString();
      const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
      EXPECT_TRUE(page.grab().save(
          QDir(dir).filePath(QStringLiteral("chats_relayed_figures_%1_%2.png").arg(c.name).arg(size.width()))));
    }
  }
}

// A station B only heard (its presence to everyone) gets a row of its own,
// aged from the hearing.
TEST(ChatsOnAir, AStationOnlyHeardIsListedWithItsHearingAge) {
  ChatsOnAir air;
  air.start(RadioTechnology::Fsq, true);
  auto& b = air.hub(1);
  const auto shown = air.page(1);
  ChatsPage& page = *shown;
  const auto heard = [&] {
    for (const tandrel::HeardStation& h : b.heardStations()) {
      if (h.call == "ab1cd") return true;
    }
    return false;
  };
  // The row shows the hearing once the reception has ended: while the
  // receiver still lists it (a snapshot behind the hearing on a busy
  // machine) the row shows it live instead.
  const auto stillLive = [&] {
    for (const tandrel::SlotReception& r : b.liveReceptions()) {
      if (QString::fromStdString(r.from).compare(QStringLiteral("ab1cd"), Qt::CaseInsensitive) == 0) return true;
    }
    return false;
  };
  QString whyNot;
  ASSERT_TRUE(air.hub(0).announcePresenceNow(&whyNot)) << whyNot.toStdString();
  ASSERT_TRUE(air.pumpUntil([&] { return heard() && !stillLive(); }, 1500));
  page.refresh();
  ASSERT_TRUE(keldrin::test::chatsListKeys(page).contains("ab1cd")) << keldrin::test::chatsListKeys(page).join(' ').toStdString();
  const ChatsPage::ConversationRow row = listRow(page, "ab1cd");
  EXPECT_TRUE(row.hasHeard);
  EXPECT_EQ(row.preview, "Heard just now");
  EXPECT_FALSE(row.signalText.isEmpty());
}

// A note A leaves in B's mailbox flags A's row on B's list; deleting it in
// B's thread takes the letter out of B's mailbox folder, so A's '+' read
// finds nothing.
TEST(ChatsOnAir, AMailboxLetterFlagsItsRowAndDeletingItTakesItOutOfTheMailbox) {
  ChatsOnAir air;
  air.start(RadioTechnology::Fsq);
  auto& a = air.hub(0);
  const auto shown = air.page(1);
  ChatsPage& page = *shown;
  const std::string note = "Meet at the repeater site Sunday.";
  tandrel::SendRequest write;
  write.destination = "w1aw";
  write.command = DirectedCommand::MailboxWrite;
  write.text = note;
  ASSERT_FALSE(a.sendRequest(write).isEmpty());
  const QString letter = tandrel::desktop::paths::mailboxDir() + QStringLiteral("/ab1cd.txt");
  ASSERT_TRUE(air.runSeconds([&] { return QFileInfo::exists(letter); }, 120)) << letter.toStdString();
  page.refresh();
  EXPECT_EQ(listRow(page, "ab1cd").mailboxUnread, 1);

  page.openChat(QStringLiteral("ab1cd"));
  // The note's own bubble, not that of B's answer to it.
  std::optional<keldrin::test::ChatsBubbleButton> remove;
  for (const auto& button : keldrin::test::chatsBubbleButtons(page, "bubbleAction")) {
    const auto& item = keldrin::test::chatsThreadModel(page).item(button.row);
    if (item.html.contains(QString::fromStdString(note)) && button.text == QStringLiteral("✕")) remove = button;
  }
  ASSERT_TRUE(remove.has_value());
  std::vector<QString> asked;
  tandrel::desktop::setPromptHook([&](const tandrel::desktop::PromptRequest& request) {
    asked.push_back(request.title);
    tandrel::desktop::PromptAnswer answer;
    answer.button = QMessageBox::Yes;
    return answer;
  });
  keldrin::test::chatsClickBubbleButton(page, *remove);
  tandrel::desktop::setPromptHook(nullptr);
  ASSERT_EQ(asked, std::vector<QString>{QStringLiteral("Delete message?")});
  EXPECT_FALSE(QFileInfo::exists(letter));
  EXPECT_EQ(listRow(page, "ab1cd").mailboxUnread, 0);

  tandrel::SendRequest read;
  read.destination = "w1aw";
  read.command = DirectedCommand::MailboxRead;
  ASSERT_FALSE(a.sendRequest(read).isEmpty());
  const QString answers = QStringLiteral("SELECT group_concat(body, '/') FROM messages WHERE incoming = 1 AND "
                                         "source = 'w1aw' AND body <> 'ack'");
  ASSERT_TRUE(air.runSeconds([&] { return !keldrin::test::engineSqlite(air.histories[0], answers).empty(); }, 120));
  EXPECT_EQ(keldrin::test::engineSqlite(air.histories[0], answers), "not found");
}

QStringList bubbleBodies(ChatsPage& page) { return keldrin::test::chatsThreadTexts(page, "bubbleBody"); }

// B asks A for a signal report and its heard list: the answers read as
// sentences in B's thread, and B's question says it was answered.
TEST(ChatsOnAir, SignalReportAndHeardListAnswersAreWorded) {
  ChatsOnAir air;
  air.start(RadioTechnology::Fsq);
  auto& b = air.hub(1);
  const auto shown = air.page(1);
  ChatsPage& page = *shown;
  const QString answers = QStringLiteral("SELECT count(*) FROM messages WHERE incoming = 1 AND source = 'ab1cd'");
  for (const DirectedCommand command : {DirectedCommand::SignalReport, DirectedCommand::HeardList}) {
    const std::string before = keldrin::test::engineSqlite(air.histories[1], answers);
    tandrel::SendRequest ask;
    ask.destination = "ab1cd";
    ask.command = command;
    bool sent = false;
    QString error;
    b.sendStationAction(ask, sent, error);
    ASSERT_TRUE(sent) << error.toStdString();
    ASSERT_TRUE(air.pumpUntil([&] { return keldrin::test::engineSqlite(air.histories[1], answers) != before; }, 3000));
  }
  page.openChat(QStringLiteral("ab1cd"));
  const QStringList bodies = bubbleBodies(page);
  EXPECT_EQ(bodies.filter(QRegularExpression("^<i style='color:#[0-9a-f]{6}'>AB1CD heard you at (-?[0-9]+|40\\+) dB</i>$")).size(), 1)
      << bodies.join(" / ").toStdString();
  EXPECT_EQ(bodies.filter(QRegularExpression("^AB1CD hears:<br>W1AW heard at (-?[0-9]+|40\\+) dB at 20[0-9-]+ [0-9:]+ UTC$")).size(), 1)
      << bodies.join(" / ").toStdString();
  const QStringList footers = keldrin::test::chatsThreadTexts(page, "bubbleMeta");
  EXPECT_EQ(footers.filter(QRegularExpression(">answered<")).size(), 1) << footers.join(" / ").toStdString();
}

// An ICS-213 form A sends over AX1200 shows on B as its card; its save
// button writes the form's text where B chose.
TEST(ChatsOnAir, AReceivedIcsFormShowsItsCardAndSaves) {
  ChatsOnAir air;
  air.start(RadioTechnology::Ax1200);
  tandrel::desktop::Ics213 form;
  form.to = QStringLiteral("W1AW");
  form.from = QStringLiteral("AB1CD");
  form.subject = QStringLiteral("Shelter count");
  form.date = QStringLiteral("2026-12-28");
  form.time = QStringLiteral("01:00");
  form.message = QStringLiteral("Forty cots, water for two days.");
  form.signature = QStringLiteral("A. Operator");
  ASSERT_EQ(air.hub(0).sendMessage(QStringLiteral("W1AW-7"), form.serialize(), false, std::nullopt, QString(),
                                   std::nullopt),
            QString());
  const QString arrived = QStringLiteral("SELECT count(*) FROM messages WHERE incoming = 1 AND body LIKE 'ICS-213%'");
  ASSERT_TRUE(air.pumpUntil([&] { return keldrin::test::engineSqlite(air.histories[1], arrived) == "1"; }, 3000));
  const auto shown = air.page(1);
  ChatsPage& page = *shown;
  page.openChat(QStringLiteral("ab1cd-7"));
  const QStringList bodies = bubbleBodies(page);
  ASSERT_EQ(bodies.filter("ICS-213 GENERAL MESSAGE").size(), 1) << bodies.join(" / ").toStdString();
  EXPECT_TRUE(bodies.filter("ICS-213 GENERAL MESSAGE").first().contains("Forty cots, water for two days."));
  std::optional<keldrin::test::ChatsBubbleButton> save;
  for (const auto& button : keldrin::test::chatsBubbleButtons(page, "bubbleAction")) {
    if (button.tip == QStringLiteral("Save this ICS-213 as TXT or PDF")) save = button;
  }
  ASSERT_TRUE(save.has_value());
  const QString path = QDir(QString::fromStdString(air.scratch.path().string())).filePath("shelter.txt");
  tandrel::desktop::setPromptHook([&](const tandrel::desktop::PromptRequest& request) {
    tandrel::desktop::PromptAnswer answer;
    if (request.kind == tandrel::desktop::PromptRequest::Kind::SaveFile && request.title == "Save ICS-213") answer.value = path;
    return answer;
  });
  keldrin::test::chatsClickBubbleButton(page, *save);
  tandrel::desktop::setPromptHook(nullptr);
  QFile written(path);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(written.readAll()), form.serialize());
  const QImage image = page.grab().toImage();
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(QDir(dir).filePath("chats_on_air_ics.png")));
}

// A long chat over AX1200 goes in several packets: the sender's footer
// counts them while it goes; when the peer never answers, the failed
// footer says why.
TEST(ChatsOnAir, AnAx1200ChatCountsItsPacketsAndSaysWhyItFailed) {
  ChatsOnAir air;
  air.start(RadioTechnology::Ax1200);
  auto& a = air.hub(0);
  const auto shown = air.page(0);
  ChatsPage& page = *shown;
  page.openChat(QStringLiteral("w1aw-7"));
  const QString text = QString(QStringLiteral("a long chat that takes several packets on the air. ")).repeated(12);
  ASSERT_EQ(a.sendMessage(QStringLiteral("W1AW-7"), text, false, true, QString(), std::nullopt), QString());
  const auto footer = [&] {
    page.refresh();
    const QStringList footers = keldrin::test::chatsThreadTexts(page, "bubbleMeta");
    return footers.isEmpty() ? QString() : footers.last();
  };
  const QRegularExpression counted("[0-9]+/&#8288;([0-9]+)&nbsp;packets");
  ASSERT_TRUE(air.pumpUntil([&] { return counted.match(footer()).hasMatch(); }, 1500)) << footer().toStdString();
  EXPECT_GT(counted.match(footer()).captured(1).toInt(), 1);
  ASSERT_TRUE(air.pumpUntil([&] { return footer().contains("Delivered") || footer().contains("Failed"); }, 6000))
      << footer().toStdString();

  // B leaves the air: the next one fails, and its footer says why.
  air.air.set_hears(1, 0, false);
  air.air.set_hears(0, 1, false);
  ASSERT_EQ(a.sendMessage(QStringLiteral("W1AW-7"), text, false, true, QString(), std::nullopt), QString());
  ASSERT_TRUE(air.runSeconds([&] { return footer().contains(">Failed<"); }, 600)) << footer().toStdString();
  EXPECT_TRUE(footer().contains(QRegularExpression(">Failed</span>.* — [A-Z][a-z]"))) << footer().toStdString();
}

// A chat over HX48 heard through a radio's speaker audio: B's receiver reads
// the frame's own tilt, the hub keeps it, and the mode advice goes by it. On
// speaker audio alone (one de-emphasis, under 6 dB/octave across the tones)
// every profile needs no more than flat, so at 11 dB B is told 1800/F0 either
// way; through a path that rolls the highs off twice (7 to 11 dB/octave) the
// advice is the one for the tilt read, not the flat one. The reading itself
// is set at 11 dB by a newer row of A's: the air's own signal is far stronger.
// The advice reads the hearing the header reads: a chat measured five
// minutes ago does not make it older than "heard here just now". Then a
// measured reading newer than the hearing gives the advice for the tilt.
TEST(ChatsOnAir, TheModeAdviceGoesByTheTiltOfTheHx48FramesHeard) {
  struct Case {
    double corner_hz;  // B's de-emphasis, 0 flat
    int stages;
    double tilt_low, tilt_high;
    const char* advice;  // empty: the advice for the tilt read, not the flat one
  };
  const char* flat = "Signal from AB1CD about 11 dB, just now: HX48-FM 1800/F0 should work; 2400/F0 needs about 12 dB.";
  const Case cases[] = {
      {0.0, 1, -0.5, 0.5, flat},
      {400.0, 1, 4.0, 6.0, flat},
      {600.0, 2, 7.0, 11.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corner_hz);
    ChatsOnAir on;
    on.air.set_deemphasis(1, c.corner_hz, c.stages);
    on.start(RadioTechnology::Hx48);
    auto& b = on.hub(1);
    ASSERT_FALSE(b.rxEmphasisState().hx48FrameTilt.has_value());
    const auto measured = [&](const char* id, qint64 atMs) {
      tandrel::SlotMessage row = keldrin::test::chatRow(id, atMs, "ab1cd", "w1aw", "measured");
      row.message.incoming = true;
      row.message.delivery = tandrel::DeliveryState::delivered;
      row.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
      row.message.snr = 11.0;
      b.upsertAxMessage(row, true);
    };
    measured("advice-old", QDateTime::currentMSecsSinceEpoch() - 5 * 60'000);
    ASSERT_EQ(on.hub(0).sendMessage(QStringLiteral("W1AW"), QStringLiteral("through the speaker"), false, std::nullopt,
                                    QString(), std::nullopt),
              QString());
    ASSERT_TRUE(on.pumpUntil([&] { return b.rxEmphasisState().hx48FrameTilt.has_value(); }, 1500));
    const double tilt = *b.rxEmphasisState().hx48FrameTilt;
    EXPECT_GE(tilt, c.tilt_low);
    EXPECT_LE(tilt, c.tilt_high);
    auto page = on.page(1);
    page->openChat(QStringLiteral("ab1cd"));
    auto* advice = keldrin::test::chatsChild<QLabel>(*page, "modeAdvice");
    ASSERT_TRUE(advice->isVisible());
    const tandrel::HeardStation* heard = nullptr;
    for (const tandrel::HeardStation& h : b.channelSnapshot().heard)
      if (h.call == "ab1cd") heard = &h;
    ASSERT_NE(heard, nullptr);
    ASSERT_TRUE(heard->last_snr_db || heard->last_snr_above_range);
    const QString header = headerLine(*page);
    EXPECT_TRUE(header.contains(" · heard here just now")) << header.toStdString();
    const QString figure = tandrel::desktop::station_snr_value_text(heard->last_snr_db, heard->last_snr_above_range);
    EXPECT_TRUE(header.startsWith("signal " + figure + " dB")) << header.toStdString();
    EXPECT_TRUE(advice->text().contains(", just now: ")) << advice->text().toStdString();
    EXPECT_TRUE(advice->text().contains(figure == "40+" ? QString("40+ dB") : "about " + figure + " dB"))
        << advice->text().toStdString() << " / " << header.toStdString();
    // A reading measured after the hearing is the newer one.
    const qint64 heardMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(heard->last_heard.time_since_epoch()).count();
    measured("advice-11", heardMs + 1);
    page->refresh();
    const auto reading = [&](double t) {
      return tandrel::desktop::ModeAdviceReading{11.0, false, QDateTime::currentDateTime(), t};
    };
    const QString forTilt = *c.advice ? QString::fromUtf8(c.advice)
                                      : tandrel::desktop::hx48ModeAdvice("AB1CD", reading(tilt), tandrel::Hx48Mode::b2400,
                                                                         tandrel::Hx48Fec::F0, QDateTime::currentDateTime());
    EXPECT_EQ(advice->text(), forTilt);
    EXPECT_EQ(advice->text() == QString::fromUtf8(flat), *c.advice != 0);
    if (c.stages == 1 && c.corner_hz > 0.0) {
      const QString png = QDir(QCoreApplication::applicationDirPath()).filePath("chats_mode_advice_tilted.png");
      EXPECT_TRUE(page->grab().save(png));
    }
  }
}

}  // namespace

namespace {

// What A's windows say of one station on FSQ: the list row's slot and
// figure, the header's figure and the map's link figure.
struct ShownFigures {
  QString slot;
  QString list;
  QString header;
  QString map;
};

ShownFigures shownFigures(ChatsPage& page, tandrel::desktop::MapPage& map, const QString& key, const std::string& own) {
  page.refresh();
  map.refresh();
  ShownFigures f;
  const ChatsPage::ConversationRow row = listRow(page, key);
  f.slot = row.slotText;
  f.list = row.signalText;
  page.openChat(key);
  const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("signal (\\S+ dB)")).match(headerLine(page));
  f.header = m.hasMatch() ? m.captured(1) : QString();
  for (const tandrel::NetworkEdge& e : map.graphWidget()->graphEdges())
    if (e.hearer == own && e.heard == key.toStdString())
      f.map = tandrel::desktop::station_snr_value_text(e.snr_db, e.snr_above_range) + QStringLiteral(" dB");
  return f;
}

std::string describe(const ShownFigures& f) {
  return ("slot '" + f.slot + "' list '" + f.list + "' header '" + f.header + "' map '" + f.map + "'").toStdString();
}

// The newest reception of `body` from `station` in the hub's history.
const tandrel::SlotMessage* reception(tandrel::desktop::EngineController& hub, const std::string& body) {
  const tandrel::SlotMessage* found = nullptr;
  for (const tandrel::SlotMessage& row : hub.messages())
    if (row.message.incoming && row.message.body == body) found = &row;
  return found;
}

}  // namespace

// A hears B on FSQ with a plan of several slots. A's list row, header and
// map read the one figure of B's newest reception, with the slot it was
// heard on; a mode change that folds the plan into one slot, with nothing
// heard, changes none of them; B's next chat moves them all together.
TEST(ChatsOnAir, AnFsqModeChangeWithNothingHeardChangesNoShownFigure) {
  ChatsOnAir air;
  const char* const calls[] = {"AB1CD", "W1AW"};
  for (std::size_t i = 0; i < 2; ++i) {
    RadioConfig config = keldrin::test::airConfig(RadioTechnology::Fsq, QString::fromLatin1(calls[i]));
    config.otherWaveforms = 0;
    config.planMode = 1;  // several slots, which the whole channel's mode folds into one
    air.StationsOnAir::start(i, config);
  }
  auto& a = air.hub(0);
  auto& b = air.hub(1);
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  ChatsPage page(&a);
  page.resize(1140, 660);
  page.show();
  tandrel::desktop::MapPage map(&a);
  const auto send = [&](const char* body) {
    tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
    ASSERT_EQ(b.sendMessage(QStringLiteral("AB1CD"), QString::fromLatin1(body), false, std::nullopt, QString(),
                            std::nullopt),
              QString());
    ASSERT_TRUE(air.pumpUntil([&] { return reception(a, body) != nullptr; }, 3000));
    air.pumpUntil([] { return false; }, 100);  // the heard list and the snapshots after it
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  };
  // What the one reception says: its figure, and its slot as heard.
  const auto expected = [&](const char* body) {
    const tandrel::SlotMessage* row = reception(a, body);
    EXPECT_NE(row, nullptr);
    if (row == nullptr) return ShownFigures{};
    const QString figure =
        tandrel::desktop::station_snr_value_text(row->message.snr, row->message.snr_above_range) + QStringLiteral(" dB");
    EXPECT_TRUE(row->message.snr || row->message.snr_above_range) << "A measured B's chat";
    return ShownFigures{QStringLiteral("Slot %1").arg(row->slot + 1), figure, figure, figure};
  };
  const auto same = [](const ShownFigures& x, const ShownFigures& y) {
    return x.slot == y.slot && x.list == y.list && x.header == y.header && x.map == y.map;
  };

  send("first figure");
  const ShownFigures heard = expected("first figure");
  const ShownFigures before = shownFigures(page, map, QStringLiteral("w1aw"), "ab1cd");
  EXPECT_TRUE(same(before, heard)) << describe(before) << " / the reception: " << describe(heard);
  const std::uint64_t slotHeard = reception(a, "first figure")->slot;

  for (const tandrel::FsqMode mode : {tandrel::FsqMode::fsq42, tandrel::FsqMode::fsq6}) {
    SCOPED_TRACE(static_cast<int>(mode));
    a.requestFsqMode(mode);
    ASSERT_TRUE(air.pumpUntil([&] { return !a.pendingFsqMode() && a.engine()->mode() == mode; }, 1500));
    air.pumpUntil([] { return false; }, 100);  // the snapshots after the change are filed
    EXPECT_EQ(reception(a, "first figure")->slot, slotHeard) << "the reception keeps the slot it was heard on";
    const ShownFigures after = shownFigures(page, map, QStringLiteral("w1aw"), "ab1cd");
    EXPECT_TRUE(same(after, before)) << describe(after) << " / before: " << describe(before);
    // The tip places the slot in the plan it was heard in.
    const QString tip = listRow(page, QStringLiteral("w1aw")).slotTip;
    if (mode == tandrel::FsqMode::fsq42) {
      const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
      EXPECT_TRUE(page.grab().save(QDir(dir).filePath(QStringLiteral("chats_fsq_figures_after_change_1140.png"))));
      EXPECT_EQ(tip, QStringLiteral("Last heard on slot %1 in FSQ-6, before the mode changed.").arg(slotHeard + 1));
    } else {
      EXPECT_EQ(tip, QStringLiteral("Last heard on slot %1, centred on %2 Hz.")
                         .arg(slotHeard + 1)
                         .arg(QString::number(a.engine()->plan()[slotHeard].center_hz, 'f', 0)));
    }
  }

  send("second figure");
  const ShownFigures next = expected("second figure");
  const ShownFigures moved = shownFigures(page, map, QStringLiteral("w1aw"), "ab1cd");
  EXPECT_TRUE(same(moved, next)) << describe(moved) << " / the reception: " << describe(next);
  EXPECT_EQ(listRow(page, QStringLiteral("w1aw")).signalAt,
            tandrel::desktop::rowTime(reception(a, "second figure")->message.timestamp));
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    page.resize(size);
    QCoreApplication::processEvents();
    page.refresh();
    EXPECT_TRUE(page.grab().save(QDir(dir).filePath(QStringLiteral("chats_fsq_figures_%1.png").arg(size.width()))));
  }
}
