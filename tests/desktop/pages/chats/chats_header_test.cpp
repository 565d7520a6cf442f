/*
 * Checks what the chats page says about the open conversation and how much work a refresh does to
 * keep it current. Text functions are called directly with fixed inputs; the widget tests build a
 * page on a test hub, open a conversation, change rows or settings, refresh, and read the header's
 * widgets by object name. Event filters and a scan counter, set up before the change under test,
 * show whether a refresh did work or left the widgets alone. The closing tests cover the wording
 * of messages by command and the click on the peer's name.
 */
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QSettings>
#include <QToolButton>

#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/engine/words/capability_words.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/pages/chats/chats_test_support.h"
#include "tests/desktop/profile/settings_lock_holder.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

TEST(ChatsHeader, HeardPartOfTheHeader) {
  // A fixed clock instead of the current time, so the ages in the expected texts come out the same
  // on each run.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000);
  HeardStation station;
  station.call = "w1aw";
  // Ten minutes before now. The two relay times below lie on either side of it: an hour ago is
  // older than this hearing and must not appear, one minute ago is newer and must lead the line.
  station.last_heard = WallTime(std::chrono::milliseconds(1'780'000'000'000 - 600'000));
  station.last_snr_db = -7.4;
  const QDateTime older = now.addSecs(-3600);
  const QDateTime newer = now.addSecs(-60);
  struct Case {
    const char* name;
    const HeardStation* station;
    bool recent;
    bool earlier;
    // A default QDateTime is null and stands for no relayed arrival.
    QDateTime relayedAt;
    QString text;
  };
  const std::vector<Case> cases = {
      {"nothing known", nullptr, false, false, {}, ""},
      {"heard directly", &station, true, false, {}, "signal -7 dB · heard here 10 min ago"},
      {"inactive and from an earlier session", &station, false, true, {},
       "signal -7 dB · heard here 10 min ago · Inactive · earlier session"},
      {"direct hearing newer than the relay", &station, true, false, older, "signal -7 dB · heard here 10 min ago"},
      {"relayed arrival newer", &station, true, false, newer,
       "1 min ago via Q1AAA · signal -7 dB · heard here 10 min ago"},
      {"only relayed", nullptr, false, false, newer, "1 min ago via Q1AAA"},
  };
  for (const auto& c : cases) {
    // The relay's name is passed in each case, so the first three rows also prove that a name
    // without a time adds nothing to the line.
    EXPECT_EQ(heardHeaderText(c.station, c.recent, c.earlier, c.relayedAt, "Q1AAA", now), c.text) << c.name;
  }
  // With no station and an empty relay name the tip still has both parts: the relayed arrival
  // first, the statement about direct hearing last.
  EXPECT_TRUE(heardHeaderToolTip(nullptr, false, false, newer, QString()).endsWith("Not heard directly by this receiver."));
  EXPECT_TRUE(heardHeaderToolTip(nullptr, false, false, newer, QString()).startsWith("Last reached you via a relay:"));
}

// Gives the label exactly the room of each expected text, from the longest down, and reads back
// what it chose. The age goes first; when that is not enough, the last capability is folded into a
// count and the age returns if it now fits, so a narrower label can show the age again.
TEST(ChatsHeader, TheLineDropsDetailInItsOrder) {
  // Comes before the label because Qt allows no widget without a QApplication.
  keldrin::test::chatsApp();
  HeaderMetaLabel label;
  label.show();
  label.setLine("heard 5 min ago · ", {"verified chat", "shared files", "mailbox and letters service"}, "2 h old", "");
  const QFontMetrics fm(label.font());
  auto at = [&](const QString& text) {
    // One pixel more than the wanted text measures: enough for this step, too little for the
    // longer one before it.
    label.resize(fm.horizontalAdvance(text) + 1, 20);
    return label.shownText();
  };
  const QString lead = "heard 5 min ago · ";
  const std::vector<QString> steps = {lead + "verified chat, shared files, mailbox and letters service · 2 h old",
                                      lead + "verified chat, shared files, mailbox and letters service",
                                      lead + "verified chat, shared files +1 more · 2 h old",
                                      lead + "verified chat, shared files +1 more",
                                      lead + "verified chat +2 more · 2 h old",
                                      lead + "verified chat +2 more"};
  for (const QString& step : steps) EXPECT_EQ(at(step), step);
  // The loop ended on the narrowest step, so the property must hold that text and not one left
  // from a wider size.
  EXPECT_EQ(label.property("shownText").toString(), steps.back());
  // Exactly the width of the shortest capability text, without the spare pixel used above. The
  // heard part gives way as a whole while the capability and its count stay.
  label.resize(fm.horizontalAdvance("verified chat +2 more"), 20);
  EXPECT_EQ(label.shownText(), "verified chat +2 more");  // no pixel left for the heard part
}

// Opens a station first and unfolds its capability detail, so the switch to allcall has something
// to take back: the button must be hidden and unchecked, the detail closed and the line emptied.
// The group is then opened from allcall and must stay just as bare.
TEST(ChatsHeader, AllcallAndGroupsShowNoStationFacts) {
  keldrin::test::ChatsHub h;
  ChatsPage& page = h.makePage();
  page.show();
  auto* info = keldrin::test::chatsChild<QToolButton>(page, "peerCapabilityInfo");
  page.openChat("w1aw");
  EXPECT_TRUE(info->isVisible());
  info->setChecked(true);
  EXPECT_TRUE(keldrin::test::chatsChild<QLabel>(page, "peerCapabilityDetail")->isVisible());
  // The hub holds nothing about this station, so the line falls back to the wording for unknown
  // capabilities instead of staying empty.
  EXPECT_EQ(keldrin::test::chatsChild<HeaderMetaLabel>(page, "peerMeta")->text(), capabilityNotKnownLine());
  for (const char* peer : {"allcall", "#club"}) {
    page.openChat(peer);
    EXPECT_FALSE(info->isVisible()) << peer;
    EXPECT_FALSE(info->isChecked()) << peer;
    EXPECT_FALSE(keldrin::test::chatsChild<QLabel>(page, "peerCapabilityDetail")->isVisible());
    EXPECT_EQ(keldrin::test::chatsChild<HeaderMetaLabel>(page, "peerMeta")->text(), "") << peer;
    EXPECT_FALSE(keldrin::test::chatsChild<QLabel>(page, "peerLinkBadge")->isVisible());
  }
}

// The header names the station's newest relayed arrival; refreshes after
// rows that are none walk none of the station's rows for it.
TEST(ChatsHeader, TheNewestRelayedArrivalIsFollowedWithoutWalkingTheStation) {
  keldrin::test::ChatsHub h;
  constexpr std::int64_t kAt = 1'780'000'000'000;
  // Forty direct rows, one second apart, end at +39 s. The relayed row added after them at +50 s
  // is newer than all of them.
  for (int i = 0; i < 40; ++i)
    h.add(keldrin::test::chatRow("w" + std::to_string(i), kAt + i * 1000, "w1aw", "ab1cd", "plain " + std::to_string(i)));
  // The row's source is the relay and relayed_from names the station that wrote it. That is why a
  // row sent by k1abc counts for the conversation with w1aw.
  auto relayed = [](const std::string& id, std::int64_t at, const std::string& relay) {
    SlotMessage row = keldrin::test::chatRow(id, at, relay, "ab1cd", "relayed " + id);
    row.message.relayed_from = std::string("w1aw");
    return row;
  };
  h.add(relayed("r1", kAt + 50'000, "k1abc"));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  // Text and tool tip are joined, so the relay's name counts wherever of the two it stands.
  auto header = [&page] {
    auto* meta = keldrin::test::chatsChild<HeaderMetaLabel>(page, "peerMeta");
    return meta->text() + u'|' + meta->toolTip();
  };
  EXPECT_TRUE(header().contains("K1ABC")) << header().toStdString();
  // The cases share one hub and build on each other, so their order matters. r2 at +70 s overtakes
  // r1 at +50 s; r0 at +0.5 s changes nothing shown; r2 stored again under its id as a direct row
  // hands the header back to r1; deleting r1 leaves r0, hence K9OLD.
  const struct {
    const char* what;
    std::function<void()> change;
    const char* relay;
    // Whether the change must cost a scan. An older relayed arrival does as well, although the
    // relay shown stays the same.
    bool walks;
  } cases[] = {
      {"a plain message", [&] { h.add(keldrin::test::chatRow("w40", kAt + 60'000, "w1aw", "ab1cd", "plain")); }, "K1ABC", false},
      {"a sent message", [&] { h.add(keldrin::test::chatRow("o1", kAt + 61'000, "ab1cd", "w1aw", "out")); }, "K1ABC", false},
      {"a newer relayed arrival", [&] { h.add(relayed("r2", kAt + 70'000, "n0xyz")); }, "N0XYZ", true},
      {"an older relayed arrival", [&] { h.add(relayed("r0", kAt + 500, "k9old")); }, "N0XYZ", true},
      {"the newest one no longer relayed",
       [&] { h.add(keldrin::test::chatRow("r2", kAt + 70'000, "w1aw", "ab1cd", "direct now")); }, "K1ABC", true},
      {"the newest one deleted", [&] { EXPECT_TRUE(h.hub->deleteMessage("r1")); }, "K9OLD", true},
  };
  for (const auto& c : cases) {
    // Read before the change, so a scan counts whether the change itself sets it off or the
    // refresh after it.
    const std::uint64_t scans = page.testRelayedArrivalScans();
    c.change();
    page.refresh();
    EXPECT_TRUE(header().contains(c.relay)) << c.what << ": " << header().toStdString();
    // Holds in both directions: a scan where none is due fails, and so does a missing one where
    // the newest arrival may have changed.
    EXPECT_EQ(page.testRelayedArrivalScans() > scans, c.walks) << c.what;
  }
}

// Refreshes that change nothing the header shows set nothing on it: no new
// text, "shownText" or tool tip, and no layout asked of the header row; a
// refresh that changes the line sets it as before.
TEST(ChatsHeader, AnUnchangedHeaderIsNotSetAgain) {
  keldrin::test::ChatsHub h;
  constexpr std::int64_t kAt = 1'780'000'000'000;
  SlotMessage row = keldrin::test::chatRow("r1", kAt, "k1abc", "ab1cd", "relayed r1");
  row.message.relayed_from = std::string("w1aw");
  h.add(row);
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  // Showing the page and opening the chat leave posted events behind. They are delivered here,
  // before the filters go on, or they would be counted against the refreshes.
  QApplication::processEvents();
  auto* meta = keldrin::test::chatsChild<HeaderMetaLabel>(page, "peerMeta");
  auto* badge = keldrin::test::chatsChild<QLabel>(page, "peerLinkBadge");
  // Qt posts a child's layout request to its parent widget, so the parent is where a needless
  // relayout shows.
  QWidget* head = meta->parentWidget();
  ASSERT_NE(head, nullptr);
  ASSERT_TRUE(meta->text().contains("K1ABC")) << meta->text().toStdString();
  // Adds one for each event of the three kinds and returns false, so the widget still receives the
  // event and behaves as it would without the filter.
  struct Counter : QObject {
    int layouts = 0;
    int properties = 0;
    int tips = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      layouts += event->type() == QEvent::LayoutRequest;
      properties += event->type() == QEvent::DynamicPropertyChange;
      tips += event->type() == QEvent::ToolTipChange;
      return false;
    }
  } onHead, onMeta, onBadge;
  head->installEventFilter(&onHead);
  meta->installEventFilter(&onMeta);
  badge->installEventFilter(&onBadge);
  for (int i = 0; i < 4; ++i) {
    page.refresh();
    // Layout requests are posted, not sent at once; without a turn of the event loop the count
    // would stay zero whatever the refresh did.
    QApplication::processEvents();
  }
  EXPECT_EQ(onHead.layouts, 0);
  EXPECT_EQ(onMeta.properties, 0);
  // QWidget::setToolTip() sends its change event even when the text is the same, so zero means the
  // page did not call it at all.
  EXPECT_EQ(onMeta.tips, 0);
  EXPECT_EQ(onBadge.tips, 0);
  EXPECT_FALSE(badge->isVisible());
  EXPECT_EQ(meta->property("shownText").toString(), meta->shownText());

  // A newer relayed arrival changes the line: it is set, with its tool tip.
  SlotMessage newer = keldrin::test::chatRow("r2", kAt + 60'000, "n0xyz", "ab1cd", "relayed r2");
  newer.message.relayed_from = std::string("w1aw");
  h.add(newer);
  page.refresh();
  QApplication::processEvents();
  EXPECT_TRUE(meta->text().contains("N0XYZ")) << meta->text().toStdString();
  EXPECT_TRUE(meta->toolTip().contains("N0XYZ")) << meta->toolTip().toStdString();
  EXPECT_EQ(meta->property("shownText").toString(), meta->shownText());
  // Asks for at least one event, not an exact number, since one change of the line may set the
  // text, the property and the tip in separate steps.
  EXPECT_GT(onHead.layouts, 0);
  EXPECT_GT(onMeta.properties, 0);
  EXPECT_GT(onMeta.tips, 0);

  // A narrower header shows less and says so.
  const QString wide = meta->property("shownText").toString();
  // Resized directly and checked without another turn of the event loop, so the layout does not
  // get to restore the width in between.
  meta->resize(meta->fontMetrics().horizontalAdvance("MMMMMM"), meta->height());
  EXPECT_EQ(meta->property("shownText").toString(), meta->shownText());
  EXPECT_NE(meta->shownText(), wide);
  // The counters are declared after the hub and are destroyed before it; with the filters off,
  // nothing sent during the teardown reaches them.
  head->removeEventFilter(&onHead);
  meta->removeEventFilter(&onMeta);
  badge->removeEventFilter(&onBadge);
}

// The refresh sets the Actions button's and the compose chips' tips again
// each time; one unchanged sends them no change event, and a change of
// conversation that changes a tip still sets it.
// While the radio runs the page refreshes in the pump's turns: a settings
// write of this program waiting behind another program's lock does not hold
// the refresh, and the refresh after it lands reads the file again.
TEST(ChatsHeader, ARunningRadiosRefreshDoesNotWaitForAWriteBehindAnotherProgramsLock) {
  keldrin::test::ChatsHub h;
  h.runOn(RadioTechnology::Fsq);
  ASSERT_TRUE(h.hub->running());
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  QApplication::processEvents();
  const QString file = paths::configFile();
  // A write of this program lands, so the file's stamp has moved since the page read it.
  writeSettingsBehind(file, {[](QSettings& s) { s.setValue(QStringLiteral("chats/compose_history"), QStringList{"a"}); }});
  // The first write has to land before the lock is taken below, or it would be waiting behind that
  // lock too.
  settleSettingsWrites(file);
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  // Queued while the other holder has the file, so it cannot land before release().
  writeSettingsBehind(file, {[](QSettings& s) { s.setValue(QStringLiteral("station/active_min"), 30); }});
  page.noteSnapshot();
  // Read straight after the refresh: true means noteSnapshot() came back while the lock was still
  // held.
  const bool refreshedWhileHeld = other.holding();
  EXPECT_TRUE(refreshedWhileHeld);
  EXPECT_TRUE(settingsReadsPending(file));
  // Release, settle, then refresh, in this order: the write can land once the lock is gone, and
  // the next noteSnapshot() then finds nothing left to wait for.
  other.release();
  settleSettingsWrites(file);
  page.noteSnapshot();
  EXPECT_FALSE(settingsReadsPending(file));
}

// Counts tool tip events on three buttons over four refreshes with nothing changed, then closes
// the conversation and expects an event exactly where the tip's text differs.
TEST(ChatsHeader, AnUnchangedRefreshSetsNoChipsToolTipAgain) {
  keldrin::test::ChatsHub h;
  constexpr std::int64_t kAt = 1'780'000'000'000;
  h.add(keldrin::test::chatRow("m1", kAt, "w1aw", "ab1cd", "hello"));
  ChatsPage& page = h.makePage();
  page.show();
  page.openChat("w1aw");
  QApplication::processEvents();
  struct Tips : QObject {
    int changes = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      changes += event->type() == QEvent::ToolTipChange;
      return false;
    }
  };
  const char* names[] = {"actionsButton", "slotChip", "deliveryChip"};
  // Held by pointer because a QObject can be neither copied nor moved, and the installed filters
  // need addresses that stay put while the vector grows.
  std::vector<std::unique_ptr<Tips>> tips;
  std::vector<QString> before;
  for (const char* name : names) {
    auto* widget = keldrin::test::chatsChild<QToolButton>(page, name);
    tips.push_back(std::make_unique<Tips>());
    widget->installEventFilter(tips.back().get());
    before.push_back(widget->toolTip());
  }
  // No turn of the event loop is needed here: Qt sends the tool tip change from within
  // setToolTip().
  for (int i = 0; i < 4; ++i) page.refresh();
  for (std::size_t i = 0; i < tips.size(); ++i) EXPECT_EQ(tips[i]->changes, 0) << names[i];

  // No conversation open: the Actions button asks for one.
  page.openChat(QString());
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const QString now = keldrin::test::chatsChild<QToolButton>(page, names[i])->toolTip();
    // Works both ways: a tip that changed must have sent an event, and one that reads as before
    // must have sent none.
    EXPECT_EQ(tips[i]->changes > 0, now != before[i]) << names[i];
  }
  // Index 0 is the Actions button. Without this line the loop above would also pass if no tip had
  // changed.
  EXPECT_GT(tips[0]->changes, 0);
}

// The header's menu buttons carry their arrow in their own text ("Actions
// ▾"): under the application's style each shows that one alone, drawn the
// same and as wide as the same button without a menu, where the style adds
// none.
TEST(ChatsHeader, MenuButtonsShowOnlyTheArrowOfTheirText) {
  keldrin::test::ChatsHub h;
  ChatsPage& page = h.makePage();
  // Set on this page and not on the application, so the sheet goes away with the page.
  page.setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
  page.resize(1100, 700);
  page.show();
  page.openChat("w1aw");
  QApplication::processEvents();
  struct Case {
    const char* name;
    const char* arrowed;  // its text, with the arrow the Parts give it
  };
  const std::vector<Case> cases = {
      {"routeChip", "Route: Direct ▾"},
      {"localOnlyChip", "Relayable ▾"},
      {"filesButton", "📎 Files ▾"},
      {"actionsButton", "Actions ▾"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* button = keldrin::test::chatsChild<QToolButton>(page, c.name);
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), QString::fromUtf8(c.arrowed));
    ASSERT_NE(button->menu(), nullptr);
    // Picture and size hint are taken with the menu attached and again with it detached. The text
    // is the same both times, so a difference can come only from what the style adds for a menu.
    const QImage withMenu = button->grab().toImage();
    const QSize hintWithMenu = button->sizeHint();
    // Kept so it can be put back: a QToolButton does not own its menu, and setMenu(nullptr) leaves
    // it alive.
    QMenu* menu = button->menu();
    button->setMenu(nullptr);
    const QImage plain = button->grab().toImage();
    EXPECT_EQ(hintWithMenu.width(), button->sizeHint().width());
    button->setMenu(menu);
    EXPECT_TRUE(withMenu == plain) << "the style draws a menu arrow of its own beside the text's";
  }
}

}  // namespace

namespace {

TEST(ChatsBubbles, DisplayTextOfEveryKindOfMessage) {
  struct Case {
    tandrel::DirectedCommand command;
    bool incoming;
    std::string body;
    std::optional<std::string> file;
    QString text;
  };
  using C = tandrel::DirectedCommand;
  // The edges sit in the arguments. A repeat delay of 60 is used as given, 61 falls back to 15 s,
  // and a word is quoted as text to repeat. A file number of 42 is named, while 4294967296, one
  // more than 32 bits hold, is left out of the sentence. A file name turns a mailbox write into a
  // received file.
  const std::vector<Case> cases = {
      {C::None, true, "  hello  ", {}, "hello"},
      {C::SignalReport, true, "", {}, "Asked for a signal report"},
      {C::DelayedRepeat, false, "60", {}, "Asked for their last message again in 60 s"},
      {C::DelayedRepeat, false, "61", {}, "Asked for their last message again in 15 s"},
      {C::DelayedRepeat, false, "abc", {}, "You asked Q2BBB to repeat (in 15 s): abc"},  // an echo request
      {C::Alert, true, "wake", {}, "Alert: wake"},
      {C::Relay, false, "q3ccc hello there", {}, "Relay request → Q3CCC: hello there"},
      {C::Relay, false, "q3ccc", {}, "Relay request → Q3CCC"},
      {C::MailboxWrite, true, "x", std::string("a.txt"), "📄 File received [a.txt]"},
      {C::MailboxWrite, false, "note", {}, "Mailbox message: note"},
      {C::MailboxRead, true, "", std::string("zvk-lib"), "Asked to browse your shared files"},
      {C::MailboxRead, false, "", std::string("zvk-lib 42"), "Asked to download shared file #42"},
      {C::MailboxRead, false, "", std::string("zvk-lib 4294967296"), "Asked to download a shared file"},
      {C::MailboxRead, false, "", std::string("inbox"), "Asked to read [inbox] from the mailbox"},
      {C::Wake, false, "", {}, "Wake request — sound the alarm"},
  };
  for (const auto& c : cases) {
    tandrel::ConversationMessage m;
    m.command = c.command;
    m.incoming = c.incoming;
    m.body = c.body;
    m.filename = c.file;
    m.dest = "q2bbb";
    EXPECT_EQ(tandrel::desktop::message_display_text(m), c.text) << c.text.toStdString();
  }
  EXPECT_EQ(tandrel::desktop::callsign_display("allcall"), "Allcall");
  // Just the lower-case key gets the friendly name; any other spelling is treated as a callsign
  // and put in capitals.
  EXPECT_EQ(tandrel::desktop::callsign_display("Allcall"), "ALLCALL");
  EXPECT_EQ(tandrel::desktop::relay_path_prose({"q1aaa", "q2bbb"}), "Q1AAA, who passes it to Q2BBB");
}

TEST(ChatsShell, ClickingThePeerNameAsksForTheStation) {
  keldrin::test::ChatsHub h;
  tandrel::desktop::ChatsPage& page = h.makePage();
  page.show();
  QStringList asked;
  QObject::connect(&page, &tandrel::desktop::ChatsPage::stationInfoRequested, &page,
                   [&](const QString& s) { asked << s; });
  auto* name = keldrin::test::chatsChild<QLabel>(page, "peerHeader");
  // Sends a left-button release straight to the label, without a press before it; that alone has
  // to trigger the request.
  auto release = [&] {
    QMouseEvent event(QEvent::MouseButtonRelease, QPointF(2, 2), name->mapToGlobal(QPointF(2, 2)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(name, &event);
  };
  release();  // nothing open
  page.openChat("allcall");
  release();
  page.openChat("W1AW");
  release();
  // Three clicks, one request: nothing open and allcall stay silent. The station is reported by
  // its lower-case key although it was opened in capitals.
  EXPECT_EQ(asked, QStringList{"w1aw"});
}

}  // namespace
