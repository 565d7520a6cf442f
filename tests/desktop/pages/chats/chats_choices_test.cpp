// The compose bar's standing choices clicked through on a page over a real
// hub: the route menu and what a route choice sends (the relay-reply button
// is clicked in the warning's test), local-only, the FSQ slot menu, slot-hop notices, dismissing the waveform and relay warnings, and the
// squeezed chips' tooltips.

#include <QAction>
#include <QActionGroup>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include "core/fsq/fsq_engine.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/plain_text.h"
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

void hearStations(ChatsHub& h, const std::vector<std::string>& calls) { keldrin::test::chatsHear(h, calls); }

// The route menu as the operator sees it open: one line per item, "[x]" for
// a checked one, "(off)" for a disabled one, "--" for a separator.
QStringList routeMenuLines(ChatsPage& page) {
  QMenu* menu = chatsChild<QToolButton>(page, "routeChip")->menu();
  Q_EMIT menu->aboutToShow();
  QStringList lines;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      lines << "--";
      continue;
    }
    lines << (a->isChecked() ? "[x] " : "") + a->text() + (a->isEnabled() ? "" : " (off)");
  }
  return lines;
}

QAction* routeItem(ChatsPage& page, const QString& text) {
  return keldrin::test::chatsMenuItem(chatsChild<QToolButton>(page, "routeChip")->menu(), text);
}

const QString kChains = "Longer chains: type VIA1;VIA2;DEST text (off)";

TEST(ChatsRouteMenu, OffersHeardStationsAndTheStandingRoute) {
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q2bbb");
  EXPECT_EQ(routeMenuLines(page), QStringList({"[x] Direct", "--", "No other stations heard yet (off)"}));
  // Never offered: this station, the conversation itself, allcall and groups.
  hearStations(h, {"q3ccc", "ab1cd", "q2bbb", "allcall", "#net", "Q1AAA", ""});
  EXPECT_EQ(routeMenuLines(page), QStringList({"[x] Direct", "--", "via Q1AAA", "via Q3CCC", "--", kChains}));
  EXPECT_EQ(routeItem(page, "Direct")->toolTip(), tandrel::desktop::plainToolTip("Transmit straight to Q2BBB."));
  EXPECT_TRUE(routeItem(page, "via Q1AAA")->toolTip().contains("Q1AAA retransmits it to Q2BBB."))
      << routeItem(page, "via Q1AAA")->toolTip().toStdString();

  // Choosing a relay stores it for this waveform, relabels the chip and
  // sends the next chat through it.
  routeItem(page, "via Q1AAA")->trigger();
  auto* chip = chatsChild<CompactTextButton>(page, "routeChip");
  EXPECT_EQ(chip->text(), "Route: via Q1AAA ▾");
  EXPECT_EQ(AppSettings().value("chats/routes").toStringList(), QStringList{"q2bbb|fsq|q1aaa"});
  EXPECT_EQ(routeMenuLines(page), QStringList({"Direct", "--", "[x] via Q1AAA", "via Q3CCC", "--", kChains}));
  page.refresh();  // as the window does: the bar follows the running radio
  auto* input = chatsChild<QLineEdit>(page, "composeInput");
  ASSERT_TRUE(input->isEnabled());
  QTest::keyClicks(input, "hello through the hill");
  chatsChild<QPushButton>(page, "sendButton")->click();
  EXPECT_TRUE(input->text().isEmpty());
  std::string via;
  for (const auto& [id, row] : h.hub->history()) {
    if (row.message.body == "hello through the hill") via = row.message.relay_via.value_or("-");
  }
  EXPECT_EQ(via, "q1aaa");

  // Each waveform keeps its own: on AX1200 the conversation goes Direct.
  h.runOn(RadioTechnology::Ax1200);
  hearStations(h, {});
  page.refresh();
  EXPECT_EQ(chip->text(), "Route: Direct ▾");
  EXPECT_EQ(routeMenuLines(page), QStringList({"[x] Direct", "--", "No other stations heard yet (off)"}));
  h.runOn(RadioTechnology::Fsq);
  hearStations(h, {});
  page.refresh();
  // The chosen relay stays offered though it is not heard now.
  EXPECT_EQ(routeMenuLines(page), QStringList({"Direct", "--", "[x] via Q1AAA", "--", kChains}));
  routeItem(page, "Direct")->trigger();
  EXPECT_EQ(chip->text(), "Route: Direct ▾");
  EXPECT_TRUE(AppSettings().value("chats/routes").toStringList().isEmpty());
}

TEST(ChatsRouteMenu, ATwoStationRouteChecksNoItem) {
  ChatsHub h;
  chatsStore("chats/routes", QStringList{"q2bbb|fsq|q1aaa;q3ccc"});
  h.runOn(RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q2bbb");
  EXPECT_EQ(routeMenuLines(page), QStringList({"Direct", "--", "via Q1AAA", "via Q3CCC", "--", kChains}));
}

TEST(ChatsLocalOnly, TheMenuChoiceIsStoredAndDefaultRemovesIt) {
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q2bbb");
  QMenu* menu = chatsChild<QToolButton>(page, "localOnlyChip")->menu();
  Q_EMIT menu->aboutToShow();
  ASSERT_EQ(menu->actions().size(), 3);
  menu->actions()[1]->trigger();  // Local only
  EXPECT_EQ(AppSettings().value("chats/local_only").toStringList(), QStringList{"q2bbb|local"});
  EXPECT_EQ(page.localOnlyForSend("q2bbb"), std::optional<bool>(true));
  EXPECT_EQ(chatsChild<QToolButton>(page, "localOnlyChip")->text(), "Local only ▾");
  Q_EMIT menu->aboutToShow();
  EXPECT_TRUE(menu->actions()[1]->isChecked());
  menu->actions()[2]->trigger();  // Allow relay
  EXPECT_EQ(AppSettings().value("chats/local_only").toStringList(), QStringList{"q2bbb|relay"});
  EXPECT_EQ(page.localOnlyForSend("q2bbb"), std::optional<bool>(false));
  menu->actions()[0]->trigger();  // Follow setting
  EXPECT_TRUE(AppSettings().value("chats/local_only").toStringList().isEmpty());
  EXPECT_EQ(page.localOnlyForSend("q2bbb"), std::nullopt);
}

// The slot menu answered as the operator would: texts seen, item chosen.
struct SlotPick {
  QStringList seen;
  QString choose;  // the start of the item's text; empty: closed without a choice
};

void pickSlot(ChatsPage& page, SlotPick& pick) {
  ChatsPage::setMenuHookForTest([&pick](QMenu& menu) -> QAction* {
    pick.seen.clear();
    QAction* chosen = nullptr;
    for (QAction* a : menu.actions()) {
      if (a->isSeparator()) continue;
      pick.seen << (a->isChecked() ? "[x] " : "") + a->text();
      if (!pick.choose.isEmpty() && a->text().startsWith(pick.choose)) chosen = a;
    }
    return chosen;
  });
  chatsChild<QToolButton>(page, "slotChip")->click();
  ChatsPage::setMenuHookForTest(nullptr);
}

TEST(ChatsSlotMenu, PinsAndUnpinsTheConversationsSlot) {
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  const std::vector<tandrel::Slot>& plan = h.hub->engine()->plan();
  ASSERT_GE(plan.size(), 2U);
  auto pinText = [&](std::size_t i) {
    return QStringLiteral("Pin Slot %1 (%2 Hz)").arg(plan[i].index + 1).arg(QString::number(plan[i].center_hz, 'f', 0));
  };
  std::size_t anchor = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].anchor) anchor = i;
  }
  const std::size_t other = anchor == 0 ? 1 : 0;

  page.openChat("allcall");
  SlotPick pick{{}, pinText(other)};
  pickSlot(page, pick);
  ASSERT_EQ(pick.seen.size(), static_cast<qsizetype>(plan.size() + 2));
  EXPECT_EQ(pick.seen[0], "Slot for everything you send to the whole channel — allcall and your automatic soundings.");
  EXPECT_EQ(pick.seen[1], "Auto — the fldigi slot, heard by every client (recommended)");
  EXPECT_EQ(pick.seen[2 + anchor], pinText(anchor) + "  — fldigi · required for non-Keldrin stations");
  EXPECT_EQ(pick.seen[2 + other], pinText(other) + "  — only Keldrin stations will hear it");
  auto* chip = chatsChild<QToolButton>(page, "slotChip");
  EXPECT_TRUE(chip->text().startsWith(QStringLiteral("Pinned · Slot %1").arg(plan[other].index + 1)))
      << chip->text().toStdString();
  const auto& coordinator = h.hub->engine()->session().coordinator();
  EXPECT_EQ(coordinator.pinned_slot(tandrel::desktop::EngineController::coordinatorKey("allcall")),
            std::optional<std::size_t>(static_cast<std::size_t>(plan[other].index)));

  pick.choose.clear();  // closed without a choice: the pin stays, now checked
  pickSlot(page, pick);
  EXPECT_EQ(pick.seen[2 + other], "[x] " + pinText(other) + "  — only Keldrin stations will hear it");
  EXPECT_TRUE(chip->text().startsWith("Pinned"));
  pick.choose = "Auto";
  pickSlot(page, pick);
  EXPECT_FALSE(coordinator.pinned_slot(tandrel::desktop::EngineController::coordinatorKey("allcall")).has_value());
  EXPECT_TRUE(chip->text().startsWith("Auto")) << chip->text().toStdString();

  // A station's menu: no header, and only the fldigi slot is marked.
  page.openChat("q2bbb");
  pick.choose.clear();
  pickSlot(page, pick);
  ASSERT_EQ(pick.seen.size(), static_cast<qsizetype>(plan.size() + 1));
  EXPECT_EQ(pick.seen[0], "Auto — pick a clear slot (recommended)");
  EXPECT_EQ(pick.seen[1 + other], pinText(other));

  // No FSQ engine: the chip does nothing.
  h.runOn(RadioTechnology::Ax1200);
  page.refresh();
  pick.seen = QStringList{"untouched"};
  pickSlot(page, pick);
  EXPECT_EQ(pick.seen, QStringList{"untouched"});
}

TEST(ChatsSlotMenu, ASlotHopIsNotedInItsConversation) {
  ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q2bbb");
  const QString note = "Moved to Slot 3 (1875 Hz) automatically — the other station hears every slot, so nothing is "
                       "missed.";
  auto shows = [&page, &note] {
    for (const QString& text : keldrin::test::chatsPageTexts(page, true)) {
      if (text.contains(note)) return true;
    }
    return false;
  };
  page.noteSlotHop("Q3CCC", 2, 1875.0);  // not open: kept for later
  EXPECT_FALSE(shows());
  page.openChat("q3ccc");
  EXPECT_TRUE(shows());
  page.openChat("q2bbb");
  page.noteSlotHop("q2bbb", 2, 1875.0);
  EXPECT_TRUE(shows());  // the open thread is drawn again at once
}

TEST(ChatsDismiss, TheWaveformWarningWinsAndReturnsOnAnotherWaveform) {
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq);
  // Q2BBB was heard on HX48, and its newest message came through a relay.
  tandrel::SlotMessage direct =
      chatRow("d0", QDateTime::currentMSecsSinceEpoch() - 120'000, "q2bbb", "ab1cd", "direct on hx48");
  direct.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  h.add(direct);
  h.add(keldrin::test::relayedHx48Row("d1", 60'000, "q1aaa", "q2bbb", "on the other waveform"));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("q2bbb");
  auto* bar = chatsChild<QWidget>(page, "waveformMismatchBar");
  auto* note = chatsChild<QLabel>(page, "waveformMismatchNote");
  QToolButton* dismiss = keldrin::test::waveformDismissOf(page);
  ASSERT_NE(dismiss, nullptr);
  ASSERT_TRUE(bar->isVisible());
  EXPECT_TRUE(note->text().contains("through Q1AAA on HX48")) << note->text().toStdString();
  dismiss->click();  // the waveform part only
  ASSERT_TRUE(bar->isVisible());
  EXPECT_TRUE(note->text().contains("Q2BBB reached you through Q1AAA — you may not hear each other directly."))
      << note->text().toStdString();
  dismiss->click();  // now the relay part
  EXPECT_FALSE(bar->isVisible());
  page.refresh();
  EXPECT_FALSE(bar->isVisible());
  h.runOn(RadioTechnology::Ax1200);  // another selected waveform: the warning is back
  page.refresh();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(note->text().contains("on HX48")) << note->text().toStdString();
}

TEST(ChatsCompactTip, ASqueezedChipLeadsItsTooltipWithItsFullText) {
  keldrin::test::chatsApp();
  CompactTextButton chip;
  chip.setText("Route: via Q1AAA ▾");
  CompactTextButton::setCompactText(&chip, "Via ▾");
  chip.setToolTip("Goes to Q1AAA, who passes it to Q2BBB.\nA <second> line.");
  chip.show();
  auto tipAt = [&chip] {
    QToolTip::hideText();
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), chip.mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(&chip, &event);
    return QToolTip::text();
  };
  chip.resize(chip.sizeHint());
  EXPECT_EQ(tipAt(), "Goes to Q1AAA, who passes it to Q2BBB.\nA <second> line.");
  chip.resize(chip.minimumSizeHint());
  EXPECT_EQ(tipAt(), "<p><b>Route: via Q1AAA ▾</b></p>Goes to Q1AAA, who passes it to Q2BBB.<br>A &lt;second&gt; line.");
  chip.setToolTip("<b>rich</b> already");
  EXPECT_EQ(tipAt(), "<p><b>Route: via Q1AAA ▾</b></p><b>rich</b> already");
  QToolTip::hideText();
}

}  // namespace
