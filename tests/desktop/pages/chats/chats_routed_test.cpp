// When the compose bar lets a line go: the Send button held back while an
// armed action still lacks its words, while the radio is off or no
// conversation is open, and while a relayed chat is too long for its route
// (the routed-room line under the box says by how much).

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/chats/routed_delivery.h"
#include "desktop/widgets/glyph_stand_in.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatsChild;
using keldrin::test::chatsClickActionsRow;
using keldrin::test::ChatsHub;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::RadioTechnology;
namespace d = tandrel::desktop;

// Words of that many bytes, ending in a letter so trimming keeps them all.
QString routedWords(qsizetype n) {
  QString text = QStringLiteral("Water point at the school is open until dusk, bring containers and a radio. ")
                     .repeated(10)
                     .left(n);
  if (!text.isEmpty() && text.back().isSpace()) text.back() = u'.';
  return text;
}

// The outgoing rows the hub holds.
std::size_t routedOutgoingRows(ChatsHub& h) {
  std::size_t n = 0;
  for (const auto& [id, row] : h.hub->history()) n += row.message.incoming ? 0 : 1;
  return n;
}

struct ChatsComposeGate : ::testing::Test {
  ChatsHub h;
  ChatsPage* page = nullptr;
  QLineEdit* box = nullptr;
  QPushButton* send = nullptr;
  QLabel* note = nullptr;
  void open(RadioTechnology technology, const QString& peer = QStringLiteral("q2bbb")) {
    h.runOn(technology);
    page = &h.makePage();
    page->show();
    box = chatsChild<QLineEdit>(*page, "composeInput");
    send = chatsChild<QPushButton>(*page, "sendButton");
    note = chatsChild<QLabel>(*page, "composeNote");
    page->openChat(peer);
    page->refresh();
  }
};

// Each blocked action: Send off with the blocker as its tool tip until the
// missing part is typed; a click meanwhile sends nothing.
TEST_F(ChatsComposeGate, SendWaitsForWhatAnArmedActionLacks) {
  open(RadioTechnology::Fsq);
  struct Case {
    QString row;      // empty: the mailbox read the test hook arms
    QString blocker;
    QString typed;    // typed at the end of the line, unblocking it
  };
  const std::vector<Case> cases = {
      {"Send an alert…", "Type what the alert should say — an alert needs words", "fire"},
      {"Ask them to repeat my message…", "Type the message they should repeat to everyone", "net at 8"},
      {QString(), "Type the name of the file to ask for — a request needs a file name", "minutes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocker.toStdString());
    page->openChat("q2bbb");
    page->refresh();
    if (c.row.isEmpty()) {
      QMetaObject::invokeMethod(page, "testArmMailboxRead");
    } else {
      ASSERT_TRUE(chatsClickActionsRow(*page, c.row));
    }
    EXPECT_FALSE(send->isEnabled());
    EXPECT_EQ(send->toolTip(), c.blocker);
    EXPECT_TRUE(note->text().contains(c.blocker)) << note->text().toStdString();
    const std::size_t before = routedOutgoingRows(h);
    QTest::mouseClick(send, Qt::LeftButton);
    EXPECT_EQ(routedOutgoingRows(h), before);
    // The mailbox read's caret waits inside its brackets.
    if (!c.row.isEmpty()) QTest::keyClick(box, Qt::Key_End);
    QTest::keyClicks(box, c.typed);
    EXPECT_TRUE(send->isEnabled()) << box->text().toStdString();
    EXPECT_NE(send->toolTip(), c.blocker);
    // Taking the words away blocks it again.
    for (int i = 0; i < c.typed.size(); ++i) QTest::keyClick(box, Qt::Key_Backspace);
    EXPECT_FALSE(send->isEnabled()) << box->text().toStdString();
    QTest::keyClicks(box, c.typed);
    QTest::mouseClick(send, Qt::LeftButton);
    EXPECT_EQ(routedOutgoingRows(h), before + 1) << box->text().toStdString();
    EXPECT_EQ(send->text(), "Send");
    EXPECT_TRUE(send->isEnabled());
  }
}

// Which states keep the whole compose bar shut, and what it says.
TEST_F(ChatsComposeGate, TheBarOpensOnlyWithARadioAndAConversation) {
  open(RadioTechnology::Fsq);
  struct Case {
    bool radio;
    QString peer;
    bool usable;
    QString placeholder;
    QString note;
  };
  const std::vector<Case> cases = {
      {true, "q2bbb", true, "Type a message… (#note leaves it in their mailbox)",
       "Messages wait for a clear channel before transmitting — you can cancel any time before the radio keys."},
      {true, "", false, "No conversation selected",
       "Pick a conversation on the left, or press ＋ to start one with any callsign."},
      {false, "q2bbb", false, "Radio is off",
       "The radio is off, so nothing can be sent or heard. Press Start radio in the top bar or on the Radio page, or "
       "click the strip above."},
      {false, "", false, "Radio is off",
       "The radio is off, so nothing can be sent or heard. Press Start radio in the top bar or on the Radio page, or "
       "click the strip above."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.peer + (c.radio ? " on" : " off")).toStdString());
    if (c.radio && !h.hub->running()) h.runOn(RadioTechnology::Fsq);
    if (!c.radio && h.hub->running()) h.hub->stop();
    page->openChat(c.peer);
    page->refresh();  // availability follows at the next refresh
    EXPECT_EQ(box->isEnabled(), c.usable);
    EXPECT_EQ(send->isEnabled(), c.usable);
    EXPECT_EQ(chatsChild<QToolButton>(*page, "slotChip")->isEnabled(), c.usable);
    EXPECT_EQ(chatsChild<QToolButton>(*page, "deliveryChip")->isEnabled(), c.usable);
    EXPECT_EQ(box->placeholderText(), c.placeholder);
    // Every character of the note is drawn: where no font has the ＋ that
    // names the new-conversation button, it reads as the plain plus.
    EXPECT_TRUE(tandrel::desktop::textDrawsWhole(note->text(), note->font())) << note->text().toStdString();
    EXPECT_EQ(QString(note->text()).replace(u'+', QChar(0xFF0B)), c.note);
    EXPECT_EQ(box->property("composeAction").toString(), "");
  }
}

TEST(ChatsRoutedRoom, NoteByCapacityAndFormat) {
  struct Case {
    qsizetype bytes;
    bool needsFull;
    std::optional<std::size_t> capacity;
    QString text;
    bool over;
  };
  const std::vector<Case> cases = {
      {100, false, 120, "20 of 120 bytes left for a relayed message.", false},
      {120, false, 120, "0 of 120 bytes left for a relayed message.", false},
      {121, false, 120, "Too long to relay: 121 of 120 bytes. Shorten it by 1 to send.", true},
      {130, false, 120, "Too long to relay: 130 of 120 bytes. Shorten it by 10 to send.", true},
      {10, false, std::nullopt, "", false},
      {10, true, 120,
       "Relay routes need the full chat format. On the Radio page, set AX1200 Chat format to Automatic or "
       "Full-featured.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const d::RoutedRoomNote note = d::routed_room_note(c.bytes, c.needsFull, c.capacity);
    EXPECT_EQ(note.text, c.text);
    EXPECT_EQ(note.over, c.over);
  }
}

// Which compose lines stand for a relayed chat, and of how many bytes.
TEST_F(ChatsComposeGate, WhichLinesAreARelayedChat) {
  keldrin::test::chatsStore("chats/routes", QStringList{"q4ddd|ax1200|q1aaa"});
  open(RadioTechnology::Ax1200);
  struct Case {
    QString peer;
    QString line;
    QString destination;  // empty: not a relayed chat
    qsizetype bytes;
  };
  const std::vector<Case> cases = {
      {"q2bbb", "Q1AAA;Q2BBB héllo", "q2bbb", 6},
      {"q2bbb", "Q1AAA;Q3CCC hi", "q3ccc", 2},
      {"q2bbb", "plain words", "", 0},      // no standing route
      {"q4ddd", "plain words", "q4ddd", 11},  // the standing route
      {"q4ddd", "#[qsl] thanks", "", 0},     // a mailbox note
      {"q2bbb", "Q2BBB?", "", 0},            // a directed request
      {"q2bbb", "Q1AAA;Q2BBB?", "", 0},
      {"q2bbb", "Q1AAA-16;Q2BBB hello", "", 0},  // an address problem
      {"q2bbb", "AB1CD-7;Q2BBB hello", "", 0},   // through this station
      {"q2bbb", "Q1AAA;Q3CCC;Q2BBB hi", "", 0},  // one relay only here
      {"allcall", "hello all", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.peer + ": " + c.line).toStdString());
    page->openChat(c.peer);
    page->refresh();
    box->setText(c.line);
    const auto draft = page->routedChatDraft();
    ASSERT_EQ(draft.has_value(), !c.destination.isEmpty());
    if (!draft) continue;
    EXPECT_EQ(draft->destination.toLower(), c.destination);
    EXPECT_EQ(draft->bytes, c.bytes);
  }
  // An armed action is never a relayed chat.
  page->openChat("q4ddd");
  page->refresh();
  ASSERT_TRUE(chatsClickActionsRow(*page, "Ask for a signal report"));
  EXPECT_FALSE(page->routedChatDraft().has_value());
}

// On AX1200 the line under the box counts the room a relayed message has;
// past it, Send stays off and a click sends nothing.
TEST_F(ChatsComposeGate, TheRoutedRoomLineHoldsSendBackOnAx1200) {
  open(RadioTechnology::Ax1200);
  auto* room = chatsChild<QLabel>(*page, "routedRoom");
  const std::optional<std::size_t> capacity = h.hub->axRoutedChatCapacity("q2bbb");
  ASSERT_TRUE(capacity.has_value());
  const auto c = static_cast<qsizetype>(*capacity);
  ASSERT_GT(c, 20);
  QTest::keyClicks(box, "Q1AAA;Q2BBB " + routedWords(c - 20));
  EXPECT_TRUE(room->isVisible());
  EXPECT_EQ(room->text(), QStringLiteral("20 of %1 bytes left for a relayed message.").arg(c));
  EXPECT_FALSE(room->property("over").toBool());
  EXPECT_TRUE(send->isEnabled());
  QTest::keyClicks(box, QStringLiteral(" Ask for Q4DDD."));
  QTest::keyClicks(box, routedWords(15));
  EXPECT_EQ(room->text(), QStringLiteral("Too long to relay: %1 of %2 bytes. Shorten it by 10 to send.").arg(c + 10).arg(c));
  EXPECT_TRUE(room->property("over").toBool());
  EXPECT_FALSE(send->isEnabled());
  // Refreshes meanwhile keep it off, without setting it on and off again.
  page->refresh();
  keldrin::test::ChatsEnabledChanges changes{send};
  page->refresh();
  EXPECT_FALSE(send->isEnabled());
  EXPECT_EQ(changes.count, 0);
  const std::size_t before = routedOutgoingRows(h);
  QTest::mouseClick(send, Qt::LeftButton);
  QTest::keyClick(box, Qt::Key_Return);  // Enter does not send it either
  EXPECT_EQ(routedOutgoingRows(h), before);
  for (int i = 0; i < 10; ++i) QTest::keyClick(box, Qt::Key_Backspace);
  EXPECT_EQ(room->text(), QStringLiteral("0 of %1 bytes left for a relayed message.").arg(c)) << box->text().toStdString();
  EXPECT_TRUE(send->isEnabled());
  QTest::mouseClick(send, Qt::LeftButton);
  EXPECT_EQ(routedOutgoingRows(h), before + 1);
  EXPECT_TRUE(box->text().isEmpty());
  EXPECT_TRUE(room->isHidden());
  // The sent chat in the thread and a second one too long to go, as a picture.
  QTest::keyClicks(box, "Q1AAA;Q2BBB " + routedWords(c + 12));
  EXPECT_TRUE(room->property("over").toBool());
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  const QImage shot = page->grab().toImage();
  EXPECT_GE(keldrin::test::chatsColours(shot), 4);
  EXPECT_TRUE(shot.save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/chats_routed_room.png"));
}

// The chat format older stations read cannot carry a route: the line says so.
TEST_F(ChatsComposeGate, ARouteNeedsTheFullChatFormat) {
  h.runOn(RadioTechnology::Ax1200, [](d::RadioConfig& config) { config.axProtocolPreference = 1; });
  page = &h.makePage();
  page->show();
  box = chatsChild<QLineEdit>(*page, "composeInput");
  send = chatsChild<QPushButton>(*page, "sendButton");
  page->openChat("q2bbb");
  page->refresh();
  auto* room = chatsChild<QLabel>(*page, "routedRoom");
  QTest::keyClicks(box, "Q1AAA;Q2BBB hi");
  EXPECT_EQ(room->text(), "Relay routes need the full chat format. On the Radio page, set AX1200 Chat format to "
                          "Automatic or Full-featured.");
  EXPECT_FALSE(send->isEnabled());
  box->setText("hi");  // direct: nothing to say
  EXPECT_TRUE(room->isHidden());
  EXPECT_TRUE(send->isEnabled());
}

// FSQ and HX48 set no such limit: the line stays hidden whatever is typed.
TEST(ChatsRoutedRoom, HiddenOnFsqAndHx48) {
  for (const RadioTechnology technology : {RadioTechnology::Fsq, RadioTechnology::Hx48}) {
    SCOPED_TRACE(static_cast<int>(technology));
    ChatsHub h;
    h.runOn(technology);
    ChatsPage& page = h.makePage();
    page.show();
    page.openChat("q2bbb");
    page.refresh();
    auto* box = chatsChild<QLineEdit>(page, "composeInput");
    QTest::keyClicks(box, "Q1AAA;Q2BBB " + QString(400, u'a'));
    EXPECT_TRUE(chatsChild<QLabel>(page, "routedRoom")->isHidden());
    EXPECT_TRUE(chatsChild<QPushButton>(page, "sendButton")->isEnabled());
  }
}

}  // namespace
