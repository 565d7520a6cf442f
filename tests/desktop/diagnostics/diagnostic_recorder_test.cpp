/*
 * Feeds a diagnostic recorder constant levels, ramps, notes and receive attempts, then checks what
 * it holds in memory and what it writes into a bundle. Samples pass through pushAudio into a 600 s
 * ring, where device positions cut the stream into segments. Notes, emphasis rows and attempts go
 * into bounded lists beside it, and saveBundle writes the window and those lists out as a zip. Two
 * positions run through the checks: the device index, which may restart or jump, and the count of
 * samples written, which places a segment in the WAV. The bundle is read back partly byte by byte
 * and partly by python3, so the recorder's own code does not vouch for its output.
 */
#include "desktop/diagnostics/diagnostic_recorder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "desktop/diagnostics/zip_writer.h"
#include "tests/desktop/diagnostics/outside_tools.h"
#include "tests/support/qstring_print.h"
#include "tests/support/temp_dir.h"

using tandrel::desktop::DiagnosticRecorder;
using tandrel::desktop::wav_from;

namespace {

// A small rate keeps the 600 s ring small: 100 Hz is 60 000 samples.
constexpr std::uint32_t kRate = 100;

// The samples all have one level instead of a wave, so a stored value shows which block it came
// from: 0.1 is kept as 3277 and 0.2 as 6553.
std::vector<float> tone(std::size_t n, float level = 0.25f) { return std::vector<float>(n, level); }

// GoogleTest builds a new fixture for each test, so every test starts with an empty ring, no rate
// and segment number 0. The aliases of this type only give the tests their suite names. Recording
// must be switched on first, since feeds to a switched-off recorder leave nothing behind.
struct Recorder : ::testing::Test {
  DiagnosticRecorder r;
  void SetUp() override { r.setEnabled(true); }
  void TearDown() override { r.setEnabled(false); }
  // The device index is a required argument here. Tests that need audio without an index call
  // pushAudio directly and leave the last argument out.
  void push(std::size_t n, std::uint64_t device, std::uint32_t rate = kRate) {
    const auto s = tone(n);
    r.pushAudio(s.data(), n, rate, device);
  }
};

using DiagnosticRecorderFeeding = Recorder;

TEST_F(DiagnosticRecorderFeeding, EmptyOrSwitchedOffFeedsChangeNothing) {
  const auto s = tone(10);
  // Each of these three calls lacks one thing: samples, a rate, a buffer. None may set the rate,
  // because the first accepted push fixes it and a rate of 0 still means that nothing was
  // recorded.
  r.pushAudio(s.data(), 0, kRate, 0);
  r.pushAudio(s.data(), 10, 0, 0);
  r.pushAudio(nullptr, 10, kRate, 0);
  EXPECT_EQ(r.rateForTest(), 0u);
  EXPECT_FALSE(r.windowStart().isValid());
  r.setEnabled(false);
  r.pushAudio(s.data(), 10, kRate, 0);
  r.note(QStringLiteral("x"), QStringLiteral("y"));
  r.emphasis(QStringLiteral("\"a\":1"));
  r.hx48Attempt(QStringLiteral("\"b\":2"), 0, 10, true);
  // The generation has to be taken in while recording is off too: segments opened later are
  // stamped with it.
  r.beginReceiveEpoch(7, QStringLiteral("rebuilt"));
  EXPECT_EQ(r.rateForTest(), 0u);
  EXPECT_TRUE(r.notesForTest().empty());
  EXPECT_TRUE(r.emphasisForTest().empty());
  EXPECT_TRUE(r.attemptsForTest().empty());
  EXPECT_EQ(r.generationForTest(), 7u);  // the generation moves on without a note
}

TEST_F(DiagnosticRecorderFeeding, SamplesAreStoredAsSixteenBitWithTheirEnds) {
  // Values beyond full scale are clamped, and the scale is symmetric: -1.0 gives -32767, not
  // -32768. 0.5 * 32767 is 16383.5 and rounds up to 16384. NaN has no integer value to convert to,
  // so it must come out as 0.
  const std::vector<float> s = {1.5f, -1.5f, -1.0f, 0.5f, 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
  r.pushAudio(s.data(), s.size(), kRate, 0);
  EXPECT_EQ(r.windowAudioForTest(), (std::vector<std::int16_t>{32767, -32767, -32767, 16384, 0, 32767, 0}));
}

TEST_F(DiagnosticRecorderFeeding, SegmentsFollowTheDeviceNumbering) {
  r.beginReceiveEpoch(3, QString());
  push(50, 1000);
  // Continuity is judged by the device index: the first push began at 1000 and held 50 samples, so
  // 1050 is the next one expected and no new segment opens.
  push(50, 1050);  // contiguous: same segment
  auto seg = r.segmentsForTest();
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_EQ(seg[0].number, 0u);
  EXPECT_EQ(seg[0].deviceOrigin, 1000u);
  EXPECT_EQ(seg[0].length, 100u);
  EXPECT_EQ(seg[0].generation, 3u);
  // The new generation must be announced before the audio that belongs to it, as a segment carries
  // the generation current when it opens.
  r.beginReceiveEpoch(4, QStringLiteral("mode change"));
  push(20, 0);  // the rebuilt radio counts from 0 again
  push(20, 500);  // a gap
  seg = r.segmentsForTest();
  ASSERT_EQ(seg.size(), 3u);
  EXPECT_EQ(seg[1].number, 1u);
  EXPECT_EQ(seg[1].generation, 4u);
  // Written positions go on across a restart: 100 samples came before this segment, although its
  // device index is 0 again.
  EXPECT_EQ(seg[1].writtenStart, 100u);
  EXPECT_EQ(seg[2].deviceOrigin, 500u);
  // Unindexed audio continues the newest segment.
  const auto s = tone(5);
  r.pushAudio(s.data(), 5, kRate);
  // The newest segment held 20 samples, and the 5 without an index make it 25.
  EXPECT_EQ(r.segmentsForTest().back().length, 25u);
  ASSERT_FALSE(r.notesForTest().empty());
  EXPECT_EQ(r.notesForTest().back().text, QStringLiteral("receive stream restarting (generation 4): mode change"));
}

TEST_F(DiagnosticRecorderFeeding, ARateChangeEmptiesTheRingButKeepsTheNumbering) {
  push(40, 0);
  push(40, 100);
  // The 100 Hz samples cannot share a ring with 200 Hz ones, so both earlier segments, 0 and 1,
  // go. The new one is still number 2, so a number is not used twice within a recording.
  push(30, 0, 2 * kRate);
  const auto seg = r.segmentsForTest();
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_EQ(seg[0].number, 2u);
  EXPECT_EQ(r.rateForTest(), 2 * kRate);
  EXPECT_EQ(r.windowAudioForTest().size(), 30u);
}

TEST_F(DiagnosticRecorderFeeding, TheWindowStaysSixHundredSecondsAndPrunesOldSegments) {
  const auto first = tone(kRate * 100, 0.1f);
  r.pushAudio(first.data(), first.size(), kRate, 0);  // segment 0: 100 s
  // Device positions are turned into written ones when the attempt is noted, not at the save.
  // Position 10 of segment 0 therefore stays known after later audio has moved the window on.
  r.hx48Attempt(QStringLiteral("\"early\":true"), 10, kRate * 100, true);
  const auto second = tone(kRate * 550, 0.2f);
  r.pushAudio(second.data(), second.size(), kRate, 1'000'000);  // segment 1: 550 s
  // 10 000 and 55 000 samples make 65 000 written, of which the ring keeps 60 000. The window
  // starts at written sample 5 000, halfway through segment 0, which ended at 10 000.
  EXPECT_DOUBLE_EQ(r.windowSeconds(), 600.0);
  const auto audio = r.windowAudioForTest();
  ASSERT_EQ(audio.size(), kRate * 600u);
  EXPECT_EQ(audio.front(), std::int16_t(std::lround(0.1 * 32767)));  // the oldest 50 s of segment 0
  EXPECT_EQ(audio.back(), std::int16_t(std::lround(0.2 * 32767)));
  EXPECT_EQ(r.segmentsForTest().size(), 2u);  // segment 0 still reaches into the window
  // The attempt was resolved while segment 0 was live.
  ASSERT_EQ(r.attemptsForTest().size(), 1u);
  EXPECT_EQ(r.attemptsForTest()[0].writtenStart, std::optional<std::uint64_t>(10));
  const auto third = tone(kRate * 60, 0.3f);
  // Another 6 000 samples bring the total to 71 000 and the window start to 11 000. That is past
  // the end of segment 0, so it is dropped and segments 1 and 2 remain.
  r.pushAudio(third.data(), third.size(), kRate, 2'000'000);
  const auto seg = r.segmentsForTest();
  ASSERT_EQ(seg.size(), 2u);  // segment 0 ended before the window start
  EXPECT_EQ(seg[0].number, 1u);
  // An attempt from the pruned segment's start to the live one's end.
  r.hx48Attempt(QStringLiteral("\"late\":true"), 5, 2'000'000 + 10, true);
  const auto late = r.attemptsForTest().back();
  // Start and end are resolved separately. Device position 5 lay in the dropped segment and has no
  // written position left. The end is 10 samples into segment 2, which began at written sample 65
  // 000, so it becomes 65 010, and the attempt is filed under that segment.
  EXPECT_FALSE(late.writtenStart.has_value());
  EXPECT_EQ(late.writtenEnd, std::optional<std::uint64_t>(kRate * 650 + 10));
  EXPECT_EQ(late.segment, 2u);
}

// Sample n of a ramp that never repeats inside one window, as the ring
// stores it.
std::int16_t recorderRampSample(std::uint64_t n) { return static_cast<std::int16_t>(n % 30011) - 15000; }

// Dividing by 32767 undoes the recorder's scaling: a ramp value of -15000 is fed as -15000/32767
// and stored as -15000 again, so the stored window can be compared exactly, without a tolerance.
std::vector<float> recorderRamp(std::uint64_t from, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(recorderRampSample(from + i)) / 32767.0f;
  return out;
}

// The ring is fed in blocks that do not divide it, across two wraps and a
// rate change: the window and the bundle's WAV always hold exactly the
// newest samples written, oldest first, and never a sample not yet written.
TEST_F(DiagnosticRecorderFeeding, AWrappedRingHoldsTheNewestSamplesInOrder) {
  keldrin::test::TempDir dir("keldrin-recorder-wrap");
  // Both rates use the same recorder. The second pass starts with a ring full of 100 Hz samples,
  // which the rate change must empty, and that is why `written` can begin at 0 again.
  for (const std::uint32_t rate : {kRate, 2 * kRate}) {
    SCOPED_TRACE(rate);
    const std::uint64_t ringSize = std::uint64_t{rate} * DiagnosticRecorder::kWindowSeconds;
    // Serves as the device index of the next block and as the ramp position, so the feed is one
    // unbroken segment and the expected window follows from this count alone.
    std::uint64_t written = 0;
    const auto expectWindow = [&](const char* when) {
      SCOPED_TRACE(when);
      const std::uint64_t fill = std::min(written, ringSize);
      std::vector<std::int16_t> expected;
      for (std::uint64_t n = written - fill; n < written; ++n) expected.push_back(recorderRampSample(n));
      EXPECT_EQ(r.windowAudioForTest(), expected);
      // The bundle's first member is the WAV, stored: 30 + 17 bytes of local
      // header and name, then the 44 of the WAV's own header.
      const QString path = QString::fromStdString((dir / "wrap.zip").string());
      // An empty string means the save succeeded; otherwise it holds the sentence to show. A
      // failed ASSERT leaves only this lambda, and the feeding below it goes on.
      ASSERT_EQ(r.saveBundle(path, QString(), {}, {}), QString());
      QFile zip(path);
      ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
      const QByteArray bytes = zip.readAll();
      const qsizetype at = 30 + 17 + 44;
      ASSERT_GE(bytes.size(), at + static_cast<qsizetype>(expected.size() * 2));
      std::vector<std::int16_t> wav(expected.size());
      for (std::size_t i = 0; i < wav.size(); ++i) {
        // The bytes go through uint8_t because a plain char may be signed: 0xFE would widen to a
        // negative number and its sign bits would spoil the OR with the high byte.
        const auto lo = static_cast<std::uint8_t>(bytes[at + static_cast<qsizetype>(2 * i)]);
        const auto hi = static_cast<std::uint8_t>(bytes[at + static_cast<qsizetype>(2 * i) + 1]);
        wav[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      }
      EXPECT_EQ(wav, expected);
    };
    // At 100 Hz the ring holds 60 000 samples. Seven blocks make 54 439, a shorter feed of 5 561
    // fills it exactly, and the next block overwrites the oldest 7 777. The last loop stops at 129
    // 993, so that window begins at ramp position 69 993.
    const std::size_t block = 7777;
    const auto feed = [&](std::size_t count) {
      const auto s = recorderRamp(written, count);
      r.pushAudio(s.data(), count, rate, written);
      written += count;
    };
    feed(block);
    expectWindow("the first block");
    while (written + block < ringSize) feed(block);
    feed(ringSize - written);  // exactly full: the write index is back at 0
    expectWindow("exactly full");
    feed(block);
    expectWindow("wrapped once");
    while (written < 2 * ringSize + block / 2) feed(block);
    expectWindow("wrapped twice");
    EXPECT_DOUBLE_EQ(r.windowSeconds(), 600.0);
  }
}

// Each list is given one entry more than it holds, so exactly the oldest, number 0, must be gone
// and number 1 stands in front. The attempts are noted without any audio and keep segment 0.
TEST_F(DiagnosticRecorderFeeding, ListsAreBounded) {
  for (int i = 0; i < 2001; ++i) r.note(QStringLiteral("t"), QString::number(i));
  for (int i = 0; i < 2001; ++i) r.emphasis(QStringLiteral("\"i\":%1").arg(i));
  for (int i = 0; i < 4001; ++i) r.hx48Attempt(QStringLiteral("\"i\":%1").arg(i), 0, 1, false);
  EXPECT_EQ(r.notesForTest().size(), 2000u);
  EXPECT_EQ(r.notesForTest().front().text, QStringLiteral("1"));
  EXPECT_EQ(r.emphasisForTest().size(), 2000u);
  EXPECT_EQ(r.emphasisForTest().front().source, QStringLiteral("rx-emphasis"));
  EXPECT_EQ(r.attemptsForTest().size(), 4000u);
  EXPECT_EQ(r.attemptsForTest().front().text, QStringLiteral("\"i\":1"));
  EXPECT_EQ(r.attemptsForTest().front().segment, 0u);
}

TEST_F(DiagnosticRecorderFeeding, WindowStartIsTheLastPushLessTheFill) {
  EXPECT_FALSE(r.windowStart().isValid());
  // 80 000 samples at 8000 Hz are 10 s, so the window starts 10 000 ms before the time of the
  // push. The bounds below are 1 ms wider to allow for rounding.
  const auto s = tone(8000 * 10);
  const QDateTime before = QDateTime::currentDateTime();
  r.pushAudio(s.data(), s.size(), 8000, 0);
  const QDateTime after = QDateTime::currentDateTime();
  const QDateTime start = r.windowStart();
  // The push is stamped when it is fed, somewhere between the two readings.
  EXPECT_GE(start, before.addMSecs(-10000 - 1));
  EXPECT_LE(start, after.addMSecs(-10000 + 1));
  EXPECT_DOUBLE_EQ(r.windowSeconds(), 10.0);
}

// While a save holds the window, feeders on another thread queue into the
// bounded inbox instead of waiting; what it refused is noted afterwards.
TEST_F(DiagnosticRecorderFeeding, ASaveHoldingTheWindowQueuesFeedsInABoundedInbox) {
  keldrin::test::TempDir dir("keldrin-recorder");
  push(100, 0);
  std::size_t inboxDuringSave = 0;
  r.setSnapshotHookForTest([&] {
    std::thread feeder([&] {
      for (int i = 0; i < 5000; ++i) r.note(QStringLiteral("feeder"), QString::number(i));
    });
    // The join happens inside the hook, while the save still holds the window. If a feed waited
    // for the save to end, neither thread could go on and the test would hang here.
    feeder.join();
    inboxDuringSave = r.inboxSizeForTest();
  });
  EXPECT_TRUE(r.saveBundle(QString::fromStdString((dir / "a.zip").string()), QString(), {}, {}).isEmpty());
  EXPECT_EQ(inboxDuringSave, 4096u);

  // Audio past 1,440,000 queued samples is refused and counted.
  r.setSnapshotHookForTest([&] {
    std::thread feeder([&] {
      const auto block = tone(480000);
      // Three blocks of 480 000 reach the limit of 1 440 000 exactly and are accepted; the fourth
      // is refused whole, which gives the 480000 in the note below.
      for (int i = 0; i < 4; ++i) r.pushAudio(block.data(), block.size(), kRate, 100 + 480000u * i);
    });
    feeder.join();
  });
  EXPECT_TRUE(r.saveBundle(QString::fromStdString((dir / "b.zip").string()), QString(), {}, {}).isEmpty());
  r.setSnapshotHookForTest({});
  r.note(QStringLiteral("after"), QStringLiteral("save"));  // the next feed drains the inbox
  // The list keeps only the newest 2000 notes, fewer than were queued, so the checks count from
  // its end: the last feeder note, the dropped samples, then the note that caused the drain.
  const auto notes = r.notesForTest();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[notes.size() - 2].text,
            QStringLiteral("480000 receive samples were dropped while a save held the window"));
  EXPECT_EQ(notes.back().text, QStringLiteral("save"));
  // The queued 4096 notes were applied in order, after the first save's drain.
  EXPECT_EQ(notes[notes.size() - 3].source, QStringLiteral("feeder"));
}

// ---- the bundle ----

QByteArray runPython(const QString& script, const QStringList& args) {
  const keldrin::test::OutsideToolRun run =
      keldrin::test::runOutsideTool(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + args);
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  // After a failure the caller still gets whatever was printed and must check its length before
  // indexing.
  EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
  return run.out;
}

using DiagnosticRecorderBundle = Recorder;

// With no audio there is no window to save, even if a session text is given. The save must refuse
// before it creates a file.
TEST_F(DiagnosticRecorderBundle, NothingRecordedWritesNothing) {
  keldrin::test::TempDir dir("keldrin-recorder");
  const QString path = QString::fromStdString((dir / "none.zip").string());
  EXPECT_EQ(r.saveBundle(path, QStringLiteral("x"), {}, {}),
            QStringLiteral("Nothing recorded yet \u2014 enable diagnostic recording and run the radio first."));
  EXPECT_FALSE(QFile::exists(path));
}

TEST_F(DiagnosticRecorderBundle, TwoRestartsGiveThreeSegmentsAndEveryRowParses) {
  KELDRIN_SKIP_WITHOUT_OUTSIDE_TOOLS(QStringLiteral("python3"));
  keldrin::test::TempDir dir("keldrin-recorder");
  push(300, 0);
  // The quotes in this note must be escaped in the row, or json.loads in the script below fails on
  // it.
  r.note(QStringLiteral("pump"), QStringLiteral("a \"quoted\" note"));
  r.emphasis(QString());  // no members of its own: still a whole JSON object
  r.emphasis(QStringLiteral("\"gain_db\":3.5"));
  r.hx48Attempt(QStringLiteral("\"outcome\":\"decoded\""), 100, 200, true);
  // The last argument says whether the device positions mean anything. With false, the two zeros
  // are not taken as sample 0: the row carries nulls, which Python prints as None.
  r.hx48Attempt(QStringLiteral("\"outcome\":\"lost\""), 0, 0, false);
  r.beginReceiveEpoch(1, QStringLiteral("speed change"));
  push(200, 0);
  r.beginReceiveEpoch(2, QString());
  push(100, 0);
  const QString path = QString::fromStdString((dir / "bundle.zip").string());
  ASSERT_EQ(r.saveBundle(path, QStringLiteral("Keldrin test session\n"), QByteArray("{\"row\":1}\n"), QByteArray()),
            QString());
  // The strict reader runs as well because json.loads, used by the script below, lets NaN and
  // repeated keys through.
  const keldrin::test::OutsideToolRun strict =
      keldrin::test::pythonReadsBundle(path, QString::fromStdString(dir.path().string()));
  EXPECT_EQ(strict.exitCode, 0) << strict.err.toStdString();

  const QByteArray out = runPython(QStringLiteral(R"(
import io, json, sys, wave, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(','.join(z.namelist()))
w = wave.open(io.BytesIO(z.read('receive-audio.wav')))
print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())
for name in ('session-notes.jsonl', 'rx-emphasis.jsonl', 'hx48-rx-attempts.jsonl', 'channel-history.jsonl'):
    for line in z.read(name).decode().splitlines():
        json.loads(line)
a = [json.loads(l) for l in z.read('hx48-rx-attempts.jsonl').decode().splitlines()]
print(a[0]['wav_start_sample'], a[0]['wav_end_sample'], a[0]['wav_start_seconds'], a[0]['audio_segment'])
print(a[1]['device_start_sample'], a[1]['audio_segment'], a[1]['wav_start_sample'])
sys.stdout.write(z.read('session.txt').decode())
)"),
                                   {path});
  const QStringList lines = QString::fromUtf8(out).split('\n');
  ASSERT_GE(lines.size(), 6);
  EXPECT_EQ(lines[0], QStringLiteral("receive-audio.wav,channel-history.jsonl,session-notes.jsonl,rx-emphasis.jsonl,"
                                     "hx48-rx-attempts.jsonl,tx-path.jsonl,session.txt"));
  // One channel, 2 bytes a sample, 100 Hz, and 300 + 200 + 100 = 600 frames.
  EXPECT_EQ(lines[1], QStringLiteral("1 2 100 600"));
  // Samples 100 to 200 of segment 0 are also 100 to 200 of the WAV, since that segment opens it,
  // and 100 samples at 100 Hz are 1.0 s.
  EXPECT_EQ(lines[2], QStringLiteral("100 200 1.0 0"));
  EXPECT_EQ(lines[3], QStringLiteral("None None None"));
  const QString report = lines.mid(4).join('\n');
  EXPECT_TRUE(report.startsWith(QStringLiteral("Keldrin test session\n\n--- recording window ---\n")));
  EXPECT_TRUE(report.contains(QStringLiteral("audio file:      receive-audio.wav (16-bit mono, 100 Hz)\n")));
  EXPECT_TRUE(report.contains(QStringLiteral("window length:   6.0 s\n")));
  EXPECT_TRUE(report.contains(QStringLiteral("The receive stream restarted 2 time(s) inside this window")));
  // The three rows cover the WAV without a gap: 0 + 300 = 300, 300 + 200 = 500, 500 + 100 = 600.
  // The device position in the last number column is 0 each time, as every restart began counting
  // again.
  EXPECT_TRUE(report.contains(QStringLiteral("\n        0           0                 0             300              0  ")));
  EXPECT_TRUE(report.contains(QStringLiteral("\n        1           1               300             200              0  ")));
  EXPECT_TRUE(report.contains(QStringLiteral("\n        2           2               500             100              0  ")));
  EXPECT_TRUE(report.contains(QStringLiteral("the `started`\ncolumn above")));
}

TEST_F(DiagnosticRecorderBundle, OneUnbrokenSegmentAndASummaryWhenGiven) {
  KELDRIN_SKIP_WITHOUT_OUTSIDE_TOOLS(QStringLiteral("python3"));
  keldrin::test::TempDir dir("keldrin-recorder");
  push(50, 7);
  const QString path = QString::fromStdString((dir / "one.zip").string());
  // An empty channel history still gets its member, with length 0, while the summary is a member
  // only when it has bytes: "{}" is enough here, and the empty one in the test before left it out.
  ASSERT_EQ(r.saveBundle(path, QString(), QByteArray(), QByteArray("{}")), QString());
  const QByteArray out = runPython(QStringLiteral(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(','.join(z.namelist()))
print(len(z.read('channel-history.jsonl')))
sys.stdout.write(z.read('session.txt').decode())
)"),
                                   {path});
  EXPECT_TRUE(out.startsWith("receive-audio.wav,channel-history.jsonl,session-notes.jsonl,rx-emphasis.jsonl,"
                             "hx48-rx-attempts.jsonl,hx48-summary.json,tx-path.jsonl,session.txt\n0\n"));
  EXPECT_TRUE(out.contains("one segment: the receive stream ran unbroken through the whole window.\n"));
  EXPECT_FALSE(out.contains("audio_segment, so a reader"));
}

// The strict reader the bundle tests rely on refuses what a lenient one
// lets through: a dangling comma (what an empty member text would leave
// behind the leading members), a number that is not finite, a key twice.
TEST(DiagnosticRecorderStrictRows, TheReaderRefusesRowsThatAreNotStrictJson) {
  KELDRIN_SKIP_WITHOUT_OUTSIDE_TOOLS(QStringLiteral("python3"));
  struct Case {
    const char* row;
    bool parses;
  };
  const Case cases[] = {
      {"{\"at\":\"2026-01-01T00:00:00.000\",\"t_wav_seconds\":0.000}", true},
      {"{\"at\":\"2026-01-01T00:00:00.000\",\"t_wav_seconds\":0.000,}", false},
      {"{\"at\":\"x\",\"slope\":NaN}", false},
      {"{\"at\":\"x\",\"slope\":-Infinity}", false},
      {"{\"at\":\"x\",\"at\":\"y\"}", false},
      {"[1,2]", false},
  };
  keldrin::test::TempDir dir("keldrin-strict");
  for (const Case& c : cases) {
    // The zip is built without the recorder, so a bad row can be put in as it is and only the
    // reader is under test.
    tandrel::desktop::ZipWriter zip;
    zip.add(QStringLiteral("rx-emphasis.jsonl"), QByteArray(c.row) + '\n');
    const QString path = QString::fromStdString((dir / "rows.zip").string());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(zip.bytes());
    // Closing flushes Qt's buffer; the Python process started next opens the file by its path and
    // might otherwise find it incomplete.
    f.close();
    const keldrin::test::OutsideToolRun run = keldrin::test::pythonReadsBundle(path, QString::fromStdString(dir.path().string()));
    EXPECT_EQ(run.exitCode == 0, c.parses) << c.row << ": " << run.err.toStdString();
    // A non-zero exit alone could also come from Python failing to start, so the message must name
    // the member and the line of the bad row.
    if (!c.parses) {
      EXPECT_TRUE(run.err.contains("rx-emphasis.jsonl line 1")) << run.err.toStdString();
    }
  }
}

TEST_F(DiagnosticRecorderBundle, APlaceThatCannotBeWrittenGivesASentenceAndNoFile) {
  keldrin::test::TempDir dir("keldrin-recorder");
  // Without audio the save would stop at "Nothing recorded yet" and this test would pass without a
  // write being tried.
  push(50, 0);
  // A folder that is a file: refused even for root, unlike a read-only folder.
  QFile plain(QString::fromStdString((dir / "plain").string()));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();
  const QString path = plain.fileName() + QStringLiteral("/b.zip");
  EXPECT_FALSE(r.saveBundle(path, QString(), {}, {}).isEmpty());
  EXPECT_FALSE(QFile::exists(path));
}

TEST(DiagnosticRecorderWav, HeaderAndSamples) {
  const QByteArray w = wav_from({1, -2, 32767}, 48000);
  ASSERT_EQ(w.size(), 44 + 6);
  EXPECT_EQ(w.left(4), QByteArray("RIFF"));
  EXPECT_EQ(w.mid(8, 8), QByteArray("WAVEfmt "));
  EXPECT_EQ(w.mid(36, 4), QByteArray("data"));
  // The length 6 is needed because the bytes contain a zero: without it the QByteArray would end
  // after the first byte. The samples are little-endian, so -2 is 0xFFFE and is stored as fe ff.
  EXPECT_EQ(w.mid(44), QByteArray("\x01\x00\xfe\xff\xff\x7f", 6));
  // The rate is at bytes 24 to 27, lowest byte first: 0x80 + 0xBB * 256 = 128 + 47 872 = 48 000.
  // The uint8_t casts keep bytes above 0x7F from turning negative.
  EXPECT_EQ(std::uint8_t(w[24]) | std::uint8_t(w[25]) << 8 | std::uint8_t(w[26]) << 16, 48000);
}

}  // namespace
