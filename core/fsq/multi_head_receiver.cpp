/*
 * Runs several FSQ receivers, called heads, over the same audio and merges what they report into
 * one event queue. A head pairs a modem with an endpoint at its own centre, speed and multiplier.
 * Each received block goes through the modems, then drain_head moves their output into the queue,
 * from which poll_event takes it. One head at a time can transmit: begin_transmit picks it, and
 * render_transmit_audio is called until transmit_complete. All heads share one receive sample
 * clock, and the first block processed after a transmission moves it forward by the time spent
 * sending.
 */
#include "core/fsq/multi_head_receiver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <stdexcept>

#include "core/fsq/fsq_tone_analyzer.h"
#include "core/station/group_name.h"

namespace tandrel {

namespace fl = transport::fsq_legacy;

namespace multi_head {

// Names that fsq_group_destination gives no destination for are dropped, so the result can be
// shorter than the input and its indexes need not line up with it.
std::vector<std::string> group_destinations(const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const auto& name : groups) {
    if (auto dest = fsq_group_destination(name)) out.push_back(std::move(*dest));
  }
  return out;
}

fl::FsqEndpointConfig endpoint_config(const FsqStationOptions& station, std::uint32_t fast_multiplier,
                                      const transport::KnownCallsignLookup& lookup) {
  fl::FsqEndpointConfig c;
  c.station_callsign = station.callsign;
  c.source_callsign = station.callsign;
  c.logical_crc_transmit = fl::LogicalCrcTransmitMode::none;
  c.payload_crc = station.payload_crc;
  // Heads of the wide modes take only frames that carry the logical CRC-16.
  c.logical_crc_requirement = fast_multiplier > 1 ? 1 : 0;
  c.known_callsign_lookup = lookup;
  c.subscribed_group_destinations = group_destinations(station.groups);
  c.rx_profile = station.rx_profile;
  return c;
}

// Any text other than the three clear forms counts as busy, so an unfamiliar wording errs towards
// holding the channel. The comparison is exact: "Clear" with a capital reads as busy.
bool channel_busy_text(std::string_view text) { return !(text.empty() || text == "0" || text == "clear"); }

void append_raw_monitor_text(std::string& kept, std::string_view text) {
  kept.append(text);
  // Cuts from the front down to the kept size, not just to the limit, so the erase runs once in a
  // while and not on every append. The kept size must not exceed the limit, or the unsigned
  // subtraction could wrap.
  if (kept.size() > kRawMonitorTextLimit) kept.erase(0, kept.size() - kRawMonitorTextKept);
}

// Converts a count between rates by way of its duration: 96000 samples sent at 48000 Hz last 2 s,
// which is 24000 samples at 12000 Hz. When either rate is unknown (zero, negative or NaN) or both
// are equal, the count is returned unchanged.
std::uint64_t received_samples_of(std::uint64_t sent, double sent_rate, std::uint32_t receive_rate) {
  if (!(sent_rate > 0.0) || receive_rate == 0 || sent_rate == static_cast<double>(receive_rate)) return sent;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(sent) * receive_rate / sent_rate));
}

std::optional<double> frame_rx_seconds(const transport::FsqMessageMetadata& frame, double rx_sample_rate) {
  // An empty or reversed span must stop here, because the sample positions are unsigned and the
  // subtraction below would wrap to a huge duration.
  if (rx_sample_rate <= 0.0 || !frame.has_sample_span || frame.start_sample >= frame.end_sample) return std::nullopt;
  return static_cast<double>(frame.end_sample - frame.start_sample) / rx_sample_rate;
}

// Prefers the span carried by the message's own frame. Otherwise it measures from the sample at
// which the head first saw the same reception key: first seen at 24000 and delivered at 60000, at
// 12000 Hz, gives 3 s. Both positions are block starts, so this fallback is only as fine as the
// block length. A message whose key differs from the head's current one gets no duration.
std::optional<double> inbound_rx_seconds(const transport::InboundMessage& message,
                                         const std::optional<PhysicalReceptionKey>& head_key,
                                         std::uint64_t head_key_sample, std::uint64_t rx_sample,
                                         double rx_sample_rate) {
  if (rx_sample_rate <= 0.0) return std::nullopt;
  if (const auto* md = std::get_if<transport::FsqMessageMetadata>(&message.metadata)) {
    if (auto seconds = frame_rx_seconds(*md, rx_sample_rate)) return seconds;
  }
  if (message.reception_timing && head_key && *message.reception_timing == *head_key && rx_sample >= head_key_sample) {
    return static_cast<double>(rx_sample - head_key_sample) / rx_sample_rate;
  }
  return std::nullopt;
}

// Places each head index in exactly one group of at most the given size, in head order. With a
// limit of 2 and four heads of which the third is on another centre, the groups are {0,1}, {2} and
// {3}: the first is already full when head 3 arrives.
std::vector<std::vector<std::size_t>> bank_groups(const std::vector<NativeMultiHeadReceiver::HeadConfig>& heads,
                                                  std::size_t most) {
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> open;  // per group, whether it still has room: its index in groups
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const auto& head = heads[i];
    auto same = std::find_if(open.begin(), open.end(), [&](std::size_t g) {
      const auto& first = heads[groups[g].front()];
      // Speed is left out of the match on purpose of sharing: heads of different speeds may be
      // grouped. The centres are compared exactly, so they must be the same double, not merely
      // close.
      return first.center_hz == head.center_hz && first.fast_multiplier == head.fast_multiplier;
    });
    if (same == open.end()) {
      groups.push_back({i});
      open.push_back(groups.size() - 1);
      // The push_back may have moved the vector's storage, so the iterator is taken afresh before
      // it is used below.
      same = open.end() - 1;
    } else {
      groups[*same].push_back(i);
    }
    // A full group leaves the open list but stays in the result; the next matching head starts a
    // new group.
    if (groups[*same].size() >= most) open.erase(same);
  }
  return groups;
}

}  // namespace multi_head

namespace {

struct HeadState {
  double center_hz = 0.0;
  Speed speed = Speed::baud3;
  std::uint32_t fast_multiplier = 1;
  // The endpoint borrows the modem: declared after it, so destroyed first.
  std::unique_ptr<native::FsqModem> modem;
  std::unique_ptr<fl::FsqLegacyEndpoint> endpoint;
  std::string raw_monitor_text;
  SignalMetrics metrics{};
  bool channel_busy = false;
  // The last reception key seen in this head's monitor events, with the receive clock at that
  // moment. Together they time inbound messages that carry no usable span of their own.
  std::optional<PhysicalReceptionKey> reception_key;
  std::uint64_t reception_key_sample = 0;
};

std::vector<NativeMultiHeadReceiver::HeadConfig> configs_for(const std::vector<double>& centers,
                                                            const ModemConfig& config) {
  std::vector<NativeMultiHeadReceiver::HeadConfig> out;
  out.reserve(centers.size());
  for (double c : centers) out.push_back({c, config.fsq_speed, config.fast_multiplier});
  return out;
}

}  // namespace

struct NativeMultiHeadReceiver::Impl {
  std::vector<HeadState> heads;
  // Indexes into heads, worked out once in the constructor, so the order of heads must not change
  // afterwards.
  std::vector<std::vector<std::size_t>> bank_groups;
  // Every group of the frame shares one filtering of it.
  native::detail::FsqBandFrame band_frame;
  // Nothing here limits its length; it shrinks only through poll_event, and at_rest stays false
  // until it is empty.
  std::deque<HeadEvent> events;
  double occupancy_squelch_db = 0.0;
  FsqStationOptions station;
  std::uint64_t tx_head = 0;
  bool transmitting = false;
  // Position of the next block's first sample, counted at the receive rate. It moves on only after
  // the heads are drained, so events carry the start of the block that produced them.
  std::uint64_t rx_sample = 0;
  std::uint64_t tx_samples = 0;
  double rx_sample_rate = 0.0;
  // The rate the transmission was rendered at, which may differ from the
  // rate the heads hear at.
  double tx_sample_rate = 0.0;
  // Set when a transmission is accepted and cleared by the next processed block, which settles the
  // clock, or by a reported continuity reset.
  bool resume_after_transmit = false;

  const HeadState& head(std::size_t i) const {
    if (i >= heads.size()) throw std::out_of_range("NativeMultiHeadReceiver: head index out of range");
    return heads[i];
  }

  void queue(std::size_t i, HeadState& h, decltype(HeadEvent::event) event, std::optional<double> rx_seconds) {
    events.push_back(HeadEvent{i, h.center_hz, std::move(event), rx_sample, rx_seconds, h.metrics});
  }

  // The order matters. Modem events come first, so that the metrics they bring are stamped on the
  // monitor and inbound events that follow. Monitor events come before inbound messages, so that
  // the reception key is already recorded when a message is matched against it.
  void drain_head(std::size_t i) {
    HeadState& h = heads[i];
    while (auto e = h.modem->poll_event()) {
      h.metrics = e->metrics;
      if (e->type == ModemEventType::channel_busy) h.channel_busy = multi_head::channel_busy_text(e->text);
      queue(i, h, std::move(*e), std::nullopt);
    }
    h.endpoint->service();
    transport::MonitorEvent m;
    while (h.endpoint->poll_monitor_event(m)) {
      if (m.kind == 0) multi_head::append_raw_monitor_text(h.raw_monitor_text, m.text);
      // Only a changed key restarts the timing; repeated events with the same key keep the sample
      // at which it was first seen.
      if (m.reception && h.reception_key != m.reception) {
        h.reception_key = m.reception;
        h.reception_key_sample = rx_sample;
      }
      // Worked out before the event is moved into the queue, since its metadata cannot be relied
      // on after the move.
      const auto seconds = m.fsq ? multi_head::frame_rx_seconds(*m.fsq, rx_sample_rate) : std::nullopt;
      queue(i, h, std::move(m), seconds);
    }
    transport::InboundMessage in;
    while (h.endpoint->poll_inbound_message(in)) {
      auto seconds =
          multi_head::inbound_rx_seconds(in, h.reception_key, h.reception_key_sample, rx_sample, rx_sample_rate);
      queue(i, h, std::move(in), seconds);
    }
  }
};

NativeMultiHeadReceiver::NativeMultiHeadReceiver(const std::vector<HeadConfig>& heads, const ModemConfig& config,
                                                 FsqStationOptions station, transport::KnownCallsignLookup lookup)
    : impl_(std::make_unique<Impl>()) {
  if (heads.empty()) throw std::invalid_argument("NativeMultiHeadReceiver: need at least one head");
  impl_->occupancy_squelch_db = config.squelch_db;
  impl_->station = std::move(station);
  impl_->heads.reserve(heads.size());
  for (const auto& hc : heads) {
    HeadState h;
    h.center_hz = hc.center_hz;
    h.speed = hc.speed;
    h.fast_multiplier = hc.fast_multiplier;
    // Heads differ only in speed, multiplier and centre; every other setting comes from the common
    // configuration.
    ModemConfig mc = config;
    mc.fsq_speed = hc.speed;
    mc.fast_multiplier = hc.fast_multiplier;
    mc.center_frequency_hz = hc.center_hz;
    h.modem = std::make_unique<native::FsqModem>(mc);
    // The endpoint keeps using the modem object itself, whose address stays the same when the
    // HeadState is moved into the vector, because only the owning pointer moves.
    h.endpoint = std::make_unique<fl::FsqLegacyEndpoint>(
        *h.modem, multi_head::endpoint_config(impl_->station, hc.fast_multiplier, lookup));
    impl_->heads.push_back(std::move(h));
  }
  impl_->bank_groups = multi_head::bank_groups(heads, native::detail::FsqToneAnalyzer::kMaxTogether);
}

NativeMultiHeadReceiver::NativeMultiHeadReceiver(const std::vector<double>& centers_hz, const ModemConfig& config,
                                                 FsqStationOptions station, transport::KnownCallsignLookup lookup)
    : NativeMultiHeadReceiver(configs_for(centers_hz, config), config, std::move(station), std::move(lookup)) {}

NativeMultiHeadReceiver::~NativeMultiHeadReceiver() = default;

std::size_t NativeMultiHeadReceiver::head_count() const { return impl_->heads.size(); }
double NativeMultiHeadReceiver::head_center_hz(std::size_t head) const { return impl_->head(head).center_hz; }
Speed NativeMultiHeadReceiver::head_speed(std::size_t head) const { return impl_->head(head).speed; }
std::uint32_t NativeMultiHeadReceiver::head_fast_multiplier(std::size_t head) const {
  return impl_->head(head).fast_multiplier;
}
std::string NativeMultiHeadReceiver::raw_monitor_text(std::size_t head) const {
  return impl_->head(head).raw_monitor_text;
}

// Builds the figures from the head's latest metrics instead of measuring again: a floor of -60 dB
// with an SNR of 12 dB gives a band level of -48 dB. The spread is a fixed zero, and the margin is
// the configured squelch, the same for all heads.
NoiseStats NativeMultiHeadReceiver::noise_stats(std::size_t head) const {
  const HeadState& h = impl_->head(head);
  NoiseStats s;
  s.band = h.metrics.noise_floor_db + h.metrics.snr_db;
  s.level_db = s.band;
  s.floor = h.metrics.noise_floor_db;
  s.floor_spread_db = 0.0;
  s.margin_db = impl_->occupancy_squelch_db;
  s.snr_db = h.metrics.snr_db;
  s.busy = h.channel_busy;
  return s;
}

SignalMetrics NativeMultiHeadReceiver::signal_metrics(std::size_t head) const { return impl_->head(head).metrics; }

double NativeMultiHeadReceiver::rx_emphasis_db_per_octave(std::size_t head) const {
  // Unlike the accessors that go through Impl::head, an index out of range gives zero here and
  // does not throw.
  if (head >= impl_->heads.size()) return 0.0;
  return impl_->heads[head].modem->physical_runtime_stats().rx_emphasis_db_per_octave;
}

// Appends to the caller's vector without clearing it, pairing each event with its head index.
void NativeMultiHeadReceiver::take_rx_emphasis_events(
    std::vector<std::pair<std::size_t, native::RxEmphasisEvent>>& out) {
  std::vector<native::RxEmphasisEvent> taken;
  for (std::size_t i = 0; i < impl_->heads.size(); ++i) {
    taken.clear();
    impl_->heads[i].modem->take_rx_emphasis_events(taken);
    for (auto& e : taken) out.emplace_back(i, std::move(e));
  }
}

void NativeMultiHeadReceiver::set_subscribed_groups(std::vector<std::string> groups) {
  impl_->station.groups = std::move(groups);
  const auto destinations = multi_head::group_destinations(impl_->station.groups);
  for (auto& h : impl_->heads) h.endpoint->set_subscribed_group_destinations(destinations);
}

void NativeMultiHeadReceiver::process_receive_audio(AudioFrameView block) {
  Impl& s = *impl_;
  if (s.resume_after_transmit) {
    // The time spent sending counts as received time, so sample positions
    // stay a single clock across the turn.
    s.resume_after_transmit = false;
    s.rx_sample += multi_head::received_samples_of(s.tx_samples, s.tx_sample_rate, block.sample_rate_hz);
    // The clock has just jumped, so a key recorded before the transmission would count the sending
    // time as reception time.
    for (auto& h : s.heads) h.reception_key.reset();
    if (s.tx_head < s.heads.size()) {
      // Only the head that sent has its modem reset; the others carry on from the state they had.
      s.heads[s.tx_head].modem->reset_receive();
      s.drain_head(s.tx_head);
    }
  }
  // The caller's index is overwritten, as the heads must see one unbroken count whatever the audio
  // source supplies.
  block.first_sample_index = s.rx_sample;
  s.rx_sample_rate = static_cast<double>(block.sample_rate_hz);
  // Heads on the same frequencies (one slot's speeds) go through the frame
  // together and share their detector banks' turning; the heads' events are
  // taken afterwards in head order, as when each head ran alone in turn.
  s.band_frame.clear();
  for (const auto& group : s.bank_groups) {
    // Large enough for any group, because the constructor used the same constant as the size limit
    // in bank_groups. The span below covers only the filled entries.
    std::array<native::FsqModem*, native::detail::FsqToneAnalyzer::kMaxTogether> modems{};
    for (std::size_t m = 0; m < group.size(); ++m) modems[m] = s.heads[group[m]].modem.get();
    native::FsqModem::process_receive_audio_together(std::span(modems.data(), group.size()), block,
                                                     &s.band_frame);
  }
  for (std::size_t i = 0; i < s.heads.size(); ++i) s.drain_head(i);
  s.rx_sample += block.count;
}

// True only when nothing is pending: no transmission or turn back to receive, no untaken events,
// and no head busy or with a modem still at work.
bool NativeMultiHeadReceiver::at_rest() const {
  const Impl& s = *impl_;
  if (s.resume_after_transmit || s.transmitting || !s.events.empty()) return false;
  return std::all_of(s.heads.begin(), s.heads.end(),
                     [](const HeadState& h) { return !h.channel_busy && h.modem->at_rest(); });
}

// Keeps the clock and the heads moving without the grouped processing. It does not settle a
// finished transmission, so it belongs after at_rest has returned true, which it does not while
// that step is due.
void NativeMultiHeadReceiver::pass_silence(AudioFrameView block) {
  Impl& s = *impl_;
  block.first_sample_index = s.rx_sample;
  s.rx_sample_rate = static_cast<double>(block.sample_rate_hz);
  for (std::size_t i = 0; i < s.heads.size(); ++i) {
    s.heads[i].modem->pass_silence(block);
    s.drain_head(i);
  }
  s.rx_sample += block.count;
}

void NativeMultiHeadReceiver::reset_receive_continuity(bool report) {
  Impl& s = *impl_;
  for (std::size_t i = 0; i < s.heads.size(); ++i) {
    s.heads[i].reception_key.reset();
    s.heads[i].modem->reset_receive_continuity(report);
    s.drain_head(i);
  }
  // A reported break also drops the pending step after a transmission, so the sending time is not
  // added to the clock. Without a report the next processed block still adds it.
  if (report) s.resume_after_transmit = false;
}

transport::TransportTransmitResult NativeMultiHeadReceiver::begin_transmit(std::size_t head,
                                                                           transport::OutboundMessage message) {
  Impl& s = *impl_;
  if (head >= s.heads.size()) throw std::out_of_range("NativeMultiHeadReceiver: head index out of range");
  const auto status = s.heads[head].endpoint->submit_outbound(std::move(message));
  if (status == transport::TransportTransmitResult::accepted) {
    s.tx_head = head;
    s.transmitting = true;
    s.tx_samples = 0;
    // Set on acceptance only; a refused message leaves the flag alone, so an earlier transmission
    // still gets counted.
    s.resume_after_transmit = true;
  } else {
    s.transmitting = false;
  }
  return status;
}

std::size_t NativeMultiHeadReceiver::render_transmit_audio(MutableAudioFrameView out) {
  Impl& s = *impl_;
  if (!s.transmitting) return 0;
  native::FsqModem& modem = *s.heads[s.tx_head].modem;
  out.first_sample_index = s.tx_samples;
  s.tx_sample_rate = static_cast<double>(out.sample_rate_hz);
  const std::size_t written = modem.render_transmit_audio(out);
  s.tx_samples += written;
  // An empty render alone does not end the transmission; the modem must also say it is complete.
  if (written == 0 && modem.transmit_complete()) s.transmitting = false;
  return written;
}

// Also true when nothing has been started. It asks the modem directly, so it can turn true before
// a last empty render clears the transmitting flag.
bool NativeMultiHeadReceiver::transmit_complete() const {
  const Impl& s = *impl_;
  if (!s.transmitting) return true;
  return s.heads[s.tx_head].modem->transmit_complete();
}

std::optional<NativeMultiHeadReceiver::HeadEvent> NativeMultiHeadReceiver::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  HeadEvent e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

}  // namespace tandrel
