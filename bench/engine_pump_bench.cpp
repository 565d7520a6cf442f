// One pump turn of a busy station on the GUI thread: FSQ primary with the
// AX1200 and HX48 companions listening to a sound card that carries all
// three waveforms (made by the tree's own modulators), 10^5 history rows
// (KELDRIN_BENCH_PUMP_ROWS sets another count), a full FSQ heard list, 16
// HX48 chats and a 50-frame AX.25 burst filed in every turn. The figures
// that matter are the p99 turn time (the pump timer runs every 20 ms; a turn
// should stay under 5 ms) and the turn's slowest timed section. Beside it,
// the other GUI-thread events at 10^5 rows that the event-loop watchdog
// (100 ms) watches: radio start, radio stop and the full rebuild of the
// sorted message list.
//
// Run on one core (taskset -c 2 ...): every figure is the median of the
// repetitions.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QObject>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_engine_profile.h"
#include "bench/support/bench_teardown.h"
#include "core/audio/portaudio_device.h"
#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_frame.h"
#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/multi_head_receiver.h"
#include "core/hx48/hx48_envelope.h"
#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_service_session.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "core/runtimes/ax25_application_session.h"
#include "core/station/protocol_triggers.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/radio/display_audio_ring.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/stores/mail/mail_store.h"

namespace {

using tandrel::SlotMessage;
using tandrel::desktop::EngineController;
using SteadyTime = std::chrono::steady_clock::time_point;

// The history's rows: 10^5, or as many as KELDRIN_BENCH_PUMP_ROWS says.
std::uint64_t pumpBenchRows() {
  static const std::uint64_t rows = [] {
    const char* chosen = std::getenv("KELDRIN_BENCH_PUMP_ROWS");
    const unsigned long long n = chosen != nullptr ? std::strtoull(chosen, nullptr, 10) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{100'000};
  }();
  return rows;
}
// Of those rows, how many are mailbox letters to this station (the mail
// store's mirror): none, or as many as KELDRIN_BENCH_PUMP_LETTERS says.
std::uint64_t pumpBenchLetters() {
  static const std::uint64_t letters = [] {
    const char* chosen = std::getenv("KELDRIN_BENCH_PUMP_LETTERS");
    return chosen != nullptr ? static_cast<std::uint64_t>(std::strtoull(chosen, nullptr, 10)) : std::uint64_t{0};
  }();
  return std::min(letters, pumpBenchRows());
}
constexpr std::uint32_t kPumpBenchRate = 48000;
constexpr std::size_t kPumpBenchTurnSamples = kPumpBenchRate / 50;  // 20 ms
constexpr int kPumpBenchHxPerTurn = 16;
constexpr int kPumpBenchAxPerTurn = 50;
constexpr std::size_t kPumpBenchHeard = 1024;

std::string pumpBenchNumbered(const char* prefix, std::uint64_t n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// A valid callsign per number: a letter, a digit, three letters.
std::string pumpBenchCall(std::uint64_t n) {
  std::string call = "k";
  call += static_cast<char>('0' + n % 10);
  n /= 10;
  for (int i = 0; i < 3; ++i) {
    call += static_cast<char>('a' + n % 26);
    n /= 26;
  }
  return call;
}

// The clock the hub reads: real time inside a turn (so the timed sections
// measure the work), and exactly one 20 ms timer period from one turn's start
// to the next, whatever the machine did in between.
struct PumpBenchClock {
  SteadyTime base = std::chrono::steady_clock::now();
  SteadyTime realStart = base;
  SteadyTime now() const { return base + (std::chrono::steady_clock::now() - realStart); }
  void nextTurn() {
    base = std::max(base + std::chrono::milliseconds(20), now() + std::chrono::microseconds(1));
    realStart = std::chrono::steady_clock::now();
  }
};

// The sound card: receive audio is a loop over a prepared signal, made
// available 20 ms at a time; transmit audio is taken and dropped at once.
struct PumpBenchCard {
  std::vector<float> signal;
  std::uint64_t fed = 0;
  std::uint64_t read = 0;
  std::uint64_t callbacks = 0;
  void feedTurn() {
    fed += kPumpBenchTurnSamples;
    ++callbacks;
  }
};

class PumpBenchStream final : public tandrel::platform::IDuplexAudioStream {
 public:
  explicit PumpBenchStream(std::shared_ptr<PumpBenchCard> card) : card_(std::move(card)) {
    card_->read = card_->fed;  // a new stream starts with nothing queued
    startFed_ = card_->fed;
  }
  void start() override { running_ = true; }
  void stop() override { running_ = false; }
  void abort() override { running_ = false; }
  bool running() const override { return running_; }
  std::uint32_t sample_rate_hz() const override { return kPumpBenchRate; }
  bool has_output() const override { return true; }
  double output_latency_seconds() const override { return 0.02; }
  std::uint64_t output_callback_count() const override { return card_->callbacks; }
  std::uint64_t read_rx(float* destination, std::uint64_t n) override {
    const std::uint64_t take = std::min(n, card_->fed - card_->read);
    const std::vector<float>& s = card_->signal;
    for (std::uint64_t i = 0; i < take; ++i) destination[i] = s[(card_->read + i) % s.size()];
    card_->read += take;
    return take;
  }
  std::uint64_t rx_backlog() const override { return card_->fed - card_->read; }
  std::uint64_t rx_in_flight() const override { return 0; }  // fed straight into the ring
  std::uint64_t drain_rx_backlog(std::uint64_t keep) override {
    const std::uint64_t queued = rx_backlog();
    if (queued <= keep) return 0;
    card_->read += queued - keep;
    return queued - keep;
  }
  std::uint64_t discard_rx() override { return drain_rx_backlog(0); }
  std::uint64_t tx_generation() const override { return generation_; }
  std::uint64_t tx_capacity() const override { return 1u << 20; }
  std::uint64_t tx_backlog() const override { return 0; }
  std::uint64_t unplayed_output_samples() const override { return 0; }
  std::uint64_t write_tx(const float*, std::uint64_t n, std::uint64_t generation) override {
    return generation == generation_ ? n : 0;
  }
  std::uint64_t discard_tx() override {
    ++generation_;
    return 0;
  }
  void set_transmitting(bool) override {}
  // Plays every turn's audio at once: nothing whose playback could rest.
  void service_output(bool, std::chrono::steady_clock::time_point) override {}
  bool output_ready(std::chrono::steady_clock::time_point) const override { return true; }
  // What a card reports: the samples it captured since the stream opened, so
  // the hub's receive watch sees a card that delivers.
  tandrel::platform::AudioStreamHealth health() const override {
    tandrel::platform::AudioStreamHealth h;
    h.running = running_;
    h.sample_rate_hz = kPumpBenchRate;
    h.has_output = true;
    h.captured_samples = card_->fed - startFed_;
    return h;
  }
  void reset_health() override {}

 private:
  std::shared_ptr<PumpBenchCard> card_;
  bool running_ = false;
  std::uint64_t generation_ = 1;
  std::uint64_t startFed_ = 0;
};

// --- The three waveforms' audio ---

std::vector<float> pumpBenchFsqAudio() {
  constexpr std::uint32_t rate = 16000;
  tandrel::ModemConfig config;
  config.internal_sample_rate = rate;
  config.fsq_speed = tandrel::Speed::baud3;
  tandrel::FsqStationOptions station;
  station.callsign = "w2xyz";
  tandrel::NativeMultiHeadReceiver tx(std::vector<double>{1500.0}, config, station, {});
  tandrel::transport::OutboundMessage m;
  m.destination = "ab1cd";
  m.message_type = tandrel::transport::fsq_legacy::message_type_for_trigger(' ');
  const std::string text = "good evening, signal fine here";
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  tandrel::transport::FsqOutboundMetadata md;
  md.trigger = ' ';
  m.metadata = md;
  tx.begin_transmit(0, m);
  std::vector<float> at16k;
  std::vector<float> block(4096);
  while (true) {
    const std::size_t n = tx.render_transmit_audio({block.data(), block.size(), rate, 0});
    if (n == 0 && tx.transmit_complete()) break;
    at16k.insert(at16k.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Three times the rate by linear interpolation: the tones stay well below 8 kHz.
  std::vector<float> out;
  out.reserve(at16k.size() * 3);
  for (std::size_t i = 0; i < at16k.size(); ++i) {
    const float next = i + 1 < at16k.size() ? at16k[i + 1] : 0.0f;
    for (int k = 0; k < 3; ++k) out.push_back(at16k[i] + (next - at16k[i]) * static_cast<float>(k) / 3.0f);
  }
  return out;
}

std::vector<float> pumpBenchAfskAudio() {
  namespace lax = tandrel::link::ax25;
  tandrel::ModemConfig config;
  config.internal_sample_rate = kPumpBenchRate;
  tandrel::ax1200::Ax25Afsk1200Modem modem(config);
  lax::Ax25UiFrameView frame;
  lax::Ax25Address::parse("AB1CD-7", frame.destination);
  lax::Ax25Address::parse("W2XYZ", frame.source);
  const std::string info = "monitor text of an ordinary packet on the channel";
  frame.info = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  tandrel::PacketBuffer bytes;
  if (!lax::encode_ui_frame(frame, bytes)) std::abort();
  std::vector<float> out;
  std::vector<float> block(4096);
  for (int repeat = 0; repeat < 3; ++repeat) {
    if (!modem.begin_transmit_frame({bytes.bytes.data(), bytes.length})) std::abort();
    while (true) {
      const std::size_t n = modem.render_transmit_audio({block.data(), block.size(), kPumpBenchRate, 0});
      if (n == 0 && modem.transmit_complete()) break;
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  return out;
}

std::vector<std::uint8_t> pumpBenchHxChat(const std::string& from, std::uint32_t id, const std::string& text) {
  namespace thx = tandrel::transport::hx48;
  thx::Hx48Packet chat;
  chat.type = thx::Hx48PacketType::chat;
  chat.source = from;
  chat.destination = "ab1cd";
  chat.fields = thx::Hx48ChatLiveFields{id, 0, 1};
  chat.payload.assign(text.begin(), text.end());
  std::vector<std::uint8_t> bytes;
  if (!thx::encode_hx48_packet(chat, bytes)) std::abort();
  return bytes;
}

std::vector<float> pumpBenchHxAudio() {
  namespace hx = tandrel::hx48;
  const auto bytes = pumpBenchHxChat("w2xyz", 1, "an HX48 chat heard on the sound card");
  return hx::detail::render_frame(bytes, tandrel::Hx48Mode::b1200, tandrel::Hx48Fec::F3, 0, 0.5f);
}

// FSQ, then AFSK1200, then HX48, each after half a second of quiet, in noise.
std::vector<float> pumpBenchSignal() {
  std::vector<float> out;
  for (const std::vector<float>& part : {pumpBenchFsqAudio(), pumpBenchAfskAudio(), pumpBenchHxAudio()}) {
    out.insert(out.end(), kPumpBenchRate / 2, 0.0f);
    for (float x : part) out.push_back(0.4f * x);
  }
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (float& x : out) x += noise(rng);
  return out;
}

// --- The hub ---

SlotMessage pumpBenchRow(std::uint64_t n) {
  SlotMessage row;
  row.slot = n % 4;
  row.message.id = pumpBenchNumbered("1-1/row-", n);
  row.message.source = n % 2 == 0 ? "k1abc" : "ab1cd";
  row.message.dest = n % 2 == 0 ? "ab1cd" : "k1abc";
  row.message.incoming = n % 2 == 0;
  row.message.body = pumpBenchNumbered("CQ CQ de K1ABC, a message of ordinary length number ", n);
  row.message.delivery = tandrel::DeliveryState::delivered;
  row.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::seconds(static_cast<std::int64_t>(pumpBenchRows() - n)));
  const std::uint64_t letters = pumpBenchLetters();
  if (letters > 0 && n % (pumpBenchRows() / letters) == 0 && n / (pumpBenchRows() / letters) < letters) {
    row.message.source = "k1abc";
    row.message.dest = "ab1cd";
    row.message.incoming = true;
    row.message.command = tandrel::DirectedCommand::MailboxWrite;
  }
  return row;
}

struct PumpBench {
  PumpBenchClock clock;
  std::shared_ptr<PumpBenchCard> card = std::make_shared<PumpBenchCard>();
  std::unique_ptr<EngineController> hub;
  tandrel::desktop::RadioConfig config;
  QObject pages;
  std::uint64_t turn = 0;
  std::uint64_t pageReads = 0;

  PumpBench() {
    keldrin_bench_history_profile("engine-pump", pumpBenchRows(), pumpBenchRow);
    card->signal = pumpBenchSignal();
    tandrel::desktop::EngineSeams seams = tandrel::desktop::defaultEngineSeams();
    seams.stream = [this](const tandrel::platform::PortAudioDuplexStream::Options&) {
      return std::make_unique<PumpBenchStream>(card);
    };
    seams.clock = [this] { return clock.now(); };
    hub = std::make_unique<EngineController>(seams);
    config.technology = tandrel::desktop::RadioTechnology::Fsq;
    config.callsign = QStringLiteral("AB1CD");
    config.fsqIdentity = QStringLiteral("AB1CD");
    config.axSource = QStringLiteral("AB1CD-7");
    config.otherWaveforms = 1;  // listen on AX1200 and HX48 beside FSQ
    // The pages read the sorted list whenever the hub says something changed.
    QObject::connect(hub.get(), &EngineController::snapshotUpdated, &pages, [this] {
      pageReads += hub->messages().size();
    });
  }

  bool start() {
    hub->start(config);
    return hub->running() && hub->engine() && hub->axCompanion() && hub->hxCompanion() && hub->hxCompanionSession();
  }

  void fillHeardList() {
    for (std::uint64_t n = 0; n < kPumpBenchHeard; ++n) {
      hub->engine()->session().note_overheard(0, pumpBenchCall(n + 5000), true, clock.now());
    }
  }

  // What the air brought since the last turn, handed to the sessions as
  // their receivers would.
  void airBetweenTurns() {
    const SteadyTime now = clock.now();
    for (int i = 0; i < kPumpBenchHxPerTurn; ++i) {
      const std::uint64_t n = turn * kPumpBenchHxPerTurn + static_cast<std::uint64_t>(i);
      hub->hxCompanionSession()->test_receive_envelope(
          pumpBenchHxChat(pumpBenchCall(n % 900), static_cast<std::uint32_t>(n + 1), "hx48 chat text"), now);
    }
    tandrel::Ax25ApplicationSession& ax = hub->axCompanion()->session();
    for (int i = 0; i < kPumpBenchAxPerTurn; ++i) {
      const std::uint64_t n = turn * kPumpBenchAxPerTurn + static_cast<std::uint64_t>(i);
      std::string source = pumpBenchCall(n % 700);
      for (char& c : source) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      tandrel::transport::Ax25MessageMetadata facts;
      facts.source_address = source;
      facts.destination_address = "AB1CD-7";
      facts.session_id = static_cast<std::uint32_t>(turn + 1);
      facts.object_id = static_cast<std::uint32_t>(i + 1);
      facts.message_key = n;
      facts.fcs_ok = true;
      tandrel::transport::MonitorEvent monitor;
      monitor.kind = 4;
      monitor.sub_kind = 3;
      monitor.text = "frame admitted";
      monitor.ax25 = facts;
      ax.push_event(tandrel::RadioRuntimeEvent{monitor});
      tandrel::transport::InboundMessage chat;
      chat.transport_kind = tandrel::transport::LinkTransportKind::ax25;
      chat.application_profile = 1;
      chat.source = source;
      chat.destination = "AB1CD-7";
      chat.payload.assign({'7', '3', ' ', 'o', 'm'});
      chat.metadata = facts;
      ax.push_event(tandrel::RadioRuntimeEvent{chat});
    }
  }

  // The timer's next period: 20 ms of audio and what the air brought.
  void prepareTurn() {
    clock.nextTurn();
    card->feedTurn();
    airBetweenTurns();
    ++turn;
  }
};

// Made on first use and destroyed by main() after the benchmarks: the hub's
// HX48 workers use statics made after it, which exit would destroy first.
std::unique_ptr<PumpBench> pumpBenchInstance;

PumpBench& pumpBench() {
  if (!pumpBenchInstance) {
    pumpBenchInstance = std::make_unique<PumpBench>();
    keldrin_bench_at_end([] { pumpBenchInstance.reset(); });
  }
  return *pumpBenchInstance;
}

double pumpBenchQuantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

double pumpBenchThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_PumpTurnAllWaveforms(benchmark::State& state) {
  PumpBench& b = pumpBench();
  if (!b.hub->running()) {
    if (!b.start()) {
      state.SkipWithError("the radio did not start with both companions");
      return;
    }
    b.fillHeardList();
    for (int i = 0; i < 50; ++i) {  // a second of warm-up
      b.prepareTurn();
      b.hub->pump();
    }
  }
  const std::size_t rowsBefore = b.hub->history().size();
  // The GUI thread's CPU time by step of the turn, from the turn's trace;
  // each turn's steps are kept so the slowest turns can be taken apart.
  std::map<std::string, double> stepCpuUs;
  std::vector<std::pair<const char*, double>> turnSteps;
  std::vector<std::vector<std::pair<const char*, double>>> stepsByTurn;
  const char* step = nullptr;
  double stepBegan = 0.0;
  std::vector<long long> stepStarts;
  std::vector<std::vector<long long>> startsByTurn;
  const auto endStep = [&](double at) {
    if (!step) return;
    stepCpuUs[step] += at - stepBegan;
    turnSteps.emplace_back(step, at - stepBegan);
  };
  b.hub->setTurnTraceForTest([&](const char* next) {
    const double at = pumpBenchThreadCpuUs();
    endStep(at);
    step = next;
    stepBegan = at;
    stepStarts.push_back(std::chrono::steady_clock::now().time_since_epoch().count());
  });
  std::vector<double> turns;
  std::vector<double> cpuTurns;
  std::map<std::string, int> slowestOfSlowTurns;
  std::vector<std::pair<double, const char*>> timed;
  std::vector<std::pair<const char*, long long>> slowSec;
  for (auto _ : state) {
    state.PauseTiming();
    b.prepareTurn();
    state.ResumeTiming();
    const double cpuBegan = pumpBenchThreadCpuUs();
    const auto began = std::chrono::steady_clock::now();
    b.hub->pump();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    const double cpuEnded = pumpBenchThreadCpuUs();
    endStep(cpuEnded);
    step = nullptr;
    stepsByTurn.push_back(std::move(turnSteps));
    stepStarts.push_back(std::chrono::steady_clock::now().time_since_epoch().count());
    startsByTurn.push_back(std::move(stepStarts));
    stepStarts.clear();
    turnSteps.clear();
    cpuTurns.push_back(cpuEnded - cpuBegan);
    turns.push_back(us);
    timed.emplace_back(us, b.hub->lastTurnTiming().slowestSection);
    slowSec.emplace_back(b.hub->lastTurnTiming().slowestSection, b.hub->lastTurnTiming().slowestSectionUs);
  }
  // The slowest section named most often among the slowest 1% of turns.
  std::sort(timed.begin(), timed.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, timed.size() / 100) && i < timed.size(); ++i) {
    ++slowestOfSlowTurns[timed[i].second ? timed[i].second : "(none)"];
  }
  std::string label = "slow turns' slowest section:";
  for (const auto& [name, count] : slowestOfSlowTurns) {
    label += ' ';
    label += name;
    label += 'x';
    label += std::to_string(count);
  }
  state.SetLabel(label);
  state.counters["p50_us"] = pumpBenchQuantile(turns, 0.50);
  state.counters["p99_us"] = pumpBenchQuantile(turns, 0.99);
  state.counters["max_us"] = pumpBenchQuantile(turns, 1.0);
  // The GUI thread's own CPU time: what the turn costs when the machine is
  // shared and the thread waits for a core.
  state.counters["cpu_p50_us"] = pumpBenchQuantile(cpuTurns, 0.50);
  state.counters["cpu_p99_us"] = pumpBenchQuantile(cpuTurns, 0.99);
  state.counters["rows_per_turn"] =
      static_cast<double>(b.hub->history().size() - rowsBefore) / static_cast<double>(std::max<std::size_t>(1, turns.size()));
  state.counters["rows"] = static_cast<double>(b.hub->history().size());
  state.counters["heard"] = static_cast<double>(b.hub->channelSnapshot().heard.size());
  state.counters["stalls"] = static_cast<double>(b.hub->pumpStallCount());
  for (const auto& [name, us] : stepCpuUs) {
    state.counters["cpu_us_" + name] = us / static_cast<double>(std::max<std::size_t>(1, turns.size()));
  }
  // The same steps over the 1% of turns that took the most GUI-thread CPU:
  // what a p99 turn spends its time on.
  std::vector<std::size_t> byCpu(cpuTurns.size());
  for (std::size_t i = 0; i < byCpu.size(); ++i) byCpu[i] = i;
  std::sort(byCpu.begin(), byCpu.end(),
            [&](std::size_t x, std::size_t y) { return cpuTurns[x] > cpuTurns[y]; });
  const std::size_t slowCount = std::min(byCpu.size(), std::max<std::size_t>(1, byCpu.size() / 100));
  std::map<std::string, double> slowStepUs;
  for (std::size_t i = 0; i < slowCount; ++i) {
    for (const auto& [name, us] : stepsByTurn[byCpu[i]]) slowStepUs[name] += us;
  }
  for (const auto& [name, us] : slowStepUs) {
    state.counters["slow_cpu_us_" + name] = us / static_cast<double>(std::max<std::size_t>(1, slowCount));
  }
  b.hub->setTurnTraceForTest({});
  // Every turn of the repetition, appended to the file PUMP_BENCH_TURNS names:
  // repetition, turn, CPU and wall microseconds, each step's CPU microseconds
  // with its steady-clock start, the slowest timed section and the turn's end.
  if (const char* dump = std::getenv("PUMP_BENCH_TURNS")) {
    static int rep = 0;
    FILE* f = std::fopen(dump, "a");
    if (f == nullptr) {
      state.SkipWithError("cannot append to PUMP_BENCH_TURNS");
      return;
    }
    for (std::size_t i = 0; i < cpuTurns.size(); ++i) {
      std::fprintf(f, "%d %zu %.0f %.0f", rep, i, cpuTurns[i], turns[i]);
      std::size_t k = 0;
      for (const auto& [name, us] : stepsByTurn[i]) {
        std::fprintf(f, " %s=%.0f@%lld", name, us, k < startsByTurn[i].size() ? startsByTurn[i][k] : 0LL);
        ++k;
      }
      std::fprintf(f, " sec:%s=%lld", slowSec[i].first ? slowSec[i].first : "-", slowSec[i].second);
      std::fprintf(f, " end@%lld", startsByTurn[i].empty() ? 0LL : startsByTurn[i].back());
      std::fprintf(f, "\n");
    }
    std::fclose(f);
    ++rep;
  }
}
BENCHMARK(BM_PumpTurnAllWaveforms)->Unit(benchmark::kMicrosecond)->Iterations(1000)->Repetitions(3);

// The service stores' sync of a quiet turn (about once a second with
// nothing changed) and of a turn that filed one turn's rows, with the radio
// running: KELDRIN_BENCH_PUMP_LETTERS gives the mail store its letters.
// The radio running and what its start left to the mirror (a new own
// address) done, so that a case times later syncs, not the first one's.
bool pumpBenchRunningWithTheMirrorDone(benchmark::State& state, PumpBench& b) {
  if (!b.hub->running() && !b.start()) {
    state.SkipWithError("the radio did not start with both companions");
    return false;
  }
  do {
    b.hub->syncServiceStores();
  } while (b.hub->mirrorWorkLeft());
  return true;
}

void BM_ServiceStoreSyncQuietTurn(benchmark::State& state) {
  PumpBench& b = pumpBench();
  if (!pumpBenchRunningWithTheMirrorDone(state, b)) return;
  const bool filing = state.range(0) != 0;
  std::vector<double> calls;
  for (auto _ : state) {
    if (filing) {
      state.PauseTiming();
      b.prepareTurn();
      b.hub->pump();
      state.ResumeTiming();
    }
    const auto began = std::chrono::steady_clock::now();
    b.hub->syncServiceStores();
    calls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
  }
  state.counters["p50_us"] = pumpBenchQuantile(calls, 0.50);
  state.counters["p99_us"] = pumpBenchQuantile(calls, 0.99);
  state.counters["max_us"] = pumpBenchQuantile(calls, 1.0);
  state.counters["letters"] = static_cast<double>(pumpBenchLetters());
  state.counters["rows"] = static_cast<double>(b.hub->history().size());
}
BENCHMARK(BM_ServiceStoreSyncQuietTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(100)->Repetitions(3);

// The first sync after the radio starts under a new own address, the mail
// store holding none of the letters: every letter is due, and the syncs
// after it write them a slice at a time. The figures are the slowest single
// sync of the run (wall and the GUI thread's CPU; the median over the
// iterations), how many syncs it took and their total.
void BM_MirrorFirstSyncUnderANewAddress(benchmark::State& state) {
  PumpBench& b = pumpBench();
  tandrel::desktop::RadioConfig elsewhere = b.config;
  elsewhere.callsign = elsewhere.fsqIdentity = QStringLiteral("K9ZZ");
  elsewhere.axSource = QStringLiteral("K9ZZ-7");
  std::vector<double> worst;
  std::vector<double> worstCpu;
  std::vector<double> firstCpu;
  std::vector<double> syncCpu;
  std::vector<double> count;
  std::vector<double> total;
  for (auto _ : state) {
    state.PauseTiming();
    if (b.hub->running()) b.hub->stop();
    b.hub->start(elsewhere);
    b.hub->stop();
    QFile::remove(QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("zvk_mail_store.jsonl")));
    if (!b.hub->reopenStores() || !b.start()) {
      state.SkipWithError("the radio did not start again");
      return;
    }
    state.ResumeTiming();
    double slowest = 0.0;
    double slowestCpu = 0.0;
    double sum = 0.0;
    int syncs = 0;
    do {
      const double cpuBegan = pumpBenchThreadCpuUs();
      const auto began = std::chrono::steady_clock::now();
      b.hub->syncServiceStores();
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
      const double cpu = pumpBenchThreadCpuUs() - cpuBegan;
      slowest = std::max(slowest, us);
      slowestCpu = std::max(slowestCpu, cpu);
      if (syncs == 0) firstCpu.push_back(cpu);
      syncCpu.push_back(cpu);
      sum += us;
      ++syncs;
    } while (b.hub->mirrorWorkLeft());
    worst.push_back(slowest);
    worstCpu.push_back(slowestCpu);
    count.push_back(syncs);
    total.push_back(sum);
  }
  state.counters["worst_sync_us"] = pumpBenchQuantile(worst, 0.5);
  state.counters["worst_sync_cpu_us"] = pumpBenchQuantile(worstCpu, 0.5);
  state.counters["first_sync_cpu_us"] = pumpBenchQuantile(firstCpu, 0.5);
  state.counters["sync_cpu_p50_us"] = pumpBenchQuantile(syncCpu, 0.5);
  state.counters["sync_cpu_p99_us"] = pumpBenchQuantile(syncCpu, 0.99);
  state.counters["syncs"] = pumpBenchQuantile(count, 0.5);
  state.counters["all_syncs_us"] = pumpBenchQuantile(total, 0.5);
  state.counters["mirrored"] = static_cast<double>(b.hub->mirroredLetters().size());
  state.counters["letters"] = static_cast<double>(b.hub->mailStoreForTest()->inboxFor(QStringLiteral("ab1cd")).size());
}
BENCHMARK(BM_MirrorFirstSyncUnderANewAddress)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(1);

// A sync after a burst of 300 changes in the mail store (more than the 256
// its changes once remembered) to letters the mirror does not hold.
void BM_ServiceStoreSyncAfterABurst(benchmark::State& state) {
  PumpBench& b = pumpBench();
  if (!pumpBenchRunningWithTheMirrorDone(state, b)) return;
  std::vector<double> calls;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 300; ++i) {
      tandrel::desktop::MailMessage letter;
      letter.id = pumpBenchNumbered("burst-", static_cast<std::uint64_t>(i));
      letter.origin = QStringLiteral("k2xyz");
      letter.final_recipient = letter.custodian = QStringLiteral("k3xyz");
      letter.body = QString::number(round);
      letter.received_at = QDateTime::currentDateTimeUtc();
      b.hub->mailStoreForTest()->upsertDeferred(letter);
    }
    ++round;
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    b.hub->syncServiceStores();
    calls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
  }
  state.counters["p50_us"] = pumpBenchQuantile(calls, 0.50);
  state.counters["max_us"] = pumpBenchQuantile(calls, 1.0);
  state.counters["written"] = static_cast<double>(b.hub->mirrorLettersWrittenLastSync());
  state.counters["mirrored"] = static_cast<double>(b.hub->mirroredLetters().size());
}
BENCHMARK(BM_ServiceStoreSyncAfterABurst)->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(3);

// --- Other GUI-thread events at 10^5 rows ---

void BM_RadioStartAt100kRows(benchmark::State& state) {
  PumpBench& b = pumpBench();
  if (b.hub->running()) b.hub->stop();
  for (auto _ : state) {
    b.hub->start(b.config);
    state.PauseTiming();
    if (!b.hub->running()) state.SkipWithError("the radio did not start");
    b.hub->stop();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(b.hub->history().size());
}
BENCHMARK(BM_RadioStartAt100kRows)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

void BM_RadioStopAt100kRows(benchmark::State& state) {
  PumpBench& b = pumpBench();
  if (b.hub->running()) b.hub->stop();
  for (auto _ : state) {
    state.PauseTiming();
    b.hub->start(b.config);
    if (!b.hub->running()) state.SkipWithError("the radio did not start");
    state.ResumeTiming();
    b.hub->stop();
  }
  state.counters["rows"] = static_cast<double>(b.hub->history().size());
}
BENCHMARK(BM_RadioStopAt100kRows)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

// The receive-audio recovery's automatic restart on the same cards: stop, the
// device check and the start in one GUI-thread event. The device list is the
// bench's own (the default cards), so the figure is the hub's work; the
// platform's listing beside it is BM_AudioDeviceListing.
void BM_RadioRestartAt100kRows(benchmark::State& state) {
  PumpBench& b = pumpBench();
  b.hub->setRecoveryAudioScan([] {
    tandrel::platform::AudioDeviceInfo card;
    card.index = 0;
    card.name = "bench card";
    card.max_input_channels = 1;
    card.max_output_channels = 1;
    return std::vector<tandrel::platform::AudioDeviceInfo>{card};
  });
  if (!b.hub->running()) b.hub->start(b.config);
  for (auto _ : state) {
    if (!b.hub->restartOnSameAudioDevices(QStringLiteral("Receive audio stopped delivering samples."))) {
      state.SkipWithError("the radio did not restart");
      break;
    }
  }
  b.hub->stop();
  state.counters["rows"] = static_cast<double>(b.hub->history().size());
}
BENCHMARK(BM_RadioRestartAt100kRows)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

// The spectrum's audio as one pump turn feeds it: a 20 ms block at 48 kHz
// into the newest 8192 samples kept.
void BM_SpectrumAudioFeedOneTurn(benchmark::State& state) {
  tandrel::desktop::DisplayAudioRing ring(8192);
  std::vector<float> block(960);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 960.0f;
  for (std::size_t i = 0; i < 10; ++i) ring.feed(block.data(), block.size());  // full
  for (auto _ : state) {
    ring.feed(block.data(), block.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SpectrumAudioFeedOneTurn)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_AudioDeviceListing(benchmark::State& state) {
  std::size_t devices = 0;
  for (auto _ : state) devices = tandrel::platform::list_audio_devices().size();
  state.counters["devices"] = static_cast<double>(devices);
}
BENCHMARK(BM_AudioDeviceListing)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(1);

// The stores opened again: the rows read back and the sorted list's full
// rebuild, which opening does itself so that no pump turn pays for it.
void BM_StoresReopenWithTheListAt100kRows(benchmark::State& state) {
  PumpBench& b = pumpBench();
  if (b.hub->running()) b.hub->stop();
  const std::uint64_t rebuildsBefore = b.hub->messagesCacheRebuildCount();
  for (auto _ : state) {
    if (!b.hub->reopenStores()) state.SkipWithError("the stores did not open again");
    benchmark::DoNotOptimize(&b.hub->messages());
  }
  state.counters["rows"] = static_cast<double>(b.hub->messages().size());
  state.counters["rebuilds"] = static_cast<double>(b.hub->messagesCacheRebuildCount() - rebuildsBefore);
}
BENCHMARK(BM_StoresReopenWithTheListAt100kRows)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3);

// A turn with nothing to do: a station listening to silence, nothing on the
// air, nothing queued; `listen` sets the waveforms it listens on. The figures
// are the GUI thread's CPU time of the turn (median and mean) and the mean of
// each step of the turn's trace.
template <typename Listen>
void pumpBenchQuietTurns(benchmark::State& state, const char* what, Listen listen) {
  PumpBench& b = pumpBench();
  if (b.hub->running()) b.hub->stop();
  const tandrel::desktop::RadioConfig before = b.config;
  std::vector<float> heard = std::move(b.card->signal);
  b.card->signal.assign(kPumpBenchRate, 0.0f);
  listen(b.config);
  b.hub->start(b.config);
  const auto quietTurn = [&b] {
    b.clock.nextTurn();
    b.card->feedTurn();
  };
  if (!b.hub->running()) {
    state.SkipWithError(what);
  } else {
    for (int i = 0; i < 250; ++i) {  // five seconds of warm-up
      quietTurn();
      b.hub->pump();
    }
    std::map<std::string, double> stepCpuUs;
    const char* step = nullptr;
    double stepBegan = 0.0;
    b.hub->setTurnTraceForTest([&](const char* next) {
      const double at = pumpBenchThreadCpuUs();
      if (step) stepCpuUs[step] += at - stepBegan;
      step = next;
      stepBegan = at;
    });
    std::vector<double> cpuTurns;
    for (auto _ : state) {
      state.PauseTiming();
      quietTurn();
      state.ResumeTiming();
      const double began = pumpBenchThreadCpuUs();
      b.hub->pump();
      const double ended = pumpBenchThreadCpuUs();
      if (step) stepCpuUs[step] += ended - stepBegan;
      step = nullptr;
      cpuTurns.push_back(ended - began);
    }
    b.hub->setTurnTraceForTest({});
    double sum = 0.0;
    for (double us : cpuTurns) sum += us;
    const double turns = static_cast<double>(std::max<std::size_t>(1, cpuTurns.size()));
    state.counters["cpu_p50_us"] = pumpBenchQuantile(cpuTurns, 0.50);
    state.counters["cpu_mean_us"] = sum / turns;
    for (const auto& [name, us] : stepCpuUs) state.counters["cpu_us_" + name] = us / turns;
  }
  b.hub->stop();
  b.config = before;
  b.card->signal = std::move(heard);
}

void BM_PumpTurnAx1200AloneOnSilence(benchmark::State& state) {
  pumpBenchQuietTurns(state, "the radio did not start on AX1200 alone", [](tandrel::desktop::RadioConfig& c) {
    c.technology = tandrel::desktop::RadioTechnology::Ax1200;
    c.otherWaveforms = 0;
  });
}
BENCHMARK(BM_PumpTurnAx1200AloneOnSilence)->Unit(benchmark::kMicrosecond)->Iterations(3000)->Repetitions(3);

// FSQ on one slot, and FSQ with AX1200 and HX48 answering beside it (the
// program's default): what the two companions add to a quiet turn.
void BM_PumpTurnFsqOneSlotOnSilence(benchmark::State& state) {
  pumpBenchQuietTurns(state, "the radio did not start on FSQ alone", [](tandrel::desktop::RadioConfig& c) {
    c.technology = tandrel::desktop::RadioTechnology::Fsq;
    c.otherWaveforms = 0;
    c.planMode = 0;
  });
}
BENCHMARK(BM_PumpTurnFsqOneSlotOnSilence)->Unit(benchmark::kMicrosecond)->Iterations(3000)->Repetitions(3);

void BM_PumpTurnAllWaveformsOnSilence(benchmark::State& state) {
  pumpBenchQuietTurns(state, "the radio did not start on all three", [](tandrel::desktop::RadioConfig& c) {
    c.technology = tandrel::desktop::RadioTechnology::Fsq;
    c.otherWaveforms = 2;
  });
}
BENCHMARK(BM_PumpTurnAllWaveformsOnSilence)->Unit(benchmark::kMicrosecond)->Iterations(3000)->Repetitions(3);

}  // namespace
