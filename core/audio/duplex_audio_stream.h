#pragma once

// The calls the engine hub makes of its sound-card stream, so that two hubs
// in one process can talk through a loopback pair instead of a sound card.
// The real one is PortAudioDuplexStream, behind `PortAudioStreamAdapter`.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/audio/portaudio_device.h"

namespace tandrel::platform {

class IDuplexAudioStream {
 public:
  virtual ~IDuplexAudioStream() = default;

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void abort() = 0;
  virtual bool running() const = 0;

  virtual std::uint32_t sample_rate_hz() const = 0;
  virtual bool has_output() const = 0;
  virtual double output_latency_seconds() const = 0;
  virtual std::uint64_t output_callback_count() const = 0;

  virtual std::uint64_t read_rx(float* destination, std::uint64_t n) = 0;
  virtual std::uint64_t rx_backlog() const = 0;
  // Captured by the card but not yet handed over (PortAudioDuplexStream::rx_in_flight).
  virtual std::uint64_t rx_in_flight() const = 0;
  virtual std::uint64_t drain_rx_backlog(std::uint64_t keep) = 0;
  virtual std::uint64_t discard_rx() = 0;

  virtual std::uint64_t tx_generation() const = 0;
  virtual std::uint64_t tx_capacity() const = 0;
  virtual std::uint64_t tx_backlog() const = 0;
  virtual std::uint64_t unplayed_output_samples() const = 0;
  virtual std::uint64_t write_tx(const float* source, std::uint64_t n, std::uint64_t generation) = 0;
  virtual std::uint64_t discard_tx() = 0;
  virtual void set_transmitting(bool on) = 0;
  virtual void service_output(bool needed, std::chrono::steady_clock::time_point now) = 0;
  virtual bool output_ready(std::chrono::steady_clock::time_point now) const = 0;

  virtual AudioStreamHealth health() const = 0;
  virtual void reset_health() = 0;
};

// The capture index of the audio the card took `since_ns` ago, on a stream
// of which `taken` samples have been read: the index of now (the samples
// read, those the card holds besides the ring, the ring's backlog) less the
// time since at the stream's rate, and never less than `taken`. What the
// card holds is read before the ring, so that a hand-over between the two
// counts twice rather than not at all.
template <class Stream>
std::uint64_t capture_index_before(const Stream& stream, std::uint64_t taken, std::int64_t since_ns) {
  const std::uint64_t in_flight = stream.rx_in_flight();
  const double at = static_cast<double>(taken) + static_cast<double>(in_flight) +
                    static_cast<double>(stream.rx_backlog()) -
                    static_cast<double>(stream.sample_rate_hz()) * static_cast<double>(since_ns) / 1e9;
  return std::max<std::uint64_t>(at > 0 ? static_cast<std::uint64_t>(at) : 0, taken);
}

// The sound card itself. Construction opens the devices and throws what
// PortAudioDuplexStream throws.
class PortAudioStreamAdapter final : public IDuplexAudioStream {
 public:
  explicit PortAudioStreamAdapter(const PortAudioDuplexStream::Options& options)
      : stream_(std::make_unique<PortAudioDuplexStream>(options)) {}

  void start() override { stream_->start(); }
  void stop() override { stream_->stop(); }
  void abort() override { stream_->abort(); }
  bool running() const override { return stream_->running(); }
  std::uint32_t sample_rate_hz() const override { return stream_->sample_rate_hz(); }
  bool has_output() const override { return stream_->has_output(); }
  double output_latency_seconds() const override { return stream_->output_latency_seconds(); }
  std::uint64_t output_callback_count() const override { return stream_->output_callback_count(); }
  std::uint64_t read_rx(float* destination, std::uint64_t n) override { return stream_->read_rx(destination, n); }
  std::uint64_t rx_backlog() const override { return stream_->rx_backlog(); }
  std::uint64_t rx_in_flight() const override { return stream_->rx_in_flight(); }
  std::uint64_t drain_rx_backlog(std::uint64_t keep) override { return stream_->drain_rx_backlog(keep); }
  std::uint64_t discard_rx() override { return stream_->discard_rx(); }
  std::uint64_t tx_generation() const override { return stream_->tx_generation(); }
  std::uint64_t tx_capacity() const override { return stream_->tx_capacity(); }
  std::uint64_t tx_backlog() const override { return stream_->tx_backlog(); }
  std::uint64_t unplayed_output_samples() const override { return stream_->unplayed_output_samples(); }
  std::uint64_t write_tx(const float* source, std::uint64_t n, std::uint64_t generation) override {
    return stream_->write_tx(source, n, generation);
  }
  std::uint64_t discard_tx() override { return stream_->discard_tx(); }
  void set_transmitting(bool on) override { stream_->set_transmitting(on); }
  void service_output(bool needed, std::chrono::steady_clock::time_point now) override {
    stream_->service_output(needed, now);
  }
  bool output_ready(std::chrono::steady_clock::time_point now) const override { return stream_->output_ready(now); }
  AudioStreamHealth health() const override { return stream_->health(); }
  void reset_health() override { stream_->reset_health(); }

 private:
  std::unique_ptr<PortAudioDuplexStream> stream_;
};

using DuplexAudioStreamFactory =
    std::function<std::unique_ptr<IDuplexAudioStream>(const PortAudioDuplexStream::Options& options)>;

inline DuplexAudioStreamFactory portaudio_stream_factory() {
  return [](const PortAudioDuplexStream::Options& options) -> std::unique_ptr<IDuplexAudioStream> {
    return std::make_unique<PortAudioStreamAdapter>(options);
  };
}

}  // namespace tandrel::platform
