// Custody mail on the hub: the unread count the main window asks for on
// every snapshot, a delivery filed into a full mail store, the Holding
// overview, parking the longest letter, and seeding held letters.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_engine_profile.h"
#include "bench/bench_page_hub.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/profile/station_identity.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::MailMessage;

// A hub whose mail store holds `letters` letters: a third delivered here,
// the rest held here for other stations.
// On `pair`'s loopback card when one is given.
std::unique_ptr<EngineController> mailBenchHub(int letters, keldrin::test::LoopbackAudioPair* pair = nullptr) {
  keldrin_bench_history_profile("engine_mail_" + std::to_string(letters), 0,
                                [](std::uint64_t) { return tandrel::SlotMessage{}; });
  // The scratch folder is kept between runs: start from an empty store.
  QFile::remove(QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("zvk_mail_store.jsonl")));
  QFile::remove(QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("zvk_mail_receipts.jsonl")));
  tandrel::desktop::AppSettings settings;
  tandrel::desktop::save_station_identity(settings, {"AB1CD", "", 0, false});
  auto hub = pair != nullptr ? std::make_unique<EngineController>(keldrin_bench_loopback_seams(*pair))
                             : std::make_unique<EngineController>();
  tandrel::desktop::MailStore* store = hub->mailStoreForTest();
  if (store == nullptr) std::abort();
  const QDateTime now = QDateTime::currentDateTimeUtc();
  for (int i = 0; i < letters; ++i) {
    MailMessage m;
    m.id = "bench-" + std::to_string(i);
    m.origin = QStringLiteral("k%1x").arg(i % 97);
    const bool ours = i % 3 == 0;
    m.final_recipient = ours ? QStringLiteral("ab1cd") : QStringLiteral("w%1x").arg(i % 89);
    m.custodian = ours ? m.final_recipient : QStringLiteral("ab1cd");
    m.body = QStringLiteral("letter text %1").arg(i);
    m.received_at = now.addSecs(-i);
    m.source_transport = QStringLiteral("fsq");
    store->upsertDeferred(m);
  }
  store->saveDeferred();
  return hub;
}

void BM_UnreadInboxCountUnchanged(benchmark::State& state) {
  auto hub = mailBenchHub(static_cast<int>(state.range(0)));
  benchmark::DoNotOptimize(hub->unreadInboxCount());
  for (auto _ : state) benchmark::DoNotOptimize(hub->unreadInboxCount());
}
BENCHMARK(BM_UnreadInboxCountUnchanged)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_HandleDelivery(benchmark::State& state) {
  auto hub = mailBenchHub(static_cast<int>(state.range(0)));
  int n = 0;
  for (auto _ : state) {
    tandrel::transport::ZvkMailEvent e;
    e.type = tandrel::transport::ZvkMailEventType::letter_received;
    e.message_id = "arrival-" + std::to_string(n++);
    e.peer = "w9xyz";
    e.origin = "w9xyz";
    e.body = "a letter";
    benchmark::DoNotOptimize(hub->mailService().handleMailEvent(e, "fsq", std::monostate{}));
  }
}
BENCHMARK(BM_HandleDelivery)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CustodyOverview(benchmark::State& state) {
  auto hub = mailBenchHub(static_cast<int>(state.range(0)) * 3 / 2);
  for (auto _ : state) benchmark::DoNotOptimize(hub->custodyOverview(false));
  state.counters["rows"] = static_cast<double>(hub->custodyOverview(false).size());
}
BENCHMARK(BM_CustodyOverview)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_ParkLongestLetter(benchmark::State& state) {
  auto hub = mailBenchHub(0);
  const QString text(262144, QLatin1Char('m'));
  int n = 0;
  for (auto _ : state) {
    QString error;
    const QString body = text.left(262144 - 8) + QString::number(10000000 + n++);
    if (hub->parkMail(QStringLiteral("W1AW"), body, &error).isEmpty()) std::abort();
  }
}
BENCHMARK(BM_ParkLongestLetter)->Unit(benchmark::kMillisecond);

// Seeding with no session running: the listing and binding of 256 letters
// is what a start pays before the sessions take them.
void BM_SeedRecords(benchmark::State& state) {
  auto hub = mailBenchHub(static_cast<int>(state.range(0)) * 3 / 2);
  for (auto _ : state) {
    int bound = 0;
    for (const MailMessage& m : hub->custodyMail()) {
      tandrel::transport::ZvkMailCustodyRecord record;
      bound += hub->mailService().seedRecordFor(m, false, record) ? 1 : 0;
    }
    benchmark::DoNotOptimize(bound);
  }
}
BENCHMARK(BM_SeedRecords)->Arg(256)->Unit(benchmark::kMillisecond);

// The seeding a start runs, whole, with FSQ on the air: the listing, the
// binding and the parking of 256 letters in the running session.
void BM_SeedMailBearerRunning(benchmark::State& state) {
  keldrin::test::LoopbackAudioPair pair;
  auto hub = mailBenchHub(static_cast<int>(state.range(0)) * 3 / 2, &pair);
  hub->start(keldrin_bench_radio_config());
  if (!hub->running()) {
    state.SkipWithError("the radio did not start");
    return;
  }
  for (auto _ : state) hub->seedMailBearer();
  state.counters["held"] = static_cast<double>(hub->custodyMail().size());
  hub->stop();
}
BENCHMARK(BM_SeedMailBearerRunning)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
