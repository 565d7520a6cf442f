#include "core/ax25/ax25_afsk1200_modem.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "core/audio/flush_denormals.h"
#include "core/ax25/afsk1200_conditioner.h"
#include "core/ax25/afsk1200_demodulator.h"

namespace tandrel::ax1200 {

namespace {

template <typename Ring>
void drop_stale(Ring& ring, std::uint64_t epoch) {
  while (auto* head = ring.front()) {
    const std::uint64_t e = head->epoch;
    if (e == epoch) return;
    ring.pop();
  }
}

template <typename Ring>
void drop_stale_events(Ring& ring, std::uint64_t epoch) {
  while (auto* head = ring.front()) {
    if (head->generation == epoch) return;
    ring.pop();
  }
}

void stamp(FrameEvent& e) {
  e.steady_time = std::chrono::steady_clock::now();
  e.wall_time = std::chrono::system_clock::now();
}

// At a rate it cannot run at the modem would hear nothing and say so only in
// a note nobody asked for: whoever makes it learns at once.
const ModemConfig& rate_checked(const ModemConfig& config) {
  const std::uint32_t rate = config.internal_sample_rate;
  if (!Ax25Afsk1200Modem::sample_rate_supported(rate)) {
    throw std::invalid_argument("Ax25Afsk1200Modem: cannot run at " + std::to_string(rate) +
                                " Hz; the sample rate must be 9600 to 48000 Hz in steps of 1200 Hz (resample the "
                                "audio first)");
  }
  return config;
}

}  // namespace

struct Ax25Afsk1200Modem::Impl {
  explicit Impl(const ModemConfig& config) : main(config, detail::DemodRole::main) {
    main.start();
    rebuild_bank();
  }

  void rebuild_bank() {
    std::lock_guard guard(mutex);
    bank.reset();
    auto fresh = std::make_unique<detail::RxConditioner>(main.config(), main.modem_sample());
    if (fresh->exists()) bank = std::move(fresh);
    main.set_solo_band_limit(bank == nullptr);
    bank_fed.store(bank != nullptr, std::memory_order_release);
  }

  detail::Demodulator main;
  std::unique_ptr<detail::RxConditioner> bank;
  std::array<std::uint8_t, detail::RxConditioner::kPiece> mask{};
  std::mutex mutex;
  // The bank's paths make events only while they take audio, are reset or
  // catch up; a poll throws away what they made since the last one, and a
  // poll with nothing made since takes none of their locks. Never raised
  // without a bank.
  std::atomic<bool> bank_fed{false};
};

Ax25Afsk1200Modem::Ax25Afsk1200Modem(const ModemConfig& config)
    : impl_(std::make_unique<Impl>(rate_checked(config))) {}
Ax25Afsk1200Modem::~Ax25Afsk1200Modem() = default;
Ax25Afsk1200Modem::Ax25Afsk1200Modem(Ax25Afsk1200Modem&& other) noexcept = default;
Ax25Afsk1200Modem& Ax25Afsk1200Modem::operator=(Ax25Afsk1200Modem&& other) noexcept = default;

const ModemConfig& Ax25Afsk1200Modem::config() const {
  static const ModemConfig kDefault{};
  return impl_ ? impl_->main.config() : kDefault;
}

void Ax25Afsk1200Modem::reconfigure(const ModemConfig& config) {
  if (!impl_) {
    impl_ = std::make_unique<Impl>(config);
    return;
  }
  impl_->main.reconfigure(config);
  impl_->rebuild_bank();
}

void Ax25Afsk1200Modem::reset_receive() {
  if (!impl_) return;
  // On the receiving thread, outside the mutex the polls take: the audio the
  // paths behind RAW have not heard yet goes through them before the restart.
  if (impl_->bank && impl_->bank->has_recovery()) impl_->bank->flush_recovery(impl_->main);
  impl_->main.restart_receive();
  std::lock_guard guard(impl_->mutex);
  if (impl_->bank) impl_->bank->reset(impl_->main);
  impl_->bank_fed.store(impl_->bank != nullptr, std::memory_order_release);
}

void Ax25Afsk1200Modem::reset_transmit() {
  if (impl_) impl_->main.reset_transmit();
}

void Ax25Afsk1200Modem::process_receive_audio(AudioFrameView audio) {
  if (!impl_) return;
  const platform::FlushDenormals flush;
  Impl& m = *impl_;
  detail::RxConditioner* bank = m.bank.get();
  if (bank != nullptr && bank->has_recovery() && audio.sample_rate_hz == 48000) {
    for (std::size_t at = 0; at < audio.count; at += detail::RxConditioner::kPiece) {
      const std::size_t n = std::min(detail::RxConditioner::kPiece, audio.count - at);
      const AudioFrameView piece{audio.samples + at, n, audio.sample_rate_hz, audio.first_sample_index + at};
      std::fill(m.mask.begin(), m.mask.begin() + static_cast<std::ptrdiff_t>(n), std::uint8_t{0});
      m.main.feed(piece, m.mask.data());
      bank->process_recovery(piece, m.main, m.mask.data());
    }
  } else {
    m.main.feed(audio);
  }
  if (bank != nullptr) {
    bank->process_branches(audio, m.main);
    m.bank_fed.store(true, std::memory_order_release);
  }
}

std::optional<ModemEvent> Ax25Afsk1200Modem::poll_event() {
  if (!impl_) return std::nullopt;
  // Nothing to take (most polls: a runtime asks at every tick): the bank's
  // paths heard nothing since the last poll threw their reports away, and
  // both queues of the main demodulator are empty. Their heads are atomics
  // the producer moves, so the look needs neither lock; an event queued
  // after it is the next poll's, as it would be after the locked look.
  if (!impl_->bank_fed.load(std::memory_order_acquire) && impl_->main.events().front() == nullptr &&
      impl_->main.diagnostics().front() == nullptr) {
    return std::nullopt;
  }
  std::lock_guard modem_guard(impl_->mutex);
  if (impl_->bank && impl_->bank_fed.exchange(false, std::memory_order_acq_rel)) impl_->bank->discard_events();
  detail::Demodulator& d = impl_->main;
  std::shared_lock guard(d.lock());
  const std::uint64_t epoch = d.published_epoch();
  drop_stale_events(d.events(), epoch);
  drop_stale_events(d.diagnostics(), epoch);
  ModemEvent* state = d.events().front();
  ModemEvent* note = d.diagnostics().front();
  if (state == nullptr && note == nullptr) return std::nullopt;
  const bool take_state = note == nullptr || (state != nullptr && state->sequence <= note->sequence);
  auto& ring = take_state ? d.events() : d.diagnostics();
  std::optional<ModemEvent> out(std::move(*ring.front()));
  ring.pop();
  out->steady_time = std::chrono::steady_clock::now();
  out->wall_time = std::chrono::system_clock::now();
  return out;
}

std::optional<FrameEvent> Ax25Afsk1200Modem::poll_frame_event() {
  if (!impl_) return std::nullopt;
  std::lock_guard modem_guard(impl_->mutex);
  if (impl_->bank) {
    std::optional<FrameEvent> out = impl_->bank->poll_frame(impl_->main);
    impl_->bank_fed.store(true, std::memory_order_release);
    return out;
  }
  detail::Demodulator& d = impl_->main;
  std::shared_lock guard(d.lock());
  const std::uint64_t epoch = d.published_epoch();
  drop_stale(d.frames(), epoch);
  drop_stale(d.rejected(), epoch);
  FrameEvent* frame = d.frames().front();
  FrameEvent* rejected = d.rejected().front();
  if (frame == nullptr && rejected == nullptr) return std::nullopt;
  const bool take_frame = rejected == nullptr || (frame != nullptr && frame->sequence <= rejected->sequence);
  std::optional<FrameEvent> out;
  if (take_frame) {
    out = *frame;
    d.frames().pop();
  } else {
    out = *rejected;
    d.rejected().pop();
  }
  out->branch = 1;
  stamp(*out);
  return out;
}

ModemRuntimeStats Ax25Afsk1200Modem::runtime_stats() const {
  return impl_ ? impl_->main.stats() : ModemRuntimeStats{};
}

std::uint64_t Ax25Afsk1200Modem::frame_queue_drops() const { return impl_ ? impl_->main.frame_queue_drops() : 0; }

bool Ax25Afsk1200Modem::channel_busy() const { return impl_ && impl_->main.snapshot().channel_busy; }

bool Ax25Afsk1200Modem::packet_signal_active() const {
  return impl_ && impl_->main.snapshot().packet_signal_active;
}

void Ax25Afsk1200Modem::begin_transmit(std::string_view) {
  if (impl_) impl_->main.note("AX.25 AFSK1200 is binary-frame-only; use begin_transmit_frame()", true);
}

bool Ax25Afsk1200Modem::begin_transmit_frame(PacketView frame) {
  return impl_ && impl_->main.begin_transmit_frame(frame);
}

std::size_t Ax25Afsk1200Modem::render_transmit_audio(MutableAudioFrameView audio) {
  if (!impl_) return 0;
  return impl_->main.render(audio);
}

bool Ax25Afsk1200Modem::transmit_complete() const { return !impl_ || !impl_->main.transmit_active(); }

bool Ax25Afsk1200Modem::receive_at_rest() const {
  if (!impl_) return false;
  const auto heard = impl_->main.snapshot();
  if (heard.channel_busy || heard.packet_signal_active) return false;
  std::lock_guard guard(impl_->mutex);
  return !impl_->bank || impl_->bank->holds_no_frame();
}

bool Ax25Afsk1200Modem::bank_holds_events() const {
  if (!impl_) return false;
  std::lock_guard guard(impl_->mutex);
  return impl_->bank && impl_->bank->holds_events();
}

std::uint64_t Ax25Afsk1200Modem::recovery_candidate_digest() const {
  if (!impl_) return 0;
  std::lock_guard guard(impl_->mutex);
  return impl_->bank ? impl_->bank->candidate_digest() : 0;
}

}  // namespace tandrel::ax1200
