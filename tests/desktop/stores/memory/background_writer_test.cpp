/*
 * Runs BackgroundWriter with real jobs on its own thread and checks order, replacement by key, the
 * limit on waiting jobs, throwing jobs, draining and destruction. Work functions write to a log
 * from the writer's thread, while completions run only when the test pumps the Qt event loop. A
 * test that looks for "done" entries therefore calls drain() first and deliver() second. Gate jobs
 * keep the worker busy, so the test knows exactly what is queued behind them.
 */
#include "desktop/stores/memory/background_writer.h"

#include <QCoreApplication>
#include <QObject>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/stores/store_test_support.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;

// Holds a job on the worker until the test lets it go.
struct WriterGate {
  // Good for one run only: setting the promise a second time would throw std::future_error.
  std::promise<void> started;
  std::promise<void> release;
  // Must stay below release, since members are initialised in declaration order and this one takes
  // its future from that promise.
  std::shared_future<void> released = release.get_future().share();
  std::function<bool()> work(bool result = true) {
    // The job keeps a pointer to the gate, so the gate has to live until the job has returned.
    return [this, result] {
      started.set_value();
      released.wait();
      return result;
    };
  }
};

class BackgroundWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  // Completions arrive through the event loop.
  void deliver() {
    // Does not wait for the worker: a completion not yet posted is missed. Several passes also
    // pick up events posted while an earlier pass ran.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  void record(const std::string& what) {
    // Work calls this on the writer's thread and completions call it on the test's, hence the
    // lock.
    std::lock_guard lock(mutex_);
    log_.push_back(what);
  }
  std::vector<std::string> log() {
    // Returns a copy taken under the lock, so a test can walk it while jobs go on recording.
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::function<bool()> logs(const std::string& what, bool result = true) {
    return [this, what, result] {
      record("work " + what);
      return result;
    };
  }
  std::function<void(bool)> completes(const std::string& what) {
    return [this, what](bool ok) { record("done " + what + (ok ? " ok" : " failed")); };
  }
  QObject context_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(BackgroundWriterTest, WaitingJobIsReplacedByKeyAndOnlyTheNewestCompletes) {
  BackgroundWriter writer(&context_);
  WriterGate gate;
  ASSERT_TRUE(writer.submit("busy", gate.work(), completes("busy")));
  // Without this wait "busy" might still be queued, and the later submit under its key would
  // replace it instead of lining up behind it.
  gate.started.get_future().wait();
  ASSERT_TRUE(writer.submit("file", logs("first"), completes("first")));
  ASSERT_TRUE(writer.submit("other", logs("other"), completes("other")));
  // Takes over the place of "first", ahead of "other". Neither the work nor the completion of
  // "first" runs.
  ASSERT_TRUE(writer.submit("file", logs("second", false), completes("second")));
  // The key of the job now running is queued anew, behind it.
  ASSERT_TRUE(writer.submit("busy", logs("busy again"), completes("busy again")));
  gate.release.set_value();
  writer.drain();
  // The gate's work records nothing, and no completion shows yet because the event loop has not
  // been pumped.
  EXPECT_EQ(log(), (std::vector<std::string>{"work second", "work other", "work busy again"}));
  deliver();
  std::vector<std::string> done;
  for (const std::string& entry : log()) {
    if (entry.rfind("done", 0) == 0) done.push_back(entry);
  }
  EXPECT_EQ(done, (std::vector<std::string>{"done busy ok", "done second failed", "done other ok",
                                            "done busy again ok"}));
}

TEST_F(BackgroundWriterTest, AtMostSixtyFourWaitWhileOneRuns) {
  BackgroundWriter writer(&context_);
  WriterGate running;
  WriterGate first_waiting;
  ASSERT_TRUE(writer.submit("running", running.work(), {}));
  running.started.get_future().wait();
  // A second gate at the head of the queue lets the test stop the worker again after it has taken
  // out exactly one job.
  ASSERT_TRUE(writer.submit("key-0", first_waiting.work(), {}));
  // key-0 and these 63 make 64 waiting jobs; the running one does not count.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(writer.submit("key-" + std::to_string(i), logs("k"), {})) << i;
  EXPECT_FALSE(writer.submit("key-64", logs("refused"), completes("refused")));
  EXPECT_TRUE(writer.submit("key-5", logs("replaced"), {}));  // replacing needs no room
  running.release.set_value();
  first_waiting.started.get_future().wait();  // the worker took one out
  EXPECT_TRUE(writer.submit("key-64", logs("late"), {}));
  // With key-0 running 63 were left, key-64 filled the last place, and so key-65 is turned away.
  EXPECT_FALSE(writer.submit("key-65", logs("refused"), {}));
  first_waiting.release.set_value();
  writer.drain();
  deliver();
  const auto entries = log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "work refused"), 0);
  // A refusal shows only in the return value: the completion is not called with false either.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "done refused failed"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "work replaced"), 1);
  EXPECT_EQ(entries.back(), "work late");
}

// The work runs on the writer's thread, after every job before it, and the
// call returns once it has ended: after a throw too, and after the jobs of a
// full queue, which it waits out instead of running beside them.
TEST_F(BackgroundWriterTest, RunAndWaitRunsOnTheWritersThreadBehindTheQueue) {
  BackgroundWriter writer(&context_);
  std::thread::id ranOn;
  ASSERT_TRUE(writer.submit("before", logs("before"), {}));
  // ranOn is written on the worker and read here without a lock, which works because the call
  // returns only after the work has ended.
  writer.runAndWait("close", [&] {
    ranOn = std::this_thread::get_id();
    record("work close");
  });
  EXPECT_EQ(log(), (std::vector<std::string>{"work before", "work close"}));
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // A default id belongs to no thread, so this proves that the work ran at all.
  EXPECT_NE(ranOn, std::thread::id());

  // The exception stays on the writer's side: were it to reach this call, the test would fail
  // here.
  writer.runAndWait("throws", [] { throw std::runtime_error("closing failed"); });
  // Counted once the worker is done with the job.
  writer.drain();
  EXPECT_EQ(writer.jobsThrown(), 1U);

  WriterGate running;
  ASSERT_TRUE(writer.submit("running", running.work(), {}));
  running.started.get_future().wait();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(writer.submit("key-" + std::to_string(i), logs("queued"), {})) << i;
  // From another thread, which waits for the queue while this one lets it go.
  std::thread caller([&] {
    writer.runAndWait("full", [&] {
      record(ranOn == std::this_thread::get_id() ? "work full on the writer" : "work full elsewhere");
    });
  });
  // The release may come before or after the caller reaches the queue. Either way all 64 jobs were
  // submitted earlier, so "full" has to run last.
  running.release.set_value();
  caller.join();
  const auto entries = log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "work queued"), 64);
  EXPECT_EQ(entries.back(), "work full on the writer");
}

TEST_F(BackgroundWriterTest, EmptyPartsNullContextAndIdleDrain) {
  {
    BackgroundWriter idle(&context_);
    idle.drain();  // no thread yet: returns at once
  }
  BackgroundWriter writer(&context_);
  // Empty work counts as success, so its completion receives true.
  ASSERT_TRUE(writer.submit("empty work", {}, completes("empty work")));
  ASSERT_TRUE(writer.submit("no completion", logs("no completion"), {}));
  writer.drain();
  deliver();
  auto entries = log();
  // Sorted so that the check does not depend on how work and completions interleave.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"done empty work ok", "work no completion"}));

  // Without a context the work still runs, but its completion is dropped, so the last entry
  // remains the work.
  BackgroundWriter headless(nullptr);
  ASSERT_TRUE(headless.submit("k", logs("headless", false), completes("headless")));
  headless.drain();
  deliver();
  EXPECT_EQ(log().back(), "work headless");
}

TEST_F(BackgroundWriterTest, ThrowingJobIsCountedAndReportedAsFailed) {
  BackgroundWriter writer(&context_);
  // The return type is spelled out because a lambda that only throws would deduce void and not
  // convert to std::function<bool()>.
  ASSERT_TRUE(writer.submit("throws", [] () -> bool { throw std::runtime_error("disk on fire"); },
                            completes("throws")));
  ASSERT_TRUE(writer.submit("after", logs("after"), completes("after")));
  writer.drain();
  deliver();
  EXPECT_EQ(writer.jobsThrown(), 1u);
  auto entries = log();
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(std::find(entries.begin(), entries.end(), "work after") - entries.begin()));
  EXPECT_EQ(entries, (std::vector<std::string>{"done throws failed", "done after ok"}));
}

#ifdef NDEBUG
TEST_F(BackgroundWriterTest, DrainFromInsideAJobIsRefusedInsteadOfDeadlocking) {
  BackgroundWriter writer(&context_);
  ASSERT_TRUE(writer.submit("self", [&] {
    writer.drain();
    return true;
  }, completes("self")));
  writer.drain();
  deliver();
  // The inner drain() returns and is counted, and the job goes on to succeed.
  EXPECT_EQ(writer.drainsFromJobs(), 1u);
  EXPECT_EQ(log(), std::vector<std::string>{"done self ok"});
}
#else
TEST_F(BackgroundWriterTest, DrainFromInsideAJobAsserts) {
  // This style starts the test binary afresh for the child instead of only forking, which matters
  // because other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BackgroundWriter writer(nullptr);
        writer.submit("self", [&] {
          // The assertion fires on the writer's thread and ends the whole child process; the outer
          // drain() keeps the child waiting until then.
          writer.drain();
          return true;
        }, {});
        writer.drain();
      },
      "drain called from inside a job");
}
#endif

TEST_F(BackgroundWriterTest, DestructorRunsEveryWaitingJobAndThoseSubmittedWhileItDrains) {
  // Counters, gate and thread are declared outside the writer's scope because its destructor still
  // runs jobs that use them.
  std::atomic<int> ran{0};
  std::atomic<bool> inner_accepted{false};
  WriterGate gate;
  std::thread opener;
  {
    BackgroundWriter writer(&context_);
    ASSERT_TRUE(writer.submit("gate", gate.work(), {}));
    gate.started.get_future().wait();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(writer.submit("w" + std::to_string(i), [&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
        return true;
      }, {}));
    }
    // The last waiting job submits one more while the destructor drains.
    ASSERT_TRUE(writer.submit("chain", [&] {
      inner_accepted = writer.submit("inner", [&] {
        ++ran;
        return true;
      }, {});
      return true;
    }, {}));
    opener = std::thread([&] {
      // Gives the destructor time to begin while the gate still holds the worker, so the queue is
      // full when draining starts.
      std::this_thread::sleep_for(20ms);
      gate.release.set_value();
    });
  }
  opener.join();
  EXPECT_TRUE(inner_accepted.load());
  // Ten "w" jobs and "inner" make 11; "gate" and "chain" do not count themselves.
  EXPECT_EQ(ran.load(), 11);
}

}  // namespace
}  // namespace tandrel::desktop
