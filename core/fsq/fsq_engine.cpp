/*
 * Builds a station engine from one options struct and offers the calls that steer it afterwards.
 * Free functions derive seeds, the store folder and the file and mail settings; the Impl
 * constructor then creates the slot plan, receive side, session, stores, managers and, if asked
 * for, a receive worker, in an order where later parts use earlier ones. What the station
 * advertises is derived from the plan, the receive heads and the capability record, and is sent to
 * the session again when the record or the shared-files flag changes. Most public methods forward
 * to one of these parts.
 */
#include "core/fsq/fsq_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/fsq/bonded_lane_plan.h"
#include "core/fsq/fsq_alphabet.h"
#include "core/fsq/fsq_engine_impl.h"
#include "core/fsq/fsq_file_airtime.h"
#include "core/services/capability_token.h"
#include "core/station/callsign.h"

namespace tandrel {

namespace engine {

// Only A to Z change, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::int64_t wall_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace engine

namespace {

// Shared by all engines in the process, hence atomic.
std::atomic<std::uint64_t> g_last_epoch{0};

// Never repeats within the process, even for two engines built in one clock tick.
std::uint64_t next_channel_stream_epoch() {
  const auto wall = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t last = g_last_epoch.load();
  for (;;) {
    // Takes the clock unless it has stalled or gone back: with last 1000 and wall 900 the result
    // is 1001.
    const std::uint64_t next = std::max(last + 1, wall);
    // A failed exchange reloads last with the value another thread stored, so the next round
    // counts on from there.
    if (g_last_epoch.compare_exchange_weak(last, next)) return next;
  }
}

// A nonzero seed is used as given. Otherwise the callsign is hashed and the lowest bit set, so the
// result is never 0, the value that means "not given". That bit also merges neighbours: "AC"
// hashes to 2082 and "AD" to 2083, and both give 2083. An empty callsign gives 1.
std::uint32_t callsign_seed(std::uint32_t given, const std::string& callsign) {
  if (given != 0) return given;
  std::uint32_t h = 0;
  for (unsigned char b : callsign) h = h * 31u + b;
  return h | 1u;
}

// Values beyond the signed range are capped at INT64_MAX; a plain cast would turn a huge duration
// negative.
std::int64_t to_i64(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
}

// Leaves the counter out on purpose, so callers can tell a mere renumbering from a real change of
// content.
bool same_capability_content(const CapabilityRecord& a, const CapabilityRecord& b) {
  return a.capabilities == b.capabilities && a.relay_hops == b.relay_hops && a.works_on == b.works_on;
}

}  // namespace

void apply_fsq_mode(FsqEngineOptions& options, FsqMode mode) {
  const FsqModeInfo& info = fsq_mode_info(mode);
  options.speed = info.speed;
  options.lanes = info.lanes;
  // Modes that do not fill the whole channel leave slot_plan_mode alone, so a single_slot set by
  // an earlier call stays in place.
  if (info.whole_channel) options.slot_plan_mode = SlotPlanMode::single_slot;
}

std::optional<FsqMode> fsq_mode_of(const FsqEngineOptions& options) {
  return fsq_mode_for(options.speed, options.lanes);
}

std::uint32_t fsq_engine_session_seed(const FsqEngineOptions& options) {
  return callsign_seed(options.seed, options.callsign);
}

// With both seeds left at 0, mail and session get the same value, since both derive from the
// callsign.
std::uint32_t fsq_engine_mail_seed(const FsqEngineOptions& options) {
  return callsign_seed(options.mail_seed, options.callsign);
}

std::uint64_t fsq_engine_file_session_identity(const FsqEngineOptions& options) {
  // With a seed set, equal options give an equal identity. Without one, the start value is
  // requested anew on each call, so keep the result instead of calling again for the same session.
  std::uint64_t h = options.seed != 0 ? options.seed : transport::zvk_file_session_entropy();
  for (unsigned char b : options.callsign) h = h * 1099511628211ULL + b;
  return h == 0 ? 0x9E3779B97F4A7C15ULL : h;
}

std::filesystem::path fsq_engine_store_folder(const FsqEngineOptions& options) {
  // An explicit root is used as it stands, with no callsign folder added beneath it, so engines
  // given the same root share a folder.
  if (!options.store_root.empty()) return options.store_root;
  std::filesystem::path base;
  std::error_code ec;
  // The error-code overloads keep a missing temp folder from throwing. The fallback is the current
  // folder, and if that fails too the path becomes relative. An empty callsign ends in
  // "tandrel-fsq/station".
  base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    ec.clear();
    base = std::filesystem::current_path(ec);
    if (ec) base.clear();
  }
  return base / "tandrel-fsq" / (options.callsign.empty() ? std::string("station") : options.callsign);
}

transport::ZvkFileTransferManagerConfig fsq_engine_file_config(const FsqEngineOptions& options,
                                                               std::uint64_t session_identity) {
  transport::ZvkFileTransferManagerConfig c;
  c.own_station = options.callsign;
  c.rng_seed = session_identity;
  c.burst_limit = kFsqFileBurstBlocks;
  c.stall_round_limit = 6;
  c.offer_timing = {30000, 600000, 5};
  c.poll_timing = {20000, 600000, 5};
  c.finish_timing = {30000, 600000, 5};
  c.abort_timing = {20000, 300000, 5};
  c.ready_probe_ms = 15000;
  c.accept_incoming = options.receive_files;
  c.max_incoming = options.max_incoming_transfers;
  c.max_incoming_per_station = options.max_incoming_per_sender;
  c.max_incoming_bytes = options.incoming_quota_bytes;
  c.store_writer_thread = options.file_store_writer;
  // The budget is computed from the config itself, so this must stay after the fields above are
  // set.
  if (options.bounded_busy_budget) c.busy_window_ms = transport::zvk_file_bounded_busy_budget(c);
  return c;
}

// Mostly copies options.custody field by field; the station, the seed and accept_custody come from
// the engine options instead. A new custody option takes effect only once it is copied here.
transport::ZvkMailCustodyConfig fsq_engine_custody_config(const FsqEngineOptions& options) {
  const FsqEngineCustodyOptions& k = options.custody;
  transport::ZvkMailCustodyConfig c;
  c.station = options.callsign;
  c.schedule_jitter_ms = k.schedule_jitter_ms;
  c.announce_spacing_ms = k.announce_spacing_ms;
  c.max_attempts = k.max_attempts;
  c.answer_idle_ms = k.answer_idle_ms;
  c.confirm_idle_ms = k.confirm_idle_ms;
  c.answer_deadline_ms = k.answer_deadline_ms;
  c.retention_hours = k.retention_hours;
  c.receipt_hours = k.receipt_hours;
  c.silence_ms = k.silence_ms;
  c.acknowledged_keep_hours = k.acknowledged_keep_hours;
  c.honor_letter_expiry = k.honor_letter_expiry;
  c.accept_body_objects = k.accept_body_objects;
  c.rearm_when_addressed = k.rearm_when_addressed;
  c.announce_on_accept = k.announce_on_accept;
  c.serial_fetch = k.serial_fetch;
  c.quiet_delay_ms = k.quiet_delay_ms;
  c.seed = fsq_engine_mail_seed(options);
  c.accept_custody = options.accept_custody;
  return c;
}

// Members are initialized in the order they are declared in the class, not in the order listed
// here. Both resamplers read options, so options must be declared ahead of them.
FsqEngine::Impl::Impl(FsqEngineOptions opts)
    : options(std::move(opts)),
      rx_resampler(options.device_sample_rate, kReceiveRate),
      tx_resampler(kRenderRate, options.device_sample_rate) {
  channel_stream_epoch = next_channel_stream_epoch();
  plan = make_slot_plan(options.slot_plan_mode, options.speed, options.slot_plan, options.lanes);
  // Construction stops here on an empty plan, before any store or session exists.
  if (plan.empty()) throw std::invalid_argument("FsqEngine: slot plan is empty");

  // Held by shared_ptr because known_callsign_lookup hands out a weak reference to it.
  known = std::make_shared<KnownCallsignStore>(options.known_callsigns,
                                               static_cast<std::size_t>(options.max_learned_callsigns));
  // Runs before the receive side is built, so entries past their retention are gone by the time
  // reception can use the store.
  known->purge_expired(engine::wall_ms_now(), to_i64(options.learned_retention_days));

  // The session options below read heads and whole_gate, so the receive side has to be built
  // first.
  build_receive_side();

  MultiChannelSessionOptions so;
  so.station = options.callsign;
  so.recent_window_s = to_i64(options.recent_window_s);
  so.forget_after_s = to_i64(options.forget_after_s);
  so.backoff_min_ms = to_i64(options.holdoff_min_ms);
  so.backoff_max_ms = to_i64(options.holdoff_max_ms);
  so.prepare_ms = to_i64(options.ptt_lead_ms);
  so.ptt_tail_ms = to_i64(options.ptt_tail_ms);
  so.seed = fsq_engine_session_seed(options);
  so.slots = plan;
  so.heads = heads;
  so.auto_reply = options.auto_reply;
  // One exact text stands for the default name and is swapped for the full one; any other text is
  // kept.
  if (so.auto_reply.software == "Keldrin") so.auto_reply.software = keldrin_software_name();
  so.subscribed_groups = options.subscribed_groups;
  so.presence_interval = to_i64(options.presence_interval_s);
  so.presence_text = options.presence_status;
  so.wide_head_wait = options.whole_channel_wait;
  // Waiting for the whole channel needs its gate; without it the option has no effect on this
  // field.
  so.whole_channel_wait = options.whole_channel_wait && whole_gate;
  so.clear_wait_seconds = to_i64(options.whole_clear_wait_s);
  // Kept without capability text, so each later advertisement starts from this base and tags do
  // not pile up.
  base_software = so.auto_reply.software;
  // Must come before advertisement(), which reads the slot count, wide lanes and multiplier set
  // here.
  derive_capability_fields();
  const auto [software, token] = advertisement();
  so.auto_reply.software = software;
  so.capability_token = token;
  session = std::make_unique<MultiChannelSession>(std::move(so));

  store_folder = fsq_engine_store_folder(options);
  ax_store = std::make_shared<transport::ax25::FileSystemAx25TransferStore>(store_folder, options.store_layout);
  // Installed before the adapter and the file manager get the store, so the observer is in place
  // for their work.
  if (options.receive_store_observer) ax_store->set_filesystem_observer(options.receive_store_observer);
  zvk_store = std::make_shared<transport::ax25::ZvkAx25TransferStoreAdapter>(ax_store);
  files = std::make_unique<transport::ZvkFileTransferManager>(
      fsq_engine_file_config(options, fsq_engine_file_session_identity(options)), zvk_store);
  mail = std::make_unique<transport::ZvkMailCustodyManager>(fsq_engine_custody_config(options));

  const FsqMailAnswerGateOptions& g = options.mail_answer_gate;
  answer_gate.enabled = g.enabled;
  answer_gate.answer_jitter_ms = g.answer_delay_ms;
  answer_gate.answer_spacing_s = g.spacing_s;
  answer_gate.max_waiting = g.max_held;
  answer_gate.stale_after_s = g.valid_s;
  // The callback captures this. It stays valid because the engine holds Impl by pointer and mail
  // is a member of it.
  mail->set_offer_gate(
      [this](const transport::ZvkMailCustodyRecord& record, bool deposited) { return offer_gate(record, deposited); });

  if (options.receive_worker) {
    // Samples per batch, rounded down: at 48000 Hz a batch of 100 ms would be 4800 samples.
    // Widening before the multiplication leaves more room for the product.
    const std::size_t batch = static_cast<std::size_t>(options.device_sample_rate) *
                              static_cast<std::size_t>(kReceiveBatch.count()) / 1000;
    // Created last, because its callback runs receive_signal on members that must already be
    // complete.
    rx_worker = std::make_unique<FsqReceiveWorker>(
        kReceiveWorkerDepth,
        [this](FsqReceiveBlock& block) {
          if (options.receive_worker_entry) options.receive_worker_entry();
          receive_signal(block.samples.data(), block.samples.size(), block.after_loss, block);
        },
        batch);
  }
}

void FsqEngine::Impl::derive_capability_fields() {
  wide_lanes = 0;
  if (options.wide_lanes_enabled) {
    // A plan that cannot be bonded leaves wide_lanes at 0, the same as when the option is off.
    const BondedLanePlan wide = make_bonded_lane_plan(plan, BondedLaneOptions{5, 1, 0});
    if (wide.ok) wide_lanes = wide.bonded_slots;
  }
  std::uint32_t widest = 1;
  // Each head is capped at 255 because the result is stored in one byte: lanes of 1, 4 and 300
  // give 255. Without heads the multiplier is 1.
  for (const ReceiveHead& h : heads) widest = std::max(widest, std::min<std::uint32_t>(h.lanes, 255));
  fast_multiplier = static_cast<std::uint8_t>(widest);
  slot_count = plan.size();
}

std::pair<std::string, std::string> FsqEngine::Impl::advertisement() const {
  std::uint16_t counter = 0;
  bool shared = options.shared_files_advertised;
  // With a capability record, its counter is sent and the shared-files flag is forced off. Without
  // one the counter is 0 and the option decides.
  if (capability) {
    counter = capability->counter;
    shared = false;
  }
  std::string token = format_capability_token(slot_count, wide_lanes, fast_multiplier, options.advertise_receipts,
                                              shared, counter);
  std::string software = software_string_with_capabilities(base_software, slot_count, wide_lanes, fast_multiplier,
                                                           options.advertise_receipts, shared, counter);
  if (software.find("by Q9ABC") == std::string::npos && software.starts_with("Keldrin")) software += " by Q9ABC";
  // The record's tag is added to the software text only when a token was produced as well.
  if (capability && !token.empty()) {
    software += ' ';
    software += format_capability_record_tag(*capability);
  }
  return {software, token};
}

// Rebuilds both texts from the current state, so callers change the option or record first and
// then call this.
void FsqEngine::Impl::push_advertisement() {
  if (!session) return;
  auto [software, token] = advertisement();
  session->set_capability_advertisement(std::move(token), std::move(software));
}

FsqEngine::FsqEngine(FsqEngineOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FsqEngine::~FsqEngine() {
  // The worker stops before the receive side it runs goes.
  if (impl_) impl_->rx_worker.reset();
}

std::optional<FsqMode> FsqEngine::mode() const { return fsq_mode_of(impl_->options); }
const std::vector<Slot>& FsqEngine::plan() const { return impl_->plan; }
const std::vector<ReceiveHead>& FsqEngine::heads() const { return impl_->heads; }
MultiChannelSession& FsqEngine::session() { return *impl_->session; }
const MultiChannelSession& FsqEngine::session() const { return *impl_->session; }
const FsqEngineOptions& FsqEngine::options() const { return impl_->options; }
const std::filesystem::path& FsqEngine::store_folder() const { return impl_->store_folder; }
std::uint64_t FsqEngine::channel_stream_epoch() const { return impl_->channel_stream_epoch; }

// NaN would pass a clamp unchanged and reach every sample: it keys silence.
void FsqEngine::set_tx_gain(float gain) { impl_->tx_gain = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f); }
float FsqEngine::tx_gain() const { return impl_->tx_gain; }

void FsqEngine::set_ptt_tail(std::chrono::milliseconds tail) {
  if (impl_->session) impl_->session->set_ptt_tail(tail);
}

void FsqEngine::set_tx_output_backlog(std::uint64_t samples, TimePoint now) {
  Impl& m = *impl_;
  m.output_backlog = samples;
  // The figure is stored on every call, but the drain clock gets it only during a transmission
  // that is neither a reservation nor a tune, and only once all samples are handed out. Earlier, a
  // small backlog would not mean the transmission is ending.
  if (m.transmitting && !m.reservation && !m.tune && m.all_handed_out()) m.drain_clock.note_backlog(samples, now);
}

void FsqEngine::set_net_mode(bool on) {
  // Repeating the current value does nothing, so the session is told only of real changes.
  if (impl_->net_mode == on) return;
  impl_->net_mode = on;
  if (impl_->session) impl_->session->set_net_quiet(on);
}

// Replaces the whole map; peers missing from the new one lose their entry.
void FsqEngine::set_local_only_by_peer(std::map<std::string, bool> map) { impl_->local_only_map = std::move(map); }
std::map<std::string, bool> FsqEngine::local_only_by_peer() const { return impl_->local_only_map; }
void FsqEngine::set_local_only_by_default(bool on) { impl_->options.local_only_by_default = on; }
void FsqEngine::set_monitor_squelch_db(double db) { impl_->monitor_squelch_db = db; }
double FsqEngine::monitor_squelch_db() const { return impl_->monitor_squelch_db; }

void FsqEngine::set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory,
                                         std::function<bool(std::string_view)> text_test) {
  if (!impl_->session) return;
  // The cheap checks run before the caller's test. The limit counts bytes, not characters: 2048
  // may fit, 2049 is too long. With no test given the text fits, and a test that says no is
  // reported as TooLong.
  impl_->session->set_shared_repeat_memory(
      std::move(memory), [test = std::move(text_test)](std::string_view text) {
        if (!native::fsq_text_encodes_exactly(text)) return RepeatFit::NotEncodable;
        if (text.size() > 2048) return RepeatFit::TooLong;
        if (!test) return RepeatFit::Fits;
        return test(text) ? RepeatFit::Fits : RepeatFit::TooLong;
      });
}

void FsqEngine::set_heard_figures(std::function<void(std::vector<HeardStation>&)> figures) {
  if (impl_->session) impl_->session->set_heard_figures(std::move(figures));
}

bool FsqEngine::shared_files_advertised() const { return impl_->options.shared_files_advertised; }

// While a capability record is set, advertisement() forces this flag off, so a change here shows
// only once the record is cleared.
void FsqEngine::set_shared_files_advertised(bool on) {
  if (impl_->options.shared_files_advertised == on) return;
  impl_->options.shared_files_advertised = on;
  impl_->push_advertisement();
}

const std::optional<CapabilityRecord>& FsqEngine::capability_record() const { return impl_->capability; }

void FsqEngine::set_capability_record(std::optional<CapabilityRecord> record) {
  if (record == impl_->capability) return;
  // The old record is copied before it is overwritten, since the comparison below needs both.
  const std::optional<CapabilityRecord> old = impl_->capability;
  impl_->capability = std::move(record);
  if (!impl_->session) return;
  impl_->push_advertisement();
  // The advertisement is refreshed on any difference, but an announcement needs an old and a new
  // record that differ in both counter and content. Counter 4 to 5 with equal content is pushed
  // silently, as is a first record.
  if (old && impl_->capability && old->counter != impl_->capability->counter &&
      !same_capability_content(*old, *impl_->capability)) {
    impl_->session->announce_capability_change(format_capability_record_tag(*impl_->capability));
  }
}

// Applies the same test to a record the caller supplies, for a change that did not pass through
// set_capability_record. It does not refresh the advertisement.
void FsqEngine::announce_capability_change_since(const CapabilityRecord& previous) {
  if (!impl_->session || !impl_->capability) return;
  if (previous.counter == impl_->capability->counter || same_capability_content(previous, *impl_->capability)) return;
  impl_->session->announce_capability_change(format_capability_record_tag(*impl_->capability));
}

std::pair<std::string, std::string> FsqEngine::capability_advertisement() const { return impl_->advertisement(); }

std::vector<KnownCallsignEntry> FsqEngine::known_callsigns() const { return impl_->known->entries(); }
std::uint64_t FsqEngine::known_callsign_revision() const { return impl_->known->revision(); }

bool FsqEngine::test_learn_known_callsign(std::string_view callsign, KnownCallsignSource source,
                                          std::int64_t wall_ms) {
  return impl_->known->learn_validated(std::string(callsign), source, wall_ms);
}

transport::KnownCallsignLookup FsqEngine::known_callsign_lookup() const {
  // The lookup holds only a weak reference, so keeping it does not keep the store alive after the
  // engine is gone.
  return make_known_callsign_lookup(std::weak_ptr<const KnownCallsignStore>(impl_->known));
}

bool FsqEngine::whole_channel_gate_active() const { return impl_->whole_gate; }

bool FsqEngine::whole_channel_clear() const {
  const auto& d = impl_->whole_detector;
  // With no detector or an inactive gate nothing can hold the channel, so it counts as clear.
  if (!d || !impl_->whole_gate) return true;
  // With a worker, reception runs through the worker's callback, so the busy flags are read from
  // rx_measures rather than from the detector. An empty list counts as clear.
  if (impl_->rx_worker) {
    const auto& busy = impl_->rx_measures.whole_busy;
    return std::none_of(busy.begin(), busy.end(), [](bool b) { return b; });
  }
  return !d->any_busy();
}

void FsqEngine::mail_body_send_completed(const std::string& mail_id) {
  // Mail timing gets the steady clock, so setting the system time does not shift it; the retention
  // purge at start uses wall time.
  if (impl_->mail) impl_->mail->mail_body_send_completed(mail_id, std::chrono::steady_clock::now());
}

void FsqEngine::mail_body_send_failed(const std::string& mail_id) {
  if (impl_->mail) impl_->mail->mail_body_send_failed(mail_id, std::chrono::steady_clock::now());
}

void FsqEngine::mail_body_transfer_failed(const std::string& mail_id) {
  if (impl_->mail) impl_->mail->body_transfer_failed(mail_id);
}

}  // namespace tandrel
