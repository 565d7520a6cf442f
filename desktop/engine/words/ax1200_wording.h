#pragma once

// The AX1200 transport's states in the operator's words, the assembly of
// incoming chat fragments, and the mailbox note a large note travels in.
// Plain values only: the pages that word these include no endpoint or
// runtime (the diagnostics' words are in ax1200_diagnostics_words.h).

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/ax25/ax25_delivery.h"
#include "core/ax25/tdn2_packet.h"
#include "core/runtimes/radio_runtime.h"
#include "core/station/conversation.h"
#include "core/station/transport_messages.h"
#include "desktop/engine/words/ax1200_delivery_words.h"

namespace tandrel::desktop {

struct RuntimeFaultWords {
  QString text;
  bool error = false;
};

RuntimeFaultWords runtimeFaultWording(const RadioRuntimeFault& fault);
QString ax1200RelayCheckingText(const QString& relay);
QString ax1200RouteRefusalText(const transport::ax25::Ax25RouteRefusal& refusal, const QDateTime& now);
QString ax1200PresentationText(transport::ax25::Ax25PresentationAction action);
QString ax1200DeliveryModeText(transport::Ax25DeliveryMode mode);
QString formatSignalReportAnswer(const QString& station, const transport::ax25::Tdn2SignalMetricsReport& report);

// The most fragments one chat message may have; a piece beyond it is
// ignored so the air cannot make the rebuild walk without end.
inline constexpr std::uint32_t kAx1200MaxFragments = 4096;

// Whether the metadata names one piece of a message sent in several (the
// rest come in pieces of their own); false for a whole message. The second
// form reads a stored row's presentation and piece count.
bool ax1200OneFragmentOfMany(const transport::Ax25MessageMetadata& meta);
bool ax1200OneFragmentOfMany(std::uint8_t presentation, std::uint32_t fragmentCount);
// Stores one piece of an incoming chat and rewrites the body with
// placeholders for the packets still missing.
void applyAx1200Fragment(ConversationMessage& message, std::string text, const transport::Ax25MessageMetadata& meta);

// The note text headed "TDN2-MAILBOX/1"; empty when the name would break
// the header (it holds a carriage return or line feed).
QString wrapAxMailboxNote(const QString& name, const QString& body);
// The (name, body) of a mailbox note, or nothing when the text is not one.
std::optional<std::pair<QString, QString>> unwrapAxMailboxNote(const QString& text);

}  // namespace tandrel::desktop
