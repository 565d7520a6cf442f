// The endpoint's construction, controls, service pass and receive dispatch.

#include "core/ax25/ax25_tandrel.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <functional>
#include <system_error>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/services/zvk_store_writer.h"

namespace tandrel::transport::ax25 {

namespace {

using link::ax25::Ax25Address;

}  // namespace

// Mixes the bits with shifts and odd multipliers. Each step can be undone, so different inputs
// give different results, and zero stays zero.
std::uint64_t splitmix_finalise(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

// Reads the text as unsigned bytes, so characters above 0x7F hash the same whether or not char is
// signed. An empty text returns the starting constant.
std::uint64_t fnv1a_text(std::string_view text) {
  std::uint64_t h = 0x14650FB0739D0383ULL;
  for (unsigned char b : text) h = (h ^ b) * 0x100000001B3ULL;
  return h;
}

// ---- construction ----

Ax25TandrelEndpoint::Impl::Impl(std::unique_ptr<link::ax25::IAx25FrameLink> owned,
                                link::ax25::IAx25FrameLink* borrowed, Ax25EndpointConfig configuration)
    : owned_link(std::move(owned)),
      link(borrowed != nullptr ? *borrowed : *owned_link),
      config(std::move(configuration)),
      own_address(lower_copy(config.local_callsign)),
      endpoint_id(next_endpoint_id()) {
  // Works on a copy, so config.scheduler keeps the values it was given. With channel access off,
  // both the direct and the digipeated timing get a zero slot and persistence 1.0, which in
  // p-persistent access means no random holding back.
  link::ax25::ChannelSchedulerConfig sc = config.scheduler;
  if (!config.channel_access) {
    sc.direct.slot_time = sc.via_digipeaters.slot_time = std::chrono::milliseconds(0);
    sc.direct.persistence = sc.via_digipeaters.persistence = 1.0f;
  }
  scheduler = std::make_unique<link::ax25::Ax25ChannelScheduler>(link, sc);
  // Gives the pass time a real value before initialize() and before the first service pass
  // replaces it.
  service_time = std::chrono::steady_clock::now();
  initialize();
}

// Counts up from 1 across the process. The number goes into the session id and the seeds below, so
// endpoints built from the same configuration still differ there.
std::uint64_t Ax25TandrelEndpoint::Impl::next_endpoint_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

// Checks only in builds with assertions on. Until the first service pass has recorded its thread,
// calls from any thread are accepted.
void Ax25TandrelEndpoint::Impl::check_pump_thread() {
  // The lock-free operations rely on being called from the pump thread only.
  [[maybe_unused]] const bool on_pump = !pump_thread || *pump_thread == std::this_thread::get_id();
  assert(on_pump && "AX.25 endpoint lock-free operation called off the pump thread");
}

// Settles the configuration in place, then derives ids, the store and the managers from it. The
// order matters: the own address feeds the id seed, the store directory and both managers, and the
// file manager needs the transfer store to exist. Bad addresses only clear identity_valid;
// construction goes on, and the first service pass reports it.
void Ax25TandrelEndpoint::Impl::initialize() {
  Ax25Address source;
  if (Ax25Address::parse(config.source_address, source)) {
    const std::string t = lower_copy(address_text(source));
    // A blank callsign takes the source address. A given one must match it apart from letter case,
    // or the identity is marked invalid.
    if (config.local_callsign.empty()) config.local_callsign = t;
    if (!equals_ci(config.local_callsign, t)) identity_valid = false;
    own_address = t;
    config.source_address = t;
  } else {
    identity_valid = false;
  }
  Ax25Address destination;
  if (!Ax25Address::parse(config.destination_address, destination)) identity_valid = false;

  if (config.aprs_mode && config.aprs_rf_only &&
      std::none_of(config.digipeater_path.begin(), config.digipeater_path.end(), [](const std::string& e) {
        return equals_ci(e, "RFONLY") || equals_ci(e, "NOGATE");
      })) {
    config.digipeater_path.emplace_back("RFONLY");
  }
  // Copied after the RFONLY step, so local-only traffic keeps that entry. It is never left empty:
  // without a path it holds NORLY.
  local_only_path = config.digipeater_path;
  if (local_only_path.empty()) local_only_path.emplace_back("NORLY");

  // Window and parity group are held to 1..32, while the number of parity blocks may be 0. The
  // limits that follow are raised to at least 1.
  config.fragment_window = std::clamp<std::uint8_t>(config.fragment_window, 1, 32);
  config.parity_group = std::clamp<std::uint8_t>(config.parity_group, 1, 32);
  config.parity_blocks = std::min<std::uint8_t>(config.parity_blocks, 16);
  config.max_incoming_files = std::max<std::uint64_t>(config.max_incoming_files, 1);
  config.max_incoming_per_sender = std::max<std::uint64_t>(config.max_incoming_per_sender, 1);
  config.max_chats_in_progress = std::max<std::uint64_t>(config.max_chats_in_progress, 1);
  config.max_outgoing_files = std::max<std::uint64_t>(config.max_outgoing_files, 1);
  config.signal_report_interval_s = std::max<std::int64_t>(config.signal_report_interval_s, 1);
  config.relay_delay_min_ms = std::max<std::int64_t>(config.relay_delay_min_ms, 0);
  // Must follow the line above, since it compares with the corrected minimum. A minimum of -5 and
  // a maximum of -10 both end as 0.
  config.relay_delay_max_ms = std::max(config.relay_delay_max_ms, config.relay_delay_min_ms);

  // A non-zero configured seed is used as it is, which makes the ids derived from it repeatable.
  // With zero, both clocks, the endpoint number, the thread and the own address are mixed, so that
  // stations started together are unlikely to share ids.
  std::uint64_t s = config.random_seed;
  if (s == 0) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto mono = std::chrono::steady_clock::now().time_since_epoch();
    const std::uint64_t e =
        splitmix_f(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count())) ^
        splitmix_f(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count())) ^
        splitmix_f(endpoint_id) ^ splitmix_f(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    s = splitmix_f(splitmix_f(fnv1a_text(own_address)) ^ e);
    if (s == 0) s = 1;
  }
  next_envelope_id = s;
  next_request_id = splitmix_f(s ^ 0x434C49454E545249ULL);
  // Zero is kept out of the ids: in a station action request, request_id 0 asks the endpoint to
  // pick a number.
  if (next_request_id == 0) next_request_id = 1;
  constexpr std::uint64_t kMagic = 0x54444E32ULL;  // "TDN2"
  next_message_id = static_cast<std::uint32_t>(splitmix_f(s + kMagic));
  if (next_message_id == 0) next_message_id = 1;
  // Unlike the ids above, this one also depends on the endpoint number, so a fixed seed gives a
  // different input for a second endpoint in the same process.
  session_id = static_cast<std::uint32_t>(splitmix_f(s ^ endpoint_id));
  if (session_id == 0) session_id = 1;

  // A store supplied by the caller is used unchanged, and built_store_root is then not set.
  if (!config.transfer_store) {
    std::filesystem::path root = config.store_root;
    if (root.empty()) {
      // The error-code overloads keep a missing temporary directory from throwing. The fallbacks
      // are the working directory and then a relative path, and the station's address names the
      // last directory, so stations on one machine keep separate stores.
      std::error_code ec;
      std::filesystem::path base = std::filesystem::temp_directory_path(ec);
      if (ec) base = std::filesystem::current_path(ec);
      if (ec) base.clear();
      root = base / "tandrel-ax25" / (own_address.empty() ? std::string("station") : own_address);
    }
    built_store_root = root;
    config.transfer_store = std::make_shared<FileSystemAx25TransferStore>(root, config.store_layout);
  }
  // Groups are stored in lower case, the same form as the own address.
  for (std::string& g : config.subscribed_groups) g = lower_copy(g);

  ZvkFileTransferManagerConfig fc;
  fc.own_station = own_address;
  // The configured size can only lower the limit; 10485760 bytes is the ceiling.
  fc.limits.max_file_size = std::min<std::uint64_t>(config.max_file_bytes, 10485760);
  fc.limits.max_block_size = 512;
  // A link that reports a handover allowance needs longer retry times, because its delay is added
  // to every exchange. Without one, the fixed values on the next line stand.
  const auto handover = link.capabilities().handover_allowance.count();
  std::int64_t a = 4000, b1 = 2000, b2 = 60000, cc = 2000;
  if (handover > 0) {
    // Time for sixteen 512-byte blocks plus 32 bytes at 1200 bit/s, in milliseconds: 8224 * 8000 /
    // 1200 = 54826. With an allowance of 500 the poll times become 57326 and 115326, and the offer
    // time 8126. The block size here must stay in step with max_block_size above.
    constexpr std::int64_t kBurstAirtime = (16 * 512 + 32) * 8000 / 1200;
    a = handover + 7626;
    cc = handover + 5626;
    b1 = kBurstAirtime + handover + 2000;
    b2 = kBurstAirtime + handover + 60000;
  }
  fc.offer_timing = {a, 60000, 8};
  fc.poll_timing = {b1, b2, 8};
  fc.finish_timing = {a, 60000, 8};
  fc.abort_timing = {cc, 30000, 8};
  fc.cancel_settle_ms = 60000;
  fc.offer_watchdog_ms = static_cast<std::int64_t>(config.zvk_transfer_option);
  fc.accept_incoming = config.accept_files;
  fc.store_writer_thread = config.file_store_writer;
  // Worked out from fc as filled so far, so the timings must be set before this line; the fields
  // set after it are not seen by the calculation.
  if (config.bounded_busy_budget) fc.busy_window_ms = zvk_file_bounded_busy_budget(fc);
  fc.max_incoming = config.max_incoming_files;
  fc.max_incoming_per_station = config.max_incoming_per_sender;
  fc.max_incoming_bytes = config.max_incoming_file_bytes;
  // Shifting the endpoint number keeps its low bits from cancelling against those of the seed. The
  // result is also stored so that settled() can report it.
  fc.rng_seed = splitmix_f((endpoint_id << 17) ^ s);
  file_transfer_seed = fc.rng_seed;
  zvk_files = std::make_unique<ZvkFileTransferManager>(
      fc, std::make_shared<ZvkAx25TransferStoreAdapter>(config.transfer_store));
  // Old partials go before any new work reaches the store, on its writer.
  zvk_files->store_writer().submit_task(
      [store = config.transfer_store, hours = std::chrono::hours(config.partial_expiry_hours)] {
        store->expire_partials(hours);
      },
      true);

  ZvkMailCustodyConfig mc;
  mc.station = own_address;
  const Ax25CustodyMailValues& v = config.custody_mail;
  mc.schedule_jitter_ms = static_cast<std::int64_t>(v.schedule_jitter_ms);
  mc.announce_spacing_ms = static_cast<std::int64_t>(v.announce_spacing_ms);
  mc.max_attempts = v.max_attempts;
  mc.answer_idle_ms = static_cast<std::int64_t>(v.answer_idle_ms);
  mc.confirm_idle_ms = static_cast<std::int64_t>(v.confirm_idle_ms);
  mc.answer_deadline_ms = static_cast<std::int64_t>(v.answer_deadline_ms);
  mc.retention_hours = static_cast<std::int64_t>(v.retention_hours);
  mc.receipt_hours = static_cast<std::int64_t>(v.receipt_hours);
  mc.silence_ms = static_cast<std::int64_t>(v.silence_ms);
  mc.acknowledged_keep_hours = static_cast<std::int64_t>(v.acknowledged_keep_hours);
  mc.quiet_delay_ms = static_cast<std::int64_t>(v.quiet_delay_ms);
  std::uint32_t hash = config.mail_station_hash;
  // A configured hash is used as given. Otherwise the address is hashed with factor 31, wrapping
  // at 32 bits, and combined with the endpoint number; the final | 1 rules out zero. For the text
  // "ab" and endpoint 2: 97 * 31 + 98 = 3105, then 3107.
  if (hash == 0) {
    std::uint32_t h = 0;
    for (unsigned char b : own_address) h = h * 31 + b;
    hash = (h ^ static_cast<std::uint32_t>(endpoint_id)) | 1u;
  }
  mail_station_hash = hash;
  mc.seed = hash;
  mc.headlines_per_announce = 2;
  mc.accept_custody = config.custody_mail_flag;
  zvk_mail = std::make_unique<ZvkMailCustodyManager>(mc);

  mail_answer_gate.enabled = config.mail_answer_gate.enabled;
  mail_answer_gate.answer_jitter_ms = static_cast<std::int64_t>(config.mail_answer_gate.answer_jitter_ms);
  mail_answer_gate.answer_spacing_s = static_cast<std::int64_t>(config.mail_answer_gate.answer_spacing_s);
  mail_answer_gate.max_waiting = config.mail_answer_gate.max_waiting;
  mail_answer_gate.stale_after_s = static_cast<std::int64_t>(config.mail_answer_gate.stale_after_s);
  mail_answer_gate.answered.clear();

  // Zvk custody mail: whether a letter may be offered now.
  zvk_mail->set_offer_gate([this](const ZvkMailCustodyRecord& r, bool deposited) { return mail_offer_gate(r, deposited); });
}

// The link is borrowed, not owned, so the caller must keep it alive for as long as the endpoint.
Ax25TandrelEndpoint::Ax25TandrelEndpoint(link::ax25::IAx25FrameLink& link, Ax25EndpointConfig config)
    : impl_(std::make_unique<Impl>(nullptr, &link, std::move(config))) {}

// Wraps the modem in a frame link that the endpoint owns and destroys with itself.
Ax25TandrelEndpoint::Ax25TandrelEndpoint(ax1200::Ax25Afsk1200Modem& modem, Ax25EndpointConfig config)
    : impl_(std::make_unique<Impl>(std::make_unique<link::ax25::Ax1200AudioFrameLink>(modem), nullptr,
                                   std::move(config))) {}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
Ax25TandrelEndpoint::~Ax25TandrelEndpoint() = default;

// Takes no lock, so it belongs to the thread that runs the service passes; the check catches other
// callers in builds with assertions. Flag 0 keeps its default.
TransportCapabilities Ax25TandrelEndpoint::capabilities() const {
  impl_->check_pump_thread();
  TransportCapabilities c;
  for (std::size_t i = 1; i <= 9; ++i) c.flags[i] = true;
  c.max_payload_bytes = impl_->config.max_chat_bytes;
  return c;
}

// Refreshes the queue figures just before copying them, both under the lock, since the service
// pass leaves them stale.
TransportRuntimeStats Ax25TandrelEndpoint::runtime_stats() const {
  std::lock_guard lock(mutex_);
  impl_->update_queue_stats();
  return impl_->cached_stats.endpoint_stats;
}

// Returns copies of what construction settled on, such as the corrected configuration and the
// derived ids, so the caller holds nothing that points into the endpoint.
Ax25TandrelEndpoint::Settled Ax25TandrelEndpoint::settled() const {
  std::lock_guard lock(mutex_);
  const Impl& i = *impl_;
  Settled s;
  s.identity_valid = i.identity_valid;
  s.endpoint_id = i.endpoint_id;
  s.own_address = i.own_address;
  s.config = i.config;
  s.local_only_path = i.local_only_path;
  s.store_root = i.built_store_root;
  s.next_envelope_id = i.next_envelope_id;
  s.next_request_id = i.next_request_id;
  s.session_id = i.session_id;
  s.next_message_id = i.next_message_id;
  s.file_transfer_seed = i.file_transfer_seed;
  s.mail_station_hash = i.mail_station_hash;
  return s;
}

// ---- controls ----

void Ax25TandrelEndpoint::set_transmit_permitted(bool permitted) {
  std::lock_guard lock(mutex_);
  impl_->transmit_permitted = permitted;
}

void Ax25TandrelEndpoint::set_automatic_replies(bool enabled) {
  std::lock_guard lock(mutex_);
  impl_->automatic_replies = enabled;
}

void Ax25TandrelEndpoint::set_automatic_traffic_bounds(bool enabled) {
  std::lock_guard lock(mutex_);
  impl_->automatic_traffic_bounds = enabled;
}

void Ax25TandrelEndpoint::set_automatic_frame_overhead(std::chrono::milliseconds overhead) {
  std::lock_guard lock(mutex_);
  impl_->automatic_frame_overhead = overhead;
}

void Ax25TandrelEndpoint::set_automatic_tx_budget(std::shared_ptr<AutomaticTxBudget> budget) {
  std::lock_guard lock(mutex_);
  impl_->automatic_tx_budget = std::move(budget);
}

void Ax25TandrelEndpoint::set_automatic_transmissions_blocked(bool blocked) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // Relaying is advertised only while automatic transmissions may go, so a
  // change alters what capability packets say.
  if (i.config.application_relay && i.config.digipeater_path.empty() && blocked != i.automatic_transmissions_blocked) {
    // Stored before the announcement is queued, so whatever that call reads already shows the new
    // state.
    i.automatic_transmissions_blocked = blocked;
    if (i.identity_valid) {
      // While traffic is held or blocked the announcement cannot go, so it is remembered as owed.
      // Otherwise it is queued at once and stays owed only if queueing reports failure.
      if (i.automatic_traffic_held || blocked) {
        i.capability_announcement_owed = true;
      } else {
        i.capability_announcement_owed = !i.queue_capability_packet("allcall", false, nullptr, {}, nullptr);
      }
    }
  } else {
    i.automatic_transmissions_blocked = blocked;
  }
  // Called on both branches, because lifting a block may let an announcement go that was owed from
  // before.
  i.settle_owed_announcement();
}

void Ax25TandrelEndpoint::set_automatic_traffic_held(bool held) {
  std::lock_guard lock(mutex_);
  impl_->automatic_traffic_held = held;
  // Releasing the hold is another moment when an owed announcement may be able to go.
  impl_->settle_owed_announcement();
}

void Ax25TandrelEndpoint::set_local_only_by_peer(const std::vector<std::pair<std::string, bool>>& choices) {
  std::lock_guard lock(mutex_);
  // The list replaces earlier choices; it is not merged. Keys are lower case, so when a station
  // appears twice in different case the later entry wins.
  impl_->local_only_by_peer.clear();
  for (const auto& [station, local] : choices) {
    if (!station.empty()) impl_->local_only_by_peer[lower_copy(station)] = local;
  }
}

// ---- service pass ----

void Ax25TandrelEndpoint::service() { service_at(std::chrono::steady_clock::now()); }

// Takes the lock for the whole pass, so polls and controls from other threads wait until it ends.
// The caller supplies the time, and the pass uses that one value throughout.
void Ax25TandrelEndpoint::service_at(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  impl_->service_at(now);
}

void Ax25TandrelEndpoint::Impl::service_at(SteadyTime now) {
  // The first pass decides which thread check_pump_thread() accepts from then on.
  if (!pump_thread) pump_thread = std::this_thread::get_id();
  service_time = now;
  // What the transfer store finished since the last pass, at this pass's time.
  take_file_store_results();
  // Reported once per endpoint. The pass continues, so an endpoint with a bad identity still
  // receives and monitors.
  if (!identity_valid && !identity_warning_sent) {
    identity_warning_sent = true;
    MonitorEvent e;
    e.kind = kMonitorNotice;
    e.bearer = kMonitorBearerAx25;
    e.text = "Invalid AX.25 endpoint identity: local_callsign must match source_address including SSID";
    push_monitor(std::move(e));
  }

  // Holds either a frame or a status event, so the link's two queues can be merged into one list
  // and handled in the order the link numbered them.
  struct Drained {
    std::uint64_t sequence = 0;
    std::size_t position = 0;
    std::optional<FrameEvent> frame;
    std::optional<ModemEvent> status;
  };
  std::vector<Drained> drained;
  // Both queues are emptied before anything is processed, since an event in the second may be
  // older than one in the first.
  while (auto f = link.poll_received_frame()) {
    const std::uint64_t seq = f->sequence;
    drained.push_back(Drained{seq, 0, std::move(*f), std::nullopt});
  }
  while (auto st = link.poll_status_event()) {
    const std::uint64_t seq = st->sequence;
    drained.push_back(Drained{seq, 0, std::nullopt, std::move(*st)});
  }
  // Stable by drain position (frames were drained before status events);
  // std::stable_sort's temporary buffer trips the sanitizer of this toolchain.
  for (std::size_t i = 0; i < drained.size(); ++i) drained[i].position = i;
  // With equal sequence numbers the drain position decides: a frame and a status event both
  // numbered 7 are handled frame first.
  std::sort(drained.begin(), drained.end(), [](const Drained& a, const Drained& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.position < b.position;
  });
  for (const Drained& d : drained) {
    if (d.frame) {
      process_frame(*d.frame);
      continue;
    }
    const ModemEvent& st = *d.status;
    std::string text;
    switch (static_cast<std::uint32_t>(st.type)) {
      case 1: text = "AX1200 packet signal acquired"; break;
      case 2: text = "AX1200 packet signal ended"; break;
      case 3: text = st.state ? "AX1200 carrier detected" : "AX1200 carrier released"; break;
      // Text sent with the event is preferred; the reason code is put into words only when there
      // is none.
      case 5: case 6: case 7:
        if (!st.text.empty()) {
          text = st.text;
        } else {
          switch (st.fault) {
            case AudioFaultReason::None: text = "none"; break;
            case AudioFaultReason::SampleRateMismatch: text = "sample-rate mismatch"; break;
            case AudioFaultReason::SampleIndexDiscontinuity: text = "sample-index discontinuity"; break;
            default: text = "unknown"; break;
          }
        }
        break;
      default: break;
    }
    // Types not listed above leave the text empty and produce no monitor line.
    if (text.empty()) continue;
    MonitorEvent e;
    e.kind = kMonitorNotice;
    e.bearer = kMonitorBearerAx25;
    e.text = std::move(text);
    push_monitor(std::move(e));
  }

  // Timers run before the scheduler, so what they queue can be considered in this pass. Sent and
  // failed tokens are handled after it, so they include the results of this run.
  service_timers(now);
  scheduler->service(now);
  handle_transmitted_tokens(now);
  handle_failed_tokens();
  // Zvk file carriage
  pump_zvk_files(now);
  // Zvk custody mail
  pump_zvk_mail(now);
  // The statistics are not refreshed here: both readers refresh them under
  // the same lock before they copy them, so a pass's refresh was never read.
}

MonitorEvent Ax25TandrelEndpoint::Impl::candidate_monitor(const Ax25Candidate& c, std::uint32_t kind) const {
  MonitorEvent e;
  e.kind = kind;
  e.bearer = kMonitorBearerAx25;
  e.source = c.source;
  e.destination = c.destination;
  e.ax25 = c.metadata;
  // The signal-to-noise figure is set only when it was measured, so a reader can tell a missing
  // value from 0 dB.
  if (c.reception.snr_valid) e.snr_db = c.reception.snr_db;
  e.direction = 2;
  return e;
}

// Takes one received frame from parsing to its handler. Admitted packets are shown on the monitor
// and dispatched. Refused ones are sorted further: those for this station, for all or for a group
// are reported as refused, and the rest may be relayed or shown as overheard.
void Ax25TandrelEndpoint::Impl::process_frame(const FrameEvent& frame) {
  current_monitor_event = nullptr;
  // Clears the pointer on every return path. It refers to an entry in the monitor queue, and a
  // later call must not edit the line of an earlier frame.
  struct ClearCurrent {
    MonitorEvent*& p;
    ~ClearCurrent() { p = nullptr; }
  } clear_current{current_monitor_event};

  Ax25Candidate c;
  MonitorEvent refusal;
  if (!parser.parse(frame, own_address, c, &refusal)) {
    // A parse refusal without text is dropped silently; one with text goes to the monitor.
    if (!refusal.text.empty()) {
      refusal.bearer = kMonitorBearerAx25;
      push_monitor(std::move(refusal));
    }
    return;
  }
  if (c.recovered) ++counters.recovered_frames;
  // Runs before the admission decision, so stations count as heard even when their packet is then
  // refused.
  note_heard_candidate(c);
  if (zvk_mail && c.fcs_valid && !c.source.empty()) note_mail_station(c);

  const ServiceKind kind = service_for_packet(c);
  const AdmissionDecision decision = policy.evaluate(c, kind);
  if (decision.verdict == static_cast<std::uint32_t>(AdmissionVerdict::admit)) {
    // TDN1 packets take their own delivery path and are not counted as admitted TDN2 packets.
    if (c.envelope == 1) {
      deliver_tdn1(c);
      return;
    }
    ++counters.tdn2_admitted;
    MonitorEvent e = candidate_monitor(c, kMonitorPacket);
    e.traffic_class = traffic_class_of_packet(c.packet_type);
    e.body = tdn2_monitor_body(c);
    if (auto metrics = signal_report_answer_metrics(c)) e.signal_report_metrics = std::move(*metrics);
    e.verdict = 3;
    e.text = "AX1200 received ";
    e.text += packet_type_name(c.packet_type);
    e.text += " from ";
    e.text += c.source.empty() ? std::string("an unnamed station") : c.source;
    if (c.recovered) e.text += " (recovered: outer frame check failed, inner CRC-32 passed)";
    // Pushed before dispatch so that a handler which turns the packet down can rewrite this line
    // through refuse_admitted_packet() instead of adding a second one.
    current_monitor_event = push_monitor(std::move(e));
    // Type 12 is left out because it is the relay wrapper; its handler, process_relay(), deals
    // with what is inside.
    if (c.packet_type != 12 && c.to_local) {
      if (const auto origin = canonical_ax25_address(c.source)) {
        // A relayed copy of this packet heard later is then known.
        Tdn2PacketView seen;
        seen.type = static_cast<Tdn2PacketType>(c.packet_type);
        seen.session_id = c.packet_ids[0];
        seen.object_id = c.packet_ids[1];
        seen.fragment_index = c.packet_ids[2];
        remember_relay(*origin, seen, service_time);
        // Heard directly, it needs no relay to be answered.
        forget_return_route(*origin);
      }
    }
    dispatch_tdn2(c);
    maybe_send_signal_report(c);
    return;
  }

  // Shared by the refusal paths below, so they all report the verdict, the reasons, the packet
  // type and the destination in the same form.
  const auto refusal_line = [&] {
    MonitorEvent e = candidate_monitor(c, kMonitorRefused);
    e.verdict = decision.verdict;
    e.reasons = decision.reasons;
    e.text = "Keldrin AX.25 packet not admitted: ";
    e.text += admission_reasons_text(decision.reasons);
    e.text += " (TDN";
    e.text += std::to_string(c.envelope);
    e.text += " type ";
    e.text += std::to_string(c.packet_type);
    e.text += ", addressed to ";
    e.text += c.destination.empty() ? std::string("nobody named") : c.destination;
    e.text += ")";
    push_monitor(std::move(e));
  };
  // The branches below differ by path: without a digipeater path this station may relay TDN2
  // packets itself, while with one it only reports or shows them.
  const bool addressed = c.to_local || c.to_allcall || c.to_group;
  if (config.digipeater_path.empty() && c.envelope == 2) {
    if (addressed) {
      refusal_line();
      return;
    }
    if (c.packet_type == 12) {
      publish_overheard_frame(c);
      process_relay(c);
      return;
    }
    if (config.application_relay && (config.relay_unaddressed || config.aprs_mode)) {
      publish_overheard_frame(c);
      const bool held = relay_candidate(c);
      // Tested again because relay_candidate() may add monitor lines, and a full queue then drops
      // its oldest entries, clearing this pointer if its own line goes.
      if (current_monitor_event != nullptr) {
        current_monitor_event->text += held          ? " (held to relay)"
                                       : c.local_only ? " (not relayed: marked local only)"
                                                      : " (not relayed)";
      }
      return;
    }
  } else if (c.to_local || c.to_allcall) {
    refusal_line();
    return;
  }
  if (c.to_group) {
    refusal_line();
    return;
  }
  // Asks the policy again as if the packet were for this station. If that would be admitted, the
  // address was the only obstacle and the packet is shown as overheard; otherwise it has some
  // other defect and is refused. The test uses a copy so the real addressing is what gets shown.
  Ax25Candidate addressed_copy = c;
  addressed_copy.to_local = true;
  if (policy.evaluate(addressed_copy, kind).verdict == static_cast<std::uint32_t>(AdmissionVerdict::admit)) {
    publish_overheard_frame(c);
    return;
  }
  refusal_line();
}

// Tells the mail manager about a heard station, or asks the station what it can do. A peer with
// the mail feature bit is passed on. One whose record is missing or has expired may be asked. One
// with a current record and no mail bit is left alone.
void Ax25TandrelEndpoint::Impl::note_mail_station(const Ax25Candidate& c) {
  if (config.presence_enabled) {
    const auto peer = peers.find(lower_copy(c.source));
    const bool mail = peer != peers.end() && (peer->second.capabilities.features & (1u << 15)) != 0;
    if (mail) {
      // The last argument tells the manager whether the packet was sent to this station or merely
      // overheard.
      zvk_mail->station_heard(c.source, service_time, same_ax25_station(c.destination, config.local_callsign));
    } else if (peer == peers.end() || peer->second.expires_at <= service_time) {
      // Mail waits for a station whose capabilities are unknown: ask, at
      // most once per 600 s per station.
      const std::string s = lower_copy(c.source);
      const auto asked = mail_question_times.find(s);
      // The request is the last condition on purpose: it is made only when the others hold, and
      // the time below is recorded only when it reports success, so a failed request does not
      // start the 600 s wait.
      if (zvk_mail->waiting_on(s) && transmit_permitted && !automatic_traffic_held && !automatic_transmissions_blocked &&
          questions.count(s) == 0 &&
          (asked == mail_question_times.end() || service_time - asked->second >= std::chrono::seconds(600)) &&
          request_capability_packet(s, relay_return_route(s), false)) {
        // Emptying the whole table at the limit keeps its memory bounded without tracking ages.
        // Stations forgotten this way may be asked again sooner.
        if (mail_question_times.size() > kMailQuestionLimit - 1) mail_question_times.clear();
        mail_question_times[s] = service_time;
      }
    }
  }
  // Zvk custody mail: the manager learns from mail between other stations too.
  if (c.envelope == 2 && c.packet_type == 26 && !c.to_local && !c.to_allcall && !c.to_group) process_zvk_mail(c);
}

// Routes an admitted TDN2 packet to its handler by type number. Types without a case do nothing
// here, though process_frame() has already put them on the monitor.
void Ax25TandrelEndpoint::Impl::dispatch_tdn2(const Ax25Candidate& c) {
  switch (c.packet_type) {
    case 1: process_chat_data(c); break;
    case 11:
      // Group chat uses the same handler as direct chat once the group is found among the
      // subscriptions; otherwise the monitor line becomes a refusal.
      if (std::any_of(config.subscribed_groups.begin(), config.subscribed_groups.end(),
                      [&](const std::string& g) { return equals_ci(g, c.destination); })) {
        process_chat_data(c);
      } else {
        refuse_admitted_packet(c, "valid group message - not subscribed");
      }
      break;
    case 2: process_chat_ack(c); break;
    case 3: handle_repair_request(c); break;
    case 4:
      // Type 4 carries two layouts, and this flag bit selects the record form. Type 5 shares the
      // plain handler and is told apart by its second argument.
      if ((c.packet_flags & 0x04) != 0) {
        process_capability_record(c);
      } else {
        process_capability(c, false);
      }
      break;
    case 5: process_capability(c, true); break;
    case 10: process_presence(c); break;
    case 12: process_relay(c); break;
    // Zvk custody mail and receipts
    case 26: process_zvk_mail(c); break;
    case 27: process_zvk_receipt(c); break;
    // native file transfer
    case 6: case 7: case 8: case 9: dispatch_native_file(c); break;
    // Zvk file carriage
    case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25: process_zvk_file(c); break;
    case 13: process_signal_report(c); break;
    case 14: process_station_action(c); break;
    default: break;
  }
}

// Marks one chat fragment for sending again; it transmits nothing itself. The request must come
// from the station the chat was sent to, name the same session and message, and give an existing
// index: with three fragments, 2 is accepted and 3 is not. A request that matches no chat is
// ignored.
void Ax25TandrelEndpoint::Impl::handle_repair_request(const Ax25Candidate& c) {
  for (OutgoingChat& chat : outgoing_chats) {
    if (chat.session_id != c.packet_ids[0] || chat.message_id != c.packet_ids[1] || !equals_ci(chat.target, c.source) ||
        chat.fragments.size() <= c.packet_ids[2]) {
      continue;
    }
    const std::uint32_t index = c.packet_ids[2];
    // A copy still waiting is withdrawn first, or the fragment could go out twice. The token is
    // withdrawn before it is erased because the call uses its key and value.
    for (auto it = tokens.begin(); it != tokens.end();) {
      if (it->second.kind == kTokenChat && it->second.message_id == chat.message_id && it->second.index == index) {
        withdraw_token(it->first, it->second);
        it = tokens.erase(it);
      } else {
        ++it;
      }
    }
    // Clearing the queued mark and the time on air makes the fragment look as if it had never been
    // sent. The removal time is pushed 600 s on so the chat is still there to serve the repair.
    chat.queued[index] = false;
    chat.last_on_air[index] = SteadyTime{};
    chat.remove_at = service_time + std::chrono::seconds(600);
    return;
  }
}

// ---- queues ----

MonitorEvent* Ax25TandrelEndpoint::Impl::push_monitor(MonitorEvent event) {
  // When the queue is full the oldest line gives way to the new one. The current-event pointer is
  // checked before the pop, as it may refer to that very entry. The returned pointer holds only
  // until its entry leaves the queue.
  if (monitor_queue.size() >= kMonitorQueueLimit) {
    drop_current_if(&monitor_queue.front());
    monitor_queue.pop_front();
    ++counters.monitor_dropped;
    counters.monitor_overflowed = true;
  }
  event.bearer = kMonitorBearerAx25;
  monitor_queue.push_back(std::move(event));
  return &monitor_queue.back();
}

void Ax25TandrelEndpoint::Impl::drop_current_if(const MonitorEvent* event) {
  if (current_monitor_event == event) current_monitor_event = nullptr;
}

void Ax25TandrelEndpoint::Impl::push_inbound(InboundMessage message) {
  // The opposite choice to the monitor queue: messages already admitted are kept and the new one
  // is dropped, with a counter and a monitor line to record the loss.
  if (inbound_queue.size() >= kInboundQueueLimit) {
    ++counters.inbound_dropped;
    counters.inbound_overflowed = true;
    MonitorEvent e;
    e.kind = kMonitorLost;
    e.text = "AX.25 admitted-message queue full; new message was not delivered";
    push_monitor(std::move(e));
    return;
  }
  inbound_queue.push_back(std::move(message));
}

// Fills in what is common to received messages, starting from a verified sender that a relayed
// packet then loses. The sequence number is used up here, even if push_inbound() later drops the
// message.
InboundMessage Ax25TandrelEndpoint::Impl::inbound_record(const Ax25MessageMetadata& metadata) {
  InboundMessage m;
  m.transport_kind = LinkTransportKind::ax25;
  m.application_profile = metadata.aprs_wrapped ? 3 : 1;
  m.endpoint_id = endpoint_id;
  m.sequence = inbound_sequence++;
  m.reception_marks.frame_complete = true;
  m.reception_marks.sender_ok = true;
  m.reception_marks.destination_ok = true;
  m.reception_marks.end_complete = true;
  m.routing_codes.integrity = 3;
  m.routing_codes.sender_verified = 1;
  if (metadata.relay_unwrapped) {
    // The inner sender of a relayed packet is only the relay's claim.
    m.reception_marks.sender_ok = false;
    m.routing_codes.sender_verified = 0;
  }
  return m;
}

// Adds the packet's own addressing and format to the common record. The payload is not copied
// here, so callers must fill it in.
InboundMessage Ax25TandrelEndpoint::Impl::base_inbound(const Ax25Candidate& c) {
  InboundMessage m = inbound_record(c.metadata);
  m.routing_codes.packet_format = c.envelope == 2 ? 2 : 1;
  m.source = c.source;
  m.destination = c.destination;
  m.message_type = c.message_kind;
  m.flags.addressed = c.to_local;
  m.flags.broadcast = c.to_allcall;
  m.flags.local_only = c.local_only;
  m.metadata = c.metadata;
  return m;
}

// Shows a packet meant for others without delivering it. The line stays the current event, so
// process_frame() can append the relay outcome.
void Ax25TandrelEndpoint::Impl::publish_overheard_frame(const Ax25Candidate& c) {
  MonitorEvent e = candidate_monitor(c, kMonitorPacket);
  std::string label;
  if (c.envelope == 1) {
    label = c.message_kind == 1 ? "TDN1 chat" : "TDN1 message";
    e.traffic_class = c.message_kind == 1 ? 1 : 3;
  } else {
    label = std::string(packet_type_name(c.packet_type));
    e.traffic_class = traffic_class_of_packet(c.packet_type);
    e.body = tdn2_monitor_body(c);
    if (auto metrics = signal_report_answer_metrics(c)) e.signal_report_metrics = std::move(*metrics);
  }
  // A TDN1 packet has no TDN2 body to describe, so its payload bytes are shown as they are.
  if (c.envelope == 1) e.body.assign(c.payload.begin(), c.payload.end());
  e.text = "AX1200 overheard ";
  e.text += label;
  e.text += " from ";
  e.text += c.source.empty() ? std::string("an unnamed station") : c.source;
  e.text += " for ";
  e.text += c.destination.empty() ? std::string("nobody named") : c.destination;
  current_monitor_event = push_monitor(std::move(e));
}

void Ax25TandrelEndpoint::Impl::refuse_admitted_packet(const Ax25Candidate& c, const char* reason) {
  // Rewrites the line already shown for this packet, so it does not appear both as received and as
  // refused. A new line is made only when there is no current one, for example after it was
  // dropped from a full queue.
  if (current_monitor_event != nullptr) {
    current_monitor_event->kind = kMonitorRefused;
    current_monitor_event->verdict = 0;
    current_monitor_event->text = reason;
    return;
  }
  MonitorEvent e = candidate_monitor(c, kMonitorRefused);
  e.text = reason;
  push_monitor(std::move(e));
}

// Lets the owner check several queues under one lock before polling them one by one. The answer
// can be out of date as soon as the lock is released.
bool Ax25TandrelEndpoint::owner_events_waiting() const {
  std::lock_guard lock(mutex_);
  const Impl& i = *impl_;
  return !i.monitor_queue.empty() || !i.inbound_queue.empty() || !i.chat_on_air.empty() ||
         !i.delivery_events.empty() || !i.file_events.empty() || !i.heard_observations.empty() ||
         !i.action_events.empty();
}

// Covers the queues that owner_events_waiting() leaves out, so a false result from one says
// nothing about the other.
bool Ax25TandrelEndpoint::host_observations_waiting() const {
  std::lock_guard lock(mutex_);
  const Impl& i = *impl_;
  return !i.carry_observations.empty() || !i.forward_observations.empty() || !i.receipt_observations.empty() ||
         (i.zvk_mail && !i.zvk_mail_events.empty()) || !i.zvk_file_events.empty();
}

bool Ax25TandrelEndpoint::poll_monitor_event(MonitorEvent& event) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (i.monitor_queue.empty()) return false;
  // Must come before the move and the pop, or a later edit through the pointer would reach an
  // entry that has left the queue.
  i.drop_current_if(&i.monitor_queue.front());
  event = std::move(i.monitor_queue.front());
  i.monitor_queue.pop_front();
  return true;
}

bool Ax25TandrelEndpoint::poll_inbound_message(InboundMessage& message) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // With nothing waiting, the caller's message is left as it was.
  if (i.inbound_queue.empty()) return false;
  message = std::move(i.inbound_queue.front());
  i.inbound_queue.pop_front();
  return true;
}

}  // namespace tandrel::transport::ax25
