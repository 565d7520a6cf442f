#include "desktop/diagnostics/thread_hold.h"

#include <QEvent>
#include <QObject>
#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/diagnostics/stack_symbols.h"
#include "tests/desktop/diagnostics/watchdog_child.h"
#include "tests/support/qstring_print.h"

namespace wd = tandrel::desktop::watchdog;

// Functions of the program's own (named) that a sample is taken in.
namespace keldrin::test {

// A sample as the handler takes one: the interrupted address first (here
// inside the function), then return addresses outwards.
[[gnu::noinline]] wd::StackSample holdSampleInner() {
  wd::StackSample sample;
  sample.frames = {reinterpret_cast<std::uintptr_t>(&holdSampleInner) + 1,
                   reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))};
  return sample;
}

[[gnu::noinline]] wd::StackSample holdSampleOuter() {
  return holdSampleInner();
}

[[gnu::noinline]] wd::StackSample holdSampleOther() {
  wd::StackSample sample;
  sample.frames = {reinterpret_cast<std::uintptr_t>(&holdSampleOther) + 1};
  return sample;
}

}  // namespace keldrin::test

namespace {

void busyFor(std::chrono::milliseconds ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end) {
  }
}

int heldMs(const QString& text) {
  const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("held it (\\d+) ms")).match(text);
  return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST(ThreadHold, NamesTheDeliveryByEventReceiverNameAndOwner) {
  struct Case {
    int type;
    const char* receiver;
    const char* objectName;
    const char* owner;
    const char* name;
  };
  const Case cases[] = {
      {QEvent::KeyPress, "QLineEdit", "composeInput", "tandrel::desktop::ChatsPage",
       "KeyPress @ QLineEdit \"composeInput\" in tandrel::desktop::ChatsPage"},
      {QEvent::Timer, "QTimer", "", nullptr, "Timer @ QTimer"},
      {QEvent::MetaCall, "QObject", "", "QFrame", "MetaCall @ QObject in QFrame"},
      {1005, nullptr, "x", nullptr, "User+5 @ (unknown) \"x\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wd::deliveryName(c.type, c.receiver, QString::fromLatin1(c.objectName), c.owner),
              QString::fromLatin1(c.name));
  }
}

TEST(ThreadHold, ShortensDemangledNames) {
  struct Case {
    const char* demangled;
    const char* shortName;
  };
  const Case cases[] = {
      {"tandrel::desktop::EngineController::pump()", "tandrel::desktop::EngineController::pump"},
      {"void QtPrivate::FunctorCall<std::integer_sequence<unsigned long>, QtPrivate::List<>, void, void "
       "(tandrel::desktop::ChatsPage::*)()>::call(void (tandrel::desktop::ChatsPage::*)(), "
       "tandrel::desktop::ChatsPage*, void**)",
       "QtPrivate::FunctorCall::call"},
      {"tandrel::desktop::ChatsPage::ChatsPage(tandrel::desktop::EngineController*, "
       "QWidget*)::$_3::operator()() "
       "const",
       "tandrel::desktop::ChatsPage::ChatsPage::<lambda>"},
      {"tandrel::desktop::ChatsPage::ChatsPage(tandrel::desktop::EngineController*, QWidget*)::{lambda()#1}::"
       "operator()() const",
       "tandrel::desktop::ChatsPage::ChatsPage::<lambda>"},
      {"tandrel::desktop::(anonymous namespace)::storePeerList(QString const&, QStringList)",
       "tandrel::desktop::storePeerList"},
      {"operator<<(QDebug, QObject const*)", "operator<<"},
      {"tandrel::Foo::operator()(int) const", "tandrel::Foo::operator()"},
      {"std::vector<int, std::allocator<int> >& tandrel::grow<int>(std::vector<int, std::allocator<int> >&)",
       "tandrel::grow"},
      {"main", "main"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wd::shortFunctionName(QString::fromLatin1(c.demangled)), QString::fromLatin1(c.shortName))
        << c.demangled;
  }
}

// Samples read as the program's own functions, innermost first; the same
// chain twice counts twice, and the most frequent comes first.
TEST(ThreadHold, SummarizesSamplesByTheProgramsOwnFunctions) {
  EXPECT_EQ(wd::stackSummary({}), QStringLiteral("no stack sample"));
  const wd::StackSample twice = keldrin::test::holdSampleOuter();
  const wd::StackSample once = keldrin::test::holdSampleOther();
  EXPECT_EQ(wd::stackSummary({once, twice, twice}),
            QStringLiteral("stack ×2: keldrin::test::holdSampleInner < keldrin::test::holdSampleOuter; "
                           "×1: keldrin::test::holdSampleOther"));
  // A sample taken inside a library names the library's function before
  // the program's own; samples in the same functions of the program go
  // together, shown with the library frame most of them were in.
  wd::StackSample inLibrary;
  inLibrary.frames = {reinterpret_cast<std::uintptr_t>(&qVersion) + 1,
                      reinterpret_cast<std::uintptr_t>(&keldrin::test::holdSampleInner) + 2, twice.frames[1]};
  EXPECT_EQ(
      wd::stackSummary({inLibrary, inLibrary, twice}),
      QStringLiteral("stack ×3: qVersion < keldrin::test::holdSampleInner < keldrin::test::holdSampleOuter"));
}

class BetweenTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    owner.setObjectName(QStringLiteral("owner"));
    input.setParent(&owner);
    input.setObjectName(QStringLiteral("composeInput"));
    wd::markTurnEnd();
  }
  // A delivery to the compose line that keeps the thread `ms` at least; how
  // long it did, measured around the watch (a loaded machine can hold a
  // busy wait well past it).
  std::chrono::steady_clock::duration keyPress(std::chrono::milliseconds ms) {
    const auto start = std::chrono::steady_clock::now();
    wd::DeliveryWatch watch(QEvent::KeyPress, "QLineEdit", &input);
    busyFor(ms);
    watch.close();
    return std::chrono::steady_clock::now() - start;
  }
  QObject owner;
  QObject input;
};

TEST_F(BetweenTurns, TheLongestEventSinceTheTurnIsNamedWithHowLongItHeld) {
  const auto short_hold = keyPress(std::chrono::milliseconds(5));
  if (short_hold < std::chrono::milliseconds(20)) {
    // Under 20 ms: not kept.
    EXPECT_TRUE(wd::betweenTurns().endsWith(QStringLiteral("no event held the thread 20 ms or more")))
        << wd::betweenTurns().toStdString();
  } else {
    // The machine held it longer: kept, at no more than it held.
    const QString held = wd::betweenTurns();
    EXPECT_TRUE(held.endsWith(QStringLiteral("no event held the thread 20 ms or more")) ||
                (heldMs(held) >= 20 &&
                 heldMs(held) <= std::chrono::ceil<std::chrono::milliseconds>(short_hold).count()))
        << held.toStdString();
  }
  keyPress(std::chrono::milliseconds(40));
  QString text = wd::betweenTurns();
  EXPECT_TRUE(text.startsWith(QStringLiteral("outside the turn"))) << text.toStdString();
  EXPECT_TRUE(text.contains(
      QStringLiteral("the longest event, KeyPress @ QLineEdit \"composeInput\" in QObject held it ")))
      << text.toStdString();
  EXPECT_GE(heldMs(text), 40) << text.toStdString();
  // A shorter one after it leaves it the longest; a longer one takes its place.
  {
    wd::DeliveryWatch watch(QEvent::Timer, "QTimer", nullptr);
    busyFor(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(wd::betweenTurns().contains(QStringLiteral("KeyPress @ QLineEdit")))
      << wd::betweenTurns().toStdString();
  {
    wd::DeliveryWatch watch(QEvent::Timer, "QTimer", nullptr);
    busyFor(std::chrono::milliseconds(80));
  }
  text = wd::betweenTurns();
  EXPECT_TRUE(text.contains(QStringLiteral("the longest event, Timer @ QTimer held it ")))
      << text.toStdString();
  EXPECT_GE(heldMs(text), 80) << text.toStdString();
  // The next turn's end starts afresh.
  wd::markTurnEnd();
  EXPECT_TRUE(wd::betweenTurns().endsWith(QStringLiteral("no event held the thread 20 ms or more")))
      << wd::betweenTurns().toStdString();
}

// The turn's own delivery ends at its mark: what it held is the turn's.
// An event the turn ran inside (a dialog's loop runs the turns) counts
// for what it held after the turn; an event inside another counts the
// outer one.
TEST_F(BetweenTurns, OnlyWhatAnEventHeldAfterTheTurnsEndIsOutsideIt) {
  {
    wd::DeliveryWatch turn(QEvent::Timer, "QTimer", nullptr);
    busyFor(std::chrono::milliseconds(40));
    wd::markTurnEnd();
  }
  EXPECT_TRUE(wd::betweenTurns().endsWith(QStringLiteral("no event held the thread 20 ms or more")))
      << wd::betweenTurns().toStdString();
  {
    wd::DeliveryWatch dialog(QEvent::MouseButtonRelease, "QPushButton", nullptr);
    busyFor(std::chrono::milliseconds(60));
    wd::markTurnEnd();
    busyFor(std::chrono::milliseconds(30));
  }
  QString text = wd::betweenTurns();
  EXPECT_TRUE(text.contains(QStringLiteral("the longest event, MouseButtonRelease @ QPushButton held it ")))
      << text.toStdString();
  EXPECT_GE(heldMs(text), 30) << text.toStdString();
  EXPECT_LT(heldMs(text), 60) << text.toStdString();
  wd::markTurnEnd();
  {
    wd::DeliveryWatch outer(QEvent::MouseButtonRelease, "QWidgetWindow", nullptr);
    busyFor(std::chrono::milliseconds(10));
    keyPress(std::chrono::milliseconds(30));
  }
  text = wd::betweenTurns();
  EXPECT_TRUE(text.contains(QStringLiteral("the longest event, MouseButtonRelease @ QWidgetWindow held it ")))
      << text.toStdString();
  EXPECT_GE(heldMs(text), 40) << text.toStdString();
}

// The program's own event loop, in a child process (watchdog_child.cpp):
// a timer slot that keeps the thread 400 ms is logged with its timer's
// name, its owner (the application) and the function the samples found; a
// slot that waits 300 ms in an event loop of its own held nothing and is
// not logged, though the slowest-events table counts it.
TEST(ThreadHoldProgram, AHeldThreadIsLoggedWithItsEventAndStackAndAWaitIsNot) {
  QString failure;
  const QStringList lines = keldrin::test::watchdogChildLines("KELDRIN_HOLD_CHILD", &failure);
  ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  const std::string all = lines.join('\n').toStdString();
  // On the terminal one short line; the details in the log.
  const QStringList slow = lines.filter(QStringLiteral("warning: slow event: "));
  ASSERT_EQ(slow.size(), 1) << all;
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^warning: slow event: Timer @ QTimer \"holdingTimer\" in "
                                                "QApplication held the window's thread \\d+ ms$"))
                  .match(slow.front())
                  .hasMatch())
      << all;
  const QStringList detailed = lines.filter(QStringLiteral("detail: slow event: "));
  ASSERT_EQ(detailed.size(), 1) << all;
  const QString& line = detailed.front();
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("^detail: slow event: Timer @ QTimer \"holdingTimer\" in "
                                        "QApplication held the window's thread (\\d+) ms"))
          .match(line);
  ASSERT_TRUE(m.hasMatch()) << all;
  EXPECT_GE(m.captured(1).toInt(), 400) << all;
  EXPECT_TRUE(line.contains(
      QRegularExpression(QStringLiteral("stack ×\\d+: (\\S.* < )?keldrin::test::holdTheWindowThread"))))
      << all;
  // Where the scheduler keeps counts, the hold says it ran all along, and
  // no more: the turns before it ran 5 ms each.
  if (std::filesystem::exists("/proc/self/schedstat")) {
    const QRegularExpressionMatch run =
        QRegularExpression(QStringLiteral("\\(running (\\d+) ms, waiting for a "
                                          "processor (\\d+) ms\\)"))
            .match(line);
    ASSERT_TRUE(run.hasMatch()) << all;
    EXPECT_GE(run.captured(1).toInt() + run.captured(2).toInt(), 300) << all;
    EXPECT_LE(run.captured(1).toInt() + run.captured(2).toInt(), m.captured(1).toInt() + 40) << all;
  }
  EXPECT_TRUE(lines.filter(QStringLiteral("MetaCall @ QObject: 1 slow event(s) over 100 ms")).size() == 1)
      << all;
  EXPECT_TRUE(lines.filter(QStringLiteral("Timer @ QTimer: 1 slow event(s) over 100 ms")).size() == 1) << all;
  // A thread that waits for events, or goes back to waiting within the
  // sampling age every 20 ms as a listening window's does, is not looked
  // at: at most once after a wake that no other followed soon, and once for
  // each turn a loaded machine made late. Looking every other tick (40 ms)
  // would be 17 in each spell.
  const QStringList late = lines.filter(QRegularExpression(QStringLiteral("^late turns \\d+$")));
  ASSERT_EQ(late.size(), 1) << all;
  const int lateTurns = late.front().mid(11).toInt();
  for (const char* spell : {"idle", "turning"}) {
    const QStringList found = lines.filter(QStringLiteral("%1 looks ").arg(QLatin1String(spell)));
    ASSERT_EQ(found.size(), 1) << spell << "\n" << all;
    const QRegularExpressionMatch looks =
        QRegularExpression(QStringLiteral("^%1 looks (\\d+) in (\\d+) ms$").arg(QLatin1String(spell)))
            .match(found.front());
    ASSERT_TRUE(looks.hasMatch()) << spell << "\n" << all;
    EXPECT_GE(looks.captured(2).toInt(), 600) << spell << "\n" << all;
    EXPECT_LE(looks.captured(1).toInt(), 2 + (spell == std::string_view("turning") ? lateTurns : 0))
        << spell << "\n" << all;
  }
}

}  // namespace
