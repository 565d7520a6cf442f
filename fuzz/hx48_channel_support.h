#pragma once

// Shared by the targets that stand a frame channel under an HX48 service
// session: a transmit queue that takes every frame at once and settles each
// submission as the target says, and nothing else.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "core/hx48/hx48_radio_runtime.h"

namespace keldrin::fuzz {

class Hx48TakingChannel : public tandrel::IHx48FrameChannel {
 public:
  std::uint64_t submit_frame(tandrel::PacketView frame) override {
    take(frame);
    return settle();
  }
  std::uint64_t submit_frames(std::span<const tandrel::PacketView> frames) override {
    for (const tandrel::PacketView& frame : frames) take(frame);
    return settle();
  }
  std::optional<tandrel::Hx48FrameOutcome> poll_frame_outcome() override {
    if (outcomes_.empty()) return std::nullopt;
    tandrel::Hx48FrameOutcome o = outcomes_.front();
    outcomes_.pop_front();
    return o;
  }
  bool cancel_ticket(std::uint64_t) override { return false; }
  std::uint64_t transmit_queue_room() const override { return 8; }
  std::optional<tandrel::FrameEvent> poll_frame_event() override { return std::nullopt; }
  std::optional<tandrel::Hx48LateMeasurement> poll_late_measurement() override { return std::nullopt; }
  bool transmitting() const override { return false; }
  bool channel_busy() const override { return false; }
  std::optional<TimePoint> rx_sample_on_air(std::uint64_t) const override { return std::nullopt; }
  tandrel::Hx48SubmissionDiagnostics submission_diagnostics(std::uint64_t) const override { return {}; }
  tandrel::Hx48ChannelProfile channel_profile() const override { return {}; }
  std::chrono::milliseconds transmit_turnaround() const override { return {}; }
  std::chrono::milliseconds ptt_lead() const override { return {}; }
  std::chrono::milliseconds audio_lead() const override { return {}; }

 protected:
  virtual void take(tandrel::PacketView frame) = 0;
  // Whether the submission with this ticket went out.
  virtual bool went_out(std::uint64_t ticket) const = 0;

 private:
  std::uint64_t settle() {
    ++ticket_;
    outcomes_.push_back(tandrel::Hx48FrameOutcome{ticket_, went_out(ticket_), {}, {}});
    if (outcomes_.size() > 64) outcomes_.pop_front();
    return ticket_;
  }
  std::uint64_t ticket_ = 0;
  std::deque<tandrel::Hx48FrameOutcome> outcomes_;
};

}  // namespace keldrin::fuzz
