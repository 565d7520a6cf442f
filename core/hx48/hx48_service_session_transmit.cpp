// The one path every frame of the session takes to the channel: encoding,
// automatic-traffic charges, tickets and the descriptions of what was sent.

#include <cmath>

#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_service_session_impl.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

// Modes 0 to 6 give 600 to 1200 baud in steps of 100; a mode above 6 falls back to 600, so callers
// never divide by zero.
std::int64_t hx48_session_baud(std::uint8_t mode) { return mode > 6 ? 600 : 600 + 100 * static_cast<int>(mode); }

// Bits kept from an incomplete group of six coded bits. A full group keeps four, so both airtime
// functions count 4 * (c / 6) plus this entry: c = 16 gives 4 * 2 + 3 = 11.
constexpr std::uint64_t kHx48PuncturedExtra[6] = {0, 1, 2, 3, 3, 3};

bool hx48_session_markable(thx::Hx48PacketType type) {
  using T = thx::Hx48PacketType;
  return type == T::action_request || type == T::action_answer || type == T::chat || type == T::verified_chat ||
         type == T::chat_ack;
}

// A relay counts only when it was sent as automatic traffic; the other types count either way.
bool hx48_session_turn_type(thx::Hx48PacketType type, bool automatic) {
  using T = thx::Hx48PacketType;
  return type == T::capabilities || type == T::heard_list || type == T::action_answer || type == T::chat_ack ||
         type == T::delivery_receipt || (automatic && type == T::relay);
}

}  // namespace

// Counts the symbols the coded frame needs at two bits each, turns them into 48 kHz samples and
// adds the fixed overhead and both leads. 100 bytes with fec 0 in mode 0 make 416 symbols, 33280
// samples and 916 ms before the leads.
std::int64_t hx48_frame_airtime_ms(std::uint64_t bytes, Hx48ChannelProfile profile, std::int64_t ptt_lead_ms,
                                   std::int64_t audio_lead_ms) {
  const auto fec = static_cast<std::uint8_t>(profile.fec);
  std::uint64_t symbols = 0;
  if (fec == 0) {
    symbols = (8 * bytes + 33) / 2;
  } else {
    // Two coded bits for each of the 8 * bytes + 32 data bits and 6 tail bits; fec 1 then keeps 4
    // of 6, fec 2 keeps 3 of 4, and the rest keep them all.
    const std::uint64_t c = 16 * bytes + 76;
    if (fec == 1) {
      symbols = (4 * (c / 6) + kHx48PuncturedExtra[c % 6] + 1) / 2;
    } else if (fec == 2) {
      symbols = (c / 4 + c / 2 + 1) / 2;
    } else {
      symbols = c / 2;
    }
  }
  const std::int64_t baud = hx48_session_baud(static_cast<std::uint8_t>(profile.mode));
  // 222 is what the formula below yields for zero samples.
  if (symbols == 0 || baud <= 0) return ptt_lead_ms + audio_lead_ms + 222;
  const auto samples = static_cast<std::uint64_t>(
      std::ceil(static_cast<double>(symbols) * 48000.0 / static_cast<double>(baud)));
  // The constant is 10652 samples of overhead times 1000, plus 47999 so that the division rounds
  // up to a whole millisecond.
  return ptt_lead_ms + audio_lead_ms + static_cast<std::int64_t>((1000 * samples + 10699999) / 48000);
}

std::int64_t hx48_verified_chat_ack_wait(const Hx48ChatAckWaitInputs& inputs) {
  // Anything below 1500 ms, zero and negative values included, is replaced by the default.
  const std::int64_t turnaround = inputs.turnaround_ms <= 1499 ? kDefaultTurnaround : inputs.turnaround_ms;
  const std::uint64_t bits = 8 * inputs.frame_bytes + 32;
  std::uint64_t symbols = 0;
  if (inputs.fec == 0) {
    symbols = (bits + 1) / 2;
  } else {
    const std::uint64_t c = 2 * (bits + 6);
    if (inputs.fec == 3) {
      symbols = c / 2;
    } else if (inputs.fec == 1) {
      const std::uint64_t p = 4 * (c / 6) + kHx48PuncturedExtra[c % 6];
      symbols = (p + 1) / 2;
    } else {
      const std::uint64_t p = c / 2 + c / 4;
      symbols = (p + 1) / 2;
    }
  }
  const std::int64_t baud = hx48_session_baud(inputs.mode);
  std::int64_t airtime = 302;
  if (symbols != 0 && baud > 0) {
    // Rounds up in integers. 20 bytes with fec 1 in mode 6 give 132 symbols, 5280 samples and an
    // airtime of 412 ms.
    const std::uint64_t samples = (symbols * 48000 + static_cast<std::uint64_t>(baud) - 1) /
                                  static_cast<std::uint64_t>(baud);
    airtime = static_cast<std::int64_t>(((samples + 14492) * 1000 + 47999) / 48000);
  }
  return airtime + turnaround + inputs.ptt_lead_ms + inputs.audio_lead_ms + 6600;
}

std::int64_t Hx48ServiceSession::Impl::frame_airtime(std::uint64_t bytes,
                                                     std::optional<Hx48ChannelProfile> profile) const {
  return hx48_frame_airtime_ms(bytes, profile.value_or(channel.channel_profile()), channel.ptt_lead().count(),
                               channel.audio_lead().count());
}

// The block is tested before the budget, so it holds even when no budget is set; without a budget
// everything else passes uncharged.
bool Hx48ServiceSession::Impl::charge_automatic(std::uint64_t bytes, transport::AutomaticTxClass cls,
                                                std::optional<Hx48ChannelProfile> profile) {
  last_charge_refused = false;
  if (automatic_transmissions_blocked) {
    ++stats.automatic_refusals;
    last_charge_refused = true;
    return false;
  }
  if (!tx_budget) return true;
  const std::int64_t airtime = std::max<std::int64_t>(1, frame_airtime(bytes, profile));
  if (!tx_budget->try_charge(cls, std::chrono::milliseconds(airtime), now)) {
    ++stats.automatic_refusals;
    last_charge_refused = true;
    return false;
  }
  return true;
}

// Returns 0 when encoding fails, the charge is refused or the channel gives no ticket;
// last_charge_refused is true only for the refusal.
std::uint64_t Hx48ServiceSession::Impl::transmit_frame_ticketed(const Packet& packet,
                                                                std::optional<bool> local_only,
                                                                std::optional<transport::AutomaticTxClass> automatic,
                                                                std::optional<Hx48ChannelProfile> profile) {
  // Cleared here too, because a frame that is not automatic never reaches charge_automatic and
  // would leave an earlier refusal standing.
  last_charge_refused = false;
  const bool mark = local_only.value_or(local_only_wanted(packet.destination, std::nullopt));
  std::vector<std::uint8_t> bytes;
  bool encoded = false;
  // For other types the wish for a mark is dropped and the packet goes out as it was given.
  if (mark && hx48_session_markable(packet.type)) {
    Packet marked = packet;
    marked.local_only = true;
    encoded = thx::encode_hx48_packet(marked, bytes);
  } else {
    encoded = thx::encode_hx48_packet(packet, bytes);
  }
  if (!encoded) return 0;
  // Charging needs the encoded size and must precede submission, so a refused frame never reaches
  // the channel.
  if (automatic && !charge_automatic(bytes.size(), *automatic, profile)) return 0;
  const PacketView view{bytes.data(), bytes.size()};
  const std::uint64_t ticket = profile ? channel.submit_frame_at(view, *profile) : channel.submit_frame(view);
  if (ticket != 0) {
    if (automatic) {
      if (automatic_tickets.size() >= kHx48TicketListCap) automatic_tickets.pop_front();
      automatic_tickets.push_back(ticket);
    }
    if (hx48_session_turn_type(packet.type, automatic.has_value())) note_turn_ticket(ticket);
  } else if (automatic && tx_budget) {
    // Must stay the same computation as in charge_automatic, 1 ms floor included, or the budget
    // drifts with each failed submission.
    tx_budget->refund(*automatic, std::chrono::milliseconds(std::max<std::int64_t>(1, frame_airtime(bytes.size(), profile))),
                      now);
  }
  note_submitted(ticket, Frames{bytes}, profile);
  return ticket;
}

// One ticket covers the whole burst. Nothing is charged or added to the ticket lists here, and the
// views borrow the bytes of `frames`.
std::uint64_t Hx48ServiceSession::Impl::queue_burst(const Frames& frames, std::optional<Hx48ChannelProfile> profile) {
  std::vector<PacketView> views;
  views.reserve(frames.size());
  for (const auto& frame : frames) views.push_back(PacketView{frame.data(), frame.size()});
  const std::uint64_t ticket = profile ? channel.submit_frames_at(views, *profile) : channel.submit_frames(views);
  note_submitted(ticket, frames, profile);
  return ticket;
}

void Hx48ServiceSession::Impl::note_turn_ticket(std::uint64_t ticket) {
  if (ticket == 0) return;
  if (turn_ticket_list.size() >= kHx48TicketListCap) turn_ticket_list.pop_front();
  turn_ticket_list.push_back(ticket);
}

// Decodes the encoded bytes again instead of taking the packet, so single frames and bursts share
// this path and the description shows what was really sent, the local-only mark included.
void Hx48ServiceSession::Impl::note_submitted(std::uint64_t ticket, const Frames& frames,
                                              std::optional<Hx48ChannelProfile> profile) {
  if (ticket == 0) return;
  std::vector<ZvkChannelFrame> descriptions;
  for (const auto& frame : frames) {
    Packet packet;
    ZvkChannelFrame description;
    if (thx::decode_hx48_packet(frame, packet) == thx::Hx48DecodeResult::ok) {
      description = describe_channel_frame(packet, true);
      if (profile) description.speed_label = profile_label(profile->mode, profile->fec);
    } else {
      // A frame that does not decode still gets an entry, which keeps one description per frame in
      // sending order.
      description.direction = 1;
      description.station = options.callsign;
      description.summary = "frame";
    }
    description.frame_bytes = frame.size();
    descriptions.push_back(std::move(description));
  }
  submitted_frames[ticket] = std::move(descriptions);
  while (submitted_frames.size() > kHx48SubmittedFramesCap) submitted_frames.erase(submitted_frames.begin());
}

}  // namespace tandrel::hx48
