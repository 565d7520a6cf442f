// Feeding the channel log: FSQ channel packets and closed monitor segments,
// the session divider and channel notes, HX48 channel rows, clearing, and
// the retention setting.

#include <QDateTime>
#include <QSettings>

#include <algorithm>

#include "core/hx48/hx48_modem.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/hx_channel_rows.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Turns FSQ and HX48 channel activity into log rows and answers questions about the state of the
// running radio runtimes. Packets and closed monitor segments are drained from the primary and
// companion FSQ engines into one batch per engine, and appendChannelRows either writes that batch
// or holds it in turnChannelRows until flushTurnChannelRows. Cursors per slot record how far the
// segments have been read, so a drain resumes where the last one stopped. Notes and clearing drain
// first, so that pending rows land ahead of the note or are cleared with the rest.
std::int64_t channelAgeMs(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - at).count() / 1'000'000;
}

// A head past the end of the labels gives an empty string, so its row is still logged, just
// without a speed.
QString channelLabelOf(const std::vector<QString>& labels, std::uint64_t head) {
  return head < labels.size() ? labels[head] : QString();
}

// One kind-4 row per slot, all with the same time and text.
std::vector<ChannelLog::Entry> channelNoteRows(std::size_t slots, const QString& text, qint64 atMs) {
  std::vector<ChannelLog::Entry> batch(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    batch[i].slot = i;
    batch[i].kind = ChannelLog::kKindDivider;
    batch[i].atMs = atMs;
    batch[i].text = text;
  }
  return batch;
}

}  // namespace

// The cursors are updated in place and must belong to the engine passed in, because their index is
// that engine's slot number and their value one of its segment sequence numbers.
void EngineController::drainFsqChannelLog(FsqEngine& fsq, std::vector<std::uint64_t>& cursors,
                                          const std::vector<QString>& labels) {
  // Packets and segments are stamped on the steady clock, which has no calendar date, so a row's
  // time is the wall clock minus its age. A packet heard 250 ms ago gets nowMs - 250.
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  std::vector<ChannelLog::Entry> batch;
  FsqEngine::ChannelPacket packet;
  while (fsq.poll_channel_packet(packet)) {
    ChannelLog::Entry entry;
    entry.slot = packet.slot;
    entry.kind = packet.kind;
    entry.atMs = nowMs - channelAgeMs(now(), packet.at);
    entry.text = QString::fromStdString(packet.text);
    entry.speed = channelLabelOf(labels, packet.head);
    entry.head = packet.head;
    entry.centerHz = packet.center_hz;
    entry.observation = packet.observation;
    batch.push_back(std::move(entry));
    // Both mail helpers get the batch after the packet's own row is in it, so a row they add
    // follows the packet it refers to. Sent packets skip them.
    if (packet.kind != ChannelLog::kKindTransmitted) {
      noteHeldFsqMail(fsq, packet.observation, packet.slot, batch);
      noteUnfetchedFsqMail(fsq, packet.observation, packet.slot, batch);
    }
  }
  const auto& heads = fsq.heads();
  for (std::size_t n = 0; n < cursors.size(); ++n) {
    for (const MonitorSegment& segment : fsq.monitor_segments(n, cursors[n])) {
      // An open segment ends the slot's pass without moving the cursor, so it is read again once
      // closed. With 7 closed and 8 open, the cursor stops at 8 and the next drain asks from
      // there.
      if (segment.open) break;
      cursors[n] = segment.sequence + 1;
      // The cursor has already moved past this segment, so one that carries observations is passed
      // over for good and not looked at again on later drains.
      if (!segment.observations.empty()) continue;
      ChannelLog::Entry entry;
      entry.slot = n;
      entry.kind = static_cast<std::int32_t>(segment.kind);
      entry.atMs = nowMs - channelAgeMs(now(), segment.at);
      entry.text = QString::fromStdString(segment.text);
      entry.speed = channelLabelOf(labels, segment.head);
      entry.head = segment.head;
      entry.centerHz = segment.head < heads.size() ? heads[segment.head].center_hz : 0.0;
      // Kept in the log's own evidence form (the tagged array), which is
      // what its readers parse.
      if (entry.kind == ChannelLog::kKindTransmitted) entry.localIdentity = endpointFor(ReceiveSource::fsq).toUpper();
      batch.push_back(std::move(entry));
    }
  }
  // Packet rows come first, then segment rows slot by slot, so batch order is not time order; atMs
  // holds the time.
  appendChannelRows(std::move(batch));
}

// While turnChannelRows is set, rows are moved to its end and nothing reaches the log; otherwise
// they are written at once. Without a log the rows are dropped.
void EngineController::appendChannelRows(std::vector<ChannelLog::Entry> rows) {
  if (!channelLog || rows.empty()) return;
  if (turnChannelRows) {
    turnChannelRows->insert(turnChannelRows->end(), std::make_move_iterator(rows.begin()),
                            std::make_move_iterator(rows.end()));
    return;
  }
  channelLog->append(rows);
}

// Empties the held rows but leaves turnChannelRows set, so later rows go on collecting. They are
// cleared even when there is no log to take them.
void EngineController::flushTurnChannelRows() {
  if (!turnChannelRows || turnChannelRows->empty()) return;
  if (channelLog) channelLog->append(*turnChannelRows);
  turnChannelRows->clear();
}

void EngineController::drainChannelLog() {
  if (!channelLog) return;
  if (FsqEngine* fsq = engine()) drainFsqChannelLog(*fsq, fsqChannelCursors, fsqChannelLabels);
  // The companion engine has its own cursors and labels; swapping them with the primary's would
  // skip or repeat segments.
  if (impl_->companionFsqEngine) drainFsqChannelLog(*impl_->companionFsqEngine, fsqMonitorCursors, fsqHeadSpeedLabels);
}

// Hours, 24 when unset, held to 0 through 720 (30 days): a stored 1000 reads as 720 and -5 as 0.
// Zero also stops the divider and the notes.
int EngineController::channelRetentionHours() const {
  AppSettings settings;
  return std::clamp(settings.value(QStringLiteral("ui/channel_hours"), 24).toInt(), 0, 720);
}

void EngineController::writeSessionDivider() {
  if (!channelLog || fsqChannelCursors.empty() || channelRetentionHours() == 0) return;
  const QDateTime when = QDateTime::currentDateTimeUtc();
  appendChannelRows(channelNoteRows(fsqChannelCursors.size(), channelDividerText(when), when.toMSecsSinceEpoch()));
}

void EngineController::writeChannelNote(const QString& text) {
  if (!channelLog || fsqChannelCursors.empty() || channelRetentionHours() == 0) return;
  // Activity already waiting in the engines must be appended before the note, or it would show up
  // after it.
  drainChannelLog();
  appendChannelRows(channelNoteRows(fsqChannelCursors.size(), text, QDateTime::currentMSecsSinceEpoch()));
}

ChannelLog::Entry EngineController::hxChannelRow(const ZvkChannelFrame& frame) const {
  const bool sent = frame.direction != 0;
  const Hx48ChannelProfile profile = radioConfig.hx48Profile;
  const QString profileLabel = QString::fromStdString(hx48::profile_label(profile.mode, profile.fec));
  // The primary HX48 runtime is preferred, then the companion's; hx stays null when neither exists
  // and fallback then stays false.
  const Hx48RadioRuntime* hx = hxRuntime() != nullptr ? hxRuntime() : impl_->companionHx48Runtime.get();
  bool fallback = false;
  const QString speed = hxRowSpeedLabel(sent ? MonitorKind::transmitted : MonitorKind::checked,
                                        QString::fromStdString(frame.speed_label));
  if (!sent) {
    if (hx != nullptr) {
      const hx48::Hx48Diagnostics d = hx->latest_diagnostics();
      // The fallback flag is taken only from diagnostics whose body CRC passed, and only for
      // received frames.
      if (d.body_crc_valid) fallback = d.adaptive_fallback_used;
    }
  }
  return hxChannelFrameEntry(frame, speed, profileLabel, fallback,
                             hxChannelRowTime(frame, QDateTime::currentMSecsSinceEpoch()));
}

// A negative slot clears the whole log. Draining and then flushing first brings waiting rows into
// the log so they are cleared too; otherwise they would reappear after the clear.
void EngineController::clearChannelHistory(int slot) {
  if (!channelLog) return;
  drainChannelLog();
  flushTurnChannelRows();
  if (slot < 0) {
    channelLog->clearAll();
  } else {
    channelLog->clear(static_cast<std::uint64_t>(slot));
  }
}

void EngineController::clearChannelBearerHistory(const QString& bearer, int slot) {
  if (!channelLog) return;
  drainChannelLog();
  flushTurnChannelRows();
  channelLog->clearBearerSlot(bearer, slot);
}

// A slot without a cursor reads as 0, the same as a cursor that stands at 0.
std::uint64_t EngineController::channelCursor(std::uint64_t slot) const {
  return slot < fsqChannelCursors.size() ? fsqChannelCursors[slot] : 0;
}

bool isAxCarrierChatter(const std::string& text) {
  static const char* const kChatter[] = {"AX1200 carrier detected", "AX1200 carrier released",
                                         "AX1200 packet signal acquired", "AX1200 packet signal ended"};
  for (const char* prefix : kChatter) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and text after the prefix does not matter.
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// --- The FSQ decoder rack ---

void EngineController::setFsqMonitorSquelchDb(double db) {
  if (FsqEngine* fsq = engine()) fsq->set_monitor_squelch_db(db);
}

std::optional<FsqDecoderPlan> EngineController::fsqDecoderPlan() const {
  const FsqEngine* fsq = engine();
  if (!fsq) return std::nullopt;
  FsqDecoderPlan plan{fsq->plan(), fsq->heads(), {}};
  plan.headSlots.reserve(plan.heads.size());
  // headSlots runs parallel to heads: entry i is the slot of head i.
  for (std::size_t i = 0; i < plan.heads.size(); ++i) plan.headSlots.push_back(fsq->head_slot(i));
  return plan;
}

std::vector<FsqHeadFigures> EngineController::fsqHeadFigures() const {
  std::vector<FsqHeadFigures> figures;
  const FsqEngine* fsq = engine();
  if (!fsq) return figures;
  const auto snapshots = fsq->decoder_head_snapshots();
  figures.reserve(snapshots.size());
  for (std::size_t h = 0; h < snapshots.size(); ++h) {
    const FsqEngine::DecoderHeadSnapshot& s = snapshots[h];
    figures.push_back({s.activity, s.first_text, s.second_text, s.metrics.snr_valid, s.metrics.snr_db,
                       fsq->head_noise_stats(h).snr_db});
  }
  return figures;
}

// Empty unless the primary kind is 1, even if an FSQ engine exists.
std::vector<Slot> EngineController::fsqSlots() const {
  const FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr;
  return fsq ? fsq->plan() : std::vector<Slot>();
}

NoiseStats EngineController::fsqSlotNoise(std::size_t slot) const {
  const FsqEngine* fsq = engine();
  return fsq ? fsq->noise_stats(slot) : NoiseStats{};
}

bool EngineController::primaryTransmitting() const {
  switch (primaryKind()) {
    case 1:
      return engine() && engine()->transmitting();
    case 2:
      return axRuntime() && axRuntime()->transmitting();
    case 4:
      return hxRuntime() && hxRuntime()->transmitting();
    // Kind 3 lands here too, so a TNC reports not transmitting.
    default:
      return false;
  }
}

// An empty result means there is no runtime to ask, which differs from a single false, meaning a
// clear channel. FSQ gives one flag per slot, the others a single flag.
std::vector<bool> EngineController::primaryChannelBusy() const {
  switch (primaryKind()) {
    case 1:
      if (const FsqEngine* fsq = engine()) return fsq->snapshot().slot_busy;
      break;
    case 2:
      if (const Ax1200RadioRuntime* ax = axRuntime()) return {ax->channel_busy()};
      break;
    case 3:
      return {false};  // a TNC senses its own channel
    case 4:
      if (const Hx48RadioRuntime* hx = hxRuntime()) return {hx->channel_busy()};
      break;
    default:
      break;
  }
  return {};
}

// Reads the last stored snapshot rather than the engine, so it is only as fresh as
// lastFsqSnapshot.
ChannelActivity EngineController::channelActivity() const {
  return {lastFsqSnapshot.slot_busy, lastFsqSnapshot.transmitting_slot};
}

}  // namespace tandrel::desktop
