#pragma once

// The custody mail engine of one waveform: holds letters until their
// addressee is heard, announces, answers fetches, delivers, takes deposits
// and acknowledgements. It owns no timer and no thread: the host hands it
// the steady time on every call and the wall time where custody expiry and
// receipts are concerned, sends what poll_action gives and answers what
// poll_event reports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/services/zvk_mail_events.h"
#include "core/services/zvk_mail_protocol.h"

namespace tandrel::transport {

using ZvkSteadyTime = std::chrono::steady_clock::time_point;
using ZvkWallTime = std::chrono::system_clock::time_point;

struct ZvkMailCustodyConfig {
  std::string station;
  std::int64_t schedule_jitter_ms{60000};
  std::int64_t announce_spacing_ms{120000};
  std::uint8_t max_attempts{3};
  std::int64_t answer_idle_ms{30000};
  std::int64_t confirm_idle_ms{60000};
  std::int64_t answer_deadline_ms{360000};
  std::int64_t retention_hours{168};
  std::int64_t receipt_hours{720};
  std::int64_t silence_ms{600000};
  std::int64_t acknowledged_keep_hours{0};
  bool honor_letter_expiry{false};
  bool accept_body_objects{false};
  bool rearm_when_addressed{false};
  bool announce_on_accept{false};
  bool serial_fetch{false};
  std::int64_t quiet_delay_ms{0};
  std::uint32_t seed{1};
  std::uint64_t headlines_per_announce{8};
  bool accept_custody{true};
  std::uint64_t holding_capacity{32};
  std::uint64_t depositor_limit{0};
  std::uint64_t delivery_limit{0};
  std::int64_t delivery_window_min{10};
  std::uint64_t redelivery_limit{4};
  std::uint64_t acknowledged_capacity{256};
  std::uint64_t announces_per_hour{6};
};

struct ZvkMailCustodyRecord {
  std::string message_id;
  std::string origin;
  std::string final_recipient;
  std::string body;
  std::uint32_t object_id{0};
  std::uint8_t body_kind{1};
  std::uint32_t body_size{0};
  ZvkMailBodyDigest body_digest{};
  std::uint32_t sent_at_min{0};
  ZvkWallTime expires_at{};
  // The epoch for a letter still to be delivered.
  ZvkWallTime acknowledged_until{};
  bool operator==(const ZvkMailCustodyRecord&) const = default;
};

struct ZvkMailAction {
  std::string station;
  ZvkMailMessage message;
  bool charged_exchange{false};
};

enum class ZvkMailNudgeBy : std::uint8_t {
  by_operator = 0,
  by_service = 1,
  by_sweep = 2,
};

// What became of one announced headline.
struct ZvkMailHeadlineNote {
  // 0 being fetched, 1 already here, 2 already asked of `asked`.
  std::uint8_t outcome{0};
  std::string peer;
  std::string asked;
  bool operator==(const ZvkMailHeadlineNote&) const = default;
};

// Where a held letter stands: parked until its addressee is heard,
// announced and waiting for the fetch, delivering and waiting for the
// acknowledgement.
inline constexpr std::uint8_t kZvkMailHoldingParked = 0;
inline constexpr std::uint8_t kZvkMailHoldingAnnounced = 1;
inline constexpr std::uint8_t kZvkMailHoldingDelivering = 2;

struct ZvkMailHoldingSnapshot {
  ZvkMailCustodyRecord record;
  // One of the kZvkMailHolding values.
  std::uint8_t state{kZvkMailHoldingParked};
  std::uint8_t attempts{0};
  bool other_delivering{false};
};

struct ZvkMailDepositSnapshot {
  ZvkMailCustodyRecord record;
  std::string custodian;
  std::uint8_t attempts{0};
  bool idle{false};
};

class ZvkMailCustodyManager {
 public:
  using OfferGate = std::function<bool(const ZvkMailCustodyRecord&, bool deposited)>;

  // A wait that ends after remaining_ms of free channel or at deadline.
  struct IdleTimer {
    bool armed{false};
    std::int64_t remaining_ms{0};
    ZvkSteadyTime deadline{};
  };

  // A delivered letter still answered for.
  struct Acknowledged {
    ZvkMailCustodyRecord record;
    ZvkSteadyTime keep_until{};
    ZvkWallTime keep_until_wall{};
    std::uint8_t redeliveries{0};
    bool body_sending{false};
  };

  // Bounds of the two output queues. Informational entries (announce and
  // query traffic that the timers repeat anyway, and the reports about it)
  // give way first; entries that end or answer for a letter are never
  // dropped.
  static constexpr std::size_t kMaxQueuedActions = 256;
  static constexpr std::size_t kMaxQueuedEvents = 256;

  explicit ZvkMailCustodyManager(ZvkMailCustodyConfig config);
  ~ZvkMailCustodyManager();
  ZvkMailCustodyManager(const ZvkMailCustodyManager&) = delete;
  ZvkMailCustodyManager& operator=(const ZvkMailCustodyManager&) = delete;

  // Channel, timers, queues and the periodic step.
  void tick(ZvkSteadyTime now, ZvkWallTime wall);
  // `other_station` (another station made the channel busy, so a quiet
  // delay follows once it clears) counts only while `busy`.
  void channel_busy(bool busy, ZvkSteadyTime now, bool other_station);
  // False when a tick now would change nothing and nothing waits to be
  // polled: no letter, fetch, offer or remembered entry, no timer armed.
  bool tick_has_work() const;
  std::optional<ZvkMailAction> poll_action();
  std::optional<ZvkMailEvent> poll_event();
  std::uint64_t dropped_actions() const;
  std::uint64_t dropped_events() const;
  void set_offer_gate(OfferGate gate);
  bool holds(const std::string& message_id) const;
  bool waiting_on(const std::string& station) const;
  std::size_t third_party_holdings() const;
  std::size_t holdings_deposited_by(const std::string& station) const;
  std::uint64_t depositor_limit() const;
  std::uint64_t delivery_limit() const;
  bool delivery_budget_available(ZvkSteadyTime now, bool redelivery);
  static bool kept_live(const Acknowledged& entry, ZvkSteadyTime now, ZvkWallTime wall);

  // Parking, depositing, announcing, querying, nudging, stopping.
  bool park(const ZvkMailCustodyRecord& record);
  bool deposit(const ZvkMailCustodyRecord& record, const std::string& custodian);
  void station_heard(const std::string& station, ZvkSteadyTime now, bool addressed);
  // Stations whose last hearing is remembered (at most 1024).
  std::size_t heard_station_count() const;
  void send_query(const std::string& station, ZvkSteadyTime now);
  bool nudge(const std::string& message_id, ZvkSteadyTime now);
  std::uint8_t nudge_result(const std::string& message_id, ZvkSteadyTime now, ZvkMailNudgeBy by);
  bool stop_delivery(const std::string& message_id);
  bool cancel(const std::string& message_id);
  void seed_last_announce(const std::string& station, ZvkWallTime last, ZvkSteadyTime now,
                          ZvkWallTime wall);
  ZvkWallTime deposit_deadline(std::uint32_t expiry_min, ZvkWallTime wall) const;
  static bool deposit_already_expired(std::uint32_t expiry_min, ZvkWallTime wall);

  // Received mail messages.
  void on_frame(const std::string& from, const std::string& to, const ZvkMailMessage& message,
                ZvkSteadyTime now, ZvkWallTime wall);
  std::optional<ZvkMailHeadlineNote> headline_outcome(const std::string& message_id) const;
  void respond_deposit(const std::string& message_id, bool accept, ZvkSteadyTime now,
                       ZvkWallTime wall, std::uint32_t object_id);

  // Letter bodies, delivery confirmation and receipts.
  void rebind_body(const std::string& message_id, std::uint32_t object_id, std::uint32_t body_size,
                   const ZvkMailBodyDigest& body_digest);
  void mail_body_send_completed(const std::string& message_id, ZvkSteadyTime now);
  void mail_body_send_failed(const std::string& message_id, ZvkSteadyTime now);
  void body_transfer_started(const std::string& message_id);
  void body_transfer_failed(const std::string& message_id);
  void body_received(const std::string& message_id, ZvkSteadyTime now, ZvkWallTime wall,
                     const std::string& sender);
  void confirm_delivery(const std::string& message_id, bool accept, ZvkSteadyTime now,
                        ZvkWallTime wall);
  std::vector<std::string> pending_delivery_confirmations() const;
  std::vector<std::pair<std::string, ZvkWallTime>> receipts() const;
  void seed_receipt(const std::string& message_id, ZvkWallTime wall);

  // Views for the mail pages, in letter-id order.
  std::vector<ZvkMailHoldingSnapshot> holdings() const;
  std::vector<ZvkMailDepositSnapshot> deposit_holdings() const;
  // The ids of the held letters being delivered (holding state 2), in
  // letter-id order: what a host asks every turn, without the letters.
  std::vector<std::string> delivering() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::transport
