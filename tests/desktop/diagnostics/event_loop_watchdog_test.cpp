/*
 * Checks the table of slow events kept behind the free functions in `wd`. The fixture tests feed
 * it made-up durations through `record` and read it back with `offenders`, so no real time passes
 * and the figures compare exactly. The last test instead has a child process run a real event loop
 * and parses the lines it hands back.
 */
#include "desktop/diagnostics/event_loop_watchdog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>

#include <gtest/gtest.h>

#include "tests/desktop/diagnostics/watchdog_child.h"
#include "tests/support/qstring_print.h"

namespace wd = tandrel::desktop::watchdog;

namespace {

// The table outlives a single test, so it is emptied on both sides: leftovers would change the
// sizes and the ranking expected here.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { wd::reset(); }
  void TearDown() override { wd::reset(); }
};

TEST_F(Watchdog, NamesEventsAndReceivers) {
  struct Case {
    int type;
    const char* receiver;
    const char* name;
  };
  const Case cases[] = {
      {QEvent::Timer, "QTimer", "Timer @ QTimer"},
      {QEvent::MouseButtonPress, "QPushButton", "MouseButtonPress @ QPushButton"},
      // Qt names 1000 "User"; every user type reads as its offset from it.
      {1000, "Pump", "User+0 @ Pump"},
      {1005, "Pump", "User+5 @ Pump"},
      {999, "X", "event 999 @ X"},
      {QEvent::Timer, nullptr, "Timer @ (unknown)"},
  };
  for (const Case& c : cases) {
    // Without this the earlier cases' rows would stay and the size check below would fail from the
    // second case on.
    wd::reset();
    wd::record(c.type, c.receiver, 120.0);
    const auto table = wd::offenders();
    ASSERT_EQ(table.size(), 1u) << c.name;
    EXPECT_EQ(table[0].name, QString::fromLatin1(c.name));
  }
}

TEST_F(Watchdog, CountsRepeatsAndWritesTheSessionLine) {
  wd::record(QEvent::Timer, "QTimer", 120.0);
  wd::record(QEvent::Timer, "QTimer", 300.26);
  // Recorded last and only once, yet 500 beats the timer's 120 + 300.26 = 420.26, so neither
  // arrival order nor count can explain its first place.
  wd::record(QEvent::Paint, "QWidget", 500.0);
  const auto table = wd::offenders();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].name, QStringLiteral("Paint @ QWidget"));  // largest total first
  EXPECT_EQ(table[1].count, 2);
  EXPECT_DOUBLE_EQ(table[1].worstMs, 300.26);
  EXPECT_DOUBLE_EQ(table[1].totalMs, 420.26);
  // The row keeps full precision; only the text rounds to one decimal, 300.26 to 300.3 and 420.26
  // to 420.3.
  EXPECT_EQ(wd::noteLine(table[1]),
            QStringLiteral("Timer @ QTimer: 2 slow event(s) over 100 ms; worst 300.3 ms, total 420.3 ms"));
}

TEST_F(Watchdog, AnEleventhKindEvictsTheSmallestTotalOnlyWhenLonger) {
  for (int i = 0; i < 10; ++i) wd::record(1000 + i, "K", 200.0 + i);  // totals 200..209
  wd::record(2000, "K", 200.0);  // not above the smallest total: dropped
  // Reads the table anew at each call, so the same lambda serves before and after the eviction.
  auto names = [] {
    QStringList out;
    for (const auto& o : wd::offenders()) out << o.name;
    return out;
  };
  EXPECT_EQ(wd::offenders().size(), 10u);
  EXPECT_FALSE(names().contains(QStringLiteral("User+1000 @ K")));
  wd::record(2000, "K", 250.0);  // evicts User+0, the smallest
  EXPECT_EQ(wd::offenders().size(), 10u);
  EXPECT_TRUE(names().contains(QStringLiteral("User+1000 @ K")));
  EXPECT_FALSE(names().contains(QStringLiteral("User+0 @ K")));
  EXPECT_TRUE(names().contains(QStringLiteral("User+1 @ K")));
}

// The program's own event loop, in a child process (watchdog_child.cpp): a
// slot that blocks 250 ms is one offender; a slow event on a worker thread
// is not counted.
TEST(WatchdogProgram, ASlowSlotOnTheGuiThreadIsNamedAndAWorkerThreadIsNot) {
  QString failure;
  const QStringList lines = keldrin::test::watchdogChildLines("KELDRIN_WATCHDOG_CHILD", &failure);
  ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
  ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("offenders 1"));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("MetaCall @ QObject: 1 slow event(s) over 100 ms; worst ")))
      << lines[1].toStdString();
  // Takes what follows "worst " up to the next space; text that is no number converts to 0 and
  // fails the bound below.
  const double worst = lines[1].section(QStringLiteral("worst "), 1).section(' ', 0, 0).toDouble();
  EXPECT_GE(worst, 250.0);
}

}  // namespace
