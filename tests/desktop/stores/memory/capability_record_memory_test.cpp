/*
 * Checks how CapabilityRecordMemory keeps local records, other stations' records and arrivals in
 * one file of JSON lines: what it loads or skips, how it folds and limits arrivals, and when it
 * writes. Changes are collected in memory and reach the file through flush(), save(), some of the
 * changing calls or destruction; a second memory opened on the same path shows what got there.
 * Tests of the one-second write limit set their own clock. With a BackgroundWriter attached, a
 * write counts as done only after writer.drain() and then deliver().
 */
#include "desktop/stores/memory/capability_record_memory.h"

#include <QCoreApplication>
#include <QObject>
#include <gtest/gtest.h>

#include <future>

#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/memory/known_callsign_settings.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;

CapabilityTime cap_at(std::int64_t ms) { return CapabilityTime(std::chrono::milliseconds(ms)); }

// The defaults give a record without a counter, since 0 stands for none, and without a waveform it
// works on.
CapabilityRecord cap_record(std::uint16_t bits, std::uint8_t hops = 0, std::uint16_t counter = 0,
                            std::optional<CapabilityWaveform> on = std::nullopt) {
  CapabilityRecord r;
  r.capabilities = bits;
  r.relay_hops = hops;
  r.counter = counter;
  r.works_on = on;
  return r;
}

CapabilityArrivalEntry cap_arrival(std::int64_t ms, CapabilityWaveform w = CapabilityWaveform::fsq,
                                   bool asked = false) {
  CapabilityArrivalEntry e;
  e.when = cap_at(ms);
  e.waveform = w;
  e.asked = asked;
  // A question carries neither record nor source, so those fields keep their defaults.
  if (!asked) {
    e.record = cap_record(5, 1, 7);
    e.source = CapabilityRecordSource::presence;
  }
  return e;
}

class CapabilityMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  QString qpath() const { return QString::fromStdString(file_.string()); }
  // The writer's reports come through the event loop.
  void deliver() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  }
  // Overwrites the file, so each call starts from the given text alone.
  CapabilityRecordMemory loaded(const std::string& text) {
    write_file(file_, text);
    CapabilityRecordMemory memory(qpath());
    memory.load();
    return memory;
  }
  // Must stay above file_, whose initialiser builds its path from this folder.
  TempDir dir_{"keldrin-capability"};
  std::filesystem::path file_ = dir_ / "capability_records.jsonl";
};

TEST_F(CapabilityMemoryTest, NoFileIsAnEmptyMemory) {
  CapabilityRecordMemory memory(qpath());
  memory.load();
  for (CapabilityWaveform w : kCapabilityWaveforms) EXPECT_FALSE(memory.localRecord(w).has_value());
  EXPECT_TRUE(memory.arrivals("k1abc").empty());
  // With nothing to write, flush() reports success and creates no file.
  EXPECT_TRUE(memory.flush());
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(CapabilityMemoryTest, LocalLines) {
  struct Case {
    const char* line;
    std::uint16_t counter;
    bool fsq;
  };
  // Counters run from 1 to 999 and larger ones wrap: 1000 becomes 1 and 1998 becomes 999. Zero,
  // text and fractions are not repaired but drop the whole line. So does one bad entry: hx48 with
  // 16 hops also loses the valid fsq record beside it.
  const std::vector<Case> cases = {
      {R"({"local":true,"counter":1000,"fsq":[5,1],"hx48":null})", 1, true},
      {R"({"local":true,"counter":1998,"fsq":[5,1],"hx48":null,"ax1200":null})", 999, true},
      {R"({"local":true,"counter":0,"fsq":[5,1]})", 0, false},
      {R"({"local":true,"counter":4,"fsq":[5,1],"hx48":[5,16]})", 0, false},
      {R"({"local":true,"counter":"4","fsq":[5,1]})", 0, false},
      {R"({"local":true,"counter":4.5,"fsq":[5,1]})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const CapabilityRecordMemory memory = loaded(std::string(c.line) + "\n");
    EXPECT_EQ(memory.localCounter(), c.counter);
    EXPECT_EQ(memory.localRecord(CapabilityWaveform::fsq).has_value(), c.fsq);
    if (c.fsq) {
      // Local records have no counters of their own in the file; each takes the line's shared one.
      EXPECT_EQ(memory.localRecord(CapabilityWaveform::fsq)->counter, c.counter);
    }
    EXPECT_FALSE(memory.localRecord(CapabilityWaveform::hx48).has_value());
  }
}

TEST_F(CapabilityMemoryTest, RecordLinesAndContentForms) {
  struct Case {
    const char* content;
    bool loads;
    std::optional<CapabilityWaveform> on;
  };
  // Content is capabilities and hops, with an optional third number from 1 to 3 naming the
  // waveform: 1 gives fsq, 3 gives ax1200, and 0 or 4 rejects the line. Hops end at 15. Other
  // lengths, fractions, null and text are rejected too.
  const std::vector<Case> cases = {
      {"[5,1,3]", true, CapabilityWaveform::ax1200}, {"[5,1]", true, std::nullopt}, {"[65535,15,1]", true,
                                                                                       CapabilityWaveform::fsq},
      {"[5,1,0]", false, {}}, {"[5,1,4]", false, {}}, {"[5]", false, {}}, {"[5,1,2,0]", false, {}},
      {"[5,16]", false, {}},  {"[5.5,1]", false, {}}, {"null", false, {}}, {"\"5,1\"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The line ends in a carriage return and line feed, so the loader has to cope with both
    // endings.
    const CapabilityRecordMemory memory =
        loaded(std::string(R"({"call":"k1abc","waveform":"hx48","content":)") + c.content +
               R"(,"counter":9,"heard_counter":0,"as_of_ms":1000,"source":"answer"})" "\r\n");
    const auto found = memory.store().find("k1abc", CapabilityWaveform::hx48);
    // Stops the test on a mismatch, because the checks below dereference the result.
    ASSERT_EQ(found.has_value(), c.loads);
    if (c.loads) {
      EXPECT_EQ(found->record.works_on, c.on);
      EXPECT_EQ(found->record.counter, 9);
      EXPECT_EQ(found->as_of, cap_at(1000));
    }
  }
  // Each line breaks one rule: zero time, missing heard_counter, unknown source, waveform in
  // capitals, empty call, and a counter of 70000, which does not fit 16 bits.
  const std::vector<const char*> skipped = {
      R"({"call":"a","waveform":"fsq","content":[1,1],"counter":1,"heard_counter":0,"as_of_ms":0,"source":"answer"})",
      R"({"call":"a","waveform":"fsq","content":[1,1],"counter":1,"as_of_ms":5,"source":"answer"})",
      R"({"call":"a","waveform":"fsq","content":[1,1],"counter":1,"heard_counter":0,"as_of_ms":5,"source":"rumour"})",
      R"({"call":"a","waveform":"FSQ","content":[1,1],"counter":1,"heard_counter":0,"as_of_ms":5,"source":"answer"})",
      R"({"call":"","waveform":"fsq","content":[1,1],"counter":1,"heard_counter":0,"as_of_ms":5,"source":"answer"})",
      R"({"call":"a","waveform":"fsq","content":[1,1],"counter":70000,"heard_counter":0,"as_of_ms":5,"source":"answer"})",
  };
  for (const char* line : skipped) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(loaded(std::string(line) + "\n").store().entries().empty());
  }
}

TEST_F(CapabilityMemoryTest, ArrivalLinesFoldingAndLimits) {
  // Only the first line loads: the second is an answer without content, and the third has time
  // zero.
  const CapabilityRecordMemory asked = loaded(
      R"({"arrival":true,"call":"k1abc","waveform":"fsq","when_ms":500,"asked":true})" "\n"
      R"({"arrival":true,"call":"k1abc","waveform":"fsq","when_ms":600,"source":"answer","content":null,"counter":1})"
      "\n"
      R"({"arrival":true,"call":"k1abc","waveform":"fsq","when_ms":0,"asked":true})" "\n");
  ASSERT_EQ(asked.arrivals("k1abc").size(), 1u);
  EXPECT_TRUE(asked.arrivals("k1abc")[0].asked);

  // load() is not called, so this memory starts empty although the file still holds the lines
  // above.
  CapabilityRecordMemory memory(qpath());
  memory.noteArrival("K1ABC", cap_arrival(1'000'000));
  memory.noteArrival("k1abc", cap_arrival(1'060'000));  // 60 s: folds
  // Lookup ignores case and surrounding spaces, so all spellings of a callsign share one list.
  EXPECT_EQ(memory.arrivals(" K1abc ").size(), 1u);
  EXPECT_EQ(memory.arrivals("k1abc")[0].when, cap_at(1'060'000));
  memory.noteArrival("k1abc", cap_arrival(1'121'000));  // 61 s: stays
  memory.noteArrival("k1abc", cap_arrival(1'122'000, CapabilityWaveform::fsq, true));
  memory.noteArrival("k1abc", cap_arrival(1'123'000));  // a question in between keeps both
  memory.noteArrival("k1abc", cap_arrival(1'124'000, CapabilityWaveform::hx48));  // other waveform
  // The five are the folded pair, the one at 1'121'000, the question, the one after it and the
  // hx48 arrival.
  EXPECT_EQ(memory.arrivals("k1abc").size(), 5u);
  EXPECT_TRUE(memory.dirty());

  // Arrivals 100 s apart do not fold, so 20 separate entries meet the limit of 16. The oldest four
  // go, which leaves number 4 in front.
  for (int i = 0; i < 20; ++i) memory.noteArrival("w2xyz", cap_arrival(i * 100'000));
  const auto kept = memory.arrivals("w2xyz");
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().when, cap_at(4 * 100'000));

  // With k1abc and w2xyz already there, 254 more stations fill the memory to exactly 256.
  for (int i = 0; i < 254; ++i) memory.noteArrival("s" + std::to_string(i), cap_arrival(1));
  EXPECT_EQ(memory.arrivalStations(), 256u);
  memory.noteArrival("k1abc", cap_arrival(9'999'999));  // touched again: now the newest
  memory.noteArrival("one-more", cap_arrival(1));
  EXPECT_EQ(memory.arrivalStations(), 256u);
  EXPECT_TRUE(memory.arrivals("w2xyz").empty());  // least recently touched
  EXPECT_FALSE(memory.arrivals("k1abc").empty());

  // Saving and loading keeps the order of stations and of each station's entries.
  ASSERT_TRUE(memory.flush());
  EXPECT_FALSE(memory.dirty());
  CapabilityRecordMemory again(qpath());
  again.load();
  EXPECT_EQ(again.arrivals("k1abc"), memory.arrivals("k1abc"));
  EXPECT_EQ(again.arrivals("s0"), memory.arrivals("s0"));
  // Nothing has changed since the load, so this uses save() to force a rewrite.
  ASSERT_TRUE(again.save());
  EXPECT_EQ(read_file(file_), [&] {
    CapabilityRecordMemory copy = memory;
    copy.save();
    return read_file(file_);
  }());
  const std::string text = read_file(file_);
  // Stations are written with the least recently touched first, so reading the file from the top
  // restores the order in which they would be dropped.
  EXPECT_LT(text.find("\"call\":\"s0\""), text.find("\"call\":\"k1abc\""));
}

TEST_F(CapabilityMemoryTest, AdoptingLocalRecordsAndLearning) {
  CapabilityRecordMemory memory(qpath());
  auto clock = std::chrono::steady_clock::time_point(100s);
  // The lambda reads the test's variable, so advancing clock moves the memory's time at once.
  memory.setClock([&] { return clock; });
  memory.load();
  // Positions follow the waveforms: fsq, hx48, ax1200.
  const std::array<std::optional<CapabilityRecord>, 3> records = {cap_record(5, 1), std::nullopt,
                                                                  cap_record(9, 2, 0, CapabilityWaveform::ax1200)};
  ASSERT_TRUE(memory.adoptLocalRecords(records));
  // The starting counter is not fixed, so only its range can be checked.
  const std::uint16_t first = memory.localCounter();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 999);
  EXPECT_EQ(memory.localRecord(CapabilityWaveform::ax1200)->counter, first);
  auto other_counters = records;
  // Counters passed in do not count as a change; the memory assigns its own. Nothing is adopted or
  // written.
  other_counters[0]->counter = 77;
  const auto written = read_file(file_);
  EXPECT_FALSE(memory.adoptLocalRecords(other_counters));
  EXPECT_EQ(read_file(file_), written);

  // Starts from the highest counter, so that the next change has to wrap to 1 and skip 0, which
  // means no counter.
  write_file(file_, R"({"local":true,"counter":999,"fsq":[5,1],"hx48":null,"ax1200":null})" "\n");
  memory.load();
  // A full second after the last write, so the adoption below reaches the file at once. The later
  // steps of one second serve the same purpose.
  clock += 1s;
  auto changed = records;
  changed[1] = cap_record(1, 0);
  ASSERT_TRUE(memory.adoptLocalRecords(changed));
  EXPECT_EQ(memory.localCounter(), 1);
  EXPECT_NE(read_file(file_).find("\"counter\":1"), std::string::npos);

  clock += 1s;
  EXPECT_EQ(memory.learn("W2XYZ", CapabilityWaveform::fsq, cap_record(3, 0, 4), CapabilityRecordSource::answer,
                         cap_at(5000)),
            2);
  EXPECT_FALSE(memory.dirty());  // saved at once
  // The same content and counter again only moves as_of from 5000 to 6000. The result is 1 instead
  // of 2, and the memory is marked dirty without being written.
  EXPECT_EQ(memory.learn("w2xyz", CapabilityWaveform::fsq, cap_record(3, 0, 4), CapabilityRecordSource::answer,
                         cap_at(6000)),
            1);
  EXPECT_TRUE(memory.dirty());
  {
    CapabilityRecordMemory before(qpath());
    before.load();
    EXPECT_EQ(before.store().find("w2xyz", CapabilityWaveform::fsq)->as_of, cap_at(5000));  // only marked
  }
  clock += 1s;
  // This write also carries the as_of of 6000 that was still waiting.
  EXPECT_EQ(memory.heardCounter("n0new", CapabilityWaveform::fsq, 9, cap_at(7000)), 2);  // saves at once
  CapabilityRecordMemory again(qpath());
  again.load();
  EXPECT_EQ(again.store().find("w2xyz", CapabilityWaveform::fsq)->as_of, cap_at(6000));
  EXPECT_EQ(again.store().pending_count(), 0u);  // heard counters without a record are not kept

  StoredCapabilityRecord stored;
  stored.record = cap_record(1, 0, 5);
  stored.heard_counter = 6;
  // The station has announced counter 6 while the stored record has 5, so a newer record exists.
  EXPECT_TRUE(capabilityRecordView(CapabilityWaveform::hx48, stored).newerAnnounced);
  EXPECT_FALSE(capabilityRecordView(CapabilityWaveform::hx48, stored).noCounter);
  stored.record.counter = 0;
  stored.heard_counter = 0;
  // Zero on both sides means no counter is known, which must not read as a newer announcement.
  EXPECT_FALSE(capabilityRecordView(CapabilityWaveform::hx48, stored).newerAnnounced);
  EXPECT_TRUE(capabilityRecordView(CapabilityWaveform::hx48, stored).noCounter);
}

// The file is rewritten whole, so it is written at most once a second: a
// change sooner waits for its timer, and what is unsaved at the end is
// written when the memory goes.
TEST_F(CapabilityMemoryTest, WritesAtMostOnceASecondAndNothingIsLostAtClose) {
  auto clock = std::chrono::steady_clock::time_point(100s);
  std::string before_close;
  {
    CapabilityRecordMemory memory(qpath());
    memory.setClock([&] { return clock; });
    memory.load();
    memory.noteArrival("k1abc", cap_arrival(1000));
    // No write has gone before, so the limit does not hold this one back.
    ASSERT_TRUE(memory.flush());
    EXPECT_FALSE(memory.dirty());
    EXPECT_FALSE(memory.writeWaiting());
    const std::string first = read_file(file_);
    ASSERT_NE(first.find("\"when_ms\":1000"), std::string::npos);

    // Every kind of change within the second waits: arrivals, a record of
    // substance, new local records.
    clock += 400ms;
    memory.noteArrival("k1abc", cap_arrival(90000, CapabilityWaveform::hx48));
    EXPECT_FALSE(memory.flush());  // put off: not in the file yet
    EXPECT_EQ(memory.learn("w2xyz", CapabilityWaveform::fsq, cap_record(3, 0, 4), CapabilityRecordSource::answer,
                           cap_at(5000)),
              2);
    // True says that the records changed, not that they are in the file; the next check shows the
    // file as it was.
    EXPECT_TRUE(memory.adoptLocalRecords({cap_record(5, 1), std::nullopt, std::nullopt}));
    EXPECT_EQ(read_file(file_), first);
    EXPECT_TRUE(memory.dirty());
    EXPECT_TRUE(memory.writeWaiting());
    // The last write was at 100 s and the clock stands at 100.4 s, which leaves 600 ms.
    EXPECT_EQ(memory.writeDueIn(), 600ms);

    // Once the second is over the next flush writes everything.
    clock += 600ms;
    EXPECT_EQ(memory.writeDueIn(), 0ms);
    ASSERT_TRUE(memory.flush());
    EXPECT_FALSE(memory.dirty());
    EXPECT_FALSE(memory.writeWaiting());
    const std::string second = read_file(file_);
    EXPECT_NE(second.find("\"when_ms\":90000"), std::string::npos);
    EXPECT_NE(second.find("\"call\":\"w2xyz\""), std::string::npos);
    EXPECT_NE(second.find("\"local\":true"), std::string::npos);

    // A change after that write waits again, and the end writes it.
    clock += 10ms;
    memory.noteArrival("n0new", cap_arrival(95000));
    EXPECT_FALSE(memory.flush());
    EXPECT_TRUE(memory.writeWaiting());
    before_close = read_file(file_);
    // Proves that the arrival was still missing from the file, so that only the closing write can
    // have put it there.
    EXPECT_EQ(before_close.find("n0new"), std::string::npos);
  }
  CapabilityRecordMemory reopened(qpath());
  reopened.load();
  // The destructor wrote although 990 ms of the limit were left.
  ASSERT_EQ(reopened.arrivals("n0new").size(), 1u);
  EXPECT_EQ(reopened.arrivals("k1abc").size(), 2u);
  EXPECT_TRUE(reopened.localRecord(CapabilityWaveform::fsq).has_value());
}

// Holds a writer's thread inside a job until released.
class HeldWriter {
 public:
  // Returns only once the job occupies the thread, so whatever is submitted next has to queue.
  explicit HeldWriter(BackgroundWriter& writer) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    EXPECT_TRUE(writer.submit("held", [this, &started] {
      started.set_value();
      released_.wait();
      return true;
    }, {}));
    running.wait();
  }
  // Lets the job end even if a test leaves early; otherwise the writer's thread would wait
  // forever.
  ~HeldWriter() { release(); }
  void release() {
    // A test may release by hand before the destructor does it again, and a promise can be set
    // only once.
    if (!let_go_) release_.set_value();
    let_go_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool let_go_ = false;
};

TEST_F(CapabilityMemoryTest, WithAWriterTheRewriteWaitsThereAndNotOnTheCaller) {
  QObject context;
  BackgroundWriter writer(&context);
  {
    CapabilityRecordMemory memory(qpath());
    memory.load();
    memory.setBackgroundWriter(&writer);
    // Declared after the memory and so destroyed before it: the writer is free again when the
    // memory makes its last write.
    HeldWriter held(writer);
    memory.noteArrival("k1abc", cap_arrival(1000));
    EXPECT_EQ(memory.learn("w2xyz", CapabilityWaveform::hx48, cap_record(3, 0, 4), CapabilityRecordSource::answer,
                           cap_at(5000)),
              2);
    // Returns while the writer cannot write: the file is not there yet.
    EXPECT_FALSE(memory.flush());  // on its way, not in
    // Changes handed to the writer no longer count as dirty, although flush() stays false until
    // their write is reported.
    EXPECT_FALSE(memory.dirty());
    EXPECT_FALSE(std::filesystem::exists(file_));
    held.release();
    writer.drain();
    // The memory learns of the finished write through the event loop; drain() alone would leave it
    // unaware.
    deliver();
    EXPECT_FALSE(memory.dirty());
    EXPECT_TRUE(memory.flush());  // the writer's write is in
    const std::string written = read_file(file_);
    EXPECT_NE(written.find("\"when_ms\":1000"), std::string::npos);
    EXPECT_NE(written.find("\"call\":\"w2xyz\""), std::string::npos);
    // A change still unsaved at the end is written after the writer's.
    memory.noteArrival("n0new", cap_arrival(95000));
  }
  CapabilityRecordMemory reopened(qpath());
  reopened.load();
  EXPECT_EQ(reopened.arrivals("k1abc").size(), 1u);
  EXPECT_EQ(reopened.arrivals("n0new").size(), 1u);
  EXPECT_TRUE(reopened.store().find("w2xyz", CapabilityWaveform::hx48).has_value());
}

TEST_F(CapabilityMemoryTest, AWriteTheWriterCouldNotMakeIsMadeByTheNextFlush) {
  // The folder the file goes in is a plain file: every write fails.
  const std::filesystem::path folder = dir_ / "blocked";
  // A plain file takes the folder's name, so the target path cannot be created beneath it.
  write_file(folder, "x");
  const std::filesystem::path target = folder / "capability_records.jsonl";
  QObject context;
  BackgroundWriter writer(&context);
  auto clock = std::chrono::steady_clock::time_point(100s);
  CapabilityRecordMemory memory(QString::fromStdString(target.string()));
  memory.setClock([&] { return clock; });
  memory.load();
  memory.setBackgroundWriter(&writer);
  memory.noteArrival("k1abc", cap_arrival(1000));
  // False here means only handed over; the failure itself becomes known after the drain and
  // delivery below.
  EXPECT_FALSE(memory.save());
  writer.drain();
  deliver();
  // The reported failure makes the memory dirty again, so the change is kept for another try.
  EXPECT_TRUE(memory.dirty());
  EXPECT_TRUE(memory.writeOwed());
  EXPECT_FALSE(memory.flush());

  std::filesystem::remove(folder);
  std::filesystem::create_directories(folder);
  // Moves past the one-second limit, so the next flush() may hand the write over again.
  clock += 1s;
  // Still false, because the retry has only been handed to the writer.
  EXPECT_FALSE(memory.flush());
  writer.drain();
  deliver();
  EXPECT_FALSE(memory.dirty());
  EXPECT_FALSE(memory.writeOwed());
  EXPECT_TRUE(memory.flush());
  EXPECT_NE(read_file(target).find("\"when_ms\":1000"), std::string::npos);
  memory.setBackgroundWriter(nullptr);
}

// Forged callsigns on the air must leave every memory within its bound. The
// records go to a bare store: the memory would rewrite its file for each one.
TEST_F(CapabilityMemoryTest, ThousandsOfForgedCallsignsStayWithinEveryLimit) {
  // A file of its own; noting arrivals does not write it, so the loop stays quick.
  CapabilityRecordMemory memory(QString::fromStdString((dir_ / "soak.jsonl").string()));
  CapabilityRecordStore store;
  std::vector<KnownCallsignEntry> learned;
  for (int i = 0; i < 5000; ++i) {
    const std::string call = "x" + std::to_string(i);
    memory.noteArrival(call, cap_arrival(1000 + i));
    // The other waveform keeps this question from folding into the arrival, so each station holds
    // two entries.
    memory.noteArrival(call, cap_arrival(1000 + i, CapabilityWaveform::hx48, true));
    // The added "h" makes a callsign without a record, so its counter lands among the pending
    // ones.
    store.heard_counter(call + "h", CapabilityWaveform::hx48, 3, cap_at(1000 + i));
    // Keeps the counter within 1 to 999: i = 998 gives 999 and i = 999 gives 1 again.
    store.learn(call, CapabilityWaveform::fsq, cap_record(1, 0, static_cast<std::uint16_t>(i % 999 + 1)),
                CapabilityRecordSource::presence, cap_at(1000 + i));
    KnownCallsignEntry k;
    k.callsign = "n" + std::to_string(i);
    k.source = static_cast<KnownCallsignSource>(2);
    k.last_seen_ms = i;
    learned.push_back(k);
  }
  EXPECT_EQ(store.entries().size(), CapabilityRecordStore::kMaxRecords);
  EXPECT_LE(store.pending_count(), CapabilityRecordStore::kMaxPendingCounters);
  EXPECT_EQ(memory.arrivalStations(), CapabilityRecordMemory::kArrivalStations);
  EXPECT_EQ(memory.arrivals("x4999").size(), 2u);
  // The first station was touched longest ago, so it has been pushed out.
  EXPECT_TRUE(memory.arrivals("x0").empty());
  // All 5000 go in, and the limit shows after the trip through the stored value and back.
  EXPECT_EQ(knownCallsignEntriesFromValue(knownCallsignValue(learned)).size(), kKnownCallsignLearnedCap);
}

}  // namespace
}  // namespace tandrel::desktop
