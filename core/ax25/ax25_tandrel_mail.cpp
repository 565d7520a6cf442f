// Custody mail over AX.25: the custody manager's messages in TDN2 packets
// of type 26, its actions under the automatic-transmission budget, the gate
// that decides whether a letter may be offered now, and the host's requests.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/zvk_mail_adapter.h"
#include "core/station/callsign.h"

namespace tandrel::transport::ax25 {

namespace {

// Carries custody mail between the radio link, the custody manager and the host. A received packet
// is decoded and given to the manager; a pump pass then steps the manager, takes out its actions,
// holds some answers back and sends the rest. Sending settles the airtime first and queues the
// frame after. The pump also moves the manager's events into a bounded queue that the host polls.
// Host calls take the endpoint mutex, while the Impl members here do not take it and rely on their
// caller holding it. Several host calls run the pump before returning; the others leave their
// effect to a later pass.
constexpr std::size_t kMailEventLimit = 256;
constexpr std::size_t kUndirectedSenderLimit = 256;
constexpr std::size_t kQueuedFetchLimit = 64;
constexpr std::size_t kLetterFrameLimit = 256;
// The length of the announcement the gate reserves airtime for, per recipient.
constexpr std::uint64_t kMailGateAnnounceBytes = 330;
// The value is one nanosecond short of five seconds and is compared with <=, so a pause of exactly
// five seconds already counts as quiet.
constexpr auto kMailFileDataQuiet = std::chrono::nanoseconds(4'999'999'999);

// Custody expiry and receipts are wall-clock matters: the host's clock is
// read where the manager needs it.
ZvkWallTime mail_wall_now() { return std::chrono::system_clock::now(); }

// An empty list gives false, so an announcement without headlines is charged like one for other
// stations' letters.
bool mail_lists_own_letter(const std::vector<ZvkMailHeadline>& headlines, std::string_view own) {
  return std::any_of(headlines.begin(), headlines.end(),
                     [&](const ZvkMailHeadline& h) { return zvk_mail_origin_is(h.origin, own); });
}

// How an action's airtime is settled: none leaves the budget alone, record counts the airtime but
// sends regardless, and charge sends only if the budget grants it. The two decline values do the
// same after the decline limiter has let the refusal through.
enum class MailBudget : std::uint8_t { none, record, charge, decline_record, decline_charge };

// The order of the tests matters. An action marked charged_exchange is settled first, so even an
// announcement of this station's own letter is then recorded instead of being free. With bounds
// false a refused deposit is treated like an accepted one and does not meet the decline limiter.
MailBudget mail_budget_of(const ZvkMailAction& a, std::string_view own, bool bounds) {
  const auto* ack = std::get_if<ZvkMailDepositAck>(&a.message);
  const bool decline = ack != nullptr && !ack->accepted && bounds;
  if (a.charged_exchange) return decline ? MailBudget::decline_record : MailBudget::record;
  if (const auto* an = std::get_if<ZvkMailAnnounce>(&a.message)) {
    return mail_lists_own_letter(an->headlines, own) ? MailBudget::none : MailBudget::charge;
  }
  if (const auto* en = std::get_if<ZvkMailEnumerate>(&a.message)) {
    return mail_lists_own_letter(en->headlines, own) ? MailBudget::none : MailBudget::charge;
  }
  if (const auto* d = std::get_if<ZvkMailDeliver>(&a.message)) {
    // Delivering another station's letter is counted but not held up by the budget; delivering
    // one's own costs nothing.
    return zvk_mail_origin_is(d->origin, own) ? MailBudget::none : MailBudget::record;
  }
  if (ack != nullptr) return decline ? MailBudget::decline_charge : MailBudget::charge;
  if (std::holds_alternative<ZvkMailDeliveredNotice>(a.message)) return MailBudget::record;
  return MailBudget::none;
}

}  // namespace

// ---- receiving ----

void Ax25TandrelEndpoint::Impl::process_zvk_mail(const Ax25Candidate& c) {
  // Decodes one received mail packet, notes who sent an undirected query, and hands the message to
  // the manager. The notes must be made before the pump at the end, because the answer may come
  // out in that same pass and is recognised by them.
  if (!zvk_mail || c.source.empty()) return;
  ZvkMailMessage message;
  if (!decode_zvk_mail_tdn2(packet_view_of(c), message)) return;

  std::string address = c.to_local ? own_address : lower_copy(c.destination);
  const bool query = std::holds_alternative<ZvkMailQuery>(message);
  // A query to a subscribed group is presented to the manager as one to allcall, provided the
  // configuration lets undirected queries be answered. It then also counts as undirected below, so
  // its answer is spaced like any other.
  if (query && valid_tdn2_group_name(c.destination) && config.mail_answer_gate.answer_undirected &&
      std::any_of(config.subscribed_groups.begin(), config.subscribed_groups.end(),
                  [&](const std::string& g) { return equals_ci(g, c.destination); })) {
    address = "allcall";
  }
  if (query) {
    const std::string sender = lower_copy(c.source);
    if (address.empty() || address == "allcall") {
      // At the limit the whole set is forgotten. Answers to the forgotten senders are then sent
      // without spacing, which costs order on the channel but keeps the memory bounded.
      if (undirected_query_senders.size() >= kUndirectedSenderLimit) undirected_query_senders.clear();
      undirected_query_senders.insert(sender);
    } else if (c.to_local) {
      // A later query sent directly to this station cancels the note, so its answer goes out
      // without waiting. A query directed at some other station changes nothing here.
      undirected_query_senders.erase(sender);
    }
  }
  zvk_mail->on_frame(c.source, address, message, service_time, mail_wall_now());
  pump_zvk_mail(service_time);
}

// ---- the pump ----

std::optional<std::string> Ax25TandrelEndpoint::Impl::mail_held_by_file_exchange() const {
  // Three results must be told apart: a callsign when the file manager awaits that peer, an empty
  // string when file data was heard lately but no peer is named, and nullopt when nothing holds
  // the mail. Test the optional itself, not whether the text is empty.
  if (!zvk_mail || !zvk_files) return std::nullopt;
  if (auto peer = zvk_files->awaiting_response_peer()) return peer;
  if (zvk_file_data_heard_at && service_time - *zvk_file_data_heard_at <= kMailFileDataQuiet) return std::string();
  return std::nullopt;
}

// One pass runs in a fixed order: report the channel, step the manager, stop if an exchange is
// under way, collect actions, release held answers, send, and collect events. While automatic
// traffic is held, none of this happens.
void Ax25TandrelEndpoint::Impl::pump_zvk_mail(SteadyTime now) {
  if (!zvk_mail || automatic_traffic_held) return;
  // An idle file manager awaits nothing: it has sent and queued nothing.
  const bool file_busy =
      zvk_files && ((zvk_file_data_heard_at && now - *zvk_file_data_heard_at <= kMailFileDataQuiet) ||
                    (!zvk_files_idle.idle() && zvk_files->awaiting_response()));
  const bool asking = !questions.empty();
  const bool busy = asking || file_busy || link.medium_busy();
  // The manager is told every pass whether the channel is busy and who made
  // it so; it weighs "another station" only while busy, so that reading (the
  // receiver's, under a lock its thread shares) is taken while busy alone.
  zvk_mail->channel_busy(busy, now, busy && link.heard_busy());
  // A station with no mail under way has nothing to step, poll or release:
  // the pass leaves it without reading the wall clock.
  const bool stepping = zvk_mail->tick_has_work() || !held_mail_answers.empty();
  // The step comes before the return for a busy exchange, so the manager's time goes on while its
  // actions wait to be polled.
  if (stepping) zvk_mail->tick(now, mail_wall_now());
  // A letter offered in the middle of a capability exchange or a file
  // exchange would collide with it; the manager keeps everything meanwhile.
  if (asking || file_busy) return;
  if (!stepping) {
    // The set counts recipients the offer gate has passed since the last clearing. It is emptied
    // here and after sending, or the gate would go on reserving airtime for old offers.
    offered_recipients.clear();
    return;
  }

  std::vector<ZvkMailAction> pass;
  while (auto a = zvk_mail->poll_action()) {
    if (std::holds_alternative<ZvkMailEnumerate>(a->message)) {
      // The set holds lower-case names, so the station must be lowered before the lookup.
      const auto asker = undirected_query_senders.find(lower_copy(a->station));
      if (asker != undirected_query_senders.end()) {
        // Several custodians may answer one undirected query: the gate
        // spaces the answers so that they do not collide.
        undirected_query_senders.erase(asker);
        // The number of answers already waiting is passed to the gate with the request. If it
        // gives no release time, the answer is dropped: the continue below keeps it out of this
        // pass as well.
        const auto release = mail_answer_gate.admit(own_address, a->station, held_mail_answers.size(), now);
        if (release) held_mail_answers.push_back(HeldMailAnswer{std::move(*a), *release});
        continue;
      }
    }
    pass.push_back(std::move(*a));
  }
  // A negative setting is taken as zero, which keeps an answer only for a pass at exactly its
  // release time.
  const auto hold_window = std::chrono::seconds(std::max<std::int64_t>(mail_answer_gate.stale_after_s, 0));
  for (auto it = held_mail_answers.begin(); it != held_mail_answers.end();) {
    // A pass may come late, since the returns above skip this loop. With a release at 100 s and a
    // window of 30 s, the answer is sent by a pass from 100 s to 130 s inclusive, and dropped
    // unsent by a later one.
    if (it->release_at + hold_window < now) {
      it = held_mail_answers.erase(it);
    } else if (it->release_at > now) {
      ++it;
    } else {
      pass.push_back(std::move(it->action));
      it = held_mail_answers.erase(it);
    }
  }
  for (const ZvkMailAction& a : pass) {
    // An action without a station has nobody to go to and is skipped.
    if (!a.station.empty()) send_mail_action(a, now);
  }
  offered_recipients.clear();
  while (auto e = zvk_mail->poll_event()) {
    // If the host does not poll, the oldest event gives way to the newest.
    if (zvk_mail_events.size() >= kMailEventLimit) zvk_mail_events.pop_front();
    zvk_mail_events.push_back(std::move(*e));
  }
}

// Encodes the message, settles its airtime and queues it as a control frame. The encoded bytes are
// decoded again because the queue takes a packet view. True means that the frame was queued, not
// that it has been transmitted.
bool Ax25TandrelEndpoint::Impl::send_mail_action(const ZvkMailAction& a, SteadyTime now) {
  PacketBuffer encoded{};
  if (!encode_zvk_mail_tdn2(a.station, a.message, encoded)) return false;
  const std::size_t length = std::min<std::size_t>(encoded.length, kMaxPacketBytes);
  Tdn2PacketView view;
  if (!decode_tdn2_packet({encoded.bytes.data(), length}, view)) return false;

  const MailBudget budget = mail_budget_of(a, own_address, automatic_traffic_bounds);
  // The limiter is asked before any airtime is taken, so a refusal it holds back costs the budget
  // nothing.
  if ((budget == MailBudget::decline_record || budget == MailBudget::decline_charge) &&
      !decline_limiter.permit(a.station, now)) {
    return false;
  }
  bool charged = false;
  if (budget == MailBudget::record || budget == MailBudget::decline_record) {
    // Traffic that follows the operator's own decision goes anyway; its
    // airtime still counts against what automatic traffic may use later.
    if (automatic_tx_budget) {
      automatic_tx_budget->try_charge(
          AutomaticTxClass::answer,
          std::chrono::milliseconds(static_cast<std::int64_t>(automatic_airtime_ms(length))), now);
    }
  } else if (budget == MailBudget::charge || budget == MailBudget::decline_charge) {
    if (!charge_automatic(length, AutomaticTxClass::answer)) return false;
    // Remembered so that the airtime can be given back if the queue refuses the frame.
    charged = true;
  }

  const auto* fetch = std::get_if<ZvkMailFetch>(&a.message);
  if (fetch != nullptr) {
    // A new fetch of the same letter replaces one still waiting in the queue.
    if (const auto q = queued_fetches.find(fetch->message_id); q != queued_fetches.end()) {
      const auto t = tokens.find(q->second);
      // A frame already on the air is left to finish; only its entry in queued_fetches goes, and
      // the new fetch is queued behind it.
      if (t != tokens.end() && !scheduler->token_on_air(t->first)) {
        withdraw_token(t->first, t->second);
        tokens.erase(t);
      }
      queued_fetches.erase(q);
    }
  }
  TokenContext context;
  context.kind = kTokenControl;
  context.destination = lower_copy(a.station);
  if (!enqueue_tdn2(view, kPriorityControl, std::move(context))) {
    if (charged) refund_automatic(length, AutomaticTxClass::answer);
    return false;
  }
  // enqueue_tdn2 does not return the token, so it is read back from the counter. Nothing may take
  // another token between the two lines, or the fetch and letter records below would point at the
  // wrong frame.
  const std::uint64_t token = next_token - 1;
  if (fetch != nullptr) {
    // The entry given up at the limit is whichever comes first in the container, not necessarily
    // the oldest. Its frame stays queued and merely can no longer be replaced by a newer fetch.
    if (queued_fetches.size() >= kQueuedFetchLimit) queued_fetches.erase(queued_fetches.begin());
    queued_fetches[fetch->message_id] = token;
  } else if (const auto* d = std::get_if<ZvkMailDeliver>(&a.message)) {
    // Letter and token are paired so that withdraw_letter can find the frame. One letter may have
    // several pairs, and a frame whose pair was pushed out can no longer be withdrawn that way.
    if (letter_frames.size() >= kLetterFrameLimit) letter_frames.pop_front();
    letter_frames.emplace_back(d->message_id, token);
  } else if (const auto* dep = std::get_if<ZvkMailDeposit>(&a.message)) {
    if (letter_frames.size() >= kLetterFrameLimit) letter_frames.pop_front();
    letter_frames.emplace_back(dep->message_id, token);
  }
  return true;
}

// ---- the custody-offer gate ----

bool Ax25TandrelEndpoint::Impl::mail_offer_gate(const ZvkMailCustodyRecord& r, bool deposited) {
  // Decides whether a letter may be offered now. A letter whose origin has this station's base
  // callsign passes at once unless it was deposited here. The test for an empty base keeps two
  // unreadable callsigns from counting as equal.
  const std::string own_base = callsign_base(own_address);
  if (!deposited && !own_base.empty() && own_base == callsign_base(r.origin)) return true;
  if (automatic_transmissions_blocked) return false;
  if (!automatic_tx_budget) return true;
  const std::string recipient = lower_copy(r.final_recipient);
  {
    AutomaticTxBudget& b = *automatic_tx_budget;
    // The budget has a mutex of its own, held over both the sum and the comparison so that the
    // figures belong together.
    std::lock_guard lock(b.mutex);
    if (!b.automatic_unlimited) {
      // One announcement per distinct recipient must fit what is left.
      const std::uint64_t n = offered_recipients.size() + (offered_recipients.count(recipient) != 0 ? 0 : 1);
      // Two recipients already passed and a new third give n = 3, while a repeated recipient
      // leaves n at 2. If one announcement took 2000 ms, three would need 6000: with 5000 used of
      // 10000 the offer is refused, with 4000 used it just fits. The minimum of 1 keeps an
      // estimate of zero from passing a full budget.
      const std::uint64_t estimate = std::max<std::uint64_t>(automatic_airtime_ms(kMailGateAnnounceBytes) * n, 1);
      const auto used = b.sum_since(AutomaticTxBudget::Pool::automatic, service_time);
      // Negative counts are raised to zero before the cast, which would otherwise turn them into
      // huge unsigned numbers.
      if (static_cast<std::uint64_t>(std::max<std::int64_t>(used.count(), 0)) + estimate >
          static_cast<std::uint64_t>(std::max<std::int64_t>(b.automatic_allowance.count(), 0))) {
        return false;
      }
    }
  }
  // Passing the gate reserves nothing in the budget itself; only this set makes the next estimate
  // larger. The charge is made when the announcement is sent.
  offered_recipients.insert(recipient);
  return true;
}

// ---- withdrawing and depositing ----

bool Ax25TandrelEndpoint::Impl::withdraw_letter(const std::string& message_id) {
  // Takes back each queued frame of the letter that is not yet on the air. The pairs are removed
  // whether or not that succeeds, so a second call for the same letter finds nothing and returns
  // false.
  bool withdrawn = false;
  for (auto it = letter_frames.begin(); it != letter_frames.end();) {
    if (it->first != message_id) {
      ++it;
      continue;
    }
    const auto t = tokens.find(it->second);
    // The test for a frame on the air must come before withdraw_token, and the token is erased
    // last because withdraw_token still uses its context.
    if (t != tokens.end() && !scheduler->token_on_air(t->first) && withdraw_token(t->first, t->second)) {
      tokens.erase(t);
      withdrawn = true;
    }
    it = letter_frames.erase(it);
  }
  return withdrawn;
}

// A custodian that is not among the known peers is first asked for its capabilities, unless a
// question to it is already open or a transfer with it should not be disturbed.
void Ax25TandrelEndpoint::Impl::after_mail_deposit(const std::string& custodian) {
  const std::string c = lower_copy(custodian);
  if (peers.find(c) == peers.end()) {
    const bool quiet = config.extend_capability_wait_during_transfer && transfer_under_way_with(c);
    if (!quiet && questions.count(c) == 0) request_capability_packet(c, {}, false);
  }
  // The question survives an emergency stop while the deposit waits for it.
  if (const auto q = questions.find(c); q != questions.end()) q->second.mail_waits = true;
}

// ---- public members ----

bool Ax25TandrelEndpoint::park_mail(const ZvkMailCustodyRecord& record) {
  std::lock_guard lock(mutex_);
  return impl_->zvk_mail && impl_->zvk_mail->park(record);
}

bool Ax25TandrelEndpoint::deposit_mail(const ZvkMailCustodyRecord& record, const std::string& custodian) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // The capability question is asked only once the manager has taken the deposit. True says no
  // more than that: the custodian's own answer comes later.
  if (!i.zvk_mail || !i.zvk_mail->deposit(record, custodian)) return false;
  i.after_mail_deposit(custodian);
  return true;
}

bool Ax25TandrelEndpoint::cancel_mail(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return false;
  const bool cancelled = i.zvk_mail->cancel(message_id);
  // Both steps must run, since the manager may have let go of a letter whose frame is still
  // queued. Hence two variables, and no short-circuit between the calls.
  const bool withdrawn = i.withdraw_letter(message_id);
  return cancelled || withdrawn;
}

bool Ax25TandrelEndpoint::stop_mail(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return false;
  bool stopped = i.zvk_mail->stop_delivery(message_id);
  // Queued frames are withdrawn only while the manager still holds the letter. withdraw_letter
  // stands left of the || so that it runs even when stopped is already true.
  if (i.zvk_mail->holds(message_id)) stopped = i.withdraw_letter(message_id) || stopped;
  return stopped;
}

bool Ax25TandrelEndpoint::send_mail_query(const std::string& target) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return false;
  const std::string q = lower_copy(target);
  if (q.empty()) return false;
  // A group is queried only if this station subscribes to it, compared without regard to case.
  if (valid_tdn2_group_name(q) && std::none_of(i.config.subscribed_groups.begin(), i.config.subscribed_groups.end(),
                                               [&](const std::string& g) { return equals_ci(g, q); })) {
    return false;
  }
  i.zvk_mail->send_query(q, i.service_time);
  // The query leaves in this pass if nothing holds it up; otherwise it waits in the manager, and
  // the caller gets true all the same.
  i.pump_zvk_mail(i.service_time);
  return true;
}

void Ax25TandrelEndpoint::mail_body_received(const std::string& message_id, const std::string& sender) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return;
  // Two clocks are passed: service_time, which also drives the pump, and the wall clock for expiry
  // and receipts.
  i.zvk_mail->body_received(message_id, i.service_time, mail_wall_now(), sender);
  i.pump_zvk_mail(i.service_time);
}

void Ax25TandrelEndpoint::respond_mail_deposit(const std::string& message_id, bool accept, std::uint32_t object_id) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return;
  // The answer is only handed to the manager here; the pump below sends it, and a refusal may
  // still be stopped by the decline limiter.
  i.zvk_mail->respond_deposit(message_id, accept, i.service_time, mail_wall_now(), object_id);
  i.pump_zvk_mail(i.service_time);
}

void Ax25TandrelEndpoint::confirm_mail_delivery(const std::string& message_id, bool accept) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return;
  i.zvk_mail->confirm_delivery(message_id, accept, i.service_time, mail_wall_now());
  i.pump_zvk_mail(i.service_time);
}

// Gives the manager's own code, where 0 means success, and 1 when there is no mail manager. The
// code is taken before the pump, so it says nothing about whether the frame was queued.
std::uint8_t Ax25TandrelEndpoint::nudge_mail_result(const std::string& message_id, ZvkMailNudgeBy by) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return 1;
  const std::uint8_t code = i.zvk_mail->nudge_result(message_id, i.service_time, by);
  i.pump_zvk_mail(i.service_time);
  return code;
}

bool Ax25TandrelEndpoint::nudge_mail(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_mail) return false;
  const std::uint8_t code = i.zvk_mail->nudge_result(message_id, i.service_time, ZvkMailNudgeBy::by_service);
  i.pump_zvk_mail(i.service_time);
  return code == 0;
}

std::vector<std::string> Ax25TandrelEndpoint::pending_mail_confirmations() const {
  std::lock_guard lock(mutex_);
  return impl_->zvk_mail ? impl_->zvk_mail->pending_delivery_confirmations() : std::vector<std::string>{};
}

void Ax25TandrelEndpoint::mail_body_transfer_started(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  // This notice and those about body transfers below do not pump, so whatever they change takes
  // effect in a later pass.
  if (impl_->zvk_mail) impl_->zvk_mail->body_transfer_started(message_id);
}

void Ax25TandrelEndpoint::rebind_mail_body(const std::string& message_id, std::uint32_t object_id,
                                           std::uint32_t body_size, const ZvkMailBodyDigest& digest) {
  std::lock_guard lock(mutex_);
  if (impl_->zvk_mail) impl_->zvk_mail->rebind_body(message_id, object_id, body_size, digest);
}

void Ax25TandrelEndpoint::mail_body_send_completed(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  if (impl_->zvk_mail) impl_->zvk_mail->mail_body_send_completed(message_id, impl_->service_time);
}

void Ax25TandrelEndpoint::mail_body_send_failed(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  if (impl_->zvk_mail) impl_->zvk_mail->mail_body_send_failed(message_id, impl_->service_time);
}

void Ax25TandrelEndpoint::mail_body_transfer_failed(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  if (impl_->zvk_mail) impl_->zvk_mail->body_transfer_failed(message_id);
}

void Ax25TandrelEndpoint::seed_mail_announce(const std::string& station, std::chrono::system_clock::time_point last) {
  std::lock_guard lock(mutex_);
  // The time given is a wall-clock one, while the manager is stepped by service_time, so the
  // current reading of both clocks goes along with it.
  if (impl_->zvk_mail) impl_->zvk_mail->seed_last_announce(station, last, impl_->service_time, mail_wall_now());
}

void Ax25TandrelEndpoint::seed_mail_receipt(const std::string& message_id, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (impl_->zvk_mail) impl_->zvk_mail->seed_receipt(message_id, at);
}

std::vector<ZvkMailHoldingSnapshot> Ax25TandrelEndpoint::mail_holdings() const {
  std::lock_guard lock(mutex_);
  return impl_->zvk_mail ? impl_->zvk_mail->holdings() : std::vector<ZvkMailHoldingSnapshot>{};
}

std::vector<std::string> Ax25TandrelEndpoint::mail_delivering() const {
  std::lock_guard lock(mutex_);
  return impl_->zvk_mail ? impl_->zvk_mail->delivering() : std::vector<std::string>{};
}

std::vector<ZvkMailDepositSnapshot> Ax25TandrelEndpoint::mail_deposits() const {
  std::lock_guard lock(mutex_);
  return impl_->zvk_mail ? impl_->zvk_mail->deposit_holdings() : std::vector<ZvkMailDepositSnapshot>{};
}

bool Ax25TandrelEndpoint::poll_zvk_mail_event(ZvkMailEvent& event) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  // Only events already collected by a pump pass are seen here. On false the caller's event is
  // left untouched.
  if (!i.zvk_mail || i.zvk_mail_events.empty()) return false;
  event = std::move(i.zvk_mail_events.front());
  i.zvk_mail_events.pop_front();
  return true;
}

std::optional<std::string> Ax25TandrelEndpoint::mail_held_by_file_exchange() const {
  std::lock_guard lock(mutex_);
  return impl_->mail_held_by_file_exchange();
}

}  // namespace tandrel::transport::ax25
