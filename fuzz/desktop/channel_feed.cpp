// Arbitrary channel-log rows grouped, worded in both registers and painted,
// and fed to the live feed as it runs (built, updated as rows arrive, built
// again as runs under other options): nothing may crash, throw or hang, and
// the updated model holds as many rows as a whole build gives.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyleOptionViewItem>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/pages/channel/channel_feed_view.h"

namespace {

using tandrel::desktop::ChannelLog;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string text() {
    const std::size_t n = byte() % 24;
    std::string out;
    for (std::size_t i = 0; i < n && at < size; ++i) out += static_cast<char>(data[at++]);
    return out;
  }
  bool more() const { return at < size; }
};

ChannelLog::Entry entryFrom(Reader& r, std::uint64_t id, std::int64_t& clock) {
  ChannelLog::Entry e;
  e.id = id;
  const std::uint8_t shape = r.byte();
  clock += static_cast<std::int64_t>(r.byte()) * 997;
  e.atMs = clock;
  e.kind = shape % 6;
  e.slot = (shape >> 3) % 3;
  e.head = r.byte() % 4;
  e.text = QString::fromStdString(r.text());
  // Now and then a Zvk envelope prefix, so the envelope badge and the
  // operation summary decode what follows it.
  if (shape % 7 == 0)
    e.text.insert(e.text.size() / 2, (shape & 1) ? QStringLiteral("zvkf1:") : QStringLiteral("zvkm1:"));
  e.speed = QString::fromStdString(r.text());
  switch ((shape >> 5) % 4) {
    case 0: {
      tandrel::MonitorCandidateObservation o;
      o.sender = r.text();
      o.destination = r.text();
      o.body = r.text();
      o.disposition = r.byte() % 5;
      o.reasons = r.byte() * 0x101u;
      o.partial_rx = r.byte() & 1;
      if (r.byte() & 1) o.channel_candidate = tandrel::transport::ChannelCandidateKey{1, r.byte() % 4u, 0, 0};
      if (r.byte() & 1) {
        tandrel::transport::FsqMessageMetadata m;
        m.assurance_upgrade = r.byte() & 1;
        m.header_class = r.byte() % 4;
        m.trigger = static_cast<char>(r.byte());
        // The evidence the badges and summaries read.
        const std::uint8_t flags = r.byte();
        m.full_bot = flags & 1;
        m.recovered_start = (flags >> 1) & 1;
        m.recovered_end = (flags >> 2) & 1;
        m.callsign_crc_valid = (flags >> 3) & 1;
        m.sender_crc_present = (flags >> 4) & 1;
        m.erasure = (flags >> 5) & 1;
        m.continuity_complete = (flags >> 6) & 1;
        m.tail_complete = (flags >> 7) & 1;
        m.terminator_kind = r.byte() % 6;
        m.logical_integrity_state = r.byte() % 5;
        m.admission_override = r.byte() % 3;
        m.routing.scope = r.byte() % 8;
        m.minimum_confidence = r.byte() / 255.0;
        o.fsq = m;
      }
      e.observation = o;
      break;
    }
    case 1: {
      tandrel::desktop::Ax25PacketRecord p;
      p.bearer = r.byte() % 2;
      p.eventType = r.byte() % 9;
      p.source = QString::fromStdString(r.text());
      p.destination = QString::fromStdString(r.text());
      p.body = QString::fromStdString(r.text());
      p.detail = QString::fromStdString(r.text());
      p.admitted = r.byte() & 1;
      p.rejected = r.byte() & 1;
      const std::uint8_t flags = r.byte();
      p.fcsValid = flags & 1;
      p.gapBefore = (flags >> 1) & 1;
      p.repaired = (flags >> 2) & 1;
      p.fecRecovered = (flags >> 3) & 1;
      p.duplicateSuppressed = (flags >> 4) & 1;
      p.protocolVersion = r.byte() % 4;
      p.fragmentCount = r.byte() % 5;
      p.fragmentIndex = r.byte();
      p.traffic = r.byte() % 6;
      p.objectId = r.byte();
      p.deliveryMode = r.byte() % 4;
      p.presentation = r.byte() % 6;
      p.path = QString::fromStdString(r.text());
      e.packet = p;
      break;
    }
    case 2: {
      e.hasSummary = true;
      e.sender = QString::fromStdString(r.text());
      e.body = QString::fromStdString(r.text());
      e.disposition = r.byte() % 5;
      if (r.byte() & 1) e.candidateKey = tandrel::transport::ChannelCandidateKey{2, r.byte() % 4u, 0, 0};
      break;
    }
    default:
      if (r.byte() & 1)
        e.localNote = tandrel::desktop::ChannelLocalNote{QString::fromStdString(r.text()), {}, {}, {}, false};
      break;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TZ", "UTC");
  // Lives for the whole run and stays reachable to the end, with the font
  // caches it holds, as the desktop tests keep theirs.
  static QApplication* app = new QApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel::desktop;
  Reader r{data, size};
  std::vector<ChannelLog::Entry> entries;
  std::int64_t clock = 1768726800000;
  for (std::uint64_t id = 1; r.more() && id < 200; ++id) entries.push_back(entryFrom(r, id, clock));
  const auto items = groupChannelHistory(std::move(entries));
  ChannelLocalStation station;
  station.identities = ChannelLocalIdentities(QStringLiteral("k1abc"));
  ChannelFeedModel model;
  ChannelFeedDelegate delegate;
  QImage image(240, 200, QImage::Format_ARGB32);
  for (bool advanced : {false, true}) {
    ChannelFeedOptions options;
    options.advanced = advanced;
    options.showDamaged = size % 2 == 0;
    if (!items.empty()) options.selectedId = items.front().id.serialized();
    auto feed = buildChannelFeed(items, options, station);
    delegate.setAdvanced(advanced);
    model.setRows(std::move(feed.rows));
    for (int i = 0; i < model.rowCount(); ++i) {
      QStyleOptionViewItem option;
      option.rect = QRect(0, 0, 120 + (i % 3) * 60, 40);
      const QSize hint = delegate.sizeHint(option, model.index(i, 0));
      if (hint.height() <= 0) __builtin_trap();
      option.rect.setHeight(std::min(hint.height(), 200));
      image.fill(Qt::white);
      QPainter painter(&image);
      delegate.paint(&painter, option, model.index(i, 0));
    }
  }
  // The live feed's road: rows built for all but the newest items, then
  // updated as those arrive (only their rows built), then built again
  // under other options and handed out as runs, each applied to the model.
  if (items.empty()) return 0;
  std::vector<const ChannelHistoryItem*> all;
  for (const auto& item : items) all.push_back(&item);
  const std::size_t fresh = std::min<std::size_t>(all.size(), 1 + size % 3);
  const std::vector<const ChannelHistoryItem*> older(all.begin() + static_cast<std::ptrdiff_t>(fresh),
                                                     all.end());
  const std::vector<const ChannelHistoryItem*> arrived(all.begin(),
                                                       all.begin() + static_cast<std::ptrdiff_t>(fresh));
  ChannelFeedBuilder builder;
  ChannelFeedModel live;
  ChannelFeedOptions options;
  options.advanced = (size & 4) != 0;
  live.setRows(builder.build(older, options, station).rows);
  (void)live.applyChange(builder.update(all, arrived, options, station));
  // The same items again: nothing changed, nothing to do.
  (void)live.applyChange(builder.update(all, {}, options, station));
  options.showDamaged = !options.showDamaged;
  (void)live.applyChange(builder.rebuild(all, options, station));
  options.advanced = !options.advanced;
  (void)live.applyChange(builder.rebuild(all, options, station));
  builder.forgetRows();
  (void)live.applyChange(builder.update(all, arrived, options, station));
  // The model holds what a whole build gives.
  const auto whole = buildChannelFeed(items, options, station);
  if (static_cast<std::size_t>(live.rowCount()) != whole.rows.size()) __builtin_trap();
  return 0;
}
