/*
 * Moves AX.25 frames between the program and either an outside TNC or the local modem. Bytes from
 * a TNC pass through feed_bytes into an assembler, and finish_frame decodes, filters and queues
 * each closed frame for poll_received_frame. In the other direction try_transmit_frame encodes
 * into the output queue and begin_output hands out one frame with a token, which complete_output
 * or fail_output must bring back before the next can go. Both directions share one Impl under its
 * mutex, and leaving the connected state clears both. The sound-card link queues nothing itself
 * and leaves the work to the modem.
 */
#include "core/ax25/frame_link.h"

#include <array>
#include <deque>
#include <mutex>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/kiss.h"

namespace tandrel::link::ax25 {
namespace {

// Bounded queue that drops its oldest entry when full and counts it.
template <typename T>
void push_dropping_oldest(std::deque<T>& queue, T value, std::uint64_t& dropped) {
  if (queue.size() >= KissFrameLink::kQueueLimit) {
    queue.pop_front();
    ++dropped;
  }
  queue.push_back(std::move(value));
}

template <typename T>
std::optional<T> take_front(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

}  // namespace

// The methods in here take no lock, because the public methods that call them already hold
// `mutex`; std::mutex is not recursive, so they must not call a public method either.
struct KissFrameLink::Impl {
  // A frame in the input buffer may grow to this many bytes before its
  // closing FEND: the largest KISS frame less that FEND.
  static constexpr std::size_t kMaxOpenFrameBytes = kMaxKissFrameBytes - 2;

  std::uint8_t port;
  KissChannelAccessMode mode;
  KissConnectionState state = KissConnectionState::disconnected;
  std::chrono::milliseconds handover_allowance{0};
  bool carrier = false;

  // input[0] is the opening FEND and the bytes after it are still escaped. input_length counts
  // that FEND, so 1 means a frame is open but still empty.
  std::array<std::uint8_t, kMaxKissFrameBytes> input{};
  std::size_t input_length = 0;
  bool frame_open = false;

  // Each flag stays set until its clear method is called, except that an accepted frame also
  // clears transmit_dropped.
  bool transmit_failed = false;
  bool transmit_dropped = false;
  std::uint64_t next_token = 1;
  bool in_flight = false;
  std::uint64_t in_flight_token = 0;
  KissBuffer in_flight_frame{};

  // `received` and `status` lose their oldest entry when full and share stats.dropped. `output`
  // refuses new frames instead, so an accepted frame is not pushed out by a later one.
  std::deque<FrameEvent> received;
  std::deque<KissBuffer> output;
  std::deque<ModemEvent> status;
  FrameLinkRuntimeStats stats;

  mutable std::mutex mutex;

  Impl(std::uint8_t p, KissChannelAccessMode m) : port(p > 15 ? 0 : p), mode(m) {}

  void finish_frame() {
    // There is room for this byte: feed stops an open frame at kMaxKissFrameBytes - 1 bytes, which
    // leaves the last element free.
    input[input_length++] = kKissFend;
    PacketBuffer body;
    std::uint8_t frame_port = 0;
    const KissDecodeStatus result = decode_kiss_frame({input.data(), input_length}, body, frame_port);
    if (result == KissDecodeStatus::command) {
      ++stats.nondata_ignored;
      return;
    }
    // Length is judged before the port, so an overlong frame counts here whichever port it was
    // for; the decoder reports no port for it.
    if (result == KissDecodeStatus::malformed || result == KissDecodeStatus::too_long) {
      ++stats.malformed;
      if (result == KissDecodeStatus::too_long) ++stats.too_long;
      return;
    }
    if (frame_port != port) {
      ++stats.nondata_ignored;
      ++stats.other_port;
      return;
    }
    if (!validate_ui_frame_body({body.bytes.data(), body.length})) {
      ++stats.malformed;
      return;
    }
    // A KISS link carries no check sequence: the TNC has checked it.
    FrameEvent event;
    event.kind = FrameEvent::kFrame;
    event.frame = body;
    event.fcs_ok = true;
    event.ax25_ok = true;
    event.raw_length = body.length;
    push_dropping_oldest(received, event, stats.dropped);
    ++stats.received;
  }

  // One FEND closes a frame and opens the next, so C0 00 x C0 00 y C0 gives the decoder two
  // frames. Repeated FENDs leave input_length at 1 and count nothing.
  void feed(std::uint8_t b) {
    if (b == kKissFend) {
      if (frame_open && input_length > 1) finish_frame();
      input[0] = kKissFend;
      input_length = 1;
      frame_open = true;
      return;
    }
    if (!frame_open) return;
    // True at kMaxKissFrameBytes - 1, where only a closing FEND still fits; another data byte
    // would take its place.
    if (input_length > kMaxOpenFrameBytes) {
      // Too long for any frame: wait for the next FEND.
      input_length = 0;
      frame_open = false;
      ++stats.malformed;
      ++stats.too_long;
      return;
    }
    input[input_length++] = b;
  }

  std::size_t discard_output() {
    const std::size_t discarded = output.size();
    // With a write outstanding the flag stays as it is, since that write still has its own result
    // to come through its token.
    if (discarded != 0 && !in_flight) transmit_dropped = true;
    output.clear();
    stats.failed += discarded;
    return discarded;
  }

  void close_stream() {
    input_length = 0;
    frame_open = false;
  }
};

KissFrameLink::KissFrameLink(std::uint8_t port, KissChannelAccessMode mode)
    : impl_(std::make_unique<Impl>(port, mode)) {}

KissFrameLink::~KissFrameLink() = default;

std::optional<FrameEvent> KissFrameLink::poll_received_frame() {
  std::lock_guard lock(impl_->mutex);
  return take_front(impl_->received);
}

std::optional<ModemEvent> KissFrameLink::poll_status_event() {
  std::lock_guard lock(impl_->mutex);
  return take_front(impl_->status);
}

FrameTransmitResult KissFrameLink::try_transmit_frame(PacketView frame) {
  std::lock_guard lock(impl_->mutex);
  // The frame is tested before the connection, so one that can never be sent is rejected even
  // while the link is down.
  if (frame.size == 0 || frame.size > kMaxPacketBytes || frame.data == nullptr ||
      !validate_ui_frame_body({frame.data, frame.size})) {
    return FrameTransmitResult::rejected;
  }
  if (impl_->state != KissConnectionState::connected) return FrameTransmitResult::not_connected;
  if (impl_->output.size() >= kQueueLimit) return FrameTransmitResult::busy;
  KissBuffer encoded;
  if (!encode_kiss_data({frame.data, frame.size}, encoded, impl_->port)) return FrameTransmitResult::rejected;
  impl_->output.push_back(encoded);
  impl_->transmit_dropped = false;
  ++impl_->stats.queued;
  return FrameTransmitResult::accepted;
}

bool KissFrameLink::channel_busy() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->mode == KissChannelAccessMode::carrier_sense && impl_->carrier;
}

bool KissFrameLink::transmit_complete() const {
  std::lock_guard lock(impl_->mutex);
  // Also true after a failure or a discard, so only the two flags tell those from a successful
  // handover. What the TNC has yet to send does not count.
  return impl_->output.empty() && !impl_->in_flight;
}

bool KissFrameLink::transmit_failed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->transmit_failed;
}

void KissFrameLink::clear_transmit_failure() {
  std::lock_guard lock(impl_->mutex);
  impl_->transmit_failed = false;
}

bool KissFrameLink::transmit_dropped() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->transmit_dropped;
}

void KissFrameLink::clear_transmit_dropped() {
  std::lock_guard lock(impl_->mutex);
  impl_->transmit_dropped = false;
}

FrameLinkCapabilities KissFrameLink::capabilities() const {
  std::lock_guard lock(impl_->mutex);
  FrameLinkCapabilities c;
  c.local_modem = false;
  c.external_tnc = true;
  c.reports_channel_busy = impl_->mode == KissChannelAccessMode::carrier_sense;
  c.local_audio = false;
  c.reports_transmit_complete = true;
  c.link_channel_access = impl_->mode == KissChannelAccessMode::tnc_managed;
  c.max_frame_bytes = kMaxPacketBytes;
  c.link_kind = FrameLinkKind::kiss_tnc;
  c.handover_allowance = impl_->handover_allowance;
  return c;
}

FrameLinkRuntimeStats KissFrameLink::runtime_stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

void KissFrameLink::feed_bytes(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(impl_->mutex);
  for (std::uint8_t b : bytes) impl_->feed(b);
}

bool KissFrameLink::begin_output(KissBuffer& out, std::uint64_t& token) {
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  if (s.in_flight || s.output.empty() || s.state != KissConnectionState::connected) return false;
  s.in_flight_frame = s.output.front();
  // Once out of the queue the frame is beyond the reach of discard_queued_output, and
  // transmit_complete stays false until its token comes back or the connection is left.
  s.output.pop_front();
  s.in_flight = true;
  s.in_flight_token = s.next_token++;
  out = s.in_flight_frame;
  token = s.in_flight_token;
  return true;
}

void KissFrameLink::complete_output(std::uint64_t token) {
  std::lock_guard lock(impl_->mutex);
  // Only the write now in flight may be completed. If token 5 was given up at a disconnection and
  // 6 is now in flight, a late answer for 5 would otherwise release 6 too early.
  if (!impl_->in_flight || impl_->in_flight_token != token) return;
  ++impl_->stats.handed_over;
  impl_->in_flight = false;
}

void KissFrameLink::fail_output(std::uint64_t token, KissLinkFailure /*reason*/) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->in_flight || impl_->in_flight_token != token) return;
  ++impl_->stats.failed;
  impl_->in_flight = false;
  impl_->transmit_failed = true;
}

std::size_t KissFrameLink::discard_queued_output() {
  std::lock_guard lock(impl_->mutex);
  return impl_->discard_output();
}

void KissFrameLink::set_connection_state(KissConnectionState state) {
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  if (state == s.state) return;
  const KissConnectionState left = s.state;
  s.state = state;
  if (left != KissConnectionState::connected) return;
  // The start of a frame from this connection must not be joined to bytes of the next one.
  s.close_stream();
  // The write in flight is failed first, so discard_output finds none outstanding and raises
  // transmit_dropped too. With one frame in flight and three queued, stats.failed grows by 4 and
  // both flags are set.
  if (s.in_flight) {
    s.in_flight = false;
    ++s.stats.failed;
    s.transmit_failed = true;
  }
  s.discard_output();
}

KissConnectionState KissFrameLink::connection_state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

void KissFrameLink::set_transmit_handover_allowance(std::chrono::milliseconds allowance) {
  std::lock_guard lock(impl_->mutex);
  impl_->handover_allowance = allowance;
}

void KissFrameLink::set_channel_busy(bool busy) {
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  // Only a change makes an event, so repeated reports of one state do not push older events out of
  // the queue.
  if (s.mode != KissChannelAccessMode::carrier_sense || s.carrier == busy) return;
  s.carrier = busy;
  ModemEvent event;
  event.type = ModemEventType::channel_busy;
  event.state = busy;
  push_dropping_oldest(s.status, std::move(event), s.stats.dropped);
}

void KissFrameLink::reset_stream() {
  std::lock_guard lock(impl_->mutex);
  impl_->close_stream();
}

Ax1200AudioFrameLink::Ax1200AudioFrameLink(Modem& modem) : modem_(modem) {}

std::optional<FrameEvent> Ax1200AudioFrameLink::poll_received_frame() {
  std::optional<FrameEvent> event = modem_.poll_frame_event();
  if (event && event->kind == FrameEvent::kFrame) ++received_;
  return event;
}

std::optional<ModemEvent> Ax1200AudioFrameLink::poll_status_event() { return modem_.poll_event(); }

FrameTransmitResult Ax1200AudioFrameLink::try_transmit_frame(PacketView frame) {
  if (!modem_.supports_binary_frames() || frame.size == 0 || frame.size > kMaxPacketBytes || frame.data == nullptr) {
    return FrameTransmitResult::rejected;
  }
  // A transmission still running and a refusal by begin_transmit_frame both become busy: the frame
  // is not kept here, so the caller has to offer it again.
  if (!modem_.transmit_complete() || !modem_.begin_transmit_frame(frame)) return FrameTransmitResult::busy;
  ++transmitted_;
  return FrameTransmitResult::accepted;
}

bool Ax1200AudioFrameLink::channel_busy() const { return modem_.channel_busy(); }

bool Ax1200AudioFrameLink::transmit_complete() const { return modem_.transmit_complete(); }

FrameLinkCapabilities Ax1200AudioFrameLink::capabilities() const {
  FrameLinkCapabilities c;
  c.local_modem = true;
  c.external_tnc = false;
  c.reports_channel_busy = true;
  c.local_audio = true;
  c.reports_transmit_complete = true;
  c.link_channel_access = false;
  c.max_frame_bytes = kMaxPacketBytes;
  c.link_kind = FrameLinkKind::sound_card_modem;
  c.handover_allowance = std::chrono::milliseconds{0};
  return c;
}

// The modem's own frame drops, without its other statistics; the modem
// refuses nothing as too long or for another port.
FrameLinkDropCounts Ax1200AudioFrameLink::drop_counts() const { return {modem_.frame_queue_drops(), 0, 0}; }

FrameLinkRuntimeStats Ax1200AudioFrameLink::runtime_stats() const {
  const ModemRuntimeStats modem = modem_.runtime_stats();
  // The first two counts are the link's own and the next two the modem's; the remaining fields
  // stay 0.
  FrameLinkRuntimeStats s;
  s.received = received_;
  s.transmitted = transmitted_;
  s.rejected = modem.captures_rejected;
  s.dropped = modem.frame_queue_drops;
  return s;
}

}  // namespace tandrel::link::ax25
