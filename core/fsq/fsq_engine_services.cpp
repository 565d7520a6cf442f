// The Zvk file, mail and receipt services carried over FSQ.

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/ax25/tdn2_packet.h"
#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_file_airtime.h"
#include "core/fsq/fsq_engine_impl.h"
#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"

namespace tandrel {

namespace fl = transport::fsq_legacy;
using transport::ZvkFileTxOutcome;
using transport::ZvkMailAction;

namespace {

// Carries files, mail and receipts as encoded text inside ordinary FSQ messages. Each service has
// the same shape: its manager or queue decides what to say, the text is encoded within the payload
// limit, and the session is asked to send it; an empty message id means it was not taken. Files
// keep one message in flight at a time and report its outcome to their manager. Mail remembers
// which head heard a station best and steers queued replies there. Receipts wait until the peer is
// known to accept them or they grow too old. A net in progress holds back mail and new file
// messages.
constexpr std::size_t kFsqPayloadLimit = kFsqServiceTextLimit;
constexpr auto kFileMessageLimit = std::chrono::nanoseconds(120'000'000'000);
constexpr auto kMailRepeatWindow = std::chrono::nanoseconds(30'000'000'000);
constexpr auto kSteeringWindow = std::chrono::nanoseconds(1'800'000'000'000);
// One nanosecond short of ten minutes and compared inclusively, so a receipt exactly ten minutes
// old has expired.
constexpr auto kReceiptLife = std::chrono::nanoseconds(599'999'999'999);
constexpr std::size_t kPendingReceiptsBound = 32;

// The values are compared with the index of the mail message variant, so their order must follow
// the order of its alternatives. Moving one without the other would, for example, steer the wrong
// kind of reply.
enum MailKind : std::size_t {
  kAnnounce = 0,
  kQuery = 1,
  kEnumerate = 2,
  kFetch = 3,
  kDeliver = 4,
  kAck = 5,
  kDeposit = 6,
  kDepositAck = 7,
  kDeliveredNotice = 8,
};

std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

// When the map is full, a new key empties it entirely, with no search for the oldest entry. With a
// bound of 128, the 129th station leaves a map of one; an update to a known key drops nothing.
template <typename Map>
void store_bounded(Map& map, const std::string& key, typename Map::mapped_type value, std::size_t most) {
  if (map.size() >= most && !map.contains(key)) map.clear();
  map[key] = std::move(value);
}

}  // namespace

// ---- Files ----

void FsqEngine::Impl::settle_file_message(ZvkFileTxOutcome outcome, TimePoint now) {
  // Safe to call with nothing in flight. The manager is told before the record is cleared, because
  // the intent number is read from it.
  if (!file_in_flight) return;
  if (files) files_at_work().on_tx_outcome(file_in_flight->intent, outcome, now);
  file_in_flight.reset();
}

// Empties the manager's list of recalled intents. The message is settled as withdrawn when it is
// the one in flight, not yet on the air, and the session agrees to cancel; other recalls are used
// up with no effect. The caller must have checked that the manager exists.
void FsqEngine::Impl::take_recalled_intents(TimePoint now) {
  while (const auto intent = files->poll_recalled_intent()) {
    if (file_in_flight && file_in_flight->intent == *intent && !file_in_flight->on_air &&
        session->cancel(file_in_flight->message_id)) {
      settle_file_message(ZvkFileTxOutcome::withdrawn, now);
    }
  }
}

// Calls that give the manager something to do go through here, so that the idle gate does not skip
// the next pass. Plain reads such as snapshots use the pointer directly and leave the gate alone.
transport::ZvkFileTransferManager& FsqEngine::Impl::files_at_work() {
  return files_idle.wake(*files);
}

void FsqEngine::Impl::service_zvk_files(TimePoint now) {
  if (!files) return;
  // A listening station's turns mostly find the manager with nothing to do:
  // such a pass would only note its time, so it is left out (and the slots
  // not read for it) until something is given to the manager.
  if (!files_idle.runs(now, *files)) return;
  run_zvk_file_pass(now);
  // Told after the pass, so that the gate judges the state the pass left behind.
  files_idle.passed(*files);
}

// Settles or waits for the message in flight before asking for a new one, so at most one file
// message is with the session. That bounds the channel time a transfer can claim ahead of other
// traffic.
void FsqEngine::Impl::run_zvk_file_pass(TimePoint now) {
  const bool net = net_mode.value_or(false);
  // A net counts as a busy channel even when all slots are quiet.
  const bool busy = transmitting || any_slot_busy() || net;
  files->service(now, busy);
  take_recalled_intents(now);
  if (net) {
    if (!file_in_flight) return;
    // During a net a waiting data message is pulled back. Other file messages stay queued, and the
    // time limit below still applies to them.
    if (file_in_flight->carries_data && !file_in_flight->on_air && session->cancel(file_in_flight->message_id)) {
      settle_file_message(ZvkFileTxOutcome::withdrawn, now);
      return;
    }
  }
  if (file_in_flight) {
    if (file_in_flight->on_air) return;
    // After 120 s in the queue the message is given up as failed. If the session will not cancel
    // it, it is taken to be on the air and is left for its transmit outcome to settle.
    if (now - file_in_flight->queued_at > kFileMessageLimit) {
      if (session->cancel(file_in_flight->message_id)) {
        settle_file_message(ZvkFileTxOutcome::failed, now);
      } else {
        file_in_flight->on_air = true;
      }
    }
    return;
  }
  if (net) return;
  const auto action = files->poll_tx_action();
  if (!action) return;
  const auto text = fl::encode_zvk_file_fsq(action->message, kFsqPayloadLimit);
  if (!text) {
    // The manager hears of the failure at once; the intent was already taken from it and would
    // otherwise stay unanswered. A refused enqueue below is reported the same way.
    files->on_tx_outcome(action->intent_id, ZvkFileTxOutcome::failed, now);
    return;
  }
  SendRequest request;
  request.destination = action->peer;
  request.text = *text;
  std::string id = session->enqueue(request);
  if (id.empty()) {
    files->on_tx_outcome(action->intent_id, ZvkFileTxOutcome::failed, now);
    return;
  }
  // Whether it carries file data is noted now, because the net check above no longer has the
  // message itself to look at.
  file_in_flight = FileMessageInFlight{action->intent_id, std::move(id), now, false,
                                       std::holds_alternative<transport::ZvkFileData>(action->message)};
}

// Returns the transfer number, or 0 with a reason in error when the caller passed one. The checks
// that need no reading of the file come first, so a bad address or an empty file is refused before
// the digest is worked out.
std::uint64_t FsqEngine::send_zvk_file(const std::string& destination,
                                       std::shared_ptr<transport::IZvkFileSource> source, const std::string& name,
                                       const std::string& media_type, std::string* error) {
  auto refuse = [&](const char* why) -> std::uint64_t {
    if (error) *error = why;
    return 0;
  };
  Impl& m = *impl_;
  if (!m.files) return refuse("the reliable file service is not available");
  if (!is_fsq_wire_safe_station(destination)) return refuse("the destination is not an FSQ wire station address");
  if (!source) return refuse("no file source");
  const std::uint64_t size = source->size();
  if (size == 0) return refuse("the file is empty");

  transport::ZvkFileManifest manifest;
  manifest.object_id = 0;
  manifest.version = 1;
  manifest.file_name = name.empty() ? std::string("tandrel-file.bin") : name;
  manifest.media_type = media_type;
  manifest.file_size = size;
  manifest.digest_algorithm = 1;
  manifest.burst_blocks = 16;
  manifest.feature_flags = 0;
  manifest.reserved32 = 0;

  // The block size follows the mode in use now, and the block count below follows from it. A size
  // of 0 means the mode leaves no room for file data.
  manifest.block_size = fsq_file_block_bytes(fsq_mode_for(m.options.speed, m.options.lanes));
  if (manifest.block_size == 0) return refuse("the bearer payload limit leaves no room for file blocks");
  const auto count = transport::zvk_file_block_count_for(size, manifest.block_size);
  if (!count) return refuse("the file cannot be described in blocks");
  manifest.block_count = *count;

  if (!transport::zvk_file_source_digest(*source, manifest.sha256)) return refuse("the local file could not be read");
  // Derived from the digest, so it has to wait until the file has been read; the 0 set above is a
  // placeholder. The source is moved into the manager just after this, so everything that reads it
  // here must come before.
  manifest.object_id = transport::ax25::tdn2_transfer_identity(manifest.sha256, size, destination, manifest.file_name);

  std::string reason;
  const std::uint64_t id = m.files_at_work().send_file(destination, std::move(source), manifest, &reason);
  if (id == 0) {
    if (error) *error = reason.empty() ? std::string("the transfer was refused") : reason;
    return 0;
  }
  return id;
}

bool FsqEngine::pause_zvk_file(std::uint64_t transfer_id) {
  if (!impl_->files || !impl_->files_at_work().pause_transfer(transfer_id)) return false;
  // Pausing may recall an intent whose message is still queued in the session. Taking it back now
  // keeps it from going out after the pause.
  impl_->take_recalled_intents(std::chrono::steady_clock::now());
  return true;
}

bool FsqEngine::resume_zvk_file(std::uint64_t transfer_id) {
  return impl_->files && impl_->files_at_work().resume_transfer(transfer_id);
}

bool FsqEngine::cancel_zvk_file(std::uint64_t transfer_id) {
  if (!impl_->files || !impl_->files_at_work().cancel_transfer(transfer_id)) return false;
  const auto now = std::chrono::steady_clock::now();
  impl_->take_recalled_intents(now);
  // The extra pass lets the manager act on the cancellation right away and not at the next turn.
  impl_->service_zvk_files(now);
  return true;
}

void FsqEngine::abandon_zvk_files() {
  if (impl_->files) impl_->files_at_work().abandon_all();
}

bool FsqEngine::poll_zvk_file_event(transport::ZvkFileTransferEvent& out) {
  return impl_->files && impl_->files->poll_event(out);
}

std::vector<transport::ZvkFileTransferSnapshot> FsqEngine::zvk_file_transfers() const {
  return impl_->files ? impl_->files->snapshots() : std::vector<transport::ZvkFileTransferSnapshot>{};
}

// Empty has two meanings: nothing was heard from the station, or the head that heard it has no
// named mode. Names are lowercased as they were when stored.
std::optional<FsqMode> FsqEngine::zvk_file_rx_mode(std::string_view station) const {
  const auto it = impl_->zvk_file_rx_modes.find(engine::ascii_lower(station));
  return it == impl_->zvk_file_rx_modes.end() ? std::nullopt : it->second;
}

void FsqEngine::settle_zvk_files() {
  if (impl_->files) impl_->files_at_work().settle_store();
}

// ---- Mail ----

std::optional<double> FsqEngine::Impl::mail_copy_misfit(const transport::InboundMessage& message,
                                                        std::string_view envelope, std::uint64_t head,
                                                        std::optional<double> duration) const {
  if (!duration) return std::nullopt;
  // Rebuilds the frame as it was sent, with ":00" standing for the colon and two check digits and
  // a space for the trigger, so that its length can be set against the time it took.
  const std::string frame = message.source + ":00" + message.destination + " " + std::string(envelope);
  return session->speed_misfit(head, frame, *duration);
}

namespace {

// Moves a station's entry to another head when the same envelope fits that head's speed strictly
// better. A stored misfit of 0.30 gives way to 0.12, but an equal 0.30 changes nothing, and
// neither does a copy whose misfit is unknown.
bool note_better_mail_copy(std::map<std::string, FsqEngine::Impl::MailHeardHead>& map, const std::string& station,
                           std::uint64_t hash, std::optional<double> misfit, std::uint64_t head) {
  const auto it = map.find(station);
  if (it == map.end() || it->second.hash != hash || !it->second.misfit || !misfit || !(*misfit < *it->second.misfit)) {
    return false;
  }
  it->second.misfit = misfit;
  it->second.head = head;
  return true;
}

}  // namespace

// The first copy of an envelope goes to the mail manager. Later copies within 30 s stop here,
// though a first-hand one can still correct which head the replies should use.
void FsqEngine::Impl::ingest_zvk_mail_envelope(const transport::InboundMessage& message, std::string_view envelope,
                                               const std::string& origin, TimePoint now, std::uint64_t head,
                                               std::optional<double> duration) {
  if (!mail || origin.empty()) return;
  const std::string key = origin + '\x1F' + message.destination + '\x1F' + std::string(envelope);
  const std::uint64_t hash = std::hash<std::string>{}(key);
  while (!recent_zvk_mail_envelopes.empty() && now - recent_zvk_mail_envelopes.front().second > kMailRepeatWindow) {
    recent_zvk_mail_envelopes.pop_front();
  }
  // A relayed copy says which head hears the relay, not the author, so it must not steer replies
  // to the author.
  const bool first_hand = engine::equals_ignore_case(origin, message.source);
  const std::string station = engine::ascii_lower(origin);
  for (const auto& entry : recent_zvk_mail_envelopes) {
    if (entry.first != hash) continue;
    if (first_hand) {
      const std::optional<double> misfit = mail_copy_misfit(message, envelope, head, duration);
      const bool mail_better = note_better_mail_copy(mail_heard_heads, station, hash, misfit, head);
      // Both maps are updated before the results are combined; putting the calls inside the ||
      // would skip this one whenever the first succeeded.
      const bool fetch_better = note_better_mail_copy(fetch_heard_heads, station, hash, misfit, head);
      if (mail_better || fetch_better) {
        const auto answer_head = session->automatic_answer_head(head);
        if (auto q = queued_mail_replies.find(station); q != queued_mail_replies.end()) {
          for (const QueuedMailReply& r : q->second) {
            // Deliveries follow the head that heard the fetch, other replies the head that last
            // heard any mail from the station.
            if (r.delivery ? fetch_better : mail_better) session->retarget_reply(r.message_id, answer_head);
          }
        }
      }
    }
    return;
  }
  // Noted before decoding, so an envelope that cannot be decoded is tried once per window, not
  // once per head.
  recent_zvk_mail_envelopes.emplace_back(hash, now);
  const auto decoded = fl::decode_zvk_mail_fsq(envelope);
  if (!decoded) return;
  if (first_hand) {
    const MailHeardHead heard{head, now, hash, mail_copy_misfit(message, envelope, head, duration)};
    store_bounded(mail_heard_heads, station, heard, 128);
    if (decoded->index() == kFetch) store_bounded(fetch_heard_heads, station, heard, 128);
  }
  std::string destination = message.destination;
  // With the switch on, a query to a group we subscribe to is handled as if sent to "allcall".
  // Groups are compared in normalized form, and a query to any other group keeps its destination.
  if (const auto group = canonical_group_from_fsq(destination);
      group && options.group_query_switch && decoded->index() == kQuery) {
    const std::string g = normalize_callsign(*group);
    for (const std::string& mine : options.subscribed_groups) {
      if (normalize_callsign(mine) == g) {
        destination = "allcall";
        break;
      }
    }
  }
  if (decoded->index() == kQuery) {
    transport::zvk_mail_note_query(undirected_query_stations, destination, origin, options.callsign);
  }
  // The service pass straight after lets an answer to this frame be queued without waiting for the
  // next tick.
  mail->on_frame(origin, destination, *decoded, now, wall_now());
  service_zvk_mail(now);
}

// Limits custody offers for other people's letters by the number of different recipients in one
// pass. With three recipients already allowed, a fourth asks the session about 4, while a further
// letter for one of the three asks about 3. Letters of our own skip the count unless they were
// deposited with us.
bool FsqEngine::Impl::offer_gate(const transport::ZvkMailCustodyRecord& record, bool deposited) {
  if (!deposited && transport::callsign_base(record.origin) == transport::callsign_base(options.callsign)) return true;
  std::uint64_t n = offer_gate_addressees.size();
  if (!offer_gate_addressees.contains(record.final_recipient)) ++n;
  if (!session->custody_for_others_permitted(last_tick, n)) return false;
  offer_gate_addressees.insert(record.final_recipient);
  return true;
}

void FsqEngine::Impl::service_zvk_mail(TimePoint now) {
  if (!mail || net_mode.value_or(false)) return;
  const bool slot_busy = any_slot_busy();
  // The first flag includes our own sending, the last one covers just what is heard in the slots,
  // so the manager can tell the two apart.
  mail->channel_busy(transmitting || slot_busy, now, slot_busy);
  mail->tick(now, wall_now());

  std::vector<ZvkMailAction> actions =
      transport::zvk_mail_take_actions(*mail, undirected_query_stations, answer_gate, held_mail_answers,
                                       options.callsign, std::chrono::seconds(options.mail_answer_gate.valid_s), now);
  for (ZvkMailAction& a : actions) {
    if (a.station.empty()) continue;
    const auto text = fl::encode_zvk_mail_fsq(a.message, kFsqPayloadLimit);
    if (!text) continue;
    SendRequest request;
    request.destination = a.station;
    request.text = *text;
    const std::size_t kind = a.message.index();
    const std::string station = engine::ascii_lower(a.station);
    // Announcements and deposits start an exchange, so they are not steered. Other kinds go back
    // on the head that heard the station, as long as that was within the last 30 minutes.
    if (options.answer_steering && kind != kAnnounce && kind != kDeposit) {
      const auto& map = kind == kDeliver ? fetch_heard_heads : mail_heard_heads;
      if (const auto it = map.find(station); it != map.end() && now - it->second.heard_at <= kSteeringWindow) {
        request.head = session->automatic_answer_head(it->second.head);
      }
    }
    std::string mail_id;
    if (const auto* f = std::get_if<transport::ZvkMailFetch>(&a.message)) {
      mail_id = f->message_id;
      // A newer fetch for the same letter replaces the one still queued, so the letter is not
      // asked for twice.
      if (const auto it = queued_fetches.find(mail_id); it != queued_fetches.end()) {
        session->cancel(it->second);
        queued_fetches.erase(it);
      }
    } else if (const auto* d = std::get_if<transport::ZvkMailDeliver>(&a.message)) {
      mail_id = d->message_id;
    } else if (const auto* dep = std::get_if<transport::ZvkMailDeposit>(&a.message)) {
      mail_id = dep->message_id;
    }

    auto own_headline = [&](const std::vector<transport::ZvkMailHeadline>& lines) {
      return std::any_of(lines.begin(), lines.end(), [&](const transport::ZvkMailHeadline& h) {
        return transport::zvk_mail_origin_is(h.origin, options.callsign);
      });
    };
    std::string id;
    bool sent = true;
    // How the message enters the session depends on whose traffic it is. An exchange marked as
    // charged comes first; letters and headlines of our own go as ordinary sends, and those
    // carried for others as automatic or charged traffic.
    if (a.charged_exchange) {
      id = session->enqueue_charged_exchange(request);
    } else if (const auto* an = std::get_if<transport::ZvkMailAnnounce>(&a.message)) {
      id = own_headline(an->headlines) ? session->enqueue(request) : session->enqueue_automatic(request, true);
    } else if (const auto* en = std::get_if<transport::ZvkMailEnumerate>(&a.message)) {
      id = own_headline(en->headlines) ? session->enqueue(request) : session->enqueue_automatic(request, true);
    } else if (const auto* d = std::get_if<transport::ZvkMailDeliver>(&a.message)) {
      id = transport::zvk_mail_origin_is(d->origin, options.callsign) ? session->enqueue(request)
                                                                        : session->enqueue_charged_exchange(request);
    } else if (const auto* ack = std::get_if<transport::ZvkMailDepositAck>(&a.message)) {
      // Only refusals of a deposit are rate limited, and only while automatic traffic is bounded.
      // The limiter is asked last, so an accepting answer does not use up a permit.
      if (session->automatic_traffic_bounds() && !ack->accepted && !decline_limiter.permit(a.station, now)) {
        sent = false;
      } else {
        id = session->enqueue_automatic(request, true);
      }
    } else if (kind == kDeliveredNotice) {
      id = session->enqueue_charged_exchange(request);
    } else {
      id = session->enqueue(request);
    }
    if (!sent || id.empty()) continue;
    // Steered replies are remembered so that a better copy heard later can move them to another
    // head. The lists hold 8 replies per station, the oldest dropped first, and a 129th station
    // empties the map.
    if (request.head) {
      if (queued_mail_replies.size() >= 128 && !queued_mail_replies.contains(station)) queued_mail_replies.clear();
      auto& list = queued_mail_replies[station];
      if (list.size() >= 8) list.erase(list.begin());
      list.push_back({id, kind == kDeliver});
    }
    // withdraw_letter finds the session's message through this list. Once 256 entries have pushed
    // a letter out, cancelling it here no longer reaches a message still queued.
    if ((kind == kDeliver || kind == kDeposit) && !mail_id.empty()) {
      if (queued_letters.size() >= 256) queued_letters.pop_front();
      queued_letters.emplace_back(mail_id, id);
    }
    if (kind == kFetch) {
      // With 64 fetches on record, a new letter makes room by forgetting one. The forgotten
      // message stays queued in the session, but a later fetch for that letter can no longer
      // replace it.
      if (queued_fetches.size() > 63 && !queued_fetches.contains(mail_id)) queued_fetches.erase(queued_fetches.begin());
      queued_fetches[mail_id] = id;
    }
  }
  // The recipient count of offer_gate covers a single pass, so it starts again from none.
  offer_gate_addressees.clear();
  while (auto e = mail->poll_event()) {
    // If nobody polls, the oldest event is lost once 256 are waiting.
    if (mail_events.size() >= 256) mail_events.pop_front();
    mail_events.push_back(std::move(*e));
  }
}

bool FsqEngine::Impl::withdraw_letter(const std::string& mail_id) {
  bool any = false;
  for (auto it = queued_letters.begin(); it != queued_letters.end();) {
    if (it->first == mail_id) {
      // The cancel stands on the left of the || so that it runs for each queued copy, even after
      // one has succeeded.
      any = session->cancel(it->second) || any;
      it = queued_letters.erase(it);
    } else {
      ++it;
    }
  }
  return any;
}

bool FsqEngine::park_mail(const transport::ZvkMailCustodyRecord& record) {
  return impl_->mail && impl_->mail->park(record);
}

bool FsqEngine::deposit_mail(const transport::ZvkMailCustodyRecord& record, const std::string& custodian) {
  if (!impl_->mail || !is_fsq_wire_safe_station(custodian)) return false;
  return impl_->mail->deposit(record, custodian);
}

std::vector<std::string> FsqEngine::pending_mail_confirmations() const {
  return impl_->mail ? impl_->mail->pending_delivery_confirmations() : std::vector<std::string>{};
}

std::optional<transport::ZvkMailHeadlineNote> FsqEngine::mail_headline_outcome(const std::string& mail_id) const {
  return impl_->mail ? impl_->mail->headline_outcome(mail_id) : std::nullopt;
}

void FsqEngine::mail_body_transfer_started(const std::string& mail_id) {
  if (impl_->mail) impl_->mail->body_transfer_started(mail_id);
}

void FsqEngine::rebind_mail_body(const std::string& mail_id, std::uint32_t object_id, std::uint32_t body_size,
                                 const transport::ZvkMailBodyDigest& fingerprint) {
  if (impl_->mail) impl_->mail->rebind_body(mail_id, object_id, body_size, fingerprint);
}

void FsqEngine::seed_mail_announce(const std::string& station, transport::ZvkWallTime last) {
  // Both clocks are passed because the stored time is wall time, while the manager's other calls
  // run on the steady clock.
  if (impl_->mail) impl_->mail->seed_last_announce(station, last, std::chrono::steady_clock::now(), wall_now());
}

void FsqEngine::seed_mail_receipt(const std::string& mail_id, transport::ZvkWallTime wall) {
  if (impl_->mail) impl_->mail->seed_receipt(mail_id, wall);
}

bool FsqEngine::poll_zvk_mail_event(transport::ZvkMailEvent& out) {
  if (impl_->mail_events.empty()) return false;
  out = std::move(impl_->mail_events.front());
  impl_->mail_events.pop_front();
  return true;
}

std::vector<transport::ZvkMailHoldingSnapshot> FsqEngine::mail_holdings() const {
  return impl_->mail ? impl_->mail->holdings() : std::vector<transport::ZvkMailHoldingSnapshot>{};
}

std::vector<transport::ZvkMailDepositSnapshot> FsqEngine::mail_deposits() const {
  return impl_->mail ? impl_->mail->deposit_holdings() : std::vector<transport::ZvkMailDepositSnapshot>{};
}

bool FsqEngine::send_mail_query(const std::string& target) {
  Impl& m = *impl_;
  if (!m.mail) return false;
  const std::string t = normalize_callsign(target);
  // Three kinds of target are taken: a station address, "allcall", or a group that we subscribe to
  // ourselves. A valid group name we do not subscribe to is refused.
  bool accepted = is_fsq_wire_safe_station(t) || t == "allcall";
  if (!accepted && is_canonical_group_name(t) && fsq_group_destination(t)) {
    for (const std::string& g : m.options.subscribed_groups) accepted = accepted || normalize_callsign(g) == t;
  }
  if (!accepted) return false;
  const auto now = std::chrono::steady_clock::now();
  m.mail->send_query(t, now);
  m.service_zvk_mail(now);
  return true;
}

void FsqEngine::mail_body_received(const std::string& mail_id, const std::string& sender) {
  if (!impl_->mail) return;
  const auto now = std::chrono::steady_clock::now();
  impl_->mail->body_received(mail_id, now, wall_now(), sender);
  impl_->service_zvk_mail(now);
}

void FsqEngine::respond_mail_deposit(const std::string& mail_id, bool accept, std::uint32_t reason) {
  if (!impl_->mail) return;
  const auto now = std::chrono::steady_clock::now();
  impl_->mail->respond_deposit(mail_id, accept, now, wall_now(), reason);
  impl_->service_zvk_mail(now);
}

void FsqEngine::confirm_mail_delivery(const std::string& mail_id, bool accept) {
  if (!impl_->mail) return;
  const auto now = std::chrono::steady_clock::now();
  impl_->mail->confirm_delivery(mail_id, accept, now, wall_now());
  impl_->service_zvk_mail(now);
}

bool FsqEngine::nudge_mail(const std::string& mail_id) {
  // Zero is the one code for success, so missing mail, which nudge_mail_result reports as 1, also
  // comes out as false.
  return impl_->mail && nudge_mail_result(mail_id, transport::ZvkMailNudgeBy::by_service) == 0;
}

std::uint8_t FsqEngine::nudge_mail_result(const std::string& mail_id, transport::ZvkMailNudgeBy by) {
  if (!impl_->mail) return 1;
  const auto now = std::chrono::steady_clock::now();
  const std::uint8_t code = impl_->mail->nudge_result(mail_id, now, by);
  impl_->service_zvk_mail(now);
  return code;
}

bool FsqEngine::cancel_mail(const std::string& mail_id) {
  if (!impl_->mail) return false;
  const bool cancelled = impl_->mail->cancel(mail_id);
  // Both steps run before their results are combined, so a letter the manager has cancelled is
  // also pulled from the session's queue.
  const bool withdrawn = impl_->withdraw_letter(mail_id);
  return cancelled || withdrawn;
}

bool FsqEngine::stop_mail(const std::string& mail_id) {
  if (!impl_->mail) return false;
  const bool stopped = impl_->mail->stop_delivery(mail_id);
  bool withdrawn = false;
  // A queued copy is withdrawn only while the manager still holds the letter, unlike cancel_mail,
  // which withdraws it regardless.
  if (impl_->mail->holds(mail_id)) withdrawn = impl_->withdraw_letter(mail_id);
  return stopped || withdrawn;
}

void FsqEngine::test_ingest_mail_envelope(const transport::InboundMessage& message, std::string_view envelope,
                                          const std::string& origin, TimePoint now) {
  impl_->ingest_zvk_mail_envelope(message, envelope, origin, now, 0, std::nullopt);
}

void FsqEngine::test_receive_inbound(std::size_t head, const transport::InboundMessage& message, TimePoint now) {
  Impl& m = *impl_;
  // An unknown head falls back to 0 so that the message still takes the full receive path.
  if (head >= m.heads.size()) head = 0;
  NativeMultiHeadReceiver::HeadEvent e;
  e.head = head;
  e.event = message;
  m.handle_inbound(head, message, e, now);
}

// ---- Receipts ----

std::optional<SendRequest> FsqEngine::Impl::receipt_request(const PendingReceipt& pending) const {
  // Empty when the receipt does not fit the payload limit; callers then treat it like a refused
  // send. The stored hops make the receipt take the route it was first given.
  const auto text = fl::encode_zvk_receipt_fsq(pending.receipt, kFsqPayloadLimit);
  if (!text) return std::nullopt;
  SendRequest request;
  request.destination = pending.station;
  request.text = *text;
  request.route.hops = pending.hops;
  request.role = MessageRole::automatic;
  return request;
}

// True means the receipt was queued for sending or is waiting for news of the peer, not that it
// went out. A peer known to refuse receipts (2) gets none, a willing one (1) is sent to now, and
// an unknown one has its receipt held.
bool FsqEngine::send_receipt(const std::string& station, const transport::ZvkReceipt& receipt,
                             const MessageRoute& route) {
  Impl& m = *impl_;
  const std::string to = normalize_callsign(station);
  // Receipts go to one other station, so our own callsign and "allcall" are turned away.
  if (to.empty() || to == normalize_callsign(m.options.callsign) || to == "allcall") return false;
  if (!transport::zvk_receipt_valid(receipt)) return false;
  Impl::PendingReceipt pending{to, receipt, route.hops, m.last_tick};
  switch (m.session->coordinator().peer_receipts(to)) {
    case 2:
      return false;
    case 1: {
      const auto request = m.receipt_request(pending);
      return request && !m.session->enqueue_automatic(*request, false).empty();
    }
    default:
      // A full waiting list refuses the newcomer, so receipts already promised are not pushed out.
      if (m.pending_receipts.size() >= kPendingReceiptsBound) return false;
      m.pending_receipts.push_back(std::move(pending));
      return true;
  }
}

void FsqEngine::Impl::service_pending_receipts(TimePoint now) {
  // Every tick comes here; a new queue for an empty one would cost two
  // allocations a tick for a station that has nothing waiting.
  if (pending_receipts.empty()) return;
  std::deque<PendingReceipt> kept;
  for (PendingReceipt& p : pending_receipts) {
    const auto& coordinator = session->coordinator();
    if (coordinator.peer_receipts(p.station) == 2) continue;
    if (coordinator.peer_receipts_capable(p.station)) {
      // When encoding or the enqueue fails, the receipt falls through to the age check and is
      // tried again next tick, until it is too old.
      const auto request = receipt_request(p);
      if (request && !session->enqueue_automatic(*request, false).empty()) continue;
    }
    if (now - p.queued_at <= kReceiptLife) kept.push_back(std::move(p));
  }
  // The kept ones are in their old order, so the receipt that has waited longest is still tried
  // first.
  pending_receipts = std::move(kept);
}

bool FsqEngine::poll_receipt_observation(ReceiptObservation& out) {
  if (impl_->receipt_observations.empty()) return false;
  out = std::move(impl_->receipt_observations.front());
  impl_->receipt_observations.pop_front();
  return true;
}

}  // namespace tandrel
