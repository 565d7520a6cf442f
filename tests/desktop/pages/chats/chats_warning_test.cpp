// The relay warning above the compose line and the HX48 mode advice, on a
// hub running HX48.

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/profile/app_paths.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::RadioTechnology;

struct Hx48Hub : ChatsHub {
  Hx48Hub() { runOn(RadioTechnology::Hx48); }
};

std::int64_t nowMs(std::int64_t back) { return QDateTime::currentMSecsSinceEpoch() - back; }

TEST(ChatsWarning, RelayedNewestMessageWarnsUntilDismissedForThatRelay) {
  Hx48Hub h;
  const tandrel::SlotMessage relayed = keldrin::test::relayedHx48Row("w1", 60'000, "q2bbb", "q1aaa", "via the hill");
  h.add(relayed);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  auto* bar = chatsChild<QWidget>(page, "waveformMismatchBar");
  ASSERT_TRUE(bar->isVisible());
  EXPECT_TRUE(chatsChild<QLabel>(page, "waveformMismatchNote")
                  ->text()
                  .contains("⚠ Q1AAA reached you through Q2BBB — you may not hear each other directly."))
      << chatsChild<QLabel>(page, "waveformMismatchNote")->text().toStdString();
  auto* reply = chatsChild<QPushButton>(page, "relayReplyButton");
  EXPECT_TRUE(reply->isVisible());
  EXPECT_EQ(reply->text(), "Reply via Q2BBB");
  EXPECT_FALSE(chatsChild<QPushButton>(page, "waveformSwitchButton")->isVisible());
  QToolButton* dismiss = keldrin::test::waveformDismissOf(page);
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ(dismiss->accessibleName(), "Dismiss the relay warning");
  dismiss->click();
  EXPECT_FALSE(bar->isVisible());
  page.refresh();
  EXPECT_FALSE(bar->isVisible());  // the same relay: still dismissed
  tandrel::SlotMessage other = relayed;
  other.message.id = "w2";
  other.message.timestamp = keldrin::test::chatsAt(nowMs(30'000));
  other.message.source = "q3ccc";
  other.message.relay_via = "q3ccc";
  h.add(other);
  page.refresh();
  EXPECT_TRUE(bar->isVisible());  // another relay warns again
  // Replying through it makes that relay the conversation's route.
  ASSERT_TRUE(reply->isVisible());
  EXPECT_EQ(reply->text(), "Reply via Q3CCC");
  reply->click();
  EXPECT_EQ(page.standingRoute("q1aaa"), "q3ccc");
  EXPECT_EQ(chatsChild<QToolButton>(page, "routeChip")->text(), "Route: via Q3CCC ▾");
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(tandrel::desktop::AppSettings().value("chats/routes").toStringList(), QStringList{"q1aaa|hx48|q3ccc"});
  page.openChat("allcall");
  EXPECT_FALSE(bar->isVisible());
}

// The header names the relay of the newest relayed arrival from the station,
// not of an older one; a newer direct message from it leaves no relay to offer.
TEST(ChatsWarning, TheHeaderAndTheOfferReadTheNewestRowsOfTheStation) {
  Hx48Hub h;
  h.add(keldrin::test::relayedHx48Row("w1", 120'000, "q2bbb", "q1aaa", "via the hill"));
  h.add(keldrin::test::relayedHx48Row("w2", 90'000, "q3ccc", "q1aaa", "via the valley"));
  ChatsPage& page = h.makePage();
  page.resize(1400, 700);
  page.show();
  page.openChat("q1aaa");
  auto* meta = chatsChild<tandrel::desktop::HeaderMetaLabel>(page, "peerMeta");
  EXPECT_TRUE(meta->shownText().contains("via Q3CCC")) << meta->shownText().toStdString();
  EXPECT_FALSE(meta->shownText().contains("Q2BBB")) << meta->shownText().toStdString();
  auto* reply = chatsChild<QPushButton>(page, "relayReplyButton");
  EXPECT_TRUE(reply->isVisible());
  EXPECT_EQ(reply->text(), "Reply via Q3CCC");
  tandrel::SlotMessage direct = chatRow("d1", nowMs(30'000), "q1aaa", "ab1cd", "now I hear you directly");
  direct.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  h.add(direct);
  page.refresh();
  EXPECT_FALSE(reply->isVisible());
}

// A frame that names this station itself as its relay offers that relay,
// but the route is refused: it is not stored and the note says why.
TEST(ChatsWarning, ARouteThroughThisStationItselfIsNotStored) {
  Hx48Hub h;
  tandrel::SlotMessage row = keldrin::test::relayedHx48Row("w1", 60'000, "q1aaa", "q1aaa", "via me, it says");
  row.message.relay_via = "ab1cd";
  h.add(row);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  auto* reply = chatsChild<QPushButton>(page, "relayReplyButton");
  ASSERT_TRUE(reply->isVisible());
  ASSERT_EQ(reply->text(), "Reply via AB1CD");
  reply->click();
  EXPECT_EQ(page.standingRoute("q1aaa"), "");
  EXPECT_EQ(chatsChild<QToolButton>(page, "routeChip")->text(), "Route: Direct ▾");
  EXPECT_TRUE(tandrel::desktop::AppSettings().value("chats/routes").toStringList().isEmpty());
  EXPECT_EQ(chatsChild<QLabel>(page, "composeNote")->text(),
            "⚠ You can't relay through yourself — the relay station must be someone else.");
}

TEST(ChatsWarning, ModeAdviceFromTheNewestMeasuredReception) {
  Hx48Hub h;
  tandrel::SlotMessage weak = chatRow("m1", nowMs(120'000), "q1aaa", "ab1cd", "weak");
  weak.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  weak.message.snr = 3.0;
  tandrel::SlotMessage strong = weak;
  strong.message.id = "m2";
  strong.message.timestamp = keldrin::test::chatsAt(nowMs(60'000));
  strong.message.snr = 14.0;
  tandrel::SlotMessage fsq = weak;
  fsq.message.id = "m3";
  fsq.message.timestamp = keldrin::test::chatsAt(nowMs(30'000));
  fsq.message.transport_kind = tandrel::transport::LinkTransportKind::fsq;
  h.add(weak);
  h.add(strong);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  auto* advice = chatsChild<QLabel>(page, "modeAdvice");
  ASSERT_TRUE(advice->isVisible());
  EXPECT_EQ(advice->text(), "Signal from Q1AAA about 14 dB, 1 min ago: your HX48-FM 2400/F0 should work.");
  // A newer FSQ reception is the station's figure, the one the header
  // shows; it does not speak for an HX48 profile, and the advice names no
  // older figure beside it.
  h.add(fsq);
  page.refresh();
  page.openChat("q1aaa");
  EXPECT_FALSE(advice->isVisible()) << advice->text().toStdString();
  page.openChat("q9zzz");
  EXPECT_FALSE(advice->isVisible());
  page.openChat("#net");
  EXPECT_FALSE(advice->isVisible());
}

}  // namespace
