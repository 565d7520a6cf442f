/*
 * Declares the two ends of the chat exchange as state machines that their caller drives. Neither
 * end reads a clock or sends anything: times come in as arguments, and fragments and
 * acknowledgments go out as return values. Each object serves a single message, as no method
 * returns it to its starting state.
 */
#pragma once

// Selective-repeat delivery of one chat text to one station: the sender cuts
// the text into fragments and decides what each round carries; the receiver
// collects fragments, checks length and CRC-32C and says what to acknowledge.
// Plain values that know nothing of the waveform carrying them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::transport {

// Limits used by both ends, though the receiver reads only max_fragments.
struct ZvkChatArqConfig {
  std::uint8_t max_fragments = 32;
  std::int32_t max_retries = 5;
  std::int64_t min_ack_wait_ms = 3000;
  std::int64_t max_ack_wait_ms = 30000;
  // Longest wait for an answer with busy time included; the two limits above bound the wait that
  // counts idle time only.
  std::int64_t stall_limit_ms = 60000;
};

// on_ack casts a raw byte to this type, so the numbers must be the same at both stations.
enum class ZvkChatAckKind : std::uint8_t { progress = 0, complete = 1, cancelled = 2, refused = 3 };

// The sender moves between ready and awaiting_ack until it reaches one of the other three, which
// are final for on_ack, tick and cancel.
enum class ZvkChatSenderState : std::uint8_t { ready = 0, awaiting_ack = 1, delivered = 2, failed = 3, cancelled = 4 };

// CRC-32C of a whole chat text; 0 for an empty text.
std::uint32_t zvk_chat_crc32c(std::span<const std::uint8_t> bytes);

class ZvkChatSenderArq {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ZvkChatSenderArq(std::uint32_t message_id, std::vector<std::uint8_t> text, std::uint64_t fragment_bytes,
                   ZvkChatArqConfig config);

  std::vector<std::uint8_t> pending_fragments() const;
  std::vector<std::uint8_t> fragment_payload(std::uint8_t index) const;

  void on_burst_transmitted(TimePoint now);
  void on_burst_transmitted(TimePoint now, std::int64_t wait_ms);
  void arm_clock(TimePoint now);
  void on_ack(std::uint8_t kind, std::uint8_t value, std::span<const std::uint8_t> bitmap, TimePoint now);
  // Needs regular calls while an answer is awaited, since a timeout is noticed only here.
  void tick(TimePoint now, bool busy = false);
  void cancel();
  void fail(std::string reason);

  std::uint32_t message_id() const { return message_id_; }
  bool valid() const { return valid_; }
  std::uint8_t fragment_count() const { return fragment_count_; }
  // Exact only for a valid sender, because the constructor turns down texts over 65535 bytes.
  std::uint16_t total_length() const { return static_cast<std::uint16_t>(text_.size()); }
  std::uint32_t text_crc() const { return text_crc_; }
  ZvkChatSenderState state() const { return state_; }
  std::int32_t retries() const { return retries_; }
  const std::string& failure() const { return failure_; }
  std::int64_t ack_wait_ms() const { return ack_wait_ms_; }
  bool acknowledged(std::uint8_t index) const { return index < acked_.size() && acked_[index]; }

 private:
  void repair_round(const char* failure_text);

  std::uint32_t message_id_ = 0;
  std::vector<std::uint8_t> text_;
  std::uint64_t fragment_bytes_ = 0;
  ZvkChatArqConfig config_;
  bool valid_ = false;
  std::uint8_t fragment_count_ = 0;
  std::uint32_t text_crc_ = 0;
  std::vector<bool> acked_;
  // Kept apart from acked_ because the last fragment may be sent again even when it is already
  // acknowledged.
  std::vector<bool> to_send_;
  ZvkChatSenderState state_ = ZvkChatSenderState::ready;
  std::int32_t retries_ = 0;
  bool clock_armed_ = false;
  TimePoint clock_at_{};
  // Time spent waiting on an idle channel; waited_total_ adds the busy time.
  std::chrono::nanoseconds waited_{0};
  std::chrono::nanoseconds waited_total_{0};
  std::int64_t ack_wait_ms_ = 0;
  std::string failure_;
};

struct ZvkChatAck {
  ZvkChatAckKind kind = ZvkChatAckKind::progress;
  std::uint8_t value = 0;
  // Bit 0 of the first byte stands for fragment number value, the lowest bit coming first.
  std::vector<std::uint8_t> bitmap;
  bool operator==(const ZvkChatAck&) const = default;
};

struct ZvkChatFragmentResult {
  // Set only by the fragment that completes the text, so the caller receives it once.
  std::optional<std::vector<std::uint8_t>> text;
  // Empty when nothing should be sent back.
  std::optional<ZvkChatAck> ack;
};

class ZvkChatReceiverArq {
 public:
  explicit ZvkChatReceiverArq(ZvkChatArqConfig config) : config_(config) {}

  ZvkChatFragmentResult on_fragment(std::uint8_t index, std::uint8_t count, std::uint16_t total_length,
                                    std::uint32_t crc, std::span<const std::uint8_t> payload);
  ZvkChatAck progress_ack() const;

  bool started() const { return started_; }
  bool complete() const { return complete_; }
  bool failed() const { return failed_; }

 private:
  ZvkChatArqConfig config_;
  bool started_ = false;
  bool complete_ = false;
  bool failed_ = false;
  std::uint8_t fragment_count_ = 0;
  std::uint16_t total_length_ = 0;
  std::uint32_t text_crc_ = 0;
  // An empty optional means not yet received, which differs from a received fragment with no
  // bytes.
  std::vector<std::optional<std::vector<std::uint8_t>>> slots_;
};

}  // namespace tandrel::transport
