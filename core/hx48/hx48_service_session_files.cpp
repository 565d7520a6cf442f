// File transfer over HX48: the reliable file service's messages travel as
// type-48 packets in bursts sized by the channel's free queue room.

#include <algorithm>

#include "core/ax25/file_store.h"
#include "core/ax25/tdn2_packet.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/hx48/hx48_service_session_impl.h"
#include "core/hx48/zvk_file_adapter.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

}  // namespace

// Creates the file manager and its store. Without a receive folder it returns early and files
// stays null, which the other methods here test as "no file service". A supplied file_config
// replaces the whole set of defaults, but the settings after that branch are applied in both
// cases.
void Hx48ServiceSession::Impl::build_file_manager() {
  if (options.receive_store_root.empty()) return;
  transport::ZvkFileTransferManagerConfig config;
  if (options.file_config) {
    config = *options.file_config;
  } else {
    config.burst_limit = 8;
    config.stall_round_limit = 8;
    config.offer_timing = {12000, 300000, 5};
    config.poll_timing = {10000, 300000, 5};
    config.finish_timing = {12000, 300000, 5};
    config.abort_timing = {8000, 120000, 5};
    config.ready_probe_ms = 5000;
    config.max_incoming = options.max_incoming_transfers;
    config.max_incoming_per_station = options.max_incoming_per_sender;
    config.max_incoming_bytes = options.incoming_quota_bytes;
  }
  // The callsign and the choice to accept files come from the session options even if file_config
  // says otherwise, while the writer thread runs if either side asks for it.
  config.own_station = options.callsign;
  config.accept_incoming = options.receive_files;
  config.store_writer_thread = config.store_writer_thread || options.file_store_writer;
  // Computed after the other settings because the budget is derived from the finished config. A
  // positive busy_window_ms given by the caller is kept.
  if (options.bounded_busy_budget && config.busy_window_ms <= 0) {
    config.busy_window_ms = transport::zvk_file_bounded_busy_budget(config);
  }
  std::uint64_t seed =
      options.file_session_entropy != 0 ? options.file_session_entropy : transport::zvk_file_session_entropy();
  // Mixing in the callsign makes stations that were given the same entropy start from different
  // seeds. The multiplication wraps modulo 2^64, which is defined for unsigned values.
  for (const char c : options.callsign) seed = seed * 1099511628211ULL + static_cast<std::uint8_t>(c);
  // A seed that comes out as zero is replaced by a fixed non-zero constant, so the manager is
  // never given zero.
  config.rng_seed = seed == 0 ? 0x9E3779B97F4A7C15ULL : seed;
  auto store = std::make_shared<transport::ax25::FileSystemAx25TransferStore>(options.receive_store_root,
                                                                              options.receive_store_layout);
  // The observer has to be set here, because the store pointer is moved into the adapter next and
  // is empty afterwards.
  if (options.receive_store_observer) store->set_filesystem_observer(options.receive_store_observer);
  files = std::make_unique<transport::ZvkFileTransferManager>(
      config, std::make_shared<transport::ax25::ZvkAx25TransferStoreAdapter>(std::move(store)));
}

// Checks the request, describes the file in a manifest and hands both to the manager. Returns the
// transfer id, or 0 with the reason written to refusal if the caller passed a pointer. The cheap
// checks come first, since the digest needs the content of the file.
std::uint64_t Hx48ServiceSession::Impl::send_file(const std::string& station_in,
                                                  std::shared_ptr<transport::IZvkFileSource> source,
                                                  const std::string& name, const std::string& media_type,
                                                  std::string* refusal) {
  auto refuse = [&](std::string why) -> std::uint64_t {
    if (refusal) *refusal = std::move(why);
    return 0;
  };
  if (!files) return refuse("the reliable file service is not available");
  if (!source) return refuse("no file source");
  const std::uint64_t size = source->size();
  if (size == 0) return refuse("the file is empty");
  const std::string station = ascii_lower(station_in);
  transport::ZvkFileManifest manifest;
  manifest.file_name = name.empty() ? std::string("tandrel-file.bin") : name;
  manifest.media_type = media_type;
  manifest.file_size = size;
  // The room for payload is asked for with both addresses, so the block size may differ from one
  // destination to another.
  const std::size_t room = thx::hx48_payload_capacity(PacketType::file, options.callsign, station);
  if (room <= kHx48FileBlockOverhead) return refuse("the bearer payload limit leaves no room for file blocks");
  // The block is what remains after the overhead, at most 1024 bytes: 200 bytes left gives blocks
  // of 200, 1500 left gives 1024. The upper limit also keeps the cast to 16 bits lossless, and the
  // check above rules out a block size of zero.
  manifest.block_size = static_cast<std::uint16_t>(std::min<std::size_t>(room - kHx48FileBlockOverhead, 1024));
  const auto count = transport::zvk_file_block_count_for(size, manifest.block_size);
  if (!count) return refuse("the file cannot be described in blocks");
  manifest.block_count = *count;
  if (!transport::zvk_file_source_digest(*source, manifest.sha256)) return refuse("the local file could not be read");
  // The identity is derived from digest, size, station and name. The station is in lower case by
  // now, so the spelling the user typed does not change the identity.
  manifest.object_id = transport::ax25::tdn2_transfer_identity(manifest.sha256, size, station, manifest.file_name);
  std::string reason;
  // The source is moved away here, so its size and digest must have been taken before.
  const std::uint64_t id = files_at_work().send_file(station, std::move(source), manifest, &reason);
  if (id == 0) return refuse(reason.empty() ? std::string("the transfer was refused") : reason);
  // Reached only once the manager has accepted the transfer, so a refused file causes no probe.
  probe_on_first_contact(station);
  return id;
}

// Turns the manager's next actions into one burst under a single ticket. An action taken from
// poll_tx_burst must get an outcome back: failed here when it is not queued, or later through
// settle_file_burst. The caller makes sure that files is set and no burst is in flight, since
// file_burst is overwritten.
void Hx48ServiceSession::Impl::submit_file_burst(TimePoint at) {
  const std::uint64_t room = channel.transmit_queue_room();
  if (room == 0) return;
  std::vector<transport::ZvkFileTxAction> actions_out = files->poll_tx_burst(room);
  if (actions_out.empty()) return;
  Frames frames;
  std::vector<std::uint64_t> intents;
  bool all_data = true;
  for (const auto& action : actions_out) {
    Packet packet;
    packet.type = PacketType::file;
    packet.source = options.callsign;
    packet.destination = ascii_lower(action.peer);
    std::vector<std::uint8_t> bytes;
    if (!thx::encode_hx48_file_message(action.message, packet.payload) || !thx::encode_hx48_packet(packet, bytes)) {
      // Stopping at the first action that cannot be encoded, rather than skipping it, keeps the
      // queued frames a prefix of actions_out. The tail can then be found by index below.
      break;
    }
    frames.push_back(std::move(bytes));
    intents.push_back(action.intent_id);
    // Stays true only if every frame in the burst carries file data; cancel_file_burst_on_hold
    // relies on it.
    all_data = all_data && std::holds_alternative<transport::ZvkFileData>(action.message);
  }
  const std::uint64_t ticket = frames.empty() ? 0 : queue_burst(frames, std::nullopt);
  // Ticket 0 covers both an empty burst and a refusal by the queue. All actions are then failed,
  // including those never encoded.
  if (ticket == 0) {
    ++stats.transmit_failures;
    for (const auto& action : actions_out) files->on_tx_outcome(action.intent_id, transport::ZvkFileTxOutcome::failed, at);
    return;
  }
  file_burst = FileBurst{intents, ticket, all_data};
  // With five actions of which the third does not encode, two are in flight and actions 2 to 4 are
  // reported failed here.
  if (intents.size() < actions_out.size()) {
    ++stats.transmit_failures;
    for (std::size_t i = intents.size(); i < actions_out.size(); ++i) {
      files->on_tx_outcome(actions_out[i].intent_id, transport::ZvkFileTxOutcome::failed, at);
    }
  }
}

// Calls that give the manager something to do go through this, so that files_idle no longer skips
// its next pass. Plain reads such as snapshots use files directly. It dereferences files, so the
// caller must have checked for null.
transport::ZvkFileTransferManager& Hx48ServiceSession::Impl::files_at_work() {
  return files_idle.wake(*files);
}

// One pass of the manager: tell it the state of the channel, send a burst if none is in flight,
// honour recalls, then hand on events.
void Hx48ServiceSession::Impl::service_file_manager(TimePoint at) {
  if (!files) return;
  // A listening station's turns mostly find the manager with nothing to do:
  // such a pass would only note its time, so it is left out (and the channel
  // not read for it) until something is given to the manager. The hold of
  // automatic traffic is read by its pass alone, and told it first.
  if (!files_idle.runs(at, *files)) return;
  // A hold of automatic traffic counts as a busy channel for the manager.
  const bool busy = channel.channel_busy() || channel.transmitting() || automatic_traffic_held;
  files->automatic_traffic_held = automatic_traffic_held;
  files->service(at, busy);
  if (!automatic_traffic_held && !file_burst) submit_file_burst(at);
  while (const std::optional<std::uint64_t> intent = files->poll_recalled_intent()) {
    // A recalled intent that is in flight cancels the ticket of the whole burst, and its outcome
    // is left to settle_file_burst. Reporting it here as well would settle it twice. An intent
    // outside the burst has no ticket to wait for and is withdrawn at once.
    if (file_burst && std::find(file_burst->intents.begin(), file_burst->intents.end(), *intent) !=
                          file_burst->intents.end()) {
      channel.cancel_ticket(file_burst->ticket);
    } else {
      files->on_tx_outcome(*intent, transport::ZvkFileTxOutcome::withdrawn, at);
    }
  }
  pass_file_events();
  // Comes last, after the pass has produced its work and its events have been drained.
  files_idle.passed(*files);
}

void Hx48ServiceSession::Impl::pass_file_events() {
  if (!files) return;
  transport::ZvkFileTransferEvent event;
  while (files->poll_event(event)) push_event(ZvkFileServiceEvent{event});
}

// Maps the outcome of one ticket back to the intents behind it. Returns false, touching nothing,
// if the ticket is not that of the file burst.
bool Hx48ServiceSession::Impl::settle_file_burst(const Hx48FrameOutcome& outcome, TimePoint at) {
  if (!file_burst || file_burst->ticket != outcome.ticket) return false;
  const FileBurst burst = std::move(*file_burst);
  // Cleared before the manager hears of the outcome, so that the next service pass may submit a
  // new burst.
  file_burst.reset();
  if (!files) return true;
  transport::ZvkFileTransferManager& manager = files_at_work();
  for (std::size_t i = 0; i < burst.intents.size(); ++i) {
    if (outcome.sent) {
      std::optional<TimePoint> end;
      // There may be fewer end times than intents; the later ones are then reported without a
      // time.
      if (i < outcome.frame_end_times.size()) end = outcome.frame_end_times[i];
      manager.on_tx_outcome(burst.intents[i], transport::ZvkFileTxOutcome::transmitted, at, end);
    } else {
      // A burst that was queued but not sent is withdrawn, as distinct from the failed outcome
      // used when queueing itself did not work.
      manager.on_tx_outcome(burst.intents[i], transport::ZvkFileTxOutcome::withdrawn, at);
    }
  }
  return true;
}

void Hx48ServiceSession::Impl::handle_file_packet(const Packet& packet, TimePoint at) {
  const std::optional<transport::ZvkFileMessage> message = thx::decode_hx48_file_message(packet.payload);
  if (!message) {
    ++stats.frames_undecodable;
    return;
  }
  std::optional<TimePoint> on_air;
  // The time on air is known only while a received frame with a valid sample span is at hand;
  // otherwise the manager gets no such time.
  if (current_frame && current_frame->span.valid()) on_air = channel.rx_sample_on_air(current_frame->span.first_sample);
  files_at_work().on_inbound(packet.source, *message, at, on_air);
}

// Cancels a burst made up of data alone. One that also carries another kind of message is left to
// go out. file_burst itself stays set until the outcome arrives at settle_file_burst.
void Hx48ServiceSession::Impl::cancel_file_burst_on_hold() {
  if (file_burst && file_burst->all_data) channel.cancel_ticket(file_burst->ticket);
}

// Ends outgoing files and verified chats and returns how many were stopped. A file counts only if
// it was active and the manager agreed to stop it; incoming transfers are left alone.
std::uint64_t Hx48ServiceSession::Impl::stop_outgoing_work(const std::string& detail,
                                                           transport::ZvkFileSenderFailureReason reason) {
  std::uint64_t stopped = 0;
  if (files) {
    transport::ZvkFileTransferManager& manager = files_at_work();
    for (const auto& snapshot : manager.snapshots()) {
      if (snapshot.outgoing && snapshot.active &&
          manager.stop_outgoing_transfer(snapshot.transfer_id, reason)) {
        ++stopped;
      }
    }
  }
  for (auto& [id, sender] : verified_senders) {
    ZvkChatDeliveryUpdate update;
    update.request_id = id;
    update.retries = sender.arq.retries();
    // Each chat gets one closing update. If its tickets were already withdrawn, outcome 3 is
    // reported and nothing is cancelled. Otherwise outcome 2 carries the caller's detail, or a
    // fixed sentence if the message had already been reported as transmitted.
    if (sender.tickets_withdrawn) {
      update.outcome = 3;
    } else {
      update.outcome = 2;
      update.detail = sender.transmitted_reported ? "transmitter stopped before an acknowledgment arrived." : detail;
      for (const std::uint64_t ticket : sender.tickets) channel.cancel_ticket(ticket);
    }
    push_event(std::move(update));
    ++stopped;
  }
  verified_senders.clear();
  pass_file_events();
  return stopped;
}

// Public file operations.

std::uint64_t Hx48ServiceSession::send_file(const std::string& station,
                                            std::shared_ptr<transport::IZvkFileSource> source,
                                            const std::string& file_name, const std::string& media_type,
                                            std::string* refusal) {
  return impl_->send_file(station, std::move(source), file_name, media_type, refusal);
}

// Returns false if there is no file service or the manager declines. Otherwise it runs a service
// pass at once, so recalls and events caused by the pause do not wait for the next turn.
bool Hx48ServiceSession::pause_file(std::uint64_t transfer_id) {
  Impl& m = *impl_;
  if (!m.files || !m.files_at_work().pause_transfer(transfer_id)) return false;
  m.service_file_manager(std::chrono::steady_clock::now());
  return true;
}

bool Hx48ServiceSession::cancel_file(std::uint64_t transfer_id) {
  Impl& m = *impl_;
  if (!m.files || !m.files_at_work().cancel_transfer(transfer_id)) return false;
  m.service_file_manager(std::chrono::steady_clock::now());
  return true;
}

// Wakes the manager but, unlike pause and cancel, makes no service pass of its own.
bool Hx48ServiceSession::resume_file(std::uint64_t transfer_id) {
  return impl_->files && impl_->files_at_work().resume_transfer(transfer_id);
}

std::vector<transport::ZvkFileTransferSnapshot> Hx48ServiceSession::file_transfers() const {
  return impl_->files ? impl_->files->snapshots() : std::vector<transport::ZvkFileTransferSnapshot>{};
}

bool Hx48ServiceSession::files_available() const { return impl_->files != nullptr; }

// Events raised while the store settles are passed on before returning, so the caller can poll
// them straight away.
void Hx48ServiceSession::settle_files() {
  if (!impl_->files) return;
  impl_->files_at_work().settle_store();
  impl_->pass_file_events();
}

void Hx48ServiceSession::abandon_files() {
  if (!impl_->files) return;
  impl_->files_at_work().abandon_all();
  impl_->pass_file_events();
}

std::uint64_t Hx48ServiceSession::stop_outgoing_work(const std::string& detail,
                                                     transport::ZvkFileSenderFailureReason reason) {
  return impl_->stop_outgoing_work(detail, reason);
}

ZvkFilePipelineDiagnostics Hx48ServiceSession::file_pipeline_diagnostics() const {
  const Impl& m = *impl_;
  ZvkFilePipelineDiagnostics diagnostics;
  if (m.file_burst) {
    diagnostics.burst_in_flight = true;
    diagnostics.burst_ticket = m.file_burst->ticket;
    diagnostics.burst_intents = m.file_burst->intents;
  }
  // Without a burst the ticket asked about is the default value of burst_ticket.
  diagnostics.submission = m.channel.submission_diagnostics(diagnostics.burst_ticket);
  if (m.files) diagnostics.manager = m.files->diagnostics();
  diagnostics.automatic_traffic_held = m.automatic_traffic_held;
  diagnostics.transmit_queue_room = m.channel.transmit_queue_room();
  return diagnostics;
}

}  // namespace tandrel::hx48
