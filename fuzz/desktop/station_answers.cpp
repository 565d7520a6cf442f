// Arbitrary answer rows from the air read back as signal reports, heard
// lists and action statuses: nothing may crash or hang, and a reported SNR
// stays within -40..60 dB with a finite offset.

#include <QCoreApplication>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/engine/words/service_traffic_label.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  using namespace tandrel::desktop;
  if (size < 2) return 0;
  // The first byte sets the row's fields bit by bit. 0x25 gives an incoming fsq row to "ab1cd"
  // with the SignalReport command and an action status.
  const std::uint8_t shape = data[0];
  const std::uint8_t status = data[1];
  ConversationMessage row;
  row.id = (shape & 0x80) ? "act-req-1" : "rx-1";
  row.source = "w1aw";
  row.dest = (shape & 0x40) ? "#club" : "ab1cd";
  row.incoming = (shape & 0x01) != 0;
  row.transport_kind = (shape & 0x02) ? transport::LinkTransportKind::hx48 : transport::LinkTransportKind::fsq;
  const DirectedCommand commands[] = {DirectedCommand::None, DirectedCommand::SignalReport, DirectedCommand::HeardList,
                                      DirectedCommand::Repeat};
  // Bits 2 and 3 give an index of 0 to 3, so the table must keep four entries.
  row.command = commands[(shape >> 2) & 3];
  if (shape & 0x10) row.role = MessageRole::automatic;
  // Without this bit the second byte goes unused; with it, 47 becomes status 15.
  if (shape & 0x20) row.ax_action_status = static_cast<std::uint8_t>(status % 16);
  // The body is whatever follows the two header bytes, and is empty when size is 2.
  row.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  if (const auto reply = signal_report_answer(row)) {
    // The range test is negated as a whole so that NaN, which fails both comparisons, traps as
    // well.
    if (reply->snr_db && !(*reply->snr_db >= -40.0 && *reply->snr_db <= 60.0)) __builtin_trap();
    if (reply->offset_hz && !std::isfinite(*reply->offset_hz)) __builtin_trap();
  }
  (void)signal_report_answer_text(row);
  (void)signal_report_offset_tip(row);
  (void)signal_report_answer_counts({&row, &row});
  (void)heard_list_answer_text(row);
  (void)heard_list_answer_lines(row);
  (void)action_status_text(row);
  (void)served_action_status_text(row);
  return 0;
}
