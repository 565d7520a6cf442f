#pragma once

// An in-memory packet channel on simulated time: frame links that take one
// frame at a time, keep it "on the air" for its 1200 bit/s airtime and then
// hand it to every other link, unless the channel's loss rule drops it.

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ax25/frame_link.h"

namespace keldrin::test {

class Ax25Air;

class Ax25AirLink final : public tandrel::link::ax25::IAx25FrameLink {
 public:
  using Clock = std::chrono::steady_clock;

  Ax25AirLink(Ax25Air& air, std::string name) : air_(air), name_(std::move(name)) {}

  std::optional<tandrel::FrameEvent> poll_received_frame() override {
    if (received_.empty()) return std::nullopt;
    tandrel::FrameEvent f = std::move(received_.front());
    received_.pop_front();
    return f;
  }
  std::optional<tandrel::ModemEvent> poll_status_event() override {
    if (status_.empty()) return std::nullopt;
    tandrel::ModemEvent e = std::move(status_.front());
    status_.pop_front();
    return e;
  }
  tandrel::link::ax25::FrameTransmitResult try_transmit_frame(tandrel::PacketView frame) override;
  void service() override;
  bool channel_busy() const override { return busy; }
  bool transmit_complete() const override { return !on_air_.has_value(); }
  tandrel::link::ax25::FrameLinkCapabilities capabilities() const override {
    tandrel::link::ax25::FrameLinkCapabilities c;
    c.reports_transmit_complete = true;
    c.link_channel_access = true;
    c.handover_allowance = handover;
    return c;
  }
  tandrel::link::ax25::FrameLinkRuntimeStats runtime_stats() const override {
    tandrel::link::ax25::FrameLinkRuntimeStats s;
    s.transmitted = sent.size();
    s.received = heard;
    return s;
  }

  // A frame as a receiver would report it (check sequence stripped and good).
  void hear(const std::vector<std::uint8_t>& frame, bool fcs_ok = true) {
    tandrel::FrameEvent f;
    f.kind = tandrel::FrameEvent::kFrame;
    f.fcs_ok = fcs_ok;
    f.ax25_ok = fcs_ok;
    f.frame.length = std::min<std::size_t>(frame.size(), f.frame.bytes.size());
    std::copy_n(frame.begin(), f.frame.length, f.frame.bytes.begin());
    f.raw_length = static_cast<std::uint16_t>(f.frame.length);
    f.sequence = ++sequence_;
    ++heard;
    received_.push_back(f);
  }
  void status(tandrel::ModemEvent e) {
    e.sequence = ++sequence_;
    status_.push_back(std::move(e));
  }
  void hear_with_sequence(const std::vector<std::uint8_t>& frame, std::uint64_t sequence) {
    hear(frame);
    received_.back().sequence = sequence;
  }
  void status_with_sequence(tandrel::ModemEvent e, std::uint64_t sequence) {
    e.sequence = sequence;
    status_.push_back(std::move(e));
  }

  const std::string& name() const { return name_; }
  std::vector<std::vector<std::uint8_t>> sent;  // every frame that went on the air
  std::uint64_t heard = 0;
  std::chrono::milliseconds handover{0};
  // The channel as this station's receiver hears it: another station's carrier.
  bool busy = false;
  // The next frames handed over are refused as the link would refuse them.
  int reject_next = 0;

 private:
  friend class Ax25Air;
  Ax25Air& air_;
  std::string name_;
  std::deque<tandrel::FrameEvent> received_;
  std::deque<tandrel::ModemEvent> status_;
  std::optional<std::pair<std::vector<std::uint8_t>, Clock::time_point>> on_air_;
  std::uint64_t sequence_ = 0;
};

class Ax25Air {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns true to drop the n-th frame (counted from 0) from `from` to `to`.
  using LossRule = std::function<bool(const std::string& from, const std::string& to, std::size_t n)>;

  Ax25Air() : now_(Clock::time_point{} + std::chrono::hours(1000)) {}

  Ax25AirLink& add(const std::string& name) {
    links_.push_back(std::make_unique<Ax25AirLink>(*this, name));
    return *links_.back();
  }
  Clock::time_point now() const { return now_; }
  void advance(Clock::duration d) { now_ += d; }
  void set_loss(LossRule rule) { loss_ = std::move(rule); }
  // Links that hear each other; by default everybody hears everybody.
  void set_hearing(std::function<bool(const std::string& from, const std::string& to)> rule) {
    hearing_ = std::move(rule);
  }
  std::size_t frames_dropped() const { return dropped_; }

  static Clock::duration airtime(std::size_t bytes) {
    return std::chrono::milliseconds(static_cast<long long>((bytes + 20) * 8 * 1000 / 1200));
  }

  void deliver(Ax25AirLink& from, const std::vector<std::uint8_t>& frame) {
    const std::size_t n = counts_[from.name()]++;
    for (auto& to : links_) {
      if (to.get() == &from) continue;
      if (hearing_ && !hearing_(from.name(), to->name())) continue;
      if (loss_ && loss_(from.name(), to->name(), n)) {
        ++dropped_;
        continue;
      }
      to->hear(frame);
    }
  }

 private:
  Clock::time_point now_;
  std::vector<std::unique_ptr<Ax25AirLink>> links_;
  LossRule loss_;
  std::function<bool(const std::string&, const std::string&)> hearing_;
  std::map<std::string, std::size_t> counts_;
  std::size_t dropped_ = 0;
};

inline tandrel::link::ax25::FrameTransmitResult Ax25AirLink::try_transmit_frame(tandrel::PacketView frame) {
  using tandrel::link::ax25::FrameTransmitResult;
  if (on_air_) return FrameTransmitResult::busy;
  if (reject_next > 0) {
    --reject_next;
    return FrameTransmitResult::rejected;
  }
  std::vector<std::uint8_t> bytes(frame.data, frame.data + frame.size);
  on_air_.emplace(std::move(bytes), air_.now() + Ax25Air::airtime(frame.size));
  return FrameTransmitResult::accepted;
}

inline void Ax25AirLink::service() {
  if (!on_air_ || air_.now() < on_air_->second) return;
  std::vector<std::uint8_t> frame = std::move(on_air_->first);
  on_air_.reset();
  sent.push_back(frame);
  air_.deliver(*this, frame);
}

}  // namespace keldrin::test
