#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include "core/station/conversation.h"
#include "desktop/engine/words/service_traffic_label.h"

namespace tandrel::desktop {

// What a bubble's footer needs besides its row; the thread view fills it.
struct FooterContext {
  QString time_text;
  std::uint64_t slot = 0;
  std::uint64_t slot_count = 0;
  bool own_modem_transmits = true;
  bool shown_as_sending = false;
  QString note;  // an extra plain field for sent rows
  QString accent = QStringLiteral("#3aa0ff");
  QString warn = QStringLiteral("#e0a030");
  QString good = QStringLiteral("#3fb950");
  QString bad = QStringLiteral("#f85149");
  QString dim = QStringLiteral("#8b949e");
  // Plain texts the hub words for this row (answer status, AX1200 progress);
  // they can quote station text, so the builders escape them.
  QString answer_status;
  QString ax_progress;
};

int delivery_step(DeliveryState state);
QString sent_state_word(bool own_modem_transmits, bool routed);
QString delivery_step_text(const ConversationMessage& row, bool own_modem_transmits);
QString snr_value_text(std::optional<double> snr, bool above_range);
QString station_snr_value_text(std::optional<double> snr, bool above_range);
QString snr_field_text(const ConversationMessage& row);
// The FSQ decode threshold of a mode, in dB.
double decode_threshold_db(FsqMode mode);
std::optional<double> decode_margin_db(const ConversationMessage& row);
QString crc_note_text(const ConversationMessage& row);
QString signed_whole_db(double value);
QString slot_field_text(const ConversationMessage& row, std::uint64_t slot, std::uint64_t slot_count);
bool bearer_has_channel_slots(const ConversationMessage& row);
QString bearer_profile_label(const ConversationMessage& row);
QString bearer_profile_label(const HeardStation& station);
QString coloured(const QString& colour, const QString& text);
QStringList sent_footer_fields(const ConversationMessage& row, const FooterContext& context);
QStringList received_footer_fields(const ConversationMessage& row, const FooterContext& context);
QString join_meta(const QStringList& fields);

}  // namespace tandrel::desktop
