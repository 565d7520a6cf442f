/*
 * Splits a chat text into fragments on one side and rebuilds it on the other, repeating only what
 * the receiver still lacks. A sender round runs from pending_fragments and fragment_payload to
 * on_burst_transmitted, which starts the acknowledgment clock. Then either on_ack or tick ends the
 * wait, and both go through repair_round to open the next round. The receiver stores fragments
 * until every slot is filled, then checks length and checksum before it releases the text. The
 * final states of both sides are left by no incoming acknowledgment or fragment.
 */
#include "core/services/zvk_chat_arq.h"

#include <algorithm>

#include "core/ax25/crc32c.h"

namespace tandrel::transport {

std::uint32_t zvk_chat_crc32c(std::span<const std::uint8_t> bytes) { return ax25::crc32c(bytes); }

// An object whose input is rejected keeps valid_ false and a fragment count of 0, so
// pending_fragments stays empty. Check valid() before using it.
ZvkChatSenderArq::ZvkChatSenderArq(std::uint32_t message_id, std::vector<std::uint8_t> text,
                                   std::uint64_t fragment_bytes, ZvkChatArqConfig config)
    : message_id_(message_id), text_(std::move(text)), fragment_bytes_(fragment_bytes), config_(config) {
  if (fragment_bytes_ == 0 || config_.max_fragments == 0) return;
  // Rounds up, so 250 bytes at 100 per fragment give (250 + 99) / 100 = 3. An empty text still
  // needs one fragment, because the receiver can only complete on a fragment it gets.
  const std::uint64_t count = text_.empty() ? 1 : (text_.size() + fragment_bytes_ - 1) / fragment_bytes_;
  // The wire carries the length in 16 bits; a longer text cannot be checked.
  if (count > config_.max_fragments || text_.size() > 0xFFFF) return;
  // The narrowing loses nothing, since the count was just held to max_fragments, itself an 8-bit
  // value.
  fragment_count_ = static_cast<std::uint8_t>(count);
  text_crc_ = zvk_chat_crc32c(text_);
  acked_.assign(fragment_count_, false);
  to_send_.assign(fragment_count_, true);
  valid_ = true;
}

std::vector<std::uint8_t> ZvkChatSenderArq::pending_fragments() const {
  std::vector<std::uint8_t> out;
  if (state_ != ZvkChatSenderState::ready) return out;
  for (std::size_t i = 0; i < to_send_.size(); ++i) {
    if (to_send_[i]) out.push_back(static_cast<std::uint8_t>(i));
  }
  return out;
}

std::vector<std::uint8_t> ZvkChatSenderArq::fragment_payload(std::uint8_t index) const {
  if (index >= fragment_count_) return {};
  // With 250 bytes at 100 per fragment, index 2 begins at 200 and ends at min(250, 300) = 250, so
  // the last fragment carries 50 bytes.
  const std::size_t begin = static_cast<std::size_t>(index) * fragment_bytes_;
  const std::size_t end = std::min(text_.size(), begin + fragment_bytes_);
  if (begin >= end) return {};
  return {text_.begin() + static_cast<std::ptrdiff_t>(begin), text_.begin() + static_cast<std::ptrdiff_t>(end)};
}

void ZvkChatSenderArq::on_burst_transmitted(TimePoint now) { on_burst_transmitted(now, config_.min_ack_wait_ms); }

void ZvkChatSenderArq::on_burst_transmitted(TimePoint now, std::int64_t wait_ms) {
  if (state_ != ZvkChatSenderState::ready) return;
  // The marks are cleared once the burst is out; from here only repair_round sets them again.
  std::fill(to_send_.begin(), to_send_.end(), false);
  state_ = ZvkChatSenderState::awaiting_ack;
  // The caller's wait is held between the configured limits. With the defaults, 1000 becomes 3000,
  // 45000 becomes 30000 and 10000 stays as it is.
  ack_wait_ms_ = std::max(config_.min_ack_wait_ms, std::min(config_.max_ack_wait_ms, wait_ms));
  arm_clock(now);
}

void ZvkChatSenderArq::arm_clock(TimePoint now) {
  clock_at_ = now;
  clock_armed_ = true;
  waited_ = std::chrono::nanoseconds{0};
  waited_total_ = std::chrono::nanoseconds{0};
}

// Every unacknowledged fragment goes again, and the last one always, so that
// the receiver answers the repair round with a fresh report.
void ZvkChatSenderArq::repair_round(const char* failure_text) {
  for (std::size_t i = 0; i < acked_.size(); ++i) {
    if (!acked_[i]) to_send_[i] = true;
  }
  ++retries_;
  clock_armed_ = false;
  // With max_retries at 5, five repair rounds are allowed and the sixth call fails the message.
  if (retries_ > config_.max_retries) {
    state_ = ZvkChatSenderState::failed;
    failure_ = failure_text;
    return;
  }
  if (!to_send_.empty()) to_send_.back() = true;
  state_ = ZvkChatSenderState::ready;
}

void ZvkChatSenderArq::on_ack(std::uint8_t kind, std::uint8_t value, std::span<const std::uint8_t> bitmap,
                              TimePoint now) {
  // A finished message ignores late or repeated reports, so its outcome cannot be changed by them.
  if (state_ == ZvkChatSenderState::delivered || state_ == ZvkChatSenderState::failed ||
      state_ == ZvkChatSenderState::cancelled) {
    return;
  }
  switch (static_cast<ZvkChatAckKind>(kind)) {
    case ZvkChatAckKind::cancelled:
      state_ = ZvkChatSenderState::cancelled;
      clock_armed_ = false;
      return;
    case ZvkChatAckKind::refused:
      state_ = ZvkChatSenderState::failed;
      failure_ = "the destination refused the message";
      clock_armed_ = false;
      return;
    case ZvkChatAckKind::complete:
      state_ = ZvkChatSenderState::delivered;
      clock_armed_ = false;
      return;
    // Progress and any unknown kind fall through and are read as a progress report.
    default:
      break;
  }
  const std::size_t leading = std::min<std::size_t>(fragment_count_, value);
  for (std::size_t i = 0; i < leading; ++i) acked_[i] = true;
  for (std::size_t k = 0; k < bitmap.size(); ++k) {
    for (std::size_t j = 0; j < 8; ++j) {
      // Bit j of byte k stands for fragment value + 8k + j. With value 2 and a first byte of 0b10,
      // fragments 0, 1 and 3 are acknowledged and 2 is not. Bits past the last fragment are
      // ignored.
      const std::size_t index = static_cast<std::size_t>(value) + 8 * k + j;
      if (index < acked_.size() && (bitmap[k] >> j) & 1U) acked_[index] = true;
    }
  }
  if (std::all_of(acked_.begin(), acked_.end(), [](bool b) { return b; })) {
    // Everything arrived; the complete report is still to come.
    state_ = ZvkChatSenderState::awaiting_ack;
    const std::int64_t wait = ack_wait_ms_;
    arm_clock(now);
    ack_wait_ms_ = wait;
    return;
  }
  repair_round("retry limit reached");
}

void ZvkChatSenderArq::tick(TimePoint now, bool busy) {
  if (state_ != ZvkChatSenderState::awaiting_ack || !clock_armed_) return;
  if (now > clock_at_) {
    const auto delta = now - clock_at_;
    // Busy time counts towards the total alone, so a busy channel delays the repair round but
    // cannot hold it off past the stall limit.
    waited_total_ += delta;
    if (!busy) waited_ += delta;
    clock_at_ = now;
  }
  const auto wait = std::chrono::milliseconds(ack_wait_ms_);
  // Taking the larger value keeps the stall limit from cutting the normal wait short.
  const auto stall = std::chrono::milliseconds(std::max(ack_wait_ms_, config_.stall_limit_ms));
  if (waited_ >= wait || waited_total_ >= stall) repair_round("no acknowledgment from the destination");
}

void ZvkChatSenderArq::cancel() {
  if (state_ != ZvkChatSenderState::ready && state_ != ZvkChatSenderState::awaiting_ack) return;
  state_ = ZvkChatSenderState::cancelled;
  clock_armed_ = false;
}

// Has no state check, unlike cancel, so it replaces whatever state the message was in.
void ZvkChatSenderArq::fail(std::string reason) {
  state_ = ZvkChatSenderState::failed;
  clock_armed_ = false;
  failure_ = std::move(reason);
}

ZvkChatFragmentResult ZvkChatReceiverArq::on_fragment(std::uint8_t index, std::uint8_t count,
                                                      std::uint16_t total_length, std::uint32_t crc,
                                                      std::span<const std::uint8_t> payload) {
  ZvkChatFragmentResult result;
  if (failed_) return result;
  // Tested before the fragment's own fields, so any repeat after completion gets the complete
  // report again, without the text.
  if (complete_) {
    result.ack = ZvkChatAck{ZvkChatAckKind::complete, fragment_count_, {}};
    return result;
  }
  // Also rejects a count of 0, since no index is below it.
  if (index >= count) return result;
  if (!started_) {
    if (count > config_.max_fragments) {
      failed_ = true;
      result.ack = ZvkChatAck{ZvkChatAckKind::refused, 0, {}};
      return result;
    }
    started_ = true;
    fragment_count_ = count;
    total_length_ = total_length;
    text_crc_ = crc;
    slots_.assign(count, std::nullopt);
  }
  // The first accepted fragment fixes count, length and checksum; fragments that disagree are
  // dropped without an answer.
  if (count != fragment_count_ || total_length != total_length_ || crc != text_crc_) return result;
  // A duplicate leaves the first copy in place.
  if (!slots_[index]) slots_[index] = std::vector<std::uint8_t>(payload.begin(), payload.end());
  const bool all = std::all_of(slots_.begin(), slots_.end(), [](const auto& slot) { return slot.has_value(); });
  if (!all) {
    // Only the last fragment draws a progress report, one per round, which is why the sender
    // repeats it in every repair round.
    if (index == count - 1) result.ack = progress_ack();
    return result;
  }
  std::vector<std::uint8_t> text;
  for (const auto& slot : slots_) text.insert(text.end(), slot->begin(), slot->end());
  if (text.size() != total_length_ || zvk_chat_crc32c(text) != text_crc_) {
    failed_ = true;
    result.ack = ZvkChatAck{ZvkChatAckKind::refused, 0, {}};
    return result;
  }
  complete_ = true;
  result.text = std::move(text);
  result.ack = ZvkChatAck{ZvkChatAckKind::complete, fragment_count_, {}};
  return result;
}

// Reports the unbroken run from the start as value and later arrivals as bits. With slots 0, 1 and
// 3 of 5 held, value is 2 and slot 3 is n = 1, so the bitmap is one byte, 0b10.
ZvkChatAck ZvkChatReceiverArq::progress_ack() const {
  ZvkChatAck ack;
  std::size_t leading = 0;
  while (leading < slots_.size() && slots_[leading]) ++leading;
  ack.value = static_cast<std::uint8_t>(leading);
  for (std::size_t n = 0; leading + n < slots_.size(); ++n) {
    if (!slots_[leading + n]) continue;
    const std::size_t byte = n / 8;
    // The bitmap grows only to the last byte with a set bit, so it is empty when nothing lies
    // beyond the leading run.
    if (ack.bitmap.size() <= byte) ack.bitmap.resize(byte + 1, 0);
    ack.bitmap[byte] = static_cast<std::uint8_t>(ack.bitmap[byte] | (1U << (n % 8)));
  }
  return ack;
}

}  // namespace tandrel::transport
