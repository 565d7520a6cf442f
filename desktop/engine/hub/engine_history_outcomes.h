#pragma once

// The "no answer" outcome a question's row carries, shared by the row
// writers and the question expiry.

#include <string>

#include "core/station/conversation.h"

namespace tandrel::desktop {

inline bool historyDetailStartsWith(const std::string& detail, const char* prefix, std::size_t longerThan) {
  const std::string p(prefix);
  return detail.size() > longerThan && detail.compare(0, p.size(), p) == 0;
}

// True for the no-answer and not-relayed texts.
inline bool is_unanswered_outcome_detail(const std::string& detail) {
  return historyDetailStartsWith(detail, "No answer", 8) || historyDetailStartsWith(detail, "Not relayed", 10);
}

// The no-answer text an outgoing row still shows, else empty.
inline std::string unanswered_outcome_text(const ConversationMessage& m) {
  if (m.incoming || m.delivery == DeliveryState::delivered || m.delivery == DeliveryState::failed) return {};
  if (m.ax_action_status.has_value() || m.end_to_end == 1) return {};
  if (historyDetailStartsWith(m.delivery_detail, "No answer", 8)) return m.delivery_detail;
  if (historyDetailStartsWith(m.delivery_detail, "Not relayed", 10) && m.relay_progress != 2) return m.delivery_detail;
  return {};
}

inline bool clear_unanswered_outcome(ConversationMessage& m) {
  if (historyDetailStartsWith(m.delivery_detail, "No answer", 8) ||
      historyDetailStartsWith(m.delivery_detail, "Not relayed", 8)) {
    m.delivery_detail.clear();
    return true;
  }
  return false;
}

}  // namespace tandrel::desktop
