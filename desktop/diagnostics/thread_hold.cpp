#include "desktop/diagnostics/thread_hold.h"

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QLoggingCategory>
#include <QObject>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <ucontext.h>
#include <unistd.h>

#include "desktop/diagnostics/event_loop_watchdog.h"
#include "desktop/diagnostics/stack_symbols.h"

namespace tandrel::desktop::watchdog {

namespace {

Q_LOGGING_CATEGORY(lcSlowEvents, "keldrin.slow_events", QtWarningMsg)

constexpr std::int64_t kMs = 1000000;
// A hold is sampled once it has lasted this long, and at most this often.
constexpr std::int64_t kSampleAfterNs = 40 * kMs;
constexpr auto kSamplerTick = std::chrono::milliseconds(20);
// After a tick that finds the thread running but in no event the sampler
// sleeps two ticks.
static_assert(kSampleAfterNs >= 2 * std::chrono::nanoseconds(kSamplerTick).count());
// A wake of the thread puts the sampler's look 60 ms on, unless 30 ms or
// more of the last one remain: with the pump's 20 ms turns every other wake
// moves it. A hold is looked at when it is 30 to 60 ms old, and so sampled
// by 60 ms (one tick after a look that came early), as when the sampler
// woke every 40 ms.
constexpr std::int64_t kLookAheadNs = 60 * kMs;
constexpr std::int64_t kLookKeptNs = 30 * kMs;
static_assert(kLookKeptNs + kSamplerTick.count() * kMs >= kSampleAfterNs);
static_assert(kLookAheadNs >= kSampleAfterNs);
constexpr int kSamplesPerHold = 24;
// Between turns, events that held the thread this long are kept.
constexpr std::int64_t kBetweenTurnsKeptNs = 20 * kMs;
constexpr int kFrames = 48;
constexpr std::uint32_t kRing = 64;

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Written by the signal handler on the GUI thread: plain data.
struct RawSample {
  std::int64_t atNs;
  int count;
  std::uintptr_t pc[kFrames];
};

struct HeldEvent {
  std::int64_t startNs = 0;
  std::int64_t endNs = 0;
  std::int64_t heldNs = 0;
  QString name;
  std::vector<StackSample> samples;
};

// What the scheduler counted for the GUI thread up to a moment: time on a
// processor and time runnable but waiting for one.
struct SchedReading {
  std::int64_t atNs = 0;
  std::int64_t runNs = 0;
  std::int64_t queuedNs = 0;
};

// Reads "run-ns queued-ns slices" from an open schedstat file.
std::optional<SchedReading> readSchedstat(int fd, std::int64_t atNs) {
  char text[96];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  // Read every tick: two numbers taken as they are, without a format.
  const char* at = text;
  const char* end = text + n;
  long long counts[2] = {0, 0};
  for (long long& c : counts) {
    while (at < end && *at == ' ') ++at;
    const std::from_chars_result r = std::from_chars(at, end, c);
    if (r.ec != std::errc()) return std::nullopt;
    at = r.ptr;
  }
  return SchedReading{atNs, counts[0], counts[1]};
}

// The GUI thread's side. The sampler thread reads only the atomics; the
// handler, which interrupts the GUI thread, only the ring.
struct Tracker {
  std::atomic<int> depth{0};
  std::atomic<bool> blocked{false};
  std::atomic<std::int64_t> heldSinceNs{0};
  bool watched = false;     // a delivery was ever watched
  bool accounting = false;  // the dispatcher tells when the thread waits
  std::int64_t blockedSinceNs = 0;
  std::int64_t waitedNs = 0;  // in all, while accounting
  std::int64_t lastWakeNs = 0;
  // For each open delivery by depth: when the thread first waited for
  // events inside it (it ran an event loop of its own), 0 while it has not.
  std::array<std::int64_t, 32> firstWaitNs{};
  std::int64_t markNs = 0;
  std::int64_t markWaitedNs = 0;
  std::optional<HeldEvent> longestBetween;
  std::array<RawSample, kRing> ring{};
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> reading{false};
  const StackSymbols* symbols = nullptr;  // the sampler's, once read
  std::atomic<bool> symbolsRead{false};
  // Readings of the GUI thread's scheduler counts: one at each of its
  // wakes that moves the sampler's look, and one at each of the looks.
  std::mutex schedMutex;
  std::array<SchedReading, 128> sched{};
  std::size_t schedNext = 0;
  int guiSchedFd = -1;  // the GUI thread's own schedstat, read as its wakes move the look and at a report
  int lookTimerFd = -1;  // the sampler's look, armed by the GUI thread at its wakes
  std::int64_t lookDueNs = 0;
};

void keepReading(Tracker& t, const SchedReading& r) {
  const std::lock_guard<std::mutex> lock(t.schedMutex);
  t.sched[t.schedNext++ % t.sched.size()] = r;
}

Tracker& tracker() {
  static Tracker t;
  return t;
}

Tracker* handlerTracker = nullptr;

void startWaiting(Tracker& t, std::int64_t now) {
  if (t.blocked.load(std::memory_order_relaxed)) return;
  t.blockedSinceNs = now;
  const int open =
      std::min<int>(t.depth.load(std::memory_order_relaxed), static_cast<int>(t.firstWaitNs.size()));
  for (int d = 0; d < open; ++d) {
    if (t.firstWaitNs[static_cast<std::size_t>(d)] == 0) t.firstWaitNs[static_cast<std::size_t>(d)] = now;
  }
  t.blocked.store(true, std::memory_order_relaxed);
}

void leaveWaiting(Tracker& t, std::int64_t now) {
  if (!t.blocked.load(std::memory_order_relaxed)) return;
  t.waitedNs += now - t.blockedSinceNs;
  t.lastWakeNs = now;
  t.blocked.store(false, std::memory_order_relaxed);
  t.heldSinceNs.store(now, std::memory_order_relaxed);
  if (t.lookTimerFd < 0 || t.lookDueNs - now >= kLookKeptNs) return;
  // While the thread waits for events the sampler sleeps: a wake puts its
  // look at a moment a hold begun here would be old enough to sample. A
  // thread that waits again and wakes before it (a listening window's,
  // every turn) puts it off again, and the sampler never wakes; a hold
  // meets it on time.
  t.lookDueNs = now + kLookAheadNs;
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(t.lookDueNs / 1000000000);
  due.it_value.tv_nsec = static_cast<long>(t.lookDueNs % 1000000000);
  ::timerfd_settime(t.lookTimerFd, TFD_TIMER_ABSTIME, &due, nullptr);
  // No reading is taken while the thread waits: a hold's counts start from
  // this one, at most 30 ms before the hold's wake. Taken only as the look
  // moves: a cold read costs the thread some 13 µs.
  if (t.guiSchedFd >= 0) {
    if (const std::optional<SchedReading> r = readSchedstat(t.guiSchedFd, now)) keepReading(t, *r);
  }
}

std::uintptr_t interruptedPc(void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Runs on the GUI thread, interrupting it: async-signal-safe work only
// (backtrace was called once before, so it loads nothing now).
void takeSample(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  Tracker* t = handlerTracker;
  if (t != nullptr && !t->reading.load(std::memory_order_relaxed)) {
    const std::uint32_t slot = t->next.load(std::memory_order_relaxed);
    RawSample& s = t->ring[slot % kRing];
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    void* raw[kFrames + 8];
    const int n = backtrace(raw, kFrames + 8);
    // The handler's own frames and the signal trampoline come first.
    const std::uintptr_t pc = interruptedPc(context);
    int from = n < 2 ? n : 2;
    for (int i = 0; i < n; ++i) {
      if (reinterpret_cast<std::uintptr_t>(raw[i]) == pc) {
        from = i;
        break;
      }
    }
    int count = 0;
    for (int i = from; i < n && count < kFrames; ++i)
      s.pc[count++] = reinterpret_cast<std::uintptr_t>(raw[i]);
    s.count = count;
    s.atNs = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t->next.store(slot + 1, std::memory_order_relaxed);
  }
  errno = savedErrno;
}

std::vector<StackSample> samplesBetween(Tracker& t, std::int64_t fromNs, std::int64_t toNs) {
  std::vector<StackSample> out;
  t.reading.store(true, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const std::uint32_t end = t.next.load(std::memory_order_relaxed);
  const std::uint32_t begin = end > kRing ? end - kRing : 0;
  for (std::uint32_t k = begin; k < end; ++k) {
    const RawSample& s = t.ring[k % kRing];
    if (s.atNs < fromNs || s.atNs > toNs) continue;
    out.push_back(StackSample{s.atNs, std::vector<std::uintptr_t>(s.pc, s.pc + s.count)});
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t.reading.store(false, std::memory_order_relaxed);
  return out;
}

const StackSymbols& symbolsForReport() {
  Tracker& t = tracker();
  if (t.symbolsRead.load(std::memory_order_acquire) && t.symbols != nullptr) return *t.symbols;
  // No sampler runs (a test's own samples), or its reading is not done
  // yet: read the table here, once.
  static const StackSymbols own;
  return own;
}

bool ownCode(const QString& name) {
  return name.startsWith(QLatin1String("tandrel::")) || name.startsWith(QLatin1String("keldrin::"));
}

// The watching itself is in every sample: left out.
bool watchingCode(const QString& name) {
  return name.startsWith(QLatin1String("tandrel::desktop::WatchedApplication::")) ||
         name.startsWith(QLatin1String("tandrel::desktop::watchdog::"));
}

QString shown(const QString& name) {
  if (name.startsWith(QLatin1String("tandrel::desktop::"))) return name.mid(18);
  if (name.startsWith(QLatin1String("tandrel::"))) return name.mid(9);
  return name;
}

// One sample as text: the library frames it was in before the program's
// own (at most three) and the program's own functions, innermost first.
struct Chain {
  QString library;
  QString own;
};

Chain chainOf(const StackSample& sample, const StackSymbols& symbols, QHash<std::uintptr_t, QString>& names) {
  constexpr int kLibraryFrames = 3;
  constexpr int kOwnFrames = 10;
  QStringList library;
  QStringList own;
  for (std::size_t i = 0; i < sample.frames.size() && own.size() < kOwnFrames; ++i) {
    // A return address is just past its call: the call is in the function.
    const std::uintptr_t at = i == 0 ? sample.frames[i] : sample.frames[i] - 1;
    auto known = names.find(at);
    if (known == names.end()) {
      const QString function = symbols.function(at);
      known = names.insert(at, function.isEmpty() ? QString() : shortFunctionName(function));
    }
    const QString& name = *known;
    if (ownCode(name)) {
      if (watchingCode(name)) continue;
      const QString text = shown(name);
      if (own.isEmpty() || own.last() != text) own << text;
    } else if (own.isEmpty() && library.size() < kLibraryFrames) {
      const QString text = name.isEmpty() ? StackSymbols::moduleOffset(sample.frames[i]) : name;
      if (library.isEmpty() || library.last() != text) library << text;
    }
  }
  return Chain{library.join(QStringLiteral(" < ")), own.join(QStringLiteral(" < "))};
}

// " (running 30 ms, waiting for a processor 700 ms)" over [from, to], or
// empty when the scheduler's counts are not to be had. What the window
// neither ran nor waited for a processor, it slept: on the disk, a lock or
// a timer.
QString schedText(std::int64_t fromNs, std::int64_t toNs) {
  Tracker& t = tracker();
  std::optional<SchedReading> before;
  {
    const std::lock_guard<std::mutex> lock(t.schedMutex);
    // The latest reading at or before the start; the oldest one kept when
    // the window began earlier.
    std::optional<SchedReading> oldest;
    for (const SchedReading& r : t.sched) {
      if (r.atNs == 0) continue;
      if (r.atNs <= fromNs && (!before || r.atNs > before->atNs)) before = r;
      if (!oldest || r.atNs < oldest->atNs) oldest = r;
    }
    if (!before) before = oldest;
  }
  if (!before || t.guiSchedFd < 0) return QString();
  const std::optional<SchedReading> after = readSchedstat(t.guiSchedFd, toNs);
  if (!after) return QString();
  return QStringLiteral(" (running %1 ms, waiting for a processor %2 ms)")
      .arg(std::max<std::int64_t>(0, after->runNs - before->runNs) / kMs)
      .arg(std::max<std::int64_t>(0, after->queuedNs - before->queuedNs) / kMs);
}

QString heldText(const HeldEvent& held) {
  return QStringLiteral("%1 held it %2 ms%3; %4")
      .arg(held.name)
      .arg(held.heldNs / kMs)
      .arg(schedText(held.startNs, held.endNs))
      .arg(stackSummary(held.samples));
}

}  // namespace

QString deliveryName(int eventType, const char* receiverClass, const QString& objectName,
                     const char* ownerClass) {
  QString name = QStringLiteral("%1 @ %2").arg(
      eventTypeName(eventType),
      receiverClass != nullptr ? QString::fromLatin1(receiverClass) : QStringLiteral("(unknown)"));
  if (!objectName.isEmpty()) name += QStringLiteral(" \"%1\"").arg(objectName);
  if (ownerClass != nullptr) name += QStringLiteral(" in %1").arg(QString::fromLatin1(ownerClass));
  return name;
}

QString stackSummary(const std::vector<StackSample>& samples) {
  if (samples.empty()) return QStringLiteral("no stack sample");
  const StackSymbols& symbols = symbolsForReport();
  QHash<std::uintptr_t, QString> names;
  // Samples go together by the program's functions they were in; each
  // group shows the library frames most of its samples were in.
  struct Group {
    int count = 0;
    std::map<QString, int> library;
  };
  std::map<QString, Group> groups;
  std::vector<QString> order;  // first seen first, among equal counts
  for (const StackSample& s : samples) {
    const Chain chain = chainOf(s, symbols, names);
    Group& group = groups[chain.own];
    if (group.count++ == 0) order.push_back(chain.own);
    ++group.library[chain.library];
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](const QString& a, const QString& b) { return groups[a].count > groups[b].count; });
  QStringList parts;
  for (std::size_t i = 0; i < order.size() && i < 3; ++i) {
    const Group& group = groups[order[i]];
    const auto library = std::max_element(group.library.begin(), group.library.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    QStringList chain;
    if (!library->first.isEmpty()) chain << library->first;
    if (!order[i].isEmpty()) chain << order[i];
    const QString text =
        chain.isEmpty() ? QStringLiteral("(no frame named)") : chain.join(QStringLiteral(" < "));
    parts << QStringLiteral("%1×%2: %3")
                 .arg(i == 0 ? QStringLiteral("stack ") : QString())
                 .arg(group.count)
                 .arg(text);
  }
  return parts.join(QStringLiteral("; "));
}

DeliveryWatch::DeliveryWatch(int eventType, const char* receiverClass, const QObject* receiver)
    : receiverClass_(receiverClass),
      ownerClass_(receiver != nullptr && receiver->parent() != nullptr
                      ? receiver->parent()->metaObject()->className()
                      : nullptr),
      objectName_(receiver != nullptr ? receiver->objectName() : QString()),
      eventType_(eventType) {
  Tracker& t = tracker();
  t.watched = true;
  startNs_ = steadyNs();
  // A delivery runs: the thread has stopped waiting, whatever the
  // dispatcher said.
  leaveWaiting(t, startNs_);
  waitedAtStartNs_ = t.waitedNs;
  depth_ = t.depth.load(std::memory_order_relaxed);
  if (depth_ == 0) t.heldSinceNs.store(startNs_, std::memory_order_relaxed);
  if (depth_ < static_cast<int>(t.firstWaitNs.size())) t.firstWaitNs[static_cast<std::size_t>(depth_)] = 0;
  t.depth.store(depth_ + 1, std::memory_order_relaxed);
}

DeliveryWatch::~DeliveryWatch() {
  close();
}

std::chrono::nanoseconds DeliveryWatch::close() {
  if (!open_) return length_;
  open_ = false;
  Tracker& t = tracker();
  const std::int64_t end = steadyNs();
  t.depth.store(t.depth.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  const std::int64_t total = end - startNs_;
  length_ = std::chrono::nanoseconds(total);
  // A delivery that ran an event loop of its own (a dialog's) held the
  // thread only up to its first wait and after its last: between, the loop
  // took other events, which are watched for themselves.
  const std::int64_t firstWait =
      depth_ < static_cast<int>(t.firstWaitNs.size()) ? t.firstWaitNs[static_cast<std::size_t>(depth_)] : 0;
  const std::int64_t held = firstWait == 0 || t.waitedNs == waitedAtStartNs_
                                ? total
                                : std::max(firstWait - startNs_, end - std::max(t.lastWakeNs, startNs_));
  // What of it came after the last turn's end: all of an event that began
  // since; the rest of one the turn ran inside (a dialog's, whose loop ran
  // the turns); nothing much of the turn's own.
  const std::int64_t sinceMark = t.markNs == 0 ? 0 : std::min(held, end - t.markNs);
  const bool between =
      sinceMark >= kBetweenTurnsKeptNs && (!t.longestBetween || sinceMark > t.longestBetween->heldNs);
  if (!between && held < kHeldReportMs * kMs) return length_;
  HeldEvent event{startNs_, end, held, deliveryName(eventType_, receiverClass_, objectName_, ownerClass_),
                  samplesBetween(t, startNs_, end)};
  if (held >= kHeldReportMs * kMs) {
    const QString total =
        held + kMs <= end - startNs_ ? QStringLiteral(" of %1 ms").arg((end - startNs_) / kMs) : QString();
    // One short line on the terminal; where the time went (the scheduler's
    // counts, the stacks) goes to the log, shown with the category's debug.
    qWarning("slow event: %s held the window's thread %lld ms", qUtf8Printable(event.name),
             static_cast<long long>(held / kMs));
    qCDebug(lcSlowEvents, "slow event: %s held the window's thread %lld ms%s%s; %s", qUtf8Printable(event.name),
            static_cast<long long>(held / kMs), qUtf8Printable(total), qUtf8Printable(schedText(startNs_, end)),
            qUtf8Printable(stackSummary(event.samples)));
  }
  if (between) {
    event.heldNs = sinceMark;
    event.startNs = end - sinceMark;
    std::erase_if(event.samples, [&](const StackSample& sample) { return sample.atNs < event.startNs; });
    t.longestBetween = std::move(event);
  }
  return length_;
}

void markTurnEnd() {
  Tracker& t = tracker();
  t.markNs = steadyNs();
  t.markWaitedNs = t.waitedNs;
  t.longestBetween.reset();
}

QString betweenTurns() {
  Tracker& t = tracker();
  if (!t.watched || t.markNs == 0) return QString();
  const std::int64_t now = steadyNs();
  const std::int64_t since = now - t.markNs;
  QString text = QStringLiteral("outside the turn") + schedText(t.markNs, now);
  if (t.accounting) {
    const std::int64_t waited = t.waitedNs - t.markWaitedNs;
    text += QStringLiteral(" the window's thread was busy %1 ms and waited for events %2 ms;")
                .arg(std::max<std::int64_t>(0, since - waited) / kMs)
                .arg(waited / kMs);
  }
  if (t.longestBetween) return text + QStringLiteral(" the longest event, ") + heldText(*t.longestBetween);
  return text + QStringLiteral(" no event held the thread %1 ms or more").arg(kBetweenTurnsKeptNs / kMs);
}

struct HoldSampler::Impl {
  QObject context;
  pthread_t gui = pthread_self();
  int signalNumber = SIGRTMIN + 6;
  bool handlerInstalled = false;
  int lookTimerFd = -1;  // due when the thread has run a sampling age since its last wake
  int stopFd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::unique_ptr<StackSymbols> symbols;
  std::atomic<std::uint64_t> looks{0};

  int schedFd = -1;  // the GUI thread's schedstat, read by this thread
  // The last reading found the thread waiting for events, since this wake.
  bool readWaiting = false;
  std::int64_t readWake = 0;

  void noteSched(Tracker& t) {
    if (schedFd < 0) return;
    // A thread still waiting since the last reading, which found it waiting
    // too, has neither run nor queued since: its counts are that reading's.
    const bool waiting = t.blocked.load(std::memory_order_relaxed);
    const std::int64_t wake = t.heldSinceNs.load(std::memory_order_relaxed);
    if (waiting && readWaiting && wake == readWake) return;
    const std::optional<SchedReading> r = readSchedstat(schedFd, steadyNs());
    if (!r) return;
    readWaiting = waiting;
    readWake = wake;
    keepReading(t, *r);
  }

  // Sleeps for the time given (-1: with no end), unless the look falls due
  // or the sampler is stopped first.
  void sleepFor(int timeoutMs) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {lookTimerFd, POLLIN, 0}};
    const int n = ::poll(fds, lookTimerFd >= 0 ? 2 : 1, timeoutMs);
    if (n > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t expirations = 0;
      // Non-blocking: a wake that armed the look again since leaves nothing to read.
      [[maybe_unused]] const ssize_t r = ::read(lookTimerFd, &expirations, sizeof expirations);
    }
  }

  // Whether the look's timer is set for a moment still to come.
  bool lookArmed() const {
    itimerspec left{};
    if (::timerfd_gettime(lookTimerFd, &left) != 0) return false;
    return left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0;
  }

  void run() {
    Tracker& t = tracker();
    noteSched(t);
    // The program's symbols are read beside the sampling, not before it:
    // sorting a large program's table takes hundreds of milliseconds on a
    // busy machine, and a hold in that time would go unsampled. A report
    // made before they are read reads its own.
    std::thread reader([this, &t] {
      symbols = std::make_unique<StackSymbols>();
      t.symbols = symbols.get();
      t.symbolsRead.store(true, std::memory_order_release);
    });
    std::int64_t lastSignal = 0;
    std::int64_t hold = -1;
    int inHold = 0;
    constexpr int kTickMs = static_cast<int>(kSamplerTick.count());
    int sleepMs = kTickMs;
    while (!stop.load(std::memory_order_relaxed)) {
      sleepFor(sleepMs);
      if (stop.load(std::memory_order_relaxed)) break;
      looks.fetch_add(1, std::memory_order_relaxed);
      noteSched(t);
      // A thread waiting for events holds nothing until it wakes, and its
      // wake arms the look. One running outside any event, and a hold that
      // begins after it, reaches the age it is sampled at no sooner than two
      // ticks later: the tick between would find nothing to do, and is left
      // out. Without the look's timer the sampler keeps to those two ticks.
      const bool waiting = t.blocked.load(std::memory_order_relaxed);
      const bool idle = waiting || t.depth.load(std::memory_order_relaxed) <= 0;
      sleepMs = !idle ? kTickMs : waiting && lookTimerFd >= 0 ? -1 : 2 * kTickMs;
      if (idle) continue;
      // A look that finds the thread in an event its own wake began after
      // the look fell due finds the look armed again by that wake, for when
      // the event is old enough: it waits for it. Ticking on would meet
      // each of a loaded machine's 20 ms turns at its start, turn after
      // turn, once one of them came late.
      if (lookTimerFd >= 0 && !lookArmed()) sleepMs = kTickMs;
      else if (lookTimerFd >= 0) sleepMs = -1;
      const std::int64_t since = t.heldSinceNs.load(std::memory_order_relaxed);
      if (since != hold) {
        hold = since;
        inHold = 0;
      }
      const std::int64_t now = steadyNs();
      if (now - since < kSampleAfterNs || now - lastSignal < kSampleAfterNs || inHold >= kSamplesPerHold)
        continue;
      if (pthread_kill(gui, signalNumber) == 0) {
        lastSignal = now;
        ++inHold;
      }
    }
    reader.join();
  }
};

HoldSampler::HoldSampler() : d(std::make_unique<Impl>()) {
  Tracker& t = tracker();
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    QObject::connect(
        dispatcher, &QAbstractEventDispatcher::aboutToBlock, &d->context,
        [] { startWaiting(tracker(), steadyNs()); }, Qt::DirectConnection);
    QObject::connect(
        dispatcher, &QAbstractEventDispatcher::awake, &d->context,
        [] { leaveWaiting(tracker(), steadyNs()); }, Qt::DirectConnection);
    t.accounting = true;
  }
  const QByteArray own = QByteArrayLiteral("/proc/self/task/") +
                         QByteArray::number(static_cast<qint64>(::gettid())) +
                         QByteArrayLiteral("/schedstat");
  d->schedFd = ::open(own.constData(), O_RDONLY | O_CLOEXEC);
  t.guiSchedFd = ::open(own.constData(), O_RDONLY | O_CLOEXEC);
  d->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->stopFd < 0) return;
  d->lookTimerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  // The first backtrace loads the unwinder: done here, not in the handler.
  void* primer[4];
  backtrace(primer, 4);
  handlerTracker = &t;
  struct sigaction action {};
  action.sa_sigaction = &takeSample;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(d->signalNumber, &action, nullptr) != 0) return;
  d->handlerInstalled = true;
  try {
    d->thread = std::thread([impl = d.get()] { impl->run(); });
  } catch (const std::system_error&) {
    // No sampler thread: the events are still named.
    return;
  }
  t.lookTimerFd = d->lookTimerFd;
  t.lookDueNs = 0;  // the new timer is not armed, whatever an earlier sampler left
}

HoldSampler::~HoldSampler() {
  Tracker& t = tracker();
  t.lookTimerFd = -1;
  if (d->thread.joinable()) {
    d->stop.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(d->stopFd, &one, sizeof one);
    d->thread.join();
  }
  if (d->handlerInstalled) {
    // A signal still on its way is dropped, not fatal.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(d->signalNumber, &ignore, nullptr);
  }
  t.symbolsRead.store(false, std::memory_order_release);
  t.symbols = nullptr;
  if (d->schedFd >= 0) ::close(d->schedFd);
  if (d->lookTimerFd >= 0) ::close(d->lookTimerFd);
  if (d->stopFd >= 0) ::close(d->stopFd);
  if (t.guiSchedFd >= 0) ::close(t.guiSchedFd);
  t.guiSchedFd = -1;
  {
    const std::lock_guard<std::mutex> lock(t.schedMutex);
    t.sched.fill(SchedReading{});
  }
  t.accounting = false;
  t.blocked.store(false, std::memory_order_relaxed);
}

bool HoldSampler::sampling() const {
  return d->thread.joinable();
}

std::uint64_t HoldSampler::looks() const {
  return d->looks.load(std::memory_order_relaxed);
}

}  // namespace tandrel::desktop::watchdog
