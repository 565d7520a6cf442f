#pragma once

// Frames as a KISS TNC hands them to the station over its link: one UI frame
// with any information field, and a TDN1 chat in one.

#include <QByteArray>

#include <cstdint>
#include <span>
#include <string>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/kiss.h"
#include "core/ax25/tdn1_envelope.h"

namespace keldrin::test {

// One UI frame from `source` to `destination` carrying `info`, KISS-framed
// for `port` (0 unless told); empty when it cannot be encoded.
inline QByteArray kissUiFrame(const std::string& source, const std::string& destination,
                              std::span<const std::uint8_t> info, std::uint8_t port = 0) {
  tandrel::link::ax25::Ax25UiFrameView frame;
  tandrel::link::ax25::Ax25Address::parse(destination, frame.destination);
  tandrel::link::ax25::Ax25Address::parse(source, frame.source);
  frame.info = info;
  tandrel::PacketBuffer packet;
  if (!tandrel::link::ax25::encode_ui_frame(frame, packet)) return {};
  tandrel::link::ax25::KissBuffer kiss;
  if (!tandrel::link::ax25::encode_kiss_data(std::span<const std::uint8_t>(packet.bytes.data(), packet.length), kiss,
                                             port)) {
    return {};
  }
  return QByteArray(reinterpret_cast<const char*>(kiss.bytes.data()), static_cast<qsizetype>(kiss.length));
}

// A frame of plain text from `source` to CQ, for `port`.
inline QByteArray kissUiFrame(const std::string& source, const std::string& text, std::uint8_t port = 0) {
  return kissUiFrame(source, "CQ",
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                     port);
}

// A live chat `text` from `source` to `to`, numbered `messageId` by its
// sender, in a TDN1 envelope to the application address.
inline QByteArray kissTdn1Chat(const std::string& source, const std::string& to, std::uint64_t messageId,
                               const std::string& text) {
  tandrel::transport::TandrelEnvelopeView envelope;
  envelope.message_type = 1;
  envelope.message_id = messageId;
  envelope.source = source;
  envelope.destination = to;
  envelope.payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  tandrel::PacketBuffer info;
  if (!tandrel::transport::encode_tandrel_envelope(envelope, info)) return {};
  return kissUiFrame(source, "APZTV1", std::span<const std::uint8_t>(info.bytes.data(), info.length));
}

}  // namespace keldrin::test
