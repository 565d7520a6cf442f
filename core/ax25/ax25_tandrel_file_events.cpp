// The file-event queue the host drains, and the questions other parts of the
// endpoint ask about files: bytes waiting to go, a transfer under way with a
// station, and whether a station's next reliable item may move.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

namespace {

constexpr std::size_t kFileEventLimit = 128;

bool file_event_is_final(const Ax25FileEvent& e) {
  return e.kind == Ax25FileEventKind::Completed || e.kind == Ax25FileEventKind::Failed;
}

}  // namespace

void Ax25TandrelEndpoint::Impl::push_file(Ax25FileEvent event) {
  if (file_events.size() >= kFileEventLimit) {
    // Outcomes outlive progress: a final event pushes out the oldest other
    // event when there is one.
    auto victim = file_events.begin();
    if (file_event_is_final(event)) {
      const auto other = std::find_if(file_events.begin(), file_events.end(),
                                      [](const Ax25FileEvent& e) { return !file_event_is_final(e); });
      if (other != file_events.end()) victim = other;
    }
    file_events.erase(victim);
    ++file_counters.events_dropped;
  }
  file_events.push_back(std::move(event));
}

bool Ax25TandrelEndpoint::poll_file_event(Ax25FileEvent& out) {
  std::lock_guard lock(mutex_);
  if (impl_->file_events.empty()) return false;
  out = std::move(impl_->file_events.front());
  impl_->file_events.pop_front();
  return true;
}

std::uint64_t Ax25TandrelEndpoint::Impl::queued_file_bytes() const {
  std::uint64_t total = 0;
  for (const OutgoingFile& f : outgoing_files) {
    if (f.source) total += f.source->size();
  }
  for (const PendingOutbound& p : held_work) {
    if (p.message.message_type != 5) continue;
    if (p.file) {
      total += p.file->size();
    } else if (p.message.payload) {
      total += p.message.payload->size();
    }
  }
  return total;
}

bool Ax25TandrelEndpoint::Impl::transfer_under_way_with(std::string_view station) const {
  if (zvk_files) {
    for (const ZvkFileTransferSnapshot& s : zvk_files->snapshots()) {
      if (s.active && !s.paused && !s.settling && equals_ci(s.station, station)) return true;
    }
  }
  return std::any_of(outgoing_files.begin(), outgoing_files.end(), [&](const OutgoingFile& f) {
    return !f.finished && !f.paused && equals_ci(f.destination, station);
  });
}

bool Ax25TandrelEndpoint::Impl::reliable_transfer_active(std::string_view station, std::uint64_t order) const {
  for (const PendingOutbound& p : held_work) {
    if (p.reliable_order != 0 && p.reliable_order < order && equals_ci(p.message.destination, station)) return false;
  }
  for (const OutgoingChat& c : outgoing_chats) {
    if (c.finished || c.delivery != 2 || c.reliable_order == 0 || c.reliable_order >= order) continue;
    if (equals_ci(c.target, station)) return false;
  }
  // A paused file still holds its place.
  for (const OutgoingFile& f : outgoing_files) {
    if (f.finished || f.sequence == 0 || f.sequence >= order) continue;
    if (equals_ci(f.destination, station)) return false;
  }
  return true;
}

}  // namespace tandrel::transport::ax25
