// Heard lists over HX48: answers to heard-list requests, the session's own
// heard list, the room left for a station-action answer and the groups this
// station listens to.

#include <algorithm>
#include <cmath>

#include "core/hx48/hx48_service_session_impl.h"
#include "core/station/network_map.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

// One row a station while the session's own hearing and the host's rows are merged under the
// lowercased call. A last_heard left at the epoch marks a row without a time, and such a row is
// not answered.
struct Hx48MergedHeard {
  std::chrono::system_clock::time_point last_heard{};
  bool via_relay = false;
  std::optional<double> snr_db;
  bool snr_above_range = false;
};

// Counts whole minutes, rounded down: 119 seconds gives 1. A time in the future, as after a clock
// step back, gives 0 instead of wrapping, and long ages stop at 65535, the most the 16-bit field
// holds.
std::uint16_t hx48_minutes_ago(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point at) {
  if (at >= now) return 0;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - at).count();
  return minutes >= 65535 ? 65535 : static_cast<std::uint16_t>(minutes);
}

// A limit of zero or less turns the age check off. The compare uses the full clock precision, not
// rounded minutes: with a limit of 60, a hearing 60 minutes and 1 second old is out although it
// would read as 60.
bool hx48_within_age(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point at,
                     std::int64_t limit_minutes) {
  if (limit_minutes <= 0 || at >= now) return true;
  return now - at <= std::chrono::minutes(limit_minutes);
}

// The figure the station has: a frame above the measurable range answers
// as one above it, never as no figure.
std::int8_t hx48_entry_snr(const std::optional<double>& measured, bool above_range, bool via_relay) {
  const std::optional<double> snr = answered_snr_db(measured, above_range);
  // 127 stands for no figure. It lies outside the clamp of -120 to 120 below, so it cannot be
  // mistaken for a measured one. Relayed hearings answer 127 even where a figure is held.
  if (!snr || via_relay) return 127;
  const double rounded = std::round(*snr);  // half away from zero
  return static_cast<std::int8_t>(std::clamp(rounded, -120.0, 120.0));
}

}  // namespace

// Lowers only the name asked about, so the stored list must already be in lower case, as
// set_subscribed_groups leaves it.
bool Hx48ServiceSession::Impl::subscribed_to(const std::string& group) const {
  const std::string lowered = ascii_lower(group);
  return std::find(options.subscribed_groups.begin(), options.subscribed_groups.end(), lowered) !=
         options.subscribed_groups.end();
}

std::vector<thx::Hx48HeardEntry> Hx48ServiceSession::Impl::heard_entries_for(const std::string& asker,
                                                                              std::uint8_t wanted) const {
  const auto wall = std::chrono::system_clock::now();
  std::map<std::string, Hx48MergedHeard> merged;
  for (const auto& [station, entry] : heard) {
    // The lowered key lets a host row for the same station meet this one, whatever case either
    // side uses.
    merged[ascii_lower(station)] = Hx48MergedHeard{entry.last_heard, entry.via_relay, entry.snr_db, entry.snr_above_range};
  }
  if (host_heard_stations) {
    for (const HostHeardStation& row : host_heard_stations()) {
      const std::string call = ascii_lower(row.callsign);
      // The call is lowered before it is compared, so leaving out this station relies on
      // options.callsign being lower case.
      if (call.empty() || call == options.callsign || !thx::valid_hx48_callsign(call)) continue;
      const auto found = merged.find(call);
      // On equal times the session's own hearing stays, and with it its via_relay mark.
      if (found != merged.end() && row.last_heard <= found->second.last_heard) {
        // The session's own hearing is newer but measured nothing: the answer
        // says the figure the station holds for it, as its window does.
        Hx48MergedHeard& own = found->second;
        const bool has_figure = own.snr_above_range || (own.snr_db && std::isfinite(*own.snr_db));
        // The figure and its above-range flag move together, while the newer time stays. A relayed
        // hearing borrows nothing, since the host's figure would then stand for a path it did not
        // measure.
        if (!has_figure && !own.via_relay && (row.snr_above_range || (row.snr_db && std::isfinite(*row.snr_db)))) {
          own.snr_db = row.snr_db;
          own.snr_above_range = row.snr_above_range;
        }
        continue;
      }
      Hx48MergedHeard entry;
      entry.last_heard = row.last_heard;
      if (row.snr_db && std::isfinite(*row.snr_db)) entry.snr_db = row.snr_db;
      entry.snr_above_range = row.snr_above_range;
      // A newer host row replaces the whole entry: via_relay becomes false and an older own figure
      // is not carried over.
      merged[call] = entry;
    }
  }
  const std::int64_t age_limit = actions.policy().heard_window_min;
  const std::string asking = ascii_lower(asker);
  std::vector<thx::Hx48HeardEntry> entries;
  for (const auto& [call, entry] : merged) {
    if (call == asking || entry.last_heard.time_since_epoch().count() == 0) continue;
    if (!hx48_within_age(wall, entry.last_heard, age_limit)) continue;
    entries.push_back(thx::Hx48HeardEntry{call, hx48_minutes_ago(wall, entry.last_heard),
                                          hx48_entry_snr(entry.snr_db, entry.snr_above_range, entry.via_relay),
                                          entry.via_relay});
  }
  // The map gives the entries in callsign order and the stable sort keeps it among equal minutes,
  // so the cut below picks the same stations each time.
  std::stable_sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.minutes_ago < b.minutes_ago; });
  // Asking for 0 gives up to 16 entries, 5 gives up to 5, and 50 is cut to 32.
  const std::size_t keep = wanted == 0 ? 16 : std::min<std::size_t>(wanted, 32);
  if (entries.size() > keep) entries.resize(keep);
  return entries;
}

void Hx48ServiceSession::Impl::send_heard_response(const std::string& asker, std::uint8_t wanted) {
  Packet packet;
  packet.type = PacketType::heard_list;
  packet.source = options.callsign;
  packet.destination = asker;
  std::vector<thx::Hx48HeardEntry> entries = heard_entries_for(asker, wanted);
  const std::size_t room = thx::hx48_payload_capacity(PacketType::heard_list, options.callsign, asker);
  // Entries are sorted newest first, so dropping from the back gives up the oldest hearing until
  // the payload fits. An empty list ends the loop and is still sent, so the asker hears that there
  // is nothing to tell.
  while (true) {
    if (!thx::encode_hx48_heard_entries(entries, packet.payload)) {
      ++stats.transmit_failures;
      return;
    }
    if (packet.payload.size() <= room || entries.empty()) break;
    entries.pop_back();
  }
  if (transmit_frame_ticketed(packet, std::nullopt, transport::AutomaticTxClass::answer, answer_profile(asker)) ==
      0) {
    ++stats.transmit_failures;
  }
}

void Hx48ServiceSession::Impl::handle_heard_request(const Packet& packet, TimePoint at) {
  if (packet.destination != options.callsign) return;
  if (automatic_traffic_held) {
    ++stats.work_dropped;
    return;
  }
  const std::uint8_t wanted = std::get<thx::Hx48HeardRequestFields>(packet.fields).max_entries;
  if (automatic_traffic_bounded) {
    // Policy and interval are checked only while automatic traffic is bounded; otherwise the
    // answer goes out without either.
    if (!(actions.policy().enabled && actions.policy().answer_heard_list)) {
      ++stats.heard_list_requests_refused;
      return;
    }
    const auto interval = std::chrono::seconds(actions.policy().answer_interval_s);
    // Expired stamps go first, so the size tested below counts only askers still within the
    // interval.
    for (auto it = heard_list_answered_at.begin(); it != heard_list_answered_at.end();) {
      it = at - it->second >= interval ? heard_list_answered_at.erase(it) : std::next(it);
    }
    // With an interval of 300 seconds, an asker answered at 0 is refused at 299 and answered at
    // 300. A refusal leaves the old stamp, so asking again does not lengthen the wait. At 256
    // stamps new askers are refused too.
    if (heard_list_answered_at.contains(packet.source) || heard_list_answered_at.size() > 255) {
      ++stats.heard_list_requests_refused;
      return;
    }
    // Stamped before sending, so an answer that fails to go out also uses up the interval.
    heard_list_answered_at[packet.source] = at;
  }
  send_heard_response(packet.source, wanted);
}

std::size_t Hx48ServiceSession::Impl::answer_capacity(const std::string& station, const std::string& relay,
                                                      bool keep_three) const {
  std::size_t room = 0;
  if (relay.empty()) {
    room = thx::hx48_payload_capacity(PacketType::action_answer, options.callsign, station);
    // The sizes are unsigned: without the test, a room of 1 less 2 would wrap to a huge number.
    if (local_only_wanted(station, std::nullopt)) room = room > 2 ? room - 2 : 0;
  } else {
    const std::size_t inner = thx::hx48_payload_capacity(PacketType::action_answer, options.callsign, station);
    const std::size_t outer = thx::hx48_payload_capacity(PacketType::relay, options.callsign, relay);
    const std::size_t overhead =
        thx::hx48_envelope_overhead(PacketType::action_answer, options.callsign.size(), station.size());
    // The answer must fit its own packet and, with its envelope, the relay packet around it. With
    // an inner room of 180, an outer of 200 and an overhead of 30, the result is 170.
    room = overhead >= outer ? 0 : std::min(inner, outer - overhead);
  }
  if (keep_three) room = room > 3 ? room - 3 : 0;
  return room;
}

void Hx48ServiceSession::set_host_heard_stations(std::function<std::vector<HostHeardStation>()> source) {
  impl_->host_heard_stations = std::move(source);
}

// Reads only the session's own map, without the host's rows, and gives each station's name as
// stored. The third field is 127 whatever was measured.
std::vector<ZvkHeardListEntry> Hx48ServiceSession::heard_stations(std::chrono::system_clock::time_point wall) const {
  const Impl& m = *impl_;
  std::vector<ZvkHeardListEntry> out;
  for (const auto& [station, entry] : m.heard) {
    if (entry.last_heard.time_since_epoch().count() == 0) continue;
    if (!hx48_within_age(wall, entry.last_heard, m.actions.policy().heard_window_min)) continue;
    out.push_back(ZvkHeardListEntry{station, hx48_minutes_ago(wall, entry.last_heard), 127,
                                    static_cast<std::uint8_t>(entry.via_relay ? 1 : 0)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.age_minutes < b.age_minutes; });
  return out;
}

void Hx48ServiceSession::set_subscribed_groups(std::vector<std::string> groups) {
  for (std::string& group : groups) group = ascii_lower(std::move(group));
  impl_->options.subscribed_groups = std::move(groups);
}

// Refers to the live list: a later set_subscribed_groups replaces its elements, so copy what must
// outlast that call.
const std::vector<std::string>& Hx48ServiceSession::subscribed_groups() const {
  return impl_->options.subscribed_groups;
}

}  // namespace tandrel::hx48
