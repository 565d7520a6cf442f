// Reception: every frame the channel hears, the per-peer memories kept
// between frames, and measurements that arrive after their frame.

#include <algorithm>
#include <atomic>

#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_receive_records.h"
#include "core/hx48/hx48_service_session_impl.h"
#include "core/services/capability_record.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

// Shared by every session in the process (primary and companions), so a late
// measurement can never be matched to another session's frame.
std::atomic<std::uint64_t> g_hx48_measurement_tokens{0};

std::optional<CapabilityRecord> hx48_receive_record(const thx::Hx48Packet& packet) {
  if (const auto* ext = thx::hx48_find_extension(packet, thx::kHx48TagCapabilityRecord)) {
    return decode_capability_record(ext->value);
  }
  return std::nullopt;
}

}  // namespace

bool Hx48ServiceSession::Impl::seen_chat(const std::string& callsign, std::uint32_t message_id,
                                         std::uint32_t text_crc) const {
  return std::any_of(recent_frames.begin(), recent_frames.end(), [&](const RecentChat& r) {
    return r.message_id == message_id && r.text_crc == text_crc && r.callsign == callsign;
  });
}

bool Hx48ServiceSession::Impl::duplicate(const std::string& callsign, std::uint32_t message_id,
                                         std::span<const std::uint8_t> text) {
  const std::uint32_t text_crc = transport::zvk_chat_crc32c(text);
  if (seen_chat(callsign, message_id, text_crc)) return true;
  recent_frames.push_back(RecentChat{callsign, message_id, text_crc});
  while (recent_frames.size() > kHx48DuplicateCap) recent_frames.pop_front();
  return false;
}

void Hx48ServiceSession::Impl::note_peer_counter(std::map<std::string, std::uint16_t>& counters,
                                                 const std::string& callsign, std::uint16_t counter) {
  counters[callsign] = counter;
  while (counters.size() > kHx48PeerMapCap) counters.erase(counters.begin());
}

ZvkReceptionFacts Hx48ServiceSession::Impl::reception_over(const SignalSpan& span) const {
  ZvkReceptionFacts facts = current_frame ? current_frame->facts : ZvkReceptionFacts{};
  facts.rx_seconds.reset();
  if (span.valid()) {
    facts.rx_seconds = static_cast<double>(span.end_sample - span.first_sample) / static_cast<double>(span.sample_rate);
  }
  facts.span_start_sample = span.first_sample;
  facts.span_end_sample = span.end_sample;
  facts.span_sample_rate_hz = span.sample_rate;
  facts.span_final = current_frame && current_frame->span == span;
  return facts;
}

void Hx48ServiceSession::Impl::merge_span(SignalSpan& into, const SignalSpan& frame) {
  if (!frame.valid()) return;
  if (into.valid() && into.sample_rate == frame.sample_rate) {
    into.first_sample = std::min(into.first_sample, frame.first_sample);
    into.end_sample = std::max(into.end_sample, frame.end_sample);
  } else {
    into = frame;
  }
}

void Hx48ServiceSession::Impl::handle_late_measurement(const Hx48LateMeasurement& measurement) {
  const auto found = std::find_if(handled_frames.rbegin(), handled_frames.rend(), [&](const HandledFrame& frame) {
    return frame.payload_hash == measurement.payload_hash && frame.late_key == measurement.frame_end_sample;
  });
  if (found == handled_frames.rend()) {
    ++stats.late_measurements_unmatched;
    return;
  }
  ++stats.late_measurements_matched;
  ZvkReceptionMeasured measured;
  measured.measurement_token = found->measurement_token;
  if (measurement.snr_valid) {
    measured.snr_db = measurement.snr_db;
  } else {
    measured.snr_above_range = measurement.snr_above_range;
  }
  measured.span_start_sample = measurement.measurement_start_sample;
  measured.span_end_sample = measurement.measurement_end_sample;
  measured.span_sample_rate_hz = measurement.measurement_sample_rate_hz;
  const std::uint64_t token = measured.measurement_token;
  push_event(std::move(measured));
  measure_late(token, measurement);
}

void Hx48ServiceSession::Impl::trim_heard() {
  while (heard.size() > kHx48HeardCap) {
    auto oldest = heard.begin();
    for (auto it = heard.begin(); it != heard.end(); ++it) {
      if (it->second.last_heard < oldest->second.last_heard) oldest = it;
    }
    heard.erase(oldest);
  }
}

void Hx48ServiceSession::Impl::handle_heard_list(const Packet& packet) {
  std::vector<thx::Hx48HeardEntry> entries;
  if (!thx::decode_hx48_heard_entries(packet.payload, entries)) return;
  ZvkHeardListReceived received;
  received.station = packet.source;
  const auto asked = [&](const OutstandingAction& action) {
    return action.kind == static_cast<std::uint8_t>(thx::Hx48ActionKind::heard_list) && action.station == packet.source;
  };
  for (const auto& [id, action] : outstanding_actions) {
    if (asked(action)) {
      received.action_id = id;
      break;
    }
  }
  // Else the newest question that timed out: its answer came late.
  if (received.action_id == 0) {
    std::uint32_t late = 0;
    for (const auto& [id, waiting] : late_actions) {
      if (asked(waiting.action)) late = id;
    }
    if (late != 0 && revive_late_action(late, packet.source)) received.action_id = late;
  }
  if (received.action_id != 0) {
    outstanding_actions.erase(received.action_id);
    action_deadlines.erase(received.action_id);
  }
  for (const auto& entry : entries) {
    received.entries.push_back(
        ZvkHeardListEntry{entry.station, entry.minutes_ago, entry.snr_db, static_cast<std::uint8_t>(entry.via_relay)});
  }
  received.physical_profile = current_frame->profile_label;
  received.reception = current_frame->facts;
  push_event(std::move(received));
}

void Hx48ServiceSession::Impl::handle_frame(const FrameEvent& event, TimePoint at) {
  using T = thx::Hx48PacketType;
  const std::size_t length = std::min<std::size_t>(event.frame.length, thx::kHx48MaxPacketBytes);
  const std::span<const std::uint8_t> bytes(event.frame.bytes.data(), length);
  std::string label;
  if (event.hx48_profile) {
    label = profile_label(static_cast<Hx48Mode>(event.hx48_profile->first),
                          static_cast<Hx48Fec>(event.hx48_profile->second));
  }
  Packet packet;
  if (thx::decode_hx48_packet(bytes, packet) != thx::Hx48DecodeResult::ok) {
    ++stats.frames_undecodable;
    ZvkChannelFrame frame;
    frame.rejected = true;
    frame.summary = "undecodable HX48 envelope";
    frame.speed_label = label;
    frame.frame_bytes = length;
    push_event(std::move(frame));
    return;
  }
  if (packet.source == options.callsign) {
    ++stats.own_frames_heard;
    return;
  }
  ++stats.frames_received;
  if (answers_in_askers_profile && event.hx48_profile && !packet.source.empty()) {
    const std::string asker = ascii_lower(packet.source);
    if (!asker_profiles.contains(asker) && asker_profiles.size() >= kHx48PeerMapCap) asker_profiles.clear();
    asker_profiles[asker] = *event.hx48_profile;
  }
  ZvkChannelFrame channel_frame = describe_channel_frame(packet, false);
  channel_frame.speed_label = label;
  channel_frame.frame_bytes = length;

  CurrentFrame context;
  context.profile_label = label;
  context.span = SignalSpan{event.span_start_sample, event.span_end_sample, event.span_sample_rate_hz};
  context.measurement = event.metrics;
  if (event.metrics.snr_valid) {
    context.facts.snr_db = event.metrics.snr_db;
  } else {
    context.facts.snr_above_range = event.snr_above_range;
  }
  context.facts.measured = event.measurement_final;
  context.facts.measurement_token = g_hx48_measurement_tokens.fetch_add(1) + 1;
  current_frame = std::move(context);
  current_frame->facts = reception_over(current_frame->span);
  const ZvkReceptionFacts& facts = current_frame->facts;

  if (event.modem_sample != 0) {
    handled_frames.push_back(HandledFrame{hx48_payload_hash(bytes.data(), bytes.size()), event.modem_sample,
                                          facts.measurement_token});
    while (handled_frames.size() > kHx48HandledFramesCap) handled_frames.pop_front();
  }

  LinkReceptionEvidence evidence;
  if (event.metrics.mean_confidence > 0.0) evidence.quality = std::min(1.0, event.metrics.mean_confidence);
  link_quality.record(packet.source, evidence, at);

  HeardStation& station = heard[packet.source];
  station.last_heard = std::chrono::system_clock::now();
  station.via_relay = false;
  // A frame measured above the range replaces the figure of an older one;
  // a frame with no measurement keeps the last that had one.
  if (event.metrics.snr_valid) {
    station.snr_db = event.metrics.snr_db;
    station.snr_above_range = false;
  } else if (event.snr_above_range) {
    station.snr_db.reset();
    station.snr_above_range = true;
  }
  trim_heard();

  if (mail) mail->station_heard(packet.source, at, packet.destination == options.callsign);

  ZvkStationHeard heard_event;
  heard_event.station = packet.source;
  heard_event.traffic = true;
  heard_event.snr_db = facts.snr_db;
  heard_event.snr_above_range = !facts.snr_db && event.snr_above_range;
  heard_event.reception = facts;
  if (event.metrics.frequency_offset_valid) heard_event.secondary_snr_db = event.metrics.frequency_offset_hz;
  heard_event.quality = event.metrics.mean_confidence;
  heard_event.physical_profile = label;
  push_event(std::move(heard_event));

  const bool addressed = packet.destination == options.callsign;
  switch (packet.type) {
    case T::capability_request:
      handle_capability_request(packet, at);
      break;
    case T::capabilities: {
      if (!addressed || !accept_capability_answer(packet.source, at)) break;
      note_answered(packet.source);
      ZvkCapabilityObserved observed;
      observed.station = packet.source;
      const auto& fields = std::get<thx::Hx48CapabilityResponseFields>(packet.fields);
      observed.capability_word = fields.capability_bits;
      observed.hop_limit = fields.maximum_relay_hops;
      observed.capability_record = hx48_receive_record(packet);
      if (const auto* ext = thx::hx48_find_extension(packet, thx::kHx48TagSoftware)) {
        std::string software(ext->value.begin(), ext->value.end());
        if (capability_software_valid(software)) observed.software = std::move(software);
      }
      observed.physical_profile = label;
      observed.reception = facts;
      if (observed.capability_record && observed.capability_record->counter != 0) {
        note_peer_counter(answer_counters, packet.source, observed.capability_record->counter);
        note_peer_counter(latest_counters, packet.source, observed.capability_record->counter);
      }
      push_event(std::move(observed));
      break;
    }
    case T::presence: {
      ZvkPresenceObserved observed;
      observed.station = packet.source;
      observed.flags = std::get<thx::Hx48PresenceFields>(packet.fields).flags;
      if (const auto* ext = thx::hx48_find_extension(packet, thx::kHx48TagCapabilityCounter);
          ext != nullptr && ext->value.size() == 2) {
        observed.counter = static_cast<std::uint16_t>((ext->value[0] << 8) | ext->value[1]);
      }
      observed.capability_record = hx48_receive_record(packet);
      if (observed.capability_record) observed.counter = observed.capability_record->counter;
      observed.text.assign(packet.payload.begin(), packet.payload.end());
      observed.physical_profile = label;
      observed.reception = facts;
      if (observed.counter != 0) note_peer_counter(latest_counters, packet.source, observed.counter);
      push_event(std::move(observed));
      break;
    }
    case T::heard_list_request:
      handle_heard_request(packet, at);
      break;
    case T::heard_list:
      if (addressed) handle_heard_list(packet);
      break;
    case T::action_request:
      if (thx::valid_hx48_group_name(packet.destination)) {
        if (subscribed_to(packet.destination)) {
          handle_group_action_request(packet, std::get<thx::Hx48ActionRequestFields>(packet.fields), event, at);
        } else {
          ++stats.frames_for_others;
        }
      } else if (!addressed) {
        ++stats.frames_for_others;
      } else {
        handle_action_request(packet, std::get<thx::Hx48ActionRequestFields>(packet.fields), event, at);
      }
      break;
    case T::action_answer:
      if (addressed) {
        deliver_action_response(packet, std::get<thx::Hx48ActionResponseFields>(packet.fields), {});
      } else {
        ++stats.frames_for_others;
      }
      break;
    case T::delivery_receipt:
      if (addressed) {
        deliver_receipt(packet.source, packet.payload, {});
      } else {
        ++stats.frames_for_others;
      }
      break;
    case T::mail:
      if (mail) handle_mail_packet(packet, at);
      break;
    case T::relay:
      handle_relay_data(packet, std::get<thx::Hx48RelayFields>(packet.fields), at);
      break;
    case T::file:
      if (!addressed) {
        ++stats.frames_for_others;
      } else if (files) {
        handle_file_packet(packet, at);
      }
      break;
    case T::chat:
      handle_chat_live(packet, std::get<thx::Hx48ChatLiveFields>(packet.fields), at);
      break;
    case T::verified_chat:
      if (addressed) {
        handle_verified_chat(packet, std::get<thx::Hx48ChatVerifiedFields>(packet.fields), at);
      } else {
        ++stats.frames_for_others;
      }
      break;
    case T::chat_ack: {
      if (!addressed) break;
      const auto& fields = std::get<thx::Hx48ChatAckFields>(packet.fields);
      const auto sender = verified_senders.find(fields.message_id);
      if (sender == verified_senders.end()) break;
      if (sender->second.destination != packet.source) {
        ++stats.answers_from_wrong_station;
        break;
      }
      sender->second.arq.on_ack(static_cast<std::uint8_t>(fields.status), fields.contiguous_count, packet.payload, at);
      break;
    }
    default:
      break;
  }

  channel_frame.note = std::move(current_frame->note);
  channel_frame.snr_db = current_frame->facts.snr_db;
  if (!channel_frame.snr_db) channel_frame.snr_above_range = current_frame->facts.snr_above_range;
  channel_frame.measurement_token = current_frame->facts.measurement_token;
  const bool held = current_frame->channel_frame_held;
  current_frame.reset();
  if (held && !signal_report_holds.empty()) {
    // The hold queues it after the answer's events.
    signal_report_holds.back().channel_frame = std::move(channel_frame);
  } else {
    push_event(std::move(channel_frame));
  }
}

}  // namespace tandrel::hx48
