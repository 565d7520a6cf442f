// The Mail page over 10^4 letters (or 10^5): a refresh with nothing changed, after one
// new letter, a full rebuild on a folder change and a search keystroke; the
// deleted-items bin's listing and binning with 1000 entries.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_engine_profile.h"
#include "bench/bench_page_hub.h"
#include "bench/support/bench_teardown.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/recycle_bin.h"
#include "desktop/pages/inbox/inbox_entries.h"
#include "desktop/pages/inbox/inbox_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mail_store.h"
#include "tests/support/heard_row.h"
#include "tests/support/loopback_audio.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::InboxPage;
using tandrel::desktop::MailFolder;
using tandrel::desktop::MailMessage;

// 10^4 letters, or as many as KELDRIN_MAIL_BENCH_LETTERS says (10^5 for the
// large figure).
const int kLetters = [] {
  // The flag is false when the variable is unset or not an integer, and zero or a negative number
  // is refused too: "250" gives 250 letters, "0" or "many" gives 10'000.
  bool ok = false;
  const int n = qEnvironmentVariableIntValue("KELDRIN_MAIL_BENCH_LETTERS", &ok);
  return ok && n > 0 ? n : 10'000;
}();
constexpr int kBinEntries = 1000;

// QApplication keeps references to argc and argv for its whole life, so both are static. The
// object is made on the first call and never deleted; later calls return the same one.
QApplication& mail_bench_app() {
  static int argc = 1;
  static char program[] = "keldrin-bench";
  static char* argv[] = {program, nullptr};
  // Qt reads the platform when the application is constructed, so this has to come before it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Everything but the clock follows from n, so distinct numbers give distinct ids. With 10'000
// letters, letter 0 comes from s0, is 10'000 seconds old and is filed under Nets; letter 9'999
// comes from s499, is one second old and keeps the default folder.
MailMessage mail_bench_letter(int n) {
  MailMessage m;
  m.id = "letter-" + std::to_string(n);
  m.origin = QStringLiteral("s%1").arg(n % 500);
  m.final_recipient = m.custodian = QStringLiteral("ab1cd");
  m.body = QStringLiteral("An ordinary letter of ordinary length, number %1, about the net.").arg(n);
  m.received_at = QDateTime::currentDateTimeUtc().addSecs(-kLetters + n);
  if (n % 10 == 0) m.folder = QStringLiteral("Nets");
  return m;
}

// The page is built on a raw pointer to the hub, so it is declared after it: members are destroyed
// in reverse order. The added count lives here so that letter numbers keep rising across
// benchmarks.
struct MailBench {
  keldrin::test::LoopbackAudioPair pair;
  std::unique_ptr<EngineController> hub;
  std::unique_ptr<InboxPage> page;
  int added = 0;
};

// A function static rather than a local of mail_bench(), so that the captureless teardown handler
// can reach the same pointer.
std::unique_ptr<MailBench>& mail_bench_made() {
  static std::unique_ptr<MailBench> made;
  return made;
}

// Built on the first call and shared by the benchmarks after that, so each inherits the letters,
// folder and search text the earlier ones left.
MailBench& mail_bench() {
  std::unique_ptr<MailBench>& made = mail_bench_made();
  if (made) return *made;
  mail_bench_app();
  // The page goes first and then the hub (its writers finish, its threads
  // join), before main returns, while Qt's statics still stand.
  keldrin_bench_at_end([] {
    // The handler is registered before the fixture exists, so the pointer may still be null here.
    if (std::unique_ptr<MailBench>& kept = mail_bench_made()) {
      kept->page.reset();
      kept->hub.reset();
    }
  });
  keldrin_bench_history_profile("mail-pages", 0, [](std::uint64_t) { return tandrel::SlotMessage{}; });
  made = std::make_unique<MailBench>();
  MailBench& b = *made;
  b.hub = keldrin_bench_page_hub(b.pair);
  b.hub->ensureServiceStores();
  tandrel::desktop::MailStore* store = b.hub->mailStoreForTest();
  // One saveDeferred() after the loop serves all the letters, instead of a save for each.
  for (int n = 0; n < kLetters; ++n) store->upsertDeferred(mail_bench_letter(n));
  store->saveDeferred();
  b.page = std::make_unique<InboxPage>(b.hub.get());
  b.page->resize(1100, 700);
  b.page->show();
  return b;
}

void BM_MailRefreshNothingChanged(benchmark::State& state) {
  MailBench& b = mail_bench();
  // An untimed refresh takes up whatever earlier benchmarks changed, so the loop times only
  // unchanged ones.
  b.page->refresh();
  for (auto _ : state) b.page->refresh();
}
BENCHMARK(BM_MailRefreshNothingChanged)->Unit(benchmark::kMillisecond);

void BM_MailRefreshAfterOneNewLetter(benchmark::State& state) {
  MailBench& b = mail_bench();
  for (auto _ : state) {
    state.PauseTiming();  // the store's own save is not the page's
    // Numbers start at kLetters, so the id is new and the letter is added, not replaced. With
    // 10'000 letters the first is letter-10000, which goes to Nets like every tenth.
    b.hub->mailStoreForTest()->upsert(mail_bench_letter(kLetters + b.added++));
    state.ResumeTiming();
    b.page->refresh();
  }
}
BENCHMARK(BM_MailRefreshAfterOneNewLetter)->Unit(benchmark::kMillisecond)->Iterations(50);

// A snapshot that files one history row and leaves the letters alone, as a
// running radio's pump turns do: the refresh the main window then asks.
void BM_MailRefreshAfterHistoryRow(benchmark::State& state) {
  MailBench& b = mail_bench();
  b.page->refresh();
  // Static, so that a second run of this function does not reuse a row id.
  static long long filed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t before = b.hub->currentHistoryRevision();
    keldrin::test::file_heard_row(*b.hub, "heard-" + std::to_string(filed++));
    // An equal revision means the timed refresh would find nothing new, and the figure would be
    // for the wrong case.
    if (b.hub->currentHistoryRevision() == before) state.SkipWithError("the row was not filed");
    state.ResumeTiming();
    b.page->refresh();
  }
}
BENCHMARK(BM_MailRefreshAfterHistoryRow)->Unit(benchmark::kMillisecond)->Iterations(50);

// The figure is the mean of two unequal rebuilds: of the initial letters, Nets holds one in ten
// and the rest are outside it. The page is put back on the Inbox for the benchmarks that follow.
void BM_MailFolderChangeRebuild(benchmark::State& state) {
  MailBench& b = mail_bench();
  bool nets = false;
  for (auto _ : state) {
    nets = !nets;  // each switch builds the list anew from every letter
    if (nets) {
      b.page->showUserFolder(QStringLiteral("Nets"));
    } else {
      b.page->setFolder(MailFolder::Inbox);
    }
  }
  b.page->setFolder(MailFolder::Inbox);
}
BENCHMARK(BM_MailFolderChangeRebuild)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MailSearchKeystroke(benchmark::State& state) {
  MailBench& b = mail_bench();
  auto* search = b.page->findChild<QLineEdit*>(QStringLiteral("mailSearch"));
  bool longer = false;
  for (auto _ : state) {
    longer = !longer;
    // QLineEdit signals a change only when the text differs, hence the alternation. Of the 500
    // sender names 111 begin with s1 and 11 with s12.
    search->setText(longer ? QStringLiteral("s12") : QStringLiteral("s1"));
  }
  search->clear();
}
BENCHMARK(BM_MailSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);

// The file is closed when f goes out of scope, so its content is written out before the caller
// bins the path.
QString mail_bench_file(int n) {
  const QString path = QDir::cleanPath(tandrel::desktop::paths::filesDir()) + QStringLiteral("/docs/f%1.txt").arg(n);
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) std::abort();
  f.write("a binned file");
  return path;
}

void mail_bench_fill_bin() {
  static bool filled = false;
  if (filled) return;
  // Called first so that the bench profile is set up before filesDir() is asked for a path.
  mail_bench();
  filled = true;
  for (int n = 0; n < kBinEntries; ++n) {
    if (!tandrel::desktop::recycle::binFile(mail_bench_file(n))) std::abort();
  }
}

void BM_BinListFiles(benchmark::State& state) {
  mail_bench_fill_bin();
  std::size_t listed = 0;
  for (auto _ : state) listed = tandrel::desktop::recycle::listFiles().size();
  state.counters["entries"] = static_cast<double>(listed);
}
BENCHMARK(BM_BinListFiles)->Unit(benchmark::kMillisecond);

void BM_BinFile(benchmark::State& state) {
  mail_bench_fill_bin();
  // Continues after the files f0 to f999 used for the fill, and is static so that no path repeats.
  // The bin grows by one entry an iteration, from 1000 to 1050 over a run, which the fixed count
  // keeps small.
  static int next = kBinEntries;
  for (auto _ : state) {
    state.PauseTiming();
    const QString path = mail_bench_file(next++);
    state.ResumeTiming();
    tandrel::desktop::recycle::binFile(path);
  }
}
BENCHMARK(BM_BinFile)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

namespace {

// What one refresh reads from the hub, each on its own.
void BM_MailHubInboxMail(benchmark::State& state) {
  MailBench& b = mail_bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.hub->inboxMail());
}
BENCHMARK(BM_MailHubInboxMail)->Unit(benchmark::kMillisecond);

void BM_MailHubCustodyOverview(benchmark::State& state) {
  MailBench& b = mail_bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.hub->custodyOverview(false));
}
BENCHMARK(BM_MailHubCustodyOverview)->Unit(benchmark::kMillisecond);

// Gathers the page's entries without touching a widget, so set beside a refresh it shows the share
// spent on data. After a full run of the benchmarks above, the store holds 50 letters more than
// kLetters.
void BM_MailCollectEntries(benchmark::State& state) {
  MailBench& b = mail_bench();
  for (auto _ : state) benchmark::DoNotOptimize(tandrel::desktop::collect_entries(b.hub.get()));
}
BENCHMARK(BM_MailCollectEntries)->Unit(benchmark::kMillisecond);

}  // namespace
