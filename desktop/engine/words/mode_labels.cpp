/*
 * Gives short waveform and speed names for lists, taking them from the same label sources as the
 * radio links and message footers.
 */
#include "desktop/engine/words/mode_labels.h"

#include "core/station/conversation.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

QString waveform_label(ReceiveSource source) {
  switch (source) {
    case ReceiveSource::fsq: return radioTechnologyLabel(RadioTechnology::Fsq);
    case ReceiveSource::ax1200: return radioTechnologyLabel(RadioTechnology::Ax1200);
    case ReceiveSource::hx48: return radioTechnologyLabel(RadioTechnology::Hx48);
  }
  return {};
}

// The plan is tested before slot 0 is looked up, and the head index before it is used.
QString fsq_send_profile_label(const FsqEngine& engine) {
  if (engine.plan().empty()) return {};
  const std::size_t head = engine.slot_transmit_head(0);
  if (head >= engine.heads().size() || !engine.heads()[head].mode) return {};
  // A temporary row with bearer and mode gets the footer's wording.
  ConversationMessage row;
  row.transport_kind = transport::LinkTransportKind::fsq;
  row.mode = engine.heads()[head].mode;
  return bearer_profile_label(row);
}

}  // namespace tandrel::desktop
