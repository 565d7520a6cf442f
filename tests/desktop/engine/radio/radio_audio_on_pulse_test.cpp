// The radio's sound-card stream listening on a real sound server: the test's
// private PulseAudio, reached through PortAudio's ALSA backend as a station
// on such a machine reaches it. Capture comes from one null sink's monitor
// and playback goes to another sink, so the two directions run on different
// clocks, as on a machine with two cards. A station listens all day: no
// thread of the stream may keep a core busy while it only listens, its
// playback rests between transmissions without delaying the next one, and
// its own audio heard back ends inside the receivers' guard.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/audio/duplex_audio_stream.h"
#include "core/audio/portaudio_device.h"
#include "tests/desktop/pulse_rig.h"

namespace {

using keldrin::test::PulseRig;
using keldrin::test::PulseStation;
using tandrel::platform::PortAudioDuplexStream;

// utime + stime of every thread of this process, in clock ticks, by thread id.
std::map<std::string, std::uint64_t> threadTicks() {
  std::map<std::string, std::uint64_t> ticks;
  const QStringList tids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& tid : tids) {
    QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray stat = f.readAll();
    // The command may hold spaces: the fields are counted after its ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) continue;
    ticks[tid.toStdString()] = fields[11].toULongLong() + fields[12].toULongLong();
  }
  return ticks;
}

// What the station transmits in these tests: a 1000 Hz tone at 0.3 of full
// scale, `samples` long.
std::vector<float> toneOf(std::size_t samples) {
  std::vector<float> tone(samples);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(2.0 * M_PI * 1000.0 * i / PulseRig::kRate);
  return tone;
}

// The rig's own devices, as a station picks them on the Radio page, opened
// as the radio opens them.
PortAudioDuplexStream::Options rigStreamOptions() {
  PortAudioDuplexStream::Options options;
  for (const auto& d : tandrel::platform::list_audio_devices()) {
    if (d.name.find("keldrin_rig_in") != std::string::npos) options.input_device = d.index;
    if (d.name.find("keldrin_rig_out") != std::string::npos) options.output_device = d.index;
  }
  options.sample_rate_hz = PulseRig::kRate;
  options.frames_per_buffer = PortAudioDuplexStream::radio_playback_frames(PulseRig::kRate);
  options.capture_frames_per_buffer = PortAudioDuplexStream::radio_capture_frames(PulseRig::kRate);
  return options;
}

TEST(RadioAudioOnPulse, ListeningKeepsNoThreadBusy) {
  if (!PulseRig::installed()) GTEST_SKIP() << PulseRig::missingText();
  PulseStation station;
  ASSERT_TRUE(station.ready()) << station.error().toStdString();
  const PulseRig& rig = station.rig();

  // Noise into the sink the station hears, for longer than the test runs.
  std::vector<float> noise(static_cast<std::size_t>(PulseRig::kRate) * 60);
  std::mt19937 random(87);
  std::normal_distribution<float> gauss(0.0f, 0.07f);
  for (float& s : noise) s = gauss(random);
  QProcess player;
  ASSERT_TRUE(rig.startPlaying(player, noise, QStringLiteral("noise.raw"), PulseRig::sinkB()));

  // Whether the two directions' clocks meet badly depends on how they line
  // up when the stream starts, so the radio is started several times.
  const long hz = sysconf(_SC_CLK_TCK);
  const std::string self = std::to_string(getpid());
  constexpr int kStarts = 8;
  constexpr auto kWindow = std::chrono::seconds(3);
  std::vector<float> block(4096);
  for (int start = 0; start < kStarts; ++start) {
    PortAudioDuplexStream stream(rigStreamOptions());
    ASSERT_TRUE(stream.has_output());
    stream.start();
    // The radio's pump: every 20 ms it takes what was heard and plays nothing.
    std::uint64_t heard = 0;
    const auto pumpFor = [&](std::chrono::milliseconds span) {
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        while (const std::uint64_t n = stream.read_rx(block.data(), block.size())) heard += n;
        stream.unplayed_output_samples();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    pumpFor(std::chrono::milliseconds(1000));
    // A short transmission first (a station's beacon), played out, then
    // listening again.
    const std::vector<float> tone = toneOf(PulseRig::kRate / 2);
    stream.set_transmitting(true);
    ASSERT_EQ(stream.write_tx(tone.data(), tone.size()), tone.size());
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream.unplayed_output_samples() > 0 && std::chrono::steady_clock::now() < bound) {
      pumpFor(std::chrono::milliseconds(20));
    }
    stream.set_transmitting(false);
    pumpFor(std::chrono::milliseconds(500));
    const auto before = threadTicks();
    const auto from = std::chrono::steady_clock::now();
    pumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(kWindow));
    const auto after = threadTicks();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    double busiest = 0.0;
    std::string busiestTid;
    for (const auto& [tid, ticks] : after) {
      if (tid == self) continue;  // the pump's own thread
      const auto was = before.find(tid);
      const std::uint64_t used = ticks - (was != before.end() ? was->second : 0);
      const double share = static_cast<double>(used) / static_cast<double>(hz) / seconds;
      if (share > busiest) {
        busiest = share;
        busiestTid = tid;
      }
    }
    EXPECT_GT(heard, static_cast<std::uint64_t>(PulseRig::kRate)) << "start " << start << ": the stream heard nothing";
    EXPECT_LT(busiest, 0.5) << "start " << start << ": thread " << busiestTid << " ran " << 100.0 * busiest
                            << " % of a core while the radio only listened";
    stream.stop();
  }
  player.kill();
  player.waitForFinished(10000);
}

// Between transmissions playback rests, and the next one wakes it: once the
// stream says it is ready, a tone written plays as promptly as on a stream
// that never rested, the sink hears all of it, and the stream says it is
// played only once it has been. Beside another client that keeps the sink
// running with a long latency (pacat with its defaults), the wake takes long
// to flow and the stream then stays awake for the rest of its run.
TEST(RadioAudioOnPulse, RestingPlaybackWakesForTheNextTransmission) {
  if (!PulseRig::installed()) GTEST_SKIP() << PulseRig::missingText();
  for (const bool keeper : {false, true}) {
    SCOPED_TRACE(keeper ? "beside a long-latency client" : "alone on the sink");
    PulseStation station;
    ASSERT_TRUE(station.ready()) << station.error().toStdString();
    const PulseRig& rig = station.rig();
    PortAudioDuplexStream stream(rigStreamOptions());
    ASSERT_TRUE(stream.has_output());
    stream.start();
    std::vector<float> block(4096);
    // The pump's turns, on a clock of the test's own so that the rest need
    // not be waited for.
    auto clock = std::chrono::steady_clock::now();
    bool needed = false;
    const auto turn = [&] {
      while (stream.read_rx(block.data(), block.size()) > 0) {
      }
      stream.service_output(needed, clock);
      clock += std::chrono::milliseconds(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    const auto pumpFor = [&](std::chrono::milliseconds span) {
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) turn();
    };
    pumpFor(std::chrono::milliseconds(300));
    clock += PortAudioDuplexStream::kOutputRestAfter;
    pumpFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(stream.output_resting());
    EXPECT_TRUE(stream.running());
    const std::uint64_t callbacks = stream.output_callback_count();
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(stream.output_callback_count(), callbacks) << "a resting stream still played";
    EXPECT_TRUE(stream.health().running);

    QProcess keep;
    if (keeper) {
      const std::vector<float> quiet(static_cast<std::size_t>(PulseRig::kRate) * 30, 0.0f);
      ASSERT_TRUE(rig.startPlaying(keep, quiet, QStringLiteral("quiet.raw"), PulseRig::sinkA()));
      // Its long latency holds a wake back only once the server has settled
      // on it: a wake asked within about a second of its start flowed at once
      // (221 ms, on an idle machine more often than not), one asked later
      // took 2 s every time. Its 2 s buffer, played through, is past that.
      pumpFor(std::chrono::milliseconds(2000));
    }
    PulseRig::Recorder recorder(rig, PulseRig::monitorOf(PulseRig::sinkA()), rig.folder() + QStringLiteral("/played.raw"));
    ASSERT_TRUE(recorder.started());
    pumpFor(std::chrono::milliseconds(300));

    // Something to send: the turns wake playback and wait until it flows.
    needed = true;
    const auto asked = std::chrono::steady_clock::now();
    const auto wakeBound = asked + std::chrono::seconds(10);
    while (!stream.output_ready(clock) && std::chrono::steady_clock::now() < wakeBound) turn();
    ASSERT_TRUE(stream.output_ready(clock));
    const auto woke = std::chrono::steady_clock::now() - asked;
    const std::vector<float> tone = toneOf(PulseRig::kRate / 2);
    stream.set_transmitting(true);
    const auto wrote = std::chrono::steady_clock::now();
    ASSERT_EQ(stream.write_tx(tone.data(), tone.size()), tone.size());
    const auto bound = wrote + std::chrono::seconds(10);
    while (stream.unplayed_output_samples() > 0 && std::chrono::steady_clock::now() < bound) turn();
    const auto played = std::chrono::steady_clock::now() - wrote;
    stream.set_transmitting(false);
    needed = false;
    EXPECT_GE(played, std::chrono::milliseconds(500)) << "said played before the tone's own length";
    // The stream's own latency (about 0.12 s here) and a few turns.
    EXPECT_LT(played, std::chrono::milliseconds(900)) << "the tone waited on the wake";
    if (keeper) {
      EXPECT_GT(woke, PortAudioDuplexStream::kOutputSlowWake) << "the long latency did not show in the wake";
      clock += 2 * PortAudioDuplexStream::kOutputRestAfter;
      pumpFor(std::chrono::milliseconds(200));
      EXPECT_FALSE(stream.output_resting()) << "rested again after a slow wake";
    } else {
      EXPECT_LT(woke, PortAudioDuplexStream::kOutputSlowWake);
    }
    pumpFor(std::chrono::milliseconds(300));
    const std::vector<float> heard = recorder.samples();
    const auto loudIn = [](const std::vector<float>& samples) {
      std::size_t loud = 0;
      for (const float sample : samples) loud += std::fabs(sample) > 0.15f ? 1 : 0;
      return static_cast<double>(loud);
    };
    const double expected = loudIn(tone);
    EXPECT_GT(loudIn(heard), 0.99 * expected) << "the sink heard part of the tone";
    EXPECT_LT(loudIn(heard), 1.01 * expected);
    std::printf("wake %lld ms, tone played in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(woke).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(played).count()));
    stream.stop();
    if (keeper) {
      keep.kill();
      keep.waitForFinished(10000);
    }
  }
}

// After a transmission the receivers are deaf for a guard of 250 ms from the
// capture index where the pump places the transmission's end: the samples it
// has taken, those the card holds and those queued in the capture ring, less
// the time since the end. Heard back through the sink it plays into, the
// station's own audio must end inside the guard, with a capture buffer of
// 80 ms and on a busy machine.
TEST(RadioAudioOnPulse, OwnAudioHeardBackEndsInsideTheGuard) {
  if (!PulseRig::installed()) GTEST_SKIP() << PulseRig::missingText();
  PulseStation station(PulseRig::sinkA(), PulseRig::sinkA());
  ASSERT_TRUE(station.ready()) << station.error().toStdString();
  constexpr double kRate = PulseRig::kRate;
  constexpr double kGuardMs = 250.0;
  const std::vector<float> tone = toneOf(PulseRig::kRate / 4);
  // How the capture buffer meets the pump's turns depends on how the stream
  // starts, so the radio is started several times and the worst is kept.
  double worstMs = -1e9;
  for (int start = 0; start < 6; ++start) {
    PortAudioDuplexStream stream(rigStreamOptions());
    ASSERT_TRUE(stream.has_output());
    stream.start();
    std::vector<float> heard;
    std::vector<float> block(4096);
    const auto turn = [&] {
      while (const std::uint64_t n = stream.read_rx(block.data(), block.size())) {
        heard.insert(heard.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    const auto turnsFor = [&](std::chrono::milliseconds span) {
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) turn();
    };
    // A sound server that has just started says the first audio has played
    // about 100 ms before it has, for a second or two: a radio's first
    // transmission comes later than that.
    turnsFor(std::chrono::milliseconds(start == 0 ? 2500 : 600 + 30 * start));
    stream.set_transmitting(true);
    ASSERT_EQ(stream.write_tx(tone.data(), tone.size()), tone.size());
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream.unplayed_output_samples() > 0 && std::chrono::steady_clock::now() < bound) turn();
    ASSERT_EQ(stream.unplayed_output_samples(), 0u) << "start " << start << ": the tone never played out";
    // The release: the line drops as the last sample has played, and the
    // next turn places the end in the capture stream, as the pump does.
    const auto ended = std::chrono::steady_clock::now();
    stream.set_transmitting(false);
    turn();
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - ended);
    const auto placed = static_cast<double>(tandrel::platform::capture_index_before(stream, heard.size(), since.count()));
    turnsFor(std::chrono::milliseconds(800));
    std::size_t last = 0;
    std::size_t loud = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
      if (std::fabs(heard[i]) > 0.05f) {
        last = i + 1;
        ++loud;
      }
    }
    ASSERT_GT(loud, tone.size() / 2) << "start " << start << ": the tone was not heard back";
    const double lateMs = (static_cast<double>(last) - placed) * 1000.0 / kRate;
    worstMs = std::max(worstMs, lateMs);
    std::printf("start %d: own audio ends %.1f ms after the placed end\n", start, lateMs);
    stream.stop();
  }
  // On an idle machine it ends before the placed end; beside twice as many
  // busy loops as cores, where the sound server itself runs late, up to
  // 170 ms after it. Never past the guard.
  EXPECT_LT(worstMs, kGuardMs) << "the station's own audio ended " << worstMs
                               << " ms after the placed end, past the guard";
}

}  // namespace
