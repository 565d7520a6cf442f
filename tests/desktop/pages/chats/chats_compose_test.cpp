// The compose bar's chips and small behaviours, clicked and typed through on
// a page over a real hub.

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::chatsChild;
using keldrin::test::chatsStore;
using keldrin::test::ChatsHub;
using tandrel::desktop::AppSettings;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::CompactTextButton;
using tandrel::desktop::RadioTechnology;

// The hub left running on one waveform, or stopped (nullopt).
void runRadio(ChatsHub& h, std::optional<RadioTechnology> technology) {
  // A test can call this a second time on a running hub. The delivery and slot tests do so to
  // change waveform or stop the radio while their page stays open.
  if (technology) {
    h.runOn(*technology);
  } else {
    h.hub->stop();
  }
}


// sendEvent() delivers the key before it returns, so the box's text can be checked on the next
// line, and the event may live on the stack because Qt does not take it over. Only a key and its
// modifiers are sent, with no text and no release.
void typeKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  QCoreApplication::sendEvent(w, &press);
}

// The first five fields and verifiedChosen are the setup; the others are what the chips must then
// show.
struct ChipCase {
  std::optional<RadioTechnology> radio;
  QString peer;
  // An entry is the peer, the waveform and the hops, parted by bars, with a semicolon between
  // hops: "q1aaa|fsq|n0call;q2bbb-5" is shown as "via N0CALL, Q2BBB-5".
  QStringList routes;   // "chats/routes"
  // An entry is the peer and "local" or "relay". It wins over allowRelay, which decides only for a
  // peer without an entry.
  QStringList local;    // "chats/local_only"
  bool allowRelay;
  const char* route;    // nullptr: hidden
  const char* localOnly;
  const char* delivery;  // nullptr: hidden
  // True where there is nothing to choose: the first two menu entries are greyed out and the
  // fourth, which says why, is shown.
  bool deliveryFixed;
  const char* slot;
  bool slotEnabled;
  // Takes effect only when radio is set, since it is written into the configuration the radio
  // starts with.
  bool verifiedChosen = false;  // the running configuration's delivery
};

TEST(ChatsChips, EachChipFollowsConversationWaveformAndSettings) {
  constexpr auto Fsq = RadioTechnology::Fsq;
  constexpr auto Ax = RadioTechnology::Ax1200;
  constexpr auto Hx = RadioTechnology::Hx48;
  // Two rows show which setting wins. The HX48 chat with q1aaa has allowRelay off but its own
  // "relay" entry, so it reads Relayable; the AX1200 allcall row has allowRelay off and no entry,
  // so it reads Local only.
  const std::vector<ChipCase> cases = {
      {Fsq, "q1aaa", {}, {}, true, "Route: Direct ▾", "Relayable ▾", nullptr, false, "Auto", true},
      {Fsq, "q1aaa", {"q1aaa|fsq|n0call;q2bbb-5"}, {}, true, "Route: via N0CALL, Q2BBB-5 ▾", "Relayable ▾", nullptr,
       false, "Auto", true},
      // A route stored for another waveform is not this one's.
      {Fsq, "q1aaa", {"q1aaa|ax1200|q2bbb"}, {}, true, "Route: Direct ▾", "Relayable ▾", nullptr, false, "Auto", true},
      // Through a relay AX1200 sends Live, whatever was chosen: the chip says
      // what the send does, and offers nothing else.
      {Ax, "q1aaa", {"q1aaa|ax1200|q2bbb"}, {"q1aaa|local"}, true, "Route: via Q2BBB ▾", "Local only ▾", "Live", true,
       "Auto", false},
      {Ax, "q1aaa", {"q1aaa|ax1200|q2bbb"}, {}, true, "Route: via Q2BBB ▾", "Relayable ▾", "Live", true, "Auto", false,
       true},
      {Ax, "q1aaa", {}, {}, true, "Route: Direct ▾", "Relayable ▾", "Verified", false, "Auto", false, true},
      {Hx, "q1aaa", {}, {"q1aaa|relay"}, false, "Route: Direct ▾", "Relayable ▾", "Live", false, "Auto", false},
      {Ax, "allcall", {}, {}, false, nullptr, "Local only ▾", "Live", true, "Auto", false},
      {Hx, "#net", {}, {}, true, nullptr, "Relayable ▾", "Live", true, "Auto", false},
      {Fsq, "allcall", {}, {}, true, nullptr, "Relayable ▾", nullptr, false, "Auto · Slot 3 (1500)", true},
      {std::nullopt, "q1aaa", {}, {}, true, "Route: Direct ▾", "Relayable ▾", nullptr, false, "Auto", false},
  };
  for (const ChipCase& c : cases) {
    // Names the failing case by peer, waveform number (or "off") and stored routes.
    SCOPED_TRACE(c.peer.toStdString() + " " + (c.radio ? std::to_string(int(*c.radio)) : "off") + " " +
                 c.routes.join(",").toStdString());
    ChatsHub h;
    // All three settings are written for each case, empty lists included, so that none is left
    // over from the case before. They are in place before the page is made.
    chatsStore("chats/routes", c.routes);
    chatsStore("chats/local_only", c.local);
    chatsStore("station/allow_relay", c.allowRelay);
    if (c.radio) {
      h.runOn(*c.radio, [&](tandrel::desktop::RadioConfig& config) {
        if (c.verifiedChosen) config.axDeliveryMode = tandrel::transport::Ax25DeliveryMode::verified;
      });
    } else {
      runRadio(h, c.radio);
    }
    ChatsPage& page = h.makePage();
    // A child of a window that was never shown reports isVisible() as false, so without this each
    // check that expects a visible chip would fail.
    page.show();
    page.openChat(c.peer);
    auto* route = chatsChild<CompactTextButton>(page, "routeChip");
    EXPECT_EQ(route->isVisible(), c.route != nullptr);
    if (c.route) {
      EXPECT_EQ(route->text(), QString::fromUtf8(c.route));
    }
    auto* local = chatsChild<CompactTextButton>(page, "localOnlyChip");
    EXPECT_TRUE(local->isVisible());
    EXPECT_EQ(local->text(), QString::fromUtf8(c.localOnly));
    auto* delivery = chatsChild<QToolButton>(page, "deliveryChip");
    EXPECT_EQ(delivery->isVisible(), c.delivery != nullptr);
    if (c.delivery) {
      EXPECT_EQ(delivery->text(), QString::fromUtf8(c.delivery));
      ASSERT_NE(delivery->menu(), nullptr);
      const QList<QAction*> entries = delivery->menu()->actions();
      // An assertion rather than an expectation, because the entries are reached by index below,
      // up to entries[3].
      ASSERT_EQ(entries.size(), 4);
      EXPECT_EQ(entries[0]->isEnabled(), !c.deliveryFixed);
      EXPECT_EQ(entries[1]->isEnabled(), !c.deliveryFixed);
      EXPECT_EQ(entries[3]->isVisible(), c.deliveryFixed);
      // A stored route alone is not enough, as it may belong to another waveform, so the expected
      // chip text must name a relay too. c.route is tested first because it is null for allcall
      // and groups.
      const bool relayed = !c.routes.isEmpty() && c.route && QString::fromUtf8(c.route).contains("via");
      if (relayed) {
        EXPECT_EQ(entries[3]->text(),
                  "Through a relay it goes Live — a relayed message cannot be acknowledged packet by packet.");
      } else if (c.deliveryFixed) {
        EXPECT_EQ(entries[3]->text(), c.peer == "allcall"
                                          ? "Allcall is always Live — there is nobody in particular to acknowledge it."
                                          : "Group traffic is always Live — there is nobody in particular to "
                                            "acknowledge it.");
      }
      // The tick must agree with the chip's words, not with the configuration: in the relayed case
      // with verifiedChosen the running configuration holds verified, yet Live is the entry
      // ticked.
      EXPECT_EQ(entries[0]->isChecked(), QString::fromUtf8(c.delivery) == "Live");
      EXPECT_EQ(delivery->toolTip(), relayed           ? "Delivery: Live (through a relay)"
                                     : c.deliveryFixed ? "Delivery: Live (fixed for this destination)"
                                                       : "Delivery for this conversation");
    }
    auto* slot = chatsChild<QToolButton>(page, "slotChip");
    // Unlike the route and delivery chips, this one is not expected to hide. Off FSQ, or with the
    // radio stopped, it reads plain "Auto" and is disabled.
    EXPECT_EQ(slot->text(), QString::fromUtf8(c.slot));
    EXPECT_EQ(slot->isEnabled(), c.slotEnabled);
    // The page refreshes on every turn that brings news: the chips say the
    // same after it, and a refresh that finds nothing new changes nothing.
    page.refresh();
    EXPECT_EQ(slot->text(), QString::fromUtf8(c.slot));
    EXPECT_EQ(slot->isEnabled(), c.slotEnabled);
    // Set up after the first refresh, so whatever it counts can come only from the second one,
    // which has nothing new to show.
    keldrin::test::ChatsEnabledChanges changes{slot, chatsChild<QPushButton>(page, "sendButton"),
                                               chatsChild<QLineEdit>(page, "composeInput"), delivery};
    page.refresh();
    EXPECT_EQ(changes.count, 0);
  }
}

TEST(ChatsChips, TipsAndLocalOnlyMenu) {
  ChatsHub h;
  chatsStore("chats/routes", QStringList{"q1aaa|fsq|n0call;q2bbb-5"});
  chatsStore("chats/local_only", QStringList{"q3ccc|local"});
  // q1aaa has no entry of its own in "chats/local_only", so this setting is what makes its chip
  // read "Local only".
  chatsStore("station/allow_relay", false);
  runRadio(h, RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  auto* route = chatsChild<CompactTextButton>(page, "routeChip");
  EXPECT_EQ(route->toolTip(), "Goes to N0CALL, who passes it to Q2BBB-5, who passes it to Q1AAA.");
  // The short wording for a narrow bar; CompactButtonShrinksToItsShortText covers how a button
  // switches to it.
  EXPECT_EQ(route->property("compactText").toString(), "Via ▾");
  auto* local = chatsChild<CompactTextButton>(page, "localOnlyChip");
  EXPECT_EQ(local->text(), "Local only ▾");
  EXPECT_EQ(local->toolTip(),
            "Following Settings → Relaying, which asks repeaters not to carry what you send.\nA message you route "
            "through a named relay, and a delivery receipt, are never marked, whatever this says.");
  // These pointers are used again after another chat is opened, so the test also relies on the
  // menu keeping its actions and only moving the tick.
  QList<QAction*> entries = local->menu()->actions();
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0]->text(), "Follow setting (Local only)");
  EXPECT_TRUE(entries[0]->isChecked());
  page.openChat("q3ccc");
  EXPECT_EQ(route->text(), "Route: Direct ▾");
  EXPECT_EQ(route->toolTip(), "Sent straight to Q3CCC. Choose a relay if they cannot hear you directly.");
  EXPECT_TRUE(entries[1]->isChecked());
  // Only the first line differs from chat to chat here; the part after the line break is the
  // caveat checked in full above.
  EXPECT_EQ(local->toolTip().section('\n', 0, 0),
            "Set for this conversation: repeaters are asked not to carry what you send to Q3CCC.");
  // A value comes back only for a conversation with its own mark, and the upper-case name finds
  // the entry stored as "q3ccc". For q1aaa the result is nullopt although the chip reads "Local
  // only": that wording came from the setting, not from a mark.
  EXPECT_EQ(page.localOnlyForSend("Q3CCC"), std::optional<bool>(true));
  EXPECT_EQ(page.localOnlyForSend("q1aaa"), std::nullopt);
  // The route comes back as the hops alone, without the peer and waveform it is stored with.
  EXPECT_EQ(page.standingRoute("q1aaa"), "n0call;q2bbb-5");
  h.add(chatRow("c1", 1700000000000, "q1aaa", "ab1cd", "via the relay please"));
  page.refresh();
  page.openChat("q1aaa");
  // Lets pending layout and paint work run before the bubbles are counted and the page is grabbed.
  QApplication::processEvents();
  EXPECT_EQ(keldrin::test::chatsThreadTexts(page, "bubbleBody").size(), 1);
  const QImage image = page.grab().toImage();
  EXPECT_GE(keldrin::test::chatsColours(image), 4);
  // The picture goes to KELDRIN_BINARY_DIR, or to the temporary directory when that is unset;
  // failing to write it fails the test.
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(QDir(dir).filePath("chats_compose_chips.png")));
}

TEST(ChatsChips, DeliveryChoiceStaysWithItsConversationForThePageLife) {
  ChatsHub h;
  chatsStore("ax1200/default_delivery", 1);
  runRadio(h, RadioTechnology::Ax1200);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  auto* delivery = chatsChild<QToolButton>(page, "deliveryChip");
  ASSERT_EQ(delivery->text(), "Live");
  EXPECT_FALSE(page.verifiedDeliverySelected());
  delivery->menu()->actions()[1]->trigger();  // the operator picks Verified
  EXPECT_EQ(delivery->text(), "Verified");
  EXPECT_TRUE(delivery->menu()->actions()[1]->isChecked());
  EXPECT_TRUE(page.verifiedDeliverySelected());
  // The pick belongs to q1aaa alone: q2bbb still reads Live, and coming back under the upper-case
  // name finds Verified again.
  page.openChat("q2bbb");
  EXPECT_EQ(delivery->text(), "Live");
  page.openChat("Q1AAA");
  EXPECT_EQ(delivery->text(), "Verified");
  // Allcall is fixed to Live, so the answer is false even while q1aaa's pick of Verified is
  // remembered.
  page.openChat("allcall");
  EXPECT_FALSE(page.verifiedDeliverySelected());
  runRadio(h, RadioTechnology::Fsq);
  page.refresh();
  EXPECT_FALSE(delivery->isVisible());
}

TEST(ChatsChips, SlotChipNamesPinnedAndBroadcastSlots) {
  ChatsHub h;
  runRadio(h, RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  auto* slot = chatsChild<QToolButton>(page, "slotChip");
  page.openChat("allcall");
  // Only the start is compared, so the test does not depend on which slot is picked for
  // broadcasts.
  EXPECT_TRUE(slot->text().startsWith("Auto · Slot ")) << slot->text().toStdString();
  EXPECT_TRUE(slot->toolTip().startsWith("Which slot your broadcasts go out on")) << slot->toolTip().toStdString();
  page.openChat("#net");
  EXPECT_TRUE(slot->toolTip().startsWith("Which slot messages to this station go out on"));
  // Slots count from 0 here and from 1 on the chip, so pinning 2 must read "Slot 3".
  h.hub->pinSlot("q1aaa", 2);
  page.openChat("q1aaa");
  EXPECT_TRUE(slot->isEnabled());
  const QString pinned = slot->text();
  EXPECT_TRUE(pinned.startsWith("Pinned · Slot 3 (")) << pinned.toStdString();
  EXPECT_TRUE(pinned.endsWith(" Hz)") || pinned.endsWith(")")) << pinned.toStdString();
  // With the radio stopped the chip falls back to a disabled "Auto", although q1aaa, which was
  // pinned, is still the open chat.
  runRadio(h, std::nullopt);
  page.refresh();
  EXPECT_EQ(slot->text(), "Auto");
  EXPECT_FALSE(slot->isEnabled());
}

TEST(ChatsRoutes, PageReadsRoutesBackAfterAProfileSwitch) {
  ChatsHub h;
  // Profiles have to be set up before the settings are stored, so that the routes belong to the
  // profile the test returns to at the end.
  ASSERT_TRUE(tandrel::desktop::profiles::initialize({}));
  // The first entry is in capitals and names no waveform, yet it is read as q1aaa's route through
  // q2bbb. The other two name the station's own call, AB1CD, as relay or as peer, and have no
  // effect: the second does not replace the first, and ab1cd gets no route.
  chatsStore("chats/routes", QStringList{"Q1AAA|Q2BBB", "q1aaa|fsq|ab1cd", "ab1cd|fsq|q2bbb"});
  chatsStore("chats/local_only", QStringList{"q1aaa|LOCAL"});
  runRadio(h, RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  EXPECT_EQ(page.standingRoute("q1aaa"), "q2bbb");
  EXPECT_EQ(page.standingRoute("ab1cd"), "");
  const QString first = tandrel::desktop::profiles::activeId();
  const QString second = tandrel::desktop::profiles::create(QStringLiteral("Portable"));
  ASSERT_FALSE(second.isEmpty());
  ASSERT_TRUE(tandrel::desktop::profiles::activate(second));
  // The page takes up the new profile's settings here. That profile has no routes or marks, so
  // those of the first must be gone from the page too.
  page.reloadForProfile();
  EXPECT_EQ(page.standingRoute("q1aaa"), "");
  EXPECT_EQ(page.localOnlyForSend("q1aaa"), std::nullopt);
  ASSERT_TRUE(tandrel::desktop::profiles::activate(first));
  page.reloadForProfile();
  // Coming back also shows that the time spent in the empty profile did not wipe what the first
  // one had stored.
  EXPECT_EQ(page.standingRoute("q1aaa"), "q2bbb");
  EXPECT_EQ(page.localOnlyForSend("q1aaa"), std::optional<bool>(true));
}

TEST(ChatsComposeBox, UpAndDownRecallSentLinesAndKeepTheTypedOne) {
  ChatsHub h;
  // The newest line is last, so the first Up gives "second" and the next one "first".
  chatsStore("chats/compose_history", QStringList{"first", "second"});
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q1aaa");
  auto* box = chatsChild<QLineEdit>(page, "composeInput");
  box->setText("half typed");
  typeKey(box, Qt::Key_Up);
  EXPECT_EQ(box->text(), "second");
  // The cursor goes to the end of the recalled line, which is 6 characters long.
  EXPECT_EQ(box->cursorPosition(), 6);
  // Arrows with Shift or Ctrl are not the history's, even where a recall
  // would move either way.
  for (const auto& [key, modifier] : {std::pair{Qt::Key_Up, Qt::ShiftModifier}, std::pair{Qt::Key_Up, Qt::ControlModifier},
                                      std::pair{Qt::Key_Down, Qt::ShiftModifier},
                                      std::pair{Qt::Key_Down, Qt::ControlModifier}}) {
    typeKey(box, key, modifier);
    EXPECT_EQ(box->text(), "second") << key << " " << modifier;
  }
  typeKey(box, Qt::Key_Up);
  EXPECT_EQ(box->text(), "first");
  typeKey(box, Qt::Key_Up);  // the oldest: nothing further
  EXPECT_EQ(box->text(), "first");
  // Two steps down from the oldest line: "first" to "second", then past the newest to the unsent
  // text.
  typeKey(box, Qt::Key_Down);
  typeKey(box, Qt::Key_Down);
  EXPECT_EQ(box->text(), "half typed");
  // Qt sets KeypadModifier on arrow keys from the keypad, and on macOS on ordinary arrows as well,
  // so it must not count as a modifier that turns recall off.
  typeKey(box, Qt::Key_Up, Qt::KeypadModifier);
  EXPECT_EQ(box->text(), "second");
}

TEST(ChatsComposeBox, PeerHeaderClickOpensTheStationOnlyForAStation) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  QStringList asked;
  QObject::connect(&page, &ChatsPage::stationInfoRequested, &page, [&](const QString& s) { asked << s; });
  auto* header = chatsChild<QLabel>(page, "peerHeader");
  auto click = [&] {
    // Only a release is sent, without a press, so the header has to act on the release.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    return QCoreApplication::sendEvent(header, &release);
  };
  page.openChat("allcall");
  click();
  page.openChat("q1aaa");
  click();
  // Both clicks are covered by one comparison: allcall must add nothing, and q1aaa exactly one
  // request.
  EXPECT_EQ(asked, QStringList{"q1aaa"});
}

TEST(ChatsComposeBox, CompactButtonShrinksToItsShortText) {
  // Qt needs an application object before the first widget is built, and this test makes no hub or
  // page.
  keldrin::test::chatsApp();
  CompactTextButton button;
  button.setText("📎 Files ▾");
  const QSize full = button.sizeHint();
  EXPECT_EQ(button.minimumSizeHint(), full);  // no compact text: never compacts
  CompactTextButton::setCompactText(&button, "📎 ▾");
  const QFontMetrics metrics(button.font());
  // Only the text may shrink, with the padding kept. If the long text were 70 pixels wide and the
  // short one 30, the minimum would be 40 below the full width.
  EXPECT_EQ(button.minimumSizeHint().width(),
            full.width() - (metrics.horizontalAdvance("📎 Files ▾") - metrics.horizontalAdvance("📎 ▾")));
  EXPECT_EQ(button.minimumSizeHint().height(), full.height());
  // The minimum width has no room for the long text, so the button must change to the short one,
  // and change back once it has its full width again.
  button.resize(button.minimumSizeHint());
  EXPECT_TRUE(button.compacted());
  const QImage squeezed = button.grab().toImage();
  button.resize(full);
  EXPECT_FALSE(button.compacted());
  EXPECT_LT(squeezed.width(), button.grab().toImage().width());
}
}  // namespace
