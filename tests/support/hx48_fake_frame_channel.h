#pragma once

// A scriptable HX48 frame channel for session tests: it hands out tickets,
// keeps a bounded transmit queue, settles tickets on request (sent or not),
// and can join several channels into one "air" so that what one session
// sends is heard by the others, with a per-frame loss rule.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/hx48/hx48_radio_runtime.h"

namespace tandrel::testing {

class Hx48FakeAir;

class Hx48FakeFrameChannel final : public IHx48FrameChannel {
 public:
  struct Submission {
    std::uint64_t ticket = 0;
    std::vector<std::vector<std::uint8_t>> frames;
    std::optional<Hx48ChannelProfile> profile;
    bool settled = false;
    bool withdrawn = false;
  };

  // Script: what the channel answers.
  std::uint64_t queue_room = 8;  // frames the queue can take
  bool refuse_all = false;       // every submission returns 0
  bool busy = false;
  bool is_transmitting = false;
  Hx48ChannelProfile profile{Hx48Mode::b1200, Hx48Fec::F0};
  std::chrono::milliseconds turnaround{0};
  std::chrono::milliseconds ptt{0};
  std::chrono::milliseconds audio{0};
  // Settle each accepted ticket at once as sent (and carry it over the air).
  bool auto_send = false;

  // IHx48FrameChannel.
  std::uint64_t submit_frame(PacketView frame) override;
  std::uint64_t submit_frames(std::span<const PacketView> frames) override;
  std::uint64_t submit_frame_at(PacketView frame, Hx48ChannelProfile profile) override;
  std::uint64_t submit_frames_at(std::span<const PacketView> frames, Hx48ChannelProfile profile) override;
  std::optional<Hx48FrameOutcome> poll_frame_outcome() override;
  bool cancel_ticket(std::uint64_t ticket) override;
  std::uint64_t transmit_queue_room() const override;
  std::optional<FrameEvent> poll_frame_event() override;
  std::optional<Hx48LateMeasurement> poll_late_measurement() override;
  bool transmitting() const override { return is_transmitting; }
  bool channel_busy() const override { return busy; }
  std::optional<TimePoint> rx_sample_on_air(std::uint64_t index_48k) const override;
  Hx48SubmissionDiagnostics submission_diagnostics(std::uint64_t ticket) const override;
  Hx48ChannelProfile channel_profile() const override { return profile; }
  std::chrono::milliseconds transmit_turnaround() const override { return turnaround; }
  std::chrono::milliseconds ptt_lead() const override { return ptt; }
  std::chrono::milliseconds audio_lead() const override { return audio; }

  // Settles the oldest unsettled ticket (or a given one). A sent ticket's
  // frames reach every joined channel through the air's loss rule. False when
  // there is nothing to settle.
  bool settle_next(bool sent, TimePoint end_time = {});
  bool settle(std::uint64_t ticket, bool sent, TimePoint end_time = {});
  // Settles everything outstanding as sent, oldest first; returns how many.
  std::size_t send_all(TimePoint end_time = {});

  // Frames waiting to be heard by the session over this channel.
  void inject_frame(std::span<const std::uint8_t> bytes, double snr_db = 10.0,
                    std::uint64_t late_key = 0, std::uint64_t first_sample = 0, std::uint64_t end_sample = 0,
                    std::uint32_t sample_rate = 0);
  void inject_event(const FrameEvent& event) { incoming_.push_back(event); }
  void inject_late(const Hx48LateMeasurement& measurement) { late_.push_back(measurement); }
  void inject_outcome(const Hx48FrameOutcome& outcome) { outcomes_.push_back(outcome); }

  const std::vector<Submission>& submissions() const { return submissions_; }
  std::size_t unsettled() const;
  std::size_t cancels() const { return cancels_; }
  std::size_t incoming_waiting() const { return incoming_.size(); }
  void attach(Hx48FakeAir* air) { air_ = air; }

 private:
  std::uint64_t accept(std::vector<std::vector<std::uint8_t>> frames, std::optional<Hx48ChannelProfile> profile);
  Submission* find(std::uint64_t ticket);

  std::uint64_t next_ticket_ = 1;
  std::vector<Submission> submissions_;
  std::deque<Hx48FrameOutcome> outcomes_;
  std::deque<FrameEvent> incoming_;
  std::deque<Hx48LateMeasurement> late_;
  std::size_t cancels_ = 0;
  Hx48FakeAir* air_ = nullptr;
};

// Joins channels: a frame sent on one is heard on every other unless the
// loss rule drops it for that listener.
class Hx48FakeAir {
 public:
  // (sending channel index, listening channel index, running frame number,
  // the frame) -> lost.
  using LossRule = std::function<bool(std::size_t from, std::size_t to, std::uint64_t frame_number,
                                      std::span<const std::uint8_t> frame)>;

  void join(Hx48FakeFrameChannel& channel);
  void set_loss(LossRule rule) { loss_ = std::move(rule); }
  void carry(const Hx48FakeFrameChannel& from, const std::vector<std::vector<std::uint8_t>>& frames);
  std::uint64_t frames_carried() const { return frames_carried_; }

 private:
  std::vector<Hx48FakeFrameChannel*> channels_;
  LossRule loss_;
  std::uint64_t frame_number_ = 0;
  std::uint64_t frames_carried_ = 0;
};

}  // namespace tandrel::testing
