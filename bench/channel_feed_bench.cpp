// The channel feed at 4000, 10000, 40000 and 100000 log rows: grouping, building
// the rows, one new row end to end (join, build, hand-over, layout, paint),
// a filter change (the builder's part, and end to end), and one scroll step.

#include <QApplication>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/pages/channel/channel_feed_view.h"

namespace {

using namespace tandrel::desktop;

void feedBenchApp() {
  static int argc = 1;
  static char name[] = "keldrin-bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
}

// Three heads' copies of every second frame, keyed; the rest keyless.
ChannelLog::Entry benchEntry(std::uint64_t id) {
  ChannelLog::Entry e;
  e.id = id;
  e.kind = ChannelLog::kKindReceived;
  e.atMs = 1768726800000 + static_cast<std::int64_t>(id) * 700;
  e.head = id % 3;
  e.speed = QStringLiteral("6");
  e.text = QStringLiteral("w2xyz:k1abc message %1").arg(id / 3);
  e.hasSummary = true;
  e.sender = QStringLiteral("w2xyz");
  e.destination = QStringLiteral("k1abc");
  e.body = QStringLiteral("message %1 about the antenna and the weather").arg(id / 3);
  e.disposition = 3;
  if ((id / 3) % 2 == 0) e.candidateKey = tandrel::transport::ChannelCandidateKey{1, id / 3, 0, 0};
  return e;
}

std::vector<ChannelLog::Entry> benchEntries(std::int64_t n) {
  std::vector<ChannelLog::Entry> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t id = 1; id <= static_cast<std::uint64_t>(n); ++id) out.push_back(benchEntry(id));
  return out;
}

void BM_ChannelGroup(benchmark::State& state) {
  const auto entries = benchEntries(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(groupChannelHistory(entries));
}

void BM_ChannelFeedBuild(benchmark::State& state) {
  feedBenchApp();
  const auto items = groupChannelHistory(benchEntries(state.range(0)));
  ChannelFeedOptions options;
  options.advanced = state.range(1) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(buildChannelFeed(items, options, ChannelLocalStation{}));
}

// A filter change: the same items built again with another filter, what
// the builder hands out (the page's path: the change against the rows it
// handed out before).
void BM_ChannelFeedFilterChange(benchmark::State& state) {
  feedBenchApp();
  const auto items = groupChannelHistory(benchEntries(state.range(0)));
  const auto pointers = channelHistoryPointers(items);
  ChannelFeedOptions options;
  ChannelFeedBuilder builder;
  benchmark::DoNotOptimize(builder.build(items, options, ChannelLocalStation{}));
  int filter = 0;
  for (auto _ : state) {
    options.filter = (filter++ % 2) ? 1 : 0;
    benchmark::DoNotOptimize(builder.update(pointers, {}, options, ChannelLocalStation{}));
  }
}

// The same end to end: built, handed to the view, laid out and painted.
// The second argument picks the filters: 0 all and received (every bench
// row is received, so the rows stay), 1 all heads and head 0 only (half
// the rows go and come back each time).
void BM_ChannelFeedFilterChangeShown(benchmark::State& state) {
  feedBenchApp();
  const auto items = groupChannelHistory(benchEntries(state.range(0)));
  const auto pointers = channelHistoryPointers(items);
  ChannelFeedView view;
  view.resize(700, 800);
  view.show();
  ChannelFeedOptions options;
  ChannelFeedBuilder builder;
  view.setFeed(builder.build(items, options, ChannelLocalStation{}).rows);
  view.settleLayout();
  int step = 0;
  for (auto _ : state) {
    const bool other = (step++ % 2) != 0;
    if (state.range(1) == 0) {
      options.filter = other ? 1 : 0;
    } else {
      options.decoderHead = other ? 0 : -1;
    }
    view.applyFeedChange(builder.update(pointers, {}, options, ChannelLocalStation{}));
    benchmark::DoNotOptimize(view.viewport()->grab());
  }
}

// One new log row: joined into the held grouping (a new item, or a copy
// joining the newest), the rows of what it changed built, handed to the
// view, laid out and painted.
void BM_ChannelFeedOneNewRow(benchmark::State& state) {
  feedBenchApp();
  ChannelHistoryGrouper grouper;
  grouper.join(benchEntries(state.range(0)));
  ChannelFeedView view;
  view.resize(700, 800);
  view.show();
  ChannelFeedOptions options;
  ChannelFeedBuilder builder;
  view.setFeed(builder.build(grouper.newestFirst(), options, ChannelLocalStation{}).rows);
  view.settleLayout();
  std::uint64_t next = static_cast<std::uint64_t>(state.range(0)) + 1;
  for (auto _ : state) {
    grouper.join({benchEntry(next++)});
    view.applyFeedChange(builder.update(grouper.newestFirst(), grouper.changed(), options, ChannelLocalStation{}));
    benchmark::DoNotOptimize(view.viewport()->grab());
  }
}

void BM_ChannelFeedScrollStep(benchmark::State& state) {
  feedBenchApp();
  ChannelFeedView view;
  view.resize(700, 800);
  view.show();
  view.setFeed(buildChannelFeed(groupChannelHistory(benchEntries(state.range(0))), {}, ChannelLocalStation{}).rows);
  view.settleLayout();
  QScrollBar* bar = view.verticalScrollBar();
  int step = 0;
  for (auto _ : state) {
    bar->setValue(bar->maximum() - (++step % 40) * bar->singleStep());
    benchmark::DoNotOptimize(view.viewport()->grab());
  }
}

}  // namespace

BENCHMARK(BM_ChannelGroup)->Arg(4000)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelFeedBuild)->Args({4000, 0})->Args({10000, 0})->Args({40000, 0})->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelFeedFilterChange)->Arg(4000)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelFeedFilterChangeShown)->Args({4000, 0})->Args({40000, 0})->Args({100000, 0})->Args({4000, 1})
    ->Args({40000, 1})->Args({100000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelFeedOneNewRow)->Arg(4000)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelFeedScrollStep)->Arg(4000)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);
