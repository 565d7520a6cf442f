/*
 * Checks the memory of the last text sent to a station, from which a repeat can be answered.
 * note_transmitted stores the text with its time, path, id and source, and find returns it if age,
 * path and id agree with what is asked. Times are passed in, so no test waits. SharedRepeatMemory
 * pairs such a memory with a mutex that the callers take themselves around their calls.
 */
#include "core/services/repeat_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatMemory::Clock;

// Far enough from the clock's epoch that the times taken before it, by 5 s and 10 s, stay
// positive.
const Clock::time_point repeat_t0 = Clock::time_point{} + 100000s;

TEST(RepeatMemory, BroadcastsEmptyTextsAndCase) {
  RepeatMemory memory;
  for (std::string_view station : {"allcall", "ALLCALL", "CqCqCq", ""})
    memory.note_transmitted(station, "hello", repeat_t0, "", 0, RepeatSource::fsq);
  memory.note_transmitted("Q1ABC", "", repeat_t0, "", 0, RepeatSource::fsq);
  EXPECT_EQ(memory.size(), 0u);
  memory.note_transmitted("Q1ABC", "Hello There", repeat_t0, "", 0, RepeatSource::fsq);
  // The source differs and the entry is still found, because no id is asked for. The result names
  // the source that sent the text.
  const auto found = memory.find("q1abc", repeat_t0 + 1s, "", 0, RepeatSource::ax1200);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->text, "Hello There");
  EXPECT_EQ(found->source, RepeatSource::fsq);
  memory.note_transmitted("q1AbC", "second", repeat_t0 + 2s, "", 0, RepeatSource::hx48);
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.find("Q1ABC", repeat_t0 + 2s, "", 0, RepeatSource::none)->text, "second");
}

TEST(RepeatMemory, CapacityEvictsTheOldest) {
  RepeatMemory memory;
  // s40 is stamped 5 s before the start, so the oldest entry is not the first one stored. Eviction
  // by order of insertion would remove s0 and leave s40.
  for (int i = 0; i < 128; ++i)
    memory.note_transmitted("s" + std::to_string(i), "t", repeat_t0 + std::chrono::seconds{i == 40 ? -5 : i}, "", 0,
                            RepeatSource::none);
  EXPECT_EQ(memory.size(), 128u);
  // A known station is updated in place even when the memory is full, so nothing is evicted and
  // s40 is still found.
  memory.note_transmitted("s3", "again", repeat_t0 + 200s, "", 0, RepeatSource::none);
  EXPECT_EQ(memory.size(), 128u);
  EXPECT_TRUE(memory.find("s40", repeat_t0 + 200s, "", 0, RepeatSource::none));
  memory.note_transmitted("new", "t", repeat_t0 + 201s, "", 0, RepeatSource::none);
  EXPECT_EQ(memory.size(), 128u);
  EXPECT_FALSE(memory.find("s40", repeat_t0 + 201s, "", 0, RepeatSource::none));
  EXPECT_TRUE(memory.find("new", repeat_t0 + 201s, "", 0, RepeatSource::none));
}

TEST(RepeatMemory, AgeLimitAndPrune) {
  RepeatMemory memory;
  memory.note_transmitted("q1abc", "t", repeat_t0, "", 0, RepeatSource::none);
  EXPECT_TRUE(memory.find("q1abc", repeat_t0 + 1800s, "", 0, RepeatSource::none));
  EXPECT_FALSE(memory.find("q1abc", repeat_t0 + 1800s + 1ns, "", 0, RepeatSource::none));
  EXPECT_TRUE(memory.find("q1abc", repeat_t0 - 10s, "", 0, RepeatSource::none));  // stamped later than now: young
  memory.note_transmitted("k2xyz", "t", repeat_t0 + 1801s, "", 0, RepeatSource::none);
  // q1abc is 1801 s old here and goes; k2xyz has an age of 0 and stays.
  memory.prune_expired(repeat_t0 + 1801s);
  EXPECT_EQ(memory.size(), 1u);
  RepeatMemory short_lived(60);
  short_lived.note_transmitted("q1abc", "t", repeat_t0, "", 0, RepeatSource::none);
  EXPECT_FALSE(short_lived.find("q1abc", repeat_t0 + 61s, "", 0, RepeatSource::none));
}

TEST(RepeatMemory, PathsAndIds) {
  // Paths are folded to lower case and a final -0 is dropped, unless nothing would be left. The
  // ending -10 is another one and stays.
  EXPECT_EQ(RepeatMemory::normalized_path("Q2XYZ-0"), "q2xyz");
  EXPECT_EQ(RepeatMemory::normalized_path("-0"), "-0");
  EXPECT_EQ(RepeatMemory::normalized_path("Q2XYZ-10"), "q2xyz-10");
  EXPECT_EQ(RepeatMemory::normalized_path("A1B,C2D-0"), "a1b,c2d");
  RepeatMemory memory;
  memory.note_transmitted("q1abc", "t", repeat_t0, "q2xyz", 0, RepeatSource::none);
  EXPECT_TRUE(memory.find("q1abc", repeat_t0, "Q2XYZ-0", 0, RepeatSource::none));
  EXPECT_FALSE(memory.find("q1abc", repeat_t0, "", 0, RepeatSource::none));
  memory.note_transmitted("q1abc", "t", repeat_t0, "q2xyz-1", 0, RepeatSource::none);
  // Whole paths are compared: q2xyz-1 is a prefix of q2xyz-10 and still no match.
  EXPECT_FALSE(memory.find("q1abc", repeat_t0, "Q2XYZ-10", 0, RepeatSource::none));

  struct Case {
    std::uint32_t stored_id;
    RepeatSource stored_source;
    bool found;
  };
  // The search asks for id 7 from ax1200. An equal id matches, a stored 0 matches too, and 9
  // matches when it came from fsq, since ids are compared within one source. That leaves 9 from
  // ax1200 as the one refused.
  for (const auto& c : {Case{7, RepeatSource::ax1200, true}, Case{0, RepeatSource::ax1200, true},
                        Case{9, RepeatSource::fsq, true}, Case{9, RepeatSource::ax1200, false}}) {
    RepeatMemory ids;
    ids.note_transmitted("q1abc", "t", repeat_t0, "", c.stored_id, c.stored_source);
    EXPECT_EQ(ids.find("q1abc", repeat_t0, "", 7, RepeatSource::ax1200).has_value(), c.found) << c.stored_id;
    EXPECT_TRUE(ids.find("q1abc", repeat_t0, "", 0, RepeatSource::ax1200));
  }
}

TEST(SharedRepeatMemory, TwoThreadsNoteAndFindUnderTheMutex) {
  SharedRepeatMemory shared;
  std::atomic<int> found{0};
  const auto writer = [&](RepeatSource source, std::string prefix) {
    for (int i = 0; i < 2000; ++i) {
      // Noting and pruning share one lock, so the other thread does not see the state between
      // them.
      std::lock_guard lock(shared.mutex);
      const auto now = repeat_t0 + std::chrono::milliseconds{i};
      shared.memory.note_transmitted(prefix + std::to_string(i % 200), "text " + std::to_string(i), now, "", 0,
                                     source);
      shared.memory.prune_expired(now);
    }
  };
  const auto reader = [&](std::string prefix) {
    for (int i = 0; i < 2000; ++i) {
      std::lock_guard lock(shared.mutex);
      if (shared.memory.find(prefix + std::to_string(i % 200), repeat_t0 + 3s, "", 0, RepeatSource::none)) ++found;
    }
  };
  std::thread a([&] { writer(RepeatSource::fsq, "a"); reader("b"); });
  std::thread b([&] { writer(RepeatSource::ax1200, "b"); reader("a"); });
  a.join();
  b.join();
  std::lock_guard lock(shared.mutex);
  // Each side writes 200 names, more than the capacity, and the stamps span 2 s, far below the age
  // limit. The memory is therefore full whichever thread wrote last.
  EXPECT_EQ(shared.memory.size(), 128u);
  EXPECT_GT(found.load(), 0);
  // Whatever survived is one of the texts written for that station.
  for (int i = 0; i < 200; ++i) {
    const auto match = shared.memory.find("a" + std::to_string(i), repeat_t0 + 3s, "", 0, RepeatSource::none);
    if (match) {
      // Names with the prefix a are written by the fsq writer alone, so another source would mean
      // that two entries had been mixed.
      EXPECT_EQ(match->source, RepeatSource::fsq);
      EXPECT_EQ(match->text.rfind("text ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace tandrel
