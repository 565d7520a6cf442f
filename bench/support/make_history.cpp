// Fills a history file with rows shaped as a KISS flood files them, through
// the history store itself, so that a program started on it measures what a
// station with that history holds in memory.
//
//   keldrin_make_history <history.sqlite> <rows> [senders]

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/stores/history/history_store.h"

namespace {

// Row n: an AX1200 chat heard from one of `senders` stations, a tenth of a
// second apart up to now, its text of ordinary length.
tandrel::SlotMessage flood_row(std::uint64_t n, std::uint64_t rows, std::uint64_t senders, std::uint64_t run) {
  tandrel::SlotMessage row;
  tandrel::ConversationMessage& m = row.message;
  const std::string sender = "n" + std::to_string(n % senders) + "flood";
  const std::uint32_t session = static_cast<std::uint32_t>(1000 + n % senders);
  const std::uint32_t object = static_cast<std::uint32_t>(n / senders + 1);
  m.id = std::to_string(run) + "ax-rx-" + sender + "-" + std::to_string(session) + "-" + std::to_string(object) + "-" +
         std::to_string(n);
  m.source = sender;
  m.dest = "allcall";
  m.incoming = true;
  m.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::milliseconds(static_cast<std::int64_t>(100 * (rows - n))));
  m.delivery = tandrel::DeliveryState::delivered;
  m.transport_kind = tandrel::transport::LinkTransportKind::ax25;
  m.body = "flood message number " + std::to_string(n) + " from " + sender + ", text of an ordinary chat";
  m.crc_valid = true;
  m.ax_session_id = session;
  m.ax_object_id = object;
  m.ax_delivery_mode = 0;
  m.ax_delivery_state = 0;
  m.ax_presentation = 0;
  m.snr = 12.5;
  m.rx_seconds = 0.6;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <history.sqlite> <rows> [senders]\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  const std::uint64_t rows = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t senders = argc > 3 ? std::max<std::uint64_t>(1, std::strtoull(argv[3], nullptr, 10)) : 200;
  const std::uint64_t run = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  tandrel::desktop::HistoryStore store(QString::fromLocal8Bit(argv[1]));
  if (!store.available()) {
    std::fprintf(stderr, "%s\n", qPrintable(store.unavailableReason()));
    return 1;
  }
  // In batches: one transaction each, and the rows of one batch in memory.
  constexpr std::uint64_t kBatch = 10000;
  for (std::uint64_t from = 0; from < rows; from += kBatch) {
    std::vector<tandrel::SlotMessage> batch;
    for (std::uint64_t n = from; n < rows && n < from + kBatch; ++n) batch.push_back(flood_row(n, rows, senders, run));
    if (!store.upsert(std::move(batch))) {
      std::fprintf(stderr, "a write failed at row %llu\n", static_cast<unsigned long long>(from));
      return 1;
    }
  }
  std::printf("%llu rows written\n", static_cast<unsigned long long>(rows));
  return 0;
}
