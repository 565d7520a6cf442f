/*
 * Stands in for a radio by keeping submissions in memory until a test settles them. The submit
 * calls all go through accept, which checks the room, numbers the submission and stores it; settle
 * turns it into an outcome and, if sent, passes the frames to Hx48FakeAir, which injects them into
 * the other joined channels for their poll_frame_event. Settled submissions stay in the list for
 * inspection, and their settled flag frees their queue room. Nothing here takes a lock.
 */
#include "tests/support/hx48_fake_frame_channel.h"

#include <algorithm>
#include <cstring>

namespace tandrel::testing {

// Takes a batch whole or not at all: with room for 8 frames and 6 waiting, a batch of 3 is
// refused. Tickets count from 1, so the 0 returned for a refusal never names a submission.
std::uint64_t Hx48FakeFrameChannel::accept(std::vector<std::vector<std::uint8_t>> frames,
                                           std::optional<Hx48ChannelProfile> profile) {
  if (refuse_all || frames.empty() || frames.size() > transmit_queue_room()) return 0;
  Submission submission;
  submission.ticket = next_ticket_++;
  submission.frames = std::move(frames);
  submission.profile = profile;
  submissions_.push_back(std::move(submission));
  const std::uint64_t ticket = submissions_.back().ticket;
  // With auto_send the outcome is already waiting when the submit call returns.
  if (auto_send) settle(ticket, true);
  return ticket;
}

namespace {
std::vector<std::vector<std::uint8_t>> fake_channel_copy(std::span<const PacketView> views) {
  std::vector<std::vector<std::uint8_t>> frames;
  // The views only borrow their bytes, while a submission may wait long after the caller's buffers
  // are gone, so the bytes are copied.
  for (const PacketView& view : views) frames.emplace_back(view.data, view.data + view.size);
  return frames;
}
}  // namespace

std::uint64_t Hx48FakeFrameChannel::submit_frame(PacketView frame) {
  return accept(fake_channel_copy(std::span<const PacketView>(&frame, 1)), std::nullopt);
}

std::uint64_t Hx48FakeFrameChannel::submit_frames(std::span<const PacketView> frames) {
  return accept(fake_channel_copy(frames), std::nullopt);
}

std::uint64_t Hx48FakeFrameChannel::submit_frame_at(PacketView frame, Hx48ChannelProfile with) {
  return accept(fake_channel_copy(std::span<const PacketView>(&frame, 1)), with);
}

std::uint64_t Hx48FakeFrameChannel::submit_frames_at(std::span<const PacketView> frames, Hx48ChannelProfile with) {
  return accept(fake_channel_copy(frames), with);
}

std::optional<Hx48FrameOutcome> Hx48FakeFrameChannel::poll_frame_outcome() {
  if (outcomes_.empty()) return std::nullopt;
  Hx48FrameOutcome outcome = std::move(outcomes_.front());
  outcomes_.pop_front();
  return outcome;
}

// The pointer leads into a vector and holds only until the next submission is appended.
Hx48FakeFrameChannel::Submission* Hx48FakeFrameChannel::find(std::uint64_t ticket) {
  for (Submission& submission : submissions_) {
    if (submission.ticket == ticket) return &submission;
  }
  return nullptr;
}

bool Hx48FakeFrameChannel::cancel_ticket(std::uint64_t ticket) {
  Submission* submission = find(ticket);
  // A settled ticket cannot be withdrawn, so a second cancel returns false, adds no outcome and is
  // not counted.
  if (ticket == 0 || submission == nullptr || submission->settled) return false;
  ++cancels_;
  submission->withdrawn = true;
  submission->settled = true;
  outcomes_.push_back(Hx48FrameOutcome{ticket, false, {}, {}});
  return true;
}

std::uint64_t Hx48FakeFrameChannel::transmit_queue_room() const {
  std::uint64_t queued = 0;
  for (const Submission& submission : submissions_) {
    if (!submission.settled) queued += submission.frames.size();
  }
  // Room is counted in frames, not tickets: waiting batches of 3 and 2 leave 3 of 8. The
  // comparison keeps the unsigned difference from wrapping when a test lowers queue_room below
  // what is already queued.
  return queued >= queue_room ? 0 : queue_room - queued;
}

std::optional<FrameEvent> Hx48FakeFrameChannel::poll_frame_event() {
  if (incoming_.empty()) return std::nullopt;
  FrameEvent event = incoming_.front();
  incoming_.pop_front();
  return event;
}

std::optional<Hx48LateMeasurement> Hx48FakeFrameChannel::poll_late_measurement() {
  if (late_.empty()) return std::nullopt;
  Hx48LateMeasurement measurement = late_.front();
  late_.pop_front();
  return measurement;
}

std::optional<IHx48FrameChannel::TimePoint> Hx48FakeFrameChannel::rx_sample_on_air(std::uint64_t index_48k) const {
  // Sample 0 falls on the clock's epoch and sample 48000 one second later. Multiplying first keeps
  // the microseconds: sample 1 gives 20, the fraction being cut off.
  return TimePoint{} + std::chrono::microseconds(index_48k * 1000000 / 48000);
}

Hx48SubmissionDiagnostics Hx48FakeFrameChannel::submission_diagnostics(std::uint64_t ticket) const {
  Hx48SubmissionDiagnostics diagnostics;
  for (const Submission& submission : submissions_) {
    if (submission.ticket != ticket) continue;
    diagnostics.ticket_known = true;
    diagnostics.ticket_frames_remaining = submission.settled ? 0 : submission.frames.size();
  }
  // This counts the outcomes of the whole channel, not just those of the ticket asked about.
  diagnostics.outcomes_waiting = outcomes_.size();
  return diagnostics;
}

bool Hx48FakeFrameChannel::settle(std::uint64_t ticket, bool sent, TimePoint end_time) {
  Submission* submission = find(ticket);
  if (submission == nullptr || submission->settled) return false;
  // Marked before the frames are carried, so a call that comes back in from the air finds this
  // ticket already settled.
  submission->settled = true;
  Hx48FrameOutcome outcome{ticket, sent, {}, {}};
  if (sent) {
    for (std::size_t i = 0; i < submission->frames.size(); ++i) {
      // end_time belongs to the first frame and each later one adds 100 ms, so three frames get
      // +0, +100 and +200 ms.
      outcome.frame_times.push_back(end_time + std::chrono::milliseconds(100 * static_cast<int>(i)));
    }
  }
  // Copy before carrying: the listener may submit into this very channel.
  const std::vector<std::vector<std::uint8_t>> frames = submission->frames;
  outcomes_.push_back(std::move(outcome));
  if (sent && air_ != nullptr) air_->carry(*this, frames);
  return true;
}

bool Hx48FakeFrameChannel::settle_next(bool sent, TimePoint end_time) {
  for (const Submission& submission : submissions_) {
    // Submissions are stored in ticket order, so the first unsettled one is the oldest. Returning
    // at once matters, since settle may lead to an append that invalidates this loop's iterators.
    if (!submission.settled) return settle(submission.ticket, sent, end_time);
  }
  return false;
}

std::size_t Hx48FakeFrameChannel::send_all(TimePoint end_time) {
  // Counts tickets, not frames, and includes any that are submitted while the loop runs.
  std::size_t count = 0;
  while (settle_next(true, end_time)) ++count;
  return count;
}

std::size_t Hx48FakeFrameChannel::unsettled() const {
  return static_cast<std::size_t>(
      std::count_if(submissions_.begin(), submissions_.end(), [](const Submission& s) { return !s.settled; }));
}

void Hx48FakeFrameChannel::inject_frame(std::span<const std::uint8_t> bytes, double snr_db, std::uint64_t late_key,
                                        std::uint64_t first_sample, std::uint64_t end_sample,
                                        std::uint32_t sample_rate) {
  FrameEvent event;
  event.kind = FrameEvent::kFrame;
  // Bytes beyond the event's fixed buffer are cut off. An empty span may hold a null pointer,
  // hence the check before memcpy.
  const std::size_t length = std::min(bytes.size(), event.frame.bytes.size());
  if (length > 0) std::memcpy(event.frame.bytes.data(), bytes.data(), length);
  event.frame.length = static_cast<std::uint16_t>(length);
  event.metrics.snr_db = snr_db;
  event.metrics.snr_valid = true;
  event.metrics.mean_confidence = 0.9;
  event.modem_sample = late_key;
  event.span_start_sample = first_sample;
  event.span_end_sample = end_sample;
  event.span_sample_rate_hz = sample_rate;
  // The event reports the receiving channel's own profile, not the one the sender submitted with.
  event.hx48_profile = std::make_pair(static_cast<std::uint8_t>(profile.mode), static_cast<std::uint8_t>(profile.fec));
  incoming_.push_back(event);
}

// The order of joining sets the index that the loss rule sees. Both sides keep bare pointers, so
// channel and air must both live as long as frames are carried.
void Hx48FakeAir::join(Hx48FakeFrameChannel& channel) {
  channels_.push_back(&channel);
  channel.attach(this);
}

void Hx48FakeAir::carry(const Hx48FakeFrameChannel& from, const std::vector<std::vector<std::uint8_t>>& frames) {
  std::size_t from_index = 0;
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i] == &from) from_index = i;
  }
  for (const auto& frame : frames) {
    // The number advances once per frame, even if every listener loses it, while frames_carried_
    // counts deliveries. One frame among three channels without loss adds 1 here and 2 there.
    const std::uint64_t number = frame_number_++;
    for (std::size_t to = 0; to < channels_.size(); ++to) {
      if (to == from_index) continue;
      if (loss_ && loss_(from_index, to, number, frame)) continue;
      channels_[to]->inject_frame(frame);
      ++frames_carried_;
    }
  }
}

}  // namespace tandrel::testing
